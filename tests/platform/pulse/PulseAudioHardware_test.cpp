// The audio hardware against a real sound server: discovery, capture through
// TapCapture, muting, and a server that goes away and comes back.

#include "platform/pulse/PulseAudioHardware.h"

#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "PulseFixture.h"
#include "Signal.h"
#include "audio/AudioObjectAccess.h"
#include "audio/CoreAudioError.h"
#include "platform/pulse/PulseStatus.h"

namespace tandel::test {
namespace {

namespace fs = std::filesystem;

// Starts tone players as child processes and checks three views of them against each other: the
// list of playing applications, the audio that a capture delivers, and the server's own account
// from pactl and sink monitors. Tests usually wait for a player to be listed, hand its process
// objects to a capture, let the first audio pass, then measure the tone's amplitude in the next
// samples. Each player has its own frequency, so a measured tone tells whose stream was heard. The
// server changes state asynchronously, so conditions that it brings about are polled, while
// effects that a start or stop must finish before returning are checked at once.
constexpr double kRate = 48000;
// One cycle is 480 frames of two floats, 3840 bytes, which is 10 ms at 48 kHz.
constexpr std::size_t kCycleBytes = 480 * 2 * sizeof(float);

using PulseAudioHardwareTest = PulseFixture;

// A playback stream of this process, which the list must never show.
class OwnStream {
 public:
  OwnStream() {
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, 48000, 2};
    int error = 0;
    stream_ = pa_simple_new(nullptr, "tandel.self", PA_STREAM_PLAYBACK, nullptr, "own", &sampleFormat, nullptr,
                            nullptr, &error);
    if (stream_ != nullptr) {
      // The count is in samples, not frames: 48000 floats are 24000 stereo frames. Writing them
      // gives the server a playback stream of this process with real data in it, which a stream
      // merely opened might not show.
      std::vector<float> silence(48000, 0.0f);  // half a second
      pa_simple_write(stream_, silence.data(), silence.size() * sizeof(float), &error);
    }
  }
  ~OwnStream() {
    if (stream_ != nullptr) pa_simple_free(stream_);
  }
  bool ok() const { return stream_ != nullptr; }

 private:
  pa_simple* stream_ = nullptr;
};

// Records `seconds` of a source (a sink's monitor) with a client of the test's own.
std::vector<float> recordSource(const std::string& source, double seconds) {
  // An empty result means that the stream could not be opened, so a caller that looks for silence
  // has to rule that out first.
  const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, 48000, 2};
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "test recorder", PA_STREAM_RECORD, source.c_str(), "rec", &sampleFormat,
                                    nullptr, nullptr, &error);
  if (stream == nullptr) return {};
  // Half a second gives 24000 frames, so 48000 floats. The read below blocks until the whole
  // buffer is filled, which makes this call last about as long as the audio it records.
  std::vector<float> samples(std::size_t(seconds * 48000) * 2);
  pa_simple_read(stream, samples.data(), samples.size() * sizeof(float), &error);
  pa_simple_free(stream);
  return samples;
}

// Asks the server itself, not the hardware under test, which would hide its own sink. rfind with
// position 0 can match only at the start of the name, so this is a prefix test.
bool anyMuteSink(const PrivateSoundServer& server) {
  for (const auto& [index, name] : server.sinks())
    if (name.rfind("tandel_mute", 0) == 0) return true;
  return false;
}

// --- discovery --------------------------------------------------------------------

TEST_F(PulseAudioHardwareTest, ListsPlayerByNameWhilePlayingNotWhileCorked) {
  ChildProcess& player = play({"--name", "Tone Alpha", "--id", "org.example.tone", "--corked"});
  // Corked: a process of no desktop application is listed only while it plays.
  ASSERT_TRUE(eventually([&] {
    // This looks in the unfiltered process list. Once the player is there, its absence from the
    // application list below is a decision of the filter and not just a player that has not
    // arrived yet.
    for (const auto& p : AudioApps::processes(*hardware))
      if (p.bundleID == "org.example.tone") return true;
    return false;
  }));
  EXPECT_FALSE(listed("org.example.tone"));

  player.writeLine("uncork");
  const std::optional<AudioApp> app = awaitListed("org.example.tone");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->name, "Tone Alpha");
  EXPECT_TRUE(app->isPlaying);
  ASSERT_EQ(app->processObjects.size(), 1u);
  // The object must lead back to the child that was started, which ties the listed application to
  // a real process and not just to a matching name.
  EXPECT_EQ(readProperty<std::int32_t>(*hardware, app->processObjects[0], audio::kProcessPID,
                                       audio::kScopeGlobal, -1),
            player.pid());

  player.writeLine("cork");
  EXPECT_TRUE(eventually([&] { return !listed("org.example.tone"); }));
}

// The test proves an absence, so it first makes sure that everything to be hidden has reached the
// server. The one visible player is started after the three system identifiers and awaited, and
// this process's own stream is awaited separately.
TEST_F(PulseAudioHardwareTest, NeverListsSystemIdentifiersOrItself) {
  for (const char* id : {"com.apple.controlcenter", "com.apple.WindowServer", "com.apple.loginwindow"})
    play({"--name", id, "--id", id});
  play({"--name", "Visible", "--id", "org.example.visible"});
  OwnStream own;
  ASSERT_TRUE(own.ok());
  ASSERT_TRUE(awaitListed("org.example.visible"));
  // Our own stream is known to the server, with this process's pid.
  ASSERT_TRUE(eventually([&] { return hardware->applicationName(::getpid()).has_value(); }));

  const std::vector<AudioApp> apps = list();
  // Five clients play at this point: three with system identifiers, the visible one and this
  // process. Exactly one may remain.
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].bundleID, "org.example.visible");
}

TEST_F(PulseAudioHardwareTest, DevicesAreSinksAndTheDefaultIsTheDefaultSink) {
  // The player sits on the sink that is not the default, so a lookup that simply answered with the
  // default device would fail here.
  play({"--name", "On B", "--id", "org.example.b", "--sink", PrivateSoundServer::kSinkB});
  const std::optional<AudioApp> app = awaitListed("org.example.b");
  ASSERT_TRUE(app);
  const std::optional<AudioObjectID> device = TapCapture::outputDevice(*hardware, app->processObjects);
  ASSERT_TRUE(device);
  EXPECT_EQ(readString(*hardware, *device, audio::kDeviceUID), PrivateSoundServer::kSinkB);
  EXPECT_EQ(readProperty<double>(*hardware, *device, audio::kNominalSampleRate, audio::kScopeGlobal, 0.0),
            48000.0);

  const auto defaultDevice = readProperty<std::uint32_t>(*hardware, audio::kSystemObject,
                                                         audio::kDefaultOutputDevice, audio::kScopeGlobal, 0);
  EXPECT_EQ(readString(*hardware, defaultDevice, audio::kDeviceUID), PrivateSoundServer::kSinkA);

  // Moving the player moves its output device, under the same ids.
  const auto input = server->sinkInputs().begin()->first;
  // The first sink input is the right one because this test has a single player.
  ASSERT_TRUE(server->pactl({"move-sink-input", std::to_string(input), PrivateSoundServer::kSinkA}));
  // The process objects are those read before the move. They must still be valid and now lead to
  // the default device, so a caller need not list the applications again after a move.
  EXPECT_TRUE(eventually([&] { return TapCapture::outputDevice(*hardware, app->processObjects) == defaultDevice; }));
}

// --- capture ----------------------------------------------------------------------

TEST_F(PulseAudioHardwareTest, CapturesThePlayerInCyclesOf480FramesWithoutGapOrRepeatFor10Seconds) {
  // A cycle of 480 frames holds 9.97 periods of 997 Hz, so a dropped or repeated cycle leaves a
  // visible step in the wave. At 1000 Hz it would hold exactly 10 and the join would be smooth.
  play({"--name", "Tone", "--id", "org.example.tone", "--freq", "997", "--amp", "0.5"});
  const std::optional<AudioApp> app = awaitListed("org.example.tone");
  ASSERT_TRUE(app);

  auto capture = newCapture();
  const TapCapture::Format format = capture.tap->startInternal(app->processObjects, false, 0);
  EXPECT_EQ(format.sampleRate, 48000.0);
  EXPECT_EQ(format.channels, 2);
  EXPECT_EQ(format.deviceChannels, 2);
  EXPECT_TRUE(format.exact);
  EXPECT_EQ(readString(*hardware, format.deviceID, audio::kDeviceUID), PrivateSoundServer::kSinkA);

  // Ten seconds of audio, counted in samples rather than on the clock, after the
  // first tenth of a second (the sound server may still be settling the player's
  // new stream in on a busy machine).
  capture.chunks->next(std::size_t(kRate / 10) * 2);
  // Ten seconds are 480000 frames, 960000 interleaved samples.
  const std::vector<float> samples = capture.chunks->next(std::size_t(10 * kRate) * 2, 30.0);
  capture.tap->stop();
  ASSERT_EQ(samples.size(), std::size_t(10 * kRate) * 2);

  for (std::size_t size : capture.chunks->sizes()) ASSERT_EQ(size, kCycleBytes);
  // Comparing the whole set shows that no second thread delivered a chunk, which a check of one
  // chunk's thread would miss.
  EXPECT_EQ(capture.chunks->threads(), std::set<std::string>{"tandel.capture"});
  for (int c = 0; c < 2; ++c) {
    const std::vector<float> mono = Signal::channel(samples, 2, c);
    EXPECT_NEAR(Signal::amplitudeAt(mono, 997, kRate), 0.5, 0.02);
    std::size_t where = 0;
    // One lost frame shifts the phase by 2π · 997 / 48000, about 0.13 radians. At amplitude 0.5
    // that moves a sample by up to about 0.065, far above the limit of 1e-3.
    EXPECT_LT(Signal::worstContinuityError(mono, 997, kRate, &where), 1e-3) << "at frame " << where;
  }
}

// The smallest largest difference between `ours` and `theirs` shifted by up to
// `range` samples, over `window` samples of `ours` from the middle.
double bestMatch(const std::vector<float>& ours, const std::vector<float>& theirs, std::size_t window,
                 std::ptrdiff_t range) {
  // Stays this large when no shift fits inside `theirs`, so a comparison that never took place
  // cannot pass as a match.
  double best = 1e9;
  // With 24000 samples, a window of 4800 and a range of 9600, the window starts at 9600. The
  // shifts then reach from sample 0 to 19200 of `theirs`, whose last window ends exactly at 24000.
  const std::ptrdiff_t start = std::ptrdiff_t(ours.size() / 2 - window / 2);
  for (std::ptrdiff_t d = -range; d <= range; ++d) {
    if (start + d < 0 || std::size_t(start + d) + window > theirs.size()) continue;
    double worst = 0;
    // A shift is given up as soon as it is no better than the best so far. Nearly every wrong
    // shift ends after a few samples, which keeps the search over 19201 shifts short.
    for (std::size_t i = 0; i < window && worst < best; ++i)
      worst = std::max(worst, double(std::fabs(ours[std::size_t(start) + i] - theirs[std::size_t(start + d) + i])));
    best = std::min(best, worst);
  }
  return best;
}

TEST_F(PulseAudioHardwareTest, HearsBothStreamsOfOneApplication) {
  // Two frequencies make the player open two streams in one process, each with its own tone at
  // amplitude 0.3. A capture that followed just one of them would lack the other tone.
  play({"--name", "Two", "--id", "org.example.two", "--freq", "600,1500", "--amp", "0.3"});
  const std::optional<AudioApp> app = awaitListed("org.example.two");
  ASSERT_TRUE(app);
  for (bool mute : {false, true}) {
    SCOPED_TRACE(mute ? "muted" : "unmuted");
    auto capture = newCapture();
    capture.tap->startInternal(app->processObjects, mute, 0);
    capture.chunks->next(4800 * 2);  // both streams settled in
    const std::vector<float> mono = Signal::channel(capture.chunks->next(48000 * 2), 2, 0);
    capture.tap->stop();
    EXPECT_NEAR(Signal::amplitudeAt(mono, 600, kRate), 0.3, 0.03);
    EXPECT_NEAR(Signal::amplitudeAt(mono, 1500, kRate), 0.3, 0.03);
  }
}

// Two streams followed one by one are summed sample for sample, as the sink sums
// them: some shift of the sink's own mix matches ours exactly. The streams begin
// together unless the sink runs a cycle while they are being started, which a busy
// machine makes possible; so up to three starts are tried.
TEST_F(PulseAudioHardwareTest, SumsTwoStreamsSampleForSampleAsTheSinkDoes) {
  play({"--name", "Two", "--id", "org.example.two", "--freq", "600,1500", "--amp", "0.3"});
  const std::optional<AudioApp> app = awaitListed("org.example.two");
  ASSERT_TRUE(app);
  auto sink = newCapture();
  // Without process objects the capture takes the sink's whole mix. It keeps running through all
  // attempts and serves as the reference.
  sink.tap->startInternal(std::nullopt, false, 0);
  // Starts above the limit so that the loop runs at least once; it ends early on the first attempt
  // that matches.
  double best = 1;
  for (int attempt = 0; attempt < 3 && best >= 1e-4; ++attempt) {
    auto capture = newCapture();
    capture.tap->startInternal(app->processObjects, false, 0);
    capture.chunks->next(4800 * 2);
    capture.chunks->clear();
    sink.chunks->clear();
    // The two recordings are taken one after the other and need not cover the same moment: 600 and
    // 1500 Hz repeat together every 160 frames at 48 kHz. What has to agree is how the two tones
    // lie relative to each other.
    const std::vector<float> ours = Signal::channel(capture.chunks->next(24000 * 2), 2, 0);
    const std::vector<float> mixed = Signal::channel(sink.chunks->next(24000 * 2), 2, 0);
    capture.tap->stop();
    best = bestMatch(ours, mixed, 4800, 9600);
  }
  EXPECT_LT(best, 1e-4);
}

TEST_F(PulseAudioHardwareTest, SystemCaptureHearsTwoPlayersAtOnce) {
  play({"--name", "Low", "--id", "org.example.low", "--freq", "700", "--amp", "0.25"});
  play({"--name", "High", "--id", "org.example.high", "--freq", "1300", "--amp", "0.25"});
  auto capture = newCapture();
  // Muting is asked for, but there is no process list to apply it to. The capture must still use
  // the default sink and hear both tones at their full amplitude.
  const TapCapture::Format format = capture.tap->startInternal(std::nullopt, true, 0);
  EXPECT_EQ(readString(*hardware, format.deviceID, audio::kDeviceUID), PrivateSoundServer::kSinkA);
  const std::vector<float> mono = Signal::channel(capture.chunks->next(48000 * 2), 2, 0);
  capture.tap->stop();
  EXPECT_NEAR(Signal::amplitudeAt(mono, 700, kRate), 0.25, 0.03);
  EXPECT_NEAR(Signal::amplitudeAt(mono, 1300, kRate), 0.25, 0.03);
  EXPECT_FALSE(anyMuteSink(*server)) << "muting does not apply to system audio";
}

// --- muted when tapped ------------------------------------------------------------

TEST_F(PulseAudioHardwareTest, MutedCaptureSilencesThePlayersSinkAndPutsItBackOnStop) {
  ChildProcess& player = play({"--name", "Tone", "--id", "org.example.tone", "--freq", "997", "--amp", "0.5"});
  (void)player;
  const std::optional<AudioApp> app = awaitListed("org.example.tone");
  ASSERT_TRUE(app);
  // Both indices are read before the capture starts, as the stream's place must be compared with
  // where it was. The stream keeps its index when it moves.
  const std::uint32_t sinkA = *server->sinkIndex(PrivateSoundServer::kSinkA);
  const std::uint32_t input = server->sinkInputs().begin()->first;

  auto capture = newCapture();
  const TapCapture::Format format = capture.tap->startInternal(app->processObjects, true, 0);
  // The device stays the player's own, though the stream sits on our null sink now.
  EXPECT_EQ(readString(*hardware, format.deviceID, audio::kDeviceUID), PrivateSoundServer::kSinkA);
  // Checked without polling: the stream must already have been moved when the start returns.
  EXPECT_NE(server->sinkInputs().at(input), sinkA);
  EXPECT_TRUE(anyMuteSink(*server));
  EXPECT_EQ(TapCapture::outputDevice(*hardware, app->processObjects), format.deviceID);

  const std::vector<float> heard = Signal::channel(capture.chunks->next(48000 * 2), 2, 0);
  EXPECT_NEAR(Signal::amplitudeAt(heard, 997, kRate), 0.5, 0.02);
  // Recorded while the capture still runs, since stopping it brings the tone back to this sink.
  const std::vector<float> onSink = recordSource(std::string(PrivateSoundServer::kSinkA) + ".monitor", 0.5);
  ASSERT_FALSE(onSink.empty());
  EXPECT_LT(Signal::peak(onSink), 1e-4) << "the player's own sink hears nothing";

  // Made the default by someone else, the mute sink gives the place back.
  for (const auto& [index, name] : server->sinks())
    if (name.rfind("tandel_mute", 0) == 0) {
      ASSERT_TRUE(server->pactl({"set-default-sink", name}));
    }
  // The default is given back in answer to a server event, so it takes a moment. A failed pactl
  // call yields empty text and merely counts as not yet.
  EXPECT_TRUE(eventually([&] {
    const std::string info = server->pactl({"info"}).value_or("");
    return info.find(std::string("Default Sink: ") + PrivateSoundServer::kSinkA) != std::string::npos;
  }));

  capture.tap->stop();
  // No polling here either: stop must have moved the stream and removed the mute sink before it
  // returns. Because at() throws for an unknown index, this also requires the very same stream to
  // have survived.
  EXPECT_EQ(server->sinkInputs().at(input), sinkA);
  EXPECT_FALSE(anyMuteSink(*server));
  const std::vector<float> after = recordSource(std::string(PrivateSoundServer::kSinkA) + ".monitor", 0.5);
  EXPECT_NEAR(Signal::amplitudeAt(Signal::channel(after, 2, 0), 997, kRate), 0.5, 0.05);
}

TEST_F(PulseAudioHardwareTest, MutedCaptureTakesAStreamThatAppearsLater) {
  ChildProcess& player = play({"--name", "Tone", "--id", "org.example.tone", "--freq", "600", "--amp", "0.3"});
  const std::optional<AudioApp> app = awaitListed("org.example.tone");
  ASSERT_TRUE(app);
  auto capture = newCapture();
  capture.tap->startInternal(app->processObjects, true, 0);

  player.writeLine("add 1500");
  // Without this wait, the poll below could succeed while just the first, already moved stream
  // existed, and the new one would go untested.
  ASSERT_TRUE(player.waitFor("added", 5.0));
  const std::uint32_t sinkA = *server->sinkIndex(PrivateSoundServer::kSinkA);
  EXPECT_TRUE(eventually([&] {
    for (const auto& [input, sink] : server->sinkInputs())
      if (sink == sinkA) return false;
    return true;
  })) << "the new stream is moved off the player's sink as well";
  capture.chunks->next(4800 * 2);
  const std::vector<float> mono = Signal::channel(capture.chunks->next(48000 * 2), 2, 0);
  EXPECT_NEAR(Signal::amplitudeAt(mono, 600, kRate), 0.3, 0.03);
  EXPECT_NEAR(Signal::amplitudeAt(mono, 1500, kRate), 0.3, 0.03);

  capture.tap->stop();
  // The late stream has to come home too, though it was not there when the capture began.
  for (const auto& [input, sink] : server->sinkInputs()) EXPECT_EQ(sink, sinkA);
  EXPECT_FALSE(anyMuteSink(*server));
}

// Moving a stream has made some players fail; each kind must keep playing, be heard
// while muted, and be back on its sink afterwards. A stream that may not be moved
// is heard unmuted.
TEST_F(PulseAudioHardwareTest, MutingWorksWithEveryKindOfPlayer) {
  const fs::path raw = server->folder() / "tone.raw";
  {
    // Ten seconds of tone outlast the round that plays them, which captures little more than half
    // a second, so pacat does not reach the end of its file while it is being checked.
    std::vector<float> samples(48000 * 10 * 2);
    for (std::size_t i = 0; i < samples.size() / 2; ++i)
      samples[2 * i] = samples[2 * i + 1] = float(0.4 * std::sin(2 * M_PI * 880 * double(i) / kRate));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // pacat opens it.
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(samples.data()),
                                                std::streamsize(samples.size() * sizeof(float)));
  }
  struct Kind {
    const char* what;
    std::vector<std::string> argv;
    // Whether muting is expected to take the stream off its sink. The tone must be heard in the
    // capture either way.
    bool movable;
  };
  const Kind kinds[] = {
      {"asynchronous API", {TANDEL_TEST_PLAYER, "--freq", "880", "--amp", "0.4"}, true},
      {"simple API", {TANDEL_TEST_PLAYER, "--simple", "--freq", "880", "--amp", "0.4"}, true},
      {"pacat", {"/usr/bin/pacat", "--raw", "--format=float32le", "--rate=48000", "--channels=2", raw.string()}, true},
      {"stream that may not move", {TANDEL_TEST_PLAYER, "--dont-move", "--freq", "880", "--amp", "0.4"}, false},
  };
  const std::uint32_t sinkA = *server->sinkIndex(PrivateSoundServer::kSinkA);
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    // Lives for one round and is not among the fixture's players, so that the next kind starts on
    // a server without this one's stream.
    ChildProcess player(kind.argv);
    std::vector<AudioObjectID> objects;
    ASSERT_TRUE(eventually([&] {
      // The condition may run many times; without clearing, objects from an earlier poll would
      // remain or be listed twice.
      objects.clear();
      for (const auto& p : AudioApps::processes(*hardware))
        if (p.pid == player.pid() && p.isPlaying) objects.push_back(p.object);
      return !objects.empty() && TapCapture::outputDevice(*hardware, objects);
    }));
    auto capture = newCapture();
    capture.tap->startInternal(objects, true, 0);
    capture.chunks->next(4800 * 2);
    const std::vector<float> mono = Signal::channel(capture.chunks->next(24000 * 2), 2, 0);
    EXPECT_NEAR(Signal::amplitudeAt(mono, 880, kRate), 0.4, 0.03);
    const auto inputs = server->sinkInputs();
    // Exactly one stream makes begin() below this round's player, and also shows that the previous
    // player's stream is gone.
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs.begin()->second != sinkA, kind.movable);
    EXPECT_FALSE(player.wait(0.0)) << "the player still plays";

    capture.tap->stop();
    for (const auto& [input, sink] : server->sinkInputs()) EXPECT_EQ(sink, sinkA);
    EXPECT_FALSE(anyMuteSink(*server));
    // The short wait gives a player that fails on the move home time to exit; the check before the
    // stop covers the move away.
    EXPECT_FALSE(player.wait(0.2)) << "the player still plays";
    player.signal(SIGTERM);
  }
}

// --- the sound server goes away --------------------------------------------------

TEST_F(PulseAudioHardwareTest, ReadsFailWhileTheServerIsGoneAndCaptureResumesWhenItIsBack) {
  play({"--name", "Tone", "--id", "org.example.tone", "--freq", "700", "--amp", "0.25"});
  ASSERT_TRUE(awaitListed("org.example.tone"));
  auto system = newCapture();
  system.tap->startInternal(std::nullopt, false, 0);
  // Audio must have flowed before the server is killed, or the end of the test would show a first
  // start and not a resumption.
  ASSERT_FALSE(system.chunks->next(4800 * 2).empty());

  // The 700 Hz player must not return with the new server, so that what is heard later can come
  // from the new player alone.
  players.clear();
  server->kill();
  ASSERT_TRUE(eventually([&] { return !hardware->connected(); }));
  EXPECT_TRUE(list().empty());
  auto other = newCapture();
  try {
    other.tap->startInternal(std::nullopt, false, 0);
    ADD_FAILURE() << "a start without a server must fail";
  } catch (const CoreAudioError& e) {
    // 'dOut' is the default output device, which a system capture has to look up. The error has to
    // name that read and carry the backend's own status for a missing server.
    EXPECT_EQ(e.message(), "Reading property dOut");
    EXPECT_EQ(e.status(), pulse::kNoServer);
  }
  // Stopping a capture whose start threw must be possible, as a caller may clean up without
  // knowing how far the start got.
  other.tap->stop();

  server->start();
  play({"--name", "Again", "--id", "org.example.again", "--freq", "1300", "--amp", "0.25"});
  ASSERT_TRUE(eventually([&] { return hardware->connected(); }, 10.0));
  EXPECT_TRUE(awaitListed("org.example.again"));
  // The capture that ran before hears the new player.
  system.chunks->next(4800 * 2);
  // This capture was never stopped or started again by the test. The new player's 1300 Hz differs
  // from the earlier 700 Hz, so audio left from before the kill could not satisfy the check.
  const std::vector<float> mono = Signal::channel(system.chunks->next(48000 * 2), 2, 0);
  EXPECT_NEAR(Signal::amplitudeAt(mono, 1300, kRate), 0.25, 0.03);
}

}  // namespace
}  // namespace tandel::test

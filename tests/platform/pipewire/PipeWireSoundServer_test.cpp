#include "platform/pipewire/PipeWireSoundServer.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "PlayerSelections.h"
#include "PrivatePipeWire.h"
#include "Sandbox.h"
#include "Signal.h"
#include "audio/AudioApps.h"
#include "audio/CaptureError.h"
#include "base/SystemLog.h"
#include "platform/linux/DesktopApplications.h"
#include "platform/pipewire/ChooseSoundServer.h"
#include "platform/pulse/PulseSoundServer.h"
#include "support/FreeLoopbackPort.h"
#include "support/PageClient.h"

namespace tandel::test {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, double seconds = 5.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The tone file's level: amplitude 0.25, so RMS 0.25 / sqrt(2).
constexpr double kToneRms = 0.1768;

// What a capture delivered, cycle by cycle, and the events it heard.
class Recording {
 public:
  SoundServer::CycleHandler cycles() {
    return [this](const float* samples, std::size_t frames) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(mutex_);
      threads_.insert(name);
      frames_.push_back(frames);
      samples_.insert(samples_.end(), samples, samples + frames * 2);
    };
  }
  SoundServer::EventHandler events() {
    return [this](SoundServer::CaptureEvent event, const std::string&) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    };
  }
  std::size_t samples() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  // RMS of the samples from `from` on.
  double rms(std::size_t from) const {
    std::lock_guard lock(mutex_);
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = from; i < samples_.size(); ++i, ++n) sum += double(samples_[i]) * samples_[i];
    return n ? std::sqrt(sum / double(n)) : 0.0;
  }
  // The largest step between neighbouring samples of one channel, from `from` on:
  // a 440 Hz tone at 0.25 steps at most 0.0144; a gap or a repeat steps further.
  double largestStep(std::size_t from) const {
    std::lock_guard lock(mutex_);
    double largest = 0;
    for (std::size_t i = std::max<std::size_t>(from, 2); i < samples_.size(); ++i)
      largest = std::max(largest, double(std::fabs(samples_[i] - samples_[i - 2])));
    return largest;
  }
  // One channel of the samples from `from` on.
  std::vector<float> channel(std::size_t from, int which) const {
    std::lock_guard lock(mutex_);
    std::vector<float> mono;
    for (std::size_t i = from + std::size_t(which); i < samples_.size(); i += 2) mono.push_back(samples_[i]);
    return mono;
  }
  // largestStep, leaving out steps into and out of exact silence, which a player that
  // missed a graph cycle leaves.
  double largestStepWithinSound(std::size_t from) const {
    std::lock_guard lock(mutex_);
    double largest = 0;
    for (std::size_t i = std::max<std::size_t>(from, 2); i < samples_.size(); ++i)
      if (samples_[i] != 0.0f && samples_[i - 2] != 0.0f)
        largest = std::max(largest, double(std::fabs(samples_[i] - samples_[i - 2])));
    return largest;
  }
  // The frames of each call, in order.
  std::vector<std::size_t> handOffs() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::set<std::size_t> cycleSizes() const {
    std::lock_guard lock(mutex_);
    return {frames_.begin(), frames_.end()};
  }
  std::set<std::string> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  std::vector<SoundServer::CaptureEvent> heard() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::vector<std::size_t> frames_;
  std::set<std::string> threads_;
  std::vector<SoundServer::CaptureEvent> events_;
};

class PipeWireSoundServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pipewire_ = std::make_unique<PrivatePipeWire>();
    server_ = std::make_unique<PipeWireSoundServer>();
    ASSERT_TRUE(eventually([&] { return state()->connected && state()->defaultSink && state()->sinks.size() == 2; }));
  }
  void TearDown() override {
    players_.clear();
    server_.reset();
    pipewire_.reset();
  }

  std::shared_ptr<const SoundServer::State> state() const { return server_->state(); }

  // WirePlumber's state once it has stored what it learned so far.
  std::map<std::string, std::string> storedState() const {
    auto stored = pipewire_->storedSessionManagerState();
    EXPECT_TRUE(stored) << "WirePlumber did not store its state within 10 s";
    return stored ? *stored : std::map<std::string, std::string>{};
  }

  std::uint32_t sinkId(const std::string& name) const {
    // The state is held: a newer one may replace it while the loop reads it.
    const auto current = state();
    for (const auto& sink : current->sinks)
      if (sink.name == name) return sink.id;
    ADD_FAILURE() << "no sink " << name;
    return 0;
  }

  // A native client playing the tone on `sink`, naming its stream `name`.
  pid_t playNative(const std::string& sink, const std::string& name) {
    if (ownNativePlayer_)
      players_.push_back(
          std::make_unique<ChildProcess>(std::vector<std::string>{TANDEL_NATIVE_PLAYER, sink, name, "30"}));
    else
      players_.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
          "pw-play", "--target", sink, "-P", "{ application.name = \"" + name + "\" }",
          pipewire_->toneFile().string()}));
    return players_.back()->pid();
  }
  // A PulseAudio client playing the tone on `sink` through pipewire-pulse.
  pid_t playPulse(const std::string& sink, const std::string& name) {
    players_.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        "paplay", "--device=" + sink, "--client-name=" + name, pipewire_->toneFile().string()}));
    return players_.back()->pid();
  }

  // Runs `body` with a native and then a PulseAudio player, on each sink in turn.
  void forEachPlayer(const std::function<void(const char* sink, pid_t pid)>& body) {
    for (const char* sink : {PrivatePipeWire::kSpeakers, PrivatePipeWire::kHdmi}) {
      for (const bool native : {true, false}) {
        SCOPED_TRACE(std::string(sink) + (native ? ", native client" : ", PulseAudio client"));
        players_.clear();
        const pid_t pid = native ? playNative(sink, "ToneApp") : playPulse(sink, "PulseTone");
        ASSERT_TRUE(playsOn(pid, sink));
        body(sink, pid);
      }
    }
  }

  const SoundServer::Process* process(pid_t pid) const {
    static thread_local std::shared_ptr<const SoundServer::State> held;
    held = state();
    for (const auto& p : held->processes)
      if (p.pid == pid) return &p;
    return nullptr;
  }
  // Waits until `pid` plays on `sink`.
  bool playsOn(pid_t pid, const std::string& sink) {
    const std::uint32_t id = sinkId(sink);
    return eventually([&] {
      const auto* p = process(pid);
      return p && p->isPlaying && p->sinks == std::vector<std::uint32_t>{id};
    });
  }

  std::unique_ptr<SoundServer::Capture> capture(std::optional<std::vector<pid_t>> pids, const std::string& sink,
                                                bool mute, Recording& recording) {
    SoundServer::CaptureSpec spec;
    spec.pids = std::move(pids);
    spec.sink = sinkId(sink);
    spec.mute = mute;
    return server_->capture(spec, recording.cycles(), recording.events());
  }

  // The level on a device for half a second, as its monitor hears it.
  double deviceLevel(const std::string& sink) {
    Recording monitor;
    auto c = capture(std::nullopt, sink, false, monitor);
    EXPECT_TRUE(eventually([&] { return monitor.samples() >= 48000; }));
    c.reset();
    return monitor.rms(4800);
  }

  // A null sink made through pipewire-pulse, as a plugged-in device would be; its
  // module's index, to unplug it with.
  static constexpr const char* kHeadphones = "phones";
  std::optional<std::string> loadHeadphones() {
    auto module = pipewire_->run({"pactl", "load-module", "module-null-sink",
                                  std::string("sink_name=") + kHeadphones, "rate=48000", "channels=2"});
    if (!module) return std::nullopt;
    module->erase(module->find_last_not_of(" \n") + 1);
    const bool listed = eventually([&] {
      const auto current = state();
      return std::any_of(current->sinks.begin(), current->sinks.end(),
                         [](const SoundServer::Sink& sink) { return sink.name == kHeadphones; });
    });
    return listed ? module : std::nullopt;
  }

  std::unique_ptr<PrivatePipeWire> pipewire_;
  std::unique_ptr<PipeWireSoundServer> server_;
  std::vector<std::unique_ptr<ChildProcess>> players_;
  // Native clients are the tests' own player rather than pw-play.
  bool ownNativePlayer_ = false;
};

TEST_F(PipeWireSoundServerTest, ListsSinksAndNativeAndPulseClientsByTheNamesTheyGive) {
  const pid_t native = playNative(PrivatePipeWire::kHdmi, "ToneApp");
  const pid_t pulse = playPulse(PrivatePipeWire::kSpeakers, "PulseTone");
  ASSERT_TRUE(playsOn(native, PrivatePipeWire::kHdmi));
  ASSERT_TRUE(playsOn(pulse, PrivatePipeWire::kSpeakers));

  const auto s = state();
  EXPECT_EQ(s->defaultSink, sinkId(PrivatePipeWire::kSpeakers));
  for (const auto& sink : s->sinks) {
    EXPECT_EQ(sink.rate, 48000u) << sink.name;
    EXPECT_EQ(sink.channels, 2) << sink.name;
  }
  EXPECT_EQ(s->sink(sinkId(PrivatePipeWire::kHdmi))->description, "HDMI");
  EXPECT_EQ(process(native)->name, "ToneApp");
  EXPECT_EQ(process(native)->bundleID, "pw-cat:ToneApp");
  EXPECT_EQ(process(pulse)->name, "PulseTone");
  EXPECT_EQ(process(pulse)->bundleID, "pacat:PulseTone");
  EXPECT_FALSE(process(native)->isApplication);
  EXPECT_EQ(process(getpid()), nullptr);
}

TEST_F(PipeWireSoundServerTest, CapturesAnApplicationInExactCyclesOnTheAudioThread) {
  for (const bool native : {true, false}) {
    SCOPED_TRACE(native ? "native client" : "PulseAudio client");
    players_.clear();
    const pid_t pid = native ? playNative(PrivatePipeWire::kHdmi, "ToneApp") : playPulse(PrivatePipeWire::kHdmi, "PulseTone");
    ASSERT_TRUE(playsOn(pid, PrivatePipeWire::kHdmi));
    Recording recording;
    auto c = capture(std::vector<pid_t>{pid}, PrivatePipeWire::kHdmi, false, recording);
    ASSERT_TRUE(eventually([&] { return recording.samples() >= 2 * 48000 * 2; }));
    c.reset();
    // Whole cycles, one or more at a time.
    for (std::size_t size : recording.cycleSizes()) EXPECT_TRUE(size > 0 && size % 480 == 0) << size;
    EXPECT_EQ(recording.threads(), std::set<std::string>{"tandel.audio"});
    EXPECT_NEAR(recording.rms(9600), kToneRms, 0.01);
    EXPECT_LT(recording.largestStep(9600), 0.03);
  }
}

// Whatever the graph's quantum, cycles go on at least three at a time (at 256
// frames those of about six graph cycles, at 2048 those of each one), and together
// they are the tone without a gap or a repeat.
TEST_F(PipeWireSoundServerTest, HandsOutThreeCyclesOrMoreAtATimeAtAnyQuantum) {
  ownNativePlayer_ = true;  // it makes each graph cycle's tone, so it never runs dry
  struct Case {
    const char* quantum;
    std::size_t fewestCycles, mostCycles;
  };
  for (const Case& q : {Case{"256", 3, 3}, Case{"2048", 4, 5}}) {
    SCOPED_TRACE(std::string("quantum ") + q.quantum);
    ASSERT_TRUE(pipewire_->run({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", q.quantum}));
    players_.clear();
    const pid_t pid = playNative(PrivatePipeWire::kSpeakers, "ToneApp");
    ASSERT_TRUE(playsOn(pid, PrivatePipeWire::kSpeakers));
    Recording recording;
    auto c = capture(std::vector<pid_t>{pid}, PrivatePipeWire::kSpeakers, false, recording);
    ASSERT_TRUE(eventually([&] { return recording.handOffs().size() >= 30; }));
    c.reset();
    const std::vector<std::size_t> handOffs = recording.handOffs();
    for (std::size_t frames : handOffs) {
      EXPECT_EQ(frames % 480, 0u) << frames;
      EXPECT_GE(frames / 480, q.fewestCycles) << frames;
      EXPECT_LE(frames / 480, q.mostCycles) << frames;
    }
    EXPECT_GT(recording.rms(9600), kToneRms / 2);
    EXPECT_LT(recording.largestStepWithinSound(9600), 0.03);
  }
}

// A capture of a process that plays nothing on the sink yet delivers silent cycles
// and takes its stream when it appears; a stream moved to another sink is listed
// there and leaves the capture.
TEST_F(PipeWireSoundServerTest, CaptureWaitsForTheStreamAndLetsAMovedStreamGo) {
  ChildProcess shell({"sh", "-c", "read line; exec pw-play -P '{ application.name = \"Late\" }' " +
                                      pipewire_->toneFile().string()});
  Recording recording;
  auto c = capture(std::vector<pid_t>{shell.pid()}, PrivatePipeWire::kSpeakers, false, recording);
  ASSERT_TRUE(eventually([&] { return recording.samples() >= 9600; }));
  EXPECT_LT(recording.rms(0), 1e-6);
  shell.writeLine("play");
  ASSERT_TRUE(playsOn(shell.pid(), PrivatePipeWire::kSpeakers));
  std::size_t from = recording.samples() + 9600;
  ASSERT_TRUE(eventually([&] { return recording.samples() >= from + 9600; }));
  EXPECT_NEAR(recording.rms(from), kToneRms, 0.01);

  const auto streams = pipewire_->streamNodes(shell.pid());
  ASSERT_EQ(streams.size(), 1u);
  ASSERT_TRUE(pipewire_->run({"pw-metadata", std::to_string(streams[0]), "target.object",
                              std::to_string(*pipewire_->nodeId(PrivatePipeWire::kHdmi))}));
  EXPECT_TRUE(playsOn(shell.pid(), PrivatePipeWire::kHdmi));
  from = recording.samples() + 9600;
  ASSERT_TRUE(eventually([&] { return recording.samples() >= from + 9600; }));
  EXPECT_LT(recording.rms(from), 1e-4);
}

// Headphones unplugged under a muted capture: the device goes, and the session
// manager moves the player's stream to another. It is listed there at once, and a
// capture there, muted or not, hears its tone.
TEST_F(PipeWireSoundServerTest, APlayerWhoseDeviceWentIsListedAndCapturedWhereItMoved) {
  ownNativePlayer_ = true;
  for (const bool native : {false, true}) {
    SCOPED_TRACE(native ? "native client" : "PulseAudio client");
    players_.clear();
    const auto module = loadHeadphones();
    ASSERT_TRUE(module);
    pid_t pid = 0;
    if (native) {
      pid = playNative(kHeadphones, "ToneApp");
    } else {
      players_.push_back(std::make_unique<ChildProcess>(
          std::vector<std::string>{TANDEL_TEST_PLAYER, "--name", "Tone", "--amp", "0.25", "--sink", kHeadphones}));
      pid = players_.back()->pid();
    }
    ASSERT_TRUE(playsOn(pid, kHeadphones));
    Recording held;
    auto muted = capture(std::vector<pid_t>{pid}, kHeadphones, true, held);
    ASSERT_TRUE(eventually([&] { return held.samples() >= 9600 * 2; }));
    EXPECT_NEAR(held.rms(9600), kToneRms, 0.01);

    ASSERT_TRUE(pipewire_->run({"pactl", "unload-module", *module}));
    EXPECT_TRUE(playsOn(pid, PrivatePipeWire::kSpeakers)) << "listed on the device it moved to";
    muted.reset();
    for (const bool mute : {false, true}) {
      SCOPED_TRACE(mute ? "muted" : "not muted");
      Recording recording;
      auto c = capture(std::vector<pid_t>{pid}, PrivatePipeWire::kSpeakers, mute, recording);
      ASSERT_TRUE(eventually([&] { return recording.samples() >= 9600 * 2; }));
      EXPECT_NEAR(recording.rms(9600), kToneRms, 0.01);
    }
  }
}

TEST_F(PipeWireSoundServerTest, CapturesEverythingASinkPlays) {
  ASSERT_TRUE(playsOn(playPulse(PrivatePipeWire::kSpeakers, "PulseTone"), PrivatePipeWire::kSpeakers));
  EXPECT_NEAR(deviceLevel(PrivatePipeWire::kSpeakers), kToneRms, 0.01);
  EXPECT_LT(deviceLevel(PrivatePipeWire::kHdmi), 1e-4);
}

// Players of distinct tones, native clients and clients of pipewire-pulse: a
// capture of all but one hears every other, also one that starts while it runs,
// and none that moved to another device; a capture of two hears exactly those two.
TEST_F(PipeWireSoundServerTest, CapturesAllButTheExcludedPlayersOrExactlyTheChosenOnes) {
  const char* sink = PrivatePipeWire::kSpeakers;
  std::map<double, pid_t> players;  // by tone, each of whole cycles in a tenth of a second
  auto play = [&](double tone, bool native, std::string id = "") {
    const std::string hz = std::to_string(int(tone));
    if (id.empty()) id = "org.example.Tone" + hz;
    players_.push_back(std::make_unique<ChildProcess>(
        native ? std::vector<std::string>{TANDEL_NATIVE_PLAYER, sink, "Tone" + hz, "30", hz}
               : std::vector<std::string>{TANDEL_TEST_PLAYER, "--name", "Tone" + hz, "--id", id, "--freq", hz,
                                          "--amp", "0.25", "--sink", sink}));
    players[tone] = players_.back()->pid();
    return playsOn(players[tone], sink);
  };
  ASSERT_TRUE(play(440, true));
  ASSERT_TRUE(play(1000, false));
  ASSERT_TRUE(play(1700, true));

  // Once the latest tenth of a second holds the tones of `heard` and no other (the
  // links follow the graph's changes a moment later), every tone is measured over
  // the next quarter.
  auto expectHears = [&](Recording& recording, const std::vector<double>& heard) {
    auto level = [&](std::size_t from, double tone) {
      return Signal::amplitudeAt(recording.channel(from, 0), tone, 48000);
    };
    auto isHeard = [&](double tone) { return std::find(heard.begin(), heard.end(), tone) != heard.end(); };
    EXPECT_TRUE(eventually([&] {
      const std::size_t n = recording.samples();
      return n >= 9600 && std::all_of(players.begin(), players.end(), [&](const auto& player) {
               const double at = level(n - 9600, player.first);
               return isHeard(player.first) ? at > 0.2 : at < 0.01;
             });
    })) << "the chosen tones, and only they, did not sound";
    const std::size_t from = recording.samples();
    ASSERT_TRUE(eventually([&] { return recording.samples() >= from + 24000; }));
    for (const auto& [tone, pid] : players) {
      if (isHeard(tone)) EXPECT_NEAR(level(from, tone), 0.25, 0.03) << tone << " Hz";
      else EXPECT_LT(level(from, tone), 0.01) << tone << " Hz captured too";
    }
  };

  {
    SCOPED_TRACE("all but 1000 Hz");
    Recording recording;
    SoundServer::CaptureSpec spec;
    spec.sink = sinkId(sink);
    spec.exceptPids = {players[1000]};
    spec.exceptApps = {"org.example.Tone1000"};
    auto c = server_->capture(spec, recording.cycles(), recording.events());
    expectHears(recording, {440, 1700});
    {
      // A new process of the 1000 Hz player's application, which the capture was
      // not told of: not in a single tenth of a second from its start until the
      // device has played it for half a second, and after that.
      SCOPED_TRACE("a new process of the application left out");
      Recording device;
      auto monitor = capture(std::nullopt, sink, false, device);
      const std::size_t from = recording.samples();
      ASSERT_TRUE(play(2100, false, "org.example.Tone1000"));
      ASSERT_TRUE(eventually([&] {
        const std::size_t n = device.samples();
        return n >= 48000 && Signal::amplitudeAt(device.channel(n - 48000, 0), 2100, 48000) > 0.9 * 0.25;
      }));
      // The capture lags the device: a quarter of a second more covers what it played.
      const std::size_t played = recording.samples();
      ASSERT_TRUE(eventually([&] { return recording.samples() >= played + 24000; }));
      const std::vector<float> since = recording.channel(from, 0);
      ASSERT_GE(since.size(), 36000u);
      for (std::size_t tenth = 0; tenth + 4800 <= since.size(); tenth += 4800) {
        const std::vector<float> window(since.begin() + std::ptrdiff_t(tenth),
                                        since.begin() + std::ptrdiff_t(tenth + 4800));
        EXPECT_LT(Signal::amplitudeAt(window, 2100, 48000), 0.025)
            << "heard " << double(tenth) / 48000 << " s after the player was started";
      }
      for (double tone : {440.0, 1700.0}) EXPECT_NEAR(Signal::amplitudeAt(since, tone, 48000), 0.25, 0.03) << tone;
      EXPECT_LT(Signal::amplitudeAt(since, 1000, 48000), 0.01);
      players_.pop_back();
      players.erase(2100);
    }
    ASSERT_TRUE(play(2500, false));
    SCOPED_TRACE("and a player that started later");
    expectHears(recording, {440, 1700, 2500});
    const auto streams = pipewire_->streamNodes(players[440]);
    ASSERT_EQ(streams.size(), 1u);
    ASSERT_TRUE(pipewire_->run({"pw-metadata", std::to_string(streams[0]), "target.object",
                                std::to_string(*pipewire_->nodeId(PrivatePipeWire::kHdmi))}));
    ASSERT_TRUE(playsOn(players[440], PrivatePipeWire::kHdmi));
    SCOPED_TRACE("and without a player that moved to another device");
    expectHears(recording, {1700, 2500});
  }
  {
    SCOPED_TRACE("1000 and 1700 Hz");
    Recording recording;
    auto c = capture(std::vector<pid_t>{players[1000], players[1700]}, sink, false, recording);
    expectHears(recording, {1000, 1700});
  }
}

// Muting on the default and on another sink: the device is silent while the
// capture hears the application; afterwards it plays on the same sink again at
// once, and the session manager's stored state is as it was.
TEST_F(PipeWireSoundServerTest, MuteSilencesTheDeviceAndGivesTheStreamBackToItsSink) {
  forEachPlayer([&](const char* sink, pid_t pid) {
    const auto stored = storedState();

    Recording recording;
    auto c = capture(std::vector<pid_t>{pid}, sink, true, recording);
    EXPECT_LT(deviceLevel(sink), 1e-4);
    EXPECT_TRUE(playsOn(pid, sink)) << "listed on the sink it came from";
    c.reset();
    EXPECT_NEAR(recording.rms(9600), kToneRms, 0.01);

    EXPECT_NEAR(deviceLevel(sink), kToneRms, 0.01);
    const auto streams = pipewire_->streamNodes(pid);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(pipewire_->linkedTo(streams[0]), std::vector<std::string>{sink});
    EXPECT_FALSE(players_.back()->wait(0)) << "the player is still running";
    EXPECT_EQ(storedState(), stored);
  });
}

TEST_F(PipeWireSoundServerTest, MuteHoldsWhenTheSessionManagerRestarts) {
  const pid_t pid = playNative(PrivatePipeWire::kHdmi, "ToneApp");
  ASSERT_TRUE(playsOn(pid, PrivatePipeWire::kHdmi));
  Recording recording;
  auto c = capture(std::vector<pid_t>{pid}, PrivatePipeWire::kHdmi, true, recording);
  pipewire_->killSessionManager();
  pipewire_->startSessionManager();
  // Once it has stored a mark given after its start, the session manager has
  // handled what it found at its start and run a second more.
  storedState();
  EXPECT_LT(deviceLevel(PrivatePipeWire::kHdmi), 1e-4);
  const std::size_t before = recording.samples();
  EXPECT_TRUE(eventually([&] { return recording.samples() >= before + 48000; }));
  EXPECT_NEAR(recording.rms(before), kToneRms, 0.01);
}

// The server ends the recording stream (here: someone destroys its node): it is
// made again at once, and the page keeps hearing without an event.
TEST_F(PipeWireSoundServerTest, AnEndedRecordingIsMadeAgainAtOnce) {
  ASSERT_TRUE(playsOn(playPulse(PrivatePipeWire::kSpeakers, "PulseTone"), PrivatePipeWire::kSpeakers));
  Recording recording;
  auto c = capture(std::nullopt, PrivatePipeWire::kSpeakers, false, recording);
  for (int i = 0; i < 2; ++i) {
    const auto node = pipewire_->nodeId("tandel.capture");
    const auto serial = pipewire_->nodeSerial("tandel.capture");
    ASSERT_TRUE(node && serial);
    ASSERT_TRUE(pipewire_->run({"pw-cli", "destroy", std::to_string(*node)}));
    // The new node may be given the old one's id; its serial is new.
    ASSERT_TRUE(eventually([&] {
      const auto now = pipewire_->nodeSerial("tandel.capture");
      return now && *now != *serial;
    }));
    const std::size_t before = recording.samples();
    EXPECT_TRUE(eventually([&] { return recording.samples() >= before + 48000; }));
    EXPECT_NEAR(recording.rms(before), kToneRms, 0.01);
  }
  EXPECT_TRUE(recording.heard().empty());
}

// The recording ends and cannot be made again (its device went with it): the
// capture fails, saying why, and delivers nothing more.
TEST_F(PipeWireSoundServerTest, ARecordingThatCannotBeMadeAgainFailsTheCapture) {
  std::string reason;
  std::vector<SoundServer::CaptureEvent> events;
  std::mutex mutex;
  SoundServer::CaptureSpec spec;
  spec.sink = sinkId(PrivatePipeWire::kHdmi);
  auto c = server_->capture(spec, [](const float*, std::size_t) {},
                            [&](SoundServer::CaptureEvent event, const std::string& why) {
                              std::lock_guard lock(mutex);
                              events.push_back(event);
                              reason = why;
                            });
  const auto node = pipewire_->nodeId("tandel.capture");
  ASSERT_TRUE(node);
  ASSERT_TRUE(pipewire_->run({"pw-cli", "destroy", std::to_string(*pipewire_->nodeId(PrivatePipeWire::kHdmi))}));
  ASSERT_TRUE(pipewire_->run({"pw-cli", "destroy", std::to_string(*node)}));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return events == std::vector{SoundServer::CaptureEvent::Failed};
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(reason, "the output device is gone");
}

TEST_F(PipeWireSoundServerTest, CaptureIsInterruptedAndResumesWhenPipeWireRestarts) {
  Recording recording;
  auto c = capture(std::nullopt, PrivatePipeWire::kSpeakers, false, recording);
  pipewire_->kill();
  EXPECT_TRUE(eventually([&] { return !state()->connected; }));
  EXPECT_TRUE(eventually([&] { return recording.heard() == std::vector{SoundServer::CaptureEvent::Interrupted}; }));
  try {
    server_->capture({}, {}, {});
    ADD_FAILURE() << "a capture started without a server";
  } catch (const CaptureError& e) {
    EXPECT_STREQ(e.what(), "no sound server is running");
  }
  pipewire_->start();
  EXPECT_TRUE(eventually([&] {
    return recording.heard() ==
           std::vector{SoundServer::CaptureEvent::Interrupted, SoundServer::CaptureEvent::Resumed};
  }));
  playNative(PrivatePipeWire::kSpeakers, "ToneApp");
  const std::size_t before = recording.samples();
  EXPECT_TRUE(eventually([&] { return recording.samples() >= before + 2 * 48000; }));
  EXPECT_TRUE(eventually([&] { return recording.rms(recording.samples() - 9600) > kToneRms / 2; }));
}

// Players in sandboxes: two in PID namespaces of their own, a native client and a
// client of pipewire-pulse, both claiming pid 1; and a sandbox made as Flatpak
// makes one, running one of each. PipeWire verifies the native clients' pids,
// and its access check names the sandbox's application, whose desktop entry the
// session's data folders hold. Each application is listed apart under its own
// name, the sandbox's two processes as one, and each is captured alone and muted
// alone.
TEST_F(PipeWireSoundServerTest, SandboxedApplicationsAreListedApartCapturedAndMutedAlone) {
  namespace fs = std::filesystem;
  const fs::path folder = pipewire_->folder();
  fs::create_directories(folder / "data/applications");
  fs::create_directories(folder / "home-data");
  std::ofstream(folder / "data/applications/org.example.Boxed.desktop")
      << "[Desktop Entry]\nType=Application\nName=Boxed Player\nExec=/usr/bin/flatpak run org.example.Boxed\n";
  std::map<std::string, std::optional<std::string>> saved;
  for (const auto& [name, value] : {std::pair<std::string, fs::path>{"XDG_DATA_DIRS", folder / "data"},
                                    std::pair<std::string, fs::path>{"XDG_DATA_HOME", folder / "home-data"}}) {
    const char* old = std::getenv(name.c_str());
    saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    setenv(name.c_str(), value.c_str(), 1);
  }
  DesktopApplications desktop;
  for (const auto& [name, value] : saved) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  server_ = std::make_unique<PipeWireSoundServer>(
      [&desktop](pid_t pid, const std::string& sandboxed) { return desktop.identify(pid, sandboxed); });

  const std::string native = TANDEL_NATIVE_PLAYER, pulse = TANDEL_TEST_PLAYER;
  const std::vector<fs::path> shared = {folder, fs::path(native).parent_path(), fs::path(pulse).parent_path()};
  players_.push_back(std::make_unique<ChildProcess>(
      inPidNamespace({native, PrivatePipeWire::kSpeakers, "BoxedOne", "30", "440"})));
  players_.push_back(std::make_unique<ChildProcess>(
      inPidNamespace({pulse, "--name", "BoxedTwo", "--freq", "1000", "--amp", "0.25"})));
  players_.push_back(std::make_unique<ChildProcess>(inFlatpakSandbox(
      folder, "org.example.Boxed", shared,
      {"/bin/sh", "-c",
       native + " spk BoxedNative 30 1700 & exec " + pulse + " --name BoxedPulse --freq 2500 --amp 0.25"})));

  struct Expected {
    std::string name;
    std::size_t processes;
    std::vector<double> tones;
  };
  const std::vector<Expected> expected = {
      {"Boxed Player", 2, {1700, 2500}}, {"BoxedOne", 1, {440}}, {"BoxedTwo", 1, {1000}}};
  std::vector<AudioApp> apps;
  ASSERT_TRUE(eventually([&] {
    apps = AudioApps::list(*state());
    if (apps.size() != expected.size()) return false;
    for (std::size_t i = 0; i < apps.size(); ++i)
      if (apps[i].name != expected[i].name || apps[i].processObjects.size() != expected[i].processes ||
          !apps[i].isPlaying)
        return false;
    return true;
  }, 10.0)) << [&] {
    std::string listed;
    for (const AudioApp& app : apps) listed += app.bundleID + " \"" + app.name + "\" x" + std::to_string(app.processObjects.size()) + "; ";
    return listed;
  }();
  EXPECT_EQ(apps[0].bundleID, "org.example.Boxed");
  // The native client's pid is the host's, as PipeWire verified it.
  const SoundServer::Process* one = process(apps[1].processObjects[0]);
  ASSERT_TRUE(one);
  EXPECT_GT(one->pid, 2);
  EXPECT_LT(one->pid, SoundServer::kFirstStandInPid);

  auto levels = [](const Recording& recording, double tone) {
    return Signal::amplitudeAt(recording.channel(9600, 0), tone, 48000);
  };
  for (const Expected& app : expected) {
    SCOPED_TRACE(app.name);
    const auto& pids = std::find_if(apps.begin(), apps.end(), [&](const AudioApp& a) { return a.name == app.name; })
                           ->processObjects;
    Recording alone, mutedAlone, device;
    {
      auto c = capture(pids, PrivatePipeWire::kSpeakers, false, alone);
      ASSERT_TRUE(eventually([&] { return alone.samples() >= 9600 + 48000; }));
    }
    {
      auto muted = capture(pids, PrivatePipeWire::kSpeakers, true, mutedAlone);
      auto monitor = capture(std::nullopt, PrivatePipeWire::kSpeakers, false, device);
      ASSERT_TRUE(eventually([&] { return device.samples() >= 9600 + 48000; }));
    }
    for (const Expected& other : expected)
      for (double tone : other.tones) {
        if (&other == &app) {
          EXPECT_NEAR(levels(alone, tone), 0.25, 0.03) << tone;
          EXPECT_LT(levels(device, tone), 0.01) << tone << " not muted";
        } else {
          EXPECT_LT(levels(alone, tone), 0.01) << other.name << " captured too";
          EXPECT_NEAR(levels(device, tone), 0.25, 0.03) << other.name << " muted too";
        }
      }
  }
}

// --- the PulseAudio backend on pipewire-pulse ---------------------------------------

class PulseBackendOnPipeWireTest : public PipeWireSoundServerTest {
 protected:
  void SetUp() override {
    // pw-play (PipeWire 0.3.65) writes past its buffer after pipewire-pulse moves
    // its stream to a null sink and back, and dies of it.
    ownNativePlayer_ = true;
    PipeWireSoundServerTest::SetUp();
    PulseSoundServer::Options options;
    options.server = pipewire_->pulseAddress();
    pulse_ = std::make_unique<PulseSoundServer>(std::move(options));
    ASSERT_TRUE(eventually([&] { return pulse_->state()->connected && pulse_->state()->sinks.size() == 2; }));
  }
  void TearDown() override {
    pulse_.reset();
    PipeWireSoundServerTest::TearDown();
  }
  std::unique_ptr<SoundServer::Capture> capturePulse(pid_t pid, const std::string& sink, bool mute,
                                                     Recording& recording) {
    SoundServer::CaptureSpec spec;
    spec.pids = std::vector<pid_t>{pid};
    const auto state = pulse_->state();
    for (const auto& s : state->sinks)
      if (s.name == sink) spec.sink = s.id;
    spec.mute = mute;
    return pulse_->capture(spec, recording.cycles(), recording.events());
  }
  std::unique_ptr<PulseSoundServer> pulse_;
};

// The lines of the session manager's state files that `after` holds and `before`
// does not, and the other way round.
std::pair<std::set<std::string>, std::set<std::string>> stateChange(const std::map<std::string, std::string>& before,
                                                                    const std::map<std::string, std::string>& after) {
  auto lines = [](const std::map<std::string, std::string>& state) {
    std::set<std::string> all;
    for (const auto& [file, text] : state) {
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) all.insert(file + ": " + line);
    }
    return all;
  };
  const auto b = lines(before), a = lines(after);
  std::set<std::string> added, removed;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(added, added.end()));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::inserter(removed, removed.end()));
  return {added, removed};
}

// What a muted capture through pipewire-pulse leaves: each stream on the sink it
// played on, and the session manager's stored state as it was, with two
// exceptions that the PulseAudio protocol leaves no way around on WirePlumber
// 0.4.13: it stores the volume of every record stream (here, once, under
// "Tandel Host"; it reads `state.restore-props` only from its own rules), and a
// stream moved back to a sink that is not the default one keeps that sink as its
// remembered target. Nothing names a mute sink, and nothing grows from one
// capture to the next.
TEST_F(PulseBackendOnPipeWireTest, MutedCaptureGivesEachStreamBackToItsSinkAndLeavesTheSessionManagerAsItWas) {
  forEachPlayer([&](const char* sink, pid_t pid) {
    const auto stored = storedState();
    {
      Recording recording;
      auto c = capturePulse(pid, sink, true, recording);
      EXPECT_LT(deviceLevel(sink), 1e-4);
      EXPECT_TRUE(eventually([&] { return recording.samples() >= 48000; }));
      EXPECT_NEAR(recording.rms(9600), kToneRms, 0.01);
    }
    // The player's stream, once the mute sink has gone from under it.
    std::vector<std::uint32_t> streams;
    EXPECT_TRUE(eventually([&] { return (streams = pipewire_->streamNodes(pid)).size() == 1; }, 2));
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_TRUE(eventually([&] { return pipewire_->linkedTo(streams[0]) == std::vector<std::string>{sink}; }, 2));
    const auto [added, removed] = stateChange(stored, storedState());
    EXPECT_TRUE(removed.empty()) << *removed.begin();
    for (const std::string& line : added) {
      const bool recordVolume = line.find(": Input/Audio:application.name:Tandel\\sHost:") != std::string::npos;
      const bool ownSink = line.size() > std::strlen(sink) + 8 &&
                           line.compare(line.size() - std::strlen(sink) - 8, std::string::npos,
                                        std::string(":target=") + sink) == 0;
      EXPECT_TRUE(recordVolume || ownSink) << line;
      EXPECT_EQ(line.find("tandel_mute"), std::string::npos) << line;
    }
  });
}

// Switching from a muted to an unmuted capture of one application through
// pipewire-pulse: every capture delivers its application's sound, also while the
// stream is still on its way back from the mute sink.
TEST_F(PulseBackendOnPipeWireTest, EveryCaptureOfASwitchFromMutedToUnmutedDelivers) {
  for (const bool native : {true, false}) {
    SCOPED_TRACE(native ? "native client" : "PulseAudio client");
    players_.clear();
    const pid_t pid = native ? playNative(PrivatePipeWire::kSpeakers, "ToneApp")
                             : playPulse(PrivatePipeWire::kSpeakers, "PulseTone");
    ASSERT_TRUE(playsOn(pid, PrivatePipeWire::kSpeakers));
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(round);
      for (const bool mute : {true, false}) {
        Recording recording;
        auto c = capturePulse(pid, PrivatePipeWire::kSpeakers, mute, recording);
        EXPECT_TRUE(eventually([&] { return recording.samples() >= 9600; }, 2))
            << (mute ? "muted" : "unmuted") << " capture delivered nothing";
        EXPECT_TRUE(recording.heard().empty());
      }
    }
  }
}

// Through pipewire-pulse, which records which of its clients are sandboxed and as
// what: the Flatpak sandbox's player is named as its application, the players
// that claim pid 1 are processes of their own, and each is captured alone.
TEST_F(PulseBackendOnPipeWireTest, SandboxedPlayersAreNamedByTheirSandboxAndCapturedAlone) {
  PulseSoundServer::Options options;
  options.server = pipewire_->pulseAddress();
  options.identify = [](pid_t, const std::string& sandboxed) -> std::optional<DesktopIdentity> {
    if (sandboxed.empty()) return std::nullopt;
    return DesktopIdentity{sandboxed, "Boxed Player", true};
  };
  pulse_ = std::make_unique<PulseSoundServer>(std::move(options));
  const std::string player = TANDEL_TEST_PLAYER;
  struct Case {
    std::string name, bundleID, listedAs;
    double tone;
    bool flatpak;
  };
  const std::vector<Case> cases = {{"BoxedOne", "tandel_test_player:BoxedOne", "BoxedOne", 440, false},
                                   {"BoxedTwo", "tandel_test_player:BoxedTwo", "BoxedTwo", 1000, false},
                                   {"Boxed", "org.example.Boxed", "Boxed Player", 1700, true}};
  for (const Case& c : cases) {
    const std::vector<std::string> argv = {player, "--name", c.name, "--freq", std::to_string(int(c.tone)), "--amp",
                                           "0.25"};
    players_.push_back(std::make_unique<ChildProcess>(
        c.flatpak ? inFlatpakSandbox(pipewire_->folder(), "org.example.Boxed",
                                     {pipewire_->folder(), std::filesystem::path(player).parent_path()}, argv)
                  : inPidNamespace(argv)));
    ASSERT_TRUE(players_.back()->waitFor("streams", 10.0)) << c.name;
  }
  std::map<std::string, SoundServer::Process> found;
  ASSERT_TRUE(eventually([&] {
    found.clear();
    const auto state = pulse_->state();
    for (const auto& p : state->processes)
      for (const Case& c : cases)
        if (p.bundleID == c.bundleID && p.isPlaying) found[c.name] = p;
    return found.size() == cases.size();
  }));
  EXPECT_EQ(found["Boxed"].name, "Boxed Player");
  EXPECT_TRUE(found["Boxed"].isApplication);
  EXPECT_NE(found["BoxedOne"].pid, found["BoxedTwo"].pid);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found[c.name].name, c.listedAs);
    Recording recording;
    {
      auto capture = capturePulse(found[c.name].pid, PrivatePipeWire::kSpeakers, false, recording);
      ASSERT_TRUE(eventually([&] { return recording.samples() >= 9600 + 48000; }));
    }
    for (const Case& o : cases) {
      const double level = Signal::amplitudeAt(recording.channel(9600, 0), o.tone, 48000);
      if (&o == &c) EXPECT_NEAR(level, 0.25, 0.03);
      else EXPECT_LT(level, 0.01) << o.name << " captured too";
    }
  }
}

// --- the agent on PipeWire, as a page meets it ---------------------------------------

class PipeWireAgentTest : public PipeWireSoundServerTest {
 protected:
  void TearDown() override {
    page_.reset();
    if (agent_) agent_->signal(SIGTERM);
    agent_.reset();
    PipeWireSoundServerTest::TearDown();
    for (const auto& [name, value] : savedEnvironment_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  // Desktop entries of the test's own for the agent started next, and none of the
  // machine's; their folder.
  std::filesystem::path ownDesktopEntries() {
    const auto data = pipewire_->folder() / "data";
    for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
      const char* old = std::getenv(name);
      savedEnvironment_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_DATA_DIRS", (pipewire_->folder() / "nowhere").c_str(), 1);
    return data / "applications";
  }
  void startAgent() {
    const std::uint16_t port = freeLoopbackPort();
    agent_ = std::make_unique<ChildProcess>(std::vector<std::string>{TANDEL_TEST_AGENT, std::to_string(port)});
    ASSERT_TRUE(agent_->waitFor("ready", 10.0));
    ASSERT_TRUE(eventually([&] {
      try {
        page_ = std::make_unique<PageClient>(port);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    }));
  }
  // The first message of `type` from the `after`th on.
  std::optional<boost::json::object> awaitMessage(const std::string& type, std::size_t after = 0) {
    std::optional<boost::json::object> found;
    eventually([&] {
      const auto texts = page_->texts();
      for (std::size_t i = after; i < texts.size(); ++i)
        if (texts[i].at("type").as_string() == type) {
          found = texts[i];
          return true;
        }
      return false;
    });
    return found;
  }
  bool listsApp(const std::string& id) {
    const std::size_t after = page_->textCount();
    page_->send({{"type", "list"}});
    const auto apps = awaitMessage("apps", after);
    if (apps)
      for (const auto& app : apps->at("apps").as_array())
        if (app.at("id").as_string() == id) return true;
    return false;
  }
  // A native player on "hdmi", captured muted by the agent through a page; `stored`
  // gets WirePlumber's state once it has stored what it learned of the player.
  pid_t startMutedCapture(std::map<std::string, std::string>* stored = nullptr) {
    const pid_t pid = playNative(PrivatePipeWire::kHdmi, "ToneApp");
    EXPECT_TRUE(playsOn(pid, PrivatePipeWire::kHdmi));
    if (stored) *stored = storedState();
    startAgent();
    EXPECT_TRUE(eventually([&] { return listsApp("pw-cat:ToneApp"); }));
    page_->send({{"type", "start"}, {"target", "pw-cat:ToneApp"}, {"muteApp", true}});
    const auto started = awaitMessage("started");
    EXPECT_TRUE(started && started->at("muted").as_bool());
    EXPECT_TRUE(eventually([&] { return page_->binaryCount() > 20; }));
    EXPECT_LT(deviceLevel(PrivatePipeWire::kHdmi), 1e-4);
    return pid;
  }
  bool linkedToHdmi(pid_t pid) {
    const auto streams = pipewire_->streamNodes(pid);
    return streams.size() == 1 && pipewire_->linkedTo(streams[0]) == std::vector<std::string>{PrivatePipeWire::kHdmi};
  }

  std::unique_ptr<ChildProcess> agent_;
  std::unique_ptr<PageClient> page_;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment_;
};

// The agent talks to PipeWire itself: its connection is its own, not one of
// pipewire-pulse's, and a muted capture through a page ends, with each signal, with
// the player on its sink and WirePlumber's state as it was.
TEST_F(PipeWireAgentTest, TerminationSignalsGiveTheMutedPlayerBackToItsSink) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    players_.clear();
    std::map<std::string, std::string> stored;
    const pid_t pid = startMutedCapture(&stored);
    EXPECT_TRUE(pipewire_->run({"sh", "-c", "pw-dump | grep -q '\"application.process.id\": " +
                                                std::to_string(agent_->pid()) + ",'"}))
        << "the agent has a PipeWire connection of its own";
    agent_->signal(sig);
    const auto status = agent_->wait(10.0);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(linkedToHdmi(pid));
    EXPECT_EQ(storedState(), stored);
    page_.reset();
    agent_.reset();
  }
}

// What a killed agent made goes with its connection, and its mute guard links the
// player to its sink again.
TEST_F(PipeWireAgentTest, PlayerOfAKilledAgentIsHeardOnItsSinkAgain) {
  std::map<std::string, std::string> stored;
  const pid_t pid = startMutedCapture(&stored);
  agent_->signal(SIGKILL);
  ASSERT_TRUE(agent_->wait(5.0));
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return linkedToHdmi(pid); }, 1.0));
  std::printf("linked to hdmi again %.0f ms after kill -9\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - killed).count());
  EXPECT_NEAR(deviceLevel(PrivatePipeWire::kHdmi), kToneRms, 0.01);
  EXPECT_EQ(storedState(), stored);
}

// The person picks another output: the default sink changes and the player goes
// there. A capture of all system audio goes with it, and the pages hear "started"
// once for the new device.
TEST_F(PipeWireAgentTest, ASystemCaptureFollowsTheDefaultSinkAndGoesOnHearingTheTone) {
  const pid_t pid = playNative(PrivatePipeWire::kSpeakers, "ToneApp");
  ASSERT_TRUE(playsOn(pid, PrivatePipeWire::kSpeakers));
  startAgent();
  ASSERT_TRUE(eventually([&] { return listsApp("pw-cat:ToneApp"); }));
  // The RMS of the page's last 20 frames.
  auto level = [&] {
    const auto binaries = page_->latestBinaries();
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = binaries.size() > 20 ? binaries.size() - 20 : 0; i < binaries.size(); ++i) {
      const auto* samples = reinterpret_cast<const float*>(binaries[i].data());
      for (std::size_t k = 0; k < binaries[i].size() / sizeof(float); ++k, ++n) sum += double(samples[k]) * samples[k];
    }
    return n ? std::sqrt(sum / double(n)) : 0.0;
  };

  page_->send({{"type", "start"}, {"target", "__system__"}});
  const auto first = awaitMessage("started");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("device").as_string(), "Speakers");
  ASSERT_TRUE(eventually([&] { return page_->binaryCount() > 30 && level() > kToneRms - 0.01; }));

  const std::size_t after = page_->textCount();
  ASSERT_TRUE(pipewire_->run({"pactl", "set-default-sink", PrivatePipeWire::kHdmi}));
  const auto streams = pipewire_->streamNodes(pid);
  ASSERT_EQ(streams.size(), 1u);
  ASSERT_TRUE(pipewire_->run({"pw-metadata", std::to_string(streams[0]), "target.object",
                              std::to_string(*pipewire_->nodeId(PrivatePipeWire::kHdmi))}));
  const auto second = awaitMessage("started", after);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("device").as_string(), "HDMI");
  EXPECT_TRUE(playsOn(pid, PrivatePipeWire::kHdmi));
  const std::size_t frames = page_->binaryCount();
  EXPECT_TRUE(eventually([&] { return page_->binaryCount() > frames + 30 && level() > kToneRms - 0.01; }))
      << "the tone goes on";
  const auto types = page_->types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "started"), 2) << "one restart for the change";
}

// Players of distinct tones, clients of pipewire-pulse and native ones, each an
// application of its own, one of them the page's own: a page that shares all
// system audio except its own application hears the others, also one that starts
// later; sharing two of them, exactly those two.
TEST_F(PipeWireAgentTest, APageSharesAllSystemAudioButItsOwnApplicationOrExactlyTheChosenPlayers) {
  PlayerSelections::writeBrowserEntry(ownDesktopEntries());
  startAgent();
  const char* sink = PrivatePipeWire::kSpeakers;
  PlayerSelections selections(*page_, [&](const PlayerSelections::Player& player) {
    const std::string hz = std::to_string(int(player.tone));
    const bool native = player.name == "Game" || player.name == "Chat";
    players_.push_back(std::make_unique<ChildProcess>(
        native ? std::vector<std::string>{TANDEL_NATIVE_PLAYER, sink, player.name, "30", hz}
               : std::vector<std::string>{TANDEL_TEST_PLAYER, "--name", player.name, "--id", "org.example." + player.name,
                                          "--freq", hz, "--amp", "0.25", "--sink", sink}));
    return playsOn(players_.back()->pid(), sink);
  });
  selections.run();
}

// Headphones unplugged under a capture of a PulseAudio client that played on them,
// as the default device or moved there from the speakers (so that the session
// manager holds a target for it that goes away): the player's stream moves to the
// speakers, the capture, muted or not, starts again there at once, and a page that
// stops and starts it hears the tone at its level each time.
TEST_F(PipeWireAgentTest, ACaptureOfAPlayerWhoseDeviceWentGoesOnWhereThePlayerMoved) {
  startAgent();
  // The 440 Hz level in the left channel of the page's latest 20 frames.
  auto level = [&] {
    const auto binaries = page_->latestBinaries();
    std::vector<float> left;
    for (std::size_t i = binaries.size() > 20 ? binaries.size() - 20 : 0; i < binaries.size(); ++i) {
      const auto* samples = reinterpret_cast<const float*>(binaries[i].data());
      for (std::size_t n = 0; n + 1 < binaries[i].size() / sizeof(float); n += 2) left.push_back(samples[n]);
    }
    return Signal::amplitudeAt(left, 440, 48000);
  };
  auto hearsTheTone = [&] {
    const std::size_t frames = page_->binaryCount();
    return eventually([&] { return page_->binaryCount() > frames + 30 && level() > 0.22; });
  };
  // Where the player played from: the default device, or moved there; muted or not.
  const std::vector<std::pair<bool, bool>> cases = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const auto& [moved, mute] : cases) {
    SCOPED_TRACE(std::string(mute ? "muted" : "not muted") + (moved ? ", moved to the headphones" : ""));
    players_.clear();
    const auto module = loadHeadphones();
    ASSERT_TRUE(module);
    if (!moved) {
      ASSERT_TRUE(pipewire_->run({"pactl", "set-default-sink", kHeadphones}));
    }
    std::vector<std::string> player{TANDEL_TEST_PLAYER, "--name", "Tone", "--id", "org.example.tone", "--amp", "0.25"};
    // A moved player is moved while corked and plays only on the headphones: a
    // stream that plays as it is moved pauses a moment once it is linked to the
    // new device, and the agent, whose picture may lag the test's, would not list
    // it as playing when the capture starts.
    if (moved) player.insert(player.end(), {"--sink", PrivatePipeWire::kSpeakers, "--corked"});
    players_.push_back(std::make_unique<ChildProcess>(player));
    if (moved) {
      auto linkedTo = [&](const std::string& sink) {
        const std::uint32_t id = sinkId(sink);
        return eventually([&] {
          const auto* p = process(players_.back()->pid());
          return p && p->sinks == std::vector<std::uint32_t>{id};
        });
      };
      ASSERT_TRUE(linkedTo(PrivatePipeWire::kSpeakers));
      // Moved through the stream's target in the session manager's metadata, by
      // pw-metadata, which waits for the server's answer. pactl move-sink-input
      // would lose it on a loaded machine: pipewire-pulse acknowledges the move
      // before PipeWire has read it, on a connection of that pactl's own which it
      // closes when pactl exits, and PipeWire drops what it had not read of a
      // connection that hung up.
      const auto streams = pipewire_->streamNodes(players_.back()->pid());
      ASSERT_EQ(streams.size(), 1u);
      const auto headphones = pipewire_->nodeSerial(kHeadphones);
      ASSERT_TRUE(headphones);
      ASSERT_TRUE(
          pipewire_->run({"pw-metadata", std::to_string(streams[0]), "target.object", std::to_string(*headphones)}));
      ASSERT_TRUE(linkedTo(kHeadphones));
      players_.back()->writeLine("uncork");
    }
    ASSERT_TRUE(playsOn(players_.back()->pid(), kHeadphones));
    ASSERT_TRUE(eventually([&] { return listsApp("org.example.tone"); }));

    std::size_t after = page_->textCount();
    page_->send({{"type", "start"}, {"target", "org.example.tone"}, {"muteApp", mute}});
    ASSERT_TRUE(awaitMessage("started", after));
    ASSERT_TRUE(hearsTheTone());

    after = page_->textCount();
    ASSERT_TRUE(pipewire_->run({"pactl", "unload-module", *module}));
    const auto restarted = awaitMessage("started", after);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->at("device").as_string(), "Speakers");
    EXPECT_TRUE(hearsTheTone()) << "after the move";

    after = page_->textCount();
    page_->send({{"type", "stop"}});
    ASSERT_TRUE(awaitMessage("stopped", after));
    page_->send({{"type", "start"}, {"target", "org.example.tone"}, {"muteApp", mute}});
    ASSERT_TRUE(awaitMessage("started", after));
    EXPECT_TRUE(hearsTheTone()) << "started again";
    after = page_->textCount();
    page_->send({{"type", "stop"}});
    ASSERT_TRUE(awaitMessage("stopped", after));
  }
}

TEST(ChooseSoundServer, PicksPipeWireWhenItsDaemonAnswersAndSaysWhich) {
  std::vector<std::string> lines;
  const auto previous = SystemLog::setSink([&lines](std::string_view line) { lines.emplace_back(line); });
  auto pulse = [] {
    struct Stand : SoundServer {
      std::shared_ptr<const State> state() const override { return std::make_shared<State>(); }
      std::unique_ptr<Capture> capture(const CaptureSpec&, CycleHandler, EventHandler) override { return nullptr; }
    };
    return std::make_unique<Stand>();
  };
  {
    PrivatePipeWire pipewire;
    auto server = chooseSoundServer({}, pulse);
    EXPECT_NE(dynamic_cast<PipeWireSoundServer*>(server.get()), nullptr);
  }
  {
    char folder[] = "/tmp/tandel-nopw-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    const char* old = std::getenv("PIPEWIRE_RUNTIME_DIR");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("PIPEWIRE_RUNTIME_DIR", folder, 1);
    auto server = chooseSoundServer({}, pulse);
    EXPECT_EQ(dynamic_cast<PipeWireSoundServer*>(server.get()), nullptr);
    if (saved) setenv("PIPEWIRE_RUNTIME_DIR", saved->c_str(), 1);
    else unsetenv("PIPEWIRE_RUNTIME_DIR");
    rmdir(folder);
  }
  SystemLog::setSink(previous);
  EXPECT_EQ(lines, (std::vector<std::string>{"Tandel Host: sound server backend: PipeWire",
                                             "Tandel Host: sound server backend: PulseAudio"}));
}

}  // namespace
}  // namespace tandel::test

// The backend against a real sound server: the published picture, captures of
// streams and of a sink, muting, leftovers, and a server that goes away.

#include "platform/pulse/PulseSoundServer.h"

#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fstream>
#include <mutex>
#include <sstream>

#include "PulseFixture.h"
#include "Sandbox.h"
#include "Signal.h"
#include "StreamMemory.h"
#include "audio/CaptureError.h"

namespace tandel::test {
namespace {

namespace fs = std::filesystem;

constexpr double kRate = 48000;
using Event = SoundServer::CaptureEvent;
using PulseSoundServerTest = PulseFixture;

// Records `seconds` of a source (a sink's monitor) with a client of the test's own.
std::vector<float> recordSource(const std::string& source, double seconds) {
  const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, 48000, 2};
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "test recorder", PA_STREAM_RECORD, source.c_str(), "rec", &sampleFormat,
                                    nullptr, nullptr, &error);
  if (stream == nullptr) return {};
  std::vector<float> samples(std::size_t(seconds * 48000) * 2);
  pa_simple_read(stream, samples.data(), samples.size() * sizeof(float), &error);
  pa_simple_free(stream);
  return samples;
}

// Ten seconds of a stereo sine as raw 32-bit float, for pacat and paplay.
fs::path toneFile(const fs::path& folder, double frequency, double amplitude) {
  const fs::path raw = folder / ("tone-" + std::to_string(int(frequency)) + ".raw");
  std::vector<float> samples(48000 * 10 * 2);
  for (std::size_t i = 0; i < samples.size() / 2; ++i)
    samples[2 * i] = samples[2 * i + 1] = float(amplitude * std::sin(2 * M_PI * frequency * double(i) / kRate));
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
  return raw;
}

bool anyMuteSink(const PrivateSoundServer& server) {
  for (const auto& [index, name] : server.sinks())
    if (name.rfind("tandel_mute", 0) == 0) return true;
  return false;
}

// Gives the daemon one command on its command-line interface (which pactl lacks
// some commands of); whether it took it.
bool commandLine(const PrivateSoundServer& server, const std::string& command) {
  const fs::path path = server.folder() / "cli";
  if (!fs::exists(path) && !server.pactl({"load-module", "module-cli-protocol-unix", "socket=" + path.string()}))
    return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  const std::string line = command + "\n";
  const bool sent = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
  ::shutdown(fd, SHUT_WR);
  // The daemon answers, then closes on the end of input.
  std::string reply;
  char buffer[512];
  pollfd readable{fd, POLLIN, 0};
  while (::poll(&readable, 1, 5000) > 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, std::size_t(n));
  }
  ::close(fd);
  return sent && reply.find("No ") == std::string::npos && reply.find("ailed") == std::string::npos;
}

std::string captureError(const std::function<void()>& start) {
  try {
    start();
  } catch (const CaptureError& e) {
    return e.what();
  }
  return "(no error)";
}

// --- the picture ------------------------------------------------------------------

TEST_F(PulseSoundServerTest, ListsSinksTheDefaultAndEachClientProcessWithItsSinks) {
  const auto state = sound->state();
  ASSERT_EQ(state->sinks.size(), 2u);
  EXPECT_EQ(state->sinks[0].name, PrivateSoundServer::kSinkA);
  EXPECT_EQ(state->sinks[0].description, PrivateSoundServer::kSinkADescription);
  EXPECT_EQ(state->sinks[0].rate, 48000u);
  EXPECT_EQ(state->sinks[0].channels, 2);
  EXPECT_EQ(state->defaultSink, sinkID(PrivateSoundServer::kSinkA));

  ChildProcess& onB = play({"--name", "On B", "--id", "org.example.b", "--sink", PrivateSoundServer::kSinkB});
  ChildProcess& corked = play({"--name", "Tone Alpha", "--id", "org.example.tone", "--corked"});
  const auto b = awaitProcess(onB.pid());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bundleID, "org.example.b");
  EXPECT_EQ(b->name, "On B");
  EXPECT_FALSE(b->isApplication);
  EXPECT_EQ(b->sinks, std::vector<std::uint32_t>{sinkID(PrivateSoundServer::kSinkB)});

  auto alpha = awaitProcess(corked.pid(), false);
  ASSERT_TRUE(alpha);
  EXPECT_FALSE(alpha->isPlaying);
  corked.writeLine("uncork");
  EXPECT_TRUE(awaitProcess(corked.pid(), true));
  corked.writeLine("cork");
  EXPECT_TRUE(eventually([&] { return process(corked.pid()) && !process(corked.pid())->isPlaying; }));

  // Moving a stream moves the process's sink, under the same ids.
  for (const auto& [index, sink] : server->sinkInputs())
    if (sink == *server->sinkIndex(PrivateSoundServer::kSinkB)) {
      ASSERT_TRUE(server->pactl({"move-sink-input", std::to_string(index), PrivateSoundServer::kSinkA}));
    }
  EXPECT_TRUE(eventually([&] {
    const auto p = process(onB.pid());
    return p && p->sinks == std::vector<std::uint32_t>{sinkID(PrivateSoundServer::kSinkA)};
  }));

  // The order of appearance.
  const auto processes = sound->state()->processes;
  const auto place = [&](pid_t pid) {
    return std::find_if(processes.begin(), processes.end(), [pid](const auto& p) { return p.pid == pid; }) -
           processes.begin();
  };
  EXPECT_LT(place(onB.pid()), place(corked.pid()));
}

// Processes are told apart by what they present, and their desktop identity is
// asked for once.
TEST_F(PulseSoundServerTest, NamesProcessesByDesktopIdentityApplicationIDOrProgramAndClientName) {
  const fs::path tone = toneFile(server->folder(), 600, 0.3);
  const fs::path other = toneFile(server->folder(), 1500, 0.3);
  auto paplay = [&](const std::string& name, const fs::path& file) {
    players.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
        "--client-name=" + name, file.string()}));
    return players.back()->pid();
  };
  const pid_t toneApp = paplay("ToneApp", tone);
  const pid_t otherApp = paplay("OtherApp", other);
  {
    std::lock_guard lock(identityMutex);
    desktop["Player window"] = DesktopIdentity{"org.example.Player", "Player", true};
  }
  ChildProcess& named = play({"--name", "Player window", "--freq", "880"});
  // Not known to the desktop when it appeared: asked once, never again.
  ChildProcess& later = play({"--name", "Later", "--id", "org.example.later"});

  const auto a = awaitProcess(toneApp), b = awaitProcess(otherApp), p = awaitProcess(named.pid()),
             l = awaitProcess(later.pid());
  ASSERT_TRUE(a && b && p && l);
  // paplay is pacat under another name: the program the server names.
  EXPECT_EQ(a->bundleID, "pacat:ToneApp");
  EXPECT_EQ(a->name, "ToneApp");
  EXPECT_EQ(b->bundleID, "pacat:OtherApp");
  EXPECT_EQ(p->bundleID, "org.example.Player");
  EXPECT_EQ(p->name, "Player");
  EXPECT_TRUE(p->isApplication);
  EXPECT_EQ(l->bundleID, "org.example.later");
  EXPECT_FALSE(l->isApplication);

  // A new stream of a known process is not a new process.
  later.writeLine("add 1200");
  ASSERT_TRUE(later.waitFor("added", 5.0));
  {
    std::lock_guard lock(identityMutex);
    desktop["Later"] = DesktopIdentity{"org.example.Late", "Late", true};
  }
  ASSERT_TRUE(eventually([&] { return server->sinkInputs().size() == 5; }));
  EXPECT_EQ(process(later.pid())->bundleID, "org.example.later");
  {
    std::lock_guard lock(identityMutex);
    for (pid_t pid : {toneApp, otherApp, named.pid(), later.pid()}) EXPECT_EQ(identifyCalls[pid], 1) << pid;
  }

  // Each of the two programs alone.
  struct Case {
    pid_t pid;
    double heard, notHeard;
  };
  for (const Case& c : {Case{toneApp, 600, 1500}, Case{otherApp, 1500, 600}}) {
    auto recording = record(ofPids({c.pid}, PrivateSoundServer::kSinkA));
    recording->next(4800 * 2);
    const std::vector<float> mono = Signal::channel(recording->next(24000 * 2), 2, 0);
    captures.clear();
    EXPECT_NEAR(Signal::amplitudeAt(mono, c.heard, kRate), 0.3, 0.03) << c.heard;
    EXPECT_LT(Signal::amplitudeAt(mono, c.notHeard, kRate), 0.01) << c.notHeard;
    EXPECT_LT(Signal::amplitudeAt(mono, 880, kRate), 0.01);
  }
}

// Players in sandboxes claim the pids of their own PID namespaces (1 and 2), which
// on the host name other processes: each is a process of its own, listed under
// its own name, captured alone and muted alone, also two that claim the same pid,
// and the process a claimed pid names is never asked about.
TEST_F(PulseSoundServerTest, SandboxedPlayersAreProcessesOfTheirOwnCapturedAndMutedAlone) {
  struct Case {
    std::string name;
    double frequency;
    bool flatpak;
  };
  const std::vector<Case> cases = {{"BoxedOne", 440, false}, {"BoxedTwo", 1000, false}, {"Boxed", 1700, true}};
  for (const Case& c : cases) {
    const std::vector<std::string> argv = {TANDEL_TEST_PLAYER, "--name", c.name, "--freq",
                                           std::to_string(int(c.frequency)), "--amp", "0.25"};
    const fs::path programs = fs::path(TANDEL_TEST_PLAYER).parent_path();
    players.push_back(std::make_unique<ChildProcess>(
        c.flatpak ? inFlatpakSandbox(server->folder(), "org.example.Boxed", {server->folder(), programs}, argv)
                  : inPidNamespace(argv)));
    ASSERT_TRUE(players.back()->waitFor("streams", 10.0)) << c.name << " did not start";
  }
  std::map<std::string, SoundServer::Process> found;
  ASSERT_TRUE(eventually([&] {
    found.clear();
    const auto state = sound->state();
    for (const SoundServer::Process& p : state->processes)
      for (const Case& c : cases)
        if (p.bundleID == "tandel_test_player:" + c.name && p.isPlaying && !p.sinks.empty()) found[c.name] = p;
    return found.size() == cases.size();
  })) << found.size();
  std::set<pid_t> pids;
  for (const auto& [name, p] : found) {
    EXPECT_EQ(p.name, name);
    EXPECT_GE(p.pid, SoundServer::kFirstStandInPid) << name << ": its claimed pid was taken";
    pids.insert(p.pid);
  }
  EXPECT_EQ(pids.size(), cases.size());
  {
    std::lock_guard lock(identityMutex);
    EXPECT_EQ(identifyCalls.count(1) + identifyCalls.count(2), 0u) << "a host process was taken for a sandbox's";
  }

  const std::string monitor = std::string(PrivateSoundServer::kSinkA) + ".monitor";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto alone = record(ofPids({found[c.name].pid}, PrivateSoundServer::kSinkA));
    alone->next(4800 * 2);
    const std::vector<float> heard = Signal::channel(alone->next(24000 * 2), 2, 0);
    captures.clear();
    auto muted = record(ofPids({found[c.name].pid}, PrivateSoundServer::kSinkA, true));
    muted->next(4800 * 2);
    const std::vector<float> device = Signal::channel(recordSource(monitor, 0.5), 2, 0);
    captures.clear();
    for (const Case& o : cases) {
      const double inCapture = Signal::amplitudeAt(heard, o.frequency, kRate);
      const double onDevice = Signal::amplitudeAt(device, o.frequency, kRate);
      if (o.name == c.name) {
        EXPECT_NEAR(inCapture, 0.25, 0.03);
        EXPECT_LT(onDevice, 0.01) << "muted";
      } else {
        EXPECT_LT(inCapture, 0.01) << o.name << " captured too";
        EXPECT_NEAR(onDevice, 0.25, 0.03) << o.name << " muted too";
      }
    }
  }
}

// --- capture ----------------------------------------------------------------------

TEST_F(PulseSoundServerTest, CapturesAToneInCyclesOf480FramesWithoutGapOrRepeatFor10Seconds) {
  ChildProcess& player = play({"--name", "Tone", "--id", "org.example.tone", "--freq", "997", "--amp", "0.5"});
  ASSERT_TRUE(awaitProcess(player.pid()));
  auto recording = record(ofPids({player.pid()}, PrivateSoundServer::kSinkA));

  // Ten seconds of audio, counted in samples rather than on the clock, after the
  // first tenth of a second (the server may still be settling the new stream in).
  recording->next(std::size_t(kRate / 10) * 2);
  const std::vector<float> samples = recording->next(std::size_t(10 * kRate) * 2, 30.0);
  captures.clear();
  ASSERT_EQ(samples.size(), std::size_t(10 * kRate) * 2);

  // Whole cycles, one or more at a time.
  for (std::size_t frames : recording->frames()) ASSERT_TRUE(frames > 0 && frames % 480 == 0) << frames;
  EXPECT_EQ(recording->threads(), std::set<std::string>{"tandel.capture"});
  for (int c = 0; c < 2; ++c) {
    const std::vector<float> mono = Signal::channel(samples, 2, c);
    EXPECT_NEAR(Signal::amplitudeAt(mono, 997, kRate), 0.5, 0.02);
    std::size_t where = 0;
    EXPECT_LT(Signal::worstContinuityError(mono, 997, kRate, &where), 1e-3) << "at frame " << where;
  }
  EXPECT_TRUE(recording->events().empty());
}

// The smallest largest difference between `ours` and `theirs` shifted by up to
// `range` samples, over `window` samples of `ours` from the middle.
double bestMatch(const std::vector<float>& ours, const std::vector<float>& theirs, std::size_t window,
                 std::ptrdiff_t range) {
  double best = 1e9;
  const std::ptrdiff_t start = std::ptrdiff_t(ours.size() / 2 - window / 2);
  for (std::ptrdiff_t d = -range; d <= range; ++d) {
    if (start + d < 0 || std::size_t(start + d) + window > theirs.size()) continue;
    double worst = 0;
    for (std::size_t i = 0; i < window && worst < best; ++i)
      worst = std::max(worst, double(std::fabs(ours[std::size_t(start) + i] - theirs[std::size_t(start + d) + i])));
    best = std::min(best, worst);
  }
  return best;
}

TEST_F(PulseSoundServerTest, HearsBothStreamsOfOneApplication) {
  ChildProcess& player = play({"--name", "Two", "--id", "org.example.two", "--freq", "600,1500", "--amp", "0.3"});
  ASSERT_TRUE(awaitProcess(player.pid()));
  for (bool mute : {false, true}) {
    SCOPED_TRACE(mute ? "muted" : "unmuted");
    auto recording = record(ofPids({player.pid()}, PrivateSoundServer::kSinkA, mute));
    recording->next(4800 * 2);  // both streams settled in
    const std::vector<float> mono = Signal::channel(recording->next(48000 * 2), 2, 0);
    captures.clear();
    EXPECT_NEAR(Signal::amplitudeAt(mono, 600, kRate), 0.3, 0.03);
    EXPECT_NEAR(Signal::amplitudeAt(mono, 1500, kRate), 0.3, 0.03);
  }
}

// Two streams followed one by one are summed sample for sample, as the sink sums
// them: some shift of the sink's own mix matches ours exactly. The streams begin
// together unless the sink runs a cycle while they are being started, which a busy
// machine makes possible; so up to three starts are tried.
TEST_F(PulseSoundServerTest, SumsTwoStreamsSampleForSampleAsTheSinkDoes) {
  ChildProcess& player = play({"--name", "Two", "--id", "org.example.two", "--freq", "600,1500", "--amp", "0.3"});
  ASSERT_TRUE(awaitProcess(player.pid()));
  auto sink = record(ofSink(PrivateSoundServer::kSinkA));
  double best = 1;
  for (int attempt = 0; attempt < 3 && best >= 1e-4; ++attempt) {
    auto ours = record(ofPids({player.pid()}, PrivateSoundServer::kSinkA));
    ours->next(4800 * 2);
    ours->clear();
    sink->clear();
    const std::vector<float> mine = Signal::channel(ours->next(24000 * 2), 2, 0);
    const std::vector<float> mixed = Signal::channel(sink->next(24000 * 2), 2, 0);
    captures.pop_back();
    best = bestMatch(mine, mixed, 4800, 9600);
  }
  EXPECT_LT(best, 1e-4);
}

TEST_F(PulseSoundServerTest, SinkCaptureHearsTwoPlayersAtOnce) {
  play({"--name", "Low", "--id", "org.example.low", "--freq", "700", "--amp", "0.25"});
  play({"--name", "High", "--id", "org.example.high", "--freq", "1300", "--amp", "0.25"});
  auto recording = record(ofSink(PrivateSoundServer::kSinkA));
  const std::vector<float> mono = Signal::channel(recording->next(48000 * 2), 2, 0);
  captures.clear();
  EXPECT_NEAR(Signal::amplitudeAt(mono, 700, kRate), 0.25, 0.03);
  EXPECT_NEAR(Signal::amplitudeAt(mono, 1300, kRate), 0.25, 0.03);
  EXPECT_FALSE(anyMuteSink(*server));
}

// All the sink's streams but one player's, and two players' of the others, muted or
// not: each capture hears exactly its players, also one that starts while it runs
// and one that leaves the sink and comes back, never a new process of the
// application left out, and a muted capture's players are silent on the device
// until it ends.
TEST_F(PulseSoundServerTest, CapturesAllButSomePlayersOrSeveralOfThemExactly) {
  // Tones of whole cycles in a tenth of a second, which tell each other apart there.
  const std::map<std::string, double> tones = {{"A", 500}, {"B", 900}, {"C", 1300}, {"D", 1700}, {"B2", 2100}};
  constexpr double kAmplitude = 0.2;
  std::map<std::string, pid_t> pids;
  std::map<std::string, std::uint32_t> inputs;  // each player's stream
  auto start = [&](const std::string& name, const std::string& id) {
    const auto before = server->sinkInputs();
    ChildProcess& player = play({"--name", "Player " + name, "--id", id, "--freq",
                                 std::to_string(int(tones.at(name))), "--amp", "0.2"});
    EXPECT_TRUE(awaitProcess(player.pid())) << name;
    pids[name] = player.pid();
    for (const auto& [input, sink] : server->sinkInputs())
      if (!before.count(input)) inputs[name] = input;
  };
  // Each tone of `players` at its amplitude where `heard` says, and absent elsewhere.
  auto expectTones = [&](const std::vector<float>& mono, const std::set<std::string>& heard) {
    ASSERT_FALSE(mono.empty());
    for (const auto& [name, pid] : pids) {
      const double amplitude = Signal::amplitudeAt(mono, tones.at(name), kRate);
      if (heard.count(name))
        EXPECT_NEAR(amplitude, kAmplitude, 0.03) << name << " not heard";
      else
        EXPECT_LT(amplitude, 0.01) << name << " heard";
    }
  };
  // Waits (in tenths of a second of captured audio) until the capture plainly holds
  // the tones of `heard` and no other, then checks the next half second.
  auto expectCaptured = [&](Recording& recording, const std::set<std::string>& heard) {
    for (int tenth = 0; tenth < 100; ++tenth) {
      const std::vector<float> mono = Signal::channel(recording.next(4800 * 2), 2, 0);
      if (mono.empty()) break;
      if (std::all_of(pids.begin(), pids.end(), [&](const auto& player) {
            const double amplitude = Signal::amplitudeAt(mono, tones.at(player.first), kRate);
            return heard.count(player.first) ? amplitude > kAmplitude / 2 : amplitude < kAmplitude / 4;
          }))
        break;
    }
    expectTones(Signal::channel(recording.next(24000 * 2), 2, 0), heard);
  };
  const std::string monitor = std::string(PrivateSoundServer::kSinkA) + ".monitor";
  for (const char* name : {"A", "B", "C"}) start(name, std::string("org.example.") + name);

  {
    SCOPED_TRACE("all but B");
    SoundServer::CaptureSpec spec = ofSinkBut({pids["B"]}, PrivateSoundServer::kSinkA);
    spec.exceptApps = {"org.example.B"};
    auto recording = record(spec);
    expectCaptured(*recording, {"A", "C"});
    {
      // A new process of B's application, which the capture was not told of: not
      // in a single tenth of a second from its start until the sink has played it
      // for half a second, and after that.
      SCOPED_TRACE("a new process of B");
      const std::size_t from = recording->samples();
      start("B2", "org.example.B");
      ASSERT_TRUE(eventually([&] {
        return Signal::amplitudeAt(Signal::channel(recordSource(monitor, 0.5), 2, 0), tones.at("B2"), kRate) >
               kAmplitude * 0.9;
      }));
      // The capture lags the sink: a quarter of a second more covers what it played.
      ASSERT_FALSE(recording->next(12000 * 2).empty());
      const std::vector<float> played = Signal::channel(recording->since(from), 2, 0);
      ASSERT_GE(played.size(), 36000u);
      for (std::size_t tenth = 0; tenth + 4800 <= played.size(); tenth += 4800)
        EXPECT_LT(Signal::amplitudeAt({played.begin() + std::ptrdiff_t(tenth),
                                       played.begin() + std::ptrdiff_t(tenth + 4800)},
                                      tones.at("B2"), kRate),
                  kAmplitude / 10)
            << "heard " << double(tenth) / kRate << " s after the player was started";
      expectTones(played, {"A", "C"});
      players.pop_back();
      pids.erase("B2");
    }
    start("D", "org.example.D");
    expectCaptured(*recording, {"A", "C", "D"});
    // A stream that moves to another sink is left; back on this one, it is heard again.
    ASSERT_TRUE(server->pactl({"move-sink-input", std::to_string(inputs["C"]), PrivateSoundServer::kSinkB}));
    expectCaptured(*recording, {"A", "D"});
    ASSERT_TRUE(eventually([&] {
      const auto c = process(pids["C"]);
      return c && c->sinks == std::vector<std::uint32_t>{sinkID(PrivateSoundServer::kSinkB)};
    }));
    ASSERT_TRUE(server->pactl({"move-sink-input", std::to_string(inputs["C"]), PrivateSoundServer::kSinkA}));
    expectCaptured(*recording, {"A", "C", "D"});
    captures.clear();
  }

  for (bool mute : {false, true}) {
    SCOPED_TRACE(mute ? "A and C, muted" : "A and C");
    auto recording = record(ofPids({pids["A"], pids["C"]}, PrivateSoundServer::kSinkA, mute));
    expectCaptured(*recording, {"A", "C"});
    expectTones(Signal::channel(recordSource(monitor, 0.5), 2, 0),
                mute ? std::set<std::string>{"B", "D"} : std::set<std::string>{"A", "B", "C", "D"});
    captures.clear();
    expectTones(Signal::channel(recordSource(monitor, 0.5), 2, 0), {"A", "B", "C", "D"});
  }
}

// The last owner of a capture may be a handler's temporary on the sound server's
// thread; ending it there undoes it like anywhere else.
TEST_F(PulseSoundServerTest, CaptureEndedWithinItsOwnCycleHandlerIsUndone) {
  ChildProcess& player = play({"--name", "Tone", "--id", "org.example.tone"});
  ASSERT_TRUE(awaitProcess(player.pid()));
  const std::uint32_t sinkA = *server->sinkIndex(PrivateSoundServer::kSinkA);
  // Cycles may come before capture() returns: they count once the capture is stored.
  struct Holder {
    std::mutex mutex;
    bool stored = false;
    std::unique_ptr<SoundServer::Capture> capture;
  };
  auto holder = std::make_shared<Holder>();
  auto cycles = std::make_shared<std::atomic<int>>(0);
  auto capture = sound->capture(
      ofPids({player.pid()}, PrivateSoundServer::kSinkA, true),
      [holder, cycles](const float*, std::size_t) {
        std::unique_ptr<SoundServer::Capture> ending;
        {
          std::lock_guard lock(holder->mutex);
          if (holder->stored && ++*cycles == 20) ending = std::move(holder->capture);
        }
        // Ending it lets go of this handler: nothing of it is touched afterwards.
        ending.reset();
      },
      [](Event, const std::string&) {});
  {
    std::lock_guard lock(holder->mutex);
    holder->capture = std::move(capture);
    holder->stored = true;
  }
  EXPECT_TRUE(eventually([&] { return *cycles >= 20; }));
  EXPECT_TRUE(eventually([&] { return !anyMuteSink(*server) && server->sinkInputs().begin()->second == sinkA; }));
  EXPECT_EQ(*cycles, 20) << "no cycle after the end";
}

// --- muting ----------------------------------------------------------------------

TEST_F(PulseSoundServerTest, MutedCaptureSilencesThePlayersSinkAndPutsItBackAfterwards) {
  ChildProcess& player = play({"--name", "Tone", "--id", "org.example.tone", "--freq", "997", "--amp", "0.5"});
  ASSERT_TRUE(awaitProcess(player.pid()));
  const std::uint32_t sinkA = *server->sinkIndex(PrivateSoundServer::kSinkA);
  const std::uint32_t input = server->sinkInputs().begin()->first;

  auto recording = record(ofPids({player.pid()}, PrivateSoundServer::kSinkA, true));
  EXPECT_NE(server->sinkInputs().at(input), sinkA);
  EXPECT_TRUE(anyMuteSink(*server));
  // The picture shows neither the mute sink nor the stream's stay on it.
  ASSERT_TRUE(eventually([&] { return server->sinks().size() == 3; }));
  EXPECT_EQ(sound->state()->sinks.size(), 2u);
  EXPECT_EQ(process(player.pid())->sinks, std::vector<std::uint32_t>{sinkA});

  const std::vector<float> heard = Signal::channel(recording->next(48000 * 2), 2, 0);
  EXPECT_NEAR(Signal::amplitudeAt(heard, 997, kRate), 0.5, 0.02);
  const std::vector<float> onSink = recordSource(std::string(PrivateSoundServer::kSinkA) + ".monitor", 0.5);
  ASSERT_FALSE(onSink.empty());
  EXPECT_LT(Signal::peak(onSink), 1e-4) << "the player's own sink hears nothing";

  // Made the default by someone else, the mute sink gives the place back.
  for (const auto& [index, name] : server->sinks())
    if (name.rfind("tandel_mute", 0) == 0) {
      ASSERT_TRUE(server->pactl({"set-default-sink", name}));
    }
  EXPECT_TRUE(eventually([&] {
    const std::string info = server->pactl({"info"}).value_or("");
    return info.find(std::string("Default Sink: ") + PrivateSoundServer::kSinkA) != std::string::npos;
  }));
  EXPECT_EQ(sound->state()->defaultSink, sinkID(PrivateSoundServer::kSinkA));

  captures.clear();
  EXPECT_EQ(server->sinkInputs().at(input), sinkA);
  EXPECT_FALSE(anyMuteSink(*server));
  const std::vector<float> after = recordSource(std::string(PrivateSoundServer::kSinkA) + ".monitor", 0.5);
  EXPECT_NEAR(Signal::amplitudeAt(Signal::channel(after, 2, 0), 997, kRate), 0.5, 0.05);
}

TEST_F(PulseSoundServerTest, MutedCaptureTakesAStreamThatAppearsLater) {
  ChildProcess& player = play({"--name", "Tone", "--id", "org.example.tone", "--freq", "600", "--amp", "0.3"});
  ASSERT_TRUE(awaitProcess(player.pid()));
  auto recording = record(ofPids({player.pid()}, PrivateSoundServer::kSinkA, true));

  player.writeLine("add 1500");
  ASSERT_TRUE(player.waitFor("added", 5.0));
  const std::uint32_t sinkA = *server->sinkIndex(PrivateSoundServer::kSinkA);
  EXPECT_TRUE(eventually([&] {
    for (const auto& [input, sink] : server->sinkInputs())
      if (sink == sinkA) return false;
    return true;
  })) << "the new stream is moved off the player's sink as well";
  recording->next(4800 * 2);
  const std::vector<float> mono = Signal::channel(recording->next(48000 * 2), 2, 0);
  EXPECT_NEAR(Signal::amplitudeAt(mono, 600, kRate), 0.3, 0.03);
  EXPECT_NEAR(Signal::amplitudeAt(mono, 1500, kRate), 0.3, 0.03);

  captures.clear();
  for (const auto& [input, sink] : server->sinkInputs()) EXPECT_EQ(sink, sinkA);
  EXPECT_FALSE(anyMuteSink(*server));
}

// Moving a stream has made some players fail; each kind must keep playing, be heard
// while muted, and be back on its sink afterwards. A stream that may not be moved
// is heard unmuted.
TEST_F(PulseSoundServerTest, MutingWorksWithEveryKindOfPlayer) {
  const fs::path raw = toneFile(server->folder(), 880, 0.4);
  struct Kind {
    const char* what;
    std::vector<std::string> argv;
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
    ChildProcess player(kind.argv);
    ASSERT_TRUE(awaitProcess(player.pid()));
    auto recording = record(ofPids({player.pid()}, PrivateSoundServer::kSinkA, true));
    recording->next(4800 * 2);
    const std::vector<float> mono = Signal::channel(recording->next(24000 * 2), 2, 0);
    EXPECT_NEAR(Signal::amplitudeAt(mono, 880, kRate), 0.4, 0.03);
    const auto inputs = server->sinkInputs();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs.begin()->second != sinkA, kind.movable);
    EXPECT_FALSE(player.wait(0.0)) << "the player still plays";

    captures.clear();
    for (const auto& [input, sink] : server->sinkInputs()) EXPECT_EQ(sink, sinkA);
    EXPECT_FALSE(anyMuteSink(*server));
    EXPECT_FALSE(player.wait(0.2)) << "the player still plays";
    player.signal(SIGTERM);
  }
}

// Switching one application from a muted to an unmuted capture follows its stream
// while it comes home: each capture delivers, none starts into silence.
TEST_F(PulseSoundServerTest, EveryCaptureOfASwitchFromMutedToUnmutedDelivers) {
  ChildProcess& player = play({"--name", "Tone", "--id", "org.example.tone", "--freq", "700", "--amp", "0.25"});
  ASSERT_TRUE(awaitProcess(player.pid()));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    for (bool mute : {true, false}) {
      auto recording = record(ofPids({player.pid()}, PrivateSoundServer::kSinkA, mute));
      const std::vector<float> mono = Signal::channel(recording->next(4800 * 2), 2, 0);
      ASSERT_FALSE(mono.empty()) << (mute ? "muted" : "unmuted") << " capture delivered nothing";
      captures.clear();
      ASSERT_TRUE(recording->events().empty());
    }
  }
}

// The sound server's memory of where streams play holds nothing of a muted capture
// afterwards (moving a stream rewrites it), and each application plays where it
// played before: on the sink it chose and on the default.
TEST_F(PulseSoundServerTest, MutedCaptureLeavesTheServersMemoryOfStreamsAsItWas) {
  ASSERT_TRUE(server->pactl({"load-module", "module-stream-restore"}));
  ChildProcess& onB = play({"--name", "On B", "--id", "org.example.b", "--sink", PrivateSoundServer::kSinkB});
  ChildProcess& onA = play({"--name", "On A", "--id", "org.example.a"});
  ASSERT_TRUE(awaitProcess(onB.pid()) && awaitProcess(onA.pid()));
  const std::vector<std::string> before = rememberedStreams();
  ASSERT_FALSE(before.empty());
  const auto inputs = server->sinkInputs();

  for (const auto& [player, sink] : {std::pair{onB.pid(), PrivateSoundServer::kSinkB},
                                     std::pair{onA.pid(), PrivateSoundServer::kSinkA}}) {
    SCOPED_TRACE(sink);
    auto recording = record(ofPids({player}, sink, true));
    ASSERT_FALSE(recording->next(4800 * 2).empty());
    ASSERT_NE(server->sinkInputs(), inputs) << "moved to the mute sink";
    captures.clear();
    EXPECT_EQ(server->sinkInputs(), inputs);
    EXPECT_EQ(rememberedStreams(), before);
  }
}

// A copy of this program that was killed left its mute sink, with a stream on it:
// the next connection moves the stream home and removes the sink.
TEST_F(PulseSoundServerTest, ConnectionRemovesTheMuteSinkOfAKilledCopy) {
  ChildProcess& player = play({"--name", "Tone", "--id", "org.example.tone"});
  ASSERT_TRUE(awaitProcess(player.pid()));
  sound.reset();
  // A pid that is not running: this test's child, reaped.
  ChildProcess gone({"/bin/true"});
  ASSERT_TRUE(gone.wait(5.0));
  ASSERT_TRUE(server->pactl({"load-module", "module-null-sink", "sink_name=tandel_mute_left",
                             "sink_properties='tandel.owner=\"" + std::to_string(gone.pid()) + " 1\" tandel.home=\"" +
                                 PrivateSoundServer::kSinkB + "\"'"}));
  const std::uint32_t input = server->sinkInputs().begin()->first;
  ASSERT_TRUE(server->pactl({"move-sink-input", std::to_string(input), "tandel_mute_left"}));
  ASSERT_TRUE(anyMuteSink(*server));

  sound = std::make_unique<PulseSoundServer>();
  ASSERT_TRUE(eventually([&] { return sound->state()->connected; }));
  EXPECT_TRUE(eventually([&] { return !anyMuteSink(*server); }));
  EXPECT_EQ(server->sinkInputs().at(input), *server->sinkIndex(PrivateSoundServer::kSinkB)) << "home, not the default";
}

// --- what a start can meet --------------------------------------------------------

TEST_F(PulseSoundServerTest, StartFailuresSayWhatFailed) {
  ChildProcess& player = play({"--name", "Tone", "--id", "org.example.tone"});
  ASSERT_TRUE(awaitProcess(player.pid()));
  const pid_t pid = player.pid();
  const std::uint32_t sinkA = sinkID(PrivateSoundServer::kSinkA);

  EXPECT_EQ(captureError([&] { record({std::vector<pid_t>{pid}, 9999, false, {}, {}}); }), "the output device is gone");
  players.clear();
  ASSERT_TRUE(eventually([&] { return !process(pid); }));
  EXPECT_EQ(captureError([&] { record({std::vector<pid_t>{pid}, sinkA, true, {}, {}}); }),
            "the application is no longer running");

  server->kill();
  ASSERT_TRUE(eventually([&] { return !sound->state()->connected; }));
  EXPECT_TRUE(sound->state()->processes.empty());
  EXPECT_EQ(captureError([&] { record({std::nullopt, sinkA, false, {}, {}}); }), "no sound server is running");
  EXPECT_TRUE(captures.empty());
}

TEST_F(PulseSoundServerTest, CaptureIsInterruptedWhileTheServerIsGoneAndResumesWhenItIsBack) {
  play({"--name", "Tone", "--id", "org.example.tone", "--freq", "700", "--amp", "0.25"});
  auto recording = record(ofSink(PrivateSoundServer::kSinkA));
  ASSERT_FALSE(recording->next(4800 * 2).empty());

  players.clear();
  server->kill();
  ASSERT_TRUE(eventually([&] { return recording->saw(Event::Interrupted); }));
  EXPECT_FALSE(sound->state()->connected);

  server->start();
  ChildProcess& again = play({"--name", "Again", "--id", "org.example.again", "--freq", "1300", "--amp", "0.25"});
  ASSERT_TRUE(eventually([&] { return sound->state()->connected; }, 10.0));
  EXPECT_TRUE(awaitProcess(again.pid()));
  ASSERT_TRUE(eventually([&] { return recording->saw(Event::Resumed); }, 10.0));
  // The capture that ran before hears the new player.
  recording->next(4800 * 2);
  const std::vector<float> mono = Signal::channel(recording->next(48000 * 2), 2, 0);
  EXPECT_NEAR(Signal::amplitudeAt(mono, 1300, kRate), 0.25, 0.03);
  const auto events = recording->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, Event::Interrupted);
  EXPECT_EQ(events[1].first, Event::Resumed);
}

// A recording that the server ends is opened again at once; one that cannot be
// opened again ends the capture with the reason.
TEST_F(PulseSoundServerTest, EndedRecordingIsOpenedAgainAndOneThatCannotBeFailsTheCapture) {
  ChildProcess& player = play({"--name", "Tone", "--id", "org.example.tone", "--freq", "700", "--amp", "0.25",
                               "--sink", PrivateSoundServer::kSinkB});
  ASSERT_TRUE(awaitProcess(player.pid()));
  auto ofPlayer = record(ofPids({player.pid()}, PrivateSoundServer::kSinkB));
  auto ofSinkB = record(ofSink(PrivateSoundServer::kSinkB));
  ASSERT_FALSE(ofPlayer->next(4800 * 2).empty());
  ASSERT_FALSE(ofSinkB->next(4800 * 2).empty());

  // The server ends every recording of ours.
  std::istringstream outputs(server->pactl({"list", "short", "source-outputs"}).value_or(""));
  const std::string all = server->pactl({"list", "source-outputs"}).value_or("");
  std::string line;
  int killed = 0;
  while (std::getline(outputs, line)) {
    const std::string index = line.substr(0, line.find('\t'));
    const auto at = all.find("Source Output #" + index + "\n");
    const auto end = all.find("Source Output #", at + 1);
    if (all.substr(at, end - at).find("Tandel Host") == std::string::npos) continue;
    ASSERT_TRUE(commandLine(*server, "kill-source-output " + index)) << index;
    ++killed;
  }
  ASSERT_EQ(killed, 2);
  for (const auto& recording : {ofPlayer, ofSinkB}) {
    const std::vector<float> mono = Signal::channel(recording->next(24000 * 2), 2, 0);
    EXPECT_NEAR(Signal::amplitudeAt(mono, 700, kRate), 0.25, 0.03);
    EXPECT_TRUE(recording->events().empty());
  }

  // The sink goes away: its monitor cannot be recorded again.
  std::istringstream modules(server->pactl({"list", "short", "modules"}).value_or(""));
  while (std::getline(modules, line))
    if (line.find(std::string("sink_name=") + PrivateSoundServer::kSinkB + " ") != std::string::npos) {
      ASSERT_TRUE(server->pactl({"unload-module", line.substr(0, line.find('\t'))}));
    }
  ASSERT_TRUE(eventually([&] { return ofSinkB->saw(Event::Failed); }));
  EXPECT_EQ(ofSinkB->events().back().second, "the output device is gone");
}

// --- idle -------------------------------------------------------------------------

// The sound server's thread's entry in /proc/self/task, if it runs.
std::optional<fs::path> captureThread() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "tandel.capture") return task.path();
  }
  return std::nullopt;
}

// The sound server's thread: voluntary and involuntary context switches so far.
std::optional<long> captureThreadSwitches() {
  const std::optional<fs::path> task = captureThread();
  if (!task) return std::nullopt;
  std::ifstream status(*task / "status");
  long total = 0;
  for (std::string line; std::getline(status, line);)
    if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
  return total;
}

// Whether the sound server's thread, waiting in its poll, has a deadline there (a
// timer of its own is armed); nothing while it is not waiting in its poll. Without a
// deadline only the server (or another thread) can wake it.
std::optional<bool> captureThreadDeadline() {
  const std::optional<fs::path> task = captureThread();
  if (!task) return std::nullopt;
  std::ifstream file(*task / "syscall");
  long number = -1;
  std::string fds, count, timeout;
  if (!(file >> number >> fds >> count >> timeout)) return std::nullopt;  // "running", or not readable
  if (number == SYS_ppoll) return timeout != "0x0";
#ifdef SYS_poll
  if (number == SYS_poll) return timeout != "0xffffffff" && timeout != "0xffffffffffffffff";
#endif
  return std::nullopt;
}

// Frames the player has written to its first stream: the server asks for them as it
// plays.
std::uint64_t framesWritten(ChildProcess& player) {
  player.writeLine("frames");
  const std::optional<std::string> line = player.waitFor("frames ", 5.0);
  return line ? std::stoull(line->substr(7)) : 0;
}

TEST_F(PulseSoundServerTest, NothingWakesTheSoundServerThreadWhileNothingIsCaptured) {
  ChildProcess& player = play({"--name", "Tone", "--id", "org.example.tone"});
  // A client that is there all along, for the server's last word below.
  ChildProcess& marker = play({"--name", "Marker", "--wait"});
  ASSERT_TRUE(awaitProcess(player.pid()));
  ASSERT_TRUE(eventually([&] { return process(marker.pid()).has_value(); }));
  auto recording = record(ofPids({player.pid()}, PrivateSoundServer::kSinkA, true));
  recording->next(4800 * 2);
  captures.clear();
  ASSERT_FALSE(anyMuteSink(*server));
  // The last event: the marker renames itself. Once the picture shows the new name,
  // the thread has handled every event before it and every answer to its questions
  // about them (the server answers in order). Then it sleeps with nothing armed.
  marker.writeLine("rename Marker Renamed");
  ASSERT_TRUE(eventually([&] {
    const auto renamed = process(marker.pid());
    return renamed && renamed->name == "Marker Renamed";
  }));
  ASSERT_TRUE(eventually([] { return captureThreadDeadline().has_value(); }));
  EXPECT_EQ(captureThreadDeadline(), false);
  const std::optional<long> before = captureThreadSwitches();
  ASSERT_TRUE(before);
  // Watched while the server takes another 1.5 s of the player's tone.
  const std::uint64_t played = framesWritten(player);
  ASSERT_GT(played, 0u);
  ASSERT_TRUE(eventually([&] { return framesWritten(player) >= played + std::uint64_t(1.5 * kRate); }, 10.0));
  EXPECT_EQ(captureThreadSwitches(), before);
}

}  // namespace
}  // namespace tandel::test

// The whole agent on a real sound server, as a page meets it over the WebSocket:
// restarts on a device change, the waiting state, what a quit, a signal and a kill
// leave behind, and a sound server that goes away.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "ChildProcess.h"
#include "PlayerSelections.h"
#include "PrivateSoundServer.h"
#include "Signal.h"
#include "StreamMemory.h"
#include "support/PageClient.h"
#include "support/FreeLoopbackPort.h"

namespace tandel::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

bool eventually(const std::function<bool()>& done, double seconds = 5.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class PulseAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<PrivateSoundServer>();
    // Desktop entries of the test's own, and none of the machine's.
    data = server->folder() / "data";
    fs::create_directories(data / "applications");
    for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
      const char* old = std::getenv(name);
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_DATA_DIRS", (server->folder() / "nowhere").c_str(), 1);
    port = test::freeLoopbackPort();
  }
  void TearDown() override {
    page.reset();
    if (agent) agent->signal(SIGTERM);
    agent.reset();
    players.clear();
    server.reset();
    for (const auto& [name, value] : saved) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

  ChildProcess& play(std::vector<std::string> args, const char* until = "streams") {
    std::vector<std::string> argv = {TANDEL_TEST_PLAYER};
    argv.insert(argv.end(), args.begin(), args.end());
    players.push_back(std::make_unique<ChildProcess>(argv));
    EXPECT_TRUE(players.back()->waitFor(until, 5.0)) << "the player did not start";
    return *players.back();
  }

  void startAgent() {
    agent = std::make_unique<ChildProcess>(std::vector<std::string>{TANDEL_TEST_AGENT, std::to_string(port)});
    ASSERT_TRUE(agent->waitFor("ready", 10.0));
    ASSERT_TRUE(eventually([&] {
      try {
        page = std::make_unique<PageClient>(port);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    }));
  }

  // The next message of `type` after the first `after` messages; waits for it.
  std::optional<json::object> awaitMessage(const std::string& type, std::size_t& after, double seconds = 5.0) {
    std::optional<json::object> found;
    eventually(
        [&] {
          const std::vector<json::object> texts = page->texts();
          for (std::size_t i = after; i < texts.size(); ++i) {
            if (texts[i].at("type").as_string() == type) {
              found = texts[i];
              after = i + 1;
              return true;
            }
          }
          return false;
        },
        seconds);
    return found;
  }

  // The "apps" list after a fresh "list", as (id, playing) pairs.
  std::vector<std::pair<std::string, bool>> apps() {
    std::size_t after = page->textCount();
    page->send({{"type", "list"}});
    std::vector<std::pair<std::string, bool>> result;
    if (auto reply = awaitMessage("apps", after))
      for (const auto& app : reply->at("apps").as_array())
        result.emplace_back(std::string(app.at("id").as_string()), app.at("playing").as_bool());
    return result;
  }
  bool listsApp(const std::string& id) {
    for (const auto& [app, playing] : apps())
      if (app == id) return true;
    return false;
  }

  // The sink that the player's (first) stream plays to.
  std::optional<std::string> playerSink() {
    const auto inputs = server->sinkInputs();
    if (inputs.empty()) return std::nullopt;
    const auto sinks = server->sinks();
    const auto it = sinks.find(inputs.begin()->second);
    if (it == sinks.end()) return std::nullopt;
    return it->second;
  }
  bool anyMuteSink() {
    for (const auto& [index, name] : server->sinks())
      if (name.rfind("tandel_mute", 0) == 0) return true;
    return false;
  }

  // Starts a muted capture of the player and sees it leave its sink. `memory`
  // gets what the server remembered of streams before the capture.
  void startMutedCapture(std::vector<std::string>* memory = nullptr) {
    play({"--name", "Tone", "--id", "org.example.tone"});
    startAgent();
    ASSERT_TRUE(eventually([&] { return listsApp("org.example.tone"); }));
    if (memory) *memory = rememberedStreams();
    std::size_t after = 0;
    page->send({{"type", "start"}, {"target", "org.example.tone"}, {"muteApp", true}});
    const auto started = awaitMessage("started", after);
    ASSERT_TRUE(started);
    EXPECT_TRUE(started->at("muted").as_bool());
    ASSERT_TRUE(playerSink());
    EXPECT_NE(*playerSink(), PrivateSoundServer::kSinkA);
    EXPECT_TRUE(anyMuteSink());
  }

  std::unique_ptr<PrivateSoundServer> server;
  fs::path data;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  std::uint16_t port = 0;
  std::vector<std::unique_ptr<ChildProcess>> players;
  std::unique_ptr<ChildProcess> agent;
  std::unique_ptr<PageClient> page;
};

TEST_F(PulseAgentTest, MovingThePlayerToTheOtherSinkRestartsTheCapture) {
  play({"--name", "Tone", "--id", "org.example.tone"});
  startAgent();
  ASSERT_TRUE(eventually([&] { return listsApp("org.example.tone"); }));

  // Muted, the capture's own moves of the stream (to its mute sink and back) are
  // changes on the server too: they must not restart it again. Each round moves the
  // player on from the sink the last one left it on, which the agent has already
  // followed (its "started" said so).
  bool onA = true;
  for (const bool mute : {false, true}) {
    SCOPED_TRACE(mute ? "muted" : "not muted");
    page->clear();
    std::size_t after = 0;
    page->send({{"type", "start"}, {"target", "org.example.tone"}, {"muteApp", mute}});
    const auto first = awaitMessage("started", after);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->at("waiting").as_bool());
    EXPECT_EQ(first->at("device").as_string(),
              onA ? PrivateSoundServer::kSinkADescription : PrivateSoundServer::kSinkBDescription);
    EXPECT_EQ(first->at("name").as_string(), "Tone");
    EXPECT_TRUE(eventually([&] { return page->binaryCount() > 10; }));

    const auto input = server->sinkInputs().begin()->first;
    ASSERT_TRUE(server->pactl(
        {"move-sink-input", std::to_string(input), onA ? PrivateSoundServer::kSinkB : PrivateSoundServer::kSinkA}));
    const auto second = awaitMessage("started", after);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->at("device").as_string(),
              onA ? PrivateSoundServer::kSinkBDescription : PrivateSoundServer::kSinkADescription);
    onA = !onA;
    const std::size_t frames = page->binaryCount();
    EXPECT_TRUE(eventually([&] { return page->binaryCount() > frames + 50; })) << "audio goes on";
    const auto types = page->types();
    EXPECT_EQ(std::count(types.begin(), types.end(), "started"), 2) << "one restart for the move";

    page->send({{"type", "stop"}});
    ASSERT_TRUE(awaitMessage("stopped", after));
    ASSERT_TRUE(eventually([&] { return !anyMuteSink(); }));
  }
}

// The person picks another output: the default sink changes and the player goes
// there. A capture of all system audio goes with it, and the pages hear "started"
// once for the new device.
TEST_F(PulseAgentTest, ASystemCaptureFollowsTheDefaultSinkAndGoesOnHearingTheTone) {
  play({"--name", "Tone", "--id", "org.example.tone", "--freq", "440", "--amp", "0.3"});
  startAgent();
  ASSERT_TRUE(eventually([&] { return listsApp("org.example.tone"); }));
  // The tone's level in the left channel of the page's last 20 frames.
  auto level = [&] {
    const auto binaries = page->latestBinaries();
    std::vector<float> left;
    for (std::size_t i = binaries.size() > 20 ? binaries.size() - 20 : 0; i < binaries.size(); ++i) {
      const auto* samples = reinterpret_cast<const float*>(binaries[i].data());
      for (std::size_t n = 0; n + 1 < binaries[i].size() / sizeof(float); n += 2) left.push_back(samples[n]);
    }
    return Signal::amplitudeAt(left, 440, 48000);
  };

  std::size_t after = 0;
  page->send({{"type", "start"}, {"target", "__system__"}});
  const auto first = awaitMessage("started", after);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("device").as_string(), PrivateSoundServer::kSinkADescription);
  ASSERT_TRUE(eventually([&] { return page->binaryCount() > 30 && level() > 0.27; }));

  ASSERT_TRUE(server->pactl({"set-default-sink", PrivateSoundServer::kSinkB}));
  const auto input = server->sinkInputs().begin()->first;
  ASSERT_TRUE(server->pactl({"move-sink-input", std::to_string(input), PrivateSoundServer::kSinkB}));
  const auto second = awaitMessage("started", after);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("device").as_string(), PrivateSoundServer::kSinkBDescription);
  EXPECT_EQ(second->at("name").as_string(), "All system audio");
  const std::size_t frames = page->binaryCount();
  EXPECT_TRUE(eventually([&] { return page->binaryCount() > frames + 30 && level() > 0.27; })) << "the tone goes on";
  const auto types = page->types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "started"), 2) << "one restart for the change";
}

TEST_F(PulseAgentTest, PlayerThatHasNotPlayedYetIsWaitedFor) {
  std::ofstream(data / "applications" / "org.example.Waiter.desktop")
      << "[Desktop Entry]\nType=Application\nName=Waiter\nExec=" << TANDEL_TEST_PLAYER << " --wait\n";
  ChildProcess& player = play({"--name", "Waiter client", "--wait"}, "connected");
  startAgent();
  // A regular desktop application with a sound-server client but no stream.
  ASSERT_TRUE(eventually([&] {
    const auto list = apps();
    return list.size() == 1 && list[0] == std::make_pair(std::string("org.example.Waiter"), false);
  }));

  std::size_t after = 0;
  page->send({{"type", "start"}, {"target", "org.example.Waiter"}});
  const auto waiting = awaitMessage("started", after);
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->at("waiting").as_bool());
  EXPECT_EQ(waiting->at("name").as_string(), "Waiter");

  player.writeLine("play");
  const auto started = awaitMessage("started", after);
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->at("waiting").as_bool());
  EXPECT_TRUE(started->at("exact").as_bool());
  EXPECT_TRUE(eventually([&] { return page->binaryCount() > 10; }));
}

TEST_F(PulseAgentTest, TerminationSignalsPutTheMutedPlayerBack) {
  ASSERT_TRUE(server->pactl({"load-module", "module-stream-restore"}));
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    std::vector<std::string> memory;
    startMutedCapture(&memory);
    agent->signal(sig);
    const std::optional<int> status = agent->wait(10.0);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(playerSink(), PrivateSoundServer::kSinkA);
    EXPECT_FALSE(anyMuteSink());
    EXPECT_EQ(rememberedStreams(), memory) << "the server remembers nothing of the capture";
    page.reset();
    agent.reset();
    players.clear();
  }
}

TEST_F(PulseAgentTest, NextStartRemovesWhatAKilledAgentLeft) {
  ASSERT_TRUE(server->pactl({"load-module", "module-stream-restore"}));
  std::vector<std::string> memory;
  startMutedCapture(&memory);
  agent->signal(SIGKILL);
  ASSERT_TRUE(agent->wait(5.0));
  page.reset();
  EXPECT_TRUE(anyMuteSink()) << "a killed agent cannot clean up";
  EXPECT_NE(playerSink(), PrivateSoundServer::kSinkA);
  EXPECT_NE(rememberedStreams(), memory);

  startAgent();
  EXPECT_TRUE(eventually([&] { return playerSink() == PrivateSoundServer::kSinkA && !anyMuteSink(); }));
  EXPECT_TRUE(eventually([&] { return rememberedStreams() == memory; })) << "the server's memory as it was";
}

TEST_F(PulseAgentTest, AgentOutlivesTheSoundServerAndUsesItAgainWhenItIsBack) {
  play({"--name", "Tone", "--id", "org.example.tone"});
  startAgent();
  ASSERT_TRUE(eventually([&] { return listsApp("org.example.tone"); }));

  // The server goes first: with no server to tell it the player has gone, the
  // list empties only once the agent has seen the server go.
  server->kill();
  players.clear();
  ASSERT_TRUE(eventually([&] { return apps().empty(); }));
  std::size_t after = page->textCount();
  page->send({{"type", "start"}, {"target", "__system__"}});
  const auto error = awaitMessage("error", after);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->at("message").as_string(), "Couldn't start capture: no sound server is running");

  server->start();
  play({"--name", "Again", "--id", "org.example.again"});
  ASSERT_TRUE(eventually([&] { return listsApp("org.example.again"); }, 10.0));
  page->send({{"type", "start"}, {"target", "__system__"}});
  const auto started = awaitMessage("started", after);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->at("device").as_string(), PrivateSoundServer::kSinkADescription);
  EXPECT_TRUE(eventually([&] { return page->binaryCount() > 10; }));
  ASSERT_FALSE(agent->wait(0.0)) << "the agent kept running";
}

TEST_F(PulseAgentTest, PagesHearWhenTheServerIsLostMidCaptureAndAudioComesBackWithIt) {
  play({"--name", "Tone", "--id", "org.example.tone"});
  startAgent();
  ASSERT_TRUE(eventually([&] { return listsApp("org.example.tone"); }));
  std::size_t after = 0;
  page->send({{"type", "start"}, {"target", "__system__"}});
  ASSERT_TRUE(awaitMessage("started", after));
  ASSERT_TRUE(eventually([&] { return page->binaryCount() > 10; }));

  players.clear();
  server->kill();
  const auto error = awaitMessage("error", after);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->at("message").as_string(), "The sound server stopped. Sharing goes on when it is back.");

  server->start();
  play({"--name", "Again", "--id", "org.example.again"});
  const auto again = awaitMessage("started", after, 10.0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("device").as_string(), PrivateSoundServer::kSinkADescription);
  const std::size_t frames = page->binaryCount();
  EXPECT_TRUE(eventually([&] { return page->binaryCount() > frames + 10; })) << "audio goes on";
}

// Players of distinct tones, each an application of its own, one of them the
// page's own: a page that shares all system audio except its own application hears
// the others, also one that starts later; sharing two of them, exactly those two.
TEST_F(PulseAgentTest, APageSharesAllSystemAudioButItsOwnApplicationOrExactlyTheChosenPlayers) {
  PlayerSelections::writeBrowserEntry(data / "applications");
  startAgent();
  PlayerSelections selections(*page, [&](const PlayerSelections::Player& player) {
    players.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{TANDEL_TEST_PLAYER, "--name", player.name, "--id", "org.example." + player.name,
                                 "--freq", std::to_string(int(player.tone)), "--amp", "0.25"}));
    return players.back()->waitFor("streams", 5.0).has_value();
  });
  selections.run();
}

// Two programs of one executable, with no desktop entry and no application id, that
// give different names: two applications, each captured alone.
TEST_F(PulseAgentTest, ProgramsOfOneExecutableUnderTheirOwnNamesAreListedApartAndCapturedAlone) {
  play({"--name", "ToneApp", "--freq", "600", "--amp", "0.3"});
  play({"--name", "OtherApp", "--freq", "1500", "--amp", "0.3"});
  startAgent();
  const std::string toneApp = "tandel_test_player:ToneApp", otherApp = "tandel_test_player:OtherApp";
  ASSERT_TRUE(eventually([&] { return listsApp(toneApp) && listsApp(otherApp); }));

  struct Case {
    std::string id, name;
    double heard, notHeard;
  };
  for (const Case& c : {Case{toneApp, "ToneApp", 600, 1500}, Case{otherApp, "OtherApp", 1500, 600}}) {
    SCOPED_TRACE(c.name);
    page->clear();
    std::size_t after = 0;
    page->send({{"type", "start"}, {"target", c.id}});
    const auto started = awaitMessage("started", after);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->at("name").as_string(), c.name);
    ASSERT_TRUE(eventually([&] { return page->binaries().size() >= 64; }));
    // Interleaved stereo float32: the left channel of the frames after the first ten.
    std::vector<float> left;
    const auto binaries = page->binaries();
    for (std::size_t i = 10; i < binaries.size(); ++i) {
      const auto* samples = reinterpret_cast<const float*>(binaries[i].data());
      for (std::size_t n = 0; n + 1 < binaries[i].size() / sizeof(float); n += 2) left.push_back(samples[n]);
    }
    EXPECT_NEAR(Signal::amplitudeAt(left, c.heard, 48000), 0.3, 0.03);
    EXPECT_LT(Signal::amplitudeAt(left, c.notHeard, 48000), 0.01);
    page->send({{"type", "stop"}});
    ASSERT_TRUE(awaitMessage("stopped", after));
  }
}

}  // namespace
}  // namespace tandel::test

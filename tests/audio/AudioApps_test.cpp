#include "audio/AudioApps.h"

#include <gtest/gtest.h>

#include "audio/support/SimulatedAudioSystem.h"
#include "support/TableRunningApplications.h"

namespace tandel {
namespace {

using test::SimulatedAudioSystem;
using Call = SimulatedAudioSystem::Call;

constexpr pid_t kOwnPid = 4242;

class AudioAppsTest : public ::testing::Test {
 protected:
  void app(pid_t pid, std::optional<std::string> id, std::optional<std::string> name, int policy = 0) {
    RunningApplication a;
    a.pid = pid;
    a.bundleIdentifier = std::move(id);
    a.localizedName = std::move(name);
    a.activationPolicy = policy;
    running.apps.push_back(a);
  }
  std::vector<AudioApp> list() { return AudioApps::list(sim, running, kOwnPid); }

  SimulatedAudioSystem sim;
  test::TableRunningApplications running;
};

TEST_F(AudioAppsTest, ProcessesSkipOwnAndNonPositivePidsAndAbsorbReadFailures) {
  const AudioObjectID a = sim.addProcess(100, "com.one", true);
  sim.addProcess(kOwnPid, "com.self", true);
  sim.addProcess(0, "com.zero", true);
  sim.addProcess(-3, "com.negative", true);
  const AudioObjectID noPid = sim.addProcess(101, "com.nopid", true);
  const AudioObjectID noId = sim.addProcess(102, "com.hidden", true);
  const AudioObjectID nullId = sim.addProcess(103, std::nullopt, false);
  const AudioObjectID noPlaying = sim.addProcess(104, "com.quiet", true);
  sim.injectFailure({Call::getPropertyData, 1, audio::kProcessPID, noPid});
  sim.injectFailure({Call::getStringProperty, 2, audio::kProcessBundleID, noId});
  sim.injectFailure({Call::getPropertyData, 3, audio::kProcessIsRunningOutput, noPlaying});

  const std::vector<AudioApps::Process> expected = {
      {a, 100, "com.one", true},
      {noId, 102, "", true},
      {nullId, 103, "", false},
      {noPlaying, 104, "com.quiet", false},
  };
  EXPECT_EQ(AudioApps::processes(sim, kOwnPid), expected);

  sim.injectFailure({Call::getPropertyDataSize, 4, audio::kProcessObjectList});
  EXPECT_TRUE(AudioApps::processes(sim, kOwnPid).empty());
  EXPECT_TRUE(list().empty());
}

TEST_F(AudioAppsTest, GroupsProcessesUnderTheLongestMatchingRegularApplication) {
  app(10, "com.example.browser", "Browser");
  app(11, "a.b", "AB");
  app(12, "a.b.c", "ABC");
  app(13, "com.bg.helper", "Helper", /*policy=*/1);
  app(14, std::nullopt, "No identifier");
  app(15, "com.example.idle", "Idle");  // runs, but has no audio process
  app(16, "org.noname", std::nullopt);
  app(17, "dup.app", "First");
  app(18, "dup.app", "Second");
  app(19, "", "Empty identifier");

  const AudioObjectID browser = sim.addProcess(100, "com.example.browser", false);
  const AudioObjectID browserHelper = sim.addProcess(101, "com.example.browser.renderer", true);
  sim.addProcess(kOwnPid, "com.example.browser", true);
  const AudioObjectID lookalike = sim.addProcess(102, "com.example.browserx", true);
  const AudioObjectID abcd = sim.addProcess(103, "a.b.c.d", false);
  const AudioObjectID abx = sim.addProcess(104, "a.b.x", false);
  const AudioObjectID background = sim.addProcess(13, "com.bg.helper", true);
  sim.addProcess(105, "com.bg.helper.sub", false);  // background, silent: dropped
  sim.addProcess(106, std::nullopt, true);          // no identifier: dropped
  sim.addProcess(107, "lone.silent", false);        // lone and silent: dropped
  sim.addProcess(0, "com.example.browser", true);
  sim.addProcess(108, "com.apple.WindowServer", true);
  sim.addProcess(109, "com.apple.controlcenter", true);
  sim.addProcess(110, "com.apple.loginwindow", true);
  const AudioObjectID noname = sim.addProcess(111, "org.noname.worker", false);
  const AudioObjectID dup = sim.addProcess(112, "dup.app", false);
  const AudioObjectID a = sim.addProcess(113, "a.b", false);

  const std::vector<AudioApp> expected = {
      // Playing, by name: "browser", "com.example.browserx", "helper".
      {"com.example.browser", "Browser", {browser, browserHelper}, true},
      {"com.example.browserx", "com.example.browserx", {lookalike}, true},
      {"com.bg.helper", "Helper", {background}, true},
      // Silent.
      {"a.b", "AB", {abx, a}, false},
      {"a.b.c", "ABC", {abcd}, false},
      {"dup.app", "First", {dup}, false},
      {"org.noname", "org.noname", {noname}, false},
  };
  EXPECT_EQ(list(), expected);
}

TEST_F(AudioAppsTest, LoneProcessIsListedOnlyWhilePlaying) {
  app(200, "com.player", "Player", /*policy=*/2);
  const AudioObjectID player = sim.addProcess(200, "com.player", true);
  EXPECT_EQ(list(), (std::vector<AudioApp>{{"com.player", "Player", {player}, true}}));
  sim.setPlaying(player, false);
  EXPECT_TRUE(list().empty());
}

TEST_F(AudioAppsTest, SortsPlayingFirstThenByLowerCasedName) {
  int pid = 300;
  auto add = [&](const std::string& name, bool playing) {
    const std::string id = "app." + std::to_string(pid);
    app(pid, id, name);
    sim.addProcess(pid, id + ".audio", playing);
    ++pid;
  };
  add("beta", false);
  add("Alpha", false);
  add("alpha2", false);
  add("zeta", true);

  std::vector<std::string> names;
  for (const AudioApp& a : list()) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "Alpha", "alpha2", "beta"}));
}

TEST_F(AudioAppsTest, SortComparesComposedLowerCaseForms) {
  int pid = 400;
  auto add = [&](const std::string& name) {
    const std::string id = "app." + std::to_string(pid);
    app(pid, id, name);
    sim.addProcess(pid, id, false);
    ++pid;
  };
  add("f");
  add("E\u0301te\u0301");  // decomposed: "été" after NFC, so after "f"
  add("ez");
  add("\u00C9a");          // composed capital: "éa"
  add("\u03A9mega");       // "ωmega"
  add("\u03C9a");

  std::vector<std::string> names;
  for (const AudioApp& a : list()) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ez", "f", "\u00C9a", "E\u0301te\u0301", "\u03C9a", "\u03A9mega"}));
}

}  // namespace
}  // namespace tandel

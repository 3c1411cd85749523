/*
 * Checks how AudioApps::list turns the clients of a sound server into a list of applications:
 * which processes are grouped, which are dropped and how the result is sorted. The fixture holds a
 * connected server state that tests fill through desktop() and other(). Its list() evaluates that
 * state anew on every call, so a test can change the state and ask again.
 */
#include "audio/AudioApps.h"

#include <gtest/gtest.h>

namespace tandel {
namespace {

// Passed to the list as the caller's own process, which is left out even when it is a desktop
// application that is playing.
constexpr pid_t kOwnPid = 4242;

using Process = SoundServer::Process;

class AudioAppsTest : public ::testing::Test {
 protected:
  // A client process of a desktop application the user sees.
  void desktop(pid_t pid, std::string id, std::string name, bool playing = false) {
    state.processes.push_back({pid, std::move(id), std::move(name), true, playing, {}});
  }
  // A client process of no such application, known by what its client says.
  void other(pid_t pid, std::string id, std::string name, bool playing) {
    state.processes.push_back({pid, std::move(id), std::move(name), false, playing, {}});
  }
  std::vector<AudioApp> list() { return AudioApps::list(state, kOwnPid); }

  // Starts out connected, because a server that is not connected yields an empty list whatever its
  // processes are.
  SoundServer::State state = connected();

  static SoundServer::State connected() {
    SoundServer::State s;
    s.connected = true;
    return s;
  }
};

TEST_F(AudioAppsTest, GroupsProcessesUnderTheLongestMatchingDesktopApplication) {
  // The browser itself is silent, but its renderer plays, and one playing process is enough to
  // mark the whole group {100, 101} as playing.
  desktop(100, "com.example.browser", "Browser");
  other(101, "com.example.browser.renderer", "renderer", true);
  desktop(kOwnPid, "com.example.self", "Self", true);
  other(102, "com.example.browserx", "", true);  // no dot: not the browser's
  desktop(103, "a.b", "AB");
  desktop(104, "a.b.c", "ABC");
  // Both "a.b" and "a.b.c" are prefixes of this identifier ending at a dot. The longer one gets
  // the process, while "a.b.x" below is left to "a.b".
  other(105, "a.b.c.d", "abcd", false);
  other(106, "a.b.x", "abx", false);
  other(107, "", "nameless", true);       // no identifier: dropped
  other(108, "lone.silent", "", false);   // lone and silent: dropped
  // Carries the browser's exact identifier, yet pid 0 does not appear in the browser's group.
  other(0, "com.example.browser", "", true);
  // Two desktop processes with one identifier become one entry, which keeps the name of the first
  // and the pids of both.
  desktop(109, "dup.app", "First");
  desktop(110, "dup.app", "Second");
  desktop(111, "", "Empty identifier");   // claims nothing, and is not listed
  desktop(112, "org.noname", "");

  const std::vector<AudioApp> expected = {
      // Playing, by name.
      {"com.example.browser", "Browser", {100, 101}, true},
      {"com.example.browserx", "com.example.browserx", {102}, true},
      // Silent.
      {"a.b", "AB", {103, 106}, false},
      {"a.b.c", "ABC", {104, 105}, false},
      {"dup.app", "First", {109, 110}, false},
      {"org.noname", "org.noname", {112}, false},
  };
  EXPECT_EQ(list(), expected);
}

TEST_F(AudioAppsTest, LoneProcessIsListedOnlyWhilePlaying) {
  other(200, "paplay:ToneApp", "ToneApp", true);
  other(201, "paplay:OtherApp", "OtherApp", true);
  EXPECT_EQ(list(), (std::vector<AudioApp>{{"paplay:OtherApp", "OtherApp", {201}, true},
                                           {"paplay:ToneApp", "ToneApp", {200}, true}}));
  // Process 0 is ToneApp. With no desktop application behind it, it leaves the list as soon as it
  // falls silent.
  state.processes[0].isPlaying = false;
  EXPECT_EQ(list(), (std::vector<AudioApp>{{"paplay:OtherApp", "OtherApp", {201}, true}}));
}

TEST_F(AudioAppsTest, AServerThatIsNotConnectedListsNothing) {
  desktop(300, "com.player", "Player", true);
  state.connected = false;
  EXPECT_TRUE(list().empty());
}

TEST_F(AudioAppsTest, SortsPlayingFirstThenByComposedLowerCaseName) {
  int pid = 400;
  // Sorting uses a composed, lower-case key, while the names come back unchanged. Both accented
  // names start with U+00E9 in that key, which lies above "f", so they follow it even where the
  // name is written as a plain E and a combining accent. Capital and small omega compare equal, so
  // the next letter puts "a" before "m".
  for (const char* name : {"beta", "Alpha", "alpha2", "f", "E\u0301te\u0301", "ez", "\u00C9a", "\u03A9mega", "\u03C9a"})
    desktop(pid, "app." + std::to_string(pid), name), ++pid;
  desktop(pid, "app.zeta", "zeta", true);

  std::vector<std::string> names;
  for (const AudioApp& a : list()) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "Alpha", "alpha2", "beta", "ez", "f", "\u00C9a",
                                             "E\u0301te\u0301", "\u03C9a", "\u03A9mega"}));
}

}  // namespace
}  // namespace tandel

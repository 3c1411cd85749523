/*
 * Runs the host program as a child process for the command line and the missing display, and calls
 * CommandLine and JsonFileSettingsStore directly for their texts and paths. A run gets a private
 * folder tree; once it has exited, its status, both output streams and the files in that tree are
 * compared with what the case expects. The tree is made before the child object and so is removed
 * after it. The settings folder test changes this process's own environment and puts it back at
 * its end.
 */
#include <algorithm>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "HostProgram.h"
#include "base/BuildInfo.h"
#include "platform/linux/CommandLine.h"
#include "platform/linux/JsonFileSettingsStore.h"

namespace tandel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HostProgram;

// A private folder with an empty runtime folder and a settings folder.
struct Folders {
  // The process id keeps test programs that run at once apart, the tag the tests within one. The
  // cases of one test reuse their tag, so each tree must be gone before the next is made.
  explicit Folders(const std::string& tag)
      : base(fs::temp_directory_path() / ("tandel-start-" + std::to_string(::getpid()) + "-" + tag)) {
    fs::remove_all(base);
    fs::create_directories(runtime);
    fs::create_directories(config);
    ::chmod(runtime.c_str(), 0700);
  }
  ~Folders() { fs::remove_all(base); }

  // Every path below `dir`, sorted.
  static std::vector<std::string> tree(const fs::path& dir) {
    // The iteration order is unspecified, hence the sort. `dir` itself is not listed: a fresh tree
    // gives base/config, then base/run.
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // Comes first because the initialisers of the two members below read it, and members are
  // initialised in declaration order.
  fs::path base;
  fs::path runtime = base / "run";
  fs::path config = base / "config";
};

// A final newline adds no empty element: "a\n\nb\n" gives "a", "" and "b". Empty text gives no
// lines at all.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(CommandLine, HelpAndVersionPrintAndExitWithoutStartingAnythingElseIsAUsageError) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stdoutStart;  // empty: nothing on standard output
    std::string stderrLine;   // empty: nothing on standard error
  };
  const std::string version(BuildInfo::kVersion);
  // Help wins when the version is asked for as well, but an unknown argument makes even a command
  // line with --help a usage error, with nothing on standard output.
  const Case cases[] = {
      {{"--help"}, 0, "Usage: tandel-host [--help | --version]\n", ""},
      {{"--version"}, 0, "tandel-host " + version + " (build ", ""},
      {{"--version", "--help"}, 0, "Usage: tandel-host", ""},
      {{"--bogus"}, 2, "", "tandel-host: unknown argument '--bogus'; try 'tandel-host --help'"},
      {{"-h"}, 2, "", "tandel-host: unknown argument '-h'; try 'tandel-host --help'"},
      {{"--help", "extra"}, 2, "", "tandel-host: unknown argument 'extra'; try 'tandel-host --help'"},
      {{""}, 2, "", "tandel-host: unknown argument ''; try 'tandel-host --help'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Folders folders("args");
    HostProgram program(HostProgram::privateEnvironment(folders.runtime, folders.config), c.args);
    ASSERT_EQ(program.waitExit(20s), c.status);
    const std::string out = program.stdoutText();
    const std::string err = program.stderrText();
    if (c.stdoutStart.empty()) {
      EXPECT_EQ(out, "");
    } else {
      // rfind from position 0 can match only at the start, so this is a prefix test; what follows,
      // such as the build number, is left open.
      EXPECT_EQ(out.rfind(c.stdoutStart, 0), 0u) << out;
    }
    if (c.stderrLine.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err, c.stderrLine + "\n");
    }
    // Nothing started: no copy registered, no settings written.
    EXPECT_EQ(Folders::tree(folders.base), (std::vector<std::string>{folders.config.string(), folders.runtime.string()}));
  }
}

TEST(CommandLine, TheTextsComeFromTheBuild) {
  EXPECT_EQ(lines(CommandLine::versionText("2.5", "77")).at(0), "tandel-host 2.5 (build 77)");
  // Without a version the text falls back to 0, and without a build number the parenthesis goes.
  EXPECT_EQ(lines(CommandLine::versionText("", "")).at(0), "tandel-host 0");
  EXPECT_NE(CommandLine::helpText("org.example.agent").find("$XDG_CONFIG_HOME/org.example.agent.json"), std::string::npos);
  // The program prints this build's.
  std::ostringstream out, err;
  EXPECT_EQ(CommandLine::handle({"--version"}, out, err), 0);
  EXPECT_EQ(out.str(), CommandLine::versionText(BuildInfo::kVersion, BuildInfo::kBuildNumber));
  EXPECT_EQ(err.str(), "");
}

TEST(StartUp, WithoutADisplayOneLineStatusOneAndNothingLeftBehind) {
  if (!TANDEL_DESKTOP) GTEST_SKIP() << "this build is the headless agent, which needs no display";
  struct Case {
    const char* what;
    std::vector<std::string> display;
    std::string reason;
    std::string qtSays;  // a part of Qt's own reason, which the line carries
  };
  const Case cases[] = {
      {"no display named", {}, "neither DISPLAY nor WAYLAND_DISPLAY is set", ""},
      // A display number nobody serves (the abstract socket and the file both absent).
      {"a display that is not there", {"DISPLAY=:9876"}, "cannot connect to DISPLAY=:9876", ":9876"},
      // A platform plugin that is not installed: Qt's reason names it, the display is not blamed.
      {"a platform plugin that is missing", {"QT_QPA_PLATFORM=tandelnone", "WAYLAND_DISPLAY=wayland-9"},
       "the Qt platform \"tandelnone\" did not start", "\"tandelnone\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folders folders("nodisplay");
    const fs::path settings = folders.config / "com.tandel.host.json";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // time is read.
    std::ofstream(settings) << "{\"AllowedOrigins\": [\"https://studio.example.com\"]}\n";
    const auto written = fs::last_write_time(settings);

    std::vector<std::string> env = HostProgram::privateEnvironment(folders.runtime, folders.config);
    // Takes out any platform choice, so that Qt goes by the display variables or by the value a
    // case adds below.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("QT_QPA_PLATFORM="); });
    env.insert(env.end(), c.display.begin(), c.display.end());
    HostProgram program(env);
    ASSERT_EQ(program.waitExit(20s), 1);
    const std::string line = program.stderrText();
    const std::string head = "Tandel Host: no display (" + c.reason + "; Qt says: ";
    const std::string tail = "); the tray agent needs a desktop session, quitting\n";
    EXPECT_TRUE(line.starts_with(head) && line.ends_with(tail)) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    // Between head and tail lies Qt's own text. The sizes are unsigned, so on a shorter line the
    // subtraction below would wrap.
    if (line.size() > head.size() + tail.size()) {
      EXPECT_NE(line.substr(head.size(), line.size() - head.size() - tail.size()).find(c.qtSays), std::string::npos)
          << line;
    }
    EXPECT_EQ(program.stdoutText(), "");

    EXPECT_EQ(Folders::tree(folders.base),
              (std::vector<std::string>{folders.config.string(), settings.string(), folders.runtime.string()}));
    std::ifstream in(settings);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "{\"AllowedOrigins\": [\"https://studio.example.com\"]}\n");
    // A rewrite with the same bytes would pass the content check above but move this time.
    EXPECT_EQ(fs::last_write_time(settings), written);
  }
}

// The settings folder without HOME is the user's home from the password database.
TEST(SettingsFolder, FollowsXdgConfigHomeThenHomeThenThePasswordDatabase) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"XDG_CONFIG_HOME", "HOME"}) {
    const char* v = std::getenv(name);
    // The value is copied because a later setenv may invalidate getenv's pointer; nullopt keeps
    // unset apart from empty.
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  struct passwd* pw = ::getpwuid(::getuid());
  // A failure here returns before the environment has been changed.
  ASSERT_NE(pw, nullptr);
  const fs::path home = pw->pw_dir;

  struct Case {
    const char* xdg;   // null: unset
    const char* home;  // null: unset
    fs::path expected;
  };
  // A relative path is passed over: relative/config gives way to /tmp/home/.config, and a relative
  // HOME to the password database.
  const Case cases[] = {
      {"/tmp/xdg-config", "/tmp/home", "/tmp/xdg-config"},
      {nullptr, "/tmp/home", "/tmp/home/.config"},
      {"relative/config", "/tmp/home", "/tmp/home/.config"},
      {nullptr, nullptr, home / ".config"},
      {nullptr, "", home / ".config"},
      {"", "relative", home / ".config"},
  };
  // The check in this loop is an EXPECT, so a failed case still reaches the restoring loop below.
  for (const Case& c : cases) {
    c.xdg ? ::setenv("XDG_CONFIG_HOME", c.xdg, 1) : ::unsetenv("XDG_CONFIG_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    EXPECT_EQ(JsonFileSettingsStore::defaultDirectory(), c.expected)
        << "XDG_CONFIG_HOME=" << (c.xdg ? c.xdg : "(unset)") << " HOME=" << (c.home ? c.home : "(unset)");
  }
  for (const Saved& s : saved) s.value ? ::setenv(s.name, s.value->c_str(), 1) : ::unsetenv(s.name);
}

}  // namespace
}  // namespace tandel

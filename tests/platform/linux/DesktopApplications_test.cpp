/*
 * Builds a made-up /proc and folders of desktop entries under a temporary directory, then asks
 * DesktopApplications which application a pid or a sandbox ID belongs to. The fixture's helpers
 * write plain files and options() points the class at them, so no real process or installed
 * application takes part. One test also sets the XDG variables, which the whole test process
 * shares, and puts them back. The last test runs claimedPidHolds against the same made-up /proc.
 */
#include "platform/linux/DesktopApplications.h"

#include "platform/linux/ClaimedPid.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace tandel {
namespace {

namespace fs = std::filesystem;

// A made-up /proc and two folders of desktop entries, the first taking precedence.
class DesktopApplicationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name keep test processes that run side by side apart; remove_all
    // clears what an earlier run with the same pid may have left.
    root = fs::temp_directory_path() / ("tandel-desktop-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "proc");
    fs::create_directories(root / "user");
    fs::create_directories(root / "system");
  }
  void TearDown() override { fs::remove_all(root); }

  // The order of the folders is their precedence: user before system. The uid stays as Options
  // sets it, and the tests that expect a match rely on it fitting the user who runs them.
  DesktopApplications::Options options() const {
    DesktopApplications::Options o;
    o.proc = root / "proc";
    o.applicationFolders = {root / "user", root / "system"};
    return o;
  }

  // A process: its executable, parent, cgroup path and start time.
  void process(pid_t pid, const std::string& exe, pid_t parent = 1,
               const std::string& cgroup = "/user.slice/user-1000.slice/session-2.scope",
               std::uint64_t started = 1000) {
    const fs::path dir = root / "proc" / std::to_string(pid);
    fs::create_directories(dir);
    // The start time has to be the 22nd field of stat, where /proc puts it, so the fillers between
    // the parent and it must keep their number.
    std::ofstream(dir / "stat") << pid << " (" << fs::path(exe).filename().string() << ") S " << parent
                                << " 1 1 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 " << started
                                << " 0 0\n";
    std::ofstream(dir / "cgroup") << "0::" << cgroup << "\n";
    // In /proc a NUL ends each argument; this command line holds the program alone.
    std::string cmdline = exe;
    cmdline.push_back('\0');
    std::ofstream(dir / "cmdline", std::ios::binary) << cmdline;
    // The target need not exist, so the link can be read but not followed. A second call for the
    // same pid would throw here, as the link is already there.
    fs::create_symlink(exe, dir / "exe");
  }
  // Puts the file where a process's own root directory appears in /proc. It makes the folders it
  // needs, so it may run before or after process().
  void flatpak(pid_t pid, const std::string& id) {
    const fs::path dir = root / "proc" / std::to_string(pid) / "root";
    fs::create_directories(dir);
    std::ofstream(dir / ".flatpak-info") << "[Application]\nname=" << id << "\nruntime=runtime/x\n";
  }
  // The file may carry a subfolder, as in "kde4/org.example.Old.desktop". The body continues the
  // [Desktop Entry] group, so its lines must be whole keys, each with its line end.
  void entry(const std::string& folder, const std::string& file, const std::string& body) {
    const fs::path path = root / folder / file;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "[Desktop Entry]\nType=Application\n" << body;
  }

  // Drops the name and the shown flag, for the tests that compare IDs alone.
  static std::optional<std::string> id(DesktopApplications& apps, pid_t pid) {
    const std::optional<DesktopIdentity> identity = apps.identify(pid);
    if (!identity) return std::nullopt;
    return identity->applicationID;
  }

  fs::path root;
};

TEST_F(DesktopApplicationsTest, FindsTheApplicationOfAProcess) {
  entry("system", "org.example.Player.desktop", "Name=Player\nName[de]=Spieler\nExec=player %U\n");
  entry("system", "firefox-esr.desktop", "Name=Firefox ESR\nExec=/usr/lib/firefox-esr/firefox-esr %u\n");
  // This Exec line starts flatpak, not /app/bin/flat-bin, so process 30 can be tied to the entry
  // through its .flatpak-info but not through its executable.
  entry("system", "org.example.Flat.desktop", "Name=Flat\nExec=flatpak run org.example.Flat\n");
  entry("system", "org.example.Term.desktop", "Name=Terminal\nExec=term\n");
  // The program here is /opt/w/wrapped: env, its assignment and its option -u must be skipped, and
  // so must X, the value of -u.
  entry("system", "org.example.Wrapped.desktop", "Name=Wrapped\nExec=env GDK_BACKEND=x11 -u X /opt/w/wrapped --new\n");
  entry("system", "kde4/org.example.Old.desktop", "Name=Old\nExec=old\n");

  struct Case {
    const char* what;
    pid_t pid;
    std::string exe;
    pid_t parent;
    std::string cgroup;
    std::optional<std::string> id;
  };
  const std::string user = "/user.slice/user-1000.slice/user@1000.service/app.slice/";
  // From "app-gnome-org.example.Player-4242.scope" the prefix, the launcher word and the number
  // must go to leave org.example.Player. In the next row "\x2d" is systemd's escape for a dash,
  // which gives firefox-esr. A service has its random part after "@". An entry in a subfolder gets
  // a dash for the slash: kde4-org.example.Old.
  const Case cases[] = {
      {"scope with a launcher word", 10, "/usr/bin/player", 1, user + "app-gnome-org.example.Player-4242.scope",
       "org.example.Player"},
      {"escaped dash in a scope", 11, "/usr/lib/firefox-esr/firefox-esr", 1,
       user + "app-firefox\\x2desr-77.scope", "firefox-esr"},
      {"service with a random part", 12, "/usr/bin/player", 1, user + "app-org.example.Player@a1b2.service",
       "org.example.Player"},
      {"started from the terminal, in its scope", 13, "/usr/bin/tool", 20, user + "app-org.example.Term-5.scope",
       "org.example.Term"},
      {"scope whose entry names neither it nor an ancestor", 14, "/usr/bin/player", 1,
       user + "app-org.example.Term-6.scope", "org.example.Player"},
      {"no scope: the entry naming the executable", 15, "/opt/w/wrapped", 1, "/user.slice/session-2.scope",
       "org.example.Wrapped"},
      {"entry in a subfolder", 16, "/usr/bin/old", 1, "/", "kde4-org.example.Old"},
      {"nothing names it", 17, "/usr/bin/unknown", 1, "/", std::nullopt},
  };
  // The terminal, parent of process 13: its executable is what the Term entry names, so the scope
  // is believed for /usr/bin/tool. Process 14 sits in such a scope too, but has parent 1, which
  // has no folder here, so its own executable decides.
  process(20, "/usr/bin/term");
  for (const Case& c : cases) process(c.pid, c.exe, c.parent, c.cgroup);
  process(30, "/app/bin/flat-bin");
  flatpak(30, "org.example.Flat");

  DesktopApplications apps(options());
  for (const Case& c : cases) EXPECT_EQ(id(apps, c.pid), c.id) << c.what;
  EXPECT_EQ(id(apps, 30), "org.example.Flat") << "Flatpak's own word";

  // The plain Name is expected, not the Name[de] line beside it.
  EXPECT_EQ(apps.identify(10), (DesktopIdentity{"org.example.Player", "Player", true}));
}

TEST_F(DesktopApplicationsTest, NamesTheEntryAndWhetherItIsShownForThisUsersProcessesOnly) {
  entry("system", "org.example.Player.desktop", "Name=Player\nExec=player\n");
  entry("system", "org.example.Helper.desktop", "Name=Helper\nExec=helper\nNoDisplay=true\n");
  // Both folders hold this file name, hence one ID. The user's copy comes first and must mask this
  // one, although it has no Exec line of its own.
  entry("system", "org.example.Gone.desktop", "Name=Gone\nExec=gone\n");
  entry("user", "org.example.Gone.desktop", "Hidden=true\n");  // the user deleted it
  entry("system", "org.example.Nameless.desktop", "Exec=nameless\n");
  process(40, "/usr/bin/player");
  process(41, "/usr/bin/player", 40);  // a second process of the same application
  process(42, "/usr/bin/helper");
  process(43, "/usr/bin/gone");
  process(44, "/usr/bin/nameless");

  DesktopApplications apps(options());
  EXPECT_EQ(apps.identify(40), (DesktopIdentity{"org.example.Player", "Player", true}));
  EXPECT_EQ(apps.identify(41), apps.identify(40));
  EXPECT_EQ(apps.identify(42), (DesktopIdentity{"org.example.Helper", "Helper", false}))
      << "NoDisplay: not an application the user sees";
  EXPECT_FALSE(apps.identify(43)) << "a hidden entry hides the one below it";
  // Without a Name line the ID stands in for the name.
  EXPECT_EQ(apps.identify(44), (DesktopIdentity{"org.example.Nameless", "org.example.Nameless", true}));
  EXPECT_FALSE(apps.identify(45)) << "no such process";

  // The made-up /proc belongs to the user running the test, so asking for the next uid turns
  // process 40 into somebody else's.
  DesktopApplications::Options other = options();
  other.uid = ::getuid() + 1;
  EXPECT_FALSE(DesktopApplications(other).identify(40)) << "another user's process";
}

// All three entries run browser, but one adds an argument and one is not displayed. The plain one
// also sorts last by file name and is written second, so taking the first match would not do.
TEST_F(DesktopApplicationsTest, ProgramRunByManyEntriesGoesToThePlainOne) {
  entry("system", "browser-app-mail.desktop", "Name=Mail\nExec=browser --app-id=mail\n");
  entry("system", "browser.desktop", "Name=Browser\nExec=browser %U\n");
  entry("system", "browser-settings.desktop", "Name=Browser settings\nExec=browser\nNoDisplay=true\n");
  process(50, "/usr/bin/browser");
  DesktopApplications apps(options());
  EXPECT_EQ(id(apps, 50), "browser");
}

TEST_F(DesktopApplicationsTest, ReadsChangedEntriesAgain) {
  process(60, "/usr/bin/player", 1, "/", 1000);
  DesktopApplications apps(options());
  // Finding nothing must not stick: the same object has to find the entry added below.
  EXPECT_FALSE(apps.identify(60));

  entry("user", "org.example.Player.desktop", "Name=Player\nExec=player\n");
  // Moves the folder's time clearly past that of the first look, which coarse file times might
  // otherwise leave equal.
  fs::last_write_time(root / "user", fs::last_write_time(root / "user") + std::chrono::seconds(2));
  EXPECT_EQ(id(apps, 60), "org.example.Player");
}

// A sandboxed application named by its ID alone, as the sound server vouches for
// it, and found among the entries that Flatpak exports whether or not the
// session's data folders name them.
TEST_F(DesktopApplicationsTest, NamesASandboxedApplicationByItsIDFromFlatpaksExports) {
  entry("system", "org.example.Boxed.desktop", "Name=Boxed Player\nExec=/usr/bin/flatpak run org.example.Boxed\n");
  process(70, "/app/bin/boxed");
  DesktopApplications apps(options());
  // Pid 0 stands for no process: the ID alone finds the entry.
  EXPECT_EQ(apps.identify(0, "org.example.Boxed"), (DesktopIdentity{"org.example.Boxed", "Boxed Player", true}));
  EXPECT_EQ(apps.identify(70, "org.example.Boxed"), apps.identify(0, "org.example.Boxed"));
  // An ID without an entry is still an answer, with the ID as its name and not shown to the user.
  // Without an ID, pid 0 gives nothing.
  EXPECT_EQ(apps.identify(0, "org.example.Unlisted"),
            (DesktopIdentity{"org.example.Unlisted", "org.example.Unlisted", false}));
  EXPECT_FALSE(apps.identify(0));

  struct Case {
    const char* what;
    const char* dataDirs;
    std::vector<fs::path> folders;
  };
  // Folders are expected in order of precedence. Flatpak's are added at the end when the session
  // leaves them out; when it names them they keep their place and are not repeated, even with a
  // trailing slash.
  const Case cases[] = {
      {"a session without Flatpak's folders", "/usr/share",
       {"/h/applications", "/usr/share/applications", "/h/flatpak/exports/share/applications",
        "/var/lib/flatpak/exports/share/applications"}},
      {"a Flatpak session", "/h/flatpak/exports/share:/var/lib/flatpak/exports/share/:/usr/share",
       {"/h/applications", "/h/flatpak/exports/share/applications", "/var/lib/flatpak/exports/share/applications",
        "/usr/share/applications"}},
  };
  const char* home = std::getenv("XDG_DATA_HOME");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  // Copied before the loop, since setenv may invalidate what getenv returned; nullopt keeps an
  // unset variable apart from an empty one.
  const std::optional<std::string> savedHome = home ? std::optional<std::string>(home) : std::nullopt;
  const std::optional<std::string> savedDirs = dirs ? std::optional<std::string>(dirs) : std::nullopt;
  for (const Case& c : cases) {
    ::setenv("XDG_DATA_HOME", "/h", 1);
    ::setenv("XDG_DATA_DIRS", c.dataDirs, 1);
    std::vector<fs::path> folders;
    for (const fs::path& folder : DesktopApplications::defaultApplicationFolders())
      folders.push_back(folder.lexically_normal());
    EXPECT_EQ(folders, c.folders) << c.what;
  }
  // The environment outlives this test. The loop uses EXPECT, not ASSERT, so a failed row still
  // gets here.
  if (savedHome) ::setenv("XDG_DATA_HOME", savedHome->c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  if (savedDirs) ::setenv("XDG_DATA_DIRS", savedDirs->c_str(), 1);
  else ::unsetenv("XDG_DATA_DIRS");
}

// A pid that a client claims counts only where the process it names runs the
// program the client says it is.
TEST_F(DesktopApplicationsTest, ClaimedPidHoldsOnlyForAProcessOfTheClaimedProgram) {
  process(80, "/usr/bin/player");
  process(81, "/usr/lib/init");
  // Linux adds " (deleted)" to the link once the program's file has been removed or replaced; the
  // running process must still count as player.
  process(82, "/usr/bin/player (deleted)");
  // Whose executable cannot be read: its command name, cut to 15 bytes.
  fs::create_directories(root / "proc/83");
  std::ofstream(root / "proc/83/comm") << "a-long-program-\n";
  struct Case {
    pid_t pid;
    const char* binary;
    bool holds;
  };
  // Process 83 matches because "a-long-program-name" cut to 15 bytes is "a-long-program-". Pid 84
  // does not exist, and neither pid 0 nor an empty program name may hold.
  const Case cases[] = {{80, "player", true},  {81, "player", false},
                        {82, "player", true},  {83, "a-long-program-name", true},
                        {83, "player", false}, {84, "player", false},
                        {0, "player", false},  {80, "", false}};
  for (const Case& c : cases)
    EXPECT_EQ(claimedPidHolds(c.pid, c.binary, root / "proc"), c.holds) << c.pid << " " << c.binary;
}

}  // namespace
}  // namespace tandel

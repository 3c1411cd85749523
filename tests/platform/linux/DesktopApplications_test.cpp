#include "platform/linux/DesktopApplications.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace tandel {
namespace {

namespace fs = std::filesystem;

// A made-up /proc and two folders of desktop entries, the first taking precedence.
class DesktopApplicationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("tandel-desktop-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "proc");
    fs::create_directories(root / "user");
    fs::create_directories(root / "system");
  }
  void TearDown() override { fs::remove_all(root); }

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
    std::ofstream(dir / "stat") << pid << " (" << fs::path(exe).filename().string() << ") S " << parent
                                << " 1 1 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 " << started
                                << " 0 0\n";
    std::ofstream(dir / "cgroup") << "0::" << cgroup << "\n";
    std::string cmdline = exe;
    cmdline.push_back('\0');
    std::ofstream(dir / "cmdline", std::ios::binary) << cmdline;
    fs::create_symlink(exe, dir / "exe");
  }
  void flatpak(pid_t pid, const std::string& id) {
    const fs::path dir = root / "proc" / std::to_string(pid) / "root";
    fs::create_directories(dir);
    std::ofstream(dir / ".flatpak-info") << "[Application]\nname=" << id << "\nruntime=runtime/x\n";
  }
  void entry(const std::string& folder, const std::string& file, const std::string& body) {
    const fs::path path = root / folder / file;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "[Desktop Entry]\nType=Application\n" << body;
  }

  fs::path root;
};

TEST_F(DesktopApplicationsTest, FindsTheApplicationOfAProcess) {
  entry("system", "org.example.Player.desktop", "Name=Player\nName[de]=Spieler\nExec=player %U\n");
  entry("system", "firefox-esr.desktop", "Name=Firefox ESR\nExec=/usr/lib/firefox-esr/firefox-esr %u\n");
  entry("system", "org.example.Flat.desktop", "Name=Flat\nExec=flatpak run org.example.Flat\n");
  entry("system", "org.example.Term.desktop", "Name=Terminal\nExec=term\n");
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
  process(20, "/usr/bin/term");
  for (const Case& c : cases) process(c.pid, c.exe, c.parent, c.cgroup);
  process(30, "/app/bin/flat-bin");
  flatpak(30, "org.example.Flat");

  DesktopApplications apps(options());
  for (const Case& c : cases) EXPECT_EQ(apps.applicationID(c.pid), c.id) << c.what;
  EXPECT_EQ(apps.applicationID(30), "org.example.Flat") << "Flatpak's own word";

  const std::optional<RunningApplication> player = apps.withPid(10);
  ASSERT_TRUE(player);
  EXPECT_EQ(player->bundleIdentifier, "org.example.Player");
  EXPECT_EQ(player->localizedName, "Player");
  EXPECT_EQ(player->activationPolicy, 0);
  EXPECT_EQ(player->launchTime, 1000);
}

TEST_F(DesktopApplicationsTest, AllListsEachApplicationOnceAndOnlyThisUsersProcesses) {
  entry("system", "org.example.Player.desktop", "Name=Player\nExec=player\n");
  entry("system", "org.example.Helper.desktop", "Name=Helper\nExec=helper\nNoDisplay=true\n");
  entry("system", "org.example.Gone.desktop", "Name=Gone\nExec=gone\n");
  entry("user", "org.example.Gone.desktop", "Hidden=true\n");  // the user deleted it
  process(40, "/usr/bin/player");
  process(41, "/usr/bin/player", 40);  // a second process of the same application
  process(42, "/usr/bin/helper");
  process(43, "/usr/bin/gone");

  DesktopApplications apps(options());
  const std::vector<RunningApplication> all = apps.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].pid, 40);
  EXPECT_EQ(all[0].bundleIdentifier, "org.example.Player");
  EXPECT_EQ(all[0].activationPolicy, 0);
  EXPECT_EQ(all[1].bundleIdentifier, "org.example.Helper");
  EXPECT_EQ(all[1].activationPolicy, 1) << "NoDisplay: not a regular application";
  EXPECT_FALSE(apps.applicationID(43)) << "a hidden entry hides the one below it";

  DesktopApplications::Options other = options();
  other.uid = ::getuid() + 1;
  EXPECT_TRUE(DesktopApplications(other).all().empty());
}

TEST_F(DesktopApplicationsTest, ProgramRunByManyEntriesGoesToThePlainOne) {
  entry("system", "browser-app-mail.desktop", "Name=Mail\nExec=browser --app-id=mail\n");
  entry("system", "browser.desktop", "Name=Browser\nExec=browser %U\n");
  entry("system", "browser-settings.desktop", "Name=Browser settings\nExec=browser\nNoDisplay=true\n");
  process(50, "/usr/bin/browser");
  DesktopApplications apps(options());
  EXPECT_EQ(apps.applicationID(50), "browser");
}

TEST_F(DesktopApplicationsTest, FollowsChangedEntriesAndReusedPids) {
  process(60, "/usr/bin/player", 1, "/", 1000);
  DesktopApplications apps(options());
  EXPECT_FALSE(apps.applicationID(60));

  entry("user", "org.example.Player.desktop", "Name=Player\nExec=player\n");
  fs::last_write_time(root / "user", fs::last_write_time(root / "user") + std::chrono::seconds(2));
  EXPECT_EQ(apps.applicationID(60), "org.example.Player");

  // The pid is taken by another program (a folder of its own, as /proc makes).
  process(61, "/usr/bin/other", 1, "/", 2000);
  fs::remove_all(root / "proc" / "60");
  fs::rename(root / "proc" / "61", root / "proc" / "60");
  EXPECT_FALSE(apps.applicationID(60));
}

TEST_F(DesktopApplicationsTest, ProcessOfNoApplicationTakesTheFallbackName) {
  process(70, "/usr/bin/unknown");
  DesktopApplications apps(options());
  EXPECT_FALSE(apps.withPid(70));
  apps.setFallbackName([](pid_t pid) -> std::optional<std::string> {
    if (pid == 70) return "Client name";
    return std::nullopt;
  });
  const std::optional<RunningApplication> app = apps.withPid(70);
  ASSERT_TRUE(app);
  EXPECT_FALSE(app->bundleIdentifier);
  EXPECT_EQ(app->localizedName, "Client name");
  EXPECT_NE(app->activationPolicy, 0);
  EXPECT_FALSE(apps.withPid(71));
}

}  // namespace
}  // namespace tandel

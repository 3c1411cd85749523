#include "platform/linux/LinuxProcessApplications.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tandel {
namespace {

namespace fs = std::filesystem;

// `sleep 60`, ended when it goes.
struct Sleeper {
  pid_t pid = -1;
  Sleeper() {
    const char* argv[] = {"sleep", "60", nullptr};
    if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
  }
  ~Sleeper() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Real processes of one program that a private desktop entry names, as a browser's
// network and audio processes are of one executable.
TEST(LinuxProcessApplicationsTest, ProcessesOfOneProgramBelongToItsApplication) {
  const fs::path folder = fs::temp_directory_path() / ("tandel-process-apps-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::ofstream(folder / "org.example.Sleeper.desktop")
      << "[Desktop Entry]\nType=Application\nName=Sleeper\nExec=sleep 60\n";
  DesktopApplications::Options options;
  options.applicationFolders = {folder};
  LinuxProcessApplications applications(options);

  {
    Sleeper sleepers[2];
    for (const Sleeper& sleeper : sleepers) {
      ASSERT_GT(sleeper.pid, 0) << "sleep did not start";
      EXPECT_EQ(applications.applicationOf(sleeper.pid), "org.example.Sleeper");
    }
  }
  // This test's program has no entry; 0 is the pid of a page not found.
  EXPECT_EQ(applications.applicationOf(::getpid()), std::nullopt);
  EXPECT_EQ(applications.applicationOf(0), std::nullopt);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tandel

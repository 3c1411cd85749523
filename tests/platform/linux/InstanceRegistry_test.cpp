/*
 * Checks how running copies of the program find each other. The first tests drive InstanceRegistry
 * in a temporary directory, where a copy is a file named by its pid, inside a folder named by the
 * application's ID. The SingleInstance tests start the real program twice in a private environment
 * and watch exit statuses, standard error, the registration file and the start-up lock.
 */
#include "platform/linux/InstanceRegistry.h"
#include "platform/linux/ProcessStartTime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "HostProgram.h"
#include "app/HostController.h"
#include "platform/linux/LinuxRunningApplications.h"

namespace tandel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns an empty directory; the tag keeps the tests of one process apart. The caller removes it
// at the end.
fs::path freshDir(const std::string& tag) {
  auto dir = fs::temp_directory_path() / ("tandel-reg-" + std::to_string(::getpid()) + "-" + tag);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(InstanceRegistry, RegisteredCopyIsListedAndItsFileRemovedAtExit) {
  auto base = freshDir("self");
  fs::path file = base / "com.tandel.host" / std::to_string(::getpid());
  {
    // The inner scope ends the registry's life before the check that the file has gone: its
    // destructor is what removes it.
    InstanceRegistry registry(base);
    ASSERT_TRUE(registry.registerSelf("com.tandel.host"));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::status(base / "com.tandel.host").permissions() & fs::perms::all, fs::perms::owner_all);
    auto copies = registry.copies("com.tandel.host");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].pid, ::getpid());
    EXPECT_FALSE(copies[0].terminated);
    EXPECT_EQ(copies[0].launchTime, registry.self().launchTime);
    EXPECT_TRUE(registry.copies("local.tandel.helper").empty());
    // An ID that climbs out of the base directory must list nothing.
    EXPECT_TRUE(registry.copies("../com.tandel.host").empty());
  }
  EXPECT_FALSE(fs::exists(file));
  fs::remove_all(base);
}

TEST(InstanceRegistry, StaleFilesCountAsTerminatedAndAreRemoved) {
  auto base = freshDir("stale");
  fs::create_directories(base / "com.tandel.host");
  // A process that has ended.
  pid_t gone = fork();
  // _exit leaves without running the exit handlers or flushing the output buffers that the child
  // copied from the test.
  if (gone == 0) _exit(0);
  // Until it is waited for, an ended child keeps its pid and its /proc folder, and might not look
  // gone.
  waitpid(gone, nullptr, 0);
  std::ofstream(base / "com.tandel.host" / std::to_string(gone)) << "123 5\n";
  // A live pid whose start time is not the one recorded: the pid was reused.
  pid_t parent = ::getppid();
  auto start = processStartTime(parent);
  ASSERT_TRUE(start);
  // The first number in the file is the start time. With a real one of 5000 this records 5001, so
  // the pid lives but the copy does not.
  std::ofstream(base / "com.tandel.host" / std::to_string(parent)) << (*start + 1) << " 5\n";
  // Not ours at all.
  std::ofstream(base / "com.tandel.host" / "notes.txt") << "x";

  InstanceRegistry registry(base);
  auto copies = registry.copies("com.tandel.host");
  // Two, not three: notes.txt is not named by a pid. The same call reports the stale copies as
  // terminated and deletes their files.
  ASSERT_EQ(copies.size(), 2u);
  for (const auto& c : copies) EXPECT_TRUE(c.terminated) << c.pid;
  EXPECT_FALSE(fs::exists(base / "com.tandel.host" / std::to_string(gone)));
  EXPECT_FALSE(fs::exists(base / "com.tandel.host" / std::to_string(parent)));
  fs::remove_all(base);
}

TEST(InstanceRegistry, PrivateDirectoryIsRefusedWhenNotOursOrNotADirectory) {
  auto base = freshDir("private");
  std::string reason;
  // The directory does not exist yet, so this call has to create it.
  EXPECT_TRUE(InstanceRegistry::privateDirectory(base / "mine", &reason)) << reason;
  fs::create_symlink(base / "mine", base / "link");
  // Refused although the link leads to the directory just accepted.
  EXPECT_FALSE(InstanceRegistry::privateDirectory(base / "link", &reason));
  // Giving a directory to another user takes root, so other users skip this part.
  if (::getuid() == 0) {
    fs::create_directory(base / "theirs");
    ASSERT_EQ(::chown((base / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(InstanceRegistry::privateDirectory(base / "theirs", &reason));
    EXPECT_NE(reason.find("another user"), std::string::npos) << reason;
  }
  fs::remove_all(base);
}

// Takes and gives back the copies' start-up lock; false if it stays held for `timeout`.
bool startUpLockFree(const fs::path& lock, std::chrono::milliseconds timeout) {
  // Opened without O_CREAT: a lock file that does not exist gives false rather than a fresh lock
  // that nobody holds.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  auto end = std::chrono::steady_clock::now() + timeout;
  bool taken = false;
  // The lock is tried before the clock is read, so even a zero timeout gets one attempt. Closing
  // the descriptor gives the lock back.
  while (!(taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  ::close(fd);
  return taken;
}

// The real program, started as a user would, in a private environment.
struct Program : test::HostProgram {
  Program(const fs::path& runtime, const fs::path& config) : HostProgram(privateEnvironment(runtime, config)) {}
};

TEST(SingleInstance, SecondCopyQuitsWithStatusZeroAndTheFirstKeepsRunning) {
  auto dir = freshDir("program");
  fs::create_directories(dir / "run");
  ::chmod((dir / "run").c_str(), 0700);
  Program first(dir / "run", dir / "config");
  fs::path registered = dir / "run" / "tandel" / "com.tandel.host" / std::to_string(first.pid());
  // Waits up to 5 s (500 times 10 ms) for the first copy to register, so that the next one started
  // really is the second.
  for (int i = 0; i < 500 && !fs::exists(registered); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(registered));

  Program second(dir / "run", dir / "config");
  EXPECT_EQ(second.waitExit(20s), 0);
  // Read after the exit, when everything the copy wrote is in the pipe.
  EXPECT_NE(second.stderrText().find("Tandel Host: already running; this copy is quitting"), std::string::npos);
  EXPECT_TRUE(first.running());
  EXPECT_EQ(first.stderrText().find("already running"), std::string::npos);

  ::kill(first.pid(), SIGTERM);
  // Status 0 means the program handled SIGTERM; dying from it would give 128 + 15 = 143. The
  // registration file must be gone as well.
  EXPECT_EQ(first.waitExit(20s), 0);
  EXPECT_FALSE(fs::exists(registered));
  fs::remove_all(dir);
}

TEST(SingleInstance, OfTwoCopiesStartedAtOnceExactlyOneSurvives) {
  auto dir = freshDir("race");
  for (int round = 0; round < 4; ++round) {
    // A runtime folder of its own for each round: the survivor is killed by HostProgram's
    // destructor, so it may leave its registration behind.
    fs::path runtime = dir / ("run" + std::to_string(round));
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    Program a(runtime, dir / "config");
    Program b(runtime, dir / "config");
    // The one that quits does so right after start-up.
    int quitting = 0;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (quitting == 0 && std::chrono::steady_clock::now() < end) {
      quitting = int(!a.running()) + int(!b.running());
      std::this_thread::sleep_for(10ms);
    }
    // The survivor lets go of the start-up lock once it has looked at the other copy
    // and stays; a copy that quits holds it until it has gone. Once the lock is ours,
    // both copies have decided.
    EXPECT_TRUE(startUpLockFree(runtime / "tandel" / "com.tandel.host" / ".lock", 20s)) << "round " << round;
    // The loop above also ends when both copies have quit or when time runs out; this is the check
    // that tells those outcomes from the right one.
    EXPECT_EQ(int(a.running()) + int(b.running()), 1) << "round " << round;
    Program& quit = a.running() ? b : a;
    EXPECT_EQ(quit.waitExit(0ms), 0);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tandel

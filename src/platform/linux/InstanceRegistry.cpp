/*
 * Keeps one small file per running process under a folder for each bundle identifier, so that
 * copies of the program can find one another through the file system. registerSelf() takes the
 * folder's lock and puts this process's file in place; copies() then reads the folder back and
 * checks each file against the live process table. The lock stays held between the two until
 * releaseStartUpLock() or the destructor closes its descriptor, so a caller must look at the
 * others before releasing it.
 */
#include "platform/linux/InstanceRegistry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/SystemLog.h"
#include "platform/linux/ProcessStartTime.h"

namespace tandel {
namespace fs = std::filesystem;

namespace {

// Boot time rather than wall-clock time: setting the system clock does not reorder copies, and
// time spent suspended still counts. The values compare only within one boot.
std::int64_t nowNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool ensurePrivateDirectory(const fs::path& dir, std::string* reason) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (reason) *reason = "cannot create " + dir.string() + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // An existing path passes mkdir's EEXIST, so its kind and owner are checked here. lstat does not
  // follow a symbolic link, so a link to a directory is refused too.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (reason) *reason = dir.string() + " is not a directory";
    return false;
  }
  if (st.st_uid != ::getuid()) {
    if (reason) *reason = dir.string() + " belongs to another user";
    return false;
  }
  // Only group and other bits trigger the chmod: 0755 & 077 is 055, so that folder becomes 0700,
  // while 0700 gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    if (reason) *reason = "cannot make " + dir.string() + " private";
    return false;
  }
  return true;
}

// The name becomes a single path component below the base, so anything that would lead to another
// level is refused.
bool validName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

bool InstanceRegistry::privateDirectory(const fs::path& dir, std::string* reason) {
  return ensurePrivateDirectory(dir, reason);
}

InstanceRegistry::InstanceRegistry(fs::path base) : base_(std::move(base)) {}

InstanceRegistry::~InstanceRegistry() {
  if (ownFile_) ::unlink(ownFile_->c_str());
  releaseStartUpLock();
}

void InstanceRegistry::releaseStartUpLock() {
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
}

std::optional<fs::path> InstanceRegistry::defaultBase(std::string* reason) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') {
    fs::path dir = fs::path(runtime) / "tandel";
    if (ensurePrivateDirectory(dir, reason)) return dir;
    return std::nullopt;
  }
  fs::path dir = "/tmp/tandel-" + std::to_string(::getuid());
  if (ensurePrivateDirectory(dir, reason)) return dir;
  return std::nullopt;
}

fs::path InstanceRegistry::folder(const std::string& bundleIdentifier) const { return base_ / bundleIdentifier; }

bool InstanceRegistry::registerSelf(const std::string& bundleIdentifier) {
  if (!validName(bundleIdentifier)) return false;
  std::string reason;
  fs::path dir = folder(bundleIdentifier);
  if (!ensurePrivateDirectory(dir, &reason)) {
    SystemLog::write("Tandel Host: cannot register this copy: " + reason);
    return false;
  }
  if (lockFd_ < 0) {
    const fs::path lock = dir / ".lock";
    lockFd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    while (lockFd_ >= 0 && ::flock(lockFd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (lockFd_ < 0) SystemLog::write("Tandel Host: cannot lock " + lock.string() + ": " + std::strerror(errno));
  }
  pid_t pid = ::getpid();
  auto start = processStartTime(pid);
  // Read after the wait for the lock, so copies that queue for it get times in the order they
  // obtained it, not the order they were started.
  registeredAt_ = nowNanoseconds();
  std::string content = std::to_string(start.value_or(0)) + " " + std::to_string(registeredAt_) + "\n";
  fs::path file = dir / std::to_string(pid);
  // copies() takes no lock, so the file appears under its pid only by rename, already complete.
  // The leading dot keeps the temporary name out of copies()' digits-only filter.
  fs::path tmp = dir / ("." + std::to_string(pid) + ".tmp");
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << content;
    out.flush();
    if (!out) {
      SystemLog::write("Tandel Host: cannot register this copy in " + dir.string());
      return false;
    }
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    SystemLog::write("Tandel Host: cannot register this copy in " + dir.string());
    return false;
  }
  ownFile_ = file;
  return true;
}

RunningApplication InstanceRegistry::self() const {
  RunningApplication app;
  app.pid = ::getpid();
  if (ownFile_) app.launchTime = registeredAt_;
  return app;
}

std::vector<RunningApplication> InstanceRegistry::copies(const std::string& bundleIdentifier) const {
  std::vector<RunningApplication> out;
  if (!validName(bundleIdentifier)) return out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder(bundleIdentifier), ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are pids; this passes over ".lock" and the temporary files.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = 0;
    try {
      pid = static_cast<pid_t>(std::stol(name));
    } catch (const std::exception&) {
      // A run of digits too long for a long makes stol throw; such a file is skipped and left in
      // place.
      continue;
    }
    std::ifstream in(entry.path());
    std::uint64_t start = 0;
    std::int64_t registered = 0;
    bool readable = static_cast<bool>(in >> start >> registered);
    RunningApplication app;
    app.pid = pid;
    app.bundleIdentifier = bundleIdentifier;
    auto actual = processStartTime(pid);
    // If the file says 5000 and the process now holding that pid started at 9000, the registered
    // copy is gone.
    if (!readable || !actual || *actual != start) {
      // The process ended, or its pid now belongs to another process.
      app.terminated = true;
      fs::remove(entry.path(), ec);
    } else {
      app.launchTime = registered;
    }
    out.push_back(std::move(app));
  }
  return out;
}

}  // namespace tandel

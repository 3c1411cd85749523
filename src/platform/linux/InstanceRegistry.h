#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/RunningApplications.h"

namespace tandel {

// The running copies of the program: one file per copy in
// $XDG_RUNTIME_DIR/tandel/<bundle id>/<pid> (or /tmp/tandel-<uid>/<bundle id>/ when
// $XDG_RUNTIME_DIR is unset). A file holds the process's start time from
// /proc/<pid>/stat, which tells a live copy from a stale file whose pid was reused
// or whose process was killed, and the time the copy registered, which orders the
// copies. Registering takes an exclusive lock on the folder's ".lock" file, held
// until releaseStartUpLock(): a copy registers and looks at the others while no
// other copy can, so of two copies started at the same moment the second sees the
// first, and exactly one of them survives.
class InstanceRegistry {
 public:
  // `base` is the directory that holds one folder per bundle identifier.
  explicit InstanceRegistry(std::filesystem::path base);
  ~InstanceRegistry();  // removes this copy's file

  // The default base directory, created with mode 0700 where needed. Absent (with a
  // reason) when it cannot be made safe, e.g. /tmp/tandel-<uid> owned by another user.
  static std::optional<std::filesystem::path> defaultBase(std::string* reason = nullptr);

  // Waits for the start-up lock of `bundleIdentifier`, then writes this process's
  // file. Returns false with a log line when it cannot.
  bool registerSelf(const std::string& bundleIdentifier);
  // Lets the next copy register: call once this copy has looked at the others.
  // The lock also goes when the process ends.
  void releaseStartUpLock();

  // This process: its pid and its registration time.
  RunningApplication self() const;
  // The copies registered under `bundleIdentifier`; stale files are removed and
  // their copies reported as terminated.
  std::vector<RunningApplication> copies(const std::string& bundleIdentifier) const;

  // Makes `dir` a directory of this user's with mode 0700, creating it if missing;
  // false (with a reason) when it is not a real directory or belongs to another user.
  static bool privateDirectory(const std::filesystem::path& dir, std::string* reason = nullptr);


 private:
  std::filesystem::path folder(const std::string& bundleIdentifier) const;

  std::filesystem::path base_;
  std::optional<std::filesystem::path> ownFile_;
  std::int64_t registeredAt_ = 0;
  int lockFd_ = -1;
};

}  // namespace tandel

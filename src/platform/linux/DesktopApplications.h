#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/RunningApplications.h"

namespace tandel {

// The desktop applications that this user's processes belong to, from the
// desktop's own facts. The desktop application ID of a process is, in this order:
// - Flatpak's: the "name" of the [Application] group of its /.flatpak-info;
// - its systemd scope's or service's (app[-<launcher>]-<ID>-<random>.scope,
//   app[-<launcher>]-<ID>[@<random>].service in /proc/<pid>/cgroup), trusted only
//   when that ID's desktop entry names the process's executable or an ancestor's,
//   since a program started from a terminal or a launcher sits in that program's
//   scope;
// - the desktop entry whose Exec or TryExec names its executable.
// An application is regular (activation policy 0) when its entry is shown (no
// NoDisplay=true), and is named by the entry's Name.
//
// Desktop entries come from the "applications" folders of $XDG_DATA_HOME and
// $XDG_DATA_DIRS, read again when one of the folders changes. Not thread-safe:
// used on one thread (the main thread).
class DesktopApplications {
 public:
  struct Options {
    std::filesystem::path proc = "/proc";
    // Folders of desktop entries, the first taking precedence; empty: the
    // default folders.
    std::vector<std::filesystem::path> applicationFolders;
    // Whose processes are looked at; by default this user's.
    std::optional<uid_t> uid;
  };

  DesktopApplications();
  explicit DesktopApplications(Options options);

  // $XDG_DATA_HOME/applications (default ~/.local/share), then each of
  // $XDG_DATA_DIRS (default /usr/local/share:/usr/share) + /applications.
  static std::vector<std::filesystem::path> defaultApplicationFolders();

  // The desktop application ID of a process, if it has one.
  std::optional<std::string> applicationID(pid_t pid);

  // The desktop applications that have a process of this user: one record per
  // application, for its first process.
  std::vector<RunningApplication> all();

  // The application a process belongs to. A process of no desktop application is
  // a background one named by the fallback name, if there is one.
  std::optional<RunningApplication> withPid(pid_t pid);

  // Names a process that has no desktop application (for example by the name its
  // sound-server client gives).
  void setFallbackName(std::function<std::optional<std::string>(pid_t)> name) {
    fallbackName_ = std::move(name);
  }

 private:
  struct Entry {
    std::string name;
    std::vector<std::string> programs;  // base names of Exec's and TryExec's programs
    bool shown = true;
  };
  // What was found for a pid, and the identity of its /proc folder then.
  struct Known {
    std::uint64_t inode = 0;
    std::int64_t changed = 0;
    std::optional<std::string> id;
  };

  void refreshEntries();
  std::optional<std::string> resolve(pid_t pid);
  std::optional<std::string> fromFlatpak(pid_t pid) const;
  std::optional<std::string> fromScope(pid_t pid) const;
  std::optional<std::string> fromExecutable(pid_t pid) const;
  bool entryNamesProcessOrAncestor(const Entry& entry, pid_t pid) const;
  std::vector<std::string> executableNames(pid_t pid) const;
  std::optional<std::uint64_t> startTime(pid_t pid) const;
  std::optional<pid_t> parent(pid_t pid) const;
  bool ownedByUser(pid_t pid) const;
  RunningApplication record(pid_t pid, const std::string& id) const;

  Options options_;
  uid_t uid_;
  std::function<std::optional<std::string>(pid_t)> fallbackName_;

  std::map<std::string, Entry> entries_;                        // by desktop file ID
  std::map<std::string, std::vector<std::string>> byProgram_;   // program base name -> IDs, in precedence
  std::map<std::filesystem::path, std::filesystem::file_time_type> folderTimes_;
  bool loaded_ = false;
  std::map<pid_t, Known> known_;
};

}  // namespace tandel

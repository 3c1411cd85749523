#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/DesktopIdentity.h"

namespace tandel {

// The desktop applications that this user's processes belong to, from the
// desktop's own facts. The desktop application ID of a process is, in this order:
// - its sandbox's, as the sound server learned it (PipeWire's
//   pipewire.access.portal.app_id), or Flatpak's: the "name" of the [Application]
//   group of its /.flatpak-info;
// - its systemd scope's or service's (app[-<launcher>]-<ID>-<random>.scope,
//   app[-<launcher>]-<ID>[@<random>].service in /proc/<pid>/cgroup), trusted only
//   when that ID's desktop entry names the process's executable or an ancestor's,
//   since a program started from a terminal or a launcher sits in that program's
//   scope;
// - the desktop entry whose Exec or TryExec names its executable.
// The entry says whether the user sees the application (no NoDisplay=true) and
// names it (Name).
//
// A look-up reads only that process's files (and its ancestors' for a scope), and
// the desktop entries, which are kept and read again only when one of the
// "applications" folders of $XDG_DATA_HOME and $XDG_DATA_DIRS changes. Nothing is
// kept per process: the caller learns a process's identity once. Not thread-safe:
// used on one thread (the sound server's, which asks when a client appears).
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
  // $XDG_DATA_DIRS (default /usr/local/share:/usr/share) + /applications, then the
  // entries that the user's and the system's Flatpak installations export
  // ($XDG_DATA_HOME/flatpak and /var/lib/flatpak + /exports/share/applications)
  // unless $XDG_DATA_DIRS names them already, as it does in a Flatpak session.
  static std::vector<std::filesystem::path> defaultApplicationFolders();

  // The desktop application of one of this user's processes, if it has one. A
  // sandboxed process's application ID, where the sound server vouches for it,
  // names the application by itself (`pid` may then be 0: unknown).
  std::optional<DesktopIdentity> identify(pid_t pid, const std::string& sandboxedApplicationID = {});

 private:
  struct Entry {
    std::string name;
    std::vector<std::string> programs;  // base names of Exec's and TryExec's programs
    bool shown = true;
  };
  void refreshEntries();
  std::optional<std::string> fromFlatpak(pid_t pid) const;
  std::optional<std::string> fromScope(pid_t pid) const;
  std::optional<std::string> fromExecutable(pid_t pid) const;
  bool entryNamesProcessOrAncestor(const Entry& entry, pid_t pid) const;
  std::vector<std::string> executableNames(pid_t pid) const;
  std::optional<pid_t> parent(pid_t pid) const;
  bool ownedByUser(pid_t pid) const;

  Options options_;
  uid_t uid_;

  std::map<std::string, Entry> entries_;                        // by desktop file ID
  std::map<std::string, std::vector<std::string>> byProgram_;   // program base name -> IDs, in precedence
  std::map<std::filesystem::path, std::filesystem::file_time_type> folderTimes_;
  bool loaded_ = false;
};

}  // namespace tandel

#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tandel {

// Whether a pid that a sound server's client claims for itself names a running
// process of the program the client says it is (`binary`, the base name of its
// executable): that process's executable has that base name, or, when its
// executable cannot be read, its command name is the one the kernel gives that
// program (the name cut to 15 bytes). A program in a PID namespace of its own, as
// in a sandbox, claims a pid of that namespace (often 1 or 2), which on the host
// names another process; so does a client that lies.
inline bool claimedPidHolds(pid_t pid, const std::string& binary,
                            const std::filesystem::path& proc = "/proc") {
  if (pid <= 0 || binary.empty()) return false;
  const std::filesystem::path folder = proc / std::to_string(pid);
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink(folder / "exe", error);
  if (!error) {
    std::string name = exe.filename().string();
    // A program replaced on disk while it runs.
    if (const auto deleted = name.rfind(" (deleted)"); deleted != std::string::npos && deleted > 0)
      name.resize(deleted);
    return name == binary;
  }
  std::ifstream file(folder / "comm");
  std::string comm;
  if (!std::getline(file, comm) || comm.empty()) return false;
  return comm == binary.substr(0, 15);
}

}  // namespace tandel

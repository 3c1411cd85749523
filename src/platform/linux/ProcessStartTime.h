#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tandel {

// The start time of a process in clock ticks since boot: field 22 of
// <proc>/<pid>/stat. Together with the pid it names one process for good, since a
// reused pid gets a later start time. Absent when the process is gone.
inline std::optional<std::uint64_t> processStartTime(pid_t pid,
                                                     const std::filesystem::path& proc = "/proc") {
  std::ifstream file(proc / std::to_string(pid) / "stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold blanks; the fields
  // after its closing parenthesis start with field 3.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  try {
    return std::stoull(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tandel

#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tandel::test {

// Command lines that run a program in a sandbox, as sandboxed applications run.

// In a PID namespace of its own, where it is pid 1 and sees only its own
// processes; it dies with the command.
inline std::vector<std::string> inPidNamespace(const std::vector<std::string>& argv) {
  std::vector<std::string> line = {"unshare"};
  if (::geteuid() != 0) line.insert(line.end(), {"--user", "--map-root-user"});
  line.insert(line.end(), {"--pid", "--fork", "--kill-child", "--mount-proc"});
  line.insert(line.end(), argv.begin(), argv.end());
  return line;
}

// In a sandbox made as Flatpak makes one: a PID namespace of its own (the program
// is pid 2 under the sandbox's init), a root of its own holding the host's /usr
// and /etc, the given folders (read-write) and a /.flatpak-info naming the
// application `applicationID`, written into `folder`.
inline std::vector<std::string> inFlatpakSandbox(const std::filesystem::path& folder, const std::string& applicationID,
                                                 const std::vector<std::filesystem::path>& shared,
                                                 const std::vector<std::string>& argv) {
  const std::filesystem::path info = folder / ("flatpak-info-" + applicationID);
  std::ofstream(info) << "[Application]\nname=" << applicationID << "\nruntime=runtime/org.example.Platform\n";
  std::vector<std::string> line = {"bwrap", "--unshare-pid", "--die-with-parent", "--ro-bind", "/usr", "/usr",
                                   "--ro-bind", "/etc", "/etc", "--proc", "/proc", "--dev", "/dev"};
  for (const char* link : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"})
    if (std::filesystem::is_symlink(std::filesystem::path("/") / link))
      line.insert(line.end(), {"--symlink", std::filesystem::read_symlink(std::filesystem::path("/") / link).string(),
                               std::string("/") + link});
  for (const std::filesystem::path& path : shared) line.insert(line.end(), {"--bind", path.string(), path.string()});
  // A sanitizer build's suppression files, which its runtime reads at start.
  for (const char* variable : {"TSAN_OPTIONS", "LSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* options = std::getenv(variable);
    if (!options) continue;
    const std::string text = options;
    for (std::size_t at = text.find("suppressions="); at != std::string::npos;
         at = text.find("suppressions=", at + 1)) {
      const std::size_t from = at + std::strlen("suppressions=");
      const std::string file = text.substr(from, text.find(':', from) - from);
      if (std::filesystem::exists(file)) line.insert(line.end(), {"--ro-bind", file, file});
    }
  }
  line.insert(line.end(), {"--ro-bind", info.string(), "/.flatpak-info"});
  line.insert(line.end(), argv.begin(), argv.end());
  return line;
}

}  // namespace tandel::test

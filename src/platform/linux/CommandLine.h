#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tandel {

// The program's arguments: none to run, "--help" or "--version" to print and exit
// with 0 without starting anything; anything else is a one-line usage error and
// status 2.
class CommandLine {
 public:
  static constexpr int kUsageError = 2;

  // The exit status when the program must not start (what it prints, about this
  // build, is written to `out` and `err`); nothing when it runs.
  static std::optional<int> handle(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
  static std::optional<int> handle(int argc, char** argv);

  // The texts for the program of `identifier`, and of `version` ("0" when empty)
  // and `buildNumber` (left out when empty).
  static std::string helpText(std::string_view identifier);
  static std::string versionText(std::string_view version, std::string_view buildNumber);
};

}  // namespace tandel

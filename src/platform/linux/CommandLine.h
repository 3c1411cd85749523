#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tandel {

class BundleInfo;

// The program's arguments: none to run, "--help" or "--version" to print and exit
// with 0 without starting anything; anything else is a one-line usage error and
// status 2.
class CommandLine {
 public:
  static constexpr int kUsageError = 2;

  // The exit status when the program must not start (what it prints is written to
  // `out` and `err`); nothing when it runs.
  static std::optional<int> handle(const std::vector<std::string>& args, const BundleInfo& bundle, std::ostream& out,
                                   std::ostream& err);
  static std::optional<int> handle(int argc, char** argv);

  static std::string helpText(const BundleInfo& bundle);
  static std::string versionText(const BundleInfo& bundle);
};

}  // namespace tandel

/*
 * The arguments are turned into either a printed text with an exit status or an empty result that
 * lets the program start.
 */
#include "platform/linux/CommandLine.h"

#include <algorithm>
#include <iostream>

#include "base/BuildInfo.h"

namespace tandel {

std::optional<int> CommandLine::handle(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return std::nullopt;
  // The arguments are all checked before any text is printed, so --help beside an unknown word is
  // still a usage error with status 2.
  for (const std::string& arg : args) {
    if (arg != "--help" && arg != "--version") {
      err << "tandel-host: unknown argument '" << arg << "'; try 'tandel-host --help'\n";
      return kUsageError;
    }
  }
  // Given both, --help wins and the version is not printed.
  const bool help = std::find(args.begin(), args.end(), "--help") != args.end();
  out << (help ? helpText(BuildInfo::kIdentifier) : versionText(BuildInfo::kVersion, BuildInfo::kBuildNumber));
  out.flush();
  return 0;
}

std::optional<int> CommandLine::handle(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1, since argv[0] is the program's own name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return handle(args, std::cout, std::cerr);
}

std::string CommandLine::helpText(std::string_view identifier) {
  const std::string id(identifier);
  return "Usage: tandel-host [--help | --version]\n"
         "\n"
         "Tandel Host sits in the system tray and lets Tandel host pages in your browser\n"
         "share the audio of one application, or of the whole system, after you agree in\n"
         "its own dialog. Pages connect to it on 127.0.0.1, port 47800.\n"
         "\n"
         "  --help     print this text and exit\n"
         "  --version  print the version and exit\n"
         "\n"
         "Settings: $XDG_CONFIG_HOME/" + id + ".json (~/.config/" + id + ".json).\n"
         "More in tandel-host(1).\n";
}

// Version 1.4 with build number 27 gives "tandel-host 1.4 (build 27)"; with both empty the first
// line is "tandel-host 0".
std::string CommandLine::versionText(std::string_view version, std::string_view buildNumber) {
  std::string text = "tandel-host " + std::string(version.empty() ? "0" : version);
  if (!buildNumber.empty()) text += " (build " + std::string(buildNumber) + ")";
  return text + "\nCopyright (c) 2026 Tandel. MIT licence: see /usr/share/doc/tandel-host/copyright.\n";
}

}  // namespace tandel

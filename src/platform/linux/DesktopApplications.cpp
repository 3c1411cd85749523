/*
 * Finds the desktop application behind a process by reading /proc and the installed .desktop
 * files. identify() first brings entries_ and byProgram_ up to date, then asks in turn for a
 * Flatpak ID, an application unit in the process's cgroup and an entry that runs its executable;
 * the first answer wins. An ID that the caller passes in skips those steps, and the process is
 * then not looked at. The maps are rebuilt in place without a lock, so calls to identify() must
 * not overlap.
 */
#include "platform/linux/DesktopApplications.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <sstream>

namespace tandel {

namespace {

namespace fs = std::filesystem;

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A whole small file.
std::optional<std::string> readFile(const fs::path& path) {
  // Read to the end rather than by size, because files under /proc report a size of 0.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return text;
}

// The key=value pairs of one group of a desktop-entry style file (locale
// variants such as Name[de] left out).
std::map<std::string, std::string> group(const std::string& text, const std::string& name) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  std::string line;
  bool inside = false;
  while (std::getline(lines, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[') {
      inside = line == "[" + name + "]";
      continue;
    }
    if (!inside) continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = trim(line.substr(0, equals));
    if (key.find('[') != std::string::npos) continue;
    // emplace() keeps the first value of a key that appears twice.
    values.emplace(key, trim(line.substr(equals + 1)));
  }
  return values;
}

// The arguments of an Exec value: blanks separate them, double quotes group, and
// a backslash escapes the next character.
std::vector<std::string> splitExec(const std::string& value) {
  std::vector<std::string> args;
  std::string current;
  // `any` marks that an argument has begun, so that "" counts as an empty argument while a run of
  // blanks adds none.
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      current += value[++i];
      any = true;
    } else if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) args.push_back(current);
      current.clear();
      any = false;
    } else {
      current += c;
      any = true;
    }
  }
  if (any) args.push_back(current);
  return args;
}

// Launchers whose name says nothing about the program they start.
bool isLauncher(const std::string& program) {
  // If these counted as programs, one entry started through a shell would claim every process that
  // is a shell.
  static const std::set<std::string> launchers = {"sh", "bash", "dash", "zsh", "env", "flatpak"};
  return launchers.count(program) > 0;
}

// The program an Exec value runs (past "env" and its settings), and how many
// arguments it passes besides field codes.
std::optional<std::string> execProgram(const std::string& value, std::size_t* arguments = nullptr) {
  // For env -u LANG FOO=1 /usr/bin/player --new %U the loop passes -u with LANG, then FOO=1, and
  // stops at the path: the result is player with 1 argument, as %U is a field code.
  const std::vector<std::string> args = splitExec(value);
  std::size_t i = 0;
  if (i < args.size() && baseName(args[i]) == "env") {
    ++i;
    while (i < args.size() && (args[i].find('=') != std::string::npos || args[i].rfind('-', 0) == 0)) {
      if (args[i] == "-u" || args[i] == "--unset") ++i;  // takes a name
      ++i;
    }
  }
  if (i >= args.size()) return std::nullopt;
  if (arguments) {
    *arguments = 0;
    for (std::size_t j = i + 1; j < args.size(); ++j)
      if (!(args[j].size() == 2 && args[j][0] == '%')) ++*arguments;
  }
  return baseName(args[i]);
}

// systemd's unit-name escapes: \xNN stands for one byte.
std::string unescapeUnit(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The digits are checked first because std::stoi throws on text that is not a number. An
    // incomplete escape is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += char(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The application IDs that an app-…scope or app-…service unit may name: with and
// without a launcher word in front.
std::vector<std::string> unitCandidates(const std::string& unit) {
  if (unit.rfind("app-", 0) != 0) return {};
  std::string rest = unit.substr(4);
  if (rest.size() > 6 && rest.compare(rest.size() - 6, 6, ".scope") == 0) {
    rest.resize(rest.size() - 6);
    const auto dash = rest.rfind('-');
    if (dash == std::string::npos) return {};
    rest.resize(dash);  // the random part
  } else if (rest.size() > 8 && rest.compare(rest.size() - 8, 8, ".service") == 0) {
    rest.resize(rest.size() - 8);
    if (const auto at = rest.rfind('@'); at != std::string::npos) rest.resize(at);
  } else {
    return {};
  }
  if (rest.empty()) return {};
  // Unescaped only after the cuts: a dash inside an ID is written \x2d in the unit name, and must
  // not be taken for a separator.
  std::vector<std::string> candidates = {unescapeUnit(rest)};
  if (const auto dash = rest.find('-'); dash != std::string::npos && dash + 1 < rest.size())
    candidates.push_back(unescapeUnit(rest.substr(dash + 1)));
  return candidates;
}

}  // namespace

DesktopApplications::DesktopApplications() : DesktopApplications(Options{}) {}

DesktopApplications::DesktopApplications(Options options)
    : options_(std::move(options)), uid_(options_.uid.value_or(::getuid())) {
  if (options_.applicationFolders.empty()) options_.applicationFolders = defaultApplicationFolders();
}

// The order is the precedence: refreshEntries() lets the first folder that holds an ID win, so the
// user's own folder comes first and the Flatpak exports that the environment does not name come
// last.
std::vector<fs::path> DesktopApplications::defaultApplicationFolders() {
  std::vector<fs::path> folders;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::optional<fs::path> userData;
  if (dataHome && *dataHome) userData = fs::path(dataHome);
  else if (home && *home) userData = fs::path(home) / ".local/share";
  if (userData) folders.push_back(*userData / "applications");
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  std::istringstream dirs(dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty()) folders.push_back(fs::path(dir) / "applications");
  // Flatpak's exports, for a session whose data folders do not name them.
  std::vector<fs::path> exports;
  if (userData) exports.push_back(*userData / "flatpak/exports/share/applications");
  exports.push_back("/var/lib/flatpak/exports/share/applications");
  for (const fs::path& folder : exports) {
    // Compared in normal form, so that a doubled slash in the variable does not list a folder
    // twice.
    const bool named = std::any_of(folders.begin(), folders.end(), [&folder](const fs::path& f) {
      return f.lexically_normal() == folder.lexically_normal();
    });
    if (!named) folders.push_back(folder);
  }
  return folders;
}

// --- desktop entries ------------------------------------------------------------

void DesktopApplications::refreshEntries() {
  // Adding, removing or renaming a file changes its folder's time, so comparing folder times
  // spares reading every entry on each call.
  if (loaded_) {
    bool changed = false;
    for (const auto& [folder, time] : folderTimes_) {
      std::error_code error;
      const auto now = fs::last_write_time(folder, error);
      // A folder that is missing is recorded with the minimum time, so its later creation shows as
      // a change.
      if ((error ? fs::file_time_type::min() : now) != time) {
        changed = true;
        break;
      }
    }
    if (!changed) return;
  }
  loaded_ = true;
  entries_.clear();
  byProgram_.clear();
  folderTimes_.clear();

  std::set<std::string> seen;  // IDs taken by a folder of higher precedence
  std::map<std::string, std::vector<std::pair<std::size_t, std::string>>> candidates;
  for (const fs::path& top : options_.applicationFolders) {
    std::error_code error;
    const auto topTime = fs::last_write_time(top, error);
    folderTimes_[top] = error ? fs::file_time_type::min() : topTime;
    if (error) continue;
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      std::error_code e;
      if (it->is_directory(e)) {
        // Subfolders are watched too, since a new file in one leaves the time of the top folder as
        // it was.
        folderTimes_[it->path()] = fs::last_write_time(it->path(), e);
      } else if (it->path().extension() == ".desktop") {
        files.push_back(it->path());
      }
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      std::string id = fs::relative(file, top, error).replace_extension().string();
      std::replace(id.begin(), id.end(), '/', '-');
      // The ID is taken before the file is read, which is how a hidden or unreadable entry still
      // blocks those with its ID in later folders.
      if (!seen.insert(id).second) continue;
      const std::optional<std::string> text = readFile(file);
      if (!text) continue;
      const auto values = group(*text, "Desktop Entry");
      auto value = [&](const char* key) {
        const auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
      };
      // A hidden entry is a deleted one, and hides the ones below it.
      if (value("Hidden") == "true" || value("Type") != "Application") continue;
      Entry entry;
      entry.name = value("Name");
      entry.shown = value("NoDisplay") != "true";
      std::size_t arguments = 0;
      if (auto program = execProgram(value("Exec"), &arguments); program && !isLauncher(*program))
        entry.programs.push_back(*program);
      if (auto program = execProgram(value("TryExec")); program && !isLauncher(*program) &&
                                                         std::find(entry.programs.begin(), entry.programs.end(),
                                                                   *program) == entry.programs.end())
        entry.programs.push_back(*program);
      // Among entries that run one program, a shown one with the fewest arguments
      // is the program itself rather than a shortcut into it.
      const std::size_t rank = (entry.shown ? 0 : 1000) + arguments;
      // A shown entry with 2 arguments ranks 2 and one that is not shown with none ranks 1000, so
      // the shown one comes first.
      for (const std::string& program : entry.programs) candidates[program].emplace_back(rank, id);
      entries_.emplace(id, std::move(entry));
    }
  }
  for (auto& [program, list] : candidates) {
    // Stable, so that equal ranks stay in folder precedence and then path order.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [rank, id] : list) byProgram_[program].push_back(id);
  }
}

// --- processes ------------------------------------------------------------------

std::optional<pid_t> DesktopApplications::parent(pid_t pid) const {
  const std::optional<std::string> stat = readFile(options_.proc / std::to_string(pid) / "stat");
  if (!stat) return std::nullopt;
  // The command name in parentheses may itself hold blanks and parentheses. In 42 (my (x) app) S 7
  // the text after the last one is S 7, so the parent is 7.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string state;
  long ppid = 0;
  if (!(fields >> state >> ppid) || ppid <= 0) return std::nullopt;
  return pid_t(ppid);
}

bool DesktopApplications::ownedByUser(pid_t pid) const {
  struct stat info;
  if (::stat((options_.proc / std::to_string(pid)).c_str(), &info) != 0) return false;
  return info.st_uid == uid_;
}

// The name of the executable file comes first, then the one the process was started under if it
// differs; fromExecutable() tries them in this order.
std::vector<std::string> DesktopApplications::executableNames(pid_t pid) const {
  std::vector<std::string> names;
  std::error_code error;
  const fs::path exe = fs::read_symlink(options_.proc / std::to_string(pid) / "exe", error);
  if (!error) {
    std::string name = baseName(exe.string());
    // A program replaced on disk while it runs.
    if (const auto deleted = name.find(" (deleted)"); deleted != std::string::npos) name.resize(deleted);
    names.push_back(name);
  }
  if (const auto cmdline = readFile(options_.proc / std::to_string(pid) / "cmdline"); cmdline && !cmdline->empty()) {
    // Arguments in cmdline are separated by zero bytes, so c_str() ends at the first one and
    // leaves argv[0].
    const std::string argv0 = baseName(std::string(cmdline->c_str()));
    if (!argv0.empty() && std::find(names.begin(), names.end(), argv0) == names.end()) names.push_back(argv0);
  }
  return names;
}

// Tells whether the process or one it descends from runs a program of the entry. With a helper 300
// whose parent 200 runs player, an entry for player matches on the second pass.
bool DesktopApplications::entryNamesProcessOrAncestor(const Entry& entry, pid_t pid) const {
  std::optional<pid_t> current = pid;
  // Stops before process 1, and after 32 processes at the latest, so that processes changing
  // during the walk cannot keep it going.
  for (int hops = 0; current && *current > 1 && hops < 32; ++hops) {
    // The first process was checked by identify(); an ancestor of another user ends the search.
    if (hops > 0 && !ownedByUser(*current)) return false;
    for (const std::string& name : executableNames(*current))
      if (std::find(entry.programs.begin(), entry.programs.end(), name) != entry.programs.end()) return true;
    current = parent(*current);
  }
  return false;
}

std::optional<std::string> DesktopApplications::fromFlatpak(pid_t pid) const {
  // Looks through the process's own root folder, where a Flatpak sandbox has this file at its top.
  const std::optional<std::string> info = readFile(options_.proc / std::to_string(pid) / "root/.flatpak-info");
  if (!info) return std::nullopt;
  const auto values = group(*info, "Application");
  const auto name = values.find("name");
  if (name == values.end() || name->second.empty()) return std::nullopt;
  return name->second;
}

std::optional<std::string> DesktopApplications::fromScope(pid_t pid) const {
  const std::optional<std::string> cgroup = readFile(options_.proc / std::to_string(pid) / "cgroup");
  if (!cgroup) return std::nullopt;
  std::istringstream lines(*cgroup);
  std::string line;
  while (std::getline(lines, line)) {
    // hierarchy-ID:controllers:path
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::vector<std::string> units;
    std::istringstream path(line.substr(second + 1));
    std::string unit;
    while (std::getline(path, unit, '/'))
      if (!unit.empty()) units.push_back(unit);
    // The innermost application unit.
    for (auto it = units.rbegin(); it != units.rend(); ++it) {
      const std::vector<std::string> candidates = unitCandidates(*it);
      if (candidates.empty()) continue;
      for (const std::string& id : candidates) {
        const auto entry = entries_.find(id);
        // The unit's name alone is not enough: an entry of that ID must exist and name a program
        // that this process or an ancestor runs.
        if (entry != entries_.end() && entryNamesProcessOrAncestor(entry->second, pid)) return id;
      }
      // The innermost application unit decides; outer ones are not tried, and identify() goes on
      // to the executable.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> DesktopApplications::fromExecutable(pid_t pid) const {
  for (const std::string& name : executableNames(pid)) {
    const auto ids = byProgram_.find(name);
    if (ids != byProgram_.end() && !ids->second.empty()) return ids->second.front();
  }
  return std::nullopt;
}

std::optional<DesktopIdentity> DesktopApplications::identify(pid_t pid, const std::string& sandboxedApplicationID) {
  refreshEntries();
  std::optional<std::string> id;
  if (!sandboxedApplicationID.empty()) {
    id = sandboxedApplicationID;
  } else {
    if (pid <= 0 || !ownedByUser(pid)) return std::nullopt;
    // fromExecutable() comes last because several entries may run one program, and it can only
    // pick the best ranked.
    id = fromFlatpak(pid);
    if (!id) id = fromScope(pid);
    if (!id) id = fromExecutable(pid);
    if (!id) return std::nullopt;
  }
  DesktopIdentity identity;
  identity.applicationID = *id;
  const auto entry = entries_.find(*id);
  // Without an entry the ID serves as the name and the application counts as not shown; an entry
  // without a name also falls back to the ID.
  identity.name = entry != entries_.end() && !entry->second.name.empty() ? entry->second.name : *id;
  identity.shown = entry != entries_.end() && entry->second.shown;
  return identity;
}

}  // namespace tandel

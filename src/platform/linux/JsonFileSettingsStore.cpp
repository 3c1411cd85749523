#include "platform/linux/JsonFileSettingsStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/stream_parser.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/SystemLog.h"

namespace tandel {
namespace fs = std::filesystem;

namespace {

bool writeAll(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes `data` to `path` through a temporary file in the same directory; the file
// gets `mode`, the permissions of the file it replaces.
std::string replaceFile(const fs::path& path, const std::string& data, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = path;
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::string("cannot create ") + tmp.string() + ": " + std::strerror(errno);
  bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return std::string("cannot write ") + path.string() + ": " + std::strerror(err);
  }
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// "line L, column C" of the byte at `offset` of `text`, both counted from 1; columns
// count characters, not the bytes of UTF-8 sequences.
std::string positionOf(const std::string& text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

JsonFileSettingsStore::JsonFileSettingsStore(fs::path directory, std::string domain)
    : directory_(std::move(directory)), path_(directory_.empty() ? fs::path() : pathOf(domain)) {}

fs::path JsonFileSettingsStore::defaultDirectory() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x);
  if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home) / ".config";
  // No usable HOME (a session started without it): the home folder of the user's
  // entry in the password database, never a folder relative to the root or to the
  // working directory.
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  const uid_t uid = ::getuid();
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/' && fs::path(found->pw_dir) != "/") {
    const fs::path home = found->pw_dir;
    SystemLog::write("Tandel Host: HOME is not set; settings are kept in the home folder " + home.string() +
                     " of the password database");
    return home / ".config";
  }
  SystemLog::write("Tandel Host: HOME is not set and the password database names no home folder for user " +
                   std::to_string(uid) + "; settings are not kept");
  return {};
}

fs::path JsonFileSettingsStore::pathOf(std::string_view domain) const {
  // Domains are fixed names of ours; keep them to one file name all the same.
  std::string name(domain);
  for (char& c : name)
    if (c == '/') c = '_';
  if (name.empty() || name == "." || name == "..") name.assign(1, '_');
  return directory_ / (name + ".json");
}

JsonFileSettingsStore::Content JsonFileSettingsStore::load(const fs::path& path) {
  if (path.empty()) return {FileState::Missing, {}, {}};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return {FileState::Missing, {}, {}};
    return {FileState::Unusable, {}, std::string("it cannot be read (") + std::strerror(err) + ")", err};
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return {FileState::Unusable, {}, std::string("it cannot be read (") + std::strerror(err) + ")", err};
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Parsed in one piece; on an error, the parser has taken in the text up to it.
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  const std::size_t used = parser.write(text.data(), text.size(), ec);
  if (!ec) parser.finish(ec);
  if (ec) {
    return {FileState::Unusable, {}, "it is not valid JSON (" + ec.message() + " at " + positionOf(text, used) + ")"};
  }
  boost::json::value v = parser.release();
  if (!v.is_object()) return {FileState::Unusable, {}, "it does not hold a JSON object"};
  return {FileState::Object, std::move(v.get_object()), {}};
}

JsonFileSettingsStore::Content JsonFileSettingsStore::read(const fs::path& path) const {
  Content content = load(path);
  const bool shortage = content.error == EMFILE || content.error == ENFILE || content.error == ENOMEM;
  std::lock_guard lock(lastReadMutex_);
  if (shortage) {
    if (auto last = lastRead_.find(path); last != lastRead_.end()) return last->second;
  } else if (content.state != FileState::Unusable) {
    lastRead_.insert_or_assign(path, content);
  }
  return content;
}

std::optional<boost::json::value> JsonFileSettingsStore::value(std::string_view key) const {
  auto content = read(path_);
  if (auto* v = content.object.if_contains(key)) return *v;
  return std::nullopt;
}

std::optional<boost::json::object> JsonFileSettingsStore::domain(std::string_view name) const {
  auto content = read(directory_.empty() ? fs::path() : pathOf(name));
  if (content.state != FileState::Object) return std::nullopt;
  return std::move(content.object);
}

void JsonFileSettingsStore::set(std::string_view key, boost::json::value value) {
  std::lock_guard lock(writeMutex_);
  if (path_.empty()) {
    SystemLog::write("Tandel Host: settings not saved: there is no settings folder; not saving \"" + std::string(key) + "\"");
    return;
  }
  auto content = load(path_);
  if (content.state == FileState::Unusable) {
    SystemLog::write("Tandel Host: settings file " + path_.string() + " left unchanged because " + content.reason +
                     "; not saving \"" + std::string(key) + "\"");
    return;
  }
  // A file made read-only stays as it is: replacing it through the folder would
  // undo the user's choice (and its mode). Its owner's write bit decides, also for
  // root, for whom access(2) always allows writing.
  mode_t mode = 0600;
  if (struct stat st {}; ::stat(path_.c_str(), &st) == 0) {
    if ((st.st_mode & S_IWUSR) == 0 || ::access(path_.c_str(), W_OK) != 0) {
      SystemLog::write("Tandel Host: settings file " + path_.string() + " is read-only; not saving \"" +
                       std::string(key) + "\"");
      return;
    }
    mode = st.st_mode & 07777;
  }
  content.object[key] = std::move(value);
  std::error_code ec;
  fs::create_directories(directory_, ec);
  std::string error = replaceFile(path_, boost::json::serialize(content.object) + "\n", mode);
  if (!error.empty()) SystemLog::write("Tandel Host: settings not saved: " + error);
}

}  // namespace tandel

#include "platform/linux/JsonFileSettingsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

// Writes `data` to `path` through a temporary file in the same directory.
std::string replaceFile(const fs::path& path, const std::string& data) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = path;
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::string("cannot create ") + tmp.string() + ": " + std::strerror(errno);
  bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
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

}  // namespace

JsonFileSettingsStore::JsonFileSettingsStore(fs::path directory, std::string domain)
    : directory_(std::move(directory)), path_(pathOf(domain)) {}

fs::path JsonFileSettingsStore::defaultDirectory() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x);
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".config";
}

fs::path JsonFileSettingsStore::pathOf(std::string_view domain) const {
  // Domains are fixed names of ours; keep them to one file name all the same.
  std::string name(domain);
  for (char& c : name)
    if (c == '/') c = '_';
  if (name.empty() || name == "." || name == "..") name = "_";
  return directory_ / (name + ".json");
}

JsonFileSettingsStore::Content JsonFileSettingsStore::load(const fs::path& path) {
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
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return {FileState::Unusable, {}, "it is not valid JSON (" + ec.message() + ")"};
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
  auto content = read(pathOf(name));
  if (content.state != FileState::Object) return std::nullopt;
  return std::move(content.object);
}

void JsonFileSettingsStore::set(std::string_view key, boost::json::value value) {
  std::lock_guard lock(writeMutex_);
  auto content = load(path_);
  if (content.state == FileState::Unusable) {
    SystemLog::write("Tandel Host: settings file " + path_.string() + " left unchanged because " + content.reason +
                     "; not saving \"" + std::string(key) + "\"");
    return;
  }
  content.object[key] = std::move(value);
  std::error_code ec;
  fs::create_directories(directory_, ec);
  std::string error = replaceFile(path_, boost::json::serialize(content.object) + "\n");
  if (!error.empty()) SystemLog::write("Tandel Host: settings not saved: " + error);
}

}  // namespace tandel

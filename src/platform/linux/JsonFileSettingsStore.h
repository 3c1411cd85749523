#pragma once

#include <filesystem>
#include <map>
#include <mutex>

#include "base/SettingsStore.h"

namespace tandel {

// Settings as one JSON object per domain in <directory>/<domain>.json, where the
// directory is $XDG_CONFIG_HOME (~/.config when unset). An empty directory keeps
// nothing: reads find nothing and writes are logged and dropped.
//
// Every read parses the file anew, so a hand edit applies at the next read. Writes
// replace the file atomically (temporary file, fsync, rename), so a concurrent
// reader sees the old or the new content, never a part. A file that exists but does
// not parse as a JSON object is never overwritten: the write is skipped with one
// log line, so nothing the user wrote is lost. A read that fails for want of file
// descriptors or memory answers with the file's content last read in this process,
// so that a passing shortage does not read as settings removed.
class JsonFileSettingsStore : public SettingsStore {
 public:
  JsonFileSettingsStore(std::filesystem::path directory, std::string domain);

  // $XDG_CONFIG_HOME, or ~/.config when unset or not absolute, where ~ is $HOME or,
  // when that is unset or not absolute, the home folder of the password database
  // (with one log line). Empty when there is no home folder at all.
  static std::filesystem::path defaultDirectory();

  std::optional<boost::json::value> value(std::string_view key) const override;
  void set(std::string_view key, boost::json::value value) override;
  std::optional<boost::json::object> domain(std::string_view name) const override;

  const std::filesystem::path& path() const { return path_; }

 private:
  enum class FileState { Missing, Object, Unusable };
  struct Content {
    FileState state;
    boost::json::object object;
    std::string reason;  // why the file is unusable
    int error = 0;       // the errno of a failed open or read
  };
  static Content load(const std::filesystem::path& path);
  // load, or during a shortage the last content that loaded.
  Content read(const std::filesystem::path& path) const;
  std::filesystem::path pathOf(std::string_view domain) const;

  std::filesystem::path directory_;
  std::filesystem::path path_;
  std::mutex writeMutex_;  // one read-modify-write at a time in this process
  mutable std::mutex lastReadMutex_;
  mutable std::map<std::filesystem::path, Content> lastRead_;  // by file, the last content that loaded
};

}  // namespace tandel

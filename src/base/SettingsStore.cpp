/*
 * The typed reads share one path: value(), which the derived store supplies, fetches the JSON, a
 * JsonReads function converts it, and a failed conversion is logged. The caller gets nothing both
 * for a missing key and for a wrong type; only the log tells them apart. reported_ remembers what
 * was logged, under its own mutex, since reads may come from several threads.
 */
#include "base/SettingsStore.h"

#include <boost/json/serialize.hpp>

#include "base/JsonReads.h"
#include "base/SystemLog.h"

namespace tandel {
namespace {
// What a JSON value is, in the words of the log line.
std::string kindOf(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "a Boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "a number";
    case boost::json::kind::string: return "a string";
    case boost::json::kind::array:
      // An empty array passes as an array of strings.
      for (const auto& item : v.get_array())
        if (!item.is_string()) return "an array that holds something other than strings";
      return "an array of strings";
    case boost::json::kind::object: return "an object";
  }
  return "another type";
}

}  // namespace

template <typename T>
std::optional<T> SettingsStore::read(std::string_view key, std::optional<T> (*typed)(const boost::json::value*),
                                     std::string_view expected) const {
  auto v = value(key);
  auto result = typed(v ? &*v : nullptr);
  // An empty result for an absent key is normal and stays silent.
  if (v && !result) reportWrongType(key, *v, expected);
  return result;
}

std::optional<bool> SettingsStore::boolean(std::string_view key) const {
  return read(key, JsonReads::boolean, "true or false");
}

std::optional<double> SettingsStore::number(std::string_view key) const {
  return read(key, JsonReads::number, "a number");
}

std::optional<std::string> SettingsStore::string(std::string_view key) const {
  return read(key, JsonReads::string, "a string");
}

std::optional<std::vector<std::string>> SettingsStore::stringArray(std::string_view key) const {
  return read(key, JsonReads::stringArray, "an array of strings");
}

void SettingsStore::reportWrongType(std::string_view key, const boost::json::value& value,
                                    std::string_view expected) const {
  // For a number setting that holds "loud", a later change to "high" makes a new id and is logged
  // once more, while going back to "loud" is not.
  std::string id = std::string(key) + '\n' + std::string(expected) + '\n' + boost::json::serialize(value);
  {
    std::lock_guard lock(reportedMutex_);
    if (!reported_.insert(std::move(id)).second) return;
  }
  // Logged after the lock is released, so that a slow sink holds up no other report.
  SystemLog::write("Tandel Host: setting \"" + std::string(key) + "\" ignored: it should be " + std::string(expected) +
                   ", not " + kindOf(value));
}

}  // namespace tandel

#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tandel {

// The per-user settings store: one domain of string keys and JSON values.
// Typed reads answer nothing when the key is missing or holds another type; a value
// of another type is logged, with its key and the type expected, the first time it
// is read (again only when the value changes). Reads are safe from any thread.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  virtual std::optional<boost::json::value> value(std::string_view key) const = 0;
  virtual void set(std::string_view key, boost::json::value value) = 0;
  // The whole content of another named domain; nothing when it does not exist.
  virtual std::optional<boost::json::object> domain(std::string_view name) const = 0;

  std::optional<bool> boolean(std::string_view key) const;
  // Integers and floating-point numbers alike.
  std::optional<double> number(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  std::optional<std::vector<std::string>> stringArray(std::string_view key) const;

 private:
  template <typename T>
  std::optional<T> read(std::string_view key, std::optional<T> (*typed)(const boost::json::value*),
                        std::string_view expected) const;
  // Logs that `key` holds `value` where `expected` was wanted, once per key, type and value.
  void reportWrongType(std::string_view key, const boost::json::value& value, std::string_view expected) const;

  mutable std::mutex reportedMutex_;
  mutable std::set<std::string> reported_;
};

}  // namespace tandel

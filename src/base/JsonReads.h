#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tandel {

// Typed views of a JSON value, shared by the settings store and bundle information:
// a value of another type counts as missing.
struct JsonReads {
  static std::optional<bool> boolean(const boost::json::value* v);
  static std::optional<double> number(const boost::json::value* v);
  static std::optional<std::string> string(const boost::json::value* v);
  static std::optional<std::vector<std::string>> stringArray(const boost::json::value* v);
};

}  // namespace tandel

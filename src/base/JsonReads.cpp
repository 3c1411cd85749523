/*
 * Each reader checks for null and for the value's type before it copies the value out, and
 * converts no text to numbers or booleans.
 */
#include "base/JsonReads.h"

namespace tandel {

std::optional<bool> JsonReads::boolean(const boost::json::value* v) {
  if (v && v->is_bool()) return v->get_bool();
  return std::nullopt;
}

std::optional<double> JsonReads::number(const boost::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  // Integers beyond 2^53 in magnitude may be rounded here.
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

std::optional<std::string> JsonReads::string(const boost::json::value* v) {
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

std::optional<std::vector<std::string>> JsonReads::stringArray(const boost::json::value* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v->get_array()) {
    // One element of another type rejects the whole array: ["a", 1] gives nullopt, while [] gives
    // an empty vector.
    if (!e.is_string()) return std::nullopt;
    out.emplace_back(e.get_string());
  }
  return out;
}

}  // namespace tandel

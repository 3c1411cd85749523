#pragma once

#include <boost/json/object.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandel {

// The program's read-only build-time key table (the bundle's information).
class BundleInfo {
 public:
  explicit BundleInfo(boost::json::object keys) : keys_(std::move(keys)) {}

  // Parses a JSON object literal; anything else gives an empty table.
  static BundleInfo fromJson(std::string_view text);

  bool contains(std::string_view key) const { return keys_.contains(key); }
  std::optional<std::string> string(std::string_view key) const;
  std::optional<std::vector<std::string>> stringArray(std::string_view key) const;
  const boost::json::object& keys() const { return keys_; }

  // The table the program reads: the compiled-in one unless a test installed another.
  static std::shared_ptr<const BundleInfo> main();
  static void setMain(std::shared_ptr<const BundleInfo> info);
  // The table compiled into this build.
  static std::shared_ptr<const BundleInfo> builtIn();

 private:
  boost::json::object keys_;
};

}  // namespace tandel

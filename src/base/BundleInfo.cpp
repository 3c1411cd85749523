/*
 * Parses the key table and shares one current instance through an atomic shared pointer. A reader
 * of main() holds its own share, so setMain can swap tables without invalidating it.
 */
#include "base/BundleInfo.h"

#include <atomic>
#include <boost/json/parse.hpp>

#include "base/JsonReads.h"
#include "base/BundleInfoData.h"

namespace tandel {
namespace {
std::atomic<std::shared_ptr<const BundleInfo>>& installed() {
  static std::atomic<std::shared_ptr<const BundleInfo>> info;
  return info;
}
}  // namespace

BundleInfo BundleInfo::fromJson(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  // Bad syntax is reported in ec rather than thrown, so it ends like a non-object such as [1].
  if (ec || !v.is_object()) return BundleInfo(boost::json::object{});
  return BundleInfo(std::move(v.get_object()));
}

std::optional<std::string> BundleInfo::string(std::string_view key) const {
  // A missing key gives a null pointer, which becomes nullopt.
  return JsonReads::string(keys_.if_contains(key));
}

std::optional<std::vector<std::string>> BundleInfo::stringArray(std::string_view key) const {
  return JsonReads::stringArray(keys_.if_contains(key));
}

std::shared_ptr<const BundleInfo> BundleInfo::builtIn() {
  static const auto info = std::make_shared<const BundleInfo>(fromJson(kBundleInfoJson));
  return info;
}

std::shared_ptr<const BundleInfo> BundleInfo::main() {
  auto info = installed().load();
  // Installing a null pointer brings the built-in table back.
  return info ? info : builtIn();
}

void BundleInfo::setMain(std::shared_ptr<const BundleInfo> info) { installed().store(std::move(info)); }

}  // namespace tandel

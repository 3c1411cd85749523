#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/RunningApplications.h"
#include "base/SettingsStore.h"
#include "base/Url.h"

namespace tandel {

class BundleInfo;

// The program's one controller. The static members are the settings-derived values
// that the rest of the program shares; they read SettingsStore::standard() and
// BundleInfo::main() and may be called from any thread.
class HelperController {
 public:
  // The legacy settings domain and bundle identifier of the older installation.
  static constexpr std::string_view kLegacyDomain = "local.tandel.helper";
  // The host page used when neither the user nor the build names one.
  static constexpr std::string_view kBuiltInHostPage = "http://localhost:8787/host.html";

  // Copies, once per user, the keys of the legacy domain that the current settings
  // do not hold yet.
  static void adoptLegacySettings();
  static void adoptLegacySettings(SettingsStore& settings);

  // Whether an older copy of the program (or of the legacy program) is running, by
  // the launch order of the running copies.
  static bool anotherInstanceIsRunning(RunningApplications& apps);
  static bool anotherInstanceIsRunning(RunningApplications& apps, const BundleInfo& bundle);

  static std::string hostPageURL();
  // The page `name` in the host page's directory; absent when the host page address
  // does not parse.
  static std::optional<Url> sitePage(std::string_view name);
  static bool isAllowedOrigin(const std::string& origin);
  // The program's version, read once from the bundle information.
  static const std::string& appVersion();
  static std::string versionOf(const BundleInfo& bundle);
};

}  // namespace tandel

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/SettingsStore.h"
#include "base/Url.h"

namespace tandel {

// The settings the program runs by: the user's settings store over what the build
// names. Every value but the version is read from the store when it is asked for,
// so an edit of the settings file applies at once, without a restart.
//
// A small immutable value: copies read the same store. Every member may be called
// from any thread (the page server asks isAllowedOrigin on its own), since the
// store's reads are safe from any thread.
class HostSettings {
 public:
  // The legacy settings domain, which is also the legacy program's identifier.
  static constexpr std::string_view kLegacyDomain = "local.tandel.helper";
  // The host page used when neither the user nor the build names one.
  static constexpr std::string_view kBuiltInHostPage = "http://localhost:8787/host.html";
  static constexpr double kDefaultConfirmTimeoutSeconds = 50.0;

  // What the build names (BuildInfo.h); the user's settings add to it or override it.
  struct Build {
    std::string version{};      // empty: none
    std::string buildNumber{};  // empty: none
    std::string hostPageURL{};  // empty: none
    std::vector<std::string> allowedOrigins{};
  };
  // The facts of this build.
  static Build thisBuild();

  // Without a store (null) only the build's values apply.
  explicit HostSettings(std::shared_ptr<SettingsStore> store, Build build = thisBuild());

  // Copies, once per user, the keys of the legacy domain that the store does not
  // hold yet.
  void adoptLegacySettings() const;

  // "HostPageURL" (also when empty), else the build's host page, else the built-in one.
  std::string hostPageURL() const;
  // The page `name` in the host page's directory; absent when the host page address
  // does not parse.
  std::optional<Url> sitePage(std::string_view name) const;
  // Whether `origin` is, exactly, one of the build's origins or of "AllowedOrigins".
  bool isAllowedOrigin(std::string_view origin) const;
  // The consent dialog's time-out: "ConfirmTimeoutSeconds" when above 0, else 50 seconds.
  double confirmTimeoutSeconds() const;
  // The version file: "UpdateCheckURL" when it holds a text (absent if that does not
  // parse), else "version.json" beside the host page when the build names a host
  // page, else absent (no checks).
  std::optional<Url> updateCheckURL() const;

  // The program's version: the build's, "0" when it has none.
  const std::string& appVersion() const { return appVersion_; }
  const Build& build() const { return build_; }

 private:
  std::shared_ptr<SettingsStore> store_;
  Build build_;
  std::string appVersion_;
};

}  // namespace tandel

/*
 * Answers questions about the settings from the user's store first, then from the build's values,
 * then from built-in defaults; allowed origins differ in that both lists count. hostPageURL is the
 * base for the rest: sitePage resolves names against it and updateCheckURL can go through
 * sitePage, so a user's own host page moves those addresses too. A null store is tolerated
 * throughout.
 */
#include "app/HostSettings.h"

#include <algorithm>

#include "base/BuildInfo.h"

namespace tandel {

HostSettings::Build HostSettings::thisBuild() {
  return Build{std::string(BuildInfo::kVersion), std::string(BuildInfo::kBuildNumber),
               std::string(BuildInfo::kHostPageURL),
               std::vector<std::string>(BuildInfo::kAllowedOrigins.begin(), BuildInfo::kAllowedOrigins.end())};
}

// appVersion_ is read from build_, not from the moved-from parameter, so build_ must stay declared
// before it in the class.
HostSettings::HostSettings(std::shared_ptr<SettingsStore> store, Build build)
    : store_(std::move(store)),
      build_(std::move(build)),
      appVersion_(build_.version.empty() ? "0" : build_.version) {}

void HostSettings::adoptLegacySettings() const {
  if (!store_) return;
  SettingsStore& settings = *store_;
  if (settings.boolean("AdoptedLegacySettings").value_or(false)) return;
  // Set first, so adoption is attempted at most once even when nothing is copied.
  settings.set("AdoptedLegacySettings", true);
  auto legacy = settings.domain(kLegacyDomain);
  if (!legacy) return;
  for (const auto& [key, value] : *legacy)
    if (!settings.value(key)) settings.set(key, value);
}

std::string HostSettings::hostPageURL() const {
  if (store_)
    if (auto url = store_->string("HostPageURL")) return *url;
  if (!build_.hostPageURL.empty()) return build_.hostPageURL;
  return std::string(kBuiltInHostPage);
}

std::optional<Url> HostSettings::sitePage(std::string_view name) const {
  auto host = Url::parse(hostPageURL());
  if (!host) return std::nullopt;
  return host->sibling(name);
}

bool HostSettings::isAllowedOrigin(std::string_view origin) const {
  // Read anew on every call, so an edit of the settings applies to the next handshake.
  std::vector<std::string> user;
  if (store_) user = store_->stringArray("AllowedOrigins").value_or(std::vector<std::string>{});
  auto listed = [origin](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), origin) != list.end();
  };
  return listed(build_.allowedOrigins) || listed(user);
}

double HostSettings::confirmTimeoutSeconds() const {
  // A missing number becomes 0 and then falls to the default like zero or a negative one: -5 gives
  // 50, while 0.5 stays 0.5.
  const double seconds = store_ ? store_->number("ConfirmTimeoutSeconds").value_or(0) : 0;
  return seconds > 0 ? seconds : kDefaultConfirmTimeoutSeconds;
}

std::optional<Url> HostSettings::updateCheckURL() const {
  if (store_)
    if (auto text = store_->string("UpdateCheckURL")) return Url::parse(*text);
  // The build's host page only decides whether there is a default check. The address comes from
  // the page in force, so a user's HostPageURL is where version.json is looked for.
  if (!build_.hostPageURL.empty()) return sitePage("version.json");
  return std::nullopt;
}

}  // namespace tandel

/*
 * Supplies the values that come from the user's settings and the bundle, and decides whether this
 * process should give way to another copy. Sources combine in two ways: the user's host page
 * replaces the bundle's, with a built-in address last, while the user's allowed origins are added
 * to the bundle's. Most lookups read their source on each call, but the version is kept after its
 * first use. Settings may be unavailable, and the lookups then go on without them.
 */
#include <limits>

#include "app/HelperController.h"
#include "base/BundleInfo.h"
#include "base/RunningApplications.h"

namespace tandel {

void HelperController::adoptLegacySettings() {
  if (auto settings = SettingsStore::standard()) adoptLegacySettings(*settings);
}

void HelperController::adoptLegacySettings(SettingsStore& settings) {
  if (settings.boolean("AdoptedLegacySettings").value_or(false)) return;
  // Set first, so adoption is attempted at most once even when nothing is copied.
  settings.set("AdoptedLegacySettings", true);
  auto legacy = settings.domain(kLegacyDomain);
  if (!legacy) return;
  // Current values win: a key set in both places keeps its present value, and only missing keys
  // are filled in.
  for (const auto& [key, value] : *legacy)
    if (!settings.value(key)) settings.set(key, value);
}

bool HelperController::anotherInstanceIsRunning(RunningApplications& apps) {
  return anotherInstanceIsRunning(apps, *BundleInfo::main());
}

// The older copy wins, and equal launch times are settled by the lower pid: with both launched at
// 100, pid 40 sees pid 35 and returns true, while pid 35 returns false. Without a bundle
// identifier the answer is false, and legacy copies are not looked for either.
bool HelperController::anotherInstanceIsRunning(RunningApplications& apps, const BundleInfo& bundle) {
  auto bundleID = bundle.string("CFBundleIdentifier");
  if (!bundleID) return false;
  const RunningApplication self = apps.current();
  const auto latest = std::numeric_limits<std::int64_t>::max();
  const auto earliest = std::numeric_limits<std::int64_t>::min();
  // An unknown time of our own counts as latest and another copy's as earliest, so in doubt this
  // process is the newer one.
  const std::int64_t mine = self.launchTime.value_or(latest);

  auto copies = apps.withBundleIdentifier(*bundleID);
  auto legacy = apps.withBundleIdentifier(std::string(kLegacyDomain));
  copies.insert(copies.end(), legacy.begin(), legacy.end());
  for (const auto& other : copies) {
    if (other.pid == self.pid || other.terminated) continue;
    const std::int64_t theirs = other.launchTime.value_or(earliest);
    if (theirs < mine || (theirs == mine && other.pid < self.pid)) return true;
  }
  return false;
}

std::string HelperController::hostPageURL() {
  if (auto settings = SettingsStore::standard())
    if (auto url = settings->string("HostPageURL")) return *url;
  if (auto url = BundleInfo::main()->string("TandelHostPageURL")) return *url;
  return std::string(kBuiltInHostPage);
}

std::optional<Url> HelperController::sitePage(std::string_view name) {
  auto host = Url::parse(hostPageURL());
  if (!host) return std::nullopt;
  return host->sibling(name);
}

bool HelperController::isAllowedOrigin(const std::string& origin) {
  // Built anew on every call, so an edit of the settings applies to the next handshake.
  std::vector<std::string> allowed = BundleInfo::main()->stringArray("TandelAllowedOrigins").value_or(std::vector<std::string>{});
  if (auto settings = SettingsStore::standard())
    if (auto user = settings->stringArray("AllowedOrigins")) allowed.insert(allowed.end(), user->begin(), user->end());
  for (const auto& candidate : allowed)
    if (candidate == origin) return true;
  return false;
}

std::string HelperController::versionOf(const BundleInfo& bundle) {
  return bundle.string("CFBundleShortVersionString").value_or("0");
}

const std::string& HelperController::appVersion() {
  static const std::string version = versionOf(*BundleInfo::main());
  return version;
}

}  // namespace tandel

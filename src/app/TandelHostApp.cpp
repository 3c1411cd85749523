/*
 * Decides whether this copy may run and then creates the long-lived objects. startUp comes before
 * construction, since creating the controller starts the server; it adopts legacy settings and
 * then compares this process with other running copies.
 */
#include "app/TandelHostApp.h"

#include <limits>

#include "base/BuildInfo.h"
#include "base/RunningApplications.h"
#include "base/SystemLog.h"

namespace tandel {

bool TandelHostApp::startUp(const HostSettings& settings, RunningApplications& running) {
  settings.adoptLegacySettings();
  if (anotherInstanceIsRunning(running, BuildInfo::kIdentifier)) {
    SystemLog::write("Tandel Host: already running; this copy is quitting");
    return false;
  }
  return true;
}

bool TandelHostApp::anotherInstanceIsRunning(RunningApplications& apps, std::string_view identifier) {
  if (identifier.empty()) return false;
  const RunningApplication self = apps.current();
  const auto latest = std::numeric_limits<std::int64_t>::max();
  const auto earliest = std::numeric_limits<std::int64_t>::min();
  // Unknown launch times count against this copy: its own becomes the latest possible and
  // another's the earliest.
  const std::int64_t mine = self.launchTime.value_or(latest);

  auto copies = apps.withBundleIdentifier(std::string(identifier));
  auto legacy = apps.withBundleIdentifier(std::string(HostSettings::kLegacyDomain));
  copies.insert(copies.end(), legacy.begin(), legacy.end());
  for (const auto& other : copies) {
    // The lookup can return this process itself, and ended copies must not block a start.
    if (other.pid == self.pid || other.terminated) continue;
    const std::int64_t theirs = other.launchTime.value_or(earliest);
    // Equal times are settled by process id: of 300 and 410, 410 finds an older copy and 300 does
    // not, so only one yields.
    if (theirs < mine || (theirs == mine && other.pid < self.pid)) return true;
  }
  return false;
}

TandelHostApp::TandelHostApp(MainThread& main, SoundServer& sound, ConsentDialog& dialog,
                             std::shared_ptr<HttpGet> http, const HostSettings& settings,
                             ProcessApplications* applications)
    : controller(HostController::create(main, sound, dialog, settings, HostController::kPort, applications)),
      updates(std::make_shared<UpdateCheck>(main, std::move(http), settings.appVersion(), settings.updateCheckURL())) {}

}  // namespace tandel

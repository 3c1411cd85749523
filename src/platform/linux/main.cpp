// tandel-host: adopt legacy settings, apply the single-instance rule, then run the
// controller until a termination signal arrives.

#include <cstdlib>
#include <memory>

#include "app/HelperController.h"
#include "base/BundleInfo.h"
#include "base/RunLoop.h"
#include "base/SystemLog.h"
#include "platform/linux/InstanceRegistry.h"
#include "platform/linux/JsonFileSettingsStore.h"
#include "platform/linux/LinuxRunningApplications.h"
#include "platform/linux/RefusingConsentDialog.h"
#include "platform/linux/TerminationSignals.h"
#include "platform/linux/UnavailableAudioHardware.h"

using namespace tandel;

int main() {
  TerminationSignals::block();

  const std::string bundleID = BundleInfo::main()->string("CFBundleIdentifier").value_or("com.tandel.host");
  SettingsStore::setStandard(std::make_shared<JsonFileSettingsStore>(JsonFileSettingsStore::defaultDirectory(), bundleID));

  HelperController::adoptLegacySettings();

  std::unique_ptr<InstanceRegistry> registry;
  std::string reason;
  if (auto base = InstanceRegistry::defaultBase(&reason)) {
    registry = std::make_unique<InstanceRegistry>(*base);
    registry->registerSelf(bundleID);
  } else {
    SystemLog::write("Tandel Host: cannot check for another running copy: " + reason);
  }
  LinuxRunningApplications running(registry.get());
  if (registry && HelperController::anotherInstanceIsRunning(running)) {
    SystemLog::write("Tandel Host: already running; this copy is quitting");
    return 0;
  }

  RunLoop loop;
  // Without a desktop there is no one to ask, so every request is declined.
  RefusingConsentDialog dialog;
  UnavailableAudioHardware hardware;
  auto controller = HelperController::create(loop, hardware, running, dialog);

  TerminationSignals::watch([&loop](int) { loop.quit(); });
  loop.run();
  return 0;
}

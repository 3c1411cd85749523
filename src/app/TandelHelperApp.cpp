/*
 * Runs the start-up checks, then builds the controller and the update check. startUp adopts legacy
 * settings before it looks for another instance, so even a copy that then quits has tried the
 * adoption.
 */
#include "app/TandelHelperApp.h"

#include "base/SystemLog.h"

namespace tandel {

bool TandelHelperApp::startUp(RunningApplications& running) {
  HelperController::adoptLegacySettings();
  if (HelperController::anotherInstanceIsRunning(running)) {
    SystemLog::write("Tandel Host: already running; this copy is quitting");
    return false;
  }
  return true;
}

TandelHelperApp::TandelHelperApp(MainThread& main, SoundServer& sound, ConsentDialog& dialog,
                                 std::shared_ptr<HttpGet> http)
    : controller(HelperController::create(main, sound, dialog)),
      updates(std::make_shared<UpdateCheck>(main, std::move(http), HelperController::sitePage)) {}

}  // namespace tandel

// tandel-host: answer --help and --version, open the display, adopt legacy settings,
// apply the single-instance rule, then run the controller and the update check: in
// the tray of the desktop, or, in a build without the desktop shell, headless until
// a termination signal arrives.

#include <memory>

#include "app/TandelHostApp.h"
#include "base/BuildInfo.h"
#include "base/SystemLog.h"
#include "platform/curl/CurlHttpGet.h"
#include "platform/linux/CommandLine.h"
#include "platform/linux/DesktopApplications.h"
#include "platform/linux/InstanceRegistry.h"
#include "platform/linux/JsonFileSettingsStore.h"
#include "platform/linux/LinuxProcessApplications.h"
#include "platform/linux/LinuxRunningApplications.h"
#include "platform/linux/TerminationSignals.h"
#include "platform/pipewire/ChooseSoundServer.h"
#include "platform/pulse/PulseSoundServer.h"

#if TANDEL_DESKTOP
#include <QApplication>
#include <QMessageBox>

#include "platform/qt/DesktopApplication.h"
#include "platform/qt/DesktopNotifications.h"
#include "platform/qt/DesktopShell.h"
#include "platform/qt/DialogNotices.h"
#include "platform/qt/QtConsentDialog.h"
#include "platform/qt/QtMainThread.h"
#else
#include "base/RunLoop.h"
#include "platform/linux/RefusingConsentDialog.h"
#endif

using namespace tandel;

int main(int argc, char** argv) {
  if (auto status = CommandLine::handle(argc, argv)) return *status;
  TerminationSignals::block();

  const std::string identifier(BuildInfo::kIdentifier);
  // libcurl's global set-up runs here, before other threads exist.
  auto http = std::make_shared<CurlHttpGet>();
#if TANDEL_DESKTOP
  // First of all the display: without one the program ends here, having touched nothing.
  DesktopApplication qt(argv[0], identifier);
#endif
  // The settings the controller, the update check, the menu and the server's origin
  // check read, from the settings file on each use.
  const HostSettings settings(std::make_shared<JsonFileSettingsStore>(JsonFileSettingsStore::defaultDirectory(), identifier));

  std::unique_ptr<InstanceRegistry> registry;
  std::string reason;
  if (auto base = InstanceRegistry::defaultBase(&reason)) {
    registry = std::make_unique<InstanceRegistry>(*base);
    registry->registerSelf(identifier);
  } else {
    SystemLog::write("Tandel Host: cannot check for another running copy: " + reason);
  }
  LinuxRunningApplications running(registry.get());
  if (!TandelHostApp::startUp(settings, running)) return 0;
  if (registry) registry->releaseStartUpLock();

  // The sound server: PipeWire itself when its daemon runs, else PulseAudio (or
  // pipewire-pulse). It asks for a process's desktop application once, on its own
  // thread, when the process's first client appears.
  DesktopApplications desktop;
  std::unique_ptr<SoundServer> sound = chooseSoundServer(
      [&desktop](pid_t pid, const std::string& sandboxed) { return desktop.identify(pid, sandboxed); },
      [&desktop] {
        PulseSoundServer::Options audio;
        audio.identify = [&desktop](pid_t pid, const std::string& sandboxed) { return desktop.identify(pid, sandboxed); };
        return std::make_unique<PulseSoundServer>(std::move(audio));
      });
  // Which application a page's process belongs to, asked on the main thread, where
  // the controller marks the page's own application in the list it sends.
  LinuxProcessApplications applications;

#if TANDEL_DESKTOP
  QtMainThread main;
  // Notices of shares and of consent requests on the session bus's notification server.
  DesktopNotifications notifications(QString::fromUtf8(DesktopApplication::kDisplayName),
                                     QString::fromStdString(identifier));
  DialogNotices dialogNotices(notifications);
  QtConsentDialog dialog;
  dialog.setPresence([&dialogNotices](QMessageBox* box, bool onScreen) {
    if (onScreen) dialogNotices.shown(box);
    else dialogNotices.gone(box);
  });
  TandelHostApp app(main, *sound, dialog, http, settings, &applications);

  auto state = [&app] {
    MenuContent::State s;
    s.serverError = app.controller->serverError();
    s.capturing = app.controller->capturing();
    s.sharingOrigin = app.controller->sharingOrigin();
    s.formatText = app.controller->formatText();
    s.connectedPages = app.controller->connectedPages();
    s.available = app.updates->available();
    return s;
  };
  std::weak_ptr<HostController> controller = app.controller;
  std::weak_ptr<UpdateCheck> updates = app.updates;
  DesktopShell shell(state, MenuContent::versionText(settings),
                     DesktopShell::desktopActions(
                         settings,
                         [controller] {
                           if (auto c = controller.lock()) c->stopSharing();
                         },
                         [updates] {
                           if (auto u = updates.lock()) u->start();
                         }));
  shell.setNotifications(&notifications);
  app.controller->addObserver([&shell] { shell.refresh(); });
  app.updates->addObserver([&shell] { shell.refresh(); });
  shell.show();

  TerminationSignals::watch([&main](int) { main.post([] { QCoreApplication::quit(); }); });
  return QApplication::exec();
#else
  RunLoop main;
  // Without a desktop there is no one to ask, so every request is declined.
  RefusingConsentDialog dialog;
  TandelHostApp app(main, *sound, dialog, http, settings, &applications);
  app.updates->start();
  TerminationSignals::watch([&main](int) { main.quit(); });
  main.run();
  return 0;
#endif
}

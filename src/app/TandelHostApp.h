#pragma once

#include <memory>
#include <string_view>

#include "app/HostController.h"
#include "app/HostSettings.h"
#include "update/UpdateCheck.h"

namespace tandel {

class ConsentDialog;
class HttpGet;
class MainThread;
class ProcessApplications;
class RunningApplications;
class SoundServer;

// The application: the start-up checks, then the two objects that live for the
// whole process, the controller and the update check.
class TandelHostApp {
 public:
  // Adopts legacy settings once, then applies the single-instance rule to this
  // build's identifier. False: an older copy runs; the log line has been written and
  // this copy must exit with 0.
  static bool startUp(const HostSettings& settings, RunningApplications& running);

  // Whether an older copy of the program (by `identifier`, or of the legacy program)
  // is running, by the launch order of the running copies. False for an empty
  // identifier.
  static bool anotherInstanceIsRunning(RunningApplications& apps, std::string_view identifier);

  // Creates the controller (which starts the server) and the update check (which
  // waits for start(), called when the tray icon is first shown), both with
  // `settings`; `applications` tells the controller which application a page runs in.
  TandelHostApp(MainThread& main, SoundServer& sound, ConsentDialog& dialog, std::shared_ptr<HttpGet> http,
                const HostSettings& settings, ProcessApplications* applications = nullptr);

  const std::shared_ptr<HostController> controller;
  const std::shared_ptr<UpdateCheck> updates;
};

}  // namespace tandel

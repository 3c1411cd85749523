#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/HostSettings.h"
#include "audio/SoundServer.h"
#include "audio/TapCapture.h"
#include "base/MainThread.h"
#include "server/ClientID.h"

namespace tandel {

class ConsentDialog;
class LocalServer;

// The program's one controller: it owns the capture engine and the page server,
// answers the pages' messages, asks the user before anything is shared, keeps the
// capture running for the request in force, and holds the state the menu shows.
//
// Main thread only.
class HelperController : public std::enable_shared_from_this<HelperController> {
 public:
  static constexpr std::uint16_t kPort = 47800;

  // The capture request in force, as an approved "start" gave it.
  struct Request {
    std::string target;
    bool muteApp = false;
    std::int64_t firstChannel = 0;
  };

  // Creates the capture engine and the server, installs the callbacks and starts
  // the server; returns without waiting for the listener. The server admits the
  // origins that `settings` allows. The references must outlive the controller.
  static std::shared_ptr<HelperController> create(MainThread& main, SoundServer& sound, ConsentDialog& dialog,
                                                  HostSettings settings, std::uint16_t port = kPort);
  ~HelperController();

  HelperController(const HelperController&) = delete;
  HelperController& operator=(const HelperController&) = delete;

  // Observable state. Observers run on the main thread after every assignment, also
  // when the value did not change.
  int connectedPages() const { return connectedPages_; }
  const std::optional<std::string>& capturing() const { return capturing_; }
  const std::string& formatText() const { return formatText_; }
  const std::optional<std::string>& serverError() const { return serverError_; }
  // The Origin of the page that shares, as its browser sent it; empty while none does.
  // Set before capturing() changes, so observers see both together.
  const std::string& sharingOrigin() const { return sharingOrigin_; }
  void addObserver(std::function<void()> observer);

  // One page message (the server delivers them here).
  void handle(ClientID client, const boost::json::object& msg);
  // Whether `client` may share `target`; sends the page its refusals. May hold the
  // main thread in the consent dialog's modal run.
  bool confirmShare(const std::string& target, ClientID client);

  // Capture control.
  void startCapture(const std::string& target, bool muteApp, std::int64_t firstChannel);
  bool beginCapture();
  // Restarts the capture when its device or, for an application, its processes
  // changed: each tick of the watch, and after the sound server's changes.
  void checkOutputDevice();
  void stopCapture();
  // What happened to the running capture on the sound server: the capture numbered
  // `capture` by TapCapture::starts().
  void captureEvent(SoundServer::CaptureEvent event, const std::string& reason, std::uint64_t capture);
  // The menu's "Stop Sharing": exactly a "stop" from the sharing page, so every
  // page hears "stopped". Does nothing while nothing is shared.
  void stopSharing();

  // Read-only views for the shell and the tests.
  const std::optional<Request>& request() const { return request_; }
  bool waiting() const { return waiting_; }
  const std::optional<ClientID>& sharingClient() const { return sharingClient_; }
  const std::optional<ClientID>& confirmingClient() const { return confirmingClient_; }
  bool watching() const { return watchTimer_.has_value(); }
  const HostSettings& settings() const { return settings_; }

 private:
  HelperController(MainThread& main, SoundServer& sound, ConsentDialog& dialog, HostSettings settings);
  void install(std::uint16_t port);
  void clientCountChanged(int count);

  void setConnectedPages(int value);
  void setCapturing(std::optional<std::string> value);
  void setFormatText(std::string value);
  void setServerError(std::optional<std::string> value);
  void notify();

  void stopWatchTimer();
  // The sound server's picture changed: checkOutputDevice() once the main loop runs
  // its ordinary timers, so not while the consent dialog is open.
  void soundServerChanged();
  // Tells the pages, and the menu, the format of the running capture.
  void announceRunning(const TapCapture::Format& format);
  // The rate of the default output device, 48000 when there is none.
  double defaultOutputRate();

  MainThread& main_;
  SoundServer& sound_;
  ConsentDialog& dialog_;
  const HostSettings settings_;
  std::vector<std::function<void()>> observers_;

  int connectedPages_ = 0;
  std::optional<std::string> capturing_;
  std::string formatText_;
  std::optional<std::string> serverError_;
  std::shared_ptr<TapCapture> capture_;
  std::shared_ptr<LocalServer> server_;
  std::optional<ClientID> sharingClient_;
  std::string sharingOrigin_;
  std::optional<ClientID> confirmingClient_;
  bool confirmationCancelled_ = false;
  std::optional<Request> request_;
  std::optional<MainThread::TimerId> watchTimer_;
  std::optional<MainThread::TimerId> changeTimer_;  // a check after a change, due
  bool waiting_ = false;
  std::set<pid_t> tappedProcesses_;

  // The target the user last approved for each connected page. Kept here, on the
  // main thread, keyed by the page's identity (never reused); entries of pages that
  // have gone are dropped when the page count changes.
  std::map<ClientID, std::string> approvedTargets_;
};

}  // namespace tandel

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

#include "audio/SoundServer.h"
#include "audio/TapCapture.h"
#include "base/MainThread.h"
#include "base/SettingsStore.h"
#include "base/Url.h"
#include "server/ClientID.h"

namespace tandel {

class BundleInfo;
class ConsentDialog;
class LocalServer;
class RunningApplications;

// The program's one controller: it owns the capture engine and the page server,
// answers the pages' messages, asks the user before anything is shared, keeps the
// capture running for the request in force, and holds the state the menu shows.
//
// Everything but the static members runs on the main thread. The static members are
// the settings-derived values that the rest of the program shares; they read
// SettingsStore::standard() and BundleInfo::main() and may be called from any thread.
class HelperController : public std::enable_shared_from_this<HelperController> {
 public:
  // The legacy settings domain and bundle identifier of the older installation.
  static constexpr std::string_view kLegacyDomain = "local.tandel.helper";
  // The host page used when neither the user nor the build names one.
  static constexpr std::string_view kBuiltInHostPage = "http://localhost:8787/host.html";
  static constexpr std::uint16_t kPort = 47800;

  // The capture request in force, as an approved "start" gave it.
  struct Request {
    std::string target;
    bool muteApp = false;
    std::int64_t firstChannel = 0;
  };

  // Creates the capture engine and the server, installs the callbacks and starts
  // the server; returns without waiting for the listener. The references must
  // outlive the controller.
  static std::shared_ptr<HelperController> create(MainThread& main, SoundServer& sound, ConsentDialog& dialog,
                                                  std::uint16_t port = kPort);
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
  // Whether `client` may share the target of its "start" message `start`: at once
  // when the page was approved for it before, else when the user answers the consent
  // dialog, which this opens and returns. The page is sent its refusals; on approval
  // the share starts, with the options of `start`.
  void confirmShare(ClientID client, const boost::json::object& start);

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

  // The dialog's time-out: "ConfirmTimeoutSeconds" when above 0, else 50 seconds.
  static double confirmTimeoutSeconds();

 private:
  HelperController(MainThread& main, SoundServer& sound, ConsentDialog& dialog);
  void install(std::uint16_t port);
  void clientCountChanged(int count);
  // The page has left the server's table.
  void clientLeft(ClientID client);

  // How the consent dialog of the page being asked ended.
  enum class Outcome { Share, Declined, TimedOut, Cancelled };
  // Ends the confirmation in progress: closes the dialog if it is still open, tells
  // the page, starts the share on approval, then runs the checks it held back.
  void endConfirmation(Outcome outcome);
  // Makes `client` the sharing page and starts the capture for its "start" message.
  void share(ClientID client, const boost::json::object& start, std::string origin);

  void setConnectedPages(int value);
  void setCapturing(std::optional<std::string> value);
  void setFormatText(std::string value);
  void setServerError(std::optional<std::string> value);
  void notify();

  void stopWatchTimer();
  // The sound server's picture changed: checkOutputDevice() from a timer of no delay,
  // or, while the consent dialog is open, when it closes.
  void soundServerChanged();
  // A tick of the watch: checkOutputDevice(), or while the consent dialog is open,
  // one check when it closes.
  void watchTick();
  void changeCheck();
  // Tells the pages, and the menu, the format of the running capture.
  void announceRunning(const TapCapture::Format& format);
  // The rate of the default output device, 48000 when there is none.
  double defaultOutputRate();

  MainThread& main_;
  SoundServer& sound_;
  ConsentDialog& dialog_;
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
  // The question to the page being asked, while its dialog is open.
  struct Confirmation {
    std::string target;
    boost::json::object start;  // its options are read when the user has answered
    std::string origin;
    MainThread::TimerId deadline = 0;  // the time-out, an ordinary timer
  };
  std::optional<Confirmation> confirmation_;
  // Checks held back while the dialog is open, run when it closes: nothing restarts
  // a capture while the user is being asked.
  bool watchTickHeld_ = false;
  bool changeCheckHeld_ = false;
  std::optional<Request> request_;
  std::optional<MainThread::TimerId> watchTimer_;
  std::optional<MainThread::TimerId> changeTimer_;  // a check after a change, due
  bool waiting_ = false;
  std::set<pid_t> tappedProcesses_;

  // The target the user last approved for each connected page, with the page's
  // Origin. Kept here, on the main thread, keyed by the page's identity (never
  // reused); an entry goes when its page leaves.
  struct Approval {
    std::string target;
    std::string origin;
  };
  std::map<ClientID, Approval> approvedTargets_;
};

}  // namespace tandel

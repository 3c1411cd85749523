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
#include "audio/AudioApp.h"
#include "audio/SoundServer.h"
#include "audio/TapCapture.h"
#include "base/MainThread.h"
#include "server/ClientID.h"
#include "server/HostProtocol.h"

namespace tandel {

class ConsentDialog;
class LocalServer;
class ProcessApplications;

// The program's one controller: it owns the capture engine and the page server,
// answers the pages' messages, asks the user before anything is shared, keeps the
// capture running for the request in force, and holds the state the menu shows.
//
// Main thread only.
class HostController : public std::enable_shared_from_this<HostController> {
 public:
  static constexpr std::uint16_t kPort = 47800;

  // The capture request in force, as an approved "start" gave it.
  struct Request {
    HostProtocol::Selection target;
    bool muteApp = false;
    std::int64_t firstChannel = 0;
  };

  // Creates the capture engine and the server, installs the callbacks and starts
  // the server; returns without waiting for the listener. The server admits the
  // origins that `settings` allows; `applications` (none: unknown) tells which listed
  // application each page runs in. What is referred to must outlive the controller.
  static std::shared_ptr<HostController> create(MainThread& main, SoundServer& sound, ConsentDialog& dialog,
                                                  HostSettings settings, std::uint16_t port = kPort,
                                                  ProcessApplications* applications = nullptr);
  ~HostController();

  HostController(const HostController&) = delete;
  HostController& operator=(const HostController&) = delete;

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
  // A page that has entered the server's table, with its Origin and the process at
  // the other end of its connection (0: unknown); the server tells it here.
  void clientJoined(ClientID client, std::string origin, pid_t peerPid);
  // Whether `client` may share the target of its "start" message `start`: at once
  // when the page was approved for it before, else when the user answers the consent
  // dialog, which this opens and returns. The page is sent its refusals; on approval
  // the share starts, with the options of `start`.
  void confirmShare(ClientID client, const boost::json::object& start);

  // Capture control.
  void startCapture(Request request);
  bool beginCapture();
  // Restarts the capture when its device or, for applications, their processes
  // changed, or when an application left out of all system audio has a process that
  // the capture does not leave out: each tick of the watch until one finds nothing
  // to do, and after the sound server's changes.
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
  // The pages connected now, in the order they arrived.
  std::vector<ClientID> pages() const;
  // Whether the request in force is followed: by the watch's tick until a check
  // finds nothing to do, then by the sound server's changes as they come.
  bool watching() const { return watchTimer_.has_value() || (request_ && settledOn_); }
  // Whether the watch's half-second tick runs.
  bool ticking() const { return watchTimer_.has_value(); }
  const HostSettings& settings() const { return settings_; }

 private:
  HostController(MainThread& main, SoundServer& sound, ConsentDialog& dialog, HostSettings settings,
                 ProcessApplications* applications);
  void install(std::uint16_t port);
  void clientCountChanged(int count);
  // The page has left the server's table.
  void clientLeft(ClientID client);
  // The page's Origin as its browser sent it, as the server told it; empty if unknown.
  std::string originOf(ClientID client) const;
  // The "apps" reply for `client`: the list, its own application marked.
  boost::json::object appsFor(ClientID client);

  // What an approval is for: all system audio but a set of applications, or a set
  // of applications, whatever their order or repeats.
  struct Choice {
    bool system = false;
    std::set<std::string> ids;
    bool operator==(const Choice&) const = default;
  };
  static Choice choiceOf(const HostProtocol::Selection& selection);
  // The names of the selection's applications (those shared, or those left out of
  // all system audio), as listed now or last seen; an id never listed stands for
  // itself.
  std::vector<std::string> namesOf(const HostProtocol::Selection& selection, const std::vector<AudioApp>& apps);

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

  // Starts the watch's tick unless it runs.
  void keepWatching();
  void stopWatchTimer();
  // Whether the sound server's changes are checked as they come: while the capture
  // runs or waits for its applications to play, not after a failed restart.
  bool followsChanges() const;
  // The sound server's picture changed: checkOutputDevice() from a timer of no delay,
  // or, while the consent dialog is open, when it closes.
  void soundServerChanged();
  // A tick of the watch: checkOutputDevice(), or while the consent dialog is open,
  // one check when it closes.
  void watchTick();
  void changeCheck();
  // Whether the capture must be (re)started for the request in force on `state`.
  bool needsRestart(const SoundServer::State& state) const;
  // Tells the pages, and the menu, the format of the running capture.
  void announceRunning(const TapCapture::Format& format);
  // The rate of the default output device, 48000 when there is none.
  double defaultOutputRate();

  MainThread& main_;
  SoundServer& sound_;
  ConsentDialog& dialog_;
  ProcessApplications* const applications_;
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
  // The question to the page being asked, while its dialog is open.
  struct Confirmation {
    Choice choice;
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
  // The picture on which the last check found nothing to restart; none after any
  // start, stop or event of the capture.
  std::shared_ptr<const SoundServer::State> settledOn_;
  // The last listed name of each application a request named, by id.
  std::map<std::string, std::string> knownNames_;

  // What the user last approved for each connected page, with the page's
  // Origin. Kept here, on the main thread, keyed by the page's identity (never
  // reused); an entry goes when its page leaves.
  struct Approval {
    Choice choice;
    std::string origin;
  };
  std::map<ClientID, Approval> approvedTargets_;
  // Each connected page, kept from its arrival to its leaving: its Origin, the
  // process at the other end of its connection (0: unknown) and the application
  // that process belongs to.
  struct Page {
    std::string origin;
    pid_t pid = 0;
    std::optional<std::string> application;
  };
  std::map<ClientID, Page> pages_;
};

}  // namespace tandel

#include "app/HostController.h"

#include <algorithm>
#include <atomic>

#include "app/ConsentDialog.h"
#include "audio/AudioApps.h"
#include "audio/TapCapture.h"
#include "base/ProcessApplications.h"
#include "server/HostProtocol.h"
#include "server/LocalServer.h"

namespace tandel {

std::shared_ptr<HostController> HostController::create(MainThread& main, SoundServer& sound,
                                                           ConsentDialog& dialog, HostSettings settings,
                                                           std::uint16_t port, ProcessApplications* applications) {
  std::shared_ptr<HostController> controller(
      new HostController(main, sound, dialog, std::move(settings), applications));
  controller->install(port);
  return controller;
}

HostController::HostController(MainThread& main, SoundServer& sound, ConsentDialog& dialog,
                               HostSettings settings, ProcessApplications* applications)
    : main_(main),
      sound_(sound),
      dialog_(dialog),
      applications_(applications),
      settings_(std::move(settings)),
      capture_(std::make_shared<TapCapture>(sound)) {}

// The callbacks hold the controller weakly, so none reaches it once it is going. The
// capture is stopped here, on the main thread, so that it is never torn down on the
// sound server's thread by a cycle that still holds it.
HostController::~HostController() {
  sound_.setChangeHandler({});
  if (confirmation_) {
    if (confirmation_->deadline) main_.stopTimer(confirmation_->deadline);
    dialog_.close();
  }
  stopWatchTimer();
  if (changeTimer_) main_.stopTimer(*changeTimer_);
  capture_->stop();
}

void HostController::install(std::uint16_t port) {
  // The server's origin policy: a copy of the settings, read on the server's thread.
  server_ = std::make_shared<LocalServer>(main_, [settings = settings_](std::string_view origin) {
    return settings.isAllowedOrigin(origin);
  }, port);

  std::weak_ptr<HostController> weak = weak_from_this();
  server_->onMessage = [weak](ClientID client, boost::json::object msg) {
    if (auto self = weak.lock()) self->handle(client, msg);
  };
  server_->onClientJoined = [weak](ClientID client, std::string origin, pid_t peerPid) {
    if (auto self = weak.lock()) self->clientJoined(client, std::move(origin), peerPid);
  };
  server_->onClientCountChanged = [weak](int count) {
    if (auto self = weak.lock()) self->clientCountChanged(count);
  };
  server_->onClientLeft = [weak](ClientID client) {
    if (auto self = weak.lock()) self->clientLeft(client);
  };
  // Audio goes straight from the sound server's thread to the page server's; the
  // controller is not on this path.
  std::weak_ptr<LocalServer> weakServer = server_;
  capture_->onAudio = [weakServer](TapCapture::Batch batch, std::size_t cycles) {
    if (auto server = weakServer.lock())
      server->broadcastAudio(std::move(batch), cycles);
  };
  MainThread* main = &main_;
  capture_->onEvent = [main, weak](SoundServer::CaptureEvent event, const std::string& reason,
                                   std::uint64_t capture) {
    main->post([weak, event, reason, capture] {
      if (auto self = weak.lock()) self->captureEvent(event, reason, capture);
    });
  };
  // The sound server's changes reach the main thread as one task per burst: the
  // flag stays set from the first change until that task runs.
  auto changePending = std::make_shared<std::atomic<bool>>(false);
  sound_.setChangeHandler([main, weak, changePending] {
    if (changePending->exchange(true)) return;
    main->post([weak, changePending] {
      changePending->store(false);
      if (auto self = weak.lock()) self->soundServerChanged();
    });
  });
  server_->onListenStatus = [weak](std::optional<std::string> status) {
    if (auto self = weak.lock()) self->setServerError(std::move(status));
  };
  server_->start();
}

void HostController::addObserver(std::function<void()> observer) { observers_.push_back(std::move(observer)); }

void HostController::notify() {
  // Copied: an observer may add another.
  auto observers = observers_;
  for (auto& observer : observers)
    if (observer) observer();
}

void HostController::setConnectedPages(int value) {
  connectedPages_ = value;
  notify();
}

void HostController::setCapturing(std::optional<std::string> value) {
  capturing_ = std::move(value);
  notify();
}

void HostController::setFormatText(std::string value) {
  formatText_ = std::move(value);
  notify();
}

void HostController::setServerError(std::optional<std::string> value) {
  serverError_ = std::move(value);
  notify();
}

void HostController::handle(ClientID client, const boost::json::object& msg) {
  switch (HostProtocol::type(msg)) {
    case HostProtocol::Type::Hello:
    case HostProtocol::Type::List: {
      server_->send(HostProtocol::hello(settings_.appVersion()), client);
      server_->send(appsFor(client), client);
      return;
    }
    case HostProtocol::Type::Start:
      confirmShare(client, msg);
      return;
    case HostProtocol::Type::Stop:
      if (confirmingClient_ == client) endConfirmation(Outcome::Cancelled);
      if (!sharingClient_ || *sharingClient_ == client) stopCapture();
      return;
    case HostProtocol::Type::Unknown:
      server_->send(HostProtocol::error(HostProtocol::kUnknownMessage), client);
      return;
  }
}

void HostController::stopSharing() {
  if (sharingClient_) {
    handle(*sharingClient_, boost::json::object{{"type", "stop"}});
  } else {
    stopCapture();  // as a "stop" while no page shares
  }
}

void HostController::clientCountChanged(int count) {
  setConnectedPages(count);
  if (count == 0) stopCapture();
}

void HostController::clientJoined(ClientID client, std::string origin, pid_t peerPid) {
  Page page{std::move(origin), peerPid, std::nullopt};
  // Asked once: the page's process stays the same for the life of its connection.
  if (peerPid > 0 && applications_) page.application = applications_->applicationOf(peerPid);
  pages_[client] = std::move(page);
}

std::vector<ClientID> HostController::pages() const {
  std::vector<ClientID> out;
  for (const auto& [client, page] : pages_) out.push_back(client);
  return out;
}

std::string HostController::originOf(ClientID client) const {
  auto found = pages_.find(client);
  return found == pages_.end() ? std::string() : found->second.origin;
}

// An application is the page's own when the process at the other end of the page's
// connection is one of its audio processes, or belongs to it (a browser plays its
// audio from another process than the one that holds the page's connection).
boost::json::object HostController::appsFor(ClientID client) {
  auto found = pages_.find(client);
  const Page* page = found == pages_.end() ? nullptr : &found->second;
  std::vector<HostProtocol::App> apps;
  for (const auto& app : AudioApps::list(*sound_.state())) {
    bool own = false;
    if (page) {
      own = page->pid > 0 &&
            std::find(app.processObjects.begin(), app.processObjects.end(), page->pid) != app.processObjects.end();
      own = own || (page->application && AudioApps::belongsTo(*page->application, app.bundleID));
    }
    apps.push_back({app.bundleID, app.name, app.isPlaying, own});
  }
  return HostProtocol::apps(apps);
}

// Told after the count that the page's leaving changed.
void HostController::clientLeft(ClientID client) {
  // Approvals belong to a page's connection.
  approvedTargets_.erase(client);
  pages_.erase(client);
  if (confirmingClient_ == client) endConfirmation(Outcome::Cancelled);
  if (sharingClient_ == client) stopCapture();
}

}  // namespace tandel

// Asking the user before a page may share audio.

#include <memory>

#include "app/ConsentDialog.h"
#include "app/HelperController.h"
#include "audio/AudioApps.h"
#include "server/HostProtocol.h"
#include "server/LocalServer.h"

namespace tandel {

// Returns true only for an approval, earlier or new. The call lasts until dialog_.run() returns,
// and the ticker watches the page and the deadline meanwhile.
bool HelperController::confirmShare(const std::string& target, ClientID client) {
  // Approved before for this target: no dialog, also while another page's is open.
  if (auto it = approvedTargets_.find(client); it != approvedTargets_.end() && it->second == target) return true;

  std::string label;
  if (target == HostProtocol::kSystemTarget) {
    label = "all system audio";
  } else {
    const AudioApp* found = nullptr;
    const auto apps = AudioApps::list(*sound_.state());
    for (const auto& app : apps)
      if (app.bundleID == target) {
        found = &app;
        break;
      }
    if (!found) {
      server_->send(HostProtocol::error(HostProtocol::kAppNotAvailable), client);
      return false;
    }
    label = "\u201C" + found->name + "\u201D";
  }

  // Set only while a dialog is up, so a second request, even from the same page, is refused
  // instead of opening another.
  if (confirmingClient_) {
    server_->send(HostProtocol::error(HostProtocol::kAlreadyAsking), client);
    return false;
  }
  confirmingClient_ = client;
  // A value left from an earlier dialog would discard this answer.
  confirmationCancelled_ = false;

  const std::string message = "Share " + label + " with your listeners?";
  const std::string informative =
      "A Tandel host page wants to capture " + label + " and stream it. Only allow this if you just started a session.";

  // State of this one dialog, shared with its ticker.
  struct Round {
    double deadline = 0;
    bool timedOut = false;
    std::optional<MainThread::TimerId> ticker;
  };
  auto round = std::make_shared<Round>();
  std::weak_ptr<HelperController> weak = weak_from_this();
  const double timeout = settings_.confirmTimeoutSeconds();

  auto shown = [&, round, weak, client, timeout] {
    // Time counts from when the dialog is shown: at 100 with a timeout of 50 the deadline is 150,
    // noticed at the first half-second tick from then on.
    round->deadline = main_.now() + timeout;
    round->ticker = main_.startTimer(0.5, true, MainThread::TimerMode::Modal, [round, weak, client] {
      auto self = weak.lock();
      if (!self || self->confirmingClient_ != client) return;
      // Connection comes before deadline, so a page that left is treated as cancelled and is sent
      // nothing.
      if (self->server_->isConnected(client)) {
        if (self->main_.now() >= round->deadline) {
          round->timedOut = true;
          self->dialog_.abort();
        }
      } else {
        self->confirmationCancelled_ = true;
        self->dialog_.abort();
      }
    });
  };
  const ConsentDialog::Response response = dialog_.run(message, informative, server_->origin(client), shown);
  if (round->ticker) main_.stopTimer(*round->ticker);

  // Released before the returns below, or later requests would be refused as already asking.
  confirmingClient_.reset();
  if (confirmationCancelled_) return false;
  if (!server_->isConnected(client)) return false;
  // Tested before `response`, since an aborted dialog carries no answer from the user.
  if (round->timedOut) {
    server_->send(HostProtocol::error(HostProtocol::kNoAnswer), client);
    return false;
  }
  if (response == ConsentDialog::Response::Share) {
    // One target is kept per page: approving A and then B replaces A, so A is asked about again.
    approvedTargets_[client] = target;
    return true;
  }
  server_->send(HostProtocol::error(HostProtocol::kDeclined), client);
  return false;
}

}  // namespace tandel

// Asking the user before a page may share audio.

#include <memory>
#include <utility>

#include "app/ConsentDialog.h"
#include "app/HostController.h"
#include "app/ShareLabel.h"
#include "audio/AudioApps.h"
#include "server/HostProtocol.h"
#include "server/LocalServer.h"

namespace tandel {

HostController::Choice HostController::choiceOf(const HostProtocol::Selection& selection) {
  const auto& ids = selection.named();
  return {selection.system(), std::set<std::string>(ids.begin(), ids.end())};
}

std::vector<std::string> HostController::namesOf(const HostProtocol::Selection& selection,
                                                 const std::vector<AudioApp>& apps) {
  std::vector<std::string> names;
  for (const auto& id : selection.named()) {
    if (const AudioApp* app = AudioApps::find(apps, id)) knownNames_[id] = app->name;
    auto known = knownNames_.find(id);
    names.push_back(known == knownNames_.end() ? id : known->second);
  }
  return names;
}

void HostController::confirmShare(ClientID client, const boost::json::object& start) {
  const auto selection = HostProtocol::selection(start);
  if (!selection) {
    server_->send(HostProtocol::error(HostProtocol::kAppNotAvailable), client);
    return;
  }
  const Choice choice = choiceOf(*selection);
  // Approved before for this choice: no dialog, also while another page's is open.
  if (auto it = approvedTargets_.find(client); it != approvedTargets_.end() && it->second.choice == choice) {
    share(client, start, it->second.origin);
    return;
  }

  // Every application the dialog names must be listed now.
  const auto apps = AudioApps::list(*sound_.state());
  for (const auto& id : selection->named())
    if (!AudioApps::find(apps, id)) {
      server_->send(HostProtocol::error(HostProtocol::kAppNotAvailable), client);
      return;
    }
  const std::string label = ShareLabel::dialog(selection->system(), namesOf(*selection, apps));

  if (confirmingClient_) {
    server_->send(HostProtocol::error(HostProtocol::kAlreadyAsking), client);
    return;
  }
  confirmingClient_ = client;
  confirmation_ = Confirmation{choice, start, originOf(client), 0};

  const std::string message = "Share " + label + " with your listeners?";
  const std::string informative =
      "A Tandel host page wants to capture " + label + " and stream it. Only allow this if you just started a session.";
  std::weak_ptr<HostController> weak = weak_from_this();
  dialog_.open(message, informative, confirmation_->origin, [weak](ConsentDialog::Response response) {
    auto self = weak.lock();
    // Closed from code: the confirmation has ended already.
    if (!self || !self->confirmation_) return;
    self->endConfirmation(response == ConsentDialog::Response::Share ? Outcome::Share : Outcome::Declined);
  });
  // A dialog that cannot ask anyone has answered already.
  if (!confirmation_) return;
  // The time-out counts from the dialog on screen.
  confirmation_->deadline = main_.startTimer(settings_.confirmTimeoutSeconds(), false, [weak] {
    auto self = weak.lock();
    if (!self || !self->confirmation_) return;
    self->confirmation_->deadline = 0;
    self->endConfirmation(Outcome::TimedOut);
  });
}

void HostController::endConfirmation(Outcome outcome) {
  if (!confirmation_ || !confirmingClient_) return;
  const ClientID client = *confirmingClient_;
  Confirmation asked = std::move(*confirmation_);
  confirmation_.reset();
  confirmingClient_.reset();
  if (asked.deadline) main_.stopTimer(asked.deadline);
  dialog_.close();  // its answer finds the confirmation ended

  switch (outcome) {
    case Outcome::Share:
      approvedTargets_[client] = Approval{asked.choice, asked.origin};
      share(client, asked.start, std::move(asked.origin));
      break;
    case Outcome::Declined:
      server_->send(HostProtocol::error(HostProtocol::kDeclined), client);
      break;
    case Outcome::TimedOut:
      server_->send(HostProtocol::error(HostProtocol::kNoAnswer), client);
      break;
    case Outcome::Cancelled:  // the page left, or sent "stop": it hears nothing
      break;
  }

  const bool tick = std::exchange(watchTickHeld_, false);
  const bool change = std::exchange(changeCheckHeld_, false);
  if (tick) {
    watchTick();
  } else if (change) {
    changeCheck();
  }
}

void HostController::share(ClientID client, const boost::json::object& start, std::string origin) {
  sharingClient_ = client;
  sharingOrigin_ = std::move(origin);
  // The options are read now, after the dialog has closed, from the same message.
  auto selection = HostProtocol::selection(start);
  if (!selection) return;  // refused before it was asked
  startCapture({std::move(*selection), HostProtocol::muteApp(start), HostProtocol::firstChannel(start)});
}

}  // namespace tandel

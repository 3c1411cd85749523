#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/ConsentDialog.h"
#include "support/EventLoop.h"

namespace tandel::test {

// A consent dialog that answers from a script as the user would: later, from the
// test's event loop, so that page messages and timers go on while it is open.
class ScriptedConsentDialog : public ConsentDialog {
 public:
  struct Shown {
    std::string message;
    std::string informativeText;
    std::string origin;
  };

  explicit ScriptedConsentDialog(EventLoop& loop) : loop_(loop) {}

  // The answer of the next dialogs, given by a task posted as the dialog opens;
  // none: the dialog stays open until give() or close().
  std::optional<Response> answer = Response::Share;

  std::vector<Shown> shown;
  bool isOpen() const { return static_cast<bool>(answered_); }
  // How many dialogs close() has ended.
  int closedFromCode = 0;

  void open(const std::string& message, const std::string& informativeText, const std::string& origin,
            Answer answered) override {
    if (isOpen()) ADD_FAILURE() << "a second dialog opened while one is open";
    shown.push_back({message, informativeText, origin});
    answered_ = std::move(answered);
    const std::size_t round = shown.size();
    if (answer)
      loop_.post([this, round, response = *answer] {
        if (shown.size() == round) give(response);
      });
  }

  void close() override {
    if (!isOpen()) return;
    ++closedFromCode;
    give(Response::Closed);
  }

  // The user's answer to the open dialog.
  void give(Response response) {
    if (!isOpen()) return;
    Answer answered = std::move(answered_);
    answered_ = nullptr;
    answered(response);
  }

 private:
  EventLoop& loop_;
  Answer answered_;
};

}  // namespace tandel::test

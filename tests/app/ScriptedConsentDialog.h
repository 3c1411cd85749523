#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/ConsentDialog.h"
#include "support/EventLoop.h"

namespace tandel::test {

// A consent dialog that answers from a script, inside a modal run of the test's
// event loop, so that page messages and modal timers go on while it is open.
class ScriptedConsentDialog : public ConsentDialog {
 public:
  struct Shown {
    std::string message;
    std::string informativeText;
    std::string origin;
  };

  explicit ScriptedConsentDialog(EventLoop& loop) : loop_(loop) {}

  // The answer of the next dialogs; none: never answer (only a time-out or an abort
  // ends the dialog, while virtual time runs on).
  std::optional<Response> answer = Response::Share;
  // Runs inside the modal run, before the answer is given.
  std::function<void()> whileOpen;

  std::vector<Shown> shown;
  bool open() const { return open_; }
  // Whether abort() has ended the dialog that is open.
  bool aborted() const { return open_ && aborted_; }

  Response run(const std::string& message, const std::string& informativeText, const std::string& origin,
               const std::function<void()>& onShown) override {
    shown.push_back({message, informativeText, origin});
    onShown();
    open_ = true;
    aborted_ = false;
    bool answered = false;
    Response result = Response::DontShare;
    loop_.post([&] {
      if (whileOpen) whileOpen();
      if (answer && !aborted_) {
        result = *answer;
        answered = true;
      }
    });
    loop_.runModal([&] { return answered || aborted_; }, 0.01, 30.0);
    open_ = false;
    return aborted_ ? Response::Aborted : result;
  }

  void abort() override {
    if (open_) aborted_ = true;
  }

 private:
  EventLoop& loop_;
  bool open_ = false;
  bool aborted_ = false;
};

}  // namespace tandel::test

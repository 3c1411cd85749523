#pragma once

#include <functional>
#include <string>

namespace tandel {

// The user's answer to a request to share audio: a blocking, application-modal
// question with two buttons, "Share" (first, the default) and "Don’t Share".
class ConsentDialog {
 public:
  enum class Response {
    Share,      // the first button
    DontShare,  // the second button, or the dialog closed by the user
    Aborted,    // ended from code by abort()
  };

  virtual ~ConsentDialog() = default;

  // Main thread. Builds the dialog with `message` and `informativeText`, and below
  // them the line "Asked by " + `origin` (the asking page's Origin as its browser
  // sent it), raises it above other windows on every workspace and gives it focus,
  // calls `shown`, then runs it modally (bracketed by MainThread::enterModal/
  // leaveModal, so that posted tasks and modal timers keep running) until it is
  // answered or aborted. "Share" takes no answer in the dialog's first second on
  // screen, so that a keystroke or click meant for another window cannot give it;
  // declining is possible at once.
  virtual Response run(const std::string& message, const std::string& informativeText, const std::string& origin,
                       const std::function<void()>& shown) = 0;

  // Main thread, from inside the modal run: ends run() with Aborted. Does nothing
  // when no dialog runs.
  virtual void abort() = 0;
};

}  // namespace tandel

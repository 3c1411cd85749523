#pragma once

#include <functional>
#include <string>

namespace tandel {

// The user's answer to a request to share audio: an application-modal question with
// two buttons, "Share" (first, the default) and "Don’t Share". It does not hold the
// main thread: open() shows it and returns, and the answer comes later, as a call of
// the callback on the main thread.
class ConsentDialog {
 public:
  enum class Response {
    Share,      // the first button
    DontShare,  // the second button, or the dialog closed by the user
    Closed,     // closed from code by close()
  };
  using Answer = std::function<void(Response)>;

  virtual ~ConsentDialog() = default;

  // Main thread; one dialog at a time. Builds the dialog with `message` and
  // `informativeText`, and below them the line "Asked by " + `origin` (the asking
  // page's Origin as its browser sent it), raises it above other windows on every
  // workspace, gives it focus and returns. `answered` is called once, on the main
  // thread, when the dialog ends; it may be called before open() returns (a dialog
  // that cannot ask anyone). "Share" takes no answer in the dialog's first second on
  // screen, so that a keystroke or click meant for another window cannot give it;
  // declining is possible at once.
  virtual void open(const std::string& message, const std::string& informativeText, const std::string& origin,
                    Answer answered) = 0;

  // Main thread: ends the open dialog; its callback is called with Closed before
  // close() returns. Does nothing when no dialog is open.
  virtual void close() = 0;
};

}  // namespace tandel

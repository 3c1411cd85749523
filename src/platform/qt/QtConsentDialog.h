#pragma once

#include "app/ConsentDialog.h"
#include "base/MainThread.h"

class QMessageBox;

namespace tandel {

// The consent dialog as a QMessageBox run with exec(): "Share" (the default, the
// accept button) and "Don’t Share" (the reject and escape button), kept above
// other windows and, on X11, on every workspace. abort() ends the run with done()
// and a code that belongs to neither button.
//
// "Share" is shown disabled until the dialog has been on screen for `armSeconds`
// with no key pressed in it for as long: each key press before then starts the
// wait anew, so a person typing into another window when the dialog appears
// cannot answer it. After that, only a key press that starts then counts: a key
// held down from before, or repeating, does nothing. Declining (Escape, the
// window's close button, "Don’t Share") works at once.
class QtConsentDialog : public ConsentDialog {
 public:
  static constexpr const char* kShareTitle = "Share";
  static constexpr const char* kDontShareTitle = "Don\u2019t Share";
  static constexpr const char* kWindowTitle = "Tandel Host";

  static constexpr double kArmSeconds = 1.0;
  static constexpr const char* kOriginLabelName = "tandel_consent_origin";

  // `main` must outlive the dialog.
  explicit QtConsentDialog(MainThread& main, double armSeconds = kArmSeconds);
  ~QtConsentDialog() override;

  QtConsentDialog(const QtConsentDialog&) = delete;
  QtConsentDialog& operator=(const QtConsentDialog&) = delete;

  Response run(const std::string& message, const std::string& informativeText, const std::string& origin,
               const std::function<void()>& shown) override;
  void abort() override;

  // The message box while run() holds it, else null.
  QMessageBox* current() const;

  // Told of each question on screen (true) and gone (false), on the main thread:
  // the announcement of a consent request beside the dialog.
  using Presence = std::function<void(QMessageBox* box, bool onScreen)>;
  void setPresence(Presence presence) { presence_ = std::move(presence); }

 private:
  struct Running {
    QMessageBox* box;
    bool aborted;
    Running* outer;
  };

  MainThread& main_;
  const double armSeconds_;
  Running* running_ = nullptr;
  Presence presence_;
};

}  // namespace tandel

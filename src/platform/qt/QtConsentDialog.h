#pragma once

#include <QPointer>

#include "app/ConsentDialog.h"

class QMessageBox;

namespace tandel {

// The consent dialog as a QMessageBox shown application-modal without a loop of its
// own: "Share" (the default, the accept button) and "Don’t Share" (the reject and
// escape button), kept above other windows and, on X11, on every workspace. The
// answer is read off the box's finished signal; close() ends it with done() and a
// code that belongs to neither button.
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

  explicit QtConsentDialog(double armSeconds = kArmSeconds);
  ~QtConsentDialog() override;  // closes an open dialog

  QtConsentDialog(const QtConsentDialog&) = delete;
  QtConsentDialog& operator=(const QtConsentDialog&) = delete;

  void open(const std::string& message, const std::string& informativeText, const std::string& origin,
            Answer answered) override;
  void close() override;

  // The message box while it is open, else null.
  QMessageBox* current() const;

  // Told of each question on screen (true) and gone (false), on the main thread:
  // the announcement of a consent request beside the dialog.
  using Presence = std::function<void(QMessageBox* box, bool onScreen)>;
  void setPresence(Presence presence) { presence_ = std::move(presence); }

 private:
  // The box has finished with `result`: it goes, and the answer is given.
  void finished(int result);

  const double armSeconds_;
  QPointer<QMessageBox> box_;  // deleted later, once finished
  QObject* share_ = nullptr;   // its "Share" button
  Answer answered_;
  bool closing_ = false;  // close() is ending it
  Presence presence_;
};

}  // namespace tandel

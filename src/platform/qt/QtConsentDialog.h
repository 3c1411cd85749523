#pragma once

#include "app/ConsentDialog.h"
#include "base/MainThread.h"

class QMessageBox;

namespace tandel {

// The consent dialog as a QMessageBox run with exec(): "Share" (the default, the
// accept button) and "Don’t Share" (the reject and escape button), kept above
// other windows and, on X11, on every workspace. abort() ends the run with done()
// and a code that belongs to neither button.
class QtConsentDialog : public ConsentDialog {
 public:
  static constexpr const char* kShareTitle = "Share";
  static constexpr const char* kDontShareTitle = "Don\u2019t Share";
  static constexpr const char* kWindowTitle = "Tandel Host";

  // `main` must outlive the dialog.
  explicit QtConsentDialog(MainThread& main);
  ~QtConsentDialog() override;

  QtConsentDialog(const QtConsentDialog&) = delete;
  QtConsentDialog& operator=(const QtConsentDialog&) = delete;

  Response run(const std::string& message, const std::string& informativeText,
               const std::function<void()>& shown) override;
  void abort() override;

  // The message box while run() holds it, else null.
  QMessageBox* current() const;

 private:
  struct Running {
    QMessageBox* box;
    bool aborted;
    Running* outer;
  };

  MainThread& main_;
  Running* running_ = nullptr;
};

}  // namespace tandel

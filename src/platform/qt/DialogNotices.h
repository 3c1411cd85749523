#pragma once

#include <QObject>
#include <QPointer>

class QDialog;

namespace tandel {

class DesktopNotifications;

// Announces each modal dialog of the program (the consent question) with an urgent
// desktop notification whose "Show" action brings the dialog to the front, so that
// a dialog that opened behind a fullscreen window is still seen. The notice goes
// when the dialog does. Watches the application's show and hide events; main thread.
class DialogNotices : public QObject {
 public:
  static constexpr int kNoticeKey = 2;

  // `notifications` must outlive this object.
  explicit DialogNotices(DesktopNotifications& notifications);
  ~DialogNotices() override;

  // Raises `dialog` and gives it the focus.
  static void bringToFront(QDialog* dialog);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  DesktopNotifications& notifications_;
  QPointer<QDialog> shown_;
};

}  // namespace tandel

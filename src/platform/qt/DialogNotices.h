#pragma once

#include <QPointer>

class QDialog;

namespace tandel {

class DesktopNotifications;

// Announces the program's consent question with an urgent desktop notification
// whose "Show" action brings the dialog to the front, so that a dialog that opened
// behind a fullscreen window is still seen. The notice goes when the dialog does.
// The dialog tells it when it is on screen and when it has gone; main thread.
class DialogNotices {
 public:
  static constexpr int kNoticeKey = 2;

  // `notifications` must outlive this object.
  explicit DialogNotices(DesktopNotifications& notifications);

  void shown(QDialog* dialog);
  void gone(QDialog* dialog);

  // Raises `dialog` and gives it the focus.
  static void bringToFront(QDialog* dialog);

 private:
  DesktopNotifications& notifications_;
  QPointer<QDialog> shown_;
};

}  // namespace tandel

#include "platform/qt/DialogNotices.h"

#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QMessageBox>

#include "platform/qt/DesktopNotifications.h"

namespace tandel {

DialogNotices::DialogNotices(DesktopNotifications& notifications) : notifications_(notifications) {
  QCoreApplication::instance()->installEventFilter(this);
}

DialogNotices::~DialogNotices() {
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

void DialogNotices::bringToFront(QDialog* dialog) {
  if (!dialog) return;
  if (dialog->isMinimized()) dialog->showNormal();
  dialog->raise();
  dialog->activateWindow();
}

bool DialogNotices::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::Show && type != QEvent::Hide) return false;
  auto* dialog = qobject_cast<QDialog*>(watched);
  if (!dialog || !dialog->isWindow()) return false;
  if (type == QEvent::Show && dialog->isModal() && dialog != shown_) {
    shown_ = dialog;
    DesktopNotifications::Notice notice;
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
      notice.summary = box->text();
      notice.body = box->informativeText();
    } else {
      notice.summary = QStringLiteral("Tandel Host asks you");
      notice.body = dialog->windowTitle();
    }
    notice.actions = {QStringLiteral("show"), QStringLiteral("Show")};
    notice.urgency = DesktopNotifications::Urgency::Critical;
    QPointer<QDialog> target = dialog;
    notifications_.show(kNoticeKey, notice, [target](const QString& action) {
      if (action == QLatin1String("show")) bringToFront(target);
    });
  } else if (type == QEvent::Hide && dialog == shown_) {
    shown_ = nullptr;
    notifications_.withdraw(kNoticeKey);
  }
  return false;
}

}  // namespace tandel

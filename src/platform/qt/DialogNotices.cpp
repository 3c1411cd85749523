/*
 * Tracks the last announced dialog in shown_, so shown() posts once per dialog under one fixed key
 * and gone() withdraws only for that dialog.
 */
#include "platform/qt/DialogNotices.h"

#include <QDialog>
#include <QMessageBox>

#include "platform/qt/DesktopNotifications.h"

namespace tandel {

DialogNotices::DialogNotices(DesktopNotifications& notifications) : notifications_(notifications) {}

void DialogNotices::bringToFront(QDialog* dialog) {
  if (!dialog) return;
  // Raising alone does not restore a minimized window.
  if (dialog->isMinimized()) dialog->showNormal();
  dialog->raise();
  dialog->activateWindow();
}

void DialogNotices::shown(QDialog* dialog) {
  if (!dialog || dialog == shown_) return;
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
  // The action may arrive after the dialog is deleted; the guarded pointer is then null and
  // bringToFront() returns.
  QPointer<QDialog> target = dialog;
  notifications_.show(kNoticeKey, notice, [target](const QString& action) {
    if (action == QLatin1String("show")) bringToFront(target);
  });
}

void DialogNotices::gone(QDialog* dialog) {
  // After shown(A) and shown(B), a late gone(A) leaves B's notice up.
  if (!dialog || dialog != shown_) return;
  shown_ = nullptr;
  notifications_.withdraw(kNoticeKey);
}

}  // namespace tandel

#include "platform/qt/DesktopNotifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>
#include <utility>

namespace tandel {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
constexpr int kReplyTimeoutMs = 5000;

}  // namespace

DesktopNotifications::DesktopNotifications(QString appName, QString desktopID)
    : appName_(std::move(appName)), desktopID_(std::move(desktopID)) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  connected_ = bus.isConnected();
  if (!connected_) return;
  bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
              SLOT(actionInvoked(QDBusMessage)));
  bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(closed(QDBusMessage)));
}

DesktopNotifications::~DesktopNotifications() = default;

void DesktopNotifications::show(int key, const Notice& notice, ActionHandler onAction) {
  if (!connected_) return;
  Slot& slot = notices_[key];
  const unsigned generation = ++slot.generation;
  slot.withdrawn = false;
  slot.onAction = std::move(onAction);

  QVariantMap hints;
  hints.insert(QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(notice.urgency)));
  hints.insert(QStringLiteral("desktop-entry"), desktopID_);
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  call << appName_ << QVariant::fromValue(slot.id) << desktopID_ << notice.summary << notice.body << notice.actions
       << hints << qint32(-1);
  // A server that does not answer within the time-out shows nothing of it.
  const QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call, kReplyTimeoutMs);
  slot.pending = pending;
  auto* watcher = new QDBusPendingCallWatcher(pending, this);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                   [this, key, generation](QDBusPendingCallWatcher* w) {
                     const QDBusPendingReply<quint32> reply = *w;
                     w->deleteLater();
                     // No server, or one that failed: the notice is not shown.
                     if (!reply.isError()) replied(key, generation, reply.value());
                   });
}

void DesktopNotifications::withdraw(int key) {
  auto it = notices_.find(key);
  if (it == notices_.end() || it->second.withdrawn) return;
  it->second.withdrawn = true;
  it->second.onAction = nullptr;
  // A notice still on its way is closed when its number comes back.
  if (it->second.id != 0) close(std::exchange(it->second.id, 0));
}

void DesktopNotifications::withdrawNow(int key) {
  auto it = notices_.find(key);
  if (it == notices_.end() || it->second.withdrawn) return;
  Slot& slot = it->second;
  slot.withdrawn = true;
  slot.onAction = nullptr;
  if (slot.id == 0 && slot.pending) {
    // Its number is still on the way: wait for it, to close what it names.
    QDBusPendingReply<quint32> reply = *slot.pending;
    reply.waitForFinished();
    if (!reply.isError()) slot.id = reply.value();
  }
  if (slot.id != 0) close(std::exchange(slot.id, 0), true);
}

void DesktopNotifications::replied(int key, unsigned generation, quint32 id) {
  Slot& slot = notices_[key];
  if (generation == slot.generation) slot.pending.reset();
  if (generation != slot.generation) {
    // A later request went out before this number was known, so it did not replace
    // this notification: close it, unless the server replaced it under the same number.
    if (id != slot.id) close(id);
    return;
  }
  if (slot.withdrawn) {
    close(id);
    return;
  }
  slot.id = id;
}

void DesktopNotifications::close(quint32 id, bool wait) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
  call << id;
  if (wait) {
    QDBusConnection::sessionBus().call(call, QDBus::Block, 1000);
  } else {
    QDBusConnection::sessionBus().asyncCall(call);
  }
}

void DesktopNotifications::actionInvoked(const QDBusMessage& signal) {
  const QList<QVariant> args = signal.arguments();
  if (args.size() < 2) return;
  const quint32 id = args[0].toUInt();
  const QString action = args[1].toString();
  for (auto& [key, slot] : notices_) {
    if (slot.id != id || id == 0 || !slot.onAction) continue;
    // The handler may show or withdraw notices, this one too.
    const ActionHandler handler = slot.onAction;
    handler(action);
    return;
  }
}

void DesktopNotifications::closed(const QDBusMessage& signal) {
  const QList<QVariant> args = signal.arguments();
  if (args.isEmpty()) return;
  const quint32 id = args[0].toUInt();
  for (auto& [key, slot] : notices_) {
    if (slot.id == id && id != 0) slot.id = 0;
  }
}

}  // namespace tandel

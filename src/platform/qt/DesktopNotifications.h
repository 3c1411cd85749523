#pragma once

#include <QDBusPendingCall>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>

class QDBusMessage;

namespace tandel {

// Desktop notifications through the notification server on the session bus
// (org.freedesktop.Notifications), by Qt D-Bus. Each notice has a key of the
// caller's: showing a key again replaces its notification, withdraw() closes it.
// Every call is asynchronous; without a session bus or a notification server
// nothing is shown and nothing fails. Main thread only.
class DesktopNotifications : public QObject {
  Q_OBJECT

 public:
  enum class Urgency { Low = 0, Normal = 1, Critical = 2 };

  struct Notice {
    QString summary;
    QString body;
    // Pairs of an action's key and its label, as the server takes them.
    QStringList actions;
    Urgency urgency = Urgency::Normal;
  };

  // Runs with the action's key when the person picks an action of the notice.
  using ActionHandler = std::function<void(const QString& action)>;

  // `appName` names the application on every notice; `desktopID` is its desktop
  // entry, from which servers take the icon.
  DesktopNotifications(QString appName, QString desktopID);
  ~DesktopNotifications() override;

  void show(int key, const Notice& notice, ActionHandler onAction = {});
  void withdraw(int key);
  // The same, waiting (a second at most) until the server has closed it: for a
  // program that is about to end.
  void withdrawNow(int key);

 private:
  struct Slot {
    quint32 id = 0;          // the server's number for the notification on screen
    unsigned generation = 0;  // of the latest request
    bool withdrawn = false;
    ActionHandler onAction;
    std::optional<QDBusPendingCall> pending;  // the latest request, until its number comes back
  };

  void replied(int key, unsigned generation, quint32 id);
  void close(quint32 id, bool wait = false);

 private Q_SLOTS:
  void actionInvoked(const QDBusMessage& signal);
  void closed(const QDBusMessage& signal);

 private:

  QString appName_;
  QString desktopID_;
  bool connected_ = false;
  std::map<int, Slot> notices_;
};

}  // namespace tandel

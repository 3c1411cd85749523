#include "platform/qt/DesktopShell.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QKeySequence>
#include <QMenu>
#include <QPalette>
#include <QShortcut>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <utility>

#include "app/HostSettings.h"
#include "base/BuildInfo.h"
#include "base/SystemLog.h"
#include "platform/qt/DesktopNotifications.h"
#include "platform/qt/MenuBarIcon.h"
#include "platform/qt/SharingIndicator.h"

namespace tandel {
namespace {

// Menu texts are shown as they stand: '&' would otherwise mark a mnemonic.
QString menuText(const std::string& text) { return QString::fromStdString(text).replace('&', QStringLiteral("&&")); }

}  // namespace

DesktopShell::Actions DesktopShell::desktopActions(const HostSettings& settings, std::function<void()> stopSharing,
                                                   std::function<void()> shown) {
  Actions actions;
  actions.address = [settings](MenuContent::Action action) { return MenuContent::address(action, settings); };
  actions.open = [](const Url& url) {
    // The text parsed as RFC 3986; hand it over unchanged. The result is ignored.
    const QUrl qurl = QUrl::fromEncoded(QByteArray::fromStdString(url.text()), QUrl::StrictMode);
    if (qurl.isValid()) QDesktopServices::openUrl(qurl);
  };
  actions.stopSharing = std::move(stopSharing);
  actions.quit = [] { QCoreApplication::quit(); };
  actions.shown = std::move(shown);
  return actions;
}

DesktopShell::DesktopShell(StateSource state, std::string versionText, Actions actions)
    : state_(std::move(state)),
      versionText_(std::move(versionText)),
      actions_(std::move(actions)),
      menu_(std::make_unique<QMenu>()),
      tray_(std::make_unique<QSystemTrayIcon>()) {
  tray_->setContextMenu(menu_.get());
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, menu_.get(),
                   [this](QSystemTrayIcon::ActivationReason reason) { showTrayMenu(reason); });
  for (const MenuContent::Entry& entry : MenuContent::entries(state_(), versionText_)) {
    QAction* item = nullptr;
    switch (entry.kind) {
      case MenuContent::Kind::Separator:
        item = menu_->addSeparator();
        break;
      case MenuContent::Kind::Text:
        item = menu_->addAction(QString());
        item->setEnabled(false);
        break;
      case MenuContent::Kind::Command: {
        item = menu_->addAction(QString());
        const MenuContent::Action action = entry.action;
        QObject::connect(item, &QAction::triggered, menu_.get(), [this, action] { perform(action); });
        if (!entry.shortcut.empty()) {
          item->setShortcut(QKeySequence(QString::fromStdString(entry.shortcut)));
          item->setShortcutVisibleInContextMenu(true);
          // A popup menu does not run the shortcuts of its own actions (Qt matches
          // them through the menu's place in a menu bar, which a tray menu lacks),
          // so the keyboard equivalent is also a shortcut of the menu's window.
          new QShortcut(QKeySequence(QString::fromStdString(entry.shortcut)), menu_.get(), menu_.get(),
                        [this, action] { perform(action); }, Qt::WindowShortcut);
        }
        break;
      }
    }
    entries_.push_back(item);
  }
  refresh();
}

void DesktopShell::showTrayMenu(int reason) {
  // A left click opens the same menu where the tray shows menus on a right click only:
  // on an XEmbed tray, whose icon is a window of ours with a place on the screen. A
  // StatusNotifier host draws the menu itself and says nothing of where the click was,
  // so the menu would open at a stale pointer position, or as a window of its own.
  if (reason != QSystemTrayIcon::Trigger || menu_->isVisible()) return;
  const QRect icon = tray_->geometry();
  if (!icon.isValid()) return;
  const QPoint pointer = QCursor::pos();
  menu_->popup(icon.contains(pointer) ? pointer : icon.bottomLeft());
}

DesktopShell::~DesktopShell() {
  // Quitting while sharing: the notice that the share goes on must not outlast the program.
  if (notifications_ && shared_) notifications_->withdrawNow(kShareNotice);
  tray_->hide();
  tray_->setContextMenu(nullptr);
}

void DesktopShell::show() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    SystemLog::write("Tandel Host: no system tray on this desktop; the menu is not shown, host pages are still served");
  }
  // Shown also without a tray now: Qt docks the icon when a tray appears later.
  tray_->show();
  // The tray docks the icon in its own time; once it has, the panel behind the icon
  // can be seen and the colours chosen again.
  for (int ms : {300, 1000, 3000}) {
    QTimer::singleShot(ms, menu_.get(), [this] {
      if (iconSharing_) updateIcon(*iconSharing_);
    });
  }
  if (actions_.shown) actions_.shown();
}

void DesktopShell::refresh() {
  const MenuContent::State state = state_();
  const std::vector<MenuContent::Entry> entries = MenuContent::entries(state, versionText_);
  // The entries keep their kinds and order in every state; only texts and visibility change.
  for (std::size_t i = 0; i < entries.size() && i < entries_.size(); ++i) {
    QAction* item = entries_[i];
    if (entries[i].kind != MenuContent::Kind::Separator) {
      const QString text = menuText(entries[i].text);
      if (item->text() != text) item->setText(text);
    }
    if (item->isVisible() != entries[i].shown) item->setVisible(entries[i].shown);
  }
  updateIcon(state.capturing.has_value());
  const QString tip = toolTip(state);
  if (tray_->toolTip() != tip) tray_->setToolTip(tip);
  updateSharing(state);
}

void DesktopShell::updateSharing(const MenuContent::State& state) {
  // (Asked only while sharing: on a StatusNotifier desktop the question goes to the bus.)
  auto trayAvailable = [this] {
    return actions_.trayAvailable ? actions_.trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
  };
  if (state.capturing && !trayAvailable()) {
    if (!indicator_) indicator_ = std::make_unique<SharingIndicator>([this] { stopSharing(); });
    indicator_->showSharing(QString::fromStdString(*state.capturing));
  } else if (indicator_ && indicator_->isVisible()) {
    indicator_->hide();
  }

  if (state.capturing == shared_) return;
  const std::optional<std::string> before = std::exchange(shared_, state.capturing);
  if (!notifications_) return;
  if (state.capturing) {
    const QString name = QString::fromStdString(*state.capturing);
    DesktopNotifications::Notice notice;
    notice.summary = QStringLiteral("Sharing \u201C%1\u201D with your listeners").arg(name);
    notice.body = QStringLiteral("Tandel Host sends this sound to the host page until you stop it.");
    // Notification servers may read the body as markup: the origin goes in as text.
    if (!state.sharingOrigin.empty())
      notice.body = QStringLiteral("Asked by %1. ").arg(QString::fromStdString(state.sharingOrigin).toHtmlEscaped()) +
                    notice.body;
    notice.actions = {QStringLiteral("stop"), QStringLiteral("Stop Sharing")};
    notifications_->show(kShareNotice, notice, [this](const QString& action) {
      if (action == QLatin1String("stop")) stopSharing();
    });
  } else if (stopping_) {
    notifications_->withdraw(kShareNotice);
  } else {
    DesktopNotifications::Notice notice;
    notice.summary = QStringLiteral("Sharing \u201C%1\u201D has ended").arg(QString::fromStdString(*before));
    notice.body = QStringLiteral("Tandel Host no longer sends this sound to the host page.");
    notifications_->show(kShareNotice, notice);
  }
}

void DesktopShell::stopSharing() {
  if (!actions_.stopSharing) return;
  // The share ends within the call: the state changes, and refresh() runs, before it returns.
  stopping_ = true;
  actions_.stopSharing();
  stopping_ = false;
}

QString DesktopShell::toolTip(const MenuContent::State& state) {
  if (!state.capturing) return MenuBarIcon::accessibilityDescription(false);
  QString tip = QStringLiteral("Tandel Host: sharing \u201C%1\u201D").arg(QString::fromStdString(*state.capturing));
  if (!state.formatText.empty()) tip += QLatin1Char('\n') + QString::fromStdString(state.formatText);
  return tip;
}

void DesktopShell::perform(MenuContent::Action action) {
  if (action == MenuContent::Action::Quit) {
    if (actions_.quit) actions_.quit();
    return;
  }
  if (action == MenuContent::Action::StopSharing) {
    stopSharing();
    return;
  }
  if (!actions_.address || !actions_.open) return;
  if (std::optional<Url> url = actions_.address(action)) actions_.open(*url);
}

void DesktopShell::updateIcon(bool sharing) {
  // Linux trays show the icon's pixels as they are, so the colours are chosen here
  // for the panel the icon is on (and chosen again, since panels change).
  const TrayColors::Look colors = TrayColors::choose(tray_->isVisible() ? tray_->geometry() : QRect(), tray_->icon());
  if (iconSharing_ == sharing && iconColors_ == colors) return;
  iconSharing_ = sharing;
  iconColors_ = colors;
  // StatusNotifier trays load the installed icon of the look by its name, where it is
  // installed (trays read the file themselves; Qt here may lack the SVG plugin).
  const QString desktopID = QString::fromUtf8(BuildInfo::kIdentifier.data(), qsizetype(BuildInfo::kIdentifier.size()));
  QString name = MenuBarIcon::themeName(desktopID, sharing);
  if (QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                             QStringLiteral("icons/hicolor/symbolic/apps/") + name + QStringLiteral(".svg"))
          .isEmpty()) {
    name.clear();
  }
  tray_->setIcon(MenuBarIcon::image(sharing, colors.color, colors.halo, name));
}

}  // namespace tandel

#include "platform/qt/DesktopShell.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QKeySequence>
#include <QMenu>
#include <QPalette>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include "base/SystemLog.h"
#include "platform/qt/MenuBarIcon.h"

namespace tandel {
namespace {

// Menu texts are shown as they stand: '&' would otherwise mark a mnemonic.
QString menuText(const std::string& text) { return QString::fromStdString(text).replace('&', QStringLiteral("&&")); }

}  // namespace

DesktopShell::Actions DesktopShell::desktopActions(std::function<void()> stopSharing, std::function<void()> shown) {
  Actions actions;
  actions.address = [](MenuContent::Action action) { return MenuContent::address(action); };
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
  // A left click opens the same menu where the tray shows menus on a right click only.
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, menu_.get(),
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger && !menu_->isVisible()) menu_->popup(QCursor::pos());
                   });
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

DesktopShell::~DesktopShell() {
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
}

void DesktopShell::perform(MenuContent::Action action) {
  if (action == MenuContent::Action::Quit) {
    if (actions_.quit) actions_.quit();
    return;
  }
  if (action == MenuContent::Action::StopSharing) {
    if (actions_.stopSharing) actions_.stopSharing();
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
  tray_->setIcon(MenuBarIcon::image(sharing, colors.color, colors.halo));
  tray_->setToolTip(MenuBarIcon::accessibilityDescription(sharing));
}

}  // namespace tandel

#pragma once

#include <QColor>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/MenuContent.h"
#include "base/Url.h"
#include "platform/qt/TrayColors.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tandel {

class DesktopNotifications;
class HostSettings;
class SharingIndicator;

// The program's user interface: a tray icon whose look follows the sharing state
// and whose menu is the MenuContent of the observable values. The menu's entries
// are made once; refresh() changes their texts and visibility in place, so an open
// menu stays open while the state changes under it.
// It reads the values through `state` and acts through `Actions`, so it knows
// neither the controller nor the update check. Main thread only.
//
// A share is never out of sight: it is announced by a desktop notification with
// "Stop Sharing" (withdrawn when the person stops it here, replaced by a notice when
// it ends otherwise), and on a desktop without a tray a SharingIndicator window
// shows it for as long as it lasts.
class DesktopShell {
 public:
  using StateSource = std::function<MenuContent::State()>;

  struct Actions {
    // The address a command opens; absent means the command does nothing.
    std::function<std::optional<Url>(MenuContent::Action)> address;
    std::function<void(const Url&)> open;
    std::function<void()> stopSharing;
    std::function<void()> quit;
    // Runs each time the icon is put up (the update check's start).
    std::function<void()> shown;
    // Whether the desktop has a tray now; QSystemTrayIcon::isSystemTrayAvailable() when unset.
    std::function<bool()> trayAvailable;
  };

  // The keys of the shell's notices in DesktopNotifications.
  static constexpr int kShareNotice = 1;

  // The desktop's own actions: the addresses from `settings` (read when a command
  // runs), QDesktopServices::openUrl and QCoreApplication::quit.
  static Actions desktopActions(const HostSettings& settings, std::function<void()> stopSharing,
                                std::function<void()> shown);

  // Needs a QApplication. Builds the menu and the icon once; show() puts them up.
  DesktopShell(StateSource state, std::string versionText, Actions actions);
  ~DesktopShell();

  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Puts the icon up and runs the shown hook. Where the desktop has no tray, the
  // program keeps running without it and one log line says so.
  void show();
  // Brings the menu's entries, the icon and its tool tip up to date with state(),
  // and the notices and the indicator window with the share.
  void refresh();
  // Where the notices go; none (the default) shows none. Must outlive the shell.
  void setNotifications(DesktopNotifications* notifications) { notifications_ = notifications; }

  // The icon's tool tip: "Tandel Host", or what is shared and its format line.
  static QString toolTip(const MenuContent::State& state);

  QMenu* menu() const { return menu_.get(); }
  QSystemTrayIcon* trayIcon() const { return tray_.get(); }
  // The window shown while sharing without a tray; null until first needed.
  SharingIndicator* indicator() const { return indicator_.get(); }

 private:
  void perform(MenuContent::Action action);
  // "Stop Sharing" from the menu, the notification or the indicator.
  void stopSharing();
  void updateSharing(const MenuContent::State& state);
  void showTrayMenu(int reason);
  // Draws the icon for the sharing state in the colours that suit the panel now.
  void updateIcon(bool sharing);

  StateSource state_;
  std::string versionText_;
  Actions actions_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::vector<QAction*> entries_;  // one per MenuContent entry, owned by the menu
  std::optional<bool> iconSharing_;  // the look on screen
  TrayColors::Look iconColors_;
  std::unique_ptr<SharingIndicator> indicator_;
  DesktopNotifications* notifications_ = nullptr;
  std::optional<std::string> shared_;  // what the notices and the indicator last showed
  bool stopping_ = false;              // inside stopSharing(): the person ends the share
};

}  // namespace tandel

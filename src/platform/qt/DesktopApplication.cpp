#include "platform/qt/DesktopApplication.h"

#include <QApplication>
#include <QByteArray>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/SystemLog.h"
#include "platform/qt/MenuBarIcon.h"

namespace tandel {
namespace {

// Qt's messages while the application is made: held back, and shown once it stands.
// Qt reports a display it cannot open as a fatal message and then aborts; that one
// becomes the program's own log line and exit status instead.
struct HeldMessage {
  QtMsgType type;
  QByteArray category;
  QString text;
};
std::vector<HeldMessage> held;

void holdMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    SystemLog::write(DesktopApplication::noDisplayLine());
    // Nothing of the program exists yet that would need tidying up.
    std::_Exit(DesktopApplication::kNoDisplayStatus);
  }
  held.push_back({type, QByteArray(context.category ? context.category : "default"), text});
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::string DesktopApplication::noDisplayLine() {
  const std::string platform = variable("QT_QPA_PLATFORM");
  const std::string x11 = variable("DISPLAY");
  const std::string wayland = variable("WAYLAND_DISPLAY");
  std::string why;
  if (!platform.empty()) {
    why = "the Qt platform \"" + platform + "\" did not start";
  } else if (x11.empty() && wayland.empty()) {
    why = "neither DISPLAY nor WAYLAND_DISPLAY is set";
  } else {
    why = "cannot connect to " + (x11.empty() ? "WAYLAND_DISPLAY=" + wayland : "DISPLAY=" + x11);
  }
  return "Tandel Host: no display (" + why + "); the tray agent needs a desktop session, quitting";
}

QIcon DesktopApplication::programIcon() {
  // The same picture as the installed icon file: the sharing look in the badge blue.
  return MenuBarIcon::image(true, QColor(0x2f, 0x6f, 0xb3));
}

DesktopApplication::DesktopApplication(const char* programPath, const std::string& desktopID) {
  // The program reads no arguments of Qt's; Qt sees only the program's name, and the
  // X11 instance name that completes the window class.
  static QByteArray program(programPath ? programPath : "tandel-host");
  static QByteArray nameOption("-name");
  static QByteArray instance = QByteArray::fromStdString(desktopID);
  static char* argv[] = {program.data(), nameOption.data(), instance.data(), nullptr};
  static int argc = 3;

  // The window class (WM_CLASS) is the application name on X11, read when the first
  // window is made; task bars match it, and the desktop file name (Wayland's
  // application id), to the desktop entry.
  QCoreApplication::setApplicationName(QString::fromStdString(desktopID));
  QGuiApplication::setDesktopFileName(QString::fromStdString(desktopID));
  const QtMessageHandler previous = qInstallMessageHandler(holdMessage);
  app_ = std::make_unique<QApplication>(argc, argv);
  qInstallMessageHandler(previous);
  for (const HeldMessage& m : std::exchange(held, {})) {
    const QMessageLogContext context(nullptr, 0, nullptr, m.category.constData());
    qt_message_output(m.type, context, m.text);
  }
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(programIcon());
}

DesktopApplication::~DesktopApplication() = default;

}  // namespace tandel

#include "platform/qt/DesktopApplication.h"

#include <QApplication>
#include <QByteArray>
#include <QStringList>
#include <QWindow>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/SystemLog.h"
#include "platform/qt/MenuBarIcon.h"

namespace tandel {
namespace {

// Qt's messages while the application is made: held back, and shown once it stands.
// Qt reports a display it cannot open as a fatal message and then aborts; that one
// becomes the program's own log line and exit status instead, with Qt's reason.
struct HeldMessage {
  QtMsgType type;
  QByteArray category;
  QString text;
};
std::vector<HeldMessage> held;

// What Qt said before giving up (a plugin it cannot find or load, a display it cannot
// reach), else the first sentence of its fatal message; on one line.
std::string qtReason(const QString& fatal) {
  QStringList said;
  for (const HeldMessage& m : held) {
    if (m.type == QtDebugMsg) continue;
    QString text = m.text.trimmed();
    if (text.endsWith(QLatin1Char('.'))) text.chop(1);
    said << text;
  }
  if (said.isEmpty()) said << fatal.section(QLatin1Char('.'), 0, 0).trimmed();
  return said.join(QStringLiteral("; ")).simplified().toStdString();
}

void holdMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    SystemLog::write(DesktopApplication::noDisplayLine(qtReason(text)));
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

std::string DesktopApplication::noDisplayLine(const std::string& qtReason) {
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
  if (!qtReason.empty()) why += "; Qt says: " + qtReason;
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
  // X11 fixes the window class at the first window, from the application name; that
  // window is made here, so the class stays the desktop entry's name. From here on the
  // application name is the one people read: trays list the StatusNotifier item under
  // it, and windows without a title of their own take it.
  if (QGuiApplication::platformName() == QLatin1String("xcb")) QWindow().create();
  QCoreApplication::setApplicationName(QString::fromUtf8(kDisplayName));
  QGuiApplication::setApplicationDisplayName(QString::fromUtf8(kDisplayName));
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(programIcon());
}

DesktopApplication::~DesktopApplication() = default;

}  // namespace tandel

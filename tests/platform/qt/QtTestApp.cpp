/*
 * Gives the Qt tests one shared QApplication and a wait with a deadline that runs its event loop.
 */
#include "QtTestApp.h"

#include <QDeadlineTimer>

namespace tandel::test {

QApplication& qtApp() {
  static QApplication* app = [] {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps referring to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "tandel_platform_qt_test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);  // lives until the process ends
  }();
  return *app;
}

bool processUntil(const std::function<bool()>& done, double realSeconds) {
  QDeadlineTimer deadline(static_cast<qint64>(realSeconds * 1000));
  while (!done()) {
    if (deadline.hasExpired()) return false;
    // Sleeps until an event comes, but at most 20 ms, so `done` and the deadline are checked even
    // when none does.
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

}  // namespace tandel::test

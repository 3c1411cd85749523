#pragma once

#include <QIcon>
#include <memory>
#include <string>

class QApplication;

namespace tandel {

// The program's QApplication, made before anything else of the program exists, so
// that a desktop without a display ends the program cleanly: one log line and exit
// status 1, with no settings written and no copy registered. It also names the
// program to the desktop: the window class and the desktop file name are the
// desktop entry's name, and every window carries the program's icon.
class DesktopApplication {
 public:
  static constexpr int kNoDisplayStatus = 1;
  // The application name once the application stands: the item's title on trays.
  static constexpr const char* kDisplayName = "Tandel Host";

  // `desktopID` is the desktop entry's name without ".desktop" (the bundle identifier).
  // Does not return when no display can be opened.
  DesktopApplication(const char* programPath, const std::string& desktopID);
  ~DesktopApplication();

  DesktopApplication(const DesktopApplication&) = delete;
  DesktopApplication& operator=(const DesktopApplication&) = delete;

  // The log line written when no display can be opened, from the environment and
  // what Qt said about it (empty when Qt said nothing).
  static std::string noDisplayLine(const std::string& qtReason);
  // The program's icon, the desktop entry's picture: the glyph cut out of a blue badge.
  static QIcon programIcon();

 private:
  std::unique_ptr<QApplication> app_;
};

}  // namespace tandel

#pragma once

#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;

namespace tandel {

// The sign of a share on a desktop without a tray: a small window that stays above
// other windows in the top right corner of the screen, "Tandel Host is sharing “…”",
// with "Stop Sharing" and "Minimize". It takes no focus when it appears; the person
// closing it minimises it, since it goes only when the share ends (quitting the
// application still closes it). Main thread only.
class SharingIndicator : public QWidget {
 public:
  static constexpr const char* kStopTitle = "Stop Sharing";
  static constexpr const char* kMinimizeTitle = "Minimize";

  explicit SharingIndicator(std::function<void()> stopSharing);

  // Shows the window for `name` (raised again if it was minimised for another share).
  void showSharing(const QString& name);

  QString text() const;
  QPushButton* stopButton() const { return stop_; }
  QPushButton* minimizeButton() const { return minimize_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void placeInCorner();

  std::function<void()> stopSharing_;
  QLabel* label_;
  QPushButton* stop_;
  QPushButton* minimize_;
  QString name_;
};

}  // namespace tandel

#include "platform/qt/SharingIndicator.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <utility>

namespace tandel {

SharingIndicator::SharingIndicator(std::function<void()> stopSharing)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowMinimizeButtonHint),
      stopSharing_(std::move(stopSharing)),
      label_(new QLabel(this)),
      stop_(new QPushButton(QString::fromUtf8(kStopTitle), this)),
      minimize_(new QPushButton(QString::fromUtf8(kMinimizeTitle), this)) {
  // A title of its own, so that window lists (and the user) tell it from the
  // consent dialog; Qt shows it followed by the program's name ("Sharing — Tandel Host").
  setWindowTitle(QStringLiteral("Sharing"));
  setAttribute(Qt::WA_ShowWithoutActivating);
  label_->setTextFormat(Qt::PlainText);
  stop_->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(minimize_);
  buttons->addWidget(stop_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label_);
  layout->addLayout(buttons);
  QObject::connect(stop_, &QPushButton::clicked, this, [this] {
    if (stopSharing_) stopSharing_();
  });
  QObject::connect(minimize_, &QPushButton::clicked, this, [this] { showMinimized(); });
}

void SharingIndicator::showSharing(const QString& name) {
  const bool again = name != name_ || !isVisible();
  name_ = name;
  label_->setText(QStringLiteral("Tandel Host is sharing \u201C%1\u201D").arg(name));
  if (!again) return;
  adjustSize();
  placeInCorner();
  showNormal();
  raise();
}

QString SharingIndicator::text() const { return label_->text(); }

void SharingIndicator::closeEvent(QCloseEvent* event) {
  // The window stays while the share lasts; the person closing it puts it out of the
  // way. A close that is not theirs (the application quitting) goes through.
  if (!event->spontaneous()) return;
  event->ignore();
  showMinimized();
}

void SharingIndicator::placeInCorner() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  constexpr int kMargin = 16;
  const QRect area = screen->availableGeometry();
  const QSize size = frameGeometry().size().expandedTo(sizeHint());
  move(area.right() - size.width() - kMargin, area.top() + kMargin);
}

}  // namespace tandel

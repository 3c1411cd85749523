#include "platform/qt/MenuBarIcon.h"

#include <QIconEngine>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <utility>

#include "app/MenuBarIconGeometry.h"

namespace tandel {
namespace {

using Geometry = MenuBarIconGeometry;

// Geometry rectangles have the origin at the bottom left; Qt's at the top left.
QRectF toQt(const Geometry::Rect& r) { return QRectF(r.x, Geometry::kHeight - r.maxY(), r.width, r.height); }

void addShape(QPainterPath& path, const Geometry::Shape& shape) {
  const QRectF rect = toQt(shape.rect);
  if (shape.kind == Geometry::ShapeKind::Oval) {
    path.addEllipse(rect);
  } else {
    path.addRoundedRect(rect, shape.radius, shape.radius);
  }
}

// The halo's width in image points: a pixel of it on either side of an edge at 1x.
constexpr qreal kHaloWidth = 2.0;

// Draws the image's 24 x 16 points into `target`, scaled uniformly and centred.
void paintIcon(QPainter& painter, const QRectF& target, bool sharing, const QColor& color, const QColor& halo) {
  const qreal scale = std::min(target.width() / Geometry::kWidth, target.height() / Geometry::kHeight);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.translate(target.center().x() - scale * Geometry::kWidth / 2,
                    target.center().y() - scale * Geometry::kHeight / 2);
  painter.scale(scale, scale);
  const QPainterPath path = MenuBarIcon::path(sharing);
  if (halo.alpha() > 0) painter.strokePath(path, QPen(halo, kHaloWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.fillPath(path, color);
  painter.restore();
}

// Renders the vector drawing at whatever size and scale the tray asks for.
class MenuBarIconEngine : public QIconEngine {
 public:
  MenuBarIconEngine(bool sharing, QColor color, QColor halo, QString name)
      : sharing_(sharing), color_(color), halo_(halo), name_(std::move(name)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
    paintIcon(*painter, rect, sharing_, color_, halo_);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }
  // `size` is in device pixels already (QIcon::pixmap multiplies it by the scale).
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode, QIcon::State, qreal scale) override {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter painter(&image);
      paintIcon(painter, QRectF(QPointF(0, 0), QSizeF(image.size())), sharing_, color_, halo_);
    }
    image.setDevicePixelRatio(scale);
    return QPixmap::fromImage(image);
  }
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
  QIconEngine* clone() const override { return new MenuBarIconEngine(sharing_, color_, halo_, name_); }
  QString key() const override { return QStringLiteral("tandel.menubaricon"); }
  // QIcon::name(): a StatusNotifier item passes it on as its icon name.
  QString iconName() override { return name_; }

 private:
  bool sharing_;
  QColor color_;
  QColor halo_;
  QString name_;
};

}  // namespace

QPainterPath MenuBarIcon::path(bool sharing) {
  const Geometry::Rect bounds = Geometry::bounds();
  QPainterPath path;
  if (auto badge = Geometry::badge(bounds, sharing)) {
    addShape(path, *badge);
    path.setFillRule(Qt::OddEvenFill);
  } else {
    path.setFillRule(Qt::WindingFill);
  }
  for (const auto& shape : Geometry::glyphPath(Geometry::glyphRect(bounds, sharing))) addShape(path, shape);
  return path;
}

QImage MenuBarIcon::render(bool sharing, qreal devicePixelRatio, const QColor& color, const QColor& halo) {
  const QSize pixels(qRound(Geometry::kWidth * devicePixelRatio), qRound(Geometry::kHeight * devicePixelRatio));
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    paintIcon(painter, QRectF(QPointF(0, 0), QSizeF(pixels)), sharing, color, halo);
  }
  image.setDevicePixelRatio(devicePixelRatio);
  return image;
}

QIcon MenuBarIcon::image(bool sharing, const QColor& color, const QColor& halo, const QString& themeName) {
  QIcon icon(new MenuBarIconEngine(sharing, color, halo, themeName));
  icon.setIsMask(true);
  return icon;
}

QString MenuBarIcon::themeName(const QString& desktopID, bool sharing) {
  return desktopID + (sharing ? QStringLiteral("-sharing-symbolic") : QStringLiteral("-symbolic"));
}

QString MenuBarIcon::accessibilityDescription(bool sharing) {
  return QString::fromStdString(Geometry::accessibilityDescription(sharing));
}

}  // namespace tandel

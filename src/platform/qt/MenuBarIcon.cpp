#include "platform/qt/MenuBarIcon.h"

#include <QIconEngine>
#include <QPainter>
#include <QPixmap>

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

// Draws the image's 24 x 16 points into `target`, scaled uniformly and centred.
void paintIcon(QPainter& painter, const QRectF& target, bool sharing, const QColor& color) {
  const qreal scale = std::min(target.width() / Geometry::kWidth, target.height() / Geometry::kHeight);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.translate(target.center().x() - scale * Geometry::kWidth / 2,
                    target.center().y() - scale * Geometry::kHeight / 2);
  painter.scale(scale, scale);
  painter.fillPath(MenuBarIcon::path(sharing), color);
  painter.restore();
}

// Renders the vector drawing at whatever size and scale the tray asks for.
class MenuBarIconEngine : public QIconEngine {
 public:
  MenuBarIconEngine(bool sharing, QColor color) : sharing_(sharing), color_(color) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
    paintIcon(*painter, rect, sharing_, color_);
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
      paintIcon(painter, QRectF(QPointF(0, 0), QSizeF(image.size())), sharing_, color_);
    }
    image.setDevicePixelRatio(scale);
    return QPixmap::fromImage(image);
  }
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
  QIconEngine* clone() const override { return new MenuBarIconEngine(sharing_, color_); }
  QString key() const override { return QStringLiteral("tandel.menubaricon"); }

 private:
  bool sharing_;
  QColor color_;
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

QImage MenuBarIcon::render(bool sharing, qreal devicePixelRatio, const QColor& color) {
  const QSize pixels(qRound(Geometry::kWidth * devicePixelRatio), qRound(Geometry::kHeight * devicePixelRatio));
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    paintIcon(painter, QRectF(QPointF(0, 0), QSizeF(pixels)), sharing, color);
  }
  image.setDevicePixelRatio(devicePixelRatio);
  return image;
}

QIcon MenuBarIcon::image(bool sharing, const QColor& color) {
  QIcon icon(new MenuBarIconEngine(sharing, color));
  icon.setIsMask(true);
  return icon;
}

QString MenuBarIcon::accessibilityDescription(bool sharing) {
  return QString::fromStdString(Geometry::accessibilityDescription(sharing));
}

}  // namespace tandel

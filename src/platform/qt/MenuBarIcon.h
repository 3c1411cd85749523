#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPainterPath>
#include <QString>

namespace tandel {

// The tray icon drawn from the glyph geometry with QPainterPath: idle, the glyph
// filled with the non-zero rule; sharing, a rounded badge with the glyph appended
// and the even-odd rule, so the glyph shapes are holes. Only the alpha channel
// carries the shape; the icon is marked as a mask so that a desktop that tints
// mask icons can do so.
class MenuBarIcon {
 public:
  // The icon, drawn anew at every size and device pixel ratio that is asked of it.
  // `color` fills the shapes (black is the mask colour; a tray that does not tint
  // shows the colour as it is). A `halo` that is not transparent outlines every
  // edge of the shapes, so that the icon shows on a panel of any colour.
  // `themeName`, when given, is the icon's name (QIcon::name()), by which a tray can
  // load the installed icon of the same look instead.
  static QIcon image(bool sharing, const QColor& color = Qt::black, const QColor& halo = Qt::transparent,
                     const QString& themeName = {});

  // The name of the installed one-colour icon of each look: "<desktop id>-symbolic"
  // and "<desktop id>-sharing-symbolic".
  static QString themeName(const QString& desktopID, bool sharing);

  // One rendering of the 24 x 16 point image at `devicePixelRatio`.
  static QImage render(bool sharing, qreal devicePixelRatio, const QColor& color = Qt::black,
                       const QColor& halo = Qt::transparent);

  // The filled path in image points, y growing downwards as in Qt: the geometry's
  // bottom-left origin turned into Qt's top-left one.
  static QPainterPath path(bool sharing);

  static QString accessibilityDescription(bool sharing);
};

}  // namespace tandel

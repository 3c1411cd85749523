/*
 * Computes the tray icon's shapes from a rectangle and the sharing flag, without drawing or
 * keeping state. glyphRect's result goes into glyphPath, and glyphRect and badge need the same
 * flag to fit each other.
 */
#include "app/MenuBarIconGeometry.h"

namespace tandel {

MenuBarIconGeometry::Rect MenuBarIconGeometry::glyphRect(Rect r, bool sharing) {
  // For the 24 x 16 image this leaves 22 x 12 when idle and 17 x 9 inside the badge.
  return sharing ? r.insetBy(3.5, 3.5) : r.insetBy(1.0, 2.0);
}

std::array<MenuBarIconGeometry::Shape, 5> MenuBarIconGeometry::glyphPath(Rect g) {
  const double h = g.height;
  // Sizes follow the height alone. Bars are centred at -0.35h, 0 and +0.35h from the middle; dots
  // and bars together need a width above 1.58h to stay apart, about 19 for a height of 12.
  const double dot = 0.34 * h;
  const double barWidth = 0.2 * h;
  const double radius = barWidth / 2;
  return {{
      {ShapeKind::Oval, {g.x, g.midY() - dot / 2, dot, dot}, 0},
      {ShapeKind::Oval, {g.maxX() - dot, g.midY() - dot / 2, dot, dot}, 0},
      {ShapeKind::RoundedRect, {g.midX() - 0.45 * h, g.midY() - 0.25 * h, barWidth, 0.5 * h}, radius},
      {ShapeKind::RoundedRect, {g.midX() - 0.1 * h, g.midY() - 0.5 * h, barWidth, h}, radius},
      {ShapeKind::RoundedRect, {g.midX() + 0.25 * h, g.midY() - 0.25 * h, barWidth, 0.5 * h}, radius},
  }};
}

std::optional<MenuBarIconGeometry::Shape> MenuBarIconGeometry::badge(Rect r, bool sharing) {
  if (!sharing) return std::nullopt;
  return Shape{ShapeKind::RoundedRect, r.insetBy(0.5, 0.5), 4.5};
}

std::string MenuBarIconGeometry::accessibilityDescription(bool sharing) {
  return sharing ? "Tandel Host: sharing audio" : "Tandel Host";
}

}  // namespace tandel

#pragma once

#include <array>
#include <optional>
#include <string>

namespace tandel {

// The tray glyph as shapes: two dots with three vertical bars between them, alone
// (idle) or cut out of a filled rounded badge (sharing). Coordinates are points in
// a 24 x 16 image with the origin at the bottom left and y growing upwards.
class MenuBarIconGeometry {
 public:
  struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    Rect insetBy(double dx, double dy) const { return {x + dx, y + dy, width - 2 * dx, height - 2 * dy}; }
  };
  enum class ShapeKind { Oval, RoundedRect };
  struct Shape {
    ShapeKind kind = ShapeKind::Oval;
    Rect rect;
    double radius = 0;  // corner radius (x and y) of a rounded rectangle
  };

  static constexpr double kWidth = 24;
  static constexpr double kHeight = 16;
  static constexpr Rect bounds() { return {0, 0, kWidth, kHeight}; }

  // The rectangle the glyph is laid out in, inside the image rectangle `r`.
  static Rect glyphRect(Rect r, bool sharing);
  // The five glyph shapes in `g`: left dot, right dot, bars 1 to 3.
  static std::array<Shape, 5> glyphPath(Rect g);
  // The filled badge behind the glyph while sharing; none when idle. Drawn with the
  // glyph appended and the even-odd rule, so the glyph shapes become holes.
  static std::optional<Shape> badge(Rect r, bool sharing);

  // The text that assistive technology reads for the icon.
  static std::string accessibilityDescription(bool sharing);
};

}  // namespace tandel

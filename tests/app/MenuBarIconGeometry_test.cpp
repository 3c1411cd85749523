/*
 * Pins the icon's shapes to exact coordinates for the idle and the sharing look, then checks the
 * layout rules behind those numbers. Both geometry tests start from Geometry::bounds(), take the
 * glyph rectangle of a look from glyphRect and pass it to glyphPath, which yields five shapes in a
 * fixed order: two ovals, then three bars. The badge is an optional that is set in the sharing
 * look and empty in the idle one, so the look has to be known before it is dereferenced.
 */
#include "app/MenuBarIconGeometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tandel {
namespace {

using Geometry = MenuBarIconGeometry;
using Kind = Geometry::ShapeKind;

// A shape written flat, so that a table row can be one brace list. Ovals carry radius 0.
struct Expected {
  Kind kind;
  double x, y, width, height, radius;
};

// The trace names the shape, as the same six checks run for all of them. The tolerance absorbs
// rounding in fractions such as 5.96 that a double cannot hold exactly.
void expectShape(const Geometry::Shape& shape, const Expected& e, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(shape.kind, e.kind);
  EXPECT_NEAR(shape.rect.x, e.x, 1e-9);
  EXPECT_NEAR(shape.rect.y, e.y, 1e-9);
  EXPECT_NEAR(shape.rect.width, e.width, 1e-9);
  EXPECT_NEAR(shape.rect.height, e.height, 1e-9);
  EXPECT_NEAR(shape.radius, e.radius, 1e-9);
}

// Whether (px, py) lies inside the rounded rectangle, or the oval, of `shape`.
bool contains(const Geometry::Shape& shape, double px, double py) {
  const auto& r = shape.rect;
  if (px < r.x || px > r.maxX() || py < r.y || py > r.maxY()) return false;
  // An oval is treated as a rectangle whose corners take up half of each side. Capping the radius
  // at half a side keeps the lower bound of the clamps below from passing the upper one, which
  // std::clamp does not allow.
  double rx = shape.kind == Kind::Oval ? r.width / 2 : std::min(shape.radius, r.width / 2);
  double ry = shape.kind == Kind::Oval ? r.height / 2 : std::min(shape.radius, r.height / 2);
  // With square corners the bounds check above has already decided, and the division below would
  // be by zero.
  if (rx <= 0 || ry <= 0) return true;
  // Distance into the corner zone, measured from the centre of the corner ellipse.
  double cx = std::clamp(px, r.x + rx, r.maxX() - rx);
  double cy = std::clamp(py, r.y + ry, r.maxY() - ry);
  // Away from the corners the clamp changes nothing and the offset is 0. For the badge at 0.5, 0.5
  // with radius 4.5, the point (3.5, 6.47) gives cx 5 and cy 6.47, so nx is -1/3, the sum is about
  // 0.11 and the point is inside. The badge's own corner (0.5, 0.5) gives 1 + 1 = 2 and is
  // outside.
  double nx = (px - cx) / rx, ny = (py - cy) / ry;
  return nx * nx + ny * ny <= 1.0;
}

TEST(MenuBarIconGeometry, CoordinatesAtTheImageSize) {
  const Geometry::Rect r = Geometry::bounds();
  struct Look {
    bool sharing;
    Geometry::Rect glyph;
    Expected shapes[5];
  };
  // Sizes follow the glyph height. Going from 12 to 9 is a factor of 0.75, which takes the dots
  // from 4.08 to 3.06 and the bars from 2.4 to 1.8, while both looks stay centred on (12, 8).
  const Look looks[] = {
      {false,
       {1, 2, 22, 12},
       {{Kind::Oval, 1, 5.96, 4.08, 4.08, 0},
        {Kind::Oval, 18.92, 5.96, 4.08, 4.08, 0},
        {Kind::RoundedRect, 6.6, 5, 2.4, 6, 1.2},
        {Kind::RoundedRect, 10.8, 2, 2.4, 12, 1.2},
        {Kind::RoundedRect, 15, 5, 2.4, 6, 1.2}}},
      {true,
       {3.5, 3.5, 17, 9},
       {{Kind::Oval, 3.5, 6.47, 3.06, 3.06, 0},
        {Kind::Oval, 17.44, 6.47, 3.06, 3.06, 0},
        {Kind::RoundedRect, 7.95, 5.75, 1.8, 4.5, 0.9},
        {Kind::RoundedRect, 11.1, 3.5, 1.8, 9, 0.9},
        {Kind::RoundedRect, 14.25, 5.75, 1.8, 4.5, 0.9}}},
  };
  const char* names[] = {"left dot", "right dot", "bar 1", "bar 2", "bar 3"};
  for (const auto& look : looks) {
    const std::string what = look.sharing ? "sharing" : "idle";
    const auto g = Geometry::glyphRect(r, look.sharing);
    EXPECT_NEAR(g.x, look.glyph.x, 1e-9) << what;
    EXPECT_NEAR(g.y, look.glyph.y, 1e-9) << what;
    EXPECT_NEAR(g.width, look.glyph.width, 1e-9) << what;
    EXPECT_NEAR(g.height, look.glyph.height, 1e-9) << what;
    const auto shapes = Geometry::glyphPath(g);
    for (int i = 0; i < 5; ++i) expectShape(shapes[i], look.shapes[i], what + " " + names[i]);
  }

  EXPECT_EQ(Geometry::badge(r, false), std::nullopt);
  auto badge = Geometry::badge(r, true);
  ASSERT_TRUE(badge);
  expectShape(*badge, {Kind::RoundedRect, 0.5, 0.5, 23, 15, 4.5}, "badge");
}

// In the sharing look every glyph shape must be a clean hole: inside the badge and
// apart from the others, or the even-odd fill would turn overlaps solid again.
TEST(MenuBarIconGeometry, GlyphShapesAreSeparateAndInsideTheBadge) {
  const Geometry::Rect r = Geometry::bounds();
  for (bool sharing : {false, true}) {
    SCOPED_TRACE(sharing ? "sharing" : "idle");
    const auto shapes = Geometry::glyphPath(Geometry::glyphRect(r, sharing));
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      const auto& a = shapes[i].rect;
      EXPECT_GE(a.x, r.x);
      EXPECT_LE(a.maxX(), r.maxX());
      EXPECT_GE(a.y, r.y);
      EXPECT_LE(a.maxY(), r.maxY());
      // Starting at i + 1 visits each pair once. The comparison is strict, so shapes that merely
      // touch fail as well.
      for (std::size_t j = i + 1; j < shapes.size(); ++j) {
        const auto& b = shapes[j].rect;
        // The shapes sit side by side, so apart horizontally means apart.
        EXPECT_TRUE(a.maxX() < b.x || b.maxX() < a.x) << i << " and " << j;
      }
    }
    // The idle look has no badge to dereference.
    if (!sharing) continue;
    const auto badge = *Geometry::badge(r, true);
    for (const auto& shape : shapes) {
      const auto& s = shape.rect;
      // The badge is convex, so if the four corners of a shape's bounding box lie in it, the whole
      // shape does.
      for (double px : {s.x, s.maxX()})
        for (double py : {s.y, s.maxY()}) EXPECT_TRUE(contains(badge, px, py)) << px << "," << py;
    }
  }
}

TEST(MenuBarIconGeometry, AccessibilityDescriptionFollowsTheLook) {
  EXPECT_EQ(Geometry::accessibilityDescription(false), "Tandel Host");
  EXPECT_EQ(Geometry::accessibilityDescription(true), "Tandel Host: sharing audio");
}

}  // namespace
}  // namespace tandel

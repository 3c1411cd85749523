#include "platform/qt/MenuBarIcon.h"

#include <gtest/gtest.h>

#include <QPixmap>
#include <cmath>
#include <string>
#include <vector>

#include "QtTestApp.h"
#include "app/MenuBarIconGeometry.h"

namespace tandel {
namespace {

using Geometry = MenuBarIconGeometry;

struct Point {
  const char* what;
  double x, y;  // image points, origin at the bottom left
};

// The alpha of the pixel that holds the point.
int alphaAt(const QImage& image, double dpr, double x, double y) {
  const int px = static_cast<int>(std::floor(x * dpr));
  const int py = static_cast<int>(std::floor((Geometry::kHeight - y) * dpr));
  return qAlpha(image.pixel(px, py));
}

std::vector<Point> shapeCentres(bool sharing) {
  static const char* names[] = {"left dot", "right dot", "bar 1", "bar 2", "bar 3"};
  std::vector<Point> points;
  const auto shapes = Geometry::glyphPath(Geometry::glyphRect(Geometry::bounds(), sharing));
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    points.push_back({names[i], shapes[i].rect.midX(), shapes[i].rect.midY()});
  }
  return points;
}

// Points between the shapes and in the badge's margin: inside the badge, outside the glyph.
std::vector<Point> betweenShapes(bool sharing) {
  const auto s = Geometry::glyphPath(Geometry::glyphRect(Geometry::bounds(), sharing));
  const double midY = s[0].rect.midY();
  return {
      {"between left dot and bar 1", (s[0].rect.maxX() + s[2].rect.x) / 2, midY},
      {"between bar 1 and bar 2", (s[2].rect.maxX() + s[3].rect.x) / 2, midY},
      {"between bar 2 and bar 3", (s[3].rect.maxX() + s[4].rect.x) / 2, midY},
      {"between bar 3 and right dot", (s[4].rect.maxX() + s[1].rect.x) / 2, midY},
      {"badge margin left", 2.5, 12.0},
      {"badge margin top", 12.0, 14.8},
  };
}

class MenuBarIconTest : public ::testing::TestWithParam<double> {
 protected:
  MenuBarIconTest() { test::qtApp(); }
};

TEST_P(MenuBarIconTest, GlyphShapesAreHolesWhenSharingAndSolidWhenIdle) {
  const double dpr = GetParam();
  for (bool sharing : {true, false}) {
    SCOPED_TRACE(sharing ? "sharing" : "idle");
    const QImage image = MenuBarIcon::render(sharing, dpr);
    ASSERT_EQ(image.width(), qRound(24 * dpr));
    ASSERT_EQ(image.height(), qRound(16 * dpr));
    EXPECT_EQ(image.devicePixelRatio(), dpr);

    // At 1x no pixel lies wholly inside a sharing bar (1.8 points wide), so its
    // centre pixel keeps a trace of the antialiased edge.
    for (const Point& p : shapeCentres(sharing)) {
      const int alpha = alphaAt(image, dpr, p.x, p.y);
      if (sharing) {
        EXPECT_LE(alpha, 40) << p.what << " is not a hole";
      } else {
        EXPECT_GE(alpha, 215) << p.what << " is not solid";
      }
    }
    // Only the glyph is drawn when idle; the badge around it when sharing. The gaps
    // are narrow at 1x, so a pixel there may touch a shape's antialiased edge.
    for (const Point& p : betweenShapes(sharing)) {
      const int alpha = alphaAt(image, dpr, p.x, p.y);
      if (sharing) {
        EXPECT_GE(alpha, 192) << p.what;
      } else {
        EXPECT_LE(alpha, 64) << p.what;
      }
    }
    // The corners stay clear in both looks (the badge is rounded).
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(image.pixel(image.width() - 1, image.height() - 1)), 0);
  }
}

TEST_P(MenuBarIconTest, OnlyTheAlphaChannelCarriesTheShape) {
  const double dpr = GetParam();
  const QImage image = MenuBarIcon::render(true, dpr);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      ASSERT_EQ(qRed(pixel) | qGreen(pixel) | qBlue(pixel), 0) << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, MenuBarIconTest, ::testing::Values(1.0, 2.0),
                         [](const auto& info) { return info.param == 1.0 ? std::string("1x") : std::string("2x"); });

TEST(MenuBarIconImageTest, IsAMaskDrawnAtTheAskedScaleWithItsDescription) {
  test::qtApp();
  for (bool sharing : {true, false}) {
    const QIcon icon = MenuBarIcon::image(sharing);
    EXPECT_TRUE(icon.isMask());
    const QPixmap pixmap = icon.pixmap(QSize(24, 16), 2.0);
    EXPECT_EQ(pixmap.size(), QSize(48, 32));
    EXPECT_EQ(pixmap.devicePixelRatio(), 2.0);
    EXPECT_EQ(pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
              MenuBarIcon::render(sharing, 2.0).convertToFormat(QImage::Format_ARGB32_Premultiplied));
  }
  EXPECT_EQ(MenuBarIcon::accessibilityDescription(true).toStdString(), "Tandel Host: sharing audio");
  EXPECT_EQ(MenuBarIcon::accessibilityDescription(false).toStdString(), "Tandel Host");
}

}  // namespace
}  // namespace tandel

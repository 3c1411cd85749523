#include "platform/qt/TrayColors.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <string>

#include "QtTestApp.h"
#include "platform/qt/MenuBarIcon.h"

namespace tandel {
namespace {

using Look = TrayColors::Look;

// Panels as they come: Xfce's default dark, GNOME's and GTK's light greys, a
// mid grey, and the extremes.
const QColor kPanels[] = {QColor("#ffffff"), QColor("#dcdad5"), QColor("#e0e0e0"), QColor("#808080"),
                          QColor("#3c3c3c"), QColor("#2b2b2b"), QColor("#000000")};

// The icon as a tray shows it: drawn over the panel's colour.
QImage onPanel(bool sharing, const Look& look, const QColor& panel, qreal dpr) {
  const QImage icon = MenuBarIcon::render(sharing, dpr, look.color, look.halo);
  QImage shown(icon.size(), QImage::Format_ARGB32_Premultiplied);
  shown.setDevicePixelRatio(icon.devicePixelRatio());
  shown.fill(panel);
  QPainter painter(&shown);
  painter.drawImage(QPointF(0, 0), icon);
  return shown;
}

// Pixels that stand out from the panel (contrast of 3:1 or more, what legible
// graphics need).
int standingOut(const QImage& shown, const QColor& panel) {
  int count = 0;
  for (int y = 0; y < shown.height(); ++y)
    for (int x = 0; x < shown.width(); ++x)
      if (TrayColors::contrastRatio(shown.pixelColor(x, y), panel) >= 3.0) ++count;
  return count;
}

// Pixels that the plain glyph covers at least half: the least that must show.
int glyphPixels(bool sharing, qreal dpr) {
  const QImage icon = MenuBarIcon::render(sharing, dpr);
  int count = 0;
  for (int y = 0; y < icon.height(); ++y)
    for (int x = 0; x < icon.width(); ++x)
      if (qAlpha(icon.pixel(x, y)) >= 128) ++count;
  return count;
}

class TrayColorsTest : public ::testing::Test {
 protected:
  TrayColorsTest() { test::qtApp(); }
};

// Pixels where the two pictures differ by a contrast of 3:1 or more.
int differing(const QImage& a, const QImage& b) {
  int count = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (TrayColors::contrastRatio(a.pixelColor(x, y), b.pixelColor(x, y)) >= 3.0) ++count;
  return count;
}

TEST_F(TrayColorsTest, BothLooksStandOutOnLightAndDarkPanelsAndStayApart) {
  for (const QColor& panel : kPanels) {
    for (qreal dpr : {1.0, 2.0}) {
      const int idleGlyph = glyphPixels(false, dpr);
      const int sharingGlyph = glyphPixels(true, dpr);
      // Seen behind the icon: the whole drawing stands out.
      {
        SCOPED_TRACE("panel " + panel.name().toStdString() + " seen, scale " + std::to_string(dpr));
        const Look look = TrayColors::choose(std::nullopt, panel, Qt::black);
        const QImage idle = onPanel(false, look, panel, dpr), sharing = onPanel(true, look, panel, dpr);
        EXPECT_GE(standingOut(idle, panel), idleGlyph);
        // (Half-covered edge pixels fall short of 3:1 on a mid grey.)
        EXPECT_GE(standingOut(sharing, panel), 0.85 * sharingGlyph);
        EXPECT_GE(differing(idle, sharing), 3 * idleGlyph);
      }
      // Not seen, with a light or a dark desktop theme: where the fill melts into
      // the panel, the halo still draws every shape.
      for (const QColor& text : {QColor(Qt::black), QColor("#eeeeec")}) {
        SCOPED_TRACE("panel " + panel.name().toStdString() + " unseen, text " + text.name().toStdString() +
                     ", scale " + std::to_string(dpr));
        const Look look = TrayColors::choose(std::nullopt, std::nullopt, text);
        const QImage idle = onPanel(false, look, panel, dpr), sharing = onPanel(true, look, panel, dpr);
        EXPECT_GE(standingOut(idle, panel), idleGlyph);
        EXPECT_GE(standingOut(sharing, panel), 0.9 * idleGlyph);
        EXPECT_GE(differing(idle, sharing), 1.5 * idleGlyph);
      }
    }
  }
}

TEST_F(TrayColorsTest, OnAPanelSeenBehindTheIconTheGlyphTakesTheColourThatContrastsMost) {
  for (const QColor& panel : kPanels) {
    const QColor chosen = TrayColors::foregroundFor(panel);
    const QColor other = chosen == QColor(Qt::black) ? QColor(Qt::white) : QColor(Qt::black);
    EXPECT_GE(TrayColors::contrastRatio(chosen, panel), TrayColors::contrastRatio(other, panel)) << panel.name().toStdString();
    EXPECT_GE(TrayColors::contrastRatio(chosen, panel), 4.5) << panel.name().toStdString();
  }
  EXPECT_EQ(TrayColors::foregroundFor(QColor("#2b2b2b")), QColor(Qt::white));
  EXPECT_EQ(TrayColors::foregroundFor(QColor("#dcdad5")), QColor(Qt::black));
  EXPECT_DOUBLE_EQ(TrayColors::contrastRatio(Qt::black, Qt::white), 21.0);
  EXPECT_DOUBLE_EQ(TrayColors::contrastRatio(QColor("#3c3c3c"), QColor("#3c3c3c")), 1.0);
}

TEST_F(TrayColorsTest, ThePublishedColourComesFirstThenThePanelThenTheTextColourWithAHalo) {
  const QColor yellow("#ffcc00");
  EXPECT_EQ(TrayColors::choose(yellow, QColor(Qt::white), Qt::black), (Look{yellow}));
  EXPECT_EQ(TrayColors::choose(std::nullopt, QColor("#2b2b2b"), Qt::black), (Look{Qt::white}));
  EXPECT_EQ(TrayColors::choose(std::nullopt, std::nullopt, Qt::black), (Look{Qt::black, Qt::white}));
  EXPECT_EQ(TrayColors::choose(std::nullopt, std::nullopt, QColor("#eeeeec")), (Look{QColor("#eeeeec"), Qt::black}));
}

TEST_F(TrayColorsTest, ThePanelIsWhatTheIconLeavesUnpainted) {
  const QColor panel("#2b2b2b");
  for (bool sharing : {false, true}) {
    // The tray's picture of an icon window of 22 x 30 (trayer's): the panel, the icon
    // drawn in white as the tray draws it, and a neighbour's bright edge in a corner.
    const QImage drawn = MenuBarIcon::image(sharing, Qt::white).pixmap(QSize(22, 30)).toImage();
    QImage screen(drawn.size(), QImage::Format_ARGB32_Premultiplied);
    screen.fill(panel);
    {
      QPainter painter(&screen);
      painter.drawImage(QPointF(0, 0), drawn);
    }
    for (int x = 0; x < 5; ++x) screen.setPixelColor(x, 0, Qt::white);
    EXPECT_EQ(TrayColors::unpaintedMedian(screen, drawn), panel) << (sharing ? "sharing" : "idle");
  }
  // Nothing left unpainted, or pictures that do not match: nothing to say.
  QImage full(24, 16, QImage::Format_ARGB32_Premultiplied);
  full.fill(Qt::white);
  EXPECT_FALSE(TrayColors::unpaintedMedian(full, full));
  EXPECT_FALSE(TrayColors::unpaintedMedian(full, full.scaled(48, 32)));
}

}  // namespace
}  // namespace tandel

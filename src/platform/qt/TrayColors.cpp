/*
 * Works out which colours make the tray icon stand out against its panel. choose() asks its
 * sources in turn, and each answers with an empty optional when it cannot tell, which passes the
 * question to the next. The X11 sources query the server and wait for the replies; the pixel
 * source grabs the screen where the icon sits and masks out what the icon itself paints. Nothing
 * is remembered between calls, so a changed theme or a moved icon shows in the next answer.
 */
#include "platform/qt/TrayColors.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef TANDEL_HAVE_XCB
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#endif

namespace tandel {
namespace {

// Undoes the sRGB curve for a channel from 0 to 1: a straight line near black, a power above it,
// so 0.5 becomes about 0.214. The weights in luminance() hold for linear light only.
double linear(double channel) {
  return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& c) {
  return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

#ifdef TANDEL_HAVE_XCB
// Waits for the server's answer. The 1 asks for existing atoms only, so a name no program has
// registered gives XCB_ATOM_NONE, as does a failed request. The reply is malloc'd by xcb and ours
// to free.
xcb_atom_t atom(xcb_connection_t* connection, const std::string& name) {
  auto cookie = xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.c_str());
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t result = reply->atom;
  std::free(reply);
  return result;
}

// The screen number of the display name ("host:display.screen"), 0 when it has none.
int screenNumber() {
  const char* display = std::getenv("DISPLAY");
  if (!display) return 0;
  // The last colon is found first, so dots in the host name are not taken for the screen:
  // "my.host:10.1" gives 1, ":0" gives 0.
  const char* colon = std::strrchr(display, ':');
  const char* dot = colon ? std::strchr(colon, '.') : nullptr;
  return dot ? std::atoi(dot + 1) : 0;
}
#endif

}  // namespace

TrayColors::Look TrayColors::choose(const QRect& reportedGeometry, const QIcon& shown) {
  const QColor text = QApplication::palette().color(QPalette::Active, QPalette::WindowText);
  if (const std::optional<QColor> colors = published()) return choose(colors, std::nullopt, text);
  // Looked up only when the tray publishes nothing, which spares the screen grab below. An icon
  // that is not docked skips the grab, since what lies behind it need not be the panel.
  const std::optional<QRect> docked = dockedGeometry(reportedGeometry);
  return choose(std::nullopt, docked ? panelBackground(*docked, shown) : std::nullopt, text);
}

// The decision alone, with no server or screen involved. The first two cases leave the halo
// transparent; only the last, where the panel is unknown, sets one: black text gets a white halo.
TrayColors::Look TrayColors::choose(std::optional<QColor> published, std::optional<QColor> background,
                                    const QColor& text) {
  if (published) return {*published};
  if (background) return {foregroundFor(*background)};
  return {text, foregroundFor(text)};
}

std::optional<QColor> TrayColors::published() {
#ifdef TANDEL_HAVE_XCB
  // Null when Qt runs on another platform than X11, such as Wayland, even in a build with XCB.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return std::nullopt;
  xcb_connection_t* connection = x11->connection();
  const xcb_atom_t selection = atom(connection, "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber()));
  const xcb_atom_t colors = atom(connection, "_NET_SYSTEM_TRAY_COLORS");
  if (selection == XCB_ATOM_NONE || colors == XCB_ATOM_NONE) return std::nullopt;

  // Each screen's tray owns a selection named after the screen, _NET_SYSTEM_TRAY_S0 for screen 0,
  // and the owning window carries the colours. No owner means no tray is running.
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
  if (!owner) return std::nullopt;
  const xcb_window_t tray = owner->owner;
  std::free(owner);
  if (tray == XCB_WINDOW_NONE) return std::nullopt;

  // Four colours (normal, error, warning, success) of three 16-bit channels each.
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, tray, colors, XCB_ATOM_CARDINAL, 0, 12), nullptr);
  if (!reply) return std::nullopt;
  std::optional<QColor> normal;
  // A property that is not set comes back with format 0 and fails here. Twelve bytes are enough,
  // as only the first of the colours is read.
  if (reply->format == 32 && xcb_get_property_value_length(reply) >= 3 * 4) {
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    // Each channel fills a 32-bit element but uses its low 16 bits; 65535 three times is white.
    // The colour is copied out before the reply that `v` points into is freed.
    normal = QColor::fromRgba64(static_cast<quint16>(v[0]), static_cast<quint16>(v[1]), static_cast<quint16>(v[2]));
  }
  std::free(reply);
  return normal;
#else
  return std::nullopt;
#endif
}

std::optional<QColor> TrayColors::panelBackground(const QRect& iconGeometry, const QIcon& shown) {
  if (iconGeometry.isEmpty() || shown.isNull()) return std::nullopt;
  QScreen* screen = QGuiApplication::screenAt(iconGeometry.center());
  if (!screen) return std::nullopt;
  // Window 0 is the whole screen (the root window on X11).
  const QRect local = iconGeometry.translated(-screen->geometry().topLeft());
  // grabWindow() counts from the screen's own corner: an icon at x 1930 on a screen that starts at
  // 1920 is grabbed at x 10.
  const QPixmap shot = screen->grabWindow(0, local.x(), local.y(), local.width(), local.height());
  if (shot.isNull()) return std::nullopt;
  // The icon as the tray draws it: scaled into the whole icon window, centred.
  const QImage drawn = shown.pixmap(iconGeometry.size(), shot.devicePixelRatio()).toImage();
  // QIcon may give a smaller pixmap than asked for, and unpaintedMedian() refuses images of
  // different sizes because it compares them pixel by pixel.
  return unpaintedMedian(shot.toImage(), drawn.size() == shot.size() ? drawn : drawn.scaled(shot.size()));
}

std::optional<QColor> TrayColors::unpaintedMedian(const QImage& screen, const QImage& drawn) {
  if (screen.size() != drawn.size() || screen.isNull()) return std::nullopt;
  // Any alpha above 0 counts as painted, faint smoothed edges included. Places outside the image
  // count as unpainted, so pixels on the border can still qualify.
  const auto painted = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < drawn.width() && y < drawn.height() && qAlpha(drawn.pixel(x, y)) > 0;
  };
  std::vector<QColor> pixels;
  for (int y = 0; y < screen.height(); ++y) {
    for (int x = 0; x < screen.width(); ++x) {
      bool clear = true;
      // The pixel and its eight neighbours must all be unpainted: a single painted pixel at (5, 5)
      // rules out everything from (4, 4) to (6, 6).
      for (int dy = -1; dy <= 1 && clear; ++dy)
        for (int dx = -1; dx <= 1 && clear; ++dx) clear = !painted(x + dx, y + dy);
      if (clear) pixels.push_back(screen.pixelColor(x, y));
    }
  }
  // An icon that fills its square leaves few pixels or none, too little to judge a panel by.
  if (pixels.size() < 8) return std::nullopt;
  // The median by luminance: a stray edge or a gradient's end does not tip it.
  auto middle = pixels.begin() + static_cast<std::ptrdiff_t>(pixels.size() / 2);
  // Only the middle element needs its sorted place, so a full sort is spared. With 8 pixels that
  // is index 4, the fifth darkest: a colour really on the screen, not a blend.
  std::nth_element(pixels.begin(), middle, pixels.end(),
                   [](const QColor& a, const QColor& b) { return luminance(a) < luminance(b); });
  QColor median = *middle;
  median.setAlpha(255);
  return median;
}

std::optional<QRect> TrayColors::dockedGeometry(const QRect& reported) {
#ifdef TANDEL_HAVE_XCB
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 && x11->connection()) {
    // Qt's X11 tray icon is a window of its own, which the tray takes in as its
    // child; Qt learns where it went only later, so the server is asked.
    xcb_connection_t* connection = x11->connection();
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      // The window's class is private to Qt, so it can be recognised only by its name.
      if (std::strcmp(widget->metaObject()->className(), "QSystemTrayIconSys") != 0) continue;
      const auto window = static_cast<xcb_window_t>(widget->winId());
      xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
      if (!tree) return std::nullopt;
      const xcb_window_t root = tree->root;
      // Before docking the icon is a child of the root window, or has no parent; a tray makes it a
      // child of another window.
      const bool docked = tree->parent != XCB_WINDOW_NONE && tree->parent != root;
      std::free(tree);
      if (!docked) return std::nullopt;
      xcb_get_geometry_reply_t* size = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
      xcb_translate_coordinates_reply_t* place = xcb_translate_coordinates_reply(
          connection, xcb_translate_coordinates(connection, window, root, 0, 0), nullptr);
      std::optional<QRect> rect;
      if (size && place) {
        // The server answers in device pixels, while Qt's rectangles are logical: at a ratio of 2
        // a width of 48 becomes 24.
        const qreal dpr = widget->devicePixelRatioF();
        rect = QRect(qRound(place->dst_x / dpr), qRound(place->dst_y / dpr), qRound(size->width / dpr),
                     qRound(size->height / dpr));
      }
      // free() accepts null, so this also holds when just one of the two replies came.
      std::free(size);
      std::free(place);
      return rect;
    }
    return std::nullopt;
  }
#endif
  if (reported.isEmpty()) return std::nullopt;
  return reported;
}

// A tie goes to black. Mid grey (channels 0.5) has about 5.3 against black and 4.0 against white,
// so it gets black.
QColor TrayColors::foregroundFor(const QColor& background) {
  return contrastRatio(background, Qt::black) >= contrastRatio(background, Qt::white) ? QColor(Qt::black)
                                                                                        : QColor(Qt::white);
}

// The order of the arguments does not matter. The 0.05 keeps the divisor above zero and sets the
// upper end: 1.05 / 0.05 = 21.
double TrayColors::contrastRatio(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace tandel

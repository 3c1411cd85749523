#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QRect>
#include <optional>

namespace tandel {

// The colours the tray icon is drawn in, so that it shows on the panel behind it,
// light or dark. Best first: the foreground colour that the tray itself publishes;
// else black or white, whichever stands out more from the panel's actual background
// around the icon; else the desktop's text colour with a halo of the opposite one,
// which shows on any panel.
class TrayColors {
 public:
  struct Look {
    QColor color;
    QColor halo = Qt::transparent;
    bool operator==(const Look&) const = default;
  };

  // The look for the icon `shown`, which Qt reports at `reportedGeometry` (empty when
  // the tray does not say where the icon is).
  static Look choose(const QRect& reportedGeometry, const QIcon& shown);
  static Look choose(std::optional<QColor> published, std::optional<QColor> background, const QColor& text);

  // On X11, the "normal" colour of the system tray's _NET_SYSTEM_TRAY_COLORS, which
  // panels that follow a colour scheme publish for their icons. Absent elsewhere.
  static std::optional<QColor> published();

  // The panel's colour behind the icon `shown` at `iconGeometry`: the median of the
  // screen pixels there that the icon leaves unpainted (the tray shows its own
  // background through them). Absent when the screen cannot be read there.
  static std::optional<QColor> panelBackground(const QRect& iconGeometry, const QIcon& shown);
  // The same from a picture of the screen and the icon as drawn there, of one size:
  // the pixels at least one pixel away from anything the icon paints.
  static std::optional<QColor> unpaintedMedian(const QImage& screen, const QImage& drawn);

  // Where the icon is once the tray has taken it in, so that what lies behind it is
  // the panel: on X11 asked of the server, elsewhere `reported` (Qt's geometry).
  // Absent while the icon is not in a tray.
  static std::optional<QRect> dockedGeometry(const QRect& reported);

  // Black or white, whichever contrasts more with `background`.
  static QColor foregroundFor(const QColor& background);
  // The contrast ratio of WCAG 2, from 1 (the same) to 21 (black on white).
  static double contrastRatio(const QColor& a, const QColor& b);
};

}  // namespace tandel

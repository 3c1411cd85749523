#include "platform/qt/QtConsentDialog.h"

#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#ifdef TANDEL_HAVE_XCB
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#endif

namespace tandel {
namespace {

// The result code of a dialog closed from code: not a QDialog::DialogCode and not
// a button.
constexpr int kClosedCode = -2;

#ifdef TANDEL_HAVE_XCB
xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
  auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (!reply) return XCB_ATOM_NONE;
  xcb_atom_t atom = reply->atom;
  free(reply);
  return atom;
}
#endif

// Asks the window manager to show the (not yet mapped) window on every workspace:
// the sticky state and the all-desktops index of the window manager hints. Qt
// merges its own _NET_WM_STATE entries with ours when it maps the window. Other
// platforms have no such hint; there the dialog stays on the current workspace.
void showOnAllWorkspaces(QWidget& window) {
#ifdef TANDEL_HAVE_XCB
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return;
  xcb_connection_t* connection = x11->connection();
  const auto id = static_cast<xcb_window_t>(window.winId());
  const xcb_atom_t state = internAtom(connection, "_NET_WM_STATE");
  const xcb_atom_t sticky = internAtom(connection, "_NET_WM_STATE_STICKY");
  const xcb_atom_t desktop = internAtom(connection, "_NET_WM_DESKTOP");
  if (state != XCB_ATOM_NONE && sticky != XCB_ATOM_NONE) {
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, id, state, XCB_ATOM_ATOM, 32, 1, &sticky);
  }
  if (desktop != XCB_ATOM_NONE) {
    const std::uint32_t all = 0xFFFFFFFF;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32, 1, &all);
  }
  xcb_flush(connection);
#else
  (void)window;
#endif
}

// Asks the window manager to activate the (mapped) window as a user's request would
// (source indication 2), which window managers that prevent focus stealing from
// applications also honour; Qt's own request is sent as the application's and may
// be refused. Elsewhere Qt's activateWindow() is all there is.
void requestActivation(QWidget& window) {
#ifdef TANDEL_HAVE_XCB
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return;
  xcb_connection_t* connection = x11->connection();
  const auto id = static_cast<xcb_window_t>(window.winId());
  xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), nullptr);
  if (!geometry) return;
  const xcb_window_t root = geometry->root;
  free(geometry);
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = id;
  event.type = internAtom(connection, "_NET_ACTIVE_WINDOW");
  event.data.data32[0] = 2;  // a request on the user's behalf
  event.data.data32[1] = XCB_CURRENT_TIME;
  if (event.type == XCB_ATOM_NONE) return;
  xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(connection);
#else
  (void)window;
#endif
}

// Asks for the user's attention, for a window left without the focus: Qt's alert
// (on X11 the demands-attention state) and the ICCCM urgency hint.
void setUrgent(QWidget& window) {
  QApplication::alert(&window);
#ifdef TANDEL_HAVE_XCB
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return;
  xcb_connection_t* connection = x11->connection();
  const auto id = static_cast<xcb_window_t>(window.winId());
  // WM_HINTS is nine 32-bit fields, flags first; bit 8 is the urgency hint.
  std::uint32_t hints[9] = {};
  auto cookie = xcb_get_property(connection, 0, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9);
  if (xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr)) {
    const int length = xcb_get_property_value_length(reply);
    if (length > 0) memcpy(hints, xcb_get_property_value(reply), std::min<std::size_t>(sizeof hints, std::size_t(length)));
    free(reply);
  }
  hints[0] |= 1u << 8;
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
  xcb_flush(connection);
#endif
}

// Keeps "Share" from answering before the dialog has been on screen, without a key
// pressed in it, for the arming time; and afterwards lets through only key presses
// that start then. Filters the application's events for the box and its children
// (key events go to the focused button). The wait starts at the box's first paint,
// when the window manager has mapped it.
class AnswerGuard : public QObject {
 public:
  // A child of the box: it goes with the box.
  AnswerGuard(QMessageBox& box, QPushButton& share, double armSeconds) : QObject(&box), box_(box), share_(share) {
    share_.setEnabled(false);
    arm_.setSingleShot(true);
    arm_.setInterval(static_cast<int>(armSeconds * 1000));
    QObject::connect(&arm_, &QTimer::timeout, this, [this] {
      armed_ = true;
      share_.setEnabled(true);
      share_.setFocus();
    });
    attention_.setSingleShot(true);
    attention_.setInterval(500);
    QObject::connect(&attention_, &QTimer::timeout, this, [this] {
      if (!box_.isActiveWindow()) setUrgent(box_);
    });
    qApp->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (widget != &box_ && !box_.isAncestorOf(widget)) return false;
    switch (event->type()) {
      case QEvent::Paint:
        if (widget == &box_ && !painted_) {
          painted_ = true;
          arm_.start();
          requestActivation(box_);
          attention_.start();
        }
        return false;
      case QEvent::ShortcutOverride: {
        // Taken here, a key that does not count reaches the box as a key press
        // (and goes no further) rather than as a shortcut, a button's mnemonic say.
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape || counts(*key)) return false;
        event->accept();
        return true;
      }
      case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape) return false;  // declining is always possible
        if (!armed_) {
          held_.insert(code(*key));
          if (painted_) arm_.start();  // the wait starts anew
          return true;
        }
        if (!counts(*key)) {
          held_.insert(code(*key));
          return true;
        }
        return false;
      }
      case QEvent::KeyRelease: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape) return false;
        if (key->isAutoRepeat()) return held_.count(code(*key)) > 0 || !armed_;
        return held_.erase(code(*key)) > 0 || !armed_;
      }
      default:
        return false;
    }
  }

 private:
  // Whether a key press answers: once armed, a press that starts then.
  bool counts(const QKeyEvent& key) const { return armed_ && !key.isAutoRepeat() && !held_.count(code(key)); }

  // The physical key where the platform names it: the key code can change with
  // the modifiers between press and release.
  static quint32 code(const QKeyEvent& key) {
    return key.nativeScanCode() ? key.nativeScanCode() : static_cast<quint32>(key.key()) | 0x80000000u;
  }

  QMessageBox& box_;
  QPushButton& share_;
  QTimer arm_;
  QTimer attention_;
  bool painted_ = false;
  bool armed_ = false;
  std::set<quint32> held_;  // keys whose press did not count, until released
};

// Puts "Asked by <origin>" as a line of its own under the informative text, in the
// message box's own grid, as plain text.
void addOriginLine(QMessageBox& box, const std::string& origin) {
  auto* line = new QLabel(QStringLiteral("Asked by ") + QString::fromStdString(origin));
  line->setObjectName(QString::fromUtf8(QtConsentDialog::kOriginLabelName));
  line->setTextFormat(Qt::PlainText);
  line->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  auto* informative = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
  if (grid && informative) {
    auto* column = new QWidget(&box);
    if (QLayoutItem* replaced = grid->replaceWidget(informative, column)) {
      delete replaced;
      auto* layout = new QVBoxLayout(column);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(0);
      layout->addWidget(informative);
      layout->addWidget(line);
      return;
    }
    delete column;
  }
  // A layout of another shape: the line goes last in it.
  line->setParent(&box);
  if (box.layout()) box.layout()->addWidget(line);
}

}  // namespace

QtConsentDialog::QtConsentDialog(double armSeconds) : armSeconds_(armSeconds) {}

QtConsentDialog::~QtConsentDialog() { close(); }

QMessageBox* QtConsentDialog::current() const { return box_.data(); }

void QtConsentDialog::open(const std::string& message, const std::string& informativeText,
                           const std::string& origin, Answer answered) {
  close();  // one at a time
  auto* box = new QMessageBox;
  box->setWindowTitle(QString::fromUtf8(kWindowTitle));
  box->setIcon(QMessageBox::Question);
  // The texts carry an application's name as the audio system reports it: show
  // them as plain text, never as markup or links.
  box->setTextFormat(Qt::PlainText);
  box->setText(QString::fromStdString(message));
  box->setInformativeText(QString::fromStdString(informativeText));
  if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    label->setTextFormat(Qt::PlainText);
    label->setOpenExternalLinks(false);
  }
  QPushButton* share = box->addButton(QString::fromUtf8(kShareTitle), QMessageBox::AcceptRole);
  QPushButton* dontShare = box->addButton(QString::fromUtf8(kDontShareTitle), QMessageBox::RejectRole);
  box->setDefaultButton(share);
  box->setEscapeButton(dontShare);
  // Shown with show(), not QDialog::open(), which would make it window-modal, and
  // without a parent window that blocks nothing.
  box->setWindowModality(Qt::ApplicationModal);
  box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  if (!origin.empty()) addOriginLine(*box, origin);
  new AnswerGuard(*box, *share, armSeconds_);

  box_ = box;
  share_ = share;
  answered_ = std::move(answered);
  QObject::connect(box, &QDialog::finished, box, [this](int result) { finished(result); });

  showOnAllWorkspaces(*box);
  box->show();
  box->raise();
  box->activateWindow();
  if (presence_) presence_(box, true);
}

void QtConsentDialog::finished(int result) {
  QMessageBox* box = box_.data();
  if (!box) return;
  Response response = Response::DontShare;
  if (closing_ || result == kClosedCode)
    response = Response::Closed;
  else if (box->clickedButton() == share_)
    response = Response::Share;
  box_ = nullptr;
  share_ = nullptr;
  Answer answered = std::move(answered_);
  answered_ = nullptr;
  if (presence_) presence_(box, false);
  // Not deleted here: the box is still inside its own signal.
  box->deleteLater();
  if (answered) answered(response);
}

void QtConsentDialog::close() {
  if (!box_ || closing_) return;
  closing_ = true;
  box_->done(kClosedCode);
  closing_ = false;
}

}  // namespace tandel

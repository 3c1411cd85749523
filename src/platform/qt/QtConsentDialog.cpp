#include "platform/qt/QtConsentDialog.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifdef TANDEL_HAVE_XCB
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#endif

namespace tandel {
namespace {

// The result code of an aborted run: not a QDialog::DialogCode and not a button.
constexpr int kAbortedCode = -2;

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

}  // namespace

QtConsentDialog::QtConsentDialog(MainThread& main) : main_(main) {}

QtConsentDialog::~QtConsentDialog() = default;

QMessageBox* QtConsentDialog::current() const { return running_ ? running_->box : nullptr; }

ConsentDialog::Response QtConsentDialog::run(const std::string& message, const std::string& informativeText,
                                             const std::function<void()>& shown) {
  QMessageBox box;
  box.setWindowTitle(QString::fromUtf8(kWindowTitle));
  box.setIcon(QMessageBox::Question);
  // The texts carry an application's name as the audio system reports it: show
  // them as plain text, never as markup or links.
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdString(message));
  box.setInformativeText(QString::fromStdString(informativeText));
  if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    label->setTextFormat(Qt::PlainText);
    label->setOpenExternalLinks(false);
  }
  QPushButton* share = box.addButton(QString::fromUtf8(kShareTitle), QMessageBox::AcceptRole);
  QPushButton* dontShare = box.addButton(QString::fromUtf8(kDontShareTitle), QMessageBox::RejectRole);
  box.setDefaultButton(share);
  box.setEscapeButton(dontShare);
  box.setWindowModality(Qt::ApplicationModal);
  box.setWindowFlag(Qt::WindowStaysOnTopHint, true);

  Running running{&box, false, running_};
  running_ = &running;

  showOnAllWorkspaces(box);
  box.show();
  box.raise();
  box.activateWindow();
  share->setFocus();

  if (shown) shown();
  if (!running.aborted) {
    main_.enterModal();
    box.exec();
    main_.leaveModal();
  }
  running_ = running.outer;

  if (running.aborted) return Response::Aborted;
  return box.clickedButton() == share ? Response::Share : Response::DontShare;
}

void QtConsentDialog::abort() {
  if (!running_ || running_->aborted) return;
  running_->aborted = true;
  running_->box->done(kAbortedCode);
}

}  // namespace tandel

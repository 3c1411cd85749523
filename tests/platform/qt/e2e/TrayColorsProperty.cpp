// Publishes the system tray's icon colours the way panels that follow a colour
// scheme do: _NET_SYSTEM_TRAY_COLORS on the window that owns _NET_SYSTEM_TRAY_S0.
//
//   tandel_e2e_tray_colors RRGGBB
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const unsigned long rgb = std::strtoul(argv[1], nullptr, 16);
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom(c, "_NET_SYSTEM_TRAY_S0")), nullptr);
  if (!owner || owner->owner == XCB_WINDOW_NONE) {
    std::fprintf(stderr, "no system tray\n");
    return 1;
  }
  // Normal, error, warning and success colours, 16 bits a channel; all the same here.
  std::uint32_t colors[12];
  for (int i = 0; i < 12; i += 3) {
    colors[i] = ((rgb >> 16) & 0xff) * 257;
    colors[i + 1] = ((rgb >> 8) & 0xff) * 257;
    colors[i + 2] = (rgb & 0xff) * 257;
  }
  xcb_generic_error_t* error = xcb_request_check(
      c, xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, owner->owner, atom(c, "_NET_SYSTEM_TRAY_COLORS"),
                                     XCB_ATOM_CARDINAL, 32, 12, colors));
  std::free(owner);
  if (error) std::fprintf(stderr, "cannot set the colours: X error %d\n", error->error_code);
  const int status = error ? 1 : 0;
  std::free(error);
  xcb_disconnect(c);
  return status;
}

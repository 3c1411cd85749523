#!/usr/bin/env python3
"""The desktop's side of the session bus for the tests, and a client to drive it.

  desktop.py serve [--no-watcher]
                              a StatusNotifier watcher (org.kde.StatusNotifierWatcher)
                              and a notification server (org.freedesktop.Notifications)
                              that keeps every notice it gets; prints "ready" once the
                              names are owned. --no-watcher: the server alone (no tray)
  desktop.py item             the registered item's bus name (fails while there is none)
  desktop.py prop NAME        a property of the item (org.kde.StatusNotifierItem)
  desktop.py menu             the item's menu over com.canonical.dbusmenu: one line per
                              shown entry, "[label]" for an inert one
  desktop.py click LABEL      sends "clicked" to the menu entry with that label
  desktop.py activate         a left click on the item (Activate)
  desktop.py notice TEXT...   the newest notice whose summary contains TEXT, as JSON;
                              --open: only one still on screen; fails when there is none
  desktop.py closed ID        fails unless notice ID was closed
  desktop.py invoke ID KEY    the person picks action KEY of notice ID
"""

import json
import sys

import dbus
import dbus.service

WATCHER = "org.kde.StatusNotifierWatcher"
NOTIFICATIONS = "org.freedesktop.Notifications"
TEST = "test.tandel.Desktop"
PROPS = "org.freedesktop.DBus.Properties"


def serve(with_watcher):
    import dbus.mainloop.glib
    from gi.repository import GLib

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    class Watcher(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/StatusNotifierWatcher")
            self.items = []

        @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            if service.startswith("/"):
                service = sender
            if service not in self.items:
                self.items.append(service)
            self.StatusNotifierItemRegistered(service)

        @dbus.service.method(WATCHER, in_signature="s")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="s")
        def StatusNotifierItemRegistered(self, service):
            pass

        def properties(self):
            return {
                "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": True,
                "ProtocolVersion": dbus.Int32(0),
            }

        @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
        def Get(self, interface, name):
            return self.properties()[name]

        # Qt reads the properties through an interface built from the introspection,
        # which must name them.
        @dbus.service.method("org.freedesktop.DBus.Introspectable", out_signature="s")
        def Introspect(self):
            return """<node><interface name="%s">
              <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
              <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
              <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
              <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
              <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
              <property name="ProtocolVersion" type="i" access="read"/>
            </interface></node>""" % WATCHER

        @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            return self.properties()

    class Notifications(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/org/freedesktop/Notifications")
            self.notices = []
            self.last = 0

        @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u")
        def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
            known = [n for n in self.notices if n["id"] == replaces_id and not n["closed"]]
            if replaces_id and known:
                id = replaces_id
                for n in known:
                    n["closed"] = True  # replaced: the newer record stands for it
            else:
                self.last += 1
                id = self.last
            self.notices.append({
                "id": int(id), "replaces": int(replaces_id), "app": str(app_name), "icon": str(app_icon),
                "summary": str(summary), "body": str(body), "actions": [str(a) for a in actions],
                "urgency": int(hints.get("urgency", 1)), "desktopEntry": str(hints.get("desktop-entry", "")),
                "closed": False, "closedByApp": False,
            })
            return dbus.UInt32(id)

        @dbus.service.method(NOTIFICATIONS, in_signature="u")
        def CloseNotification(self, id):
            for n in self.notices:
                if n["id"] == id and not n["closed"]:
                    n["closed"] = n["closedByApp"] = True
                    self.NotificationClosed(id, dbus.UInt32(3))

        @dbus.service.method(NOTIFICATIONS, out_signature="as")
        def GetCapabilities(self):
            return ["actions", "body"]

        @dbus.service.method(NOTIFICATIONS, out_signature="ssss")
        def GetServerInformation(self):
            return ("tandel-test", "tandel", "1", "1.2")

        @dbus.service.signal(NOTIFICATIONS, signature="us")
        def ActionInvoked(self, id, key):
            pass

        @dbus.service.signal(NOTIFICATIONS, signature="uu")
        def NotificationClosed(self, id, reason):
            pass

    watcher = Watcher()
    notifications = Notifications()

    class Control(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/test")

        @dbus.service.method(TEST, out_signature="s")
        def State(self):
            return json.dumps({"items": watcher.items, "notices": notifications.notices})

        @dbus.service.method(TEST, in_signature="us")
        def Invoke(self, id, key):
            notifications.ActionInvoked(id, key)

    control = Control()
    owned = (WATCHER, NOTIFICATIONS, TEST) if with_watcher else (NOTIFICATIONS, TEST)
    names = [dbus.service.BusName(n, bus) for n in owned]
    print("ready", flush=True)
    GLib.MainLoop().run()
    del names, control


def state(bus):
    return json.loads(bus.get_object(TEST, "/test").State(dbus_interface=TEST))


def item(bus):
    items = state(bus)["items"]
    if not items:
        sys.exit(1)
    return bus.get_object(items[-1], "/StatusNotifierItem")


def menu_entries(bus):
    sni = item(bus)
    path = sni.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface=PROPS)
    menu = bus.get_object(sni.bus_name, path)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
    entries = []

    def walk(node):
        id, props, children = node
        if id != 0 and props.get("visible", True) and props.get("type", "") != "separator":
            entries.append((int(id), str(props.get("label", "")), bool(props.get("enabled", True))))
        for child in children:
            walk(child)

    walk(layout)
    return menu, entries


def main(argv):
    if argv[1] == "serve":
        return serve("--no-watcher" not in argv)
    bus = dbus.SessionBus()
    command = argv[1]
    if command == "item":
        print(item(bus).bus_name)
    elif command == "prop":
        value = item(bus).Get("org.kde.StatusNotifierItem", argv[2], dbus_interface=PROPS)
        print(json.dumps(value, ensure_ascii=False))
    elif command == "menu":
        for _, label, enabled in menu_entries(bus)[1]:
            print(label.replace("__", "_") if enabled else "[" + label + "]")
    elif command == "click":
        menu, entries = menu_entries(bus)
        ids = [id for id, label, enabled in entries if label == argv[2] and enabled]
        if not ids:
            sys.exit(1)
        menu.Event(ids[0], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                   dbus_interface="com.canonical.dbusmenu")
    elif command == "activate":
        item(bus).Activate(0, 0, dbus_interface="org.kde.StatusNotifierItem")
    elif command == "notice":
        words = [a for a in argv[2:] if a != "--open"]
        found = [n for n in state(bus)["notices"]
                 if all(w in n["summary"] for w in words) and not ("--open" in argv and n["closed"])]
        if not found:
            sys.exit(1)
        print(json.dumps(found[-1], ensure_ascii=False))
    elif command == "closed":
        if not any(n["id"] == int(argv[2]) and n["closedByApp"] for n in state(bus)["notices"]):
            sys.exit(1)
    elif command == "invoke":
        bus.get_object(TEST, "/test").Invoke(dbus.UInt32(int(argv[2])), argv[3], dbus_interface=TEST)
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main(sys.argv)

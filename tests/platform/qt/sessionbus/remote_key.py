#!/usr/bin/env python3
"""Presses keys through mutter's remote desktop interface on the session bus; they go
to the window that has the focus. Reads one evdev key code a line from standard input
and presses and releases it; prints "pressed" when the compositor has had the key.
The session is made at start, before any key, so that the compositor has a keyboard
when windows open.

  remote_key.py < codes
"""

import sys

import dbus

SERVICE = "org.gnome.Mutter.RemoteDesktop"
SESSION = "org.gnome.Mutter.RemoteDesktop.Session"

bus = dbus.SessionBus()
desktop = bus.get_object(SERVICE, "/org/gnome/Mutter/RemoteDesktop")
session = bus.get_object(SERVICE, desktop.CreateSession(dbus_interface=SERVICE))
session.Start(dbus_interface=SESSION)
# Shift alone: the compositor's keyboard exists from here on.
session.NotifyKeyboardKeycode(dbus.UInt32(42), True, dbus_interface=SESSION)
session.NotifyKeyboardKeycode(dbus.UInt32(42), False, dbus_interface=SESSION)
print("ready", flush=True)
for line in sys.stdin:
    code = dbus.UInt32(int(line))
    session.NotifyKeyboardKeycode(code, True, dbus_interface=SESSION)
    session.NotifyKeyboardKeycode(code, False, dbus_interface=SESSION)
    print("pressed", flush=True)
session.Stop(dbus_interface=SESSION)

#!/usr/bin/env python3
"""The permission dialog of a desktop, for the camera portal in a test session: owns a bus name
and answers org.freedesktop.impl.portal.Access.AccessDialog the way a user would by clicking
Allow (or Deny), without showing anything. One JSON line per question on standard output.

usage: access_portal.py --name BUS_NAME [--answer allow|deny]
(the session bus is the one DBUS_SESSION_BUS_ADDRESS names)
"""
import argparse
import json
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

ACCESS = "org.freedesktop.impl.portal.Access"
OBJECT_PATH = "/org/freedesktop/portal/desktop"
# The portal's answers: 0 granted, 1 refused by the user.
GRANTED, REFUSED = 0, 1


class Access(dbus.service.Object):
    def __init__(self, bus, answer):
        super().__init__(bus, OBJECT_PATH)
        self.answer = answer

    @dbus.service.method(ACCESS, in_signature="osssssa{sv}", out_signature="ua{sv}")
    def AccessDialog(self, handle, app_id, parent_window, title, subtitle, body, options):
        print(json.dumps({"handle": str(handle), "app_id": str(app_id), "title": str(title),
                          "answer": self.answer}), flush=True)
        response = GRANTED if self.answer == "allow" else REFUSED
        return dbus.UInt32(response), dbus.Dictionary({}, signature="sv")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--answer", choices=("allow", "deny"), default="allow")
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    # The name is taken after the object exists, so a caller that sees the name finds the object.
    access = Access(bus, args.answer)
    name = dbus.service.BusName(args.name, bus, do_not_queue=True)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()
    del name, access
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""A settings portal on the session bus that answers the desktop's colour scheme from a file.

usage: /usr/bin/python3 settings_portal.py FILE
FILE holds the color-scheme number (0 no preference, 1 prefer dark, 2 prefer light). Prints
"ready" once the portal's name is owned; SIGUSR1 announces the file's new value as a change.
"""
import signal
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
INTERFACE = """
<node><interface name="org.freedesktop.portal.Settings">
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="v" direction="out"/></method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  <property name="version" type="u" access="read"/>
</interface></node>
"""
control = sys.argv[1]
loop = GLib.MainLoop()


def scheme():
    with open(control) as f:
        return GLib.Variant("u", int(f.read().strip() or "0"))


def on_call(connection, sender, path, interface, method, parameters, invocation):
    space, key = parameters.unpack()
    if method == "Read" and (space, key) == ("org.freedesktop.appearance", "color-scheme"):
        # As the portal's first version answers: the value wrapped once more.
        invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", scheme()),)))
    else:
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")


def on_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
    connection.register_object(PATH, info, on_call, None, None)

    def announce():
        connection.emit_signal(None, PATH, "org.freedesktop.portal.Settings", "SettingChanged",
                               GLib.Variant("(ssv)", ("org.freedesktop.appearance",
                                                      "color-scheme", scheme())))
        return GLib.SOURCE_CONTINUE

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, announce)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit())


def on_name(connection, name):
    print("ready", flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 lambda *args: loop.quit())
loop.run()

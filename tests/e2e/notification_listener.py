#!/usr/bin/python3
"""A desktop notification server of the tests' own on the session bus: owns
org.freedesktop.Notifications, writes each Notify call as one JSON line to the file named by its
argument, prints "ready" once the name is its own, and runs until it is ended. It reads bodies as
markup, as desktop servers do: "shown" is the text it would draw (null when the markup is broken)
and "styled" whether any of it would be drawn in another style."""

import json
import sys

import gi

gi.require_version("Pango", "1.0")
from gi.repository import Gio, GLib, Pango  # noqa: E402

INTERFACE = """
<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""

out = open(sys.argv[1], "a", encoding="utf-8")
counter = [0]


def on_call(connection, sender, path, interface, method, parameters, invocation):
    if method == "Notify":
        app, replaces, icon, summary, body, actions, hints, timeout = parameters.unpack()
        try:
            _, attributes, shown, _ = Pango.parse_markup(body, -1, "\0")
            styled = bool(attributes.get_attributes())
        except GLib.Error:
            shown, styled = None, False
        out.write(json.dumps({"app": app, "summary": summary, "body": body, "shown": shown,
                              "styled": styled}) + "\n")
        out.flush()
        counter[0] += 1
        invocation.return_value(GLib.Variant("(u)", (counter[0],)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body", "body-markup"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("test", "velanto", "1", "1.2")))
    else:
        invocation.return_value(None)


def on_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
    connection.register_object("/org/freedesktop/Notifications", info, on_call, None, None)


def on_name(connection, name):
    print("ready", flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications",
                 Gio.BusNameOwnerFlags.NONE, on_bus, on_name, lambda *a: sys.exit(3))
GLib.MainLoop().run()

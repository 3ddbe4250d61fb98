#!/usr/bin/python3
"""A StatusNotifier watcher with a host, as a desktop panel has them, for the desktop tests.

serve FILE            owns the watcher's name, says a host is registered, and writes
                      "SENDER PATH" of every item that registers into FILE
props FILE            prints the registered item's properties as JSON
click FILE LABEL      chooses the item's menu entry with this label, as a panel's menu does
secondary FILE        the icon's middle click
"""
import json
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>
"""


def serve(record):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    items = []

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            item_path = service if service.startswith("/") else "/StatusNotifierItem"
            items.append(sender + item_path)
            with open(record, "a") as out:
                out.write(f"{sender} {item_path}\n")
            connection.emit_signal(None, "/StatusNotifierWatcher", WATCHER,
                                   "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (sender + item_path,)))
        invocation.return_value(None)

    def on_property(connection, sender, path, interface, name):
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}[name]

    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
    bus.register_object("/StatusNotifierWatcher", info, on_call, on_property, None)
    loop = GLib.MainLoop()

    def acquired(*_):
        print("ready", flush=True)

    Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.NONE, acquired,
                                   lambda *_: loop.quit())
    loop.run()


def registered(record):
    with open(record) as lines:
        sender, path = lines.read().split("\n")[0].split(" ")
    return Gio.bus_get_sync(Gio.BusType.SESSION), sender, path


def call(bus, sender, path, interface, method, args, reply_type=None):
    return bus.call_sync(sender, path, interface, method, args,
                         GLib.VariantType(reply_type) if reply_type else None,
                         Gio.DBusCallFlags.NONE, 5000, None)


def item_property(bus, sender, path, name):
    reply = call(bus, sender, path, "org.freedesktop.DBus.Properties", "Get",
                 GLib.Variant("(ss)", (ITEM, name)), "(v)")
    return reply.unpack()[0]


def props(record):
    bus, sender, path = registered(record)
    names = ["Id", "Title", "IconName", "IconThemePath", "Status"]
    print(json.dumps({name: item_property(bus, sender, path, name) for name in names},
                     ensure_ascii=False))


def click(record, label):
    bus, sender, path = registered(record)
    menu = item_property(bus, sender, path, "Menu")
    _, layout = call(bus, sender, menu, MENU, "GetLayout",
                     GLib.Variant("(iias)", (0, -1, ["label"])), "(u(ia{sv}av))").unpack()
    for child in layout[2]:
        child_id, properties, _ = child
        if properties.get("label") == label:
            try:
                call(bus, sender, menu, MENU, "Event",
                     GLib.Variant("(isvu)", (child_id, "clicked", GLib.Variant("i", 0), 0)))
            except GLib.Error as error:
                # An entry that ends the program may end it before the answer goes out.
                if "NoReply" not in error.message:
                    raise
            return
    sys.exit(f"no menu entry {label!r}")


def secondary(record):
    bus, sender, path = registered(record)
    call(bus, sender, path, ITEM, "SecondaryActivate", GLib.Variant("(ii)", (0, 0)))


if __name__ == "__main__":
    command, *arguments = sys.argv[1:]
    {"serve": serve, "props": props, "click": click, "secondary": secondary}[command](*arguments)

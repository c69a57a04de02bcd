#!/usr/bin/python3
"""Stand-ins for the desktop's session-bus services, for the desktop tests.

  desktop-fakes.py --notifications LOG   org.freedesktop.Notifications that
                                         records every call as a JSON line
  desktop-fakes.py --watcher LOG         org.kde.StatusNotifierWatcher that
                                         records every registered tray item

Prints "ready" once the names are owned. Reads commands on standard input,
one JSON object a line:
  {"click": <id>}             emits ActionInvoked(id, "default")
  {"dismiss": <id>}           emits NotificationClosed(id, 2)
  {"item": [<bus name>, <object path>]}
                              writes the item's properties as a JSON line
                              {"item": {...}} to standard output
  {"menu": [<bus name>, <menu path>]}
                              writes the menu's entries as {"menu": [{id,
                              label, type, enabled}, ...]}
  {"menuClick": [<bus name>, <menu path>, <entry id>]}
                              clicks a menu entry, answers {"clicked": id}
Ends when standard input closes.
"""
import argparse
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NOTIFICATIONS_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--notifications")
    parser.add_argument("--watcher")
    args = parser.parse_args()

    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    state = {"next": 1, "items": [], "pending": 0}

    def log(path, record):
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")

    def notifications_call(conn, sender, path, iface, method, params, invocation):
        values = params.unpack()
        if method == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = values
            nid = replaces if replaces else state["next"]
            if not replaces:
                state["next"] += 1
            log(args.notifications, {"method": "Notify", "app": app, "replaces": replaces, "summary": summary,
                                     "body": body, "actions": list(actions), "id": nid})
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            log(args.notifications, {"method": "CloseNotification", "id": values[0]})
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body", "actions"],)))
        else:
            invocation.return_value(GLib.Variant("(ssss)", ("fake", "quillo-tests", "1", "1.2")))

    def watcher_call(conn, sender, path, iface, method, params, invocation):
        values = params.unpack()
        if method == "RegisterStatusNotifierItem":
            service = values[0]
            item = [sender, service] if service.startswith("/") else [service, "/StatusNotifierItem"]
            state["items"].append(item)
            log(args.watcher, {"method": method, "sender": sender, "service": service})
            conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             "StatusNotifierItemRegistered", GLib.Variant("(s)", (service,)))
        invocation.return_value(None)

    def watcher_property(conn, sender, path, iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [i[0] + i[1] for i in state["items"]])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    names = []
    if args.notifications:
        info = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML)
        bus.register_object("/org/freedesktop/Notifications", info.interfaces[0], notifications_call, None, None)
        names.append("org.freedesktop.Notifications")
    if args.watcher:
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        bus.register_object("/StatusNotifierWatcher", info.interfaces[0], watcher_call, watcher_property, None)
        names.append("org.kde.StatusNotifierWatcher")

    state["pending"] = len(names)

    def acquired(conn, name):
        state["pending"] -= 1
        if state["pending"] == 0:
            print("ready", flush=True)

    for name in names:
        Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, acquired, None)

    def on_input(channel, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        try:
            command = json.loads(line)
        except ValueError:
            return True
        if "click" in command:
            bus.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                            "ActionInvoked", GLib.Variant("(us)", (command["click"], "default")))
        elif "dismiss" in command:
            bus.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                            "NotificationClosed", GLib.Variant("(uu)", (command["dismiss"], 2)))
        elif "item" in command:
            name, path = command["item"]
            result = {}
            try:
                reply = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                                      GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), None,
                                      Gio.DBusCallFlags.NONE, 3000, None)
                for key, value in reply.unpack()[0].items():
                    if isinstance(value, (str, int, bool)):
                        result[key] = value
            except GLib.Error as error:
                result = {"error": error.message}
            print(json.dumps({"item": result}), flush=True)
        elif "menu" in command:
            name, path = command["menu"]
            entries = []
            try:
                reply = bus.call_sync(name, path, "com.canonical.dbusmenu", "GetLayout",
                                      GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 3000, None)
                revision, (root_id, root_props, children) = reply.unpack()
                for child in children:
                    cid, props, _ = child
                    entries.append({"id": cid, "label": props.get("label", ""), "type": props.get("type", "standard"),
                                    "enabled": props.get("enabled", True)})
            except GLib.Error as error:
                entries = [{"error": error.message}]
            print(json.dumps({"menu": entries}), flush=True)
        elif "menuClick" in command:
            name, path, entry = command["menuClick"]
            try:
                bus.call_sync(name, path, "com.canonical.dbusmenu", "Event",
                              GLib.Variant("(isvu)", (entry, "clicked", GLib.Variant("i", 0), 0)), None,
                              Gio.DBusCallFlags.NONE, 3000, None)
                print(json.dumps({"clicked": entry}), flush=True)
            except GLib.Error as error:
                print(json.dumps({"clicked": None, "error": error.message}), flush=True)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
    loop.run()


if __name__ == "__main__":
    main()

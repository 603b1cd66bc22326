#!/usr/bin/env python3
"""A stand-in StatusNotifierWatcher and host on the session bus, driven by a test.

Run it under dbus-run-session. It prints {"address": ...} first, then answers one JSON line on
standard output for every JSON command line on standard input, and ends when its input closes.
Its own lines begin with "sni-host: ".
"""

import json
import os
import select
import subprocess
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
ITEM_PREFIX = "org.kde.StatusNotifierItem-"
MARK = "sni-host: "

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
context = GLib.MainContext.default()
registered = []  # item services, in order of registration
registrations = 0
signals = []  # every signal seen: {sender, path, interface, member, args}
vanished = {}  # well-known name -> whether its old owner was still connected when it went


def to_json(value):
    if isinstance(value, GLib.Variant):
        value = value.unpack()
    if isinstance(value, dict):
        return {str(k): to_json(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    if isinstance(value, bytes):
        return list(value)
    return value


def call(name, path, iface, method, args=None, reply=None, timeout=10000):
    return bus.call_sync(name, path, iface, method, args, reply, Gio.DBusCallFlags.NONE, timeout, None)


def name_has_owner(name):
    return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                GLib.Variant("(s)", (name,))).unpack()[0]


def on_signal(_conn, sender, path, iface, member, params):
    if iface == "org.freedesktop.DBus" and member == "NameOwnerChanged":
        name, old, new = params.unpack()
        if name.startswith(ITEM_PREFIX) and new == "":
            vanished[name] = bool(old) and name_has_owner(old)
        if new == "" and name in registered:
            registered.remove(name)
    signals.append({"sender": sender, "path": path, "interface": iface, "member": member,
                    "args": to_json(params)})


bus.signal_subscribe(None, None, None, None, None, Gio.DBusSignalFlags.NONE, on_signal)


def on_watcher_call(conn, sender, _path, _iface, method, params, invocation):
    global registrations
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        item = sender + service if service.startswith("/") else service
        registrations += 1
        if item not in registered:
            registered.append(item)
        conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                         GLib.Variant("(s)", (item,)))
    invocation.return_value(None)


def on_watcher_property(_conn, _sender, _path, _iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", registered)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        context.iteration(False) or time.sleep(0.005)
    return True


def start_watcher(_cmd):
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_watcher_call, on_watcher_property, None)
    for name in (WATCHER, "org.kde.StatusNotifierHost-%d" % os.getpid()):
        reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                     GLib.Variant("(su)", (name, 4)))
        if reply.unpack()[0] != 1:
            return {"error": "could not own " + name}
    return {"ok": True}


debian_watcher = None  # Debian's own watcher (status-notifier-watcher), when started


def start_debian_watcher(cmd):
    global debian_watcher
    if debian_watcher is not None and debian_watcher.poll() is None:
        return {"error": "the watcher already runs"}
    debian_watcher = subprocess.Popen([cmd["path"]], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
    if not wait_until(lambda: debian_watcher.poll() is not None or name_has_owner(WATCHER), cmd.get("timeout", 20)):
        return {"error": "the watcher took no name"}
    if debian_watcher.poll() is not None:
        return {"error": "the watcher ended with %d" % debian_watcher.returncode}
    return {"pid": debian_watcher.pid}


def stop_debian_watcher(cmd):
    global debian_watcher
    if debian_watcher is None:
        return {"error": "no watcher runs"}
    debian_watcher.terminate()
    try:
        debian_watcher.wait(cmd.get("timeout", 20))
    except subprocess.TimeoutExpired:
        debian_watcher.kill()
        debian_watcher.wait()
    debian_watcher = None
    if not wait_until(lambda: not name_has_owner(WATCHER), cmd.get("timeout", 20)):
        return {"error": "the watcher's name stayed"}
    return {"ok": True}


def watcher_items(cmd):
    # The watcher's own list, read until it names the service (any form: name, or name and path).
    items = []

    def listed():
        try:
            reply = call(WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")))
        except GLib.Error:
            return False  # its object comes a moment after its name
        items[:] = reply.unpack()[0]
        return any(cmd["service"] in item for item in items)

    if not wait_until(listed, cmd.get("timeout", 20)):
        return {"error": "the watcher does not list " + cmd["service"], "items": items}
    return {"items": items}


def wait_item(cmd):
    if not wait_until(lambda: registered, cmd.get("timeout", 20)):
        return {"error": "no item registered"}
    return {"service": registered[0], "registrations": registrations}


def wait_name(cmd):
    found = []

    def look():
        names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames").unpack()[0]
        found[:] = [n for n in names if n.startswith(cmd["prefix"])]
        return found

    if not wait_until(look, cmd.get("timeout", 20)):
        return {"error": "no name " + cmd["prefix"]}
    return {"name": found[0]}


def props(cmd):
    reply = call(cmd["service"], "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                 GLib.Variant("(s)", (ITEM_IFACE,)))
    return {"props": to_json(reply.unpack()[0])}


def layout_node(node):
    ident, properties, children = node
    return {"id": ident, "props": to_json(properties), "children": [layout_node(c) for c in children]}


def layout(cmd):
    menu = call(cmd["service"], "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                GLib.Variant("(ss)", (ITEM_IFACE, "Menu"))).unpack()[0]
    revision, root = call(cmd["service"], menu, MENU_IFACE, "GetLayout",
                          GLib.Variant("(iias)", (0, -1, []))).unpack()
    return {"revision": revision, "layout": layout_node(root)}


def menu_event(cmd):
    call(cmd["service"], cmd.get("path", "/MenuBar"), MENU_IFACE, "Event",
         GLib.Variant("(isvu)", (cmd["id"], cmd.get("event", "clicked"), GLib.Variant("i", 0), 0)))
    return {"ok": True}


def item_method(cmd):
    method = cmd["method"]
    args = (GLib.Variant("(is)", (1, "vertical")) if method == "Scroll"
            else GLib.Variant("(ii)", (cmd.get("x", 0), cmd.get("y", 0))))
    call(cmd["service"], "/StatusNotifierItem", ITEM_IFACE, method, args)
    return {"ok": True}


def wait_signal(cmd):
    def seen():
        return [s for s in signals if s["member"] == cmd["member"]]

    if not wait_until(seen, cmd.get("timeout", 20)):
        return {"error": "no signal " + cmd["member"]}
    return {"signals": seen()}


def wait_vanished(cmd):
    if not wait_until(lambda: cmd["name"] in vanished, cmd.get("timeout", 20)):
        return {"error": "the name did not vanish"}
    return {"vanished": True, "owner_still_connected": vanished[cmd["name"]]}


def settle(cmd):
    # Lets queued signals arrive.
    wait_until(lambda: False, cmd.get("seconds", 0.2))
    return {"ok": True}


COMMANDS = {
    "start_watcher": start_watcher,
    "wait_item": wait_item,
    "wait_name": wait_name,
    "props": props,
    "layout": layout,
    "event": menu_event,
    "method": item_method,
    "signals": lambda _cmd: {"signals": signals},
    "clear_signals": lambda _cmd: signals.clear() or {"ok": True},
    "wait_signal": wait_signal,
    "wait_vanished": wait_vanished,
    "name_has_owner": lambda cmd: {"owned": name_has_owner(cmd["name"])},
    "settle": settle,
    "start_debian_watcher": start_debian_watcher,
    "stop_debian_watcher": stop_debian_watcher,
    "watcher_items": watcher_items,
}


def answer(obj):
    # Services the bus starts write to the same output; the mark tells our lines from theirs.
    sys.stdout.write(MARK + json.dumps(obj) + "\n")
    sys.stdout.flush()


def main():
    answer({"address": os.environ.get("DBUS_SESSION_BUS_ADDRESS", "")})
    try:
        serve()
    finally:
        if debian_watcher is not None and debian_watcher.poll() is None:
            debian_watcher.kill()
            debian_watcher.wait()


def serve():
    buffered = b""
    while True:
        ready, _, _ = select.select([sys.stdin.fileno()], [], [], 0.01)
        context.iteration(False)
        if not ready:
            continue
        chunk = os.read(sys.stdin.fileno(), 65536)
        if not chunk:
            return
        buffered += chunk
        while b"\n" in buffered:
            line, buffered = buffered.split(b"\n", 1)
            cmd = json.loads(line)
            try:
                answer(COMMANDS[cmd["cmd"]](cmd))
            except GLib.Error as e:
                answer({"error": e.message})


main()

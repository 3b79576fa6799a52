#!/usr/bin/env python3
"""A stand-in for bluetoothd (BlueZ 5.66) on a private D-Bus, and the phones behind it.

It plays what a program meets when it offers a Bluetooth service through BlueZ:
  - org.bluez on the bus; an ObjectManager at "/" with the adapter /org/bluez/hci0 (Adapter1:
    Address, Name, Alias, Class read-only, Powered, Discoverable, DiscoverableTimeout, Pairable,
    UUIDs) and one Device1 object per phone (Address, Name, Alias, Paired, Connected, Adapter),
    announced with InterfacesAdded / InterfacesRemoved and PropertiesChanged;
  - ProfileManager1.RegisterProfile / UnregisterProfile at /org/bluez. A UUID that is already
    held is refused with org.bluez.Error.NotPermitted, the same object path twice with
    org.bluez.Error.AlreadyExists. A registered profile with a PSM listens there, and its record
    (the ServiceRecord XML, or a generic one) is published: its UUID joins Adapter1.UUIDs.
    With --input-plugin the HID UUID is held from the start and PSMs 17 and 19 are taken: another
    spelling of the HID UUID registers, but nothing listens and nothing is published;
  - a phone opening a channel: a real AF_UNIX SOCK_SEQPACKET socketpair, one end handed over with
    Profile1.NewConnection(device, fd, {}) to the profile registered on that PSM. Like bluetoothd,
    the mock keeps its own copy of that end, so the channel only ends for the phone when the
    program shuts it down;
  - the program opening a channel itself (the L2CAP socket it would connect): a listening
    AF_UNIX SOCK_SEQPACKET socket "<l2cap dir>/<address>-<psm>" per phone and PSM;
  - Device1.Disconnect, Profile1.RequestDisconnection and Profile1.Release;
  - the adapter unplugged and plugged back ("remove-adapter", "add-adapter"). Profiles belong to
    ProfileManager1, not to an adapter, so they stay registered: without an adapter nothing
    listens and nothing is published; when an adapter comes, every registered profile listens and
    is published on it again. Unplugging drops every connection and removes the adapter's Device1
    objects (InterfacesRemoved) and then its Adapter1 (InterfacesRemoved); plugging back announces
    the Adapter1 (InterfacesAdded) and then the paired devices bluetoothd keeps on disk, not
    connected. A restarted bluetoothd is a new mock process: it knows no profile.

The test drives it with lines on standard input and reads what happened on standard output.

Commands:  device ADDR NAME [unpaired] | remove ADDR | connect ADDR | disconnect ADDR |
           open ADDR PSM | impostor-open ADDR PSM | send ADDR PSM HEX | close ADDR PSM |
           request-disconnect ADDR PSM | release PSM | remove-adapter | add-adapter |
           echo TEXT | quit
Output:    ready | registered uuid=U psm=P record=yes|no listening=yes|no |
           record-attr 0xID DESCRIPTION | register-refused uuid=U error=NAME | unregistered path=P |
           set PROPERTY VALUE | newconnection ADDR PSM ok|error=NAME | mac-open ADDR PSM |
           data ADDR PSM HEX | closed ADDR PSM by=mac | disconnect ADDR by=mac |
           request-disconnection ADDR PSM ok|error=NAME | release PSM sent |
           impostor ADDR PSM ok|error=NAME | adapter-removed | adapter-added uuids=U,U... |
           TEXT (echo) | error TEXT
Addresses are BlueZ's ("00:1A:7D:DA:71:13").
"""
import argparse
import os
import socket
import sys
import xml.etree.ElementTree as ET

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

HID_UUID = "00001124-0000-1000-8000-00805f9b34fb"
ADAPTER = "/org/bluez/hci0"
PROPS = "org.freedesktop.DBus.Properties"
OM = "org.freedesktop.DBus.ObjectManager"


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class BluezError(dbus.DBusException):
    def __init__(self, name, text):
        super().__init__(text)
        self._dbus_error_name = name


# ---- the record a program hands over, read as bluetoothd reads it -----------------------------

INT_TAGS = {"uint8": 8, "uint16": 16, "uint32": 32, "uint64": 64, "uint128": 128,
            "int8": 8, "int16": 16, "int32": 32, "int64": 64, "int128": 128}


def describe(el):
    """The element in the same words as the platform's IOBluetoothSDPDescribe."""
    tag = el.tag
    value = el.get("value", "")
    if tag in ("sequence", "alternate"):
        inner = ", ".join(describe(c) for c in el)
        return ("seq(" if tag == "sequence" else "alt(") + inner + ")"
    if tag == "nil":
        return "nil"
    if tag == "boolean":
        if value not in ("true", "false"):
            raise ValueError("boolean " + value)
        return "bool " + value
    if tag in INT_TAGS:
        bits = INT_TAGS[tag]
        if bits == 128:
            number = int(value, 16)
        else:
            number = int(value, 0)
        number &= (1 << bits) - 1
        return "%s%d 0x%0*x" % ("uint" if tag.startswith("u") else "int", bits, bits // 4, number)
    if tag == "uuid":
        if len(value) == 36:
            return "uuid128 0x" + value.replace("-", "")
        number = int(value, 16)
        return ("uuid16 0x%04x" % number) if number <= 0xFFFF else ("uuid32 0x%08x" % number)
    if tag in ("text", "url"):
        if el.get("encoding") == "hex":
            length = len(bytes.fromhex(value))
        else:
            length = len(value.encode("utf-8"))
        return "%s[%d]" % (tag, length)
    raise ValueError("unknown element " + tag)


def read_record(text):
    root = ET.fromstring(text)
    if root.tag != "record":
        raise ValueError("root is " + root.tag)
    attrs = []
    for a in root:
        if a.tag != "attribute" or len(a) != 1:
            raise ValueError("bad attribute")
        attrs.append((int(a.get("id"), 0), describe(a[0])))
    return attrs


# ---- D-Bus objects ---------------------------------------------------------------------------

class PropertyObject(dbus.service.Object):
    iface = ""
    writable = ()

    def __init__(self, bus, path, props):
        super().__init__(bus, path)
        self.path = path
        self.props = props

    def changed(self, name, value):
        self.props[name] = value
        self.PropertiesChanged(self.iface, {name: value}, [])

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        if iface != self.iface or name not in self.props:
            raise BluezError("org.freedesktop.DBus.Error.InvalidArgs", "No such property")
        return self.props[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        if iface != self.iface:
            return dbus.Dictionary({}, signature="sv")
        return dbus.Dictionary(self.props, signature="sv")

    @dbus.service.method(PROPS, in_signature="ssv", out_signature="")
    def Set(self, iface, name, value):
        if iface != self.iface or name not in self.props:
            raise BluezError("org.freedesktop.DBus.Error.InvalidArgs", "No such property")
        if name not in self.writable:
            raise BluezError("org.freedesktop.DBus.Error.PropertyReadOnly",
                             "Property '%s' is not writable" % name)
        out("set %s %s" % (name, int(value) if isinstance(value, (int, bool)) else value))
        self.changed(name, type(self.props[name])(value))

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass


class Adapter(PropertyObject):
    iface = "org.bluez.Adapter1"
    writable = ("Powered", "Discoverable", "DiscoverableTimeout", "Pairable", "Alias")


class Device(PropertyObject):
    iface = "org.bluez.Device1"
    writable = ("Alias", "Trusted")

    def __init__(self, bus, path, props, mock):
        super().__init__(bus, path, props)
        self.mock = mock

    @dbus.service.method("org.bluez.Device1", in_signature="", out_signature="")
    def Disconnect(self):
        out("disconnect %s by=mac" % self.props["Address"])
        self.mock.drop_device(str(self.props["Address"]))


class Root(dbus.service.Object):
    def __init__(self, bus, mock):
        super().__init__(bus, "/")
        self.mock = mock

    @dbus.service.method(OM, in_signature="", out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        result = {}
        for obj in self.mock.objects():
            props = dbus.Dictionary(obj.props, signature="sv")
            result[dbus.ObjectPath(obj.path)] = {obj.iface: props}
        return dbus.Dictionary(result, signature="oa{sa{sv}}")

    @dbus.service.signal(OM, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OM, signature="oas")
    def InterfacesRemoved(self, path, interfaces):
        pass


class ProfileManager(dbus.service.Object):
    def __init__(self, bus, mock):
        super().__init__(bus, "/org/bluez")
        self.mock = mock

    @dbus.service.method("org.bluez.ProfileManager1", in_signature="osa{sv}", out_signature="",
                         sender_keyword="sender")
    def RegisterProfile(self, path, uuid, options, sender=None):
        self.mock.register(sender, str(path), str(uuid), options)

    @dbus.service.method("org.bluez.ProfileManager1", in_signature="o", out_signature="",
                         sender_keyword="sender")
    def UnregisterProfile(self, path, sender=None):
        self.mock.unregister(sender, str(path))


class Channel:
    def __init__(self, address, psm, phone_end, program_copy, by_mac):
        self.address = address
        self.psm = psm
        self.phone = phone_end          # the phone's side
        self.program_copy = program_copy  # bluetoothd's own copy of the program's end, or None
        self.by_mac = by_mac
        self.watch = None


class Mock:
    def __init__(self, bus, args):
        self.bus = bus
        self.args = args
        self.root = Root(bus, self)
        self.manager = ProfileManager(bus, self)
        self.adapter = None
        if not args.no_adapter:
            self.adapter = self.new_adapter([])
        self.stored = {}     # address -> (name, paired): what bluetoothd keeps on disk
        self.devices = {}    # address -> Device
        self.listeners = {}  # (address, psm) -> socket
        self.channels = []
        self.profiles = {}   # (sender, path) -> dict
        self.held = set()
        if args.input_plugin:
            self.held.add(HID_UUID)
        bus.add_signal_receiver(self.name_owner_changed, "NameOwnerChanged",
                                "org.freedesktop.DBus", "org.freedesktop.DBus",
                                "/org/freedesktop/DBus")

    def new_adapter(self, uuids):
        return Adapter(self.bus, ADAPTER, {
            "Address": dbus.String("00:1A:7D:DA:70:00"),
            "Name": dbus.String("mock"), "Alias": dbus.String("mock"),
            "Class": dbus.UInt32(int(self.args.adapter_class, 0)),
            "Powered": dbus.Boolean(True), "Discoverable": dbus.Boolean(False),
            "DiscoverableTimeout": dbus.UInt32(180), "Pairable": dbus.Boolean(True),
            "UUIDs": dbus.Array(uuids, signature="s")})

    def remove_adapter(self):
        for ch in list(self.channels):
            self.close_channel(ch, announce=False)
        for address in list(self.devices):
            dev = self.devices.pop(address)
            self.root.InterfacesRemoved(dbus.ObjectPath(dev.path), [Device.iface])
            dev.remove_from_connection()
        for p in self.profiles.values():
            p["listening"] = False
        adapter, self.adapter = self.adapter, None
        self.root.InterfacesRemoved(dbus.ObjectPath(ADAPTER), [Adapter.iface])
        adapter.remove_from_connection()
        out("adapter-removed")

    def add_adapter(self):
        uuids = []
        for p in self.profiles.values():
            p["listening"] = p["psm"] != 0 and not (self.args.input_plugin and
                                                     p["psm"] in (17, 19))
            if p["listening"] and p["published"] and p["uuid"] not in uuids:
                uuids.append(p["uuid"])
        self.adapter = self.new_adapter(uuids)
        self.root.InterfacesAdded(dbus.ObjectPath(ADAPTER), {
            Adapter.iface: dbus.Dictionary(self.adapter.props, signature="sv")})
        for address, (name, paired) in self.stored.items():
            self.add_device(address, name, paired)
        out("adapter-added uuids=" + ",".join(uuids))

    def objects(self):
        objs = [self.adapter] if self.adapter else []
        return objs + list(self.devices.values())

    # -- profiles --
    def register(self, sender, path, uuid, options):
        key = (sender, path)
        if key in self.profiles:
            out("register-refused uuid=%s error=org.bluez.Error.AlreadyExists" % uuid)
            raise BluezError("org.bluez.Error.AlreadyExists", "Already Exists")
        if uuid.lower() in self.held:
            out("register-refused uuid=%s error=org.bluez.Error.NotPermitted" % uuid)
            raise BluezError("org.bluez.Error.NotPermitted", "UUID already registered")
        psm = int(options.get("PSM", 0))
        record = options.get("ServiceRecord")
        attrs = None
        if record is not None:
            try:
                attrs = read_record(str(record))
            except (ET.ParseError, ValueError) as e:
                # bluetoothd logs the broken record and publishes nothing for it
                out("error record does not parse: %s" % e)
        taken = self.args.input_plugin and psm in (17, 19)
        listening = psm != 0 and not taken and self.adapter is not None
        published = record is None or attrs is not None
        self.profiles[key] = {"uuid": uuid.lower(), "psm": psm, "listening": listening,
                              "published": published}
        self.held.add(uuid.lower())
        out("registered uuid=%s psm=%d record=%s listening=%s" % (
            uuid, psm, "yes" if record is not None else "no", "yes" if listening else "no"))
        if attrs is not None:
            for attr_id, text in attrs:
                out("record-attr 0x%04x %s" % (attr_id, text))
        if listening and published:
            uuids = list(self.adapter.props["UUIDs"])
            if uuid.lower() not in uuids:
                uuids.append(uuid.lower())
                self.adapter.changed("UUIDs", dbus.Array(uuids, signature="s"))

    def unregister(self, sender, path):
        key = (sender, path)
        if key not in self.profiles:
            raise BluezError("org.bluez.Error.DoesNotExist", "Does Not Exist")
        self.drop_profile(key)
        out("unregistered path=%s" % path)

    def drop_profile(self, key):
        p = self.profiles.pop(key)
        self.held.discard(p["uuid"])
        if self.args.input_plugin:
            self.held.add(HID_UUID)
        if self.adapter and p["uuid"] in self.adapter.props["UUIDs"]:
            uuids = [u for u in self.adapter.props["UUIDs"] if u != p["uuid"]]
            self.adapter.changed("UUIDs", dbus.Array(uuids, signature="s"))

    def name_owner_changed(self, name, old, new):
        if new == "" and name.startswith(":"):
            for key in [k for k in self.profiles if k[0] == name]:
                self.drop_profile(key)

    def profile_for(self, psm):
        for key, p in self.profiles.items():
            if p["psm"] == psm and p["listening"]:
                return key
        return None

    # -- devices --
    def device_path(self, address):
        return ADAPTER + "/dev_" + address.replace(":", "_")

    def add_device(self, address, name, paired):
        props = {"Address": dbus.String(address), "Alias": dbus.String(name or address),
                 "Paired": dbus.Boolean(paired), "Trusted": dbus.Boolean(paired),
                 "Connected": dbus.Boolean(False), "Adapter": dbus.ObjectPath(ADAPTER)}
        if name:
            props["Name"] = dbus.String(name)
        dev = Device(self.bus, self.device_path(address), props, self)
        self.devices[address] = dev
        self.stored[address] = (name, paired)
        self.root.InterfacesAdded(dbus.ObjectPath(dev.path),
                                  {Device.iface: dbus.Dictionary(props, signature="sv")})
        for psm in (17, 19):
            self.listen_l2cap(address, psm)

    def listen_l2cap(self, address, psm):
        if (address, psm) in self.listeners:
            return  # a device announced again (its adapter came back) keeps its phone
        path = os.path.join(self.args.l2cap_dir, "%s-%d" % (address, psm))
        if os.path.exists(path):
            os.unlink(path)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.bind(path)
        s.listen(4)
        self.listeners[(address, psm)] = s
        GLib.io_add_watch(s.fileno(), GLib.IO_IN, self.accept_mac, address, psm)

    def accept_mac(self, fd, condition, address, psm):
        s = self.listeners[(address, psm)]
        conn, _ = s.accept()
        dev = self.devices.get(address)
        if dev is None:
            conn.close()
            return True
        if not dev.props["Connected"]:
            dev.changed("Connected", dbus.Boolean(True))
        ch = Channel(address, psm, conn, None, True)
        self.add_channel(ch)
        out("mac-open %s %d" % (address, psm))
        return True

    def set_connected(self, address, value):
        dev = self.devices[address]
        if bool(dev.props["Connected"]) != value:
            dev.changed("Connected", dbus.Boolean(value))

    def drop_device(self, address):
        for ch in [c for c in self.channels if c.address == address]:
            self.close_channel(ch, announce=False)
        self.set_connected(address, False)

    # -- channels --
    def add_channel(self, ch):
        self.channels.append(ch)
        ch.watch = GLib.io_add_watch(ch.phone.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                                     self.phone_readable, ch)

    def phone_readable(self, fd, condition, ch):
        try:
            data = ch.phone.recv(65536)
        except OSError:
            data = b""
        if data:
            out("data %s %d %s" % (ch.address, ch.psm, data.hex()))
            return True
        out("closed %s %d by=mac" % (ch.address, ch.psm))
        ch.watch = None
        self.close_channel(ch, announce=False)
        return False

    def close_channel(self, ch, announce):
        if ch not in self.channels:
            return
        self.channels.remove(ch)
        if ch.watch is not None:
            GLib.source_remove(ch.watch)
            ch.watch = None
        for s in (ch.phone, ch.program_copy):
            if s is None:
                continue
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def newest(self, address, psm):
        for ch in reversed(self.channels):
            if ch.address == address and ch.psm == psm:
                return ch
        return None

    def open(self, address, psm):
        dev = self.devices[address]
        key = self.profile_for(psm)
        if key is None:
            out("newconnection %s %d error=nobody-listens" % (address, psm))
            return
        if not dev.props["Connected"]:
            dev.changed("Connected", dbus.Boolean(True))
        phone, program = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        ch = Channel(address, psm, phone, program, False)
        self.add_channel(ch)
        proxy = self.bus.get_object(key[0], key[1], introspect=False)
        props = dbus.Dictionary({"Version": dbus.UInt16(0x0101)}, signature="sv")

        def ok():
            out("newconnection %s %d ok" % (address, psm))

        def err(e):
            out("newconnection %s %d error=%s" % (address, psm, e.get_dbus_name()))
            self.close_channel(ch, announce=False)

        proxy.NewConnection(dbus.ObjectPath(dev.path), dbus.types.UnixFd(program.fileno()), props,
                            dbus_interface="org.bluez.Profile1", reply_handler=ok,
                            error_handler=err)

    def impostor_open(self, address, psm):
        """Another program on the bus, not bluetoothd, hands the profile a channel."""
        key = self.profile_for(psm)
        other = dbus.bus.BusConnection(self.args.bus)
        phone, program = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        proxy = other.get_object(key[0], key[1], introspect=False)
        try:
            proxy.NewConnection(dbus.ObjectPath(self.device_path(address)),
                                dbus.types.UnixFd(program.fileno()),
                                dbus.Dictionary({}, signature="sv"),
                                dbus_interface="org.bluez.Profile1")
            out("impostor %s %d ok" % (address, psm))
        except dbus.DBusException as e:
            out("impostor %s %d error=%s" % (address, psm, e.get_dbus_name()))
        phone.close()
        program.close()
        other.close()

    def call_profile(self, psm, method, label, *args):
        key = self.profile_for(psm)
        if key is None:
            out("%s error=no-profile" % label)
            return
        proxy = self.bus.get_object(key[0], key[1], introspect=False)
        getattr(proxy, method)(*args, dbus_interface="org.bluez.Profile1",
                               reply_handler=lambda: out("%s ok" % label),
                               error_handler=lambda e: out("%s error=%s" % (
                                   label, e.get_dbus_name())))

    # -- commands --
    def command(self, line):
        words = line.split()
        if not words:
            return True
        cmd, a = words[0], words[1:]
        try:
            if cmd == "quit":
                loop.quit()
                return False
            if cmd == "echo":
                out(" ".join(a))
            elif cmd == "device":
                self.add_device(a[0], a[1] if len(a) > 1 else None, "unpaired" not in a[2:])
            elif cmd == "remove-adapter":
                self.remove_adapter()
            elif cmd == "add-adapter":
                self.add_adapter()
            elif cmd == "remove":
                self.stored.pop(a[0], None)
                dev = self.devices.pop(a[0])
                self.drop_device_channels(a[0])
                self.root.InterfacesRemoved(dbus.ObjectPath(dev.path), [Device.iface])
                dev.remove_from_connection()
            elif cmd == "connect":
                self.set_connected(a[0], True)
            elif cmd == "disconnect":
                self.drop_device(a[0])
            elif cmd == "open":
                self.open(a[0], int(a[1]))
            elif cmd == "send":
                self.newest(a[0], int(a[1])).phone.send(bytes.fromhex(a[2]))
            elif cmd == "close":
                self.close_channel(self.newest(a[0], int(a[1])), announce=False)
            elif cmd == "impostor-open":
                self.impostor_open(a[0], int(a[1]))
            elif cmd == "request-disconnect":
                dev = self.devices[a[0]]
                self.call_profile(int(a[1]), "RequestDisconnection",
                                  "request-disconnection %s %s" % (a[0], a[1]),
                                  dbus.ObjectPath(dev.path))
            elif cmd == "release":
                # bluetoothd sends Release without waiting for an answer, the profile already gone
                key = self.profile_for(int(a[0]))
                if key is None:
                    out("release %s error=no-profile" % a[0])
                else:
                    self.drop_profile(key)
                    proxy = self.bus.get_object(key[0], key[1], introspect=False)
                    proxy.Release(dbus_interface="org.bluez.Profile1", ignore_reply=True)
                    out("release %s sent" % a[0])
            else:
                out("error unknown command " + cmd)
        except (IndexError, KeyError, ValueError, AttributeError, OSError) as e:
            out("error %s: %r" % (cmd, e))
        return True

    def drop_device_channels(self, address):
        for ch in [c for c in self.channels if c.address == address]:
            self.close_channel(ch, announce=False)


def main():
    global loop
    ap = argparse.ArgumentParser()
    ap.add_argument("--bus", required=True)
    ap.add_argument("--l2cap-dir", required=True)
    ap.add_argument("--input-plugin", action="store_true")
    ap.add_argument("--no-adapter", action="store_true")
    ap.add_argument("--adapter-class", default="0x000000")
    args = ap.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.bus)
    mock = Mock(bus, args)
    mock.bus_name = dbus.service.BusName("org.bluez", bus)  # held for the life of the mock
    loop = GLib.MainLoop()

    pending = bytearray()

    # os.read, not sys.stdin: Python's buffer would keep lines that the fd no longer signals.
    def stdin_ready(fd, condition):
        chunk = os.read(fd, 65536)
        if not chunk:
            loop.quit()
            return False
        pending.extend(chunk)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            if not mock.command(line.decode("utf-8", "replace").strip()):
                return False
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, stdin_ready)
    out("ready")
    loop.run()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""End-to-end cases of hidlink on BlueZ: the real hidlink program, a private dbus-daemon started
here, and the mock bluetoothd (testing/iobluetooth/mock_bluetoothd.py) as org.bluez on it.

Usage: hidlink_bluez_e2e.py --hidlink BIN --phonesim BIN --plist FILE --mock FILE --case NAME
"""
import json
import os
import shutil
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "testing", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from harness import check  # noqa: E402
from hidlink_e2e import HidlinkLines, chan, key, mouse  # noqa: E402

# Debian's own interpreter: it is the one python3-dbus and python3-gi install into.
SYSTEM_PYTHON = "/usr/bin/python3"
A = "00-1a-7d-da-71-01"
A_BLUEZ = "00:1A:7D:DA:71:01"
B = "00-1a-7d-da-71-02"
B_BLUEZ = "00:1A:7D:DA:71:02"
HID_UUID = "00001124-0000-1000-8000-00805f9b34fb"
HELLO = [11, 8, 15, 15, 18]  # h e l l o, keyboard usages

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <allow own="org.bluez"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
"""


def keyboard_frames(codes):
    """What a keystroke of each code puts on the interrupt channel: press, then release."""
    frames = []
    for code in codes:
        frames.append("a1010000%02x000000000000" % code)
        frames.append("a101" + "00" * 9)
    return frames


class World(HidlinkLines, harness.Session):
    """A scratch directory with hidlink.plist, a private system-like bus, the mock bluetoothd."""

    def __init__(self, args):
        super().__init__(prefix="hidlink-bluez-")
        self.args = args
        shutil.copy(args.plist, self.path("hidlink.plist"))
        self.l2cap = self.path("l2cap")
        os.mkdir(self.l2cap)
        socket_path = self.path("bus")
        config = self.path("bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(path=socket_path))
        self.address = "unix:path=" + socket_path
        self.bus = self.start("dbus-daemon", ["dbus-daemon", "--config-file=" + config,
                                              "--nofork", "--nopidfile"], stdin=False)
        harness.wait_for_socket(socket_path, proc=self.bus)
        self.mock = None
        self.hid = None
        self.started = []

    def start_mock(self, *extra):
        self.mock = self.start("bluetoothd", [SYSTEM_PYTHON, self.args.mock, "--bus",
                                              self.address, "--l2cap-dir", self.l2cap, *extra])
        self.mock.expect(lambda l: l == "ready", "mock ready")
        return self.mock

    def start_hidlink(self, bus=None):
        env = harness.child_env({"DBUS_SYSTEM_BUS_ADDRESS": bus or self.address,
                                 "TOLMER_BLUETOOTH_L2CAP_DIR": self.l2cap},
                                unset=["TOLMER_BLUETOOTH_SIM"])
        self.hid = self.start("hidlink", [self.args.hidlink], cwd=self.dir, env=env)
        self.started.append(self.hid)
        return self.hid

    def mock_line(self, text):
        return self.mock.expect_text(text)

    def mock_lines(self, *texts):
        """Waits for one mock line containing each text, in any order."""
        left = list(texts)
        while left:
            line = self.mock.expect(lambda l: any(t in l for t in left), f"mock lines {left}")
            left = [t for t in left if t not in line]

    def stderr_line(self, text):
        deadline = time.time() + 20
        while text not in self.hid.stderr():
            check(time.time() < deadline, f"hidlink's stderr lacks {text!r}: {self.hid.stderr()}")
            time.sleep(0.02)

    def sync(self):
        """Returns once hidlink's worker has handled every command sent before."""
        self.command(type="devices")
        self.event(type="devices")

def session(w, addr=A, addr_bluez=A_BLUEZ):
    """A paired phone connects and opens both channels while hidlink accepts; hidlink opens its
    own interrupt channel back."""
    w.mock.send(f"device {addr_bluez} Pixel")
    w.ready()
    w.command(type="accept")
    w.sync()
    phone_connects(w, addr, addr_bluez)


def phone_connects(w, addr=A, addr_bluez=A_BLUEZ):
    w.mock.send(f"connect {addr_bluez}")
    w.event(event="connect", id=addr)
    w.mock.send(f"open {addr_bluez} 17")
    got = w.event(channelEvent="incoming", id=addr)
    check(got == chan("incoming", addr, "control", True), f"incoming control {got}")
    got = w.event(channelEvent="open", id=addr)
    check(got == chan("open", addr, "interrupt", False), f"open interrupt {got}")
    w.mock_line(f"mac-open {addr_bluez} 19")
    w.mock.send(f"open {addr_bluez} 19")
    got = w.event(channelEvent="incoming", channelType="interrupt", id=addr)
    check(got == chan("incoming", addr, "interrupt", True), f"incoming interrupt {got}")


def type_hello(send):
    for code in HELLO:
        send(key(A, code))


# ---- cases ---------------------------------------------------------------------------------------

def case_record_and_profiles(w):
    w.start_mock()
    w.ready()
    w.mock_line(f"registered uuid={HID_UUID} psm=17 record=yes listening=yes")
    attrs = {}
    while len(attrs) < 20:
        line = w.mock_line("record-attr ")
        _, attr, text = line.split(" ", 2)
        attrs[attr] = text
    check(attrs["0x0001"] == "seq(uuid16 0x1124)", f"service class {attrs['0x0001']}")
    check(attrs["0x0206"] == "seq(seq(uint8 0x22, text[111]))", f"descriptors {attrs['0x0206']}")
    for attr in ("0x0204", "0x0205", "0x020d", "0x020e"):
        check(attrs[attr].startswith("bool "), f"{attr} is {attrs[attr]}")
    check(attrs["0x0201"] == "uint16 0x0111", f"parser version {attrs['0x0201']}")
    line = w.mock_line("registered uuid=")
    check("psm=19 record=no listening=yes" in line, f"interrupt profile {line}")
    w.command(type="quit")
    check(w.hid.rest() == [], f"unexpected lines {w.hid.lines}")
    check(w.hid.wait() == 0, "exit status")


def case_hello_frames_match_the_simulator(w):
    w.start_mock()
    session(w)
    type_hello(lambda c: w.command(**c))
    bluez = []
    while len(bluez) < 2 * len(HELLO):
        line = w.mock_line(f"data {A_BLUEZ} 19 ")
        bluez.append(line.split()[-1])
    check(bluez == keyboard_frames(HELLO), f"frames on PSM 19: {bluez}")
    w.command(type="quit")
    check(w.hid.wait() == 0, "exit status")

    # The same keystrokes through the simulated radio.
    sock = os.path.join(w.dir, "radio.sock")
    phone = w.start("phonesim", [w.args.phonesim, "bluetooth", "--socket", sock])
    phone.expect(lambda l: l.startswith("listening "), "phonesim listening")
    phone.send(f"device {A} Pixel")
    env = harness.child_env({"TOLMER_BLUETOOTH_SIM": sock})
    hid = w.start("hidlink", [w.args.hidlink], cwd=w.dir, env=env)
    hid.expect(lambda l: "ready" in l, "ready")
    hid.send(json.dumps(dict(type="connect", id=A)))
    hid.expect(lambda l: '"channelType":"interrupt"' in l and '"open"' in l, "interrupt open")
    type_hello(lambda c: hid.send(json.dumps(c)))
    sim = []
    while len(sim) < 2 * len(HELLO):
        line = phone.expect(lambda l: l.startswith(f"frame {A} interrupt"), "frame")
        sim.append(line.split("hex=")[1])
    check(sim == bluez, f"simulator frames {sim} differ from BlueZ frames {bluez}")
    hid.send(json.dumps(dict(type="quit")))
    check(hid.wait() == 0, "exit status (simulator)")


def case_control_channel_transactions(w):
    w.start_mock()
    session(w)
    steps = [("52", "SetReport", None, True), ("70", "SetProtocol", None, True),
             ("15", "HIDControl", "FQ==", False), ("00", "Handshake", None, False)]
    for data, event, error, answered in steps:
        w.mock.send(f"send {A_BLUEZ} 17 {data}")
        got = w.event(channelEvent=event)
        check(got == chan(event, A, "control", True, error), f"{data}: {got}")
        if answered:
            w.mock_line(f"data {A_BLUEZ} 17 00")
    # GET_REPORT, GET_PROTOCOL and data on the interrupt channel: no event, no answer. The
    # SET_PROTOCOL after them being the very next line shows they raised nothing.
    for data in ("4101", "60"):
        w.mock.send(f"send {A_BLUEZ} 17 {data}")
    w.mock.send(f"send {A_BLUEZ} 19 52")
    w.mock.send(f"send {A_BLUEZ} 17 71")
    got = json.loads(w.hid.expect(lambda l: True, "next line"))
    check(got == chan("SetProtocol", A, "control", True), f"next line {got}")
    w.mock_line(f"data {A_BLUEZ} 17 00")
    w.command(type="quit")
    check(w.hid.rest() == [], f"unexpected lines {w.hid.lines}")
    check(w.hid.wait() == 0, "exit status")
    answers = [l for l in w.mock.lines if l.startswith(f"data {A_BLUEZ} 17")]
    check(len(answers) == 3, f"exactly three handshakes: {answers}")


def case_phone_closes_and_disconnects(w):
    w.start_mock()
    session(w)
    w.mock.send(f"close {A_BLUEZ} 17")
    got = w.event(channelEvent="close", channelType="control")
    check(got == chan("close", A, "control", True), f"close control {got}")
    w.mock.send(f"disconnect {A_BLUEZ}")
    closed = [w.event(channelEvent="close"), w.event(channelEvent="close")]
    want = [chan("close", A, "interrupt", False), chan("close", A, "interrupt", True)]
    order = lambda e: (e["channelType"], e["incoming"])  # noqa: E731
    check(sorted(closed, key=order) == sorted(want, key=order), f"closes {closed}")
    # The channel hidlink sends on is gone: the frame fails to go out.
    w.command(**key(A, 4))
    got = w.event(channelEvent="writeFail")
    check(got == chan("writeFail", A, "interrupt", False), f"writeFail {got}")
    # bluetoothd's Connected=false may come after the channels closed: ask until it is there.
    deadline = time.time() + 10
    while True:
        w.command(type="pairedDevices")
        got = w.event(type="devices")
        if got["devices"] == [{"name": "Pixel", "id": A, "connected": False}]:
            break
        check(time.time() < deadline, f"devices {got}")
        time.sleep(0.05)
    w.command(type="quit")
    check(w.hid.wait() == 0, "exit status")


def case_only_bluetoothd_hands_over_channels(w):
    w.start_mock()
    w.mock.send(f"device {A_BLUEZ} Pixel")
    w.ready()
    w.mock.send(f"impostor-open {A_BLUEZ} 17")
    w.mock_line(f"impostor {A_BLUEZ} 17 error=org.freedesktop.DBus.Error.AccessDenied")
    w.command(type="quit")
    check(w.hid.rest() == [], f"no channel event: {w.hid.lines}")
    check(w.hid.wait() == 0, "exit status")


def case_bluetoothd_asks_to_disconnect(w):
    w.start_mock()
    session(w)
    w.mock.send(f"request-disconnect {A_BLUEZ} 17")
    got = w.event(channelEvent="close", channelType="control")
    check(got == chan("close", A, "control", True), f"close control {got}")
    # bluetoothd keeps its own copy of the fd: the phone only sees the end because hidlink shut
    # the channel down.
    w.mock_lines(f"request-disconnection {A_BLUEZ} 17 ok", f"closed {A_BLUEZ} 17 by=mac")
    w.mock.send("release 17")
    w.mock_line("release 17 sent")
    w.stderr_line("bluetoothd released the profile for PSM 17")
    w.command(type="quit")
    check(w.hid.wait() == 0, "exit status")


def case_mac_connects_and_disconnects(w):
    w.start_mock()
    w.mock.send(f"device {A_BLUEZ} Pixel")
    w.mock.send(f"device {B_BLUEZ} Tablet unpaired")
    w.ready()
    w.command(type="pairedDevices")
    got = w.event(type="devices")
    check(got["devices"] == [{"name": "Pixel", "id": A, "connected": False}], f"paired {got}")
    w.command(type="connect", id=A)
    got = w.event(channelEvent="open", channelType="control")
    check(got == chan("open", A, "control", False), f"open control {got}")
    got = w.event(channelEvent="open", channelType="interrupt")
    check(got == chan("open", A, "interrupt", False), f"open interrupt {got}")
    w.mock_line(f"mac-open {A_BLUEZ} 17")
    w.mock_line(f"mac-open {A_BLUEZ} 19")
    w.command(**key(A, 4, shift=True))
    w.mock_line(f"data {A_BLUEZ} 19 a101020004" + "00" * 6)
    w.command(type="quit")
    w.mock_line(f"disconnect {A_BLUEZ} by=mac")
    check(w.hid.wait() == 0, "exit status")


def case_connect_refused(w):
    w.start_mock()
    w.mock.send(f"device {A_BLUEZ} Pixel")
    w.ready()
    os.unlink(os.path.join(w.l2cap, f"{A_BLUEZ}-17"))  # the phone does not answer on PSM 17
    w.command(type="connect", id=A)
    got = w.event(channelEvent="open")
    check(got == chan("open", A, "control", False, "device is not open"), f"open {got}")
    w.command(type="quit")
    check(w.hid.wait() == 0, "exit status")


def case_input_plugin_conflict(w):
    w.start_mock("--input-plugin")
    hid = w.start_hidlink()
    lines = hid.rest()
    check(lines == ["failed to register: 17"], f"output {lines}")
    check(hid.wait() == 0, "exit status")
    err = hid.stderr()
    check("bluetoothd -P input" in err, f"warning on stderr: {err}")
    w.mock_line(f"register-refused uuid={HID_UUID} error=org.bluez.Error.NotPermitted")


def case_bluetoothd_goes_away(w):
    w.start_mock()
    session(w)
    w.mock.p.send_signal(signal.SIGKILL)
    w.mock.p.wait()
    kinds = sorted((e["channelType"], e["incoming"]) for e in
                   [w.event(channelEvent="close") for _ in range(3)])
    check(kinds == [("control", True), ("interrupt", False), ("interrupt", True)],
          f"closed channels {kinds}")
    w.command(**key(A, 4))
    w.event(channelEvent="writeFail")
    w.command(type="quit")
    check(w.hid.wait() == 0, "exit status")
    check("bluetoothd left the system bus" in w.hid.stderr(), "reason logged")


def lose_session(w, how):
    """The radio under a running session goes away: every channel closes, then bluetoothOff."""
    how()
    kinds = sorted((e["channelType"], e["incoming"]) for e in
                   [w.event(channelEvent="close") for _ in range(3)])
    check(kinds == [("control", True), ("interrupt", False), ("interrupt", True)],
          f"closed channels {kinds}")
    got = json.loads(w.hid.expect(lambda l: '"channelEvent"' not in l, "the line after"))
    check(got == {"type": "event", "event": "bluetoothOff"}, f"after the closes {got}")


def kill_mock(w):
    w.mock.p.send_signal(signal.SIGKILL)
    w.mock.p.wait()


def restart_mock(w):
    """A new bluetoothd: hidlink registers both profiles with it again, then says bluetoothOn."""
    w.start_mock()
    w.mock.send(f"device {A_BLUEZ} Pixel")  # bluetoothd's stored pairing
    w.mock_lines(f"registered uuid={HID_UUID} psm=17 record=yes listening=yes",
                 "psm=19 record=no listening=yes")
    got = w.event(event="bluetoothOn")
    check(got == {"type": "event", "event": "bluetoothOn"}, f"back {got}")


def types_again(w, pid):
    """The phone connects again to the same hidlink process and a keystroke reaches it."""
    phone_connects(w)
    w.command(**key(A, 4, shift=True))
    w.mock_line(f"data {A_BLUEZ} 19 a101020004" + "00" * 6)
    check(w.hid.pid == pid and w.hid.running(), "hidlink is the same process")
    w.command(type="quit")
    check(w.hid.wait() == 0, "exit status")


def case_bluetoothd_restarts(w):
    w.start_mock()
    session(w)
    pid = w.hid.pid
    w.command(**key(A, 5))
    w.mock_line(f"data {A_BLUEZ} 19 a1010000050000")
    lose_session(w, lambda: kill_mock(w))
    restart_mock(w)
    types_again(w, pid)
    err = w.hid.stderr()
    check("bluetoothd left the system bus" in err and "registered again" in err, f"stderr {err}")


def case_bluetoothd_restarts_with_input_plugin(w):
    # Back with its input plug-in, bluetoothd holds the HID profile: hidlink says why on
    # standard error, stays off and keeps reading; back once more without it, all is well.
    w.start_mock()
    session(w)
    pid = w.hid.pid
    lose_session(w, lambda: kill_mock(w))
    w.start_mock("--input-plugin")
    w.mock_line(f"register-refused uuid={HID_UUID} error=org.bluez.Error.NotPermitted")
    w.stderr_line("bluetoothd -P input")
    w.stderr_line("could not be registered again")
    w.sync()
    kill_mock(w)
    restart_mock(w)
    types_again(w, pid)
    lines = w.hid.lines + w.hid.rest()
    check(lines.count('{"event":"bluetoothOff","type":"event"}') +
          lines.count('{"type":"event","event":"bluetoothOff"}') == 1 and
          sum('"bluetoothOn"' in l for l in lines) == 1,
          f"one bluetoothOff, one bluetoothOn: {lines}")


def case_adapter_removed_and_added(w):
    w.start_mock()
    session(w)
    pid = w.hid.pid
    lose_session(w, lambda: w.mock.send("remove-adapter"))
    w.mock_line("adapter-removed")
    w.mock.send("add-adapter")
    # bluetoothd kept the profiles across its adapters: hidlink unregisters and registers them
    # again, and the registration counts once the new adapter publishes them.
    w.mock_lines(f"registered uuid={HID_UUID} psm=17 record=yes listening=yes",
                 "psm=19 record=no listening=yes", "unregistered path=")
    got = w.event(event="bluetoothOn")
    check(got == {"type": "event", "event": "bluetoothOn"}, f"back {got}")
    types_again(w, pid)
    err = w.hid.stderr()
    check("the adapter /org/bluez/hci0 went away" in err and "registered again" in err,
          f"stderr {err}")


def case_bluetoothd_away_for_30_s(w):
    """Commands keep coming while bluetoothd is away: each gets the answer it gets for a device
    that is not connected, in order, none is lost, and hidlink types again afterwards."""
    w.start_mock()
    session(w)
    pid = w.hid.pid
    lose_session(w, lambda: kill_mock(w))
    # A failed control channel still leads to the interrupt channel's open, which fails too.
    opens = [chan("open", A, kind, False, "device/channel is not attached")
             for kind in ("control", "interrupt")]
    write_fail = chan("writeFail", A, "interrupt", False)
    rounds = 0
    end = time.time() + 30
    while time.time() < end:
        rounds += 1
        w.command(**key(A, 4))
        w.command(**mouse(A, 1, -1))
        w.command(type="deviceClass", deviceClass=0x002540, interval=0)  # answers nothing
        w.command(type="connect", id=A)
        w.command(type="pairedDevices")
        w.command(type="echo-" + str(rounds))  # an unknown type: ignored
        w.command(type="devices")
        want = [write_fail, write_fail, write_fail, *opens,
                {"type": "devices", "devices": [{"name": "Pixel", "id": A, "connected": False}]},
                {"type": "devices", "devices": [{"name": "Pixel", "id": A, "connected": False}]}]
        got = [json.loads(w.hid.expect(lambda l: True, f"answer in round {rounds}"))
               for _ in want]
        # The opens are answered on the main thread, the rest by the worker, each in order.
        check([g for g in got if g not in opens] == [g for g in want if g not in opens]
              and [g for g in got if g in opens] == opens, f"round {rounds}: {got}")
        time.sleep(0.1)
    check(rounds >= 20, f"only {rounds} rounds in 30 s")
    restart_mock(w)
    types_again(w, pid)


def case_no_host_controller(w):
    cases = [("no bus", "unix:path=" + os.path.join(w.dir, "nothing"), (), "no system bus"),
             ("no bluetoothd", None, None, "bluetoothd is not running"),
             ("no adapter", None, ("--no-adapter",), "bluetoothd has no Bluetooth adapter")]
    for name, bus, mock_args, reason in cases:
        if mock_args is not None and bus is None:
            w.start_mock(*mock_args)
        hid = w.start_hidlink(bus)
        lines = hid.rest()
        check(lines == ['{"type":"warning","warning":"no bluetooth host controller"}'],
              f"{name}: {lines}")
        check(hid.wait() == 1, f"{name}: exit status")
        check(reason in hid.stderr(), f"{name}: stderr {hid.stderr()}")
        if w.mock:
            w.mock.kill()
            w.mock = None


def case_device_class(w):
    w.start_mock("--adapter-class", "0x002540")
    w.ready()
    w.command(type="deviceClass", deviceClass=0x002540, interval=30)
    w.mock_line("set DiscoverableTimeout 30")
    w.mock_line("set Discoverable 1")
    w.command(type="deviceClass", deviceClass=0x5a020c, interval=0)
    w.sync()
    w.command(type="quit")
    check(w.hid.wait() == 0, "exit status")
    err = w.hid.stderr()
    check("/etc/bluetooth/main.conf (Class = 0x00020c, major and minor class)" in err,
          f"stderr {err}")
    check(err.count("main.conf") == 1, f"only the second class is wrong: {err}")


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def run(args):
    with World(args) as world:
        try:
            CASES[args.case](world)
        except harness.Failure:
            if world.mock:
                print("bluetoothd said:\n  " + "\n  ".join(world.mock.lines))
            for proc in world.started:
                print(f"{proc.name} stderr:\n{proc.stderr()[-3000:]}")
            raise
        for proc in world.started:
            report = proc.sanitizer_report()
            check(not report, f"{proc.name} sanitizer report:\n{report}")


def main():
    args = harness.parse_args(CASES, ["--hidlink", "--phonesim", "--plist", "--mock"],
                              case_arg="--case", extra=["list"])
    if args.case == "list":
        print("\n".join(sorted(CASES)))
        return 0
    return harness.run_case(args.case, run, args)


if __name__ == "__main__":
    sys.exit(main())

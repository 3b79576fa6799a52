#!/usr/bin/env python3
"""End-to-end cases: the real hidlink program against phonesim bluetooth on a Unix socket.

Usage: hidlink_e2e.py --hidlink BIN --phonesim BIN --plist FILE --case NAME
"""
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testing", "e2e"))
import harness  # noqa: E402
from harness import check  # noqa: E402

A = "00-1a-7d-da-71-01"
B = "00-1a-7d-da-71-02"
NOT_OPEN = "0xe00002cd"


class HidlinkLines:
    """hidlink's side of a case: its first line, commands as JSON lines, waiting for an event.
    The world that mixes it in has start_hidlink() and hid."""

    def ready(self):
        hid = self.start_hidlink()
        line = hid.expect(lambda l: True, "first line")
        check(json.loads(line) == {"type": "event", "event": "ready"},
              f"first line {line}; stderr {hid.stderr()}")
        return hid

    def command(self, **fields):
        self.hid.send(json.dumps(fields))

    def event(self, **want):
        """Waits for the hidlink JSON line that has all the given keys and values."""
        def match(line):
            try:
                obj = json.loads(line)
            except ValueError:
                return False
            return all(obj.get(k) == v for k, v in want.items())
        return json.loads(self.hid.expect(match, f"event {want}"))


class World(HidlinkLines, harness.Session):
    """A scratch directory with hidlink.plist, a phonesim listening, and hidlink started."""

    def __init__(self, args, phone_script=(), plist=True):
        super().__init__(prefix="hidlink-e2e-")
        self.args = args
        self.sock = self.path("radio.sock")
        if plist:
            shutil.copy(args.plist, self.path("hidlink.plist"))
        self.phone = self.start("phonesim", [args.phonesim, "bluetooth", "--socket", self.sock])
        self.phone.expect(lambda l: l.startswith("listening "), "phonesim listening")
        for command in phone_script:
            self.phone.send(command)
        self.hid = None
        self.started = []

    def start_hidlink(self, env_extra=None, sim=True):
        env = harness.child_env(env_extra, unset=["TOLMER_BLUETOOTH_SIM"])
        if sim:
            env["TOLMER_BLUETOOTH_SIM"] = self.sock
        self.hid = self.start("hidlink", [self.args.hidlink], cwd=self.dir, env=env)
        self.started.append(self.hid)
        return self.hid

    def phone_line(self, text):
        return self.phone.expect_text(text)


def chan(event, id_, kind, incoming, error=None):
    return {"type": "event", "event": "channelEvent", "channelEvent": event, "id": id_,
            "channelType": kind, "incoming": incoming, "error": error}


def key(id_, code, shift=False, control=False, alt=False, meta=False):
    return dict(type="keycode", keycode=code, control=control, alt=alt, meta=meta, shift=shift,
                id=id_)


def mouse(id_, x, y, b1=False, wheel=0, pan=0):
    return dict(type="mouse", x=x, y=y, button1=b1, button2=False, button3=False, button4=False,
                button5=False, wheel=wheel, pan=pan, id=id_)


def json_lines(lines):
    return [json.loads(l) for l in lines]


def accept(w):
    """Accept mode on; the devices reply shows the worker has handled it."""
    w.command(type="accept")
    w.command(type="devices")
    w.event(type="devices")


def phone_opens_both(w, addr, accepting):
    """The phone connects and opens control and interrupt channels; checks hidlink's events."""
    w.phone.send(f"connect {addr}")
    check(w.event(event="connect", id=addr)["id"] == addr, "connect event")
    w.phone.send(f"open {addr} control")
    got = w.event(channelEvent="incoming", channelType="control", id=addr)
    check(got == chan("incoming", addr, "control", True), f"incoming control {got}")
    if accepting:
        got = w.event(channelEvent="open", id=addr)
        check(got == chan("open", addr, "interrupt", False), f"open interrupt {got}")
        w.phone_line(f"channel-open {addr} interrupt by=mac")
    w.phone.send(f"open {addr} interrupt")
    got = w.event(channelEvent="incoming", channelType="interrupt", id=addr)
    check(got == chan("incoming", addr, "interrupt", True), f"incoming interrupt {got}")


# ---- cases ---------------------------------------------------------------------------------------

def case_empty_stdin(w):
    hid = w.start_hidlink()
    hid.close_stdin()
    check(json_lines(hid.rest()) == [{"type": "event", "event": "ready"}], f"got {hid.lines}")
    check(hid.wait() == 0, "exit status")


def case_ignored_lines_and_warnings(w):
    hid = w.ready()
    # A line holding a NUL byte is no JSON text, whatever comes before the NUL.
    for line in ["", "not json", "{}", "[]", '{"type":7}', '{"type":"nope"}',
                 '{"type":"quit"}\x00', '{"type":"devices"}\x00garbage',
                 '{"type":"keycode","keycode":4,"id":"x"}',
                 '{"type":"mouse","x":1,"y":2,"id":"x"}',
                 '{"type":"deviceClass","deviceClass":1}',
                 '{"type":"connect"}',
                 json.dumps(key("x", 300)),
                 json.dumps(mouse("x", -129, 0)),
                 '{"type":"deviceClass","deviceClass":-5,"interval":3}',
                 '{"type":"accept"}', '{"type":"stopAccept"}',
                 json.dumps(key("99-99-99-99-99-99", 4)),
                 '{"type":"devices"}']:
        hid.send(line)
    hid.close_stdin()
    want = [{"type": "event", "event": "ready"},
            {"type": "warning", "warning": "keycode missing parameter"},
            {"type": "warning", "warning": "mouse missing parameter"},
            {"type": "warning", "warning": "deviceClass missing parameter"},
            {"type": "warning", "warning": "connect missing parameter"},
            {"type": "warning", "warning": "keycode out of range (0 to 255): 300"},
            {"type": "warning", "warning": "mouse x out of range (-128 to 127): -129"},
            {"type": "warning", "warning": "deviceClass out of range (0 to 4294967295): -5"},
            {"type": "devices", "devices": []}]
    hid.rest()
    got = json_lines(hid.lines)
    check(got == want, f"got {got}")
    check(hid.wait() == 0, "exit status")


def case_long_lines_and_crlf(w):
    hid = w.ready()
    # A line beyond the 1 MiB bound is read through and ignored; CRLF ends a line like LF.
    hid.send('{"type":"devices","pad":"' + "x" * (2 << 20) + '"}')
    hid.send('{"type":"devices"}\r')
    hid.close_stdin()
    hid.rest()
    got = json_lines(hid.lines)
    check(got == [{"type": "event", "event": "ready"}, {"type": "devices", "devices": []}],
          f"got {got}")
    check(hid.wait() == 0, "exit status")


def case_quit_leaves_later_lines_unread(w):
    hid = w.start_hidlink()
    hid.send('{"type":"quit"}\n{"type":"devices"}\n{"type":"pairedDevices"}')
    check(json_lines(hid.rest()) == [{"type": "event", "event": "ready"}], f"got {hid.lines}")
    check(hid.wait() == 0, "exit status")


def case_phone_connects_in_accept_mode(w):
    w.phone.send(f"device {A} Pixel 7")
    w.ready()
    accept(w)
    phone_opens_both(w, A, accepting=True)
    w.command(**key(A, 4, shift=True))
    w.phone_line(f"frame {A} interrupt keyboard key=4 modifiers=shift hex=a101020004000000000000")
    w.phone_line(f"frame {A} interrupt keyboard key=0 modifiers=none hex=a101000000000000000000")
    w.command(**mouse(A, -1, 1, b1=True, wheel=-2, pan=3))
    w.phone_line(f"frame {A} interrupt mouse buttons=1 x=-1 y=1 wheel=-2 pan=3 hex=a10201ff01fe0300")
    w.command(type="deviceClass", deviceClass=0x002540, interval=30)
    w.phone_line("class-of-device 0x002540 seconds=30")
    w.command(type="devices")
    got = w.event(type="devices")
    check(got["devices"] == [{"name": "Pixel 7", "id": A, "connected": True}], f"devices {got}")
    w.command(type="quit")
    check(w.hid.rest() == [], f"lines after quit: {w.hid.lines}")
    check(w.hid.wait() == 0, "exit status")


def case_phone_connects_without_accept_mode(w):
    w.phone.send(f"device {A} Pixel 7")
    w.ready()
    phone_opens_both(w, A, accepting=False)
    w.command(**key(A, 4))
    w.command(type="quit")
    got = json_lines(w.hid.rest())
    want = [{"type": "event", "event": "sendFail", "id": A}] * 2
    check(got == want, f"got {got}")
    check(w.hid.wait() == 0, "exit status")
    w.phone.send("echo end")
    w.phone_line("echo end")
    check(not any(l.startswith("frame ") for l in w.phone.lines), "no frame may reach the phone")


def case_mac_connects(w):
    w.phone.send(f"device {A} Galaxy Tab")
    w.phone.send(f"connect {A}")
    w.ready()
    w.command(type="connect", id=A)
    got = w.event(channelEvent="open", channelType="control")
    check(got == chan("open", A, "control", False), f"open control {got}")
    got = w.event(channelEvent="open", channelType="interrupt")
    check(got == chan("open", A, "interrupt", False), f"open interrupt {got}")
    w.phone_line(f"channel-open {A} control by=mac")
    w.phone_line(f"channel-open {A} interrupt by=mac")
    w.command(**key(A, 0x28, control=True, alt=True, meta=True))
    w.phone_line(f"frame {A} interrupt keyboard key=40 modifiers=control+alt+meta "
                 "hex=a1010d0028000000000000")
    w.phone_line(f"frame {A} interrupt keyboard key=0 modifiers=none")
    w.command(type="quit")
    check(w.hid.wait() == 0, "exit status")
    # On the way out the device named by "connect" is disconnected.
    w.phone_line(f"device {A} disconnected by=mac")


def case_connect_retries_after_not_open(w):
    w.phone.send(f"device {A} Pixel 7")
    w.phone.send(f"connect {A}")
    w.phone.send(f"refuse {A} control {NOT_OPEN}")
    w.ready()
    w.command(type="connect", id=A)
    got = w.event(channelEvent="open", channelType="control")
    check(got == chan("open", A, "control", False, "device is not open"), f"first open {got}")
    got = w.event(channelEvent="open", channelType="control")
    check(got == chan("open", A, "control", False), f"second open {got}")
    w.command(type="quit")
    check(w.hid.wait() == 0, "exit status")
    w.phone.send("echo end")
    w.phone_line("echo end")
    control_opens = [l for l in w.phone.lines if l.startswith(f"channel-open {A} control by=mac")]
    check(len(control_opens) == 2, f"control opens {control_opens}")
    check("refused=0xe00002cd" in control_opens[0] and "accepted" in control_opens[1],
          f"control opens {control_opens}")
    closes = [l for l in w.phone.lines if l == f"device {A} disconnected by=mac"]
    check(len(closes) == 2, f"one close before the retry and one on the way out: {closes}")


def case_connect_unknown_device(w):
    w.phone.send(f"device {A} Pixel 7")
    w.phone.send(f"connect {A}")
    w.ready()
    w.command(type="connect", id="12-34-56-78-9a-bc")
    got = w.event(type="warning")
    check(got["warning"] == "bluetooth device not found 12-34-56-78-9a-bc", f"warning {got}")
    w.command(type="quit")
    check(w.hid.rest() == [], f"more lines {w.hid.lines}")
    check(w.hid.wait() == 0, "exit status")
    w.phone.send("echo end")
    w.phone_line("echo end")
    check(not any("disconnected by=mac" in l for l in w.phone.lines), "nothing may be closed")


def case_control_channel_transactions(w):
    w.phone.send(f"device {A} Pixel 7")
    w.ready()
    accept(w)
    phone_opens_both(w, A, accepting=True)
    steps = [
        (f"set-report {A} 0201", "SetReport", None, True),
        (f"set-protocol {A} boot", "SetProtocol", None, True),
        (f"hid-control {A} 3", "HIDControl", "Ew==", False),
        (f"handshake {A} 0", "Handshake", None, False),
    ]
    for command, event, error, answered in steps:
        w.phone.send(command)
        got = w.event(channelEvent=event)
        check(got == chan(event, A, "control", True, error), f"{command}: {got}")
        if answered:
            w.phone_line(f"frame {A} control handshake result=SUCCESSFUL hex=00")
    # No answer and no event for these. The SET_PROTOCOL after them comes through the same
    # channel in order, so its event being the very next line shows they raised nothing.
    w.phone.send(f"get-report {A} 1")
    w.phone.send(f"get-protocol {A}")
    w.phone.send(f"send {A} interrupt 52")
    w.phone.send(f"send {A} control a1")
    w.phone.send(f"set-protocol {A} report")
    got = json.loads(w.hid.expect(lambda l: True, "next line"))
    check(got == chan("SetProtocol", A, "control", True), f"next line {got}")
    w.phone_line(f"frame {A} control handshake result=SUCCESSFUL hex=00")
    w.command(type="quit")
    check(w.hid.rest() == [], f"unexpected lines {w.hid.lines}")
    check(w.hid.wait() == 0, "exit status")
    w.phone.send("echo end")
    w.phone_line("echo end")
    answers = [l for l in w.phone.lines if l.startswith(f"frame {A} control")]
    check(len(answers) == 3, f"exactly three handshakes: {answers}")


def case_two_devices(w):
    w.phone.send(f"device {A} Pixel 7")
    w.phone.send(f"device {B} iPad")
    w.ready()
    accept(w)
    phone_opens_both(w, A, accepting=True)
    phone_opens_both(w, B, accepting=True)
    w.command(**key(A, 5))
    w.command(**mouse(B, 10, -10))
    w.phone_line(f"frame {A} interrupt keyboard key=5")
    w.phone_line(f"frame {A} interrupt keyboard key=0")
    w.phone_line(f"frame {B} interrupt mouse buttons=none x=10 y=-10")
    w.phone.send(f"close {B} control")
    got = w.event(channelEvent="close")
    check(got == chan("close", B, "control", True), f"close {got}")
    w.command(type="quit")
    check(w.hid.wait() == 0, "exit status")
    frames = [l for l in w.phone.lines if l.startswith("frame ")]
    check(len(frames) == 3, f"frames {frames}")


def case_paired_devices(w):
    w.phone.send(f"device {A} Pixel 7")
    w.phone.send(f"device {B}")  # paired, but without a name
    w.phone.send(f"connect {A}")
    w.ready()
    w.command(type="pairedDevices")
    got = w.event(type="devices")
    check(got == {"type": "devices", "devices": [{"name": "Pixel 7", "id": A, "connected": True}]},
          f"paired {got}")
    w.hid.close_stdin()
    check(w.hid.rest() == [] and w.hid.wait() == 0, "clean end")


def case_failed_registration(w):
    w.phone.send("refuse-listen 19")
    w.phone.send("echo set")
    w.phone_line("echo set")
    hid = w.start_hidlink()
    check(hid.rest() == ["failed to registered: 19"], f"got {hid.lines}")
    check(hid.wait() == 0, "exit status")


def case_service_record_reaches_the_radio(w):
    w.ready()
    w.phone_line("sdp-record attributes=20 psms=17,19 reports=1:9bytes,2:6bytes")
    # Each attribute with the element type the phone reads.
    types = {}
    while len(types) < 20:
        _, attr, text = w.phone_line("sdp-attribute ").split(" ", 2)
        types[attr] = text
    check(types["0x0206"] == "seq(seq(uint8 0x22, text[111]))", f"descriptors {types['0x0206']}")
    for attr in ("0x0204", "0x0205", "0x020d", "0x020e"):
        check(types[attr].startswith("bool "), f"{attr} is {types[attr]}")
    check(types["0x0201"] == "uint16 0x0111", f"parser version {types['0x0201']}")
    w.hid.close_stdin()
    check(w.hid.wait() == 0, "exit status")


def case_plist_problems(w):
    plist = os.path.join(w.dir, "hidlink.plist")
    cases = [
        (None, "cannot read ./hidlink.plist: "),
        ("{ garbage = not a property list", "./hidlink.plist is not a property list"),
        ('<?xml version="1.0"?><plist version="1.0"><array/></plist>',
         "./hidlink.plist does not hold a dictionary"),
    ]
    for content, start in cases:
        if content is None:
            if os.path.exists(plist):
                os.remove(plist)
        else:
            with open(plist, "w") as f:
                f.write(content)
        hid = w.start_hidlink()
        out = json_lines(hid.rest())
        check(len(out) == 1 and out[0]["type"] == "warning" and out[0]["warning"].startswith(start),
              f"got {out}")
        check(hid.wait() != 0, "exit status must be non-zero")


def case_no_host_controller(w):
    hid = w.start_hidlink(sim=False)
    check(json_lines(hid.rest()) == [{"type": "warning", "warning": "no bluetooth host controller"}],
          f"got {hid.lines}")
    check(hid.wait() != 0, "exit status must be non-zero")


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def run(args):
    with World(args) as world:
        try:
            CASES[args.case](world)
            # A race or memory error must fail the case even when the program ended normally.
            if world.phone.running():
                world.phone.send("quit")
                world.phone.wait()
            for proc in [world.phone] + world.started:
                if proc.running():
                    continue
                report = proc.sanitizer_report()
                check(not report, f"{proc.name} sanitizer report:\n{report}")
        except harness.Failure as e:
            raise harness.Failure(f"{e}\nphonesim said:\n  " + "\n  ".join(world.phone.lines))


def main():
    args = harness.parse_args(CASES, ["--hidlink", "--phonesim", "--plist"], case_arg="--case",
                              extra=["list"])
    if args.case == "list":
        print("\n".join(sorted(CASES)))
        return 0
    return harness.run_case(args.case, run, args)


if __name__ == "__main__":
    sys.exit(main())

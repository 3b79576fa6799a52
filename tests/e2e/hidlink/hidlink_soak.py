#!/usr/bin/env python3
"""Soak: one hidlink process, a phone that connects, opens its channels, is typed on and
disconnects, many times over. hidlink's memory, descriptors and threads must not grow, and every
key stroke must reach the phone.

Usage: hidlink_soak.py --hidlink BIN --phonesim BIN --plist FILE [--cycles N]
"""
import argparse
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testing", "e2e"))
import harness  # noqa: E402
from harness import check  # noqa: E402

A = "00-1a-7d-da-71-01"
# Keys typed in each cycle (HID usage codes of a, b, c), then one mouse movement.
KEYS = (4, 5, 6)


def event_matcher(**want):
    def match(line):
        try:
            obj = json.loads(line)
        except ValueError:
            return False
        return all(obj.get(k) == v for k, v in want.items())
    return match


def cycle(hid, phone, n):
    phone.send(f"connect {A}")
    hid.expect(event_matcher(event="connect", id=A), f"connect event, cycle {n}")
    phone.send(f"open {A} control")
    hid.expect(event_matcher(channelEvent="incoming", channelType="control", id=A),
               f"incoming control, cycle {n}")
    # In accept mode hidlink opens the interrupt channel towards the phone by itself.
    hid.expect(event_matcher(channelEvent="open", channelType="interrupt", id=A),
               f"interrupt opened by the Mac, cycle {n}")
    phone.expect_text(f"channel-open {A} interrupt by=mac")
    phone.send(f"open {A} interrupt")
    hid.expect(event_matcher(channelEvent="incoming", channelType="interrupt", id=A),
               f"incoming interrupt, cycle {n}")
    for code in KEYS:
        hid.send_json(dict(type="keycode", keycode=code, control=False, alt=False, meta=False,
                           shift=False, id=A))
    hid.send_json(dict(type="mouse", x=n % 7, y=-1, button1=False, button2=False,
                       button3=False, button4=False, button5=False, wheel=0, pan=0, id=A))
    for code in KEYS:
        phone.expect_text(f"frame {A} interrupt keyboard key={code} ")
        phone.expect_text(f"frame {A} interrupt keyboard key=0 ")
    phone.expect_text(f"frame {A} interrupt mouse ")
    phone.send(f"disconnect {A}")
    # Every channel of the device closes: control and interrupt from the phone, the Mac's own.
    for _ in range(3):
        hid.expect(event_matcher(channelEvent="close", id=A), f"channel close, cycle {n}")


def run(args):
    with harness.Session(prefix="hidlink-soak-") as world:
        sock = world.path("radio.sock")
        shutil.copy(args.plist, world.path("hidlink.plist"))
        phone = world.start("phonesim", [args.phonesim, "bluetooth", "--socket", sock])
        phone.expect(lambda l: l.startswith("listening "), "phonesim listening")
        phone.send(f"device {A} Soak Phone")
        env = harness.child_env({"TOLMER_BLUETOOTH_SIM": sock})
        hid = world.start("hidlink", [args.hidlink], cwd=world.dir, env=env)
        hid.expect(event_matcher(event="ready"), "ready")
        hid.send_json({"type": "accept"})
        figures = harness.SoakFigures("hidlink", args.cycles)
        for n in range(1, args.cycles + 1):
            cycle(hid, phone, n)
            figures.sample(n, hid.pid)
            # The records of finished cycles are not needed any more.
            hid.lines.clear()
            phone.lines.clear()
        hid.send_json({"type": "quit"})
        check(hid.wait() == 0, "hidlink exit status")
        check(not hid.sanitizer_report(), "sanitizer report:\n" + hid.sanitizer_report())
        figures.report()
        figures.check_flat()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hidlink", required=True)
    parser.add_argument("--phonesim", required=True)
    parser.add_argument("--plist", required=True)
    parser.add_argument("--cycles", type=int, default=1000)
    args = parser.parse_args()
    for name in ("hidlink", "phonesim", "plist"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    return harness.run_case("hidlink_soak", run, args)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Soak: one hidlink process, a phone that connects, opens its channels, is typed on and
disconnects, many times over. Every key stroke must reach the phone, and hidlink's memory,
descriptors and threads must not grow.

Usage: hidlink_soak.py --hidlink BIN --phonesim BIN --plist FILE [--cycles N]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testing", "e2e"))
import harness  # noqa: E402
from hidlink_e2e import A, World, accept, key, mouse, phone_opens_both  # noqa: E402

# Keys typed in each cycle (HID usage codes of a, b, c), then one mouse movement.
KEYS = (4, 5, 6)


def cycle(w, n):
    phone_opens_both(w, A, accepting=True)
    for code in KEYS:
        w.command(**key(A, code))
    w.command(**mouse(A, n % 7, -1))
    for code in KEYS:
        w.phone_line(f"frame {A} interrupt keyboard key={code} ")
        w.phone_line(f"frame {A} interrupt keyboard key=0 ")
    w.phone_line(f"frame {A} interrupt mouse ")
    w.phone.send(f"disconnect {A}")
    # Every channel of the device closes: control and interrupt from the phone, the Mac's own.
    for _ in range(3):
        w.event(channelEvent="close", id=A)


def run(args):
    with World(args) as w:
        w.phone.send(f"device {A} Soak Phone")
        w.ready()
        accept(w)
        figures = harness.SoakFigures("hidlink", args.cycles)
        for n in range(1, args.cycles + 1):
            cycle(w, n)
            figures.sample(n, w.hid.pid)
            # The lines of finished cycles are not needed any more.
            w.hid.lines.clear()
            w.phone.lines.clear()
        w.command(type="quit")
        harness.check(w.hid.wait() == 0, "hidlink exit status")
        report = w.hid.sanitizer_report()
        harness.check(not report, "sanitizer report:\n" + report)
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

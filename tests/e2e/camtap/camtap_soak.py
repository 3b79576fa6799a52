#!/usr/bin/env python3
"""Soak: many camtap captures, each killed with SIGKILL at a random moment, as a crash or a
power cut would end them. Every file must read back as whole records up to the last one written:
the records before the cut are well formed, what follows them is the beginning of one record, and
camtap-reader reads those whole records (with --salvage where it has it, else the whole-record
part on its own) into a stream that decodes. While each capture runs, camtap's memory,
descriptors and threads are taken when its first record lands and again just before the kill.

usage: camtap_soak.py --camtap PATH --reader PATH [--captures N] [--seed S]
"""
import argparse
import json
import os
import random
import signal
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testing", "e2e"))
import harness  # noqa: E402
from harness import check  # noqa: E402

SCREEN_ID = "tolmer-sim-screen-0001"
MICROPHONE_ID = "tolmer-sim-microphone-0001"


def whole_records(data, kind):
    """(records, end of the last whole record) of a capture file. Raises Failure when a whole
    record is malformed; what follows the last whole record must be the start of one."""
    header = 20 if kind == "h264" else 24
    at, records, shape = 0, 0, None
    while len(data) - at >= 4:
        (length,) = struct.unpack_from(">I", data, at)
        check(length >= header, "record at offset %d: length %d" % (at, length))
        if len(data) - at - 4 < length:
            break  # cut inside this record
        fields = struct.unpack_from(">5I" if kind == "h264" else ">6I", data, at + 4)
        if kind == "h264":
            width, height, _, flag, _ = fields
            check(flag in (0, 1), "record at offset %d: flag %d" % (at, flag))
            this = (width, height)
        else:
            this = fields  # channels, rate, bits, channels per frame, frames per packet, bytes
            check(fields[0] > 0 and fields[1] > 0, "record at offset %d: %s" % (at, fields))
        check(shape is None or shape == this, "record at offset %d changes %s to %s" %
              (at, shape, this))
        shape = this
        records += 1
        at += 4 + length
    return records, at


def reader_has_salvage(reader):
    r = harness.run([reader])
    return "--salvage" in r.stdout + r.stderr


def read_back(args, world, path, kind, n, salvage):
    """Checks one killed capture's file; returns the number of whole records in it."""
    with open(path, "rb") as f:
        data = f.read()
    records, end = whole_records(data, kind)
    if records == 0:
        return 0, len(data)  # killed before its first whole record: nothing to read back
    out = world.path("capture-%d.%s" % (n, "h264" if kind == "h264" else "wav"))
    if salvage:
        r = harness.run([args.reader, kind, path, "--out", out, "--salvage"])
    else:
        whole = world.path("whole-%d.bin" % n)
        with open(whole, "wb") as f:
            f.write(data[:end])
        r = harness.run([args.reader, kind, whole, "--out", out])
    check(r.returncode == 0, "capture %d: camtap-reader refused it: %s" % (n, r.stderr))
    report = json.loads(r.stdout)
    check(report["records"] == records, "capture %d: reader read %d records, the file holds %d"
          % (n, report["records"], records))
    if kind == "h264" and report["samples"] > 0:
        d = harness.run(["ffmpeg", "-nostdin", "-v", "error", "-i", out, "-f", "null", "-"])
        check(d.returncode == 0 and d.stderr == "", "capture %d does not decode: %s" %
              (n, d.stderr))
    return records, len(data) - end


def run(args):
    rng = random.Random(args.seed)
    salvage = reader_has_salvage(args.reader)
    at_first, at_kill = [], []
    # Video and audio captures differ in size, so each kind is compared with its own kind.
    figures = {kind: harness.SoakFigures("camtap %s captures, each just before its kill" % kind,
                                         args.captures // 2, warmup=0) for kind in ("h264", "pcm")}
    totals = {"records": 0, "cut": 0, "empty": 0}
    with harness.Session(prefix="camtap-soak-") as world:
        env = harness.child_env({"TOLMER_CAPTURE_SIM": "1"})
        for n in range(1, args.captures + 1):
            kind = "h264" if n % 2 else "pcm"
            path = world.path("capture-%d.bin" % n)
            camtap = harness.Process("camtap", [args.camtap], cwd=world.dir, env=env)
            try:
                camtap.send_json({"type": "capture", "capture": kind, "filename": path,
                                  "id": SCREEN_ID if kind == "h264" else MICROPHONE_ID})
                kill_at = time.time() + rng.uniform(0.05, 2.5)
                first = None
                while time.time() < kill_at:
                    if first is None and os.path.exists(path) and os.path.getsize(path) > 0:
                        first = harness.process_figures(camtap.pid)
                    time.sleep(0.005)
                if first is not None:
                    at_first.append(first)
                    at_kill.append(harness.process_figures(camtap.pid))
                    figures[kind].take((n + 1) // 2, at_kill[-1])
                check(camtap.running(), "capture %d: camtap ended by itself: %s" %
                      (n, camtap.stderr()[-2000:]))
                os.kill(camtap.pid, signal.SIGKILL)
                camtap.p.wait()
            finally:
                camtap.kill()
            if not os.path.exists(path):
                totals["empty"] += 1
                continue
            records, rest = read_back(args, world, path, kind, n, salvage)
            totals["records"] += records
            totals["cut"] += rest > 0
            totals["empty"] += records == 0
            for name in ("capture-%d.bin" % n, "whole-%d.bin" % n, "capture-%d.h264" % n,
                         "capture-%d.wav" % n):
                if os.path.exists(world.path(name)):
                    os.remove(world.path(name))
    print("captures %d (h264 and pcm alternately), killed at 0.05..2.5 s: %d whole records read "
          "back, %d files cut inside a record, %d with no whole record; reader %s" % (
              args.captures, totals["records"], totals["cut"], totals["empty"],
              "with --salvage" if salvage else "on the whole-record part"))
    check(len(at_first) >= args.captures // 2, "only %d captures wrote a record" % len(at_first))
    for key in ("rss_kb", "fds", "threads"):
        first = sorted(f[key] for f in at_first)
        kill = sorted(f[key] for f in at_kill)
        print("  %-8s at the first record: median %d, max %d; at the kill: median %d, max %d" % (
            key, first[len(first) // 2], first[-1], kill[len(kill) // 2], kill[-1]))
    for kind_figures in figures.values():
        kind_figures.report()
    for key in ("fds", "threads"):
        grew = [(a[key], b[key]) for a, b in zip(at_first, at_kill) if b[key] > a[key]]
        check(not grew, "%s grew during captures: %s" % (key, grew[:5]))
    # Every capture is a new process, killed at a random age: a later one must not grow bigger
    # than an early one did.
    for kind_figures in figures.values():
        kind_figures.check_flat(by="peak")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--camtap", required=True)
    parser.add_argument("--reader", required=True)
    parser.add_argument("--captures", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    args.camtap = os.path.abspath(args.camtap)
    args.reader = os.path.abspath(args.reader)
    return harness.run_case("camtap_soak", run, args)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Soak: one camera client starts and stops the camera many times while the camera server comes
and goes at random moments (ended politely or killed). Every start and stop must succeed, and the
client's memory, descriptors and threads, taken after each stop, must not grow.

usage: dalcam_soak.py --client PATH --phonesim PATH --plugin PATH [--cycles N] [--seed S]
"""
import argparse
import json
import os
import random
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testing", "e2e"))
import harness  # noqa: E402
from harness import check  # noqa: E402

STOPPED = re.compile(r"cycle (\d+): stopped \((-?\d+)\) (\{.*\})$")
STARTED = re.compile(r"cycle (\d+): started \((-?\d+)\)$")


def run(args):
    rng = random.Random(args.seed)
    with harness.Session(prefix="dalcam-soak-") as world:
        env = harness.child_env({"HOME": world.dir})
        client = world.start("camera_client", [args.client, "--plugin", args.plugin,
                                               "--cycles", str(args.cycles), "--seconds",
                                               str(args.seconds), "--resources"],
                             env=env, stdin=False)
        servers = {"started": 0, "killed": 0, "ended": 0}
        server = None
        deadline = time.time() + args.cycles * 5 + 120
        # The server's life: up for 0.2 to 1.5 s, down for up to 0.8 s, until the client is done.
        while client.running() and time.time() < deadline:
            server = world.start("phonesim", [args.phonesim, "--listen", "unix",
                                              "--size", "320x240", "--fps", "60", "--keyint",
                                              "15", "--quiet"], env=env, stdin=False)
            servers["started"] += 1
            time.sleep(rng.uniform(0.2, 1.5))
            if rng.random() < 0.5:
                server.kill()
                servers["killed"] += 1
            else:
                server.stop()
                servers["ended"] += 1
            time.sleep(rng.uniform(0.0, 0.8))
        status = client.wait(timeout=60)
        lines = client.stdout().splitlines()
        check(status == 0, "camera_client exit status %d" % status,
              "\n".join(lines[-20:]) + client.stderr()[-4000:])
        check(not client.sanitizer_report(), "sanitizer report:\n" + client.sanitizer_report())

        starts = [STARTED.match(l) for l in lines]
        starts = [m for m in starts if m]
        stops = [STOPPED.match(l) for l in lines]
        stops = [m for m in stops if m]
        check(len(starts) == args.cycles and len(stops) == args.cycles,
              "%d starts and %d stops of %d cycles" % (len(starts), len(stops), args.cycles))
        bad = [m.group(0) for m in starts + stops if m.group(2) != "0"]
        check(not bad, "failed starts or stops: %s" % bad[:5])
        stats = [json.loads(m.group(3)) for m in stops]
        figures = harness.SoakFigures("dalcam (camera client)", args.cycles)
        for line in lines:
            if line.startswith("resources "):
                f = json.loads(line[len("resources "):])
                figures.take(f["cycle"], f)
        streamed = sum(1 for s in stats if s["stream_frames"] > 0)
        inactive = sum(1 for s in stats if s["stream_frames"] == 0 and s["inactive_frames"] > 0)
        print("cycles %d: with decoded pictures %d, with only the inactive picture %d, with none %d"
              % (args.cycles, streamed, inactive, args.cycles - streamed - inactive))
        print("pictures: decoded %d, inactive %d, sequence gaps %d" % (
            sum(s["stream_frames"] for s in stats), sum(s["inactive_frames"] for s in stats),
            sum(s["sequence_gaps"] for s in stats)))
        print("server: started %d times, killed %d, ended %d" % (
            servers["started"], servers["killed"], servers["ended"]))
        figures.report()
        # The server was up for much of the run, so many cycles must have decoded pictures.
        check(streamed >= args.cycles // 10, "only %d cycles decoded a picture" % streamed)
        figures.check_flat()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--phonesim", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--cycles", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=0.4)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    for name in ("client", "phonesim", "plugin"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    return harness.run_case("dalcam_soak", run, args)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""pipewire_camera follows PipeWire: the daemons (pipewire and wireplumber) are ended while a
reader streams and started again; the program keeps running, publishes the node again with the
same name and properties within 3 s of PipeWire's return, and a new reader gets the phone's
pictures. Ten restarts in a row leave its memory, descriptors and threads where they were.

usage: pipewire_restart_e2e.py CASE --camera PATH --phonesim PATH --plugin PATH
                               --pattern-frames PATH
"""
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testing", "e2e"))
import harness  # noqa: E402
from harness import check  # noqa: E402

NODE = "Tolmer Screen Capture"
PHONE = (640, 360)
NODE_PROPS = ("node.name", "node.description", "media.class", "media.role", "media.category")


class World:
    def __init__(self, args, session):
        self.args = args
        self.session = session
        self.pw = harness.PipeWire(session).start()
        self.env = self.pw.env()
        self.count = 0

    def start(self, name, argv, env=None):
        self.count += 1
        return self.session.start("%s-%d" % (name, self.count), argv, env=env or self.env,
                                  stdin=False)

    def node_props(self):
        props = self.pw.wait_node(NODE)["info"]["props"]
        return {k: props.get(k) for k in NODE_PROPS}

    def read_pattern(self, pictures):
        """A new pipewiresrc reading `pictures` of the phone at its own size; their frame numbers."""
        path = self.session.path("read-%d.i420" % self.count)
        reader = self.start("gst", [
            "gst-launch-1.0", "-q", "pipewiresrc", "target-object=" + NODE,
            "num-buffers=%d" % pictures, "!",
            "video/x-raw,format=I420,width=%d,height=%d" % PHONE, "!", "filesink",
            "location=" + path])
        check(reader.wait(timeout=60) == 0, "the reader failed", reader.stderr()[-2000:])
        r = harness.run([self.args.pattern_frames, "--format", "i420", "--size", "%dx%d" % PHONE,
                         "--stride-align", "4", path])
        check(r.returncode == 0, "pattern-frames failed", r.stderr)
        numbers = [json.loads(line)["frame"] for line in r.stdout.splitlines()[:-1]]
        check(len(numbers) == pictures and min(numbers) >= 0 and
              all(b > a for a, b in zip(numbers, numbers[1:])),
              "the phone's pattern, frame numbers rising", str(numbers))
        return numbers


def wait_back(camera, returned_at, restart):
    """Waits for the node line that follows a return of PipeWire; seconds after it answered."""
    camera.expect(lambda l: re.match(r'node \d+ "%s": offering' % NODE, l),
                  "the node line after restart %d" % restart, timeout=10)
    return time.monotonic() - returned_at


def case_restart(args):
    """PipeWire killed under a streaming reader and started again, then ten restarts in a row."""
    with harness.Session(prefix="pipewire-restart-e2e-") as session:
        w = World(args, session)
        w.start("phonesim", [args.phonesim, "--size", "%dx%d" % PHONE]).expect_text(
            "listening on", timeout=60)
        # AddressSanitizer keeps freed memory in quarantine, which would read as growth here; its
        # leak check at the end still runs.
        env = dict(w.env)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""),
                                                     "quarantine_size_mb=0"]))
        camera = w.start("pipewire_camera", [args.camera, "--plugin", args.plugin,
                                             "--grace-ms", "300"], env=env)
        camera.expect(lambda l: re.match(r'node \d+ "%s": offering' % NODE, l), "the node",
                      timeout=60)
        props = w.node_props()
        reader = w.start("gst", ["gst-launch-1.0", "-q", "pipewiresrc", "target-object=" + NODE,
                                 "!", "video/x-raw,format=I420,width=%d,height=%d" % PHONE, "!",
                                 "fakesink"])
        camera.expect_text("reader streaming: starting the plug-in's stream", timeout=60)
        time.sleep(1)

        returned = w.pw.restart(kill=True)
        reader.kill()
        seconds = wait_back(camera, returned, 1)
        print("node back %.2f s after PipeWire answered again" % seconds)
        check(seconds <= 3, "the node came back %.2f s after PipeWire" % seconds)
        check("pipewire_camera: the PipeWire daemon went away; reconnecting" in camera.stderr(),
              "the warning", camera.stderr()[-2000:])
        check(w.node_props() == props, "the node's properties", str(w.node_props()))
        numbers = w.read_pattern(60)
        print("after the restart: frames %d..%d" % (numbers[0], numbers[-1]))

        figures = harness.SoakFigures("pipewire_camera across PipeWire restarts", 10, warmup=2,
                                      rss_slack_kb=2048)
        for restart in range(1, 11):
            returned = w.pw.restart(kill=restart % 2 == 0)
            seconds = wait_back(camera, returned, restart)
            check(seconds <= 3, "restart %d: the node came back after %.2f s" % (restart, seconds))
            w.read_pattern(10)
            # Measured once the reader has gone and the plug-in's stream has stopped again, a few
            # times over, as its thread may still be ending (the floor is what counts).
            camera.expect_text("stopping the plug-in's stream", timeout=30)
            for _ in range(5):
                time.sleep(0.1)
                figures.sample(restart, camera.pid)
        figures.report()
        figures.check_flat()

        check(camera.stop() == 0, "pipewire_camera's status", camera.stderr()[-3000:])
        line = next(l for l in camera.stdout().splitlines() if l.startswith("total "))
        totals = json.loads(line[len("total "):])
        check(totals["reconnections"] == 11 and totals["renegotiations_while_streaming"] == 0,
              "totals: %s" % totals)
        report = camera.sanitizer_report()
        check(not report, "sanitizer report", report)
        w.pw.stop()


CASES = {"restart": case_restart}


def main():
    args = harness.parse_args(CASES, ["--camera", "--phonesim", "--plugin", "--pattern-frames"])
    return harness.run_case(args.case, CASES[args.case], args)


if __name__ == "__main__":
    sys.exit(main())

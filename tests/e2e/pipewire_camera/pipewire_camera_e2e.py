#!/usr/bin/env python3
"""End-to-end tests of pipewire_camera: the real program loads the real libdalcam.so, whose reader
talks to phonesim camera; real PipeWire readers (GStreamer's pipewiresrc, ffmpeg through pw-v4l2)
read the node in a private PipeWire session (harness.PipeWire) that each case starts and stops by
PID.

usage: pipewire_camera_e2e.py CASE --camera PATH --phonesim PATH --plugin PATH
                              --pattern-frames PATH --inactive-jpeg PATH
"""
import glob
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testing", "e2e"))
import harness  # noqa: E402
from harness import Failure, check  # noqa: E402

NODE = "Tolmer Screen Capture"
PHONE_SIZE = (640, 360)
ARGB_BYTES = 1280 * 720 * 4  # the plug-in's inactive picture


def i420_bytes(width, height):
    # The node pads every plane's rows to 4 bytes.
    a4 = lambda n: (n + 3) // 4 * 4
    return a4(width) * height + 2 * a4((width + 1) // 2) * ((height + 1) // 2)


class Case:
    """One case's session: the PipeWire daemons, the programs and the readers, all stopped by PID."""

    def __init__(self, args, session):
        self.args = args
        self.session = session
        self.pw = harness.PipeWire(session).start()
        self.env = self.pw.env()
        self.count = 0

    def start(self, name, argv):
        self.count += 1
        return self.session.start("%s-%d" % (name, self.count), argv, env=self.env, stdin=False)

    def camera(self, *options):
        camera = self.start("pipewire_camera", [self.args.camera, "--plugin", self.args.plugin] +
                            list(options))
        camera.expect(lambda line: re.match(r'node \d+ "%s": offering' % NODE, line),
                      "the node's line", timeout=60)
        return camera

    def phone(self, *options):
        phone = self.start("phonesim", [self.args.phonesim, "--size", "%dx%d" % PHONE_SIZE] +
                           list(options))
        phone.expect_text("listening on", timeout=60)
        return phone

    def reader(self, folder, buffers, one_file=False):
        """pipewiresrc reading `buffers` buffers of the node into a file each (or one file)."""
        os.makedirs(folder, exist_ok=True)
        sink = (["filesink", "location=%s/all.raw" % folder] if one_file else
                ["multifilesink", "location=%s/buffer-%%05d.raw" % folder])
        # A caps filter is needed: without one pipewiresrc offers the node no format.
        return self.start("gst", ["gst-launch-1.0", "-v", "pipewiresrc", "target-object=" + NODE,
                                  "num-buffers=%d" % buffers, "!", "video/x-raw", "!"] + sink)


def reader_caps(reader):
    line = reader.expect_text("pipewiresrc0.GstPad:src: caps =", timeout=60)
    m = re.search(r"format=\(string\)(\w+), width=\(int\)(\d+), height=\(int\)(\d+)", line)
    return (m.group(1), int(m.group(2)), int(m.group(3))) if m else line


def buffers(folder, accept=lambda size: size > 0):
    files = sorted(glob.glob(folder + "/buffer-*.raw"))
    return [f for f in files if accept(os.path.getsize(f))]


def wait_buffers(folder, count, accept, reader, what, timeout=60):
    deadline = time.time() + timeout
    while len(buffers(folder, accept)) < count:
        check(reader.running(), "the reader ended before %d %s" % (count, what),
              reader.stderr()[-2000:])
        check(time.time() < deadline, "fewer than %d %s after %d s" % (count, what, timeout))
        time.sleep(0.1)


def frame_numbers(args, size, files, align):
    r = harness.run([args.pattern_frames, "--format", "i420", "--size", "%dx%d" % size,
                     "--stride-align", str(align)] + files)
    check(r.returncode == 0, "pattern-frames failed", r.stderr)
    lines = [json.loads(line) for line in r.stdout.splitlines()]
    return [line["frame"] for line in lines[:-1]], lines[-1]


def check_rising(numbers, what, max_gaps=None):
    check(numbers and min(numbers) >= 0, "%s: unreadable pictures" % what, str(numbers))
    check(all(b > a for a, b in zip(numbers, numbers[1:])), "%s: frame numbers do not rise" % what,
          str(numbers))
    gaps = sum(1 for a, b in zip(numbers, numbers[1:]) if b != a + 1)
    print("%s: %d pictures, frames %d..%d, %d gaps" % (what, len(numbers), numbers[0],
                                                       numbers[-1], gaps))
    if max_gaps is not None:
        check(gaps <= max_gaps, "%s: %d gaps" % (what, gaps), str(numbers))


def colour_difference(picture, args, session):
    """Mean difference of the colour bytes from the plug-in's JPEG as ffmpeg decodes it."""
    path = session.path("reference.argb")
    r = harness.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", args.inactive_jpeg,
                     "-f", "rawvideo", "-pix_fmt", "argb", "-y", path])
    check(r.returncode == 0, "ffmpeg could not decode the JPEG", r.stderr)
    with open(path, "rb") as f:
        reference = f.read()
    check(len(reference) == len(picture), "sizes %d and %d" % (len(reference), len(picture)))
    total = sum(abs(a - b) for i, (a, b) in enumerate(zip(picture, reference)) if i % 4)
    return total / (len(picture) * 3 / 4)


def case_follows_the_phone(args):
    """No phone: the node offers the inactive picture in the plug-in's ARGB at its size. A reader
    that stays while the phone connects gets the phone's I420 pattern, frame numbers rising; the
    plug-in's stream stops once the reader has gone; a reader that stays while the phone goes gets
    the inactive picture again."""
    with harness.Session(prefix="pipewire-camera-e2e-") as session:
        c = Case(args, session)
        camera = c.camera()
        check(re.search(r"offering ARGB 1280x720 at 60\.00", camera.lines[-1]), camera.lines[-1])
        props = c.pw.wait_node(NODE)["info"]["props"]
        check(props.get("media.class") == "Video/Source" and props.get("media.role") == "Camera"
              and props.get("node.description") == NODE, "node properties", str(props))

        folder = session.path("arrive")
        reader = c.reader(folder, 100)
        check(reader_caps(reader) == ("ARGB", 1280, 720), "caps of the inactive picture")
        wait_buffers(folder, 3, lambda size: size == ARGB_BYTES, reader, "inactive pictures")
        camera.expect_text("reader streaming: starting the plug-in's stream")
        phone = c.phone()
        check(reader.wait(timeout=90) == 0, "the reader failed", reader.stderr()[-2000:])
        sizes = [os.path.getsize(f) for f in buffers(folder, lambda size: True)]
        first = next((i for i, size in enumerate(sizes) if size != ARGB_BYTES), len(sizes))
        i420 = i420_bytes(*PHONE_SIZE)
        check(first >= 3 and len(sizes) - first >= 30 and
              all(size == i420 for size in sizes[first:]),
              "%d inactive pictures, then sizes %s" % (first, sorted(set(sizes[first:]))))
        with open(buffers(folder)[0], "rb") as f:
            difference = colour_difference(f.read(), args, session)
        check(difference < 3, "the inactive picture differs from the plug-in's by %.2f" %
              difference)
        # GStreamer 1.22's pipewiresrc keeps its first caps; the buffers carry the new format.
        numbers, _ = frame_numbers(args, PHONE_SIZE, buffers(folder)[first:], 4)
        check_rising(numbers, "pipewiresrc across the format change")
        camera.expect_text("format ARGB 1280x720 -> I420 640x360")
        camera.expect_text("no reader for 1.5 s: stopping the plug-in's stream")

        folder = session.path("leave")
        reader = c.reader(folder, 100000)
        wait_buffers(folder, 10, lambda size: size == i420, reader, "phone pictures")
        phone.stop()
        wait_buffers(folder, 1, lambda size: size == ARGB_BYTES, reader, "inactive pictures")
        reader.stop()
        camera.expect_text("format I420 640x360 -> ARGB 1280x720")
        c.pw.stop()


def case_pattern(args):
    """With the phone connected first, the node offers I420 at the phone's size and rate; both
    real readers get the numbered pattern frame by frame; the node goes when the program ends."""
    with harness.Session(prefix="pipewire-camera-e2e-") as session:
        c = Case(args, session)
        # Host-clock stamps on the packets give every published picture a latency figure.
        c.phone("--stamp", "host")
        camera = c.camera("--latency")
        check(re.search(r"offering I420 640x360 at 60\.00", camera.lines[-1]), camera.lines[-1])
        c.pw.wait_node(NODE)

        folder = session.path("gst")
        reader = c.reader(folder, 120, one_file=True)
        check(reader_caps(reader) == ("I420",) + PHONE_SIZE, "reader caps")
        check(reader.wait(timeout=90) == 0, "the reader failed", reader.stderr()[-2000:])
        numbers, total = frame_numbers(args, PHONE_SIZE, [folder + "/all.raw"], 4)
        check(len(numbers) == 120 and total["leftover_bytes"] == 0, "pictures: %s" % total)
        check_rising(numbers, "pipewiresrc", max_gaps=12)
        camera.expect_text("no reader for 1.5 s: stopping the plug-in's stream")

        path = session.path("v4l2.i420")
        r = harness.run(["pw-v4l2", "ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "v4l2",
                         "-i", "/dev/video0", "-frames:v", "120", "-fps_mode", "passthrough",
                         "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", path], env=c.env)
        check(r.returncode == 0, "ffmpeg through pw-v4l2 failed", r.stderr[-3000:])
        # ffmpeg writes plain yuv420p, rows without padding.
        numbers, total = frame_numbers(args, PHONE_SIZE, [path], 1)
        check(len(numbers) == 120 and total["leftover_bytes"] == 0, "pictures: %s" % total)
        check_rising(numbers, "pw-v4l2 ffmpeg", max_gaps=12)

        check(camera.stop() == 0, "pipewire_camera failed", camera.stderr()[-3000:])
        c.pw.wait_node(NODE, present=False)
        line = next(l for l in camera.stdout().splitlines() if l.startswith("total "))
        totals = json.loads(line[len("total "):])
        check(totals["starts"] == 2 and totals["stops"] >= 1 and
              totals["published_stream"] >= 240 and totals["latency_samples"] > 0,
              "totals: %s" % totals)
        report = camera.sanitizer_report()
        check(not report, "sanitizer report", report)
        c.pw.stop()


def case_errors(args):
    """Clear errors for a missing daemon, a missing plug-in and a daemon that ends."""
    with harness.Session(prefix="pipewire-camera-e2e-") as session:
        c = Case(args, session)
        env = dict(c.env)
        env["XDG_RUNTIME_DIR"] = session.path("empty")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        r = harness.run([args.camera, "--plugin", args.plugin], env=env)
        check(r.returncode == 1 and "pipewire_camera: no PipeWire daemon answers at %s/pipewire-0"
              % env["XDG_RUNTIME_DIR"] in r.stderr, "no daemon: %d" % r.returncode, r.stderr)
        missing = session.path("nowhere", "libdalcam.so")
        r = harness.run([args.camera, "--plugin", missing], env=c.env)
        check(r.returncode == 1 and "pipewire_camera: cannot load " + missing in r.stderr,
              "missing plug-in: %d" % r.returncode, r.stderr)
        camera = c.camera("--probe-ms", "0")
        c.pw.stop_daemon("wireplumber")
        c.pw.stop_daemon("pipewire")
        check(camera.wait(timeout=30) == 1 and
              "pipewire_camera: the PipeWire daemon went away" in camera.stderr(),
              "daemon gone: %s" % camera.returncode, camera.stderr()[-2000:])
        c.pw.stop()


CASES = {
    "follows_the_phone": case_follows_the_phone,
    "pattern": case_pattern,
    "errors": case_errors,
}


def main():
    args = harness.parse_args(CASES, ["--camera", "--phonesim", "--plugin", "--pattern-frames",
                                      "--inactive-jpeg"])
    return harness.run_case(args.case, CASES[args.case], args)


if __name__ == "__main__":
    sys.exit(main())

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
import signal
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

    def start(self, name, argv, env=None):
        self.count += 1
        return self.session.start("%s-%d" % (name, self.count), argv, env=env or self.env,
                                  stdin=False)

    def camera(self, *options, env=None):
        # Its own TCP loopback where the machine allows: the plug-in's fallback port is fixed.
        argv, _ = harness.private_network([self.args.camera, "--plugin", self.args.plugin] +
                                          list(options))
        camera = self.start("pipewire_camera", argv, env=env)
        camera.expect(lambda line: re.match(r'node \d+ "%s": offering' % NODE, line),
                      "the node's line", timeout=60)
        return camera

    def phone(self, *options):
        phone = self.start("phonesim", [self.args.phonesim, "--size", "%dx%d" % PHONE_SIZE] +
                           list(options))
        phone.expect_text("listening on", timeout=60)
        return phone

    def reader(self, folder, buffers, one_file=False, caps="video/x-raw"):
        """pipewiresrc reading `buffers` buffers of the node into a file each (or one file)."""
        os.makedirs(folder, exist_ok=True)
        sink = (["filesink", "location=%s/all.raw" % folder] if one_file else
                ["multifilesink", "location=%s/buffer-%%05d.raw" % folder])
        # A caps filter is needed: without one pipewiresrc offers the node no format.
        return self.start("gst", ["gst-launch-1.0", "-v", "pipewiresrc", "target-object=" + NODE,
                                  "num-buffers=%d" % buffers, "!", caps, "!"] + sink)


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


def frame_numbers(args, size, files, align, pixel_format="i420"):
    r = harness.run([args.pattern_frames, "--format", pixel_format, "--size", "%dx%d" % size,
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
    """No phone: the node offers webcam formats, I420 1280x720 first. A reader that opened ARGB
    1280x720 gets the inactive picture as the plug-in draws it, stays while the phone connects and
    gets the phone's pattern scaled into that same format and size, frame numbers rising; the
    plug-in's stream stops once the reader has gone. A reader that stays while the phone goes gets
    the inactive picture in its own format. No reader ever sees its format change."""
    with harness.Session(prefix="pipewire-camera-e2e-") as session:
        c = Case(args, session)
        camera = c.camera()
        check(re.search(r"offering 36 formats, I420 1280x720 at 60 first", camera.lines[-1]),
              camera.lines[-1])
        props = c.pw.wait_node(NODE)["info"]["props"]
        check(props.get("media.class") == "Video/Source" and props.get("media.role") == "Camera"
              and props.get("node.description") == NODE, "node properties", str(props))

        folder = session.path("arrive")
        reader = c.reader(folder, 100, caps="video/x-raw,format=ARGB,width=1280,height=720")
        check(reader_caps(reader) == ("ARGB", 1280, 720), "caps of the reader")
        wait_buffers(folder, 3, lambda size: size == ARGB_BYTES, reader, "inactive pictures")
        camera.expect_text("reader streaming: starting the plug-in's stream")
        phone = c.phone()
        check(reader.wait(timeout=90) == 0, "the reader failed", reader.stderr()[-2000:])
        files = buffers(folder, lambda size: True)
        sizes = sorted(set(os.path.getsize(f) for f in files))
        check(sizes == [ARGB_BYTES], "every buffer in the reader's format: sizes %s" % sizes)
        with open(files[0], "rb") as f:
            difference = colour_difference(f.read(), args, session)
        check(difference < 3, "the inactive picture differs from the plug-in's by %.2f" %
              difference)
        numbers, _ = frame_numbers(args, (1280, 720), files, 4, "argb")
        first = next((i for i, n in enumerate(numbers) if n >= 0), len(numbers))
        check(first >= 3 and len(numbers) - first >= 30,
              "%d inactive pictures, then %d of the phone" % (first, len(numbers) - first))
        check_rising(numbers[first:], "the phone's pattern in the reader's ARGB 1280x720")
        camera.expect_text("pictures from the plug-in: ARGB 1280x720 -> I420 640x360")
        camera.expect_text("no reader for 1.5 s: stopping the plug-in's stream")

        folder = session.path("leave")
        i420 = i420_bytes(*PHONE_SIZE)
        reader = c.reader(folder, 100000,
                          caps="video/x-raw,format=I420,width=%d,height=%d" % PHONE_SIZE)
        wait_buffers(folder, 10, lambda size: size == i420, reader, "phone pictures")
        phone.stop()
        camera.expect_text("pictures from the plug-in: I420 640x360 -> ARGB 1280x720")
        count = len(buffers(folder))
        wait_buffers(folder, count + 1, lambda size: True, reader, "pictures after the phone")
        reader.stop()
        files = buffers(folder, lambda size: True)
        check(all(os.path.getsize(f) == i420 for f in files), "a buffer not in the reader's I420")
        numbers, _ = frame_numbers(args, PHONE_SIZE, files, 4)
        check(numbers[0] >= 0 and numbers[-1] < 0,
              "the phone's pattern, then the inactive picture: %s" % numbers[-5:])
        check(camera.stop() == 0, "pipewire_camera failed", camera.stderr()[-3000:])
        line = next(l for l in camera.stdout().splitlines() if l.startswith("total "))
        totals = json.loads(line[len("total "):])
        check(totals["renegotiations_while_streaming"] == 0, "totals: %s" % totals)
        c.pw.stop()


def case_pattern(args):
    """With the phone connected first, the node offers I420 at the phone's size and rate; both
    real readers get the numbered pattern frame by frame; the node goes when the program ends."""
    with harness.Session(prefix="pipewire-camera-e2e-") as session:
        c = Case(args, session)
        # Host-clock stamps on the packets give every published picture a latency figure.
        c.phone("--stamp", "host")
        camera = c.camera("--latency")
        check(re.search(r"offering 36 formats, I420 640x360 at 60 first", camera.lines[-1]),
              camera.lines[-1])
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
              totals["published_stream"] >= 240 and totals["latency_samples"] > 0 and
              totals["renegotiations_while_streaming"] == 0, "totals: %s" % totals)
        report = camera.sanitizer_report()
        check(not report, "sanitizer report", report)
        c.pw.stop()


def case_errors(args):
    """Clear errors for a missing daemon and a missing plug-in; a daemon that ends is waited for."""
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
        # A daemon that ends is waited for, not an error: the program keeps trying until told
        # to stop, and then ends with 0.
        camera = c.camera("--probe-ms", "0")
        c.pw.stop_daemon("wireplumber")
        c.pw.stop_daemon("pipewire")
        deadline = time.time() + 30
        while "the PipeWire daemon went away; reconnecting" not in camera.stderr():
            check(camera.running() and time.time() < deadline, "no warning of the daemon's end",
                  camera.stderr()[-2000:])
            time.sleep(0.1)
        time.sleep(3)  # a few reconnection attempts
        check(camera.running(), "pipewire_camera ended without its daemon",
              camera.stderr()[-2000:])
        check(camera.stop() == 0, "status after SIGTERM: %s" % camera.returncode,
              camera.stderr()[-2000:])
        c.pw.stop()


# What the readers below ask for and keep for their whole run: a webcam size (one the phone's
# picture fills when landscape, and is pillar-boxed in when portrait).
READER_SIZE = (640, 360)


def fitted(phone, reader):
    """Where a picture of size `phone` lands in one of size `reader`, scaled with its aspect
    kept and centred: (x, y, w, h)."""
    pw, ph = phone
    rw, rh = reader
    if pw * rh > rw * ph:
        h = round(rw * ph / pw)
        return (0, (rh - h) // 2, rw, h)
    w = round(rh * pw / ph)
    return ((rw - w) // 2, 0, w, rh)


class PictureLog:
    """The pictures a reader writes into a folder, one file each, 4:2:0 with the luma plane
    first and rows unpadded (READER_SIZE's width is a multiple of 4). Each becomes (kind, frame
    number), kind "inactive" (the plug-in's picture), "landscape" or "portrait" (the phone's
    pattern filling the place a phone of that shape has), "other", or "size N" for a picture of
    N bytes. read() takes the files written so far and deletes them; newest() looks at the
    newest one only, cheaply, to follow what the reader gets now."""

    def __init__(self, args, session, folder, size):
        self.args = args
        self.folder = folder
        self.size = size
        self.picture_bytes = i420_bytes(*size)
        self.entries = []  # (kind, frame)
        self.sizes = set()
        path = session.path("inactive.i420")
        r = harness.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", args.inactive_jpeg,
                         "-vf", "scale=%d:%d" % size, "-f", "rawvideo", "-pix_fmt", "yuv420p",
                         "-y", path])
        check(r.returncode == 0, "ffmpeg could not decode the JPEG", r.stderr)
        with open(path, "rb") as f:
            self.inactive = f.read(size[0] * size[1])
        self.places = {"landscape": fitted(PHONE_SIZE, size),
                       "portrait": fitted(PHONE_SIZE[::-1], size)}

    def luma_columns(self, luma):
        """Leftmost and rightmost columns brighter than black on ten rows below the band."""
        w, h = self.size
        left, right = w, -1
        for k in range(10):
            y = h // 3 + (2 * h // 3) * k // 10
            row = luma[y * w:(y + 1) * w]
            bright = [x for x in range(w) if row[x] > 40]
            if bright:
                left, right = min(left, bright[0]), max(right, bright[-1])
        return left, right

    def shape(self, luma):
        """"inactive", "landscape", "portrait" or "other" from the luma alone."""
        step = 7
        difference = sum(abs(a - b) for a, b in zip(luma[::step], self.inactive[::step]))
        if difference / len(luma[::step]) < 6:
            return "inactive"
        left, right = self.luma_columns(luma)
        for kind, (x, _, pw, _) in self.places.items():
            if abs(left - x) <= 6 and abs(right - (x + pw - 1)) <= 6:
                return kind
        return "other"

    def files(self):
        # The newest file may be unfinished.
        return sorted(glob.glob(self.folder + "/buffer-*.raw"))[:-1]

    def newest(self):
        files = self.files()
        if not files or os.path.getsize(files[-1]) != self.picture_bytes:
            return None
        with open(files[-1], "rb") as f:
            return self.shape(f.read(self.size[0] * self.size[1]))

    def read(self, everything=False):
        files = sorted(glob.glob(self.folder + "/buffer-*.raw")) if everything else self.files()
        # In batches: a reader at 60 pictures a second writes hundreds between two reads.
        for first in range(0, len(files), 200):
            self.read_files(files[first:first + 200])

    def read_files(self, files):
        full = [f for f in files if os.path.getsize(f) == self.picture_bytes]
        self.sizes.update(os.path.getsize(f) for f in files)
        frames = {}
        if full:
            r = harness.run([self.args.pattern_frames, "--format", "i420", "--size",
                             "%dx%d" % self.size, "--stride-align", "4"] + full)
            check(r.returncode == 0, "pattern-frames failed", r.stderr)
            for line in r.stdout.splitlines()[:-1]:
                entry = json.loads(line)
                frames[entry["file"]] = entry["frame"]
        for f in files:
            if f in frames:
                with open(f, "rb") as picture:
                    kind = self.shape(picture.read(self.size[0] * self.size[1]))
                if (kind == "inactive") != (frames[f] < 0):
                    kind = "other"
                self.entries.append((kind, frames[f]))
            else:
                self.entries.append(("size %d" % os.path.getsize(f), -1))
            os.unlink(f)

    def wait_for(self, kind, reader, what, timeout=10):
        """Waits until the newest picture is of `kind`; returns the seconds it took."""
        began = time.time()
        seen = []
        while True:
            now = self.newest()
            if now == kind:
                return time.time() - began
            if now is not None and (not seen or seen[-1] != now):
                seen.append(now)
            check(reader.running(), "%s: the reader ended" % what, reader.stderr()[-3000:])
            files = self.files()
            size = os.path.getsize(files[-1]) if files else self.picture_bytes
            check(size == self.picture_bytes, "%s: pictures of %d bytes, not %d" % (
                what, size, self.picture_bytes))
            check(time.time() - began < timeout, "%s: no %s picture within %d s; the newest "
                  "pictures were %s" % (what, kind, timeout, seen))
            time.sleep(0.1)

    def pause(self, seconds):
        """Reads the pictures that came, for `seconds`."""
        end = time.time() + seconds
        while time.time() < end:
            self.read()
            time.sleep(0.2)

    @staticmethod
    def runs(entries):
        out = []
        for kind, frame in entries:
            if out and out[-1][0] == kind:
                out[-1][1] += 1
                out[-1][3] = frame
            else:
                out.append([kind, 1, frame, frame])
        return ["%d %s (frames %d..%d)" % (n, k, a, b) for k, n, a, b in out]

    def check_story(self, story, what):
        """The pictures went through the kinds in `story`, in that order, with nothing else in
        between; within each run of the pattern the frame numbers rise."""
        runs = self.runs(self.entries)
        print("%s: %d pictures: %s" % (what, len(self.entries), "; ".join(runs)))
        check(self.sizes == {self.picture_bytes}, "%s: pictures of %s bytes, not %d" % (
            what, sorted(self.sizes), self.picture_bytes))
        kinds = []
        for kind, frame in self.entries:
            if not kinds or kinds[-1][0] != kind:
                kinds.append((kind, []))
            kinds[-1][1].append(frame)
        check([k for k, _ in kinds] == story, "%s: the pictures went %s, expected %s" % (
            what, [k for k, _ in kinds], story), "; ".join(runs))
        for kind, frames in kinds:
            if kind in ("landscape", "portrait"):
                check_rising(frames, "%s, %s" % (what, kind))
                check(len(frames) >= 20, "%s: only %d %s pictures" % (what, len(frames), kind))


def stay_open(args, start_reader, what):
    """A reader opens the node before the phone connects and stays while the phone connects,
    turns to portrait, turns back and leaves: it keeps its format, pictures keep coming, and
    they show what happens, in order."""
    with harness.Session(prefix="pipewire-camera-e2e-") as session:
        c = Case(args, session)
        try:
            return follow_the_phone(c, session, args, start_reader, what)
        except Failure:
            # What the programs told, for the failure's reader.
            for proc in session.processes:
                if proc.name.startswith(("pipewire_camera", "phonesim")):
                    proc.stop()
                    print("%s's output:\n  %s" % (proc.name, "\n  ".join(
                        proc.stdout().splitlines()[-20:])))
                    print("%s's connections:\n  %s" % (proc.name, "\n  ".join(
                        l for l in proc.stderr().splitlines()[-400:]
                        if "connected to camera" in l or "Stream parameter" in l or
                        "Stream End" in l or "screen turned" in l)))
            raise


def follow_the_phone(c, session, args, start_reader, what):
    camera = c.camera()
    folder = session.path("pictures")
    os.makedirs(folder)
    log = PictureLog(args, session, folder, READER_SIZE)
    reader = start_reader(c, folder)
    log.wait_for("inactive", reader, "before the phone", timeout=60)
    log.pause(1)
    phone = c.phone()
    print("%s: the phone's pattern after %.2f s" % (
        what, log.wait_for("landscape", reader, "the phone connects")))
    log.pause(1.5)
    for kind in ("portrait", "landscape"):
        os.kill(phone.pid, signal.SIGUSR1)
        phone.expect_text("screen turned to")
        print("%s: %s after %.2f s" % (what, kind, log.wait_for(kind, reader, "a turn")))
        log.pause(1.5)
    phone.stop()
    print("%s: the inactive picture after %.2f s" % (
        what, log.wait_for("inactive", reader, "the phone leaves")))
    log.pause(0.5)
    check(reader.running(), "the reader ended", reader.stderr()[-3000:])
    reader.stop()
    log.read(everything=True)
    log.check_story(["inactive", "landscape", "portrait", "landscape", "inactive"], what)
    check(camera.stop() == 0, "pipewire_camera failed", camera.stderr()[-3000:])
    line = next(l for l in camera.stdout().splitlines() if l.startswith("total "))
    print("pipewire_camera: " + line)
    totals = json.loads(line[len("total "):])
    check(totals.get("renegotiations_while_streaming", 0) == 0,
          "the format changed under a streaming reader: %s" % totals)
    report = camera.sanitizer_report()
    check(not report, "sanitizer report", report)
    # The plug-in's phone was ours: it never connected over TCP, where another test's server on
    # this machine may listen on the same port.
    check("connected to camera (local socket)" not in camera.stderr(),
          "the plug-in reached a phone on 127.0.0.1:53520 that this test did not start")
    return reader


def case_gst_stays_open(args):
    """GStreamer's pipewiresrc asks for NV12 at 30 pictures per second and keeps it."""
    def start(c, folder):
        caps = "video/x-raw,format=NV12,width=%d,height=%d,framerate=30/1" % READER_SIZE
        reader = c.start("gst", ["gst-launch-1.0", "-v", "pipewiresrc", "target-object=" + NODE,
                                 "!", caps, "!", "multifilesink",
                                 "location=%s/buffer-%%05d.raw" % folder])
        check(reader_caps(reader) == ("NV12",) + READER_SIZE, "reader caps")
        return reader
    reader = stay_open(args, start, "pipewiresrc")
    caps = [l for l in reader.stdout().splitlines() if "pipewiresrc0.GstPad:src: caps =" in l]
    check(len(caps) == 1, "pipewiresrc's caps changed: %s" % caps)


def case_v4l2_stays_open(args):
    """ffmpeg through PipeWire's V4L2 layer opens /dev/video0 as yuv420p (V4L2 readers cannot
    take another format once streaming). It asks for 30 pictures per second; PipeWire 0.3.65's
    V4L2 layer agrees 60 with the node all the same."""
    def start(c, folder):
        # No conversion in ffmpeg: the files hold what the device gave.
        return c.session.start("ffmpeg", [
            "pw-v4l2", "ffmpeg", "-hide_banner", "-nostats", "-f", "v4l2", "-input_format",
            "yuv420p", "-video_size", "%dx%d" % READER_SIZE, "-framerate", "30", "-i",
            "/dev/video0", "-fps_mode", "passthrough", "-f", "image2", "-c:v", "rawvideo",
            folder + "/buffer-%05d.raw"], env=c.env, stdin=False)
    reader = stay_open(args, start, "pw-v4l2 ffmpeg")
    opened = re.search(r"Input #0, video4linux2.*?Stream #0:0: Video: ([^\n]*)",
                       reader.stderr(), re.S)
    check(opened and re.search(r"\byuv420p\b.*\b%dx%d\b" % READER_SIZE, opened.group(1)),
          "the device did not open as yuv420p %dx%d" % READER_SIZE, reader.stderr()[-2000:])


def case_restart(args):
    """PipeWire (and wireplumber) killed under a streaming reader and started again: the program
    keeps running, publishes the node again with the same name and properties within 3 s of
    PipeWire's return, and a new reader gets the phone's pictures. Ten restarts in a row leave its
    memory, descriptors and threads where they were."""
    props_wanted = ("node.name", "node.description", "media.class", "media.role",
                    "media.category")

    def node_props(c):
        props = c.pw.wait_node(NODE)["info"]["props"]
        return {k: props.get(k) for k in props_wanted}

    def read_pattern(c, pictures):
        folder = session.path("read-%d" % c.count)
        caps = "video/x-raw,format=I420,width=%d,height=%d" % PHONE_SIZE
        reader = c.reader(folder, pictures, one_file=True, caps=caps)
        check(reader.wait(timeout=60) == 0, "the reader failed", reader.stderr()[-2000:])
        numbers, total = frame_numbers(args, PHONE_SIZE, [folder + "/all.raw"], 4)
        check(len(numbers) == pictures and total["leftover_bytes"] == 0, "pictures: %s" % total)
        check_rising(numbers, "a reader after PipeWire's return")

    def back_after(camera, returned_at, restart):
        camera.expect(lambda l: re.match(r'node \d+ "%s": offering' % NODE, l),
                      "the node line after restart %d" % restart, timeout=10)
        return time.monotonic() - returned_at

    with harness.Session(prefix="pipewire-camera-e2e-") as session:
        c = Case(args, session)
        c.phone()
        # AddressSanitizer keeps freed memory in quarantine, which would read as growth here; its
        # leak check at the end still runs.
        env = dict(c.env)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""),
                                                     "quarantine_size_mb=0"]))
        camera = c.camera("--grace-ms", "300", env=env)
        props = node_props(c)
        reader = c.reader(session.path("first"), 100000, one_file=True,
                          caps="video/x-raw,format=I420,width=%d,height=%d" % PHONE_SIZE)
        camera.expect_text("reader streaming: starting the plug-in's stream", timeout=60)
        time.sleep(1)

        returned = c.pw.restart(kill=True)
        reader.kill()
        seconds = back_after(camera, returned, 0)
        print("node back %.2f s after PipeWire answered again" % seconds)
        check(seconds <= 3, "the node came back %.2f s after PipeWire" % seconds)
        check("pipewire_camera: the PipeWire daemon went away; reconnecting" in camera.stderr(),
              "the warning", camera.stderr()[-2000:])
        check(node_props(c) == props, "the node's properties", str(node_props(c)))
        read_pattern(c, 60)

        figures = harness.SoakFigures("pipewire_camera across PipeWire restarts", 10, warmup=2,
                                      rss_slack_kb=2048)
        for restart in range(1, 11):
            returned = c.pw.restart(kill=restart % 2 == 0)
            seconds = back_after(camera, returned, restart)
            check(seconds <= 3, "restart %d: the node came back after %.2f s" % (restart, seconds))
            read_pattern(c, 10)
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
        c.pw.stop()


CASES = {
    "gst_stays_open": case_gst_stays_open,
    "v4l2_stays_open": case_v4l2_stays_open,
    "follows_the_phone": case_follows_the_phone,
    "pattern": case_pattern,
    "errors": case_errors,
    "restart": case_restart,
}


def main():
    args = harness.parse_args(CASES, ["--camera", "--phonesim", "--plugin", "--pattern-frames",
                                      "--inactive-jpeg"])
    return harness.run_case(args.case, CASES[args.case], args)


if __name__ == "__main__":
    sys.exit(main())

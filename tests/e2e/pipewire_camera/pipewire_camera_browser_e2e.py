#!/usr/bin/env python3
"""End-to-end tests of the camera in a real browser: Debian's Chromium, headless, opens "Tolmer
Screen Capture" the way a video call does, through the desktop's camera portal and PipeWire, and
a page of our own (camera_page.html) reads back every picture it shows from canvas pixels: the
test pattern's frame number (read in the page, through the black bars of a picture scaled with
its aspect kept), a 16 x 9 grid of grey means, a digest. Each case runs a private session that
it starts and stops by PID: session bus, permission store, pipewire, wireplumber, the portal's
dialog backend of our own, xdg-desktop-portal, pipewire_camera with the real libdalcam.so,
phonesim camera and Chromium.

usage: pipewire_camera_browser_e2e.py CASE --camera PATH --phonesim PATH --plugin PATH
                                           --inactive-jpeg PATH
"""
import base64
import json
import os
import re
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "testing", "e2e"))
import harness  # noqa: E402
from harness import check  # noqa: E402

NODE = "Tolmer Screen Capture"
PHONE = (640, 360)  # the phone's screen, landscape
# Most video calls ask for 720p at 30 pictures per second.
CALL = (1280, 720)
# A picture counts as the inactive one when its grid of grey means lies this close to the
# plug-in's JPEG's (mean absolute difference, 0..255).
INACTIVE_GRID_LIMIT = 8
# Whole pictures: mean absolute difference of the colour bytes from the JPEG's.
INACTIVE_PICTURE_LIMIT = 6
# Seconds within which a turn of the phone, or its departure, shows in the browser.
LATER = 5.0


class Case:
    """One case's session; everything in it ends by PID when the case ends."""

    def __init__(self, args, session):
        self.args = args
        self.session = session
        self.pw = harness.PipeWire(session, camera_portal=True).start()
        self.env = self.pw.env()
        self.count = 0
        self.camera = None
        self.phone = None
        self.dialog = None
        self.browser = None
        self.failures = []

    def start(self, name, argv):
        self.count += 1
        return self.session.start("%s-%d" % (name, self.count), argv, env=self.env, stdin=False)

    def start_camera(self):
        # Its own TCP loopback where the machine allows: the plug-in's fallback port is fixed.
        argv, _ = harness.private_network([self.args.camera, "--plugin", self.args.plugin])
        self.camera = self.start("pipewire_camera", argv)
        self.camera.expect(lambda line: re.match(r'node \d+ "%s": offering' % NODE, line),
                           "the node's line", timeout=60)
        self.pw.wait_node(NODE)
        return self.camera

    def start_phone(self):
        self.phone = self.start("phonesim", [self.args.phonesim, "--size", "%dx%d" % PHONE])
        self.phone.expect_text("listening on", timeout=60)
        return self.phone

    def turn_phone(self):
        os.kill(self.phone.pid, signal.SIGUSR1)
        return self.phone.expect_text("screen turned to")

    def start_browser(self):
        """The portal (once the node exists, as on a desktop where the camera program runs
        from login), then Chromium showing the page."""
        self.dialog = self.pw.start_camera_portal(allow=True)
        present = self.pw.camera_portal_property("IsCameraPresent")
        check(present == "true", "the camera portal sees no camera: IsCameraPresent %s" % present)
        with open(os.path.join(HERE, "camera_page.html"), "rb") as f:
            page = f.read()
        self.browser = harness.Chromium(self.session, page, env=self.env,
                                        features=["WebRtcPipeWireCamera"]).start()
        return self.browser

    def open_camera(self, size):
        answer = self.browser.call("open", timeout=60, width=size[0], height=size[1], fps=30)
        check("error" not in answer, "getUserMedia failed: %s" % answer.get("error"),
              self.browser.proc.stderr()[-4000:])
        print("opened: label %r, devices %s, settings %s, earlier errors %s" % (
            answer["label"], answer["devices"], answer["settings"], answer["errors"]))
        check(answer["label"] == NODE and NODE in answer["devices"],
              "the camera's label: track %r, devices %s" % (answer["label"], answer["devices"]))
        settings = answer["settings"]
        opened = (answer["video_w"], answer["video_h"])
        check((settings.get("width"), settings.get("height")) == opened,
              "the track's settings %s and the video's size %s differ" % (settings, opened))
        # The rest of the case goes on at the size the track has, to tell what else holds.
        self.later(opened == size, "asked for %dx%d, the track opened at %dx%d" % (
            size + opened))
        return opened

    def later(self, condition, message):
        """A failure that fails the case at its end, not at once."""
        if not condition:
            print("FAILED (the case goes on): " + message)
            self.failures.append(message)

    def finish(self):
        check(not self.failures, "; ".join(self.failures))

    def check_dialog(self):
        """The portal asked its dialog once, for a program outside any sandbox (application id
        ""), and keeps the answer where a desktop's Allow puts it."""
        line = self.dialog.next_line(timeout=1)
        check(line is not None, "the portal never asked the dialog")
        asked = json.loads(line)
        check(asked["app_id"] == "" and asked["answer"] == "allow", "dialog: %s" % asked)
        stored = self.pw.permission("devices", "camera")
        check(stored is not None and "{'': ['yes']}" in stored,
              "the permission store holds %s for the camera" % stored)

    def watch(self):
        check("error" not in self.browser.call("watch"), "the page could not watch")

    def take(self):
        answer = self.browser.call("take", timeout=60)
        check("error" not in answer, "the page failed: %s" % answer.get("error"))
        return answer

    def snapshot(self, name):
        """The picture the video shows now, written as a PNG; returns its path and size."""
        answer = self.browser.call("snapshot", timeout=30)
        check("error" not in answer, "no snapshot: %s" % answer.get("error"))
        path = self.session.path(name + ".png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(answer["png"].split(",", 1)[1]))
        return path, (answer["w"], answer["h"])

    def totals(self):
        """pipewire_camera's summary line, once it has ended; a format change under a streaming
        reader fails the case."""
        status = self.camera.stop()
        check(status == 0, "pipewire_camera failed: %s" % status, self.camera.stderr()[-3000:])
        line = next((l for l in self.camera.stdout().splitlines() if l.startswith("total ")), None)
        check(line is not None, "no summary line", self.camera.stdout()[-2000:])
        totals = json.loads(line[len("total "):])
        print("pipewire_camera: %s" % line)
        check(totals.get("renegotiations_while_streaming", 0) == 0,
              "the format changed under a streaming reader: %s" % totals)
        report = self.camera.sanitizer_report()
        check(not report, "sanitizer report", report)
        check_no_foreign_phone(self.camera)
        return totals

    def stop(self):
        if self.browser is not None:
            self.browser.stop()
        for proc in (self.phone, self.camera):
            if proc is not None:
                proc.stop()
        self.pw.stop()

    def __enter__(self):
        return self

    def __exit__(self, kind, error, trace):
        self.stop()
        if kind is not None and self.camera is not None:
            # What the camera program told, for the failure's reader.
            print("pipewire_camera's output:\n  " + "\n  ".join(
                self.camera.stdout().splitlines()[-30:]))
            print("pipewire_camera's errors (last lines):\n  " + "\n  ".join(
                l for l in self.camera.stderr().splitlines()[-40:] if "PINH" not in l))
        return False


def check_no_foreign_phone(camera):
    """The plug-in's phone was ours: it never connected over TCP, where another test's server
    on this machine may listen on the same port."""
    check("connected to camera (local socket)" not in camera.stderr(),
          "the plug-in reached a phone on 127.0.0.1:53520 that this test did not start")


def decode_rgb(path, size, session):
    """RGB bytes of an image file (PNG or JPEG) scaled to `size`, as ffmpeg decodes it."""
    out = session.path("decoded-%d.rgb" % time.monotonic_ns())
    r = harness.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path, "-vf",
                     "scale=%d:%d:flags=area" % size, "-f", "rawvideo", "-pix_fmt", "rgb24",
                     "-y", out])
    check(r.returncode == 0, "ffmpeg could not decode %s" % path, r.stderr)
    with open(out, "rb") as f:
        return f.read()


def grid(rgb, size):
    """The page's 16 x 9 grid of grey means, computed the same way from RGB bytes."""
    w, h = size
    out = []
    for gy in range(9):
        for gx in range(16):
            x0, x1 = gx * w // 16, (gx + 1) * w // 16
            y0, y1 = gy * h // 9, (gy + 1) * h // 9
            total = count = 0
            for y in range(y0, y1, 2):
                row = y * w * 3
                for x in range(x0, x1, 2):
                    i = row + x * 3
                    total += (rgb[i] + rgb[i + 1] + rgb[i + 2]) / 3
                    count += 1
            out.append(round(total / max(count, 1)))
    return out


def grid_difference(a, b):
    return sum(abs(x - y) for x, y in zip(a, b)) / len(a)


class Inactive:
    """The plug-in's inactive picture as a reader of `size` should see it: scaled to that size
    (the picture and the call's sizes are both 16:9)."""

    def __init__(self, args, session, size):
        self.size = size
        self.rgb = decode_rgb(args.inactive_jpeg, size, session)
        self.grid = grid(self.rgb, size)

    def matches(self, sample):
        return sample["frame"] < 0 and grid_difference(sample["thumb"], self.grid) <= \
            INACTIVE_GRID_LIMIT

    def check_snapshot(self, c, name):
        path, size = c.snapshot(name)
        check(size == self.size, "snapshot %s is %dx%d" % ((name,) + size))
        shown = decode_rgb(path, size, c.session)
        difference = sum(abs(a - b) for a, b in zip(shown, self.rgb)) / len(shown)
        print("%s: differs from the plug-in's JPEG by %.2f" % (name, difference))
        check(difference <= INACTIVE_PICTURE_LIMIT,
              "%s is not the inactive picture: it differs from the JPEG by %.2f (%s)" % (
                  name, difference, path))


def describe(samples):
    """What a run of samples shows, in short: (frame or '-', content rectangle) runs."""
    runs = []
    for s in samples:
        key = ("pattern" if s["frame"] >= 0 else "other", tuple(s["content"]))
        if runs and runs[-1][0] == key:
            runs[-1][1] += 1
        else:
            runs.append([key, 1])
    return ", ".join("%d x %s %s" % (n, k[0], list(k[1])) for k, n in runs[:30])


def check_pattern(samples, what, size, minimum, content=None):
    """At least `minimum` distinct pictures, all of them the phone's pattern (frame numbers
    read, rising), none black; `content` the rectangle the phone's picture fills."""
    distinct = len(set(s["digest"] for s in samples))
    numbers = [s["frame"] for s in samples]
    print("%s: %d pictures, %d distinct, frames %s..%s" % (
        what, len(samples), distinct, numbers[0] if numbers else None,
        numbers[-1] if numbers else None))
    check(distinct >= minimum, "%s: %d distinct pictures, fewer than %d" % (
        what, distinct, minimum), describe(samples))
    check(all(n >= 0 for n in numbers), "%s: pictures without the pattern" % what,
          describe(samples))
    check(all(b >= a for a, b in zip(numbers, numbers[1:])),
          "%s: frame numbers do not rise" % what, str(numbers))
    check(len(set(numbers)) >= minimum, "%s: only %d frame numbers" % (what, len(set(numbers))))
    check(all((s["video_w"], s["video_h"]) == size for s in samples),
          "%s: the video's size changed" % what,
          str(sorted(set((s["video_w"], s["video_h"]) for s in samples))))
    check(all(max(s["thumb"]) > 100 for s in samples), "%s: black pictures" % what)
    if content is not None:
        off = [s["content"] for s in samples if not near(s["content"], content)]
        check(not off, "%s: the phone's picture should fill %s; %d pictures show %s" % (
            what, content, len(off), off[:5]))


def near(rect, expected, slack=6):
    return all(abs(a - b) <= slack for a, b in zip(rect, expected))


def fitted(phone, reader):
    """Where a picture of size `phone` lands in one of size `reader`, scaled with its aspect
    kept and centred: [x, y, w, h]."""
    pw, ph = phone
    rw, rh = reader
    if pw * rh > rw * ph:
        h = round(rw * ph / pw)
        return [0, (rh - h) // 2, rw, h]
    w = round(rh * pw / ph)
    return [(rw - w) // 2, 0, w, rh]


def check_live(answer, size, what):
    check(answer["state"] == "live" and answer["same_track"],
          "%s: the track is %s (same track: %s)" % (what, answer["state"], answer["same_track"]))
    check(not [e for e in answer["events"] if e["type"] == "ended"],
          "%s: the track ended: %s" % (what, answer["events"]))
    settings = answer["settings"]
    check((settings.get("width"), settings.get("height")) == size and
          (answer["video_w"], answer["video_h"]) == size,
          "%s: the track's size changed to %sx%s (video %dx%d)" % (
              what, settings.get("width"), settings.get("height"), answer["video_w"],
              answer["video_h"]))


def collect(c, seconds, samples, until=None):
    """Takes the page's samples for `seconds` (or until `until(samples)` holds); appends them to
    `samples` and returns the last answer."""
    deadline = time.time() + seconds
    while True:
        time.sleep(0.25)
        answer = c.take()
        samples += answer["samples"]
        if time.time() >= deadline or (until is not None and until(samples)):
            return answer


def case_phone_streaming(args):
    """The phone streams before the call starts: the camera is listed by its name, opens at the
    size asked for (720p, then 360p), and shows the phone's pattern, picture after picture."""
    with harness.Session(prefix="pipewire-camera-browser-") as session:
        with Case(args, session) as c:
            c.start_phone()
            c.start_camera()
            c.start_browser()
            for asked in (CALL, (640, 360)):
                size = c.open_camera(asked)
                c.watch()
                samples = []
                answer = collect(c, 3.0, samples)
                check_live(answer, size, "%dx%d" % size)
                check_pattern(samples, "%dx%d, 3 s" % size, size, 30, fitted(PHONE, size))
                c.snapshot("pattern-%dx%d" % size)
                check(c.browser.call("close")["state"] == "ended", "the track did not stop")
            c.check_dialog()
            c.totals()
            c.finish()


def case_no_phone(args):
    """No phone: the camera shows the plug-in's inactive picture at the size asked for."""
    with harness.Session(prefix="pipewire-camera-browser-") as session:
        with Case(args, session) as c:
            c.start_camera()
            c.start_browser()
            size = c.open_camera(CALL)
            inactive = Inactive(args, session, size)
            c.watch()
            samples = []
            answer = collect(c, 3.0, samples)
            check_live(answer, size, "no phone")
            check(samples, "no picture reached the page in 3 s")
            off = [s for s in samples if not inactive.matches(s)]
            check(not off, "%d of %d pictures are not the inactive picture" % (
                len(off), len(samples)), describe(off) + " grids %s" % [s["thumb"] for s in
                                                                        off[:2]])
            inactive.check_snapshot(c, "inactive")
            c.check_dialog()
            c.totals()
            c.finish()


def case_phone_comes_turns_and_goes(args):
    """The call starts without the phone, as calls do: the inactive picture. The phone connects:
    its pattern within 2 s, in the same track at the same size; it turns to portrait: the
    picture follows, pillar-boxed; it turns back, then leaves: the inactive picture again. The
    track stays live throughout, and pictures keep coming while the phone streams."""
    with harness.Session(prefix="pipewire-camera-browser-") as session:
        with Case(args, session) as c:
            c.start_camera()
            c.start_browser()
            size = c.open_camera(CALL)
            inactive = Inactive(args, session, size)
            c.watch()
            samples = []
            collect(c, 2.0, samples)
            check(samples and all(inactive.matches(s) for s in samples),
                  "before the phone: not the inactive picture", describe(samples))

            # A turn or a departure ends the phone's connection, and the plug-in waits a second
            # before its next attempt: that second is in the limits.
            steps = [
                ("the phone connects", c.start_phone, PHONE, 2.0),
                ("the phone turns to portrait", c.turn_phone, PHONE[::-1], LATER),
                ("the phone turns back", c.turn_phone, PHONE, LATER),
            ]
            for what, act, phone, limit in steps:
                samples = []
                act()  # returns once the phone listens, or has turned
                began = time.time()
                target = fitted(phone, size)
                answer = collect(c, 10.0, samples, until=lambda s: any(
                    x["frame"] >= 0 and near(x["content"], target) for x in s))
                first = next((i for i, x in enumerate(samples)
                              if x["frame"] >= 0 and near(x["content"], target)), None)
                check(first is not None, "%s: no pattern filling %s within 10 s; %d pictures "
                      "reached the page, the track is %s, events %s" % (
                          what, target, len(samples), answer["state"], answer["events"]),
                      describe(samples))
                delay = samples[first]["t"] / 1000 - began
                print("%s: the pattern filling %s after %.2f s" % (what, target, delay))
                check_live(answer, size, what)
                check(delay <= limit, "%s: the pattern came after %.2f s, later than %.1f s" % (
                    what, delay, limit), describe(samples))
                # Then the phone streams: a picture after picture, all of it the pattern.
                streaming = []
                answer = collect(c, 2.0, streaming)
                check_live(answer, size, what)
                check_pattern(streaming, "%s, 2 s later" % what, size, 20, target)

            samples = []
            began = time.time()
            c.phone.stop()
            answer = collect(c, 10.0, samples, until=lambda s: any(inactive.matches(x)
                                                                   for x in s))
            back = next((x for x in samples if inactive.matches(x)), None)
            check(back is not None, "the phone left: no inactive picture within 10 s",
                  describe(samples))
            print("the phone left: the inactive picture after %.2f s" % (
                back["t"] / 1000 - began))
            check(back["t"] / 1000 - began <= LATER, "the phone left: the inactive picture "
                  "came after %.2f s" % (back["t"] / 1000 - began))
            later = []
            answer = collect(c, 1.5, later)
            check_live(answer, size, "after the phone left")
            check(later == [] or all(inactive.matches(s) for s in later),
                  "after the phone left: not the inactive picture", describe(later))
            inactive.check_snapshot(c, "inactive-after-the-phone")
            c.totals()
            c.finish()


CASES = {
    "phone_streaming": case_phone_streaming,
    "no_phone": case_no_phone,
    "phone_comes_turns_and_goes": case_phone_comes_turns_and_goes,
}


def main():
    args = harness.parse_args(CASES, ["--camera", "--phonesim", "--plugin", "--inactive-jpeg"])
    return harness.run_case(args.case, CASES[args.case], args)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""End-to-end tests of the camera plug-in: the real camera_client loads the real libdalcam.so,
whose reader talks to phonesim camera over real sockets. Each test runs with a HOME of its own.

usage: dalcam_e2e.py TEST --client PATH --phonesim PATH --plugin PATH
"""
import json
import os
import re
import signal
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testing", "e2e"))
import harness  # noqa: E402
from harness import Failure, check  # noqa: E402


class Env(harness.Session):
    def __init__(self, args):
        super().__init__(prefix="dalcam-e2e-")
        self.args = args
        self.home = self.dir
        self.servers = []

    def env(self):
        return harness.child_env({"HOME": self.home})

    def start_server(self, *options):
        p = self.start("phonesim", [self.args.phonesim, "--size", "640x360"] + list(options),
                       env=self.env(), stdin=False)
        self.servers.append(p)
        p.expect_text("listening on", timeout=30)
        return p

    def stop_server(self, p):
        p.stop()

    def start_client(self, *options):
        return self.start("camera_client", [self.args.client, "--plugin", self.args.plugin] +
                          list(options), env=self.env(), stdin=False)

    def run_client(self, *options, timeout=90):
        r = harness.run([self.args.client, "--plugin", self.args.plugin] + list(options),
                        env=self.env(), timeout=timeout)
        if r.returncode != 0:
            raise Failure("camera_client failed (%d):\n%s\n%s" % (r.returncode, r.stdout,
                                                                  r.stderr[-4000:]))
        return r


def total(result):
    for line in result.stdout.splitlines():
        if line.startswith("total "):
            return json.loads(line[len("total "):])
    raise Failure("no total line:\n" + result.stdout)


def cycles(result):
    out = []
    for line in result.stdout.splitlines():
        m = re.match(r"cycle (\d+): stopped \((-?\d+)\) (\{.*\})$", line)
        if m:
            out.append(json.loads(m.group(3)))
    return out


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n", path + " is not a PNG")
    return struct.unpack(">II", head[16:24])


def ffprobe_frames(path):
    s = harness.ffprobe(path, "-count_frames", "-select_streams", "v:0",
                        "-show_entries", "stream=nb_read_frames,width,height")["streams"][0]
    return int(s["nb_read_frames"]), s["width"], s["height"]


# ---- the tests ------------------------------------------------------------------------------

def test_pattern(env):
    """Pictures arrive whose content is the test pattern with a readable frame number."""
    env.start_server("--listen", "unix")
    y4m = os.path.join(env.home, "out.y4m")
    pngs = os.path.join(env.home, "png")
    r = env.run_client("--seconds", "60", "--min-stream-frames", "90", "--check-pattern",
                       "--y4m", y4m, "--png-dir", pngs, "--png-first")
    t = total(r)
    check(t["stream_frames"] >= 90, "too few pictures: %s" % t)
    check(t["pattern_unreadable"] == 0 and t["pattern_read"] == t["stream_frames"],
          "unreadable pattern pictures: %s" % t)
    check(t["sequence_gaps"] == 0, "sequence gaps: %s" % t)
    c = cycles(r)[0]
    check(c["pattern_first"] == 0 and c["pattern_last"] >= 89,
          "frame numbers do not run from the stream's start: %s" % c)
    check("connected to camera (domain socket)" in r.stderr, "no domain-socket connection")
    check("connected to camera (local socket)" not in r.stderr, "TCP tried despite the listener")
    # Before the first picture the stream answered '2vuy' 1280x720, then the decoder's format,
    # announced once: 'pfta' first, then 'pft '.
    check("format '2vuy' 1280x720" in r.stdout, "default format missing:\n" + r.stdout)
    check("stream %s: format 'y420' 640x360" % re.search(r"stream (\d+):", r.stdout).group(1)
          in r.stdout, "decoded format missing:\n" + r.stdout)
    changes = re.findall(r"property changed: object \d+ '(....)'", r.stdout)
    check(changes == ["pfta", "pft "], "announcements: %s" % changes)
    frames, width, height = ffprobe_frames(y4m)
    check((width, height) == (640, 360) and frames == t["y4m_frames"] == t["frames"],
          "y4m: %d frames %dx%d, client wrote %s" % (frames, width, height, t["y4m_frames"]))
    snaps = [f for f in os.listdir(pngs) if "stream" in f]
    check(len(snaps) == 1 and png_size(os.path.join(pngs, snaps[0])) == (640, 360),
          "snapshots: %s" % os.listdir(pngs))


def test_tcp_fallback(env):
    """With only the TCP listener, every connection is made through it."""
    env.start_server("--listen", "tcp", "--stamp", "host")
    r = env.run_client("--seconds", "60", "--min-stream-frames", "30", "--check-pattern",
                       "--latency")
    t = total(r)
    check(t["stream_frames"] >= 30 and t["pattern_unreadable"] == 0, "pictures: %s" % t)
    # Host-clock stamps give every decoded picture a latency figure.
    check(t["latency_samples"] == t["stream_frames"], "latency samples: %s" % t)
    check("PINH: connected to camera (local socket)" in r.stderr, "no TCP connection")
    check("PINH: connected to camera (domain socket)" not in r.stderr, "domain socket used")


def test_inactive(env):
    """With no server the inactive picture comes about once a second, with one failure line each."""
    pngs = os.path.join(env.home, "png")
    r = env.run_client("--seconds", "30", "--min-inactive-frames", "3", "--png-dir", pngs,
                       "--png-first")
    t = total(r)
    check(t["inactive_frames"] >= 3 and t["stream_frames"] == 0, "pictures: %s" % t)
    check(t["callbacks"] == 0, "the queue callback ran for inactive pictures: %s" % t)
    path = os.path.join(env.home, ".tolmer", "tolmer-camera")
    failures = r.stderr.count("PINH: Stream connection failed, retrying in 1 " + path)
    check(failures >= t["inactive_frames"] - 1, "failure lines %d for %d pictures" %
          (failures, t["inactive_frames"]))
    snaps = [f for f in os.listdir(pngs) if "inactive" in f]
    check(len(snaps) == 1, "inactive snapshot missing: %s" % os.listdir(pngs))
    width, height = png_size(os.path.join(pngs, snaps[0]))
    check(width > 0 and height > 0, "empty inactive picture")


def test_reconnect(env):
    """After the server goes away and comes back, the reader connects again and pictures flow."""
    first = env.start_server("--listen", "unix")
    client = env.start_client("--seconds", "9", "--check-pattern")
    time.sleep(3)
    env.stop_server(first)
    time.sleep(1.5)
    second = env.start_server("--listen", "unix")
    status = client.wait(timeout=60)
    out, err = client.stdout(), client.stderr()
    check(status == 0, "client failed:\n" + err[-3000:])
    check(err.count("PINH: connected to camera (domain socket)") >= 2,
          "no second connection:\n" + err[-3000:])
    check("PINH: Stream exit" in err, "the first connection did not end")
    t = json.loads(out.splitlines()[-1][len("total "):])
    check(t["pattern_unreadable"] == 0 and t["stream_frames"] > 0, "pictures: %s" % t)
    second.stop()
    check("connection 1 opened" in second.stdout() + second.stderr(),
          "the restarted server saw no connection")
    check(re.search(r"connected to camera \(domain socket\)[\s\S]*Stream exit[\s\S]*"
                    r"connected to camera \(domain socket\)", err), "order of events:\n" + err)


def test_phone_turns(env):
    """The phone turns to portrait and back: each turn ends the connection, the reader connects
    again and the pictures come at the swapped size, still the pattern."""
    phone = env.start_server("--listen", "unix")
    pngs = os.path.join(env.home, "png")
    client = env.start_client("--seconds", "9", "--check-pattern", "--png-dir", pngs)
    sizes = []
    for turn in range(3):
        time.sleep(2.5)
        os.kill(client.pid, signal.SIGUSR1)  # a snapshot of the next picture
        path = client.expect_text("snapshot ", timeout=10).split(" ", 1)[1]
        sizes.append(png_size(path))
        if turn < 2:
            os.kill(phone.pid, signal.SIGUSR1)
            phone.expect_text("screen turned to %s" % ("360x640" if turn == 0 else "640x360"))
    check(sizes == [(640, 360), (360, 640), (640, 360)], "picture sizes: %s" % sizes)
    check(client.wait(timeout=60) == 0, "client failed:\n" + client.stderr()[-3000:])
    t = json.loads(client.stdout().splitlines()[-1][len("total "):])
    check(t["pattern_unreadable"] == 0 and t["stream_frames"] > 0, "pictures: %s" % t)
    phone.stop()
    out = phone.stdout()
    check(out.count("(screen turned)") == 2 and "connection 3 opened" in out,
          "connections:\n" + out)


def test_stop_while_connected(env):
    """Stop ends a connection whose read is blocked, before the next start."""
    env.start_server("--listen", "unix", "--no-accept")
    r = env.run_client("--seconds", "1", "--cycles", "2", "--pause-ms", "1500")
    check(r.stderr.count("PINH: connected to camera (domain socket)") == 2,
          "expected one connection per cycle:\n" + r.stderr)
    # The plug-in logs the start entry and the reader's lines in one stream (stderr), in order:
    # the first connection must end ("Stream exit") before the stream is started again.
    exits = r.stderr.count("PINH: Stream exit")
    check(exits >= 1, "the blocked read never ended:\n" + r.stderr)
    starts = [m.start() for m in re.finditer(r"DeviceStartStream", r.stderr)]
    first_exit = r.stderr.find("PINH: Stream exit")
    check(len(starts) == 2 and first_exit < starts[1], "stop did not end the connection before the"
          " next start:\n" + r.stderr)
    check("PINH: Stream End" in r.stderr, "no end line:\n" + r.stderr[-2000:])


def test_silent_server(env):
    """A server that takes the connection and never sends: the connection ends after a few
    seconds of silence and the inactive picture shows; the reader comes back each time."""
    env.start_server("--listen", "unix", "--no-accept")
    r = env.run_client("--seconds", "40", "--min-inactive-frames", "2")
    t = total(r)
    check(t["inactive_frames"] >= 2 and t["stream_frames"] == 0, "pictures: %s" % t)
    check(r.stderr.count("PINH: Stream silent for 5 s, ending the connection") >= 2,
          "no silence line:\n" + r.stderr[-3000:])
    check(r.stderr.count("PINH: connected to camera (domain socket)") >= 2, "no reconnection")


def test_start_stop_cycles(env):
    """Many start/stop cycles: every cycle works; AddressSanitizer reports no leak at exit."""
    env.start_server("--listen", "unix")
    r = env.run_client("--seconds", "0.4", "--cycles", "12", "--pause-ms", "30",
                       "--check-pattern")
    c = cycles(r)
    check(len(c) == 12, "cycles: %d" % len(c))
    t = total(r)
    check(t["stream_frames"] > 0 and t["pattern_unreadable"] == 0, "pictures: %s" % t)
    check(r.stderr.count("HardwarePlugIn_DeviceStartStream") == 12, "start count")


def test_fast_stop_cycles(env):
    """Stop while the decoder is busy, many times over: once stop has returned, no callback
    reaches the client, and the client ends cleanly (AddressSanitizer or ThreadSanitizer watch
    the whole run)."""
    # Large pictures as fast as they can be sent keep the decoder busy; the pause outlasts the
    # reader's second between connections, so that every cycle stops a live connection.
    env.start_server("--listen", "unix", "--fps", "0", "--size", "1280x720", "--quiet")
    r = env.run_client("--seconds", "0.15", "--cycles", "20", "--pause-ms", "1100")
    check(len(cycles(r)) == 20, "cycles: %d" % len(cycles(r)))
    t = total(r)
    check(t["stream_frames"] > 0, "pictures: %s" % t)
    check(t["late_callbacks"] == 0, "callbacks after stop returned: %s" % t)
    check("Sanitizer" not in r.stderr, "sanitizer report:\n" + r.stderr[-4000:])


def test_file_source(env):
    """phonesim can serve a video file instead of the pattern (scaled, looped)."""
    movie = os.path.join(env.home, "clip.mp4")
    r = harness.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30",
                     "-frames:v", "20", "-pix_fmt", "yuv420p", movie])
    check(r.returncode == 0, "ffmpeg could not make the clip: " + r.stderr)
    env.start_server("--listen", "unix", "--file", movie)
    pngs = os.path.join(env.home, "png")
    r = env.run_client("--seconds", "60", "--min-stream-frames", "45", "--png-dir", pngs,
                       "--png-first")
    t = total(r)
    check(t["stream_frames"] >= 45 and t["sequence_gaps"] == 0, "pictures: %s" % t)
    check("format 'y420' 640x360" in r.stdout, "decoded format missing:\n" + r.stdout)
    snaps = [f for f in os.listdir(pngs) if "stream" in f]
    check(len(snaps) == 1 and png_size(os.path.join(pngs, snaps[0])) == (640, 360),
          "snapshots: %s" % os.listdir(pngs))


def test_slow_client(env):
    """A client that stops draining: the plug-in drops work at a full queue (logged), and dropped
    pictures take no sequence number, so the client sees no gap."""
    env.start_server("--listen", "unix")
    r = env.run_client("--seconds", "5", "--dequeue-delay-ms", "1500")
    t = total(r)
    check("PINH: Queue is full, bailing out" in r.stderr, "the queue never filled:\n" +
          r.stderr[-2000:])
    check(t["stream_frames"] >= 60, "pictures: %s" % t)
    check(t["sequence_gaps"] == 0, "sequence gaps: %s" % t)


EDGE_CASES = [
    # (phonesim options, line the plug-in must log)
    (["--close-mid-payload", "--edge-after", "15"], "PINH: Stream End 0"),
    (["--malformed-length", "short", "--edge-after", "15"], "PINH: Stream exit"),
    (["--malformed-length", "zero", "--edge-after", "15"], "PINH: Stream exit"),
    (["--malformed-length", "huge", "--edge-after", "15"], "PINH: Stream exit"),
    (["--late-slice", "--keyint", "20"], "PINH: connected to camera (domain socket)"),
    (["--slow-ms", "2"], "PINH: connected to camera (domain socket)"),
    (["--no-ps-in-keyframes", "--keyint", "10"], "PINH: connected to camera (domain socket)"),
]


def test_edge_cases(env):
    """Bad or odd servers never crash the client; after a broken connection the reader comes
    back and pictures flow again."""
    for options, line in EDGE_CASES:
        server = env.start_server("--listen", "unix", *options)
        r = env.run_client("--seconds", "4", "--check-pattern")
        env.stop_server(server)
        t = total(r)
        check(line in r.stderr, "%s: missing %r:\n%s" % (options, line, r.stderr[-3000:]))
        if "--late-slice" not in options:
            check(t["stream_frames"] > 0 and t["pattern_unreadable"] == 0,
                  "%s: pictures %s" % (options, t))
        if "--edge-after" in options:
            check(r.stderr.count("PINH: connected to camera (domain socket)") >= 2,
                  "%s: no reconnection:\n%s" % (options, r.stderr[-3000:]))


TESTS = {name[5:]: fn for name, fn in globals().items() if name.startswith("test_")}


def main():
    args = harness.parse_args(TESTS, ["--client", "--phonesim", "--plugin"], case_arg="test")
    with Env(args) as env:
        return harness.run_case(args.test, TESTS[args.test], env)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""End-to-end cases of the viewer through Debian's adb server, as on a user's machine.

Each case starts `phonesim adbd` (an Android device reached over TCP), Debian's `adb` server on
127.0.0.1:5037 with HOME in the case's scratch folder (so the keys it makes are thrown away),
`adb connect`s the two, and runs the real browser host with the real plug-in against the adb
server. The server is stopped by its PID; no other adb server is touched.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "testing", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from harness import SKIP, check  # noqa: E402
from browser_e2e import framed, png_frame, run_host  # noqa: E402

ADB_PORT = 5037
SERVICE = "video:h264"
PASSWORD = "0000"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def find_adb():
    for path in (shutil.which("adb"), "/usr/lib/android-sdk/platform-tools/adb"):
        if path and os.access(path, os.X_OK):
            return path
    return None


class World:
    """phonesim adbd, the adb server, and the two connected."""

    def __init__(self, opts, device_args, frames):
        self.opts = opts
        self.adb = opts.adb
        self.port = free_port()
        self.serial = "127.0.0.1:%d" % self.port
        self.home = os.path.join(opts.workdir, "home")
        os.makedirs(self.home, exist_ok=True)
        # The adb server and its clients see only this HOME; nothing is inherited that would make
        # them look for another server or the machine's own keys.
        self.env = harness.child_env({"HOME": self.home, "ANDROID_ADB_SERVER_PORT": str(ADB_PORT)},
                                     unset=("ANDROID_SERIAL", "ADB_VENDOR_KEYS",
                                            "ANDROID_VENDOR_KEYS", "ADB_TRACE"))
        self.frames = frames
        self.dump = os.path.join(opts.workdir, "sent.h264")
        self.device = opts.session.start(
            "phonesim adbd",
            [opts.phonesim, "adbd", "--port", str(self.port), "--size", "320x240", "--fps", "30",
             "--keyint", "10", "--frames", str(frames), "--dump", self.dump,
             "--accept-timeout-ms", "60000"] + device_args,
            cwd=opts.workdir, stdin=False)
        self.device.expect_text("listening on 127.0.0.1:%d" % self.port, timeout=60)
        # The lock of port 5037 holds only within one CTest run; another server there would
        # answer in place of ours.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            check(s.connect_ex(("127.0.0.1", ADB_PORT)) != 0,
                  "something else listens on 127.0.0.1:%d" % ADB_PORT)
        self.server = opts.session.start(
            "adb server", [self.adb, "-P", str(ADB_PORT), "nodaemon", "server"],
            cwd=opts.workdir, env=self.env, stdin=False)
        harness.wait_for_port("127.0.0.1", ADB_PORT, timeout=30, proc=self.server)
        time.sleep(0.2)
        check(self.server.running(), "the adb server ended at once", self.server.stderr()[-3000:])
        out = self.adb_cmd("connect", self.serial)
        check(("connected to " + self.serial) in out.stdout, "adb connect failed",
              out.stdout + out.stderr)
        self.wait_device()

    def adb_cmd(self, *args, timeout=30):
        # A client that finds no server starts one of its own, which nothing would stop.
        check(self.server.running(), "the adb server ended", self.server.stderr()[-3000:])
        return harness.run([self.adb, "-P", str(ADB_PORT)] + list(args), timeout=timeout,
                           env=self.env, cwd=self.opts.workdir)

    def wait_device(self):
        deadline = time.time() + 20
        out = None
        while time.time() < deadline:
            out = self.adb_cmd("devices")
            if any(l.split() == [self.serial, "device"] for l in out.stdout.splitlines()):
                return
            time.sleep(0.1)
        raise harness.Failure("adb devices never listed %s as a device:\n%s" %
                              (self.serial, out.stdout if out else ""))

    def host_command(self):
        return framed("host:transport:" + self.serial)

    def stop(self):
        """Stops the adb server by its PID, then lets phonesim end; returns phonesim's lines."""
        status = self.server.stop()
        # The keys the server made go with it.
        shutil.rmtree(self.home, ignore_errors=True)
        lines = self.device.end(timeout=15)
        # A server stopped by SIGTERM ends with that signal or 0; anything else is a fault.
        check(status in (0, -signal.SIGTERM), "adb server ended with %s" % status,
              self.server.stderr()[-3000:])
        report = self.device.sanitizer_report()
        check(not report, "phonesim adbd reported a sanitizer fault", report[-3000:])
        return lines


def decode_last_frame(path, size, out_png):
    """FFmpeg's own picture of the last access unit in `path`, as a PNG."""
    r = harness.run(["ffmpeg", "-v", "error", "-y", "-f", "h264", "-i", path,
                     "-vf", "select=eq(n\\,%d)" % (size - 1), "-vsync", "0",
                     "-frames:v", "1", out_png])
    check(r.returncode == 0 and os.path.exists(out_png), "ffmpeg cannot decode " + path, r.stderr)


def rgb(path):
    """The picture in `path` as packed RGB bytes, read by FFmpeg."""
    p = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt",
                        "rgb24", "-"], capture_output=True, timeout=60)
    check(p.returncode == 0, "ffmpeg cannot read " + path, p.stderr.decode(errors="replace"))
    return p.stdout


def viewer_args(opts, host_command, client=SERVICE, extra=()):
    return (["--size", "320x240", "--decoder", "software", "--connect", host_command,
             framed(client), framed(PASSWORD)] + list(extra))


def wrte_tally(lines, frames):
    """(WRTE messages, largest payload) of the stream that sent `frames` frames."""
    for l in lines:
        m = re.search(r"closed: sent %d frames, \d+ bytes \((\d+) WRTE messages of at most "
                      r"(\d+) bytes\)" % frames, l)
        if m:
            return int(m.group(1)), int(m.group(2))
    raise harness.Failure("phonesim did not send every frame:\n" + "\n".join(lines))


def stream_through_adb(opts, device_args, frames, expect_line):
    """Every frame through adb, the last one compared with FFmpeg's decode of what was sent."""
    world = World(opts, device_args, frames)
    try:
        run = run_host(viewer_args(opts, world.host_command(), extra=[
            "--snapshot-dir", opts.workdir, "--snapshot-at-exit", "--idle-exit-ms", "3000"]), opts)
    finally:
        lines = world.stop()
    text = "\n".join(lines)
    check(any(expect_line in l for l in lines), "phonesim did not say %r" % expect_line, text)
    writes, largest = wrte_tally(lines, frames)
    check(run.messages == ["decoder-ready"], "page messages %r" % run.messages, run.text())
    check(run.errors[:8] == ["Connecting", "Connect Done 0",
                             "Host Command Write%d" % len(world.host_command()), "Read Host Ok 4",
                             "Read Host Ok Result OKAY",
                             "Client Command Write%d" % len(framed(SERVICE)), "Read Client Ok 4",
                             "Read Client Ok Result OKAY"],
          "the handshake through adb went otherwise", run.text())
    check(run.summary["decoded"] == frames,
          "decoded %d of %d pictures" % (run.summary["decoded"], frames), run.text())
    check(run.summary["painted"] + run.summary["dropped"] == frames,
          "every picture is either painted or dropped", run.text())
    check("Read Failed 0" in run.errors, "the stream did not end at the end", run.text())
    exit_png = os.path.join(opts.workdir, "exit.png")
    size, number = png_frame(opts, exit_png)
    check(size == "320x240" and number == frames - 1,
          "exit snapshot %s shows frame %d, not %d" % (size, number, frames - 1))
    reference = os.path.join(opts.workdir, "ffmpeg-last.png")
    decode_last_frame(world.dump, frames, reference)
    shown, expected = rgb(exit_png), rgb(reference)
    check(len(shown) == len(expected) == 320 * 240 * 3, "picture sizes differ")
    diff = max(abs(a - b) for a, b in zip(shown, expected))
    check(diff == 0, "the last picture differs from FFmpeg's decode by up to %d" % diff)
    return writes, largest


def case_stream(opts):
    writes, _ = stream_through_adb(opts, [], 30, "payloads of at most 1048576 bytes")
    check(writes == 30, "%d WRTE messages for 30 packets" % writes)


def case_max_payload_4096(opts):
    # Key frames of the pattern are larger than 4096 bytes, so packets cross WRTE boundaries.
    writes, largest = stream_through_adb(opts, ["--max-payload", "4096", "--bitrate", "2000"], 30,
                                         "payloads of at most 4096 bytes")
    check(largest == 4096 and writes > 30,
          "%d WRTE messages of at most %d bytes for 30 packets" % (writes, largest))


def case_old_version(opts):
    stream_through_adb(opts, ["--version", "0x01000000"], 20, "using version 0x01000000")


def refusal_case(opts, device_args, first_host_command, first_client, device_line):
    """A connect that adb refuses, then a second connect on the same page that plays."""
    world = World(opts, ["--service", SERVICE] + device_args, 15)
    script = os.path.join(opts.workdir, "page.txt")
    with open(script, "w") as f:
        f.write('"software"\n')
        f.write('{"type": "connectH264", "hostCommand": "%s", "clientCommand": "%s", '
                '"password": "%s"}\n' % (first_host_command(world), framed(first_client),
                                         framed(PASSWORD)))
        f.write('{"$wait": 1500}\n')
        f.write('{"type": "connectH264", "hostCommand": "%s", "clientCommand": "%s", '
                '"password": "%s"}\n' % (world.host_command(), framed(SERVICE), framed(PASSWORD)))
    try:
        run = run_host(["--size", "320x240", "--script", script, "--snapshot-dir",
                        opts.workdir, "--snapshot-at-exit", "--idle-exit-ms", "3000"], opts)
    finally:
        lines = world.stop()
    text = "\n".join(lines)
    if device_line:
        check(any(device_line in l for l in lines), "phonesim did not say %r" % device_line, text)
    check(run.messages == ["decoder-ready", "h264-connect-failed"],
          "page messages %r" % run.messages, run.text())
    check(run.errors.count("Server Refused: the stream is closed") == 1,
          "the refusal was not logged once", run.text())
    check(run.errors.count("Connecting") == 2, "the page did not connect twice", run.text())
    check(run.summary["decoded"] == 15, "the second connect decoded %d of 15"
          % run.summary["decoded"], run.text())
    _, number = png_frame(opts, os.path.join(opts.workdir, "exit.png"))
    check(number == 14, "exit snapshot shows frame %d, not 14" % number)
    return run


def case_refused_service(opts):
    run = refusal_case(opts, [], lambda w: w.host_command(), "video:nothing",
                       'refused service "video:nothing": no such service')
    check("Read Client Ok Result FAIL" in run.errors, "adb did not answer FAIL", run.text())


def case_missing_device(opts):
    run = refusal_case(opts, [], lambda w: framed("host:transport:127.0.0.1:1"), SERVICE, None)
    check("Read Host Ok Result FAIL" in run.errors, "adb did not answer FAIL", run.text())


CASES = {
    "stream": case_stream,
    "max-payload-4096": case_max_payload_4096,
    "old-version": case_old_version,
    "refused-service": case_refused_service,
    "missing-device": case_missing_device,
}


def main():
    opts = harness.parse_args(CASES, ["--browser", "--phonesim", "--tool", "--workdir"])
    opts.adb = find_adb()
    if not opts.adb:
        print("adb is not installed (scripts/install-deps.sh installs it); skipping")
        return SKIP
    with harness.Session(workdir=opts.workdir) as opts.session:
        return harness.run_case(opts.case, CASES[opts.case], opts)


if __name__ == "__main__":
    sys.exit(main())

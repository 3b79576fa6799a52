#!/usr/bin/env python3
"""End-to-end cases of the browser host with the framesink plug-in and `phonesim stream`.

Each case starts the real stream server (or none), runs the real host with the real plug-in,
and checks what the host printed and the PNG snapshots it wrote.
"""
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testing", "e2e"))
import harness  # noqa: E402
from harness import SKIP, check  # noqa: E402

HOST_COMMAND = "host:transport-any"
CLIENT_COMMAND = "video:h264"


def framed(text):
    """A handshake string as the stream server expects it: 4 hex digits of length, then text."""
    return "%04x%s" % (len(text.encode()), text)


class Server:
    """phonesim stream, listening on 127.0.0.1:5037."""

    def __init__(self, opts, args):
        self.proc = opts.session.start("phonesim", [opts.phonesim, "stream"] + args,
                                       cwd=opts.workdir, stdin=False)
        try:
            self.proc.expect_text("listening on 127.0.0.1:5037", timeout=60)
        except harness.Failure:
            lines = self.stop()
            raise harness.Failure("stream server did not start:\n" + "\n".join(lines) +
                                  self.proc.stderr())

    def stop(self):
        """Waits for the server to end after its frames (or kills it) and returns its lines."""
        return self.proc.end(timeout=15)


class HostRun:
    def __init__(self, stdout, stderr, status, max_rss_kb):
        self.stdout = stdout.splitlines()
        self.stderr = stderr
        self.status = status
        self.max_rss_kb = max_rss_kb
        self.messages = [l[len("message: "):] for l in self.stdout if l.startswith("message: ")]
        self.errors = [l[len("console error: "):] for l in self.stdout
                       if l.startswith("console error: ")]
        self.summary = None
        for l in self.stdout:
            if l.startswith("summary-json: "):
                self.summary = json.loads(l[len("summary-json: "):])

    def text(self):
        return "\n".join(self.stdout) + "\n--- stderr ---\n" + self.stderr[-4000:]


def run_host(args, opts, extra_env=None, prefix=()):
    status, stdout, stderr, max_rss_kb = harness.run_measured(
        list(prefix) + [opts.browser, "--timeout-ms", "90000"] + args,
        os.path.join(opts.workdir, "host.out"), os.path.join(opts.workdir, "host.err"),
        env=harness.child_env(extra_env), cwd=opts.workdir)
    run = HostRun(stdout, stderr, status, max_rss_kb)
    check(run.status == 0, "host ended with status %d" % run.status, run.text())
    check(run.summary is not None, "host printed no summary", run.text())
    return run


def png_frame(opts, path):
    check(os.path.exists(path), "no snapshot " + path)
    out = harness.run([opts.tool, "png-frame", path], timeout=60)
    check(out.returncode == 0, "cannot read " + path, out.stderr)
    size, _, number = out.stdout.split()
    return size, int(number)


def connect_args(password="0000"):
    return ["--connect", framed(HOST_COMMAND), framed(CLIENT_COMMAND), framed(password)]


def stream_case(opts, server_args, frames):
    """Streams `frames` pictures and checks that they were decoded and painted readably."""
    server = Server(opts, ["--size", "320x240", "--fps", "30", "--keyint", "10",
                           "--frames", str(frames)] + server_args)
    try:
        run = run_host(["--size", "320x240", "--decoder", "software"] + connect_args() +
                       ["--snapshot-dir", opts.workdir, "--snapshot-at", "5",
                        "--snapshot-at-exit", "--idle-exit-ms", "3000"], opts)
    finally:
        lines = server.stop()
    check(any("sent %d frames" % frames in l for l in lines), "server did not send everything",
          "\n".join(lines))
    check(run.messages == ["decoder-ready"], "unexpected page messages %r" % run.messages,
          run.text())
    ready_at = run.stdout.index("message: decoder-ready")
    first_snapshot = next(i for i, l in enumerate(run.stdout) if l.startswith("snapshot: "))
    check(ready_at < first_snapshot, "a picture was painted before decoder-ready", run.text())
    check(run.summary["decoded"] == frames,
          "decoded %d of %d pictures" % (run.summary["decoded"], frames), run.text())
    check(run.summary["painted"] >= 1, "nothing painted", run.text())
    check(run.summary["painted"] + run.summary["dropped"] == frames,
          "every picture is either painted or dropped", run.text())
    size, number = png_frame(opts, os.path.join(opts.workdir, "frame-000005.png"))
    check(size == "320x240", "snapshot size " + size)
    # The fifth swap shows the fifth picture or, if pictures were dropped, a later one.
    check(4 <= number < frames, "frame number %d in the fifth swap's snapshot" % number)
    size, number = png_frame(opts, os.path.join(opts.workdir, "exit.png"))
    # Newest-picture-wins never drops the last picture: the screen ends on the last frame.
    check(number == frames - 1, "exit snapshot shows frame %d, not %d" % (number, frames - 1))
    check("Read Failed 0" in run.errors, "the reader did not end at the end of the stream",
          run.text())
    return run


def case_stream(opts):
    stream_case(opts, [], 30)


def case_split_1_byte(opts):
    run = stream_case(opts, ["--split", "1", "--split-delay-us", "50"], 12)
    # Whole packets would take about two reads each; pieces of one byte take far more.
    check(run.summary["reads"] > 10 * 12, "only %d socket reads" % run.summary["reads"])


def case_no_server(opts):
    run = run_host(["--size", "320x240", "--decoder", "software"] + connect_args() +
                   ["--idle-exit-ms", "1000"], opts)
    check(run.messages == ["decoder-ready", "h264-connect-failed"],
          "page messages %r" % run.messages, run.text())
    check("Connect Failed -102" in run.errors, "no connect failure line", run.text())
    check(run.summary["bytes_read"] == 0 and run.summary["decoded"] == 0, "data without a server")


def case_close_mid_packet(opts):
    server = Server(opts, ["--size", "320x240", "--fps", "30", "--keyint", "10",
                           "--frames", "10", "--close-mid-packet", "5"])
    try:
        run = run_host(["--size", "320x240", "--decoder", "software"] + connect_args() +
                       ["--idle-exit-ms", "3000"], opts)
    finally:
        lines = server.stop()
    check(any("closed in the middle of packet 5" in l for l in lines), "server did not cut",
          "\n".join(lines))
    check(run.messages == ["decoder-ready"], "page messages %r" % run.messages, run.text())
    check(run.summary["decoded"] == 5, "decoded %d, not the 5 whole packets"
          % run.summary["decoded"], run.text())
    check(run.errors[-1] == "Read Failed 0", "the reader did not end with its line", run.text())


def malformed_case(opts, value, rss_limit_mb):
    server = Server(opts, ["--size", "320x240", "--fps", "30", "--keyint", "10",
                           "--frames", "10", "--bad-length-at", "3",
                           "--bad-length-value", str(value), "--hold-ms", "3000"])
    # Under ASan any allocation above 256 MB aborts the host, so a length-sized buffer would fail
    # the case loudly; without ASan the peak RSS below still shows it.
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = {"ASAN_OPTIONS": (asan + ":" if asan else "") +
           "max_allocation_size_mb=256:allocator_may_return_null=0"}
    try:
        run = run_host(["--size", "320x240", "--decoder", "software"] + connect_args() +
                       ["--idle-exit-ms", "1000"], opts, env)
    finally:
        lines = server.stop()
    check(any("sent a malformed length %d" % value in l for l in lines), "server did not send it",
          "\n".join(lines))
    check(run.messages == ["decoder-ready"], "page messages %r" % run.messages, run.text())
    check(run.summary["decoded"] == 3, "decoded %d, not 3" % run.summary["decoded"], run.text())
    check(any(e.startswith("Bad Packet Length %d" % value) for e in run.errors),
          "no line about the malformed length", run.text())
    check(run.max_rss_kb < rss_limit_mb * 1024,
          "host peaked at %d MB" % (run.max_rss_kb // 1024))


def case_malformed_length_large(opts):
    malformed_case(opts, 2147483647, 1024)


def case_malformed_length_small(opts):
    malformed_case(opts, 7, 1024)


def case_malformed_length_negative(opts):
    malformed_case(opts, -5, 1024)


def case_page_frames(opts):
    h264 = os.path.join(opts.workdir, "pattern.h264")
    out = harness.run([opts.tool, "encode", h264, "320", "240", "20", "10"])
    check(out.returncode == 0, "cannot encode the frame file", out.stderr)
    run = run_host(["--size", "320x240", "--decoder", "software", "--frames-file", h264,
                    "--frames-fps", "30", "--snapshot-dir", opts.workdir, "--snapshot-at-exit",
                    "--idle-exit-ms", "1000"], opts)
    check(run.messages == ["decoder-ready"], "page messages %r" % run.messages, run.text())
    check(not any(e.startswith("Connecting") for e in run.errors), "a stream was opened")
    check(run.summary["bytes_read"] == 0, "socket bytes without a stream")
    # A frame that finds the decoder busy waits in the plug-in's queue, and a sync frame (every
    # tenth) arriving behind waiting frames drops them so the picture catches up; on a slow or busy
    # machine that happens at frame 10. The line counts the sync frame, which is kept. Every frame
    # is either decoded or dropped there, none lost otherwise.
    dropped = sum(int(l.rsplit(" ", 1)[1]) - 1 for l in run.stdout
                  if l.startswith("console log: sync frame received, purging samples: "))
    check(run.summary["decoded"] + dropped == 20, "decoded %d and dropped %d of 20" %
          (run.summary["decoded"], dropped), run.text())
    _, number = png_frame(opts, os.path.join(opts.workdir, "exit.png"))
    check(number == 19, "exit snapshot shows frame %d, not 19" % number)


def case_file_video(opts):
    """The server's video from a file: decoded with libavformat, re-encoded, streamed."""
    source = os.path.join(opts.workdir, "source.h264")
    out = harness.run([opts.tool, "encode", source, "320", "240", "15", "5"])
    check(out.returncode == 0, "cannot encode the source file", out.stderr)
    server = Server(opts, ["--size", "320x240", "--fps", "30", "--keyint", "10",
                           "--file", source, "--frames", "15"])
    try:
        run = run_host(["--size", "320x240", "--decoder", "software"] + connect_args() +
                       ["--snapshot-dir", opts.workdir, "--snapshot-at-exit",
                        "--idle-exit-ms", "3000"], opts)
    finally:
        lines = server.stop()
    check(any("sent 15 frames" in l for l in lines), "server did not send the file",
          "\n".join(lines))
    check(run.summary["decoded"] == 15, "decoded %d of 15" % run.summary["decoded"], run.text())
    # The file holds the pattern, so its own frame numbers come through both encodings.
    _, number = png_frame(opts, os.path.join(opts.workdir, "exit.png"))
    check(number == 14, "exit snapshot shows frame %d, not 14" % number)


def case_decoder_choices(opts):
    """Hardware-only decoding is not offered here; every other choice gets FFmpeg."""
    table = [("hardware", ["decoder-error--12"]), ("software", ["decoder-ready"]),
             ("Software", ["decoder-ready"]), ("anything", ["decoder-ready"])]
    for choice, expected in table:
        run = run_host(["--size", "160x120", "--decoder", choice, "--idle-exit-ms", "500"], opts)
        check(run.messages == expected, "%r gave %r, not %r" % (choice, run.messages, expected),
              run.text())


def case_late_decoder(opts):
    """The decoder is chosen while the stream runs: the packets before it, the key frame among
    them, are gone, so the first ones it gets cannot be decoded. The view recovers at the next
    key frame instead of failing for good."""
    server = Server(opts, ["--size", "320x240", "--fps", "30", "--keyint", "10",
                           "--frames", "60"])
    try:
        run = run_host(["--size", "320x240"] + connect_args() +
                       ["--wait", "500", "--decoder", "software", "--snapshot-dir", opts.workdir,
                        "--snapshot-at-exit", "--idle-exit-ms", "3000"], opts)
    finally:
        server.stop()
    check(run.messages == ["decoder-ready"], "page messages %r" % run.messages, run.text())
    check("Frame ignored: no decoder" in run.errors, "no packet came before the decoder",
          run.text())
    check(run.summary["skipped"] >= 1, "no access unit was skipped", run.text())
    # Everything from the first key frame after the choice on is decoded.
    check(run.summary["decoded"] >= 30, "decoded only %d" % run.summary["decoded"], run.text())
    check(run.summary["painted"] >= 1, "nothing painted", run.text())
    _, number = png_frame(opts, os.path.join(opts.workdir, "exit.png"))
    check(number == 59, "exit snapshot shows frame %d, not 59" % number)


def case_window(opts):
    xvfb_run = shutil.which("xvfb-run")
    if not xvfb_run:
        print("xvfb-run is not installed; skipping")
        return SKIP
    server = Server(opts, ["--size", "320x240", "--fps", "30", "--keyint", "10",
                           "--frames", "20"])
    try:
        run_args = ["--size", "320x240", "--window", "--decoder", "software"] + connect_args() + [
            "--snapshot-dir", opts.workdir, "--snapshot-at-exit", "--idle-exit-ms", "3000"]
        run = run_host(run_args, opts, prefix=(xvfb_run, "-a", "-s", "-screen 0 640x480x24"))
    finally:
        server.stop()
    check(any("in an X11 window" in l for l in run.stdout), "no window was opened", run.text())
    check(run.summary["decoded"] == 20, "decoded %d of 20" % run.summary["decoded"], run.text())
    _, number = png_frame(opts, os.path.join(opts.workdir, "exit.png"))
    check(number == 19, "exit snapshot shows frame %d, not 19" % number)


CASES = {
    "stream": case_stream,
    "split-1-byte": case_split_1_byte,
    "no-server": case_no_server,
    "close-mid-packet": case_close_mid_packet,
    "malformed-length-large": case_malformed_length_large,
    "malformed-length-small": case_malformed_length_small,
    "malformed-length-negative": case_malformed_length_negative,
    "page-frames": case_page_frames,
    "file-video": case_file_video,
    "decoder-choices": case_decoder_choices,
    "late-decoder": case_late_decoder,
    "window": case_window,
}


def main():
    opts = harness.parse_args(CASES, ["--browser", "--phonesim", "--tool", "--workdir"])
    with harness.Session(workdir=opts.workdir) as opts.session:
        return harness.run_case(opts.case, CASES[opts.case], opts)


if __name__ == "__main__":
    sys.exit(main())

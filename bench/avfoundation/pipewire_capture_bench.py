#!/usr/bin/env python3
"""The whole PipeWire capture path against x264 alone on the same pictures, in one run.

For each size and pixel format, a private PipeWire session (pipewire, wireplumber, a session
bus) runs tolmer-pattern-node at 30 pictures per second and the real camtap captures it as
"h264" for a few seconds. It reports camtap's CPU time per picture written (everything: PipeWire
client, conversion, encoding, the sample stream with its fsync), the pictures dropped, and as the
reference the CPU time per picture of x264 alone with the capture's settings on the same pattern
pictures (avfoundation_bench_pipewire_capture, BM_X264Alone), and of the same encoder fed at 30
pictures a second as the capture feeds it (BM_X264Paced: its threads sleep and wake for every
picture). Use a build without sanitizers.

The references encode the same I420 pictures whatever the capture's format, so after the table
each size gets a second view: every capture against the median of that size's references, which
a drift of the machine's speed during one row moves far less than the row's own reference.

usage: pipewire_capture_bench.py --bin DIR [--seconds S] [--sizes 640x480,1280x720,1920x1080]
                                 [--formats all|i420,bgrx,...] [--perf PREFIX]
The formats are every raw format the capture backend accepts (all, the default), or a list.
With --perf, `perf record -g` samples camtap over the measured span of each capture into
PREFIX-<size>-<format>.data.
"""
import argparse
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "testing", "e2e"))
import harness  # noqa: E402


# Every raw format the PipeWire capture backend takes, as tolmer-pattern-node names them.
ALL_FORMATS = ["i420", "yv12", "nv12", "nv21", "yuy2", "uyvy", "yvyu", "rgbx", "bgrx", "xrgb",
               "xbgr", "rgba", "bgra", "argb", "abgr", "rgb", "bgr", "gray8"]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pictures_after(path, offset):
    """Video sample records of a "h264" capture file that begin at or after `offset`."""
    with open(path, "rb") as f:
        data = f.read()
    at, count = 0, 0
    while at + 24 <= len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        payload = data[at + 24:at + 28]
        # Parameter-set records carry a start code; sample records begin with a NAL length.
        if at >= offset and payload != b"\0\0\0\1":
            count += 1
        at += 4 + length
    return count


def x264_reference(bench, name, width, height, folder):
    """CPU milliseconds per picture of x264 alone at this size: BM_X264Alone (back to back) or
    BM_X264Paced (30 pictures a second, as the camera delivers them)."""
    out = os.path.join(folder, "%s-%dx%d.json" % (name, width, height))
    args = [bench, "--benchmark_filter=^%s/%d/%d/" % (name, width, height),
            "--benchmark_out_format=json", "--benchmark_out=" + out]
    if name == "BM_X264Alone":
        args.append("--benchmark_min_time=1")
    r = harness.run(args, timeout=600)
    if r.returncode != 0:
        raise RuntimeError("x264 reference failed: " + r.stderr)
    with open(out) as f:
        run = json.load(f)["benchmarks"][0]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[run["time_unit"]]
    return run["cpu_time"] * scale


def capture(bindir, width, height, fmt, seconds, perf=None):
    """(pictures written, dropped, camtap CPU seconds while capturing)."""
    with harness.Session(prefix="pipewire-capture-bench-") as s:
        pw = harness.PipeWire(s).start()
        s.start("pattern", [os.path.join(bindir, "tolmer-pattern-node"), "--name", "bench-camera",
                            "--size", "%dx%d" % (width, height), "--format", fmt, "--fps", "30"],
                env=pw.env(), stdin=False)
        pw.wait_node("bench-camera")
        camtap = s.start("camtap", [os.path.join(bindir, "camtap")], env=pw.env())
        out = s.path("capture.bin")
        camtap.send_json({"type": "list"})
        camtap.expect_text('"bench-camera"')
        camtap.send_json({"type": "capture", "capture": "h264", "filename": out,
                          "id": "bench-camera"})
        # Measured once the stream runs (the first records are there).
        deadline = time.time() + harness.WAIT
        while not os.path.exists(out) or os.path.getsize(out) < 50000:
            if time.time() > deadline:
                raise RuntimeError("no capture: " + camtap.stderr())
            time.sleep(0.05)
        size0 = os.path.getsize(out)
        cpu0 = cpu_seconds(camtap.pid)
        if perf:
            harness.run(["perf", "record", "-q", "-g", "-o", perf, "-p", str(camtap.pid), "--",
                         "sleep", str(seconds)], timeout=seconds + 60)
        else:
            time.sleep(seconds)
        cpu1 = cpu_seconds(camtap.pid)
        camtap.send_json({"type": "quit"})
        camtap.finish()
        r = harness.run([os.path.join(bindir, "camtap-reader"), "h264", out])
        report = json.loads(r.stdout)
        written = pictures_after(out, size0)
        pw.stop()
        return written, report["dropped"], cpu1 - cpu0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--seconds", type=float, default=6)
    parser.add_argument("--sizes", default="640x480,1280x720,1920x1080")
    parser.add_argument("--formats", default="all")
    parser.add_argument("--perf")
    args = parser.parse_args()
    formats = ALL_FORMATS if args.formats == "all" else args.formats.split(",")
    bench = os.path.join(args.bin, "avfoundation_bench_pipewire_capture")
    print("load average at the start: %.2f" % os.getloadavg()[0])
    print("%-10s %-6s %9s %8s %14s %12s %7s %12s %7s" % (
        "size", "format", "pictures", "dropped", "camtap ms/pic", "x264 ms/pic", "ratio",
        "paced ms/pic", "ratio"))
    folder = harness.Session(prefix="pipewire-capture-bench-x264-")
    rows = []
    for size in args.sizes.split(","):
        width, height = (int(v) for v in size.split("x"))
        for fmt in formats:
            # The references right before each capture: on a shared machine the CPU time of the
            # same work drifts by tens of percent within minutes.
            reference = x264_reference(bench, "BM_X264Alone", width, height, folder.dir)
            paced = x264_reference(bench, "BM_X264Paced", width, height, folder.dir)
            perf = "%s-%s-%s.data" % (args.perf, size, fmt) if args.perf else None
            pictures, dropped, cpu = capture(args.bin, width, height, fmt, args.seconds, perf)
            per_picture = 1e3 * cpu / max(pictures, 1)
            print("%-10s %-6s %9d %8d %14.3f %12.3f %7.2f %12.3f %7.2f" % (
                size, fmt, pictures, dropped, per_picture, reference, per_picture / reference,
                paced, per_picture / paced))
            sys.stdout.flush()
            rows.append((size, fmt, per_picture, reference, paced))
    folder.close()
    print("\nagainst the median reference of each size:")
    for size in args.sizes.split(","):
        mine = [r for r in rows if r[0] == size]
        alone = statistics.median(r[3] for r in mine)
        paced = statistics.median(r[4] for r in mine)
        ratios = " ".join("%s %.2f/%.2f" % (r[1], r[2] / alone, r[2] / paced) for r in mine)
        print("%-10s x264 alone %.3f ms, paced %.3f ms; camtap/alone and camtap/paced: %s" % (
            size, alone, paced, ratios))
    print("load average at the end: %.2f" % os.getloadavg()[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""pipewire_camera against camera_client on the same stream, in one run.

For each picture size, phonesim camera serves the same pre-encoded stream (host-clock stamps) to
  - camera_client: the plug-in's own client, dequeuing the sample buffers (the reference), and
  - pipewire_camera: the same plug-in, each picture copied into a PipeWire buffer that a real
    reader (GStreamer's pipewiresrc into fakesink) takes, in a private PipeWire session.
Paced at 60 pictures per second it reports latency from the camera socket (the packet's stamp)
to the client's enqueue callback, and to the queued PipeWire buffer; unpaced (pictures sent as
fast as the socket takes them, 600 of them) it reports pictures per second of elapsed time and per
second of the program's CPU time, and the ratio to camera_client. CPU time is counted from the
start of the plug-in's stream (camera_client's first cycle; pipewire_camera's first reader) to
the program's end, so that loading and connecting, which do not grow with the pictures, weigh on
neither. The reader asks for the phone's own size and I420, which the node then copies as it is.
Use a build without sanitizers.

CPU time per picture on a shared virtual machine swings by a third from one run to the next, so
each case runs --repeat times, the two programs alternating, and the table gives medians: of each
program's figures, and of the ratios of the pairs run back to back.

usage: bench_pipewire_camera.py --bin DIR --plugin PATH [--seconds S] [--sizes 1280x720,...]
                                [--repeat N]
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "testing", "e2e"))
import harness  # noqa: E402


def wait_line(path, pattern, timeout, p=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(path) as f:
            m = re.search(pattern, f.read(), re.M)
        if m:
            return m
        if p is not None and p.poll() is not None:
            break
        time.sleep(0.05)
    with open(path) as f:
        raise RuntimeError("no %r in %s:\n%s" % (pattern, path, f.read()[-3000:]))


def cpu_seconds(p):
    """Waits for a child and returns the CPU time it used."""
    _, _, usage = os.wait4(p.pid, 0)
    p.returncode = 0
    return usage.ru_utime + usage.ru_stime


def cpu_so_far(p):
    """CPU time a running child has used until now, from /proc."""
    with open("/proc/%d/stat" % p.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Bench:
    def __init__(self, args, session, pipewire):
        self.args = args
        self.session = session
        self.env = pipewire.env()
        self.count = 0

    def log(self, name):
        self.count += 1
        return self.session.path("%02d-%s.log" % (self.count, name))

    def phone(self, size, fps, pictures):
        path = self.log("phonesim")
        p = subprocess.Popen([os.path.join(self.args.bin, "phonesim-camera"), "--size", size,
                              "--fps", str(fps), "--stamp", "host", "--preencode",
                              str(pictures), "--frames", str(pictures), "--hold"],
                             env=self.env, stdout=open(path, "w"),
                             stderr=subprocess.STDOUT)
        wait_line(path, "listening on", 300, p)
        return p

    def pictures(self, fps, seconds):
        # One connection for the whole run: paced, more pictures than the run takes; unpaced, a
        # fixed number sent as fast as the socket takes them (the connection stays open after).
        return int(seconds * 60) + 600 if fps else 600

    def stop(self, p):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=30)

    def camera_client(self, size, fps, seconds):
        path = self.log("camera_client")
        client = subprocess.Popen([os.path.join(self.args.bin, "camera_client"), "--plugin",
                                   self.args.plugin, "--seconds", str(seconds), "--latency"],
                                  env=self.env, stdout=open(path, "w"),
                                  stderr=subprocess.DEVNULL)
        wait_line(path, r"^cycle 1: started", 60, client)
        before = cpu_so_far(client)
        cpu = cpu_seconds(client) - before
        stats = json.loads(wait_line(path, r"^cycle 1: stopped \(0\) (.*)$", 5).group(1))
        return {"fps": stats["fps"], "pictures": stats["stream_frames"], "cpu": cpu,
                "p50": stats["latency_p50_ms"], "p99": stats["latency_p99_ms"]}

    def pipewire_camera(self, size, fps, seconds):
        path = self.log("pipewire_camera")
        camera = subprocess.Popen([os.path.join(self.args.bin, "pipewire_camera"), "--plugin",
                                   self.args.plugin, "--latency", "--grace-ms", "0"],
                                  env=self.env, stdout=open(path, "w"),
                                  stderr=subprocess.DEVNULL)
        wait_line(path, "offering", 60, camera)
        width, height = size.split("x")
        reader = subprocess.Popen(["gst-launch-1.0", "-q", "pipewiresrc",
                                   "target-object=Tolmer Screen Capture", "!",
                                   "video/x-raw,format=I420,width=%s,height=%s" % (width, height),
                                   "!", "fakesink", "sync=false"], env=self.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_line(path, "reader streaming: starting", 60, camera)
        before = cpu_so_far(camera)
        time.sleep(seconds)
        reader.send_signal(signal.SIGINT)
        reader_cpu = cpu_seconds(reader)
        wait_line(path, "stopping the plug-in's stream", 30, camera)
        camera.send_signal(signal.SIGTERM)
        cpu = cpu_seconds(camera) - before
        total = json.loads(wait_line(path, r"^total (.*)$", 5).group(1))
        return {"fps": total["fps"], "pictures": total["published_stream"], "cpu": cpu,
                "reader_cpu": reader_cpu, "p50": total["latency_p50_ms"],
                "p99": total["latency_p99_ms"], "no_buffer": total["dropped_no_buffer"]}


def median_run(runs):
    """The median of each figure over repeated runs of one program."""
    out = {}
    for key in runs[0]:
        out[key] = statistics.median(r[key] for r in runs)
    out["per_cpu"] = statistics.median(r["pictures"] / r["cpu"] for r in runs if r["cpu"] > 0)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--sizes", default="1280x720,1920x1080")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    with harness.Session(prefix="pipewire-camera-bench-") as session:
        pipewire = harness.PipeWire(session).start()
        bench = Bench(args, session, pipewire)
        rows = []
        for size in args.sizes.split(","):
            for fps in (60, 0):
                # One phone for the case: it encodes its pictures once and serves each
                # connection (one per program run) the same stream from the start.
                phone = bench.phone(size, fps, bench.pictures(fps, args.seconds))
                refs, pws = [], []
                for _ in range(max(1, args.repeat)):
                    refs.append(bench.camera_client(size, fps, args.seconds))
                    pws.append(bench.pipewire_camera(size, fps, args.seconds))
                bench.stop(phone)
                rows.append((size, fps, refs, pws))
        pipewire.stop()
    print("medians of %d runs each, the programs alternating" % max(1, args.repeat))
    print("%-10s %-8s %-34s %8s %8s %9s %8s %8s" % ("size", "pacing", "path", "pictures",
                                                     "pic/s", "pic/cpu-s", "p50 ms", "p99 ms"))
    for size, fps, refs, pws in rows:
        ref, pw = median_run(refs), median_run(pws)
        pacing = "60/s" if fps else "unpaced"
        for name, r in (("camera_client (reference)", ref),
                        ("pipewire_camera -> pipewiresrc", pw)):
            latency = ("%8.2f %8.2f" % (r["p50"], r["p99"])) if fps else "%8s %8s" % ("-", "-")
            print("%-10s %-8s %-34s %8d %8.1f %9.1f %s" % (size, pacing, name, r["pictures"],
                                                            r["fps"], r["per_cpu"], latency))
        pairs = list(zip(refs, pws))
        ratio = statistics.median(p["fps"] / r["fps"] if r["fps"] else 0 for r, p in pairs)
        cpu_ratios = [(p["pictures"] / p["cpu"]) / (r["pictures"] / r["cpu"])
                      for r, p in pairs if r["cpu"] > 0 and p["cpu"] > 0 and r["pictures"]]
        cpu_ratio = statistics.median(cpu_ratios) if cpu_ratios else 0
        print("%-10s %-8s %-34s %8s %8.2f %9.2f %s" % (
            "", "", "ratio pipewire_camera/camera_client", "", ratio, cpu_ratio,
            ("%+8.2f %+8.2f" % (pw["p50"] - ref["p50"], pw["p99"] - ref["p99"])) if fps else ""))
        print("%-10s %-8s the pairs' pic/cpu-s ratios: %s" % (
            "", "", " ".join("%.2f" % r for r in cpu_ratios)))
        print("%-10s %-8s pipewire_camera dropped %d pictures for want of a free buffer; "
              "the reader used %.2f CPU s" % ("", "", pw["no_buffer"], pw["reader_cpu"]))


if __name__ == "__main__":
    main()

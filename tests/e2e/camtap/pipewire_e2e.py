#!/usr/bin/env python3
"""End-to-end tests of camtap with PipeWire devices: each case starts its own PipeWire session
(session bus, pipewire, wireplumber in a private folder, stopped by PID), makes a camera node that
shows the numbered test pattern (tolmer-pattern-node) and a virtual microphone fed with a tone
(pw-cli, pw-cat, pw-link), and runs the real camtap against them. Files are checked with
camtap-reader, ffprobe, ffmpeg and pattern-frames (the frame numbers the camera drew).

usage: pipewire_e2e.py CASE --camtap PATH --reader PATH --pattern-node PATH --pattern-frames PATH
"""
import json
import os
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "testing", "e2e"))
import harness  # noqa: E402
from harness import check  # noqa: E402

ARGS = None
CAMERA = "tolmer-test-camera"
CAMERA_NAME = "Tolmer Test Camera"
MIC = "tolmer-test-mic"
MIC_NAME = "Tolmer Test Microphone"
SIM_IDS = ["tolmer-sim-screen-0001", "tolmer-sim-microphone-0001"]


class Rig:
    """One private PipeWire session with the programs of one case; everything it started is
    stopped by PID when the case ends."""

    def __init__(self):
        self.scratch = harness.Session(prefix="camtap-pipewire-")
        self.pw = harness.PipeWire(self.scratch).start()

    def env(self, extra=None):
        e = self.pw.env()
        e.pop("TOLMER_CAPTURE_SIM", None)
        e.update(extra or {})
        return e

    def path(self, name):
        return self.scratch.path(name)

    def camera(self, *options, name=CAMERA, description=CAMERA_NAME):
        """A pattern camera node; returns its process once the node exists."""
        p = self.scratch.start("tolmer-pattern-node",
                               [ARGS.pattern_node, "--name", name, "--description", description] +
                               list(options), env=self.env(), stdin=False)
        self.pw.wait_node(name)
        return p

    def microphone(self, rate=44100):
        """A stereo virtual microphone at `rate` Hz, fed with a 440 Hz tone."""
        r = harness.run(["pw-cli", "create-node", "adapter",
                         "{ factory.name=support.null-audio-sink node.name=%s "
                         "node.description=\"%s\" media.class=Audio/Source/Virtual "
                         "audio.rate=%d audio.position=[ FL FR ] object.linger=true }"
                         % (MIC, MIC_NAME, rate)], env=self.env())
        check(r.returncode == 0, "pw-cli create-node: " + r.stderr)
        self.pw.wait_node(MIC)
        tone = self.path("tone.wav")
        r = harness.run(["ffmpeg", "-v", "error", "-f", "lavfi",
                         "-i", "sine=frequency=440:duration=60:sample_rate=48000", "-ac", "1",
                         "-y", tone])
        check(r.returncode == 0, "ffmpeg tone: " + r.stderr)
        # --target 0: wireplumber links it nowhere; we link it to the microphone ourselves.
        self.scratch.start("pw-cat", ["pw-cat", "--playback", "--target", "0", "-P",
                                      "{ node.name=tolmer-test-tone }", tone],
                           env=self.env(), stdin=False)
        deadline = time.time() + harness.WAIT
        while "tolmer-test-tone:output_MONO" not in harness.run(["pw-link", "-o"],
                                                              env=self.env()).stdout:
            check(time.time() < deadline, "pw-cat's port did not appear")
            time.sleep(0.1)
        for side in ("FL", "FR"):
            r = harness.run(["pw-link", "tolmer-test-tone:output_MONO", "%s:input_%s" % (MIC, side)],
                            env=self.env())
            check(r.returncode == 0, "pw-link: " + r.stderr)

    def camtap(self, sim=False, env=None):
        e = self.env(env)
        if sim:
            e["TOLMER_CAPTURE_SIM"] = "1"
        return self.scratch.start("camtap", [ARGS.camtap], env=e)

    def close(self):
        for proc in self.scratch.processes:
            if proc not in [p for _, p in self.pw.daemons]:
                proc.stop()
        self.pw.stop()
        self.scratch.close()


def list_devices(camtap):
    camtap.send_json({"type": "list"})
    line = camtap.expect(lambda l: '"devices"' in l, "a devices reply")
    return json.loads(line)["devices"]


def wait_listed(camtap, uid, present=True):
    deadline = time.time() + harness.WAIT
    while True:
        devices = list_devices(camtap)
        if any(d["id"] == uid for d in devices) == present:
            return devices
        check(time.time() < deadline, "%s still %s: %s" % (uid, "missing" if present else "listed",
                                                            devices))
        time.sleep(0.2)


def start_capture(rig, kind, name, uid=CAMERA, preset=None, sim=False):
    """A camtap that captures `uid` as `kind` into the scratch file `name`; returns (camtap,
    path of the file)."""
    camtap = rig.camtap(sim=sim)
    path = rig.path(name)
    wait_listed(camtap, uid)
    command = {"type": "capture", "capture": kind, "filename": path, "id": uid}
    if preset:
        command["preset"] = preset
    camtap.send_json(command)
    return camtap, path


def wait_stderr(camtap, text):
    deadline = time.time() + harness.WAIT
    while text not in camtap.stderr():
        check(time.time() < deadline, "no %r in camtap's standard error: %r" % (text,
                                                                            camtap.stderr()))
        time.sleep(0.1)


def wait_event(producer, event, timeout=harness.WAIT):
    line = producer.expect(lambda l: '"event":"%s"' % event in l, "event " + event, timeout)
    return json.loads(line)


def wait_file(path, size, timeout=harness.WAIT):
    deadline = time.time() + timeout
    while not os.path.exists(path) or os.path.getsize(path) < size:
        check(time.time() < deadline, "%s did not reach %d bytes" % (path, size))
        time.sleep(0.1)


def read_h264(capture_file, out):
    r = harness.run([ARGS.reader, "h264", capture_file, "--out", out])
    check(r.returncode == 0, "camtap-reader refused %s: %s%s" % (capture_file, r.stdout, r.stderr))
    return json.loads(r.stdout)


def frame_numbers(video, width, height):
    """The pattern's frame numbers of every picture of `video`, decoded by ffmpeg (pictures of
    other sizes are scaled: the pattern reads at any size)."""
    raw = video + ".i420"
    r = harness.run(["ffmpeg", "-v", "error", "-i", video, "-vf", "scale=%d:%d" % (width, height),
                     "-fps_mode", "passthrough", "-pix_fmt", "yuv420p", "-f", "rawvideo", "-y", raw])
    check(r.returncode == 0, "ffmpeg could not decode %s: %s" % (video, r.stderr))
    r = harness.run([ARGS.pattern_frames, "--format", "i420", "--size", "%dx%d" % (width, height),
                     raw])
    check(r.returncode == 0, "pattern-frames: " + r.stderr)
    lines = [json.loads(l) for l in r.stdout.splitlines() if l.strip()]
    return [l["frame"] for l in lines if "frame" in l]


def check_consecutive(numbers, dropped, what):
    """Numbers rise by one, except where a picture was reported dropped."""
    check(numbers and -1 not in numbers, "%s: unreadable pictures: %s" % (what, numbers))
    gaps = 0
    for a, b in zip(numbers, numbers[1:]):
        check(b > a, "%s: frame %d follows %d" % (what, b, a))
        gaps += b - a - 1
    check(gaps <= dropped, "%s: %d pictures missing but %d reported dropped: %s" %
          (what, gaps, dropped, numbers))


def ended_without_output(camtap):
    """Waits for camtap to end by itself; returns the lines it wrote since those already read."""
    seen = len(camtap.lines)
    return camtap.end(timeout=30)[seen:]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ---- cases -------------------------------------------------------------------------------------

def case_list(rig):
    # Without a daemon: the simulated devices only, and a line that says why.
    lonely = harness.Session(prefix="camtap-no-pipewire-")
    try:
        for sim in (True, False):
            env = harness.child_env({"XDG_RUNTIME_DIR": lonely.dir}, unset=[
                "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "TOLMER_CAPTURE_SIM"])
            if sim:
                env["TOLMER_CAPTURE_SIM"] = "1"
            camtap = lonely.start("camtap", [ARGS.camtap], env=env)
            ids = [d["id"] for d in list_devices(camtap)]
            check(ids == (SIM_IDS if sim else []), "without PipeWire: %s" % ids)
            status, _, err = camtap.finish()
            check(status == 0, "camtap ended with %d" % status)
            expected = "only the simulated devices are listed" if sim else \
                "no capture devices are listed"
            check("no PipeWire daemon at %s/pipewire-0" % lonely.dir in err and expected in err,
                  "no line about the missing daemon: %r" % err)
    finally:
        lonely.close()

    camtap = rig.camtap(sim=True)
    ids = [d["id"] for d in list_devices(camtap)]
    check(ids == SIM_IDS, "an empty session lists only the simulated devices: %s" % ids)
    camera = rig.camera("--size", "320x240")
    rig.microphone()
    devices = wait_listed(camtap, MIC)
    check([d["id"] for d in devices] == SIM_IDS + [CAMERA, MIC], "order: %s" % devices)
    check(devices[2] == {"id": CAMERA, "name": CAMERA_NAME, "manufacturer": "PipeWire",
                         "model": "Video/Source"}, "camera entry %s" % devices[2])
    check(devices[3] == {"id": MIC, "name": MIC_NAME, "manufacturer": "PipeWire",
                         "model": "Audio/Source/Virtual"}, "microphone entry %s" % devices[3])
    # The camera goes and comes back.
    camera.stop()
    wait_listed(camtap, CAMERA, present=False)
    rig.camera("--size", "320x240")
    wait_listed(camtap, CAMERA)
    camtap.send_json({"type": "quit"})
    status, out, err = camtap.finish()
    check(status == 0 and out == "", "quit: %d %r %r" % (status, out, err))


def case_h264(rig):
    # Every 25th picture is lost before it reaches PipeWire: camtap counts it dropped.
    producer = rig.camera("--size", "320x240", "--resize-at", "45", "240x320", "--skip-every", "25")
    camtap, out = start_capture(rig, "h264", "capture.bin")
    wait_event(producer, "format")
    wait_event(producer, "format")  # the turn to 240x320
    time.sleep(1.5)
    camtap.send_json({"type": "quit"})
    status, stdout, err = camtap.finish()
    check(status == 0 and stdout == "", "camtap: %d %r %r" % (status, stdout, err))
    report = read_h264(out, rig.path("capture.h264"))
    sizes = [(s["width"], s["height"]) for s in report["sizes"]]
    check(sizes == [(320, 240), (240, 320)], "sizes %s" % report)
    # Parameter sets (SPS and PPS) before the first picture of each size, and nowhere else.
    check(report["parameterSets"] == 4 and report["sizeChangesWithoutParameterSets"] == 0,
          "parameter sets %s" % report)
    check(report["syncSamples"] >= 2 and report["timesGoingBack"] == 0, "report %s" % report)
    numbers = frame_numbers(rig.path("capture.h264"), 320, 240)
    check(len(numbers) == report["samples"], "decoded %d of %d" % (len(numbers),
                                                                   report["samples"]))
    check_consecutive(numbers, report["dropped"], "h264")
    check(numbers[0] < 45 <= numbers[-1], "the capture spans the turn: %s" % numbers)
    lost = [n for n in range(numbers[0], numbers[-1]) if n % 25 == 24]
    check(lost and not set(lost) & set(numbers) and report["dropped"] >= len(lost),
          "lost pictures %s, %d reported dropped" % (lost, report["dropped"]))
    first_turned = report["sizes"][1]["firstSample"]
    check(numbers[first_turned] >= 45, "picture %d is of the new size" % numbers[first_turned])


def case_pcm(rig):
    rig.microphone(rate=44100)
    camtap, out = start_capture(rig, "pcm", "capture.bin", uid=MIC)
    wait_file(out, 2 * 44100 * 4 * 2)
    camtap.send_json({"type": "quit"})
    status, stdout, err = camtap.finish()
    check(status == 0 and stdout == "", "camtap: %d %r %r" % (status, stdout, err))
    wav = rig.path("capture.wav")
    r = harness.run([ARGS.reader, "pcm", out, "--out", wav])
    check(r.returncode == 0, "camtap-reader: " + r.stdout + r.stderr)
    report = json.loads(r.stdout)
    check(report["channels"] == 2 and report["sampleRate"] == 44100 and
          report["bitsPerChannel"] == 32 and report["nonInterleaved"],
          "the microphone's own format: %s" % report)
    with open(wav, "rb") as f:
        data = f.read()
    # A 32-bit float WAV: the samples follow the "data" chunk header.
    at = data.find(b"data") + 8
    samples = struct.unpack("<%df" % ((len(data) - at) // 4), data[at:at + (len(data) - at) // 4 * 4])
    for channel in (0, 1):
        values = samples[channel::2]
        # Skip the first tenth of a second (the link settling), count the tone's crossings.
        values = values[4410:]
        crossings = sum(1 for a, b in zip(values, values[1:]) if a < 0 <= b)
        seconds = len(values) / 44100.0
        check(seconds > 1.0, "only %.2f s of audio" % seconds)
        frequency = crossings / seconds
        check(abs(frequency - 440) < 440 * 0.02, "channel %d: %.1f Hz" % (channel, frequency))
        peak = max(abs(v) for v in values)
        check(0.05 < peak < 0.2, "channel %d peak %.3f (ffmpeg's tone is 1/8)" % (channel, peak))


def case_jpg(rig):
    rig.camera("--size", "320x240", "--format", "bgrx")
    camtap, out = start_capture(rig, "jpg", "photo.jpg")
    lines = ended_without_output(camtap)
    check(camtap.returncode == 0 and lines == [], "camtap: %s %s" % (camtap.returncode, lines))
    streams = harness.ffprobe(out, "-show_streams")["streams"]
    check(streams[0]["codec_name"] == "mjpeg" and streams[0]["width"] == 320 and
          streams[0]["height"] == 240, "photo %s" % streams)
    numbers = frame_numbers(out, 320, 240)
    check(len(numbers) == 1 and numbers[0] >= 0, "the photo shows the pattern: %s" % numbers)


def case_mp4(rig):
    producer = rig.camera("--size", "320x240", "--format", "yuy2")
    camtap, out = start_capture(rig, "mp4", "movie.mp4", preset="medium")
    wait_event(producer, "format")
    time.sleep(2.5)
    camtap.send_json({"type": "stop-mp4"})
    lines = ended_without_output(camtap)
    check(camtap.returncode == 0 and lines == [], "camtap: %s %s" % (camtap.returncode, lines))
    streams = harness.ffprobe(out, "-show_streams", "-count_frames")["streams"]
    check(streams[0]["codec_name"] == "h264", "movie %s" % streams)
    # The medium preset halves the picture.
    check((streams[0]["width"], streams[0]["height"]) == (160, 120), "size %s" % streams)
    numbers = frame_numbers(out, 160, 120)
    check(len(numbers) >= 30, "%d pictures in 2.5 s" % len(numbers))
    check_consecutive(numbers, len(numbers), "mp4")


def case_disappear(rig):
    # A camera that goes away in the middle of a capture: the stream ends with the session's
    # error, what was written stays readable, camtap goes on.
    producer = rig.camera("--size", "320x240", "--exit-after", "60")
    camtap, out = start_capture(rig, "h264", "capture.bin")
    wait_event(producer, "exit", timeout=60)
    wait_stderr(camtap, "AVCaptureSession: stopped, a device failed")
    check("Code=-11808" in camtap.stderr(), camtap.stderr())
    wait_listed(camtap, CAMERA, present=False)
    camtap.send_json({"type": "quit"})
    status, stdout, err = camtap.finish()
    check(status == 0 and stdout == "", "camtap: %d %r" % (status, stdout))
    report = read_h264(out, rig.path("capture.h264"))
    numbers = frame_numbers(rig.path("capture.h264"), 320, 240)
    check_consecutive(numbers, report["dropped"], "until the camera left")
    check(numbers[-1] == 59, "the last picture before the camera left: %s" % numbers[-5:])

    # A movie whose camera leaves is finished, and camtap ends as after "stop-mp4", saying why the
    # recording ended.
    producer = rig.camera("--size", "320x240", "--exit-after", "150")
    camtap, movie = start_capture(rig, "mp4", "movie.mp4")
    wait_event(producer, "exit", timeout=60)
    lines = ended_without_output(camtap)
    check(camtap.returncode == 0 and lines == [], "camtap: %s %s" % (camtap.returncode, lines))
    check("camtap: the movie recording ended early: Error Domain=AVFoundationErrorDomain "
          "Code=-11808" in camtap.stderr(), camtap.stderr())
    numbers = frame_numbers(movie, 320, 240)
    check(numbers and numbers[-1] == 149, "the movie runs to the end: %s" % numbers[-5:])


def case_stall(rig):
    # A camera that stops sending pictures but stays: nothing more is written, and camtap waits
    # without spinning.
    producer = rig.camera("--size", "320x240", "--stall-after", "40")
    camtap, out = start_capture(rig, "h264", "capture.bin")
    wait_event(producer, "stalled", timeout=60)
    time.sleep(1.0)
    size = os.path.getsize(out)
    cpu = cpu_seconds(camtap.pid)
    time.sleep(3.0)
    used = cpu_seconds(camtap.pid) - cpu
    check(os.path.getsize(out) == size, "the file grew while the camera stalled")
    check(used < 0.3, "camtap used %.2f s of CPU in 3 s of waiting" % used)
    devices = list_devices(camtap)
    check(any(d["id"] == CAMERA for d in devices), "the stalled camera is still listed")
    camtap.send_json({"type": "quit"})
    status, _, _ = camtap.finish()
    check(status == 0, "camtap ended with %d" % status)
    report = read_h264(out, rig.path("capture.h264"))
    numbers = frame_numbers(rig.path("capture.h264"), 320, 240)
    check_consecutive(numbers, report["dropped"], "before the stall")
    check(numbers[-1] == 39, "the last picture before the stall: %s" % numbers[-5:])


def case_daemon(rig):
    # The daemon itself goes away during a capture, and comes back later.
    producer = rig.camera("--size", "320x240")
    camtap, out = start_capture(rig, "h264", "capture.bin", sim=True)
    wait_event(producer, "format")
    wait_file(out, 20000)
    rig.pw.stop_daemon("pipewire")
    wait_stderr(camtap, "AVCaptureSession: stopped, a device failed")
    ids = [d["id"] for d in list_devices(camtap)]
    check(ids == SIM_IDS, "without the daemon: %s" % ids)
    # Standard error is read by a thread of its own: its lines may come after the reply's.
    wait_stderr(camtap, "the PipeWire daemon closed the connection")
    wait_stderr(camtap, "only the simulated devices are listed")
    rig.pw.stop()
    rig.pw = harness.PipeWire(rig.scratch).start()
    rig.camera("--size", "320x240", name="tolmer-second-camera")
    devices = wait_listed(camtap, "tolmer-second-camera")
    check([d["id"] for d in devices] == SIM_IDS + ["tolmer-second-camera"], "%s" % devices)
    wait_stderr(camtap, "the PipeWire daemon answers now")
    camtap.send_json({"type": "quit"})
    status, _, _ = camtap.finish()
    check(status == 0, "camtap ended with %d" % status)
    report = read_h264(out, rig.path("capture.h264"))
    numbers = frame_numbers(rig.path("capture.h264"), 320, 240)
    check_consecutive(numbers, report["dropped"], "until the daemon left")


CASES = {
    "list": case_list,
    "h264": case_h264,
    "pcm": case_pcm,
    "jpg": case_jpg,
    "mp4": case_mp4,
    "disappear": case_disappear,
    "stall": case_stall,
    "daemon": case_daemon,
}


def run(name):
    rig = Rig()
    try:
        CASES[name](rig)
        for proc in rig.scratch.processes:
            report = proc.sanitizer_report()
            check(not report, "%s: sanitizer report:\n%s" % (proc.name, report))
    finally:
        rig.close()


def main():
    global ARGS
    ARGS = harness.parse_args(CASES, ["--camtap", "--reader", "--pattern-node",
                                      "--pattern-frames"])
    return harness.run_case(ARGS.case, run, ARGS.case)


if __name__ == "__main__":
    sys.exit(main())

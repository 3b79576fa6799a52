#!/usr/bin/env python3
"""End-to-end tests of the camtap program with the simulated capture devices.

Usage: camtap_e2e.py --camtap PATH --reader PATH [unittest arguments, e.g. a test name]

Each test starts the real camtap as the desktop application would (no arguments, pipes on
standard input and output), talks JSON lines to it and checks the files it leaves with
camtap-reader, ffprobe and ffmpeg.
"""
import argparse
import ctypes
import errno
import json
import os
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testing", "e2e"))
import harness  # noqa: E402

CAMTAP = None
READER = None
SCREEN_ID = "tolmer-sim-screen-0001"
MICROPHONE_ID = "tolmer-sim-microphone-0001"
PROCESS_TIMEOUT = 30


class Camtap(harness.Process):
    """One camtap process, started as the desktop application starts it."""

    def __init__(self, sim=True, extra_env=None, cwd=None, prefix=()):
        env = {"TOLMER_CAPTURE_SIM": "1"} if sim else {}
        # Only the simulated devices: the machine's own PipeWire (on a desktop) stays out of reach.
        env["PIPEWIRE_REMOTE"] = "tolmer-camtap-e2e-no-pipewire"
        env.update(extra_env or {})
        super().__init__("camtap", list(prefix) + [CAMTAP], cwd=cwd,
                         env=harness.child_env(env, unset=["TOLMER_CAPTURE_SIM"]))

    def read_line(self):
        return self.next_line(PROCESS_TIMEOUT, raw=True) or ""

    def finish(self):
        """Closes standard input (if still open), waits for the process to end and returns
        (exit status, rest of stdout, stderr)."""
        return super().finish(PROCESS_TIMEOUT)


run = harness.run


def ffprobe_streams(path):
    return harness.ffprobe(path, "-show_format", "-show_streams")


def read_h264(capture_file, h264, *options):
    """camtap-reader's report on a video capture file, with the stream written to `h264`."""
    result = run([READER, "h264", capture_file, "--out", h264] + list(options))
    if result.returncode != 0:
        raise AssertionError("camtap-reader refused %s: %s" % (capture_file, result.stderr))
    return json.loads(result.stdout)


def decode_without_error(testcase, h264):
    result = run(["ffmpeg", "-nostdin", "-v", "error", "-i", h264, "-f", "null", "-"])
    testcase.assertEqual((result.returncode, result.stderr), (0, ""))
    probe = ffprobe_streams(h264)
    testcase.assertEqual(probe["streams"][0]["codec_name"], "h264")
    return probe


def record_offsets(data):
    """The offset of every record of a framed sample file, and where the last one ends."""
    offsets, pos = [], 0
    while pos + 4 <= len(data):
        offsets.append(pos)
        pos += 4 + struct.unpack(">I", data[pos:pos + 4])[0]
    return offsets, pos


# CTest marks a case skipped when its output holds this (SKIP_REGULAR_EXPRESSION); only cases that
# need what a machine may not allow (a time namespace, a mount namespace) use it.
SKIP_MARK = "camtap-e2e-skip:"


def capture_command(kind, filename, device_id, preset=None):
    command = {"type": "capture", "capture": kind, "filename": filename, "id": device_id}
    if preset is not None:
        command["preset"] = preset
    return command


class CamtapTest(unittest.TestCase):
    def setUp(self):
        self.session = harness.Session(prefix="camtap-e2e-")
        self.addCleanup(self.session.close)  # also when a case is skipped in its setUp
        self.dir = self.session.dir

    def start(self, **kwargs):
        p = Camtap(**kwargs)
        self.session.processes.append(p)
        return p

    def path(self, name):
        return os.path.join(self.dir, name)


class ListTest(CamtapTest):
    def test_lists_the_simulated_devices_twice_in_a_row(self):
        camtap = self.start()
        camtap.send_json({"type": "list"})
        camtap.send_json({"type": "list", "ignored": [1, 2, 3]})
        first = json.loads(camtap.read_line())
        second = json.loads(camtap.read_line())
        status, rest, _ = camtap.finish()
        self.assertEqual(status, 0)
        self.assertEqual(rest, "")
        self.assertEqual(first, second)
        self.assertEqual(first["type"], "devices")
        self.assertEqual([d["id"] for d in first["devices"]], [SCREEN_ID, MICROPHONE_ID])
        screen = first["devices"][0]
        self.assertEqual(screen, {"id": SCREEN_ID, "name": "Tolmer Simulated Phone",
                                  "manufacturer": "Tolmer", "model": "TolmerSimPhone1,1"})

    def test_no_capture_devices_give_an_empty_list(self):
        camtap = self.start(sim=False)
        camtap.send_json({"type": "list"})
        self.assertEqual(camtap.read_line(), '{"devices":[],"type":"devices"}\n')
        status, rest, _ = camtap.finish()
        self.assertEqual((status, rest), (0, ""))

    def test_ignored_lines_and_end_of_input_write_nothing(self):
        camtap = self.start()
        for line in ["", "[1]", '{"type":"LIST"}', '{"kind":"list"}', "not json", '{"type":7}']:
            camtap.send_json(line)
        status, out, _ = camtap.finish()
        self.assertEqual((status, out), (0, ""))

    def test_a_line_holding_a_nul_byte_is_ignored(self):
        # Such a line is no JSON text, whatever comes before the NUL.
        cases = [(['{"type":"list"}\x00garbage'], 0),
                 (['{"type":"quit"}\x00', '{"type":"list"}'], 1)]
        for lines, replies in cases:
            camtap = self.start()
            for line in lines:
                camtap.send(line)
            status, out, _ = camtap.finish()
            self.assertEqual(status, 0, lines)
            self.assertEqual([json.loads(l)["type"] for l in out.splitlines()],
                             ["devices"] * replies, lines)

    def test_stop_ends_reading_but_not_the_process(self):
        camtap = self.start()
        camtap.send_json({"type": "stop"})
        camtap.send_json({"type": "quit"})
        camtap.close_stdin()
        # "quit" is never read: the process is still there until it is ended from outside.
        with self.assertRaises(subprocess.TimeoutExpired):
            camtap.p.wait(timeout=1.5)
        self.assertTrue(camtap.running())


class WarningTest(CamtapTest):
    def test_warnings_of_failed_captures(self):
        camtap = self.start()
        missing_dir = self.path("no/such/dir/out")
        cases = [
            (capture_command("h264", self.path("a"), "nobody"), "capture device not found"),
            ({"type": "capture", "capture": "h264", "id": SCREEN_ID},
             "capture missing parameter"),
            (capture_command("h264", self.path("b"), SCREEN_ID, preset="HIGH"),
             "capture unknown preset"),
            (capture_command("gif", self.path("c"), SCREEN_ID), "unknown capture type"),
            (capture_command("pcm", missing_dir, MICROPHONE_ID),
             "capture output failed to open file"),
        ]
        for command, text in cases:
            camtap.send_json(command)
            self.assertEqual(json.loads(camtap.read_line()), {"type": "warning", "warning": text})
        status, rest, _ = camtap.finish()
        self.assertEqual((status, rest), (0, ""))
        for name in "abc":
            self.assertFalse(os.path.exists(self.path(name)), name)


class H264Test(CamtapTest):
    def capture(self, seconds, extra_env=None, preset=None):
        out = self.path("screen.bin")
        camtap = self.start(extra_env=extra_env)
        camtap.send_json(capture_command("h264", out, SCREEN_ID, preset))
        time.sleep(seconds)
        camtap.send_json({"type": "quit"})
        status, stdout, stderr = camtap.finish()
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stdout, "")
        return out

    def read(self, capture_file):
        h264 = self.path("screen.h264")
        return read_h264(capture_file, h264), h264

    def decode_without_error(self, h264):
        return decode_without_error(self, h264)

    def test_capture_ended_by_quit_is_read_and_decoded(self):
        report, h264 = self.read(self.capture(2.5))
        self.assertGreater(report["samples"], 2)
        self.assertGreaterEqual(report["syncSamples"], 1)
        self.assertEqual(report["parameterSets"], 2)
        self.assertEqual(report["sizes"], [{"width": 720, "height": 1280, "firstSample": 0}])
        self.assertEqual(report["sizeChangesWithoutParameterSets"], 0)
        probe = self.decode_without_error(h264)
        self.assertEqual((probe["streams"][0]["width"], probe["streams"][0]["height"]), (720, 1280))

    def test_rotation_repeats_the_parameter_sets_and_still_decodes(self):
        report, h264 = self.read(self.capture(
            3.0, extra_env={"TOLMER_CAPTURE_SIM_ROTATE_EVERY": "8",
                            "TOLMER_CAPTURE_SIM_SCREEN": "160x240"}))
        sizes = [(s["width"], s["height"]) for s in report["sizes"]]
        self.assertGreaterEqual(len(sizes), 2)
        self.assertEqual(sizes[:2], [(160, 240), (240, 160)])
        self.assertEqual(report["parameterSets"], 2 * len(sizes))
        self.decode_without_error(h264)

    def test_dropped_samples_are_counted(self):
        # Every second picture is lost: any three pictures carry a drop into a later record.
        report, _ = self.read(self.capture(
            2.5, extra_env={"TOLMER_CAPTURE_SIM_DROP_EVERY": "2",
                            "TOLMER_CAPTURE_SIM_SCREEN": "160x240"}))
        self.assertGreaterEqual(report["samples"], 2)
        self.assertGreater(report["dropped"], 0)

    def test_a_capture_cut_mid_record_is_salvaged_up_to_the_cut(self):
        capture_file = self.capture(1.5)
        with open(capture_file, "rb") as f:
            data = f.read()
        offsets, end = record_offsets(data)
        self.assertEqual(end, len(data))
        self.assertGreater(len(offsets), 4)
        cut = offsets[-1] + 10  # inside the last record's header
        with open(capture_file, "wb") as f:
            f.write(data[:cut])
        # The file as a kill or a full disk left it: refused whole without --salvage.
        strict = run([READER, "h264", capture_file])
        self.assertEqual(strict.returncode, 1)
        self.assertIn("record at offset %d: length" % offsets[-1], strict.stderr)
        h264 = self.path("salvaged.h264")
        report = read_h264(capture_file, h264, "--salvage")
        self.assertEqual(report["stoppedAt"], offsets[-1])
        self.assertIn("runs past the end of the file", report["stopReason"])
        self.assertEqual(report["keptBytes"], offsets[-1])
        self.assertEqual(report["records"], len(offsets) - 1)
        self.decode_without_error(h264)


class ClockTest(CamtapTest):
    """The capture clock past 2^32 ms (about 49.7 days of uptime): camtap runs in a time namespace
    whose monotonic clock, the clock the simulated devices stamp their samples with, is set
    forward."""

    LIMIT_MS = 1 << 32

    def start_at(self, clock_ms):
        offset = int(clock_ms / 1000.0 - time.monotonic())
        probe = run(["unshare", "--time", "--monotonic", str(offset), "true"])
        if probe.returncode != 0:
            self.skipTest("%s no time namespace here (unshare --time: %s)" %
                          (SKIP_MARK, probe.stderr.strip()))
        return self.start(prefix=["unshare", "--time", "--monotonic", str(offset)],
                          extra_env={"TOLMER_CAPTURE_SIM_SCREEN": "160x240"})

    def capture(self, camtap, seconds):
        out = self.path("screen.bin")
        camtap.send_json(capture_command("h264", out, SCREEN_ID))
        time.sleep(seconds)
        camtap.send_json({"type": "quit"})
        status, stdout, stderr = camtap.finish()
        self.assertEqual((status, stdout), (0, ""), stderr)
        h264 = self.path("screen.h264")
        report = read_h264(out, h264)
        decode_without_error(self, h264)
        return report

    def test_a_capture_across_the_limit_keeps_every_sample(self):
        # The clock starts three to four seconds before the limit; the capture goes past it.
        camtap = self.start_at(self.LIMIT_MS - 4000)
        report = self.capture(camtap, 6.0)
        # About 30 pictures a second for six seconds, none left out at the limit.
        self.assertGreater(report["samples"], 100)
        self.assertGreater(report["firstTimeMs"], self.LIMIT_MS - 5000)
        self.assertLess(report["firstTimeMs"], self.LIMIT_MS)
        # Past the limit the field wraps; the reader carries the clock on across it.
        self.assertGreater(report["lastTimeMs"], self.LIMIT_MS)
        self.assertEqual(report["timeWraps"], 1)
        self.assertEqual(report["timesGoingBack"], 0)

    def test_a_capture_wholly_past_the_limit_is_written(self):
        camtap = self.start_at(self.LIMIT_MS + 86400 * 1000)
        report = self.capture(camtap, 2.0)
        self.assertGreater(report["samples"], 20)
        self.assertEqual(report["timeWraps"], 0)
        self.assertGreater(report["firstTimeMs"], 86400 * 1000 - 1000)
        self.assertLess(report["lastTimeMs"], 86400 * 1000 + 60 * 1000)


class DiskFullTest(CamtapTest):
    """A capture into a small file system that fills up, then frees space again. The test runs in
    a mount namespace of its own (needs root), so the file system is private to it."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("%s a private tmpfs needs root" % SKIP_MARK)
        libc = ctypes.CDLL(None, use_errno=True)
        clone_newns = 0x00020000
        if libc.unshare(clone_newns) != 0:
            self.skipTest("%s no mount namespace here: %s" %
                          (SKIP_MARK, os.strerror(ctypes.get_errno())))
        private = run(["mount", "--make-rprivate", "/"])
        self.assertEqual(private.returncode, 0, private.stderr)
        self.disk = self.path("disk")
        os.mkdir(self.disk)
        mounted = run(["mount", "-t", "tmpfs", "-o", "size=1m", "camtap-e2e", self.disk])
        if mounted.returncode != 0:
            self.skipTest("%s cannot mount a tmpfs: %s" % (SKIP_MARK, mounted.stderr.strip()))
        self.addCleanup(self.unmount)  # runs before the session's folder is removed

    def unmount(self):
        for p in self.session.processes:
            p.kill()
        run(["umount", self.disk])

    def fill_leaving(self, free_bytes):
        """Fills the disk with one file, then gives `free_bytes` back; returns the file."""
        filler = os.path.join(self.disk, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while True:
                os.write(fd, b"\0" * 65536)
        except OSError as e:
            self.assertEqual(e.errno, errno.ENOSPC)
        finally:
            os.close(fd)
        os.truncate(filler, os.path.getsize(filler) - free_bytes)
        return filler

    def test_a_failed_write_ends_the_stream_at_the_last_whole_record(self):
        filler = self.fill_leaving(256 * 1024)
        out = os.path.join(self.disk, "screen.bin")
        camtap = self.start()
        camtap.send_json(capture_command("h264", out, SCREEN_ID))
        warning = json.loads(camtap.expect_text("warning", timeout=30))
        self.assertEqual(warning, {"type": "warning",
                                   "warning": "capture write failed: No space left on device"})
        # Space comes back; the stream stays as it was cut: nothing after a gap no reader could
        # cross.
        size = os.path.getsize(out)
        os.remove(filler)
        time.sleep(1.5)
        self.assertEqual(os.path.getsize(out), size)
        # Commands are still served.
        camtap.send_json({"type": "list"})
        self.assertEqual(json.loads(camtap.expect_text("devices"))["type"], "devices")
        camtap.send_json({"type": "quit"})
        status, rest, stderr = camtap.finish()
        self.assertEqual((status, rest), (0, ""), stderr)
        self.assertEqual(os.path.getsize(out), size)
        report = read_h264(out, self.path("screen.h264"))
        self.assertGreater(report["samples"], 1)
        decode_without_error(self, self.path("screen.h264"))


class PcmTest(CamtapTest):
    def test_capture_gives_a_wav_with_the_device_format(self):
        out = self.path("mic.bin")
        camtap = self.start()
        camtap.send_json(capture_command("pcm", out, MICROPHONE_ID))
        time.sleep(1.5)
        status, stdout, stderr = camtap.finish()  # end of input ends the process
        self.assertEqual((status, stdout), (0, ""), stderr)
        wav = self.path("mic.wav")
        result = run([READER, "pcm", out, "--out", wav])
        self.assertEqual(result.returncode, 0, result.stderr)
        report = json.loads(result.stdout)
        self.assertEqual((report["channels"], report["sampleRate"]), (2, 48000))
        self.assertGreater(report["frames"], 0)
        stream = ffprobe_streams(wav)["streams"][0]
        self.assertEqual(stream["codec_name"], "pcm_f32le")
        self.assertEqual(int(stream["sample_rate"]), 48000)
        self.assertEqual(stream["channels"], 2)


class JpgTest(CamtapTest):
    def test_photo_is_exactly_one_jpeg_and_ends_the_process(self):
        out = self.path("photo.jpg")
        camtap = self.start()
        sent = time.monotonic()
        camtap.send_json(capture_command("jpg", out, SCREEN_ID))
        status = camtap.wait(PROCESS_TIMEOUT)
        elapsed = time.monotonic() - sent
        _, stdout, stderr = camtap.finish()
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stdout, "")
        self.assertGreaterEqual(elapsed, 1.0)
        with open(out, "rb") as f:
            data = f.read()
        self.assertEqual(data[:2], b"\xff\xd8")
        self.assertEqual(data[-2:], b"\xff\xd9")
        probe = ffprobe_streams(out)
        self.assertEqual(len(probe["streams"]), 1)
        self.assertEqual(probe["streams"][0]["codec_name"], "mjpeg")
        self.assertEqual((probe["streams"][0]["width"], probe["streams"][0]["height"]), (720, 1280))


    def test_failed_photo_writes_one_plain_line_and_leaves_the_file_empty(self):
        # The microphone delivers no picture, so the photo fails.
        out = self.path("nothing.jpg")
        camtap = self.start()
        camtap.send_json(capture_command("jpg", out, MICROPHONE_ID))
        status = camtap.wait(PROCESS_TIMEOUT)
        _, stdout, stderr = camtap.finish()
        self.assertEqual(status, 0, stderr)
        lines = stdout.splitlines()
        self.assertEqual(len(lines), 1, stdout)
        self.assertTrue(lines[0].startswith("Error Domain="), lines[0])
        self.assertEqual(os.path.getsize(out), 0)


class Mp4Test(CamtapTest):
    def test_movie_stopped_by_stop_mp4(self):
        out = self.path("movie.mp4")
        camtap = self.start()
        camtap.send_json(capture_command("mp4", out, SCREEN_ID, preset="medium"))
        time.sleep(2.0)
        camtap.send_json({"type": "stop-mp4"})
        # The process ends by itself once the recording is finished; its input stays open.
        status = camtap.wait(PROCESS_TIMEOUT)
        _, stdout, stderr = camtap.finish()
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stdout, "")
        probe = ffprobe_streams(out)
        video = [s for s in probe["streams"] if s["codec_type"] == "video"]
        self.assertEqual(len(video), 1)
        self.assertEqual(video[0]["codec_name"], "h264")
        self.assertEqual((video[0]["width"], video[0]["height"]), (360, 640))
        self.assertGreater(float(probe["format"]["duration"]), 0.5)
        # The movie keeps the capture clock's uneven frame times: decode with them as they are,
        # so that only decoding errors can show.
        result = run(["ffmpeg", "-nostdin", "-v", "error", "-i", out, "-fps_mode", "passthrough",
                      "-enc_time_base", "-1", "-f", "null", "-"])
        self.assertEqual((result.returncode, result.stderr), (0, ""))


class Mp4EndingTest(CamtapTest):
    """A movie being recorded when the process is asked to end."""

    def test_quit_or_end_of_input_finishes_the_movie(self):
        for ending in ("quit", "end of input"):
            with self.subTest(ending=ending):
                out = self.path("movie-%s.mp4" % ending.replace(" ", "-"))
                camtap = self.start()
                camtap.send_json(capture_command("mp4", out, SCREEN_ID, preset="low"))
                time.sleep(2.0)
                if ending == "quit":
                    camtap.send_json({"type": "quit"})
                status, stdout, stderr = camtap.finish()
                self.assertEqual((status, stdout), (0, ""), stderr)
                probe = ffprobe_streams(out)
                video = [s for s in probe["streams"] if s["codec_type"] == "video"]
                self.assertEqual([v["codec_name"] for v in video], ["h264"])
                self.assertGreater(float(probe["format"]["duration"]), 0.5)

    def test_a_failed_recording_says_why_and_fails(self):
        # A movie never replaces a file: the recording fails at once.
        out = self.path("taken.mp4")
        with open(out, "wb") as f:
            f.write(b"old")
        camtap = self.start()
        camtap.send_json(capture_command("mp4", out, SCREEN_ID))
        status = camtap.wait(PROCESS_TIMEOUT)
        _, stdout, stderr = camtap.finish()
        self.assertEqual(stdout, "")
        self.assertEqual(status, 1, stderr)
        self.assertIn("camtap: the movie recording failed: ", stderr)
        self.assertIn("A file already exists at " + out, stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"old")


class ReaderTest(CamtapTest):
    """camtap-reader on files it must refuse, and its usage errors."""

    def write(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_refuses_broken_files_and_names_the_offset(self):
        record = struct.pack(">6I", 23, 640, 480, 500, 1, 0) + b"\xab\xcd\xef"
        cases = [
            ("h264", record + record[:3], "record at offset 27: truncated length field"),
            ("h264", record + record[:-1], "record at offset 27: length 23 runs past the end"),
            ("h264", struct.pack(">6I", 20, 1, 1, 0, 7, 0), "record at offset 0: sync field 7"),
            ("pcm", struct.pack(">7I", 24, 0, 48000, 32, 0, 1, 4), "channel count 0"),
        ]
        for kind, data, message in cases:
            path = self.write("broken.bin", data)
            result = run([READER, kind, path, "--out", self.path("out")])
            self.assertEqual(result.returncode, 1, message)
            self.assertIn(message, result.stderr)
            self.assertFalse(os.path.exists(self.path("out")), message)

    def test_worked_example_is_one_sync_sample(self):
        path = self.write("one.bin", struct.pack(">6I", 23, 640, 480, 500, 1, 0) + b"\x00\x00\x01")
        result = run([READER, "h264", path])
        self.assertEqual(result.returncode, 0, result.stderr)
        report = json.loads(result.stdout)
        self.assertEqual((report["samples"], report["syncSamples"], report["firstTimeMs"]),
                         (1, 1, 500))

    def test_salvage_keeps_the_whole_records_before_the_first_bad_one(self):
        record = struct.pack(">6I", 23, 640, 480, 500, 1, 0) + b"\xab\xcd\xef"
        bad_sync = struct.pack(">6I", 20, 640, 480, 533, 7, 0)
        audio = struct.pack(">7I", 24 + 8, 2, 48000, 32, 2, 1, 4) + bytes(8)
        cases = [
            ("h264", record * 2 + bad_sync + record, 2, 54, "sync field 7"),
            ("h264", record + record[:3], 1, 27, "truncated length field"),
            ("h264", record + record[:-1], 1, 27, "length 23 runs past the end of the file"),
            ("pcm", audio * 3 + audio[:-1], 3, 108, "length 32 runs past the end of the file"),
            ("h264", record[:-1], 0, 0, "length 23 runs past the end of the file"),
            ("h264", record * 2, 2, None, None),
        ]
        for kind, data, records, stopped_at, reason in cases:
            with self.subTest(kind=kind, stopped_at=stopped_at, reason=reason):
                path = self.write("cut.bin", data)
                result = run([READER, kind, path, "--salvage"])
                self.assertEqual(result.returncode, 0, result.stderr)
                report = json.loads(result.stdout)
                self.assertEqual(report["records"], records)
                if stopped_at is None:
                    self.assertNotIn("stoppedAt", report)
                    self.assertEqual(report["keptBytes"], len(data))
                    self.assertEqual(result.stderr, "")
                    continue
                self.assertEqual((report["stoppedAt"], report["stopReason"]), (stopped_at, reason))
                self.assertEqual(report["keptBytes"], stopped_at)
                self.assertIn("stopped at offset %d: %s" % (stopped_at, reason), result.stderr)

    def test_usage(self):
        for args in ([], ["gif", "x"], ["h264", "x", "--in", "y"], ["h264", "x", "--salvage", "y"],
                     ["h264", "x", "--out"]):
            self.assertEqual(run([READER] + args).returncode, 2, args)


def main():
    global CAMTAP, READER
    parser = argparse.ArgumentParser()
    parser.add_argument("--camtap", required=True)
    parser.add_argument("--reader", required=True)
    args, rest = parser.parse_known_args()
    CAMTAP, READER = args.camtap, args.reader
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

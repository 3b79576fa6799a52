#!/usr/bin/env python3
"""Soak: one browser host with the framesink plug-in connects to the stream server many times,
and the server closes each connection at a random point: during the handshake, between packets,
inside a length, a header or a payload. The host's memory, descriptors and threads must not grow;
every whole packet sent must be decoded.

Usage: framesink_soak.py --browser BIN --tool BIN [--connects N] [--seed S]
"""
import argparse
import json
import os
import random
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testing", "e2e"))
import harness  # noqa: E402
from harness import check  # noqa: E402

PORT = 5037
HOST_COMMAND = "host:transport-any"
CLIENT_COMMAND = "video:h264"
# Where a connection may end. Packets are access units of a real stream, so what arrives whole
# is decodable.
CLOSE_POINTS = ("at-accept", "in-host-command", "after-host-command", "after-host-reply",
                "after-client-reply", "after-password", "in-length", "in-header", "in-payload",
                "between-packets")


def framed(text):
    return "%04x%s" % (len(text.encode()), text)


def access_units(path):
    """The access units of a raw H.264 file: a picture's slices with the parameter sets and other
    units before them. A slice that starts at macroblock 0 begins a new picture."""
    data = open(path, "rb").read()
    starts = []
    i = 0
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0:
            break
        starts.append(i - 1 if i > 0 and data[i - 1] == 0 else i)
        i += 3
    units, current, has_slice = [], b"", False
    for k, s in enumerate(starts):
        nal = data[s:starts[k + 1] if k + 1 < len(starts) else len(data)]
        body = nal[nal.index(b"\x00\x00\x01") + 3:]
        kind = body[0] & 0x1F
        is_slice = kind in (1, 5)
        first_in_picture = is_slice and len(body) > 1 and body[1] & 0x80
        if has_slice and (not is_slice or first_in_picture):
            units.append(current)
            current, has_slice = b"", False
        current += nal
        has_slice = has_slice or is_slice
    if has_slice:
        units.append(current)
    return units


def packet(payload, number):
    header = struct.pack("<Q", number)  # not interpreted by the plug-in
    return struct.pack("<I", len(header) + len(payload)) + header + payload


def listen_when_free(timeout=120):
    """A listener on the stream server's port, waiting while another test holds the port."""
    deadline = time.time() + timeout
    while True:
        try:
            return socket.create_server(("127.0.0.1", PORT))
        except OSError:
            check(time.time() < deadline, "port %d stayed busy" % PORT)
            time.sleep(0.5)


class Server:
    """The stream server, closing every connection at a chosen point. It then waits for the
    plug-in's side to close: an orderly close means the plug-in had read every byte sent, a reset
    means bytes were still unread when the page replaced the connection."""

    def __init__(self, units, seed):
        self.units = units
        self.random = random.Random(seed)
        self.listener = listen_when_free()
        self.listener.settimeout(1.0)
        self.accepted = 0
        self.whole_packets = 0     # sent on every connection
        self.read_packets = 0      # sent on connections whose every byte was read
        self.resets = 0
        self.points = {p: 0 for p in CLOSE_POINTS}
        self.on_accept = None
        self.error = None
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            while not self.stopping:
                try:
                    conn, _ = self.listener.accept()
                except socket.timeout:
                    continue
                self.accepted += 1
                if self.on_accept:
                    self.on_accept(self.accepted)
                with conn:
                    conn.settimeout(30.0)
                    sent = 0
                    try:
                        sent = self.converse(conn)
                        conn.shutdown(socket.SHUT_WR)
                        while conn.recv(4096):
                            pass
                        self.read_packets += sent
                    except TimeoutError:
                        raise
                    except OSError:  # reset, or gone before the shutdown
                        self.resets += 1
        except Exception as e:  # noqa: BLE001 - reported by the case
            self.error = e

    def read_exactly(self, conn, n):
        got = b""
        while len(got) < n:
            more = conn.recv(n - len(got))
            if not more:
                return None
            got += more
        return got

    def converse(self, conn):
        """Plays one connection up to its close point; returns the whole packets sent."""
        point = self.random.choice(CLOSE_POINTS)
        self.points[point] += 1
        if point == "at-accept":
            return 0
        want = framed(HOST_COMMAND).encode()
        if point == "in-host-command":
            self.read_exactly(conn, self.random.randrange(1, len(want)))
            return 0
        if self.read_exactly(conn, len(want)) != want:
            return 0
        if point == "after-host-command":
            return 0
        conn.sendall(b"OKAY")
        if point == "after-host-reply":
            return 0
        if self.read_exactly(conn, len(framed(CLIENT_COMMAND))) is None:
            return 0
        conn.sendall(b"OKAY")
        if point == "after-client-reply":
            return 0
        if self.read_exactly(conn, len(framed("0000"))) is None:
            return 0
        if point == "after-password":
            return 0
        count = self.random.randrange(0, 12)
        for n in range(count):
            conn.sendall(packet(self.units[n % len(self.units)], n))
            self.whole_packets += 1
        cut = packet(self.units[count % len(self.units)], count)
        if point == "in-length":
            conn.sendall(cut[:self.random.randrange(1, 4)])
        elif point == "in-header":
            conn.sendall(cut[:self.random.randrange(4, 12)])
        elif point == "in-payload":
            conn.sendall(cut[:self.random.randrange(12, len(cut))])
        return count

    def stop(self):
        self.stopping = True
        self.thread.join(timeout=10)
        self.listener.close()


def run(args):
    with harness.Session(prefix="framesink-soak-") as world:
        video = world.path("pattern.h264")
        r = harness.run([args.tool, "encode", video, "320", "240", "12", "6"])
        check(r.returncode == 0, "encoding the pattern failed", r.stderr)
        units = access_units(video)
        check(len(units) == 12, "%d access units in the pattern" % len(units))
        server = Server(units, args.seed)
        script = world.path("soak.script")
        connect = {"type": "connectH264", "hostCommand": framed(HOST_COMMAND),
                   "clientCommand": framed(CLIENT_COMMAND), "password": framed("0000")}
        with open(script, "w") as f:
            for _ in range(args.connects):
                f.write(json.dumps(connect) + "\n")
                f.write(json.dumps({"$wait": args.wait_ms}) + "\n")
        host = world.start("browser", [args.browser, "--size", "320x240", "--decoder",
                                       "software", "--script", script, "--idle-exit-ms", "2000",
                                       "--timeout-ms", str(args.connects * 1000)],
                           env=harness.child_env(), stdin=False)
        figures = harness.SoakFigures("framesink (browser host)", args.connects)
        # Taken as each connection is accepted: the host holds one connection then.
        server.on_accept = lambda n: figures.sample(n, host.pid)
        status = host.wait(timeout=args.connects * 2 + 60)
        server.stop()
        out = host.stdout()
        check(server.error is None, "server failed: %r" % server.error)
        check(status == 0, "host exit status %d" % status, out[-4000:] + host.stderr()[-4000:])
        check(not host.sanitizer_report(), "sanitizer report:\n" + host.sanitizer_report())
        summary = next((json.loads(l[len("summary-json: "):]) for l in out.splitlines()
                        if l.startswith("summary-json: ")), None)
        check(summary is not None, "no summary", out[-4000:])
        print("connects %d accepted %d close points %s" % (args.connects, server.accepted,
                                                           json.dumps(server.points)))
        print("whole packets: sent %d, on connections read to their end %d, decoded %d; "
              "connections replaced with bytes unread %d" % (
                  server.whole_packets, server.read_packets, summary["decoded"], server.resets))
        figures.report()
        # A connect that replaces one not yet accepted may never reach the server; all others do.
        check(server.accepted >= args.connects * 0.95, "only %d connections" % server.accepted)
        # Every whole packet of a connection read to its end was decoded; of a connection the page
        # replaced early, some may have been.
        check(server.read_packets <= summary["decoded"] <= server.whole_packets,
              "decoded %d; whole packets sent %d, on connections read to their end %d" % (
                  summary["decoded"], server.whole_packets, server.read_packets))
        figures.check_flat()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--browser", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--connects", type=int, default=1000)
    parser.add_argument("--wait-ms", type=int, default=40)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    args.browser = os.path.abspath(args.browser)
    args.tool = os.path.abspath(args.tool)
    return harness.run_case("framesink_soak", run, args)


if __name__ == "__main__":
    sys.exit(main())

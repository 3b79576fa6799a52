"""What the end-to-end harnesses share: child processes whose output is collected as it comes,
waiting for a line, a TCP port or a Unix socket, private scratch folders, and cleaning up every
process a case started, by its PID, however the case ended; a private PipeWire session (PipeWire),
with the desktop's camera portal in it when asked (PipeWire.start_camera_portal), and a headless
Chromium driven by a page of the test's own (Chromium).

A harness imports it with

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                    "testing", "e2e"))
    import harness
"""
import argparse
import http.server
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from xml.sax.saxutils import escape as xml_escape

# Seconds to wait for something that happens at once when things work; generous for sanitizer
# builds on a loaded machine.
WAIT = 20.0
# CTest's code for a skipped test (SKIP_RETURN_CODE).
SKIP = 77


class Failure(Exception):
    """A case failed; the message says what was expected and what happened."""


def check(condition, message, detail=""):
    if not condition:
        raise Failure(message + ("\n" + detail if detail else ""))


def child_env(set_vars=None, unset=()):
    """This process's environment without `unset` and with `set_vars`."""
    env = dict(os.environ)
    for name in unset:
        env.pop(name, None)
    env.update(set_vars or {})
    return env


class Process:
    """A child process with pipes on standard input, output and error. Two threads collect its
    output as it comes, so the child never blocks on a full pipe: standard output line by line
    (taken with expect/rest), standard error whole."""

    def __init__(self, name, argv, cwd=None, env=None, stdin=True, new_group=False):
        self.name = name
        self.argv = list(argv)
        # A child that starts children of its own (a browser) gets a process group, so that
        # stop() and kill() reach the children too.
        self.group = new_group
        self.p = subprocess.Popen(self.argv, cwd=cwd, env=env,
                                  stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  start_new_session=new_group)
        self.pid = self.p.pid
        self.lines = []  # standard output lines taken so far
        self._queue = queue.Queue()
        self._stderr = []
        self._out_thread = threading.Thread(target=self._read_out, daemon=True)
        self._err_thread = threading.Thread(target=self._read_err, daemon=True)
        self._out_thread.start()
        self._err_thread.start()

    def _read_out(self):
        for line in self.p.stdout:
            self._queue.put(line)  # as written, with its line end
        self._queue.put(None)

    def _read_err(self):
        for line in self.p.stderr:
            self._stderr.append(line)

    @property
    def returncode(self):
        return self.p.returncode

    def running(self):
        return self.p.poll() is None

    def send(self, text):
        """Writes one line to the child's standard input."""
        self.p.stdin.write(text + "\n")
        self.p.stdin.flush()

    def send_json(self, obj):
        self.send(obj if isinstance(obj, str) else json.dumps(obj))

    def close_stdin(self):
        if self.p.stdin and not self.p.stdin.closed:
            try:
                self.p.stdin.close()
            except BrokenPipeError:
                pass

    def _next(self, deadline, raw=False):
        """The next standard output line (with its line end when `raw`), None at its end; raises
        queue.Empty at the deadline."""
        line = self._queue.get(timeout=max(deadline - time.time(), 0.01))
        if line is None:
            self._queue.put(None)  # the end stays visible to later calls
            return None
        return line if raw else line.rstrip("\n")

    def expect(self, predicate, what, timeout=WAIT):
        """The first new standard output line for which predicate(line) holds."""
        deadline = time.time() + timeout
        while True:
            try:
                line = self._next(deadline)
            except queue.Empty:
                if time.time() < deadline:
                    continue
                raise Failure("%s: timed out waiting for %s; got %s" % (self.name, what,
                                                                        self.lines))
            if line is None:
                raise Failure("%s: ended while waiting for %s; got %s stderr %s" %
                              (self.name, what, self.lines, self.stderr()[-2000:]))
            self.lines.append(line)
            if predicate(line):
                return line

    def expect_text(self, text, timeout=WAIT):
        """The first new standard output line that contains `text`."""
        return self.expect(lambda line: text in line, "a line containing %r" % text, timeout)

    def next_line(self, timeout=WAIT, raw=False):
        """The next standard output line (with its line end when `raw`), or None when the output
        has ended."""
        try:
            line = self._next(time.time() + timeout, raw)
        except queue.Empty:
            raise Failure("%s: no line within %g s; got %s" % (self.name, timeout, self.lines))
        if line is not None:
            self.lines.append(line.rstrip("\n"))
        return line

    def rest(self, timeout=WAIT, raw=False):
        """Waits for the end of standard output and returns the lines not taken yet (with their
        line ends when `raw`)."""
        out = []
        deadline = time.time() + timeout
        while True:
            try:
                line = self._next(deadline, raw)
            except queue.Empty:
                raise Failure("%s: output did not end; got %s" % (self.name, self.lines + out))
            if line is None:
                self.lines += [l.rstrip("\n") for l in out]
                return out
            out.append(line)

    def wait(self, timeout=WAIT):
        """The exit status; a child that does not end in time is killed and fails the case."""
        try:
            return self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Failure("%s did not exit" % self.name)

    def finish(self, timeout=WAIT):
        """Closes standard input, waits for the end and returns (status, rest of standard output
        as text, standard error)."""
        self.close_stdin()
        status = self.wait(timeout)
        return status, "".join(self.rest(timeout, raw=True)), self.stderr()

    def _signal(self, number):
        try:
            if self.group:
                os.killpg(self.pid, number)
            else:
                os.kill(self.pid, number)
        except ProcessLookupError:
            pass

    def stop(self, timeout=10):
        """Asks the child to end (SIGTERM), kills it when it does not; returns the status. A
        child with a process group of its own: the whole group, whatever is left of it once the
        child has ended."""
        if self.running():
            self._signal(signal.SIGTERM)
            try:
                self.p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.kill()
        if self.group:
            self._signal(signal.SIGKILL)
        return self.p.returncode

    def end(self, timeout=WAIT):
        """Lets the child end by itself, kills it when it has not within `timeout`; returns every
        standard output line it wrote."""
        try:
            self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
        self.stdout()
        return list(self.lines)

    def kill(self):
        if self.running() or self.group:
            self._signal(signal.SIGKILL)
        self.p.wait()

    def stdout(self):
        """Every standard output line the child wrote, once it has ended."""
        self._out_thread.join(timeout=5)
        self.rest(timeout=1)
        return "\n".join(self.lines)

    def stderr(self):
        if not self.running():
            self._err_thread.join(timeout=5)
        return "".join(self._stderr)

    def sanitizer_report(self):
        """Any sanitizer report the child wrote on standard error (it may have ended with 0)."""
        if self.running():
            return ""
        text = self.stderr()
        if "Sanitizer" in text or "runtime error:" in text:
            return text
        return ""


class Session:
    """Everything one case starts: processes and scratch folders, all removed by close() (or at
    the end of a `with` block), whatever happened."""

    def __init__(self, prefix="e2e-", workdir=None):
        if workdir is None:
            self.dir = tempfile.mkdtemp(prefix=prefix)
            self._own_dir = True
        else:
            shutil.rmtree(workdir, ignore_errors=True)
            os.makedirs(workdir)
            self.dir = workdir
            self._own_dir = False
        self.processes = []

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def start(self, name, argv, **kwargs):
        proc = Process(name, argv, **kwargs)
        self.processes.append(proc)
        return proc

    def close(self):
        for proc in self.processes:
            proc.kill()
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


# The bus of a private session: no service is started on demand, anyone on it may talk to
# anyone (every client is ours).
_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""
_LIBEXEC = "/usr/libexec"
# Debian's own interpreter: the one python3-dbus and python3-gi install into.
SYSTEM_PYTHON = "/usr/bin/python3"
_PERMISSION_STORE = "org.freedesktop.impl.portal.PermissionStore"
_ACCESS_BACKEND = "org.freedesktop.impl.portal.desktop.tolmertest"
_PORTAL_DESKTOP = "tolmer-test"

# Wireplumber would otherwise open the machine's sound cards, cameras and Bluetooth devices.
_WIREPLUMBER_CONFIG = {
    "main.lua.d": "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\n"
                  "libcamera_monitor.enabled = false\n",
    "bluetooth.lua.d": "bluez_monitor.enabled = false\n",
}


class PipeWire:
    """A private PipeWire session inside a harness Session: its own session bus, pipewire and
    wireplumber, reached only through the environment env() returns. HOME, the XDG folders and
    both bus addresses point into the session's folder (nothing listens at the system bus address
    given), and wireplumber's device monitors are off, so nothing of the machine's own is touched.
    The daemons are Processes of the Session; stop() ends them by PID, newest first, and the
    Session's close() kills whatever is left.

        with harness.Session(prefix="x-") as s:
            pw = harness.PipeWire(s).start()
            s.start("reader", ["gst-launch-1.0", ...], env=pw.env(), stdin=False)
            pw.wait_node("Tolmer Screen Capture")
    """

    def __init__(self, session, camera_portal=False):
        self.session = session
        self.root = session.path("pipewire")
        self.runtime = os.path.join(self.root, "run")
        self.camera_portal = camera_portal  # start the permission store with the bus
        self.daemons = []  # (name, Process), in start order

    def env(self, base=None):
        """The environment for the daemons and every client of the session."""
        e = dict(os.environ if base is None else base)
        for name in ("PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_CONFIG_DIR",
                     "DISPLAY", "WAYLAND_DISPLAY"):
            e.pop(name, None)
        e.update({
            "HOME": os.path.join(self.root, "home"),
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_STATE_HOME": os.path.join(self.root, "state"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.runtime, "bus"),
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(self.runtime, "no-system-bus"),
        })
        return e

    def _daemon(self, name, argv, ready, timeout=WAIT):
        proc = self.session.start(name, argv, env=self.env(), stdin=False)
        self.daemons.append((name, proc))
        deadline = time.time() + timeout
        while not ready():
            check(proc.running(), "%s ended at start" % name, proc.stderr()[-3000:])
            check(time.time() < deadline, "%s not ready within %g s" % (name, timeout),
                  proc.stderr()[-3000:])
            time.sleep(0.05)
        return proc

    def _start_pipewire(self):
        """Starts pipewire, then wireplumber; returns time.monotonic() when pipewire answered."""
        socket_path = os.path.join(self.runtime, "pipewire-0")
        self._daemon("pipewire", ["pipewire"], lambda: os.path.exists(socket_path))
        answered = time.monotonic()
        # Nothing gets linked before wireplumber has joined the graph.
        self._daemon("wireplumber", ["wireplumber"], lambda: any(
            o.get("type") == "PipeWire:Interface:Client" and
            o.get("info", {}).get("props", {}).get("application.name") == "WirePlumber"
            for o in self.dump()))
        return answered

    def restart(self, kill=False):
        """Ends wireplumber and pipewire by PID (SIGKILL with `kill`, as a crash; SIGTERM
        otherwise, as an upgrade's restart) and starts them again; the session bus stays.
        Returns time.monotonic() of the moment pipewire answered again."""
        for name in ("wireplumber", "pipewire"):
            for i, (n, proc) in enumerate(self.daemons):
                if n == name:
                    if kill:
                        proc.kill()
                    else:
                        proc.stop()
                    del self.daemons[i]
                    break
        # A killed daemon leaves its socket behind; the new one's is what readiness waits for.
        for leftover in ("pipewire-0", "pipewire-0-manager"):
            try:
                os.unlink(os.path.join(self.runtime, leftover))
            except FileNotFoundError:
                pass
        return self._start_pipewire()

    def start(self):
        for sub in ("home", "state", "cache"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        for folder, text in _WIREPLUMBER_CONFIG.items():
            path = os.path.join(self.root, "config", "wireplumber", folder)
            os.makedirs(path, exist_ok=True)
            with open(os.path.join(path, "60-private-session.lua"), "w") as f:
                f.write(text)
        bus = os.path.join(self.runtime, "bus")
        # A bus of our own configuration: the standard session configuration would start the
        # machine's portals and stores on demand, behind the test's back.
        config = os.path.join(self.root, "bus.conf")
        with open(config, "w") as f:
            f.write(_BUS_CONFIG % xml_escape("unix:path=" + bus))
        self._daemon("dbus-daemon", ["dbus-daemon", "--config-file=" + config, "--nofork",
                                     "--nopidfile"], lambda: os.path.exists(bus))
        if self.camera_portal:
            # WirePlumber asks the permission store for the camera rights of sandboxed readers.
            self._daemon("xdg-permission-store", [_LIBEXEC + "/xdg-permission-store",
                                                  "--replace"],
                         lambda: self.bus_has_name(_PERMISSION_STORE))
        self._start_pipewire()
        return self

    def dump(self):
        """The graph as pw-dump gives it: a list of objects ([] when it does not answer)."""
        r = run(["pw-dump"], timeout=WAIT, env=self.env())
        try:
            return json.loads(r.stdout) if r.returncode == 0 else []
        except ValueError:
            return []

    def nodes(self, name=None):
        """The graph's nodes, or those whose node.name is `name`."""
        return [o for o in self.dump() if o.get("type") == "PipeWire:Interface:Node" and
                name in (None, o.get("info", {}).get("props", {}).get("node.name"))]

    def wait_node(self, name, present=True, timeout=WAIT):
        """The node's pw-dump object once it exists, or None once it is gone (present=False)."""
        deadline = time.time() + timeout
        while True:
            found = self.nodes(name)
            if bool(found) == present:
                return found[0] if found else None
            check(time.time() < deadline, "node %r %s after %g s" % (
                name, "missing" if present else "still there", timeout))
            time.sleep(0.1)

    def bus_call(self, dest, path, method, *args, timeout=WAIT):
        """Calls a method on the session's bus with gdbus; returns its answer in GVariant text
        ("(true,)"), or None when the call failed."""
        r = run(["gdbus", "call", "--address", self.env()["DBUS_SESSION_BUS_ADDRESS"],
                 "--dest", dest, "--object-path", path, "--method", method,
                 "--timeout", str(int(timeout))] + [str(a) for a in args], timeout=timeout + 5)
        return r.stdout.strip() if r.returncode == 0 else None

    def bus_has_name(self, name):
        return self.bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus.NameHasOwner", name) == "(true,)"

    def start_camera_portal(self, allow=True):
        """Starts what a desktop runs for the camera portal: a permission dialog backend of our
        own (testing/e2e/access_portal.py, answering as a user who clicks Allow, or Deny), made
        known to the portal by a `.portal` file in a private folder, and xdg-desktop-portal.
        The portal decides as it starts which portals it offers, and offers the camera portal
        only when some backend declares the dialog interface. Needs PipeWire(session,
        camera_portal=True). Returns the backend's Process: one standard output line per
        question it answered."""
        check(self.camera_portal, "the session was started without the permission store")
        portals = os.path.join(self.root, "portals")
        os.makedirs(portals, exist_ok=True)
        with open(os.path.join(portals, "tolmer-test.portal"), "w") as f:
            f.write("[portal]\nDBusName=%s\nInterfaces=org.freedesktop.impl.portal.Access;\n"
                    "UseIn=%s\n" % (_ACCESS_BACKEND, _PORTAL_DESKTOP))
        backend = self.session.start(
            "access-portal", [SYSTEM_PYTHON, os.path.join(os.path.dirname(
                os.path.abspath(__file__)), "access_portal.py"), "--name", _ACCESS_BACKEND,
                "--answer", "allow" if allow else "deny"], env=self.env(), stdin=False)
        self.daemons.append(("access-portal", backend))
        deadline = time.time() + WAIT
        while not self.bus_has_name(_ACCESS_BACKEND):
            check(backend.running(), "the dialog backend ended at start", backend.stderr())
            check(time.time() < deadline, "the dialog backend took no bus name",
                  backend.stderr())
            time.sleep(0.05)
        env = self.env()
        env.update({"XDG_DESKTOP_PORTAL_DIR": portals, "XDG_CURRENT_DESKTOP": _PORTAL_DESKTOP})
        proc = self.session.start("xdg-desktop-portal", [_LIBEXEC + "/xdg-desktop-portal",
                                                         "--verbose"], env=env, stdin=False)
        self.daemons.append(("xdg-desktop-portal", proc))
        deadline = time.time() + WAIT
        while self.camera_portal_property("IsCameraPresent") is None:
            check(proc.running(), "xdg-desktop-portal ended at start", proc.stderr()[-3000:])
            check(time.time() < deadline, "no camera portal within %g s" % WAIT,
                  proc.stderr()[-3000:])
            time.sleep(0.1)
        return backend

    def camera_portal_property(self, name):
        """A property of org.freedesktop.portal.Camera in GVariant text ("true", "uint32 1"), or
        None while the portal does not offer that interface."""
        answer = self.bus_call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                               "org.freedesktop.DBus.Properties.Get",
                               "org.freedesktop.portal.Camera", name)
        if answer is None:
            return None
        m = re.fullmatch(r"\(<(.*)>,\)", answer)
        return m.group(1) if m else answer

    def permission(self, table, ident):
        """The permission store's entry `table`/`ident` in GVariant text (its permissions by
        application id, then its data), or None when there is no such entry."""
        return self.bus_call(_PERMISSION_STORE, "/org/freedesktop/impl/portal/PermissionStore",
                             _PERMISSION_STORE + ".Lookup", table, ident)

    def stop_daemon(self, name):
        """Ends one daemon by its PID (to see what its clients do then); returns its status."""
        for n, proc in self.daemons:
            if n == name:
                return proc.stop()
        return None

    def stop(self):
        """Ends the daemons by PID, newest first."""
        for _, proc in reversed(self.daemons):
            proc.stop()
        self.daemons = []


class _PageServer(http.server.ThreadingHTTPServer):
    daemon_threads = True


class _PageHandler(http.server.BaseHTTPRequestHandler):
    """GET / gives the page, GET /command the page's next command (waiting up to 10 s for one;
    {} when none came), POST /result takes the page's answer."""

    def log_message(self, *args):
        pass

    def _send(self, status, body, kind):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        owner = self.server.owner
        if self.path == "/":
            self._send(200, owner.page, "text/html; charset=utf-8")
        elif self.path == "/command":
            try:
                command = owner.commands.get(timeout=10)
            except queue.Empty:
                command = {}
            self._send(200, json.dumps(command).encode(), "application/json")
        else:
            self._send(404, b"", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if 0 < length <= 64 << 20 else b""
        try:
            answer = json.loads(body)
        except ValueError:
            answer = {"error": "unreadable answer"}
        self.server.owner.answers.put(answer)
        self._send(204, b"", "text/plain")


class Chromium:
    """A headless Chromium showing a page of the test's own, served from a loopback HTTP server
    that also carries the conversation with the page: call(op, ...) hands the page a command
    ({"op": op, "id": n, ...}) and returns its answer (a dict; "error" set when the page's
    operation failed). Chromium runs in a process group of its own, with a scratch profile, and
    stop() ends that group by the PID it was started with.

        browser = harness.Chromium(session, page_html, env=pw.env(),
                                   features=["WebRtcPipeWireCamera"]).start()
        answer = browser.call("open", width=1280, height=720)
    """

    BINARY = "chromium"

    def __init__(self, session, page, env=None, features=(), args=()):
        self.session = session
        self.page = page.encode() if isinstance(page, str) else page
        self.env = env
        self.features = list(features)
        self.args = list(args)
        self.commands = queue.Queue()
        self.answers = queue.Queue()
        self.proc = None
        self._server = None
        self._ids = 0

    def start(self):
        self._server = _PageServer(("127.0.0.1", 0), _PageHandler)
        self._server.owner = self
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        url = "http://127.0.0.1:%d/" % self._server.server_address[1]
        profile = self.session.path("chromium-profile")
        os.makedirs(profile, exist_ok=True)
        argv = [self.BINARY, "--headless=new", "--user-data-dir=" + profile,
                # The tests run as root in containers: no namespaces for the sandbox there.
                "--no-sandbox", "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--password-store=basic", "--use-mock-keychain",
                # Allow the camera without Chromium's own prompt; the portal still asks.
                "--use-fake-ui-for-media-stream", "--autoplay-policy=no-user-gesture-required",
                "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                "--enable-logging=stderr", "--v=0"]
        if self.features:
            argv.append("--enable-features=" + ",".join(self.features))
        argv += self.args + [url]
        self.proc = Process("chromium", argv, env=self.env, stdin=False, new_group=True)
        self.session.processes.append(self.proc)
        return self

    def call(self, op, timeout=WAIT, **args):
        self._ids += 1
        command = dict(args, op=op, id=self._ids)
        self.commands.put(command)
        deadline = time.time() + timeout
        while True:
            check(self.proc.running(), "chromium ended", self.proc.stderr()[-4000:])
            try:
                answer = self.answers.get(timeout=min(0.5, max(deadline - time.time(), 0.01)))
            except queue.Empty:
                check(time.time() < deadline, "the page did not answer %r within %g s" %
                      (op, timeout), self.proc.stderr()[-4000:])
                continue
            if answer.get("id") == self._ids:
                return answer

    def stop(self):
        if self.proc is not None:
            self.proc.stop()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None


_NETWORK_ISOLATION = None


def private_network(argv):
    """`argv` run in a network namespace of its own whose loopback is up and empty, when this
    machine lets us make one (`unshare --net`; root or user namespaces); otherwise `argv` as it
    is. The program keeps its PID (exec all the way) and reaches Unix sockets as before; only
    its TCP loopback is its own, so a fixed port (the camera's 127.0.0.1:53520) cannot lead it to
    another test's server. Returns (argv, isolated)."""
    global _NETWORK_ISOLATION
    if _NETWORK_ISOLATION is None:
        try:
            _NETWORK_ISOLATION = run(["unshare", "--net", "--", "ip", "link", "set", "lo", "up"],
                                     timeout=WAIT).returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            _NETWORK_ISOLATION = False
    if not _NETWORK_ISOLATION:
        return list(argv), False
    return ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + \
        list(argv), True


def process_figures(pid):
    """Resident memory (KiB), open descriptors and threads of a running process, from /proc."""
    with open("/proc/%d/status" % pid) as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    return {"rss_kb": int(status["VmRSS"].split()[0]),
            "fds": len(os.listdir("/proc/%d/fd" % pid)),
            "threads": int(status["Threads"])}


class SoakFigures:
    """The figures of a process that repeats a lifecycle many times: resident memory, open
    descriptors and threads, taken after every cycle. A process may still be winding down the
    last cycle when it is measured (a reader thread ending, a socket closing), so each tenth of
    the run is summed up by its floor, the least it came back to, and its peak. check_flat() fails
    the case when the floor of the last tenth lies above the floor of the first (after a warm-up
    whose caches and pools are not growth): descriptors and threads exactly, resident memory by
    more than `rss_slack_kb`, which allocators take and give back in steps."""

    KEYS = ("rss_kb", "fds", "threads")

    def __init__(self, name, cycles, warmup=10, rss_slack_kb=4096):
        self.name = name
        self.cycles = cycles
        self.warmup = max(min(warmup, cycles - 1), 0)
        self.rss_slack_kb = rss_slack_kb
        self.samples = []  # (cycle, figures)

    def take(self, cycle, figures):
        self.samples.append((cycle, {k: figures[k] for k in self.KEYS}))

    def sample(self, cycle, pid):
        self.take(cycle, process_figures(pid))

    def tenths(self):
        """(first cycle, last cycle, floor, peak) of each tenth of the cycles after the warm-up."""
        measured = [(c, f) for c, f in self.samples if c > self.warmup]
        span = max(self.cycles - self.warmup, 1)
        out = []
        for k in range(10):
            lo = self.warmup + k * span // 10 + 1
            hi = self.warmup + (k + 1) * span // 10
            part = [f for c, f in measured if lo <= c <= hi]
            if not part:
                continue
            out.append((lo, hi, {key: min(f[key] for f in part) for key in self.KEYS},
                        {key: max(f[key] for f in part) for key in self.KEYS}))
        return out

    def report(self):
        print("%s: %d cycles; floor and peak of each tenth after %d warm-up cycles" %
              (self.name, self.cycles, self.warmup))
        print("  %-13s %19s %11s %11s" % ("cycles", "rss KiB", "fds", "threads"))
        for lo, hi, floor, peak in self.tenths():
            print("  %5d..%-6d %9d..%-9d %4d..%-6d %4d..%-6d" % (
                lo, hi, floor["rss_kb"], peak["rss_kb"], floor["fds"], peak["fds"],
                floor["threads"], peak["threads"]))
        sys.stdout.flush()

    def check_flat(self, by="floor"):
        """`by="peak"` where every cycle is a new process measured at a random age (killed at a
        random moment): there a tenth's floor is its youngest process, still growing to its
        working size, and its peak is a grown one, so the peaks are what must not grow."""
        tenths = self.tenths()
        check(len(tenths) >= 2, "%s: too few figures taken" % self.name)
        check(tenths[-1][1] == self.cycles, "%s: the run ended before cycle %d" %
              (self.name, self.cycles))
        which = {"floor": 2, "peak": 3}[by]
        start, end = tenths[0][which], tenths[-1][which]
        for key in ("fds", "threads"):
            check(end[key] <= start[key], "%s: %s grew from %d to %d" %
                  (self.name, key, start[key], end[key]))
        check(end["rss_kb"] <= start["rss_kb"] + self.rss_slack_kb,
              "%s: resident memory grew from %d to %d KiB" % (self.name, start["rss_kb"],
                                                             end["rss_kb"]))


def run(argv, timeout=120, **kwargs):
    """Runs a program to its end with its output captured as text."""
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kwargs)


def run_measured(argv, out_path, err_path, timeout=None, **kwargs):
    """Runs a program with its output in two files; returns (status, stdout, stderr, peak
    resident memory in KiB)."""
    with open(out_path, "w") as out, open(err_path, "w") as err:
        proc = subprocess.Popen(argv, stdout=out, stderr=err, **kwargs)
        try:
            if timeout is not None:
                proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
        _, status, usage = os.wait4(proc.pid, 0)
    with open(out_path) as f:
        stdout = f.read()
    with open(err_path) as f:
        stderr = f.read()
    return os.waitstatus_to_exitcode(status), stdout, stderr, usage.ru_maxrss


def wait_for_port(host, port, timeout=WAIT, proc=None):
    """Waits until a TCP connection to host:port succeeds (failing early if `proc` ends)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.settimeout(1.0)
            if s.connect_ex((host, port)) == 0:
                return
        check(proc is None or proc.running(), "%s ended before %s:%d answered" %
              (proc.name if proc else "", host, port))
        time.sleep(0.05)
    raise Failure("nothing listens on %s:%d" % (host, port))


def wait_for_socket(path, timeout=WAIT, proc=None):
    """Waits until a Unix-domain socket at `path` accepts a connection."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            try:
                s.connect(path)
                return
            except OSError:
                pass
        check(proc is None or proc.running(), "%s ended before %s answered" %
              (proc.name if proc else "", path))
        time.sleep(0.05)
    raise Failure("nothing listens on " + path)


def ffprobe(path, *args):
    """ffprobe's JSON answer about `path`, with `args` choosing what it shows."""
    r = run(["ffprobe", "-v", "error", "-of", "json"] + list(args) + [path])
    check(r.returncode == 0, "ffprobe refused %s: %s" % (path, r.stderr))
    return json.loads(r.stdout)


def parse_args(cases, paths, case_arg="case", extra=()):
    """The command line of a harness: the case to run (a positional `case_arg`, or an option
    when it starts with "--") and the required options in `paths`; `extra` case names are
    accepted too."""
    parser = argparse.ArgumentParser()
    choices = sorted(cases) + list(extra)
    if case_arg.startswith("--"):
        parser.add_argument(case_arg, required=True, choices=choices)
    else:
        parser.add_argument(case_arg, choices=choices)
    for path in paths:
        parser.add_argument(path, required=True)
    return parser.parse_args()


def run_case(name, case, *case_args):
    """Runs one case and prints its verdict; returns the exit status for CTest (0, 1 or SKIP)."""
    try:
        result = case(*case_args)
    except Failure as failure:
        print("FAIL %s: %s" % (name, failure))
        return 1
    if result == SKIP:
        print("skipped %s" % name)
        return SKIP
    print("ok %s" % name)
    return 0

#!/usr/bin/env python3
"""The installed layout and the Debian package.

  installed_tree: `cmake --install` into a scratch prefix, the tree moved elsewhere, and the
      installed programs run from a folder of their own: each finds its plug-in or hidlink.plist
      relative to itself (the dynamic loader's own log shows every object of ours it loads comes
      from the moved tree), every RUNPATH is relative, and `systemd-analyze --user verify` accepts the
      camera's user unit.
  debian_package: a build without sanitizers of the installable targets only, `cpack -G DEB`,
      the package's files, fields and scripts (postinst enabling the camera's user unit for
      every session and postrm taking it away, run in a private mount namespace), and lintian
      without an error or a warning.

Usage: install_test.py --source DIR --build DIR --programs A,B --libraries C,D
                       --phonesim BIN --case NAME
"""
import json
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing", "e2e"))
import harness  # noqa: E402
from harness import check  # noqa: E402

UNIT = "tolmer-camera.service"
UNIT_LINES = ["After=pipewire.service", "Restart=on-failure", "WantedBy=default.target"]
# What a user's package holds and nothing else of ours: no test, fuzz or bench program, no
# simulator, no static library.
NOT_SHIPPED = re.compile(r"test|fuzz|bench|phonesim|pattern|scripted|\.a$")


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=1800, **kwargs)


def elf_files(root):
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    yield path


def runpaths(path):
    out = run(["readelf", "-d", path]).stdout
    return re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]", out)


def loaded_objects(stderr):
    """Objects the dynamic loader initialised, from LD_DEBUG=libs."""
    return sorted(set(re.findall(r"calling init: (\S+)", stderr)))


def check_loaded_from(name, stderr, prefix, wanted):
    objects = loaded_objects(stderr)
    ours = [o for o in objects if "tolmer" in o or "framesink" in o or "dalcam" in o]
    check(any(os.path.basename(o) == wanted for o in ours), f"{name} did not load {wanted}: {ours}")
    outside = [o for o in ours if not os.path.realpath(o).startswith(prefix + os.sep)]
    check(not outside, f"{name} loaded objects from outside the moved tree: {outside}")


def verify_unit(path, scratch):
    """systemd-analyze verify in user mode; a private runtime folder stands in for a session."""
    runtime = os.path.join(scratch, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = harness.child_env({"XDG_RUNTIME_DIR": runtime, "SYSTEMD_LOG_LEVEL": "notice"})
    result = run(["systemd-analyze", "--user", "verify", path], env=env, cwd=scratch)
    check(result.returncode == 0 and result.stderr.strip() == "",
          f"systemd-analyze verify {path}: status {result.returncode}\n{result.stderr}")
    text = open(path).read()
    for line in UNIT_LINES:
        check(line in text.splitlines(), f"{UNIT} lacks {line}:\n{text}")


def case_installed_tree(w, args):
    stage = w.path("stage")
    result = run(["cmake", "--install", args.build, "--prefix", stage])
    check(result.returncode == 0, f"cmake --install: {result.stdout}{result.stderr}")
    programs = [p for p in args.programs.split(",") if p]
    libraries = [p for p in args.libraries.split(",") if p]
    for p in programs:
        check(os.access(os.path.join(stage, "bin", p), os.X_OK), f"bin/{p} not installed")
    for lib in libraries:
        check(os.path.isfile(os.path.join(stage, "lib", "tolmer", f"lib{lib}.so")),
              f"lib/tolmer/lib{lib}.so not installed")
    installed = [os.path.relpath(os.path.join(d, f), stage)
                 for d, _, files in os.walk(stage) for f in files]
    shipped = [f for f in installed if NOT_SHIPPED.search(os.path.basename(f))]
    check(not shipped, f"installed but not for users: {shipped}")

    # The unit names the program where this install put it: verify before the tree moves.
    if "pipewire_camera" in programs:
        unit = os.path.join(stage, "lib", "systemd", "user", UNIT)
        check(f"ExecStart={stage}/bin/pipewire_camera" in open(unit).read().splitlines(),
              f"ExecStart of {open(unit).read()}")
        verify_unit(unit, w.dir)

    # Moved elsewhere, run from a folder that holds nothing of ours.
    moved = os.path.realpath(w.path("elsewhere", "usr"))
    shutil.move(stage, moved)
    here = w.path("cwd")
    os.mkdir(here)
    for path in elf_files(moved):
        for entry in runpaths(path):
            check(all(p.startswith("$ORIGIN") for p in entry.split(":")),
                  f"{os.path.relpath(path, moved)} has RUNPATH {entry}")
        missing = [l for l in run(["ldd", path]).stdout.splitlines() if "not found" in l]
        check(not missing, f"{path}: {missing}")
    env = harness.child_env({"LD_DEBUG": "libs", "HOME": here},
                            unset=["TOLMER_BLUETOOTH_SIM", "TOLMER_CAPTURE_SIM"])

    if "camera_client" in programs and "dalcam" in libraries:
        # No camera server: the plug-in shows its inactive picture, from its installed resources.
        p = run([os.path.join(moved, "bin", "camera_client"), "--seconds", "1",
                 "--min-inactive-frames", "1"], cwd=here, env=env)
        check(p.returncode == 0 and re.search(r'"inactive_frames":[1-9]', p.stdout),
              f"camera_client: {p.returncode}\n{p.stdout}\n{p.stderr[-3000:]}")
        check_loaded_from("camera_client", p.stderr, moved, "libdalcam.so")
        check(os.path.isfile(os.path.join(moved, "lib", "tolmer", "dalcam.resources",
                                          "tolmer-camera-inactive.jpg")),
              "dalcam's resources are missing")

    if "browser" in programs and "framesink" in libraries:
        p = run([os.path.join(moved, "bin", "browser"), "--decoder", "software",
                 "--exit-on-message", "decoder-ready", "--timeout-ms", "30000", "--quiet"],
                cwd=here, env=env)
        check(p.returncode == 0, f"browser: {p.returncode}\n{p.stdout}\n{p.stderr[-3000:]}")
        check_loaded_from("browser", p.stderr, moved, "libframesink.so")

    if "hidlink" in programs:
        # The simulated radio is the build tree's test peer; hidlink is the installed one, run
        # where there is no hidlink.plist: the record comes from share/tolmer.
        sock = w.path("radio.sock")
        phone = w.start("phonesim", [args.phonesim, "bluetooth", "--socket", sock])
        phone.expect(lambda l: l.startswith("listening "), "phonesim listening")
        env_hid = harness.child_env({"TOLMER_BLUETOOTH_SIM": sock})
        hid = w.start("hidlink", [os.path.join(moved, "bin", "hidlink")], cwd=here, env=env_hid)
        line = hid.expect(lambda l: True, "first line")
        check(json.loads(line) == {"type": "event", "event": "ready"},
              f"hidlink: {line} {hid.stderr()}")
        phone.expect(lambda l: l.startswith("sdp-record attributes=20"), "the record")
        hid.send('{"type":"quit"}')
        check(hid.wait() == 0, "hidlink's exit status")
        check(not os.path.exists(os.path.join(here, "hidlink.plist")), "a plist appeared")
        # With no record anywhere the answer stays the one about ./hidlink.plist.
        os.remove(os.path.join(moved, "share", "tolmer", "hidlink.plist"))
        hid = w.start("hidlink", [os.path.join(moved, "bin", "hidlink")], cwd=here, env=env_hid)
        lines = hid.rest()
        check(len(lines) == 1 and "cannot read ./hidlink.plist" in lines[0] and hid.wait() == 1,
              f"without a record: {lines}")


def case_debian_package(w, args):
    for tool in ("cpack", "lintian", "dpkg-deb", "dpkg-shlibdeps", "systemd-analyze"):
        if shutil.which(tool) is None:
            print(f"{tool} is not installed (scripts/install-deps.sh installs it)")
            return harness.SKIP
    # A tree of its own, without sanitizers, kept between runs so that a rerun is incremental.
    tree = os.path.join(args.build, "package-release")
    configure = ["cmake", "-S", args.source, "-B", tree, "-G", "Ninja",
                 "-DCMAKE_C_COMPILER=clang", "-DCMAKE_CXX_COMPILER=clang++",
                 "-DTOLMER_SANITIZE=", "-DTOLMER_FUZZ=OFF", "-DTOLMER_BENCH=OFF",
                 "-DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON"]
    if shutil.which("ccache"):
        configure += ["-DCMAKE_C_COMPILER_LAUNCHER=ccache", "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]
    for argv in (configure, ["nice", "cmake", "--build", tree, "--target", "installable", "-j2"]):
        p = run(argv)
        check(p.returncode == 0, f"{' '.join(argv)}:\n{p.stdout[-4000:]}\n{p.stderr[-4000:]}")
    out = w.path("deb")
    p = run(["cpack", "-G", "DEB", "-B", out], cwd=tree)
    check(p.returncode == 0, f"cpack: {p.stdout}\n{p.stderr}")
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    check(len(debs) == 1 and re.fullmatch(r"tolmer_[0-9.]+_[a-z0-9]+\.deb", debs[0]), f"{debs}")
    deb = os.path.join(out, debs[0])

    listing = run(["dpkg-deb", "--contents", deb]).stdout
    files = [line.split()[-1] for line in listing.splitlines() if not line.startswith("d")]
    files = [f.split(" -> ")[0] for f in files]
    want = ["./usr/bin/" + p for p in args.programs.split(",") if p]
    want += [f"./usr/lib/tolmer/lib{lib}.so" for lib in args.libraries.split(",") if lib]
    want += ["./usr/share/tolmer/hidlink.plist", f"./usr/lib/systemd/user/{UNIT}",
             "./usr/share/doc/tolmer/copyright", "./usr/share/doc/tolmer/changelog.gz",
             "./usr/share/doc/tolmer/README.md", "./usr/share/doc/tolmer/hidlink.md",
             "./usr/lib/tolmer/dalcam.resources/tolmer-camera-inactive.jpg"]
    want += ["./usr/share/man/man1/%s.1.gz" % p for p in args.programs.split(",") if p]
    missing = [f for f in want if f not in files]
    check(not missing, f"the package lacks {missing}:\n{listing}")
    shipped = [f for f in files if NOT_SHIPPED.search(os.path.basename(f))]
    check(not shipped, f"not for users: {shipped}")

    fields = {k: run(["dpkg-deb", "-f", deb, k]).stdout.strip()
              for k in ("Package", "Maintainer", "Section", "Priority", "Depends", "Description")}
    for k, v in fields.items():
        check(v != "", f"no {k}")
    # dpkg-shlibdeps found the libraries the programs link, with versions.
    for dep in ("libc6 (>=", "libstdc++6", "libavcodec", "libsystemd0", "libpipewire-0.3-0",
                "libyuv0"):
        check(dep in fields["Depends"], f"Depends lacks {dep}: {fields['Depends']}")

    control = w.path("control")
    run(["dpkg-deb", "-e", deb, control])
    postinst = open(os.path.join(control, "postinst")).read()
    check(f"deb-systemd-helper --user enable {UNIT}" in postinst, f"postinst:\n{postinst}")
    root = w.path("root")
    run(["dpkg-deb", "-x", deb, root])
    unit = os.path.join(root, "usr", "lib", "systemd", "user", UNIT)
    check("ExecStart=/usr/bin/pipewire_camera" in open(unit).read().splitlines(),
          f"ExecStart of the packaged unit:\n{open(unit).read()}")
    # The packaged unit names /usr/bin: verified as it stands, against the extracted program.
    relocated = w.path(UNIT)
    with open(relocated, "w") as f:
        f.write(open(unit).read().replace("/usr/bin/", os.path.join(root, "usr", "bin") + "/"))
    verify_unit(relocated, w.dir)
    for path in elf_files(root):
        check(not [e for e in runpaths(path) if not e.startswith("$ORIGIN")],
              f"{path}: RUNPATH {runpaths(path)}")

    check_maintainer_scripts(control, unit)

    p = run(["lintian", "--no-tag-display-limit", deb], cwd=w.dir)
    tags = p.stdout.splitlines()
    errors = [t for t in tags if t.startswith("E:")]
    print("lintian:\n  " + "\n  ".join(tags))
    check(not errors, f"lintian errors:\n{p.stdout}{p.stderr}")
    warnings = [t for t in tags if t.startswith("W:")]
    check(not warnings, f"lintian warnings: {warnings}")


# The package's postinst and postrm, run as dpkg would, in a private mount namespace whose
# systemd folders are empty tmpfs mounts: the machine's own configuration is never touched.
SCRIPTS = """set -e
for d in /etc/systemd/user /var/lib/systemd /usr/lib/systemd/user; do
  mkdir -p $d; mount -t tmpfs none $d
done
cp "$UNIT_FILE" /usr/lib/systemd/user/
export DPKG_MAINTSCRIPT_PACKAGE=tolmer
wants=/etc/systemd/user/default.target.wants/tolmer-camera.service
DPKG_MAINTSCRIPT_NAME=postinst sh "$CONTROL/postinst" configure
echo "configure: $(readlink $wants)"
DPKG_MAINTSCRIPT_NAME=postrm sh "$CONTROL/postrm" remove
echo "remove: $(readlink /etc/systemd/user/tolmer-camera.service)"
DPKG_MAINTSCRIPT_NAME=postrm sh "$CONTROL/postrm" purge
echo "purge: $(find /etc/systemd/user -name 'tolmer*' | wc -l)"
"""


def check_maintainer_scripts(control, unit):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("maintainer scripts not run: they need root and unshare for a private mount space")
        return
    env = harness.child_env({"UNIT_FILE": unit, "CONTROL": control})
    p = run(["unshare", "--mount", "--propagation", "private", "sh", "-c", SCRIPTS], env=env)
    check(p.returncode == 0 and p.stdout.splitlines() == [
        f"configure: /usr/lib/systemd/user/{UNIT}",  # enabled for every user's session
        "remove: /dev/null",                          # masked while removed, as Debian does
        "purge: 0"],                                  # and forgotten on purge
        f"maintainer scripts: {p.returncode}\n{p.stdout}\n{p.stderr}")


CASES = {"installed_tree": case_installed_tree, "debian_package": case_debian_package}


def main():
    args = harness.parse_args(CASES, ["--source", "--build", "--programs", "--libraries",
                                      "--phonesim"], case_arg="--case")

    def one(args):
        with harness.Session(prefix="tolmer-install-") as w:
            return CASES[args.case](w, args)
    return harness.run_case(args.case, one, args)


if __name__ == "__main__":
    sys.exit(main())

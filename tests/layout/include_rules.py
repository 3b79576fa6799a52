#!/usr/bin/env python3
"""Checks the repository's layout rules and names every file and include that breaks them.

    include_rules.py includes [--root DIR]         the include rules of every C and C++ file
    include_rules.py links [--root DIR]            no product target links a test double
    include_rules.py self-test                     the checks catch what they must, on a scratch tree

The include rules:
- our own headers are included by their path from the repository root ("dalcam/TLStream.h"), a
  stand-in's public header by the platform's own name (<CoreMedia/CoreMedia.h>), never otherwise;
- a deliverable (framesink, camtap, hidlink, dalcam) includes only its own folder and the
  stand-ins, never another deliverable and never a stand-in's backend;
- a stand-in (platform/<framework>/) includes other stand-ins without cycles, and media/ only from
  its backends (platform/<framework>/backends/<name>/);
- media/ includes nothing of ours above it;
- a host (hosts/<name>/) includes its own folder, media/, the stand-ins' public headers (the
  plug-in ABI it hosts) and hosts/dal_client/ (the DAL client the camera hosts share);
- a tool (tools/<name>/) includes its own folder, media/, a simulator's wire-protocol header and
  the stand-ins' public headers that protocol speaks in;
- testing/ includes anything but tests/; nothing outside tests/ includes from tests/.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE_SUFFIXES = (".h", ".hpp", ".cc", ".cpp", ".c")
DELIVERABLES = {"framesink", "camtap", "hidlink", "dalcam"}
TEST_ONLY = ("tests", "testing", "fuzz", "bench")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def source_files(root):
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        if rel == ".":
            # Build trees and the repository's own data are not sources.
            dirs[:] = [d for d in dirs if not d.startswith(("build", "."))]
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.normpath(os.path.join(rel, name))


def public_include_dirs(root):
    """platform/<framework>/include of every stand-in that has one."""
    base = os.path.join(root, "platform")
    if not os.path.isdir(base):
        return []
    return ["platform/%s/include" % fw for fw in sorted(os.listdir(base))
            if os.path.isdir(os.path.join(base, fw, "include"))]


class Place:
    """Where a file sits in the layout."""

    def __init__(self, path):
        parts = path.split("/")
        self.path = path
        self.top = parts[0]
        self.framework = parts[1] if self.top == "platform" and len(parts) > 2 else None
        self.backend = self.framework is not None and len(parts) > 4 and parts[2] == "backends"
        self.public = self.framework is not None and len(parts) > 3 and parts[2] == "include"
        # The unit a file belongs to: a deliverable, a stand-in, a host or a tool.
        if self.top in ("platform", "hosts", "tools") and len(parts) > 2:
            self.unit = "/".join(parts[:2])
        else:
            self.unit = self.top

    def describe(self):
        if self.top in DELIVERABLES:
            return "the deliverable " + self.top
        if self.framework:
            return "the stand-in platform/" + self.framework
        return self.unit + "/"


def resolve(root, include_dirs, includer, bracket, name):
    """(target path or None, problem or None) for one include line."""
    if bracket == '"':
        target = os.path.normpath(name)
        if name.startswith(("./", "../")) or not os.path.isfile(os.path.join(root, target)):
            return None, ('"%s" is not a path from the repository root; include our headers by '
                          'their full path ("%s/...")' % (name, includer.unit))
        place = Place(target)
        if place.public:
            spelled = target.split("/", 3)[3]
            return None, ('"%s" is a stand-in\'s public header: include it by the platform\'s '
                          'name <%s>' % (name, spelled))
        return target, None
    hits = [os.path.join(d, name) for d in include_dirs
            if os.path.isfile(os.path.join(root, d, name))]
    if len(hits) > 1:
        return None, "<%s> means more than one file: %s" % (name, ", ".join(hits))
    if hits:
        return hits[0], None
    if os.path.isfile(os.path.join(root, name)) and "/" in name:
        return None, ('<%s> is one of our files: include it with quotes, "%s"' % (name, name))
    return None, None  # a system or third-party header


def rule_problem(src, dst):
    """Why `src` may not include `dst` (both Places), or None."""
    if dst.top == "tests" and src.top != "tests":
        return "nothing outside tests/ includes from tests/"
    if src.top in ("tests", "fuzz", "bench"):
        return None
    if src.top == "testing":
        return None
    if dst.top == "testing":
        return "only tests, fuzzers and benchmarks include the test doubles of testing/"
    if src.top in DELIVERABLES:
        if dst.top == src.top:
            return None
        if dst.top in DELIVERABLES:
            return "a deliverable never includes another deliverable"
        if dst.framework:
            if dst.backend:
                return ("a deliverable never includes a stand-in's backend; the stand-in "
                        "chooses it")
            return None
        return "a deliverable includes only its own folder and the stand-ins"
    if src.framework:
        if dst.framework:
            return None  # cycles between stand-ins are checked over the whole graph
        if dst.top == "media":
            return None if src.backend else "only a stand-in's backends include media/"
        return "a stand-in includes only other stand-ins (and media/ from its backends)"
    if src.top == "media":
        return None if dst.top == "media" else "media/ includes nothing of ours above it"
    if src.top == "hosts":
        if dst.unit in (src.unit, "hosts/dal_client") or dst.top == "media" or dst.public:
            return None
        return ("a host includes its own folder, media/, the stand-ins' public headers and "
                "hosts/dal_client/")
    if src.top == "tools":
        if dst.unit == src.unit or dst.top == "media" or dst.public:
            return None
        if dst.backend and os.path.basename(dst.path).endswith("Protocol.h"):
            return None
        return ("a tool includes its own folder, media/ and a simulator's wire-protocol "
                "header")
    return None


def find_cycles(edges):
    """Each cycle of the stand-in graph once, as a list of frameworks [a, b, ..., a]."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
    cycles, seen = [], set()

    def visit(node, stack):
        for nxt in sorted(graph.get(node, ())):
            if nxt in stack:
                cycle = stack[stack.index(nxt):] + [nxt]
                key = frozenset(cycle)
                if key not in seen:
                    seen.add(key)
                    cycles.append(cycle)
            elif len(stack) < 32:
                visit(nxt, stack + [nxt])

    for start in sorted(graph):
        visit(start, [start])
    return cycles


def check_includes(root):
    problems = []
    include_dirs = public_include_dirs(root)
    edges = {}  # (framework, framework) -> first include that makes the edge
    for path in source_files(root):
        src = Place(path)
        with open(os.path.join(root, path), errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                bracket, name = m.group(1), m.group(2)
                where = "%s:%d: %s" % (path, number, line.strip())
                target, problem = resolve(root, include_dirs, src, bracket, name)
                if problem:
                    problems.append("%s\n    %s" % (where, problem))
                    continue
                if target is None:
                    continue
                dst = Place(target)
                problem = rule_problem(src, dst)
                if problem:
                    problems.append("%s\n    %s includes %s: %s" % (where, src.describe(),
                                                                   dst.describe(), problem))
                if src.framework and dst.framework and src.framework != dst.framework:
                    edges.setdefault((src.framework, dst.framework), where)
    for cycle in find_cycles(edges):
        steps = ["platform/%s -> platform/%s (%s)" % (a, b, edges[(a, b)])
                 for a, b in zip(cycle, cycle[1:])]
        problems.append("stand-ins include each other in a cycle:\n    " + "\n    ".join(steps))
    return problems


def configure_code_model(root, build):
    """Configures `root` into the scratch folder `build` with CMake's code model asked for."""
    query = os.path.join(build, ".cmake", "api", "v1", "query")
    os.makedirs(query)
    open(os.path.join(query, "codemodel-v2"), "w").close()
    r = subprocess.run(["cmake", "-S", root, "-B", build, "-G", "Ninja", "-DTOLMER_FUZZ=OFF",
                        "-DTOLMER_SANITIZE=", "-DTOLMER_COMPONENTS=all"],
                       capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        return ["cmake could not configure %s:\n%s" % (root, r.stdout + r.stderr)]
    return []


def check_links(build):
    """Every product target (outside tests/, testing/, fuzz/, bench/) and what it depends on,
    from CMake's code model: none may be or depend on a target of testing/ or tests/."""
    reply = os.path.join(build, ".cmake", "api", "v1", "reply")
    if not os.path.isdir(reply):
        return ["no CMake code model in " + reply]
    index = sorted(f for f in os.listdir(reply) if f.startswith("index-"))[-1]
    with open(os.path.join(reply, index)) as f:
        codemodel_file = json.load(f)["reply"]["codemodel-v2"]["jsonFile"]
    with open(os.path.join(reply, codemodel_file)) as f:
        codemodel = json.load(f)
    targets = {}
    for configuration in codemodel["configurations"][:1]:
        for ref in configuration["targets"]:
            with open(os.path.join(reply, ref["jsonFile"])) as f:
                targets[ref["id"]] = json.load(f)

    def folder(target):
        return target["paths"]["source"].replace("\\", "/")

    def test_only(target):
        return folder(target).split("/")[0] in TEST_ONLY

    def double(target):
        return folder(target).split("/")[0] in ("testing", "tests")

    problems = []
    for target in targets.values():
        if test_only(target) or folder(target) == ".":
            continue
        for source in target.get("sources", []):
            if source["path"].split("/")[0] in ("testing", "tests"):
                problems.append("product target %s (%s/) is built from %s" %
                                (target["name"], folder(target), source["path"]))
        todo = [d["id"] for d in target.get("dependencies", [])]
        seen = set()
        while todo:
            dep = targets.get(todo.pop())
            if dep is None or dep["id"] in seen:
                continue
            seen.add(dep["id"])
            if double(dep):
                problems.append("product target %s (%s/) links the test double %s (%s/)" %
                                (target["name"], folder(target), dep["name"], folder(dep)))
            todo += [d["id"] for d in dep.get("dependencies", [])]
    return problems


# ---- the checks checked ------------------------------------------------------------------------

SCRATCH_TREE = {
    "platform/coremedia/include/CoreMedia/CoreMedia.h": "#include <CoreVideo/CoreVideo.h>\n",
    "platform/corevideo/include/CoreVideo/CoreVideo.h": "#include <CoreFoundation/CF.h>\n",
    "platform/corevideo/Pixel.cc": '#include "platform/coremedia/Queue.h"\n',
    "platform/coremedia/Queue.h": "#include <vector>\n",
    "platform/avfoundation/include/AVFoundation/AVFoundation.h": "",
    "platform/avfoundation/backends/sim/screen.cc": '#include "media/pattern.h"\n',
    "platform/avfoundation/Session.cc": '#include "media/pattern.h"\n',
    "media/pattern.h": '#include "dalcam/TLStream.h"\n',
    "dalcam/TLStream.h": ('#include <CoreMedia/CoreMedia.h>\n#include "framesink/decoder.h"\n'
                          '#include "TLDevice.h"\n'
                          '#include "platform/avfoundation/backends/sim/screen.cc"\n'),
    "dalcam/TLDevice.h": '#include "platform/coremedia/include/CoreMedia/CoreMedia.h"\n',
    "framesink/decoder.h": '#include "tests/framesink/plugin_test.h"\n#include <dalcam/TLDevice.h>\n',
    "tests/framesink/plugin_test.h": '#include "testing/pepper/host.h"\n',
    "testing/pepper/host.h": '#include "framesink/decoder.h"\n',
    "tools/phonesim/main.cc": '#include "framesink/decoder.h"\n#include "media/pattern.h"\n',
    "build/x.cc": '#include "nowhere.h"\n',
}

EXPECTED = [
    # (file, what the message must say)
    ("platform/avfoundation/Session.cc", "only a stand-in's backends include media/"),
    ("media/pattern.h", "media/ includes nothing of ours above it"),
    ("dalcam/TLStream.h", "a deliverable never includes another deliverable"),
    ("dalcam/TLStream.h", '"TLDevice.h" is not a path from the repository root'),
    ("dalcam/TLStream.h", "never includes a stand-in's backend"),
    ("dalcam/TLDevice.h", "include it by the platform's name <CoreMedia/CoreMedia.h>"),
    ("framesink/decoder.h", "nothing outside tests/ includes from tests/"),
    ("framesink/decoder.h", '<dalcam/TLDevice.h> is one of our files'),
    ("tools/phonesim/main.cc", "a tool includes its own folder"),
    ("platform/corevideo/Pixel.cc", "stand-ins include each other in a cycle"),
]


def self_test():
    scratch = tempfile.mkdtemp(prefix="include-rules-")
    try:
        for path, text in SCRATCH_TREE.items():
            os.makedirs(os.path.dirname(os.path.join(scratch, path)), exist_ok=True)
            with open(os.path.join(scratch, path), "w") as f:
                f.write(text)
        problems = check_includes(scratch)
        missed = [(f, m) for f, m in EXPECTED
                  if not any(f in p and m in p for p in problems)]
        allowed = ["testing/pepper/host.h", "tests/framesink/plugin_test.h",
                   "platform/avfoundation/backends/sim/screen.cc", "build/x.cc"]
        wrong = [p for p in problems if any(p.startswith(a) for a in allowed)]
        for f, m in missed:
            print("MISSED %s: %s" % (f, m))
        for p in wrong:
            print("WRONGLY REPORTED %s" % p)
        if len(problems) != len(EXPECTED):
            print("reported %d problems, expected %d:\n%s" % (len(problems), len(EXPECTED),
                                                              "\n".join(problems)))
        return 1 if missed or wrong or len(problems) != len(EXPECTED) else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("check", choices=["includes", "links", "self-test"])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    args = parser.parse_args()
    if args.check == "self-test":
        return self_test()
    if args.check == "includes":
        problems = check_includes(os.path.abspath(args.root))
    else:
        # A configure of its own: the code model is written only when asked for before a run.
        build = tempfile.mkdtemp(prefix="layout-links-")
        try:
            problems = (configure_code_model(os.path.abspath(args.root), build) or
                        check_links(build))
        finally:
            shutil.rmtree(build, ignore_errors=True)
    for p in problems:
        print(p)
    print("%d problem(s)" % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks every #include of the project's own sources against the table below.

    scripts/check_includes.py [--root DIR]

An include is resolved the way the build resolves it (beside the including
file, then from engine/, engine/front/ and the repository root; <...> also
through the installed include/quenvo/ prefix, and skipped when it names no
file of the tree) and the file it reaches must lie in a folder the
including file's folder may use. Any finding fails, one line each.
"""
import os
import re
import sys

# ---- The table ----------------------------------------------------------
# Folder of the including file -> what it may include: folders (ending in
# /) and single headers, as paths from the repository root ("render/X.h" in
# an include is engine/render/X.h here). The longest folder that holds a
# file is its rule, and a file may always include from its rule's folder.
# Each list is what the folder includes today: an include that reaches
# anything else, above all a subsystem further up, fails until the table
# says otherwise.
ENGINE_HEADERS = "engine/"  # every engine folder, the front's too; PRIVATE below still applies
INSTALLED = [ENGINE_HEADERS, "platform/", "mirovex/mirovex.h", "velsink/velsink.h"]  # include/quenvo/
ANYTHING = None

TABLE = {
    # The engine, from the bottom up.
    "engine/foundation": ["platform/"],
    "engine/drivers": ["engine/foundation/", "platform/", "velsink/velsink.h"],  # never graph/
    "engine/decode": ["engine/foundation/", "platform/", "mirovex/mirovex.h"],  # never scene3d/ or render/
    "engine/store": ["engine/foundation/", "platform/"],
    "engine/audio": ["engine/foundation/", "engine/drivers/", "engine/decode/", "platform/"],
    "engine/graph": ["engine/foundation/", "engine/drivers/", "platform/"],
    # What the audio thread runs: the renderer, its kernels, the ring, the spline.
    "engine/render": ["engine/foundation/", "platform/Exceptions.h", "platform/Lists.h", "platform/Sofa.h",
                      "platform/Threads.h"],
    # The objects that feed the renderer.
    "engine/scene3d": ["engine/foundation/", "engine/audio/", "engine/decode/", "engine/graph/", "engine/render/",
                       "engine/store/", "platform/"],
    # The front: the engine's public headers and the platform.
    "engine/front": [ENGINE_HEADERS, "platform/"],
    # The platform knows no engine folder; the two libraries know only themselves, the bridge the platform.
    "platform": [],
    "mirovex": [],
    "velsink": ["platform/"],
    # Programs and examples: the installed headers only.
    "cuebank": INSTALLED,
    "tonedemo": INSTALLED,
    "examples": INSTALLED,
    # Tests, benchmarks, fuzzers and the test doubles may include anything.
    "tests": ANYTHING,
    "bench": ANYTHING,
    "fuzz": ANYTHING,
    "testing": ANYTHING,
}

# Headers private to their folder: only files of that folder (and the
# folders that may include anything) include them. None is installed.
PRIVATE = {
    "engine/render/Qv3DRenderKernels.h": "engine/render",  # the renderer's kernels
    "engine/render/Qv3DVectorKernel.h": "engine/render",
    "engine/render/Qv3DBinauralKernels.h": "engine/render",
    "platform/SdlAudio.h": "platform",  # the stand-ins' own SDL helpers
    "velsink/WaveFormat.h": "velsink",
}

# Folders whose includes must also be spelled from engine/ or the root
# ("render/Qv3DAudioRenderer.h", "platform/Threads.h"), as installed.
SPELLED_FROM_ROOT = ["engine", "platform", "mirovex", "velsink"]

# Folders without C or C++ sources of the project.
NOT_SOURCES = ["docs", "cmake", "scripts"]
# ---------------------------------------------------------------------------

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# Where the build finds a quoted include after the including file's folder.
SEARCH = ["engine", "engine/front", ""]


def under(path, folder):
    return folder == "" or path == folder or path.startswith(folder + "/")


def rule_folder(path):
    """The longest table folder holding path, or None."""
    best = None
    for folder in TABLE:
        if under(path, folder) and (best is None or len(folder) > len(best)):
            best = folder
    return best


def resolve(root, including, kind, name):
    """Repository path of the file an include reaches, or None."""
    candidates = []
    if kind == '"':
        candidates.append(os.path.join(os.path.dirname(including), name))
    candidates += [os.path.join(base, name) for base in SEARCH]
    if kind == "<" and name.startswith("quenvo/"):
        rest = name[len("quenvo/"):]  # the installed prefix: include/quenvo/render/..., include/quenvo/platform/...
        candidates += [os.path.join("engine", rest), rest]
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        if not candidate.startswith("..") and os.path.isfile(os.path.join(root, candidate)):
            return candidate.replace(os.sep, "/")
    return None


def allowed(target, entries):
    return any(target.startswith(e) if e.endswith("/") else target == e for e in entries)


def sources(root):
    for top, dirs, files in os.walk(root):
        # Hidden folders and build trees are not the project's sources.
        dirs[:] = sorted(d for d in dirs
                         if not d.startswith(".") and not os.path.isfile(os.path.join(top, d, "CMakeCache.txt")))
        for f in sorted(files):
            if f.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(top, f), root).replace(os.sep, "/")


def check_file(root, path, rule, out):
    entries = TABLE[rule]
    spelled = any(under(path, f) for f in SPELLED_FROM_ROOT)
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, name = m.groups()
            where = f"{path}:{number}: {kind}{name}{'>' if kind == '<' else kind}"
            target = resolve(root, path, kind, name)
            if target is None:
                if kind == '"':
                    out.append(f"{where} names no file of the tree")
                continue  # <...>: a system or third-party header
            private_to = PRIVATE.get(target)
            if private_to is not None and entries is not ANYTHING and not under(path, private_to):
                out.append(f"{where} is private to {private_to}/")
                continue
            if entries is not ANYTHING and not under(target, rule) and not allowed(target, entries):
                may = ", besides itself, only " + ", ".join(entries) if entries else " nothing but itself"
                out.append(f"{where} reaches {target}: {rule}/ may include{may}")
                continue
            if spelled and kind == '"' and target not in (name, "engine/" + name, "engine/front/" + name):
                spelling = re.sub(r"^engine/(front/)?", "", target)
                out.append(f'{where} is written as "{spelling}" (the path from engine/ or the root)')


def main(argv):
    root = os.getcwd()
    if len(argv) == 3 and argv[1] == "--root":
        root = argv[2]
    elif len(argv) != 1:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    root = os.path.abspath(root)
    out = []
    count = 0
    for path in sources(root):
        if any(under(path, f) for f in NOT_SOURCES):
            continue
        rule = rule_folder(path)
        if rule is None:
            out.append(f"{path}: its folder is not in the include table (scripts/check_includes.py)")
            continue
        if TABLE[rule] is ANYTHING:
            continue
        count += 1
        check_file(root, path, rule, out)
    for line in out:
        print(f"include: {line}")
    if out:
        print(f"include: {len(out)} finding(s); the table is at the top of scripts/check_includes.py", file=sys.stderr)
        return 1
    if count == 0:
        print(f"include: no sources under {root}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

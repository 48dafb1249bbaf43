#!/usr/bin/env python3
"""The include checker on small trees: a tree that keeps the table passes,
and each breach of it, added alone, fails with the file and line.

    check_includes_test.py CHECKER
"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = None

# A tree that keeps every rule, with a file for each header the breaches reach.
CLEAN = {
    "engine/foundation/CrUnits.h": '#include "platform/Threads.h"\n',
    "engine/drivers/QvDriverClasses.h": '#include "foundation/CrUnits.h"\n#include "velsink/velsink.h"\n',
    "engine/decode/QvWAV.h": '#include "foundation/CrUnits.h"\n#include "mirovex/mirovex.h"\n',
    "engine/graph/QvFilterGraph.h": '#include "drivers/QvDriverClasses.h"\n',
    "engine/render/Qv3DAudioRenderer.h": '#include "foundation/CrUnits.h"\n#include "platform/Lists.h"\n',
    "engine/render/Qv3DRenderKernels.h": '#include "render/Qv3DAudioRenderer.h"\n',
    "engine/render/Qv3DRenderKernels.cpp": '#include "render/Qv3DRenderKernels.h"\n#include <vector>\n',
    "engine/scene3d/Qv3DAudio.h": '#include "graph/QvFilterGraph.h"\n#include "render/Qv3DAudioRenderer.h"\n',
    "engine/front/quenvo/quenvo.hpp": "#include <string>\n",
    "engine/front/quenvo.cpp": '#include "quenvo/quenvo.hpp"\n#include "scene3d/Qv3DAudio.h"\n',
    "platform/Threads.h": "",
    "platform/Lists.h": "",
    "platform/Classes.h": "",
    "platform/SdlAudio.h": "#include <SDL.h>\n",
    "platform/dsound/DSound.cpp": '#include "platform/SdlAudio.h"\n',
    "mirovex/mirovex.h": "",
    "velsink/velsink.h": "",
    "testing/TestEndpoint.h": '#include "platform/Classes.h"\n',
    "cuebank/Main.h": '#include "scene3d/Qv3DAudio.h"\n',
    "cuebank/Main.cpp": '#include "Main.h"\n#include <QWidget>\n',
    "examples/play3d/play3d.cpp": "#include <quenvo/quenvo.hpp>\n",
    "tests/render/kernel_test.cpp": '#include "render/Qv3DRenderKernels.h"\n#include "testing/TestEndpoint.h"\n',
    "docs/guide.md": '#include "render/Qv3DRenderKernels.h"\n',
    # A build tree beside the sources is not read.
    "build/release/CMakeCache.txt": "",
    "build/release/gen/odd.cpp": '#include "nothing/here.h"\n',
}

# (file, line added at its end, what the finding must say)
BREACHES = [
    ("engine/render/Qv3DAudioRenderer.h", '#include "scene3d/Qv3DAudio.h"', "reaches engine/scene3d/Qv3DAudio.h"),
    ("engine/render/Qv3DAudioRenderer.h", '#include "platform/Classes.h"', "reaches platform/Classes.h"),
    ("engine/foundation/CrUnits.h", '#include "render/Qv3DAudioRenderer.h"', "reaches engine/render/"),
    ("engine/drivers/QvDriverClasses.h", '#include "graph/QvFilterGraph.h"', "reaches engine/graph/"),
    ("engine/decode/QvWAV.h", '#include "scene3d/Qv3DAudio.h"', "reaches engine/scene3d/"),
    ("engine/decode/QvWAV.h", '#include "render/Qv3DAudioRenderer.h"', "reaches engine/render/"),
    ("engine/scene3d/Qv3DAudio.h", '#include "render/Qv3DRenderKernels.h"', "is private to engine/render/"),
    ("engine/front/quenvo.cpp", '#include "render/Qv3DRenderKernels.h"', "is private to engine/render/"),
    ("engine/front/quenvo.cpp", '#include "testing/TestEndpoint.h"', "reaches testing/"),
    ("cuebank/Main.cpp", '#include "testing/TestEndpoint.h"', "reaches testing/"),
    ("cuebank/Main.cpp", '#include "platform/SdlAudio.h"', "is private to platform/"),
    ("examples/play3d/play3d.cpp", "#include <quenvo/render/Qv3DRenderKernels.h>", "is private to engine/render/"),
    ("examples/play3d/play3d.cpp", '#include "../../tests/render/kernel_test.cpp"', "reaches tests/"),
    ("platform/Threads.h", '#include "foundation/CrUnits.h"', "reaches engine/foundation/"),
    ("mirovex/mirovex.h", '#include "platform/Threads.h"', "reaches platform/"),
    ("engine/render/Qv3DAudioRenderer.h", '#include "Qv3DAudio.h"', "names no file"),
    ("engine/scene3d/Qv3DAudio.h", '#include "../render/Qv3DAudioRenderer.h"',
     'written as "render/Qv3DAudioRenderer.h"'),
    ("newtool/main.cpp", "", "not in the include table"),
]


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


def run_checker(root):
    return subprocess.run([sys.executable, CHECKER, "--root", root], capture_output=True, text=True)


class IncludeTable(unittest.TestCase):
    def test_clean_tree_passes(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, CLEAN)
            r = run_checker(root)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(r.stdout, "")

    def test_each_breach_fails_at_its_line(self):
        for path, line, says in BREACHES:
            with self.subTest(file=path, include=line), tempfile.TemporaryDirectory() as root:
                files = dict(CLEAN)
                before = files.get(path, "")
                files[path] = before + line + "\n"
                write_tree(root, files)
                r = run_checker(root)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                findings = r.stdout.splitlines()
                self.assertEqual(len(findings), 1, r.stdout)
                where = path if not line else f"{path}:{before.count(chr(10)) + 1}:"
                self.assertIn(where, findings[0])
                self.assertIn(says, findings[0])


if __name__ == "__main__":
    CHECKER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)

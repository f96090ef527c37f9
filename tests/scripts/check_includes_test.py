#!/usr/bin/python3
"""scripts/check-includes.py over small trees made in a temporary folder: a clean tree
passes; a tree with an include of another package's internal header and a cycle between
the server core and one of its sub-packages fails and names both.

Usage: check_includes_test.py PATH_TO_CHECK_INCLUDES"""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = None

# A tree every case starts from: alpha below beta, the server core below its phone package,
# each package including its own internal header, and a test including the internal header
# of the package it mirrors.
CLEAN = {
    "src/alpha/alpha.h": "#pragma once\n",
    "src/alpha/video_internal.h": "#pragma once\n",
    "src/alpha/alpha.cpp": '#include "alpha/alpha.h"\n#include "alpha/video_internal.h"\n',
    "src/beta/beta.cpp": '#include <vector>\n#include "alpha/alpha.h"\n',
    "src/app/server/router.h": "#pragma once\n",
    "src/app/server/router.cpp": '#include "app/server/router.h"\n',
    "src/app/server/phone/routes.h": '#pragma once\n#include "app/server/router.h"\n',
    "src/app/server/phone/internal.h": "#pragma once\n",
    "src/app/server/phone/routes.cpp": '#include "app/server/phone/internal.h"\n',
    "tests/alpha/alpha_test.cpp": '#include "alpha/video_internal.h"\n#include "fakes.h"\n',
    "tests/alpha/fakes.h": '#include "alpha/alpha.h"\n',
    "tests/app/server/phone/routes_test.cpp": '#include "app/server/phone/internal.h"\n',
}


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        r = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        return r.returncode, r.stderr


class CheckIncludesTest(unittest.TestCase):
    def test_trees(self):
        cases = [
            ("clean tree", {}, 0, []),
            ("another package's internal header", {
                "src/beta/beta.cpp": '#include "alpha/alpha.h"\n#include "alpha/video_internal.h"\n',
            }, 1, ['src/beta/beta.cpp:2: #include "alpha/video_internal.h": another package\'s internal header']),
            ("a test of another package", {
                "tests/app/server/router_test.cpp": '#include "app/server/phone/internal.h"\n',
            }, 1, ['tests/app/server/router_test.cpp:1: #include "app/server/phone/internal.h": '
                   'another package\'s internal header']),
            ("bad include and cycle", {
                "src/beta/beta.cpp": '#include "alpha/alpha.h"\n#include "alpha/video_internal.h"\n',
                "src/app/server/router.h": '#pragma once\n\n#include "app/server/phone/routes.h"\n',
            }, 1, [
                'src/beta/beta.cpp:2: #include "alpha/video_internal.h": another package\'s internal header',
                "include cycle: app/server -> app/server/phone -> app/server",
                '  app/server -> app/server/phone: src/app/server/router.h:3: #include "app/server/phone/routes.h"',
                '  app/server/phone -> app/server: src/app/server/phone/routes.h:2: #include "app/server/router.h"',
            ]),
        ]
        for name, changes, want_rc, want_lines in cases:
            with self.subTest(name):
                rc, err = run({**CLEAN, **changes})
                self.assertEqual(rc, want_rc, err)
                self.assertEqual(err.splitlines(), want_lines)


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    unittest.main()

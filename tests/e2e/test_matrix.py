"""The upgrade-path matrix of kelosim: the package's own updater against installed releases."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import updatepkg_tool, updater_binary

import samplepkg

# What the upgrade-path rules say for the sample package (6.2-7400, kelo_x86_kb1): a release
# before 6.0-7321 must first be brought to the release of its version ladder; the build must be
# newer; the platform must be the package's.
EXPECTED = [
    ("KOS 2.1-1000", False, 20, "Please upgrade to KOS 4.3 first."),
    ("KOS 4.2-3202", False, 20, "Please upgrade to KOS 4.3 first."),
    ("KOS 5.2-5564", False, 20, "Please upgrade to KOS 5.2-5565 first."),
    ("KOS 5.2-5565", False, 20, "Please upgrade to KOS 6.0-7321 first."),
    ("KOS 6.0-7320", False, 20, "Please upgrade to KOS 6.0-7321 first."),
    ("KOS 6.0-7321", True, None, ""),
    ("the same build (6.2-7400)", False, 10, ""),
    ("a newer build (6.2-7401)", False, 10, ""),
    ("another model", False, 12, ""),
]


class UpgradePathMatrix(unittest.TestCase):
    def test_verdicts_follow_the_upgrade_path_rules(self):
        if os.geteuid() != 0:
            self.skipTest("the simulator needs root")
        work = tempfile.mkdtemp(prefix="matrix-test.")
        self.addCleanup(shutil.rmtree, work, True)
        package = os.path.join(work, "upd@te")
        result = samplepkg.build_package(updatepkg_tool(), updater_binary(), package,
                                         samplepkg.make_inputs(os.path.join(work, "inputs")))
        self.assertEqual(result.returncode, 0, result.stderr)
        from matrix import matrix
        start = time.monotonic()
        rows = matrix(package)
        self.assertLess(time.monotonic() - start, 60)
        self.assertEqual(rows, EXPECTED)

        cli = subprocess.run([sys.executable, os.path.join(os.environ["KELOSIM_DIR"], "kelosim.py"), "matrix",
                              "--json", package], capture_output=True, text=True)
        self.assertEqual(cli.returncode, 0, cli.stderr)
        self.assertIn('"release": "KOS 6.0-7321"', cli.stdout)


if __name__ == "__main__":
    unittest.main()

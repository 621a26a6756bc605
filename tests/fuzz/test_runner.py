"""The fuzz runner keeps a target's reproducers in the build directory, never in the
source tree or wherever it was started."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

# Stands in for a libFuzzer target that finds a crash: it writes its reproducer where
# -artifact_prefix says (libFuzzer's default is the current directory) and fails.
CRASHING_TARGET = r"""#!/bin/sh
prefix=./
for arg; do case "$arg" in -artifact_prefix=*) prefix=${arg#-artifact_prefix=} ;; esac; done
echo crash > "${prefix}crash-0000"
echo "==1==ERROR: AddressSanitizer: deadly signal"
exit 1
"""


class Artifacts(unittest.TestCase):
    def test_a_crash_leaves_its_reproducer_in_the_build_directory(self):
        before = set(os.listdir(HERE))
        with tempfile.TemporaryDirectory() as build, tempfile.TemporaryDirectory() as started_in:
            target = os.path.join(build, "tests", "fuzz", "fuzz_texts")
            os.makedirs(os.path.dirname(target))
            with open(target, "w") as script:
                script.write(CRASHING_TARGET)
            os.chmod(target, 0o755)
            result = subprocess.run(["sh", os.path.join(HERE, "run.sh"), build, "--smoke"], cwd=started_in,
                                    env=dict(os.environ, FUZZ_TARGETS="texts"), capture_output=True, text=True)
            self.assertEqual(result.returncode, 1, result.stdout)
            self.assertIn("fuzz_texts: FAILED", result.stdout)
            self.assertEqual(os.listdir(os.path.join(build, "fuzz-artifacts")), ["texts-crash-0000"])
            self.assertEqual(os.listdir(started_in), [])
        self.assertEqual(set(os.listdir(HERE)), before)


if __name__ == "__main__":
    unittest.main(argv=sys.argv)

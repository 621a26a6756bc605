"""The README's commands, run as written: every block marked "<!-- runnable -->" runs in
order in a scratch directory (as root, with the simulator), must end with status 0, and
must print each output line it documents ("#   TEXT" comments; "..." stands for more)."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BLOCK = re.compile(r"<!-- runnable -->\s*\n```sh\n(.*?)```", re.S)


def runnable_blocks():
    with open(os.path.join(ROOT, "README.md")) as readme:
        return BLOCK.findall(readme.read())


def documented_output(block):
    """The output lines a block documents: comments of three blanks and then the text (prose
    goes on with four)."""
    lines = [match.group(1).strip() for match in map(re.compile(r"^#   (\S.*)$").match, block.splitlines()) if match]
    return [line for line in lines if line != "..."]


def normalized(text):
    return [" ".join(line.split()) for line in text.splitlines()]


class Readme(unittest.TestCase):
    def test_runnable_blocks_run_as_written(self):
        if os.geteuid() != 0:
            self.skipTest("the simulator needs root")
        build = os.environ.get("BUILD_DIR")
        if not build:
            self.skipTest("BUILD_DIR does not name the build")
        blocks = runnable_blocks()
        self.assertGreaterEqual(len(blocks), 4)
        work = tempfile.mkdtemp(prefix="readme-test.")
        self.addCleanup(shutil.rmtree, work, True)
        # The repository as the README sees it, with the build where the main job leaves it.
        os.symlink(os.path.join(ROOT, "sim"), os.path.join(work, "sim"))
        os.symlink(os.path.abspath(build), os.path.join(work, "build-release"))
        # As a user runs them: the simulator finds the build's helpers and tools by itself.
        env = {key: value for key, value in os.environ.items()
               if key not in ("KELOSIM_NATIVE_DIR", "KELO_UPDATE_STATUS", "KELOSIM_DIR")}
        for number, block in enumerate(blocks, 1):
            with self.subTest(block=number):
                result = subprocess.run(["/bin/sh", "-ec", block], cwd=work, capture_output=True, text=True,
                                        timeout=600, env=env)
                self.assertEqual(result.returncode, 0, f"{block}\n{result.stdout}\n{result.stderr}")
                printed = normalized(result.stdout + result.stderr)
                for line in documented_output(block):
                    self.assertIn(" ".join(line.split()), printed, f"not printed by:\n{block}")


if __name__ == "__main__":
    unittest.main()

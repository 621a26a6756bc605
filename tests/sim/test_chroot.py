"""The block log inside a chroot, as Debian's package builders run the tests: every path the
simulator hands to a program inside the block server's namespace must still mean the same file."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

# A chroot of this very system whose /tmp is its own: a tool that left the chroot would look
# for the appliance's files in the real /tmp, and not find them.
CHROOT = '''set -e
root=$1; shift
mount --rbind / "$root"
mount -t tmpfs tmpfs "$root/tmp"
cd /
exec chroot "$root" "$@"
'''


class BlockLogInAChroot(unittest.TestCase):
    def test_the_block_log_tests_pass_in_a_chroot(self):
        if os.geteuid() != 0:
            self.skipTest("a chroot needs root")
        root = tempfile.mkdtemp(prefix="kelosim-chroot.")
        self.addCleanup(os.rmdir, root)
        inside = ["sh", "-c", 'cd "$1" && exec "$2" -m unittest test_blocklog', "run", HERE, sys.executable]
        result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", CHROOT, "chroot",
                                 root, *inside], capture_output=True, text=True, timeout=280)
        self.assertEqual(result.returncode, 0, result.stderr[-3000:])


if __name__ == "__main__":
    unittest.main()

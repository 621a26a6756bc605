"""The block log inside a chroot, as Debian's package builders run the tests: every path the
simulator hands to a program inside the block server's namespace must still mean the same file."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

# A chroot of this very system whose /tmp is its own: a tool that left the chroot would look
# for the appliance's files in the real /tmp, and not find them. A checkout or build under
# /tmp is bound back in at its own path.
CHROOT = '''set -e
root=$1; shift
mount --rbind / "$root"
mount -t tmpfs tmpfs "$root/tmp"
while [ "$1" != -- ]; do
    mkdir -p "$root$1" && mount --rbind "$1" "$root$1"
    shift
done
shift
cd /
exec chroot "$root" "$@"
'''


def under_tmp():
    """The checkout and the directories the tests are pointed at that lie under /tmp."""
    places = [os.path.join(HERE, "..", ".."), *(os.environ.get(name) for name in
                                                ("KELOSIM_DIR", "KELOSIM_NATIVE_DIR", "BUILD_DIR"))]
    real = {os.path.realpath(place) for place in places if place}
    return sorted(place for place in real if place.startswith("/tmp/")
                  and not any(place.startswith(other + "/") for other in real))


class BlockLogInAChroot(unittest.TestCase):
    def test_the_block_log_tests_pass_in_a_chroot(self):
        if os.geteuid() != 0:
            self.skipTest("a chroot needs root")
        root = tempfile.mkdtemp(prefix="kelosim-chroot.")
        self.addCleanup(os.rmdir, root)
        inside = ["sh", "-c", 'cd "$1" && exec "$2" -m unittest test_blocklog', "run", HERE, sys.executable]
        result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", CHROOT, "chroot",
                                 root, *under_tmp(), "--", *inside], capture_output=True, text=True, timeout=280)
        self.assertEqual(result.returncode, 0, result.stderr[-3000:])


if __name__ == "__main__":
    unittest.main()

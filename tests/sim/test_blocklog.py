"""The block log is faithful: crash states built from it are what a disk with a
volatile write cache could hold after a power loss. The file system stays consistent at
every flush; a file renamed without fsync can be lost, one made durable the careful way
never is; the media can be made to fail and to lie."""

import os
import random
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.environ.get("KELOSIM_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "sim")))

import blocklog  # noqa: E402
from appliance import Appliance  # noqa: E402

VOLUME_IMAGE = "dev_vg1_volume_1.img"

# A plain file-system workload: files created, grown, renamed and removed, directories
# made, and now and then a sync.
WORKLOAD = r"""
import os
for round in range(6):
    os.makedirs(f"/volume1/d{round}/e", exist_ok=True)
    for n in range(12):
        with open(f"/volume1/d{round}/f{n}", "wb") as out:
            out.write(os.urandom(1500 * (n + 1)))
    os.rename(f"/volume1/d{round}/f0", f"/volume1/d{round}/e/g")
    if round:
        os.unlink(f"/volume1/d{round - 1}/f1")
    if round % 2:
        os.sync()
"""

# A file renamed into place without fsync, and one made durable: written, fsynced,
# renamed and its directory fsynced. A later fsync of another file commits the journal.
RENAMES = r"""
import os

def mark(text):
    with open("/.kelosim/marks", "a") as marks:
        marks.write(text + "\n")

def write(path, data, sync):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, data)
    if sync:
        os.fsync(fd)
    os.close(fd)

careless, careful = b"A" * 6000, b"B" * 6000
write("/volume1/A.tmp", careless, False)
os.rename("/volume1/A.tmp", "/volume1/A")
mark("A renamed")
write("/volume1/B.tmp", careful, True)
os.rename("/volume1/B.tmp", "/volume1/B")
directory = os.open("/volume1", os.O_RDONLY | os.O_DIRECTORY)
os.fsync(directory)
os.close(directory)
mark("B durable")
write("/volume1/C", b"C", True)
"""


class BlockLogTestCase(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the appliance simulator needs root")
        self.appliance = Appliance(block_log=True)
        self.addCleanup(self.appliance.close)
        self.appliance.add_volume("/volume1", size_mib=32)
        self.work = tempfile.mkdtemp(prefix="blocklog-test.")
        self.addCleanup(shutil.rmtree, self.work, True)

    def python(self, script):
        result = self.appliance.run(["/usr/bin/python3", "-c", script])
        self.assertEqual(result.returncode, 0, result.stderr)

    def state(self, moment, kept=(), name="state.img"):
        entries = self.entries
        disk = self.appliance.block_server.disk(VOLUME_IMAGE)
        image = os.path.join(self.work, name)
        blocklog.crash_state(os.path.join(self.appliance.base, "images", VOLUME_IMAGE + ".start"), image, entries,
                             disk, moment, kept)
        return image

    def load(self):
        self.entries = blocklog.read_log(os.path.join(self.appliance.base, "blocklog"))
        self.disk = self.appliance.block_server.disk(VOLUME_IMAGE)


class Faithful(BlockLogTestCase):
    def test_the_loop_driver_passes_flushes_down(self):
        self.python("import os; open('/volume1/x', 'w').write('x'); os.sync()")
        self.load()
        kinds = {entry.kind for entry in self.entries if entry.disk == self.disk}
        self.assertEqual(kinds & {"W", "F"}, {"W", "F"})

    def test_the_file_system_is_consistent_at_every_flush(self):
        self.python(WORKLOAD)
        self.load()
        flushes = [entry.seq for entry in self.entries if entry.kind == "F" and entry.disk == self.disk]
        self.assertGreater(len(flushes), 5)
        for moment in flushes:
            with self.subTest(moment=moment):
                self.assertEqual(blocklog.fsck(self.state(moment)), "clean")

    def test_only_a_careful_rename_is_durable(self):
        self.python(RENAMES)
        self.load()
        renamed, durable = blocklog.mark_seq(self.entries, "A renamed"), blocklog.mark_seq(self.entries, "B durable")
        self.assertTrue(renamed and durable)
        rng = random.Random(5)
        later = [entry.seq for entry in self.entries if entry.disk == self.disk and entry.seq > renamed]
        careless_lost = False
        for moment in later:
            unflushed = [entry.seq for entry in blocklog.unflushed_writes(self.entries, self.disk, moment)]
            for kept in ([], unflushed, [seq for seq in unflushed if rng.random() < 0.5]):
                image = self.state(moment, kept)
                self.assertNotEqual(blocklog.fsck(image), "unrepairable", f"moment {moment}")
                careless = blocklog.read_file(image, "/A")
                careless_lost = careless_lost or not careless
                careful = blocklog.read_file(image, "/B")
                if moment > durable or careful is not None:
                    self.assertEqual(careful, b"B" * 6000, f"moment {moment}, kept {len(kept)} of {len(unflushed)}")
        self.assertTrue(careless_lost, "the careless rename survived every crash state")


class MediaFaults(BlockLogTestCase):
    def rule(self, kind, start, end, count=0, after="-"):
        with open(self.appliance.block_server.rules, "a") as rules:
            rules.write(f"{VOLUME_IMAGE} {kind} {start} {end} {count} {after}\n")

    def probe_range(self):
        """The bytes of the volume image that hold the file /probe (1 KiB blocks)."""
        image = os.path.join(self.appliance.base, "images", VOLUME_IMAGE)
        blocks = blocklog.tool(["debugfs", "-R", "blocks /probe", image], text=True).stdout.split()
        first, last = int(blocks[0]), int(blocks[-1])
        return first * 1024, (last + 1) * 1024

    def test_reads_and_writes_fail_and_reads_lie_where_asked(self):
        self.python("import os; open('/volume1/probe', 'wb').write(b'P' * 4096); os.sync()")
        start, end = self.probe_range()
        self.rule("read-error", start, end)
        failed = self.appliance.sh("cat /volume1/probe")
        self.assertNotEqual(failed.returncode, 0)
        self.assertIn("Input/output error", failed.stderr)
        open(self.appliance.block_server.rules, "w").close()
        self.rule("corrupt", start, end)
        lied = self.appliance.sh("od -An -tx1 -v /volume1/probe | tr -s ' \\n' ' '")
        self.assertEqual(lied.returncode, 0)
        self.assertEqual(lied.stdout.split(), ["af"] * 4096)  # every "P" (0x50) inverted
        open(self.appliance.block_server.rules, "w").close()
        self.rule("write-error", 0, 32 << 20, count=1, after="deny")
        refused = self.appliance.run(["/usr/bin/python3", "-c",
                                      "import os\nopen('/.kelosim/marks', 'a').write('deny\\n')\n"
                                      "fd = os.open('/volume1/new', os.O_WRONLY | os.O_CREAT)\n"
                                      "os.write(fd, os.urandom(65536))\nos.fsync(fd)"])
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("Input/output error", refused.stderr)


if __name__ == "__main__":
    unittest.main()

"""Boot media and volumes that fail or lie, under a full update: a write error while the
images are installed, a read error while they are verified, a corrupted read of the new
kernel after the remount (once, and every time), a write error on the backup, and a
corrupted block of the staged archive. The update retries, restores or rolls back as its
stage says; it never reports success with media that do not verify, and never loses the
old set."""

import os
import tempfile
import unittest

from harness import FlashTestCase

import blocklog

BOOT2, VOLUME = "dev_keloboot2.img", "dev_vg1_volume_1.img"
WHOLE = (0, 1 << 30)
IMAGES = ("zImage", "rd.gz", "grub_cksum.kelo", "checksum.kelo")


def scenario_files(top, names):
    """{name: bytes} of the given files of a directory."""
    found = {}
    for name in names:
        path = os.path.join(top, name)
        if os.path.isfile(path):
            with open(path, "rb") as source:
                found[name] = source.read()
    return found


class MediaFaults(FlashTestCase):
    block_log = True

    def setUp(self):
        super().setUp()
        self.install_package(no_flash_update=False)

    def image(self, name):
        return os.path.join(self.appliance.base, "images", name)

    def blocks_of(self, image, path):
        """The 1 KiB blocks a file takes on an image, as the last run left it."""
        listed = blocklog.tool(["debugfs", "-R", f"blocks {path}", image], text=True).stdout.split()
        return [int(block) for block in listed]

    @staticmethod
    def spans(blocks):
        """Byte ranges of the runs of consecutive blocks."""
        runs = []
        for block in sorted(blocks):
            if runs and runs[-1][1] == block * 1024:
                runs[-1][1] += 1024
            else:
                runs.append([block * 1024, (block + 1) * 1024])
        return [tuple(run) for run in runs]

    def placement(self):
        """Where a clean run puts the new kernel and the staged archive: a dry run on a twin appliance."""
        twin = MediaFaults(self._testMethodName)
        twin.setUp()
        try:
            self.assertEqual(twin.updater().returncode, 0)
            return (twin.blocks_of(twin.image(BOOT2), "/zImage"),
                    twin.blocks_of(twin.image(VOLUME), "/KeloUpgrade.tar"))
        finally:
            twin.doCleanups()


    def on_media(self, image):
        """The files of a disk as its media hold them (read from the image, not through the
        lying server)."""
        return blocklog.copy_out(self.image(image), tempfile.mkdtemp(prefix="media.", dir=self.work))

    def assertHeld(self, status):
        """Success only with the new set on the media; otherwise the old set is kept: back on
        the partition, or (when the partition cannot even be mounted again to put it back)
        whole in the backup, with nothing staged for the next boot."""
        images = scenario_files(self.on_media(BOOT2), IMAGES)
        volume = self.on_media(VOLUME)
        if status == 0:
            self.assertEqual(images["zImage"], self.package_file("zImage"))
            self.assertTrue(os.path.isfile(os.path.join(volume, "KeloUpgrade.tar")))
        else:
            old = {name: data for name, data in self.old_images.items() if name in IMAGES}
            kept = scenario_files(os.path.join(volume, "kelob@ckup"), IMAGES)
            self.assertTrue(images == old or kept == old, sorted(kept))
            self.assertFalse(os.path.exists(os.path.join(volume, "KeloUpgrade.tar")))
        self.assertBootLockReleased()

    def test_table(self):
        kernel, archive = self.placement()
        kernel_spans = self.spans(kernel)
        archive_block = self.spans([archive[len(archive) // 2]])
        cases = [
            # (what, disk, kind, span, requests hit, after the record, status)
            ("write error while installing", BOOT2, "write-error", [WHOLE], 1, "P:40:", 0),
            ("read error while verifying", BOOT2, "read-error", [WHOLE], 1, "P:60:", 21),
            ("kernel read corrupted once after the remount", BOOT2, "corrupt", kernel_spans, 1, "P:60:", 0),
            ("kernel read corrupted every time", BOOT2, "corrupt", kernel_spans, 0, "P:60:", 21),
            ("write error on the backup", VOLUME, "write-error", [WHOLE], 0, "P:30:", 15),
            ("corrupted block of the staged archive", VOLUME, "corrupt", archive_block, 0, "C:0:", 26),
        ]
        for what, disk, kind, spans, count, after, status in cases:
            with self.subTest(what):
                self.setUp()
                for span in spans:
                    self.appliance.media_fault(disk, kind, *span, count, after)
                result = self.updater()
                # The faults have done their part: the media read true again for the checks.
                self.appliance.clear_media_faults()
                self.assertEqual(result.returncode, status, self.appliance.syslog_texts()[-12:])
                self.assertHeld(result.returncode)


if __name__ == "__main__":
    unittest.main()

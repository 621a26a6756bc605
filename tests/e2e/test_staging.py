"""What the next boot finds on the volume: the staged archive with the line that the
appliance's own checksum program gives it, one archive only, the companions of this
update (never nested in an earlier run's), and a decompressor that talks to nobody."""

import errno
import os
import subprocess
import unittest

from harness import UPDATE_DIR, UPDATER, FlashTestCase, FullUpdateTestCase, updatepkg_tool, zlib_cksum

ONE_PASS = "cksum agrees with the updater's CRC, the archive is checksummed as it is unpacked"
PROGRAM_READS = "cksum differs from the updater's CRC, it checksums the archive after unpacking"


class ChecksumProgramAuthority(FullUpdateTestCase):
    def test_a_program_that_agrees_is_asked_about_one_small_file(self):
        self.install_package()
        self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts())
        # Then only once more, reading the archive back from the volume's media.
        self.assertEqual(self.appliance.calls("/usr/bin/cksum"), ["-o 3 VERSION", "-o 3 KeloUpgrade.tar"])
        self.assertLogged(ONE_PASS)
        self.assertStagedChecksumLine("KeloUpgrade.tar")

    def test_a_program_that_differs_or_fails_checksums_the_archive(self):
        cases = [("zlib's CRC-32", lambda: self.appliance.set_checksum_algorithm("zlib")),
                 ("the probe fails", lambda: self.appliance.inject_fault("/usr/bin/cksum", match="-o 3 VERSION",
                                                                        exit_status=1))]
        for name, make_program in cases:
            with self.subTest(name):
                self.setUp()
                self.install_package()
                make_program()
                self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts())
                self.assertEqual(self.appliance.calls("/usr/bin/cksum"),
                                 ["-o 3 VERSION", "-o 3 KeloUpgrade.tar", "-o 3 KeloUpgrade.tar"])
                self.assertLogged(PROGRAM_READS)
                self.assertStagedChecksumLine("KeloUpgrade.tar")


class ZlibChecksumAppliance(FlashTestCase):
    """An appliance whose "cksum -o 3" prints zlib's CRC-32, with an installed release and a
    package whose lists were made by that program."""

    checksum_algorithm = "zlib"

    def test_full_update(self):
        self.install_package(no_flash_update=False)
        self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts())
        self.assertStagedChecksumLine("KeloUpgrade.tar")
        self.assertEqual(self.boot_files(2)["zImage"], self.package_file("zImage"))
        # The migration copy on the root partition verifies with the appliance's program.
        check = self.appliance.sh(f"mkdir /x && mount -o ro /dev/sda1 /x && {UPDATER} -a /x; s=$?; umount /x; exit $s")
        self.assertEqual(check.returncode, 0, self.appliance.syslog_texts())

    def test_the_package_tool_checks_with_the_same_program(self):
        self.install_package(no_flash_update=False)
        package = os.path.join(self.work, "package")
        check = [updatepkg_tool(), "check", package]
        self.assertEqual(subprocess.run(check + ["--cksum-program", zlib_cksum()], capture_output=True).returncode, 0)
        plain = subprocess.run(check, capture_output=True, text=True)
        self.assertEqual(plain.returncode, 1)
        self.assertIn("zImage does not match its checksum or size", plain.stderr)


class EarlierStaging(FullUpdateTestCase):
    """An earlier update was staged but never installed; this one replaces it."""

    def stage_earlier_update(self, archive):
        self.appliance.write("/volume1/KeloUpgradePackages/Stale.spk", "stale\n")
        self.appliance.write(f"/volume1/{archive}", "stale archive\n")
        self.appliance.mkdir("/volume1/KeloUpgradeIndexdb.txz")  # a directory where a file goes

    def test_earlier_archive_and_companions_are_replaced(self):
        for room, earlier, staged in ((True, "KeloUpgrade.tar.gz", "KeloUpgrade.tar"),
                                      (False, "KeloUpgrade.tar", "KeloUpgrade.tar.gz")):
            with self.subTest(staged=staged):
                self.setUp()
                self.install_package()
                self.stage_earlier_update(earlier)
                if not room:
                    self.appliance.fill_volume("/volume1", 1024)
                self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts())
                self.assertEqual([name for name in self.volume_files() if name.startswith("KeloUpgrade.tar")],
                                 [staged])
                self.assertStagedChecksumLine(staged)
                self.assertEqual(os.listdir(os.path.join(self.volume, "KeloUpgradePackages")),
                                 ["KeloPhotoStation.spk"])
                self.assertTrue(os.path.isfile(os.path.join(self.volume, "KeloUpgradeIndexdb.txz")))

    def test_an_earlier_companion_that_cannot_be_removed_fails_the_stage(self):
        # The next boot would install the stale store with this release.
        self.install_package()
        self.stage_earlier_update("KeloUpgrade.tar.gz")
        self.appliance.inject_fault("/bin/rm", match="-rf /volume1/KeloUpgradePackages", exit_status=1)
        self.assertRefused(self.updater(), 26, letter="C")
        self.assertLogged("remove /volume1/KeloUpgradePackages fail")
        self.assertEqual(os.listdir(os.path.join(self.volume, "KeloUpgradePackages")), ["Stale.spk"])
        self.assertEqual(os.listdir(os.path.join(self.volume, "upd@te", "packages")), ["KeloPhotoStation.spk"])

    def test_what_an_earlier_package_staged_and_this_one_lacks_goes(self):
        self.install_package()
        for name in ("KeloUpgradeIndexdb.txz", "KeloUpgradeKelohdpackImg.txz", "KeloUpgrade.tar.gz"):
            self.appliance.write(f"/volume1/{name}", "staged by an earlier package\n")
        self.appliance.write("/volume1/sas_fw_upgrade_tool", "#!/bin/sh\n", mode=0o755)
        self.appliance.remove(UPDATE_DIR + "/indexdb.txz")
        self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts())
        staged = [name for name in self.volume_files() if name.startswith(("KeloUpgrade", "sas_"))]
        self.assertEqual(staged, ["KeloUpgrade.tar", "KeloUpgradePackages"])

    def test_an_earlier_archive_that_cannot_be_removed_fails_the_stage(self):
        self.install_package()
        self.appliance.write("/volume1/KeloUpgrade.tar.gz/Stale", "a directory under the archive's other name\n")
        self.appliance.inject_fault("/bin/rm", match="-rf /volume1/KeloUpgrade.tar.gz", exit_status=1)
        self.assertRefused(self.updater(), 26, letter="C")
        self.assertFalse(os.path.exists(os.path.join(self.volume, "KeloUpgrade.tar")))


class Unpacking(FullUpdateTestCase):
    def setUp(self):
        super().setUp()
        self.install_package()

    def test_the_decompressor_reads_and_reports_to_nobody(self):
        self.appliance.spy_descriptors("/usr/bin/xz")
        self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts())
        [streams] = self.appliance.descriptors_seen("/usr/bin/xz")
        self.assertEqual(streams, [(0, "/dev/null"), (1, "/volume1/KeloUpgrade.tar"), (2, "/dev/null")])

    def test_the_archive_is_read_back_without_proc(self):
        result = self.appliance.run([UPDATER], open_fault=("/proc/self/fd/?*", errno.ENOENT))
        self.assertEqual(result.returncode, 0, self.appliance.syslog_texts())
        self.assertStagedChecksumLine("KeloUpgrade.tar")


if __name__ == "__main__":
    unittest.main()

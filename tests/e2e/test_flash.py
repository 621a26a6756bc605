"""Full updates that rewrite the boot media: images, verification retries, boot loader,
migration backup, and every rollback."""

import hashlib
import os
import unittest

from harness import FlashTestCase, FullUpdateTestCase, UPDATE_DIR

IMAGES = ("zImage", "rd.gz", "grub_cksum.kelo")


class FullUpdate(FlashTestCase):
    def test_full_update_of_the_sample_package(self):
        self.install_package(no_flash_update=False)
        result = self.updater()
        self.assertEqual(result.returncode, 0, self.appliance.syslog_texts())
        self.assertBootLockReleased()

        values = self.progress_values()
        self.assertEqual(values[:11], [("A", 0), ("A", 10), ("P", 0), ("P", 10), ("P", 30), ("P", 40), ("P", 60), ("P", 70),
                                       ("P", 80), ("P", 100), ("C", 0)])
        self.assertEqual(values[-4:], [("C", 70), ("C", 100), ("R", 0), ("R", 0)])

        # The second boot partition holds the new images and exactly their checksum lines.
        images = self.boot_files(2)
        for name in IMAGES:
            self.assertEqual(images[name], self.package_file(name), name)
        package_lines = self.package_file("checksum.kelo").decode().splitlines()
        expected = [line for name in IMAGES for line in package_lines if line.split()[2] == name]
        self.assertEqual(images["checksum.kelo"].decode().splitlines(), expected)

        # The boot loader (version 2 installed, 3 in the package) is upgraded.
        loader = self.boot_files(1)
        self.assertEqual(loader["GRUB_VER"], self.package_file("GRUB_VER"))
        self.assertEqual(loader["boot/grub/stage2"], self.package_file("stage2"))
        self.assertIn(b"unit=0", loader["boot/grub/grub.conf"])
        self.assertNotIn(b"unit=1", loader["boot/grub/grub.conf"])

        # The migration copy on the root partition verifies with -a; the backup is gone.
        check = self.appliance.sh(f"mkdir -p /mnt/root && mount /dev/sda1 /mnt/root && {UPDATE_DIR}/updater -a "
                                  "/mnt/root; status=$?; umount /mnt/root; exit $status")
        self.assertEqual(check.returncode, 0, self.appliance.syslog_texts()[-5:])
        self.assertNotIn("kelob@ckup", self.volume_files())

    def test_verification_fails_twice_then_passes(self):
        self.install_package(no_flash_update=False)
        for call in (1, 2):
            self.appliance.inject_fault("/usr/bin/cksum", call=call, match="*/tmp/bootmnt/*", exit_status=1)
        self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts())
        self.assertEqual(self.progress_values().count(("P", 60)), 3)
        retries = [text.split(" ", 1)[1] for text in self.appliance.syslog_texts() if "failed to verify images" in text]
        self.assertEqual(retries, ["failed to verify images, retry 0", "failed to verify images, retry 1"])
        self.assertBootLockReleased()


class OtherModes(FlashTestCase):
    def test_obsolete_tools_go_and_a_small_update_is_not_verified(self):
        self.appliance.write_on_device("/dev/keloboot2", "i211Tools.tgz", "old tools")
        self.install_package(no_flash_update=False)
        self.assertEqual(self.updater("-r", "/volume1").returncode, 0, self.appliance.syslog_texts())
        self.assertNotIn("i211Tools.tgz", self.boot_files(2))
        values = self.progress_values()
        self.assertEqual(values.count(("P", 60)), 1)
        self.assertIn(("P", 100), values)
        # The images are installed; the partition keeps its old checksum list.
        images = self.boot_files(2)
        self.assertEqual(images["zImage"], self.package_file("zImage"))
        self.assertEqual(images["checksum.kelo"], self.old_images["checksum.kelo"])


class Rollbacks(FlashTestCase):
    def run_failing(self, code, *args):
        result = self.updater(*args)
        self.assertRefused(result, code, letter=self.expected_letter)
        self.assertBootLockReleased()
        return result

    expected_letter = "P"

    def test_verification_failing_five_times(self):
        self.install_package(no_flash_update=False)
        self.appliance.inject_fault("/usr/bin/cksum", match="*/tmp/bootmnt/zImage", exit_status=1)
        self.run_failing(21)
        self.assertEqual(self.progress_values().count(("P", 60)), 5)
        self.assertImagesRestored()

    def test_install_failure_restores_at_once(self):
        self.install_package(no_flash_update=False)
        self.appliance.inject_fault("/bin/cp", match="-f rd.gz /tmp/bootmnt", exit_status=1)
        self.run_failing(16)
        self.assertLogged("failed to install images")
        self.assertImagesRestored()

    def test_factory_upgrade_failing_five_times(self):
        self.install_package(no_flash_update=False)
        self.appliance.inject_fault("/bin/grep", match="*-e stage2 checksum.kelo", exit_status=1)
        self.run_failing(21)
        retries = [(line.priority, line.text.split(" ", 1)[1]) for line in self.appliance.syslog_lines()
                   if "failed to update factory partition" in line.text]
        self.assertEqual(retries, [(6, f"failed to update factory partition, retry {n}") for n in range(5)])
        self.assertImagesRestored()

    def test_group_factory_copy_failing_five_times(self):
        self.install_package(no_flash_update=False)
        self.appliance.write(UPDATE_DIR + "/.update_keloboot1", "")
        self.appliance.inject_fault("/bin/cp", match="-af zImage /tmp/bootmnt/zImage", exit_status=1)
        self.run_failing(21, "-g")
        retries = [line for line in self.appliance.syslog_lines()
                   if "failed to specially update factory partition" in line.text]
        self.assertEqual([line.priority for line in retries], [6] * 5)
        self.assertLogged("fail to specially upgrade factory partition")

    def fail_staging(self):
        """A late failure: the boot media are new, the unpacking is killed."""
        self.appliance.inject_fault("/usr/bin/xz", match="*-cd *", signal_name="KILL")
        self.expected_letter = "C"
        self.run_failing(26, "-x")

    def test_staging_failure_after_the_flash_stage(self):
        self.install_package(no_flash_update=False)
        self.fail_staging()
        self.assertImagesRestored()
        self.assertEqual([name for name in self.volume_files() if name.startswith("KeloUpgrade")], [])
        self.assertNotIn("kelob@ckup", self.volume_files())
        # The kinds that are never installed (updater, VERSION, hda1.tgz) are absent as before.
        self.assertEqual(self.syslog_with("fail, remove it from keloboot"), [])

    def test_an_image_that_cannot_be_put_back_keeps_the_backup(self):
        self.install_package(no_flash_update=False)
        self.appliance.inject_fault("/bin/cp", match="-f /volume1/kelob@ckup/zImage /tmp/bootmnt/zImage",
                                    exit_status=1)
        self.fail_staging()
        self.assertLogged("Restore [zImage] fail, remove it from keloboot")
        backup = os.path.join(self.volume, "kelob@ckup")
        self.assertEqual(sorted(os.listdir(backup)), sorted(["checksum.kelo", *IMAGES]))
        with open(os.path.join(backup, "zImage"), "rb") as old:
            self.assertEqual(old.read(), self.old_images["zImage"])
        self.assertIn("The old boot images could not all be put back; their backup stays in /volume1/kelob@ckup",
                      [line.split("\t")[1] for line in self.appliance.update_log_lines()])
        # A second attempt must not copy the partition's mixed set over the only old copy.
        mixed = self.boot_files(2)
        self.appliance.remove("/.kelosim/faults/cp")
        self.appliance.remove("/.kelosim/faults/xz")
        self.install_package(no_flash_update=False)
        self.expected_letter = "P"
        self.run_failing(15, "-x")
        self.assertLogged("/volume1/kelob@ckup of an earlier update is the only copy of the old boot images")
        with open(os.path.join(backup, "zImage"), "rb") as old:
            self.assertEqual(old.read(), self.old_images["zImage"])
        self.assertEqual(self.boot_files(2), mixed)

    def test_a_rolled_back_update_leaves_the_migration_copy_of_the_old_images(self):
        old_copy = {name: self.old_images[name] for name in ("checksum.kelo", *IMAGES)}
        for name, content in old_copy.items():
            self.appliance.write_on_device("/dev/sda1", f".kelo/patch/{name}", content)
        old_copy = {name: hashlib.sha256(content).hexdigest() for name, content in old_copy.items()}
        self.install_package(no_flash_update=False)
        self.fail_staging()
        self.assertEqual(self.migration_copy(), old_copy)
        self.assertEqual(self.check_migration_copy(), 0)
        self.assertEqual(os.listdir(os.path.join(self.appliance.root_partition_dir(), ".kelo")), ["patch"])


    def test_rollback_that_cannot_open_the_partition_keeps_the_backup(self):
        self.install_package(no_flash_update=False)
        # Eight opens of a boot partition succeed in the flash stage; the ninth is the rollback's.
        self.appliance.inject_fault("/bin/mkdir", match="-p /tmp/bootmnt", nth_match=9, exit_status=1)
        self.appliance.inject_fault("/usr/bin/xz", match="*-cd *", signal_name="KILL")
        self.expected_letter = "C"
        self.run_failing(26, "-x")
        self.assertLogged("fail to rollback flash (mount)")
        self.assertIn("kelob@ckup", self.volume_files())


class MigrationBackup(FlashTestCase):
    def test_failure_rolls_back_on_dual_head_only(self):
        for dual_head, code in (("yes", 61), ("no", 0)):
            with self.subTest(dual_head=dual_head):
                self.appliance.set_keloinfo(support_dual_head=dual_head)
                self.appliance.remove("/tmp/.dualhead")
                self.appliance.remove("/tmp/.not.dualhead")
                self.appliance.remove("/volume1/KeloUpgrade.tar")
                self.install_package(no_flash_update=False)
                self.appliance.inject_fault("/bin/grep", match="*-e GRUB_VER checksum.kelo", exit_status=1)
                result = self.updater()
                self.assertEqual(result.returncode, code, self.appliance.syslog_texts()[-8:])
                self.assertLogged("fail to back up image to /tmpRoot/.kelo/patch.new")
                if code:
                    self.assertEqual(self.progress_values()[-1], ("C", -61))
                    self.assertImagesRestored()
                self.assertBootLockReleased()
                self.appliance.remove("/.kelosim/faults/grep")

    def dual_head(self, answer):
        self.appliance.set_keloinfo(support_dual_head=answer)
        self.appliance.remove("/tmp/.dualhead")
        self.appliance.remove("/tmp/.not.dualhead")

    def test_without_a_new_copy_the_old_release_copy_goes(self):
        # Single-head: the update goes on without the copy, which must not leave another
        # release's copy that the check (-a) accepts.
        for name, content in self.old_images.items():
            self.appliance.write_on_device("/dev/sda1", f".kelo/patch/{name}", content)
        self.appliance.fill_device("/dev/sda1")
        self.install_package(no_flash_update=False)
        self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts()[-8:])
        self.assertEqual(sorted(os.listdir(os.path.join(self.appliance.root_partition_dir(), ".kelo"))), [])
        self.assertNotEqual(self.check_migration_copy(), 0)

    def test_a_copy_that_fits_only_alone_replaces_the_old_one(self):
        self.dual_head("yes")
        self.install_package(no_flash_update=False)
        self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts()[-8:])
        copy = self.migration_copy()
        room = sum(os.stat(os.path.join(self.appliance.host_path(UPDATE_DIR), name)).st_blocks // 2 for name in copy
                   if os.path.exists(os.path.join(self.appliance.host_path(UPDATE_DIR), name)))
        self.appliance.fill_device("/dev/sda1", free_kib=room * 2 // 3)
        self.install_package(no_flash_update=False)
        self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts()[-8:])
        self.assertLogged("no room for a second copy: /tmpRoot/.kelo/patch is removed first")
        self.assertEqual(self.check_migration_copy(), 0)


class BootLock(FlashTestCase):
    def test_a_second_writer_waits_for_the_first(self):
        self.install_package(no_flash_update=False)
        script = (self.appliance.hold_boot_lock_script("/tmp/release") +
                  f"; {UPDATE_DIR}/updater & sleep 1; cat /tmp/update.progress > /tmp/while-held 2>/dev/null; "
                  "touch /tmp/release; wait $!")
        result = self.appliance.sh(script, sleep_scale=0.01)
        self.assertEqual(result.returncode, 0, self.appliance.syslog_texts()[-5:])
        # While it waits the UI sees this run's first record, and nothing from the boot media stage.
        self.assertEqual(self.appliance.read("/tmp/while-held", default=""), "A:0:      ")
        self.assertEqual(self.progress_values()[-1], ("R", 0))
        self.assertBootLockReleased()


    def test_a_lock_that_cannot_be_taken_opens_nothing(self):
        # Without the kernel's writer count the take fails; the open must not go on to mount.
        self.install_package(no_flash_update=False)
        self.appliance.remove_kernel_file("kelo_install_flag")
        self.assertRefused(self.updater(), 21)
        self.assertEqual(self.appliance.semaphore_value(), 1)
        self.assertEqual(self.appliance.mounts_left(), [])
        self.assertEqual(self.boot_files(2), self.old_images)


class UnformattedPartition(FullUpdateTestCase):
    def test_neither_ext2_nor_vfat_mounts_it(self):
        self.appliance.add_boot_partitions(formatted=(True, False))
        self.install_package(no_flash_update=False)
        self.assertRefused(self.updater(), 21)
        line = self.assertLogged("failed to mount boot device /dev/keloboot2 /tmp/bootmnt (errno:")
        self.assertTrue(line.text.startswith("boot_open.cpp("), line.text)
        self.assertLogged("Failed to mount boot partition")
        self.assertEqual(self.appliance.semaphore_value(), 1)
        self.assertEqual(self.appliance.mounts_left(), [])


class VendorFile(FlashTestCase):
    """The vendor file is "vender" in the package, in its list and on the partition."""

    def setUp(self):
        super().setUp()
        vender = os.path.join(self.work, "vender")
        with open(vender, "wb") as out:
            out.write(b"vendor data of the new release\n" * 64)
        self.appliance.write_on_device("/dev/keloboot2", "vender", "vendor data of the old release\n")
        self.old_images = self.boot_files(2)
        self.install_package(no_flash_update=False, vender=vender)

    def test_installed_with_its_checksum_line(self):
        self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts())
        images = self.boot_files(2)
        self.assertEqual(images["vender"], self.package_file("vender"))
        listed = [line.split()[2] for line in images["checksum.kelo"].decode().splitlines()]
        self.assertEqual(listed, ["zImage", "rd.gz", "vender", "grub_cksum.kelo"])

    def test_a_rollback_puts_the_old_one_back(self):
        self.appliance.inject_fault("/usr/bin/xz", match="*-cd *", signal_name="KILL")
        self.assertEqual(self.updater("-x").returncode, 26)
        self.assertImagesRestored()


class MigrationCopy(FlashTestCase):
    def test_a_completed_update_puts_its_copy_in_place(self):
        self.appliance.write_on_device("/dev/sda1", ".kelo/patch/zImage", self.old_images["zImage"])
        self.install_package(no_flash_update=False)
        self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts())
        copy = self.migration_copy()
        for name in IMAGES:
            self.assertEqual(copy[name], hashlib.sha256(self.package_file(name)).hexdigest(), name)
        self.assertEqual(self.check_migration_copy(), 0)
        self.assertEqual(os.listdir(os.path.join(self.appliance.root_partition_dir(), ".kelo")), ["patch"])


class Installer(FlashTestCase):
    installer = True

    def test_the_pre_check_and_the_hooks_change_nothing_in_the_installer(self):
        self.install_package(no_flash_update=False)
        for args in (("-p", "-l", "enu"), ("-k", "pre"), ("-k", "post")):
            with self.subTest(args=args):
                result = self.updater(*args)
                self.assertEqual(result.returncode, 255, self.appliance.syslog_texts())
                self.assertLogged("Bad parameters: is network install: 1")
                self.assertEqual(self.boot_files(1), self.old_loader)
                self.assertEqual(self.boot_files(2), self.old_images)
                self.assertEqual(self.progress(), "")


class FixedTemporaryFiles(FlashTestCase):
    def test_links_at_the_fixed_lists_are_never_written_through(self):
        self.install_package(no_flash_update=False)
        self.appliance.write("/etc/victim", "keep")
        for name in ("checksum.kelo.tmp", "checksum.kelo.boot1", "checksum.kelo.recover", "cksum.tmp"):
            self.appliance.sh(f"ln -s /etc/victim /tmp/{name}")
        self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts()[-5:])
        self.assertEqual(self.appliance.read("/etc/victim"), "keep")
        self.assertEqual(self.boot_files(1)["GRUB_VER"], self.package_file("GRUB_VER"))


class FactoryMode(FlashTestCase):
    def test_factory_partition_upgrade_alone(self):
        self.install_package(no_flash_update=False)
        result = self.updater("-f", UPDATE_DIR)
        self.assertEqual(result.returncode, 0, self.appliance.syslog_texts())
        self.assertEqual(self.boot_files(1)["GRUB_VER"], self.package_file("GRUB_VER"))
        self.assertEqual(self.boot_files(2), self.old_images)
        self.assertBootLockReleased()

    def test_old_models_get_their_own_stage_file_under_the_common_name(self):
        # The kernel's text ends with a line end; a model name may also end at "-j".
        for hw_version in ("TV300+-j\n", "TV300+\n", "TV900xs+ \n"):
            with self.subTest(hw_version=hw_version):
                self.setUp()
                self.appliance.set_kernel_file("kelo_hw_version", hw_version)
                self.install_package(no_flash_update=False)
                self.assertEqual(self.updater("-f", UPDATE_DIR).returncode, 0, self.appliance.syslog_texts())
                loader = self.boot_files(1)
                self.assertEqual(loader["boot/grub/stage2"], self.package_file("grub.oldmodel"))
                [line] = loader["boot/grub/checksum.kelo"].decode().splitlines()
                self.assertEqual(line.split()[2], "stage2")
                # Now both carry version 3 on a build above the threshold: nothing more to do.
                self.assertEqual(self.updater("-f", UPDATE_DIR).returncode, 0)
                self.assertFalse(self.syslog_with("retry"))

    def test_the_version_file_follows_a_boot_loader_that_verifies(self):
        cases = [
            # (which verifications fail, how many, exit status of -f, how often the stage file is copied)
            ({"nth_match": 1}, 1, 0, 2),  # the next attempt decides against the partition's real version again
            ({"call": "*"}, 5, 21, 5),    # the attempts run out: a failure, and the old version stays
        ]
        for when, failures, status, copies in cases:
            with self.subTest(failures=failures):
                self.setUp()
                self.install_package(no_flash_update=False)
                self.appliance.inject_fault("/usr/bin/cksum", match="*/tmp/bootmnt/boot/grub/*", exit_status=1, **when)
                self.appliance.inject_fault("/bin/cp", match="no such call", exit_status=1)  # records the calls
                self.assertEqual(self.updater("-f", UPDATE_DIR).returncode, status, self.appliance.syslog_texts())
                self.assertEqual(len(self.syslog_with("failed to verify images, retry")), failures)
                self.assertEqual(len([c for c in self.appliance.calls("/bin/cp") if c.startswith("-af stage2 ")]),
                                 copies)
                expected = self.package_file("GRUB_VER") if status == 0 else self.old_loader["GRUB_VER"]
                self.assertEqual(self.boot_files(1)["GRUB_VER"], expected)

    def test_a_partition_without_a_version_file_is_given_none(self):
        os.unlink(os.path.join(self.boot1, "GRUB_VER"))
        self.install_package(no_flash_update=False)
        self.assertEqual(self.updater("-f", UPDATE_DIR).returncode, 0, self.appliance.syslog_texts())
        self.assertLogged("GRUB version file /tmp/bootmnt/GRUB_VER does not exist")
        loader = self.boot_files(1)
        self.assertNotIn("GRUB_VER", loader)
        self.assertEqual(loader["boot/grub/stage2"], self.old_loader["boot/grub/stage2"])


if __name__ == "__main__":
    unittest.main()

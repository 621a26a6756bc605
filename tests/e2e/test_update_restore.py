"""kelo-update-restore over appliance states made by real runs of the updater: updates cut
at every stage boundary, a rollback that kept its backup, an old set without
grub_cksum.kelo, a stale file in the backup, a mount left by a killed run; and what it
must refuse: a running update, a leftover backup under the new release, a backup that
someone other than root could have written, a partition e2fsck cannot repair. After each
run the boot partition holds the old set or is as it was, and nothing is left mounted or
locked."""

import json
import os
import shutil
import signal
import unittest

from harness import UPDATER, FlashTestCase, built_tool

RESTORE = "/usr/kelo/bin/kelo-update-restore"
STAGED = ("KeloUpgrade.tar", "KeloUpgrade.tar.gz", "KeloUpgradePackages", "KeloUpgradeIndexdb.txz",
          "KeloUpgradeKelohdpackImg.txz", "sas_fw_upgrade_tool")
# The stage boundaries of a full update, as its progress records start.
CUTS = ("P:30:", "P:40:", "P:60:", "P:70:", "P:80:", "P:100:", "C:0:", "C:70:", "C:100:", "R:0:")
# From here on the migration copy of the new images is in place: the update is installed.
INSTALLED_FROM = "C:100:"


class RestoreTestCase(FlashTestCase):
    def setUp(self):
        super().setUp()
        self.install_tool(RESTORE, "KELO_UPDATE_RESTORE")
        self.install_package(no_flash_update=False)

    def cut(self, record):
        self.appliance.run([UPDATER], kill_at=record, sleep_scale=0.01, timeout=120)

    def backup_kept(self):
        return os.path.isdir(os.path.join(self.volume, "kelob@ckup"))

    def restore(self, *args, prefix="", after="", program=RESTORE):
        """Runs the tool (between PREFIX and AFTER, shell lines) as a support engineer would;
        checks that it left nothing mounted and the boot lock as it found it. Returns
        (status, answer)."""
        raised, lowered = self.appliance.install_flag_counts()
        result = self.appliance.sh(f"{prefix}{program} --json {' '.join(args)}; status=$?; {after}exit $status",
                                   timeout=120)
        self.assertEqual(self.appliance.mounts_left(), [], result.stdout + result.stderr)
        self.assertIn(self.appliance.semaphore_value(), (None, 1))
        now_raised, now_lowered = self.appliance.install_flag_counts()
        self.assertEqual(now_raised - raised, now_lowered - lowered)
        answer = json.loads(result.stdout) if result.stdout.startswith("{") else {}
        if answer:
            self.assertEqual(answer["status"], result.returncode)
        if 0 < result.returncode < 128:
            self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
        return result.returncode, answer

    def assertOldSetBack(self, status, answer):
        """The last run restored: the old set, nothing staged, no backup, the lock taken and given back."""
        self.assertEqual(status, 0, answer)
        self.assertEqual(self.appliance.semaphore_value(), 1)
        self.assertEqual(self.boot_files(2), self.old_images)
        self.assertEqual([name for name in STAGED if os.path.lexists(os.path.join(self.volume, name))], [])
        self.assertFalse(self.backup_kept())


class RestoreAfterRealRuns(RestoreTestCase):
    def test_restores_the_old_set_after_every_cut(self):
        for record in CUTS:
            with self.subTest(cut=record):
                self.setUp()
                self.cut(record)
                if not self.backup_kept():
                    before = self.boot_files(2)
                    status, answer = self.restore()
                    self.assertEqual(status, 1)
                    self.assertIn("no backup", answer["message"])
                    self.assertEqual(self.boot_files(2), before)
                    continue
                if CUTS.index(record) >= CUTS.index(INSTALLED_FROM):
                    before = self.boot_files(2)
                    status, answer = self.restore()
                    self.assertEqual(status, 1, answer)
                    self.assertIn("the boot images are the installed system's set", answer["message"])
                    self.assertEqual(self.boot_files(2), before)
                    continue
                self.assertOldSetBack(*self.restore())

    def test_the_unfinished_migration_copy_goes_as_a_rollback_removes_it(self):
        # Cut while the package's system is staged: the new copy is built, the old one in place.
        cases = [("the root partition not mounted", "", ""),
                 ("the root partition mounted elsewhere", "mkdir -p /mnt/root && mount /dev/sda1 /mnt/root && ",
                  "umount /mnt/root; ")]
        for name, prefix, after in cases:
            with self.subTest(name):
                self.setUp()
                self.cut("C:70:")
                unfinished = os.path.join(self.appliance.root_partition_dir(), ".kelo", "patch.new")
                self.assertTrue(os.path.isdir(unfinished))
                self.assertOldSetBack(*self.restore(prefix=prefix, after=after))
                self.assertFalse(os.path.lexists(unfinished))

    def test_a_rollback_that_kept_its_backup(self):
        # The late failure rolls back, but putting zImage back fails: the partition holds a
        # mixed set and the backup stays.
        self.appliance.inject_fault("/usr/bin/xz", match="*-cd *", signal_name="KILL")
        self.appliance.inject_fault("/bin/cp", match="*kelob@ckup/zImage*", exit_status=1)
        self.assertEqual(self.updater().returncode, 26)
        self.assertTrue(any("their backup stays in /volume1/kelob@ckup" in line
                            for line in self.appliance.update_log_lines()))
        self.assertNotEqual(self.boot_files(2), self.old_images)
        self.assertOldSetBack(*self.restore())

    def test_an_old_set_without_grub_cksum(self):
        self.release_without_grub_cksum()
        self.old_images = self.boot_files(2)
        self.cut("P:80:")
        self.assertIn("grub_cksum.kelo", self.boot_files(2))
        self.assertOldSetBack(*self.restore())
        self.assertNotIn("grub_cksum.kelo", self.boot_files(2))

    def test_stale_files_in_the_backup_stay_off_the_partition(self):
        # Files the list does not name, and a listed copy that is not the old one while the
        # partition still holds the old image (cut before the installation).
        cases = [("P:80:", "head -c 4096 /dev/urandom > /volume1/kelob@ckup/vender && "
                           "cp /volume1/kelob@ckup/rd.gz /volume1/kelob@ckup/hda1.tgz"),
                 ("P:40:", "echo stale >> /volume1/kelob@ckup/zImage")]
        for record, plant in cases:
            with self.subTest(cut=record):
                self.setUp()
                self.cut(record)
                self.assertEqual(self.appliance.sh(plant).returncode, 0)
                self.assertOldSetBack(*self.restore())

    def test_every_failure_leaves_a_state_that_running_it_again_completes(self):
        cases = [("P:60:", {"write_fault": ("*/rd.gz.restore", 28)}, "cannot write rd.gz"),
                 ("P:60:", {"write_fault": ("*/checksum.kelo.restore", 5)}, "cannot write checksum.kelo"),
                 # A staged package store (a directory: rm removes it).
                 ("P:80:", {"rm": 1}, "cannot remove /volume1/KeloUpgradePackages")]
        for record, fault, message in cases:
            with self.subTest(cut=record, fault=fault):
                self.setUp()
                self.cut(record)
                if "rm" in fault:
                    self.assertEqual(self.appliance.sh("mkdir -p /volume1/KeloUpgradePackages/x").returncode, 0)
                    self.appliance.inject_fault("/bin/rm", exit_status=fault.pop("rm"))
                raised, lowered = self.appliance.install_flag_counts()
                result = self.appliance.run([RESTORE, "--json"], **fault)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(message, json.loads(result.stdout)["message"])
                self.assertEqual(self.appliance.mounts_left(), [])
                self.assertEqual(self.appliance.install_flag_counts(), (raised + 1, lowered + 1))
                self.appliance.remove("/.kelosim/faults/rm")
                self.assertOldSetBack(*self.restore())

    def test_a_mount_left_by_a_killed_run(self):
        self.cut("P:60:")
        status, answer = self.restore(prefix="mkdir -p /tmp/bootmnt && mount /dev/keloboot2 /tmp/bootmnt && ")
        self.assertOldSetBack(status, answer)

    def test_dry_run_changes_nothing(self):
        self.cut("P:80:")
        before, volume = self.boot_files(2), self.volume_files()
        status, answer = self.restore("--dry-run")
        self.assertEqual((status, answer["result"]), (0, "would restore"))
        self.assertEqual((self.boot_files(2), self.volume_files()), (before, volume))
        self.assertIn("zImage", " ".join(step["state"] for step in answer["steps"]))
        self.assertOldSetBack(*self.restore())

    def test_a_stop_signal_releases_before_it_ends_the_run(self):
        # The file system check takes a second here: SIGTERM arrives while the lock is held.
        self.cut("P:80:")
        shutil.copy2(shutil.which("e2fsck"), self.appliance.host_path("/.kelosim/real/e2fsck"))
        self.appliance.install_program("/usr/sbin/e2fsck", '#!/bin/sh\nsleep 1\nexec /.kelosim/real/e2fsck "$@"\n')
        before = self.boot_files(2)
        status, answer = self.restore(prefix="", program=f"{RESTORE} --json > /tmp/.answer & pid=$!; sleep 0.3; "
                                                         "kill -TERM $pid; wait $pid #")
        self.assertEqual(status, 128 + signal.SIGTERM)
        answer = json.loads(self.appliance.read("/tmp/.answer"))
        self.assertIn("stopped by signal 15", answer["message"])
        self.assertEqual(self.boot_files(2), before)
        self.assertOldSetBack(*self.restore())

    def test_carried_in_the_update_package(self):
        self.install_package(no_flash_update=False, **{"kelo-update-restore": built_tool("KELO_UPDATE_RESTORE")})
        self.cut("P:80:")
        status, answer = self.restore(program=UPDATER.replace("/updater", "/kelo-update-restore"))
        self.assertOldSetBack(status, answer)

    def test_running_it_again_after_success(self):
        self.cut("C:0:")
        self.assertOldSetBack(*self.restore())
        status, answer = self.restore()
        self.assertEqual(status, 1)
        self.assertIn("nothing to restore", answer["message"])
        self.assertEqual(self.boot_files(2), self.old_images)


class RestoreRefusals(RestoreTestCase):
    def test_refuses_and_leaves_everything_as_it_was(self):
        release = self.package_version()
        # Two files sharing a block: e2fsck -p stops ("run fsck manually"), the kernel mounts it.
        shared_block = ('block=$(debugfs -R "bmap zImage 0" /dev/keloboot2 2>/dev/null) && '
                        'debugfs -w -R "sif rd.gz block[0] $block" /dev/keloboot2')
        cases = [
            # name, a change made first, shell lines around the tool, what its message says
            ("an updater is running", None, ("cp /bin/sleep /tmp/updater; /tmp/updater 30 & holder=$!; sleep 0.5; ",
                                             "kill $holder; wait; "), "an updater is running"),
            ("an update holds the boot lock", None, (self.appliance.hold_boot_lock_script() + " && ",
                                                     "touch /tmp/.release-boot-lock; wait; "), "boot lock is held"),
            ("the running release is the package's", "release", ("", ""), "leftover"),
            ("the backup directory others can write", "chmod 0777 /volume1/kelob@ckup", ("", ""), "group or others"),
            ("a backup file another user owns", "chown 65534 /volume1/kelob@ckup/zImage", ("", ""), "not root's"),
            ("a backup file group can write", "chmod 0664 /volume1/kelob@ckup/rd.gz", ("", ""), "group or others"),
            ("the volume's top group can write", "chmod 0775 /volume1", ("", ""), "volume's top"),
            ("a link in the backup", "ln -s /etc/shadow /volume1/kelob@ckup/vender", ("", ""), "is a link"),
            ("the backup is a link", "mv /volume1/kelob@ckup /volume1/elsewhere && "
             "ln -s /volume1/elsewhere /volume1/kelob@ckup", ("", ""), "not a directory"),
            ("a hard link in the backup", "ln /volume1/kelob@ckup/zImage /volume1/zImage.hard", ("", ""),
             "another link"),
            ("a backup without its list", "rm /volume1/kelob@ckup/checksum.kelo", ("", ""),
             "no readable checksum.kelo"),
            ("a list entry outside the partition", "sed -i 's| zImage | ../zImage |' /volume1/kelob@ckup/checksum.kelo",
             ("", ""), "not a file of the partition"),
            ("a backup copy that is not the old one, over a new image", "echo x >> /volume1/kelob@ckup/zImage",
             ("", ""), "neither on the partition nor in the backup"),
            ("a file system e2fsck -p cannot repair", shared_block, ("", ""), "e2fsck -p cannot repair"),
        ]
        for name, change, (prefix, after), message in cases:
            with self.subTest(name):
                self.setUp()
                self.cut("P:80:")
                if change == "release":
                    self.appliance.set_system_version(majorversion=release["majorversion"],
                                                      minorversion=release["minorversion"],
                                                      buildnumber=release["buildnumber"])
                elif change:
                    result = self.appliance.sh(change)
                    self.assertEqual(result.returncode, 0, result.stderr)
                before = self.boot_files(2)
                status, answer = self.restore(prefix=prefix, after=after)
                self.assertEqual(status, 1, answer)
                self.assertIn(message, answer["message"])
                self.assertEqual(self.boot_files(2), before)

    def test_never_puts_the_old_set_under_the_installed_system(self):
        # The update completed and the next boot installed it; the backup stayed. The images
        # verify and are the migration copy's set, whatever came to the volume since.
        def later_package(cut):
            def make():
                self.later_package()
                if cut:
                    self.cut("P:30:")
            return make

        cases = [("a later package in the update directory", later_package(False)),
                 ("a run of a later package cut early", later_package(True)),
                 ("the update package gone", lambda: self.appliance.remove("/volume1/upd@te"))]
        for name, change in cases:
            with self.subTest(name):
                self.setUp()
                self.cut("R:0:")
                self.next_boot()
                change()
                before = self.boot_files(2)
                status, answer = self.restore()
                self.assertEqual(status, 1, answer)
                self.assertIn("the boot images are the installed system's set", answer["message"])
                self.assertEqual(self.boot_files(2), before)
                self.assertTrue(self.backup_kept())

    def test_never_unmounts_what_a_link_at_its_mount_point_names(self):
        self.cut("P:80:")
        self.appliance.sh("rmdir /tmp/bootmnt")
        made = self.appliance.sh("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups "
                                 "ln -s /volume1 /tmp/bootmnt")
        self.assertEqual(made.returncode, 0, made.stderr)
        before = self.boot_files(2)
        # The volume must still be mounted once the tool is done.
        status, answer = self.restore(after="grep -q ' /volume1 ' /proc/self/mountinfo || echo unmounted >&2; ")
        self.assertEqual(status, 1, answer)
        self.assertIn("/tmp/bootmnt is not a directory of root's", answer["message"])
        self.assertEqual(self.boot_files(2), before)
        self.assertTrue(self.backup_kept())

    def test_a_boot_partition_mounted_elsewhere_is_busy(self):
        self.cut("P:80:")
        before = self.boot_files(2)
        status, answer = self.restore(prefix="mkdir -p /mnt/b && mount /dev/keloboot2 /mnt/b && ",
                                      after="umount /mnt/b; ")
        self.assertEqual(status, 1, answer)
        self.assertEqual(answer["message"], "busy: /dev/keloboot2 is mounted at /mnt/b")
        self.assertNotIn("file system", [step["name"] for step in answer["steps"] if "e2fsck" in step["state"]])
        self.assertEqual(self.boot_files(2), before)

    def test_the_volume_must_be_mounted(self):
        self.cut("P:80:")
        before = self.boot_files(2)
        # A copy of the volume's backup in a directory that is no mount point.
        status, answer = self.restore("--volume", "/var/tmp/copy",
                                      prefix="mkdir -p -m 0755 /var/tmp/copy && cp -a /volume1/kelob@ckup "
                                             "/var/tmp/copy/ && ")
        self.assertEqual(status, 1, answer)
        self.assertEqual(answer["message"], "/var/tmp/copy is not a mounted volume")
        self.assertEqual(self.boot_files(2), before)

    def test_usage(self):
        for args, status in ((["--help"], 0), (["--frobnicate"], 2), (["--volume"], 2), (["--volume", "rel"], 2),
                             (["--version"], 0)):
            with self.subTest(args=args):
                result = self.appliance.run([RESTORE, *args])
                self.assertEqual(result.returncode, status, result.stderr)
                if status == 2:
                    self.assertIn("kelo-update-restore: ", result.stderr)
        as_nobody = self.appliance.run(["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                        RESTORE])
        self.assertEqual(as_nobody.returncode, 1)
        self.assertIn("needs root", as_nobody.stderr)
        version = self.appliance.run([RESTORE, "--version"]).stdout.splitlines()
        self.assertEqual(len(version), 2)
        self.assertTrue(version[0].startswith("kelo-update-restore "))


if __name__ == "__main__":
    unittest.main()

"""Faults that a careless updater would keep: values at their limits, failing helpers,
files planted at fixed paths, inherited signal dispositions, option-like names, a
missing backup, a relative program path, and success reported before it is on disk."""

import errno
import os
import shutil
import stat
import unittest

from harness import UPDATE_DIR, UPDATER, FlashTestCase, FullUpdateTestCase

INT64_MAX = 9223372036854775807
SYSTEM_TOO_SMALL = ('extramsg="System volume is insufficient to extract upgrade patch, please backup all files and '
                    'restore to factory default."\n')


class SizesAtTheLimit(FullUpdateTestCase):
    def setUp(self):
        super().setUp()
        self.install_package()

    def test_huge_extract_size_is_refused_by_the_system_partition(self):
        self.write_package_version(extractsize=INT64_MAX)
        self.assertRefused(self.updater(), 16)
        self.assertEqual(self.message(), SYSTEM_TOO_SMALL)

    def test_huge_package_size_fails_the_internal_volume_rule(self):
        # The web UI's pre-check applies the rule on any release.
        self.write_package_version(packageextractsize=INT64_MAX // 2 + 1)
        self.assertEqual(self.updater("-p").returncode, 62)
        self.assertLogged("CheckPackageSizeFullVolume, err=-1")
        self.assertIn("reason=There is not enough free space", self.appliance.read("/tmp/customized_reason"))

    def test_sizes_that_add_up_past_the_limit_move_the_archive(self):
        self.write_package_version(packageextractsize=INT64_MAX, indexdbextractsize=INT64_MAX)
        self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts())
        self.assertIn("KeloUpgrade.tar.gz", self.volume_files())
        self.assertLogged(f"Require {INT64_MAX} KB > free space")


class StagedChecksumList(FullUpdateTestCase):
    def setUp(self):
        super().setUp()
        self.install_package()

    def test_failing_checksum_program_fails_the_stage(self):
        # The checksum program runs over a moved archive (an unpacked one is checksummed as it is written).
        cases = [("exits 1", {"exit_status": 1}), ("killed", {"signal_name": "KILL"}),
                 ("prints nothing", {"exit_status": 0})]
        for name, fault in cases:
            with self.subTest(name):
                self.setUp()
                self.appliance.fill_volume("/volume1", 1024)
                self.appliance.inject_fault("/usr/bin/cksum", match="-o 3 KeloUpgrade.tar*", **fault)
                self.assertRefused(self.updater(), 26, letter="C")
                self.assertFalse({"KeloUpgrade.tar", "KeloUpgrade.tar.gz", "KeloUpgradePackages"}
                                 & set(self.volume_files()))
                self.assertLogged("Fail to move/extract hda1 and packages!!")

    def test_staged_list_that_cannot_be_written_fails_the_stage(self):
        result = self.appliance.run([UPDATER], write_fault=("/volume1/checksum.kelo", errno.ENOSPC))
        self.assertRefused(result, 26, letter="C")
        self.assertLogged("writing unequal bytes to file")

    def test_link_at_the_staged_list_is_not_written_through(self):
        self.appliance.write("/etc.defaults/victim", "untouched\n")
        self.appliance.sh("ln -s /etc.defaults/victim /volume1/checksum.kelo")
        self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts())
        self.assertEqual(self.appliance.read("/etc.defaults/victim"), "untouched\n")
        listed = os.path.join(self.volume, "checksum.kelo")
        self.assertFalse(os.path.islink(listed))
        with open(listed) as listing:
            self.assertEqual(listing.read().split()[2], "KeloUpgrade.tar")

    def test_link_at_a_staged_name_does_not_redirect_the_move(self):
        self.appliance.mkdir("/volume1/elsewhere")
        self.appliance.sh("ln -s /volume1/elsewhere /volume1/KeloUpgradeIndexdb.txz")
        self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts())
        self.assertTrue(os.path.isfile(os.path.join(self.volume, "KeloUpgradeIndexdb.txz")))
        self.assertEqual(os.listdir(os.path.join(self.volume, "elsewhere")), [])


class PlantedFilesInTmp(FullUpdateTestCase):
    def setUp(self):
        super().setUp()
        self.install_package()

    def test_fifo_at_a_fixed_path_does_not_hang_the_run(self):
        self.write_package_version(extractsize=10 ** 12)  # refused with a message
        for path in ("/tmp/update.message", "/tmp/update.progress"):
            self.appliance.sh(f"mkfifo {path}")
        result = self.updater(timeout=60)
        self.assertEqual(result.returncode, 16)
        self.assertLogged("Failed to KLIBCFileSetKeyValue")


class ChannelFilesOfOtherUsers(FullUpdateTestCase):
    """A local user who made a channel file first must not speak to the UI through it."""

    USER = 65534

    def plant(self, guest, content):
        path = self.appliance.write(guest, content, mode=0o666)
        os.chown(path, self.USER, self.USER)
        return path

    def assertOwnFile(self, guest):
        st = os.lstat(self.appliance.host_path(guest))
        self.assertEqual((st.st_uid, stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_nlink),
                         (0, stat.S_IFREG, 0o644, 1), guest)

    def test_progress_and_message_files_are_replaced_by_the_updaters_own(self):
        self.install_package()
        self.write_package_version(extractsize=10 ** 12)  # refused with a message
        self.plant("/tmp/update.progress", "R:0:      ")
        self.plant("/tmp/update.message", 'extramsg="<b>planted</b>"\nother="planted"\n')
        self.assertRefused(self.updater(), 16)
        self.assertOwnFile("/tmp/update.progress")
        self.assertOwnFile("/tmp/update.message")
        self.assertEqual(self.progress(), "A:-16:      ")
        self.assertEqual(self.message(), SYSTEM_TOO_SMALL)

    def test_progress_file_with_another_name_is_not_written_through(self):
        self.install_package()
        self.appliance.write("/etc/victim", "untouched")
        os.link(self.appliance.host_path("/etc/victim"), self.appliance.host_path("/tmp/update.progress"))
        self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts())
        self.assertEqual(self.appliance.read("/etc/victim"), "untouched")
        self.assertOwnFile("/tmp/update.progress")
        self.assertEqual(self.progress().rstrip(" "), "R:0:")

    def test_answer_file_made_by_another_user_while_the_check_runs_is_replaced(self):
        # The cluster's package queries run after the check removed the last answer; one
        # of them lets a local user make the file first.
        self.install_package()
        self.appliance.make_cluster_node()
        self.appliance.install_program(
            "/usr/kelo/bin/kelopkg",
            "#!/bin/sh\nif [ ! -e /tmp/customized_reason ]; then\n"
            "  /usr/bin/setpriv --reuid=%d --regid=%d --clear-groups "
            "/bin/sh -c 'umask 0; echo note=planted > /tmp/customized_reason' && touch /tmp/.planted\nfi\nexit 1\n"
            % (self.USER, self.USER))
        self.assertEqual(self.updater("-p").returncode, 0, self.appliance.syslog_texts())
        self.assertTrue(self.appliance.exists("/tmp/.planted"))
        self.assertOwnFile("/tmp/customized_reason")
        self.assertEqual(self.appliance.read("/tmp/customized_reason"), "can_continue=yes\nreason=\n")


class InheritedSignals(FullUpdateTestCase):
    def test_ignored_sigchld_still_reports_a_failed_move(self):
        self.install_package()
        self.appliance.fill_volume("/volume1", 1024)  # too little room to unpack: the archive is moved
        self.appliance.inject_fault("/bin/mv", match="*hda1.tgz*", exit_status=1)
        script = ("import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); "
                  "signal.signal(signal.SIGPIPE, signal.SIG_IGN); os.execv(sys.argv[1], sys.argv[1:])")
        result = self.appliance.run(["/usr/bin/python3", "-c", script, UPDATER])
        self.assertRefused(result, 26, letter="C")
        self.assertLogged("UPDTExecute(/bin/mv -f /volume1/upd@te/hda1.tgz /volume1/KeloUpgrade.tar.gz) fail.")
        # This appliance has no root partition: the migration backup cannot have succeeded.
        self.assertFalse(self.syslog_with("successfully backup image"))


class ConfigurationDurability(FullUpdateTestCase):
    def test_service_configuration_is_on_disk_before_and_after_its_rename(self):
        # A failed update on build 7135 rewrites the runtime layer of package services.
        self.install_package()
        self.appliance.set_system_version(buildnumber=7135)
        self.appliance.write("/usr/kelo/etc/keloservice.d/pkg.cfg",
                             '{"auto_start": "yes", "init_job_map": {"upstart": ["j"]}, "is_package": "yes"}')
        self.appliance.write("/run/keloservice/service/pkg.cfg", '{"custom": ["kos-upgrade"]}')
        self.assertEqual(self.updater().returncode, 20)
        target = "/run/keloservice/service/pkg.cfg"
        events = self.appliance.file_events()
        renames = [i for i, event in enumerate(events) if event.startswith("rename ") and event.endswith(" " + target)]
        self.assertTrue(renames, events)
        temp = events[renames[0]].split()[1]
        self.assertIn(f"fsync {temp}", events[:renames[0]])
        self.assertIn("fsync /run/keloservice/service", events[renames[0] + 1:])


class FlashHardening(FlashTestCase):
    def test_required_image_without_backup_stops_before_the_boot_media_change(self):
        self.install_package(no_flash_update=False)
        self.appliance.inject_fault("/bin/cp", match="-f /tmp/bootmnt/rd.gz *kelob@ckup", exit_status=1)
        result = self.updater()
        self.assertRefused(result, 15, letter="P")
        self.assertLogged("failed to backup images")
        self.assertImagesRestored()
        self.assertBootLockReleased()

    def drop_old_image(self, name):
        """The installed release predates NAME: its boot partition has neither the image nor its line."""
        os.unlink(os.path.join(self.boot2, name))
        listing = os.path.join(self.boot2, "checksum.kelo")
        with open(listing) as old:
            lines = [line for line in old if line.split()[2:3] != [name]]
        with open(listing, "w") as new:
            new.writelines(lines)
        self.old_images = self.boot_files(2)

    def test_an_image_the_old_partition_lacks_is_no_failed_backup(self):
        self.install_package(no_flash_update=False)
        self.drop_old_image("grub_cksum.kelo")
        self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts())
        self.assertLogged("fail to backup images. cp -f /tmp/bootmnt/grub_cksum.kelo /volume1/kelob@ckup")
        self.assertEqual(self.boot_files(2)["grub_cksum.kelo"], self.package_file("grub_cksum.kelo"))

    def test_a_rollback_removes_the_image_the_old_set_lacked(self):
        self.install_package(no_flash_update=False)
        self.drop_old_image("grub_cksum.kelo")
        self.appliance.inject_fault("/usr/bin/xz", match="*-cd *", signal_name="KILL")  # fails after the flash
        self.assertRefused(self.updater("-x"), 26, letter="C")
        self.assertImagesRestored()
        self.assertBootLockReleased()

    def test_link_at_the_backup_directory_is_replaced(self):
        self.install_package(no_flash_update=False)
        self.appliance.mkdir("/volume1/elsewhere")
        self.appliance.sh("ln -s /volume1/elsewhere /volume1/kelob@ckup")
        self.appliance.inject_fault("/usr/bin/cksum", match="*/tmp/bootmnt/*", exit_status=1)  # rolls back
        self.updater()
        self.assertEqual(os.listdir(os.path.join(self.volume, "elsewhere")), [])
        self.assertImagesRestored()

    def test_option_like_names_are_copied_to_the_migration_copy(self):
        self.install_package(no_flash_update=False)
        for name in ("--version", "-r"):
            self.appliance.write(f"{UPDATE_DIR}/{name}", f"file {name}\n")
        with open(self.appliance.host_path(f"{UPDATE_DIR}/checksum.kelo"), "a") as listing:
            listing.write("1 8 --version 0 0\n1 3 -r 0 0\n")
        self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts())
        patch = os.path.join(self.appliance.root_partition_dir(), ".kelo", "patch")
        for name in ("--version", "-r"):
            with open(os.path.join(patch, name)) as copy:
                self.assertEqual(copy.read(), f"file {name}\n")

    def test_appended_lists_are_the_updaters_own_before_the_first_append(self):
        self.install_package(no_flash_update=False)
        # grep reports the lists as another local user would find them when it appends.
        shutil.copy2("/usr/bin/grep", self.appliance.host_path("/.kelosim/real/grep"))
        self.appliance.install_program(
            "/usr/bin/grep",
            "#!/bin/sh\nfor f in /tmp/checksum.kelo.tmp /tmp/checksum.kelo.recover; do\n"
            "  [ -e $f ] && stat -c \"$f %a %U\" $f >> /tmp/.grep-spy\ndone\nexec /.kelosim/real/grep \"$@\"\n")
        self.appliance.write("/tmp/checksum.kelo.tmp", "planted line\n", mode=0o666)
        self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts())
        seen = set(self.appliance.read("/tmp/.grep-spy").splitlines())
        self.assertEqual(seen, {"/tmp/checksum.kelo.tmp 600 root", "/tmp/checksum.kelo.recover 600 root"})
        self.assertNotIn(b"planted", self.boot_files(2)["checksum.kelo"])

    def test_relative_program_path_gives_the_same_run(self):
        self.install_package(no_flash_update=False)
        result = self.appliance.run(["/bin/sh", "-c", "cd /volume1 && exec upd@te/updater"], sleep_scale=0.01)
        self.assertEqual(result.returncode, 0, self.appliance.syslog_texts())
        self.assertEqual(self.boot_files(2)["zImage"], self.package_file("zImage"))

    def test_backup_is_on_disk_before_the_images_are_overwritten(self):
        # Cut every process as the installation starts, then read the volume as a power loss leaves it.
        self.install_package(no_flash_update=False)
        self.appliance.run([UPDATER], sleep_scale=0.01, kill_at="P:40:", power_loss=True)
        after = self.appliance.files_after_power_loss("/dev/vg1/volume_1")
        for name in ("zImage", "rd.gz", "grub_cksum.kelo", "checksum.kelo"):
            with open(os.path.join(after, "kelob@ckup", name), "rb") as copy:
                self.assertEqual(copy.read(), self.old_images[name], name)

    def test_done_only_once_on_disk(self):
        self.install_package(no_flash_update=False)
        result = self.appliance.run([UPDATER], sleep_scale=0.01, power_loss=True)
        self.assertEqual(result.returncode, 0, self.appliance.syslog_texts())
        after = self.appliance.files_after_power_loss("/dev/vg1/volume_1")
        staged = os.path.join(after, "KeloUpgrade.tar")
        self.assertEqual(os.path.getsize(staged), os.path.getsize(os.path.join(self.volume, "KeloUpgrade.tar")))
        with open(os.path.join(after, "checksum.kelo")) as listing, \
                open(os.path.join(self.volume, "checksum.kelo")) as written:
            self.assertEqual(listing.read(), written.read())
        self.assertTrue(stat.S_ISDIR(os.stat(os.path.join(after, "KeloUpgradePackages")).st_mode))


class InheritedDescriptors(FlashTestCase):
    """No descriptor of the updater reaches a program it starts: only 0, 1 and 2."""

    SPIED = ("/bin/cp", "/bin/mv", "/bin/grep", "/usr/bin/xz", "/bin/mkdir", "/bin/rm", "/bin/sync",
             "/bin/umount", "/bin/sed", "/usr/bin/rsync", "/bin/crm_node")

    def assertOnlyStandardStreams(self):
        for program in self.SPIED:
            for seen in self.appliance.descriptors_seen(program):
                self.assertEqual([number for number, _ in seen], [0, 1, 2], program)

    def test_full_update(self):
        self.install_package(no_flash_update=False)
        for program in self.SPIED:
            self.appliance.spy_descriptors(program)
        self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts())
        self.assertTrue(self.appliance.descriptors_seen("/bin/cp"))
        self.assertOnlyStandardStreams()

    def test_cluster_hook(self):
        self.appliance.set_system_version(buildnumber=23723)
        self.appliance.make_cluster_node()
        self.appliance.set_cluster_answers(status="healthy\n", remote_name="nas-b\n", remote_drbdip="169.254.1.2")
        self.appliance.write("/tmp/ha/handle_ais.sh", '"STRUCT  ")\n;;\n')
        for program in self.SPIED:
            self.appliance.spy_descriptors(program)
        self.assertEqual(self.updater("-k", "pre").returncode, 0, self.appliance.syslog_texts())
        self.assertEqual(len(self.appliance.descriptors_seen("/bin/crm_node")), 1)
        self.assertOnlyStandardStreams()


if __name__ == "__main__":
    unittest.main()

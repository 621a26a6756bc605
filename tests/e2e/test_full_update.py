"""The full update from entry to completion, on packages that leave the boot media alone."""

import errno
import json
import os
import unittest

from harness import FullUpdateTestCase, UPDATE_DIR

INSTALLED_VERSION = '''majorversion="6"
minorversion="2"
productversion="6.2"
buildphase="GM"
buildnumber="{build}"
'''
COMPLETED = "Congratulations!! The update has been completed!! Do configupdate when next bootup."


class Completion(FullUpdateTestCase):
    def test_a_package_without_boot_media_completes(self):
        self.install_package()
        result = self.updater()
        self.assertEqual(result.returncode, 0, self.appliance.syslog_texts())

        values = self.progress_values()
        self.assertEqual(values[:2], [("A", 0), ("C", 0)])
        self.assertEqual(values[-4:], [("C", 70), ("C", 100), ("R", 0), ("R", 0)])
        self.assertTrue(all(letter == "C" and 0 <= value < 70 for letter, value in values[2:-4]), values)
        log = [line.split("\t")[1] for line in self.appliance.update_log_lines()]
        self.assertEqual(log, ["Start of the update...", "Upgrade from version 6.2.7321 to version 6.2.7400", COMPLETED])

        # The archive was unpacked (the volume has room), its list written, the companions moved.
        self.assertEqual(self.volume_files(), ["KeloUpgrade.tar", "KeloUpgradeIndexdb.txz", "KeloUpgradePackages",
                                               "checksum.kelo", "upd@te"])
        self.assertFalse(os.path.exists(os.path.join(self.volume, "upd@te", "packages")))
        self.assertTrue(os.path.exists(os.path.join(self.volume, "upd@te", "hda1.tgz")))
        self.assertStagedChecksumLine("KeloUpgrade.tar")
        self.assertEqual(self.appliance.mounts_left(), [])

    def test_alternative_completion_letter(self):
        self.install_package()
        self.assertEqual(self.updater("-s").returncode, 0)
        self.assertEqual(self.progress_values()[-2:], [("S", 0), ("S", 0)])

    def test_unpack_or_move_by_free_space_to_the_kilobyte(self):
        for spare, staged in ((10240, "KeloUpgrade.tar"), (10239, "KeloUpgrade.tar.gz")):
            with self.subTest(spare=spare):
                for name in self.volume_files():  # the first run's staging
                    if name.startswith("KeloUpgrade"):
                        self.appliance.remove(f"/volume1/{name}")
                self.install_package()
                version = self.package_version()
                need = sum(int(version[key]) for key in ("extractsize", "packageextractsize", "indexdbextractsize",
                                                         "kelohdpackimgextractsize"))
                self.appliance.fill_volume("/volume1", need + spare)
                self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts())
                self.assertIn(staged, self.volume_files())
                self.assertStagedChecksumLine(staged)
        self.assertLogged(f"Require {need + 10240} KB > free space {need + 10239} KB")

    def test_manufacturing_utility_runs_and_its_failure_does_not_stop_the_update(self):
        self.install_package()
        self.appliance.write(UPDATE_DIR + "/updater_manutil", '#!/bin/sh\necho "$@" > /tmp/manutil.args\nexit 3\n',
                             mode=0o755)
        self.assertEqual(self.updater().returncode, 0)
        self.assertEqual(self.appliance.read("/tmp/manutil.args"), f"{UPDATE_DIR} /volume1\n")
        self.assertLogged(f"Fail to execute {UPDATE_DIR}/updater_manutil")

    def test_sas_tool_replaces_the_one_on_the_volume(self):
        tool = os.path.join(self.work, "sas_fw_upgrade_tool")
        with open(tool, "w") as out:
            out.write("#!/bin/sh\necho new\n")
        os.chmod(tool, 0o755)
        self.install_package(sas_fw_upgrade_tool=tool)
        self.appliance.write("/volume1/sas_fw_upgrade_tool", "old", mode=0o755)
        self.assertEqual(self.updater().returncode, 0)
        self.assertEqual(self.appliance.read("/volume1/sas_fw_upgrade_tool"), "#!/bin/sh\necho new\n")

    def test_group_update_stages_nothing(self):
        self.install_package()
        self.assertEqual(self.updater("-g").returncode, 0)
        self.assertEqual(self.progress_values(), [("A", 0), ("C", 0), ("C", 100), ("R", 0), ("R", 0)])
        self.assertEqual(self.volume_files(), ["upd@te"])


class FirstRecord(FullUpdateTestCase):
    def test_a_new_run_shows_its_own_record_from_its_start(self):
        # The pre-flight's partition reader notes what a UI polling at that moment reads.
        self.appliance.install_standin("/.kelosim/real/sfdisk", "sfdisk")
        self.appliance.install_program("/usr/sbin/sfdisk", "#!/bin/sh\ncat /tmp/update.progress > /tmp/.polled\n"
                                                            'exec /.kelosim/real/sfdisk "$@"\n')
        for last in ("A:-12:      ", "R:0:      "):  # a refused run, a completed one
            with self.subTest(last=last):
                self.install_package()
                self.appliance.write("/tmp/update.progress", last)
                self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts())
                polled = self.appliance.read("/tmp/.polled")
                self.assertEqual(polled.split(":")[:2], ["A", "0"], polled)
                self.assertEqual(polled.strip(" "), "A:0:")


class PlatformIdentity(FullUpdateTestCase):
    """Small (-r) and group (-g) updates skip the space rules but not the model."""

    def test_identity_decides_small_and_group_updates(self):
        for mode in (["-r", "/volume1"], ["-g"]):
            with self.subTest(mode=mode):
                self.appliance.syslog.lines.clear()
                earlier = len(self.progress_values())
                self.install_package(version={"unique": "kelo_arm_other"})
                self.appliance.write(UPDATE_DIR + "/updater_manutil", "#!/bin/sh\ntouch /tmp/manutil.ran\n",
                                     mode=0o755)
                result = self.updater(*mode)
                self.assertRefused(result, 12)
                self.assertLogged("Org Unique = [kelo_x86_kb1], New Unique=[kelo_arm_other]")
                # Refused before anything is touched.
                self.assertFalse(self.appliance.exists("/tmp/manutil.ran"))
                self.assertEqual({letter for letter, _ in self.progress_values()[earlier:]}, {"A"})

                self.install_package(version={"unique": "KELO_X86_KB1"})
                self.assertEqual(self.updater(*mode).returncode, 0, self.appliance.syslog_texts())
                self.assertEqual(self.volume_files(), ["upd@te"])  # neither stages anything


class Refusals(FullUpdateTestCase):
    def test_preflight_refusals(self):
        system_too_small = ("System volume is insufficient to extract upgrade patch, please backup all files "
                            "and restore to factory default.")
        cases = [
            ("no update VERSION", lambda: self.appliance.remove(UPDATE_DIR + "/VERSION"), 7, None),
            ("no update unique", lambda: self.write_package_version(unique=None), 9, None),
            ("no installed build", lambda: self.appliance.write("/etc.defaults/VERSION", 'majorversion="6"\n'), 6,
             None),
            ("no installed unique", lambda: self.appliance.write("/etc.defaults/keloinfo.conf", 'os_name="KOS"\n'), 8,
             None),
            ("older build", lambda: self.install_package(version={"buildnumber": "7000"}), 10, None),
            ("major version 1", lambda: self.write_package_version(majorversion="1"), 13, None),
            ("installed release too old",
             lambda: self.appliance.write("/etc.defaults/VERSION", INSTALLED_VERSION.format(build=7000)), 20,
             "Please upgrade to KOS 6.0-7321 first."),
            ("other model", lambda: self.install_package(version={"unique": "kelo_arm_other"}), 12, None),
            ("small system partition", lambda: self.appliance.set_partition("sda", 1, 2048, 4047, 2000, "fd"), 16,
             system_too_small),
        ]
        for name, spoil, code, message in cases:
            with self.subTest(name):
                self.appliance.set_keloinfo()
                self.appliance.write("/etc.defaults/VERSION", INSTALLED_VERSION.format(build=7321))
                for number, fields in ((1, (2048, 4982527, 4980480, "fd")),):
                    self.appliance.set_partition("sda", number, *fields)
                self.appliance.remove("/tmp/update.message")
                self.install_package()
                spoil()
                self.assertRefused(self.updater(), code)
                if message:
                    self.assertEqual(self.message(), f'extramsg="{message}"\n')
                else:
                    self.assertEqual(self.message(), "")
                self.assertEqual(self.volume_files(), ["upd@te"])

    def test_a_refusal_text_is_not_shown_for_the_next_run(self):
        self.install_package()
        self.appliance.set_partition("sda", 1, 2048, 4047, 2000, "fd")
        self.assertRefused(self.updater(), 16)
        self.assertIn("restore to factory default", self.message())
        self.appliance.write("/tmp/update.message", self.message() + 'other="kept"\n')
        self.appliance.set_partition("sda", 1, 2048, 4982527, 4980480, "fd")
        self.appliance.remove(UPDATE_DIR + "/VERSION")
        self.assertRefused(self.updater(), 7)
        self.assertEqual(self.message(), 'other="kept"\n')

    def test_unreadable_partition_table_is_no_advice_to_reset_the_appliance(self):
        cases = [  # (what the partition reader does, the line that says why)
            ("fails", lambda: self.appliance.inject_fault("/usr/sbin/sfdisk", exit_status=1),
             "No partition 1 listed for /dev/sda"),
            ("prints a header first", lambda: self.appliance.write(
                "/.kelosim/config/partitions/sda1",
                "Device Start End Sectors Id System\n/dev/sda1 2048 4982527 4980480 fd Linux\n"),
             "Partition line of /dev/sda not understood: [Device Start End Sectors Id System]"),
            ("prints a size that is no number",
             lambda: self.appliance.set_partition("sda", 1, 2048, 4982527, "4980480k", "fd"),
             "Partition line of /dev/sda not understood: [/dev/sda1 2048 4982527 4980480k fd"),
            ("finds no RAID device", lambda: self.appliance.set_keloinfo(supportraid="yes"),
             "Failed to open [/dev/md0]"),
        ]
        for name, spoil, reason in cases:
            with self.subTest(name):
                self.setUp()
                self.install_package()
                spoil()
                self.assertRefused(self.updater(), 16)
                self.assertEqual(self.message(), "")
                self.assertLogged(reason)
                self.assertEqual(self.volume_files(), ["upd@te"])

    def test_releases_too_old_for_a_direct_update(self):
        cases = [  # (major, minor, build) of the installed release, and the text for the user
            ((2, 0, 3000), "Please upgrade to KOS 2.1 first."),
            ((4, 2, 4000), "Please upgrade to KOS 4.3 first."),
            ((4, 3, 4500), "Please upgrade to KOS 5.0 first."),
            ((5, 20, 5564), "Please upgrade to KOS 5.2-5565 first."),
            ((5, 20, 5565), "Please upgrade to KOS 6.0-7321 first."),
        ]
        self.install_package()
        for (major, minor, build), text in cases:
            with self.subTest(text):
                self.appliance.write("/etc.defaults/VERSION", f'majorversion="{major}"\nminorversion="{minor}"\n'
                                     f'buildphase="0"\nbuildnumber="{build}"\n')
                self.assertRefused(self.updater(), 20)
                self.assertEqual(self.message(), f'extramsg="{text}"\n')

    def test_system_partition_on_raid_to_the_kilobyte(self):
        self.appliance.set_keloinfo(supportraid="yes")
        self.appliance.add_root_partition(raid=True, size_mib=12)
        capacity = 12 * 1024
        for extract, refused in ((capacity - 10240, False), (capacity - 10240 + 1, True)):
            with self.subTest(extractsize=extract):
                self.install_package()
                self.write_package_version(extractsize=extract)
                result = self.updater()
                if refused:
                    self.assertRefused(result, 16)
                    self.assertLogged(f"System Partition is not sufficient. ({capacity} < {extract + 10240})")
                else:
                    self.assertEqual(result.returncode, 0, self.appliance.syslog_texts())

    def test_resizable_system_partition_counts_at_its_fixed_capacity(self):
        self.install_package()
        self.appliance.set_partition("sda", 1, 2048, 532129, 530082, "fd")
        for start, accepted in ((1333332, True), (1333331, False)):
            with self.subTest(start=start):
                self.appliance.set_partition("sda", 3, start, start + 1000, 1000, "fd")
                # 530082 sectors hold 265041 KiB; a resizable partition counts as 361431 KiB.
                self.write_package_version(extractsize=361431 - 10240)
                result = self.updater()
                if accepted:
                    self.assertEqual(result.returncode, 0, self.appliance.syslog_texts())
                    self.install_package()
                else:
                    self.assertRefused(result, 16)
                    self.assertLogged("System Partition is not resizeable. (1333331)")


class NetworkInstall(FullUpdateTestCase):
    installer = True

    def setUp(self):
        super().setUp()
        self.install_package()

    def install_system_on_disk(self, build):
        root = self.appliance.add_root_partition()
        os.makedirs(os.path.join(root, "etc.defaults"))
        with open(os.path.join(root, "etc.defaults", "VERSION"), "w") as version:
            version.write(INSTALLED_VERSION.format(build=build))
        with open(self.appliance.host_path("/etc.defaults/keloinfo.conf")) as info:
            text = info.read()
        with open(os.path.join(root, "etc.defaults", "keloinfo.conf"), "w") as info:
            info.write(text)

    def test_root_partition_that_cannot_be_mounted(self):
        self.assertRefused(self.updater(), 5)
        self.assertLogged("fail to mount root partition at /tmpRoot")

    def test_disk_release_is_checked_and_the_mount_removed(self):
        self.install_system_on_disk(build=7500)
        self.assertRefused(self.updater(), 10)
        self.assertLogged("orgBuildNumber = 7500, newBuildNumber=7400")
        self.assertEqual(self.appliance.mounts_left(), [])

    def test_internal_volume_space_on_old_running_releases(self):
        self.install_system_on_disk(build=7321)
        self.appliance.write("/etc.defaults/VERSION", INSTALLED_VERSION.format(build=7200))
        need = 2 * int(self.package_version()["packageextractsize"])
        self.appliance.fill_volume("/volume1", need)
        self.assertRefused(self.updater(), 16)
        self.assertEqual(self.message(), 'extramsg="Insufficient capacity for update. Please make sure the volume '
                                         f'has at least {(need >> 10) + 1:.2f} MB available."\n')
        self.appliance.fill_volume("/volume1", need + 1 + 20 * 1024)  # room for the unpacked archive as well
        self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts())
        self.assertEqual(self.appliance.mounts_left(), [])


class DatabaseDump(FullUpdateTestCase):
    """Releases up to build 5873 dump their databases before the new release starts."""

    installer = True  # only a network install reaches completion from such an old release
    DUMP = "/tmp/.@DDPGDUMP.sh"

    def setUp(self):
        super().setUp()
        self.install_package()
        root = self.appliance.add_root_partition()
        os.makedirs(os.path.join(root, "etc.defaults"))
        with open(os.path.join(root, "etc.defaults", "VERSION"), "w") as version:
            version.write(INSTALLED_VERSION.format(build=7321))
        with open(os.path.join(root, "etc.defaults", "keloinfo.conf"), "w") as info:
            info.write(self.appliance.read("/etc.defaults/keloinfo.conf"))
        self.appliance.install_standin("/usr/kelo/etc.defaults/rc.sysv/S20pgsql.sh")
        self.appliance.install_standin("/usr/bin/pg_dumpall")

    def test_dump_by_build(self):
        cases = [(5873, True, 0), (5873, True, 1), (5874, False, 0)]
        for build, dumped, status in cases:
            with self.subTest(build=build, status=status):
                self.appliance.write("/etc.defaults/VERSION", INSTALLED_VERSION.format(build=build))
                self.appliance.write(self.DUMP, "left over")
                self.appliance.remove("/.kelosim/calls/S20pgsql.sh")
                self.appliance.set_standin_result("/usr/kelo/etc.defaults/rc.sysv/S20pgsql.sh", status)
                self.install_package()
                self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts())
                self.assertFalse(self.appliance.exists(self.DUMP))
                self.assertEqual(self.appliance.calls("/usr/kelo/etc.defaults/rc.sysv/S20pgsql.sh"),
                                 ["start", "stop"] if dumped else [])
                failed = bool(self.syslog_with("Failed to dump pgsql database."))
                self.assertEqual(failed, status != 0)
                self.assertEqual(self.appliance.update_log_lines()[-1].split("\t")[1], COMPLETED)
                self.appliance.syslog.lines.clear()

    def test_script_that_cannot_be_written_whole_is_never_run(self):
        self.appliance.write("/etc.defaults/VERSION", INSTALLED_VERSION.format(build=5873))
        result = self.appliance.run([UPDATE_DIR + "/updater"], write_fault=(self.DUMP, errno.ENOSPC))
        self.assertEqual(result.returncode, 0, self.appliance.syslog_texts())
        self.assertLogged("failed to write script for upgrading PostgreSQL")
        self.assertLogged("Failed to dump pgsql database.")
        self.assertEqual(self.appliance.calls("/usr/kelo/etc.defaults/rc.sysv/S20pgsql.sh"), [])
        self.assertFalse(self.appliance.exists(self.DUMP))

    def test_a_link_at_the_script_path_is_not_followed(self):
        self.appliance.write("/etc.defaults/VERSION", INSTALLED_VERSION.format(build=5873))
        self.appliance.write("/etc/victim", "keep")
        self.appliance.sh(f"ln -s /etc/victim {self.DUMP}")
        self.assertEqual(self.updater().returncode, 0)
        self.assertEqual(self.appliance.read("/etc/victim"), "keep")
        self.assertEqual(self.appliance.calls("/usr/kelo/etc.defaults/rc.sysv/S20pgsql.sh"), ["start", "stop"])


class StagingFailure(FullUpdateTestCase):
    def test_failed_unpack_removes_every_staged_file(self):
        self.install_package()
        self.appliance.mkdir("/volume1/KeloUpgradePackages")  # left by an earlier run
        self.appliance.inject_fault("/usr/bin/xz", match="*-cd *", signal_name="KILL")
        result = self.updater("-x")
        self.assertRefused(result, 26, letter="C")
        self.assertLogged("Fail to move/extract hda1 and packages!!")
        self.assertEqual([name for name in self.volume_files() if name.startswith("KeloUpgrade")], [])

    def test_failed_move(self):
        self.install_package()
        self.appliance.fill_volume("/volume1", 100)  # too little room to unpack
        self.appliance.inject_fault("/bin/mv", match="*hda1.tgz*", exit_status=1)
        self.assertRefused(self.updater(), 26, letter="C")
        self.assertEqual([name for name in self.volume_files() if name.startswith("KeloUpgrade")], [])

    def test_a_failure_after_the_moves_puts_the_package_back_whole(self):
        # The checksum program is asked about the moved archive for its list line, then to read it back.
        for name, nth in (("its list line", 1), ("the read-back", 2)):
            with self.subTest(name):
                self.setUp()
                self.install_package()
                package = self.package_files()
                self.appliance.fill_volume("/volume1", 1024)  # too little room to unpack: the archive is moved
                self.appliance.inject_fault("/usr/bin/cksum", match="-o 3 KeloUpgrade.tar.gz", nth_match=nth,
                                            exit_status=1)
                self.assertRefused(self.updater(), 26, letter="C")
                self.assertEqual([n for n in self.volume_files() if n.startswith("KeloUpgrade")], [])
                self.assertEqual(self.package_files(), package)
                self.assertLogged("/volume1/KeloUpgrade.tar.gz put back as /volume1/upd@te/hda1.tgz")
                # The same package, run again, stages its archive.
                self.appliance.remove("/.kelosim/faults/cksum")
                self.assertEqual(self.updater().returncode, 0, self.appliance.syslog_texts()[-8:])
                self.assertStagedChecksumLine("KeloUpgrade.tar.gz")

    def package_files(self):
        """{path below the update directory: bytes} of the package."""
        top = self.appliance.host_path(UPDATE_DIR)
        files = {}
        for directory, _, names in os.walk(top):
            for name in names:
                with open(os.path.join(directory, name), "rb") as source:
                    files[os.path.relpath(os.path.join(directory, name), top)] = source.read()
        return files


class ResetReason(FullUpdateTestCase):
    SERVICE = {"auto_start": "yes", "init_job_map": {"upstart": ["job"]}}

    def add_service(self, name, is_package, custom):
        base = dict(self.SERVICE, is_package="yes" if is_package else "no")
        self.appliance.write(f"/usr/kelo/etc/keloservice.d/{name}.cfg", json.dumps(base))
        self.appliance.write(f"/run/keloservice/service/{name}.cfg", json.dumps({"custom": custom}))

    def runtime_custom(self, name):
        return json.loads(self.appliance.read(f"/run/keloservice/service/{name}.cfg")).get("custom")

    def test_failed_update_on_build_7135_clears_the_upgrade_reason_of_packages(self):
        self.install_package()
        self.add_service("PhotoStation", True, ["kos-upgrade", "other"])
        self.add_service("smbd", False, ["kos-upgrade"])
        for build, cleared in ((7135, True), (7136, False)):
            with self.subTest(build=build):
                self.appliance.write("/etc.defaults/VERSION", INSTALLED_VERSION.format(build=build))
                self.assertRefused(self.updater(), 20)
                self.assertEqual(self.runtime_custom("PhotoStation"), ["other"] if cleared else ["kos-upgrade", "other"])
                self.assertEqual(self.runtime_custom("smbd"), ["kos-upgrade"])
                self.add_service("PhotoStation", True, ["kos-upgrade", "other"])
        self.assertLogged("No need to reset reason for v.7136 ")


if __name__ == "__main__":
    unittest.main()

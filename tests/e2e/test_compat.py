"""The web UI's compatibility pre-check (-p) and the installer's disk version check (-d)."""

import os
import unittest

from harness import UPDATE_DIR, ApplianceTestCase

ANSWER = "/tmp/customized_reason"
STRINGS = {
    "not_enough_version": "Please update to %s first.",
    "full_volume_desc": "Not enough free space",
    "ldap_with_kha_desc": "LDAP Server blocks",
    "not_supported_pkg_for_kha": "Remove %s first",
    "block_new_kos_dr_desc": "Disaster recovery is running",
    "incompatible_desc": "Incompatible:",
    "never_support_desc": "Never supported:",
    "update_to_office3": "Office 3 comes",
    "update_to_office3_and_replace_cloud": "Office 3 and Cloud go",
}
UPDATE_VERSION = {"unique": "kelo_x86_kb1", "productversion": "6.2", "majorversion": "6", "minorversion": "2",
                  "buildphase": "GM", "buildnumber": "7400", "extractsize": "1024", "packageextractsize": "64",
                  "indexdbextractsize": "16", "kelohdpackimgextractsize": "0"}
ITEM = '<li style="list-style-position: inside;">{}</li>'
LDAP_SERVICE = '{"init_job_map": {"upstart": ["j"]}, "auto_start": "yes"}'


def answer(can_continue, reason):
    return f"can_continue={can_continue}\nreason={reason}\n"


class CompatibilityCheck(ApplianceTestCase):
    def setUp(self):
        super().setUp()
        self.write_strings("enu", STRINGS)
        self.write_update_version()

    def write_strings(self, lang, texts):
        self.appliance.write(f"{UPDATE_DIR}/texts/{lang}/strings",
                             "".join(f'{key}="{text}"\n' for key, text in texts.items()))

    def write_update_version(self, **changes):
        values = dict(UPDATE_VERSION, **changes)
        self.appliance.write(f"{UPDATE_DIR}/VERSION", "".join(f'{k}="{v}"\n' for k, v in values.items()))

    def check(self, *options):
        result = self.updater("-p", *options)
        self.assertFalse(self.appliance.exists("/tmp/update.progress"))
        return result

    def answer(self):
        return self.appliance.read(ANSWER) if self.appliance.exists(ANSWER) else None

    def assertAnswer(self, result, status, expected):
        self.assertEqual(result.returncode, status, self.appliance.syslog_texts())
        self.assertEqual(self.answer(), expected)

    def test_all_clear(self):
        result = self.check()
        self.assertAnswer(result, 0, answer("yes", ""))
        self.assertFalse(self.syslog_with("Failed"))

    def test_passive_cluster_node_touches_nothing(self):
        self.appliance.make_cluster_node(active=False)
        self.appliance.write(ANSWER, "older answer\n")
        self.assertAnswer(self.check(), 0, "older answer\n")
        self.assertEqual(self.appliance.calls("/usr/kelo/bin/kelopkg"), [])

    def test_release_too_old_names_the_release_to_install_first(self):
        cases = [
            ({"majorversion": 6, "minorversion": 0, "buildnumber": 7320}, "KOS 6.0-7321"),
            ({"majorversion": 5, "minorversion": 2, "buildnumber": 5500}, "KOS 5.2-5565"),
            ({"majorversion": 4, "minorversion": 2, "buildnumber": 3000}, "KOS 4.3"),
            ({"majorversion": 4, "minorversion": 5, "buildnumber": 4000}, "KOS 5.0"),
            ({"majorversion": 2, "minorversion": 0, "buildnumber": 1000}, "KOS 2.1"),
        ]
        for version, label in cases:
            with self.subTest(label):
                self.appliance.set_system_version(**version)
                result = self.check()
                self.assertAnswer(result, 62, answer("no", f"Please update to {label} first."))
                self.assertLogged("Version not enough")

    def test_package_texts_are_data_not_formats(self):
        self.appliance.set_system_version(buildnumber=7000)
        self.write_strings("enu", {"not_enough_version": "%d %n %x%% to %s, not %s"})
        self.assertAnswer(self.check(), 62, answer("no", "%d %n %x%% to KOS 6.0-7321, not %s"))

    def test_overlong_text_is_cut_between_characters(self):
        self.appliance.set_system_version(buildnumber=7000)
        cases = [("x" * 600 + "%s", "x" * 511),
                 ("\u30a2" * 200, "\u30a2" * 170),  # 3 bytes each: 511 bytes would end inside the 171st
                 ("\U0001f600" * 150, "\U0001f600" * 127)]  # 4 bytes each
        for text, reason in cases:
            with self.subTest(text=text[:3]):
                self.write_strings("enu", {"not_enough_version": text})
                self.assertAnswer(self.check(), 62, answer("no", reason))
                with open(self.appliance.host_path(ANSWER), "rb") as raw:
                    raw.read().decode("utf-8")  # whole characters only

    def test_missing_version_text_still_blocks(self):
        self.appliance.set_system_version(buildnumber=7000)
        others = {key: text for key, text in STRINGS.items() if key != "not_enough_version"}
        for name, texts in (("missing", others), ("empty", dict(others, not_enough_version=""))):
            with self.subTest(name):
                self.appliance.syslog.lines.clear()
                self.write_strings("enu", texts)
                self.assertAnswer(self.check(), 62, answer("no", "Please upgrade to KOS 6.0-7321 first."))
                self.assertLogged("Version not enough")
                self.assertEqual(bool(self.syslog_with("Failed to find key [0x2000")), name == "missing")

    def test_lun_volume_at_the_limit_blocks(self):
        self.appliance.add_volume("/volume2", size_mib=160)
        self.appliance.write("/volume2/@iSCSITrg/iscsi_lun.conf", "[lun-1]\nsize=1\n")
        cases = [(102400, 62, answer("no", "Not enough free space<br>[/volume2]")),
                 (102401, 0, answer("yes", ""))]
        for free_kib, status, expected in cases:
            with self.subTest(free_kib=free_kib):
                self.appliance.fill_volume("/volume2", free_kib)
                self.assertAnswer(self.check(), status, expected)
        self.assertLogged("Out of free space for iSCSI LUN updater. root path: /volume2")

    def test_second_lun_file_decides_when_the_first_lists_none(self):
        self.appliance.add_volume("/volume2", size_mib=160)
        self.appliance.write("/volume2/@iSCSITrg/iscsi_lun.conf", "no sections\n")
        self.appliance.fill_volume("/volume2", 1024)
        self.assertAnswer(self.check(), 0, answer("yes", ""))
        self.appliance.write("/volume2/@iSCSI/LUN/iscsi_lun.conf", "[lun-2]\n")
        self.assertAnswer(self.check(), 62, answer("no", "Not enough free space<br>[/volume2]"))

    def test_cluster_blocks(self):
        self.appliance.make_cluster_node()
        self.appliance.set_installed_package("Marnova")
        self.appliance.set_installed_package("Quenpost-Server")
        self.assertAnswer(self.check(), 62, answer("no", "Remove Marnova, Quenpost-Server first"))
        self.assertLogged("Failed to check if any conflict pkg exists.")
        self.assertEqual(self.appliance.calls("/usr/kelo/bin/kelopkg"),
                         ["version Marnova", "version Tresilo", "version Quenpost-Server", "version Ombrasta"])

        self.appliance.write("/usr/kelo/etc/keloservice.d/ldap-server.cfg", LDAP_SERVICE)
        self.assertAnswer(self.check(), 62, answer("no", "LDAP Server blocks<br>"))
        self.appliance.set_system_version(buildnumber=15017)
        self.assertAnswer(self.check(), 62, answer("no", "Remove Marnova, Quenpost-Server first"))

    def test_disaster_recovery_blocks_unless_skipped(self):
        self.appliance.set_keloinfo(runsystemdr="yes")
        self.assertAnswer(self.check(), 62, answer("no", "Disaster recovery is running<br>"))
        self.assertLogged("Failed to upgrade due to some reason in ZTDR.")
        self.appliance.write("/tmp/.skip_dr_upgrade_check", "")
        self.assertAnswer(self.check(), 0, answer("yes", ""))

    def test_package_warnings_list_incompatible_first(self):
        for package in ("Halvaro", "Velmoor", "Brisken", "Dralimon"):
            self.appliance.write(f"/var/packages/{package}/enabled", "")
        self.appliance.mkdir("/var/packages/Pelucid/enabled")  # a directory does not count
        expected = ("Incompatible:" + ITEM.format("Brisken") + ITEM.format("Velmoor") + "<br>" +
                    "Never supported:" + ITEM.format("Hal Varo") + ITEM.format("Dra Limon") + "<br>")
        self.assertAnswer(self.check(), 62, answer("yes", expected))
        self.assertLogged("Inform user or block update flow")
        self.appliance.remove("/var/packages/Velmoor/enabled")
        self.appliance.remove("/var/packages/Brisken/enabled")
        self.assertAnswer(self.check(), 62, answer("yes", "Never supported:" + ITEM.format("Hal Varo") +
                                                   ITEM.format("Dra Limon") + "<br>"))

    def test_office_warning_by_major_version(self):
        cases = [("2.1.0", False, "Office 3 comes<br>"), ("1.0", True, "Office 3 and Cloud go<br>"),
                 ("3.0.1", False, ""), ("0.9", False, "")]
        for version, file_sync, reason in cases:
            with self.subTest(version=version, file_sync=file_sync):
                self.appliance.write("/var/packages/Cellune/INFO", f'package="Cellune"\nversion="{version}"\n')
                if file_sync:
                    self.appliance.write("/var/packages/Nimbrel/INFO", 'version="1"\n')
                else:
                    self.appliance.remove("/var/packages/Nimbrel/INFO")
                self.assertAnswer(self.check(), 62 if reason else 0, answer("yes", reason))

    def test_volume_warning_and_all_warnings_in_order(self):
        self.appliance.add_volume("/volume2", size_mib=64)
        self.write_update_version(packageextractsize=64 * 1024)
        self.appliance.write("/var/packages/Gorvane/enabled", "")
        self.appliance.write("/var/packages/Cellune/INFO", 'version="2.0"\n')
        expected = "Never supported:" + ITEM.format("Gorvane") + "<br>Not enough free space<br>Office 3 comes<br>"
        self.assertAnswer(self.check(), 62, answer("yes", expected))
        self.assertLogged("CheckPackageSizeFullVolume, err=-1")

    def test_failures_of_the_check_write_no_answer(self):
        cases = [
            ("missing language", lambda: None, ["-l", "deu"], "Failed to get strings! /volume1/upd@te/texts/deu/strings"),
            ("unreadable update", lambda: self.appliance.remove(f"{UPDATE_DIR}/VERSION"), [],
             "Failed to get patch info, errorNum = 7"),
            ("unreadable system", lambda: self.appliance.remove("/etc.defaults/VERSION"), [],
             "Failed to parse version to update"),
        ]
        for name, prepare, options, line in cases:
            with self.subTest(name):
                self.setUp()
                self.appliance.write(ANSWER, "older answer\n")
                prepare()
                result = self.check(*options)
                self.assertEqual(result.returncode, 62)
                self.assertIsNone(self.answer())
                self.assertLogged(line)
        self.assertRegex(self.syslog_with("Failed to parse version to update")[0].text, r"^updater_util\.cpp:\d+ ")

    def test_language_code_never_leaves_the_texts_directory(self):
        planted = {"not_enough_version": "planted %s", "full_volume_desc": "planted"}
        self.appliance.set_system_version(buildnumber=7000)
        for lang, planted_at in (("../../etc", "/volume1/e/strings"), ("../..", "/volume1/strings"),
                                 ("a/b", f"{UPDATE_DIR}/texts/a/b/strings")):
            with self.subTest(lang=lang):
                self.appliance.write(planted_at, "".join(f'{k}="{v}"\n' for k, v in planted.items()))
                result = self.check("-l", lang)
                self.assertEqual(result.returncode, 62)
                self.assertIsNone(self.answer())
                self.assertLogged("Failed to get strings!")

    def test_answer_file_is_never_written_through_a_link(self):
        self.appliance.write("/etc/victim", "untouched")
        self.appliance.sh(f"ln -s /etc/victim {ANSWER}")
        self.assertEqual(self.check().returncode, 0)
        self.assertEqual(self.appliance.read("/etc/victim"), "untouched")
        self.assertFalse(os.path.islink(self.appliance.host_path(ANSWER)))
        self.assertEqual(self.answer(), answer("yes", ""))

    def test_language_option_picks_the_strings(self):
        self.write_strings("fre", dict(STRINGS, not_enough_version="Mettez %s"))
        self.appliance.set_system_version(buildnumber=7000)
        self.assertAnswer(self.check("-l", "fre"), 62, answer("no", "Mettez KOS 6.0-7321"))


class DiskVersionCheck(ApplianceTestCase):
    """The installer (no /initrd) asks whether the update in a directory may go onto the disk."""

    installer = True

    def setUp(self):
        super().setUp()
        self.appliance.write(f"{UPDATE_DIR}/VERSION", "".join(f'{k}="{v}"\n' for k, v in UPDATE_VERSION.items()))

    def install_system_on_disk(self, **version):
        root = self.appliance.add_root_partition()
        values = {"majorversion": "6", "minorversion": "2", "buildphase": "GM", "buildnumber": "7321"}
        values.update({k: str(v) for k, v in version.items()})
        os.makedirs(os.path.join(root, "etc.defaults"), exist_ok=True)
        with open(os.path.join(root, "etc.defaults", "VERSION"), "w") as out:
            out.write("".join(f'{k}="{v}"\n' for k, v in values.items()))
        with open(os.path.join(root, "etc.defaults", "keloinfo.conf"), "w") as out:
            out.write('unique="kelo_x86_kb1"\n')
        return root

    def check(self, directory=UPDATE_DIR):
        result = self.updater("-d", directory)
        self.assertEqual(self.appliance.mounts_left(), [])
        self.assertFalse(self.appliance.exists("/tmp/update.progress"))
        return result.returncode

    def test_disk_release_against_the_update(self):
        cases = [({"buildnumber": 7500}, 10), ({"buildnumber": 7321}, 0), ({"buildnumber": 7400}, 0),
                 ({"majorversion": 1, "minorversion": 0}, 13), ({"buildnumber": 5000}, 0)]
        self.install_system_on_disk()
        for version, status in cases:
            with self.subTest(version=version):
                values = {"majorversion": "6", "minorversion": "2", "buildphase": "GM", "buildnumber": "7321"}
                values.update({k: str(v) for k, v in version.items()})
                self.appliance.write_on_device("/dev/sda1", "etc.defaults/VERSION",
                                               "".join(f'{k}="{v}"\n' for k, v in values.items()))
                self.assertEqual(self.check(), status, self.appliance.syslog_texts())
        self.assertLogged("orgMajorVersion=1, patch version: 6")

    def test_disk_without_a_readable_release_accepts_any_update(self):
        self.appliance.add_root_partition()
        self.appliance.remove(f"{UPDATE_DIR}/VERSION")
        self.assertEqual(self.check(), 0)

    def test_update_directory_without_a_readable_version(self):
        self.install_system_on_disk()
        self.assertEqual(self.check("/volume1/nothing"), 7)
        self.appliance.write("/volume1/nounique/VERSION", 'majorversion="6"\n')
        self.assertEqual(self.check("/volume1/nounique"), 9)

    def test_root_partition_that_does_not_mount(self):
        self.assertEqual(self.check(), 5)
        self.assertLogged("fail to mount root partition at /tmpRoot")


if __name__ == "__main__":
    unittest.main()

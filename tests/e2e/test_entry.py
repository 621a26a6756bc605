"""The updater's entry: options, immediate modes, refusals and the reporting channels."""

import re
import unittest

from harness import UPDATE_DIR, ApplianceTestCase

USAGE = [
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to KeloUpgrade.tar, default to mv hda1.tgz to KeloUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
    " -f: update factory partition.",
    " -b: update bios.",
]
LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\t(.*)$")
INVALID_RECORD = "A:-21:      "


class Help(ApplianceTestCase):
    def test_prints_banner_and_nine_usage_lines(self):
        result = self.updater("-h")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 10, result.stdout)
        self.assertRegex(lines[0], r"\b\d{4}\b")
        self.assertEqual(lines[1:], USAGE)
        self.assertFalse(self.appliance.exists("/tmp/update.progress"))

    def test_every_start_is_logged_in_both_logs(self):
        self.assertFalse(self.appliance.exists("/var/log/keloupdate.log"))
        self.updater("-h")
        self.updater("-h", "-k", "pre")  # -h acts at once: -k is never read
        lines = self.appliance.update_log_lines()
        self.assertEqual(len(lines), 2, lines)
        for line in lines:
            self.assertEqual(LOG_LINE.match(line).group(1), "Start of the update...")
        starts = self.syslog_with("Start of the updater...")
        self.assertEqual(len(starts), 2)
        self.assertRegex(starts[0].text, r"^updater\.cpp:\d+ Start of the updater\.\.\.$")
        self.assertEqual(starts[0].priority, 3)


class OptionErrors(ApplianceTestCase):
    def test_refused_options_end_with_255_and_progress_a_minus_21(self):
        cases = [
            (["-k", "x"], "updater: invalid option for -k [pre/post]"),
            (["-k", "PRE"], "updater: invalid option for -k [pre/post]"),
            (["-z"], "updater: invalid option [?]"),
            (["-v"], "updater: invalid option [?]"),  # missing argument
        ]
        for args, line in cases:
            with self.subTest(args=args):
                self.appliance.remove("/tmp/update.progress")
                result = self.updater(*args)
                self.assertEqual(result.returncode, 255)
                self.assertEqual(self.progress(), INVALID_RECORD)
                self.assertLogged(line)

    def test_locked_progress_file_drops_the_record_and_goes_on(self):
        self.appliance.write("/tmp/update.progress", "C:0:      ")
        result = self.appliance.sh(
            self.appliance.hold_file_lock_script("/tmp/update.progress", "/tmp/release") +
            f"; {UPDATE_DIR}/updater -k x; echo status=$?; touch /tmp/release; wait")
        self.assertIn("status=255", result.stdout)
        self.assertEqual(self.progress(), "C:0:      ")
        self.assertEqual(self.appliance.progress_records(), [])

    def test_progress_file_link_is_not_followed(self):
        self.appliance.write("/etc/victim", "untouched")
        self.appliance.sh("ln -s /etc/victim /tmp/update.progress")
        self.assertEqual(self.updater("-k", "x").returncode, 255)
        self.assertEqual(self.appliance.read("/etc/victim"), "untouched")


class ImmediateOptions(ApplianceTestCase):
    def test_factory_and_bios_directories(self):
        cases = [
            (["-f", "/missing"], 3, "fail to chdir, errno = 2, No such file or directory"),
            (["-f/missing"], 3, "fail to chdir, errno = 2"),  # no third word: no crash
            (["-f"], 255, "invalid option [?]"),
            (["-b", "/missing"], 3, "fail to chdir, errno = 2"),
            (["-b", "/tmp"], 0, "Skip BIOS upgrade with this platform."),
            (["-b", "/tmp", "-k", "x"], 0, "Skip BIOS upgrade with this platform."),
        ]
        for args, status, line in cases:
            with self.subTest(args=args):
                self.assertEqual(self.updater(*args).returncode, status)
                self.assertLogged(line)


class InstalledSystemModes(ApplianceTestCase):
    def test_disk_check_is_refused_on_an_installed_system(self):
        result = self.updater("-d", "/x")
        self.assertEqual(result.returncode, 255)
        self.assertLogged("Bad parameters: is network install: 0")
        self.assertFalse(self.syslog_with("not available"))

    def test_language_code_empty_argument_is_accepted(self):
        result = self.updater("-l", "", "-k", "x")
        self.assertEqual(result.returncode, 255)
        self.assertLogged("invalid option for -k [pre/post]")


class InstallerModes(ApplianceTestCase):
    installer = True

    def test_ncq_script_runs_in_the_installer(self):
        self.appliance.install_program("/usr/kelo/etc/rc.d/J30DisableNCQ.sh",
                                       "#!/bin/sh\necho ran > /tmp/ncq\nexit 0\n")
        self.updater()
        self.assertEqual(self.appliance.read("/tmp/ncq"), "ran\n")
        self.assertLogged("Disable NCQ done")

    def test_failing_ncq_script_is_ignored(self):
        self.appliance.install_program("/usr/kelo/etc/rc.d/J30DisableNCQ.sh", "#!/bin/sh\nexit 1\n")
        # The full update runs; this package has no VERSION file.
        self.updater()
        self.assertFalse(self.syslog_with("Disable NCQ done"))
        self.assertLogged("fail to analyze, error = 7")


if __name__ == "__main__":
    unittest.main()

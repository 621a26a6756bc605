"""The upgrade-path matrix of kelosim: the package's own updater against installed
releases, and its exit status as a release pipeline's gate."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import updatepkg_tool, updater_binary

import samplepkg

KELOSIM = [sys.executable, os.path.join(os.environ.get("KELOSIM_DIR", ""), "kelosim.py")]

# What the upgrade-path rules say for the sample package (6.2-7400, kelo_x86_kb1): a release
# before 6.0-7321 must first be brought to the release of its version ladder; the build must be
# newer; the platform must be the package's.
EXPECTED = [
    ("2.1-1000", "refuse", 20, "Please upgrade to KOS 4.3 first."),
    ("4.2-3202", "refuse", 20, "Please upgrade to KOS 4.3 first."),
    ("5.2-5564", "refuse", 20, "Please upgrade to KOS 5.2-5565 first."),
    ("5.2-5565", "refuse", 20, "Please upgrade to KOS 6.0-7321 first."),
    ("6.0-7320", "refuse", 20, "Please upgrade to KOS 6.0-7321 first."),
    ("6.0-7321", "accept", 0, ""),
    ("6.2-7321", "accept", 0, ""),
    ("6.2-7400", "refuse", 10, ""),
    ("6.2-7401", "refuse", 10, ""),
    ("6.2-7321@kelo_other_model", "refuse", 12, ""),
]


class UpgradePathMatrix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the simulator needs root")
        cls.work = tempfile.mkdtemp(prefix="matrix-test.")
        inputs = cls.inputs = samplepkg.make_inputs(os.path.join(cls.work, "inputs"))
        cls.package = os.path.join(cls.work, "upd@te")
        cls.too_old = os.path.join(cls.work, "too-old")  # older than every release it could update
        for out, version in ((cls.package, None), (cls.too_old, {"buildnumber": "7000"})):
            result = samplepkg.build_package(updatepkg_tool(), updater_binary(), out, inputs, version)
            assert result.returncode == 0, result.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def kelosim(self, *args):
        return subprocess.run(KELOSIM + ["matrix", *args], capture_output=True, text=True, timeout=300)

    def test_verdicts_follow_the_upgrade_path_rules(self):
        from matrix import matrix
        start = time.monotonic()
        rows = matrix(self.package)
        self.assertLess(time.monotonic() - start, 60)
        self.assertEqual([(row["release"], row["verdict"], row["status"], row["text"]) for row in rows], EXPECTED)

    def test_exit_status_and_json_gate_a_release(self):
        cases = [
            ("some accept", self.package, [], 0, ""),
            ("none accepts", self.too_old, [], 1, "no installed release accepts the package"),
            ("expectations hold", self.package, ["--expect", "accept", "6.0-7321", "--expect", "refuse", "5.2-5565"],
             0, ""),
            ("an expectation fails", self.package, ["--expect", "accept", "5.2-5565"], 1,
             "expected 5.2-5565 to accept the package"),
            ("a release of the user's", self.package, ["--release", "6.1-7350", "--expect", "accept", "6.1-7350"],
             0, ""),
            ("the package's own model written out", self.package,
             ["--expect", "accept", "6.2-7321@kelo_x86_kb1", "--expect", "refuse", "6.2-7321@kelo_other_model"], 0, ""),
            ("a release written with leading zeros", self.package, ["--expect", "accept", "6.02-07321"], 0, ""),
        ]
        for name, package, args, status, complaint in cases:
            with self.subTest(name):
                result = self.kelosim("--json", package, *args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(complaint, result.stderr)
                answer = json.loads(result.stdout)
                self.assertEqual((answer["schema"], answer["passed"]), (1, status == 0))
                for row in answer["rows"]:
                    self.assertEqual(set(row), {"release", "verdict", "status", "meaning", "text"})
                    self.assertEqual(row["status"] == 0, row["verdict"] == "accept", row)
        rows = {row["release"]: row for row in json.loads(self.kelosim("--json", self.package, "--release",
                                                                      "6.1-7350").stdout)["rows"]}
        self.assertEqual(rows["6.1-7350"]["verdict"], "accept")
        self.assertEqual(rows["6.2-7321@kelo_other_model"]["meaning"], "the update is for another platform")

    def test_junit_report_fails_only_the_expectations_that_failed(self):
        import xml.etree.ElementTree as ElementTree
        junit = os.path.join(self.work, "matrix.xml")
        result = self.kelosim(self.package, "--expect", "accept", "5.2-5565", "--expect", "refuse", "5.2-5564",
                              "--junit", junit)
        self.assertEqual(result.returncode, 1, result.stderr)
        cases = {case.get("name"): case.find("failure") for case in ElementTree.parse(junit).getroot().iter("testcase")}
        self.assertEqual(list(cases), [row[0] for row in EXPECTED])
        self.assertEqual([name for name, failure in cases.items() if failure is not None], ["5.2-5565"])
        self.assertIn("expected to accept the package, but refuse with status 20", cases["5.2-5565"].get("message"))
        self.assertIn("Please upgrade to KOS 6.0-7321 first.", cases["5.2-5565"].get("message"))

    def test_an_updater_the_appliance_cannot_run_is_refused_everywhere(self):
        package = os.path.join(self.work, "not-a-program")
        shutil.copytree(self.package, package)
        self.addCleanup(shutil.rmtree, package, True)
        shutil.copy2("/etc/passwd", os.path.join(package, "updater"))
        result = self.kelosim(package)
        self.assertEqual(result.returncode, 1)
        self.assertIn("refuse      126  the updater cannot be run on the appliance", result.stdout)

    def test_every_version_the_tool_accepts_makes_a_table(self):
        for version in ({"majorversion": "9999", "minorversion": "0099"}, {"buildnumber": "99999999"}):
            with self.subTest(version=version):
                out = os.path.join(self.work, "version-" + "-".join(version.values()))
                built = samplepkg.build_package(updatepkg_tool(), updater_binary(), out, self.inputs, version)
                self.assertEqual(built.returncode, 0, built.stderr)
                result = self.kelosim("--json", out)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                self.assertTrue(json.loads(result.stdout)["passed"])

    def test_a_simulator_that_cannot_run_is_not_a_failed_expectation(self):
        helpers = tempfile.mkdtemp(prefix="matrix-helpers.")
        self.addCleanup(shutil.rmtree, helpers, True)
        os.chmod(helpers, 0o777)  # anyone could change what root would load: refused
        result = subprocess.run(KELOSIM + ["matrix", self.package, "--expect", "accept", "6.0-7321"],
                                capture_output=True, text=True, timeout=300,
                                env=dict(os.environ, KELOSIM_NATIVE_DIR=helpers))
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn("kelosim: refusing the native helpers", result.stderr)

    def test_bad_usage(self):
        for args in (["--expect", "maybe", "6.2-7321", self.package], ["--release", "6.2", self.package],
                     ["--relese", "6.2-7321", self.package]):
            with self.subTest(args=args):
                result = self.kelosim(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertNotIn("Traceback", result.stderr)


if __name__ == "__main__":
    unittest.main()

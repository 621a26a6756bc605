"""Packages made by kelo-updatepkg, as the appliance sees them."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import ApplianceTestCase, UPDATE_DIR, updater_binary, updatepkg_tool

import samplepkg


class SamplePackage(ApplianceTestCase):
    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="package-test.")
        self.addCleanup(shutil.rmtree, self.work, True)
        inputs = samplepkg.make_inputs(os.path.join(self.work, "inputs"))
        self.package = os.path.join(self.work, "upd@te")
        result = samplepkg.build_package(updatepkg_tool(), updater_binary(), self.package, inputs)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_checksum_lines_match_the_appliance_checksum_program(self):
        shutil.rmtree(self.appliance.host_path(UPDATE_DIR))
        shutil.copytree(self.package, self.appliance.host_path(UPDATE_DIR), symlinks=True)
        with open(os.path.join(self.package, "checksum.kelo")) as listing:
            lines = [line.split() for line in listing if not line.startswith("#")]
        names = " ".join(fields[2] for fields in lines)
        result = self.appliance.sh(f"cd {UPDATE_DIR} && for f in {names}; do /usr/bin/cksum -o 3 $f; done")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([line.split() for line in result.stdout.splitlines()],
                         [fields[:3] for fields in lines])

    def test_the_package_list_verifies_with_the_updaters_own_verification(self):
        # The recovery-patch check verifies "<root>/.kelo/patch" against its checksum list.
        shutil.copytree(self.package, self.appliance.host_path("/x/.kelo/patch"), symlinks=True)
        self.assertEqual(self.updater("-a", "/x").returncode, 0, self.appliance.syslog_texts())
        with open(self.appliance.host_path("/x/.kelo/patch/zImage"), "r+b") as image:
            image.write(b"changed")
        self.assertEqual(self.updater("-a", "/x").returncode, 255)
        self.assertLogged("fail to verify recover patch at /x/.kelo/patch")

    def test_check_accepts_the_package_and_finds_a_changed_image(self):
        tool = updatepkg_tool()
        self.assertEqual(subprocess.run([tool, "check", self.package], capture_output=True).returncode, 0)
        with open(os.path.join(self.package, "rd.gz"), "r+b") as image:
            image.write(b"changed")
        result = subprocess.run([tool, "check", self.package], capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("rd.gz does not match", result.stderr)

    def test_package_is_on_disk_before_it_is_moved_into_place(self):
        from kelosim import _native_tools
        log = os.path.join(self.work, "file-events.log")
        env = dict(os.environ, LD_PRELOAD=os.path.join(_native_tools(), "kelosim_shim.so"), KELOSIM_FILE_LOG=log,
                   ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
        out = os.path.join(self.work, "again")
        inputs = samplepkg.make_inputs(os.path.join(self.work, "inputs-again"))
        command = [updatepkg_tool(), "build", out] + [part for key, value in samplepkg.SAMPLE_VERSION.items()
                                                       for part in (f"--{key}", value)]
        command += [part for name, path in dict(inputs, updater=updater_binary()).items() for part in (f"--{name}", path)]
        self.assertEqual(subprocess.run(command, env=env, capture_output=True).returncode, 0)
        with open(log) as events:
            lines = events.read().splitlines()
        moved = next(i for i, line in enumerate(lines) if line.startswith("rename ") and line.endswith(" " + out))
        partial = lines[moved].split()[1]
        self.assertIn(f"syncfs {partial}", lines[:moved])
        self.assertIn(f"syncfs {self.work}", lines[moved + 1:])


if __name__ == "__main__":
    unittest.main()

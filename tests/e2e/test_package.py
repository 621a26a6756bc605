"""Packages made by kelo-updatepkg, as the appliance sees them."""

import json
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
        from native import native_dir
        log = os.path.join(self.work, "file-events.log")
        env = dict(os.environ, LD_PRELOAD=os.path.join(native_dir(), "kelosim_shim.so"), KELOSIM_FILE_LOG=log,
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



class ReleaseEngineerTool(unittest.TestCase):
    """The package tool's command line for release engineers."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="package-tool-test.")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.inputs = samplepkg.make_inputs(os.path.join(self.work, "inputs"))

    def tool(self, *args):
        return subprocess.run([updatepkg_tool(), *args], capture_output=True, text=True)

    def build(self, out, seed=None):
        version = {"seed": str(seed)} if seed is not None else {}
        return samplepkg.build_package(updatepkg_tool(), updater_binary(), os.path.join(self.work, out), self.inputs,
                                       version=version)

    def files(self, name):
        found = {}
        top = os.path.join(self.work, name)
        for directory, _, names in os.walk(top):
            for entry in names:
                with open(os.path.join(directory, entry), "rb") as source:
                    found[os.path.relpath(os.path.join(directory, entry), top)] = source.read()
        return found

    def test_same_inputs_and_seed_give_the_same_package(self):
        for out, seed in (("a", 7), ("b", 7), ("c", 8)):
            self.assertEqual(self.build(out, seed).returncode, 0)
        a, b, c = self.files("a"), self.files("b"), self.files("c")
        self.assertEqual(a, b)
        # Another seed changes only the sampled fields of the checksum lines.
        self.assertEqual({k: v for k, v in a.items() if k != "checksum.kelo"},
                         {k: v for k, v in c.items() if k != "checksum.kelo"})
        lines_a = [line.split()[:3] for line in a["checksum.kelo"].decode().splitlines()[:-1]]
        lines_c = [line.split()[:3] for line in c["checksum.kelo"].decode().splitlines()[:-1]]
        self.assertEqual(lines_a, lines_c)
        self.assertNotEqual(a["checksum.kelo"], c["checksum.kelo"])
        self.assertEqual(self.tool("check", os.path.join(self.work, "c")).returncode, 0)

    def test_check_as_json(self):
        self.assertEqual(self.build("pkg").returncode, 0)
        package = os.path.join(self.work, "pkg")
        result = self.tool("check", "--json", package)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(json.loads(result.stdout), {"schema": 1, "package": package, "accepted": True, "problems": []})
        with open(os.path.join(package, "zImage"), "r+b") as image:
            image.write(b"changed")
        result = self.tool("check", "--json", package)
        self.assertEqual(result.returncode, 1)
        answer = json.loads(result.stdout)
        self.assertFalse(answer["accepted"])
        self.assertEqual(answer["problems"], [{"code": "checksum-mismatch", "file": "zImage", "field": "",
                                               "message": "checksum.kelo: zImage does not match its checksum or size"}])

    def test_help_version_and_exit_statuses(self):
        cases = [
            (["--help"], 0, "usage: kelo-updatepkg build"),
            (["--version"], 0, "kelo-updatepkg "),
            (["build", "--help"], 0, "--seed N"),
            (["check", "--help"], 0, "--json"),
            ([], 2, "a command is needed"),
            (["frobnicate"], 2, "unknown command frobnicate"),
            (["build"], 2, "build needs OUT_DIR"),
            (["build", os.path.join(self.work, "x"), "--seed", "many"], 2, "--seed takes a number, not many"),
            (["check"], 2, "check needs DIR"),
            (["check", os.path.join(self.work, "missing")], 1, "missing is not a directory"),
            (["build", os.path.join(self.work, "y"), "--zImage", "/no/such/file"], 1, "--unique is needed"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                result = self.tool(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(text, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()

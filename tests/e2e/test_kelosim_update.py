"""kelosim update: a release engineer's own package, a full (flashing) update on an
appliance of a chosen installed release, from the command line."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import updatepkg_tool, updater_binary, zlib_cksum

SIM_DIR = os.environ.get("KELOSIM_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "sim"))
KELOSIM = [sys.executable, os.path.join(SIM_DIR, "kelosim.py")]


def build(work, name, *extra):
    """The README's worked example: sample inputs, then a flashing package with texts."""
    inputs = os.path.join(work, "inputs")
    if not os.path.exists(inputs):
        subprocess.run(KELOSIM + ["sample-inputs", inputs], check=True, capture_output=True)
    out = os.path.join(work, name)
    subprocess.run([updatepkg_tool(), "build", out, "--unique", "kelo_x86_kb1", "--productversion", "6.2",
                    "--majorversion", "6", "--minorversion", "2", "--buildphase", "GM", "--buildnumber", "7400",
                    "--updater", updater_binary(), "--zImage", f"{inputs}/zImage", "--rd.gz", f"{inputs}/rd.gz",
                    "--grub_cksum.kelo", f"{inputs}/grub_cksum.kelo", "--hda1.tgz", f"{inputs}/system",
                    "--packages", f"{inputs}/packages", "--texts", f"{inputs}/texts", "--seed", "1", *extra],
                   check=True, capture_output=True)
    return out


class KelosimUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the simulator needs root")
        cls.work = tempfile.mkdtemp(prefix="kelosim-update-test.")
        cls.package = build(cls.work, "upd@te")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def update(self, *args, package=None):
        return subprocess.run(KELOSIM + ["update", package or self.package, "--sleep-scale", "0.01", *args],
                              capture_output=True, text=True, timeout=600)

    def test_a_full_update_on_the_default_release(self):
        result = self.update()
        self.assertEqual(result.returncode, 0, result.stderr)
        out = result.stdout
        self.assertIn("== appliance: KOS 6.2-7321 on kelo_x86_kb1", out)
        self.assertIn("the update is complete", out)
        self.assertIn("== exit status 0: the update is complete", out)
        # The stage timings follow the live view's end.
        self.assertRegex(out, r"the update is complete \([\d.]+ s\)\nstage timings: pre-check [\d.]+ s, hooks [\d.]+ s, "
                              r"checks [\d.]+ s, flash [\d.]+ s, migration [\d.]+ s, staging [\d.]+ s, completion [\d.]+ s\n")
        self.assertIn("boot partition (/dev/keloboot2):\n  ~ checksum.kelo\n  ~ grub_cksum.kelo\n  ~ rd.gz\n"
                      "  ~ zImage\n", out)
        self.assertIn("  + KeloUpgrade.tar\n", out)
        self.assertRegex(out, r"boot lock semaphore: 1, reference count writes \(1, 0\): \((\d+), \1\), "
                              r"left mounted: nothing")
        self.assertIn("== kelo-update-status (the appliance's own view)", out)
        self.assertIn("verdict                  update staged, reboot pending", out)

    def test_a_package_with_the_vendor_file_installs_it(self):
        vender = os.path.join(self.work, "vender")
        with open(vender, "wb") as out:
            out.write(b"vendor data\n" * 100)
        package = build(self.work, "with-vender", "--vender", vender)
        result = self.update("--keep", package=package)
        kept = re.search(r"appliance kept at (\S+)", result.stdout)
        if kept:
            self.addCleanup(shutil.rmtree, kept.group(1), True)
        self.assertEqual(result.returncode, 0, result.stdout[-3000:])
        self.assertIn("  + vender\n", result.stdout)
        partition = os.path.join(kept.group(1), "staging", "dev", "keloboot2")
        with open(os.path.join(partition, "checksum.kelo")) as listing:
            self.assertIn("vender", [line.split()[2] for line in listing])

    def test_a_kept_appliance_is_taken_up_again(self):
        result = self.update("--keep")
        self.assertEqual(result.returncode, 0, result.stderr)
        kept = re.search(r"appliance kept at (\S+)", result.stdout).group(1)
        self.addCleanup(shutil.rmtree, kept, True)
        for _ in range(2):
            status = subprocess.run(KELOSIM + ["status", kept, "--json"], capture_output=True, text=True, timeout=120)
            self.assertEqual(status.returncode, 0, status.stderr)
            self.assertEqual(json.loads(status.stdout)["verdict"]["code"], "staged")

    def test_a_release_too_old_ends_with_its_refusal_and_text(self):
        # The web UI does not offer it; forced, the updater refuses it itself.
        result = self.update("--release", "5.2-5564")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("== exit status 62: the web UI's pre-check blocks the update (can_continue=no)", result.stdout)
        self.assertIn("text for the user: Please update your system to KOS 5.2-5565 first.", result.stdout)
        result = self.update("--release", "5.2-5564", "--force-update")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("== exit status 20: the installed release is too old for a direct update", result.stdout)
        self.assertIn("text for the user: Please upgrade to KOS 5.2-5565 first.", result.stdout)
        self.assertEqual(self.update("--release", "5.2-5564", "--force-update", "--expect-status", "20").returncode, 0)

    def test_json_summary(self):
        result = self.update("--json", "--model", "kelo_x86_kb1")
        self.assertEqual(result.returncode, 0, result.stderr)
        summary = json.loads(result.stdout)
        self.assertEqual((summary["schema"], summary["status"], summary["hooks_pre"]), (1, 0, 0))
        self.assertEqual(summary["precheck"]["answer"], {"can_continue": "yes", "reason": ""})
        self.assertEqual(summary["progress"][-1].split(":")[:2], ["R", "0"])
        lock = summary["boot_lock"]
        self.assertEqual((lock["semaphore"], lock["reference_raised"]), (1, lock["reference_lowered"]))
        self.assertEqual(summary["mounts_left"], [])
        self.assertIn("KeloUpgrade.tar", summary["changes"]["volume"]["added"])
        self.assertEqual(list(summary["timings"]), ["precheck", "hooks", "checks", "flash", "migration", "staging",
                                                    "completion"])
        self.assertTrue(all(seconds >= 0 for seconds in summary["timings"].values()), summary["timings"])
        self.assertEqual(list(summary["simulator"]), ["setup", "observation", "removal"])
        self.assertTrue(all(seconds >= 0 for seconds in summary["simulator"].values()), summary["simulator"])

    def spoiled(self, name, spoil):
        package = os.path.join(self.work, name)
        shutil.rmtree(package, ignore_errors=True)
        shutil.copytree(self.package, package, symlinks=True)
        spoil(package)
        return package

    def test_what_the_appliance_refuses_the_gate_refuses(self):
        def set_major(package):
            path = os.path.join(package, "VERSION")
            with open(path) as version:
                text = version.read().replace('majorversion="6"', 'majorversion="1"')
            with open(path, "w") as version:
                version.write(text)

        # (name, spoil, check's problem code, the stage where the update stops, status, meaning)
        cases = [
            ("no texts", lambda package: shutil.rmtree(os.path.join(package, "texts")), "texts-missing",
             "precheck", 62, "the web UI's pre-check failed (status 62) without an answer for the UI"),
            ("updater not executable", lambda package: os.chmod(os.path.join(package, "updater"), 0o644),
             "not-executable", "precheck", 126, "the updater cannot be run on the appliance"),
            ("major version 1", set_major, "version-value", "update", 13, "a major version below 2"),
        ]
        for name, spoil, code, stage, status, meaning in cases:
            with self.subTest(name):
                package = self.spoiled(name.replace(" ", "-"), spoil)
                check = subprocess.run([updatepkg_tool(), "check", "--json", package], capture_output=True, text=True)
                self.assertEqual(check.returncode, 1, check.stderr)
                self.assertIn(code, [problem["code"] for problem in json.loads(check.stdout)["problems"]])
                result = self.update("--json", package=package)
                self.assertEqual(result.returncode, 1, result.stderr)
                summary = json.loads(result.stdout)
                self.assertEqual((summary["stage"], summary["status"], summary["completed"]), (stage, status, False))
                self.assertIn(meaning, summary["meaning"])
                self.assertEqual(summary["changes"]["boot2"], {"added": [], "removed": [], "changed": []})
                expected = self.update("--json", "--expect-status", str(status), package=package)
                self.assertEqual(expected.returncode, 0, expected.stderr)
        live = self.update(package=os.path.join(self.work, "updater-not-executable"))
        self.assertEqual(live.returncode, 1)
        self.assertIn("== exit status 126: the updater cannot be run on the appliance", live.stdout)
        self.assertNotIn("a pre-update hook failed", live.stdout)

    def test_a_packaged_status_tool_that_will_not_run_is_said_before_the_update(self):
        def carry_writable_tool(package):
            shutil.copy(os.environ["KELO_UPDATE_STATUS"], os.path.join(package, "kelo-update-status"))
            os.chmod(os.path.join(package, "kelo-update-status"), 0o777)

        package = self.spoiled("writable-status-tool", carry_writable_tool)
        env = {key: value for key, value in os.environ.items() if key != "KELO_UPDATE_STATUS"}
        # kelosim from a copy of its own: a checkout's build-release would offer its tool first.
        alone = os.path.join(self.work, "sim-alone")
        if not os.path.exists(alone):
            shutil.copytree(SIM_DIR, os.path.join(alone, "sim"), ignore=shutil.ignore_patterns("__pycache__"))
        kelosim = [sys.executable, os.path.join(alone, "sim", "kelosim.py")]
        result = subprocess.run(kelosim + ["update", package, "--sleep-scale", "0.01"], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
        self.assertEqual(result.returncode, 0, result.stdout)
        warned = result.stdout.index("kelosim: the package's kelo-update-status will not be run")
        self.assertLess(warned, result.stdout.index("== appliance:"))

    def test_installed_release_described_by_its_images(self):
        images = os.path.join(self.work, "release-images")
        os.makedirs(images, exist_ok=True)
        for name, size in (("zImage", 4096), ("rd.gz", 2048)):  # a release older than grub_cksum.kelo
            with open(os.path.join(images, name), "wb") as image:
                image.write(os.urandom(size))
        result = self.update("--release", "6.2-7321", "--release-images", images)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("boot partition (/dev/keloboot2):\n  + grub_cksum.kelo\n", result.stdout)

    def test_an_appliance_whose_checksum_program_is_zlibs(self):
        package = build(self.work, "upd@te-zlib", "--cksum-program", zlib_cksum())
        result = self.update("--checksum", "zlib", package=package)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_the_system_partition_size_reaches_the_updater(self):
        # The updater wants the unpacked system and 10 MiB in the system partition: one MiB
        # less than that is refused by the update and by the matrix, that much is installed.
        with open(os.path.join(self.package, "VERSION")) as version:
            extract_kib = int(re.search(r'^extractsize="?(\d+)', version.read(), re.M).group(1))
        fits = -(-(extract_kib + 10240) // 1024)
        short = self.update("--system-mib", str(fits - 1), "--force-update")
        self.assertEqual(short.returncode, 1, short.stderr)
        self.assertIn("== exit status 16:", short.stdout)
        matrix = subprocess.run(KELOSIM + ["matrix", self.package, "--system-mib", str(fits - 1), "--json"],
                                capture_output=True, text=True, timeout=300)
        rows = {row["release"]: row for row in json.loads(matrix.stdout)["rows"]}
        self.assertEqual((rows["6.2-7321"]["verdict"], rows["6.2-7321"]["status"]), ("refuse", 16))
        result = self.update("--system-mib", str(fits))
        self.assertEqual(result.returncode, 0, result.stdout[-3000:])

    def test_bad_usage_and_bad_input(self):
        cases = [(["update"], 2, "the following arguments are required: PKG_DIR"),
                 (["update", self.package, "--release", "6.2"], 2, "a release is MAJOR.MINOR-BUILD"),
                 (["update", self.work], 1, f"kelosim: {self.work} is not an update package: it has no updater\n"),
                 (["update", self.package, "--release-images", "/nonexistent"], 1,
                  "kelosim: /nonexistent: the release's images lack zImage, rd.gz\n"),
                 (["update", self.package, "--system-mib", "99999999999999999999"], 2,
                  "(the system disk's size), not 99999999999999999999\n"),
                 (["matrix", self.package, "--system-mib", "\u00b2"], 2, "a positive whole number, not '\u00b2'"),
                 (["update", self.package, "--volume-mib", "2"], 1, "kelosim: cannot copy"),
                 (["run"], 2, "run needs a command after --"),
                 (["watch", os.path.join(self.work, "none"), "--timeout", "0.1"], 1, "does not exist (yet)")]
        garbage = os.path.join(self.work, "garbage")
        with open(garbage, "w") as out:
            out.write("not a record\n")
        cases.append((["watch", garbage, "--timeout", "0.1"], 1, "holds no progress record"))
        # What another user may have put at the progress file's path first.
        fifo, link = os.path.join(self.work, "fifo"), os.path.join(self.work, "link")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
            os.symlink(garbage, link)
        cases.append((["watch", fifo, "--timeout", "0.1"], 1, f"kelosim: {fifo} is not a regular file\n"))
        cases.append((["watch", link, "--timeout", "0.1"], 1, f"kelosim: {link} is a link: not followed\n"))
        nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
        cases.append((["update", self.package], 3, "kelosim: the appliance simulator needs root"))
        # A copy that user can read: the checkout may be under /root.
        readable = tempfile.mkdtemp(prefix="kelosim-readable.")
        self.addCleanup(shutil.rmtree, readable, True)
        os.chmod(readable, 0o755)
        shutil.copytree(SIM_DIR, os.path.join(readable, "sim"), ignore=shutil.ignore_patterns("__pycache__"))
        kelosim_for_nobody = [sys.executable, "-B", os.path.join(readable, "sim", "kelosim.py")]
        for args, status, text in cases:
            with self.subTest(args=args):
                command = nobody + kelosim_for_nobody if "needs root" in text else KELOSIM
                result = subprocess.run(command + args, capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(text, result.stderr)
                self.assertNotIn("Traceback", result.stderr)


if __name__ == "__main__":
    unittest.main()

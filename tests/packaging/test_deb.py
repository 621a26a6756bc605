"""The .deb as a distribution or an appliance maker's build farm takes it: the same bytes
from two builds of a commit, lintian-clean, hardened binaries, and an install, a run and
a purge that leave nothing behind. Builds the package twice (scripts/build-deb.sh)."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def build(directory):
    result = subprocess.run([os.path.join(ROOT, "scripts", "build-deb.sh"), directory], capture_output=True,
                            text=True, cwd=ROOT)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout.strip().splitlines()[-1]


def disassembly(path):
    return subprocess.run(["objdump", "-d", "--no-show-raw-insn", path], capture_output=True, text=True).stdout


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("installing and running the simulator need root")
        cls.work = tempfile.mkdtemp(prefix="deb-test.")
        os.chmod(cls.work, 0o755)  # lintian runs as nobody
        cls.first = build(os.path.join(cls.work, "build-a"))
        cls.second = build(os.path.join(cls.work, "build-b"))
        cls.files = os.path.join(cls.work, "files")
        subprocess.run(["dpkg-deb", "-x", cls.first, cls.files], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def test_two_builds_give_the_same_bytes(self):
        with open(self.first, "rb") as a, open(self.second, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_lintian_is_clean(self):
        result = subprocess.run(NOBODY + ["lintian", "--pedantic", "--fail-on", "error,warning,info,pedantic",
                                          self.first], capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout), (0, ""), result.stderr)

    def test_binaries_are_hardened(self):
        built = {"usr/lib/kos-updater/updater": "updater/updater", "usr/bin/kelo-updatepkg": "tools/updatepkg/kelo-updatepkg"}
        for binary, unstripped in built.items():
            path = os.path.join(self.files, binary)
            with self.subTest(binary):
                report = subprocess.run(["hardening-check", path], capture_output=True, text=True).stdout
                lines = dict(line.strip().split(": ", 1) for line in report.splitlines()[1:])
                for check in ("Position Independent Executable", "Stack protected", "Fortify Source functions",
                              "Read-only relocations", "Immediate binding"):
                    self.assertTrue(lines[check].startswith("yes"), f"{check}: {lines[check]}")
                # The same code before stripping, with its symbols.
                code = disassembly(os.path.join(self.work, "build-a", unstripped))
                # hardening-check finds stack-clash protection only in a probing loop, which no
                # function here needs: its probes of large frames are checked instead.
                if not lines["Stack clash protection"].startswith("yes"):
                    probe = re.search(r"sub\s+\$0x1000,%rsp\s*\n.*or[ql]?\s+\$0x0,\(%rsp\)", code)
                    self.assertTrue(probe, "no stack-clash probe in the code")
                # Debian 12's start files carry no IBT/SHSTK property, so no program linked with
                # them can; the code itself is instrumented (an endbr64 opens every function).
                if not lines["Control flow integrity"].startswith("yes"):
                    notes = subprocess.run(["readelf", "-n", "/usr/lib/x86_64-linux-gnu/Scrt1.o"],
                                           capture_output=True, text=True).stdout
                    self.assertNotIn("IBT, SHSTK", notes)
                    self.assertTrue(re.search(r"<main>:\s*\n\s*[0-9a-f]+:\s+endbr64", code), "main opens without endbr64")

    def test_install_run_and_purge_leave_nothing(self):
        root = os.path.join(self.work, "installed")
        for directory in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
            os.makedirs(os.path.join(root, directory), exist_ok=True)
        open(os.path.join(root, "var/lib/dpkg/status"), "a").close()
        dpkg = ["dpkg", f"--root={root}", "--force-depends", "--force-script-chrootless", "--log=/dev/null"]
        result = subprocess.run(dpkg + ["-i", self.first], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        env = {key: value for key, value in os.environ.items() if not key.startswith(("KELOSIM", "PYTHON"))}
        run = subprocess.run([os.path.join(root, "usr/bin/kelosim"), "run", "--", "/bin/echo", "hello"],
                             capture_output=True, text=True, env=env)
        self.assertEqual((run.returncode, run.stdout), (0, "hello\n"), run.stderr)
        version = subprocess.run([os.path.join(root, "usr/bin/kelosim"), "--version"], capture_output=True,
                                 text=True, env=env)
        self.assertIn("License: Apache-2.0", version.stdout)
        result = subprocess.run(dpkg + ["--purge", "kos-updater"], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        left = [os.path.relpath(path, root) for path in glob.glob(os.path.join(root, "usr", "**"), recursive=True)
                if re.search(r"kos-updater|kelo", path)]
        self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main()

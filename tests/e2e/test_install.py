"""What a user installs: the install layout, the .deb and the manual pages."""

import glob
import os
import shutil
import subprocess
import tempfile
import unittest


def build_dir():
    path = os.environ.get("BUILD_DIR")
    if not path or not os.path.isdir(path):
        raise unittest.SkipTest("BUILD_DIR does not name the build")
    return path


class Install(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="install-test.")
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_layout(self):
        root = os.path.join(self.work, "root")
        subprocess.run(["cmake", "--install", build_dir(), "--prefix", root + "/usr"], check=True,
                       capture_output=True)
        for path in ("usr/lib/kos-updater/updater", "usr/lib/kos-updater/kelo-update-status",
                     "usr/lib/kos-updater/kelo-update-restore", "usr/share/man/man8/kelo-update-restore.8.gz",
                     "usr/share/bash-completion/completions/kelo-update-restore",
                     "usr/share/man/man8/kelo-update-status.8.gz", "usr/bin/kelo-updatepkg", "usr/bin/kelosim",
                     "usr/share/kos-updater/kelosim.py", "usr/share/kos-updater/standins/cksum",
                     "usr/lib/kos-updater/kelosim/kelosim_shim.so", "usr/lib/kos-updater/kelosim/kelosim_tool",
                     "usr/share/man/man8/updater.8.gz", "usr/share/doc/kos-updater/copyright",
                     "usr/share/man/man1/kelo-updatepkg.1.gz", "usr/share/man/man1/kelosim.1.gz",
                     "usr/share/bash-completion/completions/kelosim"):
            self.assertTrue(os.path.exists(os.path.join(root, path)), path)
        self.assertFalse(os.path.exists(os.path.join(root, "usr/bin/updater")))
        self.assertFalse(os.path.exists(os.path.join(root, "usr/share/kos-updater/native")))

    def test_manual_pages_render_without_warnings(self):
        for page in glob.glob(os.path.join(os.path.dirname(__file__), "..", "..", "man", "*.[18]")):
            with self.subTest(os.path.basename(page)):
                result = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                                        env=dict(os.environ, MANWIDTH="80"))
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stderr, "")
                self.assertIn("EXIT STATUS", result.stdout)
                wide = [line for line in result.stdout.splitlines() if len(line) > 80]
                self.assertEqual(wide, [])

    def test_debian_package_runs_from_a_fresh_root(self):
        if os.geteuid() != 0:
            self.skipTest("the simulator needs root")
        result = subprocess.run(["cpack", "-B", self.work], cwd=build_dir(), capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        package = glob.glob(os.path.join(self.work, "*.deb"))[0]
        info = subprocess.run(["dpkg-deb", "-I", package], capture_output=True, text=True).stdout
        for dependency in ("libjson-c5", "libicu72", "libsodium23", "xz-utils"):
            self.assertIn(dependency, info)
        depends = subprocess.run(["dpkg-deb", "-f", package, "Depends"], capture_output=True, text=True).stdout
        names = {item.split()[0] for item in depends.split(",") if item.strip()}
        self.assertFalse(names & {"gcc", "cc", "libc6-dev"}, names)  # the simulator's helpers come built
        root = os.path.join(self.work, "fresh")
        subprocess.run(["dpkg-deb", "-x", package, root], check=True)
        version = subprocess.run([os.path.join(root, "usr/bin/kelo-updatepkg"), "--version"], capture_output=True,
                                 text=True)
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, r"^kelo-updatepkg \d+\.\d+\.\d+\nLicense: Apache-2.0\n$")
        # The installed helpers, not the build's.
        env = {key: value for key, value in os.environ.items() if key != "KELOSIM_NATIVE_DIR"}
        help_run = subprocess.run([os.path.join(root, "usr/bin/kelosim"), "run", "--bind",
                                   os.path.join(root, "usr/lib/kos-updater") + ":/opt/kos-updater", "--",
                                   "/opt/kos-updater/updater", "-h"], capture_output=True, text=True, env=env)
        self.assertEqual(help_run.returncode, 0, help_run.stderr)
        self.assertIn(" -k: execute pre/post hook", help_run.stdout)


if __name__ == "__main__":
    unittest.main()

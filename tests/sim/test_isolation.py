"""Simulators that never touch each other, and nothing root loads from a place another
user can write."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SIM_DIR = os.environ.get("KELOSIM_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "sim"))
sys.path.insert(0, SIM_DIR)

from appliance import Appliance  # noqa: E402

# One simulator's life, many times over: each new appliance sweeps what it takes for dead
# leftovers, attaches its own partitions and mounts them.
CYCLES = r"""
import sys
sys.path.insert(0, sys.argv[1])
from appliance import Appliance
for cycle in range(int(sys.argv[2])):
    with Appliance() as appliance:
        appliance.add_boot_partitions()
        result = appliance.sh("mkdir -p /mnt/b && mount -o ro /dev/keloboot2 /mnt/b && umount /mnt/b")
        if result.returncode != 0:
            sys.exit(f"cycle {cycle}: {result.stderr.strip()}")
        print(appliance.base, flush=True)
"""

# Runs a command in another mount namespace whose root is a fresh tree (a mount, as a
# container's root is) with the host's programs but its own /tmp: there the other
# simulators' paths do not exist.
CHROOT = r"""
set -e
root=$1; shift
mkdir -p "$root"; mount -t tmpfs tmpfs "$root"
for d in usr etc dev proc sys run var; do mkdir -p "$root/$d"; mount --rbind "/$d" "$root/$d"; done
for d in bin sbin lib lib32 lib64 libx32; do [ -L "/$d" ] && ln -s "$(readlink "/$d")" "$root/$d"; done
mkdir -m 1777 "$root/tmp"
for path in "$SIM" "$NATIVE"; do mkdir -p "$root$path"; mount --bind "$path" "$root$path"; done
exec chroot "$root" "$@"
"""


def as_nobody(script):
    return subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "sh", "-c", script],
                          capture_output=True, text=True)


class RootTestCase(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the appliance simulator needs root")
        self.work = tempfile.mkdtemp(prefix="isolation-test.")
        self.addCleanup(shutil.rmtree, self.work, True)


class Concurrency(RootTestCase):
    def test_simulators_in_this_root_and_in_another_never_touch_each_other(self):
        sim, native = os.path.realpath(SIM_DIR), os.path.realpath(os.environ.get("KELOSIM_NATIVE_DIR", ""))
        if not native:
            self.skipTest("KELOSIM_NATIVE_DIR names no built helpers")
        cycles = [sys.executable, "-c", CYCLES, sim, "6"]
        env = dict(os.environ, SIM=sim, NATIVE=native)
        other_root = os.path.join(self.work, "other-root")
        commands = [cycles, cycles,
                    ["unshare", "--mount", "--propagation", "private", "sh", "-c", CHROOT, "chroot",
                     other_root, "/usr/bin/python3", *cycles[1:]]]
        with Appliance() as mine:
            mine.add_boot_partitions()
            self.assertEqual(mine.sh("true").returncode, 0)
            others = [subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                      for command in commands]
            checks = []
            while any(other.poll() is None for other in others):
                checks.append(mine.sh("mkdir -p /mnt/b && mount -o ro /dev/keloboot2 /mnt/b && umount /mnt/b"))
            bases = []
            for other in others:
                out, errors = other.communicate()
                self.assertEqual(other.returncode, 0, errors)
                bases += out.split()
            self.assertTrue(checks)
            for check in checks:
                self.assertEqual(check.returncode, 0, check.stderr)
        self.assertEqual(len(bases), 18)
        self.assertEqual([base for base in bases if os.path.exists(base)], [])  # nothing left behind


class NothingPlantedIsTrusted(RootTestCase):
    def test_an_ordinary_users_directories_are_neither_trusted_nor_touched(self):
        marker = os.path.join(tempfile.gettempdir(), "planted-shim-was-loaded")
        self.addCleanup(lambda: os.path.exists(marker) and os.unlink(marker))
        shim = os.path.join(self.work, "planted.c")
        with open(shim, "w") as source:
            source.write('#include <stdio.h>\n__attribute__((constructor)) static void planted(void) '
                         f'{{ FILE *f = fopen("{marker}", "w"); if (f) fclose(f); }}\n')
        os.chmod(self.work, 0o755)
        subprocess.run(["cc", "-shared", "-fPIC", "-o", os.path.join(self.work, "kelosim_shim.so"), shim], check=True)
        tmp = tempfile.gettempdir()
        # Where the shim used to be cached, a planted appliance, and a helpers directory of the user's own.
        planted = {"cache": os.path.join(tmp, "kelosim-native-0000000000000000"),
                   "appliance": os.path.join(tmp, "kelosim.planted"),
                   "helpers": os.path.join(tmp, "kelosim-helpers.planted")}
        for path in planted.values():
            self.addCleanup(shutil.rmtree, path, True)
        plant = (f"set -e; umask 022; for d in {planted['cache']} {planted['helpers']}; do mkdir $d; "
                 f"cp {self.work}/kelosim_shim.so /bin/true $d/; mv $d/true $d/kelosim_tool; touch $d/done; done; "
                 f"mkdir -m 700 {planted['appliance']}; mkdir {planted['appliance']}/images; "
                 f"touch {planted['appliance']}/lock {planted['appliance']}/images/dev_keloboot2.img")
        result = as_nobody(plant)
        self.assertEqual(result.returncode, 0, result.stderr)
        before = {name: sorted(os.listdir(path)) for name, path in planted.items()}

        kelosim = [sys.executable, os.path.join(SIM_DIR, "kelosim.py")]
        hello = subprocess.run(kelosim + ["run", "--", "/bin/echo", "hello"], capture_output=True, text=True)
        self.assertEqual((hello.returncode, hello.stdout), (0, "hello\n"), hello.stderr)
        refused = subprocess.run(kelosim + ["run", "--", "/bin/true"], capture_output=True, text=True,
                                 env=dict(os.environ, KELOSIM_NATIVE_DIR=planted["helpers"]))
        self.assertEqual(refused.returncode, 3)  # the simulator cannot run
        self.assertRegex(refused.stderr, r"^kelosim: refusing the native helpers in .*kelosim-helpers.planted: "
                                         r".* belongs to user \d+\n$")
        self.assertFalse(os.path.exists(marker))
        self.assertEqual({name: sorted(os.listdir(path)) for name, path in planted.items()}, before)


    def test_a_users_checkout_build_is_passed_over(self):
        # Cloned as a user, built with sudo: the checkout's build-release is under a directory
        # that user can change, so kelosim builds its own helpers where only root can.
        checkout = os.path.join(self.work, "checkout")
        shutil.copytree(SIM_DIR, os.path.join(checkout, "sim"), ignore=shutil.ignore_patterns("__pycache__"))
        build = os.path.join(checkout, "build-release", "sim", "native")
        shutil.copytree(os.environ["KELOSIM_NATIVE_DIR"], build)
        os.chmod(self.work, 0o755)
        os.chown(checkout, 65534, 65534)
        environment = {key: value for key, value in os.environ.items() if key != "KELOSIM_NATIVE_DIR"}
        hello = subprocess.run([sys.executable, os.path.join(checkout, "sim", "kelosim.py"), "run", "--", "/bin/echo",
                                "hello"], capture_output=True, text=True, env=environment, timeout=120)
        self.assertEqual((hello.returncode, hello.stdout), (0, "hello\n"), hello.stderr)
        self.assertIn(f"kelosim: not using the helpers in {build} ({checkout} belongs to user 65534)", hello.stderr)


if __name__ == "__main__":
    unittest.main()

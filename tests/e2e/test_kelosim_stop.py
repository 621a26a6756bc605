"""kelosim stopped by SIGTERM or SIGINT in the middle of each kind of run: it ends the
updater and everything the run started, removes the appliance and its loop devices, and
exits promptly with 143 or 130, as a pipeline's timeout expects."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

from harness import SamplePackageTestCase

KELOSIM = [sys.executable, os.path.join(os.environ.get("KELOSIM_DIR", ""), "kelosim.py")]
PROMPTLY = 2.0  # seconds from the signal to the exit


def appliance_bases(pid):
    """The appliance directories a kelosim process holds locked."""
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return []
    bases = []
    for name in names:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
        if target.startswith("/tmp/kelosim.") and target.endswith("/lock"):
            bases.append(os.path.dirname(target))
    return bases


def appliance_base(pid):
    """The appliance directory a kelosim process holds locked, or None."""
    return next(iter(appliance_bases(pid)), None)


def processes_in(base):
    """Processes whose root is inside the appliance (every process of its runs)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            root = os.readlink(f"/proc/{pid}/root")
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                words = cmdline.read().split(b"\0")
        except OSError:
            continue
        if root.startswith(base):
            found.append((int(pid), b" ".join(words).decode(errors="replace")))
    return found


def copying(package):
    """Host processes copying PACKAGE (onto a simulated volume)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                words = cmdline.read().split(b"\0")
        except OSError:
            continue
        if words[:2] == [b"cp", b"-a"] and words[2:3] == [f"{package}/.".encode()]:
            found.append(int(pid))
    return found


def leftovers(base):
    """What is left of an appliance: its tree, processes, loop devices and mounts."""
    left = []
    if os.path.exists(base):
        left.append(f"tree {base}")
    left += [f"process {pid} {command}" for pid, command in processes_in(base)]
    listing = subprocess.run(["losetup", "--json", "--list", "-O", "NAME,BACK-FILE"], capture_output=True, text=True)
    for device in json.loads(listing.stdout or '{"loopdevices": []}')["loopdevices"]:
        if (device.get("back-file") or "").startswith(base):
            left.append(f"loop {device['name']} {device['back-file']}")
    with open("/proc/self/mountinfo") as mounts:
        left += [f"mount {line.split()[4]}" for line in mounts if base in line]
    return left


class StoppedRuns(SamplePackageTestCase):
    def stop(self, args, busy, signal_number):
        """Starts kelosim ARGS, waits until BUSY(base) says the run is under way, sends the
        signal; returns (exit status, seconds to exit, stderr, base)."""
        kelosim = subprocess.Popen(KELOSIM + args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: kelosim.poll() is None and kelosim.kill())
        deadline = time.monotonic() + 120
        base = None
        self.bases = set()
        if not busy:
            time.sleep(1)  # under way once it has started
        while time.monotonic() < deadline and kelosim.poll() is None and busy:
            self.bases.update(appliance_bases(kelosim.pid))
            base = base or appliance_base(kelosim.pid)
            if base and busy(base):
                break
            time.sleep(0.05)
        self.bases.update(appliance_bases(kelosim.pid))
        self.assertIsNone(kelosim.poll(), "kelosim ended before it was stopped")
        self.assertTrue(not busy or (base and busy(base)), "the run never got under way")
        kelosim.send_signal(signal_number)
        sent = time.monotonic()
        try:
            _, errors = kelosim.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            kelosim.kill()
            _, errors = kelosim.communicate()
        return kelosim.returncode, time.monotonic() - sent, errors, base

    def test_each_mode_ends_promptly_and_leaves_nothing(self):
        def flashing(base):  # the boot media stage, with its 5-second pause, is under way
            try:
                with open(os.path.join(base, "root", ".kelosim", "progress.log")) as progress:
                    return any(record.startswith("P:") for record in progress)
            except OSError:
                return False

        def appliance_up(base):  # a matrix row's runs are too short to be caught in the act
            return os.path.isdir(os.path.join(base, "root"))

        def sleeping(base):
            return any(command.startswith("sleep") for _, command in processes_in(base))

        # A package of many files takes a while to reach the volume.
        big = os.path.join(self.work, "many-files")
        shutil.copytree(self.package, big)
        os.makedirs(os.path.join(big, "extra"))
        for n in range(150000):
            open(os.path.join(big, "extra", str(n)), "w").close()

        roomy = ["--volume-mib", "4096"]  # inodes for every file

        def copying_the_package(_):
            return bool(copying(big))

        cases = [
            ("update, live view", ["update", self.package], flashing, signal.SIGTERM, 143),
            ("update, JSON", ["update", self.package, "--json"], flashing, signal.SIGTERM, 143),
            ("update, interrupted", ["update", self.package], flashing, signal.SIGINT, 130),
            ("update, two releases at once", ["update", self.package, "--release", "6.2-7321", "--release",
                                              "6.0-7321", "--jobs", "2"], flashing, signal.SIGTERM, 143),
            ("update, copying the package", ["update", big, *roomy], copying_the_package, signal.SIGTERM, 143),
            ("update, two releases copying the package", ["update", big, *roomy, "--release", "6.2-7321",
                                                          "--release", "6.0-7321", "--jobs", "2"],
             copying_the_package, signal.SIGTERM, 143),
            ("matrix", ["matrix", self.package], appliance_up, signal.SIGTERM, 143),
            ("run", ["run", "--", "sleep", "600"], sleeping, signal.SIGTERM, 143),
            ("run, watched", ["run", "--watch", "--", "sleep", "600"], sleeping, signal.SIGTERM, 143),
            ("watch", ["watch", os.path.join(self.work, "no-progress-yet")], None, signal.SIGTERM, 143),
        ]
        for name, args, busy, signal_number, status in cases:
            with self.subTest(name):
                returncode, took, errors, base = self.stop(args, busy, signal_number)
                self.assertEqual(returncode, status, errors)
                self.assertLess(took, PROMPTLY, errors)
                self.assertNotIn("Traceback", errors)
                for left in self.bases:
                    self.assertEqual(leftovers(left), [])
                self.assertEqual(copying(big), [])


if __name__ == "__main__":
    unittest.main()

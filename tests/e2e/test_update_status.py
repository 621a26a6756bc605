"""kelo-update-status over appliance states made by real runs of the updater: its verdict,
that it agrees with the kill matrix's judgement of what can be recovered, and that it
leaves the appliance exactly as it found it."""

import hashlib
import json
import os
import sys
import unittest

from harness import UPDATER, FlashTestCase

STATUS = "/usr/kelo/bin/kelo-update-status"
# Where the updater mounts the boot partitions; the status tool must never use it.
UPDATER_MOUNT = "/tmp/bootmnt"


def status_binary():
    path = os.environ.get("KELO_UPDATE_STATUS")
    if not path or not os.path.exists(path):
        raise unittest.SkipTest("KELO_UPDATE_STATUS does not name the built tool")
    return path


class UpdateStatus(FlashTestCase):
    def setUp(self):
        super().setUp()
        with open(status_binary(), "rb") as tool:
            self.appliance.install_program(STATUS, tool.read())
        self.install_package(no_flash_update=False)

    def images(self):
        """{image: digest} of every disk of the appliance (no run is going on)."""
        found = {}
        directory = os.path.join(self.appliance.base, "images")
        for name in sorted(os.listdir(directory)):
            if name.endswith(".img"):
                with open(os.path.join(directory, name), "rb") as image:
                    found[name] = hashlib.sha256(image.read()).hexdigest()
        return found

    def status(self):
        """Runs the tool as a support engineer would; checks it left everything as it was
        (the volume mounted read-only for the run, so that only the tool could change it)."""
        self.appliance.sh("true")  # the disks exist from the first run on
        before, tmp = self.images(), sorted(os.listdir(self.appliance.host_path("/tmp")))
        events = len(self.appliance.file_events())
        result = self.appliance.run([STATUS, "--json"], timeout=60, read_only_volumes=True)
        self.assertIn(result.returncode, (0, 1), result.stderr)
        self.assertEqual(self.images(), before)
        self.assertEqual(sorted(os.listdir(self.appliance.host_path("/tmp"))), tmp)
        self.assertEqual(self.appliance.mounts_left(), [])
        mounts = [event for event in self.appliance.file_events()[events:] if event.startswith("mount ")]
        self.assertTrue(mounts)
        self.assertFalse([event for event in mounts if event.endswith(" " + UPDATER_MOUNT)], mounts)
        answer = json.loads(result.stdout)
        self.assertEqual(answer["verdict"]["status"], result.returncode)
        return answer

    def verdict(self):
        return self.status()["verdict"]["code"]

    def recoverable(self):
        """The kill matrix's judgement: the second boot partition holds the old or the new set,
        or the backup holds the complete old set."""
        new = {name: self.package_file(name) for name in ("zImage", "rd.gz", "grub_cksum.kelo")}
        images = self.boot_files(2)
        backup_dir = os.path.join(self.volume, "kelob@ckup")
        backup = {}
        if os.path.isdir(backup_dir):
            for name in os.listdir(backup_dir):
                with open(os.path.join(backup_dir, name), "rb") as copy:
                    backup[name] = copy.read()
        holds_new = all(images.get(name) == data for name, data in new.items())
        return images == self.old_images or holds_new or backup == self.old_images

    def test_states_made_by_real_runs(self):
        def fresh():
            pass

        def updated():
            self.assertEqual(self.updater().returncode, 0)

        def rolled_back():
            self.appliance.inject_fault("/usr/bin/xz", match="*-cd *", signal_name="KILL")
            self.assertEqual(self.updater().returncode, 26)

        def legacy_vault():
            sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
            import scenarios
            sealed = scenarios.VaultTools(self.appliance).sealed_legacy()
            self.appliance.write_on_device("/dev/keloboot2", "Sone.9", sealed, mode=0o400)

        def without_grub_cksum():
            os.unlink(os.path.join(self.boot2, "grub_cksum.kelo"))
            listing = os.path.join(self.boot2, "checksum.kelo")
            with open(listing) as old:
                lines = [line for line in old if " grub_cksum.kelo " not in line]
            with open(listing, "w") as out:
                out.writelines(lines)

        cases = [("fresh", fresh, "healthy", 0), ("after a successful update", updated, "staged", 0),
                 ("after a rollback", rolled_back, "old-set-verifies", 1),
                 ("an old partition without grub_cksum.kelo", without_grub_cksum, "healthy", 0),
                 ("a vault under the legacy key", legacy_vault, "legacy-vault", 1)]
        for name, make, verdict, status in cases:
            with self.subTest(name):
                self.setUp()
                make()
                answer = self.status()
                self.assertEqual((answer["verdict"]["code"], answer["verdict"]["status"]), (verdict, status))
                codes = [finding["code"] for finding in answer["findings"]]
                self.assertEqual(codes, ["release", "boot-images", "boot-loader", "staged", "backup",
                                         "migration-copy", "boot-lock", "vault", "last-outcome"])

    def test_cut_states_agree_with_the_kill_matrix(self):
        for record in ("P:30:", "P:40:", "P:60:", "P:80:", "C:0:", "C:70:", "R:0:"):
            with self.subTest(cut=record):
                self.setUp()
                self.appliance.run([UPDATER], kill_at=record, sleep_scale=0.01, timeout=120)
                verdict = self.verdict()
                self.assertEqual(verdict != "contact-support", self.recoverable(), verdict)
                self.assertNotEqual(verdict, "running")  # every process of the run was killed

    def test_a_run_in_progress_is_left_unharmed(self):
        # The updater pauses 5 s (unshortened) between installing and verifying: the tool
        # answers while it runs, within its wait, and the update completes.
        script = (f"{UPDATER} > /tmp/.run 2>&1 & pid=$!; sleep 2; {STATUS} --json > /tmp/.status; "
                  "echo $? > /tmp/.status-exit; wait $pid; echo $? > /tmp/.updater-exit")
        result = self.appliance.run(["/bin/sh", "-c", script], timeout=180)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.appliance.read("/tmp/.updater-exit").strip(), "0")
        self.assertEqual(self.appliance.read("/tmp/.status-exit").strip(), "1")
        answer = json.loads(self.appliance.read("/tmp/.status"))
        self.assertEqual(answer["verdict"]["code"], "running")
        self.assertEqual(self.boot_files(2)["zImage"], self.package_file("zImage"))
        self.assertBootLockReleased()

    def test_usage(self):
        for args, status in ((["--help"], 0), (["--frobnicate"], 2), (["--volume", "relative"], 2)):
            with self.subTest(args=args):
                self.assertEqual(self.appliance.run([STATUS, *args]).returncode, status)


if __name__ == "__main__":
    unittest.main()

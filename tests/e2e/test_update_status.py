"""kelo-update-status over appliance states made by real runs of the updater: its verdict,
that it agrees with the kill matrix's judgement of what can be recovered, and that it
leaves the appliance exactly as it found it."""

import hashlib
import json
import os
import shlex
import sys
import unittest

from harness import UPDATE_DIR, UPDATER, FlashTestCase

STATUS = "/usr/kelo/bin/kelo-update-status"
# Where the updater mounts the boot partitions; the status tool must never use it.
UPDATER_MOUNT = "/tmp/bootmnt"
RESTORE_STEP = "run kelo-update-restore"

class UpdateStatus(FlashTestCase):
    def setUp(self):
        super().setUp()
        self.install_tool(STATUS, "KELO_UPDATE_STATUS")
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

    # ---- states made by real runs ------------------------------------------------------

    def updated(self):
        self.assertEqual(self.updater().returncode, 0)

    def rolled_back(self):
        self.appliance.inject_fault("/usr/bin/xz", match="*-cd *", signal_name="KILL")
        self.assertEqual(self.updater().returncode, 26)

    def cut(self, record):
        self.appliance.run([UPDATER], kill_at=record, sleep_scale=0.01, timeout=120)

    def legacy_vault(self):
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
        import scenarios
        sealed = scenarios.VaultTools(self.appliance).sealed_legacy()
        self.appliance.write_on_device("/dev/keloboot2", "Sone.9", sealed, mode=0o400)

    def assertVerdicts(self, cases):
        for name, make, verdict, status in cases:
            with self.subTest(name):
                self.setUp()
                make()
                answer = self.status()
                self.assertEqual((answer["verdict"]["code"], answer["verdict"]["status"]), (verdict, status),
                                 json.dumps(answer, indent=1))
                if verdict == "restore-backup":
                    self.assertEqual(answer["verdict"]["next_step"], RESTORE_STEP)
                codes = [finding["code"] for finding in answer["findings"]]
                self.assertEqual(codes, ["release", "boot-images", "boot-loader", "staged", "backup",
                                         "migration-copy", "boot-lock", "vault", "last-outcome"])

    def test_states_made_by_real_runs(self):
        self.assertVerdicts([
            ("fresh", lambda: None, "healthy", 0),
            ("after a successful update", self.updated, "staged", 0),
            ("after a rollback", self.rolled_back, "old-set-verifies", 1),
            ("an old partition without grub_cksum.kelo", self.release_without_grub_cksum, "healthy", 0),
            ("a vault under the legacy key", self.legacy_vault, "legacy-vault", 1)])

    def test_staged_only_when_the_next_boot_has_all_it_needs(self):
        def store_move_cut():
            self.appliance.inject_fault("/bin/mv", match="*upd@te/packages *", cut=True)
            self.updater()
            self.assertTrue(self.appliance.exists(UPDATE_DIR + "/packages"))

        def earlier_archive(reboot):
            def make():
                self.updated()
                self.later_package()
                self.cut("P:80:")
                if reboot:
                    self.reboot()
            return make

        self.assertVerdicts([
            ("a cut while the package store is moved", store_move_cut, "restore-backup", 1),
            ("an earlier package's archive, a later run cut", earlier_archive(False), "restore-backup", 1),
            ("an earlier package's archive, a later run cut, /tmp empty", earlier_archive(True), "restore-backup", 1)])

    def test_the_running_release_decides_what_a_backup_means(self):
        def leftover(without_package):
            def make():
                self.cut("R:0:")  # after the completion records, before the backup goes
                self.next_boot()
                if without_package:
                    self.appliance.remove(UPDATE_DIR)
            return make

        def without_package_cut():
            self.cut("P:80:")
            self.appliance.remove(UPDATE_DIR)

        def later_package(cut):
            def make():
                self.cut("R:0:")
                self.next_boot()
                self.later_package()
                if cut:
                    self.cut("P:30:")
            return make

        self.assertVerdicts([
            ("the next boot after a completed update, its backup left", leftover(False), "leftover-backup", 1),
            ("the same with a later package in the update directory", later_package(False), "leftover-backup", 1),
            ("the same, a run of the later package cut early", later_package(True), "leftover-backup", 1),
            ("the same without the package", leftover(True), "leftover-backup", 1),
            ("new images, a complete backup and no package", without_package_cut, "restore-backup", 1)])

    def test_the_boot_loader_counts(self):
        def damaged():
            with open(os.path.join(self.boot1, "boot", "grub", "stage2"), "r+b") as stage:
                stage.write(b"damaged")

        def unlisted():
            os.unlink(os.path.join(self.boot1, "boot", "grub", "checksum.kelo"))

        self.assertVerdicts([("a boot loader that does not verify", damaged, "contact-support", 1),
                             ("a boot loader without its list", unlisted, "contact-support", 1)])

    def test_a_completed_run_with_a_reboot_pending(self):
        def small_update(reboot):
            def make():
                self.assertEqual(self.updater("-r", "/volume1").returncode, 0)
                if reboot:
                    self.reboot()
            return make

        def group_update():
            self.assertEqual(self.updater("-g").returncode, 0)

        def without_archive():
            self.install_package(no_flash_update=False, without=("hda1.tgz",))
            self.updated()

        def rolled_back_and_rebooted():
            # The staged archive does not read back: the rollback leaves the volume's list.
            self.appliance.inject_fault("/usr/bin/cksum", match="*KeloUpgrade.tar", exit_status=1)
            self.assertEqual(self.updater().returncode, 26)
            self.assertTrue(self.appliance.exists("/volume1/checksum.kelo"))
            self.reboot()

        self.assertVerdicts([
            ("a completed small update", small_update(False), "reboot-pending", 0),
            ("a completed small update after the reboot", small_update(True), "healthy", 0),
            ("a completed group update", group_update, "reboot-pending", 0),
            ("a completed package without a system archive", without_archive, "reboot-pending", 0),
            ("a rollback, then a reboot", rolled_back_and_rebooted, "healthy", 0)])

    # ---- what others can write ---------------------------------------------------------

    def as_nobody(self, script):
        result = self.appliance.sh("setpriv --reuid=nobody --regid=nogroup --clear-groups /bin/sh -c "
                                   + shlex.quote(script))
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_what_others_can_write_is_hostile_input(self):
        secret = "R:0:      secret-of-root"

        def root_secret():
            self.appliance.write("/root/secret", secret + "\n", mode=0o600)

        def linked_progress():
            root_secret()
            self.as_nobody("ln -s /root/secret /tmp/update.progress")

        def planted_record():
            self.as_nobody("printf 'C:-26:      ' > /tmp/update.progress")

        def writable_volume(plant):
            def make():
                root_secret()
                self.appliance.sh("chmod 1777 /volume1")
                self.as_nobody("head -c 4096 /dev/urandom > /volume1/KeloUpgrade.tar; " + plant)
            return make

        escape = "\x1b]0;owned\x07\x1b[2J"

        def escape_bytes():
            self.appliance.write("/var/log/keloupdate.log",
                                 f"2026/12/13 10:00:00\tUpgrade from version {escape} \xff\n".encode("latin-1"))

        cases = [
            ("a link at the progress file to a root-only file", linked_progress, "healthy", "refused"),
            ("a progress record that nobody wrote", planted_record, "healthy", "refused"),
            ("a list entry outside its directory",
             writable_volume("echo '1 5 ../root/secret 5 100' > /volume1/checksum.kelo"), "old-set-verifies",
             "an entry outside its directory"),
            ("a FIFO as the staged list", writable_volume("mkfifo /volume1/checksum.kelo"), "old-set-verifies",
             "its list refused"),
            ("a link to /dev/zero as the staged list", writable_volume("ln -s /dev/zero /volume1/checksum.kelo"),
             "old-set-verifies", "its list refused"),
            ("escape bytes in the update log", escape_bytes, "healthy", "\\x1B]0;owned\\x07"),
        ]
        for name, make, verdict, shown in cases:
            with self.subTest(name):
                self.setUp()
                make()
                answer = self.status()  # JSON that reads as UTF-8
                self.assertEqual(answer["verdict"]["code"], verdict, json.dumps(answer, indent=1))
                self.assertIn(shown, " ".join(f"{item['state']} {item['evidence']}" for item in answer["findings"]))
                text = self.appliance.run([STATUS], timeout=60).stdout
                self.assertNotIn("secret-of-root", text)
                self.assertFalse([c for c in text if ord(c) < 0x20 and c != "\n"], text)

    def test_a_program_named_updater_is_no_update(self):
        # Started by nobody, alive while the tool looks.
        script = ("setpriv --reuid=nobody --regid=nogroup --clear-groups /bin/sh -c "
                  "'cp /bin/sleep /tmp/updater && exec /tmp/updater 60' & sleep 1; "
                  f"{STATUS} --json")
        result = self.appliance.sh(script, timeout=120)
        self.assertEqual(json.loads(result.stdout)["verdict"]["code"], "healthy", result.stdout + result.stderr)

    def test_cut_states_agree_with_the_kill_matrix(self):
        """Every process killed at each stage boundary of a clean run (as the kill matrix
        cuts), and as the companions are moved: the verdict is "contact support" exactly
        when nothing can bring the appliance back, and "staged" only once the completion
        record is written."""
        self.updated()
        points = []
        for record in self.appliance.progress_records():
            letter, value = record.split(":")[:2]
            point = f"{letter}:{value}:"
            # The unpacking's own values depend on timing; its boundaries are C 0 and C 70.
            if point not in points and not (letter == "C" and value not in ("0", "70", "100")):
                points.append(point)
        cuts = [(point, lambda point=point: self.cut(point)) for point in points]
        for name in ("packages", "indexdb.txz"):
            cuts.append((f"moving {name}", lambda name=name: (
                self.appliance.inject_fault("/bin/mv", match=f"*upd@te/{name} *", cut=True), self.updater())))
        for name, make in cuts:
            with self.subTest(cut=name):
                self.setUp()
                make()
                answer = self.status()
                verdict = answer["verdict"]["code"]
                self.assertEqual(verdict != "contact-support", self.recoverable(), verdict)
                self.assertNotEqual(verdict, "running")  # every process of the run was killed
                self.assertEqual(verdict == "staged", name == "R:0:", json.dumps(answer, indent=1))
                if verdict == "restore-backup":
                    self.assertEqual(answer["verdict"]["next_step"], RESTORE_STEP)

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

    def test_a_live_appliance(self):
        """The root partition mounted read-write elsewhere, as on the appliance, and the boot
        partition left at the updater's mount point by a killed run: both are read through
        their mounts, which stay as they were."""
        self.updated()
        cases = [("the root partition mounted read-write", "/dev/sda1", "/mnt/root", "migration-copy", "verifies"),
                 ("the boot images left mounted", "/dev/keloboot2", UPDATER_MOUNT, "boot-images",
                  "verify, new (the update package's)")]
        for name, device, point, code, found in cases:
            with self.subTest(name):
                script = (f"mkdir -p {point} && mount {device} {point} && {STATUS} --json > /tmp/.status; "
                          f"echo $? > /tmp/.status-exit; touch {point}/.written && rm {point}/.written && "
                          f"umount {point}")
                result = self.appliance.sh(script)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.appliance.read("/tmp/.status-exit").strip(), "0")
                answer = json.loads(self.appliance.read("/tmp/.status"))
                findings = {item["code"]: item["state"] for item in answer["findings"]}
                self.assertEqual(findings[code], found)
                self.assertEqual(answer["verdict"]["code"], "staged")
        # Mounted read-write where the tool cannot see it: busy, not a failed verification.
        script = ("mkdir -p /mnt/elsewhere && (unshare --mount --propagation private /bin/sh -c "
                  "'mount /dev/keloboot2 /mnt/elsewhere && touch /tmp/.held && sleep 30' &) && "
                  f"while [ ! -e /tmp/.held ]; do sleep 0.05; done; {STATUS} --json")
        answer = json.loads(self.appliance.sh(script).stdout)
        findings = {item["code"]: item["state"] for item in answer["findings"]}
        self.assertEqual((answer["verdict"]["code"], findings["boot-images"]), ("busy", "busy"))

    def test_the_root_partition_is_left_to_a_running_updater(self):
        # The updater mounts the root partition read-write without the boot lock; a mount of
        # the tool's could turn that mount read-only.
        self.appliance.sh("true")
        events = len(self.appliance.file_events())
        script = (f"cp /bin/sleep /tmp/updater && (/tmp/updater 60 &) && sleep 0.5 && {STATUS} --json")
        answer = json.loads(self.appliance.sh(script).stdout)
        self.assertEqual(answer["verdict"]["code"], "running")
        mounts = [event for event in self.appliance.file_events()[events:] if event.startswith("mount /dev/sda1 ")]
        self.assertEqual(mounts, [])

    def test_usage(self):
        for args, status in ((["--help"], 0), (["--frobnicate"], 2), (["--volume", "relative"], 2), (["--volume"], 2),
                             (["--volume", "/volume1/upd@te"], 3), (["--volume", "/nonexistent"], 3)):
            with self.subTest(args=args):
                result = self.appliance.run([STATUS, *args])
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                if status == 3:
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)

    def test_cannot_inspect(self):
        # A chroot whose root is no mount point: the tool's mounts could not be kept private.
        jail = ("mkdir -p /mnt/jail && cd /mnt/jail && "
                "for d in usr etc etc.defaults dev proc tmp var run volume1 root; do "
                "mkdir -p $d && mount --rbind /$d $d || exit 9; done && "
                "for l in bin sbin lib lib32 lib64 libx32; do [ -L /$l ] && ln -sfn $(readlink /$l) $l; done; "
                f"LD_PRELOAD= chroot /mnt/jail {STATUS}")
        cases = [("/dev/keloboot2 missing", f"rm /dev/keloboot2 && {STATUS}", None),
                 ("the boot lock's count missing", STATUS, lambda: self.appliance.remove_kernel_file("kelo_install_flag")),
                 ("no private mount namespace", jail, None)]
        for name, script, make in cases:
            with self.subTest(name):
                self.setUp()
                self.appliance.sh("true")
                if make:
                    make()
                result = self.appliance.sh(script)
                self.assertEqual(result.returncode, 3, result.stdout + result.stderr)
                self.assertRegex(result.stderr, r"^kelo-update-status: cannot inspect: [^\n]*\n$")

    def test_a_signal_while_the_lock_is_held(self):
        # A slow checksum program keeps the tool at its reading under the boot lock.
        cksum = self.appliance.host_path("/usr/bin/cksum")
        os.rename(cksum, cksum + ".appliance")
        self.appliance.install_program("/usr/bin/cksum", '#!/bin/sh\nsleep 1\nexec /usr/bin/cksum.appliance "$@"\n')
        for signal in ("INT", "TERM", "HUP"):
            with self.subTest(signal=signal):
                # A shell starts a program in the background with SIGINT ignored: put it back.
                script = ("python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                          f"os.execv(sys.argv[1], sys.argv[1:])' {STATUS} > /dev/null & pid=$!; "
                          "while [ \"$(/.kelosim/bin/kelosim_tool sem-value 0x97472015)\" != 0 ]; do sleep 0.05; done; "
                          f"kill -{signal} $pid; wait $pid; echo $?")
                result = self.appliance.sh(script, timeout=120)
                self.assertIn(result.stdout.strip(), ("130", "143", "129"), result.stderr)
                self.assertBootLockReleased()


if __name__ == "__main__":
    unittest.main()

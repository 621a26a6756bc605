"""The appliance simulator's own facilities, shown with small programs run inside it."""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.environ.get("KELOSIM_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "sim")))

from appliance import Appliance  # noqa: E402


def loops_of(appliance_base):
    listing = subprocess.run(["losetup", "-a"], capture_output=True, text=True).stdout
    return [line for line in listing.splitlines() if appliance_base in line]


class SimulatorTestCase(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the appliance simulator needs root")
        self.appliance = Appliance()
        self.addCleanup(self.appliance.close)

    def sh(self, script, **options):
        result = self.appliance.sh(script, **options)
        return result.returncode, result.stdout


class Devices(SimulatorTestCase):
    def test_boot_partitions_are_real_ext2_devices(self):
        boot1, boot2 = self.appliance.add_boot_partitions()
        with open(os.path.join(boot2, "zImage"), "w") as image:
            image.write("old kernel")
        status, out = self.sh("mkdir -p /tmp/bootmnt && mount -t ext2 /dev/keloboot2 /tmp/bootmnt && "
                              "cat /tmp/bootmnt/zImage && echo new > /tmp/bootmnt/rd.gz && umount /tmp/bootmnt")
        self.assertEqual((status, out), (0, "old kernel"))
        # After the run the staging directory mirrors the partition.
        self.assertEqual(open(os.path.join(boot2, "rd.gz")).read(), "new\n")
        self.assertEqual(os.listdir(boot1), [])

    def test_vfat_fails_and_an_unformatted_partition_mounts_as_nothing(self):
        self.appliance.add_boot_partitions(formatted=(False, True))
        status, _ = self.sh("mkdir -p /tmp/bootmnt; mount -t ext2 /dev/keloboot1 /tmp/bootmnt || "
                            "mount -t vfat /dev/keloboot1 /tmp/bootmnt")
        self.assertNotEqual(status, 0)

    def test_volumes_are_size_limited_and_listed(self):
        self.appliance.add_volume("/volume1", size_mib=32)
        self.appliance.add_volume("/volumeUSB1/usbshare", size_mib=16, location="loc-usb", read_only=True)
        self.appliance.add_volume("/volume2", size_mib=16, crashed=True)
        self.assertEqual(self.appliance.read("/run/kelostorage/volumetab").splitlines(), [
            "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal",
            "/dev/vg2/volume_2 /volumeUSB1/usbshare normal none loc-usb cnr-internal",
            "/dev/vg3/volume_3 /volume2 crashed none loc-internal cnr-internal",
        ])
        status, out = self.sh("grep volume /proc/mounts; touch /volumeUSB1/usbshare/x 2>/dev/null && echo writable")
        self.assertEqual(status, 1, out)
        mounts = [line.split()[:4] for line in out.splitlines()]
        self.assertEqual([m[:3] for m in mounts], [["/dev/vg1/volume_1", "/volume1", "ext4"],
                                                   ["/dev/vg2/volume_2", "/volumeUSB1/usbshare", "ext4"],
                                                   ["/dev/vg3/volume_3", "/volume2", "ext4"]])
        self.assertTrue(mounts[1][3].startswith("ro"))
        self.appliance.fill_volume("/volume1", 100)
        status, out = self.sh("stat -f -c '%a %S' /volume1; head -c 200000 /dev/zero > /volume1/big")
        self.assertEqual(out.split(), ["100", "1024"])
        self.assertNotEqual(status, 0)

    def test_a_grafted_tree_on_a_volume_that_is_not_mirrored(self):
        package = tempfile.mkdtemp(prefix="graft.")
        self.addCleanup(shutil.rmtree, package, True)
        os.makedirs(os.path.join(package, "sub"))
        for name, data in (("big", b"x" * (1 << 20)), ("sub/small", b"small\n"), ("same", b"same\n")):
            with open(os.path.join(package, name), "wb") as out:
                out.write(data)
        volume = self.appliance.add_volume("/volume1", size_mib=32, mirror=False)
        self.appliance.graft_tree(package, "/volume1/pkg")
        before = self.appliance.device_files("/volume1")
        self.assertEqual(sorted(before), ["pkg/big", "pkg/same", "pkg/sub/small"])
        status, out = self.sh("cat /volume1/pkg/sub/small; echo changed > /volume1/pkg/sub/small; "
                              "cat /volume1/pkg/same > /tmp/same; cat /tmp/same > /volume1/pkg/same; "
                              "mv /volume1/pkg/big /volume1/moved")
        self.assertEqual((status, out), (0, "small\n"))
        # Nothing was copied back to the host, and the package went to the image alone.
        self.assertEqual(os.listdir(os.path.join(volume, "pkg")), [])
        after = self.appliance.device_files("/volume1", before)
        self.assertEqual(sorted(after), ["moved", "pkg/same", "pkg/sub/small"])
        self.assertNotEqual(after["pkg/sub/small"][4], before["pkg/sub/small"][4])
        # Rewritten with the same bytes: new times, the same digest.
        self.assertNotEqual(after["pkg/same"][:4], before["pkg/same"][:4])
        self.assertEqual(after["pkg/same"][4], before["pkg/same"][4])
        self.assertEqual(after["moved"][0], before["pkg/big"][0])  # the same inode, moved

    def test_the_default_volume_leaves_room_to_unpack_any_size_of_archive(self):
        # The updater unpacks only with the unpacked sizes and 10 MiB free beside the package;
        # the file system's own blocks grow with the volume and once tipped a large one to the move.
        from update import volume_mib
        for extract_mib in (100, 3072, 8192):
            with self.subTest(extract_mib=extract_mib):
                package = tempfile.mkdtemp(prefix="volume-size.")
                self.addCleanup(shutil.rmtree, package, True)
                with open(os.path.join(package, "VERSION"), "w") as version:
                    version.write(f'extractsize="{extract_mib << 10}"\npackageextractsize="2048"\n')
                with open(os.path.join(package, "hda1.tgz"), "wb") as archive:
                    archive.write(os.urandom(1 << 20) * (extract_mib >> 4))
                with Appliance() as appliance:
                    appliance.add_volume("/volume1", size_mib=volume_mib(package), mirror=False)
                    appliance.graft_tree(package, "/volume1/upd@te")
                    result = appliance.sh("stat -f -c '%a %S' /volume1")
                free_kib = int(result.stdout.split()[0]) * int(result.stdout.split()[1]) >> 10
                self.assertGreaterEqual(free_kib, (extract_mib << 10) + 2048 + 10240)

    def test_root_partition_on_raid(self):
        root = self.appliance.add_root_partition(raid=True, size_mib=24)
        os.makedirs(os.path.join(root, ".kelo"))
        status, out = self.sh("mkdir /tmpRoot && mount /dev/md0 /tmpRoot && ls -a /tmpRoot && "
                              "blockdev --getsize64 /dev/md0")
        self.assertEqual(status, 0, out)
        self.assertIn(".kelo", out.split())
        self.assertEqual(out.split()[-1], str(24 << 20))
        self.assertEqual(self.appliance.mounts_left(), ["/tmpRoot"])


class KernelFiles(SimulatorTestCase):
    def test_install_flag_counts_every_write(self):
        status, _ = self.sh("for v in 1 1 0 1 0 0; do printf $v > /proc/sys/kernel/kelo_install_flag; done")
        self.assertEqual(status, 0)
        self.assertEqual(self.appliance.install_flag_counts(), (3, 3))
        self.sh("printf 1 > /proc/sys/kernel/kelo_install_flag")
        self.assertEqual(self.appliance.install_flag_counts(), (4, 3))

    def test_appliance_kernel_files(self):
        self.appliance.set_kernel_file("kelo_hw_version", "KB1-j")
        _, out = self.sh("cat /proc/sys/kernel/kelo_hw_version; echo; ls /proc/sys/kernel")
        self.assertEqual(out.split()[0], "KB1-j")
        self.assertIn("kelo_serial", out.split())


class Observation(SimulatorTestCase):
    def test_syslog_keeps_priorities(self):
        self.sh("logger -p user.err 'an error line'; logger -p user.info 'an info line'")
        lines = [(line.priority, line.text) for line in self.appliance.syslog_lines()]
        self.assertEqual(lines, [(3, "an error line"), (6, "an info line")])

    def test_every_progress_record_in_order(self):
        writer = ("import fcntl, os\n"
                  "for record in ('A:10:      ', 'P:100:      ', 'A:5:      '):\n"
                  "    fd = os.open('/tmp/update.progress', os.O_WRONLY | os.O_CREAT)\n"
                  "    fcntl.flock(fd, fcntl.LOCK_EX); os.write(fd, record.encode())\n"
                  "    fcntl.flock(fd, fcntl.LOCK_UN); os.close(fd)\n")
        status, _ = self.sh(f"/usr/bin/python3 -c \"{writer}\"")
        self.assertEqual(status, 0)
        self.assertEqual(self.appliance.progress_records(), ["A:10:      ", "P:100:      ", "A:5:        "])

    def test_boot_lock_semaphore(self):
        self.sh("true")
        self.assertIsNone(self.appliance.semaphore_value())
        self.sh(self.appliance.hold_boot_lock_script())
        self.assertEqual(self.appliance.semaphore_value(), 0)
        # The holder ends with the run; the kernel undoes its hold.
        self.sh(self.appliance.hold_boot_lock_script() + "; touch /tmp/.release-boot-lock; wait")
        self.assertEqual(self.appliance.semaphore_value(), 1)

    def test_sleep_can_be_shortened_from_outside(self):
        status, out = self.sh("start=$(date +%s%N); /usr/bin/python3 -c 'import ctypes; "
                              "ctypes.CDLL(None).sleep(5)'; echo $(( ($(date +%s%N) - start) / 1000000 ))",
                              sleep_scale=0.01)
        self.assertEqual(status, 0)
        self.assertLess(int(out), 2000)


class StandinsAndFaults(SimulatorTestCase):
    def test_standins(self):
        self.appliance.set_installed_package("SynoHA")
        script = ("cksum -o 3 /etc.defaults/VERSION; sfdisk -l -uS -N3 /dev/sda; "
                  "/usr/kelo/bin/kelopkg version SynoHA; echo $?; /usr/kelo/bin/kelopkg version Other; echo $?; "
                  "/usr/kelo/keloha/sbin/keloha --status; /usr/bin/rsync --port=874 a b; echo $?")
        status, out = self.sh(script)
        lines = out.splitlines()
        self.assertRegex(lines[0], r"^\d+ \d+ /etc.defaults/VERSION$")
        self.assertEqual(lines[1], "/dev/sda3 9437184 3907015007 3897577824 fd Linux raid autodetect")
        self.assertEqual(lines[2:], ["1.0", "0", "1", "healthy", "0"])
        self.assertEqual(self.appliance.calls("/usr/bin/rsync"), ["--port=874 a b"])
        self.appliance.set_standin_result("/bin/crm_node", 3)
        status, _ = self.sh("/bin/crm_node --node=x")
        self.assertEqual(status, 3)

    def test_faults_by_call_number_arguments_and_signal(self):
        self.appliance.inject_fault("/bin/cp", call=2, exit_status=1)
        self.appliance.inject_fault("/usr/bin/xz", match="*-cd*", signal_name="KILL")
        status, out = self.sh("echo a > /tmp/a; for t in b c d; do /bin/cp /tmp/a /tmp/$t; echo $?; done; "
                              "xz -cd /tmp/nothing; echo $?; xz --version >/dev/null; echo $?")
        self.assertEqual(out.split(), ["0", "1", "0", "137", "0"])
        self.assertEqual(self.appliance.calls("/bin/cp")[1], "/tmp/a /tmp/c")

    def test_fault_on_the_nth_matching_call(self):
        self.appliance.inject_fault("/bin/mkdir", match="-p /tmp/x*", nth_match=2, exit_status=7)
        status, out = self.sh("for d in /tmp/y /tmp/x1 /tmp/z /tmp/x2 /tmp/x3; do mkdir -p $d; echo $?; done")
        self.assertEqual(out.split(), ["0", "0", "0", "7", "0"])

    def test_unreadable_file(self):
        self.appliance.write("/etc/secret", "x")
        self.appliance.make_unreadable("/etc/secret")
        status, _ = self.sh("cat /etc/secret")
        self.assertNotEqual(status, 0)


class Isolation(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the appliance simulator needs root")

    def test_two_appliances_in_parallel_do_not_see_each_other(self):
        results = {}

        def run(name):
            with Appliance() as appliance:
                appliance.add_boot_partitions()
                script = (f"echo {name} > /tmp/who; {appliance.hold_boot_lock_script()}; sleep 0.3; "
                          "cat /tmp/who; /.kelosim/bin/kelosim_tool sem-value 0x97472015")
                results[name] = appliance.sh(script).stdout.split()

        threads = [threading.Thread(target=run, args=(name,)) for name in ("one", "two")]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(results, {"one": ["one", "0"], "two": ["two", "0"]})

    def test_teardown_after_a_failing_test(self):
        # A duration no other process on the machine will have.
        sleeper = f"sleep 30.{random.randrange(10 ** 8):08d}"
        with self.assertRaises(RuntimeError):
            with Appliance() as appliance:
                appliance.add_boot_partitions()
                appliance.add_volume()
                appliance.sh(f"{sleeper} & echo started")
                base = appliance.base
                self.assertEqual(len(loops_of(base)), 3)
                raise RuntimeError("the test failed")
        self.assertEqual(loops_of(base), [])
        self.assertFalse(os.path.exists(base))
        # The background process ended with its run.
        self.assertNotIn(sleeper, subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout)


class InterruptedTests(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the appliance simulator needs root")

    def test_a_killed_test_process_leaves_nothing_the_next_appliance_keeps(self):
        sim_dir = os.environ.get("KELOSIM_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "sim"))
        script = ("import os, sys; sys.path.insert(0, sys.argv[1]); from appliance import Appliance; "
                  "a = Appliance(); a.add_boot_partitions(); a.sh('true'); print(a.base, flush=True); "
                  "os.kill(os.getpid(), 9)")
        killed = subprocess.run([sys.executable, "-c", script, sim_dir], capture_output=True, text=True)
        base = killed.stdout.strip()
        self.assertTrue(base)
        self.assertEqual(len(loops_of(base)), 2)
        with Appliance():
            self.assertEqual(loops_of(base), [])
        self.assertFalse(os.path.exists(base))


if __name__ == "__main__":
    unittest.main()

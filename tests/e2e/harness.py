"""Shared set-up of the end-to-end tests: the real updater in a simulated appliance."""

import hashlib
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.environ.get("KELOSIM_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "sim")))

from appliance import Appliance  # noqa: E402

UPDATE_DIR = "/volume1/upd@te"
UPDATER = UPDATE_DIR + "/updater"
# What the next boot installs and removes from the volume.
NEXT_BOOT_REMOVES = ("KeloUpgrade.tar", "KeloUpgrade.tar.gz", "checksum.kelo", "KeloUpgradePackages",
                     "KeloUpgradeIndexdb.txz", "KeloUpgradeKelohdpackImg.txz")


def updater_binary():
    path = os.environ.get("UPDATER_BIN")
    if not path or not os.path.exists(path):
        raise unittest.SkipTest("UPDATER_BIN does not name the built updater")
    return path


class ApplianceTestCase(unittest.TestCase):
    """Each test gets a fresh appliance with the updater in its update directory."""

    installer = False
    block_log = False  # the disks served through the simulator's block log

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the appliance simulator needs root")
        self.appliance = Appliance(installer=self.installer, block_log=self.block_log)
        self.addCleanup(self.appliance.close)
        target = self.appliance.host_path(UPDATER)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(updater_binary(), target)

    def updater(self, *args, timeout=120):
        return self.appliance.run([UPDATER, *args], timeout=timeout)

    def progress(self):
        return self.appliance.read("/tmp/update.progress", default="")

    def syslog_with(self, text):
        return [line for line in self.appliance.syslog_lines() if text in line.text]

    def assertLogged(self, text, priority=3):
        lines = self.syslog_with(text)
        self.assertTrue(lines, f"no system-log line with {text!r} in {self.appliance.syslog_texts()}")
        self.assertEqual(lines[0].priority, priority, lines[0].text)
        return lines[0]


class SamplePackageTestCase(unittest.TestCase):
    """kelosim's own runs on one sample update package, built once for the class in a work
    directory of its own (cls.work, cls.package)."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the simulator needs root")
        import samplepkg  # found through KELOSIM_DIR, as kelosim is
        cls.work = tempfile.mkdtemp(prefix=f"{cls.__name__}.")
        inputs = samplepkg.make_inputs(os.path.join(cls.work, "inputs"))
        cls.package = os.path.join(cls.work, "upd@te")
        result = samplepkg.build_package(updatepkg_tool(), updater_binary(), cls.package, inputs)
        assert result.returncode == 0, result.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)


def built_tool(variable):
    """The built program that the environment variable names; the test is skipped without it."""
    path = os.environ.get(variable)
    if not path or not os.path.exists(path):
        raise unittest.SkipTest(f"{variable} does not name the built tool")
    return path


def updatepkg_tool():
    path = os.environ.get("KELO_UPDATEPKG")
    if not path or not os.path.exists(path):
        raise unittest.SkipTest("KELO_UPDATEPKG does not name the built package tool")
    return path


def zlib_cksum():
    """A checksum program whose "-o 3" prints zlib's CRC-32, as some appliances' cksum does."""
    import appliance_common  # found through KELOSIM_DIR, as kelosim is
    return os.path.join(appliance_common.SIM_DIR, "standins", "zlib_cksum")


class FullUpdateTestCase(ApplianceTestCase):
    """An installed 6.2-7321 appliance with /volume1 on its own device and a sample
    update package (6.2-7400) in /volume1/upd@te."""

    volume_mib = 96
    # Which CRC the appliance's "cksum -o 3" prints; packages are built to match.
    checksum_algorithm = "posix"

    def setUp(self):
        super().setUp()
        import samplepkg  # found through KELOSIM_DIR, as kelosim is
        self.samplepkg = samplepkg
        self.cksum_program = zlib_cksum() if self.checksum_algorithm == "zlib" else None
        self.appliance.set_checksum_algorithm(self.checksum_algorithm)
        self.volume = self.appliance.add_volume("/volume1", size_mib=self.volume_mib)
        self.work = tempfile.mkdtemp(prefix="full-update-test.")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.inputs = samplepkg.make_inputs(os.path.join(self.work, "inputs"))

    def install_package(self, version=None, no_flash_update=True, without=(), **files):
        """Builds the package with kelo-updatepkg into /volume1/upd@te (replacing it), from
        the sample inputs with FILES instead and WITHOUT left out."""
        inputs = {key: path for key, path in self.inputs.items() if key not in without}
        inputs.update(files)
        out = os.path.join(self.work, "package")
        shutil.rmtree(out, ignore_errors=True)
        result = self.samplepkg.build_package(updatepkg_tool(), updater_binary(), out, inputs, version, no_flash_update,
                                              self.cksum_program)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.appliance.put_tree(out, UPDATE_DIR)

    def write_package_version(self, **changes):
        """Rewrites the package's VERSION with keys changed (None drops a key)."""
        version = self.package_version()
        version.update(changes)
        self.appliance.write(UPDATE_DIR + "/VERSION",
                             "".join(f'{key}="{value}"\n' for key, value in version.items() if value is not None))

    def package_version(self):
        with open(self.appliance.host_path(UPDATE_DIR + "/VERSION")) as version:
            return dict(line.strip().replace('"', "").split("=", 1) for line in version if "=" in line)

    def progress_values(self):
        """Every progress record as (letter, value), in order."""
        values = []
        for record in self.appliance.progress_records():
            letter, value = record.split(":")[:2]
            values.append((letter, int(value)))
        return values

    def message(self):
        return self.appliance.read("/tmp/update.message", default="")

    def volume_files(self):
        return sorted(os.listdir(self.volume))

    def assertStagedChecksumLine(self, name):
        """The staged list is one line: what the appliance's checksum program prints for the
        staged archive, and a sample that matches the archive's bytes."""
        with open(os.path.join(self.volume, "checksum.kelo")) as listing:
            lines = listing.read().splitlines()
        self.assertEqual(len(lines), 1)
        fields = lines[0].split(" ")
        checked = self.appliance.sh(f"cd /volume1 && /usr/bin/cksum -o 3 {name}").stdout.split()
        self.assertEqual(fields[:3], checked)
        size, position, total = int(fields[1]), int(fields[3]), int(fields[4])
        with open(os.path.join(self.volume, name), "rb") as staged:
            staged.seek(position - size)
            self.assertEqual(sum(staged.read(4)), total)

    def assertRefused(self, result, code, letter="A"):
        self.assertEqual(result.returncode, code, self.appliance.syslog_texts())
        self.assertEqual(self.progress_values()[-1], (letter, -code))
        self.assertEqual(self.appliance.update_log_lines()[-1].split("\t")[1],
                         f"Failed to accomplish the update! (errno = {code})")


class FlashTestCase(FullUpdateTestCase):
    """The installed release also on the boot partitions and the root partition; the
    package updates the boot media."""

    def setUp(self):
        super().setUp()
        from release import install_release
        self.boot1, self.boot2 = install_release(self.appliance, algorithm=self.checksum_algorithm)
        self.old_images = self.boot_files(2)
        self.old_loader = self.boot_files(1)

    def release_without_grub_cksum(self):
        """Makes the installed release one older than grub_cksum.kelo: the image and its list line go."""
        os.unlink(os.path.join(self.boot2, "grub_cksum.kelo"))
        listing = os.path.join(self.boot2, "checksum.kelo")
        with open(listing) as old:
            lines = [line for line in old if " grub_cksum.kelo " not in line]
        with open(listing, "w") as out:
            out.writelines(lines)

    def boot_files(self, number):
        """{path on the partition: bytes} of a boot partition as the last run left it."""
        top = self.boot1 if number == 1 else self.boot2
        files = {}
        for directory, _, names in os.walk(top):
            for name in names:
                path = os.path.join(directory, name)
                with open(path, "rb") as source:
                    files[os.path.relpath(path, top)] = source.read()
        return files

    def package_file(self, name):
        with open(self.appliance.host_path(f"{UPDATE_DIR}/{name}"), "rb") as source:
            return source.read()

    def updater(self, *args, timeout=300):
        # The 5-second pause before each verification passes in 50 ms.
        return self.appliance.run([UPDATER, *args], timeout=timeout, sleep_scale=0.01)

    def install_tool(self, guest, variable):
        """Puts the built program that VARIABLE names into the appliance at GUEST."""
        with open(built_tool(variable), "rb") as tool:
            self.appliance.install_program(guest, tool.read())

    def migration_copy(self):
        """{name: SHA-256} of the root partition's ".kelo/patch" as the last run left it (digests:
        a failed comparison of whole images would take minutes to print)."""
        top = os.path.join(self.appliance.root_partition_dir(), ".kelo", "patch")
        copy = {}
        for name in os.listdir(top):
            with open(os.path.join(top, name), "rb") as source:
                copy[name] = hashlib.sha256(source.read()).hexdigest()
        return copy

    def check_migration_copy(self):
        """The exit status of the updater's own check of the migration copy (-a)."""
        return self.appliance.sh(f"mkdir -p /mnt/root && mount /dev/sda1 /mnt/root && {UPDATE_DIR}/updater -a "
                                 "/mnt/root; status=$?; umount /mnt/root; exit $status").returncode

    def reboot(self):
        """What a reboot leaves of a run: /tmp is empty again."""
        self.appliance.remove("/tmp/update.progress")

    def next_boot(self):
        """The next boot installs what was staged: the package's release runs, the staged
        files are gone from the volume, /tmp is empty again."""
        self.appliance.set_system_version(**{key: self.samplepkg.SAMPLE_VERSION[key]
                                             for key in ("majorversion", "minorversion", "buildnumber")})
        for name in NEXT_BOOT_REMOVES:
            self.appliance.remove("/volume1/" + name)
        self.reboot()

    def later_package(self):
        """A later package (build 7401) with boot images of its own."""
        image = os.path.join(self.work, "zImage.7401")
        with open(image, "wb") as out:
            out.write(os.urandom(96 * 1024))
        self.install_package({"buildnumber": "7401"}, no_flash_update=False, zImage=image)

    def assertImagesRestored(self):
        self.assertEqual(self.boot_files(2), self.old_images)

    def assertBootLockReleased(self):
        self.assertEqual(self.appliance.semaphore_value(), 1)
        raised, lowered = self.appliance.install_flag_counts()
        self.assertEqual(raised, lowered)
        self.assertEqual(self.appliance.mounts_left(), [])

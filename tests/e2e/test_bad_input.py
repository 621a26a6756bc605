"""Malformed input of every kind, fed to the real updater: each ends with its code and
its line, and nothing crashes, hangs, or is left mounted or locked."""

import unittest

from harness import UPDATE_DIR, UPDATER, FlashTestCase, FullUpdateTestCase

TRIED = []  # (input, held)
GOOD_UPDATE = {"unique": "kelo_x86_kb1", "productversion": "6.2", "majorversion": "6", "minorversion": "2",
               "buildphase": "GM", "buildnumber": "7400"}
LDAP = "/usr/kelo/etc/keloservice.d/ldap-server.cfg"


def tearDownModule():
    held = sum(1 for _, ok in TRIED if ok)
    print(f"\n{len(TRIED)} bad inputs tried, {held} held")


class BadInputCase:
    """Runs a table of rows (name, prepare, arguments, allowed statuses, line) in one appliance."""

    def run_table(self, rows, runner=None):
        for name, prepare, args, statuses, line in rows:
            with self.subTest(name):
                ok = False
                try:
                    self.appliance.syslog.lines.clear()
                    prepare()
                    result = (runner or self.updater)(*args)
                    self.assertIn(result.returncode, statuses, self.appliance.syslog_texts()[-6:])
                    if line:
                        self.assertLogged(line)
                    self.assertEqual(self.appliance.mounts_left(), [])
                    self.assertIn(self.appliance.semaphore_value(), (None, 1))
                    self.assertNotIn("runtime error", result.stderr)
                    ok = True
                finally:
                    TRIED.append((f"{type(self).__name__}: {name}", ok))


class VersionFiles(BadInputCase, FullUpdateTestCase):
    def setUp(self):
        super().setUp()
        self.install_package()
        self.sizes = {key: value for key, value in self.package_version().items() if key.endswith("extractsize")}

    def version(self, text):
        return lambda: self.appliance.write(UPDATE_DIR + "/VERSION", text)

    def keys(self, **changes):
        values = dict(GOOD_UPDATE, **self.sizes, **changes)
        return "".join(f'{key}="{value}"\n' for key, value in values.items() if value is not None)

    def test_update_version(self):
        self.run_table([
            ("missing major version", self.version(self.keys(majorversion=None)), [], {7},
             "Fail to read new major version"),
            ("empty build number", self.version(self.keys(buildnumber="")), [], {7}, "bad buildnumber or version"),
            ("300-character value", self.version(self.keys(majorversion="6" * 300)), [], {7},
             "Fail to read new major version"),
            ("300-character unique", self.version(self.keys(unique="u" * 300)), [], {9}, None),
            ("binary bytes", self.version("\x00\xff\x01garbage\n\x7f=\x80\n"), [], {9}, None),
            ("no line end", self.version(self.keys().rstrip("\n")), [], {0}, None),
            ("1 MiB line first", self.version("x" * (1 << 20) + "\n" + self.keys()), [], {0}, None),
            ("build number 0", self.version(self.keys(buildnumber="0")), [], {7}, "bad buildnumber or version"),
            ("a directory", lambda: (self.appliance.remove(UPDATE_DIR + "/VERSION"),
                                     self.appliance.mkdir(UPDATE_DIR + "/VERSION")), [], {7}, "the file ["),
        ])

    def test_installed_version(self):
        def system(text):
            return lambda: self.appliance.write("/etc.defaults/VERSION", text)
        self.run_table([
            ("missing build number", system('majorversion="6"\nminorversion="2"\nbuildphase="GM"\n'), [], {6},
             "fail to read buildnumber in"),
            ("binary bytes", system("\x00\x01\x02\n=\n=="), [], {6}, None),
            ("a directory", lambda: (self.appliance.remove("/etc.defaults/VERSION"),
                                     self.appliance.mkdir("/etc.defaults/VERSION")), [], {6}, None),
            ("factory configuration without unique", lambda: self.appliance.write(
                "/etc.defaults/keloinfo.conf", 'os_name="KOS"\n'), [], {8}, "fail to read company in"),
        ])


class ChecksumLists(BadInputCase, FlashTestCase):
    def test_package_lists(self):
        def listing(text):
            def prepare():
                self.install_package(no_flash_update=False)
                self.appliance.write(UPDATE_DIR + "/checksum.kelo", text)
            return prepare
        # No line for an image: the installation stops (16) and the old images go back.
        self.run_table([
            ("binary bytes", listing("\x00\xff\xfe\n" * 10), [], {16}, "Fail to get checksum."),
            ("1 MiB line", listing("1 " * (1 << 19) + "\n"), [], {16}, "Fail to get checksum."),
            ("empty", listing(""), [], {16}, "Fail to get checksum."),
        ])
        self.assertImagesRestored()
        # Lines for every image that do not verify: five tries, then the old images go back (21).
        self.run_table([
            ("fields cut at their widths", listing("".join(
                "9" * 40 + " " + "9" * 40 + f" {name} 1 2\n" for name in ("zImage", "rd.gz", "grub_cksum.kelo"))),
             [], {21}, "failed to verify images, retry 4"),
        ])
        self.assertImagesRestored()


class PreCheckInputs(BadInputCase, FullUpdateTestCase):
    def setUp(self):
        super().setUp()
        self.install_package()

    def test_volume_tables_strings_and_service_files(self):
        def write(path, text):
            return lambda: self.appliance.write(path, text)
        self.appliance.make_cluster_node()
        self.run_table([
            ("volume table of binary bytes", write("/run/kelostorage/volumetab", "\x00\xff\n" * 100), ["-p"], {0}, None),
            ("volume table with 10,000 columns", write("/run/kelostorage/volumetab", "a " * 10000 + "\n"), ["-p"],
             {0}, None),
            ("volume table with a 1 MiB line", write("/run/kelostorage/volumetab", "/" * (1 << 20)), ["-p"], {0},
             None),
            ("truncated service JSON", write(LDAP, '{"auto_start": "ye'), ["-p"], {0}, None),
            ("deeply nested service JSON", write(LDAP, "[" * 100000 + "]" * 100000), ["-p"], {0}, None),
            ("service JSON of the wrong types", write(LDAP, '{"auto_start": 5, "init_job_map": "x"}'), ["-p"],
             {0}, None),
            ("strings of binary bytes", write(UPDATE_DIR + "/texts/enu/strings", "\x00\xff%s%n\n" * 50), ["-p"],
             {0}, None),
            ("strings with a 1 MiB text", lambda: (
                self.appliance.set_system_version(buildnumber=7000),
                self.appliance.write(UPDATE_DIR + "/texts/enu/strings", 'not_enough_version="' + "%" * (1 << 20) + '"\n')),
             ["-p"], {62}, "Version not enough"),
        ])


class KernelFiles(BadInputCase, FlashTestCase):
    def test_identity_files_of_the_vault(self):
        self.appliance.set_system_version(buildnumber=23722)
        self.appliance.write_on_device("/dev/keloboot2", "Sone.9", b"\x00" * 512, mode=0o400)

        def kernel(name, value):
            return lambda: self.appliance.set_kernel_file(name, value)
        self.run_table([
            ("serial of binary bytes", kernel("kelo_serial", "\x00\xff" * 100), ["-k", "pre"], {0},
             "UpdateKeloPKIVaultKey fail (load)"),
            ("negative interface count", kernel("kelo_internal_netif_num", "-1"), ["-k", "pre"], {0},
             "fail to get legacy key"),
            ("huge interface count", kernel("kelo_internal_netif_num", "99999999999999999999"), ["-k", "pre"], {0},
             "fail to get legacy key"),
            ("addresses of binary bytes", kernel("kelo_mac_addresses", "\xff" * 4096), ["-k", "pre"], {0},
             "fail to get legacy key"),
            ("hardware version of 10,000 characters", kernel("kelo_hw_version", "K" * 10000), ["-k", "post"], {0},
             None),
        ])


class LongArguments(BadInputCase, FullUpdateTestCase):
    def setUp(self):
        super().setUp()
        self.install_package()

    def test_arguments_of_ten_thousand_characters(self):
        long = "x" * 10000
        nothing = lambda: None  # noqa: E731
        self.run_table([
            ("-k", nothing, ["-k", long], {255}, "invalid option for -k [pre/post]"),
            ("-l then a bad -k", nothing, ["-l", long, "-k", "x"], {255}, "invalid option for -k [pre/post]"),
            ("-d on an installed system", nothing, ["-d", long], {255}, "Bad parameters: is network install: 0"),
            ("-a", nothing, ["-a", long], {255}, "fail to verify recover patch at"),
            ("-v: a volume that is not there", nothing, ["-v", "/" + long], {26}, "Fail to move/extract hda1"),
            ("-r: a volume that is not there", nothing, ["-r", "/" + long], {0}, None),
            ("-f", nothing, ["-f", long], {3}, "fail to chdir"),
        ], runner=lambda *args: self.appliance.run([UPDATER, *args], timeout=120))


if __name__ == "__main__":
    unittest.main()

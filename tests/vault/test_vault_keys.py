"""The updater's vault key derivation against Python's BLAKE2b, over fixed inputs,
so that a byte-order or framing slip in any digest shows."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import vault_keys

SERIAL = b"1780PDN123456\n"
COUNT = b"2\n"
ADDRESSES = b"001132aabb01\n001132aabb02\n"
CPUINFO = (b"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU\n"
           b"cpu MHz\t\t: 2199.998\nflags\t\t: fpu vme\nbogomips\t: 4399.99\n\n"
           b"processor\t: 1\ncpu MHz\t\t: 2200.101\nbogomips\t: 4399.99\n")
BRAND = b"  Test(R) CPU @ 2.20GHz".ljust(48, b"\0")


def tool():
    path = os.environ.get("VAULT_TOOL")
    if not path or not os.path.exists(path):
        raise unittest.SkipTest("VAULT_TOOL does not name the built vault_tool")
    return path


class Derivation(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vault-keys.")
        self.addCleanup(shutil.rmtree, self.dir)

    def files(self, serial=SERIAL, count=COUNT, addresses=ADDRESSES, cpuinfo=CPUINFO):
        paths = []
        for name, content in (("serial", serial), ("count", count), ("addresses", addresses), ("cpuinfo", cpuinfo)):
            path = os.path.join(self.dir, name)
            if os.path.exists(path):
                os.unlink(path)
            if content is not None:
                with open(path, "wb") as out:
                    out.write(content)
            paths.append(path)
        return paths

    def derive(self, *args):
        result = subprocess.run([tool(), *args], capture_output=True, text=True)
        return result.stdout.strip() if result.returncode == 0 else None

    def expected(self, serial=SERIAL, count=COUNT, addresses=ADDRESSES, cpuinfo=CPUINFO):
        text = vault_keys.serial_text(serial)
        lines = addresses.decode().splitlines()[:int(count)]
        macs = vault_keys.addresses_bytes(lines)
        return (vault_keys.legacy_key(text, macs, cpuinfo).hex(),
                vault_keys.current_key(text, macs, 0x000906EA, BRAND).hex(),
                vault_keys.nonce(text).hex())

    def derived(self, **files):
        serial, count, addresses, cpuinfo = self.files(**files)
        return (self.derive("legacy", serial, count, addresses, cpuinfo),
                self.derive("current", serial, count, addresses, "000906ea", BRAND.hex()),
                self.derive("nonce", serial))

    def test_keys_and_nonce_match_blake2b(self):
        cases = [
            {},
            {"serial": b"1780PDN123456"},  # no line end
            {"serial": b"S" * 40 + b"\n"},  # only 35 bytes are read
            {"serial": b"1780PDN123456\n\n"},  # one line end is dropped
            {"serial": b""},
            {"count": b"3", "addresses": b"001132AABB01\n001132aabb02\nffffffffffff\n"},
            {"count": b"1\n"},  # later lines are not read
            {"cpuinfo": b"model name\t: other\n"},
            {"cpuinfo": b"processor\t: 0\nlast line without end"},
        ]
        for files in cases:
            with self.subTest(files=files):
                self.assertEqual(self.derived(**files), self.expected(**files))

    def test_brand_ends_at_its_first_zero_byte(self):
        serial, count, addresses, _ = self.files()
        brand = b"Test CPU\0garbage".ljust(48, b"\0")
        expected = vault_keys.current_key(b"1780PDN123456", vault_keys.addresses_bytes(["001132aabb01", "001132aabb02"]),
                                          0x12345678, brand)
        self.assertEqual(self.derive("current", serial, count, addresses, "12345678", brand.hex()), expected.hex())

    def test_bad_identity_derives_no_key(self):
        cases = [
            {"count": b"0\n"},
            {"count": b"65536\n"},
            {"count": b"two\n"},
            {"count": None},
            {"count": b"3\n"},  # a line is missing
            {"addresses": b"001132aabb01\n001132aabb0\n"},  # short line
            {"addresses": b"001132aabb01\n001132aabb022\n"},  # long line
            {"addresses": b"001132aabb01\n00113zaabb02\n"},  # not hex
            {"addresses": b"001132aabb01\n001132aabb02"},  # last line without its end
            {"addresses": None},
            {"serial": None},
        ]
        for files in cases:
            with self.subTest(files=files):
                legacy, current, _ = self.derived(**files)
                self.assertIsNone(legacy)
                self.assertIsNone(current)
        with self.subTest("no cpuinfo"):
            legacy, current, _ = self.derived(cpuinfo=None)
            self.assertIsNone(legacy)
            self.assertIsNotNone(current)

    def test_processor_id_agrees_with_the_kernel(self):
        output = self.derive("cpuid")
        if output is None:
            self.skipTest("this processor has no brand text")
        signature_hex, brand_hex = output.split()
        signature = int(signature_hex, 16)
        brand = bytes.fromhex(brand_hex).split(b"\0")[0].decode().strip()
        with open("/proc/cpuinfo") as cpuinfo:
            first = cpuinfo.read().split("\n\n")[0]
        fields = dict(re.findall(r"^([^\t:]+)\s*:\s*(.*)$", first, re.M))
        family = (signature >> 8) & 0xF
        model = (signature >> 4) & 0xF
        if family in (6, 15):
            model |= ((signature >> 16) & 0xF) << 4
        if family == 15:
            family += (signature >> 20) & 0xFF
        self.assertEqual(int(fields["cpu family"]), family)
        self.assertEqual(int(fields["model"]), model)
        self.assertEqual(int(fields["stepping"]), signature & 0xF)
        self.assertEqual(re.sub(r"\s+", " ", fields["model name"]), re.sub(r"\s+", " ", brand))


if __name__ == "__main__":
    unittest.main()

"""The key-vault re-seal of the pre-hooks (-k pre on a build up to 23722): a vault sealed
under the legacy key is sealed again under the current key, or left as it was."""

import errno
import os
import stat
import subprocess
import sys
import unittest

from harness import UPDATER, ApplianceTestCase

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vault"))
import vault_keys  # noqa: E402

PAYLOAD = bytes(range(256)) + bytes(range(240))  # 496 bytes
PKI_COPIES = [f"/var/packages/{package}/target/lib/libkelopki.so{suffix}"
              for package in ("Corvala", "Marnova", "Quenpost-Server", "Tallowin") for suffix in ("", ".6")]
PKI_NEIGHBOUR = "/var/packages/Corvala/target/lib/libother.so"


def vault_tool(*args, data=b""):
    path = os.environ.get("VAULT_TOOL")
    if not path or not os.path.exists(path):
        raise unittest.SkipTest("VAULT_TOOL does not name the built vault_tool")
    return subprocess.run([path, *args], input=data, capture_output=True)


class VaultHook(ApplianceTestCase):
    def setUp(self):
        super().setUp()
        self.appliance.set_system_version(buildnumber=23722)
        _, self.boot2 = self.appliance.add_boot_partitions()
        for path in PKI_COPIES + [PKI_NEIGHBOUR]:
            self.appliance.write(path, "library")

    # ---- the appliance's identity, as the kernel files give it ------------------------------

    def identity(self):
        serial = vault_keys.serial_text(self.appliance.kernel_file("kelo_serial").encode())
        lines = self.appliance.kernel_file("kelo_mac_addresses").splitlines()
        count = int(self.appliance.kernel_file("kelo_internal_netif_num"))
        return serial, vault_keys.addresses_bytes(lines[:count])

    def legacy_key(self):
        serial, addresses = self.identity()
        with open("/proc/cpuinfo", "rb") as cpuinfo:
            return vault_keys.legacy_key(serial, addresses, cpuinfo.read())

    def current_key(self):
        signature, brand = vault_tool("cpuid").stdout.split()
        serial, addresses = self.identity()
        return vault_keys.current_key(serial, addresses, int(signature, 16), bytes.fromhex(brand.decode()))

    def nonce(self):
        return vault_keys.nonce(self.identity()[0])

    def seal(self, key, payload=PAYLOAD):
        result = vault_tool("seal", key.hex(), self.nonce().hex(), data=payload)
        self.assertEqual(result.returncode, 0)
        return result.stdout

    def opened(self, key):
        result = vault_tool("open", key.hex(), self.nonce().hex(), data=self.vault_bytes())
        return result.stdout if result.returncode == 0 else None

    # ---- the vault on the second boot partition -------------------------------------------

    def put_vault(self, data):
        self.appliance.write_on_device("/dev/keloboot2", "Sone.9", data, mode=0o400)

    def vault_path(self):
        return os.path.join(self.boot2, "Sone.9")

    def vault_bytes(self):
        with open(self.vault_path(), "rb") as vault:
            return vault.read()

    def run_hooks(self, write_fault=None, status=0):
        result = self.appliance.run([UPDATER, "-k", "pre"], write_fault=write_fault)
        self.assertEqual(result.returncode, status, self.appliance.syslog_texts())
        self.assertEqual(self.appliance.semaphore_value(), 1)
        raised, lowered = self.appliance.install_flag_counts()
        self.assertEqual(raised, lowered)
        self.assertEqual(self.appliance.mounts_left(), [])
        return result

    def assertPkiCopies(self, present):
        for path in PKI_COPIES:
            self.assertEqual(self.appliance.exists(path), present, path)
        self.assertTrue(self.appliance.exists(PKI_NEIGHBOUR))

    # ---- tests --------------------------------------------------------------------------

    def test_legacy_vault_is_sealed_again_under_the_current_key(self):
        self.put_vault(self.seal(self.legacy_key()))
        self.run_hooks()
        self.assertEqual(len(self.vault_bytes()), 512)
        self.assertEqual(stat.S_IMODE(os.stat(self.vault_path()).st_mode), 0o400)
        self.assertEqual(self.opened(self.current_key()), PAYLOAD)
        self.assertIsNone(self.opened(self.legacy_key()))
        self.assertPkiCopies(present=False)
        self.assertEqual(sorted(os.listdir(self.boot2)), ["Sone.9"])
        self.assertFalse(self.syslog_with("fail"))

        # A second run finds it current and changes nothing.
        sealed = self.vault_bytes()
        for path in PKI_COPIES:
            self.appliance.write(path, "library")
        self.run_hooks()
        self.assertLogged("new vault, skip update")
        self.assertEqual(self.vault_bytes(), sealed)
        self.assertPkiCopies(present=True)

    def test_vault_that_cannot_be_loaded_is_left_as_it_was(self):
        cases = [
            ("511 bytes", lambda: self.put_vault(self.seal(self.legacy_key())[:511]), "invalid Vault: st_size", 2),
            ("513 bytes", lambda: self.put_vault(self.seal(self.legacy_key()) + b"x"), "invalid Vault: st_size", 2),
            ("directory", lambda: os.makedirs(self.vault_path()), "invalid Vault: !S_ISREG", 2),
            ("missing", lambda: None, "unable to load the Vault (open), No such file or directory", 2),
            ("another key", lambda: self.put_vault(self.seal(bytes(32))), "fail to decrypt vault", 3),
            ("no interfaces", lambda: (self.put_vault(self.seal(self.legacy_key())),
                                       self.appliance.set_kernel_file("kelo_internal_netif_num", "0")),
             "fail to get legacy key", 3),
        ]
        for name, prepare, line, priority in cases:
            with self.subTest(name):
                self.setUp()
                prepare()
                before = self.snapshot()
                self.run_hooks()
                self.assertLogged(line, priority=priority)
                self.assertLogged("UpdateKeloPKIVaultKey fail (load)")
                self.assertEqual(self.snapshot(), before)
                self.assertPkiCopies(present=True)

    def test_failed_write_leaves_the_old_vault_and_stops_the_update(self):
        # After the update the hook would never run again: the vault would stay legacy for good.
        cases = [
            ("full boot partition", lambda: self.appliance.fill_device("/dev/keloboot2"), None,
             "No space left on device"),
            ("write error", lambda: None, ("/tmp/bootmnt/Sone.9*", errno.EIO), "Input/output error"),
        ]
        for name, prepare, write_fault, reason in cases:
            with self.subTest(name):
                self.setUp()
                self.put_vault(self.seal(self.legacy_key()))
                old = self.vault_bytes()
                prepare()
                self.run_hooks(write_fault, status=3)
                self.assertLogged("unable to flush the Vault (write), " + reason, priority=2)
                self.assertLogged("UpdateKeloPKIVaultKey fail (flush)")
                self.assertLogged("upgrade flow is interruptted by hard type pre-hook, err=3")
                self.assertEqual(self.vault_bytes(), old)
                self.assertEqual(sorted(os.listdir(self.boot2)), ["Sone.9"])
                self.assertPkiCopies(present=True)

    def snapshot(self):
        """The second boot partition's names and file contents."""
        files = {}
        for directory, dirs, names in os.walk(self.boot2):
            for name in dirs + names:
                path = os.path.join(directory, name)
                files[path] = None
                if os.path.isfile(path):
                    with open(path, "rb") as source:
                        files[path] = source.read()
        return files


if __name__ == "__main__":
    unittest.main()

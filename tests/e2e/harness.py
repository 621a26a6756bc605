"""Shared set-up of the end-to-end tests: the real updater in a simulated appliance."""

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.environ.get("KELOSIM_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "sim")))

from kelosim import Appliance  # noqa: E402

UPDATE_DIR = "/volume1/upd@te"
UPDATER = UPDATE_DIR + "/updater"


def updater_binary():
    path = os.environ.get("UPDATER_BIN")
    if not path or not os.path.exists(path):
        raise unittest.SkipTest("UPDATER_BIN does not name the built updater")
    return path


class ApplianceTestCase(unittest.TestCase):
    """Each test gets a fresh appliance with the updater in its update directory."""

    installer = False

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the appliance simulator needs root")
        self.appliance = Appliance(installer=self.installer)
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

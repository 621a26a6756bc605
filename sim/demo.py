#!/usr/bin/env python3
"""The README's main job: runs the updater in a simulated appliance and shows the outcome."""

import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kelosim import Appliance  # noqa: E402

UPDATE_DIR = "/volume1/upd@te"


def show_run(appliance, argv):
    print(f"$ {' '.join(argv)}")
    result = appliance.run(argv)
    for line in (result.stdout + result.stderr).splitlines():
        print(f"    {line}")
    print(f"    exit status {result.returncode}, progress file {appliance.read('/tmp/update.progress', '')!r}")
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--updater", required=True, help="the built updater binary")
    options = parser.parse_args()

    with Appliance() as appliance:
        updater = UPDATE_DIR + "/updater"
        os.makedirs(appliance.host_path(UPDATE_DIR), exist_ok=True)
        shutil.copy2(options.updater, appliance.host_path(updater))
        show_run(appliance, [updater, "-h"])
        show_run(appliance, [updater, "-k", "x"])
        print("update log:")
        for line in appliance.update_log_lines():
            print(f"    {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

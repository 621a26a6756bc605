#!/usr/bin/env python3
"""The README's main job: a full update in a simulated appliance, shown as the UI would.

It builds a sample update package with kelo-updatepkg, creates an appliance with
an installed release (boot partitions, root partition, a data volume), runs the
updater from the package's directory, shows each progress record as it appears,
and ends with the outcome: exit status, the update log, and what changed on the
boot partitions and the volume.
"""

import argparse
import hashlib
import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import samplepkg  # noqa: E402
from kelosim import Appliance  # noqa: E402
from progress_view import ProgressView, message_text  # noqa: E402

UPDATE_DIR = "/volume1/upd@te"


def snapshot(directory):
    """{relative path: digest} of every file below a directory."""
    files = {}
    for top, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(top, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as source:
                files[os.path.relpath(path, directory)] = hashlib.sha256(source.read()).hexdigest()[:12]
    return files


def show_changes(title, before, after):
    print(f"{title}:")
    changes = [(f"  + {name}") for name in sorted(after.keys() - before.keys())]
    changes += [(f"  - {name}") for name in sorted(before.keys() - after.keys())]
    changes += [(f"  ~ {name}") for name in sorted(before.keys() & after.keys()) if before[name] != after[name]]
    print("\n".join(changes) if changes else "  (unchanged)")


def run_with_progress(appliance, argv):
    """Runs the updater and follows its progress records through the live view, as the UI would."""
    outcome = {}
    worker = threading.Thread(target=lambda: outcome.update(result=appliance.run(argv, timeout=1800)))
    worker.start()
    view = ProgressView()
    shown = 0
    while worker.is_alive() or shown < len(appliance.progress_records()):
        records = appliance.progress_records()
        for record in records[shown:]:
            view.show(record)
        shown = len(records)
        time.sleep(0.2)
    worker.join()
    view.finish(message_text(appliance.read("/tmp/update.message", default="")) if view.last and view.last[1] < 0
                else "")
    return outcome["result"]


def show_precheck(appliance):
    """The web UI's pre-check against the installed release, with one package that the
    update stops, and the answer file the UI reads."""
    appliance.write("/var/packages/Velmoor/enabled", "")
    print(f"== {UPDATE_DIR}/updater -p   (the web UI's pre-check; Velmoor is enabled)")
    check = appliance.run([UPDATE_DIR + "/updater", "-p"])
    print(f"== exit status {check.returncode}; /tmp/customized_reason:")
    for line in appliance.read("/tmp/customized_reason", default="(none)\n").splitlines():
        print(f"  {line}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--updater", required=True, help="the built updater binary")
    parser.add_argument("--updatepkg", required=True, help="the built kelo-updatepkg tool")
    options = parser.parse_args()

    work = tempfile.mkdtemp(prefix="kelo-demo.")
    try:
        with Appliance() as appliance:
            print("== appliance: KOS 6.2-7321 on kelo_x86_kb1, boot partitions, root partition, /volume1")
            boot1, boot2 = samplepkg.install_release(appliance, os.path.join(work, "installed"), options.updatepkg,
                                                    options.updater)
            volume = appliance.add_volume("/volume1", size_mib=256)
            package = os.path.join(volume, "upd@te")
            result = samplepkg.build_package(options.updatepkg, options.updater, package,
                                     samplepkg.make_inputs(os.path.join(work, "inputs")))
            if result.returncode != 0:
                sys.exit(f"cannot build the sample package: {result.stderr}")
            print(f"== update package 6.2-{samplepkg.SAMPLE_VERSION['buildnumber']} built by kelo-updatepkg: "
                  f"{', '.join(sorted(os.listdir(package)))}")
            before = {"boot1": snapshot(boot1), "boot2": snapshot(boot2), "volume": snapshot(volume)}

            print(f"== {UPDATE_DIR}/updater")
            run = run_with_progress(appliance, [UPDATE_DIR + "/updater"])
            print(f"== exit status {run.returncode}")
            for line in (run.stdout + run.stderr).splitlines():
                print(f"  {line}")
            print("update log:")
            for line in appliance.update_log_lines():
                print(f"  {line}")
            print("system log (errors and above):")
            for line in appliance.syslog_lines():
                if line.priority <= 3:
                    print(f"  {line.text}")
            show_changes("factory boot partition (/dev/keloboot1)", before["boot1"], snapshot(boot1))
            show_changes("boot partition (/dev/keloboot2)", before["boot2"], snapshot(boot2))
            show_changes("volume (/volume1)", before["volume"], snapshot(volume))
            print(f"boot lock semaphore: {appliance.semaphore_value()}, "
                  f"reference count writes (1, 0): {appliance.install_flag_counts()}, "
                  f"left mounted: {appliance.mounts_left() or 'nothing'}")
            show_precheck(appliance)
            return 0 if run.returncode == 0 else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

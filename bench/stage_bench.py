#!/usr/bin/env python3
"""Staging a 512 MiB system archive by unpacking, against `xz -cd` of the same file.

Goal: the stage (unpack, checksum list) takes at most 1.05 x the time of xz -cd
to the same volume, plus at most 0.1 s. Both run inside a simulated appliance on
the same ext4 volume. Usage: bench/stage_bench.py UPDATER KELO_UPDATEPKG [MiB]
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))

import samplepkg  # noqa: E402
from kelosim import Appliance  # noqa: E402


def make_system_tree(directory, mib):
    """A system tree of MIB MiB that compresses about as well as a real one (4:1)."""
    os.makedirs(directory)
    block = os.urandom(256 * 1024)
    with open(os.path.join(directory, "system.img"), "wb") as image:
        for i in range(mib * 4):
            image.write(block[:64 * 1024] + bytes(192 * 1024) if i % 2 else block)


def stage_seconds(appliance):
    lines = appliance.syslog_lines()
    start = next(l.received for l in lines if "Decompress hda1.tgz to KeloUpgrade.tar" in l.text)
    end = next(l.received for l in lines if "is written" in l.text)
    return end - start


def main():
    updater, tool = sys.argv[1], sys.argv[2]
    mib = int(sys.argv[3]) if len(sys.argv) > 3 else 512
    work = tempfile.mkdtemp(prefix="stage-bench.")
    try:
        inputs = samplepkg.make_inputs(os.path.join(work, "inputs"))
        shutil.rmtree(inputs["hda1.tgz"])
        make_system_tree(inputs["hda1.tgz"], mib)
        package = os.path.join(work, "package")
        result = samplepkg.build_package(tool, updater, package, inputs, no_flash_update=True)
        if result.returncode != 0:
            sys.exit(result.stderr)
        xz_times, stage_times = [], []
        for _ in range(3):
            with Appliance() as appliance:
                appliance.add_volume("/volume1", size_mib=mib * 2 + 256)
                appliance.put_tree(package, "/volume1/upd@te")
                # Each measurement starts with the dirty pages of the one before written out.
                timed = appliance.sh("sync; s=$(date +%s%N); /usr/bin/xz -cd /volume1/upd@te/hda1.tgz > "
                                     "/volume1/reference.tar; e=$(date +%s%N); echo $((e - s))")
                xz_times.append(int(timed.stdout) / 1e9)
                appliance.sh("rm -f /volume1/reference.tar; sync")
                run = appliance.run(["/volume1/upd@te/updater", "-x"], timeout=1800)
                if run.returncode != 0:
                    sys.exit(f"update failed: {appliance.syslog_texts()}")
                stage_times.append(stage_seconds(appliance))
        xz, stage = statistics.median(xz_times), statistics.median(stage_times)
        print(f"{mib} MiB archive: xz -cd {xz:.2f} s, staging {stage:.2f} s, "
              f"limit {1.05 * xz + 0.1:.2f} s -> {'met' if stage <= 1.05 * xz + 0.1 else 'NOT met'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Power loss during kelo-update-restore: crash states of the disks at every flush.

A full update is cut (every process killed) as a progress record is written, leaving new
boot images, the backup and staged files; then kelo-update-restore runs with the disks
served through the block log. From the log, the disks are rebuilt as a power loss at a
moment of the restore would leave them (every write up to each disk's last flush, and at
a sample of moments random subsets of the later writes). Each state must give a verifying
old set: the second boot partition holds it as it is (after the next boot's e2fsck), or
kelo-update-restore run again on the disks of that state, in a fresh appliance, puts it
back and exits 0. A journal-less boot partition that lost some of its unflushed writes can
need more than e2fsck -p: the restore then stops with that error, and its next step is
followed (e2fsck by hand, then the restore again); with every write up to a flush on the
disk, e2fsck -p must do. Prints "N crash states, M recoverable (A as they are, B by
running it again, C of them after e2fsck by hand as it asks)".

  sudo UPDATER_BIN=... KELO_UPDATEPKG=... KELO_UPDATE_RESTORE=... tests/reliability/restore_crash_states.py
      [--cuts P:60:,C:70:] [--moments 100] [--subset-moments 20] [--subsets 3]

--reduced (CI): one cut and a dozen or two states.
"""

import argparse
import os
import random
import shutil
import sys
import tempfile

import scenarios

import blocklog  # noqa: E402  (found through KELOSIM_DIR by scenarios)
from appliance_common import tool  # noqa: E402
from release import install_release  # noqa: E402

RESTORE = "/usr/kelo/bin/kelo-update-restore"
# The restore's own stop when its file-system check cannot repair the partition.
FSCK_STOP = "e2fsck -p cannot repair"
DISKS = {"/dev/keloboot1": "dev_keloboot1.img", "/dev/keloboot2": "dev_keloboot2.img",
         "/dev/sda1": "dev_sda1.img", "/dev/vg1/volume_1": "dev_vg1_volume_1.img"}
VOLUME_MIB = 96  # as the scenarios' volume


def install_restore(appliance):
    with open(scenarios.tool("KELO_UPDATE_RESTORE"), "rb") as program:
        appliance.install_program(RESTORE, program.read())


class CutUpdate(scenarios.FullUpdate):
    """The full update on block-logged disks, cut as the record CUT is written."""

    def __init__(self, work, cut):
        super().__init__(work)
        self.cut = cut
        self.name = f"restore after a cut at {cut}"

    def build(self):
        self.appliance = scenarios.Appliance(block_log=True)
        self.build_update()
        install_restore(self.appliance)


class RestoreSweep:
    """Crash states of one logged restore, and whether each gives the old set."""

    def __init__(self, scenario, work, rng):
        self.scenario = scenario
        self.work = work
        self.rng = rng
        base = scenario.appliance.base
        server = scenario.appliance.block_server
        self.starts = {guest: os.path.join(base, "images", image + ".start") for guest, image in DISKS.items()}
        self.disks = {guest: server.disk(image) for guest, image in DISKS.items()}
        self.entries = blocklog.read_log(server.log)
        self.begun = blocklog.mark_seq(self.entries, "restore")
        self.as_is = self.again = self.by_hand = 0

    def moments(self, count):
        """Every flush of the restore and the moment right before it: an even sample of COUNT
        when there are more; the end of the log always."""
        moments = sorted({seq for entry in self.entries if entry.seq > self.begun and entry.kind == "F"
                          for seq in (entry.seq - 1, entry.seq)})
        if len(moments) > count:
            moments = [moments[round(i * (len(moments) - 1) / (count - 1))] for i in range(count)]
        return sorted(set(moments) | {self.entries[-1].seq})

    def build_state(self, moment, subsets):
        """The raw disk images of the state (host paths by device)."""
        raw = {}
        for guest, disk in self.disks.items():
            unflushed = [entry.seq for entry in blocklog.unflushed_writes(self.entries, disk, moment)]
            kept = [seq for seq in unflushed if self.rng.random() < 0.5] if subsets else []
            raw[guest] = os.path.join(self.work, os.path.basename(DISKS[guest]))
            blocklog.crash_state(self.starts[guest], raw[guest], self.entries, disk, moment, kept)
        return raw

    def old_set_as_is(self, raw):
        """Whether the second boot partition, checked as the next boot would, holds the old set."""
        image = os.path.join(self.work, "checked.img")
        shutil.copyfile(raw["/dev/keloboot2"], image)
        if blocklog.fsck(image) == "unrepairable":
            return False
        files = blocklog.copy_out(image, tempfile.mkdtemp(prefix="boot2.", dir=self.work))
        return scenarios.files_of(files, scenarios.IMAGES) == self.scenario.old

    def run_again(self, raw, subsets):
        """kelo-update-restore on the disks of the state, in a fresh appliance of the same
        release; when it stops because e2fsck -p cannot repair the boot partition, its
        message's next step (e2fsck by hand, then the restore again). Returns the problems."""
        problems = self.restore_in_fresh_appliance(raw)
        if problems and FSCK_STOP in problems[0]:
            if not subsets:
                # Every flush must leave the partition consistent: only writes a cache lost
                # may tear it.
                problems.append("with every write up to the flush on the disk, e2fsck -p cannot repair it")
                return problems
            tool(["e2fsck", "-fy", raw["/dev/keloboot2"]], check=False)
            self.by_hand += 1
            problems = self.restore_in_fresh_appliance(raw)
        return problems

    def restore_in_fresh_appliance(self, raw):
        appliance = scenarios.Appliance()
        try:
            _, boot2 = install_release(appliance)
            appliance.add_volume("/volume1", size_mib=VOLUME_MIB)
            for guest, image in raw.items():
                appliance.use_image(guest, image)
            install_restore(appliance)
            result = appliance.run([RESTORE], timeout=120)
            problems = []
            if result.returncode != 0:
                problems.append(f"run again, it ended with {result.returncode}: {result.stderr.strip()[-200:]}")
            if scenarios.files_of(boot2, scenarios.IMAGES) != self.scenario.old:
                problems.append("run again, the boot partition does not hold the old set")
            if appliance.mounts_left() or appliance.semaphore_value() not in (None, 1):
                problems.append("run again, it left a mount or the boot lock")
            return problems
        finally:
            appliance.close()

    def state(self, moment, subsets=False):
        raw = self.build_state(moment, subsets)
        if self.old_set_as_is(raw):
            self.as_is += 1
            return []
        problems = self.run_again(raw, subsets)
        self.again += not problems
        return problems


def sweep(scenario, work, options, rng):
    scenario.build()
    try:
        scenario.appliance.block_mark("run")
        scenario.run(scenario.command(), kill_at=scenario.cut)
        scenario.appliance.block_mark("restore")
        result = scenario.appliance.run([RESTORE], timeout=120)
        if result.returncode != 0:
            raise SystemExit(f"{scenario.name}: the restore ended with {result.returncode}: {result.stderr[-300:]}")
        states = RestoreSweep(scenario, tempfile.mkdtemp(prefix="states.", dir=work), rng)
        plan = [(moment, False) for moment in states.moments(options.moments)]
        sample = rng.sample(plan, min(options.subset_moments, len(plan)))
        plan += [(moment, True) for moment, _ in sample for _ in range(options.subsets)]
        results = []
        for moment, subsets in plan:
            problems = states.state(moment, subsets)
            results.append(problems)
            if problems:
                print(f"{scenario.name:32} moment {moment:6} {'subset' if subsets else 'flushed':7} "
                      f"{'; '.join(problems)}", flush=True)
        return results, states.as_is, states.again, states.by_hand
    finally:
        scenario.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cuts", default="P:60:,C:70:", help="where the updates are cut (default P:60:,C:70:)")
    parser.add_argument("--moments", type=int, default=100, help="flush moments per restore, at most (default 100)")
    parser.add_argument("--subset-moments", type=int, default=20, help="moments that get random subsets (default 20)")
    parser.add_argument("--subsets", type=int, default=3, help="random subsets at each of them (default 3)")
    parser.add_argument("--reduced", action="store_true", help="one cut, a dozen or two states (CI)")
    options = parser.parse_args()
    if options.reduced:
        options.cuts, options.moments, options.subset_moments, options.subsets = "C:70:", 10, 3, 2
    work = scenarios.workdir()
    rng = random.Random(26)
    total = recoverable = as_is = again = by_hand = 0
    try:
        for cut in options.cuts.split(","):
            results, kept, redone, fixed = sweep(CutUpdate(work, cut), work, options, rng)
            total += len(results)
            recoverable += sum(1 for problems in results if not problems)
            as_is += kept
            again += redone
            by_hand += fixed
            print(f"restore after a cut at {cut}: {len(results)} states, "
                  f"{sum(1 for problems in results if not problems)} recoverable", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{total} crash states, {recoverable} recoverable ({as_is} as they are, {again} by running it again, "
          f"{by_hand} of them after e2fsck by hand as it asks)")
    return 0 if recoverable == total else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Power loss as a disk sees it: crash states of all four disks at every flush.

A full update, and one that fails late and rolls back, run once each with the
appliance's disks served through the block log. From the log, the disks are rebuilt as
a power loss at a moment would leave them: each disk with every write up to its last
flush before that moment, and a subset of its later writes (a volatile cache may keep
any of them). Moments: every flush of the run and the moment right before it, and every
stage boundary (an even sample when there are more than --moments), and at a sample of
them random subsets of the unflushed writes. Each state
is checked as the next boot would (journal replayed, e2fsck, repairs counted) and judged
by the kill matrix's promises: the second boot partition holds a verifying old or new
set, or the volume's backup holds the complete old set; the vault opens to the same
content; after the final "R" record, the staged archive with its line and the new
boot images are there. Prints "N crash states, M recoverable, K durable after success,
P partitions repaired".

  sudo UPDATER_BIN=... KELO_UPDATEPKG=... VAULT_TOOL=... tests/reliability/crash_states.py
      [--moments 200] [--subsets 3] [--subset-moments 40]

--reduced (CI): a few dozen states.
"""

import argparse
import os
import random
import shutil
import sys
import tempfile

import scenarios

import blocklog  # noqa: E402  (found through KELOSIM_DIR by scenarios)

DISKS = {"boot1": "dev_keloboot1.img", "boot2": "dev_keloboot2.img", "root": "dev_sda1.img",
         "volume": "dev_vg1_volume_1.img"}


class LoggedUpdate(scenarios.FullUpdate):
    """The full update with its disks served through the block log, a legacy vault on the
    second boot partition, and, with fail_late, the unpacking killed after the flash stage."""

    def __init__(self, work, fail_late=False):
        super().__init__(work)
        self.fail_late = fail_late
        self.name = "rollback (late failure)" if fail_late else "full update"

    def build(self):
        self.appliance = scenarios.Appliance(block_log=True)
        self.vault = scenarios.VaultTools(self.appliance)
        self.build_update()
        self.appliance.write_on_device("/dev/keloboot2", "Sone.9", self.vault.sealed_legacy(), mode=0o400)
        self.old = scenarios.files_of(self.boot2, scenarios.IMAGES)
        if self.fail_late:
            self.appliance.inject_fault("/usr/bin/xz", match="*-cd *", signal_name="KILL")


class Sweep:
    """Crash states of one logged run, and what the next boot would find in them."""

    def __init__(self, scenario, work, rng):
        self.scenario = scenario
        self.work = work
        self.rng = rng
        base = scenario.appliance.base
        self.starts = {name: os.path.join(base, "images", image + ".start") for name, image in DISKS.items()}
        server = scenario.appliance.block_server
        self.disks = {name: server.disk(image) for name, image in DISKS.items()}
        self.entries = blocklog.read_log(server.log)
        self.begun = blocklog.mark_seq(self.entries, "run") or 0
        records = [entry.seq for entry in self.entries if entry.kind == "M" and entry.data.startswith(b"R:0:")]
        self.succeeded = records[-1] if len(records) >= 2 else None
        self.cache = {}
        self.repaired = 0

    def moments(self, count):
        """Every flush of the run and the moment right before it, and every mark (a stage
        boundary): an even sample of COUNT when there are more; the final "R" record's
        moment always."""
        moments = sorted({seq for entry in self.entries if entry.seq > self.begun and entry.kind in ("F", "M")
                          for seq in ((entry.seq - 1, entry.seq) if entry.kind == "F" else (entry.seq,))})
        if len(moments) > count:
            moments = [moments[round(i * (len(moments) - 1) / (count - 1))] for i in range(count)]
        if self.succeeded and self.succeeded not in moments:
            moments = sorted(moments + [self.succeeded])
        return moments

    def disk_state(self, name, moment, kept):
        """The checked image of one disk and its files (cached: many states share a disk)."""
        disk = self.disks[name]
        flushed = blocklog.last_flush(self.entries, disk, moment)
        key = (name, flushed, frozenset(kept))
        if key not in self.cache:
            image = os.path.join(self.work, f"{name}.img")
            blocklog.crash_state(self.starts[name], image, self.entries, disk, moment, kept)
            verdict = blocklog.fsck(image)
            self.repaired += verdict == "repaired"
            files = None
            if name in ("boot2", "volume") and verdict != "unrepairable":
                files = blocklog.copy_out(image, tempfile.mkdtemp(prefix=f"{name}.", dir=self.work))
            self.cache[key] = (verdict, files)
        return self.cache[key]

    def state(self, moment, subsets=False):
        """The problems of the crash state at MOMENT; with subsets, each disk keeps a random
        subset of its unflushed writes."""
        problems, files = [], {}
        for name, disk in self.disks.items():
            unflushed = [entry.seq for entry in blocklog.unflushed_writes(self.entries, disk, moment)]
            kept = [seq for seq in unflushed if self.rng.random() < 0.5] if subsets else []
            verdict, files[name] = self.disk_state(name, moment, kept)
            if verdict == "unrepairable":
                problems.append(f"{name} cannot be repaired")
        if problems:
            return problems
        return self.judge(moment, files["boot2"], files["volume"])

    def judge(self, moment, boot2, volume):
        scenario = self.scenario
        problems = []
        images = scenarios.files_of(boot2, scenarios.IMAGES)
        backup = scenarios.files_of(os.path.join(volume, "kelob@ckup"), scenarios.IMAGES)
        new = scenario.new_images()
        if images not in (scenario.old, new) and backup != scenario.old:
            problems.append("the boot partition holds neither set and kelob@ckup cannot restore it")
        problems += scenario.vault.problems(boot2)
        if self.succeeded and moment >= self.succeeded:
            if images != new:
                problems.append("after success, the new images are not on the disk")
            problems += ["after success, " + p for p in scenario.staged_list_problems(volume)]
        return problems


def sweep(scenario, work, options, rng):
    scenario.build()
    try:
        scenario.appliance.block_mark("run")
        run = scenario.run(scenario.command())
        expected = 26 if scenario.fail_late else 0
        if run.status != expected:
            raise SystemExit(f"{scenario.name} ended with {run.status}, not {expected}: {run.stderr[-300:]}")
        states = Sweep(scenario, tempfile.mkdtemp(prefix="states.", dir=work), rng)
        plan = [(moment, False) for moment in states.moments(options.moments)]
        sample = rng.sample(plan, min(options.subset_moments, len(plan)))
        plan += [(moment, True) for moment, _ in sample for _ in range(options.subsets)]
        results = []
        for moment, subsets in plan:
            problems = states.state(moment, subsets)
            results.append((moment, subsets, problems))
            if problems:
                print(f"{scenario.name:24} moment {moment:6} {'subset' if subsets else 'flushed':7} "
                      f"{'; '.join(problems)}", flush=True)
        after = [r for r in results if states.succeeded and r[0] >= states.succeeded]
        return results, after, states.repaired
    finally:
        scenario.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--moments", type=int, default=200, help="flush moments per run, at most (default 200)")
    parser.add_argument("--subset-moments", type=int, default=40, help="moments that get random subsets (default 40)")
    parser.add_argument("--subsets", type=int, default=3, help="random subsets at each of them (default 3)")
    parser.add_argument("--reduced", action="store_true", help="a few dozen states (CI)")
    options = parser.parse_args()
    if options.reduced:
        options.moments, options.subset_moments, options.subsets = 12, 4, 3
    work = scenarios.workdir()
    rng = random.Random(21)
    total = recoverable = durable = after_success = repaired = 0
    try:
        for scenario in (LoggedUpdate(work), LoggedUpdate(work, fail_late=True)):
            results, after, fixed = sweep(scenario, work, options, rng)
            total += len(results)
            recoverable += sum(1 for _, _, problems in results if not problems)
            after_success += len(after)
            durable += sum(1 for _, _, problems in after if not problems)
            repaired += fixed
            print(f"{scenario.name}: {len(results)} states, {sum(1 for r in results if not r[2])} recoverable",
                  flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{total} crash states, {recoverable} recoverable, {durable} durable after success "
          f"(of {after_success}), {repaired} partitions repaired")
    return 0 if recoverable == total else 1


if __name__ == "__main__":
    sys.exit(main())

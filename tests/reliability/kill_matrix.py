#!/usr/bin/env python3
"""The kill and power-loss matrix: a full update and a vault re-seal cut short.

Every process of the appliance is killed with SIGKILL at each stage boundary of a full
update (as its progress record is written) and at random points in time across a full
update and a vault re-seal. Right after the cut each device is read with O_DIRECT, as
a power loss would leave it; e2fsck replays and repairs the copies as the next boot
would, and the checks look inside them: the second boot partition holds the old or the
new images, or "kelob@ckup" holds the complete old set to put back; the vault opens with
the legacy or the current key to the same content; a run that had reported success has
all its work on the disks. Prints "N cuts, M recoverable".

  sudo UPDATER_BIN=... KELO_UPDATEPKG=... VAULT_TOOL=... tests/reliability/kill_matrix.py [--random N]

--boundaries-only (CI) cuts at the stage boundaries alone.
"""

import argparse
import shutil
import sys

import scenarios


def boundaries(scenario):
    """The distinct progress records of a clean run, in order, as cut points."""
    scenario.build()
    try:
        run = scenario.run(scenario.command())
    finally:
        scenario.close()
    seen = []
    for record in run.progress:
        prefix = ":".join(record.split(":")[:2]) + ":"
        if prefix not in seen:
            seen.append(prefix)
    return seen


def duration(scenario):
    """How long the updater itself runs, measured inside the appliance."""
    scenario.build()
    try:
        command = scenario.command()
        timed = ["/bin/sh", "-c", 't0=$(date +%s%N); "$@"; echo $(( $(date +%s%N) - t0 )) > /.kelosim/duration',
                 "timed", *command]
        scenario.run(timed)
        return int(scenario.appliance.read("/.kelosim/duration")) / 1e9
    finally:
        scenario.close()


def cut(scenario, **where):
    scenario.build()
    try:
        if "record" in where:
            run = scenario.run(scenario.command(), kill_at=where["record"], power_loss=True)
        else:
            run = scenario.run(scenario.command(cut_after=where["seconds"]), power_loss=True)
        return run, scenario.check(run, cut=True)
    finally:
        scenario.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--random", type=int, default=200, help="random cuts in all (default 200)")
    parser.add_argument("--boundaries-only", action="store_true", help="cut at the stage boundaries only")
    options = parser.parse_args()
    work = scenarios.workdir()
    total = recoverable = 0
    try:
        update, vault = scenarios.FullUpdate(work), scenarios.VaultReseal(work)
        plan = [(update, {"record": record}) for record in boundaries(update)]
        if not options.boundaries_only:
            # The random cuts fall over the whole run; the vault gets a quarter of them.
            for scenario, share in ((update, options.random - options.random // 4), (vault, options.random // 4)):
                span = duration(scenario) * 1.1
                plan += [(scenario, {"seconds": seconds}) for seconds in scenarios.random_cut_points(share, span)]
        for scenario, where in plan:
            run, problems = cut(scenario, **where)
            total += 1
            recoverable += not problems
            point = where.get("record") or f"{where['seconds']:.3f} s"
            ended = "" if run.reported is None else f" (ended with {run.reported} before the cut)"
            print(f"{scenario.name:32} {point:10} {'recoverable' if not problems else '; '.join(problems)}{ended}",
                  flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{total} cuts, {recoverable} recoverable")
    return 0 if recoverable == total else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Valgrind memcheck on one full update and one -k pre run in the simulator.

The updater is built without sanitizers for this (valgrind and ASan do not mix):

  cmake -S . -B build-valgrind -DCMAKE_BUILD_TYPE=Debug -DUPDATER_TESTS=OFF
  cmake --build build-valgrind --target updater kelo-updatepkg
  sudo UPDATER_BIN=build-valgrind/updater/updater KELO_UPDATEPKG=build-valgrind/tools/updatepkg/kelo-updatepkg \\
       VAULT_TOOL=build-test/tests/vault/vault_tool tests/reliability/memcheck.py

Forked children (the hooks, the unpacking child) are checked too; the programs the
updater starts are not. Prints each run's error and definitely-lost counts.
"""

import re
import shutil
import sys

import scenarios

VALGRIND = ["/usr/bin/valgrind", "--tool=memcheck", "--leak-check=full", "--errors-for-leak-kinds=definite",
            "--child-silent-after-fork=no", "--trace-children=no", "--log-file=/.kelosim/memcheck.%p"]


def memcheck(scenario):
    scenario.build()
    try:
        scenario.sleep_scale = None  # valgrind does not carry the preloaded shim's shortened waits
        scenario.appliance.run(["/bin/sh", "-c", "rm -f /.kelosim/memcheck.*"])
        command = ["/bin/sh", "-c", " ".join(VALGRIND + [f"'{part}'" for part in scenario.argv])]
        run = scenario.run(command)
        logs = scenario.appliance.run(["/bin/sh", "-c", "cat /.kelosim/memcheck.*"]).stdout
    finally:
        scenario.close()
    errors = sum(int(n) for n in re.findall(r"ERROR SUMMARY: (\d+) errors", logs))
    lost = sum(int(n.replace(",", "")) for n in re.findall(r"definitely lost: ([\d,]+) bytes", logs))
    processes = len(re.findall(r"ERROR SUMMARY", logs))
    print(f"{scenario.name}: status {run.status}, {processes} processes checked, {errors} errors, "
          f"{lost} bytes definitely lost")
    if errors or lost:
        print(logs)
    return errors == 0 and lost == 0 and processes > 0


def main():
    work = scenarios.workdir()
    try:
        results = [memcheck(scenarios.FullUpdate(work)), memcheck(scenarios.VaultReseal(work))]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())

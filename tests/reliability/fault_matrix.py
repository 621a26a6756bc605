#!/usr/bin/env python3
"""The fault matrix: every program call and file operation of a clean run, made to fail.

For each scenario (full update by unpacking and by moving, -k pre on a cluster node with
a legacy vault, -p) a clean run is traced with strace to find its sites: each call of a
program (its Nth call) and each file the run creates, writes, renames or removes. Then
every site is broken in turn, in a fresh appliance: a program exits 1, or is killed with
SIGKILL (through the simulator's fault wrappers); a file operation fails with ENOSPC or
EIO (strace's syscall injection, from outside the product). After each run the
scenario's promises are checked. Prints one table and "N sites, M held".

  sudo UPDATER_BIN=... KELO_UPDATEPKG=... VAULT_TOOL=... tests/reliability/fault_matrix.py [--reduced]

--reduced (CI) breaks the first call of each program with exit 1 and each file site
with ENOSPC only.
"""

import argparse
import collections
import re
import shutil
import sys

import scenarios

TRACED = "execve,openat,rename,renameat,renameat2,unlink,unlinkat,mkdir,write"
SKIPPED_PROGRAMS = {"sh", "dash", "updater", "strace"}
SKIPPED_PATHS = ("/.kelosim/", "/dev/", "/proc/", "pipe:", "socket:", "/var/log/keloupdate.log")
INJECTED = {
    "write": "write,pwrite64,writev",
    "create": "openat,creat",
    "rename": "rename,renameat,renameat2",
    "unlink": "unlink,unlinkat",
    "mkdir": "mkdir,mkdirat",
}
TEMP_NAME = re.compile(r"\.[A-Za-z0-9]{6}$")
EXEC_RE = re.compile(r'^\d+\s+execve\("([^"]+)".* = 0$')
# A creation counts as a site when the program names the file by its full path, which is
# what strace's -P matches (cp into a directory opens by a name relative to it).
CREATE_RE = re.compile(r'^\d+\s+openat\(AT_FDCWD<[^>]*>, "(/[^"]+)", [^)]*O_CREAT.*\) = \d+<[^>]+>$')
WRITE_RE = re.compile(r'^\d+\s+(?:write|pwrite64|writev)\(\d+<([^>]+)>')
RENAME_RE = re.compile(r'^\d+\s+rename(?:at2?)?\((?:[^,]+, )?"[^"]*", (?:[^,]+, )?"([^"]+)".* = 0$')
UNLINK_RE = re.compile(r'^\d+\s+unlink(?:at)?\((?:\w+(?:<([^>]+)>)?, )?"([^"]+)".* = 0$')
MKDIR_RE = re.compile(r'^\d+\s+mkdir(?:at)?\((?:\w+, )?"([^"]+)".* = 0$')


# Sites whose failure the updater leaves as it is, with the reason. They are reported,
# not counted as held.
EXPECTED = [
    (re.compile(r"^umount call"), "left mounted",
     "the unmount's result is not looked at: a failed umount leaves /tmpRoot mounted, and the next "
     "mount of the same device reuses it"),
    (re.compile(r"^(create|write) /tmp/update\.progress$"), "last record",
     "progress records are best effort: a record that cannot be written is dropped"),
    (re.compile(r"^(unlink /volume1/kelob@ckup|rm call \d+)$"), "kelob@ckup left",
     "the backup's removal after a complete update is only logged; the update itself is done"),
]


def expected_reason(site, problems):
    for pattern, symptom, reason in EXPECTED:
        if pattern.search(site) and all(symptom in problem for problem in problems):
            return reason
    return None


def record(scenario):
    """The program calls and file sites of a clean run."""
    scenario.build()
    try:
        run = scenario.run(scenario.command(["-y", "-s", "0", "-o", "/.kelosim/trace", "-e", f"trace={TRACED}"]))
        trace = scenario.appliance.read("/.kelosim/trace", default="")
    finally:
        scenario.close()
    if run.status is None:
        raise SystemExit(f"{scenario.name}: the clean run did not end")
    calls = collections.Counter()
    programs, files = [], []
    for line in trace.splitlines():
        if (match := EXEC_RE.match(line)):
            name = match.group(1).rsplit("/", 1)[-1]
            if name in SKIPPED_PROGRAMS or match.group(1).startswith("/.kelosim/"):
                continue
            calls[name] += 1
            programs.append((match.group(1), calls[name]))
            continue
        for kind, pattern in (("create", CREATE_RE), ("write", WRITE_RE), ("rename", RENAME_RE),
                              ("mkdir", MKDIR_RE)):
            if (match := pattern.match(line)):
                files.append((kind, match.group(1)))
        if (match := UNLINK_RE.match(line)) and match.group(2).startswith("/"):
            files.append(("unlink", match.group(2)))
    # Temporary names (mkstemp's six characters) differ in every run; their rename is the site.
    files = [(kind, path) for kind, path in dict.fromkeys(files)
             if path.startswith("/") and not path.startswith(SKIPPED_PATHS) and not TEMP_NAME.search(path)]
    return programs, files


def program_faults(programs, reduced):
    for path, call in programs:
        if reduced and call != 1:
            continue
        yield f"{path.rsplit('/', 1)[-1]} call {call}", "exit 1", {"program": path, "call": call, "exit_status": 1}
        if not reduced:
            yield f"{path.rsplit('/', 1)[-1]} call {call}", "SIGKILL", {"program": path, "call": call,
                                                                       "signal_name": "KILL"}


def file_faults(files, reduced):
    for kind, path in files:
        for error in ("ENOSPC",) if reduced else ("ENOSPC", "EIO"):
            if kind in ("rename", "unlink") and error == "ENOSPC":
                error = "EIO"
            yield f"{kind} {path}", error, {"kind": kind, "path": path, "error": error}


def run_fault(scenario, fault):
    scenario.build()
    try:
        if "program" in fault:
            options = {key: fault[key] for key in ("exit_status", "signal_name") if key in fault}
            scenario.appliance.inject_fault(fault["program"], call=str(fault["call"]), **options)
            command = scenario.command()
        else:
            injection = f"inject={INJECTED[fault['kind']]}:error={fault['error']}"
            command = scenario.command(["-o", "/dev/null", "-e", f"trace={INJECTED[fault['kind']]}", "-e", injection,
                                        "-P", fault["path"]])
        run = scenario.run(command)
        return run, scenario.check(run)
    finally:
        scenario.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reduced", action="store_true", help="one fault kind, first call of each program")
    options = parser.parse_args()
    work = scenarios.workdir()
    rows, held, listed = [], 0, 0
    try:
        for scenario in scenarios.scenarios(work):
            programs, files = record(scenario)
            for site, fault_name, fault in list(program_faults(programs, options.reduced)) + \
                    list(file_faults(files, options.reduced)):
                run, problems = run_fault(scenario, fault)
                reason = expected_reason(site, problems) if problems else None
                outcome = f"status {run.status}" + (": " + "; ".join(problems) if problems else ", held")
                if reason:
                    outcome += f" (left as it is: {reason})"
                    listed += 1
                held += not problems
                rows.append((scenario.name, site, fault_name, outcome))
                print(f"{scenario.name:32} {site:60} {fault_name:8} {outcome}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(rows)} sites, {held} held" + (f", {listed} left as they are with their reason" if listed else ""))
    return 0 if held + listed == len(rows) else 1


if __name__ == "__main__":
    sys.exit(main())

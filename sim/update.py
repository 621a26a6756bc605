"""kelosim update: a full update of a package on a simulated appliance of a given
installed release, run as the appliance's update machinery runs it, shown as the web
UI shows it, and summed up.

The machinery's order: the web UI's pre-check ("updater -p", whose answer the UI shows;
the UI offers the update only when it answers 0 or can_continue "yes"), the version hooks
before the update ("updater -k pre"), and the update itself when the hooks answer 0. The summary: the exit status and its meaning, the update log, the
system log's error lines, what changed on each partition and the volume, the boot lock
and what is left mounted, and the appliance's own view (kelo-update-status).
"""

import hashlib
import json
import os
import sys
import time

from appliance import Appliance
from follow import follow_run
from package_info import check_package, package_bytes, package_version
from progress_view import MEANINGS, RUN_MEANINGS, message_text, parse
from release import DEFAULT_MODEL, DEFAULT_RELEASE, install_release
from status_run import status_summary, status_tool

UPDATE_DIR = "/volume1/upd@te"
UPDATER = UPDATE_DIR + "/updater"
SCHEMA = 1
# The stages an update's time is told in: the web UI's pre-check, the pre-update hooks, then
# the update run's own stages.
STAGES = ("precheck", "hooks", "checks", "flash", "migration", "staging", "completion")
STAGE_TITLES = {"precheck": "pre-check", "hooks": "hooks", "checks": "checks", "flash": "flash",
                "migration": "migration", "staging": "staging", "completion": "completion"}
HOOK_MEANINGS = {255: "a hard pre-update hook failed (the cluster hook)",
                 3: "the key vault opens only with the legacy key and could not be sealed again"}


def snapshot(directory):
    """{relative path: digest} of every file below a directory."""
    files = {}
    for top, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(top, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            digest = hashlib.sha256()
            with open(path, "rb") as source:
                for block in iter(lambda: source.read(1 << 16), b""):
                    digest.update(block)
            files[os.path.relpath(path, directory)] = digest.hexdigest()[:12]
    return files


def differs(before, after):
    """Whether a file changed: by digest; for a volume's files ([inode, size, mtime, ctime,
    digest]) by digest where both have one, else by inode, size and times."""
    if not isinstance(before, list):
        return before != after
    if before[:4] == after[:4]:
        return False
    if before[4] is not None and after[4] is not None:
        return before[4] != after[4]
    return True


def changes(before, after):
    return {"added": sorted(after.keys() - before.keys()), "removed": sorted(before.keys() - after.keys()),
            "changed": sorted(name for name in before.keys() & after.keys() if differs(before[name], after[name]))}


def volume_mib(package):
    """Room for the package, its unpacked contents and the headroom the updater asks, so that
    staging unpacks the archive; and room for the file system's own blocks (about 2 % of a
    volume of 1 KiB blocks, and a journal), which would otherwise tip a large package over to
    the move."""
    sizes = package_version(package)
    need_kib = 0
    for key in ("extractsize", "packageextractsize", "indexdbextractsize", "kelohdpackimgextractsize"):
        value = sizes.get(key, "0")
        need_kib += int(value) if value.isdigit() else 0
    contents = (package_bytes(package) >> 20) + (need_kib >> 10) + 64
    return contents + contents // 32 + 128


def precheck_answer(appliance):
    """The answer file of "updater -p" as a dict."""
    answer = {}
    for line in appliance.read("/tmp/customized_reason", default="").splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            answer[key] = value.strip('"')
    return answer


def precheck_goes_on(check, answer):
    """Whether the web UI lets the update go on after its pre-check: nothing to tell
    (status 0), or only warnings (can_continue "yes")."""
    return check.returncode == 0 or answer.get("can_continue") == "yes"


def precheck_meaning(check, answer):
    if check.returncode in RUN_MEANINGS:
        return RUN_MEANINGS[check.returncode]
    if answer.get("can_continue") == "no":
        return "the web UI's pre-check blocks the update (can_continue=no)"
    return (f"the web UI's pre-check failed (status {check.returncode}) without an answer for the UI, "
            "which then cannot offer the update (does the package carry its texts?)")


def ended(summary, stage, result, meaning):
    summary.update(stage=stage, status=result.returncode, meaning=meaning,
                   output=(result.stdout + result.stderr).splitlines())
    return summary


def timed_run(appliance, argv, **options):
    """A run and its duration in seconds."""
    start = time.monotonic()
    result = appliance.run(argv, **options)
    return result, round(time.monotonic() - start, 1)


def run_update(appliance, out, show_progress, sleep_scale=None, force=False):
    """The machinery's runs; returns the summary's run part. The update is started only
    when the pre-check lets the UI offer it (or FORCE) and the hooks answer 0."""
    summary = {"hooks_pre": None, "timings": dict.fromkeys(STAGES)}
    timings = summary["timings"]
    check, timings["precheck"] = timed_run(appliance, [UPDATER, "-p"])
    answer = precheck_answer(appliance)
    goes_on = precheck_goes_on(check, answer)
    summary["precheck"] = {"status": check.returncode, "answer": answer, "continue": goes_on}
    if check.returncode in RUN_MEANINGS or (not goes_on and not force):
        return ended(summary, "precheck", check, precheck_meaning(check, answer))
    hook, timings["hooks"] = timed_run(appliance, [UPDATER, "-k", "pre"], timeout=600)
    summary["hooks_pre"] = hook.returncode
    if hook.returncode != 0:
        meaning = RUN_MEANINGS.get(hook.returncode) or HOOK_MEANINGS.get(hook.returncode, "a pre-update hook failed")
        return ended(summary, "hooks_pre", hook, meaning)
    if show_progress:
        out.write(f"== {UPDATER}\n")
        out.flush()
    result, arrivals = follow_run(appliance, [UPDATER], out if show_progress else None, sleep_scale=sleep_scale)
    timings.update(stage_timings(arrivals))
    if show_progress:
        out.write(f"stage timings: {timings_text(timings)}\n")
    meaning = "the update is complete" if result.returncode == 0 else \
        RUN_MEANINGS.get(result.returncode) or MEANINGS.get(result.returncode, "see updater(8)")
    return ended(summary, "update", result, meaning)


def stage_timings(arrivals):
    """{stage: seconds} of the update run's stages, from the arrival times of its progress
    records: the pre-flight checks until the last "A" record, the flash stage until the
    last "P" one, the migration backup until the first "C" one, staging until "C:100" (or
    its failure), completion until the first "R" or "S" one. A stage the run did not reach
    is left out; one it failed in ends with its failure record."""
    marks = {}
    for seconds, record in arrivals:
        parsed = parse(record)
        if not parsed:
            continue
        letter, value = parsed
        if letter == "A":  # "A:0" as the run starts, "A:10" (or a refusal) after its checks
            marks["checks"] = seconds
        elif letter == "P":
            marks["flash"] = seconds
        elif letter == "C":
            marks.setdefault("migration", seconds)
            if value == 100 or value < 0:
                marks.setdefault("staging", seconds)
        elif letter in ("R", "S"):
            marks.setdefault("completion", seconds)
    timings, previous = {}, 0.0
    for stage in STAGES[2:]:
        if stage in marks:
            timings[stage] = round(marks[stage] - previous, 1)
            previous = marks[stage]
    return timings


def timings_text(timings):
    """"pre-check 0.4 s, hooks 0.2 s, ..." for the stages that ran."""
    return ", ".join(f"{STAGE_TITLES[stage]} {seconds:.1f} s" for stage, seconds in timings.items()
                     if seconds is not None) or "none"


def run_release(package, release=DEFAULT_RELEASE, model=DEFAULT_MODEL, images=None, checksum="posix", volume=None,
                keep=False, out=None, sleep_scale=None, force=False, status_program=None, status_as_json=False,
                header=True, system_mib=None):
    """The update of PACKAGE on a new appliance of RELEASE (with a system partition of
    SYSTEM_MIB MiB where given); returns its summary. With OUT, the live view (and with
    HEADER, the appliance and the package) goes there. Its "simulator" part says where the
    simulator's own time went: making the appliance with the package on its volume, the
    observations and the appliance's own view after the runs, and removing the appliance."""
    start = time.monotonic()
    with Appliance(keep=keep) as appliance:
        boot1, boot2 = install_release(appliance, release, model, images, checksum)
        if system_mib:
            appliance.set_system_partition_mib(system_mib)
        # The package goes into the volume's image once; the volume is read back only to tell
        # what changed, unless the appliance is kept for a look at its files.
        appliance.add_volume("/volume1", size_mib=volume or volume_mib(package), mirror=keep)
        appliance.graft_tree(package, UPDATE_DIR)
        before = {"boot1": snapshot(boot1), "boot2": snapshot(boot2), "volume": appliance.device_files("/volume1")}
        version = package_version(package)
        summary = {"schema": SCHEMA, "installed": {"release": release, "model": model, "system_mib": system_mib},
                   "package": {"path": os.path.abspath(package),
                               "release": f"{version.get('majorversion', '?')}.{version.get('minorversion', '?')}"
                                          f"-{version.get('buildnumber', '?')}",
                               "model": version.get("unique", "")}}
        if out is not None and header:
            system = f" (system partition {system_mib} MiB)" if system_mib else ""
            out.write(f"== appliance: KOS {release} on {model}, boot partitions, root partition{system}, /volume1\n"
                      f"== package {summary['package']['release']} for {summary['package']['model']}: "
                      f"{', '.join(sorted(os.listdir(package)))}\n")
        set_up = time.monotonic()
        summary.update(run_update(appliance, out, show_progress=out is not None, sleep_scale=sleep_scale,
                                  force=force))
        runs_ended = time.monotonic()
        summary["completed"] = summary["stage"] == "update" and summary["status"] == 0
        summary["progress"] = appliance.progress_records()
        # What the UI shows: the pre-check's reason when it stopped there, else the message file's.
        summary["user_text"] = summary["precheck"]["answer"].get("reason", "") if summary["stage"] == "precheck" \
            else message_text(appliance.read("/tmp/update.message", default=""))
        summary["update_log"] = appliance.update_log_lines()
        summary["errors"] = [line.text for line in appliance.syslog_lines() if 0 <= line.priority <= 3]
        summary["changes"] = {"boot1": changes(before["boot1"], snapshot(boot1)),
                              "boot2": changes(before["boot2"], snapshot(boot2)),
                              "volume": changes(before["volume"], appliance.device_files("/volume1", before["volume"]))}
        raised, lowered = appliance.install_flag_counts()
        summary["boot_lock"] = {"semaphore": appliance.semaphore_value(), "reference_raised": raised,
                                "reference_lowered": lowered}
        summary["mounts_left"] = appliance.mounts_left()
        if keep:
            summary["kept_at"] = appliance.base
        summary["update_status"] = status_summary(appliance, status_program, status_as_json)
        observed = time.monotonic()
    summary["simulator"] = {"setup": round(set_up - start, 1), "observation": round(observed - runs_ended, 1),
                            "removal": round(time.monotonic() - observed, 1)}
    return summary


def update(package, release=DEFAULT_RELEASE, model=DEFAULT_MODEL, images=None, checksum="posix", volume=None,
           keep=False, as_json=False, out=sys.stdout, sleep_scale=None, force=False, expect_status=None,
           err=sys.stderr, system_mib=None):
    """Runs the update of PACKAGE on an appliance of RELEASE; returns kelosim's exit status:
    0 when the update completed (with EXPECT_STATUS: when the updater ended with it), 1
    otherwise."""
    check_package(package)
    status_program = status_tool(package, err)
    summary = run_release(package, release, model, images, checksum, volume, keep, None if as_json else out,
                          sleep_scale, force, status_program, as_json, system_mib=system_mib)
    if as_json:
        json.dump(summary, out, indent=2)
        out.write("\n")
    else:
        print_summary(summary, out)
    if expect_status is not None:
        if summary["status"] == expect_status:
            return 0
        err.write(f"kelosim: expected the updater to end with status {expect_status}, not {summary['status']}\n")
        return 1
    return 0 if summary["completed"] else 1


PARTITIONS = (("boot1", "factory boot partition (/dev/keloboot1)"), ("boot2", "boot partition (/dev/keloboot2)"),
              ("volume", "volume (/volume1)"))


def print_summary(summary, out):
    precheck = summary["precheck"]
    answer = precheck["answer"]
    out.write(f"web UI pre-check (updater -p): status {precheck['status']}, "
              f"can_continue={answer.get('can_continue', '?')}"
              + (f", reason: {answer['reason']}" if answer.get("reason") else "") + "\n")
    if summary["stage"] == "precheck" and summary["status"] in RUN_MEANINGS:
        out.write("the updater cannot be run: the update was not started\n")
    elif summary["stage"] == "precheck":
        out.write("the pre-check does not let the web UI offer the update: it was not started "
                  "(--force-update starts it anyway)\n")
    elif summary["stage"] == "hooks_pre":
        out.write(f"pre-update hooks (updater -k pre): status {summary['hooks_pre']}; the update was not started\n")
    if summary["stage"] != "update":  # an update run says them at the end of its live view
        out.write(f"stage timings: {timings_text(summary['timings'])}\n")
    out.write(f"== exit status {summary['status']}: {summary['meaning']}\n")
    if summary["user_text"]:
        out.write(f"text for the user: {summary['user_text']}\n")
    for line in summary["output"]:
        out.write(f"  {line}\n")
    out.write("update log:\n")
    for line in summary["update_log"] or ["(empty)"]:
        out.write(f"  {line}\n")
    out.write("system log (errors and above):\n")
    for line in summary["errors"] or ["(none)"]:
        out.write(f"  {line}\n")
    for key, title in PARTITIONS:
        change = summary["changes"][key]
        lines = ([f"  + {name}" for name in change["added"]] + [f"  - {name}" for name in change["removed"]]
                 + [f"  ~ {name}" for name in change["changed"]])
        out.write(f"{title}:\n" + ("\n".join(lines) if lines else "  (unchanged)") + "\n")
    lock = summary["boot_lock"]
    out.write(f"boot lock semaphore: {lock['semaphore']}, reference count writes (1, 0): "
              f"({lock['reference_raised']}, {lock['reference_lowered']}), "
              f"left mounted: {', '.join(summary['mounts_left']) or 'nothing'}\n")
    if summary.get("update_status"):
        out.write("== kelo-update-status (the appliance's own view)\n")
        for line in summary["update_status"].splitlines():
            out.write(f"  {line}\n")
    if summary.get("kept_at"):
        out.write(f"appliance kept at {summary['kept_at']} (kelosim status takes it up again)\n")

"""kelosim update over several installed releases: one isolated appliance per release, a
number of them at once, each with its live view prefixed by the release, then one table
of the verdicts and the stage timings. A pipeline that must prove a package on every
release in the field runs it once, split into shards when one runner is not enough.

A release is "VERSION[@MODEL]"; a releases file holds one per line, optionally followed
by the directory of its boot images ("6.0-7321@kelo_x86_kb1 /srv/images/6.0-7321"), with
blank lines and "#" comments.

Its verdict: installed (the update completed), refused (the web UI's pre-check blocked it,
or the updater refused it in its checks, before it touched anything), or failed (anything
else: the updater could not run, a hook or a stage failed).
"""

import json
import os
import shutil
import sys
import threading
import time

import appliance
from appliance_common import InputError, SimError
from matrix import parse_installed
from native import native_dir
from package_info import check_package, package_version
from progress_view import RUN_MEANINGS, parse
from report import write_junit
from status_run import status_tool
from update import STAGE_TITLES, STAGES, run_release

SCHEMA = 1
VERDICTS = ("installed", "refused", "failed")


def read_releases_file(path):
    """[(VERSION[@MODEL], images directory or None)] of a releases file."""
    try:
        with open(path) as source:
            lines = source.read().splitlines()
    except OSError as error:
        raise InputError(f"{path}: {error.strerror}") from error
    runs = []
    for number, line in enumerate(lines, 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        if len(words) > 2:
            raise InputError(f"{path}:{number}: a line is VERSION[@MODEL] [IMAGES_DIR], not {line.strip()!r}")
        try:
            parse_installed(words[0], "")
        except SimError as error:
            raise InputError(f"{path}:{number}: {error}") from error
        runs.append((words[0], words[1] if len(words) == 2 else None))
    return runs


def shard(runs, index, count):
    """The INDEX-th (from 1) of COUNT parts of RUNS as near equal in size as they can be, in
    their order: every shard of the same command line takes its own part and no other."""
    return runs[(index - 1) * len(runs) // count: index * len(runs) // count]


def verdict(summary):
    """installed, refused or failed (see the module's text)."""
    if summary["completed"]:
        return "installed"
    if summary["stage"] == "precheck" and summary["precheck"]["answer"].get("can_continue") == "no":
        return "refused"
    letters = {parse(record)[0] for record in summary["progress"] if parse(record)}
    if summary["stage"] == "update" and summary["status"] not in RUN_MEANINGS and letters <= {"A"}:
        return "refused"
    return "failed"


def expectation_held(row, expect_status):
    """Whether a release ended as expected: its --expect, else --expect-status, else installed."""
    if row["expected"]:
        return row["verdict"] == ("installed" if row["expected"] == "accept" else "refused")
    if expect_status is not None:
        return row["status"] == expect_status
    return row["verdict"] == "installed"


class Prefixed:
    """A stream that writes each whole line to OUT behind a prefix, one line at a time, so
    that the live views of releases running at once do not mix within a line."""

    def __init__(self, out, prefix, lock):
        self.out, self.prefix, self.lock, self.pending = out, prefix, lock, ""

    def write(self, text):
        self.pending += text.replace("\r", "\n")
        *lines, self.pending = self.pending.split("\n")
        with self.lock:
            for line in lines:
                if line.strip():
                    self.out.write(f"{self.prefix}{line}\n")
            self.out.flush()

    def flush(self):
        pass

    @staticmethod
    def isatty():
        return False


class Board:
    """On a terminal: one line per release, each redrawn in place as its run goes on."""

    def __init__(self, out, names):
        self.out, self.names, self.lock = out, list(names), threading.Lock()
        self.lines = dict.fromkeys(self.names, "waiting")
        self.drawn = False

    def stream(self, name):
        board = self

        class Line(Prefixed):
            def write(self, text):
                self.pending += text.replace("\r", "\n")
                *lines, self.pending = self.pending.split("\n")
                for line in filter(str.strip, lines):
                    board.show(name, line.strip())

        return Line(None, "", None)

    def show(self, name, line):
        with self.lock:
            self.lines[name] = line
            width = max(shutil.get_terminal_size().columns - 1, 20)
            if self.drawn:
                self.out.write(f"\x1b[{len(self.names)}A")
            for each in self.names:
                self.out.write(f"\r{f'[{each}] {self.lines[each]}'[:width]}\x1b[K\n")
            self.out.flush()
            self.drawn = True


def run_all(jobs_list, jobs, run_one):
    """Runs RUN_ONE(job) for every job, JOBS at once, in threads; returns [(result, error)]
    in the jobs' order. Stopped (SIGINT, SIGTERM), it ends every appliance's runs, lets each
    thread take its appliance down and raises again."""
    results = [None] * len(jobs_list)
    queue = list(enumerate(jobs_list))
    stop = threading.Event()
    lock = threading.Lock()

    def worker(done):
        try:
            while not stop.is_set():
                with lock:
                    if not queue:
                        return
                    index, job = queue.pop(0)
                try:
                    results[index] = (run_one(job), None)
                except BaseException as error:  # told in the caller's thread
                    results[index] = (None, error)
        finally:
            done.set()

    # Events, not Thread.join: a join that a signal interrupts can leave its thread
    # looking ended while it still runs.
    finished = [threading.Event() for _ in range(min(jobs, len(jobs_list)))]
    for done in finished:
        threading.Thread(target=worker, args=(done,), daemon=True).start()
    try:
        for done in finished:
            while not done.wait(0.2):
                pass
    except BaseException:
        stop.set()
        deadline = time.monotonic() + 30
        while not all(done.is_set() for done in finished) and time.monotonic() < deadline:
            for live in list(appliance._LIVE):
                live.end_runs()
            time.sleep(0.05)
        raise
    return results


def update_releases(package, runs, model, images, checksum="posix", volume=None, keep=False, as_json=False,
                    jobs=None, sleep_scale=None, force=False, expect_status=None, expectations=(), junit=None,
                    shard_of=None, out=sys.stdout, err=sys.stderr, system_mib=None):
    """kelosim update over RUNS, [(VERSION[@MODEL], images or None)]; returns 0 when every
    release ended as expected, 1 otherwise."""
    check_package(package)
    package_model = package_version(package).get("unique", "")
    wanted = {}
    for kind, text in expectations:
        wanted[parse_installed(text, model)] = kind
    rows, seen = [], set()
    for text, own_images in list(runs) + [(text, None) for _, text in expectations]:
        release, release_model = parse_installed(text, model)
        if (release, release_model) in seen:
            continue
        seen.add((release, release_model))
        rows.append({"release": release if release_model == model else f"{release}@{release_model}",
                     "installed": release, "model": release_model, "images": own_images or images,
                     "expected": wanted.get((release, release_model))})
    if shard_of:
        rows = shard(rows, *shard_of)
    status_program = status_tool(package, err)
    native_dir()  # said once, before the runs, when the helpers must be built
    lock = threading.Lock()
    board = Board(out, [row["release"] for row in rows]) if not as_json and out.isatty() else None

    def run_one(row):
        if as_json:
            view = None
        elif board:
            view = board.stream(row["release"])
        else:
            view = Prefixed(out, f"[{row['release']}] ", lock)
        summary = run_release(package, row["installed"], row["model"], row["images"], checksum, volume, keep, view,
                              sleep_scale, force, status_program, status_as_json=True, header=False,
                              system_mib=system_mib)
        if board:  # its last line says how it ended, also for a run without a live view
            board.show(row["release"], f"{verdict(summary)}: {summary['meaning']}")
        return summary

    outcomes = run_all(rows, jobs or os.cpu_count() or 1, run_one)
    for row, (summary, error) in zip(rows, outcomes):
        if error is not None:
            raise error
        row.update(summary_row(summary))
        row["held"] = expectation_held(row, expect_status)
    passed = all(row["held"] for row in rows)
    if junit:
        write_junit(junit, "kelosim update", [junit_case(package_model, row, expect_status) for row in rows])
    if as_json:
        json.dump({"schema": SCHEMA, "package": os.path.abspath(package),
                   "shard": f"{shard_of[0]}/{shard_of[1]}" if shard_of else None, "passed": passed,
                   "releases": [{key: value for key, value in row.items() if key != "images"} for row in rows]},
                  out, indent=2)
        out.write("\n")
    else:
        print_table(rows, out)
        for row in rows:
            if row["kept_at"]:
                out.write(f"{row['release']}: appliance kept at {row['kept_at']} (kelosim status takes it up again)\n")
    for row in rows:
        if not row["held"]:
            err.write(f"kelosim: {row['release']}: {failure_message(row, expect_status)}\n")
    return 0 if passed else 1


def summary_row(summary):
    status_view = summary.get("update_status") or {}
    return {"verdict": verdict(summary), "stage": summary["stage"], "status": summary["status"],
            "meaning": summary["meaning"], "user_text": summary["user_text"], "timings": summary["timings"],
            "update_status": (status_view.get("verdict") or {}).get("code") if isinstance(status_view, dict) else None,
            "kept_at": summary.get("kept_at"), "summary": summary}


def failure_message(row, expect_status=None):
    """Why a release did not end as expected: what was expected, its verdict with the
    status and its meaning, and the user's text."""
    if row["expected"]:
        said = f"expected to {row['expected']} the package, but "
    elif expect_status is not None:
        said = f"expected status {expect_status}, but "
    else:
        said = ""
    text = f"{said}{row['verdict']} with status {row['status']}: {row['meaning']}"
    return text + (f"; text for the user: {row['user_text']}" if row["user_text"] else "")


def junit_case(package_model, row, expect_status):
    summary = row["summary"]
    output = (["update log:"] + summary["update_log"] + ["system log (errors and above):"] + summary["errors"]
              + ["output of the run that ended it:"] + summary["output"])
    return {"classname": f"kelosim.update.{package_model or 'package'}", "name": row["release"],
            "time": sum(seconds for seconds in row["timings"].values() if seconds),
            "failure": None if row["held"] else (failure_message(row, expect_status), row["verdict"]),
            "system_out": "\n".join(output) + "\n"}


def row_text(row):
    if row["verdict"] == "installed":
        return ""
    if row["verdict"] == "refused":
        return row["user_text"] or row["meaning"]
    return row["meaning"] + (f"; text for the user: {row['user_text']}" if row["user_text"] else "")


def print_table(rows, out):
    titles = [STAGE_TITLES[stage] for stage in STAGES]
    out.write(f"{'installed release':24} {'verdict':9} {'status':>6}  " + " ".join(titles)
              + "  status tool  text\n")
    for row in rows:
        cells = [("-" if row["timings"][stage] is None else f"{row['timings'][stage]:.1f}").rjust(len(title))
                 for stage, title in zip(STAGES, titles)]
        status = "" if row["verdict"] == "installed" else row["status"]
        out.write(f"{row['release']:24} {row['verdict']:9} {status:>6}  " + " ".join(cells)
                  + f"  {row['update_status'] or '-':11}  {row_text(row)}".rstrip() + "\n")

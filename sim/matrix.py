"""The upgrade-path matrix of an update package: its own updater run in the simulator
against a table of installed releases, each saying whether the update would be
accepted, or refused with which code and which text for the user. A release pipeline
gates on it: the exit status says whether every expectation held.

A run counts as accepted once it writes the first progress record after its checks
("A:10" as the boot media stage starts, or "C:0" when the package leaves them alone);
the simulator stops it there, so nothing is installed.

An installed release is "MAJOR.MINOR-BUILD", or "MAJOR.MINOR-BUILD@MODEL" for an
appliance of another model than the package's.
"""

import json
import os
import shutil
import sys

from appliance import Appliance
from package_info import check_package, package_bytes, package_version
from progress_view import MEANINGS, RUN_MEANINGS
from appliance_common import SimError
from release import DEFAULT_RELEASE, parse_release
from report import write_junit

PACKAGE_DIR = "/volume1/upd@te"
ACCEPTED_AT = "A:10:,C:0:"
SCHEMA = 1
OTHER_MODEL = "kelo_other_model"
PREFLIGHT_FILES = ("VERSION", "updater", "texts")


def parse_installed(text, default_model):
    """(release, model) of "MAJOR.MINOR-BUILD[@MODEL]"; raises SimError for anything else."""
    release, _, model = text.partition("@")
    version = parse_release(release)
    canonical = f"{int(version['majorversion'])}.{int(version['minorversion'])}-{int(version['buildnumber'])}"
    return canonical, model or default_model


def number(text, default):
    """A VERSION number as the appliance reads plain digits ("0099" is 99)."""
    return int(text) if text.isdigit() else default


def default_releases(package):
    """The table: the releases of the upgrade-path rules, the simulator's default release,
    the package's own build, a newer one (when the appliance could number it), and another
    model."""
    version = package_version(package)
    build = number(version.get("buildnumber", ""), 0)
    major, minor = number(version.get("majorversion", ""), 6), number(version.get("minorversion", ""), 2)
    model = version.get("unique", "")
    releases = ["2.1-1000", "4.2-3202", "5.2-5564", "5.2-5565", "6.0-7320", "6.0-7321", DEFAULT_RELEASE,
                f"{major}.{minor}-{build}", f"{major}.{minor}-{build + 1}"]
    rows = []
    for release in releases:
        try:
            parse_release(release)
        except SimError:  # the package's own numbers leave no room for the newer build
            continue
        rows.append((release, model))
    rows.append((DEFAULT_RELEASE, OTHER_MODEL))
    return rows


def row_name(release, model, package_model):
    return release if model == package_model else f"{release}@{model}"


def put_preflight_files(appliance, package):
    """The part of the package the updater's checks read (VERSION, the updater, the texts
    of the message it may leave): the run is stopped before anything else is touched, so
    the matrix costs the same whatever the size of the system archive."""
    appliance.mkdir(PACKAGE_DIR)
    for name in PREFLIGHT_FILES:
        source = os.path.join(package, name)
        if os.path.isdir(source) and not os.path.islink(source):
            appliance.put_tree(source, f"{PACKAGE_DIR}/{name}")
        elif os.path.lexists(source):
            shutil.copy2(source, appliance.host_path(f"{PACKAGE_DIR}/{name}"), follow_symlinks=False)


def verdict(package, release, model, system_mib=None):
    """(accepted, exit status, user text) of the package on one installed release."""
    with Appliance() as appliance:
        appliance.set_system_version(**parse_release(release))
        appliance.set_keloinfo(unique=model)
        if system_mib:
            appliance.set_system_partition_mib(system_mib)
        appliance.add_boot_partitions()  # empty: the boot media stage starts, and is stopped there
        appliance.add_volume("/volume1", size_mib=(package_bytes(package) >> 20) * 2 + 64)
        put_preflight_files(appliance, package)
        result = appliance.run([PACKAGE_DIR + "/updater"], kill_at=ACCEPTED_AT, timeout=300)
        records = appliance.progress_records()
        accepted = any(record.startswith(tuple(ACCEPTED_AT.split(","))) for record in records)
        text = ""
        for line in appliance.read("/tmp/update.message", default="").splitlines():
            if line.startswith("extramsg="):
                text = line[len("extramsg="):].strip('"')
        return accepted, 0 if accepted else result.returncode, text


def matrix(package, extra=(), system_mib=None):
    """One row per installed release: a dict of release, model, verdict, status, meaning, text."""
    model = package_version(package).get("unique", "")
    rows, seen = [], set()
    for release, row_model in default_releases(package) + [parse_installed(text, model) for text in extra]:
        if (release, row_model) in seen:
            continue
        seen.add((release, row_model))
        accepted, status, text = verdict(package, release, row_model, system_mib)
        meaning = "accepted" if accepted else RUN_MEANINGS.get(status, MEANINGS.get(status, "see updater(8)"))
        rows.append({"release": row_name(release, row_model, model), "verdict": "accept" if accepted else "refuse",
                     "status": status, "meaning": meaning, "text": text})
    return rows


def failed_expectations(rows, expectations, package_model):
    """The expectations (verdict, release) that the rows do not bear out; a release of the
    package's own model matches whether or not it names the model."""
    verdicts = {parse_installed(row["release"], package_model): row["verdict"] for row in rows}
    return [(wanted, release) for wanted, release in expectations
            if verdicts.get(parse_installed(release, package_model)) != wanted]


def matrix_command(package, as_json=False, releases=(), expectations=(), out=sys.stdout, err=sys.stderr,
                   junit=None, system_mib=None):
    """kelosim matrix; returns 0 when every expectation holds (without any: when some release
    accepts the package), 1 otherwise. A simulator that cannot run raises (status 3)."""
    check_package(package)
    model = package_version(package).get("unique", "")
    for _, release in expectations:
        parse_installed(release, model)
    rows = matrix(package, [release for release in releases] + [release for _, release in expectations],
                  system_mib)
    failed = failed_expectations(rows, expectations, model)
    passed = not failed if expectations else any(row["verdict"] == "accept" for row in rows)
    if junit:
        write_junit(junit, "kelosim matrix", junit_cases(rows, failed, expectations, passed, model))
    if as_json:
        json.dump({"schema": SCHEMA, "package": os.path.abspath(package), "passed": passed, "rows": rows,
                   "failed_expectations": [{"expected": wanted, "release": release} for wanted, release in failed]},
                  out, indent=2)
        out.write("\n")
    else:
        print_matrix(rows, out)
    for wanted, release in failed:
        err.write(f"kelosim: expected {release} to {wanted} the package\n")
    if not expectations and not passed:
        err.write("kelosim: no installed release accepts the package\n")
    return 0 if passed else 1


def junit_cases(rows, failed, expectations, passed, package_model):
    """One case per row: it fails when its expectation failed; without any expectation, every
    row fails when no release accepts the package."""
    failed = {parse_installed(release, package_model): wanted for wanted, release in failed}
    cases = []
    for row in rows:
        wanted = failed.get(parse_installed(row["release"], package_model))
        said = f"{row['verdict']} with status {row['status']}: {row['meaning']}" \
            + (f"; text for the user: {row['text']}" if row["text"] else "")
        failure = None
        if wanted:
            failure = (f"expected to {wanted} the package, but {said}", row["verdict"])
        elif not expectations and not passed:
            failure = (f"no installed release accepts the package: {said}", row["verdict"])
        cases.append({"classname": f"kelosim.matrix.{package_model or 'package'}", "name": row["release"],
                      "time": 0.0, "failure": failure, "system_out": f"{said}\n"})
    return cases


def print_matrix(rows, out):
    out.write(f"{'installed release':32} {'verdict':8} {'status':6}  text for the user\n")
    for row in rows:
        status = "" if row["verdict"] == "accept" else row["status"]
        text = row["text"] or ("" if row["verdict"] == "accept" else row["meaning"])
        out.write(f"{row['release']:32} {row['verdict']:8} {status:>6}  {text}\n")

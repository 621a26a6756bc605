"""The upgrade-path matrix of an update package: its own updater run in the simulator
against a table of installed releases, each saying whether the update would be
accepted, or refused with which code and which text for the user.

A run counts as accepted once it writes the first progress record after its checks
("A:10" as the boot media stage starts, or "C:0" when the package leaves them alone);
the simulator stops it there, so nothing is installed.
"""

import json
import os
import sys

from appliance import Appliance
from appliance_common import SimError

PACKAGE_DIR = "/volume1/upd@te"
ACCEPTED_AT = "A:10:,C:0:"


def package_version(package):
    values = {}
    with open(os.path.join(package, "VERSION")) as version:
        for line in version:
            if "=" in line:
                key, value = line.strip().split("=", 1)
                values[key] = value.strip('"')
    return values


def releases(package):
    """The installed releases of the table: (name, VERSION changes, factory configuration changes)."""
    version = package_version(package)
    build = int(version.get("buildnumber", "0"))
    major, minor = version.get("majorversion", "6"), version.get("minorversion", "2")
    return [
        ("KOS 2.1-1000", {"majorversion": 2, "minorversion": 1, "buildnumber": 1000}, {}),
        ("KOS 4.2-3202", {"majorversion": 4, "minorversion": 2, "buildnumber": 3202}, {}),
        ("KOS 5.2-5564", {"majorversion": 5, "minorversion": 2, "buildnumber": 5564}, {}),
        ("KOS 5.2-5565", {"majorversion": 5, "minorversion": 2, "buildnumber": 5565}, {}),
        ("KOS 6.0-7320", {"majorversion": 6, "minorversion": 0, "buildnumber": 7320}, {}),
        ("KOS 6.0-7321", {"majorversion": 6, "minorversion": 0, "buildnumber": 7321}, {}),
        (f"the same build ({major}.{minor}-{build})", {"majorversion": major, "minorversion": minor,
                                                       "buildnumber": build}, {}),
        (f"a newer build ({major}.{minor}-{build + 1})", {"majorversion": major, "minorversion": minor,
                                                          "buildnumber": build + 1}, {}),
        ("another model", {"majorversion": 6, "minorversion": 2, "buildnumber": 7321},
         {"unique": "kelo_other_model"}),
    ]


def package_mib(package):
    total = 0
    for top, _, names in os.walk(package):
        total += sum(os.path.getsize(os.path.join(top, name)) for name in names)
    return total >> 20


def verdict(package, version, keloinfo):
    """(accepted, exit status or None, user text) for one installed release."""
    with Appliance() as appliance:
        appliance.set_system_version(**version)
        appliance.set_keloinfo(**keloinfo)
        appliance.add_boot_partitions()  # empty: the boot media stage starts, and is stopped there
        appliance.add_volume("/volume1", size_mib=package_mib(package) * 2 + 64)
        appliance.put_tree(package, PACKAGE_DIR)
        result = appliance.run([PACKAGE_DIR + "/updater"], kill_at=ACCEPTED_AT, timeout=300)
        records = appliance.progress_records()
        accepted = any(record.startswith(tuple(ACCEPTED_AT.split(","))) for record in records)
        text = ""
        for line in appliance.read("/tmp/update.message", default="").splitlines():
            if line.startswith("extramsg="):
                text = line[len("extramsg="):].strip('"')
        return accepted, None if accepted else result.returncode, text


def matrix(package):
    """One row per installed release: (release, accepted, exit status, text)."""
    return [(name, *verdict(package, version, keloinfo)) for name, version, keloinfo in releases(package)]


def matrix_command(package, as_json, out=sys.stdout):
    if not os.path.isfile(os.path.join(package, "updater")):
        raise SimError(f"{package} holds no updater")
    rows = matrix(package)
    if as_json:
        json.dump([{"release": name, "accepted": accepted, "status": status, "text": text}
                   for name, accepted, status, text in rows], out, indent=2)
        out.write("\n")
    else:
        print_matrix(rows, out)
    return 0


def print_matrix(rows, out):
    out.write(f"{'installed release':32} {'verdict':8} {'status':6}  text for the user\n")
    for name, accepted, status, text in rows:
        out.write(f"{name:32} {'accept' if accepted else 'refuse':8} {'' if status is None else status:>6}  {text}\n")

"""The appliance's own view of its update: kelo-update-status run inside a simulated
appliance (at the end of kelosim update, or on a kept appliance with kelosim status)."""

import json
import os
import sys

from appliance import Appliance
from appliance_common import SIM_DIR, SimError
from native import untrusted_reason

GUEST_PATH = "/usr/kelo/bin/kelo-update-status"
INSTALLED = os.path.normpath(os.path.join(SIM_DIR, "..", "..", "lib", "kos-updater", "kelo-update-status"))
# A checkout's build, where the main job leaves it.
CHECKOUT_BUILD = os.path.normpath(os.path.join(SIM_DIR, "..", "build-release", "tools", "status",
                                               "kelo-update-status"))


def status_tool(package=None, err=None):
    """The kelo-update-status to run: KELO_UPDATE_STATUS (the build's), the installed one, a
    checkout's build-release, or the one a package carries; None when there is none. Root runs it: it must come from a
    place nobody else can change. A package's tool that fails this is said on ERR (before
    the update, so nobody waits for a view that will not come) and left out."""
    packaged = os.path.join(package, "kelo-update-status") if package else None
    for path in (os.environ.get("KELO_UPDATE_STATUS"), INSTALLED, CHECKOUT_BUILD, packaged):
        if path and os.path.isfile(path):
            reason = untrusted_reason(path)
            if reason and path == packaged and err:
                err.write(f"kelosim: the package's kelo-update-status will not be run ({reason}): "
                          "the summary goes without the appliance's own view\n")
                return None
            if reason and path == CHECKOUT_BUILD:
                # A checkout that a user owns: its build is passed over, never run as root.
                sys.stderr.write(f"kelosim: not running {path} ({reason})\n")
                continue
            if reason:
                raise SimError(f"refusing {path}: {reason}")
            return path
    return None


def run_status(appliance, tool, as_json=False):
    """Runs the tool in the appliance; returns (exit status, output)."""
    with open(tool, "rb") as program:
        appliance.install_program(GUEST_PATH, program.read())
    result = appliance.run([GUEST_PATH] + (["--json"] if as_json else []), timeout=120)
    return result.returncode, result.stdout + result.stderr


def status_command(kept, as_json, out):
    """kelosim status: the tool on a kept appliance; returns its exit status."""
    tool = status_tool()
    if not tool:
        raise SimError("no kelo-update-status to run: build it (cmake --build build-release --target "
                       "kelo-update-status) or name it with KELO_UPDATE_STATUS")
    with Appliance(kept=kept) as appliance:
        status, output = run_status(appliance, tool, as_json)
    out.write(output)
    return status


def status_summary(appliance, tool, as_json):
    """The view of TOOL (status_tool's choice) at the end of kelosim update: its text, or
    its JSON as a dict; None when there is no tool to run."""
    if not tool:
        return None
    _, output = run_status(appliance, tool, as_json)
    if not as_json:
        return output
    try:
        return json.loads(output)
    except ValueError:
        return {"error": output.strip()}

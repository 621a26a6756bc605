"""kelosim run: one command in a new appliance, its output passed through."""

import sys

from appliance import Appliance
from follow import follow_run


def run_command(command, binds=(), keep=False, no_initrd=False, syslog=False, watch=False, timeout=1800):
    """Runs COMMAND in a new appliance; returns its exit status."""
    with Appliance(keep=keep, installer=no_initrd) as appliance:
        for host, guest, read_only in binds:
            appliance.bind(host, guest, read_only)
        if watch:
            result, _ = follow_run(appliance, command, sys.stderr, timeout=timeout)
        else:
            result = appliance.run(command, timeout=timeout)
        sys.stdout.write(result.stdout)
        sys.stderr.write(result.stderr)
        if syslog:
            for line in appliance.syslog_lines():
                sys.stderr.write(f"syslog <{line.priority}> {line.text}\n")
        if keep:
            sys.stderr.write(f"appliance kept at {appliance.base}\n")
        return result.returncode

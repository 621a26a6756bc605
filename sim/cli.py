"""Manners of the simulator's command line: one-line errors on stderr through die(), the
exit statuses (1 failure, 2 bad usage, 130 interrupted), and tracebacks only with --debug."""

import os
import subprocess
import sys
import traceback

import appliance_common
from appliance_common import SimError

PROG = "kelosim"


def die(message, status=1):
    """Ends the command with one line on stderr."""
    sys.stderr.write(f"{PROG}: {message}\n")
    sys.exit(status)


def guarded(main, argv):
    """Runs MAIN(argv) and turns the failures a user can meet into a line and a status."""
    debug = "--debug" in argv[: argv.index("--")] if "--" in argv else "--debug" in argv
    appliance_common.DEBUG = debug
    try:
        return main(argv)
    except KeyboardInterrupt:
        sys.stderr.write(f"{PROG}: interrupted\n")
        return 130
    except (SimError, OSError, subprocess.SubprocessError) as error:
        if debug:
            traceback.print_exc()
        if isinstance(error, OSError) and error.filename:
            die(f"{error.filename}: {error.strerror}")
        die(str(error) or type(error).__name__)
    except Exception:  # a fault of the simulator itself: say so, in one line unless asked
        if debug:
            raise
        kind, value, _ = sys.exc_info()
        die(f"internal error: {kind.__name__}: {value} (run with --debug for the traceback)")


def require_root():
    if os.geteuid() != 0:
        die("the appliance simulator needs root (namespaces, mounts, loop devices)")

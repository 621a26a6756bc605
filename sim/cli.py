"""Manners of the simulator's command line: one-line errors on stderr through die(), one
scheme of exit statuses for every command, and tracebacks only with --debug.

  0    done: the update completed, every expectation held
  1    it did not (the updater's status and meaning are in the summary), or an input
       the user gave cannot be used
  2    bad usage
  3    the simulator itself could not run
  130  interrupted (SIGINT), 143 terminated (SIGTERM)
"""

import os
import subprocess
import sys
import traceback

import appliance_common
from appliance_common import InputError, SimError

PROG = "kelosim"
FAILED = 1
USAGE = 2
SIMULATOR_FAILED = 3
INTERRUPTED = 130
TERMINATED = 143


def die(message, status=FAILED):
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
        return INTERRUPTED
    except InputError as error:
        if debug:
            traceback.print_exc()
        die(str(error), FAILED)
    except (SimError, OSError, subprocess.SubprocessError) as error:
        if debug:
            traceback.print_exc()
        if isinstance(error, OSError) and error.filename:
            die(f"{error.filename}: {error.strerror}", SIMULATOR_FAILED)
        die(str(error) or type(error).__name__, SIMULATOR_FAILED)
    except Exception:  # a fault of the simulator itself: say so, in one line unless asked
        if debug:
            raise
        kind, value, _ = sys.exc_info()
        die(f"internal error: {kind.__name__}: {value} (run with --debug for the traceback)", SIMULATOR_FAILED)


def terminate(*_):
    """SIGTERM: ends the command as an interrupt does, through every clean-up on the way."""
    sys.stderr.write(f"{PROG}: terminated\n")
    sys.exit(TERMINATED)


def require_root():
    if os.geteuid() != 0:
        die("the appliance simulator needs root (namespaces, mounts, loop devices)", SIMULATOR_FAILED)

"""What the simulator's modules share: where it lives, the devices and paths every
appliance has, the key-value text of the appliance's configuration files, and the one
way the simulator starts a program of the host."""

import os
import shlex
import subprocess
import sys

SIM_DIR = os.path.dirname(os.path.abspath(__file__))
HOST_DEVICES = ("null", "zero", "full", "random", "urandom")
GUEST_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
BOOT_LOCK_KEY = "0x97472015"
PROGRESS_LOG = "/.kelosim/progress.log"

# Set by the command line's --debug: every program started is shown first.
DEBUG = False


class SimError(Exception):
    """The simulator itself cannot do its work; its message is one line for the user."""


class InputError(SimError):
    """What the user gave (a package, a release's images, a kept appliance) cannot be used."""


def key_value_text(values):
    return "".join(f'{key}="{value}"\n' for key, value in values.items())


def debug(message):
    if DEBUG:
        sys.stderr.write(f"kelosim: {message}\n")


def tool(argv, input=None, check=True, text=False, **options):
    """Runs a program of the host and waits for it. With check, a failure raises SimError
    with the program's own last line of errors."""
    debug(shlex.join(str(arg) for arg in argv))
    try:
        result = subprocess.run(argv, input=input, capture_output=True, text=text, **options)
    except OSError as error:
        raise SimError(f"cannot run {argv[0]}: {error.strerror}") from error
    if check and result.returncode != 0:
        errors = result.stderr if text else result.stderr.decode(errors="replace")
        lines = [line for line in errors.splitlines() if line.strip()]
        raise SimError(f"{os.path.basename(str(argv[0]))} failed with status {result.returncode}"
                       + (f": {lines[-1].strip()}" if lines else ""))
    return result

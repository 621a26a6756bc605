"""What the simulator's modules share: where it lives, the devices and paths every
appliance has, the key-value text of the appliance's configuration files, and the one
way the simulator starts a program of the host."""

import os
import shlex
import signal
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


def end_group(process):
    """Kills a process and its process group (the group it leads)."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def tool(argv, input=None, check=True, text=False, live=None):
    """Runs a program of the host and waits for it. With check, a failure raises SimError
    with the program's own last line of errors. It runs in a process group of its own, which
    ends whole when the simulator is interrupted or terminated while it waits (a shell's
    children, a copy going on, with it); with LIVE (a set), it is in that set while it runs,
    so that another thread can end it too."""
    debug(shlex.join(str(arg) for arg in argv))
    try:
        process = subprocess.Popen(argv, stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=text,
                                   start_new_session=True)
    except OSError as error:
        raise SimError(f"cannot run {argv[0]}: {error.strerror}") from error
    if live is not None:
        live.add(process)
    try:
        stdout, stderr = process.communicate(input)
    except BaseException:
        end_group(process)
        raise
    finally:
        if live is not None:
            live.discard(process)
    result = subprocess.CompletedProcess(argv, process.returncode, stdout, stderr)
    if check and result.returncode != 0:
        errors = result.stderr if text else result.stderr.decode(errors="replace")
        lines = [line for line in errors.splitlines() if line.strip()]
        raise SimError(f"{os.path.basename(str(argv[0]))} failed with status {result.returncode}"
                       + (f": {lines[-1].strip()}" if lines else ""))
    return result

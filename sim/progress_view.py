"""A live view of an update, from outside the updater, the way the web UI follows it:
it reads the progress record "/tmp/update.progress" ("LETTER:VALUE:" and six blanks) and,
at the end, the user's reason in "/tmp/update.message".

On a terminal it draws the stage and a bar on one line; otherwise it prints a plain
line per new record. At the end it says the outcome: success, or the failing stage
and code with its meaning, and the message text.
"""

import errno
import os
import re
import stat
import sys
import time

STAGES = {"A": "checking the update", "P": "writing the boot media", "C": "staging the system",
          "R": "done", "S": "done"}
MEANINGS = {
    1: "the current directory cannot be opened",
    2: "the saved directory cannot be entered again",
    3: "the update directory cannot be entered",
    5: "the system disk's root partition cannot be mounted",
    6: "the installed release's VERSION cannot be read",
    7: "the update's VERSION cannot be read or is invalid",
    8: "the installed release names no platform",
    9: "the update names no platform",
    10: "the update is not newer than the installed release",
    12: "the update is for another platform",
    13: "a major version below 2",
    15: "the old boot images cannot be backed up",
    16: "too little space, or the new boot images cannot be installed",
    19: "the boot image table cannot be initialised",
    20: "the installed release is too old for a direct update",
    21: "the boot media cannot be written or do not verify",
    26: "the system archive cannot be staged",
    61: "the migration copy failed",
}
# Statuses of a program that never ran: the shell's, as the update machinery reports them.
RUN_MEANINGS = {126: "the updater cannot be run on the appliance (not executable, not its architecture, "
                     "or not a program)",
                127: "the updater is missing"}
RECORD = re.compile(r"^([A-Z]):(-?\d+):")
BAR = 30


def parse(record):
    """(letter, value) of a progress record, or None for anything else."""
    match = RECORD.match(record or "")
    return (match.group(1), int(match.group(2))) if match else None


def message_text(text):
    """The user's reason from the message file's "extramsg" line."""
    for line in (text or "").splitlines():
        if line.startswith("extramsg="):
            return line[len("extramsg="):].strip().strip('"')
    return ""


class ProgressView:
    def __init__(self, out=sys.stdout, terminal=None):
        self.out = out
        self.terminal = out.isatty() if terminal is None else terminal
        self.start = time.monotonic()
        self.last = None

    def elapsed(self):
        return f"{time.monotonic() - self.start:5.1f} s"

    def show(self, record):
        """Shows a record when it differs from the last one. Returns its (letter, value)."""
        parsed = parse(record)
        if not parsed or parsed == self.last:
            return parsed
        self.last = parsed
        letter, value = parsed
        stage = STAGES.get(letter, letter)
        if value < 0:
            line = f"{letter} {stage}: failed ({-value})"
        elif letter in ("R", "S"):
            line = f"{letter} {stage}"
        else:
            filled = BAR * min(value, 100) // 100
            line = f"{letter} {stage:24} [{'#' * filled}{'.' * (BAR - filled)}] {value:3d}%"
        if self.terminal:
            self.out.write(f"\r{line}  {self.elapsed()}\x1b[K")
        else:
            self.out.write(f"{self.elapsed()}  {line}\n")
        self.out.flush()
        return parsed

    def finish(self, message=""):
        """Says how the update ended, from the last record; returns 0 for success."""
        if self.terminal:
            self.out.write("\n")
        letter, value = self.last or ("?", None)
        if value is None:
            self.out.write("no progress record was written\n")
            status = 1
        elif letter in ("R", "S") and value == 0:
            self.out.write(f"the update is complete ({self.elapsed().strip()})\n")
            status = 0
        elif value < 0:
            code = -value
            self.out.write(f"the update failed while {STAGES.get(letter, letter)}: code {code}, "
                           f"{MEANINGS.get(code, 'see updater(8)')}\n")
            status = 1
        else:
            self.out.write(f"the update stopped while {STAGES.get(letter, letter)} at {value}%\n")
            status = 1
        if message:
            self.out.write(f"message: {message}\n")
        self.out.flush()
        return status


def finished(parsed):
    return bool(parsed) and (parsed[1] < 0 or (parsed[0] in ("R", "S") and parsed[1] == 0))


class WatchError(Exception):
    """The progress file cannot be followed; the message says why."""


def read_channel(path, limit=4096):
    """The start of a channel file in /tmp, where any user may have put something first:
    never through a link, never waiting on a FIFO, a regular file only. None while the
    file does not exist; raises WatchError when it cannot be read."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise WatchError(f"{path} is a link: not followed") from error
        raise WatchError(f"{path}: {error.strerror}") from error
    with os.fdopen(fd, "rb") as channel:
        if not stat.S_ISREG(os.fstat(channel.fileno()).st_mode):
            raise WatchError(f"{path} is not a regular file")
        return channel.read(limit).decode("utf-8", "replace")


def read_record(path):
    """The progress file's record (see read_channel)."""
    return read_channel(path)


def watch(progress_path, message_path, interval=1.0, out=sys.stdout, still_running=lambda: True, timeout=None,
          notes=sys.stderr):
    """Follows a progress file until the update ends, still_running() says it has, or TIMEOUT
    seconds pass; says on NOTES when the file is missing or holds no record. Returns 0
    for a completed update, 1 otherwise."""
    view = ProgressView(out)
    said = set()

    def note(kind, text):
        if kind not in said:
            said.add(kind)
            notes.write(f"kelosim: {text}\n")
            notes.flush()

    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        text = read_record(progress_path)
        parsed = view.show(text) if text is not None else None
        if text is None:
            note("missing", f"{progress_path} does not exist (yet): waiting for an update to write it")
        elif not parsed and text.strip():
            note("garbage", f"{progress_path} holds no progress record")
        if finished(parsed) or not still_running():
            break
        if deadline is not None and time.monotonic() >= deadline:
            note("timeout", f"no finished update in {progress_path} after {timeout:g} s")
            return 1
        time.sleep(interval)
    try:
        text = message_text(read_channel(message_path, 1 << 16) or "")
    except WatchError:
        text = ""
    return view.finish(text if view.last and view.last[1] < 0 else "")

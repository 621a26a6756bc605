#!/usr/bin/env python3
"""The appliance simulator: one simulated KOS appliance on a Debian machine.

An appliance is a directory tree on the host (its root file system) that a
command sees as "/" from inside private mount, IPC and PID namespaces:

  /usr            overlay: the host's /usr below, the appliance's own files
                  (its tools under /usr/kelo, stand-ins for appliance programs) above
  /etc /etc.defaults /tmp /var /run /volume1 ...   the appliance's own directories
  /dev            the host's null, zero, random and urandom, and /dev/log,
                  a syslog socket served by this process, which keeps every line
  /proc           a fresh proc of the appliance's PID namespace

The host's files, mounts and IPC objects are never touched: every mount is made
inside the namespaces and goes away with them; the tree is removed on close.

Use as a library (tests) or from the command line:

  kelosim.py run [--bind HOST:GUEST[:ro]] [--keep] [--no-initrd] -- COMMAND...
"""

import argparse
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
from dataclasses import dataclass

HOST_ETC_FILES = ("passwd", "group", "nsswitch.conf", "ld.so.cache", "localtime", "hosts")
HOST_DEVICES = ("null", "zero", "full", "random", "urandom")
APPLIANCE_DIRS = ("etc", "etc.defaults", "tmp", "var/log", "var/packages", "run", "root",
                  "volume1", "dev", "proc", "sys", "initrd", "mnt")
GUEST_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# The installed release of a new appliance.
DEFAULT_VERSION = {
    "majorversion": "6",
    "minorversion": "2",
    "productversion": "6.2",
    "buildphase": "GM",
    "buildnumber": "7321",
    "smallfixnumber": "0",
}
DEFAULT_KELOINFO = {
    "unique": "kelo_x86_kb1",
    "os_name": "KOS",
    "supportraid": "no",
    "support_dual_head": "no",
    "support_emmc_boot": "no",
    "usbstation": "no",
    "support_ha": "no",
}

# Runs inside the new namespaces as their first process: lays the mounts over
# the appliance tree, then runs the command chrooted, as a child of a shell
# that stays process 1 so the command is an ordinary process.
SETUP_SCRIPT = r"""
set -e
base=$1; root=$2; shift 2
mount -t overlay overlay -o "lowerdir=/usr,upperdir=$base/usr.upper,workdir=$base/usr.work" "$root/usr"
for dev in %(devices)s; do mount --bind "/dev/$dev" "$root/dev/$dev"; done
mount -t proc proc "$root/proc"
while [ "$1" != "--" ]; do
    host=$1; guest=$2; mode=$3; shift 3
    mount --bind "$host" "$root$guest"
    if [ "$mode" = ro ]; then mount -o remount,bind,ro "$root$guest"; fi
done
shift
cd "$root"
exec /usr/sbin/chroot "$root" /usr/bin/env -i PATH=%(path)s HOME=/root LANG=C TZ=UTC \
    /bin/sh -c 'cd /; "$@"' appliance "$@"
""" % {"devices": " ".join(HOST_DEVICES), "path": GUEST_PATH}


@dataclass
class SyslogLine:
    priority: int  # 0 emergency .. 7 debug
    facility: int
    ident: str
    text: str


_SYSLOG_RE = re.compile(r"^<(\d+)>(?:\w{3} [ \d]\d \d\d:\d\d:\d\d )?([^:\[ ]*)(?:\[\d+\])?: ?(.*)$", re.S)


class SyslogReceiver:
    """Serves a syslog datagram socket and keeps every line it receives."""

    def __init__(self, socket_path, transcript_path):
        self.lines = []
        self._lock = threading.Lock()
        self._synced = threading.Event()
        self._path = socket_path
        self._transcript = open(transcript_path, "a", encoding="utf-8")
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(socket_path)
        os.chmod(socket_path, 0o666)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                data = self._sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            self._keep(data.decode("utf-8", "replace").rstrip("\n"))

    def _keep(self, raw):
        if raw.startswith(self._SYNC):
            self._synced.set()
            return
        match = _SYSLOG_RE.match(raw)
        if match:
            pri = int(match.group(1))
            line = SyslogLine(pri & 7, pri >> 3, match.group(2), match.group(3))
        else:
            line = SyslogLine(-1, -1, "", raw)
        with self._lock:
            self.lines.append(line)
            self._transcript.write(f"<{line.priority}> {line.text}\n")
            self._transcript.flush()

    _SYNC = "kelosim-sync"

    def sync(self, timeout=5):
        """Waits until every line sent before this call has been received."""
        self._synced.clear()
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sender:
            sender.sendto(self._SYNC.encode(), self._path)
        self._synced.wait(timeout)

    def snapshot(self):
        self.sync()
        with self._lock:
            return list(self.lines)

    def close(self):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        self._thread.join(timeout=2)
        self._transcript.close()


def _key_value_text(values):
    return "".join(f'{key}="{value}"\n' for key, value in values.items())


class Appliance:
    """One simulated appliance. Use as a context manager; close() removes it."""

    def __init__(self, keep=False, installer=False):
        if os.geteuid() != 0:
            raise PermissionError("the appliance simulator needs root (namespaces, mounts)")
        self.keep = keep
        self.base = tempfile.mkdtemp(prefix="kelosim.")
        self.root = os.path.join(self.base, "root")
        self._binds = []
        self._lay_out_tree(installer)
        self.syslog = SyslogReceiver(self.host_path("/dev/log"), os.path.join(self.base, "syslog.txt"))

    # ---- the appliance's files -------------------------------------------------

    def _lay_out_tree(self, installer):
        for name in ("usr.upper", "usr.work", "root/usr"):
            os.makedirs(os.path.join(self.base, name))
        for name in APPLIANCE_DIRS:
            os.makedirs(self.host_path("/" + name), exist_ok=True)
        os.chmod(self.host_path("/tmp"), 0o1777)
        for name in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
            host = "/" + name
            if os.path.islink(host):
                os.symlink(os.readlink(host), self.host_path(host))
        for name in HOST_ETC_FILES:
            if os.path.exists("/etc/" + name):
                shutil.copy2("/etc/" + name, self.host_path("/etc/" + name), follow_symlinks=True)
        for dev in HOST_DEVICES:
            open(self.host_path("/dev/" + dev), "w").close()
        self.write("/etc.defaults/VERSION", _key_value_text(DEFAULT_VERSION))
        self.set_keloinfo()
        if installer:
            os.rmdir(self.host_path("/initrd"))

    def host_path(self, guest):
        """The host path of a path inside the appliance."""
        if not guest.startswith("/"):
            raise ValueError(f"appliance paths are absolute: {guest}")
        if guest == "/usr" or guest.startswith("/usr/"):
            # Files the appliance adds under /usr live in the overlay's upper layer.
            return os.path.join(self.base, "usr.upper", guest[len("/usr/"):])
        return os.path.join(self.root, guest.lstrip("/"))

    def write(self, guest, content, mode=0o644):
        path = self.host_path(guest)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = content.encode() if isinstance(content, str) else content
        with open(path, "wb") as out:
            out.write(data)
        os.chmod(path, mode)
        return path

    def read(self, guest, default=None):
        try:
            with open(self.host_path(guest), "rb") as source:
                return source.read().decode("utf-8", "replace")
        except FileNotFoundError:
            if default is not None:
                return default
            raise

    def exists(self, guest):
        return os.path.lexists(self.host_path(guest))

    def remove(self, guest):
        path = self.host_path(guest)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.unlink(path)

    def set_keloinfo(self, **changes):
        """Writes the factory configuration (and the current one) with changes."""
        values = dict(DEFAULT_KELOINFO)
        values.update({key: str(value) for key, value in changes.items()})
        text = _key_value_text(values)
        self.write("/etc.defaults/keloinfo.conf", text)
        self.write("/etc/keloinfo.conf", text)

    def install_program(self, guest, script, mode=0o755):
        """Puts an executable script (a stand-in for an appliance tool) at a path."""
        return self.write(guest, script, mode)

    def bind(self, host, guest, read_only=True):
        """Makes a host directory or file visible inside the appliance."""
        target = self.host_path(guest) if not guest.startswith("/usr") else os.path.join(self.root, guest.lstrip("/"))
        if guest.startswith("/usr"):
            raise ValueError("bind below /usr is not supported; install files instead")
        if os.path.isdir(host):
            os.makedirs(target, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(target), exist_ok=True)
            open(target, "a").close()
        self._binds.append((os.path.realpath(host), guest, "ro" if read_only else "rw"))

    # ---- running commands -------------------------------------------------------

    def run(self, argv, timeout=120, input=None):
        """Runs a command inside the appliance; returns a CompletedProcess (text)."""
        bind_args = [part for bind in self._binds for part in bind]
        command = ["unshare", "--mount", "--ipc", "--pid", "--fork", "--kill-child",
                   "--propagation", "private", "/bin/sh", "-c", SETUP_SCRIPT, "kelosim-setup",
                   self.base, self.root, *bind_args, "--", *argv]
        return subprocess.run(command, input=input, capture_output=True, text=True, timeout=timeout,
                              start_new_session=True)

    def sh(self, script, timeout=120):
        return self.run(["/bin/sh", "-c", script], timeout=timeout)

    # ---- observation ------------------------------------------------------------

    def syslog_lines(self):
        return self.syslog.snapshot()

    def syslog_texts(self):
        return [line.text for line in self.syslog.snapshot()]

    def update_log_lines(self):
        return self.read("/var/log/keloupdate.log", default="").splitlines()

    # ---- teardown -----------------------------------------------------------------

    def close(self):
        self.syslog.close()
        if not self.keep:
            shutil.rmtree(self.base, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def _parse_bind(text):
    parts = text.split(":")
    if len(parts) not in (2, 3) or (len(parts) == 3 and parts[2] not in ("ro", "rw")):
        raise argparse.ArgumentTypeError(f"--bind takes HOST:GUEST[:ro|rw], not {text!r}")
    return parts[0], parts[1], len(parts) == 2 or parts[2] == "ro"


def main(args=None):
    parser = argparse.ArgumentParser(description="Run a command inside a simulated KOS appliance.")
    sub = parser.add_subparsers(dest="verb", required=True)
    run = sub.add_parser("run", help="run a command in a new appliance")
    run.add_argument("--bind", action="append", type=_parse_bind, default=[],
                     help="HOST:GUEST[:ro|rw] makes a host path visible (read-only by default)")
    run.add_argument("--keep", action="store_true", help="keep the appliance tree and say where it is")
    run.add_argument("--no-initrd", action="store_true", help="simulate the installer (no /initrd)")
    run.add_argument("--syslog", action="store_true", help="print the system-log lines afterwards")
    run.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args(args)

    command = options.command[1:] if options.command[:1] == ["--"] else options.command
    if not command:
        parser.error("run needs a command")
    with Appliance(keep=options.keep, installer=options.no_initrd) as appliance:
        for host, guest, read_only in options.bind:
            appliance.bind(host, guest, read_only)
        result = appliance.run(command, timeout=1800)
        sys.stdout.write(result.stdout)
        sys.stderr.write(result.stderr)
        if options.syslog:
            for line in appliance.syslog_lines():
                sys.stderr.write(f"syslog <{line.priority}> {line.text}\n")
        if options.keep:
            sys.stderr.write(f"appliance kept at {appliance.base}\n")
        return result.returncode


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(main())

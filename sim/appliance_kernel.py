"""Kernel files and the system log of a simulated appliance.

/proc/sys/kernel is replaced by the appliance's own files; "kelo_install_flag" is a
pipe whose every "1" and "0" is counted. /dev/log is a syslog socket served by the
simulator, which keeps every line with its priority.
"""

import os
import re
import socket
import threading
import time
from dataclasses import dataclass

DEFAULT_KERNEL_FILES = {
    "kelo_hw_version": "KB1",
    "kelo_serial": "1780PDN123456",
    "kelo_internal_netif_num": "2",
    "kelo_mac_addresses": "001132aabb01\n001132aabb02\n",
}


@dataclass
class SyslogLine:
    priority: int  # 0 emergency .. 7 debug
    facility: int
    ident: str
    text: str
    received: float = 0.0  # time.monotonic() when the line arrived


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
        if os.path.exists(socket_path):
            os.unlink(socket_path)  # a kept appliance's, whose receiver is gone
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
            line = SyslogLine(pri & 7, pri >> 3, match.group(2), match.group(3), time.monotonic())
        else:
            line = SyslogLine(-1, -1, "", raw, time.monotonic())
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


class KernelFiles:
    """The appliance's /proc/sys/kernel (a mixin of Appliance)."""

    def set_kernel_file(self, name, value):
        """A file of the appliance's /proc/sys/kernel."""
        with open(os.path.join(self.base, "kernel", name), "w") as out:
            out.write(value)

    def kernel_file(self, name):
        """The content of a file of the appliance's /proc/sys/kernel."""
        with open(os.path.join(self.base, "kernel", name)) as source:
            return source.read()

    def remove_kernel_file(self, name):
        """Takes a file away from the appliance's /proc/sys/kernel."""
        os.unlink(os.path.join(self.base, "kernel", name))

    def _make_install_flag(self):
        # A pipe that the simulator keeps open for reading and writing: the
        # appliance's writes never block and nothing is lost when a writer closes.
        path = os.path.join(self.base, "kernel", "kelo_install_flag")
        if os.path.exists(path):
            os.unlink(path)  # a kept appliance's, whose reader is gone
        os.mkfifo(path, 0o644)
        return os.open(path, os.O_RDWR | os.O_NONBLOCK)

    def _drain_install_flag(self):
        while True:
            try:
                data = os.read(self._flag_fd, 4096)
            except BlockingIOError:
                return
            if not data:
                return
            self.install_flag_writes += data.decode("ascii", "replace")

    def install_flag_counts(self):
        """How many "1" and "0" writes the kernel's boot-media reference count received."""
        self._drain_install_flag()
        return self.install_flag_writes.count("1"), self.install_flag_writes.count("0")

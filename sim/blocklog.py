"""The block log of a simulated appliance: its disks served through a FUSE server
(kelosim_blockd) that records every write, flush and discard with one sequence number
across all disks, and the marks of the runs (every progress record, and the test's
own); and the disks as a power loss would leave them at any moment of the log.

A disk with a volatile write cache keeps, after a power loss, every write up to its
last flush and any subset of the writes after it: crash_state() builds exactly that
from the images as they were when the log began.
"""

import os
import shutil
import struct
import subprocess
from dataclasses import dataclass

from appliance_common import SimError, tool

RECORD = struct.Struct("<QBBHIQ")


@dataclass
class Entry:
    seq: int
    kind: str  # "W" write, "F" flush, "D" discard, "M" mark
    disk: int
    offset: int
    length: int
    data: bytes  # the written bytes, or the mark's text


def read_log(path):
    """Every record of a block log, in order."""
    entries = []
    with open(path, "rb") as log:
        data = log.read()
    at = 0
    while at + RECORD.size <= len(data):
        seq, kind, disk, _, length, offset = RECORD.unpack_from(data, at)
        at += RECORD.size
        kind = chr(kind)
        payload = b""
        if kind in ("W", "M"):
            payload = data[at:at + length]
            at += length
        entries.append(Entry(seq, kind, disk, offset, length, payload))
    return entries


class BlockServer:
    """The FUSE server of one appliance's disks, in a mount namespace of its own."""

    def __init__(self, base, images, binary):
        self.base = base
        self.names = [os.path.basename(image) for image in images]
        self.mount = os.path.join(base, "served")
        self.log = os.path.join(base, "blocklog")
        self.rules = os.path.join(base, "blockd.rules")
        self.marks = os.path.join(base, "blockd.marks")
        os.makedirs(self.mount, exist_ok=True)
        for path in (self.rules, self.marks):
            open(path, "a").close()
        # The images as they are when the log begins: crash states are built from them.
        for image in images:
            tool(["cp", "--sparse=always", image, image + ".start"])
        # Marks: the test's, the appliance's progress records, and what programs in the
        # appliance write to /.kelosim/marks.
        progress = os.path.join(base, "root", ".kelosim", "progress.log")
        inside = os.path.join(base, "root", ".kelosim", "marks")
        self.process = subprocess.Popen([binary, self.mount, self.log, self.rules, self.marks, progress, inside, "--",
                                         *images],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline().split()
        if ready[:1] != ["ready"]:
            self.process.kill()
            raise SimError(f"the block log server did not start: {self.process.stderr.read().strip()}")
        self.pid = int(ready[1])

    def attach(self, name):
        """A loop device on the served image NAME (attached inside the server's namespace)."""
        # --root and --wd: joining the namespace alone would leave a chroot (a package builder's).
        return tool(["nsenter", f"--target={self.pid}", "--mount", "--root", "--wd", "losetup", "-f", "--show",
                     os.path.join(self.mount, name)], text=True).stdout.strip()

    def disk(self, name):
        return self.names.index(name)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


def last_flush(entries, disk, moment):
    """The sequence number of DISK's last flush at or before MOMENT (0: none)."""
    flushes = [e.seq for e in entries if e.kind == "F" and e.disk == disk and e.seq <= moment]
    return flushes[-1] if flushes else 0


def unflushed_writes(entries, disk, moment):
    """DISK's writes and discards after its last flush, up to MOMENT."""
    flushed = last_flush(entries, disk, moment)
    return [e for e in entries if e.disk == disk and e.kind in ("W", "D") and flushed < e.seq <= moment]


def crash_state(start_image, out_image, entries, disk, moment, kept=()):
    """Writes OUT_IMAGE: START_IMAGE with DISK's writes up to its last flush before MOMENT,
    and of its later writes those whose sequence numbers are in KEPT, in order."""
    flushed = last_flush(entries, disk, moment)
    kept = set(kept)
    shutil.copyfile(start_image, out_image)
    with open(out_image, "r+b") as image:
        for entry in entries:
            if entry.disk != disk or entry.kind not in ("W", "D") or entry.seq > moment:
                continue
            if entry.seq > flushed and entry.seq not in kept:
                continue
            image.seek(entry.offset)
            image.write(entry.data if entry.kind == "W" else bytes(entry.length))


def moments(entries, kinds=("F",)):
    """The sequence numbers of the log's entries of the given kinds."""
    return [entry.seq for entry in entries if entry.kind in kinds]


def mark_seq(entries, prefix):
    """The sequence number of the first mark that starts with PREFIX (None: never marked)."""
    return next((entry.seq for entry in entries if entry.kind == "M" and entry.data.decode().startswith(prefix)),
                None)


def fsck(image):
    """What the next boot's check of a crash state finds: "clean", "repaired" or
    "unrepairable". The journal is replayed first, as a mount would."""
    tool(["e2fsck", "-E", "journal_only", "-y", image], check=False)
    if tool(["e2fsck", "-fn", image], check=False).returncode == 0:
        return "clean"
    repaired = tool(["e2fsck", "-fy", image], check=False).returncode
    return "repaired" if repaired in (1, 2) and tool(["e2fsck", "-fn", image], check=False).returncode == 0 \
        else "unrepairable"


def read_file(image, path):
    """A file of a (checked) image, or None when it is not there."""
    found = tool(["debugfs", "-R", f"stat {path}", image], check=False, text=True)
    if "File not found" in found.stderr or found.returncode != 0:
        return None
    return tool(["debugfs", "-R", f"cat {path}", image]).stdout


def copy_out(image, out):
    """Every file of a (checked) image into the directory OUT."""
    os.makedirs(out, exist_ok=True)
    tool(["debugfs", "-R", f"rdump / {out}", image])
    return out

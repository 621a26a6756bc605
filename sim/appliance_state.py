"""Where an appliance keeps its state on the host, and how a simulator tells a leftover
of its own from anything else.

Each appliance lives in a fresh root-only directory "kelosim.XXXXXX" (mkdtemp) holding
a lock file that its process keeps locked (flock) for its whole life; the kernel drops
the lock when the process dies, however it dies. A new simulator reclaims only the
directories it can prove dead and its own: owned by it, mode 0700, lock file present
and free. Of the loop devices it then detaches only those the dead appliance recorded
as its own, and only while they still have that backing file (compared by device and
inode, never by a path that another root or mount namespace would see differently).
"""

import fcntl
import json
import os
import shutil
import stat
import tempfile
import time

from appliance_common import InputError, SimError, tool

PREFIX = "kelosim."
LOCK = "lock"
LOOPS = "loops"


def _pending_lock(base):
    """A lock file of BASE, locked, under a temporary name: (fd, its path). It is given the
    lock's own name only once locked, so a sweeping simulator never finds the lock file
    unlocked while its owner lives."""
    fd, pending = tempfile.mkstemp(prefix=".lock.", dir=base)
    fcntl.flock(fd, fcntl.LOCK_EX)
    os.set_inheritable(fd, False)
    return fd, pending


def new_base():
    """A new appliance directory, locked for the life of this process; returns (path, lock fd)."""
    base = tempfile.mkdtemp(prefix=PREFIX)
    fd, pending = _pending_lock(base)
    os.rename(pending, os.path.join(base, LOCK))
    return base, fd


def take_kept_base(base):
    """The directory of a kept appliance, locked again for the life of this process; returns
    (path, lock fd). Only a directory of ours that no simulator holds is taken."""
    base = os.path.realpath(base)
    if not _owned_directory(base) or not os.path.basename(base).startswith(PREFIX):
        raise InputError(f"{base} is no kept appliance of this user")
    fd, pending = _pending_lock(base)
    try:
        os.link(pending, os.path.join(base, LOCK))  # fails when a simulator holds it
    except FileExistsError as error:
        os.close(fd)
        raise SimError(f"{base} is in use by another simulator") from error
    finally:
        os.unlink(pending)
    return base, fd


def _owned_directory(path):
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid() and stat.S_IMODE(st.st_mode) & 0o077 == 0


def loop_devices():
    """Every loop device of the machine: (name, backing device number, backing inode)."""
    listing = tool(["losetup", "--json", "--list", "-O", "NAME,BACK-INO,BACK-MAJ:MIN"], text=True, check=False)
    devices = []
    for entry in json.loads(listing.stdout or "{}").get("loopdevices", []):
        try:
            major, minor = (int(part) for part in entry["back-maj:min"].strip().split(":"))
            devices.append((entry["name"], os.makedev(major, minor), int(entry["back-ino"])))
        except (AttributeError, KeyError, TypeError, ValueError):
            continue  # a device without a backing file
    return devices


def record_loop(base, loop):
    """Notes in the appliance's directory which loop device it attached, by the identity of
    its backing file, before anything else can happen to it."""
    for name, device, inode in loop_devices():
        if name == loop:
            with open(os.path.join(base, LOOPS), "a") as loops:
                loops.write(json.dumps({"name": name, "device": device, "inode": inode}) + "\n")
            return


def detach_recorded_loops(base, wait=10.0):
    """Detaches the loop devices an appliance attached: those that still have the backing
    file they were attached to (a device reused since then is someone else's). A device
    still held (by a mount of a run's namespace that is still going away) is cleared by
    the kernel once released: this waits up to WAIT seconds for that."""
    try:
        with open(os.path.join(base, LOOPS)) as loops:
            recorded = {(entry["name"], entry["device"], entry["inode"]) for entry in map(json.loads, loops)}
    except (OSError, ValueError, KeyError):
        return
    deadline = time.monotonic() + wait
    while True:
        left = [identity for identity in loop_devices() if identity in recorded]
        if not left or time.monotonic() > deadline:
            return
        for identity in left:
            tool(["losetup", "-d", identity[0]], check=False)
        time.sleep(0.05)


def sweep_dead_appliances(parent=None):
    """Reclaims the appliances of simulators that died without closing them."""
    parent = parent or tempfile.gettempdir()
    for name in os.listdir(parent):
        base = os.path.join(parent, name)
        if not name.startswith(PREFIX) or not _owned_directory(base):
            continue
        try:
            fd = os.open(os.path.join(base, LOCK), os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue  # no lock: not provably an appliance of ours
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue  # its simulator lives
        try:
            detach_recorded_loops(base)
            shutil.rmtree(base, ignore_errors=True)
        finally:
            os.close(fd)

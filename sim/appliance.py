"""One simulated KOS appliance on a Debian machine (the simulator's library; the
command line is kelosim.py).

An appliance is a directory tree on the host (its root file system, bind-mounted
on itself so that it is a mount point, as a real root is) that a command sees as
"/" from inside private mount, IPC and PID namespaces:

  /usr            overlay: the host's /usr below, the appliance's own files
                  (its tools under /usr/kelo, stand-ins for appliance programs) above
  /etc /etc.defaults /tmp /var /run /volume1 ...   the appliance's own directories
  /dev            the host's null, zero, random and urandom, and /dev/log,
                  a syslog socket served by this process, which keeps every line
  /proc           a fresh proc of the appliance's PID namespace

The host's files, mounts and IPC objects are never touched: every mount is made
inside the namespaces and goes away with them; the tree is removed on close. Any
number of appliances may live at once, in this root or in others (appliance_state).

The appliance is built from modules by concern: appliance_devices (devices and
volumes), appliance_kernel (kernel files and syslog), appliance_standins (stand-ins
and faults) and appliance_run (running and observation).

Observation. Every progress record in the order written (a preloaded shim records
each one as its writer unlocks the file), the system-log lines with priorities,
the boot-lock semaphore's value and the mount table as the run left them.
"""

import atexit
import dataclasses
import json
import os
import shutil
import signal

from appliance_common import HOST_DEVICES, SIM_DIR, InputError, SimError, key_value_text
from appliance_devices import Device, Devices, Volume
from appliance_kernel import DEFAULT_KERNEL_FILES, KernelFiles, SyslogReceiver
from appliance_run import Running
from appliance_standins import DEFAULT_PARTITIONS, STANDINS, StandIns
from appliance_state import LOCK, detach_recorded_loops, new_base, sweep_dead_appliances, take_kept_base
from native import native_dir

HOST_ETC_FILES = ("passwd", "group", "nsswitch.conf", "ld.so.cache", "localtime", "hosts")
APPLIANCE_DIRS = ("etc", "etc.defaults", "tmp", "var/log", "var/packages", "run/kelostorage", "root",
                  "volume1", "dev", "proc", "sys", "initrd", "mnt", "usr/kelo/bin", "usr/kelo/etc/rc.d",
                  ".kelosim/calls", ".kelosim/count", ".kelosim/faults", ".kelosim/real", ".kelosim/bin",
                  ".kelosim/config/partitions", ".kelosim/config/packages", ".kelosim/config/keloha")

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


# Appliances alive in this process, closed at exit whatever happens to the tests.
_LIVE = set()
atexit.register(lambda: [appliance.close() for appliance in list(_LIVE)])


class Appliance(Devices, KernelFiles, StandIns, Running):
    """One simulated appliance. Use as a context manager; close() removes it."""

    def __init__(self, keep=False, installer=False, block_log=False, kept=None):
        """A new appliance; or, with KEPT (the directory of an appliance kept by an earlier
        simulator), that appliance again, as it was left (and kept again on close)."""
        if os.geteuid() != 0:
            raise SimError("the appliance simulator needs root (namespaces, mounts, loop devices)")
        self.keep = keep or kept is not None
        self.block_log = block_log and kept is None
        self.block_server = None
        native = self.native = native_dir()
        sweep_dead_appliances()
        self.base, self._lock_fd = take_kept_base(kept) if kept else new_base()
        self.root = os.path.join(self.base, "root")
        self._binds = []
        self._devices = []
        self._volumes = []
        self._drop_dac = False
        self.install_flag_writes = ""
        self._flag_fd = -1
        self.syslog = None
        self._closed = False
        _LIVE.add(self)
        try:
            if kept:
                self._load_manifest()
            else:
                self._lay_out_tree(installer, native)
            self._flag_fd = self._make_install_flag()
            self.syslog = SyslogReceiver(self.host_path("/dev/log"), os.path.join(self.base, "syslog.txt"))
        except BaseException:
            self.keep = False
            self.close()
            raise

    # ---- the appliance's files -------------------------------------------------

    def _lay_out_tree(self, installer, native):
        for name in ("usr.upper", "usr.work", "root/usr", "kernel", "images"):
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
        self.set_system_version()
        self.set_keloinfo()
        for name, value in DEFAULT_KERNEL_FILES.items():
            self.set_kernel_file(name, value)
        for name in ("kelosim_shim.so", "kelosim_tool"):
            shutil.copy2(os.path.join(native, name), self.host_path("/.kelosim/bin/" + name))
        # The simulator mounts with its own copy, so a fault injected into mount is the run's alone.
        shutil.copy2("/usr/bin/mount", self.host_path("/.kelosim/bin/mount"))
        shutil.copy2(os.path.join(SIM_DIR, "standins", "lib.sh"), self.host_path("/.kelosim/lib.sh"))
        shutil.copy2("/usr/bin/cksum", self.host_path("/.kelosim/real/cksum"))
        shutil.copy2(os.path.join(SIM_DIR, "standins", "zlib_cksum"), self.host_path("/.kelosim/zlib_cksum"))
        for guest, script in STANDINS.items():
            self.install_standin(guest, script)
        self.set_cluster_answers(status="healthy\n")
        for number, fields in DEFAULT_PARTITIONS.items():
            self.set_partition("sda", number, *fields)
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
        data = content.encode() if isinstance(content, str) else content
        on_device = self._device_of(guest)
        if on_device:
            self._write_file_on(*on_device, data, mode)
            return self.host_path(guest)
        path = self.host_path(guest)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)
        os.chmod(path, mode)
        return path

    def mkdir(self, guest):
        on_device = self._device_of(guest)
        if on_device:
            self._on_device(on_device[0], 'mkdir -p "$1"', on_device[1])
        else:
            os.makedirs(self.host_path(guest), exist_ok=True)

    def put_tree(self, host_dir, guest_dir):
        """Replaces a directory of the appliance with a copy of a host directory."""
        on_device = self._device_of(guest_dir)
        if on_device:
            self._on_device(on_device[0], 'rm -rf "$1" && mkdir -p "$1" && cp -a "$2/." "$1/"',
                            on_device[1], os.path.realpath(host_dir))
        else:
            shutil.rmtree(self.host_path(guest_dir), ignore_errors=True)
            shutil.copytree(host_dir, self.host_path(guest_dir), symlinks=True)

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
        on_device = self._device_of(guest)
        if on_device:
            self._on_device(on_device[0], 'rm -rf "$1"', on_device[1])
            return
        path = self.host_path(guest)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.unlink(path)

    def set_system_version(self, **changes):
        """Writes the installed release's "/etc.defaults/VERSION" with changes (None drops a key)."""
        values = dict(DEFAULT_VERSION)
        values.update({key: str(value) for key, value in changes.items() if value is not None})
        for key in [key for key, value in changes.items() if value is None]:
            values.pop(key, None)
        self.write("/etc.defaults/VERSION", key_value_text(values))

    def set_keloinfo(self, **changes):
        """Writes the factory configuration (and the current one) with changes."""
        values = dict(DEFAULT_KELOINFO)
        values.update({key: str(value) for key, value in changes.items()})
        text = key_value_text(values)
        self.write("/etc.defaults/keloinfo.conf", text)
        self.write("/etc/keloinfo.conf", text)

    def block_mark(self, text):
        """A mark in the block log (with block_log=True), between the requests served before
        and after it."""
        with open(os.path.join(self.base, "blockd.marks"), "a") as marks:
            marks.write(text.replace("\n", " ") + "\n")

    def media_fault(self, image, kind, start, end, count=0, after="-"):
        """With the block log: the disk of IMAGE (its file name, e.g. "dev_keloboot2.img")
        fails reads or writes of the bytes [START, END) with EIO ("read-error",
        "write-error") or returns them inverted ("corrupt"), for COUNT requests (0: all),
        once a mark starting with AFTER (e.g. a progress record "P:60:") was seen."""
        with open(os.path.join(self.base, "blockd.rules"), "a") as rules:
            rules.write(f"{image} {kind} {start} {end} {count} {after}\n")

    def clear_media_faults(self):
        open(os.path.join(self.base, "blockd.rules"), "w").close()

    def bind(self, host, guest, read_only=True):
        """Makes a host directory or file visible inside the appliance."""
        if guest.startswith("/usr"):
            raise ValueError("bind below /usr is not supported; install files instead")
        target = self.host_path(guest)
        if os.path.isdir(host):
            os.makedirs(target, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(target), exist_ok=True)
            open(target, "a").close()
        self._binds.append(("bind", os.path.realpath(host), guest, "ro" if read_only else "rw"))

    # ---- teardown -----------------------------------------------------------------

    def close(self):
        if self._closed:
            return
        self._closed = True
        _LIVE.discard(self)
        # A second Ctrl-C or SIGTERM waits until the loop devices and the tree are gone.
        held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        try:
            self._tear_down()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)

    def _tear_down(self):
        self.end_runs()
        if self.syslog:
            self.syslog.close()
        if self._flag_fd >= 0:
            os.close(self._flag_fd)
        detach_recorded_loops(self.base)
        if self.block_server:
            self.block_server.stop()
        if self.keep:
            self._save_manifest()
            # Without its lock file no simulator takes the kept tree for a dead one.
            os.unlink(os.path.join(self.base, LOCK))
        else:
            shutil.rmtree(self.base, ignore_errors=True)
        os.close(self._lock_fd)

    # ---- a kept appliance, taken up again ---------------------------------------------

    MANIFEST = "manifest.json"

    def _save_manifest(self):
        manifest = {"devices": [dataclasses.asdict(device) | {"loop": ""} for device in self._devices],
                    "volumes": [{"device": volume.device.guest, "status": volume.status, "location": volume.location,
                                 "container": volume.container} for volume in self._volumes]}
        with open(os.path.join(self.base, self.MANIFEST), "w") as out:
            json.dump(manifest, out)

    def _load_manifest(self):
        try:
            with open(os.path.join(self.base, self.MANIFEST)) as source:
                manifest = json.load(source)
        except (OSError, ValueError) as error:
            raise InputError(f"{self.base} holds no kept appliance: {error}") from error
        self._devices = [Device(**device) for device in manifest["devices"]]
        by_guest = {device.guest: device for device in self._devices}
        self._volumes = [Volume(by_guest[volume["device"]], volume["status"], volume["location"], volume["container"])
                         for volume in manifest["volumes"]]
        # The loop devices it had are gone; this run attaches its own.
        loops = os.path.join(self.base, "loops")
        if os.path.exists(loops):
            os.unlink(loops)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

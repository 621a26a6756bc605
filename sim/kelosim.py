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

Devices. Boot partitions ("/dev/keloboot1", "/dev/keloboot2", ext2), the root
partition ("/dev/sda1" or "/dev/md0", ext4) and volumes (ext4, size-limited) are
image files on loop devices, with device nodes in the appliance's /dev. Their
contents are laid out in staging directories on the host before the first run
(the image is made from them then); from then on the device holds the truth:
after every run the staging directory is refreshed from it, so read() and
exists() see what the run left, and write(), mkdir(), put_tree() and remove()
of paths on a volume change the device itself.

Kernel files. /proc/sys/kernel is replaced by the appliance's own files;
"kelo_install_flag" is a pipe whose every "1" and "0" is counted.

Stand-ins and faults. The appliance tools this machine lacks are stand-in scripts
(sim/standins) that record their calls under /.kelosim/calls and take their answers
from /.kelosim/config; any program can be wrapped to fail by call number or arguments.

Observation. Every progress record in the order written (a preloaded shim records
each one as its writer unlocks the file), the system-log lines with priorities,
the boot-lock semaphore's value and the mount table as the run left them.
"""

import argparse
import atexit
import hashlib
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
import time
from dataclasses import dataclass

HOST_ETC_FILES = ("passwd", "group", "nsswitch.conf", "ld.so.cache", "localtime", "hosts")
HOST_DEVICES = ("null", "zero", "full", "random", "urandom")
APPLIANCE_DIRS = ("etc", "etc.defaults", "tmp", "var/log", "var/packages", "run/kelostorage", "root",
                  "volume1", "dev", "proc", "sys", "initrd", "mnt", "usr/kelo/bin", "usr/kelo/etc/rc.d",
                  ".kelosim/calls", ".kelosim/count", ".kelosim/faults", ".kelosim/real", ".kelosim/bin",
                  ".kelosim/config/partitions", ".kelosim/config/packages", ".kelosim/config/keloha")
GUEST_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
SIM_DIR = os.path.dirname(os.path.abspath(__file__))
BOOT_LOCK_KEY = "0x97472015"
PROGRESS_LOG = "/.kelosim/progress.log"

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
DEFAULT_KERNEL_FILES = {
    "kelo_hw_version": "KB1",
    "kelo_serial": "1780PDN123456",
    "kelo_internal_netif_num": "2",
    "kelo_mac_addresses": "001132aabb01\n001132aabb02\n",
}
# Stand-ins for appliance tools this machine lacks: guest path -> script in sim/standins.
STANDINS = {
    "/usr/bin/cksum": "cksum",
    "/usr/sbin/sfdisk": "sfdisk",
    "/usr/kelo/bin/kelopkg": "kelopkg",
    "/usr/kelo/keloha/sbin/keloha": "keloha",
    "/usr/bin/crm_node": "generic",
    "/usr/bin/rsync": "generic",
    "/usr/kelo/etc/rc.d/J30DisableNCQ.sh": "generic",
}
# The system disk as the appliance's sfdisk reports it (start, end, sectors, id).
DEFAULT_PARTITIONS = {
    1: (2048, 4982527, 4980480, "fd"),
    2: (4982528, 9176831, 4194304, "fd"),
    3: (9437184, 3907015007, 3897577824, "fd"),
}

# Runs inside the new namespaces as their first process: lays the mounts over the
# appliance tree, runs the command chrooted, then records what the run left
# (semaphore, mounts) before the namespaces end with this process.
SETUP_SCRIPT = r"""
set -e
base=$1; root=$2; drop_dac=$3; shift 3
mount -t overlay overlay -o "lowerdir=/usr,upperdir=$base/usr.upper,workdir=$base/usr.work" "$root/usr"
for dev in %(devices)s; do mount --bind "/dev/$dev" "$root/dev/$dev"; done
mount -t proc proc "$root/proc"
mount --bind "$base/kernel" "$root/proc/sys/kernel"
while [ "$1" != "--" ]; do
    kind=$1; source=$2; target=$3; mode=$4; shift 4
    if [ "$kind" = bind ]; then
        mount --bind "$source" "$root$target"
        if [ "$mode" = ro ]; then mount -o remount,bind,ro "$root$target"; fi
    else
        /usr/sbin/chroot "$root" /bin/mount -t "$kind" -o "$mode" "$source" "$target"
    fi
done
shift
cd "$root"
set +e
caps=
[ "$drop_dac" = yes ] && caps="/usr/bin/setpriv --inh-caps=-dac_override,-dac_read_search --bounding-set=-dac_override,-dac_read_search"
/usr/sbin/chroot "$root" $caps /usr/bin/env -i PATH=%(path)s HOME=/root LANG=C TZ=UTC \
    LD_PRELOAD=/.kelosim/bin/kelosim_shim.so KELOSIM_PROGRESS_LOG=%(progress)s \
    ${KELOSIM_SLEEP_SCALE:+KELOSIM_SLEEP_SCALE=$KELOSIM_SLEEP_SCALE} \
    ${KELOSIM_WRITE_FAULT:+KELOSIM_WRITE_FAULT=$KELOSIM_WRITE_FAULT} \
    ASAN_OPTIONS="verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
    ${UBSAN_OPTIONS:+UBSAN_OPTIONS=$UBSAN_OPTIONS} \
    /bin/sh -c 'cd /; "$@"' appliance "$@"
status=$?
/usr/sbin/chroot "$root" /.kelosim/bin/kelosim_tool sem-value %(key)s > "$base/observed.semaphore" 2>&1
/usr/sbin/chroot "$root" /bin/cat /proc/mounts > "$base/observed.mounts" 2>&1
exit $status
""" % {"devices": " ".join(HOST_DEVICES), "path": GUEST_PATH, "progress": PROGRESS_LOG, "key": BOOT_LOCK_KEY}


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


def _key_value_text(values):
    return "".join(f'{key}="{value}"\n' for key, value in values.items())


def _native_tools():
    """Builds the shim and the helper once per source version; returns their directory."""
    sources = [os.path.join(SIM_DIR, "native", name) for name in ("kelosim_shim.c", "kelosim_tool.c")]
    digest = hashlib.sha256()
    for path in sources:
        with open(path, "rb") as source:
            digest.update(source.read())
    digest = digest.hexdigest()[:16]
    out = os.path.join(tempfile.gettempdir(), f"kelosim-native-{digest}")
    if not os.path.exists(os.path.join(out, "done")):
        build = tempfile.mkdtemp(prefix="kelosim-native-build.")
        subprocess.run(["cc", "-O2", "-Wall", "-shared", "-fPIC", "-o", os.path.join(build, "kelosim_shim.so"),
                        sources[0], "-ldl"], check=True)
        subprocess.run(["cc", "-O2", "-Wall", "-o", os.path.join(build, "kelosim_tool"), sources[1]], check=True)
        open(os.path.join(build, "done"), "w").close()
        try:
            os.rename(build, out)
        except OSError:  # built meanwhile by a parallel appliance
            shutil.rmtree(build, ignore_errors=True)
    return out


# Appliances alive in this process, closed at exit whatever happens to the tests.
_LIVE = set()
atexit.register(lambda: [appliance.close() for appliance in list(_LIVE)])


def _owner_alive(base):
    try:
        with open(os.path.join(base, "owner.pid")) as owner:
            os.kill(int(owner.read()), 0)
        return True
    except (OSError, ValueError):
        return False


def _sweep_stale_loops():
    """Detaches the loop devices (and removes the tree) of appliances whose process died."""
    listing = subprocess.run(["losetup", "-a"], capture_output=True, text=True).stdout
    for line in listing.splitlines():
        # "/dev/loop3: [2049]:123 (/tmp/kelosim.x/images/dev_sda1.img)", " (deleted)" once removed
        match = re.match(r"^(/dev/loop\d+): .*\(((.*/kelosim\.[^/]+)/images/[^ )]*)", line)
        if not match or (os.path.exists(match.group(2)) and _owner_alive(match.group(3))):
            continue
        subprocess.run(["losetup", "-d", match.group(1)], capture_output=True)
        shutil.rmtree(match.group(3), ignore_errors=True)


@dataclass
class Device:
    """A block device of the appliance: an image on a loop device."""
    guest: str  # device node inside the appliance
    fs: str  # "ext2", "ext4" or "" for an unformatted device
    size_mib: int
    staging: str  # host directory whose contents go into the image and mirror it after runs
    mount_point: str = ""  # mounted there for every run ("" for not mounted)
    read_only: bool = False
    image: str = ""
    loop: str = ""


@dataclass
class Volume:
    device: Device
    status: str  # "normal" or "crashed"
    location: str  # "loc-internal", "loc-usb", "loc-esata", "loc-eunit"
    container: str


class Appliance:
    """One simulated appliance. Use as a context manager; close() removes it."""

    def __init__(self, keep=False, installer=False):
        if os.geteuid() != 0:
            raise PermissionError("the appliance simulator needs root (namespaces, mounts)")
        self.keep = keep
        self.base = tempfile.mkdtemp(prefix="kelosim.")
        self.root = os.path.join(self.base, "root")
        with open(os.path.join(self.base, "owner.pid"), "w") as owner:
            owner.write(str(os.getpid()))
        self._binds = []
        self._devices = []
        self._volumes = []
        self._drop_dac = False
        self.install_flag_writes = ""
        self._closed = False
        _LIVE.add(self)
        _sweep_stale_loops()
        self._lay_out_tree(installer)
        self._flag_fd = self._make_install_flag()
        self.syslog = SyslogReceiver(self.host_path("/dev/log"), os.path.join(self.base, "syslog.txt"))

    # ---- the appliance's files -------------------------------------------------

    def _lay_out_tree(self, installer):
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
        native = _native_tools()
        for name in ("kelosim_shim.so", "kelosim_tool"):
            shutil.copy2(os.path.join(native, name), self.host_path("/.kelosim/bin/" + name))
        shutil.copy2(os.path.join(SIM_DIR, "standins", "lib.sh"), self.host_path("/.kelosim/lib.sh"))
        shutil.copy2("/usr/bin/cksum", self.host_path("/.kelosim/real/cksum"))
        for guest, script in STANDINS.items():
            self.install_standin(guest, script)
        self.set_cluster_answers(status="healthy\n")
        for number, fields in DEFAULT_PARTITIONS.items():
            self.set_partition("sda", number, *fields)
        if installer:
            os.rmdir(self.host_path("/initrd"))

    def _make_install_flag(self):
        # A pipe that the simulator keeps open for reading and writing: the
        # appliance's writes never block and nothing is lost when a writer closes.
        path = os.path.join(self.base, "kernel", "kelo_install_flag")
        os.mkfifo(path, 0o644)
        return os.open(path, os.O_RDWR | os.O_NONBLOCK)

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
        self.write("/etc.defaults/VERSION", _key_value_text(values))

    def set_keloinfo(self, **changes):
        """Writes the factory configuration (and the current one) with changes."""
        values = dict(DEFAULT_KELOINFO)
        values.update({key: str(value) for key, value in changes.items()})
        text = _key_value_text(values)
        self.write("/etc.defaults/keloinfo.conf", text)
        self.write("/etc/keloinfo.conf", text)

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

    def install_program(self, guest, script, mode=0o755):
        """Puts an executable script (a stand-in for an appliance tool) at a path."""
        return self.write(guest, script, mode)

    def install_standin(self, guest, script_name="generic"):
        name = os.path.basename(guest)
        with open(os.path.join(SIM_DIR, "standins", script_name)) as source:
            text = source.read().replace("@NAME@", name)
        return self.install_program(guest, text)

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

    # ---- stand-in answers and faults -----------------------------------------------

    @staticmethod
    def _canonical(guest):
        """The real location of a program path (/bin and /sbin lead into /usr)."""
        for short, real in (("/bin/", "/usr/bin/"), ("/sbin/", "/usr/sbin/")):
            if guest.startswith(short):
                return real + guest[len(short):]
        return guest

    def set_partition(self, disk, number, start, end, sectors, part_id, kind="Linux raid autodetect"):
        """What the appliance's sfdisk prints for partition NUMBER of /dev/DISK ("" removes it)."""
        path = f"/.kelosim/config/partitions/{disk}{number}"
        if start is None:
            self.remove(path)
        else:
            self.write(path, f"/dev/{disk}{number} {start} {end} {sectors} {part_id} {kind}\n")

    def set_cluster_answers(self, **answers):
        """What the cluster tool prints for "--status", "--remote-name", "--remote-drbdip" or
        "--local-name" (keyword status, remote_name, ...), byte for byte; None: the query fails."""
        for query, text in answers.items():
            path = "/.kelosim/config/keloha/" + query.replace("_", "-")
            if text is None:
                self.remove(path)
            else:
                self.write(path, text)

    def make_cluster_node(self, active=True):
        """The cluster runs on this appliance (its running marker), as the active node or not."""
        self.write("/tmp/.ha.running", "")
        if active:
            self.write("/tmp/ha_role_active", "")
        else:
            self.remove("/tmp/ha_role_active")

    def set_installed_package(self, package_id, version="1.0"):
        self.write(f"/.kelosim/config/packages/{package_id}", version + "\n")

    def set_standin_result(self, guest, status=0, output=None):
        """The exit status (and output) of a generic stand-in."""
        name = os.path.basename(guest)
        self.write(f"/.kelosim/config/{name}.status", f"{status}\n")
        if output is not None:
            self.write(f"/.kelosim/config/{name}.out", output)

    def inject_fault(self, guest, call="*", match="*", exit_status=None, signal_name=None, nth_match=None):
        """Makes a program fail on its CALLth call (or every call) whose arguments match the glob,
        or, with NTH_MATCH, on the Nth call whose arguments match.

        The failure is an exit status or a signal (e.g. "KILL"). A real program is
        wrapped the first time; stand-ins check faults themselves.
        """
        if (exit_status is None) == (signal_name is None):
            raise ValueError("give exactly one of exit_status and signal_name")
        canonical = self._canonical(guest)
        name = os.path.basename(canonical)
        if not self.exists(canonical):
            host_real = shutil.which(name, path=os.path.dirname(canonical)) or canonical
            shutil.copy2(host_real, self.host_path(f"/.kelosim/real/{name}"))
            self.install_standin(canonical, "wrapper")
        action = f"exit {exit_status}" if exit_status is not None else f"signal {signal_name}"
        when = f"m{nth_match}" if nth_match is not None else call
        with open(self.host_path(f"/.kelosim/faults/{name}"), "a") as rules:
            rules.write(f"{when}\t{match}\t{action}\n")

    def calls(self, guest):
        """The argument lines of every call of a stand-in or wrapped program."""
        return self.read(f"/.kelosim/calls/{os.path.basename(guest)}", default="").splitlines()

    def make_unreadable(self, guest):
        """Mode 000, and the run loses root's right to ignore it."""
        os.chmod(self.host_path(guest), 0)
        self._drop_dac = True

    def hold_boot_lock_script(self, release_file="/tmp/.release-boot-lock"):
        """A shell line that takes the boot lock in the background until RELEASE_FILE exists."""
        return (f"/.kelosim/bin/kelosim_tool sem-hold {BOOT_LOCK_KEY} {shlex.quote(release_file)} "
                f"> /tmp/.boot-lock-held & while [ ! -s /tmp/.boot-lock-held ]; do sleep 0.01; done")

    @staticmethod
    def hold_file_lock_script(guest, release_file="/tmp/.release-file-lock"):
        """A shell line that holds an exclusive flock on a file in the background until RELEASE_FILE exists."""
        path, release = shlex.quote(guest), shlex.quote(release_file)
        return (f"(exec 9>>{path}; flock -x 9; echo held > /tmp/.file-lock-held; "
                f"while [ ! -e {release} ]; do sleep 0.01; done) & "
                f"while [ ! -s /tmp/.file-lock-held ]; do sleep 0.01; done")

    # ---- devices and volumes ----------------------------------------------------------

    def _add_device(self, guest, fs, size_mib, mount_point="", read_only=False):
        if any(device.guest == guest for device in self._devices):
            raise ValueError(f"{guest} exists already")
        staging = self.host_path(mount_point) if mount_point else os.path.join(self.base, "staging", guest.strip("/"))
        os.makedirs(staging, exist_ok=True)
        device = Device(guest, fs, size_mib, staging, mount_point, read_only)
        self._devices.append(device)
        return device

    def add_boot_partitions(self, size_mib=16, formatted=(True, True)):
        """ "/dev/keloboot1" and "/dev/keloboot2"; returns their staging directories."""
        return [self._add_device(f"/dev/keloboot{n}", "ext2" if formatted[n - 1] else "", size_mib).staging
                for n in (1, 2)]

    def add_root_partition(self, raid=False, size_mib=64):
        """The system disk's root partition ("/dev/md0" on RAID); returns its staging directory."""
        return self._add_device("/dev/md0" if raid else "/dev/sda1", "ext4", size_mib).staging

    def add_volume(self, mount_point="/volume1", size_mib=64, location="loc-internal", container="cnr-internal",
                   read_only=False, crashed=False, in_table=True):
        """A mounted ext4 volume (1 KiB blocks, nothing reserved); listed in the volume table."""
        number = len(self._volumes) + 1
        device = self._add_device(f"/dev/vg{number}/volume_{number}", "ext4", size_mib, mount_point, read_only)
        volume = Volume(device, "crashed" if crashed else "normal", location, container)
        if in_table:
            self._volumes.append(volume)
        self._write_volume_table()
        return device.staging

    def _write_volume_table(self):
        lines = [f"{v.device.guest} {v.device.mount_point} {v.status} none {v.location} {v.container}\n"
                 for v in self._volumes]
        self.write("/run/kelostorage/volumetab", "".join(lines))

    def fill_volume(self, mount_point, free_kib):
        """Leaves exactly FREE_KIB KiB available on a volume (a filler file takes the rest)."""
        # File-system metadata grows with the filler, so adjust it until the figure is exact.
        script = ('f="$1/.kelosim-filler"; rm -f "$f"; size=0; i=0; '
                  'while [ $i -lt 30 ]; do '
                  '  diff=$(( $(stat -f -c "%a * %S" "$1") / 1024 - $2 )); '
                  '  [ $diff -eq 0 ] && exit 0; '
                  '  size=$(( size + diff )); [ $size -ge 0 ] || exit 1; '
                  '  if [ $diff -gt 0 ]; then fallocate -l "${size}KiB" "$f"; else truncate -s "${size}K" "$f"; fi; '
                  '  i=$(( i + 1 )); '
                  'done; exit 1')
        result = self.run(["/bin/sh", "-c", script, "fill", mount_point, str(free_kib)])
        if result.returncode != 0:
            raise RuntimeError(f"cannot leave {free_kib} KiB free on {mount_point}: {result.stderr}")

    def fill_device(self, device_guest):
        """Leaves no free block on an unmounted device (a boot partition, say)."""
        device = next(d for d in self._devices if d.guest == device_guest)
        if not device.loop:
            self._attach(device)
        self._on_device(device, 'dd if=/dev/zero of=.kelosim-filler bs=1024 2>/dev/null; sync; '
                                '[ "$(stat -f -c %a .)" -eq 0 ]')

    def write_on_device(self, device_guest, relative, content, mode=0o644):
        """Writes a file on a device (a boot partition, say) by its path on that device."""
        device = next(d for d in self._devices if d.guest == device_guest)
        data = content.encode() if isinstance(content, str) else content
        if not device.loop:
            path = os.path.join(device.staging, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as out:
                out.write(data)
            os.chmod(path, mode)
            return
        self._write_file_on(device, "./" + relative, data, mode)

    def _write_file_on(self, device, relative, data, mode):
        self._on_device(device, 'mkdir -p "$(dirname "$1")" && cat > "$1" && chmod "$2" "$1"',
                        relative, oct(mode)[2:], input=data)

    def boot_partition_dir(self, number):
        return os.path.join(self.base, "staging", "dev", f"keloboot{number}")

    def root_partition_dir(self):
        for device in self._devices:
            if device.guest in ("/dev/sda1", "/dev/md0"):
                return device.staging
        raise KeyError("no root partition")

    def _attach(self, device):
        device.image = os.path.join(self.base, "images", device.guest.strip("/").replace("/", "_") + ".img")
        with open(device.image, "wb") as image:
            image.truncate(device.size_mib << 20)
        if device.fs:
            options = ["-b", "1024", "-m", "0"] if device.fs == "ext4" else []
            subprocess.run([f"mkfs.{device.fs}", "-q", "-F", *options, "-d", device.staging, device.image],
                           check=True, capture_output=True)
        device.loop = subprocess.run(["losetup", "-f", "--show", device.image], check=True,
                                     capture_output=True, text=True).stdout.strip()
        rdev = os.stat(device.loop).st_rdev
        node = self.host_path(device.guest)
        os.makedirs(os.path.dirname(node), exist_ok=True)
        os.mknod(node, 0o660 | 0o060000, rdev)

    def _device_of(self, guest):
        """(device, path relative to its root) when GUEST lies on an attached, mounted device."""
        for device in self._devices:
            point = device.mount_point
            if device.loop and device.fs and point and (guest == point or guest.startswith(point + "/")):
                return device, "." + guest[len(point):]
        return None

    def _on_device(self, device, script, *args, input=None):
        """Runs a shell script in the root of a device (mounted privately), then mirrors it."""
        wrapper = ('set -e; dev=$1; shift; mnt=$(mktemp -d); mount "$dev" "$mnt"; cd "$mnt"; '
                   f'set +e; ( {script} ); status=$?; cd /; umount "$mnt"; rmdir "$mnt"; exit $status')
        result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", wrapper, "on-device",
                                 device.loop, *args], input=input, capture_output=True)
        if result.returncode != 0:
            raise RuntimeError(f"cannot change {device.guest}: {result.stderr.decode(errors='replace')}")
        self._mirror(device)

    def _mirror(self, device):
        """Refreshes a device's staging directory from the device (fill_volume's filler left out)."""
        if not device.fs:
            return
        for entry in os.listdir(device.staging):
            path = os.path.join(device.staging, entry)
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.unlink(path)
        script = ('set -e; mnt=$(mktemp -d); mount -o ro "$1" "$mnt"; '
                  'tar -C "$mnt" --exclude=./.kelosim-filler --exclude=./lost+found -cf - . | tar -C "$2" -xpf -; '
                  'umount "$mnt"; rmdir "$mnt"')
        subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "mirror",
                        device.loop, device.staging], check=True, capture_output=True)

    # ---- running commands -------------------------------------------------------

    def run(self, argv, timeout=120, input=None, sleep_scale=None, write_fault=None):
        """Runs a command inside the appliance; returns a CompletedProcess (text).

        sleep_scale shortens every sleep() of the appliance's programs (0.01: a
        second lasts 10 ms) for tests of fixed waits. write_fault, a pair (GLOB, ERRNO),
        makes every write() to a file whose path matches GLOB fail with ERRNO.
        """
        for device in self._devices:
            if not device.loop:
                self._attach(device)
        mounts = [("bind", *bind[1:]) for bind in self._binds]
        mounts += [(d.fs, d.guest, d.mount_point, "ro" if d.read_only else "rw")
                   for d in self._devices if d.mount_point]
        for name in ("observed.semaphore", "observed.mounts"):
            if os.path.exists(os.path.join(self.base, name)):
                os.unlink(os.path.join(self.base, name))
        env = {key: value for key, value in os.environ.items()
               if key not in ("ASAN_OPTIONS", "KELOSIM_SLEEP_SCALE", "KELOSIM_WRITE_FAULT")}
        if os.environ.get("ASAN_OPTIONS"):
            env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"]
        if sleep_scale is not None:
            env["KELOSIM_SLEEP_SCALE"] = str(sleep_scale)
        if write_fault is not None:
            env["KELOSIM_WRITE_FAULT"] = f"{write_fault[0]}={int(write_fault[1])}"
        command = ["unshare", "--mount", "--ipc", "--pid", "--fork", "--kill-child",
                   "--propagation", "private", "/bin/sh", "-c", SETUP_SCRIPT, "kelosim-setup",
                   self.base, self.root, "yes" if self._drop_dac else "no",
                   *[part for mount in mounts for part in mount], "--", *argv]
        try:
            return subprocess.run(command, input=input, capture_output=True, text=True, timeout=timeout,
                                  start_new_session=True, env=env)
        finally:
            self._drain_install_flag()
            for device in self._devices:
                self._mirror(device)

    def sh(self, script, timeout=120, **options):
        return self.run(["/bin/sh", "-c", script], timeout=timeout, **options)

    # ---- observation ------------------------------------------------------------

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

    def progress_records(self):
        """Every progress record written during the runs so far, in order."""
        return self.read(PROGRESS_LOG, default="").splitlines()

    def semaphore_value(self):
        """The boot-lock semaphore's value when the last run ended (None when it did not exist)."""
        with open(os.path.join(self.base, "observed.semaphore")) as observed:
            text = observed.read().strip()
        return None if text == "none" else int(text)

    def mounts_left(self):
        """Mount points inside the appliance when the last run ended, beyond the simulator's own."""
        own = {"/usr", "/proc", "/proc/sys/kernel"} | {"/dev/" + dev for dev in HOST_DEVICES}
        own |= {bind[2] for bind in self._binds} | {d.mount_point for d in self._devices if d.mount_point}
        with open(os.path.join(self.base, "observed.mounts")) as observed:
            lines = observed.read().splitlines()
        points = [line.split()[1] for line in lines if len(line.split()) > 1]
        return [point for point in points if point not in own and point != "/"]

    def syslog_lines(self):
        return self.syslog.snapshot()

    def syslog_texts(self):
        return [line.text for line in self.syslog.snapshot()]

    def update_log_lines(self):
        return self.read("/var/log/keloupdate.log", default="").splitlines()

    # ---- teardown -----------------------------------------------------------------

    def close(self):
        if self._closed:
            return
        self._closed = True
        _LIVE.discard(self)
        self.syslog.close()
        os.close(self._flag_fd)
        for device in self._devices:
            if device.loop:
                subprocess.run(["losetup", "-d", device.loop], capture_output=True)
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

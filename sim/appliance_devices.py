"""Block devices and volumes of a simulated appliance.

Boot partitions ("/dev/keloboot1", "/dev/keloboot2", ext2), the root partition
("/dev/sda1" or "/dev/md0", ext4) and volumes (ext4, size-limited) are image files on
loop devices, with device nodes in the appliance's /dev. Their contents are laid out
in staging directories on the host before the first run (the image is made from them
then); from then on the device holds the truth: after every run the staging directory
is refreshed from it, and writes of paths on a volume change the device itself.
"""

import json
import os
import shutil
import sys
import tempfile
from dataclasses import dataclass, field

from appliance_common import InputError, SimError, tool
from appliance_state import record_loop
from blocklog import BlockServer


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
    mirror: bool = True  # refresh the staging directory after every run
    grafts: list = field(default_factory=list)  # [host directory, path on the device] put in with the image


@dataclass
class Volume:
    device: Device
    status: str  # "normal" or "crashed"
    location: str  # "loc-internal", "loc-usb", "loc-esata", "loc-eunit"
    container: str


class Devices:
    """Devices and volumes (a mixin of Appliance)."""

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
                   read_only=False, crashed=False, in_table=True, mirror=True):
        """A mounted ext4 volume (1 KiB blocks, nothing reserved); listed in the volume table.
        Without MIRROR its staging directory is not refreshed after runs (device_files()
        tells what it holds)."""
        number = len(self._volumes) + 1
        device = self._add_device(f"/dev/vg{number}/volume_{number}", "ext4", size_mib, mount_point, read_only)
        device.mirror = mirror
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
            raise SimError(f"cannot leave {free_kib} KiB free on {mount_point}: {result.stderr}")

    def fill_device(self, device_guest, free_kib=0):
        """Leaves no free block on an unmounted device (a boot partition, say), or about FREE_KIB."""
        device = next(d for d in self._devices if d.guest == device_guest)
        self._attach_devices()
        self._on_device(device, 'dd if=/dev/zero of=.kelosim-filler bs=1024 2>/dev/null; sync; '
                                '[ "$(stat -f -c %a .)" -eq 0 ] && truncate -s "-$1K" .kelosim-filler',
                        str(free_kib))

    def use_image(self, device_guest, image):
        """Gives a device, before its first run, a copy of IMAGE (a disk as a power loss left
        it, say) instead of an image made from its staging directory."""
        device = next((d for d in self._devices if d.guest == device_guest), None)
        if device is None or device.loop:
            raise SimError(f"{device_guest} is no device of this appliance that is not yet attached")
        device.image = os.path.join(self.base, "images", device.guest.strip("/").replace("/", "_") + ".img")
        shutil.copyfile(image, device.image)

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

    def _attach_devices(self):
        """Makes the images of the devices not yet attached and attaches them; with the
        block log, through its server (which then serves every disk of the appliance)."""
        pending = [device for device in self._devices if not device.loop]
        if not pending:
            return
        for device in pending:
            self._make_image(device)
        if not self.block_log:
            for device in pending:
                self._attach_loop(device, tool(["losetup", "-f", "--show", device.image], text=True).stdout.strip())
        elif self.block_server:
            raise SimError("with the block log, every device is added before the first run")
        else:
            self.block_server = BlockServer(self.base, [device.image for device in pending],
                                            os.path.join(self.native, "kelosim_blockd"))
            for device in pending:
                self._attach_loop(device, self.block_server.attach(os.path.basename(device.image)))
        for device in pending:
            self._copy_grafts(device)

    def graft_tree(self, host_dir, guest_dir):
        """Puts a host directory at GUEST_DIR on a device not yet made: it is copied straight
        onto the device once the device is attached, never through a staging copy of its own
        (a package of several GiB costs one write)."""
        for device in self._devices:
            point = device.mount_point
            if device.fs and point and not device.loop and guest_dir.startswith(point + "/"):
                relative = guest_dir[len(point) + 1:]
                os.makedirs(os.path.join(device.staging, relative), exist_ok=True)
                device.grafts.append([os.path.realpath(host_dir), relative])
                return
        raise SimError(f"{guest_dir} is on no device whose image is still to be made")

    def _make_image(self, device):
        if device.image and os.path.exists(device.image):
            return  # a kept appliance's disk, as it was left
        device.image = os.path.join(self.base, "images", device.guest.strip("/").replace("/", "_") + ".img")
        with open(device.image, "wb") as image:
            image.truncate(device.size_mib << 20)
        if device.fs:
            options = ["-b", "1024", "-m", "0"] if device.fs == "ext4" else []
            tool([f"mkfs.{device.fs}", "-q", "-F", *options, "-d", device.staging, device.image])

    def _copy_grafts(self, device):
        # Through a mount of the device: mkfs -d would write them a file-system block at a time.
        if not device.grafts:
            return
        grafts, device.grafts = device.grafts, []
        try:
            self._on_device(device, 'while [ $# -gt 0 ]; do cp -a "$1/." "./$2/" || exit 1; shift 2; done',
                            *[part for host, relative in grafts for part in (host, relative)])
        except SimError as error:  # the volume too small for it, or a file of it unreadable
            raise InputError(f"cannot copy {', '.join(host for host, _ in grafts)} onto {device.mount_point} "
                             f"({device.size_mib} MiB): {str(error).partition(': ')[2]}") from error

    def _attach_loop(self, device, loop):
        device.loop = loop
        record_loop(self.base, loop)
        rdev = os.stat(device.loop).st_rdev
        node = self.host_path(device.guest)
        os.makedirs(os.path.dirname(node), exist_ok=True)
        if os.path.lexists(node):
            os.unlink(node)  # a kept appliance's node, of a loop device it no longer has
        os.mknod(node, 0o660 | 0o060000, rdev)

    def _device_of(self, guest):
        """(device, path relative to its root) when GUEST lies on an attached, mounted device."""
        for device in self._devices:
            point = device.mount_point
            if device.loop and device.fs and point and (guest == point or guest.startswith(point + "/")):
                return device, "." + guest[len(point):]
        return None

    def _mount_point(self):
        """A fresh directory inside the appliance's tree to mount a device on privately."""
        return tempfile.mkdtemp(prefix="mnt.", dir=self.base)

    def _on_device(self, device, script, *args, input=None):
        """Runs a shell script in the root of a device (mounted privately), then mirrors it.
        It counts as one of the appliance's runs: ending them ends it."""
        wrapper = ('set -e; dev=$1; mnt=$2; shift 2; mount "$dev" "$mnt"; cd "$mnt"; '
                   f'set +e; ( {script} ); status=$?; cd /; umount "$mnt"; exit $status')
        mnt = self._mount_point()
        try:
            tool(["unshare", "--mount", "--propagation", "private", "sh", "-c", wrapper, "on-device",
                  device.loop, mnt, *args], input=input, live=self._live_runs())
        finally:
            os.rmdir(mnt)
        self._mirror(device)

    def _mirror(self, device):
        """Refreshes a device's staging directory from the device (fill_volume's filler left out;
        a file the media cannot read is left out too)."""
        if not device.fs or not device.mirror:
            return
        for entry in os.listdir(device.staging):
            path = os.path.join(device.staging, entry)
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.unlink(path)
        script = ('set -e; mount -o ro "$1" "$3"; '
                  'tar -C "$3" --exclude=./.kelosim-filler --exclude=./lost+found --ignore-failed-read -cf - . | '
                  'tar -C "$2" -xpf -')
        mnt = self._mount_point()
        try:
            tool(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "mirror",
                  device.loop, device.staging, mnt])
        finally:
            os.rmdir(mnt)

    def device_files(self, mount_point, digests=None):
        """{path on the volume: [inode, size, mtime ns, ctime ns, digest]} of the files of a
        volume, read from the device in a mount namespace of its own. The digest is a SHA-256
        streamed through a small buffer; with DIGESTS (an earlier result), a file whose inode,
        size and times are unchanged keeps its earlier digest unread (a write changes the
        ctime), and a file larger than DIGEST_LIMIT is told by those alone (digest None)."""
        device = next(d for d in self._devices if d.mount_point == mount_point)
        self._attach_devices()
        mnt = self._mount_point()
        try:
            listing = tool(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                            'set -e; mount -o ro "$1" "$2"; shift 2; exec "$@"', "files", device.loop, mnt,
                            sys.executable, "-I", "-c", FILES_SCRIPT, mnt, str(DIGEST_LIMIT)],
                           input=json.dumps(digests or {}), text=True).stdout
        finally:
            os.rmdir(mnt)
        return json.loads(listing)


DIGEST_LIMIT = 16 << 20
# Run by the host's Python on the mounted device: constant memory whatever the files' sizes.
FILES_SCRIPT = r"""
import hashlib, json, os, stat, sys
top, limit = sys.argv[1], int(sys.argv[2])
earlier = json.load(sys.stdin)
files = {}
for directory, names, entries in os.walk(top):
    if directory == top:
        names[:] = [name for name in names if name != "lost+found"]
    for entry in entries:
        path = os.path.join(directory, entry)
        relative = os.path.relpath(path, top)
        st = os.lstat(path)
        if not stat.S_ISREG(st.st_mode) or relative == ".kelosim-filler":
            continue
        identity = [st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns]
        before = earlier.get(relative)
        if before and before[:4] == identity:
            files[relative] = before
            continue
        digest = None
        if st.st_size <= limit:
            sha = hashlib.sha256()
            with open(path, "rb") as source:
                for block in iter(lambda: source.read(1 << 16), b""):
                    sha.update(block)
            digest = sha.hexdigest()[:12]
        files[relative] = identity + [digest]
json.dump(files, sys.stdout)
"""

"""Stand-ins for the appliance tools this machine lacks, and fault injection.

Stand-ins are scripts (sim/standins) that record their calls under /.kelosim/calls
and take their answers from /.kelosim/config; any program can be wrapped to fail by
call number or arguments.
"""

import os
import shlex
import shutil

from appliance_common import BOOT_LOCK_KEY, SIM_DIR, InputError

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
# The largest system partition that leaves the data partition 1 GiB of the disk.
SYSTEM_MIB_MAX = (DEFAULT_PARTITIONS[1][2] + DEFAULT_PARTITIONS[3][2]) // 2048 - 1024


class StandIns:
    """Appliance programs, their answers and their faults (a mixin of Appliance)."""

    def install_program(self, guest, script, mode=0o755):
        """Puts an executable script (a stand-in for an appliance tool) at a path."""
        return self.write(guest, script, mode)

    def install_standin(self, guest, script_name="generic"):
        name = os.path.basename(guest)
        with open(os.path.join(SIM_DIR, "standins", script_name)) as source:
            text = source.read().replace("@NAME@", name)
        return self.install_program(guest, text)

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

    def set_system_partition_mib(self, mib):
        """The system disk's partition table with a system partition (partition 1) of MIB MiB,
        as an appliance made for a larger system archive has: the swap partition moves along,
        the data partition gives up (or takes) the difference, the disk keeps its size."""
        if not 1 <= mib <= SYSTEM_MIB_MAX:
            raise InputError(f"the system partition is 1 to {SYSTEM_MIB_MAX} MiB on this disk, not {mib}")
        (start, _, sectors, system_id), swap, data = (DEFAULT_PARTITIONS[n] for n in (1, 2, 3))
        shift = mib * 2048 - sectors
        self.set_partition("sda", 1, start, start + mib * 2048 - 1, mib * 2048, system_id)
        self.set_partition("sda", 2, swap[0] + shift, swap[1] + shift, swap[2], swap[3])
        self.set_partition("sda", 3, data[0] + shift, data[1], data[2] - shift, data[3])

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

    def set_checksum_algorithm(self, algorithm):
        """Which CRC the appliance's "cksum -o 3" prints: "posix" (the default) or "zlib"."""
        if algorithm not in ("posix", "zlib"):
            raise ValueError(f"no checksum algorithm {algorithm!r}")
        self.write("/.kelosim/config/cksum.algorithm", algorithm + "\n")

    def set_installed_package(self, package_id, version="1.0"):
        self.write(f"/.kelosim/config/packages/{package_id}", version + "\n")

    def set_standin_result(self, guest, status=0, output=None):
        """The exit status (and output) of a generic stand-in."""
        name = os.path.basename(guest)
        self.write(f"/.kelosim/config/{name}.status", f"{status}\n")
        if output is not None:
            self.write(f"/.kelosim/config/{name}.out", output)

    def inject_fault(self, guest, call="*", match="*", exit_status=None, signal_name=None, nth_match=None, cut=False):
        """Makes a program fail on its CALLth call (or every call) whose arguments match the glob,
        or, with NTH_MATCH, on the Nth call whose arguments match.

        The failure is an exit status, a signal (e.g. "KILL") or, with CUT, every process
        of the appliance killed at that call, as a power cut would stop them. A real
        program is wrapped the first time; stand-ins check faults themselves.
        """
        if [exit_status is not None, signal_name is not None, cut].count(True) != 1:
            raise ValueError("give exactly one of exit_status, signal_name and cut")
        canonical = self._canonical(guest)
        name = os.path.basename(canonical)
        if not self.exists(canonical):
            host_real = shutil.which(name, path=os.path.dirname(canonical)) or canonical
            shutil.copy2(host_real, self.host_path(f"/.kelosim/real/{name}"))
            self.install_standin(canonical, "wrapper")
        action = "cut" if cut else f"exit {exit_status}" if exit_status is not None else f"signal {signal_name}"
        when = f"m{nth_match}" if nth_match is not None else call
        with open(self.host_path(f"/.kelosim/faults/{name}"), "a") as rules:
            rules.write(f"{when}\t{match}\t{action}\n")

    def spy_descriptors(self, guest):
        """Puts a spy in front of a real program: each call records the descriptors the
        program was started with (see descriptors_seen)."""
        canonical = self._canonical(guest)
        name = os.path.basename(canonical)
        # A stand-in already there keeps its part behind the spy; otherwise the host's program.
        current = self.host_path(canonical) if self.exists(canonical) else (
            shutil.which(name, path=os.path.dirname(canonical)) or canonical)
        shutil.copy2(current, self.host_path(f"/.kelosim/real/{name}"))
        os.makedirs(self.host_path("/.kelosim/fds"), exist_ok=True)
        with open(self.host_path("/.kelosim/bin/kelosim_tool"), "rb") as spy:
            self.install_program(canonical, spy.read())

    def descriptors_seen(self, guest):
        """The descriptors each call of a spied program was started with: a sorted list of
        (number, what it is: the target of its /proc/self/fd link) per call."""
        text = self.read(f"/.kelosim/fds/{os.path.basename(guest)}", default="")
        return [sorted((int(item.split("=", 1)[0]), item.split("=", 1)[1]) for item in line.split())
                for line in text.splitlines()]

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

"""Running commands inside a simulated appliance, and observing what they left: every
progress record in the order written (a preloaded shim records each one as its writer
unlocks the file), the system-log lines with priorities, the boot-lock semaphore's
value and the mount table as the run left them."""

import os
import shutil
import subprocess
import tempfile
import threading

from appliance_common import BOOT_LOCK_KEY, GUEST_PATH, HOST_DEVICES, PROGRESS_LOG, SimError, debug, end_group, tool

FILE_LOG = "/.kelosim/file-events.log"

# Runs inside the new namespaces as their first process: lays the mounts over the
# appliance tree, runs the command chrooted, then records what the run left
# (semaphore, mounts) before the namespaces end with this process.
SETUP_SCRIPT = r"""
set -e
base=$1; root=$2; drop_dac=$3; shift 3
# The appliance's root is a mount point, as a real root file system is.
mount --bind "$root" "$root"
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
        /usr/sbin/chroot "$root" /.kelosim/bin/mount -t "$kind" -o "$mode" "$source" "$target"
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
    ${KELOSIM_OPEN_FAULT:+KELOSIM_OPEN_FAULT=$KELOSIM_OPEN_FAULT} \
    KELOSIM_FILE_LOG=%(file_log)s ${KELOSIM_KILL_AT:+KELOSIM_KILL_AT=$KELOSIM_KILL_AT} \
    ASAN_OPTIONS="verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
    ${UBSAN_OPTIONS:+UBSAN_OPTIONS=$UBSAN_OPTIONS} \
    /bin/sh -c 'cd /; "$@"' appliance "$@"
status=$?
# What a power loss right now would leave: each device read past every cache.
for node in $KELOSIM_POWER_LOSS; do
    dd if="$root$node" of="$base/powerloss/$(echo "$node" | tr / _).img" bs=1M iflag=direct status=none
done
# Processes of the run still alive (the shell itself is PID 1 and reads with built-ins).
: > "$base/observed.processes"
for p in "$root"/proc/[0-9]*; do
    pid=${p##*/}
    [ "$pid" = 1 ] && continue
    [ -r "$p/comm" ] && read -r comm < "$p/comm" && echo "$pid $comm" >> "$base/observed.processes"
done
/usr/sbin/chroot "$root" /.kelosim/bin/kelosim_tool sem-value %(key)s > "$base/observed.semaphore" 2>&1
/usr/sbin/chroot "$root" /bin/cat /proc/mounts > "$base/observed.mounts" 2>&1
exit $status
""" % {"devices": " ".join(HOST_DEVICES), "path": GUEST_PATH, "progress": PROGRESS_LOG, "key": BOOT_LOCK_KEY,
       "file_log": FILE_LOG}


# Starting a run and ending an appliance's runs exclude each other (runs may go on in
# several threads, one appliance each).
RUNS_GUARD = threading.Lock()


class Running:
    """Runs and observation (a mixin of Appliance)."""

    def run(self, argv, timeout=120, input=None, sleep_scale=None, write_fault=None, open_fault=None,
            power_loss=False, kill_at=None, read_only_volumes=False):
        """Runs a command inside the appliance; returns a CompletedProcess (text).

        sleep_scale shortens every sleep() of the appliance's programs (0.01: a
        second lasts 10 ms) for tests of fixed waits. write_fault, a pair (GLOB, ERRNO),
        makes every write() to a file whose path matches GLOB fail with ERRNO; open_fault,
        a pair (GLOB, ERRNO), every open of a path (as given) that matches GLOB. With
        power_loss, every device is read right after the command as a power loss at that
        moment would leave it (see files_after_power_loss). kill_at, the start of a progress
        record ("P:40:"), kills every process of the run as soon as that record is written.
        With read_only_volumes, the volumes are mounted read-only for this run (so that their
        images stay byte for byte as they were).
        """
        self._attach_devices()
        mounts = [("bind", *bind[1:]) for bind in self._binds]
        mounts += [(d.fs, d.guest, d.mount_point, "ro" if d.read_only or read_only_volumes else "rw")
                   for d in self._devices if d.mount_point]
        for name in ("observed.semaphore", "observed.mounts", "observed.processes"):
            if os.path.exists(os.path.join(self.base, name)):
                os.unlink(os.path.join(self.base, name))
        env = {key: value for key, value in os.environ.items()
               if key not in ("ASAN_OPTIONS", "KELOSIM_SLEEP_SCALE", "KELOSIM_WRITE_FAULT", "KELOSIM_OPEN_FAULT",
                              "KELOSIM_POWER_LOSS", "KELOSIM_KILL_AT")}
        if os.environ.get("ASAN_OPTIONS"):
            env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"]
        if sleep_scale is not None:
            env["KELOSIM_SLEEP_SCALE"] = str(sleep_scale)
        if write_fault is not None:
            env["KELOSIM_WRITE_FAULT"] = f"{write_fault[0]}={int(write_fault[1])}"
        if open_fault is not None:
            env["KELOSIM_OPEN_FAULT"] = f"{open_fault[0]}={int(open_fault[1])}"
        if kill_at:
            env["KELOSIM_KILL_AT"] = kill_at
        if power_loss:
            shutil.rmtree(os.path.join(self.base, "powerloss"), ignore_errors=True)
            os.makedirs(os.path.join(self.base, "powerloss"))
            env["KELOSIM_POWER_LOSS"] = " ".join(d.guest for d in self._devices if d.fs)
        command = ["unshare", "--mount", "--ipc", "--pid", "--fork", "--kill-child",
                   "--propagation", "private", "/bin/sh", "-c", SETUP_SCRIPT, "kelosim-setup",
                   self.base, self.root, "yes" if self._drop_dac else "no",
                   *[part for mount in mounts for part in mount], "--", *argv]
        debug("in the appliance: " + " ".join(argv))
        # Its own session: a terminal's signals reach the simulator alone, which ends the
        # run (and with its first process, everything in its PID namespace) itself.
        with self._runs_lock():
            # Ended from another thread (a stopped multi-release run): no new run may start.
            if getattr(self, "_ending", False):
                raise SimError("the appliance is being removed")
            process = subprocess.Popen(command, stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                       start_new_session=True, env=env)
            self._live_runs().add(process)
        try:
            # A run's first process is its PID namespace's init: its end takes every process
            # of the run with it.
            stdout, stderr = process.communicate(input, timeout=timeout)
            if getattr(self, "_ending", False):  # ended from another thread: the appliance is going
                return subprocess.CompletedProcess(command, process.returncode, stdout, stderr)
        except subprocess.TimeoutExpired:
            end_group(process)
            self._observe_devices()
            raise
        except BaseException:  # interrupted or terminated: no time for anything but ending it
            end_group(process)
            raise
        finally:
            self._live_runs().discard(process)
        self._observe_devices()
        return subprocess.CompletedProcess(command, process.returncode, stdout, stderr)

    def _live_runs(self):
        if not hasattr(self, "_runs"):
            self._runs = set()
        return self._runs

    def _runs_lock(self):
        return RUNS_GUARD

    def end_runs(self):
        """Ends every run still going (from another thread, or at close)."""
        with self._runs_lock():
            self._ending = True
        for process in list(self._live_runs()):
            end_group(process)

    def _observe_devices(self):
        self._drain_install_flag()
        for device in self._devices:
            self._mirror(device)

    def sh(self, script, timeout=120, **options):
        return self.run(["/bin/sh", "-c", script], timeout=timeout, **options)

    def files_after_power_loss(self, device_guest):
        """The files of a device as a power loss right after the last run(power_loss=True)
        would leave them: the device image as read then, checked and repaired by e2fsck
        (which replays the journal, as the next mount would), copied out with debugfs.
        Returns a host directory."""
        image = os.path.join(self.base, "powerloss", device_guest.replace("/", "_") + ".img")
        tool(["e2fsck", "-fy", image], check=False)
        out = tempfile.mkdtemp(prefix="powerloss.", dir=self.base)
        tool(["debugfs", "-R", f"rdump / {out}", image])
        return out

    def file_events(self):
        """The fsync, syncfs and rename calls of the appliance's programs so far, in order."""
        return self.read(FILE_LOG, default="").splitlines()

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

    def stray_processes(self):
        """Processes of the last run still alive when its command ended ("PID NAME")."""
        with open(os.path.join(self.base, "observed.processes")) as observed:
            return observed.read().splitlines()

    def syslog_lines(self):
        return self.syslog.snapshot()

    def syslog_texts(self):
        return [line.text for line in self.syslog.snapshot()]

    def update_log_lines(self):
        return self.read("/var/log/keloupdate.log", default="").splitlines()

"""The runs that the fault and kill matrices break, and what must hold after each.

A scenario builds a fresh simulated appliance, runs the real updater once (with a
fault or a cut arranged from outside) and checks the promises that hold whatever went
wrong. check() returns the broken promises; an empty list means the run held.
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("KELOSIM_DIR", os.path.join(HERE, "..", "..", "sim")))
sys.path.insert(0, os.path.join(HERE, "..", "vault"))

import samplepkg  # noqa: E402
import vault_keys  # noqa: E402
from appliance import Appliance  # noqa: E402
from release import install_release  # noqa: E402

UPDATE_DIR = "/volume1/upd@te"
UPDATER = UPDATE_DIR + "/updater"
IMAGES = ("zImage", "rd.gz", "grub_cksum.kelo", "checksum.kelo")
STAGED = ("KeloUpgrade.tar", "KeloUpgrade.tar.gz", "KeloUpgradePackages", "KeloUpgradeIndexdb.txz")
# What a run may leave in /tmp: the channels, the lists, the mount point and the facts' markers.
TMP_ALLOWED = {"update.progress", "update.message", "customized_reason", "checksum.kelo.tmp",
               "checksum.kelo.recover", "checksum.kelo.boot1", "cksum.tmp", "bootmnt", "ha", ".ha.running",
               ".ha.not.running", "ha_role_active", ".dualhead", ".not.dualhead", ".systemdr.running",
               ".systemdr.not.running", ".skip_dr_upgrade_check", "reference.sh"}
VAULT_PAYLOAD = bytes(range(256)) + bytes(range(240))
EVENT_SCRIPT = '#!/bin/sh\ncase "$1" in\n"STRUCT  ")\n    structure\n;;\nesac\n'


def tool(name):
    path = os.environ.get(name)
    if not path or not os.path.exists(path):
        raise SystemExit(f"{name} must name the built program")
    return path


def files_of(top, names=None):
    """{relative path: bytes} of a directory tree (or of the given names in it)."""
    found = {}
    if not os.path.isdir(top):
        return found
    for directory, _, entries in os.walk(top):
        for entry in entries:
            path = os.path.join(directory, entry)
            relative = os.path.relpath(path, top)
            if (names is None or relative in names) and os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as source:
                    found[relative] = source.read()
    return found


class Run:
    """What one run of a scenario returned, as the checks need it."""

    def __init__(self, result, appliance, reported):
        self.status = result.returncode if result is not None else None
        self.stderr = result.stderr if result is not None else ""
        self.progress = appliance.progress_records()
        self.reported = reported  # the updater's own exit status when it ended before a cut


class Scenario:
    name = ""
    argv = ()
    sleep_scale = 0.01

    def __init__(self, work):
        self.work = work
        self.appliance = None

    def build(self):
        self.appliance = Appliance()

    def close(self):
        if self.appliance:
            self.appliance.close()
            self.appliance = None

    def command(self, strace_args=(), cut_after=None):
        """The command line of a run; under strace when strace_args are given; with
        cut_after (seconds), every process of the run is killed that long after the start."""
        updater = list(self.argv)
        if strace_args:
            updater = ["/usr/bin/strace", "-f", "-qq", *strace_args, *updater]
        env = "ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 " if strace_args else ""
        quoted = " ".join(f"'{part}'" for part in updater)
        if cut_after is None:
            return ["/bin/sh", "-c", f"{env}exec {quoted}"]
        # The updater's own status is kept when it ends before the cut.
        return ["/bin/sh", "-c", f"{env}{quoted} & pid=$!; (sleep {cut_after}; kill -KILL -1) & "
                                 f"wait $pid; echo $? > /.kelosim/reported; wait"]

    def run(self, command, **options):
        result = self.appliance.run(command, sleep_scale=self.sleep_scale, timeout=300, **options)
        reported = self.appliance.read("/.kelosim/reported", default="").strip()
        self.appliance.remove("/.kelosim/reported")
        return Run(result, self.appliance, int(reported) if reported else None)

    # ---- checks every scenario shares --------------------------------------------------

    def common_problems(self, run, cut=False):
        problems = []
        if not os.path.exists(os.path.join(self.appliance.base, "observed.semaphore")):
            return [f"the simulator could not observe the run: {run.stderr[-200:]}"]
        if self.appliance.semaphore_value() not in (None, 1):
            problems.append(f"boot lock semaphore at {self.appliance.semaphore_value()}")
        if not cut:
            raised, lowered = self.appliance.install_flag_counts()
            if raised != lowered:
                problems.append(f"reference count raised {raised}, lowered {lowered}")
            if self.appliance.mounts_left():
                problems.append(f"left mounted: {self.appliance.mounts_left()}")
            strays = [p for p in self.appliance.stray_processes() if not p.endswith((" sleep", " sh"))]
            if strays:
                problems.append(f"stray processes: {strays}")
            extra = sorted(set(os.listdir(self.appliance.host_path("/tmp"))) - TMP_ALLOWED)
            if extra:
                problems.append(f"left in /tmp: {extra}")
        return problems


class FullUpdate(Scenario):
    """A full update of the sample package with the boot media: flash stage, migration
    backup and staging by unpacking (or, with move=True, by moving)."""

    argv = (UPDATER,)

    def __init__(self, work, move=False):
        super().__init__(work)
        self.move = move
        self.name = "full update (move)" if move else "full update (unpack)"

    def build(self):
        super().build()
        self.build_update()

    def build_update(self):
        updatepkg, updater = tool("KELO_UPDATEPKG"), tool("UPDATER_BIN")
        installed = os.path.join(self.work, "installed")
        if not os.path.exists(installed):
            self.prepare_packages(updatepkg, updater)
        self.boot1, self.boot2 = install_release(self.appliance)
        self.volume = self.appliance.add_volume("/volume1", size_mib=96)
        self.appliance.put_tree(os.path.join(self.work, "package"), UPDATE_DIR)
        if self.move:
            self.appliance.fill_volume("/volume1", 4096)
        self.old = files_of(self.boot2, IMAGES)

    def prepare_packages(self, updatepkg, updater):
        inputs = samplepkg.make_inputs(os.path.join(self.work, "inputs"))
        result = samplepkg.build_package(updatepkg, updater, os.path.join(self.work, "package"), inputs)
        if result.returncode != 0:
            raise SystemExit(result.stderr)
        os.makedirs(os.path.join(self.work, "installed"))

    def new_images(self):
        package = files_of(os.path.join(self.work, "package"), IMAGES[:3])
        lines = open(os.path.join(self.work, "package", "checksum.kelo"), "rb").read().splitlines(keepends=True)
        package["checksum.kelo"] = b"".join(line for name in IMAGES[:3] for line in lines
                                            if line.split()[2:3] == [name.encode()])
        return package

    def check(self, run, cut=False):
        problems = self.common_problems(run, cut)
        if cut:
            return problems + self.check_recoverable(run.reported)
        status = run.status
        images = files_of(self.boot2, IMAGES)
        new = self.new_images()
        backup = files_of(os.path.join(self.volume, "kelob@ckup"), IMAGES)
        staged = [name for name in STAGED if os.path.exists(os.path.join(self.volume, name))]
        if status == 0:
            if not run.progress or run.progress[-1].split(":")[:2] != ["R", "0"]:
                problems.append(f"success with last record {run.progress[-1:]}")
            if images != new:
                problems.append("success without the new images")
            problems += self.staged_list_problems(self.volume)
            if os.path.exists(os.path.join(self.volume, "kelob@ckup")):
                problems.append("success with kelob@ckup left")
            return problems
        if run.progress and not run.progress[-1].split(":")[1] == str(-status):
            problems.append(f"status {status} but last record {run.progress[-1]}")
        if images != self.old and images != new:
            if backup != self.old:
                problems.append("boot partition holds neither set and kelob@ckup cannot put the old one back")
        if images == self.old and staged:
            problems.append(f"rolled back with staged files left: {staged}")
        return problems

    def check_recoverable(self, reported):
        """After a cut: the disks as a power loss leaves them. A run that reported success
        before the cut must have all its work there."""
        problems = []
        boot2 = files_of(self.appliance.files_after_power_loss("/dev/keloboot2"), IMAGES)
        volume = self.appliance.files_after_power_loss("/dev/vg1/volume_1")
        backup = files_of(os.path.join(volume, "kelob@ckup"), IMAGES)
        if boot2 != self.old and boot2 != self.new_images() and backup != self.old:
            problems.append("after the cut the boot partition holds neither set and kelob@ckup cannot restore it")
        if reported == 0:
            if boot2 != self.new_images():
                problems.append("reported success, but the new images are not on the disk")
            problems += ["reported success, but " + problem for problem in self.staged_list_problems(volume)]
        return problems

    @staticmethod
    def staged_list_problems(volume):
        """The staged archive must be there with a list whose line describes it."""
        archives = [name for name in ("KeloUpgrade.tar", "KeloUpgrade.tar.gz")
                    if os.path.isfile(os.path.join(volume, name))]
        if len(archives) != 1:
            return [f"staged archives on the volume: {archives}"]
        listed = os.path.join(volume, "checksum.kelo")
        line = open(listed).read().split() if os.path.isfile(listed) else []
        actual = subprocess.run(["cksum", archives[0]], cwd=volume, capture_output=True, text=True).stdout.split()
        if line[:3] != actual[:3] or len(line) != 5:
            return [f"the staged list {line} does not describe {actual}"]
        return []


class VaultTools:
    """The vault of an appliance: its keys, sealing, and whether a vault opens to the content."""

    def __init__(self, appliance):
        self.appliance = appliance
        self.legacy, self.current, self.nonce = self.keys()

    def keys(self):
        serial = vault_keys.serial_text(self.appliance.kernel_file("kelo_serial").encode())
        count = int(self.appliance.kernel_file("kelo_internal_netif_num"))
        macs = vault_keys.addresses_bytes(self.appliance.kernel_file("kelo_mac_addresses").splitlines()[:count])
        with open("/proc/cpuinfo", "rb") as cpuinfo:
            legacy = vault_keys.legacy_key(serial, macs, cpuinfo.read())
        signature, brand = subprocess.run([tool("VAULT_TOOL"), "cpuid"], capture_output=True,
                                          text=True).stdout.split()
        current = vault_keys.current_key(serial, macs, int(signature, 16), bytes.fromhex(brand))
        return legacy, current, vault_keys.nonce(serial)

    def box(self, verb, key, data):
        result = subprocess.run([tool("VAULT_TOOL"), verb, key.hex(), self.nonce.hex()], input=data,
                                capture_output=True)
        return result.stdout if result.returncode == 0 else None

    def sealed_legacy(self):
        return self.box("seal", self.legacy, VAULT_PAYLOAD)

    def opens_with_legacy_key(self, top):
        with open(os.path.join(top, "Sone.9"), "rb") as vault:
            return self.box("open", self.legacy, vault.read()) == VAULT_PAYLOAD

    def problems(self, top):
        path = os.path.join(top, "Sone.9")
        if not os.path.isfile(path):
            return ["the vault is gone"]
        with open(path, "rb") as vault:
            sealed = vault.read()
        if VAULT_PAYLOAD not in (self.box("open", self.legacy, sealed), self.box("open", self.current, sealed)):
            return ["the vault opens with neither key to its content"]
        return []


class VaultReseal(Scenario):
    """-k pre on the active node of a healthy cluster whose vault is sealed under the legacy key."""

    name = "-k pre (cluster, legacy vault)"
    argv = (UPDATER, "-k", "pre")

    def build(self):
        super().build()
        self.appliance.set_system_version(buildnumber=23722)
        _, self.boot2 = self.appliance.add_boot_partitions()
        self.appliance.make_cluster_node()
        self.appliance.set_cluster_answers(status="healthy\n", remote_name="nas-b\n", remote_drbdip="169.254.1.2")
        self.appliance.write("/tmp/ha/handle_ais.sh", EVENT_SCRIPT, 0o755)
        target = self.appliance.host_path(UPDATER)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(tool("UPDATER_BIN"), target)
        self.vault = VaultTools(self.appliance)
        self.appliance.write_on_device("/dev/keloboot2", "Sone.9", self.vault.sealed_legacy(), mode=0o400)

    def vault_problems(self, top):
        return self.vault.problems(top)

    def check(self, run, cut=False):
        problems = self.common_problems(run, cut)
        if cut:
            return problems + self.vault_problems(self.appliance.files_after_power_loss("/dev/keloboot2"))
        status = run.status
        # 3: the vault could not be sealed again; it must be left under the legacy key.
        if status not in (0, 3, 255):
            problems.append(f"-k pre ended with {status}")
        if status == 3 and not self.vault.opens_with_legacy_key(self.boot2):
            problems.append("-k pre ended with 3 but the vault is no longer the legacy one")
        problems += self.vault_problems(self.boot2)
        stray = [name for name in os.listdir(self.boot2) if name not in ("Sone.9", "lost+found")]
        if stray:
            problems.append(f"left on the boot partition: {stray}")
        script = self.appliance.read("/tmp/ha/handle_ais.sh", default="")
        if script != EVENT_SCRIPT and "UPDT_PRE" not in script:
            problems.append("the event script is damaged")
        return problems


class PreCheck(Scenario):
    """-p on an active cluster node with a conflicting package installed and warnings to give."""

    name = "-p"
    argv = (UPDATER, "-p")

    def build(self):
        super().build()
        self.appliance.make_cluster_node()
        self.appliance.set_installed_package("Ombrasta")
        self.appliance.write("/var/packages/Velmoor/enabled", "")
        self.appliance.write("/var/packages/Cellune/INFO", 'version="2.0"\n')
        package = os.path.join(self.work, "precheck-package")
        if not os.path.exists(package):
            inputs = samplepkg.make_inputs(os.path.join(self.work, "precheck-inputs"))
            result = samplepkg.build_package(tool("KELO_UPDATEPKG"), tool("UPDATER_BIN"), package, inputs)
            if result.returncode != 0:
                raise SystemExit(result.stderr)
        self.appliance.put_tree(package, UPDATE_DIR)

    def check(self, run, cut=False):
        problems = self.common_problems(run, cut)
        if run.status not in (0, 62):
            problems.append(f"-p ended with {run.status}")
        answer = self.appliance.read("/tmp/customized_reason") if self.appliance.exists(
            "/tmp/customized_reason") else None
        if answer is not None and not answer.startswith("can_continue="):
            problems.append(f"answer file without its first key: {answer[:60]!r}")
        return problems


def scenarios(work):
    return [FullUpdate(work), FullUpdate(work, move=True), VaultReseal(work), PreCheck(work)]


def random_cut_points(count, duration, seed=11):
    rng = random.Random(seed)
    return sorted(round(rng.uniform(0.0, duration), 3) for _ in range(count))


def workdir():
    return tempfile.mkdtemp(prefix="reliability.")

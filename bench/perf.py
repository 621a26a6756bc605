#!/usr/bin/env python3
"""Every performance figure of the updater side by side with its reference, in one run.

Each figure of the updater is the median of 3 runs inside a simulated appliance on the
same ext4 volume, each after sync. The simulator's figures (kelosim update and matrix on a
package of a system tree of each --kelosim-sizes size) are one run each, beside the
updater's own run in the same update. Prints one table: figure, reference, ratio, goal,
met. Run through bench/run, which builds what it needs.

  bench/perf.py UPDATER KELO_UPDATEPKG CHECKSUM_VERIFY_TIMER [--sizes 128,512,2048]
                [--kelosim-sizes 1024,4096] [--only updater|kelosim]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))

import samplepkg  # noqa: E402
from appliance import Appliance  # noqa: E402
from appliance_standins import DEFAULT_PARTITIONS  # noqa: E402
from package_info import package_version  # noqa: E402
from release import install_release  # noqa: E402

ROUNDS = 3
TIMED = 'sync; s=$(date +%s%N); {command}; e=$(date +%s%N); echo $((e - s))'
PACKAGE = "/volume1/upd@te"
IMAGES = ("zImage", "rd.gz", "grub_cksum.kelo", "vender", "stage2", "grub.oldmodel", "GRUB_VER", "grub.conf")


def seconds(appliance, command):
    result = appliance.sh(TIMED.format(command=command), timeout=1800)
    return int(result.stdout.split()[-1]) / 1e9


def logged_between(appliance, first, last):
    lines = appliance.syslog_lines()
    start = next(line.received for line in lines if first in line.text)
    end = next(line.received for line in lines if last in line.text)
    return end - start


def make_system_tree(directory, mib):
    """A system tree of MIB MiB that compresses about as well as a real one (4:1)."""
    os.makedirs(directory)
    block = os.urandom(256 * 1024)
    with open(os.path.join(directory, "system.img"), "wb") as image:
        for i in range(mib * 4):
            image.write(block[:64 * 1024] + bytes(192 * 1024) if i % 2 else block)


def make_release_tree(directory, mib):
    """A system tree of MIB MiB as a release's: 16 KiB of random bytes in every 64 KiB, so
    that it compresses about 4:1."""
    os.makedirs(directory)
    with open(os.path.join(directory, "system.img"), "wb") as image:
        for _ in range(mib * 16):
            image.write(os.urandom(16 * 1024) + bytes(48 * 1024))


def system_partition_options(package):
    """kelosim's options for an appliance whose system partition holds the package's unpacked
    system and the updater's 10 MiB: none while the appliance's own does, as a 1 GiB tree's does."""
    need_mib = -(-(int(package_version(package)["extractsize"]) + 10240) // 1024)
    return [] if need_mib <= DEFAULT_PARTITIONS[1][2] // 2048 else ["--system-mib", str(need_mib + 64)]


KELOSIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim", "kelosim.py")
# Runs kelosim in this process and says its own peak memory (its children apart) on stderr.
OWN_PEAK = ("import resource, runpy, sys\n"
            "sys.argv = sys.argv[1:]\n"
            "try:\n"
            "    runpy.run_path(sys.argv[0], run_name='__main__')\n"
            "finally:\n"
            "    sys.stderr.write(f'peak-kib {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}\\n')\n")
MATRIX_EXTRA = ("6.1-7350", "6.0-7400")  # with the ten rows of its own table: twelve


class Bench:
    def __init__(self, updater, tool, timer, work):
        self.updater, self.tool, self.timer, self.work = updater, tool, timer, work
        self.rows = []

    def package(self, mib, flash=False):
        out = os.path.join(self.work, f"package-{mib}{'-flash' if flash else ''}")
        if not os.path.exists(out):
            inputs = samplepkg.make_inputs(os.path.join(self.work, f"inputs-{mib}"))
            shutil.rmtree(inputs["hda1.tgz"])
            make_system_tree(inputs["hda1.tgz"], mib)
            result = samplepkg.build_package(self.tool, self.updater, out, inputs, no_flash_update=not flash)
            if result.returncode != 0:
                sys.exit(result.stderr)
            shutil.rmtree(os.path.join(self.work, f"inputs-{mib}"))
        return out

    def appliance(self, mib, flash=False):
        appliance = Appliance()
        if flash:
            install_release(appliance)
        appliance.add_volume("/volume1", size_mib=mib * 2 + 256)
        appliance.put_tree(self.package(mib, flash), PACKAGE)
        return appliance

    def add(self, name, figure, reference_name, reference, limit, goal):
        self.rows.append((name, figure, reference_name, reference, figure / reference if reference else 0.0,
                          goal, figure <= limit))

    # ---- the measurements ---------------------------------------------------------------

    def staging(self, mib):
        """Staging by unpacking against the fastest decompression, and by moving against cksum."""
        xz, xz_threads, unpack, move, cksum = [], [], [], [], []
        for _ in range(ROUNDS):
            with self.appliance(mib) as appliance:
                for times, options in ((xz, "-cd"), (xz_threads, "-T0 -cd")):
                    times.append(seconds(appliance, f"/usr/bin/xz {options} {PACKAGE}/hda1.tgz > /volume1/reference.tar"))
                    appliance.sh("rm -f /volume1/reference.tar; sync")
                appliance.run([PACKAGE + "/updater", "-x"], timeout=1800)
                unpack.append(logged_between(appliance, "Decompress hda1.tgz", "is written"))
            with self.appliance(mib) as appliance:
                appliance.fill_volume("/volume1", 4096)  # no room to unpack: the archive is moved
                cksum.append(seconds(appliance, f"/usr/bin/cksum -o 3 {PACKAGE}/hda1.tgz > /dev/null"))
                appliance.run([PACKAGE + "/updater"], timeout=1800)
                move.append(logged_between(appliance, "Move hda1.tgz", "is written"))
        fastest = min(statistics.median(xz), statistics.median(xz_threads))
        stage = statistics.median(unpack)
        self.add(f"staging by unpacking, {mib} MiB", stage, "fastest xz -cd", fastest, 1.05 * fastest + 0.1,
                 "<= 1.05 x + 0.1 s")
        self.add(f"staging by moving, {mib} MiB", statistics.median(move), "cksum alone", statistics.median(cksum),
                 1.1 * statistics.median(cksum), "<= 1.1 x")
        return stage

    def verification(self, mib):
        """KELOChecksumListVerify over boot images against the checksum program run over them."""
        files = os.path.join(self.work, f"images-{mib}")
        os.makedirs(files, exist_ok=True)
        each = (mib << 20) // len(IMAGES)
        for name in IMAGES:
            with open(os.path.join(files, name), "wb") as out:
                out.write(os.urandom(1 << 20) * (each >> 20))
        package = os.path.join(self.work, f"verify-{mib}")
        shutil.rmtree(package, ignore_errors=True)
        command = [self.tool, "build", package, "--unique", "u", "--majorversion", "6", "--minorversion", "2",
                   "--buildphase", "0", "--buildnumber", "7400", "--updater", self.updater]
        command += [part for name in IMAGES for part in (f"--{name}", os.path.join(files, name))]
        command += ["--texts", samplepkg.make_inputs(os.path.join(self.work, f"texts-{mib}"))["texts"]]
        if os.system(" ".join(command) + " > /dev/null") != 0:
            sys.exit("cannot build the verification package")
        with open(os.path.join(package, "checksum.kelo")) as listing:
            lines = [line for line in listing if line.split()[2:3] and line.split()[2] in IMAGES]
        with open(os.path.join(package, "checksum.kelo"), "w") as listing:
            listing.writelines(lines)
        direct, verify = [], []
        with Appliance() as appliance:
            shutil.copytree(package, appliance.host_path("/x/.kelo/patch"))
            shutil.copy2(self.timer, appliance.host_path("/x/timer"))
            loop = "for f in " + " ".join(IMAGES) + "; do /usr/bin/cksum -o 3 /x/.kelo/patch/$f; done > /dev/null"
            appliance.sh(loop)  # the page cache holds the images for both
            for _ in range(ROUNDS):
                direct.append(seconds(appliance, loop))
                status, elapsed = appliance.sh("/x/timer /x/.kelo/patch").stdout.split()
                if status != "0":
                    sys.exit("the verification list does not verify")
                verify.append(int(elapsed) / 1e9)
        shutil.rmtree(files)
        shutil.rmtree(package)
        figure = statistics.median(verify)
        self.add(f"KELOChecksumListVerify, {mib} MiB", figure, "cksum over the files", statistics.median(direct),
                 1.1 * statistics.median(direct), "<= 1.1 x")
        return figure

    def full_update(self, mib):
        """A full update with the boot media against its inherent work plus the fixed waits."""
        totals, inherent, own_peak, peak_with_children = [], [], [], []
        for _ in range(ROUNDS):
            with self.appliance(mib, flash=True) as appliance:
                # The decompression, its write-back (the update makes its staging durable), its reading
                # back from the media (the update checks that the next boot will read what its list
                # says), the copies of the boot images and a checksum run over them.
                drop = ("/usr/bin/python3 -c 'import os, sys; fd = os.open(sys.argv[1], os.O_RDONLY); "
                        "os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)' /volume1/reference.tar")
                work = seconds(appliance, f"/usr/bin/xz -T0 -cd {PACKAGE}/hda1.tgz > /volume1/reference.tar; sync; "
                                          f"{drop}; /usr/bin/cksum -o 3 /volume1/reference.tar > /dev/null; "
                                          f"cp {' '.join(PACKAGE + '/' + n for n in IMAGES[:3])} /tmp; "
                                          f"/usr/bin/cksum -o 3 /tmp/zImage /tmp/rd.gz /tmp/grub_cksum.kelo > /dev/null")
                appliance.sh("rm -f /volume1/reference.tar /tmp/zImage /tmp/rd.gz /tmp/grub_cksum.kelo; sync")
                inherent.append(work)
                result = appliance.sh(f"sync; s=$(date +%s%N); KELOSIM_HWM_LOG=/tmp/hwm /usr/bin/time -v "
                                      f"{PACKAGE}/updater 2> /tmp/time-v; e=$(date +%s%N); echo $((e - s)); "
                                      f"cat /tmp/time-v; cat /tmp/hwm", timeout=1800)
                lines = result.stdout.splitlines()
                totals.append(int(lines[0]) / 1e9)
                peak_with_children.append(next(int(line.split()[-1]) for line in lines
                                               if "Maximum resident set size" in line))
                own_peak.append(next(int(line.split()[1]) for line in lines if line.startswith("updater ")))
        fixed_waits = 5.0
        total, reference = statistics.median(totals), statistics.median(inherent) + fixed_waits
        self.add(f"full update, {mib} MiB", total, "inherent work + 5 s pause", reference, reference + 0.5,
                 "<= reference + 0.5 s")
        own = statistics.median(own_peak) / 1024
        self.rows.append(("updater's own peak memory (MiB)", own, "with its children (time -v)",
                          statistics.median(peak_with_children) / 1024, 0.0, "<= 8 MiB", own <= 8))

    def kelosim(self, mib):
        """kelosim update against the updater's own run (first to last progress record) plus
        8 s of set-up and summary, its own peak memory, and the matrix's twelve rows."""
        free_mib = shutil.disk_usage(self.work).free >> 20
        if free_mib < 3 * mib:
            print(f"kelosim, {mib} MiB: skipped: {free_mib} MiB of free disk in {self.work}, "
                  f"{3 * mib} MiB needed", file=sys.stderr)
            return
        out = os.path.join(self.work, f"release-{mib}")
        inputs = samplepkg.make_inputs(os.path.join(self.work, f"release-inputs-{mib}"))
        shutil.rmtree(inputs["hda1.tgz"])
        make_release_tree(inputs["hda1.tgz"], mib)
        built = samplepkg.build_package(self.tool, self.updater, out, inputs)
        shutil.rmtree(os.path.join(self.work, f"release-inputs-{mib}"))
        if built.returncode != 0:
            sys.exit(built.stderr)
        shape = system_partition_options(out)
        if shape:
            print(f"kelosim, {mib} MiB: the appliance's system partition is made {shape[1]} MiB to hold it",
                  file=sys.stderr)
        try:
            start = time.monotonic()
            update = subprocess.run([sys.executable, "-c", OWN_PEAK, KELOSIM, "update", out, "--json", *shape],
                                    capture_output=True, text=True)
            wall = time.monotonic() - start
            summary = json.loads(update.stdout)
            if not summary.get("completed"):
                print(f"kelosim, {mib} MiB: not measured: the update did not complete (status {summary['status']}: "
                      f"{summary['meaning']})", file=sys.stderr)
                return
            if "KeloUpgrade.tar" not in summary["changes"]["volume"]["added"]:
                print(f"kelosim, {mib} MiB: staging moved the archive instead of unpacking it: the figure is not "
                      "the unpacking update's", file=sys.stderr)
            timings = summary["timings"]
            own_time = summary["simulator"]
            print(f"kelosim, {mib} MiB: the simulator's own seconds: set-up {own_time['setup']}, observation and "
                  f"the appliance's own view {own_time['observation']}, removal {own_time['removal']}",
                  file=sys.stderr)
            # The update run's stages: from its start (its first record comes at once) to its last record.
            own = sum(timings[stage] or 0.0 for stage in ("checks", "flash", "migration", "staging", "completion"))
            peak = int(update.stderr.split("peak-kib")[-1].split()[0]) / 1024
            start = time.monotonic()
            matrix = subprocess.run([sys.executable, KELOSIM, "matrix", out, "--json", *shape,
                                     *[part for release in MATRIX_EXTRA for part in ("--release", release)]],
                                    capture_output=True, text=True)
            matrix_time = time.monotonic() - start
            rows = len(json.loads(matrix.stdout)["rows"])
        finally:
            shutil.rmtree(out, ignore_errors=True)
        self.add(f"kelosim update, {mib} MiB tree", wall, "updater's own run + 8 s", own + 8.0, own + 8.0,
                 "<= reference")
        self.rows.append((f"kelosim's own peak memory, {mib} MiB (MiB)", peak, "", 0.0, 0.0, "<= 100 MiB",
                          peak <= 100))
        self.rows.append((f"kelosim matrix, {rows} rows, {mib} MiB", matrix_time, "", 0.0, 0.0, "<= 15 s",
                          matrix_time <= 15))

    def help_time(self):
        with Appliance() as appliance:
            shutil.copy2(self.updater, appliance.host_path("/updater"))
            runs = []
            for _ in range(ROUNDS):
                runs.append(seconds(appliance, "i=0; while [ $i -lt 100 ]; do /updater -h > /dev/null; "
                                               "i=$((i + 1)); done") / 100)
        figure = statistics.median(runs)
        self.rows.append(("updater -h (ms)", figure * 1000, "", 0.0, 0.0, "<= 5 ms", figure <= 0.005))

    def print(self, scaling):
        print(f"{'figure':38} {'seconds':>9} {'reference':28} {'seconds':>9} {'ratio':>6}  {'goal':22} met")
        for name, figure, reference_name, reference, ratio, goal, met in self.rows:
            reference_text = f"{reference:9.3f}" if reference_name else " " * 9
            ratio_text = f"{ratio:6.2f}" if ratio else " " * 6
            print(f"{name:38} {figure:9.3f} {reference_name:28} {reference_text} {ratio_text}  {goal:22} "
                  f"{'yes' if met else 'NO'}")
        if not scaling:
            return
        print()
        print(f"{'size':>8} {'staging s/GiB':>14} {'verification s/GiB':>19}")
        for mib, (stage, verify) in scaling.items():
            print(f"{mib:>5} MiB {stage / mib * 1024:14.3f} {verify / mib * 1024:19.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("updater")
    parser.add_argument("tool")
    parser.add_argument("timer")
    parser.add_argument("--sizes", default="128,512,2048")
    parser.add_argument("--kelosim-sizes", default="1024,4096")
    parser.add_argument("--only", choices=("updater", "kelosim"))
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="perf.", dir="/var/tmp")
    try:
        bench = Bench(options.updater, options.tool, options.timer, work)
        scaling = {}
        if options.only != "kelosim":
            for mib in (int(size) for size in options.sizes.split(",")):
                scaling[mib] = (bench.staging(mib), bench.verification(mib))
            bench.full_update(512 if 512 in scaling else min(scaling))
            bench.help_time()
        if options.only != "updater":
            for mib in (int(size) for size in options.kelosim_sizes.split(",")):
                bench.kelosim(mib)
        bench.print(scaling)
        return 0 if all(row[-1] for row in bench.rows) else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

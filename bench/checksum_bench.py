#!/usr/bin/env python3
"""KELOChecksumListVerify over eight 32 MiB files, against running the checksum program
over the same files directly (one run per file, as the verification makes).

Goal: at most 1.1 x. Both run inside a simulated appliance, through the appliance's
"/usr/bin/cksum -o 3". The verification is timed as "updater -a", which verifies
"<root>/.kelo/patch" with KELOChecksumListVerify and nothing else.
Usage: bench/checksum_bench.py UPDATER KELO_UPDATEPKG
"""

import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))

from kelosim import Appliance  # noqa: E402

TIMED = 's=$(date +%s%N); {command} > /dev/null; e=$(date +%s%N); echo $((e - s))'


def main():
    updater, tool, timer = sys.argv[1], sys.argv[2], sys.argv[3]
    work = tempfile.mkdtemp(prefix="checksum-bench.")
    try:
        names = ["zImage", "rd.gz", "grub_cksum.kelo", "vender", "stage2", "grub.oldmodel", "GRUB_VER", "grub.conf"]
        for name in names:
            with open(os.path.join(work, name), "wb") as out:
                out.write(os.urandom(32 << 20))
        package = os.path.join(work, "package")
        command = [tool, "build", package, "--unique", "u", "--majorversion", "6", "--minorversion", "2",
                   "--buildphase", "0", "--buildnumber", "7400", "--updater", updater]
        command += [part for name in names for part in (f"--{name}", os.path.join(work, name))]
        if os.system(" ".join(command) + " > /dev/null") != 0:
            sys.exit("cannot build the package")
        # Only the eight files: the verification and the reference cover the same bytes.
        with open(os.path.join(package, "checksum.kelo")) as listing:
            lines = [line for line in listing if line.split()[2:3] and line.split()[2] in names]
        with open(os.path.join(package, "checksum.kelo"), "w") as listing:
            listing.writelines(lines)
        with Appliance() as appliance:
            shutil.copytree(package, appliance.host_path("/x/.kelo/patch"))
            shutil.copy2(timer, appliance.host_path("/x/timer"))
            direct = "for f in " + " ".join(names) + "; do /usr/bin/cksum -o 3 /x/.kelo/patch/$f; done"
            appliance.sh(direct)  # warm the page cache
            times = {"direct": [], "verify": []}
            for _ in range(9):
                result = appliance.sh(TIMED.format(command=direct))
                times["direct"].append(int(result.stdout.split()[-1]) / 1e9)
                result = appliance.sh("/x/timer /x/.kelo/patch")
                status, elapsed = result.stdout.split()
                if status != "0":
                    sys.exit(f"the list does not verify: {status}")
                times["verify"].append(int(elapsed) / 1e9)
            direct_s, verify_s = statistics.median(times["direct"]), statistics.median(times["verify"])
            print(f"8 x 32 MiB: cksum directly {direct_s:.3f} s, KELOChecksumListVerify {verify_s:.3f} s, "
                  f"ratio {verify_s / direct_s:.2f} (goal <= 1.10)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

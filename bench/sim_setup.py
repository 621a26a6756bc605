#!/usr/bin/env python3
"""How long a simulated appliance takes to set up, run one command and tear down (goal: under 2 s)."""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))

from appliance import Appliance  # noqa: E402


def measure(devices, rounds=10):
    times = []
    for _ in range(rounds):
        start = time.monotonic()
        with Appliance() as appliance:
            if devices:
                appliance.add_boot_partitions()
                appliance.add_root_partition()
                appliance.add_volume(size_mib=256)
            appliance.sh("true")
        times.append(time.monotonic() - start)
    return statistics.median(times), max(times)


if __name__ == "__main__":
    for devices in (False, True):
        median, worst = measure(devices)
        label = "boot + root partitions and a 256 MiB volume" if devices else "no devices"
        print(f"{label}: median {median:.2f} s, worst {worst:.2f} s")

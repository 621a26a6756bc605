"""What the simulator reads of an update package: its VERSION keys and its size."""

import os

from appliance_common import InputError


def check_package(package):
    """Raises SimError unless PACKAGE holds an updater and a VERSION."""
    for name in ("updater", "VERSION"):
        if not os.path.isfile(os.path.join(package, name)):
            raise InputError(f"{package} is not an update package: it has no {name}")


def package_version(package):
    """The keys of the package's VERSION file."""
    values = {}
    with open(os.path.join(package, "VERSION")) as version:
        for line in version:
            if "=" in line:
                key, value = line.strip().split("=", 1)
                values[key] = value.strip('"')
    return values


def package_bytes(package):
    """The bytes of every regular file of the package."""
    return sum(os.path.getsize(os.path.join(top, name)) for top, _, names in os.walk(package) for name in names
               if os.path.isfile(os.path.join(top, name)))

"""Sample update packages for the main job and the end-to-end tests.

The package is made by the project's own tool (kelo-updatepkg) from generated
inputs: a small system tree, a package store, boot images and boot-loader files.
"""

import os
import random
import subprocess

SAMPLE_VERSION = {
    "unique": "kelo_x86_kb1",
    "productversion": "6.2",
    "majorversion": "6",
    "minorversion": "2",
    "buildphase": "GM",
    "buildnumber": "7400",
}


# The English texts of the web UI's compatibility pre-check.
STRINGS = {
    "not_enough_version": "Please update your system to %s first.",
    "full_volume_desc": "There is not enough free space on the volume for this update.",
    "ldap_with_kha_desc": "Please disable LDAP Server before updating the cluster.",
    "not_supported_pkg_for_kha": "The cluster cannot carry these packages: %s.",
    "block_new_kos_dr_desc": "System disaster recovery is running.",
    "incompatible_desc": "These packages are incompatible with the update and will be stopped:",
    "never_support_desc": "These packages will not be supported after the update:",
    "update_to_office3": "Office will be updated to version 3.",
    "update_to_office3_and_replace_cloud": "Office will be updated to version 3, and Cloud will be replaced.",
}


def _write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data if isinstance(data, bytes) else data.encode())


def make_inputs(directory, seed=7400, system_kib=512):
    """Generates the inputs of a sample package; returns {package name: input path}."""
    rng = random.Random(seed)

    def noise(size):
        return bytes(rng.getrandbits(8) for _ in range(size))

    _write(f"{directory}/system/etc.defaults/VERSION", "".join(f'{k}="{v}"\n' for k, v in SAMPLE_VERSION.items()))
    _write(f"{directory}/system/usr/lib/libkos.so", noise(system_kib * 1024))
    _write(f"{directory}/packages/KeloPhotoStation.spk", noise(48 * 1024))
    _write(f"{directory}/indexdb/index.db", noise(16 * 1024))
    _write(f"{directory}/zImage", noise(96 * 1024))
    _write(f"{directory}/rd.gz", noise(64 * 1024))
    _write(f"{directory}/grub_cksum.kelo", noise(512))
    _write(f"{directory}/stage2", noise(8 * 1024))
    _write(f"{directory}/grub.oldmodel", noise(8 * 1024))
    _write(f"{directory}/GRUB_VER", 'GRUB_VERSION="3"\n')
    _write(f"{directory}/grub.conf", "default 0\ntimeout 0\nroot (hd0,0)\nunit=1\n")
    _write(f"{directory}/texts/enu/strings", "[update]\n" + "".join(f'{key}="{text}"\n' for key, text in STRINGS.items()))
    return {
        "hda1.tgz": f"{directory}/system",
        "packages": f"{directory}/packages",
        "indexdb.txz": f"{directory}/indexdb",
        "zImage": f"{directory}/zImage",
        "rd.gz": f"{directory}/rd.gz",
        "grub_cksum.kelo": f"{directory}/grub_cksum.kelo",
        "stage2": f"{directory}/stage2",
        "grub.oldmodel": f"{directory}/grub.oldmodel",
        "GRUB_VER": f"{directory}/GRUB_VER",
        "grub.conf": f"{directory}/grub.conf",
        "texts": f"{directory}/texts",
    }


def build_package(tool, updater, out, inputs, version=None, no_flash_update=False, cksum_program=None):
    """Runs kelo-updatepkg; returns the CompletedProcess. CKSUM_PROGRAM is the appliance's
    checksum program when it is not the POSIX CRC."""
    keys = dict(SAMPLE_VERSION)
    keys.update(version or {})
    files = dict(inputs)
    files["updater"] = updater
    command = [tool, "build", out]
    command += [part for key, value in keys.items() for part in (f"--{key}", value)]
    command += [part for name, path in files.items() for part in (f"--{name}", path)]
    if no_flash_update:
        command.append("--noflashupdate")
    if cksum_program:
        command += ["--cksum-program", cksum_program]
    return subprocess.run(command, capture_output=True, text=True)


def write_inputs(directory):
    """kelosim sample-inputs: the inputs of a sample package in DIRECTORY, and the command
    that builds it; returns 0."""
    from appliance_common import InputError
    if os.path.lexists(directory):
        raise InputError(f"{directory} exists already")
    inputs = make_inputs(directory)
    print(f"sample inputs of an update package in {directory}:")
    for name, path in inputs.items():
        print(f"  --{name} {path}")
    return 0

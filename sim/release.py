"""The installed release of a simulated appliance: its version record, its model and
its boot media, as a real appliance of that release would hold them.

A release is described by its version "MAJOR.MINOR-BUILD" (e.g. "6.2-7321"), the
model (the "unique" of the factory configuration, e.g. "kelo_x86_kb1") and its boot
images. Without a directory of images they are generated, the same for the same
build. A directory of images gives them by name:

  zImage, rd.gz, grub_cksum.kelo   the second boot partition's images (required; an
                                   older release may lack grub_cksum.kelo)
  stage2, grub.conf                the boot loader on the factory partition (optional)
  GRUB_VER                         the boot loader's version file there (optional;
                                   'GRUB_VERSION="2"' otherwise)

Each image set gets its checksum list as the appliance's checksum program ("cksum
-o 3", the POSIX CRC or zlib's CRC-32, see set_checksum_algorithm) would make it.
"""

import os
import random
import re
import zlib

from appliance_common import InputError, SimError, tool

BOOT_IMAGES = ("zImage", "rd.gz", "grub_cksum.kelo")
LOADER_FILES = ("stage2", "grub.conf")
DEFAULT_RELEASE = "6.2-7321"
DEFAULT_MODEL = "kelo_x86_kb1"


def parse_release(text):
    """The VERSION keys of a release "MAJOR.MINOR-BUILD"."""
    # As long as the appliance's VERSION reader takes: 4 digits each version, 8 the build.
    match = re.fullmatch(r"(\d{1,4})\.(\d{1,4})-(\d{1,8})", text or "")
    if not match:
        raise SimError(f"a release is MAJOR.MINOR-BUILD (e.g. {DEFAULT_RELEASE}), not {text!r}")
    major, minor, build = match.groups()
    return {"majorversion": major, "minorversion": minor, "productversion": f"{major}.{minor}",
            "buildnumber": build}


def generated_images(build):
    """{name: bytes}: boot images and boot loader of a release, the same for the same build."""
    rng = random.Random(int(build))

    def noise(size):
        return bytes(rng.getrandbits(8) for _ in range(size))

    return {"zImage": noise(96 * 1024), "rd.gz": noise(64 * 1024), "grub_cksum.kelo": noise(512),
            "stage2": noise(8 * 1024), "grub.conf": b"default 0\ntimeout 0\nroot (hd0,0)\nunit=1\n",
            "GRUB_VER": b'GRUB_VERSION="2"\n'}


def images_from(directory):
    """{name: bytes} of the release files found in DIRECTORY."""
    images = {}
    for name in BOOT_IMAGES + LOADER_FILES + ("GRUB_VER",):
        path = os.path.join(directory, name)
        if os.path.isfile(path):
            with open(path, "rb") as source:
                images[name] = source.read()
    missing = [name for name in ("zImage", "rd.gz") if name not in images]
    if missing:
        raise InputError(f"{directory}: the release's images lack {', '.join(missing)}")
    return images


def checksum_line(name, data, algorithm):
    """The list line "CHECKSUM SIZE NAME POSITION SUM" of a file: what the appliance's
    checksum program prints, and the sample of its first bytes (position = offset 0 + size)."""
    if algorithm == "zlib":
        crc = zlib.crc32(data)
    else:
        crc = int(tool(["/usr/bin/cksum"], input=data).stdout.split()[0])
    if not data:
        return f"{crc} 0 {name} 0 2767\n"
    return f"{crc} {len(data)} {name} {len(data)} {sum(data[:4])}\n"


def _write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def install_release(appliance, release=DEFAULT_RELEASE, model=DEFAULT_MODEL, images_dir=None,
                    algorithm="posix"):
    """Makes the appliance one of RELEASE: its VERSION and factory configuration, both boot
    partitions with the release's boot media, and the root partition's version files.
    Returns the staging directories of the two boot partitions."""
    version = parse_release(release)
    images = images_from(images_dir) if images_dir else generated_images(version["buildnumber"])
    appliance.set_system_version(**version)
    appliance.set_keloinfo(unique=model)
    appliance.set_checksum_algorithm(algorithm)
    boot1, boot2 = appliance.add_boot_partitions()
    listing = ""
    for name in BOOT_IMAGES:
        if name in images:
            _write(os.path.join(boot2, name), images[name])
            listing += checksum_line(name, images[name], algorithm)
    _write(os.path.join(boot2, "checksum.kelo"), listing.encode())
    loader = [name for name in LOADER_FILES if name in images]
    for name in loader:
        _write(os.path.join(boot1, "boot", "grub", name), images[name])
    if "stage2" in images:
        _write(os.path.join(boot1, "boot", "grub", "checksum.kelo"),
               checksum_line("stage2", images["stage2"], algorithm).encode())
    _write(os.path.join(boot1, "GRUB_VER"), images.get("GRUB_VER", b'GRUB_VERSION="2"\n'))
    root = appliance.add_root_partition()
    for name in ("VERSION", "keloinfo.conf"):
        with open(appliance.host_path("/etc.defaults/" + name), "rb") as source:
            _write(os.path.join(root, "etc.defaults", name), source.read())
    return boot1, boot2

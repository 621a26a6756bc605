"""The simulator's native helpers: the preload shim (kelosim_shim.so), kelosim_tool and
the block log's FUSE server (kelosim_blockd).

Root loads the shim into, and runs the tool in, every appliance, so they come only from
a directory that nobody but root can change: the build's own (KELOSIM_NATIVE_DIR, as the
tests and the main job give it), the installed package's, a checkout's build-release, or,
in a checkout without a build, a root-only cache that the simulator compiles them into. A directory that fails
the check is refused, never used: a path in /tmp that someone else made first is never
trusted.
"""

import hashlib
import os
import shutil
import stat
import sys
import tempfile

from appliance_common import SIM_DIR, SimError, tool

NAMES = ("kelosim_shim.so", "kelosim_tool", "kelosim_blockd")
SOURCES = ("kelosim_shim.c", "kelosim_tool.c", "kelosim_blockd.c")
# /usr/share/kos-updater (the modules) beside /usr/lib/kos-updater/kelosim (the helpers).
INSTALLED = os.path.normpath(os.path.join(SIM_DIR, "..", "..", "lib", "kos-updater", "kelosim"))
# A checkout's build, where the main job leaves it.
CHECKOUT_BUILD = os.path.normpath(os.path.join(SIM_DIR, "..", "build-release", "sim", "native"))
CACHE = "/var/cache/kelosim"


def untrusted_reason(path):
    """Why PATH may not be trusted (None when it may): it and every directory above it must
    belong to root (or to us) and be writable by their owner alone; above it, a sticky
    directory of root's (/tmp) also holds, since nobody else can rename what is in it."""
    path = os.path.realpath(path)
    leaf = True
    while True:
        try:
            st = os.lstat(path)
        except OSError as error:
            return f"{path}: {error.strerror}"
        mode = stat.S_IMODE(st.st_mode)
        if st.st_uid not in (0, os.geteuid()):
            return f"{path} belongs to user {st.st_uid}"
        if mode & 0o022 and (leaf or not (mode & stat.S_ISVTX and st.st_uid == 0)):
            return f"{path} is writable by others (mode {mode:04o})"
        if path == "/":
            return None
        path, leaf = os.path.dirname(path), False


def _helpers_reason(directory):
    """Why the helpers in DIRECTORY may not be trusted, or None."""
    for name in ("",) + NAMES:
        reason = untrusted_reason(os.path.join(directory, name))
        if reason:
            return reason
    return None


def _checked(directory):
    reason = _helpers_reason(directory)
    if reason:
        raise SimError(f"refusing the native helpers in {directory}: {reason}")
    return directory


def _source_digest():
    digest = hashlib.sha256()
    for name in SOURCES:
        with open(os.path.join(SIM_DIR, "native", name), "rb") as source:
            digest.update(source.read())
    return digest.hexdigest()[:16]


def _build_into_cache():
    os.makedirs(CACHE, mode=0o700, exist_ok=True)
    st = os.lstat(CACHE)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid() or stat.S_IMODE(st.st_mode) & 0o077:
        raise SimError(f"refusing the cache {CACHE}: it must be a directory of root's with mode 0700")
    out = os.path.join(CACHE, f"native-{_source_digest()}")
    if not os.path.isdir(out):
        build = tempfile.mkdtemp(prefix=".build.", dir=CACHE)
        try:
            sources = [os.path.join(SIM_DIR, "native", name) for name in SOURCES]
            tool(["/usr/bin/cc", "-O2", "-Wall", "-shared", "-fPIC", "-o", os.path.join(build, NAMES[0]),
                  sources[0], "-ldl"])
            tool(["/usr/bin/cc", "-O2", "-Wall", "-o", os.path.join(build, NAMES[1]), sources[1]])
            fuse = tool(["pkg-config", "--cflags", "--libs", "fuse3"], text=True).stdout.split()
            tool(["/usr/bin/cc", "-O2", "-Wall", "-o", os.path.join(build, NAMES[2]), sources[2], *fuse])
            os.chmod(build, 0o755)
            os.rename(build, out)
        except OSError:  # built meanwhile by another appliance
            shutil.rmtree(build, ignore_errors=True)
        finally:
            if os.path.isdir(build):
                shutil.rmtree(build, ignore_errors=True)
    return out


def native_dir():
    """The directory of the trusted native helpers."""
    given = os.environ.get("KELOSIM_NATIVE_DIR")
    if given:
        return _checked(given)
    if all(os.path.exists(os.path.join(INSTALLED, name)) for name in NAMES):
        return _checked(INSTALLED)
    # A checkout that a user owns is common (cloned as the user, built with sudo): its build
    # is passed over, never used, and the helpers are built where only root can change them.
    if all(os.path.exists(os.path.join(CHECKOUT_BUILD, name)) for name in NAMES):
        reason = _helpers_reason(CHECKOUT_BUILD)
        if not reason:
            return CHECKOUT_BUILD
        sys.stderr.write(f"kelosim: not using the helpers in {CHECKOUT_BUILD} ({reason}): building them in {CACHE}\n")
    return _checked(_build_into_cache())

"""What the simulator's modules share: where it lives, the devices and paths every
appliance has, and the key-value text of the appliance's configuration files."""

import os

SIM_DIR = os.path.dirname(os.path.abspath(__file__))
HOST_DEVICES = ("null", "zero", "full", "random", "urandom")
GUEST_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
BOOT_LOCK_KEY = "0x97472015"
PROGRESS_LOG = "/.kelosim/progress.log"


def key_value_text(values):
    return "".join(f'{key}="{value}"\n' for key, value in values.items())

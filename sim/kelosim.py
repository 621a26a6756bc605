#!/usr/bin/python3
"""kelosim: the appliance simulator's command line (parsing and dispatch only).

  kelosim [--debug] run [--bind HOST:GUEST[:ro|rw]] [--keep] [--no-initrd] [--syslog] [--watch] -- COMMAND...
  kelosim [--debug] update PKG_DIR [--release VERSION[@MODEL] [--release-images DIR]]... [--releases FILE]
                                   [--model UNIQUE] [--checksum posix|zlib] [--volume-mib N] [--system-mib N]
                                   [--keep] [--json] [--force-update] [--expect-status N]
                                   [--expect accept|refuse VERSION[@MODEL]]... [--jobs N] [--shard I/N]
                                   [--junit FILE] [--sleep-scale F]
  kelosim [--debug] matrix PKG_DIR [--release VERSION[@MODEL]]... [--expect accept|refuse VERSION[@MODEL]]...
                                   [--system-mib N] [--json] [--junit FILE]
  kelosim [--debug] status APPLIANCE_DIR [--json]
  kelosim watch [PROGRESS [MESSAGE]] [--interval S] [--timeout S]
  kelosim sample-inputs DIR

The work is done by the modules it dispatches to (run_command, update, releases, matrix,
status_run, progress_view, samplepkg), which never import this one.
"""

import argparse
import difflib
import os
import re
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cli import guarded, require_root, terminate  # noqa: E402

VERSION = "1.0.0"
SYSTEM_MIB_HELP = "size of the system partition (default: the appliance's, 4980480 sectors)"


def parse_bind(text):
    parts = text.split(":")
    if len(parts) not in (2, 3) or (len(parts) == 3 and parts[2] not in ("ro", "rw")) or not all(parts[:2]):
        raise argparse.ArgumentTypeError(f"--bind takes HOST:GUEST[:ro|rw], not {text!r}")
    return parts[0], parts[1], len(parts) == 2 or parts[2] == "ro"


def positive(text):
    if not (text.isascii() and text.isdigit()) or int(text) <= 0:
        raise argparse.ArgumentTypeError(f"a positive whole number, not {text!r}")
    return int(text)


def system_mib(text):
    from appliance_standins import SYSTEM_MIB_MAX
    if positive(text) > SYSTEM_MIB_MAX:
        raise argparse.ArgumentTypeError(f"at most {SYSTEM_MIB_MAX} (the system disk's size), not {text}")
    return int(text)


def installed(text):
    """An installed release of the matrix, VERSION[@MODEL]."""
    return release(text.partition("@")[0]) and text


def release(text):
    from appliance_common import SimError
    from release import parse_release
    try:
        parse_release(text)
    except SimError as error:
        raise argparse.ArgumentTypeError(str(error)) from error
    return text


def shard_spec(text):
    """(I, N) of "I/N", 1 <= I <= N."""
    index, _, count = text.partition("/")
    if not (index.isdigit() and count.isdigit() and 1 <= int(index) <= int(count)):
        raise argparse.ArgumentTypeError(f"--shard takes I/N with 1 <= I <= N, not {text!r}")
    return int(index), int(count)


class ReleaseAction(argparse.Action):
    """--release VERSION[@MODEL]: one more release, [text, images]."""

    def __call__(self, parser, namespace, value, option_string=None):
        try:
            installed(value)
        except argparse.ArgumentTypeError as error:
            parser.error(f"argument --release: {error}")
        namespace.runs = namespace.runs + [[value, None]]


class ImagesAction(argparse.Action):
    """--release-images DIR: the images of the --release before it, or of every release."""

    def __call__(self, parser, namespace, value, option_string=None):
        if namespace.runs:
            namespace.runs[-1][1] = value
        else:
            namespace.release_images = value


def exit_status(text):
    if not text.isdigit() or int(text) > 255:
        raise argparse.ArgumentTypeError(f"an exit status from 0 to 255, not {text!r}")
    return int(text)


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if value <= 0:
        raise argparse.ArgumentTypeError(f"a positive number of seconds, not {text!r}")
    return value


class Parser(argparse.ArgumentParser):
    """Bad usage ends with status 2, and a misspelt option gets a suggestion."""

    def error(self, message):
        match = re.search(r"unrecognized arguments: (-\S+)", message)
        if match:
            known = [option for parser in self._all_parsers() for action in parser._actions
                     for option in action.option_strings]
            close = difflib.get_close_matches(match.group(1).split("=")[0], known, n=1, cutoff=0.6)
            if close:
                message += f" (did you mean {close[0]}?)"
        super().error(message)

    def _all_parsers(self):
        parsers = [self]
        for action in self._actions:
            if isinstance(action, argparse._SubParsersAction):
                for sub in action.choices.values():
                    parsers += sub._all_parsers()
        return parsers


def parser():
    top = Parser(prog="kelosim", description="A simulated KOS appliance for the updater.")
    top.add_argument("--version", action="version", version=f"kelosim {VERSION}\nLicense: Apache-2.0")
    top.add_argument("--debug", action="store_true", help="show the programs started and tracebacks")
    verbs = top.add_subparsers(dest="verb", required=True, metavar="VERB")

    run = verbs.add_parser("run", help="run a command in a new appliance")
    run.add_argument("--bind", action="append", type=parse_bind, default=[], metavar="HOST:GUEST[:ro|rw]",
                     help="make a host path visible in the appliance (read-only by default)")
    run.add_argument("--keep", action="store_true", help="keep the appliance tree and say where it is")
    run.add_argument("--no-initrd", action="store_true", help="simulate the installer (no /initrd)")
    run.add_argument("--syslog", action="store_true", help="print the system-log lines afterwards")
    run.add_argument("--watch", action="store_true", help="show the appliance's update progress on stderr")
    run.add_argument("command", nargs=argparse.REMAINDER, help="-- COMMAND [ARGUMENT...]")

    update = verbs.add_parser("update", help="a full update of a package on an appliance of an installed release")
    update.add_argument("package", metavar="PKG_DIR", help="the update package's directory")
    update.add_argument("--release", action=ReleaseAction, dest="runs", default=[], metavar="VERSION[@MODEL]",
                        help="an installed release, MAJOR.MINOR-BUILD (default 6.2-7321); any number: "
                             "each on an appliance of its own")
    update.add_argument("--releases", metavar="FILE",
                        help="installed releases, one a line: VERSION[@MODEL] [IMAGES_DIR]")
    update.add_argument("--model", default="kelo_x86_kb1", metavar="UNIQUE",
                        help="the appliance's model (default kelo_x86_kb1)")
    update.add_argument("--release-images", action=ImagesAction, metavar="DIR",
                        help="the boot images of the --release before it (before any: of every release; "
                             "default: generated for the release)")
    update.add_argument("--jobs", type=positive, metavar="N",
                        help="how many releases run at once (default: the number of processors)")
    update.add_argument("--shard", type=shard_spec, metavar="I/N",
                        help="run only the I-th of N equal parts of the releases (CI jobs in parallel)")
    update.add_argument("--expect", action="append", nargs=2, default=[], metavar=("accept|refuse", "VERSION[@MODEL]"),
                        help="the verdict a release must give (any number); the exit status says whether all held")
    update.add_argument("--junit", metavar="FILE", help="write a JUnit XML report, one test case per release")
    update.add_argument("--checksum", choices=("posix", "zlib"), default="posix",
                        help="the CRC of the appliance's cksum -o 3 (default posix)")
    update.add_argument("--volume-mib", type=positive, metavar="N", help="size of /volume1 (default: room enough)")
    update.add_argument("--system-mib", type=system_mib, metavar="N", help=SYSTEM_MIB_HELP)
    update.add_argument("--keep", action="store_true", help="keep the appliance tree and say where it is")
    update.add_argument("--json", action="store_true", help="print the summary as JSON, without the live view")
    update.add_argument("--force-update", action="store_true",
                        help="start the update even when the web UI's pre-check would not offer it")
    update.add_argument("--expect-status", type=exit_status, metavar="N",
                        help="the status this run must end with, of the pre-check, the hooks or the update, "
                             "whichever ended it (exit 0 when it does)")
    update.add_argument("--sleep-scale", type=seconds, metavar="F",
                        help="each second of the appliance's fixed waits lasts F seconds (tests)")

    matrix = verbs.add_parser("matrix", help="run a package's updater against a table of installed releases")
    matrix.add_argument("package", metavar="PKG_DIR", help="the update package's directory")
    matrix.add_argument("--json", action="store_true", help="print the rows as JSON")
    matrix.add_argument("--system-mib", type=system_mib, metavar="N", help=SYSTEM_MIB_HELP)
    matrix.add_argument("--junit", metavar="FILE", help="write a JUnit XML report, one test case per release")
    matrix.add_argument("--release", action="append", default=[], type=installed, metavar="VERSION[@MODEL]",
                        help="add an installed release to the table (any number)")
    matrix.add_argument("--expect", action="append", nargs=2, default=[], metavar=("accept|refuse", "VERSION[@MODEL]"),
                        help="the verdict a release must give (any number); the exit status says whether all held")

    watch = verbs.add_parser("watch", help="follow an update's progress file as the web UI does")
    watch.add_argument("progress", nargs="?", default="/tmp/update.progress")
    watch.add_argument("message", nargs="?", default="/tmp/update.message")
    watch.add_argument("--interval", type=seconds, default=1.0, help="seconds between reads (default 1)")
    watch.add_argument("--timeout", type=seconds, help="give up after this many seconds (exit 1)")

    status = verbs.add_parser("status", help="run kelo-update-status on a kept appliance")
    status.add_argument("kept", metavar="APPLIANCE_DIR", help="the directory of an appliance kept with --keep")
    status.add_argument("--json", action="store_true", help="the tool's JSON")

    sample = verbs.add_parser("sample-inputs", help="write the inputs of a sample update package")
    sample.add_argument("directory", metavar="DIR", help="where the inputs go (must not exist)")
    return top


def main(argv):
    arguments = parser()
    options = arguments.parse_args(argv)
    if options.verb == "watch":
        from progress_view import WatchError, watch
        try:
            return watch(options.progress, options.message, interval=options.interval, timeout=options.timeout)
        except WatchError as error:
            from cli import die
            die(str(error))
    if options.verb == "sample-inputs":
        from samplepkg import write_inputs
        return write_inputs(options.directory)
    require_root()
    if options.verb == "run":
        from run_command import run_command
        command = options.command[1:] if options.command[:1] == ["--"] else options.command
        if not command:
            arguments.error("run needs a command after --")
        return run_command(command, options.bind, options.keep, options.no_initrd, options.syslog, options.watch)
    if options.verb == "status":
        from status_run import status_command
        return status_command(options.kept, options.json, sys.stdout)
    check_expectations(arguments, options.expect)
    if options.verb == "update":
        return update_command(options)
    from matrix import matrix_command
    return matrix_command(options.package, options.json, options.release, [tuple(e) for e in options.expect],
                          junit=options.junit, system_mib=options.system_mib)


def check_expectations(arguments, expectations):
    for wanted, release_text in expectations:
        if wanted not in ("accept", "refuse"):
            arguments.error(f"--expect takes accept or refuse, not {wanted!r}")
        try:
            installed(release_text)
        except argparse.ArgumentTypeError as error:
            arguments.error(f"--expect: {error}")


def update_command(options):
    """One release: the full summary; several (or a report, a shard, expectations): the
    releases in parallel and their table."""
    several = (len(options.runs) > 1 or options.releases or options.shard or options.expect or options.junit
               or options.jobs)
    if not several:
        from update import update
        text, images = options.runs[0] if options.runs else ("6.2-7321", None)
        version, _, model = text.partition("@")
        return update(options.package, version, model or options.model, images or options.release_images,
                      options.checksum, options.volume_mib, options.keep, options.json,
                      sleep_scale=options.sleep_scale, force=options.force_update,
                      expect_status=options.expect_status, system_mib=options.system_mib)
    from releases import read_releases_file, update_releases
    runs = [tuple(run) for run in options.runs]
    if options.releases:
        runs += read_releases_file(options.releases)
    if not runs and not options.expect:
        runs = [("6.2-7321", None)]
    return update_releases(options.package, runs, options.model, options.release_images, options.checksum,
                           options.volume_mib, options.keep, options.json, jobs=options.jobs,
                           sleep_scale=options.sleep_scale, force=options.force_update,
                           expect_status=options.expect_status, expectations=[tuple(e) for e in options.expect],
                           junit=options.junit, shard_of=options.shard, system_mib=options.system_mib)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, terminate)
    sys.exit(guarded(main, sys.argv[1:]))

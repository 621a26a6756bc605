"""kelo-updatepkg as a release pipeline's gate: it refuses what the updater would misread,
naming the field, never hangs or leaves half a package, builds the same package on any
file system, and has a conventional command line."""

import hashlib
import json
import os
import signal
import time
import shutil
import subprocess
import tempfile
import unittest

from harness import updatepkg_tool, updater_binary

import samplepkg

TIMEOUT = 60  # no case may hang


def run(*args, **options):
    return subprocess.run([updatepkg_tool(), *args], capture_output=True, text=True, timeout=TIMEOUT, **options)


def rewrite(path, change):
    with open(path) as source:
        text = source.read()
    with open(path, "w") as out:
        out.write(change(text))


def modes(top):
    """{relative path: permission bits} of everything below TOP."""
    found = {}
    for directory, names, files in os.walk(top):
        for name in names + files:
            path = os.path.join(directory, name)
            found[os.path.relpath(path, top)] = os.lstat(path).st_mode & 0o7777
    return found


def digests(top):
    """{relative path: sha256} of every file below TOP."""
    found = {}
    for directory, _, names in os.walk(top):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as source:
                found[os.path.relpath(path, top)] = hashlib.sha256(source.read()).hexdigest()
    return found


class PackageGate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="package-gate-test.")
        cls.inputs = samplepkg.make_inputs(os.path.join(cls.work, "inputs"))
        cls.good = os.path.join(cls.work, "good")
        result = cls.build_command(cls.good)
        assert subprocess.run(result, capture_output=True).returncode == 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    @classmethod
    def build_command(cls, out, version=None, files=None):
        keys = dict(samplepkg.SAMPLE_VERSION, **(version or {}))
        given = {name: cls.inputs[name] for name in ("hda1.tgz", "packages", "zImage", "rd.gz", "grub_cksum.kelo",
                                                     "texts")}
        given["updater"] = updater_binary()
        given.update(files or {})
        command = [updatepkg_tool(), "build", out, "--seed", "3"]
        command += [part for key, value in keys.items() if value is not None for part in (f"--{key}", value)]
        command += [part for name, path in given.items() if path is not None for part in (f"--{name}", path)]
        return command

    # (name, how the English strings are spoiled, the key, what is said)
    BAD_TEXTS = [
        ("no strings", lambda path: os.unlink(path), "", "enu/strings is missing"),
        ("a key missing", lambda path: rewrite(path, lambda text: text.replace("incompatible_desc=", "x=")),
         "incompatible_desc", "enu/strings lacks incompatible_desc"),
        ("an empty text", lambda path: rewrite(path, lambda text: text.replace(
            "Please disable LDAP Server before updating the cluster.", "")), "ldap_with_kha_desc",
         "enu/strings lacks ldap_with_kha_desc"),
        ("a placeholder not filled", lambda path: rewrite(path, lambda text: text.replace(
            "first.", "first (%d).")), "not_enough_version",
         "not_enough_version has %d, which the pre-check leaves as it stands"),
        ("a placeholder in a plain text", lambda path: rewrite(path, lambda text: text.replace(
            "Office will be updated to version 3.", "Office %s.")), "update_to_office3", "update_to_office3 has %s"),
    ]

    @classmethod
    def bad_texts(cls, name, spoil):
        texts = os.path.join(cls.work, "bad-texts", name.replace(" ", "-"))
        if not os.path.exists(texts):
            shutil.copytree(cls.inputs["texts"], texts)
            spoil(os.path.join(texts, "enu", "strings"))
        return texts

    @classmethod
    def gzip_archive(cls):
        archive = os.path.join(cls.work, "system.tgz")
        subprocess.run(["tar", "czf", archive, "-C", cls.inputs["hda1.tgz"], "."], check=True)
        return archive

    @classmethod
    def linked_updater(cls):
        link = os.path.join(cls.work, "updater-link")
        if not os.path.lexists(link):
            os.symlink(updater_binary(), link)
        return link

    @classmethod
    def tree_with_link(cls, option):
        tree = os.path.join(cls.work, f"{option}-with-link")
        if not os.path.exists(tree):
            shutil.copytree(cls.inputs[option], tree)
            os.symlink("/etc/passwd", os.path.join(tree, "link"))
        return tree

    def leftovers(self, out):
        parent = os.path.dirname(out)
        return [name for name in os.listdir(parent) if ".partial-" in name or name == os.path.basename(out)]

    def test_build_refuses_what_the_updater_would_misread(self):
        fifo = os.path.join(self.work, "fifo")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        # (what is given, the option it names, what is said of it)
        cases = [
            ({"unique": 'kelo_x86_64"\nextractsize="999999'}, None, "--unique", "quote, backslash or control"),
            ({"unique": 'kelo"x'}, None, "--unique", "quote, backslash or control"),
            ({"unique": "kelo\\x"}, None, "--unique", "quote, backslash or control"),
            ({"unique": ""}, None, "--unique", "is empty"),
            ({"unique": "k" * 129}, None, "--unique", "longer than the updater's 128"),
            ({"productversion": "6.2\t"}, None, "--productversion", "control"),
            ({"productversion": "6" * 33}, None, "--productversion", "longer than the updater's 32"),
            ({"buildphase": " GM"}, None, "--buildphase", "blanks at its ends"),
            ({"buildnumber": "-5"}, None, "--buildnumber", "not a plain number"),
            ({"buildnumber": " 7400"}, None, "--buildnumber", "blanks at its ends"),
            ({"buildnumber": "7400 "}, None, "--buildnumber", "blanks at its ends"),
            ({"buildnumber": "74a0"}, None, "--buildnumber", "not a plain number"),
            ({"buildnumber": "+7400"}, None, "--buildnumber", "not a plain number"),
            ({"buildnumber": "0"}, None, "--buildnumber", "must not be 0"),
            ({"buildnumber": "123456789"}, None, "--buildnumber", "longer than the updater's 8"),
            ({"majorversion": "0"}, None, "--majorversion", "is below 2"),
            ({"majorversion": "1"}, None, "--majorversion", "is below 2: every appliance refuses the update (code 13)"),
            ({"minorversion": "100"}, None, "--minorversion", "would read it as 0"),
            ({"minorversion": "2.1"}, None, "--minorversion", "not a plain number"),
            ({"buildnumber": None}, None, "--buildnumber", "is needed"),
            (None, {"updater": "/etc/passwd"}, "--updater", "not an x86-64 ELF executable"),
            (None, {"updater": fifo}, "--updater", "not a regular file"),
            (None, {"zImage": "/dev/zero"}, "--zImage", "not a regular file"),
            (None, {"rd.gz": os.path.join(self.work, "inputs")}, "--rd.gz", "is a directory"),
            (None, {"grub_cksum.kelo": "/no/such/file"}, "--grub_cksum.kelo", "cannot be read"),
            (None, {"hda1.tgz": self.inputs["zImage"]}, "hda1.tgz", "not an xz archive"),
            (None, {"packages": self.inputs["zImage"]}, "--packages", "not a directory"),
            (None, {"hda1.tgz": self.gzip_archive()}, "--hda1.tgz", "is gzip; the appliance unpacks xz"),
            (None, {"updater": self.linked_updater()}, "--updater", "is a link"),
            (None, {"texts": None}, "--texts", "is needed (the web UI's pre-check reads texts/enu/strings)"),
        ]
        for name, spoil, _, said in self.BAD_TEXTS:
            cases.append((None, {"texts": self.bad_texts(name, spoil)}, "--texts", said))
        for option in ("packages", "texts"):
            linked = self.tree_with_link(option)
            cases.append((None, {option: linked}, f"--{option}", f"{linked}: link is a symbolic link"))
        with_fifo = os.path.join(self.work, "packages-with-fifo")
        if not os.path.exists(with_fifo):
            shutil.copytree(self.inputs["packages"], with_fifo)
            os.makedirs(os.path.join(with_fifo, "sub"))
            os.mkfifo(os.path.join(with_fifo, "sub", "pipe"))
        cases.append((None, {"packages": with_fifo}, "--packages",
                      f"{with_fifo}: sub/pipe is not a regular file or directory"))
        out = os.path.join(self.work, "refused", "upd@te")
        os.makedirs(os.path.dirname(out), exist_ok=True)
        for version, files, option, said in cases:
            with self.subTest(option=option, said=said):
                result = subprocess.run(self.build_command(out, version, files), capture_output=True, text=True,
                                        timeout=TIMEOUT)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertRegex(result.stderr, rf"^kelo-updatepkg: .*{option}.*")
                self.assertIn(said, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertEqual(self.leftovers(out), [])

    def spoiled(self, name):
        copy = os.path.join(self.work, name)
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(self.good, copy, symlinks=True)
        return copy

    def test_check_names_the_file_and_field(self):
        def set_version(key, value):
            def spoil(package):
                path = os.path.join(package, "VERSION")
                with open(path) as version:
                    lines = [line if not line.startswith(key + "=") else f'{key}="{value}"\n' for line in version]
                with open(path, "w") as version:
                    version.writelines(lines)
            return spoil

        def append_version(text):
            def spoil(package):
                with open(os.path.join(package, "VERSION"), "a") as version:
                    version.write(text)
            return spoil

        def replace(name, make):
            def spoil(package):
                os.unlink(os.path.join(package, name))
                make(os.path.join(package, name))
            return spoil

        cases = [
            ("negative build number", set_version("buildnumber", "-5"), "version-value", "VERSION", "buildnumber",
             'VERSION: buildnumber "-5" is not a plain number'),
            ("quote in unique", set_version("unique", 'kelo"x'), "version-value", "VERSION", "unique",
             'VERSION: unique "kelo\\"x" holds a quote'),
            ("blank build number", set_version("buildnumber", " 7400"), "version-value", "VERSION", "buildnumber",
             "has blanks at its ends"),
            ("injected size", append_version('extractsize="999999"\n'), "version-duplicate", "VERSION",
             "extractsize", "VERSION: extractsize appears 2 times"),
            ("missing VERSION", lambda package: os.unlink(os.path.join(package, "VERSION")), "missing", "VERSION",
             "", "VERSION: missing"),
            ("missing key", set_version("kelohdpackimgextractsize", "x"), "version-value", "VERSION",
             "kelohdpackimgextractsize", "not a plain number"),
            ("updater that is no program", replace("updater", lambda path: shutil.copy2("/etc/passwd", path)),
             "not-elf-x86-64", "updater", "", "updater is not an x86-64 ELF executable"),
            ("image that is a FIFO", replace("zImage", os.mkfifo), "checksum-mismatch", "zImage", "",
             "zImage does not match its checksum or size"),
            ("image that is a link to /dev/zero", replace("rd.gz", lambda path: os.symlink("/dev/zero", path)),
             "checksum-mismatch", "rd.gz", "", "rd.gz does not match its checksum or size"),
            ("major version 1", set_version("majorversion", "1"), "version-value", "VERSION", "majorversion",
             'VERSION: majorversion "1" is below 2: every appliance refuses the update (code 13)'),
            ("minor version 100", set_version("minorversion", "100"), "version-value", "VERSION", "minorversion",
             "would read it as 0"),
            ("updater without its execute bit", lambda package: os.chmod(os.path.join(package, "updater"), 0o644),
             "not-executable", "updater", "", "updater is not executable"),
            ("no texts", lambda package: shutil.rmtree(os.path.join(package, "texts")), "texts-missing",
             "texts/enu/strings", "", "texts/enu/strings is missing"),
            ("a language without strings", lambda package: os.makedirs(os.path.join(package, "texts", "deu")),
             "texts-missing", "texts/deu/strings", "", "texts/deu/strings is missing"),
        ]
        for name, spoil_strings, key, said in self.BAD_TEXTS[1:]:
            code = "text-missing" if "lacks" in said else "text-placeholder"
            cases.append((name, lambda package, spoil=spoil_strings: spoil(os.path.join(package, "texts/enu/strings")),
                          code, "texts/enu/strings", key, said))
        cases += [
            ("a link out of the package", lambda package: os.symlink("/etc", os.path.join(package, "packages", "etc")),
             "link-outside", "packages/etc", "", "packages/etc is a symbolic link to /etc, outside the package"),
            ("a link up and out", lambda package: os.symlink("../../x", os.path.join(package, "texts", "up")),
             "link-outside", "texts/up", "", "outside the package"),
            ("gzip system archive", replace("hda1.tgz", lambda path: shutil.copy(self.gzip_archive(), path)),
             "not-xz", "hda1.tgz", "", "hda1.tgz is not an xz archive (it is gzip; the appliance unpacks xz)"),
        ]
        for name, spoil, code, file, field, said in cases:
            with self.subTest(name):
                package = self.spoiled("spoiled")
                spoil(package)
                result = run("check", "--json", package)
                self.assertEqual(result.returncode, 1, result.stderr)
                problems = json.loads(result.stdout)["problems"]
                matching = [p for p in problems if (p["code"], p["file"], p["field"]) == (code, file, field)]
                self.assertTrue(matching, problems)
                self.assertIn(said, matching[0]["message"])

    def test_same_package_on_any_file_system(self):
        # Built on this file system and on a tmpfs (in a mount namespace of its own), then
        # checked where it was copied to.
        here = os.path.join(self.work, "ext", "upd@te")
        os.makedirs(os.path.dirname(here), exist_ok=True)
        self.assertEqual(subprocess.run(self.build_command(here), capture_output=True).returncode, 0)
        copied = os.path.join(self.work, "from-tmpfs")
        tmpfs = os.path.join(self.work, "tmpfs")
        os.makedirs(tmpfs, exist_ok=True)
        script = ('set -e; mount -t tmpfs tmpfs "$1"; shift; out=$1; shift; copy=$1; shift; "$@" >/dev/null; '
                  'cp -a "$out" "$copy"')
        command = self.build_command(os.path.join(tmpfs, "upd@te"))
        result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "build",
                                 tmpfs, os.path.join(tmpfs, "upd@te"), copied, *command],
                                capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(digests(here), digests(copied))
        self.assertEqual(run("check", copied).returncode, 0)

    def test_command_line(self):
        out = os.path.join(self.work, "cli")
        cases = [
            (["build", out + "/", "--buildnumber=7400"], 0, "built"),
            (["build", out + "-typo", "--zimage", self.inputs["zImage"]], 2, "did you mean --zImage?"),
            (["build", out + "-typo", "--buildnumbr=7400"], 2, "did you mean --buildnumber?"),
            (["check", "--jsn", self.good], 2, "did you mean --json?"),
            (["build", os.path.join(self.work, "no", "such", "upd@te"), "--buildnumber", "7400"], 1,
             f"the directory {self.work}/no/such does not exist"),
            (["check", "--cksum-program=/bin/true", self.good], 1, "checksum.kelo: cannot checksum VERSION"),
            (["build", out + "-typo", "--noflashupdate=yes"], 2,
             "unknown option --noflashupdate=yes (did you mean --noflashupdate?)"),
            (["check", "--json=yes", self.good], 2, "unknown option --json=yes (did you mean --json?)"),
            (["build", out + "-twice", "--buildnumber", "7400", "--buildnumber", "7401"], 2,
             "--buildnumber is given twice"),
            (["check", "--json", "--json", self.good], 2, "--json is given twice"),
        ]
        for args, status, said in cases:
            with self.subTest(args=args):
                command = args
                if args[0] == "build" and status != 2:
                    command = self.build_command(args[1], {"buildnumber": None})[1:] + args[2:]
                result = run(*command)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(said, result.stdout + result.stderr)
        self.assertEqual(run("check", out).returncode, 0)

    def test_same_bytes_and_modes_in_a_hostile_build_environment(self):
        # xz's defaults and options from the environment, a umask that hides files from
        # everyone, and one CPU must not change a byte or a mode of the package.
        inputs = dict(self.inputs, **{"indexdb.txz": self.inputs["indexdb.txz"]})
        odd = os.path.join(self.work, "odd-modes")
        if not os.path.exists(odd):
            shutil.copytree(inputs["packages"], odd)
            os.chmod(os.path.join(odd, os.listdir(odd)[0]), 0o600)
            os.chmod(odd, 0o700)
        environments = [
            ("as usual", {}, None, None),
            ("XZ_DEFAULTS", {"XZ_DEFAULTS": "-9e"}, None, None),
            ("XZ_OPT", {"XZ_OPT": "-0 -T1 --block-size=1KiB"}, None, None),
            ("umask 077", {}, 0o077, None),
            ("one CPU", {}, None, ["taskset", "-c", "0"]),
        ]
        built = {}
        for name, extra, umask, prefix in environments:
            out = os.path.join(self.work, "hostile", name.replace(" ", "-"), "upd@te")
            shutil.rmtree(os.path.dirname(out), ignore_errors=True)
            os.makedirs(os.path.dirname(out))
            command = (prefix or []) + self.build_command(out, files={"indexdb.txz": inputs["indexdb.txz"],
                                                                     "packages": odd})
            result = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT,
                                    env=dict(os.environ, **extra), preexec_fn=(lambda: os.umask(umask)) if umask else None)
            self.assertEqual(result.returncode, 0, result.stderr)
            built[name] = {path: (digest, modes(out)[path]) for path, digest in digests(out).items()}
        for name in built:
            with self.subTest(environment=name):
                self.assertEqual(built[name], built["as usual"])
        usual = os.path.join(self.work, "hostile", "as-usual", "upd@te")
        found = modes(usual)
        self.assertEqual(found["updater"], 0o755)
        self.assertEqual(found["packages"], 0o755)
        self.assertEqual({path: mode for path, mode in found.items() if path not in ("updater", "packages", "texts",
                                                                                      "texts/enu")},
                         {path: 0o644 for path in found if path not in ("updater", "packages", "texts", "texts/enu")})

    def test_a_package_that_leaves_the_boot_media_alone_needs_no_boot_images(self):
        out = os.path.join(self.work, "noflash", "upd@te")
        shutil.rmtree(os.path.dirname(out), ignore_errors=True)
        os.makedirs(os.path.dirname(out))
        command = self.build_command(out, files={"zImage": None, "rd.gz": None, "grub_cksum.kelo": None})
        result = subprocess.run(command + ["--noflashupdate"], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(run("check", out).returncode, 0)
        result = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 1)
        self.assertIn("--zImage is needed (or --noflashupdate)", result.stderr)

    def test_an_interrupted_build_ends_130_and_leaves_nothing(self):
        system = os.path.join(self.work, "big-system")
        if not os.path.exists(system):
            os.makedirs(system)
            with open(os.path.join(system, "noise"), "wb") as noise:
                noise.write(os.urandom(96 << 20))
        out = os.path.join(self.work, "interrupted", "upd@te")
        os.makedirs(os.path.dirname(out), exist_ok=True)
        build = subprocess.Popen(self.build_command(out, files={"hda1.tgz": system}), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        time.sleep(1)
        build.send_signal(signal.SIGINT)
        _, errors = build.communicate(timeout=TIMEOUT)
        self.assertEqual(build.returncode, 130, errors)
        self.assertIn("kelo-updatepkg: interrupted", errors)
        self.assertEqual(self.leftovers(out), [])

    def test_bash_completion_loads(self):
        completion = "/usr/share/bash-completion/bash_completion"
        if not os.path.exists(completion):
            self.skipTest("bash-completion is not installed")
        scripts = os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "completion")
        script = (f". {completion}; . {scripts}/kelo-updatepkg; . {scripts}/kelosim; "
                  'complete_line() { COMP_LINE=$1; COMP_POINT=${#1}; read -ra COMP_WORDS <<< "$1"; '
                  'COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); COMPREPLY=(); "$2"; echo "${COMPREPLY[@]}"; }; '
                  'complete_line "kelo-updatepkg build out --zI" _kelo_updatepkg; '
                  'complete_line "kelosim matrix x --exp" _kelosim; '
                  'complete_line "kelosim update x --sh" _kelosim; '
                  'complete_line "kelosim matrix x --ju" _kelosim')
        result = subprocess.run(["bash", "-c", script], capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout.splitlines(), ["--zImage", "--expect", "--shard", "--junit"])


if __name__ == "__main__":
    unittest.main()

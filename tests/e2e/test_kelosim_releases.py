"""kelosim update over several installed releases at once: the table, the JUnit report a CI
system renders, the JSON with the stage timings, and the shards of a large matrix."""

import json
import os
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ElementTree

from harness import SamplePackageTestCase

KELOSIM = [sys.executable, os.path.join(os.environ.get("KELOSIM_DIR", ""), "kelosim.py")]
STAGES = ("precheck", "hooks", "checks", "flash", "migration", "staging", "completion")
THREE = ["--release", "6.2-7321", "--release", "5.2-5564", "--release", "6.0-7321"]


def junit_cases(path):
    """{name: (failure message or None, system-out)} of a JUnit file, parsed as XML."""
    root = ElementTree.parse(path).getroot()
    cases = {}
    for case in root.iter("testcase"):
        failure = case.find("failure")
        cases[case.get("name")] = (None if failure is None else failure.get("message"),
                                   case.findtext("system-out") or "")
    return root, cases


class SeveralReleases(SamplePackageTestCase):
    def update(self, *args):
        return subprocess.run(KELOSIM + ["update", self.package, "--sleep-scale", "0.01", *args],
                              capture_output=True, text=True, timeout=600)

    def test_three_releases_one_refusing_in_a_table_and_a_junit_report(self):
        junit = os.path.join(self.work, "three.xml")
        result = self.update(*THREE, "--jobs", "2", "--junit", junit)
        # Without --expect, every release must install: the refusal fails the run.
        self.assertEqual(result.returncode, 1, result.stderr)
        lines = result.stdout.splitlines()
        header = lines.index(next(line for line in lines if line.startswith("installed release")))
        self.assertEqual(header, len(lines) - 4, result.stdout)
        self.assertEqual(lines[header].split()[:5], ["installed", "release", "verdict", "status", "pre-check"])
        table = [line.split() for line in lines[header + 1:]]
        self.assertEqual([(row[0], row[1]) for row in table],
                         [("6.2-7321", "installed"), ("5.2-5564", "refused"), ("6.0-7321", "installed")])
        self.assertEqual(table[0][-1], "staged")
        self.assertIn("62", table[1])
        self.assertTrue(lines[header + 2].endswith("Please update your system to KOS 5.2-5565 first."))
        # Each release's live view, prefixed by the release; the stage timings at its end.
        for release in ("6.2-7321", "6.0-7321"):
            self.assertIn(f"[{release}] the update is complete", result.stdout)
            self.assertIn(f"[{release}] stage timings: pre-check", result.stdout)
        self.assertIn("kelosim: 5.2-5564: refused with status 62", result.stderr)

        root, cases = junit_cases(junit)
        self.assertEqual(sorted(cases), ["5.2-5564", "6.0-7321", "6.2-7321"])
        self.assertEqual((root.get("tests"), root.get("failures")), ("3", "1"))
        message, output = cases["5.2-5564"]
        self.assertIn("the web UI's pre-check blocks the update (can_continue=no)", message)
        self.assertIn("Please update your system to KOS 5.2-5565 first.", message)
        self.assertIn("update log:", output)
        self.assertIsNone(cases["6.2-7321"][0])
        self.assertIn("Congratulations!! The update has been completed!!", cases["6.2-7321"][1])
        self.assertIn("system log (errors and above):\n", cases["6.2-7321"][1])

    def test_an_expected_refusal_passes_and_the_json_has_the_stage_timings(self):
        junit = os.path.join(self.work, "expected.xml")
        result = self.update(*THREE, "--jobs", "2", "--junit", junit, "--json", "--expect", "refuse", "5.2-5564")
        self.assertEqual(result.returncode, 0, result.stderr)
        answer = json.loads(result.stdout)
        self.assertEqual((answer["schema"], answer["passed"], answer["shard"]), (1, True, None))
        rows = {row["release"]: row for row in answer["releases"]}
        self.assertEqual([row["release"] for row in answer["releases"]], ["6.2-7321", "5.2-5564", "6.0-7321"])
        self.assertEqual(rows["5.2-5564"]["expected"], "refuse")
        self.assertEqual((rows["5.2-5564"]["verdict"], rows["5.2-5564"]["held"]), ("refused", True))
        for release in ("6.2-7321", "6.0-7321"):
            timings = rows[release]["timings"]
            self.assertEqual(list(timings), list(STAGES))
            self.assertTrue(all(isinstance(timings[stage], float) and timings[stage] >= 0 for stage in STAGES),
                            timings)
            # The stages of the update run lie within the whole run.
            self.assertGreater(timings["flash"] + timings["staging"], 0)
            self.assertEqual((rows[release]["verdict"], rows[release]["update_status"]), ("installed", "staged"))
            self.assertEqual(rows[release]["summary"]["progress"][-1].split(":")[:2], ["R", "0"])
        refused = rows["5.2-5564"]["timings"]
        self.assertGreater(refused["precheck"], 0)
        self.assertEqual([refused[stage] for stage in STAGES[1:]], [None] * 6)
        root, cases = junit_cases(junit)
        self.assertEqual((root.get("tests"), root.get("failures")), ("3", "0"))
        self.assertTrue(all(message is None for message, _ in cases.values()))

    def test_shards_split_the_releases_and_their_reports_merge(self):
        releases = os.path.join(self.work, "releases")
        with open(releases, "w") as out:
            out.write("# the field\n2.1-1000\n4.2-3202\n\n5.2-5564   # before the ladder's step\n"
                      "5.2-5565@kelo_x86_kb1\n6.0-7320\n")
        everything = ["2.1-1000", "4.2-3202", "5.2-5564", "5.2-5565", "6.0-7320"]
        for count in (2, 3):
            with self.subTest(shards=count):
                names = []
                for index in range(1, count + 1):
                    junit = os.path.join(self.work, f"shard-{index}-of-{count}.xml")
                    result = self.update("--releases", releases, "--shard", f"{index}/{count}", "--json",
                                         "--junit", junit, "--expect", "refuse", "2.1-1000")
                    answer = json.loads(result.stdout)
                    self.assertEqual(answer["shard"], f"{index}/{count}")
                    shard = [row["release"] for row in answer["releases"]]
                    self.assertLessEqual(abs(len(shard) - len(everything) / count), 1)
                    _, cases = junit_cases(junit)
                    self.assertEqual(sorted(cases), sorted(shard))
                    names += shard
                self.assertEqual(names, everything)
        # More shards than releases: a shard may have none, and passes with an empty report.
        junit = os.path.join(self.work, "empty.xml")
        result = self.update("--releases", releases, "--shard", "1/9", "--junit", junit)
        self.assertEqual(result.returncode, 0, result.stderr)
        root, cases = junit_cases(junit)
        self.assertEqual((root.get("tests"), cases), ("0", {}))

    def test_bad_usage_and_bad_releases_files(self):
        bad = os.path.join(self.work, "bad-releases")
        with open(bad, "w") as out:
            out.write("6.2-7321\n6.2 oops extra\n")
        cases = [(["--shard", "0/2"], 2, "--shard takes I/N with 1 <= I <= N"),
                 (["--shard", "3/2"], 2, "--shard takes I/N"),
                 (["--jobs", "0"], 2, "a positive whole number"),
                 (["--release", "6.2-7321", "--release", "6.2"], 2, "a release is MAJOR.MINOR-BUILD"),
                 (["--expect", "maybe", "6.2-7321"], 2, "--expect takes accept or refuse"),
                 (["--releases", bad], 1, f"kelosim: {bad}:2: a line is VERSION[@MODEL] [IMAGES_DIR]"),
                 (["--releases", os.path.join(self.work, "none")], 1, "No such file or directory")]
        for args, status, text in cases:
            with self.subTest(args=args):
                result = self.update(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(text, result.stderr)
                self.assertNotIn("Traceback", result.stderr)


if __name__ == "__main__":
    unittest.main()

"""The parts of kelosim update over several releases that need no appliance: the stage
timings told from the progress records' arrival, the shards, the verdicts, the releases
file, and the terminal's one line per release."""

import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.environ.get("KELOSIM_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "sim")))

from appliance_common import InputError  # noqa: E402
from releases import Board, read_releases_file, shard, verdict  # noqa: E402
from update import stage_timings  # noqa: E402

SUCCESS = [(0.1, "A:0:"), (0.2, "A:10:"), (0.3, "P:0:"), (0.9, "P:60:"), (6.0, "P:100:"), (6.1, "C:0:"), (7.0, "C:70:"),
           (7.4, "C:100:"), (7.6, "R:0:"), (7.7, "R:0:")]


class StageTimings(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("a full update", SUCCESS,
             {"checks": 0.2, "flash": 5.8, "migration": 0.1, "staging": 1.3, "completion": 0.2}),
            ("refused in its checks", [(0.1, "A:0:"), (0.3, "A:-20:")], {"checks": 0.3}),
            ("failed while flashing", [(0.2, "A:10:"), (0.4, "P:0:"), (1.5, "P:-21:")],
             {"checks": 0.2, "flash": 1.3}),
            ("failed while staging", [(0.2, "A:10:"), (0.3, "C:0:"), (2.0, "C:40:"), (2.5, "C:-26:")],
             {"checks": 0.2, "migration": 0.1, "staging": 2.2}),
            ("without the boot media", [(0.1, "C:0:"), (1.1, "C:100:"), (1.2, "R:0:")],
             {"migration": 0.1, "staging": 1.0, "completion": 0.1}),
            ("no record", [], {}),
            ("garbage", [(0.5, "junk")], {}),
        ]
        for name, arrivals, expected in cases:
            with self.subTest(name):
                self.assertEqual(stage_timings(arrivals), expected)


class Shards(unittest.TestCase):
    def test_every_release_once_in_near_equal_parts(self):
        for total in range(0, 12):
            for count in range(1, 8):
                with self.subTest(total=total, count=count):
                    runs = list(range(total))
                    parts = [shard(runs, index, count) for index in range(1, count + 1)]
                    self.assertEqual(sum(parts, []), runs)
                    self.assertLessEqual(max(map(len, parts)) - min(map(len, parts)), 1)


class Verdicts(unittest.TestCase):
    def test_cases(self):
        def summary(stage, status, progress=(), can_continue="yes"):
            return {"completed": stage == "update" and status == 0, "stage": stage, "status": status,
                    "progress": list(progress), "precheck": {"answer": {"can_continue": can_continue}}}

        cases = [
            (summary("update", 0, ["A:10:", "R:0:"]), "installed"),
            (summary("precheck", 62, can_continue="no"), "refused"),
            (summary("precheck", 62, can_continue=""), "failed"),  # no answer for the UI
            (summary("precheck", 126), "failed"),
            (summary("hooks_pre", 255), "failed"),
            (summary("update", 20, ["A:-20:"]), "refused"),
            (summary("update", 21, ["A:10:", "P:0:", "P:-21:"]), "failed"),
            (summary("update", 127), "failed"),
        ]
        for given, expected in cases:
            with self.subTest(given=given):
                self.assertEqual(verdict(given), expected)


class ReleasesFile(unittest.TestCase):
    def write(self, text):
        handle, path = tempfile.mkstemp()
        self.addCleanup(os.unlink, path)
        with os.fdopen(handle, "w") as out:
            out.write(text)
        return path

    def test_lines_comments_and_images(self):
        path = self.write("# field\n\n6.2-7321\n5.2-5565@kelo_other /srv/images  # old images\n")
        self.assertEqual(read_releases_file(path), [("6.2-7321", None), ("5.2-5565@kelo_other", "/srv/images")])

    def test_a_bad_line_is_named(self):
        for text in ("6.2\n", "6.2-7321 a b\n"):
            with self.subTest(text=text):
                path = self.write("6.2-7321\n" + text)
                with self.assertRaisesRegex(InputError, f"^{path}:2: "):
                    read_releases_file(path)


class TerminalBoard(unittest.TestCase):
    def test_one_line_per_release_redrawn_in_place(self):
        out = io.StringIO()
        board = Board(out, ["6.2-7321", "5.2-5564"])
        first, second = board.stream("6.2-7321"), board.stream("5.2-5564")
        first.write("  0.2 s  A checking the update\n")
        second.write("  0.1 s  A check")
        second.write("ing the update\n")
        first.write("the update is complete (7.7 s)\n")
        screens = out.getvalue().split("\x1b[2A")
        self.assertEqual(len(screens), 3)
        last = [line.split("\x1b[K")[0].lstrip("\r") for line in screens[-1].split("\n") if line]
        self.assertEqual(last, ["[6.2-7321] the update is complete (7.7 s)",
                                "[5.2-5564] 0.1 s  A checking the update"])


if __name__ == "__main__":
    unittest.main()

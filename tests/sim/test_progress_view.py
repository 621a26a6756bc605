"""The live progress view on recorded sequences of progress records."""

import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.environ.get("KELOSIM_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "sim")))

from progress_view import ProgressView, message_text, watch  # noqa: E402

SUCCESS = ["A:10:      ", "P:0:      ", "P:60:      ", "P:100:      ", "C:0:      ", "C:35:      ", "C:70:      ",
           "C:100:      ", "R:0:      ", "R:0:      "]
FAILURE = ["A:10:      ", "P:0:      ", "P:40:      ", "P:-15:      "]


class ProgressViewTest(unittest.TestCase):
    def play(self, records, terminal, message=""):
        out = io.StringIO()
        view = ProgressView(out, terminal=terminal)
        for record in records:
            view.show(record)
        status = view.finish(message)
        return status, out.getvalue()

    def test_success_as_plain_lines(self):
        status, text = self.play(SUCCESS, terminal=False)
        self.assertEqual(status, 0)
        lines = text.splitlines()
        self.assertEqual(len(lines), 10)  # nine distinct records and the outcome
        self.assertIn("C staging the system", lines[5])
        self.assertIn("[##########....................]  35%", lines[5])
        self.assertTrue(lines[-1].startswith("the update is complete"))

    def test_failure_names_the_stage_code_and_message(self):
        status, text = self.play(FAILURE, terminal=False, message="Please upgrade to KOS 6.0-7321 first.")
        self.assertEqual(status, 1)
        self.assertIn("the update failed while writing the boot media: code 15, "
                      "the old boot images cannot be backed up", text)
        self.assertTrue(text.endswith("message: Please upgrade to KOS 6.0-7321 first.\n"))

    def test_terminal_redraws_one_line(self):
        _, text = self.play(SUCCESS, terminal=True)
        self.assertEqual(text.count("\r"), 9)
        self.assertEqual(text.count("\n"), 2)

    def test_watch_follows_the_files(self):
        with tempfile.TemporaryDirectory() as directory:
            progress, message = os.path.join(directory, "progress"), os.path.join(directory, "message")
            with open(progress, "w") as out:
                out.write("A:-20:      ")
            with open(message, "w") as out:
                out.write('extramsg="Please upgrade to KOS 4.3 first."\n')
            text = io.StringIO()
            self.assertEqual(watch(progress, message, interval=0.01, out=text), 1)
            self.assertIn("code 20", text.getvalue())
            self.assertIn("message: Please upgrade to KOS 4.3 first.", text.getvalue())
        self.assertEqual(message_text('other=1\nextramsg="x y"\n'), "x y")


if __name__ == "__main__":
    unittest.main()

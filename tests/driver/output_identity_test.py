#!/usr/bin/python3
"""The normaliser of the compile identity checks hides the clock, the version
stamp and the network, and nothing else: two runs that differ only there
compare equal, a changed figure beside a volatile field still shows."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import output_identity  # noqa: E402

VERSION = "v1.006-builder-alpha"

# (earlier run, later run or other build): equal once normalised.
SAME = [
    (b'    "start_time": 1797397907.9028723,\n', b'    "start_time": 1797398000.5,\n'),
    (b"Start Time:                 12/16/2026, 05:11 UTC\n",
     b"Start Time:                 12/17/2026, 23:59 UTC\n"),
    (b"# Output of Orvellan v1.006-builder-alpha.\n"
     b"# Total compiler execution time: 0:00:01.40. Finished on: Dec-16-2026 05:11:49.\n",
     b"# Output of Orvellan v1.006-ci-beta.\n"
     b"# Total compiler execution time: 0:01:10.04. Finished on: Jan-01-2027 00:00:00.\n"),
    # A run of more than 3 s shows its end; a faster one leaves the line empty.
    (b"\nEnd Time:           12/16/2026, 05:15 UTC\nRuntime Duration:   1m 4s\nExit", b"\n\nExit"),
    (b"    System Meter Runtime Duration:    2s\n",
     b"    System Meter Runtime Duration:    < 1s\n"),
    (b"<span> 12/16/2026, 05:11 UTC Duration 2s</span>",
     b"<span> 12/16/2026, 05:12 UTC Duration &lt; 1s</span>"),
    (b"    Duration:       00:01\n", b"    Duration:       01:59\n"),
    (b"Clean only output: clean051533296325.csv, clean.state",
     b"Clean only output: clean051604841033.csv, clean.state"),
    (b'"blurb": "ConnectionError failed http error login with exception Could not resolve host: '
     b'compute.orvellan.example", "err": "Could not resolve host: compute.orvellan.example"',
     b'"blurb": "ConnectionError failed http error login with exception Resolving timed out '
     b'after 5000 milliseconds", "err": "Resolving timed out after 5000 milliseconds"'),
]

# (recorded, changed): a figure changed beside or inside a volatile context.
DIFFERENT = [
    (b'"start_time": 1797397907.9, "model_capacity": 74',
     b'"start_time": 1.0, "model_capacity": 75'),
    (b"      Training accuracy:         100.00% (119/119 correct)\n",
     b"      Training accuracy:          99.16% (118/119 correct)\n"),
    (b"End Time:           12/16/2026, 05:15 UTC\nRuntime Duration:   4s\nExit code:   0\n",
     b"End Time:           12/16/2026, 05:15 UTC\nRuntime Duration:   5s\nExit code:   1\n"),
    (b"Time to Build Estimates:\n    Decision Tree:                a few seconds\n",
     b"Time to Build Estimates:\n    Decision Tree:                less than a minute\n"),
    (b"    Duration:       00:01\n    Instances:      240\n",
     b"    Duration:       00:02\n    Instances:      241\n"),
    (b"               alert |   49    0    0 \n", b"               alert |   48    1    0 \n"),
]


class Normalise(unittest.TestCase):
    def test_volatile_fields_compare_equal(self):
        for earlier, later in SAME:
            with self.subTest(earlier=earlier):
                other = "v1.006-ci-beta" if b"ci-beta" in later else VERSION
                self.assertEqual(output_identity.normalise(earlier, VERSION),
                                 output_identity.normalise(later, other))

    def test_changed_figures_still_differ(self):
        for recorded, changed in DIFFERENT:
            with self.subTest(recorded=recorded):
                self.assertNotEqual(output_identity.normalise(recorded, VERSION),
                                    output_identity.normalise(changed, VERSION))

    def test_first_difference_names_the_file(self):
        expected = {"a.py": b"x = 1\ny = 2\n", "stdout": b"ok\n"}
        self.assertIsNone(output_identity.first_difference(expected, dict(expected)))
        diff = output_identity.first_difference(expected, {**expected, "a.py": b"x = 1\ny = 3\n"})
        self.assertIn("--- expected/a.py\n+++ actual/a.py\n", diff)
        self.assertIn("-y = 2\n+y = 3\n", diff)
        self.assertIn("only in actual: ['a.onnx']",
                      output_identity.first_difference(expected, {**expected, "a.onnx": b""}))
        self.assertIn("binary", output_identity.first_difference(
            {"a.onnx": b"\xff\x00"}, {"a.onnx": b"\xfe\x00"}))


if __name__ == "__main__":
    unittest.main()

"""What a whole compile produces, made comparable between runs and builds.

A run's outputs are a mapping of names to bytes: the console streams, the
files it left in its folder, the reports rendered from its JSON run report.
`normalise` replaces only what differs between two runs of one build on one
machine, or between two builds of the same code: the clock, the build's
version stamp, the run's timestamped file name and the usage ping's network
failure. Every other byte must stay identical. The compile identity test and
bench/compare_peers.py --before both compare through this module.
"""

import difflib
import hashlib
import os
import re
import subprocess

# Files above this size (tables) are compared by digest: they hold no
# volatile field, and a launcher that kept them would count in the peak
# memory of the processes it starts.
LARGE = 1 << 20

# What the duration filter writes: "< 1s" or "1m 5s"-like parts.
_SPAN = rb"(?:< 1s|&lt; 1s|\d+[ymdhs](?: \d+[ymdhs])*)"

# (pattern, replacement): each names its context, so a figure that only looks
# like a time is never hidden.
_VOLATILE = [(re.compile(p, re.MULTILINE), r) for p, r in [
    # The run report's time stamps (the run's and the system meter's).
    (rb'("(?:start_time|end_time)": )-?\d[\d.eE+-]*', rb'\1"<time>"'),
    # The predictor's head comment: the run's duration and end.
    (rb"(Total compiler execution time: )[\d:.]+\. (Finished on: )[^\n]*\.$",
     rb"\1<duration>. \2<time>."),
    # The messages section shows the end only for a run of more than 3 s, so a
    # faster build drops these two lines.
    (rb"^End Time: +[^\n]*\nRuntime Duration: +" + _SPAN + rb"$", b""),
    (rb"((?:Runtime duration|System Meter Runtime Duration): +)" + _SPAN, rb"\1<duration>"),
    # The HTML report's header and the full text report: the run's length.
    (rb"(<span>[^<]* Duration )" + _SPAN + rb"(?=</span>)", rb"\1<duration>"),
    (rb"^( +Duration: +)\d\d:\d\d$", rb"\1<duration>"),
    # Dates of the clock (the run's start and end, the HTML report's making).
    (rb"\b\d\d/\d\d/\d{4},? \d\d:\d\d(?::\d\d)?\b", b"<time>"),
]]

# The cleaned table of a clean-only run is named after the run's clock.
_CLEAN_TABLE = re.compile(rb"\bclean\d+\.csv\b")

# The usage ping's failure names what the machine's network said (resolver,
# proxy, time-out); it is not a figure of the run.
_PING_FAILURE = re.compile(rb"ConnectionError failed http error login with exception ([^\n\"]+)")


def build_version(orvellan):
    """The version stamp of the build that `orvellan` belongs to: it carries the
    branch, the builder's user name and the run number, not the code."""
    words = subprocess.run([orvellan, "-version"], capture_output=True, text=True,
                           check=True).stdout.split()
    return words[1]


def files_left(folder, skip=()):
    """{name: bytes} of the regular files in `folder` but those named in
    `skip`; a large file is its size and SHA-256, read in pieces."""
    outputs = {}
    for entry in sorted(os.listdir(folder)):
        path = os.path.join(folder, entry)
        if entry in skip or not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            if os.path.getsize(path) <= LARGE:
                outputs[entry] = f.read()
                continue
            digest = hashlib.sha256()
            while piece := f.read(LARGE):
                digest.update(piece)
        outputs[entry] = f"{os.path.getsize(path)} bytes, sha256 {digest.hexdigest()}\n".encode()
    return outputs


def normalise_name(name):
    return _CLEAN_TABLE.sub(b"cleanSTAMP.csv", name.encode()).decode()


def normalise(data, version):
    """`data` (bytes) with its volatile fields replaced by placeholders."""
    if version:
        data = data.replace(version.encode(), b"<version>")
    for failure in set(_PING_FAILURE.findall(data)):
        data = data.replace(failure, b"<network failure>")
    for pattern, replacement in _VOLATILE:
        data = pattern.sub(replacement, data)
    return _CLEAN_TABLE.sub(b"cleanSTAMP.csv", data)


def normalise_all(outputs, version):
    """{name: bytes} of one run, names and contents normalised."""
    return {normalise_name(name): normalise(data, version) for name, data in outputs.items()}


def first_difference(expected, actual, expected_label="expected", actual_label="actual"):
    """None when the two normalised output sets are identical, else the
    report of the first difference: missing or extra names, or the unified
    diff of the first file (in name order) whose bytes differ."""
    missing = sorted(set(expected) - set(actual))
    extra = sorted(set(actual) - set(expected))
    if missing or extra:
        return (f"outputs differ: only in {expected_label}: {missing or 'none'}; "
                f"only in {actual_label}: {extra or 'none'}")
    for name in sorted(expected):
        if expected[name] == actual[name]:
            continue
        try:
            before = expected[name].decode().splitlines(keepends=True)
            after = actual[name].decode().splitlines(keepends=True)
        except UnicodeDecodeError:
            return f"{name}: binary contents differ"
        diff = difflib.unified_diff(before, after, f"{expected_label}/{name}",
                                    f"{actual_label}/{name}")
        text = "".join(line if line.endswith("\n") else line + "\n\\ No newline at end of file\n"
                       for line in diff)
        return text or f"{name}: contents differ in line endings only"
    return None

#!/usr/bin/python3
"""Runs orvellan and the peer a user would pick instead on the same generated
tables, one after the other in this run, and prints wall time, peak resident
memory and the ratio of each pair.

    bench/compare_peers.py [--bin build/bin] [--rows NAME,...] [--before DIR] [--no-peers]
                           [--repeat N] [--settle SECONDS]

Tables are generated from a fixed seed: integers 0-49 with the label
(c0 + c1 > 50), and a 120-row, 4-attribute, 3-class table for the small
compile. --before DIR runs the same rows with the executables of DIR as well
(an older build), for a before/after comparison, and compares the outputs of
every run of both builds (standard output and the files left beside the
table, normalised by output_identity) with the older build's first run,
printing "identical" or the first difference. The peers are scikit-learn
and XGBoost as Debian packages them (python3-sklearn, python3-xgboost).
Times are of whole processes, so they include start-up and reading the table.
--repeat N runs each command N times, ours, the older build's and the peers'
in turn, and prints the median wall time and peak memory (for a shared,
loaded machine). Each command starts --settle seconds (default 3) after the one
before it ended: a compile's many short-lived predictor processes leave the
machine slower for a while, and the command run next took up to a third
longer when it started at once.
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import output_identity

PYTHON = "/usr/bin/python3"

# The data meter's work done by the peer: two forests on half the rows, each
# scored on both halves, and one network with E hidden units.
METER_PEER = r"""
import sys
import numpy as np
from sklearn.ensemble import ExtraTreesClassifier
from sklearn.neural_network import MLPClassifier
data = np.loadtxt(sys.argv[1], delimiter=",")
E, jobs, network = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
X, y = data[:, :-1], data[:, -1]
rng = np.random.RandomState(0)
noise = rng.random_sample(X.shape)
half = len(y) // 2
for attributes in (X, noise):
    forest = ExtraTreesClassifier(random_state=0, n_jobs=jobs)
    forest.fit(attributes[:half], y[:half])
    forest.score(attributes[:half], y[:half])
    forest.score(attributes[half:], y[half:])
if network:
    net = MLPClassifier((E,), batch_size=32, random_state=0)
    net.fit(X[:half], y[:half])
    net.score(X[half:], y[half:])
"""

# Read, fit and score with XGBoost's defaults.
XGBOOST_PEER = r"""
import sys
import numpy as np
import xgboost
data = np.loadtxt(sys.argv[1], delimiter=",")
train = int(len(data) * float(sys.argv[2]))
X, y = data[:, :-1], data[:, -1]
model = xgboost.XGBClassifier()
model.fit(X[:train], y[:train])
(model.predict(X[train:] if train < len(y) else X) == (y[train:] if train < len(y) else y)).mean()
"""


def measure(command, folder=None):
    """Wall seconds and peak resident MB of one process; for a run of ours in
    `folder` (which is removed) also its outputs: the standard output and the
    files it left there but its table. A peer's output is dropped."""
    # The predictor orvellan validates runs on the first python3 on PATH: the
    # Debian one, with numpy.
    env = dict(os.environ, PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""))
    given = set(os.listdir(folder)) if folder else set()
    with tempfile.TemporaryFile() as stdout:
        start = time.monotonic()
        process = subprocess.Popen(command, stdout=stdout if folder else subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, env=env, cwd=folder)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.monotonic() - start
        stderr = process.stderr.read().decode(errors="replace")
        process.stderr.close()
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("failed: " + " ".join(command) + "\n" + stderr[-2000:])
        if folder is None:
            return wall, usage.ru_maxrss / 1024.0, None
        stdout.seek(0)
        outputs = {"stdout": stdout.read()}
    outputs.update(output_identity.files_left(folder, skip=given))
    shutil.rmtree(folder)
    return wall, usage.ru_maxrss / 1024.0, outputs


# Tables and the network size are made in processes of their own, so this
# one stays small: a child's peak memory counts what it shared with its parent
# when it was started.
TABLES = r"""
import sys
import numpy as np
kind, path, rows = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = np.random.RandomState(0)
if kind == "sum":
    X = rng.randint(0, 50, size=(rows, 20))
    y = (X[:, 0] + X[:, 1] > 50).astype(int)
    np.savetxt(path, np.column_stack([X, y]), fmt="%d", delimiter=",")
else:
    y = np.repeat(np.arange(3), rows // 3)
    X = rng.normal(size=(len(y), 4)) + y[:, None] * np.array([1.0, 0.6, 0.3, 0.0])
    np.savetxt(path, np.column_stack([np.round(X, 2), y]), fmt="%g", delimiter=",")
"""

# E, the network size the data meter picks: ceil(log2(the groups' class
# changes + 1 + non-majority collisions)) along the attribute sum.
HIDDEN_UNITS = r"""
import sys
import numpy as np
data = np.loadtxt(sys.argv[1], delimiter=",")
energy, labels = data[:, :-1].sum(axis=1), data[:, -1].astype(int)
order = np.argsort(-energy, kind="stable")
energy, labels = energy[order], labels[order]
starts = np.flatnonzero(np.r_[True, energy[1:] != energy[:-1]])
changes, collisions, previous = 0, 0, None
for begin, end in zip(starts, np.r_[starts[1:], len(labels)]):
    counts = np.bincount(labels[begin:end])
    majority = int(np.argmax(counts))
    collisions += (end - begin) - counts[majority] if (counts > 0).sum() > 1 else 0
    if previous is not None and majority != previous:
        changes += 1
    previous = majority
print(int(np.ceil(np.log2(changes + 1 + collisions))))
"""


def table(folder, kind, rows):
    path = os.path.join(folder, f"{kind}_{rows}.csv")
    if not os.path.exists(path):
        subprocess.run([PYTHON, "-c", TABLES, kind, path, str(rows)], check=True)
    return path


def hidden_units(path):
    return subprocess.run([PYTHON, "-c", HIDDEN_UNITS, path], check=True, capture_output=True,
                          text=True).stdout.strip()


def on_fresh_copy(path, words):
    """A run of ours: the command `words(table name)` in a new folder holding a
    copy of the table, so each compile starts a new experiment and each
    measurement writes its own state beside its table. Returns a maker of
    (command, folder)."""
    def make():
        folder = tempfile.mkdtemp(prefix="orv-run-")
        shutil.copyfile(path, os.path.join(folder, os.path.basename(path)))
        return words(os.path.basename(path)), folder
    return make


def rows(folder, bins):
    """(name, goal text, ours command, [(peer name, peer command)])."""
    tool = os.path.join(bins, "orvellan-tool")
    driver = os.path.join(bins, "orvellan")

    def compile_(path, *options):
        """orvellan on a fresh copy of the table; a predictor goes beside it."""
        return on_fresh_copy(path, lambda name: [driver, name, *options, "-o", "out.py"])
    t100 = table(folder, "sum", 100)
    t20k, t200k, t1m = (table(folder, "sum", n) for n in (20_000, 200_000, 1_000_000))
    small = table(folder, "small", 120)
    meter = lambda t: on_fresh_copy(  # noqa: E731
        t, lambda name: [tool, "capacity", "-inputfile", name, "-json"])
    return [
        ("compile_120x4", "ours <= 1.0x the peer's time", compile_(small),
         [("python+xgboost read/fit/score", [PYTHON, "-c", XGBOOST_PEER, small, "1.0"])]),
        ("start_cleanonly_100", "<= 0.05 s, <= 40 MB", compile_(t100, "-cleanonly"), []),
        ("cleanonly_1Mx20", "peer (reference cleaner) not in this script",
         compile_(t1m, "-cleanonly"), []),
        ("meter_20000x20", ">= 10x faster than the peer", meter(t20k),
         [("sklearn 2 forests + network", lambda: [PYTHON, "-c", METER_PEER, t20k,
                                                   hidden_units(t20k), "1", "1"])]),
        ("meter_200000x20", ">= 10x faster than the peer, <= 300 MB", meter(t200k),
         [("sklearn 2 forests + network", lambda: [PYTHON, "-c", METER_PEER, t200k,
                                                   hidden_units(t200k), "1", "1"]),
          ("sklearn 2 forests n_jobs=8", [PYTHON, "-c", METER_PEER, t200k, "1", "8", "0"])]),
        ("compile_1Mx20", "<= 1.5x the peer's time, <= 1.5 GB", compile_(t1m),
         [("xgboost defaults on 800,000 rows", [PYTHON, "-c", XGBOOST_PEER, t1m, "0.8"])]),
    ]


def outputs_verdict(runs, versions):
    """"identical" when every run of both builds left what the older build's
    first run left (normalised), else the first difference."""
    reference = output_identity.normalise_all(runs["before"][0][2], versions["before"])
    for label in ("before", "ours"):
        for number, (_, _, outputs) in enumerate(runs[label], 1):
            difference = output_identity.first_difference(
                reference, output_identity.normalise_all(outputs, versions[label]),
                "before run 1", f"{label} run {number}")
            if difference:
                return "differ:\n" + difference
    return "identical"


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default="build/bin", help="folder of orvellan and orvellan-tool")
    parser.add_argument("--before", help="folder of an older build's executables to run as well")
    parser.add_argument("--rows", help="comma-separated row names (default: all)")
    parser.add_argument("--tables", help="folder for the generated tables (kept between runs)")
    parser.add_argument("--no-peers", action="store_true", help="run orvellan only")
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs of each command, alternating; medians are printed")
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds of pause before each command (default 3)")
    args = parser.parse_args()
    folder = args.tables or tempfile.mkdtemp(prefix="orv-peers-")
    os.makedirs(folder, exist_ok=True)
    wanted = set(args.rows.split(",")) if args.rows else None
    print(f"load average before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"{'row':<20} {'who':<36} {'wall s':>8} {'peak MB':>8} {'peer/ours':>9}")
    builds = [("ours", os.path.abspath(args.bin))]
    if args.before:
        builds.append(("before", os.path.abspath(args.before)))
    versions = {label: output_identity.build_version(os.path.join(bins, "orvellan"))
                for label, bins in builds if os.path.exists(os.path.join(bins, "orvellan"))}
    for index, (name, goal, _, peers) in enumerate(rows(folder, builds[0][1])):
        if wanted and name not in wanted:
            continue
        commands = []
        for label, bins in builds:
            if not os.path.exists(os.path.join(bins, "orvellan-tool")):
                print(f"{name:<20} {label:<36} {'(not built)':>8}")
                continue
            commands.append((label, rows(folder, bins)[index][2]))
        commands += [] if args.no_peers else peers
        runs = {label: [] for label, _ in commands}
        for _ in range(args.repeat):
            for label, command in commands:
                made = command() if callable(command) else command
                time.sleep(args.settle)
                runs[label].append(measure(*made) if isinstance(made, tuple) else measure(made))
        results = {label: (statistics.median(w for w, _, _ in taken),
                           statistics.median(p for _, p, _ in taken))
                   for label, taken in runs.items()}
        for label, _ in commands:
            wall, peak = results[label]
            ratio = ""
            if label not in ("ours", "before") and "ours" in results:
                ratio = f"{wall / results['ours'][0]:9.2f}"
            print(f"{name:<20} {label:<36} {wall:8.2f} {peak:8.0f} {ratio}")
        if "before" in results and "ours" in results:
            print(f"{name:<20} {'before/ours':<36} {results['before'][0] / results['ours'][0]:8.2f}"
                  f" {results['before'][1] / results['ours'][1]:8.2f}")
            print(f"{name:<20} {'outputs':<36} {outputs_verdict(runs, versions)}")
        print(f"{name:<20} goal: {goal}")
    print(f"load average after: {os.getloadavg()[0]:.1f}; peak MB include up to "
          f"{resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB of this launcher")


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)  # each row shows as it ends
    main()

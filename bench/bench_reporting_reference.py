"""The full text report's speed against python3-jinja2, measured in one run.

Usage: /usr/bin/python3 bench/bench_reporting_reference.py build/bench/bench_reporting

Runs the benchmark with BENCH_REPORTING_DUMP set (so it writes the report's
templates, its context and its own rendering), times the reference engine on
the same template and context, checks that both render the same bytes and
prints the fastest rendering of each and their ratio (C++ / reference).
Exit status 1 when the renderings differ.
"""
import datetime
import json
import os
import subprocess
import sys
import tempfile
import time

import jinja2


def fastest_cpp_ms(binary, directory, env):
    out = subprocess.run(
        [binary, "--benchmark_repetitions=5", "--benchmark_format=json"],
        env=dict(env, BENCH_REPORTING_DUMP=directory), check=True, capture_output=True, text=True)
    runs = [b for b in json.loads(out.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
    assert all(b["time_unit"] == "ms" for b in runs)
    return min(b["real_time"] for b in runs)


def fastest_reference_ms(directory):
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(directory))
    with open(f"{directory}/context.json", encoding="utf-8") as f:
        context = json.load(f)
    template = env.get_template("full_report.txt.jinja")
    out = template.render(datetime=datetime.datetime, **context)
    with open(f"{directory}/full_report.rendered.txt", encoding="utf-8", newline="") as f:
        same = f.read() == out
    times = []
    for _ in range(30):
        start = time.perf_counter()
        template.render(datetime=datetime.datetime, **context)
        times.append(time.perf_counter() - start)
    return min(times) * 1000, same, out.count("\n")


def main():
    env = dict(os.environ, TZ="UTC")
    os.environ["TZ"] = "UTC"
    time.tzset()
    with tempfile.TemporaryDirectory() as directory:
        cpp = fastest_cpp_ms(sys.argv[1], directory, env)
        reference, same, lines = fastest_reference_ms(directory)
    print(f"full report ({lines} lines): C++ {cpp:.3f} ms, python3-jinja2 {reference:.3f} ms "
          f"(fastest of each), ratio {cpp / reference:.3f}, same output: {same}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())

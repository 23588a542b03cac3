"""Times the reference engine on the benchmark report of bench/bench_html_report.cpp.

    TZ=UTC /usr/bin/python3 tests/reporting/bench_html_report_reference.py DIR
    TZ=UTC /usr/bin/python3 tests/reporting/bench_html_report_reference.py --bench BINARY...

The first form reads what a run of the benchmark with BENCH_REPORTING_DUMP=DIR
wrote there. It parses the HTML report template once, renders it over
DIR/report.json with Jinja2 and the filter mirror, prints the mean and the
fastest time per rendering and checks that the output equals the C++
rendering (the two rendering-time dates aside).

The second form runs each benchmark BINARY (e.g. an older build's and this
one's) with the dump set, then the reference on the same files, in one run,
and prints each binary's fastest rendering against the reference's as
ratios (C++ / reference) of wall time and of CPU time. On a shared, noisy
machine the fastest rendering is the steadier figure, and CPU time the one
least changed by other work. Exit status 1 when a rendering differs.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "reporting"))
import render_html_report  # noqa: E402

NOW = re.compile(r"\d\d/\d\d/\d{4} \d\d:\d\d")


def reference(directory, runs):
    """(mean wall, fastest wall, fastest CPU) seconds, output bytes, same output."""
    with open(f"{directory}/parameters.json") as f:
        parameters = json.load(f)
    with open(f"{directory}/report.json") as f:
        report = json.load(f)
    env = render_html_report.environment(os.path.join(HERE, "..", "..", "templates"), parameters)
    template = env.get_template("html_report.html.jinja")
    out = template.render(data=report)
    with open(f"{directory}/rendered.html", encoding="utf-8", newline="") as f:
        same = NOW.sub("NOW", f.read()) == NOW.sub("NOW", out)
    walls, cpus = [], []
    for _ in range(runs):
        wall, cpu = time.perf_counter(), time.process_time()
        template.render(data=report)
        cpus.append(time.process_time() - cpu)
        walls.append(time.perf_counter() - wall)
    return (sum(walls) / runs, min(walls), min(cpus)), len(out), same


def fastest_cpp(binary, directory):
    """Fastest (wall, CPU) milliseconds of one rendering."""
    out = subprocess.run(
        [binary, "--benchmark_repetitions=10", "--benchmark_format=json"],
        env=dict(os.environ, BENCH_REPORTING_DUMP=directory), check=True, capture_output=True,
        text=True)
    runs = [b for b in json.loads(out.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
    assert all(b["time_unit"] == "ms" for b in runs)
    return min(b["real_time"] for b in runs), min(b["cpu_time"] for b in runs)


def compare(binaries):
    print(f"load average before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    all_same = True
    with tempfile.TemporaryDirectory() as directory:
        for binary in binaries:
            wall, cpu = fastest_cpp(binary, directory)
            (_, ref_wall, ref_cpu), size, same = reference(directory, 30)
            all_same = all_same and same
            print(f"{binary}: C++ {wall:.2f} ms wall, {cpu:.2f} ms CPU; reference "
                  f"{ref_wall * 1000:.2f} ms wall, {ref_cpu * 1000:.2f} ms CPU (fastest of each, "
                  f"{size} bytes); ratio wall {wall / (ref_wall * 1000):.3f}, CPU "
                  f"{cpu / (ref_cpu * 1000):.3f}; same output: {same}")
    print(f"load average after: {os.getloadavg()[0]:.1f}")
    return 0 if all_same else 1


def main():
    os.environ["TZ"] = "UTC"
    time.tzset()
    if sys.argv[1] == "--bench":
        return compare(sys.argv[2:])
    runs = 20
    (mean, fastest, _), size, same = reference(sys.argv[1], runs)
    print(f"reference engine, html_report: {mean * 1000:.2f} ms per rendering "
          f"(fastest {fastest * 1000:.2f} ms, {size} bytes), same output as C++: {same}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())

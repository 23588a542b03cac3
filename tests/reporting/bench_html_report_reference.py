"""Times the reference engine on the benchmark report of bench/bench_html_report.cpp.

Run the benchmark once with BENCH_REPORTING_DUMP=DIR, then:
    TZ=UTC /usr/bin/python3 tests/reporting/bench_html_report_reference.py DIR
It parses the HTML report template once, renders it over DIR/report.json
with Jinja2 and the filter mirror, prints the mean and the fastest time per
rendering and checks that the output equals the C++ rendering (the two
rendering-time dates aside). On a shared, noisy machine the fastest
rendering is the steadier figure to compare.
"""
import json
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "reporting"))
import render_html_report  # noqa: E402

NOW = re.compile(r"\d\d/\d\d/\d{4} \d\d:\d\d")


def main():
    directory = sys.argv[1]
    with open(f"{directory}/parameters.json") as f:
        parameters = json.load(f)
    with open(f"{directory}/report.json") as f:
        report = json.load(f)
    env = render_html_report.environment(os.path.join(HERE, "..", "..", "templates"), parameters)
    template = env.get_template("html_report.html.jinja")
    out = template.render(data=report)
    with open(f"{directory}/rendered.html", encoding="utf-8", newline="") as f:
        same = NOW.sub("NOW", f.read()) == NOW.sub("NOW", out)
    runs = 20
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        template.render(data=report)
        times.append(time.perf_counter() - start)
    print(f"reference engine, html_report: {sum(times) / runs * 1000:.2f} ms per rendering "
          f"(fastest {min(times) * 1000:.2f} ms, {len(out)} bytes), same output as C++: {same}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())

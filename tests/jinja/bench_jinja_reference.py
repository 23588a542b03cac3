"""Times the reference engine on the benchmark report of bench/bench_jinja.cpp.

Run the benchmark once with BENCH_JINJA_DUMP=DIR, then:
    /usr/bin/python3 tests/jinja/bench_jinja_reference.py DIR
It parses the template once, renders it repeatedly, prints the mean time per
rendering and checks that the output equals the C++ engine's rendered.txt.
"""
import json
import sys
import time

import jinja2


def main():
    directory = sys.argv[1]
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(directory))
    env.filters["fmt"] = lambda value, spec: format(value, spec)
    with open(f"{directory}/context.json") as f:
        context = json.load(f)
    template = env.get_template("report.txt.jinja")
    out = template.render(**context)
    with open(f"{directory}/rendered.txt", encoding="utf-8", newline="") as f:
        same = f.read() == out
    runs = 20
    start = time.perf_counter()
    for _ in range(runs):
        template.render(**context)
    per_render = (time.perf_counter() - start) / runs
    print(f"reference engine: {per_render * 1000:.2f} ms per rendering "
          f"({out.count(chr(10))} lines), same output as C++: {same}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())

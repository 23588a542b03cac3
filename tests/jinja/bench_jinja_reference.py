"""Times the reference engine on the benchmark report of bench/bench_jinja.cpp.

Run the benchmark once with BENCH_JINJA_DUMP=DIR, then:
    /usr/bin/python3 tests/jinja/bench_jinja_reference.py DIR
It parses the template once, renders it repeatedly, prints the mean and the
fastest time per rendering of both templates (report, report_builtin) and
checks that each output equals the C++ engine's rendering. On a shared,
noisy machine the fastest rendering is the steadier figure to compare.
"""
import json
import sys
import time

import jinja2


def time_one(env, directory, stem, context):
    template = env.get_template(f"{stem}.txt.jinja")
    out = template.render(**context)
    with open(f"{directory}/{stem}.rendered.txt", encoding="utf-8", newline="") as f:
        same = f.read() == out
    runs = 40
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        template.render(**context)
        times.append(time.perf_counter() - start)
    per_render = sum(times) / runs
    print(f"reference engine, {stem}: {per_render * 1000:.2f} ms per rendering "
          f"(fastest {min(times) * 1000:.2f} ms, {out.count(chr(10))} lines), "
          f"same output as C++: {same}")
    return same


def main():
    directory = sys.argv[1]
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(directory))
    env.filters["fmt"] = lambda value, spec: format(value, spec)
    with open(f"{directory}/context.json") as f:
        context = json.load(f)
    same = [time_one(env, directory, stem, context) for stem in ("report", "report_builtin")]
    return 0 if all(same) else 1


if __name__ == "__main__":
    sys.exit(main())

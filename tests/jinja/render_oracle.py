"""Reference rendering for the differential template tests.

Usage: render_oracle.py TEMPLATE_DIR NAME < context.json

Same contract as jinja_render: the rendering on stdout, or exit 1 with
"Kind: message" (and "line N" for syntax errors) on stderr.
"""
import json
import sys

import jinja2


def autoescape(name):
    return name is not None and name.lower().endswith((".html", ".xml"))


def main():
    directory, name = sys.argv[1], sys.argv[2]
    text = sys.stdin.read()
    context = json.loads(text) if text else {}
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(directory), autoescape=autoescape)
    try:
        out = env.get_template(name).render(**context)
    except jinja2.TemplateSyntaxError as e:
        sys.stderr.write(f"{type(e).__name__}: {e.message}\nline {e.lineno}\n")
        return 1
    except Exception as e:  # every failure is reported by kind, as jinja_render does
        sys.stderr.write(f"{type(e).__name__}: {e}\n")
        return 1
    sys.stdout.buffer.write(out.encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Reference rendering for the differential template tests.

Usage: render_oracle.py TEMPLATE_DIR NAME [--datetime] [--batch] < context.json

Same contract as jinja_render: the rendering on stdout, or exit 1 with
"Kind: message" (and "line N" for syntax errors) on stderr. With --datetime
the context also holds Python's date-time class as `datetime`, as the
report renderer gives it to the report templates. With --batch the input is
a JSON list of contexts and the output a JSON list holding, for each, the
pair [true, rendering] or [false, "Kind: message\\n"]; the status is 0.
"""
import datetime
import json
import sys

import jinja2


def autoescape(name):
    return name is not None and name.lower().endswith((".html", ".xml"))


def render(template_of, name, context):
    """(True, text) or (False, the error as jinja_render reports it)."""
    try:
        return True, template_of(name).render(**context)
    except jinja2.TemplateSyntaxError as e:
        return False, f"{type(e).__name__}: {e.message}\nline {e.lineno}\n"
    except Exception as e:  # every failure is reported by kind, as jinja_render does
        return False, f"{type(e).__name__}: {e}\n"


def main():
    directory, name, options = sys.argv[1], sys.argv[2], sys.argv[3:]
    text = sys.stdin.read()
    parsed = json.loads(text) if text else {}
    contexts = parsed if "--batch" in options else [parsed]
    if "--datetime" in options:
        for context in contexts:
            context["datetime"] = datetime.datetime
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(directory), autoescape=autoescape)
    results = [render(env.get_template, name, context) for context in contexts]
    if "--batch" in options:
        sys.stdout.write(json.dumps(results))
        return 0
    ok, out = results[0]
    if not ok:
        sys.stderr.write(out)
        return 1
    sys.stdout.buffer.write(out.encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

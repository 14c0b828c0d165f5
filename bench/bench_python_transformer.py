"""JSON text to plain Python objects through an embedded transformer (a
quenvik.Transformer with the JSON grammar of examples/json.tolm) beside
json.loads, on the generated text of bench_python_json.py (about 10 MB).

    PYTHONPATH=build/pkg python3 bench/bench_python_transformer.py [--size BYTES] [--runs N] [--batch-size N]

Measured, best of N runs each: json.loads, and Tolm.parse with the
transformer (the whole road: lexing, parsing and every callback). The ratio
is json.loads's time over the transformer's: above 1 is faster than
json.loads. The transformer's result is checked against json.loads's.
"""
import json
import pathlib
import sys

from bench_options import command_line


def arguments():
    options = command_line(__doc__)
    options.add_argument("--size", type=int, default=10_000_000, help="bytes of JSON text (default 10 MB)")
    options.add_argument("--runs", type=int, default=5, help="runs of each measurement; the best counts")
    options.add_argument("--batch-size", type=int, default=None, help="the batch_size option (default 128)")
    return options.parse_args()


# Run as a script, the options are read before the package is imported:
# --help needs no build.
ARGS = arguments() if __name__ == "__main__" else None

from quenvik import Transformer, inline_children  # noqa: E402
from quenvik._native import Tolm  # noqa: E402

from bench_python_json import best_of, generate  # noqa: E402

GRAMMAR = (pathlib.Path(__file__).resolve().parent.parent / "examples" / "json.tolm").read_text()


class JsonValues(Transformer):
    """The values json.loads gives. Strings without escapes skip json.loads;
    arrays, pairs and objects are built by the types themselves."""

    __visit_tokens__ = False
    array = list
    pair = tuple
    object = dict

    @inline_children
    def string(self, token):
        text = str(token)
        return json.loads(text) if "\\" in text else text[1:-1]

    @inline_children
    def number(self, token):
        text = str(token)
        return float(text) if ("." in text or "e" in text or "E" in text) else int(text)

    def true(self, _):
        return True

    def false(self, _):
        return False

    def null(self, _):
        return None


def main():
    args = ARGS

    text = generate(args.size)
    print(f"text: {len(text.encode()) / 1e6:.1f} MB, {len(text):,} characters")
    batch = {} if args.batch_size is None else {"batch_size": args.batch_size}
    parser = Tolm(GRAMMAR, start="value", transformer=JsonValues(), **batch)

    loads = best_of(args.runs, lambda: json.loads(text))[0]
    transformed, result = best_of(args.runs, lambda: parser.parse(text).root())
    # (Checked after the timings: json.loads's result is not alive during them.)
    if result != json.loads(text):
        sys.exit("the transformer's result differs from json.loads's")
    print(f"{'json.loads':<28}{loads * 1000:9.1f} ms")
    print(f"{'Tolm.parse + Transformer':<28}{transformed * 1000:9.1f} ms   {loads / transformed:5.2f}x json.loads")


if __name__ == "__main__":
    main()

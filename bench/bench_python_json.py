"""JSON from Python: Tolm.parse with the JSON grammar of examples/json.tolm
beside json.loads (and orjson.loads, when installed) on one generated text of
about 10 MB.

    PYTHONPATH=build/pkg python3 bench/bench_python_json.py [--size BYTES] [--runs N]

Measured, best of N runs each:
  - json.loads and orjson.loads: text to Python objects;
  - Tolm.parse: text to a ParseTree (the tree stays in the native arena),
    with the contextual and with the basic lexer;
  - Tolm.parse with on_error (a callback that counts and resumes) and the
    contextual lexer, the lexer of the row "Tolm.parse (contextual)", over
    the text and over the text with an error every 130 bytes or so (a stray
    character or a stray token, which the recovery skips: its tree is
    checked against the text's);
  - the walk: a ParseTree to the same Python objects as json.loads gives,
    read node by node through the descriptors (root, children_of).
Each ratio is json.loads's time over the other's: above 1 is faster than
json.loads. The walk's result is checked against json.loads's.
"""
import itertools
import json
import pathlib
import random
import re
import sys
import time

from bench_options import command_line

GRAMMAR = (pathlib.Path(__file__).resolve().parent.parent / "examples" / "json.tolm").read_text()


def generate(size, seed=20240611):
    """A JSON array of records of every JSON kind, nested a few levels."""
    rnd = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "caf\u00e9", "quote\"d", "tab\tbed", "line\\nbreak"]

    def value(depth):
        roll = rnd.random()
        if depth > 3 or roll < 0.55:
            return rnd.choice(
                [
                    rnd.randint(-(10**9), 10**9),
                    round(rnd.uniform(-1e6, 1e6), 4),
                    rnd.choice(words) + str(rnd.randint(0, 999)),
                    True,
                    False,
                    None,
                ]
            )
        if roll < 0.8:
            return [value(depth + 1) for _ in range(rnd.randint(0, 6))]
        return {f"key{i}": value(depth + 1) for i in range(rnd.randint(0, 6))}

    parts, total = [], 0
    while total < size:
        part = json.dumps(value(0), ensure_ascii=False)
        parts.append(part)
        total += len(part.encode()) + 2
    return "[" + ",\n".join(parts) + "]"


def with_errors(text, every=9):
    """The text with a stray character or a stray token after every
    `every`-th separator between values, the two in turn: each is an error
    that a recovery skipping it leaves without a trace in the tree."""
    separators = itertools.count()

    def stray(match):
        n = next(separators)
        if n % every:
            return match.group()
        return match.group() + ("$ " if n // every % 2 == 0 else ": ")

    return re.sub(r",[ \n]", stray, text)


def to_python(result):
    """The ParseTree of a JSON text as json.loads would give it, walked with
    an explicit stack through the node descriptors."""
    children_of = result.children_of

    def leaf_value(node):
        data = node[1]
        if data == "string":
            (token,) = children_of(node[2], 1)
            text = str(token)
            return json.loads(text) if "\\" in text else text[1:-1]
        if data == "number":
            (token,) = children_of(node[2], 1)
            text = str(token)
            return float(text) if ("." in text or "e" in text or "E" in text) else int(text)
        if data == "true":
            return True
        if data == "false":
            return False
        if data == "null":
            return None
        return leaf_value  # not a leaf: a marker

    root = result.root()
    value = leaf_value(root)
    if value is not leaf_value:
        return value
    stack = [[root[1], children_of(root[2], root[3]), 0, []]]
    while True:
        frame = stack[-1]
        children, index = frame[1], frame[2]
        if index < len(children):
            frame[2] = index + 1
            # Every child of an array, an object or a pair is a tree.
            child = children[index]
            value = leaf_value(child)
            if value is leaf_value:
                stack.append([child[1], children_of(child[2], child[3]), 0, []])
            else:
                frame[3].append(value)
            continue
        stack.pop()
        data, values = frame[0], frame[3]
        if data == "object":
            value = dict(values)
        elif data == "pair":
            value = (values[0], values[1])
        else:
            value = values
        if not stack:
            return value
        stack[-1][3].append(value)


def best_of(runs, work):
    """The best time of `runs` runs of `work()`, and the last run's result.

    Each run starts with nothing of the earlier ones alive: a result kept
    across the next run would be walked by the cyclic collector during it,
    which slows work that makes many Python objects (json.loads) far more
    than a parse whose tree stays native, and its release would be timed."""
    best, result = float("inf"), None
    for _ in range(runs):
        result = None
        started = time.perf_counter()
        result = work()
        best = min(best, time.perf_counter() - started)
    return best, result


def arguments(description):
    """--size and --runs, the options of the benchmarks over the generated text."""
    options = command_line(description)
    options.add_argument("--size", type=int, default=10_000_000, help="bytes of JSON text (default 10 MB)")
    options.add_argument("--runs", type=int, default=5, help="runs of each measurement; the best counts")
    return options.parse_args()


def recursive_walk(value):
    """Counts the values of a json.loads result, recursively."""
    count = 1
    if type(value) is list:
        for item in value:
            count += recursive_walk(item)
    elif type(value) is dict:
        for item in value.values():
            count += 1 + recursive_walk(item)
    return count


def main():
    args = arguments(__doc__)
    # The package once the options are read: --help needs no build.
    from quenvik._native import Tolm

    text = generate(args.size)
    print(f"text: {len(text.encode()) / 1e6:.1f} MB, {len(text):,} characters")

    # Every result is checked after the timings, with json.loads's made then:
    # nothing big is kept alive while a parser is timed.
    times = {}
    times["json.loads"] = best_of(args.runs, lambda: json.loads(text))[0]
    try:
        import orjson
    except ImportError:
        print("orjson: not installed (pip install orjson)")
    else:
        times["orjson.loads"] = best_of(args.runs, lambda: orjson.loads(text))[0]

    for lexer in ("contextual", "basic"):
        parser = Tolm(GRAMMAR, start="value", lexer=lexer)
        result = None  # the other lexer's tree is not kept across these runs
        times[f"Tolm.parse ({lexer})"], result = best_of(args.runs, lambda: parser.parse(text))
    times["walk to Python objects"], walked = best_of(args.runs, lambda: to_python(result))
    result = None
    if walked != json.loads(text):
        sys.exit("the walk does not give what json.loads gives")
    del walked
    times["Tolm.parse (basic) + walk"] = times["Tolm.parse (basic)"] + times["walk to Python objects"]

    parser = Tolm(GRAMMAR, start="value", lexer="contextual")
    errors = [0]

    def on_error(error):
        errors[0] += 1
        return True

    times["Tolm.parse, on_error"] = best_of(args.runs, lambda: parser.parse(text, on_error=on_error))[0]
    broken = with_errors(text)
    errors[0] = 0
    parser.parse(broken, on_error=on_error)
    found = errors[0]
    times[f"  with {found:,} errors"], recovered = best_of(
        args.runs, lambda: parser.parse(broken, on_error=on_error)
    )
    if to_python(recovered) != json.loads(text):
        sys.exit("the recovered parse does not give what json.loads gives for the text without the errors")

    reference = times["json.loads"]
    print(f"{'':28} {'seconds':>9} {'MB/s':>8} {'json.loads / this':>18}")
    megabytes = len(text.encode()) / 1e6
    for name, seconds in times.items():
        print(f"{name:28} {seconds:9.3f} {megabytes / seconds:8.1f} {reference / seconds:18.2f}")


if __name__ == "__main__":
    main()

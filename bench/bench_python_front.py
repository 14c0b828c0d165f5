"""The Python front on the JSON text of bench_python_json.py (about 10 MB):
what the lazy quenvik.Tree of Tolm.parse costs over the native ParseTree
when nothing is walked, and walks of the parse beside a recursive walk of
json.loads's result and the transformer embedded in the parse, in one run.

    PYTHONPATH=build/pkg python3 bench/bench_python_front.py [--size BYTES] [--runs N]

Measured in CPU time of this process (steadier than wall time on a busy
machine), best of N runs each; the parser options are those of
bench_python_transformer.py (the JSON grammar, start "value", no
placeholders):
  - quenvik._native.Tolm.parse (a ParseTree) and quenvik.Tolm.parse (a lazy
    Tree) of the same text, run in turns; their ratio is the front's cost
    when the tree is never walked (also per parse of a small text);
  - the walks, each timed without its parse: a recursive walk counting the
    values of json.loads's result; Tree.iter_subtrees over a fresh parse
    (native cursors), over a parse whose root was read (a Python walk that
    reads the children as it goes) and over the same tree built whole by
    parse_eager (a Python walk only); Transformer.transform of a fresh parse
    to the values json.loads gives;
  - the whole road to those values: json.loads, Tolm.parse followed by
    transform, and Tolm.parse with the transformer embedded.
"""
import json
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from bench_python_json import GRAMMAR, arguments, generate, recursive_walk  # noqa: E402
from bench_python_transformer import JsonValues  # noqa: E402

from quenvik import Tolm, _native  # noqa: E402

OPTIONS = {"start": "value", "maybe_placeholders": False}
SMALL = '{"name": "front", "sizes": [1, 2.5, -3], "ok": true, "none": null}'



def read(tree):
    """`tree` once its root's children were read: its walks run in Python,
    reading each node's children from the engine as they go."""
    assert tree.children
    return tree


def best_of(runs, work):
    """The best time of `work()` over `runs` runs, and its last result."""
    return walk_of(runs, lambda: None, lambda _: work())


def in_turns(runs, first, second):
    """The best times of two works run one after the other, `runs` times."""
    best = [float("inf"), float("inf")]
    for _ in range(runs):
        for index, work in enumerate((first, second)):
            started = time.process_time()
            work()
            best[index] = min(best[index], time.process_time() - started)
    return best


def walk_of(runs, make, walk):
    """The best time of `walk` over a fresh `make()` each run (not timed)."""
    best, result = float("inf"), None
    for _ in range(runs):
        value = make()
        started = time.process_time()
        result = walk(value)
        best = min(best, time.process_time() - started)
        del value
    return best, result


def main():
    args = arguments(__doc__.splitlines()[0])
    text = generate(args.size)
    megabytes = len(text.encode()) / 1e6
    print(f"text: {megabytes:.1f} MB")
    expected = json.loads(text)

    native = _native.Tolm(GRAMMAR, **OPTIONS)
    front = Tolm(GRAMMAR, **OPTIONS)
    native_parse, front_parse = in_turns(args.runs, lambda: native.parse(text), lambda: front.parse(text))
    print(f"{'ParseTree (native parse)':34} {native_parse * 1000:9.1f} ms")
    print(f"{'lazy Tree (front parse)':34} {front_parse * 1000:9.1f} ms   {front_parse / native_parse - 1:+.1%}")
    repeat = 20_000
    small_native, small_front = in_turns(
        args.runs,
        lambda: [native.parse(SMALL) for _ in range(repeat)],
        lambda: [front.parse(SMALL) for _ in range(repeat)],
    )
    print(
        f"{'small text, per parse':34} {small_native / repeat * 1e6:9.2f} us native, "
        f"{small_front / repeat * 1e6:.2f} us front   {small_front / small_native - 1:+.1%}"
    )

    rows = {}
    rows["json.loads result, recursive walk"], values = walk_of(args.runs, lambda: expected, recursive_walk)
    rows["Tree.iter_subtrees (fresh parse)"], nodes = walk_of(
        args.runs, lambda: front.parse(text), lambda tree: sum(1 for _ in tree.iter_subtrees())
    )
    rows["Tree.iter_subtrees (read parse)"], read_nodes = walk_of(
        args.runs, lambda: read(front.parse(text)), lambda tree: sum(1 for _ in tree.iter_subtrees())
    )
    rows["Tree.iter_subtrees (parse_eager)"], eager_nodes = walk_of(
        args.runs, lambda: front.parse_eager(text), lambda tree: sum(1 for _ in tree.iter_subtrees())
    )
    rows["Transformer.transform (fresh parse)"], transformed = walk_of(
        args.runs, lambda: front.parse(text), lambda tree: JsonValues().transform(tree)
    )
    if transformed != expected or not nodes == read_nodes == eager_nodes:
        sys.exit("the walks disagree with json.loads or with each other")
    print(f"\nwalks ({values:,} values in json.loads's result, {nodes:,} trees in the parse)")
    reference = rows["json.loads result, recursive walk"]
    for name, seconds in rows.items():
        print(f"{name:40} {seconds * 1000:9.1f} ms   {seconds / reference:6.2f}x the recursive walk")

    embedded_parser = Tolm(GRAMMAR, transformer=JsonValues(), **OPTIONS)
    roads = {}
    roads["json.loads"], _ = best_of(args.runs, lambda: json.loads(text))
    roads["Tolm.parse, then transform"], after = best_of(args.runs, lambda: JsonValues().transform(front.parse(text)))
    roads["Tolm.parse, transformer embedded"], embedded = best_of(args.runs, lambda: embedded_parser.parse(text))
    if after != expected or embedded != expected:
        sys.exit("a transformer's result differs from json.loads's")
    print("\ntext to the values json.loads gives")
    for name, seconds in roads.items():
        print(f"{name:40} {seconds * 1000:9.1f} ms {megabytes / seconds:8.1f} MB/s")


if __name__ == "__main__":
    main()

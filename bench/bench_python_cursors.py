"""Tree cursors from Python: a full walk of the JSON benchmark's ParseTree
with each native cursor, beside a plain recursive walk over json.loads's
result for the same text.

    PYTHONPATH=build/pkg python3 bench/bench_python_cursors.py [--size BYTES] [--runs N]

Measured, best of N runs each:
  - the recursive walk: every list, dict and scalar of json.loads's result
    visited once by a Python function that calls itself;
  - each cursor (topdown, postorder, subtrees, leaves) pulled to its end
    with next(), one crossing per hit, from the root of the ParseTree that
    Tolm.parse gives for the text (the tree of bench_python_json.py).
Each ratio is the recursive walk's time over the cursor's: above 1 is faster
than the recursive walk. The cursors visit more nodes than json.loads's
result has objects (every rule of the grammar is a node), so the hit counts
are printed too.
"""
import json
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from bench_python_json import GRAMMAR, arguments, best_of, generate, recursive_walk  # noqa: E402


def drain(cursor):
    count = 0
    step = cursor.next
    while step() is not None:
        count += 1
    return count


def main():
    args = arguments(__doc__)
    # The package once the options are read: --help needs no build.
    from quenvik._native import CURSOR_ROOT as ROOT, Tolm

    text = generate(args.size)
    print(f"text: {len(text.encode()) / 1e6:.1f} MB")

    # Each walk is timed with only its own input alive: json.loads's result
    # is dropped before the cursors run, and the tree is made after.
    loaded = json.loads(text)
    rows = {}
    rows["recursive walk of json.loads"] = best_of(args.runs, lambda: recursive_walk(loaded))
    loaded = None
    tree = Tolm(GRAMMAR, start="value", lexer="basic").parse(text)
    rows["CursorTopdown"] = best_of(args.runs, lambda: drain(tree.cursor_topdown(ROOT)))
    rows["CursorPostorder"] = best_of(args.runs, lambda: drain(tree.cursor_postorder(ROOT)))
    rows["CursorSubtrees"] = best_of(args.runs, lambda: drain(tree.cursor_subtrees(ROOT)))
    rows["CursorLeaves"] = best_of(args.runs, lambda: drain(tree.cursor_leaves(ROOT)))

    reference = rows["recursive walk of json.loads"][0]
    print(f"{'':30} {'seconds':>9} {'visits':>11} {'ns/visit':>9} {'walk / this':>12}")
    for name, (seconds, visits) in rows.items():
        print(f"{name:30} {seconds:9.3f} {visits:11,} {seconds / visits * 1e9:9.1f} {reference / seconds:12.2f}")


if __name__ == "__main__":
    main()

"""Python source from Python: Tolm.parse with the built-in python grammar
(examples/python.tolm, LALR with the contextual lexer) and the engine's own
indenter, beside ast.parse, tree-sitter with its Python grammar, and parso,
over the .py files of this machine's CPython standard library.

    PYTHONPATH=build/pkg python3 bench/bench_python_parse.py [--runs N] [--limit FILES]

Every parser reads the same files: those that compile() accepts and that
the python grammar parses (the count of the others is printed). Each time is
the best of N passes over all of them, text to tree:
  - Tolm.parse: str to a ParseTree (the tree stays in the native arena);
  - ast.parse: str to an AST of Python objects;
  - tree-sitter: UTF-8 bytes (encoded before timing) to its native tree;
  - parso: str to its tree of Python objects.
A peer that is not installed (pip install tree-sitter tree-sitter-python
parso) is reported as missing. The ratio is the peer's time over Tolm's:
above 1 means Tolm.parse is faster.
"""
import ast
import gc
import pathlib
import sys
import time
import warnings

from bench_options import command_line

from python_stdlib import stdlib_texts

GRAMMAR = (pathlib.Path(__file__).resolve().parent.parent / "examples" / "python.tolm").read_text()


def peers():
    """(name, prepare, parse) of each installed peer: prepare turns the texts
    into the parser's input outside the timing."""
    found = [("ast.parse", lambda texts: texts, ast.parse)]
    try:
        import tree_sitter
        import tree_sitter_python

        parser = tree_sitter.Parser(tree_sitter.Language(tree_sitter_python.language()))
        found.append(("tree-sitter", lambda texts: [t.encode("utf-8") for t in texts], parser.parse))
    except ImportError:
        found.append(("tree-sitter", None, None))
    try:
        import parso

        found.append(("parso", lambda texts: texts, parso.parse))
    except ImportError:
        found.append(("parso", None, None))
    return found


def best_time(parse, inputs, runs):
    best = float("inf")
    for _ in range(runs):
        gc.collect()
        start = time.perf_counter()
        for item in inputs:
            parse(item)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    options = command_line(__doc__)
    options.add_argument("--runs", type=int, default=3)
    options.add_argument("--limit", type=int, default=0, help="read at most this many files (0: all)")
    args = options.parse_args()
    # The package once the options are read: --help needs no build.
    from quenvik._native import Tolm
    from quenvik.postlex import PythonIndenter

    warnings.simplefilter("ignore")

    start = time.perf_counter()
    tolm = Tolm(GRAMMAR, start="file_input", postlex=PythonIndenter())
    build = time.perf_counter() - start
    texts = []
    refused = 0
    for text in stdlib_texts(args.limit):
        try:
            tolm.parse(text)
        except Exception:  # noqa: BLE001 - counted and left out
            refused += 1
            continue
        texts.append(text)
    size = sum(len(t.encode("utf-8")) for t in texts)
    print(f"python {sys.version.split()[0]}; {len(texts)} files, {size / 1e6:.1f} MB "
          f"({refused} left out: the python grammar refused them); parser built in {build:.2f} s; best of {args.runs}")

    tolm_seconds = best_time(tolm.parse, texts, args.runs)
    print(f"{'Tolm.parse':<12} {tolm_seconds:8.3f} s {size / 1e6 / tolm_seconds:8.1f} MB/s")
    for name, prepare, parse in peers():
        if parse is None:
            print(f"{name:<12} not installed")
            continue
        seconds = best_time(parse, prepare(texts), args.runs)
        print(f"{name:<12} {seconds:8.3f} s {size / 1e6 / seconds:8.1f} MB/s   Tolm.parse is {seconds / tolm_seconds:5.2f}x")


if __name__ == "__main__":
    main()

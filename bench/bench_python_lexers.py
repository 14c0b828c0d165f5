"""The contextual lexer beside the basic lexer in the same parse, from
Python: Tolm.parse with examples/json.tolm over one generated JSON text of
about 10 MB (bench_python_json's), and with examples/python.tolm and the
engine's indenter over the standard library's .py files.

    PYTHONPATH=build/pkg python3 bench/bench_python_lexers.py [--runs N] [--size BYTES]

The two lexers parse the same text in turns, N rounds; each time is its
best round, so that a busy machine slows both alike. The ratio is the
contextual lexer's speed over the basic lexer's (basic time / contextual
time): 1 means as fast.
"""
import pathlib
import time
import warnings

from bench_options import command_line

from bench_python_json import generate
from python_stdlib import stdlib_texts

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def interleaved(parsers, inputs, runs):
    """Each parser's best time over `runs` rounds, the parsers taking turns."""
    best = {name: float("inf") for name in parsers}
    for _ in range(runs):
        for name, parse in parsers.items():
            start = time.perf_counter()
            for item in inputs:
                parse(item)
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def report(title, megabytes, best):
    print(title)
    for name, seconds in best.items():
        print(f"   {name:<11} {seconds:8.3f} s {megabytes / seconds:8.1f} MB/s")
    print(f"   contextual / basic speed = {best['basic'] / best['contextual']:.3f}")


def main():
    options = command_line(__doc__)
    options.add_argument("--runs", type=int, default=7, help="rounds; each lexer's best round counts")
    options.add_argument("--size", type=int, default=10_000_000, help="bytes of JSON text (default 10 MB)")
    args = options.parse_args()
    # The package once the options are read: --help needs no build.
    from quenvik import Tolm
    from quenvik.postlex import PythonIndenter

    warnings.simplefilter("ignore")

    grammar = (EXAMPLES / "json.tolm").read_text()
    text = generate(args.size)
    parsers = {lexer: Tolm(grammar, start="value", lexer=lexer).parse for lexer in ("contextual", "basic")}
    report(f"JSON, {len(text.encode()) / 1e6:.1f} MB (examples/json.tolm)", len(text.encode()) / 1e6,
           interleaved(parsers, [text], args.runs))

    grammar = (EXAMPLES / "python.tolm").read_text()
    parsers = {
        lexer: Tolm(grammar, start="file_input", lexer=lexer, postlex=PythonIndenter()).parse
        for lexer in ("contextual", "basic")
    }
    texts = []
    for source in stdlib_texts():
        try:
            for parse in parsers.values():
                parse(source)
        except Exception:  # noqa: BLE001 - a file one of the lexers refuses is left out
            continue
        texts.append(source)
    size = sum(len(t.encode()) for t in texts) / 1e6
    report(f"\nPython standard library, {len(texts)} files, {size:.1f} MB (examples/python.tolm)", size,
           interleaved(parsers, texts, max(1, args.runs // 2)))


if __name__ == "__main__":
    main()

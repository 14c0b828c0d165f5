"""The cost of one call on the roads that run many short native entries,
each of which takes a nesting level and checks the stack's room: steps of an
interactive parser and the load of a small saved grammar. Two builds of the
package side by side, interleaved, or one alone.

    python3 bench/bench_python_steps.py [--rounds N] [--cpu C] PKG [PKG ...]

Each PKG is a directory that holds the package (build/pkg). Every round runs
one child process per package in turn (pinned with taskset to one core when
--cpu is given). A child times the steps in segments of 2,000 tokens and
sums each segment's best over seven runs (a load: its best of 40 loads, over
seven runs), so that a run that another process's turn cut into loses to a
clean one; the table shows each row's best over the rounds, with the ratio
of each package to the first. Rows, on the JSON grammar of examples/json.tolm (lexer="basic", start
"value") and a generated JSON text of some 92,000 tokens:
  - feed_token: the native InteractiveParser.feed_token of every token of
    the text (made by Tolm.lex), then feed_eof;
  - iter_parse: quenvik's InteractiveParser.iter_parse over the text, each
    token handed out and committed, then feed_eof;
  - from_json_str: Tolm.from_json_str of the grammar's saved form.
"""
import argparse
import ast
import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent

CHILD = r"""
import itertools, json, pathlib, random, sys, time
import quenvik
from quenvik import _native

GRAMMAR = pathlib.Path(sys.argv[1]).read_text()
KW = dict(parser="lalr", lexer="basic", start="value")


def generate(count, seed=20240611):
    rnd = random.Random(seed)
    items = []
    for i in range(count):
        items.append({"id": i, "name": "n%d" % rnd.randint(0, 999), "ok": rnd.random() < 0.5,
                      "tags": [rnd.randint(0, 9) for _ in range(rnd.randint(0, 4))], "v": None})
    return json.dumps(items)


TEXT = generate(3530)
native = _native.Tolm(GRAMMAR, **KW)
front = quenvik.Tolm(GRAMMAR, **KW)
TOKENS = native.lex(TEXT)
SAVED = native.to_json()


SEGMENT = 2000  # tokens timed together
REPEATS = 7


# The sum over segments of SEGMENT steps of each segment's best time over
# REPEATS runs: a segment that another process's turn on the core cut into
# loses to a clean run of it, on a loaded machine too.
def segmented(steps_of_run):
    best = {}
    for _ in range(REPEATS):
        for index, seconds in enumerate(steps_of_run()):
            best[index] = min(seconds, best.get(index, seconds))
    return sum(best.values())


def feed_tokens():
    parser = native.parse_interactive(None)
    feed = parser.feed_token
    times = []
    for at in range(0, len(TOKENS), SEGMENT):
        segment = TOKENS[at:at + SEGMENT]
        start = time.perf_counter()
        for token in segment:
            feed(token)
        times.append(time.perf_counter() - start)
    parser.feed_eof()
    return times


def iter_parse():
    parser = front.parse_interactive(TEXT)
    steps = parser.iter_parse()
    times = []
    while True:
        start = time.perf_counter()
        count = sum(1 for _ in itertools.islice(steps, SEGMENT))
        times.append(time.perf_counter() - start)
        if count < SEGMENT:
            break
    parser.feed_eof()
    return times


def loads():
    times = []
    for _ in range(40):
        start = time.perf_counter()
        _native.Tolm.from_json_str(SAVED, **KW)
        times.append(time.perf_counter() - start)
    return [min(times)]


print(repr({"tokens": len(TOKENS), "feed_token": segmented(feed_tokens), "iter_parse": segmented(iter_parse),
            "from_json_str": segmented(loads)}))
"""


def main():
    arguments = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    arguments.add_argument("packages", nargs="+")
    arguments.add_argument("--rounds", type=int, default=6)
    arguments.add_argument("--cpu", type=int, default=None)
    options = arguments.parse_args()
    grammar = HERE.parent / "examples" / "json.tolm"
    best = [{} for _ in options.packages]
    tokens = None
    for _ in range(options.rounds):
        for index, package in enumerate(options.packages):
            command = [sys.executable, "-c", CHILD, str(grammar)]
            if options.cpu is not None:
                command = ["taskset", "-c", str(options.cpu)] + command
            environment = dict(os.environ, PYTHONPATH=str(pathlib.Path(package).resolve()))
            figures = ast.literal_eval(
                subprocess.run(command, env=environment, cwd=HERE, check=True, capture_output=True, text=True).stdout)
            tokens = figures.pop("tokens")
            for row, seconds in figures.items():
                best[index][row] = min(seconds, best[index].get(row, seconds))
    print(f"{tokens} tokens; best of {options.rounds} rounds")
    print(f"{'row':<16}" + "".join(f"{pathlib.Path(p).resolve().parent.parent.name:>22}" for p in options.packages))
    for row in best[0]:
        line = f"{row:<16}"
        for index in range(len(options.packages)):
            seconds = best[index][row]
            ratio = seconds / best[0][row]
            line += f"{seconds * 1e3:>13.3f} ms {ratio:>5.3f}x"
        print(line)


if __name__ == "__main__":
    main()

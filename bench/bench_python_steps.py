"""The cost of one call on the roads that run many short native entries,
each of which takes a nesting level and checks the stack's room: the steps
of an interactive parser and the load of a small saved grammar. Builds of
the package side by side, interleaved.

    python3 bench/bench_python_steps.py [--rounds N] [--cpu C] [--instructions] PKG [PKG ...]

Each PKG is a directory that holds the package (build/pkg); name one twice
to see how far two runs of the same build differ. Every round runs one
child process per package in turn (pinned with taskset to one core when
--cpu is given). A child times the steps in segments of 2,000 tokens, in
CPU time of its thread, and sums each segment's best over seven runs (a
load: its best of 40 loads, over seven runs), so that a segment that
another process's turn on the core cut into loses to a clean one; the table
shows each row's best over the rounds, with each package's ratio to the
first. With --instructions, each row is instead counted under valgrind's
cachegrind: the instructions of one step (or load), as the difference of
two runs of different lengths over their difference, which a loaded
machine does not change.

Rows, on the JSON grammar of examples/json.tolm (lexer="basic", start
"value") and a generated JSON text of some 92,000 tokens:
  - feed_token: the native InteractiveParser.feed_token of every token of
    the text (made by Tolm.lex);
  - iter_parse: quenvik's InteractiveParser.iter_parse over the text, each
    token handed out and committed;
  - from_json_str: Tolm.from_json_str of the grammar's saved form.
"""
import ast
import os
import pathlib
import re
import shutil
import subprocess
import sys

from bench_options import command_line

HERE = pathlib.Path(__file__).resolve().parent
GRAMMAR = HERE.parent / "examples" / "json.tolm"

# argv: the grammar's path, then "time", or a row and a count of its units
# to run once (for the instruction counts).
CHILD = r"""
import itertools, json, pathlib, random, sys, time
import quenvik
from quenvik import _native

GRAMMAR = pathlib.Path(sys.argv[1]).read_text()
KW = dict(parser="lalr", lexer="basic", start="value")
SEGMENT = 2000  # tokens timed together
REPEATS = 7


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


def feed_tokens(count=len(TOKENS), segment=SEGMENT):
    parser = native.parse_interactive(None)
    feed = parser.feed_token
    times = []
    for at in range(0, count, segment):
        part = TOKENS[at:min(at + segment, count)]
        start = time.thread_time()
        for token in part:
            feed(token)
        times.append(time.thread_time() - start)
    return times


def iter_parse(count=len(TOKENS), segment=SEGMENT):
    parser = front.parse_interactive(TEXT)
    steps = parser.iter_parse()
    times = []
    for at in range(0, count, segment):
        start = time.thread_time()
        for _ in itertools.islice(steps, min(segment, count - at)):
            pass
        times.append(time.thread_time() - start)
    return times


def loads(count=40, segment=None):
    times = []
    for _ in range(count):
        start = time.thread_time()
        _native.Tolm.from_json_str(SAVED, **KW)
        times.append(time.thread_time() - start)
    return [min(times)]


ROWS = {"feed_token": feed_tokens, "iter_parse": iter_parse, "from_json_str": loads}


# The sum over segments of each segment's best time over REPEATS runs.
def segmented(run):
    best = {}
    for _ in range(REPEATS):
        for index, seconds in enumerate(run()):
            best[index] = min(seconds, best.get(index, seconds))
    return sum(best.values())


if sys.argv[2] == "time":
    print(repr({"tokens": len(TOKENS), **{row: segmented(run) for row, run in ROWS.items()}}))
else:
    ROWS[sys.argv[2]](int(sys.argv[3]))
"""

# Units of each row for the two runs whose difference is counted.
COUNTED = {"feed_token": (2000, 12000), "iter_parse": (2000, 12000), "from_json_str": (5, 25)}


def run_child(package, arguments, cpu, wrapper=()):
    command = [*wrapper, sys.executable, "-c", CHILD, str(GRAMMAR), *arguments]
    if cpu is not None:
        command = ["taskset", "-c", str(cpu), *command]
    # A fixed hash seed: the same dict work in every run, for the counts.
    environment = dict(os.environ, PYTHONPATH=str(pathlib.Path(package).resolve()), PYTHONHASHSEED="0")
    # From this folder: the repository's root holds the source package,
    # which would shadow the built one.
    return subprocess.run(command, env=environment, cwd=HERE, check=True, capture_output=True, text=True)


def instructions(package, row, count, cpu):
    wrapper = ("valgrind", "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=/dev/null")
    report = run_child(package, (row, str(count)), cpu, wrapper).stderr
    return int(re.search(r"I\s+refs:\s+([\d,]+)", report).group(1).replace(",", ""))


def main():
    arguments = command_line(__doc__)
    arguments.add_argument("packages", nargs="+")
    arguments.add_argument("--rounds", type=int, default=6)
    arguments.add_argument("--cpu", type=int, default=None)
    arguments.add_argument("--instructions", action="store_true")
    options = arguments.parse_args()
    names = [pathlib.Path(p).resolve().parent.parent.name for p in options.packages]
    header = f"{'row':<16}" + "".join(f"{name:>24}" for name in names)
    if options.instructions:
        if shutil.which("valgrind") is None:
            sys.exit("--instructions needs valgrind")
        print("instructions per step (per load); ratio to the first")
        print(header)
        for row, (short, long) in COUNTED.items():
            line = f"{row:<16}"
            first = None
            for package in options.packages:
                count = instructions(package, row, long, options.cpu) - instructions(package, row, short, options.cpu)
                each = count / (long - short)
                first = first or each
                line += f"{each:>16.0f} {each / first:>6.3f}x"
            print(line)
        return
    best = [{} for _ in options.packages]
    tokens = None
    for _ in range(options.rounds):
        for index, package in enumerate(options.packages):
            figures = ast.literal_eval(run_child(package, ("time",), options.cpu).stdout)
            tokens = figures.pop("tokens")
            for row, seconds in figures.items():
                best[index][row] = min(seconds, best[index].get(row, seconds))
    print(f"{tokens} tokens; best of {options.rounds} rounds; CPU time, ratio to the first")
    print(header)
    for row in best[0]:
        line = f"{row:<16}"
        for index in range(len(options.packages)):
            seconds = best[index][row]
            line += f"{seconds * 1e3:>14.3f} ms {seconds / best[0][row]:>5.3f}x"
        print(line)


if __name__ == "__main__":
    main()

"""What a fresh thread pays for its first call into quenvik: builds of the
package side by side, interleaved, beside json.loads on the same threads.

    python3 bench/bench_python_threads.py [--rounds N] [--threads N] [--cpu C] [LABEL=]PKG ...

Each PKG is a directory that holds the package (build/pkg), named in the
columns by LABEL when given, else by its full path; name one twice, under
two labels, to see how far two runs of the same build differ. Every round runs one
child process per package in turn (pinned with taskset to one core when
--cpu is given); the table shows the median over the rounds of each child's
figure, and each package's ratio to the first.

Rows, on the JSON grammar of examples/json.tolm (lexer="basic", start
"value") and a 40-byte JSON text:
  - first call: on each of --threads fresh threads, the time of its first
    parse less that of its second, in microseconds (the child's median over
    its threads); json.loads's first call less its second beside it;
  - thread for one parse: a thread started for one parse and joined, one
    after the other, in microseconds per thread; beside it a thread started
    for one json.loads of the same text, and one that does nothing;
  - maps, resident: the lines of /proc/self/maps and the resident memory
    (KiB) after 10,000 threads that each parse once, less the same after the
    first such thread.
"""
import ast
import os
import pathlib
import statistics
import subprocess
import sys

from bench_options import command_line, named_packages

HERE = pathlib.Path(__file__).resolve().parent
GRAMMAR = HERE.parent / "examples" / "json.tolm"

CHILD = """
import json, statistics, sys, threading, time
from quenvik import Tolm

TEXT = '{"a": [1, 2, 3], "b": "xyz", "c": null}'
parser = Tolm(open(sys.argv[1]).read(), start="value", lexer="basic")
THREADS = int(sys.argv[2])

def first_less_second(call):
    gaps = []

    def run():
        start = time.perf_counter()
        call(TEXT)
        middle = time.perf_counter()
        call(TEXT)
        gaps.append((middle - start) - (time.perf_counter() - middle))

    for _ in range(THREADS):
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    return statistics.median(gaps) * 1e6

def per_thread(target):
    start = time.perf_counter()
    for _ in range(THREADS):
        thread = threading.Thread(target=target)
        thread.start()
        thread.join()
    return (time.perf_counter() - start) / THREADS * 1e6

def memory():
    with open("/proc/self/maps") as maps:
        lines = sum(1 for _ in maps)
    with open("/proc/self/status") as status:
        resident = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    return lines, resident

def parse_once():
    parser.parse(TEXT)

def loads_once():
    json.loads(TEXT)

# Warm: what a process's first parse and first thread set up is not counted.
parse_once()
per_thread(parse_once)
figures = {
    "first call": first_less_second(parser.parse),
    "first call, json.loads": first_less_second(json.loads),
    "thread for one parse": per_thread(parse_once),
    "thread for one json.loads": per_thread(loads_once),
    "thread that does nothing": per_thread(lambda: None),
}
before = memory()
for _ in range(10_000):
    thread = threading.Thread(target=parse_once)
    thread.start()
    thread.join()
after = memory()
figures["maps lines after 10,000"] = after[0] - before[0]
figures["resident KiB after 10,000"] = after[1] - before[1]
print(repr(figures))
"""


def run_child(package, threads, cpu):
    command = [sys.executable, "-c", CHILD, str(GRAMMAR), str(threads)]
    if cpu is not None:
        command = ["taskset", "-c", str(cpu), *command]
    environment = dict(os.environ, PYTHONPATH=str(pathlib.Path(package).resolve()))
    # From this folder: the repository's root holds the source package,
    # which would shadow the built one.
    result = subprocess.run(command, env=environment, cwd=HERE, check=True, capture_output=True, text=True)
    return ast.literal_eval(result.stdout)


def main():
    arguments = command_line(__doc__)
    arguments.add_argument("packages", nargs="+", metavar="[LABEL=]PKG")
    arguments.add_argument("--rounds", type=int, default=5)
    arguments.add_argument("--threads", type=int, default=2000)
    arguments.add_argument("--cpu", type=int, default=None)
    options = arguments.parse_args()
    labelled = named_packages(options.packages)
    runs = [[] for _ in labelled]
    for _ in range(options.rounds):
        for index, (_, package) in enumerate(labelled):
            runs[index].append(run_child(package, options.threads, options.cpu))
    names = [label for label, _ in labelled]
    width = max(22, *(len(name) + 2 for name in names))
    print(f"{options.threads} threads a row; median of {options.rounds} rounds; ratio to the first")
    print(f"{'row':<28}" + "".join(f"{name:>{width}}" for name in names))
    for row in runs[0][0]:
        line = f"{row:<28}"
        first = None
        for index in range(len(labelled)):
            value = statistics.median(run[row] for run in runs[index])
            first = value if first is None else first
            ratio = f"{value / first:>5.2f}x" if first else "   - "
            line += f"{value:>{width - 7}.1f} {ratio}"
        print(line)


if __name__ == "__main__":
    main()

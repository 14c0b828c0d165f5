"""How long a parse waits when threads parse back to back at one parser with
an embedded transformer, beside the same threads with a parser each:

    python3 bench/bench_python_gate_wait.py [--rounds N] [--threads N,N] [--seconds S] [--size B]
                                            [--beside none,busy,lock] [LABEL=]PKG ...

Each PKG is a directory that holds the package (build/pkg), named in the
rows by LABEL when given, else by its path. Every round runs, for each
thread count, beside each kind of other thread (none; a busy one, which runs
a plain Python loop; a lock-holding one, which loops a `re` search that
holds the interpreter lock about 20 ms a call, its text sized to that at
the child's start), and for each package in turn, two child processes: in
one N threads parse B-byte JSON texts (800 by default) back to back for S
seconds with one parser whose embedded transformer makes the JSON values,
in the other with a parser each. A parse's wait is its wall time from the
end of its thread's previous parse (so a wait for the interpreter lock
between two parses counts, as a server's would). Rows: parses per second,
the 99th percentile and the longest wait, how many waits took over 100 ms,
and how long the lock-holding thread's calls held the lock on average.

Goal: with no other thread, the shared parser's longest wait at most 65 ms
in every run.
"""
import ast
import os
import pathlib
import subprocess
import sys

from bench_options import command_line, named_packages

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

LONGEST_GOAL_S = 0.065

CHILD = """
import re, sys, threading, time
sys.path.insert(0, {here!r})
from bench_python_json import generate
from bench_python_transformer import JsonValues
from quenvik import Tolm

THREADS, BESIDE, SHARED, SECONDS = int(sys.argv[1]), sys.argv[2], sys.argv[3] == "shared", float(sys.argv[4])
grammar = open({grammar!r}).read()
text = generate(int(sys.argv[5]))
parsers = [Tolm(grammar, start="value", lexer="basic", transformer=JsonValues())
           for _ in range(1 if SHARED else THREADS)]
parsers[0].parse(text)
stopping = False
waits = [[] for _ in range(THREADS)]

def work(parser, record):
    last = time.perf_counter()
    while not stopping:
        parser.parse(text)
        now = time.perf_counter()
        record.append(now - last)
        last = now

def busy():
    while not stopping:
        pass

# A search whose work grows as the cube of its text's length, all of it with
# the interpreter lock held: a length found for HOLD_S a call.
HOLD_S = 0.020
backtracking = re.compile("a*a*b")

def held_for(length):
    # In processor time: a wait for the lock before the call is not held.
    started = time.thread_time()
    backtracking.search("a" * length)
    return time.thread_time() - started

held = []

def lock_holding(length):
    while not stopping:
        held.append(held_for(length))

helpers = []
if BESIDE == "busy":
    helpers = [threading.Thread(target=busy)]
elif BESIDE == "lock":
    length = 100
    for _ in range(4):
        length = max(100, round(length * (HOLD_S / min(held_for(length) for _ in range(3))) ** (1 / 3)))
    helpers = [threading.Thread(target=lock_holding, args=(length,))]
workers = [threading.Thread(target=work, args=(parsers[index % len(parsers)], waits[index]))
           for index in range(THREADS)]
for thread in helpers + workers:
    thread.start()
started = time.perf_counter()
time.sleep(SECONDS)
stopping = True
for thread in helpers + workers:
    thread.join()
elapsed = time.perf_counter() - started
every = sorted(wait for record in waits for wait in record)
print(repr({{
    "rate": len(every) / elapsed,
    "p99": every[int(0.99 * (len(every) - 1))],
    "longest": every[-1],
    "over 100 ms": sum(1 for wait in every if wait > 0.1),
    "held": sum(held) / len(held) if held else 0.0,
}}))
"""


def run_child(package, threads, beside, mode, seconds, size):
    command = [sys.executable, "-c", CHILD.format(here=str(HERE), grammar=str(HERE.parent / "examples" / "json.tolm")),
               str(threads), beside, mode, str(seconds), str(size)]
    environment = dict(os.environ, PYTHONPATH=str(pathlib.Path(package).resolve()))
    # From this folder: the repository's root holds the source package,
    # which would shadow the built one.
    result = subprocess.run(command, env=environment, cwd=HERE, check=True, capture_output=True, text=True,
                            timeout=seconds + 120)
    return ast.literal_eval(result.stdout)


def main():
    arguments = command_line(__doc__)
    arguments.add_argument("packages", nargs="+", metavar="[LABEL=]PKG")
    arguments.add_argument("--rounds", type=int, default=3)
    arguments.add_argument("--threads", default="4,8")
    arguments.add_argument("--seconds", type=float, default=2.0)
    arguments.add_argument("--size", type=int, default=800, help="bytes of each JSON text")
    arguments.add_argument("--beside", default="none,busy,lock", help="the other threads to run beside: none, busy, lock")
    options = arguments.parse_args()
    packages = named_packages(options.packages)
    width = max(16, *(len(label) + 2 for label, _ in packages))
    missed = []
    besides = options.beside.split(",")
    if not set(besides) <= {"none", "busy", "lock"}:
        sys.exit("--beside takes none, busy and lock")
    print(f"{'package':<{width}}{'threads':>8}{'beside':>7}{'round':>6}{'parser':>8}{'parses/s':>10}{'p99 ms':>9}"
          f"{'longest ms':>12}{'> 100 ms':>10}{'held ms':>9}")
    for round_ in range(options.rounds):
        for threads in [int(count) for count in options.threads.split(",")]:
            for beside in besides:
                for label, package in packages:
                    for mode in ("shared", "each"):
                        figures = run_child(package, threads, beside, mode, options.seconds, options.size)
                        print(f"{label:<{width}}{threads:>8}{beside:>7}{round_ + 1:>6}{mode:>8}"
                              f"{figures['rate']:>10.0f}{figures['p99'] * 1e3:>9.1f}{figures['longest'] * 1e3:>12.1f}"
                              f"{figures['over 100 ms']:>10}{figures['held'] * 1e3:>9.1f}", flush=True)
                        if mode == "shared" and beside == "none" and figures["longest"] > LONGEST_GOAL_S:
                            missed.append(f"{label}, {threads} threads, round {round_ + 1}: longest wait "
                                          f"{figures['longest'] * 1e3:.1f} ms")
    print("goals missed:" if missed else "every goal met")
    for miss in missed:
        print("  " + miss)


if __name__ == "__main__":
    main()

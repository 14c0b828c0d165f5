"""How long a parse waits when threads parse back to back at one parser with
an embedded transformer, beside the same threads with a parser each:

    python3 bench/bench_python_gate_wait.py [--rounds N] [--threads N,N] [--seconds S] [LABEL=]PKG ...

Each PKG is a directory that holds the package (build/pkg), named in the
rows by LABEL when given, else by its path. Every round runs, for each
thread count, without and with a busy thread (one that runs a plain Python
loop), and for each package in turn, two child processes: in one N threads
parse 800-byte JSON texts back to back for S seconds with one parser whose
embedded transformer makes the JSON values, in the other with a parser
each. A parse's wait is its wall time from the end of its thread's previous
parse (so a wait for the interpreter lock between two parses counts, as a
server's would). Rows: parses per second, the 99th percentile and the
longest wait, and how many waits took over 100 ms.

Goal: with no busy thread, the shared parser's longest wait at most 65 ms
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
import sys, threading, time
sys.path.insert(0, {here!r})
from bench_python_json import generate
from bench_python_transformer import JsonValues
from quenvik import Tolm

THREADS, BUSY, SHARED, SECONDS = int(sys.argv[1]), sys.argv[2] == "busy", sys.argv[3] == "shared", float(sys.argv[4])
grammar = open({grammar!r}).read()
text = generate(800)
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

helpers = [threading.Thread(target=busy)] if BUSY else []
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
}}))
"""


def run_child(package, threads, busy, mode, seconds):
    command = [sys.executable, "-c", CHILD.format(here=str(HERE), grammar=str(HERE.parent / "examples" / "json.tolm")),
               str(threads), "busy" if busy else "alone", mode, str(seconds)]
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
    options = arguments.parse_args()
    packages = named_packages(options.packages)
    width = max(16, *(len(label) + 2 for label, _ in packages))
    missed = []
    print(f"{'package':<{width}}{'threads':>8}{'busy':>6}{'round':>6}{'parser':>8}{'parses/s':>10}{'p99 ms':>9}"
          f"{'longest ms':>12}{'> 100 ms':>10}")
    for round_ in range(options.rounds):
        for threads in [int(count) for count in options.threads.split(",")]:
            for busy in (False, True):
                for label, package in packages:
                    for mode in ("shared", "each"):
                        figures = run_child(package, threads, busy, mode, options.seconds)
                        print(f"{label:<{width}}{threads:>8}{'yes' if busy else 'no':>6}{round_ + 1:>6}{mode:>8}"
                              f"{figures['rate']:>10.0f}{figures['p99'] * 1e3:>9.1f}{figures['longest'] * 1e3:>12.1f}"
                              f"{figures['over 100 ms']:>10}", flush=True)
                        if mode == "shared" and not busy and figures["longest"] > LONGEST_GOAL_S:
                            missed.append(f"{label}, {threads} threads, round {round_ + 1}: longest wait "
                                          f"{figures['longest'] * 1e3:.1f} ms")
    print("goals missed:" if missed else "every goal met")
    for miss in missed:
        print("  " + miss)


if __name__ == "__main__":
    main()

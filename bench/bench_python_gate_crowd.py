"""A crowd of threads waiting at one parser with an embedded transformer,
beside the same crowd at a threading.Lock: how fast it drains once the
holder lets go, and what it costs while it waits.

    python3 bench/bench_python_gate_crowd.py [--rounds N] [--sizes N,N,...] [--deadline S] [LABEL=]PKG ...

Each PKG is a directory that holds the package (build/pkg), named in the
rows by LABEL when given, else by its full path. Every round runs,
for each crowd size and each package in turn, two child processes: in one, a
holder thread parses with a JSON parser whose embedded transformer's
callback waits on an Event, and N threads (on 256 KiB stacks) each call
parse on that parser with a text of their own; in the other the holder holds
a threading.Lock, and each of the N threads parses with the same kind of
parser inside the lock. Once every thread has started and the crowd has
settled, the child measures the process's CPU time for a second (the crowd
waits: cores used), then lets the holder go and times the drain (from the
release to the last thread's result) and the process's CPU time meanwhile
(per waiter). Every waiter's result is checked. A child whose crowd has not
drained --deadline seconds after the release reports so and is ended.

Goals: every drain within twice the time of the same crowd at a Lock in the
same round; a waiter's CPU time in the drain at most 1.5 times from the
smallest crowd to the largest; the largest crowd, while it waits, under a
tenth of a core; every result right.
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
import itertools, os, sys, threading, time
from quenvik import Tolm, Transformer

MODE, COUNT, DEADLINE = sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
holding = threading.Event()
release = threading.Event()

class Numbers(Transformer):
    def number(self, children):
        if threading.current_thread() is holder:
            holding.set()
            release.wait()
        return float(children[0])

parser = Tolm(open(sys.argv[1]).read(), start="value", transformer=Numbers())
lock = threading.Lock()
results = [None] * COUNT
finished = [0.0] * COUNT
arrived = []
finishing = itertools.count(1)
drained = threading.Event()

def hold():
    if MODE == "lock":
        with lock:
            holding.set()
            release.wait()
    else:
        parser.parse("[0]")

def wait_and_parse(index):
    arrived.append(index)
    if MODE == "lock":
        with lock:
            results[index] = parser.parse(f"[{index}]").children
    else:
        results[index] = parser.parse(f"[{index}]").children
    finished[index] = time.perf_counter()
    if next(finishing) == COUNT:
        drained.set()

holder = threading.Thread(target=hold)
holder.start()
holding.wait()
threading.stack_size(256 * 1024)
crowd = [threading.Thread(target=wait_and_parse, args=(index,)) for index in range(COUNT)]
for thread in crowd:
    thread.start()
while len(arrived) < COUNT:
    time.sleep(0.01)
time.sleep(0.5)
cpu = time.process_time()
wall = time.perf_counter()
time.sleep(1.0)
held_cores = (time.process_time() - cpu) / (time.perf_counter() - wall)
cpu = time.process_time()
released = time.perf_counter()
release.set()
if not drained.wait(DEADLINE):
    print(repr({"drained": False, "held cores": held_cores}), flush=True)
    os._exit(0)
drain_cpu = time.process_time() - cpu
holder.join()
right = sum(1 for index, children in enumerate(results) if children == [float(index)])
print(repr({
    "drained": True,
    "drain s": max(finished) - released,
    "held cores": held_cores,
    "cpu us per waiter": drain_cpu / COUNT * 1e6,
    "wrong": COUNT - right,
}), flush=True)
os._exit(0)
"""


def run_child(package, mode, count, deadline):
    command = [sys.executable, "-c", CHILD, str(GRAMMAR), mode, str(count), str(deadline)]
    environment = dict(os.environ, PYTHONPATH=str(pathlib.Path(package).resolve()))
    # From this folder: the repository's root holds the source package,
    # which would shadow the built one.
    try:
        result = subprocess.run(command, env=environment, cwd=HERE, check=True, capture_output=True, text=True,
                                timeout=deadline + 120)
    except subprocess.TimeoutExpired:
        return {"drained": False, "held cores": float("nan")}
    return ast.literal_eval(result.stdout)


def main():
    arguments = command_line(__doc__)
    arguments.add_argument("packages", nargs="+", metavar="[LABEL=]PKG")
    arguments.add_argument("--rounds", type=int, default=3)
    arguments.add_argument("--sizes", default="1000,2000,4000")
    arguments.add_argument("--deadline", type=float, default=60.0, help="seconds a drain may take")
    options = arguments.parse_args()
    sizes = [int(size) for size in options.sizes.split(",")]
    labelled = named_packages(options.packages)
    names = [label for label, _ in labelled]
    packages = [package for _, package in labelled]
    width = max(16, *(len(name) + 2 for name in names))
    missed = []
    per_waiter = {name: {} for name in names}
    print(f"{'package':<{width}}{'N':>6}{'round':>6}{'drain s':>10}{'at Lock s':>11}{'ratio':>7}"
          f"{'held cores':>12}{'at Lock':>9}{'cpu us/waiter':>15}{'at Lock':>9}{'wrong':>7}")
    for round_ in range(options.rounds):
        for count in sizes:
            for name, package in zip(names, packages, strict=True):
                gate = run_child(package, "gate", count, options.deadline)
                at_lock = run_child(package, "lock", count, options.deadline)
                line = f"{name:<{width}}{count:>6}{round_ + 1:>6}"
                if not gate["drained"]:
                    line += f"{'> ' + format(options.deadline, 'g'):>10}{at_lock['drain s']:>11.3f}{'':>7}"
                    line += f"{gate['held cores']:>12.3f}{at_lock['held cores']:>9.3f}  did not drain"
                    missed.append(f"{name} N={count}: did not drain in {options.deadline:g} s")
                    print(line, flush=True)
                    continue
                ratio = gate["drain s"] / at_lock["drain s"]
                per_waiter[name].setdefault(count, []).append(gate["cpu us per waiter"])
                line += (f"{gate['drain s']:>10.3f}{at_lock['drain s']:>11.3f}{ratio:>7.2f}"
                         f"{gate['held cores']:>12.3f}{at_lock['held cores']:>9.3f}"
                         f"{gate['cpu us per waiter']:>15.1f}{at_lock['cpu us per waiter']:>9.1f}{gate['wrong']:>7}")
                print(line, flush=True)
                if ratio > 2:
                    missed.append(f"{name} N={count}: drain {ratio:.2f}x the Lock's")
                if gate["wrong"]:
                    missed.append(f"{name} N={count}: {gate['wrong']} wrong results")
                if count == max(sizes) and gate["held cores"] >= 0.1:
                    missed.append(f"{name} N={count}: {gate['held cores']:.3f} cores while held")
    for name in names:
        figures = per_waiter[name]
        if min(sizes) in figures and max(sizes) in figures:
            growth = statistics.median(figures[max(sizes)]) / statistics.median(figures[min(sizes)])
            print(f"{name}: CPU per waiter, median at N={max(sizes)} over N={min(sizes)}: {growth:.2f}x")
            if growth > 1.5:
                missed.append(f"{name}: CPU per waiter grows {growth:.2f}x")
    print("goals missed:" if missed else "every goal met")
    for miss in missed:
        print("  " + miss)


if __name__ == "__main__":
    main()

"""How long a grammar's build keeps a signal handler and Ctrl-C waiting:

    python3 bench/bench_python_build_signals.py [--rounds N] [LABEL=]PKG ...

Each PKG is a directory that holds the package (build/pkg), named in the
rows by LABEL when given, else by its path. The grammar is a chain of rules
that each offer six keywords of their own before the next rule, or the next
rule alone (keyword_chain in tests/python/grammars.py), built with
parser="lalr": its LR(0) states carry the items of every later rule, and
its lookahead sets thousands of terminals. Every round runs, for each
package in turn, three child processes. One builds the chain of 500 rules
with a SIGALRM handler set to run every 50 ms (signal.setitimer) and gives
the build's time and the longest wall time in which the handler did not
run (from the start to its first run and from its last run to the end
included). The others build 2,000 rules (under a 4 GB address-space cap,
for the machine's sake: an unanswered build would take all its memory),
and 6,000 under a 3 GB cap; each gets SIGINT 1 s into the build and gives
how long after the signal the build ended, and how.

Goals: the handler never waits more than 0.25 s, and SIGINT ends both
builds with KeyboardInterrupt within 0.25 s.
"""
import argparse
import ast
import os
import pathlib
import signal
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_python_gate_crowd import named  # noqa: E402

WAIT_GOAL_S = 0.25
ANSWER_GOAL_S = 0.25
INTERRUPTED = ((2000, 4 << 30), (6000, 3 << 30))  # (rules, address-space cap)

CHILD = """
import resource, signal, sys, time
sys.path.insert(0, {tests!r})
from grammars import keyword_chain
from quenvik import Tolm

mode, rules, cap = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
grammar = keyword_chain(rules)
if mode == "alarm":
    runs = []
    signal.signal(signal.SIGALRM, lambda *_: runs.append(time.monotonic()))
    started = time.monotonic()
    signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
    Tolm(grammar, start="r0", parser="lalr")
    ended = time.monotonic()
    signal.setitimer(signal.ITIMER_REAL, 0)
    marks = [started, *runs, ended]
    print(repr({{"seconds": ended - started, "longest": max(b - a for a, b in zip(marks, marks[1:]))}}))
else:
    resource.setrlimit(resource.RLIMIT_AS, (cap, resource.RLIM_INFINITY))
    print("building", flush=True)
    outcome, ended = "finished", None
    try:
        try:
            Tolm(grammar, start="r0", parser="lalr")
        finally:
            ended = time.monotonic()
    except BaseException as error:
        # A SIGINT that the build did not answer strikes as it ends: then
        # its KeyboardInterrupt replaces what ended the build.
        outcome = type(error).__name__
        if error.__context__ is not None:
            outcome = type(error.__context__).__name__ + ", then " + outcome
    print(repr({{"outcome": outcome, "ended": ended or time.monotonic()}}), flush=True)
"""


def command(package, *arguments):
    child = CHILD.format(tests=str(HERE.parent / "tests" / "python"))
    environment = dict(os.environ, PYTHONPATH=str(pathlib.Path(package).resolve()))
    # From this folder: the repository's root holds the source package,
    # which would shadow the built one.
    return [sys.executable, "-c", child, *map(str, arguments)], {"env": environment, "cwd": HERE}


def longest_wait(package, rules):
    arguments, where = command(package, "alarm", rules, 0)
    result = subprocess.run(arguments, **where, check=True, capture_output=True, text=True, timeout=600)
    return ast.literal_eval(result.stdout)


def answer(package, rules, cap):
    """(outcome, seconds from the SIGINT to the build's end) of a build that
    gets SIGINT 1 s in; a build that has not ended 60 s later is killed."""
    arguments, where = command(package, "interrupt", rules, cap)
    child = subprocess.Popen(arguments, **where, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        if child.stdout.readline() != "building\n":
            return "no build", float("nan")
        time.sleep(1.0)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        output, _ = child.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        return "no answer in 60 s", float("nan")
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    if not output:
        return f"no answer (exit status {child.returncode})", float("nan")
    ended = ast.literal_eval(output)
    return ended["outcome"], ended["ended"] - sent


def main():
    arguments = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    arguments.add_argument("packages", nargs="+", metavar="[LABEL=]PKG")
    arguments.add_argument("--rounds", type=int, default=3)
    options = arguments.parse_args()
    packages = [named(argument) for argument in options.packages]
    if len({label for label, _ in packages}) < len(packages):
        sys.exit("two packages of one name: give them labels (LABEL=PKG)")
    width = max(16, *(len(label) + 2 for label, _ in packages))
    print(f"{'package':<{width}}{'round':>6}{'rules':>7}  figures")
    missed = []
    for round_ in range(options.rounds):
        for label, package in packages:
            wait = longest_wait(package, 500)
            print(f"{label:<{width}}{round_ + 1:>6}{500:>7}  built in {wait['seconds']:.2f} s, the handler waited "
                  f"{wait['longest'] * 1e3:.0f} ms at most", flush=True)
            if wait["longest"] > WAIT_GOAL_S:
                missed.append(f"{label}, round {round_ + 1}: the handler waited {wait['longest'] * 1e3:.0f} ms")
            for rules, cap in INTERRUPTED:
                outcome, seconds = answer(package, rules, cap)
                print(f"{label:<{width}}{round_ + 1:>6}{rules:>7}  {outcome} {seconds:.3f} s after SIGINT "
                      f"(cap {cap >> 30} GB)", flush=True)
                if outcome != "KeyboardInterrupt" or not seconds <= ANSWER_GOAL_S:
                    missed.append(f"{label}, round {round_ + 1}, {rules} rules: {outcome} {seconds:.3f} s after SIGINT")
    print("goals missed:" if missed else "every goal met")
    for miss in missed:
        print("  " + miss)


if __name__ == "__main__":
    main()

"""How long a grammar's build keeps a signal handler and Ctrl-C waiting:

    python3 bench/bench_python_build_signals.py [--rounds N] [LABEL=]PKG ...

Each PKG is a directory that holds the package (build/pkg), named in the
rows by LABEL when given, else by its path. The grammar is a chain of rules
that each offer six keywords of their own before the next rule, or the next
rule alone (keyword_chain in tests/python/grammars.py), built with
parser="lalr": its LR(0) states carry the items of every later rule, and
its lookahead sets thousands of terminals. Every round runs, for each
package in turn, three child processes, each with a SIGALRM handler set to
run every 50 ms (signal.setitimer). One builds the chain of 500 rules. The
others build 2,000 rules (under a 4 GB address-space cap, for the machine's
sake: an unanswered build would take all its memory) and 6,000 under a 3 GB
cap, and get SIGINT 1 s into the build. A row gives how the build ended
(and how long it took, or how long after the SIGINT it ended), and the
longest wall time in which the handler did not run (from the start to its
first run and from its last run to the end included).

Goals: the handler never waits more than 0.25 s in the build of 500 rules,
and SIGINT ends the other two with KeyboardInterrupt within 0.25 s.
"""
import ast
import os
import pathlib
import signal
import subprocess
import sys
import time

from bench_options import command_line, named_packages

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


WAIT_GOAL_S = 0.25
ANSWER_GOAL_S = 0.25
BUILT = 500
INTERRUPTED = ((2000, 4 << 30), (6000, 3 << 30))  # (rules, address-space cap)

CHILD = """
import resource, signal, sys, time
sys.path.insert(0, {tests!r})
from grammars import keyword_chain
from quenvik import Tolm

rules, cap = int(sys.argv[1]), int(sys.argv[2])
grammar = keyword_chain(rules)
if cap:
    resource.setrlimit(resource.RLIMIT_AS, (cap, resource.RLIM_INFINITY))
runs = []
signal.signal(signal.SIGALRM, lambda *_: runs.append(time.monotonic()))
print("building", flush=True)
outcome, ended = "finished", None
started = time.monotonic()
signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
try:
    try:
        Tolm(grammar, start="r0", parser="lalr")
    finally:
        ended = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, 0)
except BaseException as error:
    # A SIGINT that the build did not answer strikes as it ends: then its
    # KeyboardInterrupt replaces what ended the build.
    outcome = type(error).__name__
    if error.__context__ is not None:
        outcome = type(error.__context__).__name__ + ", then " + outcome
ended = ended or time.monotonic()
marks = [started, *(run for run in runs if run < ended), ended]
print(repr({{"outcome": outcome, "started": started, "ended": ended,
            "longest": max(b - a for a, b in zip(marks, marks[1:]))}}), flush=True)
"""


def build(package, rules, cap=0, interrupt=False):
    """What a child's build gave, and for an interrupted build the seconds
    from the SIGINT to its end ("after"); a child that has not ended 600 s
    after its start (60 s after the SIGINT) is killed."""
    child_code = CHILD.format(tests=str(HERE.parent / "tests" / "python"))
    environment = dict(os.environ, PYTHONPATH=str(pathlib.Path(package).resolve()))
    # From this folder: the repository's root holds the source package,
    # which would shadow the built one.
    child = subprocess.Popen([sys.executable, "-c", child_code, str(rules), str(cap)], env=environment, cwd=HERE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    sent = None
    try:
        if child.stdout.readline() != "building\n":
            return {"outcome": f"no build (exit status {child.wait()})", "longest": float("nan")}
        if interrupt:
            time.sleep(1.0)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
        output, _ = child.communicate(timeout=60 if interrupt else 600)
    except subprocess.TimeoutExpired:
        return {"outcome": "no end", "longest": float("nan")}
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    if not output:
        return {"outcome": f"no answer (exit status {child.returncode})", "longest": float("nan")}
    figures = ast.literal_eval(output)
    if sent is not None:
        figures["after"] = figures["ended"] - sent
    return figures


def main():
    arguments = command_line(__doc__)
    arguments.add_argument("packages", nargs="+", metavar="[LABEL=]PKG")
    arguments.add_argument("--rounds", type=int, default=3)
    options = arguments.parse_args()
    packages = named_packages(options.packages)
    width = max(16, *(len(label) + 2 for label, _ in packages))
    print(f"{'package':<{width}}{'round':>6}{'rules':>7}{'cap':>6}{'longest wait ms':>17}  ended")
    missed = []
    for round_ in range(options.rounds):
        for label, package in packages:
            for rules, cap in ((BUILT, 0), *INTERRUPTED):
                interrupt = cap != 0
                figures = build(package, rules, cap, interrupt)
                if interrupt:
                    ended = f"{figures['outcome']} {figures.get('after', float('nan')):.3f} s after SIGINT"
                    if figures["outcome"] != "KeyboardInterrupt" or not figures["after"] <= ANSWER_GOAL_S:
                        missed.append(f"{label}, round {round_ + 1}, {rules} rules: {ended}")
                else:
                    ended = f"{figures['outcome']} in {figures.get('ended', 0) - figures.get('started', 0):.2f} s"
                    if not figures["longest"] <= WAIT_GOAL_S:
                        missed.append(f"{label}, round {round_ + 1}, {rules} rules: the handler waited "
                                      f"{figures['longest'] * 1e3:.0f} ms")
                cap_text = f"{cap >> 30} GB" if cap else "-"
                print(f"{label:<{width}}{round_ + 1:>6}{rules:>7}{cap_text:>6}{figures['longest'] * 1e3:>17.0f}  "
                      f"{ended}", flush=True)
    print("goals missed:" if missed else "every goal met")
    for miss in missed:
        print("  " + miss)


if __name__ == "__main__":
    main()

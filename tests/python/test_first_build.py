"""The process's first grammar build (which also builds the grammar
language's own parser) and forks around every kind of run: a signal handler
that builds a parser during the first build, a fork while other threads are
inside the first build or inside runs of any kind, an exit hook that builds
while a daemon thread is in the first build, and two first builds beside a
busy thread all end, and a forked child builds and parses."""
import subprocess

import pytest
from grammars import JSON, SUMS
from python_process import run_python

from quenvik import Tolm

SAVED = Tolm('start: "a"+\n').to_json()

PRELUDE = f"""
import os, signal, sys, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads
from quenvik import Tolm
FIRST = 'start: x+\\nx: "a" | "b" | NAME\\nNAME: /[a-z_][a-z_0-9]*/i\\n%ignore " "\\n'

def teach_cheap_builds():
    # Loads of a small saved grammar teach the binding that builds are cheap:
    # the first build then keeps the interpreter lock, and its pause points
    # run signal handlers and give other threads their turn.
    for _ in range(200):
        Tolm.from_json_str({SAVED!r})
"""


def ended(code, expected, timeout=15):
    """Runs `code` in a child; fails the test when it hangs, ends with a
    failure, or prints other than `expected` (words)."""
    try:
        child = run_python(code, timeout=timeout)
    except subprocess.TimeoutExpired as hung:
        pytest.fail(f"the child hung; it printed {hung.stdout!r}")
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == expected, child.stdout + child.stderr


SIGNAL_CHILD = """
teach_cheap_builds()
built = []
signal.signal(signal.SIGALRM, lambda signum, frame: built.append(Tolm('start: "b"+\\n').parse("bb")))
signal.setitimer(signal.ITIMER_REAL, {delay} / 1000)
first = Tolm(FIRST)
signal.setitimer(signal.ITIMER_REAL, 0)
print(len(built), first.parse("ab").data)
"""


@pytest.mark.parametrize("delay", [0.05, 0.1, 0.15, 0.2, 0.3, 0.4, 0.6, 1.0, 2.0])
def test_a_signal_handler_that_builds_during_the_first_build(delay):
    ended(PRELUDE + SIGNAL_CHILD.format(delay=delay), ["1", "start"])


# For each moment: `start_work()` starts threads and gives (stop, threads,
# check); a child forked that long after builds a new grammar, parses with it
# and runs `check()`, which uses what the threads use.
FORK_CHILD = """
for moment in {moments}:
    stop, threads, check = start_work()
    time.sleep(moment / 1000)
    pid = os.fork()
    if pid == 0:
        signal.alarm(10)
        fresh = Tolm('start: "c" NAME\\nNAME: /[a-z]+/\\n%ignore " "\\n')
        ok = fresh.parse("c word").data == "start" and check()
        os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))
    stop.set()
    for thread in threads:
        thread.join()
"""

FIRST_BUILD_WORK = """
def start_work():
    thread = threading.Thread(target=lambda: Tolm(FIRST))
    thread.start()
    return threading.Event(), [thread], lambda: Tolm(FIRST).parse("a b").data == "start"
"""


@pytest.mark.parametrize("moment", [0.0, 0.3, 0.6, 1.0, 1.5, 2.0, 3.0])
def test_a_fork_while_another_thread_runs_the_first_build(moment):
    ended(PRELUDE + FIRST_BUILD_WORK + FORK_CHILD.format(moments=[moment]), ["0"])


# Fresh parsers for each fork, so that the fork also comes while the threads
# fill their caches (lexer pools, per-state lexers, table facts); two threads
# per kind, so that runs also take pooled scratch from threads that do not
# own the pool.
RUNS_WORK = f"""
import json
JSON = {JSON!r}
SUMS = {SUMS!r}
text = json.dumps([{{"k": [i, "word", None, True]}} for i in range(300)])
sums = " + ".join(str(i) for i in range(200))

def start_work():
    stop = threading.Event()
    lalr = Tolm(JSON, start="value")
    earley = Tolm(SUMS, parser="earley")

    def interactive_steps():
        for _ in lalr.parse_interactive(text).iter_parse():
            pass

    kinds = [
        lambda: lalr.parse(text),
        lambda: lalr.lex(text),
        interactive_steps,
        lambda: earley.parse(sums),
        lambda: Tolm(JSON, start="value"),
    ]

    def loop(kind):
        while not stop.is_set():
            kind()

    threads = [threading.Thread(target=loop, args=(kind,)) for kind in kinds for _ in range(2)]
    for thread in threads:
        thread.start()

    def check():
        return (lalr.parse(text).data == "array" and len(lalr.lex(text)) > 0 and earley.parse(sums).data == "start"
                and Tolm(JSON, start="value").parse("[1]").data == "array")

    return stop, threads, check
"""


def test_a_fork_while_other_threads_run_every_kind_of_run():
    moments = [0.0, 0.2, 0.5, 1.0, 2.0, 3.0, 5.0, 8.0]
    ended(PRELUDE + RUNS_WORK + FORK_CHILD.format(moments=moments * 4), ["0"] * len(moments) * 4, timeout=240)


EXIT_CHILD = """
import atexit, sys, threading, time

def build_at_exit():
    from quenvik import Tolm
    print(Tolm('start: "e"+\\n').parse("ee").data, flush=True)

atexit.register(build_at_exit)
from quenvik import Tolm
threading.Thread(target=lambda: Tolm('start: x+\\nx: "a" | "b"\\n'), daemon=True).start()
time.sleep({delay} / 1000)
"""


@pytest.mark.parametrize("delay", [0.0, 0.1, 0.2, 0.3, 0.5, 1.0, 2.0])
def test_an_exit_hook_that_builds_while_a_daemon_thread_is_in_the_first_build(delay):
    ended(EXIT_CHILD.format(delay=delay), ["start"])


SWITCHING_CHILD = """
teach_cheap_builds()
sys.setswitchinterval(1e-5)
stop = threading.Event()

def busy():
    n = 0
    while not stop.is_set():
        n += 1

spinner = threading.Thread(target=busy)
spinner.start()
builders = [threading.Thread(target=lambda: Tolm(FIRST)) for _ in range(2)]
for builder in builders:
    builder.start()
for builder in builders:
    builder.join()
stop.set()
spinner.join()
print("ended")
"""


@pytest.mark.parametrize("run", range(10))
def test_two_first_builds_at_a_short_switch_interval_beside_a_busy_thread(run):
    ended(PRELUDE + SWITCHING_CHILD, ["ended"])

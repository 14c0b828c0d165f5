"""What signal handlers raise, exceptions set asynchronously on a parsing
thread, and forks reach a parse as they reach Python code: the exception
comes out of the call as itself (never handed to on_error, never replaced
by a syntax error), Ctrl-C ends a long call of every kind on the main thread
within a fraction of a second and leaves its parser usable (the building of
an explicit-ambiguity tree too, while other threads run), a big grammar's
build runs signal handlers all through and Ctrl-C ends it, a thread waiting
for a transformer parser's gate answers Ctrl-C, also in a child forked from
another thread, and a process forked while another thread parses with such
a parser can parse with it."""
import ctypes
import json
import os
import pathlib
import signal
import threading
import time

import pytest
from grammars import JSON
from python_process import INTERRUPTED_AFTER, holding_a_transformer_parser, run_python, start_python

from quenvik import Tolm

# A long text whose only error is at its end: on_error is first consulted
# after most of a second of parsing.
LONG_WITH_AN_ERROR = "[" + "1, " * 2_000_000 + "1] x"


@pytest.mark.parametrize("answer", [True, False])
def test_a_signal_handlers_exception_during_a_parse_with_on_error_is_raised_as_itself(answer):
    parser = Tolm(JSON, start="value")
    seen = []

    def alarm(signum, frame):
        raise TimeoutError("alarm")

    previous = signal.signal(signal.SIGALRM, alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(TimeoutError, match="alarm"):
            parser.parse(LONG_WITH_AN_ERROR, on_error=lambda error: seen.append(error) or answer)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert seen == []


class Async(Exception):
    pass


def test_an_exception_set_asynchronously_on_a_parsing_thread_is_raised_as_itself():
    parser = Tolm(JSON, start="value")
    # Errors all along the text: on_error is consulted again and again.
    text = json.dumps(list(range(300_000))).replace(",", " @,")
    seen = []
    outcome = []
    started = threading.Event()

    def on_error(error):
        seen.append(type(error))
        started.set()
        return True

    def parse():
        try:
            parser.parse(text, on_error=on_error)
            outcome.append("returned")
        except Async:
            outcome.append("Async")

    thread = threading.Thread(target=parse)
    thread.start()
    started.wait(60)
    set_async = ctypes.pythonapi.PyThreadState_SetAsyncExc
    set_async.argtypes = [ctypes.c_ulong, ctypes.py_object]
    assert set_async(thread.ident, Async) == 1
    thread.join(60)
    assert outcome == ["Async"]
    assert Async not in seen


GATE_CHILD = """
import os, signal, time
time.sleep(0.1)
threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
started = time.monotonic()
try:
    parser.parse("[1]")
    print("parsed", flush=True)
except KeyboardInterrupt:
    print("interrupted after", time.monotonic() - started, flush=True)
started = time.monotonic()
# The gate was left as it was: the next parse waits for the long one, then
# parses.
print(parser.parse("[1, 2]"), time.monotonic() - started, flush=True)
"""


def test_a_thread_waiting_for_a_transformer_parsers_gate_answers_ctrl_c():
    child = run_python(holding_a_transformer_parser(JSON, 400_000, daemon=True) + GATE_CHILD, timeout=300)
    assert child.returncode == 0, child.stderr
    interrupted, parsed = child.stdout.splitlines()
    word, _, seconds = interrupted.rpartition(" ")
    assert word == "interrupted after"
    # The long parse holds the gate for seconds; the interrupt comes at 0.3 s.
    assert float(seconds) < 2.0, child.stdout
    assert parsed.startswith("Tree('array', [1.0, 2.0])")
    assert float(parsed.rpartition(" ")[2]) > float(seconds)


FORK_CHILD = """
import os, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads
time.sleep({delay})
pid = os.fork()
if pid == 0:
    import signal
    signal.alarm(20)
    print(parser.parse('[1, [2, 3]]'), flush=True)
    os._exit(0)
_, status = os.waitpid(pid, 0)
holder.join()
print("child status", status)
"""


def test_a_process_forked_while_another_thread_holds_the_gate_parses_with_that_parser():
    # At several moments of the other thread's parse: in the engine, in a
    # batch of transformer callbacks.
    for delay in (0.05, 0.15, 0.3):
        child = run_python(
            holding_a_transformer_parser(JSON, 200_000, daemon=False) + FORK_CHILD.format(delay=delay), timeout=120
        )
        assert child.returncode == 0, child.stderr
        assert child.stdout.splitlines() == ["Tree('array', [1.0, Tree('array', [2.0, 3.0])])", "child status 0"]


# Long calls on the main thread, each over a second alone here: (setup, the
# call, a short call after it). The ignored terminal of LOOKAHEAD needs the
# backtracking engine, so that a few megabytes of text are long work for the
# lexer without a large result; an ambiguous sum is long work for Earley's
# recognizer and forest; a chain of thousands of rules for the table build;
# a million unclosed groups for the recovery of find_grammar_errors.
LOOKAHEAD = 'LOOKAHEAD = \'start: "z"\\n%ignore /x(?!y)/\\n\'\ntext = "x" * 8_000_000 + "z"'
LONG_CALLS = {
    "parse": (LOOKAHEAD + '\nparser = Tolm(LOOKAHEAD, lexer="basic")', "parser.parse(text)", 'parser.parse("xz")'),
    "parse, contextual": (LOOKAHEAD + "\nparser = Tolm(LOOKAHEAD)", "parser.parse(text)", 'parser.parse("xz")'),
    "parse_eager": (LOOKAHEAD + "\nparser = Tolm(LOOKAHEAD)", "parser.parse_eager(text)", 'parser.parse_eager("xz")'),
    "lex": (LOOKAHEAD + "\nparser = Tolm(LOOKAHEAD)", "parser.lex(text)", 'parser.lex("xz")'),
    "resume_parse": (
        LOOKAHEAD + "\nparser = Tolm(LOOKAHEAD)",
        "parser.parse_interactive(text).resume_parse()",
        'parser.parse_interactive("xz").resume_parse()',
    ),
    "exhaust_lexer": (
        LOOKAHEAD + "\nparser = Tolm(LOOKAHEAD)",
        "parser.parse_interactive(text).exhaust_lexer()",
        'parser.parse_interactive("xz").exhaust_lexer()',
    ),
    "earley": (
        'parser = Tolm(\'start: e\\ne: e "+" e | NUMBER\\nNUMBER: /[0-9]/\\n\', parser="earley")\n'
        'text = "+".join(["1"] * 420)',
        "parser.parse(text)",
        'parser.parse("1+2")',
    ),
    "grammar build": (
        "grammar = \"\\n\".join(['start: r0', 'r6000: NAME', 'NAME: /[a-z]+/', '%ignore \" \"']\n"
        "    + [f'r{i}: \"(\" r{i + 1} \")\" | NAME r{i + 1} \",\" | \"x\"' for i in range(6000)])",
        "Tolm(grammar)",
        'Tolm(\'start: "x"\').parse("x")',
    ),
    "find_grammar_errors": (
        'from quenvik import find_grammar_errors\ntext = "x: " + "(" * 1_000_000 + "\\n"',
        "find_grammar_errors(text)",
        'find_grammar_errors("x: (\\n")',
    ),
}

# The call alone first (which also teaches the parser how long its calls
# take), then with SIGINT 0.3 s into it.
CTRL_C_CHILD = INTERRUPTED_AFTER + """
from quenvik import Tolm
{setup}
started = time.monotonic()
{call}
alone = time.monotonic() - started
print("interrupted after", interrupted_after(lambda: {call}), "of", alone - 0.3, flush=True)
print({after}, flush=True)
"""


@pytest.mark.parametrize("road", list(LONG_CALLS))
def test_ctrl_c_ends_a_long_call_on_the_main_thread_soon_and_leaves_the_parser_usable(road):
    setup, call, after = LONG_CALLS[road]
    child = run_python(CTRL_C_CHILD.format(setup=setup, call=call, after=after), timeout=300)
    assert child.returncode == 0, child.stderr
    interrupted, usable = child.stdout.splitlines()
    assert interrupted.split()[2] != "finished", child.stdout
    seconds, left = (float(word) for word in interrupted.split()[2::2])
    # Within a quarter of a second on an idle machine: a generous bound for a
    # loaded one, and well before the call would have ended (one that
    # answers only at its end takes all of what is left).
    assert seconds < min(0.6, left / 2), child.stdout
    assert usable


# Repetitions whose explicit trees multiply out their alternatives at the
# parse: 30 characters make gigabytes, 200 more than any memory.
REPEATED = 'x: "a" | "a" "a"\ny: "a"\n'
EXPLICIT_REPETITIONS = {
    "x*": "start: x*\n" + REPEATED,
    "x+": "start: x+\n" + REPEATED,
    "an inlined rule": "start: _xs\n_xs: x*\n" + REPEATED,
    "a template": "start: many{x}\nmany{i}: i*\n" + REPEATED,
    "(x | y)*": "start: (x | y)*\n" + REPEATED,
}

# Signalled by the parent (a timer thread here could not send before the
# parse gave it a turn): each parse prints "parsing" and then when it caught
# KeyboardInterrupt and how often a 1 ms ticker ticked meanwhile, then
# whether the parser parses a short text as a fresh one does. An address
# space of 2 GiB more than at the start ends a parse that answers no signal
# in MemoryError instead of filling the machine.
EXPLICIT_CHILD = """
import resource, signal, threading, time
from quenvik import Tolm

signal.alarm(120)
mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + (2 << 30), resource.RLIM_INFINITY))
parser = Tolm({grammar!r}, parser="earley", ambiguity="explicit")
fresh = Tolm({grammar!r}, parser="earley", ambiguity="explicit")
ticks = []

def tick():
    while True:
        time.sleep(0.001)
        ticks.append(time.monotonic())

threading.Thread(target=tick, daemon=True).start()
for method, length in (("parse", 30), ("parse_eager", 200)):
    print("parsing", flush=True)
    started = time.monotonic()
    try:
        getattr(parser, method)("a" * length)
        print("finished", flush=True)
    except KeyboardInterrupt:
        caught = time.monotonic()
        rate = sum(started < t < caught for t in ticks) / (caught - started)
        print("interrupted", caught, rate, flush=True)
    print(getattr(parser, method)("aaaa") == getattr(fresh, method)("aaaa"), flush=True)
"""


@pytest.mark.parametrize("repetition", list(EXPLICIT_REPETITIONS))
def test_ctrl_c_ends_the_building_of_an_explicit_tree_soon_and_other_threads_run_meanwhile(repetition):
    child = start_python(EXPLICIT_CHILD.format(grammar=EXPLICIT_REPETITIONS[repetition]))
    try:
        for method in ("parse", "parse_eager"):
            assert child.stdout.readline() == "parsing\n", (method, child.communicate(timeout=60))
            time.sleep(0.3)
            sent = time.monotonic()
            os.kill(child.pid, signal.SIGINT)
            interrupted = child.stdout.readline().split()
            assert interrupted[:1] == ["interrupted"], (method, interrupted, child.communicate(timeout=60))
            caught, rate = float(interrupted[1]), float(interrupted[2])
            # The goal is 0.25 s (0.02 to 0.06 measured on an idle machine);
            # a parse that answers only at its end ends in MemoryError
            # seconds later.
            assert caught - sent < 0.5, method
            assert rate >= 100, method
            assert child.stdout.readline() == "True\n", method
        assert child.wait(timeout=60) == 0, child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


# A handler set to run every 5 ms of the process's CPU time (ITIMER_PROF)
# runs at the build's next look for due handlers; each build prints the
# longest stretch of CPU time in which no handler ran (from its start to its
# end or its exception), and what it raised. CPU time, not wall time: a
# stall costs the same in it on a loaded machine, and a wait for the
# processor costs nothing. An address space of 2 GiB more than at the start
# ends a build that answers no signal in MemoryError.
BUILD_HANDLERS_CHILD = """
import resource, signal, sys, time
sys.path.insert(0, {here!r})
from grammars import keyword_chain
from quenvik import Tolm

signal.alarm(120)
mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + (2 << 30), resource.RLIM_INFINITY))
runs = []
signal.signal(signal.SIGPROF, lambda *_: runs.append(time.process_time()))

def longest_wait(rules):
    grammar = keyword_chain(rules)
    runs.clear()
    raised = None
    started = time.process_time()
    signal.setitimer(signal.ITIMER_PROF, 0.005, 0.005)
    try:
        Tolm(grammar, start="r0", parser="lalr")
    except BaseException as error:
        raised = type(error).__name__
    signal.setitimer(signal.ITIMER_PROF, 0)
    marks = [started, *runs, time.process_time()]
    print(max(b - a for a, b in zip(marks, marks[1:])), raised, flush=True)

longest_wait(400)
print("building", flush=True)
longest_wait(2000)
print(Tolm('start: "x"').parse("x"), flush=True)
"""


def test_a_big_grammar_build_runs_signal_handlers_throughout_and_ctrl_c_ends_it():
    # The chain of 400 rules builds in 1.5 s (its LR(0) states carry
    # millions of items, its lookahead sets 2,400 terminals each); one of
    # 2,000 rules would outgrow the memory, and Ctrl-C comes 0.5 s into it.
    child = start_python(BUILD_HANDLERS_CHILD.format(here=str(pathlib.Path(__file__).resolve().parent)))
    try:
        whole = child.stdout.readline().split()
        assert child.stdout.readline() == "building\n", (whole, child.communicate(timeout=60))
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        interrupted = child.stdout.readline().split()
        assert child.stdout.readline() == "Tree('start', [])\n", child.communicate(timeout=60)
        assert child.wait(timeout=60) == 0, child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    # A look for due handlers every 50 ms of wall time, and some
    # milliseconds of work at most between two pause points: 0.05-0.09 s
    # measured, beside eight busy processes too. Phases that counted their
    # pause points by states, or had none, went 0.3-0.55 s and 0.7-1.3 s
    # without a handler here.
    assert whole[1] == "None" and float(whole[0]) < 0.2, whole
    assert interrupted[1] == "KeyboardInterrupt" and float(interrupted[0]) < 0.2, interrupted


FORKED_FROM_A_THREAD = INTERRUPTED_AFTER + """
import json, warnings
from quenvik import Tolm, Transformer
warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads

class Numbers(Transformer):
    def number(self, children):
        return float(children[0])

parser = Tolm({grammar!r}, start="value", transformer=Numbers())
spaces = Tolm('start: "x"\\n%ignore " "\\n')

def holding_the_gate(items):
    text = json.dumps([{{"k": [i, "word", None, True, i / 4]}} for i in range(items)])
    holding = threading.Event()

    def hold():
        holding.set()
        parser.parse(text)

    holder = threading.Thread(target=hold, daemon=True)
    holder.start()
    holding.wait()
    time.sleep(0.1)
    return holder

# Here the main thread waits at the gate once, so that whatever it learns
# of itself there it learns in this process.
holding_the_gate(20_000)
parser.parse("[1]")

def in_the_child():
    holding_the_gate(400_000)
    print("at the gate", interrupted_after(lambda: parser.parse("[1]")), flush=True)
    spaced = " " * 100_000_000 + "x"
    print("in a run", interrupted_after(lambda: spaces.parse(spaced)), flush=True)
    os._exit(0)

def fork():
    pid = os.fork()
    if pid == 0:
        in_the_child()
    _, status = os.waitpid(pid, 0)
    print("child status", status, flush=True)

forking = threading.Thread(target=fork)
forking.start()
forking.join()
"""


def test_a_child_forked_from_another_thread_answers_ctrl_c_on_the_thread_that_forked():
    # In the child the thread that forked is the main thread: its waits at a
    # transformer parser's gate and its long runs answer Ctrl-C there.
    child = run_python(FORKED_FROM_A_THREAD.format(grammar=JSON), timeout=300)
    assert child.returncode == 0, child.stderr
    gate, run, status = child.stdout.splitlines()
    assert status == "child status 0", child.stdout
    for line, label in ((gate, "at the gate"), (run, "in a run")):
        assert line.startswith(label + " "), child.stdout
        seconds = line.rpartition(" ")[2]
        assert seconds != "finished" and float(seconds) < 0.6, child.stdout

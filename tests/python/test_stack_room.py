"""A thread that Python code has filled to the depth at which a plain call
still returns: the package's entries there end in a result or in
RecursionError, never in a crash. An entry checks the stack's room before
it sets its own large frames up, and the thread's first check reads the
stack's bounds on a stack of its own. A refusal says what the caller did and
claims no nesting where there is none.

The depth is found in a child, which dives one level deeper on each try
until the stack overflows (an overflow kills the child); the entries are
then called in another child at that depth and a few levels above, on
threads of 48, 64 and 96 KiB. Threads whose stack bounds the C library
cannot read (for want of memory, or refused by the system) read them from
the kernel's map of the process, and where there is none (no /proc) end
their calls as well, in an error that names what each reading met."""
import ast
import os
import pathlib
import platform

import pytest
from grammars import JSON
from python_process import run_python, run_without_proc

# What both children run first (the same modules loaded, so that the
# threads' stacks are laid out alike). `dive(depth, bottom)` calls
# `bottom()` under `depth` levels that each take C stack: a call of
# Python code from a builtin.
PRELUDE = """
import operator, sys, threading
sys.setrecursionlimit(100000)
from quenvik import Tolm, Transformer, _native
from quenvik.lexer import BasicLexer
threading.stack_size({size})

def dive(depth, bottom):
    if depth == 0:
        return bottom()
    return operator.call(dive, depth - 1, bottom)

def on_thread(target):
    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
"""

# Prints each depth at which a plain call (one of a builtin that raises, and
# the catch) returned, until the stack overflows.
CALIBRATION = """
def plain():
    try:
        [].index(1)
    except ValueError:
        pass

for depth in range(5000):
    on_thread(lambda: dive(depth, plain))
    print(depth, flush=True)
"""

# Calls each entry at `depth` and a few levels above, on a thread that read
# its bounds at its top or on a fresh one (whose first check is the call's),
# and prints each outcome as "result", the RecursionError's text, or what
# else ended it.
ENTRIES = """
A = 'start: A+\\nA: "a"\\n'
CONF = []

class Count(Transformer):
    def start(self, children):
        return len(children)

# A custom lexer that hands out the tokens of the engine's basic lexer.
class Basic:
    def __init__(self, conf):
        CONF.append(conf)
        self.lexer = BasicLexer(conf)

    def lex(self, state, parser_state):
        return self.lexer.lex(state)

PARSER = Tolm(A)
TRANSFORMING = Tolm(A, transformer=Count())
CUSTOM = Tolm(A, lexer=Basic)
STEPPED = PARSER.parse_interactive("a" * 1000)
LEXING = _native.RawBasicLexer(CONF[0]).cursor("a" * 1000)

def refused():
    raise RecursionError("warming the catch")

# The native classes are made as they are: the __init__ of a Python class
# (Tolm's, BasicLexer's) is called from C, and takes 0.5-0.8 KiB of C stack
# more than a plain call, whatever it calls.
CALLS = {{
    "build": lambda: _native.Tolm(A),
    "parse with an embedded transformer": lambda: TRANSFORMING.parse("aa"),
    "parse_interactive and a step": lambda: PARSER.parse_interactive("aa").feed_next(),
    "a step": lambda: STEPPED.feed_next(),
    "parse with a custom lexer": lambda: CUSTOM.parse("aa"),
    "the engine's basic lexer made": lambda: _native.RawBasicLexer(CONF[0]),
    "a step of the engine's basic lexer": lambda: LEXING.next(),
    "save": lambda: PARSER.to_json(),
    "warm": refused,
}}

def attempt(name, depth, fresh):
    outcome = []

    def bottom():
        try:
            CALLS[name]()
        except RecursionError as error:
            return str(error)
        except Exception as error:
            return repr(error)
        return "result"

    def run():
        if not fresh:
            PARSER.parse("a")
        outcome.append(dive(depth, bottom))

    on_thread(run)
    return outcome[0] if outcome else "no outcome"

# Each call once where there is room, so that what a first call sets up is
# not made at the bottom.
for name in CALLS:
    attempt(name, 0, False)
outcomes = {{}}
for depth in range({depth}, {depth} - 4, -1):
    for name in CALLS:
        if name != "warm":
            for fresh in (False, True):
                outcomes[name, depth, fresh] = attempt(name, depth, fresh)
print(outcomes)
"""

# What each call's refusal names, on a thread that holds no level.
DOING = {
    "build": "a build",
    "parse with an embedded transformer": "a parse",
    "parse_interactive and a step": "a parse",
    "a step": "a parse",
    "parse with a custom lexer": "a parse",
    "the engine's basic lexer made": "a lexing step",
    "a step of the engine's basic lexer": "a lexing step",
    "save": "saving a grammar",
}


def refusal(doing):
    return f"this thread's stack has no room left for {doing}; give the thread a bigger stack (threading.stack_size)"


@pytest.mark.parametrize("size", [48 * 1024, 64 * 1024, 96 * 1024], ids=["48 KiB", "64 KiB", "96 KiB"])
def test_an_entry_at_the_depth_where_a_plain_call_returns_does_not_crash(size):
    calibration = run_python(PRELUDE.format(size=size) + CALIBRATION)
    depths = calibration.stdout.split()
    assert calibration.returncode != 0 and depths, (calibration.returncode, calibration.stderr)
    depth = int(depths[-1])
    result = run_python(PRELUDE.format(size=size) + ENTRIES.format(depth=depth))
    assert result.returncode == 0, (depth, result.returncode, result.stderr)
    outcomes = ast.literal_eval(result.stdout.strip())
    for (name, at, fresh), outcome in outcomes.items():
        assert outcome in ("result", refusal(DOING[name])), (name, at, fresh)


def test_a_top_level_build_on_a_thread_without_room_for_one_claims_no_nesting():
    result = run_python(
        PRELUDE.format(size=32 * 1024)
        + """
outcome = []

def build():
    try:
        Tolm('start: "a"\\n')
    except RecursionError as error:
        outcome.append(str(error))

on_thread(build)
print(outcome)
"""
    )
    assert result.returncode == 0, result.stderr
    assert ast.literal_eval(result.stdout.strip()) == [refusal("a build")]


# Threads whose stack bounds the C library cannot read: its reading is
# replaced in the child by one that fails on threads other than the first
# (tests/python/preload), with ENOMEM (memory short) or EPERM (a sandbox
# that refuses the thread's CPU affinity), on each thread's first reading,
# its first two, or every one. No room is taken that was not read: each call
# ends in a result, RecursionError, or the error of an unread stack, never
# in a crash, whatever room the thread has left below its first call
# (threads of 40, 64 and 128 KiB under 0, 30 and 140 levels that take C
# stack). With /proc the bounds are read from the kernel's map, and every
# call ends as with a good reading. Without it, a reading that fails once
# changes nothing; one that fails twice refuses the thread's first call and
# answers its second as a good reading does; the refusal names what each
# reading met, a MemoryError only where memory is short. Every road runs
# twice on a fresh thread.
ROADS_CHILD = """
import json, operator, os, sys, threading
sys.setrecursionlimit(10000)
from quenvik import Tolm, Transformer

JSON = {json!r}
RULE = "start: " + "(" * 39 + '"a"' + ")" * 39
PATTERN = "start: X\\nX: /" + "(" * 250 + "a" + ")" * 250 + "/"
LOOKING = "start: X\\nX: /" + "(" * 249 + "(?=a)a" + ")" * 249 + "/"
JSON_PARSER = Tolm(JSON, start="value")
SAVED = JSON_PARSER.to_json()
DEEP_JSON = "[" * 300 + "]" * 300
INNER = Tolm('start: "a"+')

class ParsesInside(Transformer):
    def start(self, children):
        return INNER.parse("aaa")

CALLING_BACK = Tolm('start: "b"', transformer=ParsesInside())

ROADS = {{
    "deep rule": lambda: Tolm(RULE).parse("a"),
    "deep pattern": lambda: Tolm(PATTERN).parse("a"),
    "deep look-ahead pattern": lambda: Tolm(LOOKING, parser="earley").parse("a"),
    "deep JSON": lambda: JSON_PARSER.parse(DEEP_JSON),
    "save": lambda: JSON_PARSER.to_json(),
    "load": lambda: Tolm.from_json_str(SAVED).parse("[1]"),
    "parse from a callback": lambda: CALLING_BACK.parse("b"),
}}

def dive(depth, bottom):
    if depth == 0:
        return bottom()
    return operator.call(dive, depth - 1, bottom)

def attempt(road):
    try:
        ROADS[road]()
    except RecursionError:
        return "RecursionError"
    except (MemoryError, OSError) as error:
        return type(error).__name__ + ": " + str(error)
    return "result"
"""
FAILED_READING_CHILD = ROADS_CHILD + """
# The sizes in ascending order: the C library hands a new thread a cached
# stack of an ended one that is up to four times the size asked for.
outcomes = {{}}
for kib, frames in {threads}:
    threading.stack_size(kib * 1024)
    for error in ("ENOMEM", "EPERM"):
        os.environ["QV_FAILING_STACK_READING_ERROR"] = error
        for mode in ("never", "once", "twice", "always"):
            os.environ["QV_FAILING_STACK_READING"] = mode
            for road in ROADS:
                got = []
                thread = threading.Thread(
                    target=lambda: got.extend(dive(frames, lambda: [attempt(road), attempt(road)]))
                )
                thread.start()
                thread.join()
                outcomes[error, mode, kib, frames, road] = got
print(outcomes)
"""
FAILED_READING_THREADS = [(40, 0), (64, 0), (64, 30), (128, 0), (128, 140)]
# The refusals without /proc.
UNREAD = {
    "ENOMEM": "MemoryError: the bounds of this thread's stack could not be read: pthread_getattr_np: the system is "
    "short of memory; /proc/self/maps: No such file or directory",
    "EPERM": "OSError: the bounds of this thread's stack could not be read: pthread_getattr_np: Operation not "
    "permitted; /proc/self/maps: No such file or directory",
}


def failing_stack_reading():
    """The preloaded reading, built beside qv-dev."""
    built = pathlib.Path(os.environ.get("QV_DEV", "")).parent / "failing_stack_reading.so"
    if not built.is_file():
        pytest.skip("failing_stack_reading.so is not built (set QV_DEV to the build's qv-dev)")
    return built


@pytest.mark.parametrize("proc", [True, False], ids=["with /proc", "without /proc"])
def test_a_thread_whose_reading_fails_never_crashes(proc):
    env = dict(os.environ, LD_PRELOAD=str(failing_stack_reading()))
    code = FAILED_READING_CHILD.format(json=JSON, threads=FAILED_READING_THREADS)
    result = run_python(code, env=env) if proc else run_without_proc(code, env=env)
    assert result.returncode == 0, (result.returncode, result.stderr[-2000:])
    outcomes = ast.literal_eval(result.stdout.strip())
    for (error, mode, kib, frames, road), got in outcomes.items():
        where = (error, mode, kib, frames, road)
        read = outcomes[error, "never", kib, frames, road]
        assert len(got) == 2 and set(got) <= {"result", "RecursionError", UNREAD[error]}, where
        assert read[0] == read[1] and read[0] != UNREAD[error], where
        if proc:
            expected = read
        else:
            unread = UNREAD[error]
            expected = {"never": read, "once": read, "twice": [unread, read[0]], "always": [unread, unread]}[mode]
        assert got == expected, (where, got)
    # The deep grammars fit on no thread here once 30 levels or more are
    # taken; JSON's parse and a save fit on every one.
    assert outcomes["ENOMEM", "never", 64, 30, "deep rule"] == ["RecursionError"] * 2
    assert outcomes["EPERM", "never", 128, 0, "save"] == ["result"] * 2


# A real sandbox: a seccomp filter that answers EPERM to sched_getaffinity
# (x86-64), which the C library's reading asks for on every thread, the
# main one too. Every road, on the main thread and on threads of 40, 64 and
# 128 KiB, ends as in the same child without the filter.
SANDBOXED_CHILD = (
    """
import ctypes, os, struct
if {sandboxed}:
    libc = ctypes.CDLL(None, use_errno=True)
    # Load the call's number; sched_getaffinity: EPERM; else allow.
    program = b"".join(struct.pack("HBBI", *op) for op in (
        (0x20, 0, 0, 0), (0x15, 0, 1, 204), (0x06, 0, 0, 0x00050000 | 1), (0x06, 0, 0, 0x7FFF0000)
    ))
    code = ctypes.create_string_buffer(program)
    filter = struct.pack("HxxxxxxP", len(program) // 8, ctypes.addressof(code))
    if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.c_char_p(filter), 0, 0) != 0:
        print("refused")
        raise SystemExit
    try:
        os.sched_getaffinity(0)
    except PermissionError:
        pass
"""
    + ROADS_CHILD
    + """
outcomes = {{"main": [attempt(road) for road in ROADS]}}
for kib in (40, 64, 128):
    threading.stack_size(kib * 1024)
    got = []
    thread = threading.Thread(target=lambda: got.extend(attempt(road) for road in ROADS))
    thread.start()
    thread.join()
    outcomes[kib] = got
print(outcomes)
"""
)


def test_a_sandbox_that_refuses_the_cpu_affinity_changes_no_outcome():
    if platform.machine() != "x86_64":
        pytest.skip("the filter is written for x86-64's system call numbers")
    sandboxed, plain = (
        run_python(SANDBOXED_CHILD.format(sandboxed=sandboxed, json=JSON)) for sandboxed in (True, False)
    )
    assert sandboxed.returncode == 0 and plain.returncode == 0, (sandboxed.stderr[-2000:], plain.stderr[-2000:])
    if sandboxed.stdout.strip() == "refused":
        pytest.skip("a seccomp filter is refused here")
    outcomes = ast.literal_eval(plain.stdout.strip())
    assert ast.literal_eval(sandboxed.stdout.strip()) == outcomes
    assert outcomes[128][3] == "result"

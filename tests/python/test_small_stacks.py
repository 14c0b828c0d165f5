"""Builds whose grammars nest as deep as their limits allow, on the stacks
that CPython lets a program choose: a thread made after
threading.stack_size(...) and the main thread under a small stack limit.
The engine's walks over rules, patterns and imports check the room left on
the thread's stack at each level, so each build ends in a parser or a
RecursionError, never in a crash, and a refusal advises what sizes that
stack (the stack limit on the main thread, the stack size on another, and in
a child forked from another, which runs on that thread's stack); on a stack
of the default size every one builds and parses. The main thread of a
process without /proc, whose stack the C library cannot read, holds what
its stack limit gives.

Each stack runs in a child interpreter (a crash ends it with a signal), under
every CPython that the suite runs with."""
import ast

import pytest
from python_process import run_python, run_without_proc

# The child runs every road on one stack and prints their outcomes in order.
CHILD = """
import os, resource, shutil, sys, tempfile, threading, traceback
size, where = {size}, {where!r}
if where == "main thread":
    resource.setrlimit(resource.RLIMIT_STACK, (size, resource.getrlimit(resource.RLIMIT_STACK)[1]))
from quenvik import Tolm

# What a refusal advises: the main thread's stack is sized by the stack
# limit, another thread's by its stack size.
ADVICE = {advice!r}
RULE = "start: " + "(" * 39 + '"a"' + ")" * 39
PATTERN = "start: X\\nX: /" + "(" * 250 + "a" + ")" * 250 + "/"
# A look-ahead takes the pattern to the backtracking engine.
LOOKING = "start: X\\nX: /" + "(" * 249 + "(?=a)a" + ")" * 249 + "/"
folder = tempfile.mkdtemp()
for depth in range(1, 65):
    with open(os.path.join(folder, f"a{{depth}}.tolm"), "w") as file:
        file.write(f"%import a{{depth + 1}}.X\\n" if depth < 64 else 'X: "x"\\n')

ROADS = [
    (lambda: Tolm(RULE), "a"),
    (lambda: Tolm(PATTERN), "a"),
    (lambda: Tolm(PATTERN, parser="earley"), "a"),
    (lambda: Tolm(LOOKING), "a"),
    (lambda: Tolm(LOOKING, parser="earley"), "a"),
    (lambda: Tolm("%import a1.X\\nstart: X\\n", import_paths=[folder]), "x"),
]

def run():
    for build, text in ROADS:
        try:
            parser = build()
            assert parser.parse(text) is not None
        except RecursionError as error:
            assert "thread's stack" in str(error) and str(error).endswith(ADVICE), str(error)
            outcome.append("RecursionError")
        else:
            outcome.append("result")

# A child forked from a thread runs on that thread's stack, though it is the
# child's first thread.
def run_forked():
    pid = os.fork()
    if pid == 0:
        try:
            run()
            print(outcome, flush=True)
        except BaseException:
            traceback.print_exc()
            os._exit(1)
        os._exit(0)
    status.append(os.waitpid(pid, 0)[1])

outcome, status = [], []
if where == "main thread":
    run()
else:
    threading.stack_size(size)
    thread = threading.Thread(target=run_forked if where == "child forked from a thread" else run)
    thread.start()
    thread.join()
shutil.rmtree(folder)
if status != []:
    sys.exit(f"the forked child's wait status: {{status[0]}}" if status[0] else 0)
print(outcome)
"""

STACKS = [
    ("thread", 64),
    ("thread", 96),
    ("thread", 128),
    ("thread", 256),
    ("main thread", 128),
    ("child forked from a thread", 64),
    ("thread", 8192),
]
ADVICE = {
    "main thread": "; raise the main thread's stack limit (ulimit -s)",
    "thread": "; give the thread a bigger stack (threading.stack_size)",
    "child forked from a thread": "; give the thread a bigger stack (threading.stack_size)",
}


@pytest.mark.parametrize("where, kib", STACKS, ids=[f"{where} of {kib} KiB" for where, kib in STACKS])
def test_deep_grammars_end_in_a_parser_or_recursion_error(where, kib):
    result = run_python(CHILD.format(size=kib * 1024, where=where, advice=ADVICE[where]))
    assert result.returncode == 0, result.stderr
    outcome = ast.literal_eval(result.stdout.strip())
    assert len(outcome) == 6 and set(outcome) <= {"result", "RecursionError"}
    if kib == 8192:
        assert outcome == ["result"] * 6
    if where != "thread":
        # The look-around pattern nested 250 deep needs more than 128 KiB.
        assert "RecursionError" in outcome


def test_a_build_refused_on_the_main_thread_names_its_stack_limit():
    result = run_python(
        """
import resource
resource.setrlimit(resource.RLIMIT_STACK, (48 * 1024, resource.getrlimit(resource.RLIMIT_STACK)[1]))
from quenvik import Tolm
try:
    Tolm('start: "a"\\n')
except RecursionError as error:
    print(error)
"""
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        "this thread's stack has no room left for a build; raise the main thread's stack limit (ulimit -s)"
    )


# A contextual lexer builds a state's lexer at the first parse that needs it,
# with that parse's stack: a look-ahead terminal's compile has no room on a
# thread of 36 KiB, and says so without blaming a nesting that is not
# there, unless build_lexers_eagerly built it on the main thread.
LAZY_LEXER_CHILD = """
import threading
from quenvik import Tolm

parser = Tolm('start: X+\\nX: /(?=a)a/\\n%ignore " "\\n')
if {eager}:
    parser.build_lexers_eagerly()
outcome = []

def parse():
    try:
        outcome.append(str(parser.parse("a a")))
    except RecursionError as error:
        outcome.append(str(error))

threading.stack_size(36 * 1024)
thread = threading.Thread(target=parse)
thread.start()
thread.join()
print(outcome[0])
"""


@pytest.mark.parametrize(
    "eager, outcome",
    [
        (False, "this thread's stack has no room left to compile a pattern; give the thread a bigger stack "
                "(threading.stack_size)"),
        (True, "Tree('start', [Token('X', 'a'), Token('X', 'a')])"),
    ],
    ids=["built at the parse", "built eagerly"],
)
def test_a_state_lexer_built_at_a_parse_takes_that_parses_stack(eager, outcome):
    result = run_python(LAZY_LEXER_CHILD.format(eager=eager))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == outcome


# The main thread of a process that sees no /proc (a chroot, a sandbox that
# mounts none), where the C library cannot read the initial stack's bounds:
# the stack limit decides what fits, as it does with /proc. The child runs in
# a mount namespace of its own whose /proc is an empty tmpfs, under the
# stack limit its shell sets, and prints each build's outcome.
WITHOUT_PROC_CHILD = """
import os
from quenvik import Tolm

assert not os.path.exists("/proc/self/maps")
RULE = "start: " + "(" * 39 + '"a"' + ")" * 39
PATTERN = "start: X\\nX: /" + "(" * 250 + "a" + ")" * 250 + "/"
LOOKING = "start: X\\nX: /" + "(" * 249 + "(?=a)a" + ")" * 249 + "/"
# Alternations around a look-ahead, which the backtracking engine's compile
# takes the most stack for (some 370 KiB).
MIXED = "start: X\\nX: /" + "(a|" * 249 + "(?=a)a" + ")" * 249 + "/"
outcome = []
for grammar in (RULE, PATTERN, LOOKING, MIXED):
    try:
        outcome.append(str(Tolm(grammar).parse("a")))
    except RecursionError as error:
        outcome.append(str(error))
print(outcome)
"""


TREE = "Tree('start', [Token('X', 'a')])"
NO_ROOM = "pattern nested too deeply for this thread's stack; raise the main thread's stack limit (ulimit -s)"


@pytest.mark.parametrize(
    "stack_limit, outcome",
    [
        ("8192", ["Tree('start', [])", TREE, TREE, TREE]),
        ("unlimited", ["Tree('start', [])", TREE, TREE, TREE]),
        # Refused with advice that helps, as the rows above show.
        ("256", ["Tree('start', [])", TREE, TREE, NO_ROOM]),
    ],
    ids=["ulimit -s 8192", "ulimit -s unlimited", "ulimit -s 256"],
)
def test_the_main_thread_without_proc_holds_what_its_stack_limit_holds(stack_limit, outcome):
    result = run_without_proc(WITHOUT_PROC_CHILD, stack_limit)
    assert result.returncode == 0, result.stderr
    assert ast.literal_eval(result.stdout.strip()) == outcome


# A main thread whose process lowered its stack limit below the stack already
# in use (to one page): the kernel grows that stack no further, so every
# call is refused, in words that say so and whether or not the C library can
# read the stack (from /proc); once the limit is raised again, the next call
# reads the stack and builds.
PAST_THE_LIMIT_CHILD = """
import resource
kept = resource.getrlimit(resource.RLIMIT_STACK)
resource.setrlimit(resource.RLIMIT_STACK, (resource.getpagesize(), kept[1]))
from quenvik import Tolm

outcome = []
for _ in range(2):
    try:
        outcome.append(str(Tolm('start: "a"\\n').parse("a")))
    except RecursionError as error:
        outcome.append(str(error))
resource.setrlimit(resource.RLIMIT_STACK, kept)
outcome.append(str(Tolm('start: "a"\\n').parse("a")))
print(outcome)
"""
PAST_THE_LIMIT = (
    "this thread's stack cannot grow: its stack limit is below the stack already in use; "
    "raise the main thread's stack limit (ulimit -s)"
)


@pytest.mark.parametrize("proc", [True, False], ids=["with /proc", "without /proc"])
def test_a_main_thread_past_its_lowered_stack_limit_is_refused_in_words_that_say_so(proc):
    result = run_python(PAST_THE_LIMIT_CHILD) if proc else run_without_proc(PAST_THE_LIMIT_CHILD)
    assert result.returncode == 0, result.stderr
    assert ast.literal_eval(result.stdout.strip()) == [PAST_THE_LIMIT, PAST_THE_LIMIT, "Tree('start', [])"]

"""Builds whose grammars nest as deep as their limits allow, on the stacks
that CPython lets a program choose: a thread made after
threading.stack_size(...) and the main thread under a small stack limit.
The engine's walks over rules, patterns and imports check the room left on
the thread's stack at each level, so each build ends in a parser or a
RecursionError, never in a crash; on a stack of the default size every one
builds and parses.

Each stack runs in a child interpreter (a crash ends it with a signal), under
every CPython that the suite runs with."""
import ast

import pytest
from python_process import run_python

# The child runs every road on one stack and prints their outcomes in order.
CHILD = """
import os, resource, shutil, sys, tempfile, threading
size, where = {size}, {where!r}
if where == "main thread":
    resource.setrlimit(resource.RLIMIT_STACK, (size, resource.getrlimit(resource.RLIMIT_STACK)[1]))
from quenvik import Tolm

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
            assert "thread's stack" in str(error), str(error)
            outcome.append("RecursionError")
        else:
            outcome.append("result")

outcome = []
if where == "thread":
    threading.stack_size(size)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
else:
    run()
shutil.rmtree(folder)
print(outcome)
"""

STACKS = [("thread", 64), ("thread", 96), ("thread", 128), ("thread", 256), ("main thread", 128), ("thread", 8192)]


@pytest.mark.parametrize("where, kib", STACKS, ids=[f"{where} of {kib} KiB" for where, kib in STACKS])
def test_deep_grammars_end_in_a_parser_or_recursion_error(where, kib):
    result = run_python(CHILD.format(size=kib * 1024, where=where))
    assert result.returncode == 0, result.stderr
    outcome = ast.literal_eval(result.stdout.strip())
    assert len(outcome) == 6 and set(outcome) <= {"result", "RecursionError"}
    if kib == 8192:
        assert outcome == ["result"] * 6

"""Running out of memory ends in MemoryError (or success), never in a signal,
and leaves the parser usable (an interactive parse cut short refuses to go
on). Each case runs in a child process under an
address-space limit; the runs go on fresh threads, because what a thread
does first (its first released token, its first use of the module's
per-thread state) is where the C library allocates behind our back (the
tree reads excepted: see there)."""
import dis
import subprocess
import sys
import types
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from grammars import JSON
from python_process import run_python, start_python

import quenvik

# The JSON grammar and a transformer that builds Python values from it.
SETUP = f"""
import json, os, resource, threading
from quenvik import Transformer, _native
from quenvik.tree import to_tree

JSON = {JSON!r}

class Values(Transformer):
    def string(self, children):
        return json.loads(str(children[0]))

    def number(self, children):
        return json.loads(str(children[0]))

    def true(self, _):
        return True

    def false(self, _):
        return False

    def null(self, _):
        return None

    def array(self, children):
        return children

    def pair(self, children):
        return tuple(children)

    def object(self, children):
        return dict(children)
"""

# Runs `action()` on a fresh thread once every byte that malloc can still
# hand out is taken, and writes what it gave ("ok", "MemoryError"); nothing
# else may allocate from then on, so the child ends there.
ON_A_THREAD_WITHOUT_MEMORY = """
import ctypes

malloc = ctypes.CDLL(None).malloc
malloc.argtypes = [ctypes.c_size_t]
malloc.restype = ctypes.c_void_p
OUTCOMES = {"ok": b"ok", "MemoryError": b"MemoryError"}

def exhaust_memory():
    for size in (1 << 20, 1 << 16, 1 << 12, 256, 16):
        try:
            while malloc(size):
                pass
        except MemoryError:
            pass

def without_memory(action):
    go = threading.Event()

    def run():
        go.wait()
        exhaust_memory()
        try:
            action()
            outcome = OUTCOMES["ok"]
        except MemoryError:
            outcome = OUTCOMES["MemoryError"]
        os.write(1, outcome)
        os._exit(0)

    thread = threading.Thread(target=run)
    thread.start()
    used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + (64 << 20), resource.RLIM_INFINITY))
    go.set()
    thread.join()
"""


@pytest.mark.parametrize(
    "prepare, action, outcomes",
    [
        # A token made on one thread and released on another, the first
        # thing that thread does with the module.
        ("held = [_native.FastToken('A', 'b')]", "held.clear", {"ok"}),
        ("held = _native.Tolm(JSON, start='value').lex('[1, 2]')", "held.clear", {"ok"}),
        # The first run of a thread, without and with the per-thread state
        # of an embedded transformer, a post-lexer and a backtracking pattern.
        ("run = lambda: _native.Tolm(JSON, start='value').parse('[1, 2]')", "run", {"ok", "MemoryError"}),
        ("parser = _native.Tolm(JSON, start='value', transformer=Values())",
         "lambda: parser.parse('[1, 2]')", {"ok", "MemoryError"}),
        ("class Through:\n    always_accept = ()\n    def process(self, stream):\n        yield from stream\n"
         "parser = _native.Tolm(JSON, start='value', postlex=Through())",
         "lambda: parser.parse('[1, 2]')", {"ok", "MemoryError"}),
        ("parser = _native.Tolm('start: A+\\nA: /(?<!b)a/', lexer='basic')",
         "lambda: parser.lex('aaa')", {"ok", "MemoryError"}),
        # A saved grammar's load, with and without a byte-order mark.
        ("saved = _native.Tolm(JSON, start='value').to_json()",
         "lambda: _native.Tolm.from_json_str(saved)", {"ok", "MemoryError"}),
        ("saved = '\\ufeff' + _native.Tolm(JSON, start='value').to_json()",
         "lambda: _native.Tolm.from_json_str(saved)", {"ok", "MemoryError"}),
    ],
    ids=["token", "lexed-tokens", "parse", "transformer", "post-lexer", "backtracking", "load", "load-bom"],
)
def test_a_thread_without_memory_gets_memory_error_never_a_signal(prepare, action, outcomes):
    child = run_python(SETUP + ON_A_THREAD_WITHOUT_MEMORY + prepare + f"\nwithout_memory({action})\n")
    assert child.returncode == 0, child.stderr
    assert child.stdout in outcomes


# Runs each action of `ACTIONS` under address-space caps from 300 to 600 MB,
# twice per cap, each time on a fresh thread, over a JSON text of 10 MB; after
# each capped run the uncapped `check()` must still give its answer. Prints
# the outcomes of the capped runs.
UNDER_CAPS = """
text = json.dumps([{"name": "x" * 10, "n": i, "vals": [1.5, True, None, "s"]} for i in range(150000)])
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
outcomes = set()

def capped(action, cap_mb):
    resource.setrlimit(resource.RLIMIT_AS, (cap_mb << 20, hard))
    try:
        action()
        outcomes.add("ok")
    except MemoryError:
        outcomes.add("MemoryError")
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

for cap_mb in range(300, 601, 50):
    for _ in range(2):
        thread = threading.Thread(target=capped, args=(ACTION, cap_mb))
        thread.start()
        thread.join()
        assert check(), cap_mb
print(sorted(outcomes))
"""

PLAIN = "parser = _native.Tolm(JSON, start='value')\ncheck = lambda: parser.parse('[1]').root() is not None\n"
TRANSFORMED = (
    "parser = _native.Tolm(JSON, start='value', transformer=Values())\n"
    "check = lambda: parser.parse('[1, {\"a\": null}]').root() == [1, {'a': None}]\n"
)

LAZY = (
    "from quenvik import Tolm\n"
    "tolm = Tolm(JSON, start='value')\n"
    "check = lambda: Values().transform(tolm.parse('[1, {\"a\": null}]')) == [1, {'a': None}]\n"
)


RUNS = {
    "lex": (PLAIN, "lambda: parser.lex(text)"),
    # A parse result takes about 14 bytes per input byte: two results held
    # at once are past the lower caps.
    "parse": (PLAIN, "lambda: (parser.parse(text), parser.parse(text))"),
    "to_tree": (PLAIN, "lambda: to_tree(parser.parse(text))"),
    # Running out of memory inside a transformed parse leaves the transformer
    # usable: the next parse gives its value.
    "transformer": (TRANSFORMED, "lambda: parser.parse(text)"),
    # A transform of an untouched tree, read from the parse result.
    "transform": (LAZY, "lambda: Values().transform(tolm.parse(text))"),
}


def test_large_runs_under_memory_caps_end_in_memory_error_or_success():
    # The children run side by side: each takes some seconds.
    children = {
        name: start_python(SETUP + parser + f"ACTION = {action}\n" + UNDER_CAPS)
        for name, (parser, action) in RUNS.items()
    }
    for name, child in children.items():
        stdout, stderr = child.communicate(timeout=600)
        assert (name, child.returncode, stderr) == (name, 0, "")
        assert "MemoryError" in stdout, name


# Runs `READ` (one of `TREE_READS`) under address-space caps that climb, in
# steps of 3 MB over what the process maps before it parses, until the read
# succeeds: each run parses a text of nested JSON twice and reads the trees
# under the cap. Prints the outcomes. The interpreter's own way out of a frame
# needs memory (an offset it allocates, a caller's frame object) and, finding
# none, spins or raises SystemError; at the highest caps that fail, memory
# runs out to the byte. (On the main thread: a fresh thread's malloc arena,
# mapped before the cap, would leave the parse uncapped.)
TREE_READS_UNDER_CAPS = """
import copy, pickle, random
from collections import deque
from quenvik import Tolm, Visitor_Recursive

def nested_json(size):
    rnd = random.Random(7)

    def value(depth):
        pick = rnd.random()
        if depth < 6 and pick < 0.35:
            return "[" + ", ".join(value(depth + 1) for _ in range(rnd.randrange(6))) + "]"
        if depth < 6 and pick < 0.7:
            return "{" + ", ".join(f'"k{i}": {value(depth + 1)}' for i in range(rnd.randrange(6))) + "}"
        return rnd.choice([json.dumps("s" * rnd.randrange(12)), str(rnd.randrange(-10**6, 10**6)), str(rnd.random())])

    items, length = [], 0
    while length < size:
        items.append(value(0))
        length += len(items[-1]) + 2
    return "[" + ", ".join(items) + "]"

text = nested_json(1_000_000)
tolm = Tolm(JSON, start="value")
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
UNCAPPED = (soft, hard)
outcomes = []

def capped(limit):
    # (Nothing here allocates until the cap is lifted: memory may be short
    # until then.)
    outcome = "MemoryError"
    resource.setrlimit(resource.RLIMIT_AS, limit)
    try:
        READ(tolm.parse(text), tolm.parse(text))
        outcome = "ok"
    except MemoryError:
        pass
    finally:
        resource.setrlimit(resource.RLIMIT_AS, UNCAPPED)
    outcomes.append(outcome)

step = 0
while "ok" not in outcomes:
    step += 1
    mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    capped((mapped + step * (3 << 20), hard))
print(sorted(set(outcomes)))
"""

TREE_READS = {
    "==": "lambda tree, other: tree == other",
    "hash": "lambda tree, other: hash(tree)",
    "repr": "lambda tree, other: repr(tree)",
    "pretty": "lambda tree, other: tree.pretty()",
    "iter_subtrees": "lambda tree, other: deque(tree.iter_subtrees(), 0)",
    "iter_subtrees_topdown": "lambda tree, other: deque(tree.iter_subtrees_topdown(), 0)",
    "find_data": "lambda tree, other: deque(tree.find_data('pair'), 0)",
    "find_token": "lambda tree, other: deque(tree.find_token('ESCAPED_STRING'), 0)",
    "visit": "lambda tree, other: Visitor_Recursive().visit(tree)",
    "transform": "lambda tree, other: Values().transform(tree)",
    "deepcopy": "lambda tree, other: copy.deepcopy(tree)",
    "pickle": "lambda tree, other: pickle.dumps(tree)",
}


def test_tree_reads_under_memory_caps_end_in_memory_error_or_success():
    def run(read):
        try:
            child = run_python(SETUP + f"READ = {read}\n" + TREE_READS_UNDER_CAPS)
        except subprocess.TimeoutExpired:
            return "timed out"
        return child.returncode, child.stderr, child.stdout

    # Four children at a time: each takes some seconds, and a few hundred MB.
    with ThreadPoolExecutor(4) as pool:
        results = dict(zip(TREE_READS, pool.map(run, TREE_READS.values()), strict=True))
    expected = (0, "", "['MemoryError', 'ok']\n")
    assert {name: result for name, result in results.items() if result != expected} == {}


# Drives an interactive parse of a JSON text of 1 MB under address-space caps
# that climb, in steps of 4 MB over what the process maps, until the parse
# succeeds: each run feeds one token, then resume_parse under the cap. Once
# the cap is lifted, a run that ran out of memory refuses every later step
# with the already-failed error (its stacks may be out of step), and the
# parser still parses. Prints the outcomes. (On the main thread, as the tree
# reads do.)
INTERACTIVE_UNDER_CAPS = """
from quenvik import CallbackError, Tolm

text = json.dumps([{"name": "x" * 10, "n": i, "vals": [1.5, True, None, "s"]} for i in range(15000)])
expected = json.loads(text)
parser = Tolm(JSON, start="value", **OPTIONS)
value = (lambda result: result) if OPTIONS else Values().transform
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
UNCAPPED = (soft, hard)
outcomes = []

def refused(step):
    try:
        step()
    except CallbackError as error:
        # Memory may also run out once the tree is made, after the parse
        # itself finished.
        return str(error).startswith(("this interactive parse already failed", "this interactive parse is finished"))
    return False

step = 0
while "ok" not in outcomes:
    step += 1
    interactive = parser.parse_interactive(text)
    interactive.feed_next()
    mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    outcome = "MemoryError"
    resource.setrlimit(resource.RLIMIT_AS, (mapped + step * (4 << 20), hard))
    try:
        result = interactive.resume_parse()
        outcome = "ok"
    except MemoryError:
        pass
    finally:
        resource.setrlimit(resource.RLIMIT_AS, UNCAPPED)
    outcomes.append(outcome)
    if outcome == "ok":
        assert value(result) == expected
        continue
    for later in ("resume_parse", "feed_eof", "feed_next", "exhaust_lexer", "peek_next"):
        assert refused(getattr(interactive, later)), (step, later)
    assert value(parser.parse('[1, {"a": null}]')) == [1, {"a": None}]
print(sorted(set(outcomes)))
"""


@pytest.mark.parametrize("options", ["{}", "{'transformer': Values()}"], ids=["tree", "transformer"])
def test_an_interactive_parse_that_ran_out_of_memory_refuses_later_steps(options):
    child = run_python(SETUP + f"OPTIONS = {options}\n" + INTERACTIVE_UNDER_CAPS)
    assert (child.returncode, child.stderr, child.stdout) == (0, "", "['MemoryError', 'ok']\n")


# Instructions that cannot raise. (A RERAISE with an argument raises again
# at the offset taken already; the one after a failed `except BaseException`
# match is never reached.)
CANNOT_RAISE = {
    "NOP", "CACHE", "PUSH_EXC_INFO", "POP_EXCEPT", "CHECK_EXC_MATCH", "LOAD_GLOBAL", "LOAD_CONST",
    "LOAD_FAST", "LOAD_FAST_LOAD_FAST", "STORE_FAST", "STORE_FAST_STORE_FAST", "STORE_FAST_LOAD_FAST",
    "STORE_DEREF", "DELETE_FAST", "COPY", "SWAP", "POP_TOP", "RETURN_VALUE", "RETURN_CONST", "JUMP_FORWARD",
    "POP_JUMP_IF_FALSE", "POP_JUMP_FORWARD_IF_FALSE", "POP_JUMP_IF_NONE", "POP_JUMP_FORWARD_IF_NONE",
}


def raising_past_small_offsets(code):
    """The instructions of `code` that can raise, past 256 code units, in a
    range whose handler the interpreter enters with the raising instruction's
    offset (an except or finally body, a with body, a generator's body)."""
    bytecode = dis.Bytecode(code)
    ranges = [(entry.start, entry.end) for entry in bytecode.exception_entries if entry.lasti]
    instructions = list(bytecode)
    unreached = {
        after.argval
        for load, check, after in zip(instructions, instructions[1:], instructions[2:], strict=False)
        if check.opname == "CHECK_EXC_MATCH" and load.argval == "BaseException"
    }
    return [
        f"{code.co_qualname}: {instruction.opname} at {instruction.offset // 2}"
        for instruction in instructions
        if instruction.offset // 2 > 256
        and any(start <= instruction.offset < end for start, end in ranges)
        and instruction.opname not in CANNOT_RAISE
        and not (instruction.opname == "RERAISE" and (instruction.arg or instruction.offset in unreached))
    ]


@pytest.mark.skipif(sys.version_info >= (3, 14), reason="later interpreters push the offset without allocating")
def test_no_handler_of_the_package_is_entered_with_an_offset_that_needs_memory():
    """The offset that the interpreter pushes entering such a handler is an
    int it allocates past 256 code units; when that fails under a memory cap
    it enters the same handler again, for ever."""
    found = []
    for path in sorted(Path(quenvik.__file__).parent.rglob("*.py")):
        codes = [compile(path.read_text(), str(path), "exec")]
        while codes:
            code = codes.pop()
            found += [f"{path.name}: {place}" for place in raising_past_small_offsets(code)]
            codes += [const for const in code.co_consts if isinstance(const, types.CodeType)]
    assert found == []


# Walks of the shapes that quenvik._stopping rules out, and the one it asks
# for: the check above must tell them apart (`PADDING` puts the handler's
# body past 256 code units).
PADDING = "\n".join(f"        node = stack[{i}]" for i in range(160))
WALK_SHAPES = {
    "raise in the handler": ("try:\n" + PADDING + "\n    except BaseException:\n        stack = None\n        raise", True),
    "cleanup in a finally body": ("try:\n" + PADDING + "\n    finally:\n        stack.clear()", True),
    # (3.11 puts no handler around a generator's body.)
    "a long generator": ("if stack:\n" + PADDING + "\n    yield node", sys.version_info >= (3, 12)),
    "the error given back": (
        "try:\n" + PADDING + "\n    except BaseException as error:\n        stack = node = None\n        return error",
        False,
    ),
}


@pytest.mark.skipif(sys.version_info >= (3, 14), reason="later interpreters push the offset without allocating")
@pytest.mark.parametrize("body, flagged", WALK_SHAPES.values(), ids=WALK_SHAPES.keys())
def test_the_check_finds_walks_that_break_the_rule(body, flagged):
    module = compile(f"def walk(stack):\n    node = None\n    {body}\n", "<walk>", "exec")
    code = next(const for const in module.co_consts if isinstance(const, types.CodeType))
    assert bool(raising_past_small_offsets(code)) is flagged

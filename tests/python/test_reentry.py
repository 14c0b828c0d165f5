"""Python code that the package calls from its native code (an import
loader, a post-lexer, a lexer callback, a transformer, on_error, a custom
lexer, the error builder) and that calls into the package again: every such
road is bounded per thread, so that a high recursion limit cannot let the
native frames overflow the stack. Nested parses and builds count together:
past eight levels the call raises RecursionError, whatever the lexer, on
the main thread and on a thread of the default stack size alike, and every
level gives its count back on the way out. A save counts apart: it saves at
any depth of parses and builds, and only saves inside a save (signal
handlers that save while it runs) are refused past eight. On a small stack
the room left on it ends a road first, with RecursionError too.

Each road runs in a child interpreter at a recursion limit of 20000, where
an unbounded road ends the process with a crash (the suite runs under every
CPython of the machine, and its children with it)."""
import ast
import textwrap

import pytest
from python_process import run_python

# The child: `road()` (defined by the row) enters the package, and its Python
# code appends to `calls` each time it is called, then calls in again. Two
# tries on the main thread (the second sees the first's counts given back),
# one on a new thread, then a plain parse.
CHILD = """
import sys, threading
sys.setrecursionlimit(20000)
from quenvik import Tolm, Transformer, find_grammar_errors, list_grammar_imports
from quenvik._native import register_error_builder
from quenvik.exceptions import build_error
from quenvik.lexer import BasicLexer
from quenvik.postlex import PostLex

A = 'start: A\\nA: "a"\\n'
IMPORTS = '%import other.X\\nstart: X\\n'
PARSING = (
    "parsing re-entered more than 8 levels deep on one thread (a custom lexer or transformer callback that "
    "parses, or drives an interactive parser); each level costs a native parse frame, so this would overflow "
    "the stack"
)
BUILDING = "building re-entered more than 8 levels deep on one thread ("
calls = []


# A custom lexer that hands out the tokens of a basic lexer.
class Basic:
    def __init__(self, conf):
        self.lexer = BasicLexer(conf)

    def lex(self, state, parser_state):
        return self.lexer.lex(state)

{road}

def attempt():
    calls.clear()
    try:
        road()
    except RecursionError as error:
        text = str(error)
        refused = "parse" if text == PARSING else "build" if text.startswith(BUILDING) else text
        return refused, len(calls)
    return "no RecursionError", len(calls)

outcomes = [attempt(), attempt()]
thread = threading.Thread(target=lambda: outcomes.append(attempt()))
thread.start()
thread.join()
outcomes.append(repr(Tolm(A).parse("a")))
print(outcomes)
"""

# (road, the entry refused: "parse" with the parse's text or "build", Python
# calls before the refusal). A build, a parse and an interactive step each
# take one level while they run; a road whose callback builds and then
# parses is refused at the ninth build. The steps of a custom lexer's basic
# lexer take none: they run under their parse, and so does a post-lexer's
# pull (a pull of a stream that is already pulling is refused, so a pull
# never runs under itself without a parse between).
ROADS = {
    "an import loader that builds": (
        """
        def loader(base, path):
            calls.append(path)
            Tolm(IMPORTS, import_paths=[loader])
            return ("other.tolm", 'X: "x"\\n')

        def road():
            Tolm(IMPORTS, import_paths=[loader])
        """,
        "build",
        8,
    ),
    "an import loader at the end of the longest chain of imports that builds": (
        """
        # Each file imports the next, 64 deep (as deep as imports go): the
        # loader runs under the deepest frames a build has.
        def loader(base, path):
            depth = int(path.split(".")[0][1:])
            if depth < 64:
                return (path, f"%import a{depth + 1}.X\\n")
            calls.append(path)
            road()
            return (path, 'X: "x"\\n')

        def road():
            Tolm("%import a1.X\\nstart: X\\n", import_paths=[loader])
        """,
        "build",
        8,
    ),
    "list_grammar_imports through its loader": (
        """
        def loader(base, path):
            calls.append(path)
            list_grammar_imports(IMPORTS, [loader])
            return ("other.tolm", 'X: "x"\\n')

        def road():
            list_grammar_imports(IMPORTS, [loader])
        """,
        "build",
        8,
    ),
    "a post-lexer's always_accept that loads a saved grammar": (
        """
        SAVED = Tolm(A).to_json()

        class Accepting(PostLex):
            @property
            def always_accept(self):
                calls.append(1)
                Tolm.from_json_str(SAVED, postlex=Accepting())
                return ()

            def process(self, stream):
                yield from stream

        def road():
            Tolm.from_json_str(SAVED, postlex=Accepting())
        """,
        "build",
        8,
    ),
    "a lexer callback that builds and parses": (
        """
        def callback(token):
            calls.append(token)
            Tolm(A, lexer_callbacks={"A": callback}).parse("a")
            return token

        def road():
            Tolm(A, lexer_callbacks={"A": callback}).parse("a")
        """,
        "build",
        8,
    ),
    "a lexer callback under a Python post-lexer's pull": (
        """
        class Through(PostLex):
            def process(self, stream):
                yield from stream

        def callback(token):
            calls.append(token)
            Tolm(A, postlex=Through(), lexer_callbacks={"A": callback}).parse("a")
            return token

        def road():
            Tolm(A, postlex=Through(), lexer_callbacks={"A": callback}).parse("a")
        """,
        "build",
        8,
    ),
    "a transformer that builds and parses": (
        """
        class Nesting(Transformer):
            def start(self, children):
                calls.append(1)
                Tolm(A, transformer=Nesting()).parse("a")
                return children

        def road():
            Tolm(A, transformer=Nesting()).parse("a")
        """,
        "build",
        8,
    ),
    "on_error that builds and parses": (
        """
        def on_error(error):
            calls.append(error)
            Tolm(A).parse("b", on_error=on_error)
            return False

        def road():
            Tolm(A).parse("b", on_error=on_error)
        """,
        "build",
        8,
    ),
    "a custom lexer class that builds": (
        """
        class Building:
            def __init__(self, conf):
                calls.append(conf)
                self.lexer = BasicLexer(conf)
                Tolm(A, lexer=Building)

            def lex(self, state, parser_state):
                return self.lexer.lex(state)

        def road():
            Tolm(A, lexer=Building)
        """,
        "build",
        8,
    ),
    "a lexer callback of a custom lexer's basic lexer that builds and parses": (
        """
        def callback(token):
            calls.append(token)
            Tolm(A, lexer=Basic, lexer_callbacks={"A": callback}).parse("a")
            return token

        def road():
            Tolm(A, lexer=Basic, lexer_callbacks={"A": callback}).parse("a")
        """,
        "build",
        8,
    ),
    "a lexer callback that parses": (
        """
        def callback(token):
            calls.append(token)
            PARSER.parse("a")
            return token

        PARSER = Tolm(A, lexer_callbacks={"A": callback})

        def road():
            PARSER.parse("a")
        """,
        "parse",
        8,
    ),
    "a lexer callback of a custom lexer's basic lexer that parses": (
        """
        # The custom lexer's cursor runs under its parse and takes no level:
        # eight parses nest, as without a custom lexer.
        def callback(token):
            calls.append(token)
            PARSER.parse("a")
            return token

        PARSER = Tolm(A, lexer=Basic, lexer_callbacks={"A": callback})

        def road():
            PARSER.parse("a")
        """,
        "parse",
        8,
    ),
    "the error builder of a build error": (
        """
        def builder(kind, payload):
            calls.append(kind)
            Tolm("start: missing\\n")
            return build_error(kind, payload)

        register_error_builder(builder)

        def road():
            Tolm("start: missing\\n")
        """,
        "build",
        8,
    ),
    "the error builder of find_grammar_errors": (
        """
        # What the builder raises is the entry of its error: raised again.
        def road():
            for exception, message in find_grammar_errors("start: :\\n"):
                if isinstance(exception, RecursionError):
                    raise exception

        def builder(kind, payload):
            calls.append(kind)
            road()
            return build_error(kind, payload)

        register_error_builder(builder)
        """,
        "build",
        8,
    ),
    "the error builder of a finished interactive parse's refusal": (
        """
        PARSER = Tolm(A)

        def finished():
            parse = PARSER.parse_interactive("a")
            parse.resume_parse()
            return parse

        def builder(kind, payload):
            calls.append(kind)
            finished().feed_next()
            return build_error(kind, payload)

        register_error_builder(builder)

        def road():
            finished().feed_next()
        """,
        "parse",
        8,
    ),
    "the error builder of parse_interactive's and copy's refusals": (
        """
        EARLEY = Tolm(A, parser="earley")
        TRANSFORMED = Tolm(A, transformer=Transformer())

        def builder(kind, payload):
            calls.append(kind)
            if len(calls) % 2:
                EARLEY.parse_interactive("a")
            else:
                TRANSFORMED.parse_interactive("a").copy()
            return build_error(kind, payload)

        register_error_builder(builder)

        def road():
            EARLEY.parse_interactive("a")
        """,
        "parse",
        8,
    ),
}


@pytest.mark.parametrize("road, refused, calls", ROADS.values(), ids=list(ROADS))
def test_a_road_back_into_native_code_ends_in_recursion_error(road, refused, calls):
    result = run_python(CHILD.format(road=textwrap.dedent(road)))
    assert result.returncode == 0, result.stderr
    outcomes = ast.literal_eval(result.stdout.strip())
    assert outcomes == [(refused, calls)] * 3 + ["Tree('start', [Token('A', 'a')])"]


# The child: `road()` (defined by the row) nests eight calls, whose Python
# code appends to `levels`, and the innermost saves a plain parser: the
# levels and whether the save gave the plain save's text, or the refusal, on
# the main thread and on a new thread.
SAVE_UNDER_CHILD = """
import sys, threading
sys.setrecursionlimit(20000)
from quenvik import Tolm, Transformer

A = 'start: A\\nA: "a"\\n'
PLAIN = Tolm(A)
SAVED = PLAIN.to_json()
levels, saves = [], []

{road}

def attempt():
    levels.clear()
    saves.clear()
    try:
        road()
    except RecursionError as error:
        return str(error)
    return len(levels), saves == [SAVED]

outcomes = [attempt()]
thread = threading.Thread(target=lambda: outcomes.append(attempt()))
thread.start()
thread.join()
print(outcomes)
"""

# Roads as deep as the count lets them go: the innermost holds the eighth
# level.
SAVES_UNDER = {
    "the transformer of the eighth of eight nested parses": """
        class Nesting(Transformer):
            def __init__(self, level):
                self.level = level

            def start(self, children):
                levels.append(self.level)
                if self.level + 1 < len(PARSERS):
                    PARSERS[self.level + 1].parse("a")
                else:
                    saves.append(PLAIN.to_json())
                return children

        PARSERS = [Tolm(A, transformer=Nesting(level)) for level in range(8)]

        def road():
            PARSERS[0].parse("a")
        """,
    "the import loader of the eighth of eight nested builds": """
        def loader(base, path):
            levels.append(path)
            if len(levels) < 8:
                Tolm('%import other.X\\nstart: X\\n', import_paths=[loader])
            else:
                saves.append(PLAIN.to_json())
            return ("other.tolm", 'X: "x"\\n')

        def road():
            Tolm('%import other.X\\nstart: X\\n', import_paths=[loader])
        """,
}


@pytest.mark.parametrize("road", SAVES_UNDER.values(), ids=list(SAVES_UNDER))
def test_a_save_at_the_bottom_of_nested_parses_and_builds_gives_the_plain_text(road):
    result = run_python(SAVE_UNDER_CHILD.format(road=textwrap.dedent(road)))
    assert result.returncode == 0, result.stderr
    assert ast.literal_eval(result.stdout.strip()) == [(8, True)] * 2


# The child: a save of a big grammar whose pauses run a SIGALRM handler
# every 5 ms that saves it again, so that saves nest in saves until one is
# refused; the refusal and how many saves ran at once, twice (the second
# sees the first's counts given back), then a save alone. Where saves ran
# no handler until they ended, they would never nest: the timer stops after
# 50 handlers, and the save ends without a refusal.
SAVE_IN_SAVE_CHILD = """
import signal, sys
sys.setrecursionlimit(20000)
from quenvik import Tolm

BIG = Tolm("\\n".join(["start: r0", "r3000: NAME", "NAME: /[a-z]+/"]
    + [f'r{i}: "(" r{i + 1} ")" | NAME r{i + 1} "," | "x"' for i in range(3000)]))
SAVED = BIG.to_json()
running, handled, outcome = [0], [0], []

def save():
    running[0] += 1
    try:
        return BIG.to_json()
    except RecursionError as error:
        if not outcome:
            outcome.append((str(error), running[0]))
        raise
    finally:
        running[0] -= 1

def handler(signum, frame):
    handled[0] += 1
    if handled[0] == 50:
        signal.setitimer(signal.ITIMER_REAL, 0)
    if not outcome:
        save()

signal.signal(signal.SIGALRM, handler)
outcomes = []
for _ in range(2):
    outcome.clear()
    handled[0] = 0
    signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
    try:
        save()
        outcomes.append("no RecursionError")
    except RecursionError:
        outcomes.append(outcome[0])
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
outcomes.append(BIG.to_json() == SAVED)
print(outcomes)
"""

SAVE_IN_SAVE = (
    "saving re-entered more than 8 levels deep on one thread (a signal handler that saves a grammar while a save "
    "runs: a save inside a save); each level costs native frames, so this would overflow the stack"
)


def test_saves_re_entered_from_a_saves_signal_handlers_are_refused_at_the_ninth():
    result = run_python(SAVE_IN_SAVE_CHILD)
    assert result.returncode == 0, result.stderr
    assert ast.literal_eval(result.stdout.strip()) == [(SAVE_IN_SAVE, 9)] * 2 + [True]


# The child: `road` (a name below) runs on a thread of `size` bytes of stack
# (or on the main thread, under a stack limit of `size` set as `ulimit -s`
# would, before the package reads it) and ends in a result or a
# RecursionError. The parsers of the transformer road are built first on the
# main thread: on the smallest stacks a build has no room.
SMALL_STACK_CHILD = """
import resource, sys, threading
size, where, road = {size}, {where!r}, {road!r}
if where == "main thread":
    resource.setrlimit(resource.RLIMIT_STACK, (size, resource.getrlimit(resource.RLIMIT_STACK)[1]))
sys.setrecursionlimit(20000)
from quenvik import Tolm, Transformer

A = 'start: A\\nA: "a"\\n'

# Eight parses, each from the transformer of the one before: as deep as
# the count lets parses nest.
class Nesting(Transformer):
    def __init__(self, level):
        self.level = level

    def start(self, children):
        if self.level + 1 < len(PARSERS):
            PARSERS[self.level + 1].parse("a")
        return children

PARSERS = [Tolm(A, transformer=Nesting(level)) for level in range(8)]

def loader(base, path):
    depth = int(path.split(".")[0][1:])
    if depth < 64:
        return (path, f"%import a{{depth + 1}}.X\\n")
    if road == "a loader at the end of the chain that builds again" and len(built) < 8:
        built.append(path)
        chain()
    return (path, 'X: "x"\\n')

def chain():
    Tolm("%import a1.X\\nstart: X\\n", import_paths=[loader])

built = []
ROADS = {{
    "nested transformer parses": lambda: PARSERS[0].parse("a"),
    "a build of a 64-file import chain": chain,
    "a loader at the end of the chain that builds again": chain,
}}

def run():
    try:
        ROADS[road]()
    except RecursionError:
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
print(outcome[0])
"""

SMALL_STACKS = [("thread", 32 * 1024), ("thread", 64 * 1024), ("thread", 128 * 1024), ("thread", 1024 * 1024),
                ("main thread", 256 * 1024)]


@pytest.mark.parametrize("where, size", SMALL_STACKS, ids=[f"{where} of {size // 1024} KiB" for where, size in SMALL_STACKS])
@pytest.mark.parametrize(
    "road", ["nested transformer parses", "a build of a 64-file import chain", "a loader at the end of the chain that builds again"]
)
def test_a_small_stack_ends_a_road_in_recursion_error_not_a_crash(where, size, road):
    result = run_python(SMALL_STACK_CHILD.format(size=size, where=where, road=road))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() in ("result", "RecursionError")
    if size == 1024 * 1024:
        # Eight levels of a loader at the end of the chain take some 1.1
        # MiB; the other roads fit.
        fits = road != "a loader at the end of the chain that builds again"
        assert result.stdout.strip() == ("result" if fits else "RecursionError")

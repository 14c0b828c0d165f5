"""Python code that the package calls from its native code (an import
loader, a post-lexer, a lexer callback, a transformer, on_error, a custom
lexer, the error builder) and that calls into the package again: every such
road is bounded per thread, so that a high recursion limit cannot let the
native frames overflow the stack. Past eight levels the call raises
RecursionError, on the main thread and on a thread of the default stack
size alike, and every level gives its count back on the way out.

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
PREFIX = "parsing re-entered more than 8 levels deep on one thread ("
calls = []

{road}

def attempt():
    calls.clear()
    try:
        road()
    except RecursionError as error:
        return str(error).startswith(PREFIX), len(calls)
    return "no RecursionError", len(calls)

outcomes = [attempt(), attempt()]
thread = threading.Thread(target=lambda: outcomes.append(attempt()))
thread.start()
thread.join()
outcomes.append(repr(Tolm(A).parse("a")))
print(outcomes)
"""

# (road, Python calls before the refusal). A build, a parse, a lexing step
# and an interactive step each take one level while they run: a road whose
# Python code runs inside two of them at once (a parse, and under it the
# custom lexer's basic lexer step) reaches the bound in fewer calls. A
# post-lexer's pull takes none: it runs inside its parse, and a pull of a
# stream that is already pulling is refused, so a pull never runs under
# itself without a parse between.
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
        8,
    ),
    "a custom lexer class that builds (its basic lexer refused)": (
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
        8,
    ),
    "a lexer callback of a custom lexer's basic lexer": (
        """
        class Basic:
            def __init__(self, conf):
                self.lexer = BasicLexer(conf)

            def lex(self, state, parser_state):
                return self.lexer.lex(state)

        def callback(token):
            calls.append(token)
            Tolm(A, lexer=Basic, lexer_callbacks={"A": callback}).parse("a")
            return token

        def road():
            Tolm(A, lexer=Basic, lexer_callbacks={"A": callback}).parse("a")
        """,
        4,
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
        8,
    ),
}


@pytest.mark.parametrize("road, calls", ROADS.values(), ids=list(ROADS))
def test_a_road_back_into_native_code_ends_in_recursion_error(road, calls):
    result = run_python(CHILD.format(road=textwrap.dedent(road)))
    assert result.returncode == 0, result.stderr
    outcomes = ast.literal_eval(result.stdout.strip())
    assert outcomes == [(True, calls)] * 3 + ["Tree('start', [Token('A', 'a')])"]

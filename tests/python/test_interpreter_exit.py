"""A daemon thread inside native work when the interpreter exits ends
quietly: the process exits with the program's own status, with nothing on
its error stream, on every road into the engine (with and without callbacks
into Python), whatever the thread is doing at the moment of the exit."""
import pytest
from grammars import JSON
from python_process import holding_a_transformer_parser, run_python

# The child: a daemon thread runs `call(parser)` for ever, and the main
# thread ends after `sleep` seconds with status 3.
CHILD = """
import json, sys, threading, time
from quenvik import Tolm, Transformer
from quenvik.postlex import PostLex

GRAMMAR = {grammar!r}
big = json.dumps([{{"k": [i, "word", None, True, i / 4]}} for i in range(100_000)])
small = json.dumps([{{"k": [i, "word"]}} for i in range(2_000)])

class Through(PostLex):
    def process(self, stream):
        yield from stream

class Numbers(Transformer):
    def number(self, children):
        return float(children[0])

def same(token):
    return token

options, call = {{
    "parse": ({{}}, lambda p: p.parse(big)),
    "lex": ({{"lexer": "basic"}}, lambda p: p.lex(big)),
    "parse_eager": ({{}}, lambda p: p.parse_eager(big)),
    "lexer callback": ({{"lexer_callbacks": {{"SIGNED_NUMBER": same}}}}, lambda p: p.parse(big)),
    "post-lexer": ({{"postlex": Through()}}, lambda p: p.parse(big)),
    "on_error": ({{}}, lambda p: p.parse(big.replace(",", " @,", 3000), on_error=lambda e: True)),
    "transformer": ({{"transformer": Numbers()}}, lambda p: p.parse(big)),
    "interactive": ({{}}, lambda p: p.parse_interactive(big).resume_parse()),
    "earley": ({{"parser": "earley", "lexer": "basic"}}, lambda p: p.parse(small)),
    "build": ({{}}, lambda p: Tolm(GRAMMAR, start="value")),
}}[{road!r}]
parser = Tolm(GRAMMAR, start="value", **options)

def forever():
    while True:
        call(parser)

threading.Thread(target=forever, daemon=True).start()
time.sleep({sleep})
sys.exit(3)
"""

ROADS = ["parse", "lex", "parse_eager", "lexer callback", "post-lexer", "on_error", "transformer", "interactive",
         "earley", "build"]


@pytest.mark.parametrize("road", ROADS)
def test_a_daemon_thread_in_native_work_ends_quietly_at_exit(road):
    # Exits at several moments of the thread's work: inside the engine with
    # or without the interpreter lock, inside a callback, between calls.
    for sleep in (0.05, 0.12, 0.2, 0.31):
        child = run_python(CHILD.format(grammar=JSON, road=road, sleep=sleep), timeout=120)
        assert (child.returncode, child.stderr) == (3, ""), (road, sleep)


# Registered before the package's own exit hook, so run after it: the
# daemon thread that holds the parser has parked by then.
LATE_CHILD = """
import atexit

def late():
    try:
        parser.parse("[1]")
        print("parsed")
    except RuntimeError as error:
        print("refused:", error)

atexit.register(late)
"""


def test_code_at_exit_is_refused_a_parser_that_a_stopped_thread_holds():
    child = run_python(LATE_CHILD + holding_a_transformer_parser(JSON, 400_000, daemon=True), timeout=120)
    assert (child.returncode, child.stderr) == (0, "")
    assert child.stdout in (
        "parsed\n",  # the daemon thread's parse ended before the exit
        "refused: the parser's embedded transformer is held by a thread that stopped when the interpreter began to "
        "exit\n",
    )

"""Interactive steps stopped by an exception, and finished steps whose result
was lost.

One rule for every step, with or without an embedded transformer: an
exception raised while the next token is being made (by a lexer callback)
feeds nothing of it, and the same step taken again goes on to the whole
result; any other (a post-lexer's, one that came up through the post-lexer,
a transformer callback's) leaves the parse refusing every later step. A
finished parse gives its result again to feed_eof and resume_parse."""
import pathlib

import pytest
from grammars import BLOCKS
from python_process import run_python

from quenvik import CallbackError, Tolm, Transformer, _native
from quenvik.lexer import Token
from quenvik.postlex import Indenter

LISTS = r"""
?start: value
?value: list | SIGNED_NUMBER
list: "[" [value ("," value)*] "]"
SIGNED_NUMBER: /-?[0-9]+/
%ignore " "
"""
TEXT = "[1, [2, 3], 4]"
FAILED = "this interactive parse already failed"


class Values(Transformer):
    def list(self, children):
        return list(children)

    def SIGNED_NUMBER(self, token):
        return int(token)


class Once:
    """Raises `error` on the third number it is given, once."""

    def __init__(self, error):
        self.error = error
        self.numbers = 0

    def due(self, token):
        if token.type != "SIGNED_NUMBER":
            return False
        self.numbers += 1
        return self.numbers == 3


def lexer_callback(once):
    def callback(token):
        if once.due(token):
            raise once.error
        return token

    return {"lexer_callbacks": {"SIGNED_NUMBER": callback}}


class PassingPostlex:
    always_accept = ()

    def process(self, stream):
        yield from stream


class RaisingPostlex(PassingPostlex):
    def __init__(self, once):
        self.once = once

    def process(self, stream):
        for token in stream:
            if self.once.due(token):
                raise self.once.error
            yield token


class RaisingValues(Values):
    def __init__(self, once):
        self.once = once

    def SIGNED_NUMBER(self, token):
        if self.once.due(token):
            raise self.once.error
        return int(token)


# Where the exception comes from: the options that raise it once (given the
# Once), whether the parse goes on to the whole result afterwards, and
# whether the source can run with the embedded transformer switched off.
SOURCES = {
    "lexer callback": (lexer_callback, True),
    "post-lexer": (lambda once: {"postlex": RaisingPostlex(once)}, False),
    "lexer callback under a post-lexer": (
        lambda once: {**lexer_callback(once), "postlex": PassingPostlex()},
        False,
    ),
    "transformer callback": (lambda once: {"transformer": RaisingValues(once), "batch_size": 1}, False),
}


def to_the_end_by_feed_next(interactive):
    while interactive.feed_next() is not None:
        pass
    return interactive.feed_eof()


def to_the_end_by_peek_next(interactive):
    while interactive.peek_next() is not None:
        interactive.feed_next()
    return interactive.feed_eof()


def to_the_end_by_exhaust_lexer(interactive):
    interactive.exhaust_lexer()
    return interactive.feed_eof()


def to_the_end_by_iter_parse(interactive):
    for _ in interactive.iter_parse():
        pass
    return interactive.feed_eof()


def to_the_end_by_retyped_handles(interactive):
    for token in interactive.iter_parse():
        token.value = str(token)  # fed through the commit gate with its type and value
    return interactive.feed_eof()


# Every step that drives the parse over the text, as a caller goes on with
# it after an exception: the same step again, to the end.
DRIVES = {
    "feed_next": to_the_end_by_feed_next,
    "peek_next": to_the_end_by_peek_next,
    "exhaust_lexer, feed_eof": to_the_end_by_exhaust_lexer,
    "resume_parse": lambda interactive: interactive.resume_parse(),
    "iter_parse": to_the_end_by_iter_parse,
    "iter_parse, retyped": to_the_end_by_retyped_handles,
}

CASES = [
    pytest.param(source, error, lexer, transformed, drive, id=f"{source}-{error.__name__}-{lexer}-{kind}-{drive}")
    for source, (_, goes_on) in SOURCES.items()
    for error in ([ValueError, KeyboardInterrupt] if goes_on else [ValueError])
    for lexer in ["basic", "contextual"]
    for transformed, kind in [(False, "tree"), (True, "transformer")]
    if transformed or source != "transformer callback"
    for drive in DRIVES
]


@pytest.mark.parametrize("source, error, lexer, transformed, drive", CASES)
def test_a_step_stopped_by_an_exception_goes_on_whole_or_refuses(source, error, lexer, transformed, drive):
    make_options, goes_on = SOURCES[source]
    raised = error("once")
    once = Once(raised)
    options = make_options(once)
    if transformed:
        options.setdefault("transformer", Values())
    tolm = Tolm(LISTS, lexer=lexer, **options)
    expected = Tolm(LISTS, lexer=lexer, transformer=Values() if transformed else None).parse(TEXT)
    interactive = tolm.parse_interactive(TEXT)
    with pytest.raises(error) as info:
        DRIVES[drive](interactive)
    assert info.value is raised
    if goes_on:
        assert DRIVES[drive](interactive) == expected
        assert once.numbers == 5  # the third number was lexed again
    else:
        for step in [interactive.resume_parse, interactive.feed_eof, interactive.peek_next, interactive.feed_next]:
            with pytest.raises(CallbackError, match=FAILED):
                step()


@pytest.mark.parametrize("lexer", ["basic", "contextual"])
def test_a_transformer_callback_stops_feed_token_for_good(lexer):
    tokens = Tolm(LISTS, lexer=lexer).lex(TEXT)
    raised = ValueError("once")
    tolm = Tolm(LISTS, lexer=lexer, transformer=RaisingValues(Once(raised)), batch_size=1)
    interactive = tolm.parse_interactive("")
    with pytest.raises(ValueError) as info:
        for token in tokens:
            interactive.feed_token(Token(token.type, str(token)))
    assert info.value is raised
    with pytest.raises(CallbackError, match=FAILED):
        interactive.feed_token(Token("RSQB", "]"))


@pytest.mark.parametrize("drive", ["resume_parse", "exhaust_lexer, feed_eof"])
@pytest.mark.parametrize("error", [ValueError, KeyboardInterrupt])
def test_a_lexer_callback_under_the_native_indenter_loses_no_token(drive, error):
    text = "a\nb:\n    c\n    d\ne\n"
    raised = error("once")
    names = []

    def callback(token):
        names.append(str(token))
        if len(names) == 3:
            raise raised
        return token

    class BlockIndenter(Indenter):
        nl_type = "_NL"
        indent_type = "_INDENT"
        dedent_type = "_DEDENT"

    tolm = Tolm(BLOCKS, postlex=BlockIndenter(), lexer_callbacks={"NAME": callback})
    interactive = tolm.parse_interactive(text)
    with pytest.raises(error):
        DRIVES[drive](interactive)
    assert DRIVES[drive](interactive) == Tolm(BLOCKS, postlex=BlockIndenter()).parse(text)
    assert names == ["a", "b", "c", "c", "d", "e"]


FINISHES = {
    "resume_parse": lambda interactive: interactive.resume_parse(),
    "exhaust_lexer, feed_eof": to_the_end_by_exhaust_lexer,
    "iter_parse to the end, feed_eof": to_the_end_by_iter_parse,
}


# (The native parser has no iter_parse.)
FINISHED_BY = [(Tolm, finish) for finish in FINISHES]
FINISHED_BY += [(_native.Tolm, "resume_parse"), (_native.Tolm, "exhaust_lexer, feed_eof")]


@pytest.mark.parametrize(
    "make, finish", FINISHED_BY, ids=lambda value: value if isinstance(value, str) else value.__module__
)
@pytest.mark.parametrize("transformed", [False, True], ids=["tree", "transformer"])
def test_a_finished_parse_gives_its_result_again(make, transformed, finish):
    """A caller whose result was lost (a KeyboardInterrupt raised as the
    step returned) asks again and gets the very same result; every step
    that would go on still refuses."""
    interactive = make(LISTS, transformer=Values() if transformed else None).parse_interactive(TEXT)
    result = FINISHES[finish](interactive)
    assert interactive.resume_parse() is result and interactive.feed_eof() is result
    if not transformed:
        assert interactive.copy().feed_eof() == result
    for step in [interactive.feed_next, interactive.peek_next, interactive.exhaust_lexer]:
        with pytest.raises(CallbackError, match="this interactive parse is finished"):
            step()


# A KeyboardInterrupt due as resume_parse starts (the interpreter's flag is
# set from native code, so no Python code runs in between): the run meets it
# at the lexer's first pause point when it holds the interpreter lock, or
# raises it as the call returns after a run that gave the lock up, dropping
# the finished tree. Either way the next resume_parse gives the whole result.
INTERRUPTED_AS_IT_RUNS = """
import _thread, json, operator
from quenvik import Tolm
from grammars import JSON

tolm = Tolm(JSON, start="value")
for size in (90, 200_000):
    text = json.dumps([{"n": i, "s": "x" * 10} for i in range(size)])
    interactive = tolm.parse_interactive(text)
    try:
        list(map(operator.call, [_thread.interrupt_main, interactive._parser.resume_parse]))
    except KeyboardInterrupt:
        pass
    else:
        raise AssertionError("no KeyboardInterrupt")
    try:
        interactive.peek_next()
        stopped = "at a pause point"
    except Exception as error:
        stopped = "as it returned" if "is finished" in str(error) else repr(error)
    print(stopped, interactive.resume_parse() == tolm.parse(text))
"""


def test_a_keyboard_interrupt_during_resume_parse_loses_nothing():
    child = run_python(INTERRUPTED_AS_IT_RUNS, cwd=pathlib.Path(__file__).parent)
    assert child.returncode == 0, child.stderr
    outcomes = child.stdout.splitlines()
    assert [line.rsplit(" ", 1)[1] for line in outcomes] == ["True", "True"], outcomes


# Ctrl-C during resume_parse() of a parser with an embedded transformer:
# SIGINT sent from inside one transformer callback (in a batch flushed as
# the parse runs, or in the last one, which a batch bigger than the parse
# leaves for its end), or from another thread once the step has run its
# first callback (a few milliseconds in, however loaded the machine), where
# it lands in the callbacks most times and at the lexer's pause point
# otherwise.
CTRL_C_IN_A_TRANSFORMED_STEP = """
import json, os, signal, threading
from quenvik import CallbackError, Tolm, Transformer
from grammars import JSON

started = threading.Event()

class Numbers(Transformer):
    array = list

    def __init__(self, stop_at):
        self.calls, self.stop_at = 0, stop_at

    def number(self, children):
        self.calls += 1
        if self.calls == 1:
            started.set()
        if self.calls == self.stop_at:
            signal.raise_signal(signal.SIGINT)
        return int(children[0])

text = json.dumps(list(range(200_000)))
numbers = Numbers({stop_at})
tolm = Tolm(JSON, start="value", transformer=numbers, batch_size={batch_size})
interactive = tolm.parse_interactive(text)
if {from_a_thread}:
    threading.Thread(target=lambda: started.wait() and os.kill(os.getpid(), signal.SIGINT)).start()
try:
    interactive.resume_parse()
    raise SystemExit("not interrupted")
except KeyboardInterrupt as stop:
    interrupt = stop
for step in (interactive.resume_parse, interactive.feed_next):
    try:
        print("usable", step() == list(range(200_000)))
        break
    except CallbackError as refusal:
        print("refused", refusal.__cause__ is interrupt, refusal)
numbers.stop_at = None
print("a new parse", tolm.parse_interactive(text).resume_parse() == list(range(200_000)))
"""
INTERRUPTED = (
    "refused True this interactive parse already failed (the embedded transformer was stopped by "
    "KeyboardInterrupt); start a new parse_interactive"
)


@pytest.mark.parametrize(
    "stop_at, batch_size, from_a_thread",
    [(1000, 128, False), (1000, 1_000_000, False), (None, 128, True)],
    ids=["in a batch as the parse runs", "in the last batch", "from another thread"],
)
def test_ctrl_c_in_a_transformed_step_ends_the_parse_naming_it_or_loses_nothing(stop_at, batch_size, from_a_thread):
    code = CTRL_C_IN_A_TRANSFORMED_STEP.format(stop_at=stop_at, batch_size=batch_size, from_a_thread=from_a_thread)
    child = run_python(code, cwd=pathlib.Path(__file__).parent, timeout=120)
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    assert lines[-1] == "a new parse True", lines
    if from_a_thread and lines[0] == "usable True":
        return  # it landed while a token was being made
    assert lines == [INTERRUPTED, INTERRUPTED, "a new parse True"]

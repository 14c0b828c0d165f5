"""Short work keeps the interpreter lock. A small parse, lex or interactive
step beside a thread that runs Python code does not hand the lock over, which
would cost it a switch interval to get back; a long one still lets other
threads run while the engine works, until it first calls Python code, and
keeps the lock from then on. Python callbacks of every kind run during both,
on several threads at once."""
import json
import sys
import threading
import time

import pytest
from grammars import JSON, JsonValues

from quenvik import Tolm
from quenvik.lexer import BasicLexer
from quenvik.postlex import PostLex

SMALL = '{"a": [1, 2, 3], "b": "xyz", "c": null}'
# Well past the size from which the lock is released.
LARGE = json.dumps([{"k": [i, "word", None, True, i / 4]} for i in range(3000)])
# Just past it: a few kilobytes.
MEDIUM = json.dumps([{"k": [i, "word", None]} for i in range(200)])

# Counts the calls made and the callbacks run on the thread under test: a
# thread that sees it move got the interpreter lock after that thread ran.
PROGRESS = [0]


class Values(JsonValues):
    """JSON trees to Python values, counting the strings."""

    def string(self, children):
        PROGRESS[0] += 1
        return super().string(children)


class Through(PostLex):
    """A post-lexer in Python that passes every token on."""

    def process(self, stream):
        for token in stream:
            PROGRESS[0] += 1
            yield token


class Basic:
    """A custom lexer class that lexes with BasicLexer."""

    def __init__(self, conf):
        self.lexer = BasicLexer(conf)

    def lex(self, state, parser_state):
        return self.lexer.lex(state)


def upper_strings(token):
    PROGRESS[0] += 1
    return token.update(value=str(token).upper())


def broken(text):
    """`text` with a stray "@" before its first comma, which on_error skips."""
    return text.replace(",", " @,", 1)


def skip(error):
    PROGRESS[0] += 1
    return True


def interactive_values(parser, text):
    interactive = parser.parse_interactive(text)
    interactive.exhaust_lexer()
    return interactive.feed_eof()


# (name, parser options, what a call does with a text); every parser reads
# JSON with start="value".
KINDS = [
    ("parse", {"lexer": "basic"}, lambda parser, text: parser.parse(text)),
    ("parse, contextual", {}, lambda parser, text: parser.parse(text)),
    ("parse_eager", {}, lambda parser, text: parser.parse_eager(text)),
    ("lex", {"lexer": "basic"}, lambda parser, text: [(t.type, str(t)) for t in parser.lex(text)]),
    ("lexer callback", {"lexer_callbacks": {"ESCAPED_STRING": upper_strings}}, lambda parser, text: parser.parse(text)),
    ("post-lexer", {"postlex": Through()}, lambda parser, text: parser.parse(text)),
    ("post-lexer, lex", {"lexer": "basic", "postlex": Through()}, lambda parser, text: [str(t) for t in parser.lex(text)]),
    ("on_error", {}, lambda parser, text: parser.parse(broken(text), on_error=skip)),
    ("custom lexer", {"lexer": Basic}, lambda parser, text: parser.parse(text)),
    ("transformer", {"transformer": Values()}, lambda parser, text: parser.parse(text)),
    ("transformer, small batches", {"transformer": Values(), "batch_size": 4}, lambda parser, text: parser.parse(text)),
    ("transformer, on_error", {"transformer": Values()}, lambda parser, text: parser.parse(broken(text), on_error=skip)),
    ("transformer, interactive", {"transformer": Values()}, interactive_values),
]

# Those whose engine run releases the lock for a long text, and calls no
# Python code that would take it back.
RELEASING = {"parse", "parse, contextual", "lex"}


def parser_of(options):
    return Tolm(JSON, start="value", **options)


class BusyThread:
    """A thread that runs Python code until it is stopped, counting its turns
    with the interpreter lock: each time it sees that PROGRESS moved, the
    thread under test ran in between."""

    def __init__(self):
        self.turns = 0
        self._stopping = False
        self._started = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        last = PROGRESS[0]
        self._started.set()
        while not self._stopping:
            now = PROGRESS[0]
            if now != last:
                self.turns += 1
                last = now

    def __enter__(self):
        self._interval = sys.getswitchinterval()
        sys.setswitchinterval(0.005)
        self._thread.start()
        self._started.wait()
        return self

    def __exit__(self, *exc_info):
        self._stopping = True
        self._thread.join()
        sys.setswitchinterval(self._interval)


def timed(call, times):
    started = time.perf_counter()
    for _ in range(times):
        call()
        PROGRESS[0] += 1
    return time.perf_counter() - started


def slowdown_beside_a_busy_thread(call, times):
    """How much longer `times` calls take beside a thread that runs Python
    code than alone. A call that keeps the lock gets it about half the time,
    as Python code does; one that hands it over waits a switch interval
    (5 ms) to get it back whenever the other thread takes it meanwhile."""
    call()
    alone = timed(call, times)
    with BusyThread():
        beside = timed(call, times)
    return beside / alone


@pytest.fixture(scope="module")
def peer_slowdown():
    """json.loads's slowdown in the same loop: it never hands the lock over."""
    return slowdown_beside_a_busy_thread(lambda: json.loads(SMALL), 2000)


def bound(peer):
    # Handing the lock over shows as 20-500 times slower here.
    return max(8.0, 4 * peer)


@pytest.mark.parametrize("name, options, call", KINDS, ids=[kind[0] for kind in KINDS])
def test_a_short_call_keeps_the_lock_beside_a_busy_thread(name, options, call, peer_slowdown):
    parser = parser_of(options)
    slowdown = slowdown_beside_a_busy_thread(lambda: call(parser, SMALL), 2000)
    assert slowdown < bound(peer_slowdown), (slowdown, peer_slowdown)


@pytest.mark.parametrize("name, options, call", [kind for kind in KINDS if kind[0] in RELEASING],
                         ids=sorted(RELEASING, key=[kind[0] for kind in KINDS].index))
def test_a_long_call_lets_other_threads_run_while_the_engine_works(name, options, call):
    parser = parser_of(options)
    call(parser, LARGE)
    with BusyThread() as busy:
        timed(lambda: call(parser, LARGE), 6)
    # A turn during (about) each call.
    assert busy.turns >= 3


# Long calls whose callbacks run many times: (name, options, call, text).
CALLING_PYTHON = [
    ("lexer callback", {"lexer_callbacks": {"ESCAPED_STRING": upper_strings}}, LARGE),
    ("post-lexer", {"postlex": Through()}, LARGE),
    ("on_error", {}, LARGE.replace(",", " @,", 2000)),
    ("transformer", {"transformer": Values()}, LARGE),
    ("transformer, small batches", {"transformer": Values(), "batch_size": 4}, LARGE),
]


@pytest.mark.parametrize("name, options, text", CALLING_PYTHON, ids=[kind[0] for kind in CALLING_PYTHON])
def test_a_long_call_keeps_the_lock_once_it_has_called_python(name, options, text, peer_slowdown):
    parser = parser_of(options)
    call = dict((kind[0], kind[2]) for kind in KINDS)[name]
    before = PROGRESS[0]
    # Thousands of callbacks (or batches of them), each of which would take
    # the lock back if the call released it again after them.
    slowdown = slowdown_beside_a_busy_thread(lambda: call(parser, text), 3)
    assert PROGRESS[0] - before > 1000
    assert slowdown < bound(peer_slowdown), (slowdown, peer_slowdown)


@pytest.mark.parametrize("name, options, call", KINDS, ids=[kind[0] for kind in KINDS])
def test_callbacks_run_during_short_and_long_calls_on_several_threads(name, options, call):
    parser = parser_of(options)
    texts = [SMALL, MEDIUM, SMALL.replace("xyz", "abc")]
    expected = [call(parser, text) for text in texts]
    failures = []

    def work(offset):
        try:
            for round in range(30):
                index = (offset + round) % len(texts)
                if call(parser, texts[index]) != expected[index]:
                    failures.append((offset, round))
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=work, args=(offset,)) for offset in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads), "a thread is stuck"
    assert failures == []

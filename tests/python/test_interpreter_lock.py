"""Native runs share the interpreter lock fairly at every size. Beside a
thread that runs Python code, a call loses about what json.loads loses (its
fair share of the lock), where handing the lock over for short work would
make it wait a switch interval each time; a long call lets the other thread
run while the engine works, also after an early callback into Python; and
several threads on one parser get through at least about one thread's work.
Callbacks of every kind run during short and long calls on several threads.

The bounds are loose (the suite shares the machine with other work): they
catch a stall (tens of times slower), not a few per cent. Each timing spans
50 ms at least, and one over its bound is taken again before it fails: one
preemption by a loaded scheduler decides neither, where a stall shows in
every attempt."""
import bisect
import json
import pathlib
import sys
import threading
import time

import pytest
from grammars import EXAMPLES, JSON, JsonValues
from timing import holds_in_one_attempt

from quenvik import Tolm
from quenvik.lexer import BasicLexer
from quenvik.postlex import PostLex, PythonIndenter


def json_text(size):
    """A JSON array of at least `size` bytes."""
    items = []
    while True:
        items.extend({"k": [len(items), "word", None, True, len(items) / 4]} for _ in range(1 + size // 400))
        text = json.dumps(items)
        if len(text) >= size:
            return text


SMALL = '{"a": [1, 2, 3], "b": "xyz", "c": null}'
MEDIUM = json_text(3000)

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
    ("interactive", {}, lambda parser, text: parser.parse_interactive(text).resume_parse()),
    ("earley", {"parser": "earley", "lexer": "basic"}, lambda parser, text: parser.parse(text)),
]


def parser_of(options):
    return Tolm(JSON, start="value", **options)


class BusyThread:
    """A thread that runs a plain Python loop until it is stopped, counting
    its steps, and its turns with the interpreter lock: each time it sees
    that PROGRESS moved, the thread under test ran in between."""

    def __init__(self, interval=0.005):
        self.turns = 0
        self.steps = 0
        self._interval = interval
        self._stopping = False
        self._started = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        last = PROGRESS[0]
        self._started.set()
        while not self._stopping:
            self.steps += 1
            now = PROGRESS[0]
            if now != last:
                self.turns += 1
                last = now

    def __enter__(self):
        self._saved_interval = sys.getswitchinterval()
        sys.setswitchinterval(self._interval)
        self._thread.start()
        self._started.wait()
        return self

    def __exit__(self, *exc_info):
        self._stopping = True
        self._thread.join()
        sys.setswitchinterval(self._saved_interval)


# The shortest stretch that each timing covers: a loaded scheduler preempts
# a process for tens of milliseconds at a time, which decided whole cases of
# 10 ms, where a stall costs a switch interval on every call at any length.
# Five times that is long enough beside the retries; 0.1 s made the file
# take some 20 s longer under each Python.
WINDOW = 0.05

# A timing beside a busy thread ends once it has run this many times as long
# as the same calls alone: its figure is already far over any bound, and a
# stalled call of 40 bytes would otherwise wait 5 ms thousands of times.
GIVE_UP = 10


def timed(call, times, give_up=float("inf")):
    """Seconds per call over `times` calls, or over those made before
    `give_up` seconds passed."""
    started, done, elapsed = time.perf_counter(), 0, 0.0
    while done < times and elapsed <= give_up:
        call()
        PROGRESS[0] += 1
        done += 1
        elapsed = time.perf_counter() - started
    return elapsed / done


def timed_for_a_window(call, least):
    """How many calls, `least` at the fewest, take WINDOW seconds alone, and
    their seconds per call."""
    times = least
    while True:
        per_call = timed(call, times)
        if per_call * times >= WINDOW:
            return times, per_call
        times = max(2 * times, int(WINDOW / max(per_call, 1e-9) * 1.2))


def slowdown_beside_a_busy_thread(call, times=3, interval=0.005):
    """How much longer calls take beside a thread that runs Python code than
    alone, over `times` calls or as many as take WINDOW seconds alone: a
    call that keeps the lock gets it about half the time, as Python code
    does; one that hands it over for short work waits a switch interval to
    get it back whenever the other thread takes it. The calls alone are
    timed before and after, so that load that comes or goes meanwhile
    counts on both sides."""
    call()
    times, before = timed_for_a_window(call, times)
    with BusyThread(interval):
        beside = timed(call, times, give_up=GIVE_UP * before * times)
    after = timed(call, times)
    return beside / ((before + after) / 2)


@pytest.fixture(scope="module")
def peer_slowdowns():
    """json.loads's slowdown in the same loops, by text size: it never hands
    the lock over. Measured once, and again for an attempt after the first:
    a loaded machine slows both sides."""
    cache = {}

    def peer(text, interval=0.005, again=False):
        key = (len(text), interval)
        if again or key not in cache:
            cache[key] = slowdown_beside_a_busy_thread(lambda: json.loads(text), 3, interval)
        return cache[key]

    return peer


def bound(peer):
    # A call that waits a switch interval for the lock after short work
    # shows as 20 to 500 times slower here.
    return max(6.0, 3 * peer)


def loses_about_what_its_peer_loses(call, peer, times=3, interval=0.005):
    """Whether `call` beside a busy thread stays within the bound that the
    peer's slowdown, `peer(again)`, sets, in one of a few attempts; and the
    figures of each."""

    def measure(attempt):
        slowdown = slowdown_beside_a_busy_thread(call, times, interval)
        peer_slowdown = peer(attempt > 0)
        return slowdown < bound(peer_slowdown), (slowdown, peer_slowdown)

    return holds_in_one_attempt(measure)


# Texts on both sides of what the rule decides beside a busy thread: a
# parse of 2 KiB or 16 kB keeps the lock, one of 1 MB gives it up.
SIZES = [40, 2100, 16_000, 1_000_000]


# Every kind of call at the sizes around the one that decides beside a busy
# thread; the main roads over the whole range.
SWEPT = {"parse", "parse_eager", "lex", "interactive", "transformer"}
CASES = [
    (kind, size)
    for kind in KINDS
    if kind[0] != "earley"
    for size in (SIZES if kind[0] in SWEPT else SIZES[:2])
]


@pytest.mark.parametrize("kind, size", CASES, ids=[f"{kind[0]}-{size}" for kind, size in CASES])
def test_a_call_beside_a_busy_thread_loses_about_what_json_loads_loses(kind, size, peer_slowdowns):
    name, options, call = kind
    text = SMALL if size == 40 else json_text(size)
    parser = parser_of(options)
    held, figures = loses_about_what_its_peer_loses(
        lambda: call(parser, text), lambda again: peer_slowdowns(text, again=again)
    )
    assert held, figures


@pytest.mark.parametrize("size", [2100, 16_000])
def test_a_short_switch_interval_changes_nothing(size, peer_slowdowns):
    parser = parser_of({"lexer": "basic"})
    text = json_text(size)
    held, figures = loses_about_what_its_peer_loses(
        lambda: parser.parse(text), lambda again: peer_slowdowns(text, 0.0005, again), interval=0.0005
    )
    assert held, figures


def test_the_python_grammar_beside_a_busy_thread_loses_about_what_ast_loses():
    source = pathlib.Path(bisect.__file__).read_text()
    parser = Tolm((EXAMPLES / "python.tolm").read_text(), start="file_input", postlex=PythonIndenter())
    import ast

    held, figures = loses_about_what_its_peer_loses(
        lambda: parser.parse(source), lambda again: slowdown_beside_a_busy_thread(lambda: ast.parse(source), 200), 200
    )
    assert held, figures


def test_earley_beside_a_busy_thread_loses_about_what_json_loads_loses(peer_slowdowns):
    parser = parser_of({"parser": "earley", "lexer": "basic"})
    held, figures = loses_about_what_its_peer_loses(
        lambda: parser.parse(MEDIUM), lambda again: peer_slowdowns(MEDIUM, again=again), 30
    )
    assert held, figures


def busy_steps_per_second(call):
    """The steps per second that a busy thread makes while `call()` runs."""
    with BusyThread() as busy:
        started = time.perf_counter()
        before = busy.steps
        call()
        steps = busy.steps - before
        seconds = time.perf_counter() - started
    return steps / seconds


# A text long enough that any run gives the lock up for it: some 0.1 s.
LONG = json_text(4_000_000)


@pytest.mark.parametrize(
    "name, run",
    [
        ("parse", lambda parser: parser.parse(LONG)),
        ("lex", lambda parser: parser.lex(LONG)),
        ("resume_parse", lambda parser: parser.parse_interactive(LONG).resume_parse()),
        ("exhaust_lexer", lambda parser: parser.parse_interactive(LONG).exhaust_lexer()),
    ],
)
def test_a_long_call_lets_a_busy_thread_run_while_the_engine_works(name, run):
    parser = parser_of({"lexer": "basic"})
    run(parser)

    def measure(attempt):
        beside_the_call = busy_steps_per_second(lambda: run(parser))
        beside_a_sleep = busy_steps_per_second(lambda: time.sleep(0.1))
        return beside_the_call > 0.25 * beside_a_sleep, (beside_the_call, beside_a_sleep)

    held, figures = holds_in_one_attempt(measure)
    assert held, figures


def test_a_long_parse_with_one_early_callback_lets_a_busy_thread_run_after_it():
    # One string, first; then numbers only: the callback runs once and the
    # rest of the parse is native work again.
    text = '["first", ' + "1, " * 1_500_000 + "1]"
    calls = []
    plain = parser_of({"lexer": "basic"})
    once = parser_of({"lexer": "basic", "lexer_callbacks": {"ESCAPED_STRING": lambda token: calls.append(1) or token}})
    once.parse(text)

    def measure(attempt):
        beside_plain = busy_steps_per_second(lambda: plain.parse(text))
        beside_once = busy_steps_per_second(lambda: once.parse(text))
        return beside_once > 0.25 * beside_plain, (beside_once, beside_plain)

    held, figures = holds_in_one_attempt(measure)
    assert len(calls) == 1 + len(figures)
    assert held, figures


# Long calls whose callbacks run many times: (name, options, call, text).
CALLED_TEXT = json_text(135_000)
CALLING_PYTHON = [
    ("lexer callback", {"lexer_callbacks": {"ESCAPED_STRING": upper_strings}}, CALLED_TEXT),
    ("post-lexer", {"postlex": Through()}, CALLED_TEXT),
    ("on_error", {}, CALLED_TEXT.replace(",", " @,", 2000)),
    ("transformer", {"transformer": Values()}, CALLED_TEXT),
    ("transformer, small batches", {"transformer": Values(), "batch_size": 4}, CALLED_TEXT),
]


@pytest.mark.parametrize("name, options, text", CALLING_PYTHON, ids=[kind[0] for kind in CALLING_PYTHON])
def test_callbacks_on_every_token_do_not_pay_a_hand_back_each(name, options, text, peer_slowdowns):
    parser = parser_of(options)
    call = dict((kind[0], kind[2]) for kind in KINDS)[name]
    before = PROGRESS[0]
    held, figures = loses_about_what_its_peer_loses(
        lambda: call(parser, text), lambda again: peer_slowdowns(CALLED_TEXT, again=again)
    )
    assert PROGRESS[0] - before > 1000
    assert held, figures


def throughput(call, threads, jobs):
    """Calls per second when `jobs` calls run on `threads` threads."""

    def work(count):
        for _ in range(count):
            call()

    started = time.perf_counter()
    workers = [threading.Thread(target=work, args=(jobs // threads,)) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return jobs / (time.perf_counter() - started)


@pytest.mark.parametrize("size", [2100, 16_000, 100_000])
def test_eight_threads_on_one_parser_get_through_about_one_threads_work(size):
    parser = parser_of({"lexer": "basic"})
    text = json_text(size)
    jobs = max(48, 2_000_000 // size // 8 * 8)
    parser.parse(text)

    def measure(attempt):
        one = throughput(lambda: parser.parse(text), 1, jobs)
        eight = throughput(lambda: parser.parse(text), 8, jobs)
        # Handing the lock round among eight threads for short work got
        # through a third of one thread's work.
        return eight > 0.5 * one, (eight, one)

    held, figures = holds_in_one_attempt(measure)
    assert held, figures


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


def parses_beside_a_busy_thread(parsers, text, seconds):
    """Parses per second, and the 99th percentile of one parse's wall time
    (from the end of the thread's previous parse: the waits for the gate
    and for the interpreter lock count), when a thread for each of
    `parsers` parses `text` over and over for `seconds` beside a thread that
    runs a Python loop."""
    stopping = [False]
    times = [[] for _ in parsers]

    def work(parser, record):
        last = time.perf_counter()
        while not stopping[0]:
            parser.parse(text)
            now = time.perf_counter()
            record.append(now - last)
            last = now

    workers = [threading.Thread(target=work, args=(parser, record)) for parser, record in zip(parsers, times, strict=True)]
    with BusyThread():
        started = time.perf_counter()
        for worker in workers:
            worker.start()
        time.sleep(seconds)
        stopping[0] = True
        for worker in workers:
            worker.join()
        elapsed = time.perf_counter() - started
    every = sorted(seconds for record in times for seconds in record)
    return len(every) / elapsed, every[int(0.99 * (len(every) - 1))]


def test_threads_sharing_a_transformer_parser_beside_a_busy_thread_keep_up_with_a_parser_each():
    # One parse at a time per parser with an embedded transformer, but no
    # convoy: a thread that claimed the free gate and then waited a switch
    # interval for the interpreter lock held every other waiter behind it,
    # and four threads got through a twentieth of what four parsers did.
    text = json_text(800)
    shared = parser_of({"transformer": Values()})
    own = [parser_of({"transformer": Values()}) for _ in range(4)]

    def measure(attempt):
        shared_rate, shared_p99 = parses_beside_a_busy_thread([shared] * 4, text, 1.0)
        own_rate, own_p99 = parses_beside_a_busy_thread(own, text, 1.0)
        held = shared_rate > 0.3 * own_rate and shared_p99 < 6 * own_p99
        return held, (shared_rate / own_rate, shared_p99 / own_p99)

    held, figures = holds_in_one_attempt(measure)
    assert held, f"throughput and p99 against a parser per thread: {figures}"


def test_a_waiter_is_kept_the_next_turn_beside_threads_that_parse_back_to_back():
    # A thread that lets the gate go and asks again at once holds the
    # interpreter lock and would win every race for the gate: beside three
    # threads parsing big texts back to back, a small parse waited tens of
    # seconds. A waiter that has waited a while is kept the next turn (the
    # one that has waited longest, first), so it waits a few big parses.
    parser = parser_of({"transformer": Values()})
    big = json_text(300_000)
    one_big = timed(lambda: parser.parse(big), 3)

    def measure(attempt):
        stopping = [False]
        waits = []

        def back_to_back():
            while not stopping[0]:
                parser.parse(big)

        def small_ones():
            for _ in range(8):
                time.sleep(0.02)
                began = time.perf_counter()
                parser.parse(SMALL)
                waits.append(time.perf_counter() - began)

        looping = [threading.Thread(target=back_to_back) for _ in range(3)]
        for thread in looping:
            thread.start()
        time.sleep(2 * one_big)
        waiting = threading.Thread(target=small_ones)
        waiting.start()
        waiting.join(timeout=30)
        stopping[0] = True
        waiting.join()
        for thread in looping:
            thread.join()
        bound = max(1.0, 12 * one_big)
        return max(waits) < bound, (one_big, max(waits))

    held, figures = holds_in_one_attempt(measure)
    assert held, f"one big parse and the longest wait of a small one beside them, s: {figures}"

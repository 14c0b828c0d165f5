"""What signal handlers raise, exceptions set asynchronously on a parsing
thread, and forks reach a parse as they reach Python code: the exception
comes out of the call as itself (never handed to on_error, never replaced
by a syntax error), a thread waiting for a transformer parser's gate answers
Ctrl-C, and a process forked while another thread parses with such a parser
can parse with it."""
import ctypes
import json
import signal
import threading

import pytest
from grammars import JSON
from python_process import holding_a_transformer_parser, run_python

from quenvik import Tolm

# A long text whose only error is at its end: on_error is first consulted
# after most of a second of parsing.
LONG_WITH_AN_ERROR = "[" + "1, " * 2_000_000 + "1] x"


@pytest.mark.parametrize("answer", [True, False])
def test_a_signal_handlers_exception_during_a_parse_with_on_error_is_raised_as_itself(answer):
    parser = Tolm(JSON, start="value")
    seen = []

    def alarm(signum, frame):
        raise TimeoutError("alarm")

    previous = signal.signal(signal.SIGALRM, alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(TimeoutError, match="alarm"):
            parser.parse(LONG_WITH_AN_ERROR, on_error=lambda error: seen.append(error) or answer)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert seen == []


class Async(Exception):
    pass


def test_an_exception_set_asynchronously_on_a_parsing_thread_is_raised_as_itself():
    parser = Tolm(JSON, start="value")
    # Errors all along the text: on_error is consulted again and again.
    text = json.dumps(list(range(300_000))).replace(",", " @,")
    seen = []
    outcome = []
    started = threading.Event()

    def on_error(error):
        seen.append(type(error))
        started.set()
        return True

    def parse():
        try:
            parser.parse(text, on_error=on_error)
            outcome.append("returned")
        except Async:
            outcome.append("Async")

    thread = threading.Thread(target=parse)
    thread.start()
    started.wait(60)
    set_async = ctypes.pythonapi.PyThreadState_SetAsyncExc
    set_async.argtypes = [ctypes.c_ulong, ctypes.py_object]
    assert set_async(thread.ident, Async) == 1
    thread.join(60)
    assert outcome == ["Async"]
    assert Async not in seen


GATE_CHILD = """
import os, signal, time
time.sleep(0.1)
threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
started = time.monotonic()
try:
    parser.parse("[1]")
    print("parsed", flush=True)
except KeyboardInterrupt:
    print("interrupted after", time.monotonic() - started, flush=True)
started = time.monotonic()
# The gate was left as it was: the next parse waits for the long one, then
# parses.
print(parser.parse("[1, 2]"), time.monotonic() - started, flush=True)
"""


def test_a_thread_waiting_for_a_transformer_parsers_gate_answers_ctrl_c():
    child = run_python(holding_a_transformer_parser(JSON, 400_000, daemon=True) + GATE_CHILD, timeout=300)
    assert child.returncode == 0, child.stderr
    interrupted, parsed = child.stdout.splitlines()
    word, _, seconds = interrupted.rpartition(" ")
    assert word == "interrupted after"
    # The long parse holds the gate for seconds; the interrupt comes at 0.3 s.
    assert float(seconds) < 2.0, child.stdout
    assert parsed.startswith("Tree('array', [1.0, 2.0])")
    assert float(parsed.rpartition(" ")[2]) > float(seconds)


FORK_CHILD = """
import os, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads
time.sleep({delay})
pid = os.fork()
if pid == 0:
    import signal
    signal.alarm(20)
    print(parser.parse('[1, [2, 3]]'), flush=True)
    os._exit(0)
_, status = os.waitpid(pid, 0)
holder.join()
print("child status", status)
"""


def test_a_process_forked_while_another_thread_holds_the_gate_parses_with_that_parser():
    # At several moments of the other thread's parse: in the engine, in a
    # batch of transformer callbacks.
    for delay in (0.05, 0.15, 0.3):
        child = run_python(
            holding_a_transformer_parser(JSON, 200_000, daemon=False) + FORK_CHILD.format(delay=delay), timeout=120
        )
        assert child.returncode == 0, child.stderr
        assert child.stdout.splitlines() == ["Tree('array', [1.0, Tree('array', [2.0, 3.0])])", "child status 0"]

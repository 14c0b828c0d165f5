"""How quenvik's calls share the interpreter lock, each figure beside
json.loads's in the same run (bench_python_front.py prints these rows too),
and how soon Ctrl-C ends a long call; a goal that is missed is marked:

    PYTHONPATH=build/pkg python3 bench/bench_python_lock.py [--runs N] [--baseline SECONDS]

  - beside one thread that runs a plain Python loop: parse, parse_eager,
    lex, an interactive parse to the end, an embedded transformer and the
    python grammar's parse, on texts of 40 B to 1 MB, as wall time beside /
    alone, with the default switch interval and with 0.5 ms; goal: at most
    max(3, 1.3 x json.loads's figure at that size);
  - 8 threads calling parse on one parser, no other busy thread:
    throughput against one thread's; goal: >= 0.8 on 2.1 kB and 16 kB,
    >= 2 on 100 kB and 1 MB;
  - the steps per second of a busy thread beside a long call that calls
    Python once, early (a 12 MB parse whose lexer callback runs on its first
    token), and beside resume_parse() and exhaust_lexer() of 6 MB, against
    beside a plain parse of the same text; goal: >= 0.5;
  - 4 threads parsing 800-byte JSON texts with one parser that has an
    embedded transformer, beside a thread that runs a Python loop, against 4
    threads with a parser each: throughput (goal: >= 0.5) and the 99th
    percentile of a parse's wall time (goal: <= 3);
  - Ctrl-C on the main thread: SIGINT 0.3 s into a long call of each kind,
    in a child process, and the time from the signal to KeyboardInterrupt
    (the worst of N); goal: <= 0.25 s;
  - a 10 MB parse alone, wall seconds; goal: within 2% of --baseline
    seconds (the same row of an earlier build) when given.
Times are the best of N runs.
"""
import bisect
import json
import os
import pathlib
import subprocess
import sys
import threading
import time

from bench_options import command_line


def options():
    arguments = command_line(__doc__)
    arguments.add_argument("--runs", type=int, default=3, help="runs of each measurement; the best counts")
    arguments.add_argument("--baseline", type=float, help="seconds of the 10 MB parse alone in an earlier build")
    return arguments


if __name__ == "__main__":
    # Before quenvik is imported: --help needs no build.
    PARSED = options().parse_args()

from quenvik import Tolm, find_grammar_errors  # noqa: E402
from quenvik.postlex import PythonIndenter  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from bench_python_json import best_of, generate  # noqa: E402
from bench_python_transformer import JsonValues  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
GRAMMAR = (ROOT / "examples" / "json.tolm").read_text()
OPTIONS = {"start": "value", "lexer": "basic"}
SIZES = [40, 2_100, 4_000, 16_000, 64_000, 256_000, 1_000_000]


def json_text(size):
    """bench_python_json's text of at least `size` bytes (a small object for
    the smallest)."""
    if size <= 64:
        return '{"a": [1, 2, 3], "b": "xyz", "c": null}'
    return generate(size)


def python_text(size):
    """Python source of at least `size` bytes: the standard library's
    bisect.py, repeated, or one short line for the smallest."""
    if size <= 64:
        return "total = sum(values) + 1  # the sum\n"
    module = pathlib.Path(bisect.__file__).read_text()
    return module * (1 + size // len(module))


class BusyThread:
    """A thread that runs a plain Python loop, counting its steps."""

    def __init__(self):
        self.steps = 0
        self._stopping = False
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while not self._stopping:
            self.steps += 1

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc_info):
        self._stopping = True
        self._thread.join()


def best_wall(runs, work):
    return best_of(runs, work)[0]


def slowdown(runs, call, text):
    """Wall time beside a busy thread / alone, of enough calls of
    `call(text)` for about 0.1 s."""
    call(text)
    once = best_wall(3, lambda: call(text))
    times = max(1, int(0.1 / max(once, 1e-7)))

    def work():
        for _ in range(times):
            call(text)

    alone = best_wall(runs, work)
    with BusyThread():
        beside = best_wall(runs, work)
    return beside / alone


def row(name, value, peer_name, peer, figure, goal):
    print(f"{name:44} {value:9.3f}   {peer_name:26} {peer:9.3f}   {figure:>14}   {goal}")


def busy_rows(runs):
    json_parser = Tolm(GRAMMAR, **OPTIONS)
    transforming = Tolm(GRAMMAR, transformer=JsonValues(), **OPTIONS)
    python_parser = Tolm((ROOT / "examples" / "python.tolm").read_text(), start="file_input",
                         postlex=PythonIndenter())
    roads = [
        ("parse", json_text, json_parser.parse),
        ("parse_eager", json_text, json_parser.parse_eager),
        ("list(lex(...))", json_text, lambda text: list(json_parser.lex(text))),
        ("interactive, resume_parse", json_text, lambda text: json_parser.parse_interactive(text).resume_parse()),
        ("embedded transformer", json_text, transforming.parse),
        ("python grammar", python_text, python_parser.parse),
    ]
    saved = sys.getswitchinterval()
    try:
        for interval in (saved, 0.0005):
            sys.setswitchinterval(interval)
            print(f"\nbeside a thread that runs a Python loop, switch interval {interval * 1e3:g} ms; figure: wall "
                  "time beside / alone, ours and json.loads's on a JSON text of the size")
            for size in SIZES:
                peer = slowdown(runs, json.loads, json_text(size))
                for name, make, call in roads:
                    text = make(size)
                    ours = slowdown(runs, call, text)
                    goal = max(3.0, 1.3 * peer)
                    row(f"{name}, {len(text.encode()):,} B", ours, "json.loads", peer, f"{ours:.2f} / {peer:.2f}",
                        f"<= {goal:.2f}{'' if ours <= goal else '  MISSED'}")
    finally:
        sys.setswitchinterval(saved)


def throughput(runs, call, threads, jobs):
    """The best calls per second of `jobs` calls spread over `threads`."""

    def work(count):
        for _ in range(count):
            call()

    def all_jobs():
        workers = [threading.Thread(target=work, args=(jobs // threads,)) for _ in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()

    return jobs / best_wall(runs, all_jobs)


def thread_rows(runs):
    parser = Tolm(GRAMMAR, **OPTIONS)
    print("\n8 threads on one parser, no other busy thread; figure: throughput against one thread's")
    for size, goal in ((2_100, 0.8), (16_000, 0.8), (100_000, 2.0), (1_000_000, 2.0)):
        text = json_text(size)
        jobs = max(48, 8_000_000 // size // 8 * 8)
        parser.parse(text)
        ours = throughput(runs, lambda: parser.parse(text), 8, jobs) / throughput(
            runs, lambda: parser.parse(text), 1, jobs)
        peer = throughput(runs, lambda: json.loads(text), 8, jobs) / throughput(
            runs, lambda: json.loads(text), 1, jobs)
        row(f"parse, {len(text):,} B", ours, "json.loads", peer, f"{ours:.2f} / {peer:.2f}",
            f">= {goal}{'' if ours >= goal else '  MISSED'}")


def steps_per_second(call):
    with BusyThread() as busy:
        started = time.perf_counter()
        before = busy.steps
        call()
        return (busy.steps - before) / (time.perf_counter() - started)


def early_callback_rows(runs):
    print("\nsteps per second of a busy thread beside a long call that calls Python once, early; figure: against "
          "beside a plain parse")
    plain = Tolm(GRAMMAR, **OPTIONS)
    # One string, first, then numbers: the callback runs once.
    text = '["first", ' + "1, " * 4_000_000 + "1]"
    once = Tolm(GRAMMAR, lexer_callbacks={"ESCAPED_STRING": lambda token: token}, **OPTIONS)
    six = json_text(6_000_000)
    cases = [
        ("12 MB parse, one early lexer callback", lambda: once.parse(text), lambda: plain.parse(text)),
        ("6 MB resume_parse()", lambda: plain.parse_interactive(six).resume_parse(), lambda: plain.parse(six)),
        ("6 MB exhaust_lexer()", lambda: plain.parse_interactive(six).exhaust_lexer(), lambda: plain.parse(six)),
    ]
    for name, call, reference in cases:
        call()
        ours = max(steps_per_second(call) for _ in range(runs))
        theirs = max(steps_per_second(reference) for _ in range(runs))
        row(name, ours / 1e6, "beside a plain parse", theirs / 1e6, f"{ours / theirs:.2f}",
            f">= 0.5{'' if ours >= 0.5 * theirs else '  MISSED'}")


def parses_beside_a_busy_thread(parsers, text, seconds):
    """Parses per second, and the 99th percentile of one parse's wall time
    (from the end of the thread's previous parse, so that a wait for the
    interpreter lock between two parses counts, as a server's would), when
    a thread for each of `parsers` parses `text` over and over for
    `seconds` beside a thread that runs a Python loop."""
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


def shared_transformer_rows(runs):
    print("\n4 threads on one parser with an embedded transformer beside a thread that runs a Python loop, 800-byte "
          "texts;\nfigure: against 4 threads with a parser each (best of the runs each)")
    text = json_text(800)
    shared = Tolm(GRAMMAR, transformer=JsonValues(), **OPTIONS)
    own = [Tolm(GRAMMAR, transformer=JsonValues(), **OPTIONS) for _ in range(4)]
    shared_rate = own_rate = 0.0
    shared_p99 = own_p99 = float("inf")
    for _ in range(runs):
        rate, p99 = parses_beside_a_busy_thread([shared] * 4, text, 2.0)
        shared_rate, shared_p99 = max(shared_rate, rate), min(shared_p99, p99)
        rate, p99 = parses_beside_a_busy_thread(own, text, 2.0)
        own_rate, own_p99 = max(own_rate, rate), min(own_p99, p99)
    ratio, p99_ratio = shared_rate / own_rate, shared_p99 / own_p99
    row("parses per second, shared / a parser each", shared_rate, "a parser each", own_rate, f"{ratio:.2f}",
        f">= 0.5{'' if ratio >= 0.5 else '  MISSED'}")
    row("p99 of a parse, ms, shared / a parser each", shared_p99 * 1e3, "a parser each", own_p99 * 1e3,
        f"{p99_ratio:.2f}", f"<= 3{'' if p99_ratio <= 3 else '  MISSED'}")


def big_json(size):
    """A JSON array of at least `size` bytes: bench_python_json's megabyte,
    repeated (generating it whole would take longer than the call)."""
    block = generate(1_000_000)[1:-1]
    return "[" + ",\n".join([block] * max(1, -(-size // len(block)))) + "]"


def chained_rules(count):
    """A grammar of `count` rules, each leading to the next."""
    rules = [f'r{i}: "(" r{i + 1} ")" | NAME r{i + 1} "," | "x"' for i in range(count)]
    return "\n".join(["start: r0", f"r{count}: NAME", "NAME: /[a-z]+/", '%ignore " "', *rules])


# The long calls of Ctrl-C's rows, at the sizes where the interrupt came
# 0.9 to 12 s late before runs answered signals: name -> (make, call).
AMBIGUOUS = 'start: e\ne: e "+" e | NUMBER\nNUMBER: /[0-9]/\n'
CTRL_C_ROADS = {
    "parse, 32 MB": (lambda: (Tolm(GRAMMAR, **OPTIONS), big_json(32_000_000)), lambda p, t: p.parse(t)),
    "parse, contextual, 32 MB": (lambda: (Tolm(GRAMMAR, start="value"), big_json(32_000_000)),
                                 lambda p, t: p.parse(t)),
    "parse_eager, 10 MB": (lambda: (Tolm(GRAMMAR, **OPTIONS), big_json(10_000_000)), lambda p, t: p.parse_eager(t)),
    "list(lex(...)), 64 MB": (lambda: (Tolm(GRAMMAR, **OPTIONS), big_json(64_000_000)), lambda p, t: list(p.lex(t))),
    "resume_parse(), 32 MB": (lambda: (Tolm(GRAMMAR, **OPTIONS), big_json(32_000_000)),
                              lambda p, t: p.parse_interactive(t).resume_parse()),
    "exhaust_lexer(), 16 MB": (lambda: (Tolm(GRAMMAR, **OPTIONS), big_json(16_000_000)),
                               lambda p, t: p.parse_interactive(t).exhaust_lexer()),
    "Earley, ambiguous sum of 1,400 characters": (
        lambda: (Tolm(AMBIGUOUS, parser="earley"), "+".join(["1"] * 700)), lambda p, t: p.parse(t)),
    "grammar build, 6,000 chained rules": (lambda: (None, chained_rules(6000)), lambda p, t: Tolm(t)),
    "find_grammar_errors, a million open groups": (lambda: (None, "x: " + "(" * 1_000_000 + "\n"),
                                                   lambda p, t: find_grammar_errors(t)),
}

CTRL_C_CHILD = """
import os, signal, sys, threading, time
sys.path.insert(0, {bench!r})
from bench_python_lock import CTRL_C_ROADS
make, call = CTRL_C_ROADS[{road!r}]
parser, text = make()
sent = []

def interrupt():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

threading.Timer(0.3, interrupt).start()
try:
    call(parser, text)
    print("finished")
except KeyboardInterrupt:
    print(time.monotonic() - sent[0])
"""


def ctrl_c_delay(road):
    """Seconds from SIGINT to KeyboardInterrupt in a child process; None when
    the call ended first."""
    bench = pathlib.Path(__file__).resolve().parent
    # (A relative PYTHONPATH is made absolute: the child starts in bench/.)
    paths = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(path) for path in paths if path))
    done = subprocess.run([sys.executable, "-c", CTRL_C_CHILD.format(bench=str(bench), road=road)],
                          capture_output=True, text=True, cwd=bench, env=env)
    if done.returncode:
        sys.exit(f"a measuring child failed:\n{done.stderr}")
    answer = done.stdout.split()[-1]
    return None if answer == "finished" else float(answer)


def ctrl_c_rows(runs):
    print("\nCtrl-C: SIGINT 0.3 s into a call on the main thread, in a child process; figure: seconds to "
          "KeyboardInterrupt, the worst of the runs")
    for road in CTRL_C_ROADS:
        delays = [ctrl_c_delay(road) for _ in range(runs)]
        if None in delays:
            print(f"{road:44} {'':9}   {'':26} {'':9}   {'finished':>14}   the call ended before the signal")
            continue
        worst = max(delays)
        row(road, worst, "best", min(delays), f"{worst:.3f}", f"<= 0.25{'' if worst <= 0.25 else '  MISSED'}")


def alone_rows(runs, baseline):
    print("\na 10 MB parse alone, wall seconds")
    parser = Tolm(GRAMMAR, **OPTIONS)
    text = generate(10_000_000)
    parser.parse(text)
    seconds = best_wall(runs, lambda: parser.parse(text))
    if baseline is None:
        row("parse, 10 MB", seconds, "", 0, f"{seconds:.3f}", "within 2% of --baseline (none given)")
        return
    change = seconds / baseline - 1
    row("parse, 10 MB", seconds, "--baseline", baseline, f"{change:+.1%}",
        f"within 2%{'' if change <= 0.02 else '  MISSED'}")


def lock_rows(runs, baseline=None):
    busy_rows(runs)
    thread_rows(runs)
    early_callback_rows(runs)
    shared_transformer_rows(runs)
    ctrl_c_rows(runs)
    alone_rows(runs, baseline)


if __name__ == "__main__":
    lock_rows(PARSED.runs, PARSED.baseline)

"""How quenvik's calls share the interpreter lock, each figure beside
json.loads's in the same run (bench_python_front.py prints these rows too):

    PYTHONPATH=build/pkg python3 bench/bench_python_lock.py [--runs N]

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
    beside a plain parse of the same text; goal: >= 0.5.
Times are the best of N runs.
"""
import argparse
import bisect
import json
import pathlib
import sys
import threading
import time

from quenvik import Tolm
from quenvik.postlex import PythonIndenter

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


def lock_rows(runs):
    busy_rows(runs)
    thread_rows(runs)
    early_callback_rows(runs)


if __name__ == "__main__":
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--runs", type=int, default=3, help="runs of each measurement; the best counts")
    lock_rows(options.parse_args().runs)

"""A server's mix on threads of one process: small JSON requests (about
180 bytes) among big ones (1.6 to 4.6 MB), each parsed to json.loads's
values by an embedded transformer (JsonValues of bench_python_transformer.py,
the JSON grammar of examples/json.tolm, lexer="basic"). A parser with an
embedded transformer runs one parse at a time, so this is what a small
request pays for sharing one.

    PYTHONPATH=build/pkg python3 bench/bench_python_server_mix.py [--threads 8] [--seconds 15] [--big-every 40] [--rounds 1]

Rows:
  - making a parser with an embedded transformer from a saved to_json() text
    (Tolm.from_json_str) beside from the grammar text, for examples/json.tolm
    and for examples/python.tolm (with PythonIndenter): best and median of 20;
  - the mix, each thread serving requests back to back for --seconds, one in
    --big-every big (seeded per thread): one parser shared by every thread,
    a parser per thread made from the shared one's to_json(), and json.loads
    in the same mix. A request's time is wall time from the end of the
    thread's previous request to the end of this one, so that a wait to win
    the interpreter lock back between two requests counts, as a server's
    would. Shown: the small requests' count, p50, p99 and longest; the big
    requests' count and median. The cyclic collector is on, as users have it.
"""
import json
import pathlib
import random
import statistics
import sys
import threading
import time

from bench_options import command_line


def arguments():
    options = command_line(__doc__)
    options.add_argument("--threads", type=int, default=8)
    options.add_argument("--seconds", type=float, default=15, help="seconds of each mix")
    options.add_argument("--big-every", type=int, default=40, help="one request in N is big (default 40)")
    options.add_argument("--rounds", type=int, default=1, help="runs of each mix, each printed")
    return options.parse_args()


# Run as a script, the options are read before the package is imported:
# --help needs no build.
ARGS = arguments() if __name__ == "__main__" else None

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from bench_python_json import GRAMMAR, generate  # noqa: E402
from bench_python_transformer import JsonValues  # noqa: E402

from quenvik import Tolm, Transformer  # noqa: E402
from quenvik.postlex import PythonIndenter  # noqa: E402

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
OPTIONS = {"start": "value", "lexer": "basic"}


def small_texts(count, seed=7):
    """Records of about 180 bytes, as an API's requests."""
    rnd = random.Random(seed)
    return [json.dumps({"id": i, "user": f"user{rnd.randint(0, 9999)}", "tags": ["a", "b", "c"][: rnd.randint(0, 3)],
                        "score": round(rnd.uniform(0, 100), 2), "ok": rnd.random() < 0.5, "note": None,
                        "items": [rnd.randint(0, 1000) for _ in range(rnd.randint(8, 24))]})
            for i in range(count)]


def timed(runs, work):
    """Best and median wall time of `runs` calls of `work`."""
    times = []
    for _ in range(runs):
        began = time.perf_counter()
        work()
        times.append(time.perf_counter() - began)
    times.sort()
    return times[0], times[len(times) // 2]


def making_a_parser():
    cases = [
        ("json.tolm", (EXAMPLES / "json.tolm").read_text(), {"start": "value"}, JsonValues, dict),
        ("python.tolm", (EXAMPLES / "python.tolm").read_text(), {"start": "file_input"}, Transformer,
         lambda: {"postlex": PythonIndenter()}),
    ]
    print("a parser with an embedded transformer, made from:")
    for name, grammar, options, transformer, given in cases:
        saved = Tolm(grammar, **options, **given()).to_json()
        text_best, text_median = timed(20, lambda: Tolm(grammar, transformer=transformer(), **options, **given()))
        json_best, json_median = timed(20, lambda: Tolm.from_json_str(saved, transformer=transformer(), **given()))
        print(f"  {name:12} grammar text: best {text_best * 1e3:6.2f} ms, median {text_median * 1e3:6.2f} ms;  "
              f"to_json() ({len(saved) / 1e3:,.0f} kB): best {json_best * 1e3:6.2f} ms, "
              f"median {json_median * 1e3:6.2f} ms")


def serve(name, threads, seconds, big_every, bigs, smalls, handler_of):
    """Runs the mix with `handler_of(thread index)` as each thread's request
    handler and prints the row."""
    small_times = [[] for _ in range(threads)]
    big_times = [[] for _ in range(threads)]
    ready = threading.Barrier(threads + 1)
    deadline = [0.0]

    def worker(index):
        handle = handler_of(index)
        rnd = random.Random(index)
        ready.wait()
        last = time.perf_counter()
        while last < deadline[0]:
            big = rnd.randrange(big_every) == 0
            handle(rnd.choice(bigs) if big else rnd.choice(smalls))
            now = time.perf_counter()
            (big_times if big else small_times)[index].append(now - last)
            last = now

    workers = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for thread in workers:
        thread.start()
    deadline[0] = time.perf_counter() + seconds + 0.05
    ready.wait()
    for thread in workers:
        thread.join()
    small = sorted(t for times in small_times for t in times)
    big = [t for times in big_times for t in times]

    def at(share):
        return small[min(len(small) - 1, int(share * len(small)))] * 1e3

    big_median = f"{statistics.median(big) * 1e3:7.0f} ms" if big else "      -"
    print(f"  {name:34} {len(small):6d} {at(0.5):8.2f} ms {at(0.99):8.1f} ms {small[-1] * 1e3:8.1f} ms"
          f"   {len(big):4d} {big_median}")


def main():
    args = ARGS

    making_a_parser()
    rnd = random.Random(1)
    bigs = [generate(rnd.randint(1_000_000, 5_000_000), seed=seed) for seed in range(4)]
    smalls = small_texts(500)
    print(f"\nmix: {args.threads} threads, {args.seconds:g} s each, one request in {args.big_every} big "
          f"({', '.join(f'{len(t.encode()) / 1e6:.1f}' for t in bigs)} MB), the others "
          f"{statistics.mean(len(t) for t in smalls):.0f} B on average")
    print(f"  {'':34} {'small':>6} {'p50':>11} {'p99':>11} {'longest':>11}   {'big':>4} {'median':>10}")
    saved = Tolm(GRAMMAR, **OPTIONS).to_json()
    for _ in range(args.rounds):
        shared = Tolm.from_json_str(saved, transformer=JsonValues())
        serve("one parser shared by every thread", args.threads, args.seconds, args.big_every, bigs, smalls,
              lambda index: shared.parse)
        serve("a parser per thread", args.threads, args.seconds, args.big_every, bigs, smalls,
              lambda index: Tolm.from_json_str(saved, transformer=JsonValues()).parse)
        serve("json.loads", args.threads, args.seconds, args.big_every, bigs, smalls, lambda index: json.loads)


if __name__ == "__main__":
    main()

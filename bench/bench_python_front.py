"""The Python front on the JSON text of bench_python_json.py (about 10 MB),
each figure beside its peer in one run: what the trees of quenvik.Tolm cost
to build, walk, transform and drop, with the cyclic collector as users have
it (on), and off where the collector's own toll is the figure.

    PYTHONPATH=build/pkg python3 bench/bench_python_front.py [--size BYTES] [--runs N]

The parser is the JSON grammar of examples/json.tolm with lexer="basic"
and start "value".  Times are CPU time of this process, best of N runs.
Rows:
  - the lazy parse: quenvik.Tolm.parse (a lazy Tree) beside the native
    quenvik._native.Tolm.parse (a ParseTree), run in turns;
  - a loop of 20,000 rounds of 300 small self-referencing objects and then
    a small parse (parse_eager; parse and pretty; parse and a transform),
    in a child process: its resident size beside the same loop without the
    parse (the program's own cyclic garbage must still be collected);
  - parse_eager with the collector on beside off (the times with it off on
    the row below), and the same ratio of ast.parse over 200
    standard-library files kept alive (each timed
    together with the 20,000 container allocations that follow it, so that
    collections a build leaves for later are counted); beside json.loads;
    its time per byte at the full size beside a tenth of it; its peak
    memory growth per input byte, in a child process: the Python heap
    (tracemalloc) and the resident size, and the heap at 2 MB;
  - a lazy parse walked whole by Tree.iter_subtrees beside parse_eager; the
    walk of a tree whose root's children were read beside that of a fresh
    one;
  - `del` of a walked root of 400,000 items while two of its trees are held
    beside the `del` of one holding none;
  - Transformer.transform of a lazy parse to json.loads's values, beside
    the same transformer embedded in the parse;
  - the memory that a walked lazy tree gives back on `del`, with the
    collector off, in a child process: resident size as the C library
    leaves it, and after malloc_trim;
  - walks over a fresh parse beside a recursive walk of json.loads's result;
  - threads: 48 jobs of parsing a 100 kB JSON text on 8 threads of this
    process beside on one (wall time, as throughput), beside json.loads;
    the same with every tree's children read, beside json.loads and a walk
    of every list and dict;
  - while one thread fills a fresh 10 MB lazy tree whole (the first tree of
    iter_subtrees), or walks a 10 MB tree from parse_eager, the longest wait
    of another thread for a small parse, the first children of its tree and
    the meta of a hand-built tree (from the moment the thread wakes up to do
    it), beside the same while the thread runs
    json.loads and a walk instead, with the collector on and off (a
    collection holds the interpreter lock: its longest is shown);
  - how calls share the interpreter lock, and how soon Ctrl-C ends a long
    call: the rows of bench_python_lock.py.
The last column is each row's goal, marked MISSED when the figure misses it.
"""
import ast
import gc
import json
import os
import pathlib
import subprocess
import sys
import threading
import time
import warnings
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from bench_python_json import GRAMMAR, arguments, generate, recursive_walk  # noqa: E402
from python_stdlib import stdlib_texts  # noqa: E402

# Run as a script, the options are read before the package is imported:
# --help needs no build.
ARGS = arguments(__doc__) if __name__ == "__main__" else None

from bench_python_lock import lock_rows  # noqa: E402
from bench_python_transformer import JsonValues  # noqa: E402
from quenvik import Tolm, Tree, _native  # noqa: E402

OPTIONS = {"start": "value", "lexer": "basic"}
SMALL = '{"name": "front", "sizes": [1, 2.5, -3], "ok": true, "none": null}'


def best(runs, work, collector=True, prepare=None):
    """The best CPU time of `work(prepared)` over `runs` runs, with the
    collector on or off, each run followed by 20,000 container allocations
    (the young collections that a run leaves behind land there); and the
    last result.  `prepare()`, untimed, gives what each run works on."""
    result = None
    times = []
    for _ in range(runs):
        result = None
        prepared = None if prepare is None else prepare()
        gc.collect()
        if not collector:
            gc.disable()
        try:
            started = time.process_time()
            result = work(prepared)
            [[] for _ in range(20_000)]
            times.append(time.process_time() - started)
        finally:
            gc.enable()
        del prepared
    return min(times), result


def in_turns(runs, first, second):
    """The best times of two works run one after the other, `runs` times."""
    times = [float("inf"), float("inf")]
    for _ in range(runs):
        for index, work in enumerate((first, second)):
            started = time.process_time()
            work()
            times[index] = min(times[index], time.process_time() - started)
    return times


CHILD_PRELUDE = """
import ctypes, gc, sys, tracemalloc
sys.path.insert(0, {bench!r})
from bench_python_json import GRAMMAR, generate
from bench_python_transformer import JsonValues
from quenvik import Tolm, Transformer

def status(key):
    with open("/proc/self/status") as lines:
        for line in lines:
            if line.startswith(key):
                return int(line.split()[1]) * 1024

text = generate({size})
size = len(text.encode())
parser = Tolm(GRAMMAR, start="value", lexer="basic")
parser.parse("[1]")
gc.collect()
"""

PEAK = """
open("/proc/self/clear_refs", "w").write("5")
resident = status("VmRSS")
tree = parser.parse_eager(text)
rss_peak = status("VmHWM") - resident
del tree
gc.collect()
tracemalloc.start()
heap = tracemalloc.get_traced_memory()[0]
tree = parser.parse_eager(text)
heap_peak = tracemalloc.get_traced_memory()[1] - heap
print(heap_peak / size, rss_peak / size)
"""

GIVEN_BACK = """
gc.disable()
trim = ctypes.CDLL(None).malloc_trim
trim(0)
before = status("VmRSS")
tree = parser.parse(text)
count = sum(1 for _ in tree.iter_subtrees())
kept = list(tree.find_data("pair"))
for node in tree.find_data("string"):
    node.data = "text"
held = status("VmRSS") - before
del tree, kept, node
back = held - (status("VmRSS") - before)
trim(0)
back_trimmed = held - (status("VmRSS") - before)
print(held / size, back / held, back_trimmed / held)
"""

# The loop of cyclic garbage and small parses; USE is the parse.
GARBAGE_LOOP = """
class Garbage:
    def __init__(self):
        self.me = self

small = Tolm(GRAMMAR, start="value", lexer="basic")
for _ in range(20_000):
    for _ in range(300):
        Garbage()
    USE
print(status("VmRSS"))
"""

LOOP_USES = {
    "parse_eager": "small.parse_eager('[1, 2]')",
    "parse + pretty": "small.parse('[1, 2]').pretty()",
    "parse + transform": "Transformer().transform(small.parse('[1, 2]'))",
}


def in_child(size, script):
    """Runs a measuring script in a fresh interpreter; gives its numbers."""
    bench = pathlib.Path(__file__).resolve().parent
    code = CHILD_PRELUDE.format(bench=str(bench), size=size) + script
    # (Started in bench/: a child started in the repository's root would
    # import the source folder quenvik/, which lacks the native module.  So
    # a relative PYTHONPATH is made absolute.)
    paths = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(path) for path in paths if path))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=bench, env=env)
    if done.returncode:
        sys.exit(f"a measuring child failed:\n{done.stderr}")
    return [float(value) for value in done.stdout.split()]


def row(name, value, peer_name, peer, figure, goal):
    print(f"{name:44} {value:9.3f}   {peer_name:26} {peer:9.3f}   {figure:>14}   {goal}")


def goal(text, met):
    """The goal column: the goal, marked when the figure misses it."""
    return text if met else f"{text}  MISSED"


def timed_del(parser, text, held):
    """The CPU time of `del` of a parse of `text` walked whole while `held`
    of its `object` trees are held (each run on a fresh parse)."""
    seconds = float("inf")
    for _ in range(3):
        tree = parser.parse(text)
        sum(1 for _ in tree.iter_subtrees())
        kept = list(tree.find_data("object"))[:held]
        started = time.process_time()
        del tree
        seconds = min(seconds, time.process_time() - started)
        del kept
    return seconds


THREAD_JOBS = 48


def every_children(tree):
    """Reads the children of every tree of `tree`; gives how many values."""
    count, nodes = 0, [tree]
    while nodes:
        children = nodes.pop().children
        count += len(children)
        nodes.extend(child for child in children if isinstance(child, Tree))
    return count


def every_item(value):
    """Reads every list and dict of a json.loads result; gives how many values."""
    count, values = 0, [value]
    while values:
        value = values.pop()
        items = value if type(value) is list else value.values()
        count += len(items)
        values.extend(item for item in items if type(item) is list or type(item) is dict)
    return count


def wall_time_of_jobs(runs, job, threads):
    """The best wall time of THREAD_JOBS runs of `job()` on `threads` threads."""
    seconds = float("inf")
    with ThreadPoolExecutor(threads) as pool:
        for _ in range(runs):
            started = time.perf_counter()
            list(pool.map(lambda _: job(), range(THREAD_JOBS)))
            seconds = min(seconds, time.perf_counter() - started)
    return seconds


class CollectorPauses:
    """The longest collection of the cyclic collector on the thread that
    starts it, in that thread's CPU time (a switch to another thread inside
    a callback is not counted), while it is installed."""

    def __init__(self):
        self.longest = 0.0
        self.started = None

    def __call__(self, phase, info):
        if phase == "start":
            self.started = time.thread_time()
        elif self.started is not None:
            self.longest = max(self.longest, time.thread_time() - self.started)
            self.started = None

    def __enter__(self):
        gc.callbacks.append(self)
        return self

    def __exit__(self, *exc):
        gc.callbacks.remove(self)


def longest_waits(parser, work=None):
    """The longest time that a small parse, the first children of its tree
    and the meta of a hand-built tree take on this thread while `work()`
    runs on another (with no work: over 150 rounds), each counted from the
    moment the thread wakes up to do it (the wait for the interpreter lock
    included); the rounds, and the longest collection meanwhile."""
    done = threading.Event()
    started = threading.Event()

    def run():
        started.set()
        # (The work starts once this thread waits in its rounds: work that
        # held the interpreter lock at once would keep it from starting.)
        time.sleep(0.05)
        work()
        done.set()

    tree = parser.parse(SMALL)
    operations = (
        lambda: parser.parse(SMALL),
        lambda: tree.children,
        lambda: Tree("x", []).meta,
    )
    with CollectorPauses() as pauses:
        if work is None:
            rounds = iter(range(150))
            finished = lambda: next(rounds, None) is None  # noqa: E731
        else:
            thread = threading.Thread(target=run)
            thread.start()
            started.wait()
            finished = done.is_set
        worst = [0.0, 0.0, 0.0]
        count = 0
        while not finished():
            index = count % 3
            if index == 1:
                tree = parser.parse(SMALL)
            awake = time.perf_counter() + 0.002
            time.sleep(0.002)
            operations[index]()
            worst[index] = max(worst[index], time.perf_counter() - awake)
            count += 1
        if work is not None:
            thread.join()
    return worst, count, pauses.longest


def waits_beside(parser, make, work, collector):
    """longest_waits while another thread runs `work(made)`, `made = make()`
    being all that is alive of the works (a 10 MB tree of another row's
    kept alive would lengthen this one's collections), with the collector on
    or off."""
    made = make()
    gc.collect()
    if not collector:
        gc.disable()
    try:
        return longest_waits(parser, lambda: work(made))
    finally:
        gc.enable()


def threads_rows(runs, front, text):
    """The rows of the threads, with the collector on and off."""
    small = text[: 100_000]
    small = small[: small.rindex(",\n")] + "]"
    print(f"\n{THREAD_JOBS} jobs over {len(small) / 1e3:.0f} kB, wall seconds: 8 threads / 1 thread; figure: "
          "8-thread throughput / 1 thread's")
    parses = lambda: front.parse(small)  # noqa: E731
    loads = lambda: json.loads(small)  # noqa: E731
    parse_one, loads_one = wall_time_of_jobs(2 * runs, parses, 1), wall_time_of_jobs(2 * runs, loads, 1)
    parse_eight, loads_eight = wall_time_of_jobs(2 * runs, parses, 8), wall_time_of_jobs(2 * runs, loads, 8)
    row("parse, no tree read", parse_eight, "json.loads", loads_eight,
        f"{parse_one / parse_eight:.2f} / {loads_one / loads_eight:.2f}", goal(">= 2", parse_one / parse_eight >= 2))
    row("  (1 thread)", parse_one, "(1 thread)", loads_one, "", "")
    ours = lambda: every_children(front.parse(small))  # noqa: E731
    peers = lambda: every_item(json.loads(small))  # noqa: E731
    for collector in (True, False):
        if not collector:
            gc.disable()
        try:
            # (Wall times of threads vary more than CPU times: more runs.)
            ours_one, peers_one = wall_time_of_jobs(2 * runs, ours, 1), wall_time_of_jobs(2 * runs, peers, 1)
            ours_eight, peers_eight = wall_time_of_jobs(2 * runs, ours, 8), wall_time_of_jobs(2 * runs, peers, 8)
        finally:
            gc.enable()
        state = "on" if collector else "off"
        speedup, peers_speedup = ours_one / ours_eight, peers_one / peers_eight
        row(f"parse + every children, collector {state}", ours_eight, "json.loads + walk", peers_eight,
            f"{speedup:.2f} / {peers_speedup:.2f}", goal(">= 0.7 and >= json's", speedup >= max(0.7, peers_speedup)))
        row("  (1 thread)", ours_one, "(1 thread)", peers_one, "", "")

    print("\nlongest wait of another thread, seconds, while one thread fills a fresh lazy tree of 10 MB whole"
          "\n(lazy fill) or walks one built by parse_eager (eager walk), beside the longest collection meanwhile")
    names = ("a small parse", "its tree's first children", "meta of a hand-built tree")
    idle, _, _ = longest_waits(front)
    for index, name in enumerate(names):
        row(f"{name}, with no other work", idle[index], "", 0, "", "")
    for collector in (True, False):
        lazy = waits_beside(front, lambda: front.parse(text), lambda tree: next(tree.iter_subtrees()), collector)
        walked = waits_beside(front, lambda: front.parse_eager(text), lambda tree: sum(1 for _ in tree.iter_subtrees()),
                              collector)
        peer, peer_count, _ = waits_beside(front, lambda: None, lambda _: every_item(json.loads(text)), collector)
        state = "on" if collector else "off"
        print(f"collector {state}; the peer: the waits while one thread runs json.loads and a walk of every list and "
              f"dict ({peer_count} rounds)")
        for label, (worst, count, pause) in (("lazy fill", lazy), ("eager walk", walked)):
            print(f"  {label}: {count} rounds, longest collection {pause:.3f} s")
            for index, name in enumerate(names):
                row(f"    {name}", worst[index], "json.loads + walk", peer[index], f"{worst[index]:.4f}",
                    goal("<= 0.1", worst[index] <= 0.1))


def main():
    args = ARGS
    text = generate(args.size)
    megabytes = len(text.encode()) / 1e6
    print(f"text: {megabytes:.1f} MB\n")
    native = _native.Tolm(GRAMMAR, **OPTIONS)
    front = Tolm(GRAMMAR, **OPTIONS)
    embedded = Tolm(GRAMMAR, transformer=JsonValues(), **OPTIONS)

    print(f"{'':44} {'seconds':>9}   {'beside':26} {'seconds':>9}   {'figure':>14}   goal")
    native_parse, front_parse = in_turns(args.runs, lambda: native.parse(text), lambda: front.parse(text))
    row("Tolm.parse (lazy Tree)", front_parse, "_native.Tolm.parse", native_parse,
        f"{front_parse / native_parse - 1:+.1%}", goal("within 5%", front_parse / native_parse - 1 <= 0.05))
    repeat = 20_000
    small_native, small_front = in_turns(
        args.runs, lambda: [native.parse(SMALL) for _ in range(repeat)], lambda: [front.parse(SMALL) for _ in range(repeat)]
    )
    row("  per small text, us", small_front / repeat * 1e6, "_native.Tolm.parse", small_native / repeat * 1e6,
        f"{small_front / small_native - 1:+.1%}", "")

    # The collector's toll, before the program holds anything big of its own
    # (a full collection scans all it holds).
    eager_on, tree = best(args.runs, lambda _: front.parse_eager(text))
    del tree
    eager_off = best(args.runs, lambda _: front.parse_eager(text), collector=False)[0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sources = stdlib_texts(200)
        ast_on, trees = best(args.runs, lambda _: [ast.parse(source) for source in sources])
        del trees
        ast_off = best(args.runs, lambda _: [ast.parse(source) for source in sources], collector=False)[0]
    row("parse_eager, collector on / off", eager_on, "ast.parse, on / off", ast_on,
        f"{eager_on / eager_off:.2f} / {ast_on / ast_off:.2f}", goal("<= ast.parse's", eager_on / eager_off <= ast_on / ast_off))
    row("  (collector off)", eager_off, "(collector off)", ast_off, "", "")

    (without,) = in_child(0, GARBAGE_LOOP.replace("USE", "pass"))
    for name, use in LOOP_USES.items():
        (resident,) = in_child(0, GARBAGE_LOOP.replace("USE", use))
        print(f"{'garbage loop, MB resident: ' + name:44} {resident / 1e6:9.1f}   {'without the parse':26} "
              f"{without / 1e6:9.1f}   {resident / without:14.2f}   {goal('<= 1.5', resident / without <= 1.5)}")

    loads = best(args.runs, lambda _: json.loads(text))[0]
    row("parse_eager", eager_on, "json.loads", loads, f"{loads / eager_on:.3f}", "")
    tenth = text[: len(text) // 10]
    tenth = tenth[: tenth.rindex(",\n")] + "]"
    eager_tenth = best(args.runs, lambda _: front.parse_eager(tenth))[0]
    per_byte, per_byte_tenth = eager_on / len(text), eager_tenth / len(tenth)
    row(f"parse_eager, us per kB at {megabytes:.0f} MB", per_byte * 1e9, f"at {len(tenth) / 1e6:.1f} MB",
        per_byte_tenth * 1e9, f"{per_byte / per_byte_tenth:.2f}", "")
    heap_peak, rss_peak = in_child(args.size, PEAK)
    print(f"{'parse_eager, peak growth per input byte':44} {heap_peak:9.1f}   {'(Python heap, tracemalloc)':26}")
    print(f"{'':44} {rss_peak:9.1f}   {'(resident size)':26}")
    heap_small, _ = in_child(2_000_000, PEAK)
    print(f"{'  of 2 MB':44} {heap_small:9.1f}   {'(Python heap, tracemalloc)':26} {'':9}   {'':14}   "
          f"{goal('<= 40', heap_small <= 40)}")

    walk, nodes = best(args.runs, lambda _: sum(1 for _ in front.parse(text).iter_subtrees()))
    row("parse + iter_subtrees", walk, "parse_eager", eager_on, f"{walk / eager_on:.2f}", goal("<= 1.2", walk / eager_on <= 1.2))

    def read(tree):
        assert tree.children
        return tree

    # In turns, each on a fresh parse: the heap that one leaves behind is
    # the next one's.
    fresh = touched = float("inf")
    for _ in range(args.runs):
        fresh = min(fresh, best(1, lambda tree: sum(1 for _ in tree.iter_subtrees()), prepare=lambda: front.parse(text))[0])
        touched = min(touched, best(1, lambda tree: sum(1 for _ in tree.iter_subtrees()),
                                    prepare=lambda: read(front.parse(text)))[0])
    row("iter_subtrees of a tree whose children read", touched, "of a fresh one", fresh, f"{touched / fresh:.2f}",
        goal("<= 1.2", touched / fresh <= 1.2))

    items = json.dumps([{"item": index} for index in range(400_000)])
    holding, none = timed_del(front, items, 2), timed_del(front, items, 0)
    row("del of a walked root, two trees held", holding, "none held", none, f"{holding / none:.2f}",
        goal("<= 3", holding / none <= 3))

    # Each result is checked and dropped before the next timing.
    after, transformed = best(args.runs, lambda _: JsonValues().transform(front.parse(text)))
    differs = transformed != json.loads(text)
    del transformed
    during, made = best(args.runs, lambda _: embedded.parse(text))
    if differs or made != json.loads(text):
        sys.exit("a transformer's result differs from json.loads's")
    del made
    row("parse + Transformer.transform", after, "transformer embedded", during, f"{during / after:.2f}",
        goal("embedded/this >= 0.6", during / after >= 0.6))

    held, back, back_trimmed = in_child(args.size, GIVEN_BACK)
    print(f"{'walked lazy tree: memory back on del':44} {back:9.0%}   {'after malloc_trim':26} {back_trimmed:9.0%}   "
          f"{f'{held:.1f} B/B held':>14}   {goal('>= 85%', back >= 0.85)}")

    walks = {
        "Tree.iter_subtrees": lambda tree: sum(1 for _ in tree.iter_subtrees()),
        "Tree.find_data('pair')": lambda tree: sum(1 for _ in tree.find_data("pair")),
        "Tree.scan_values (every value)": lambda tree: sum(1 for _ in tree.scan_values(lambda v: True)),
        "Transformer.transform": lambda tree: JsonValues().transform(tree),
    }
    times = {name: best(args.runs, work, prepare=lambda: front.parse(text))[0] for name, work in walks.items()}
    expected = json.loads(text)
    reference, values = best(args.runs, lambda _: recursive_walk(expected))
    expected = None
    print(f"\nwalks of a fresh parse ({values:,} values in json.loads's result, {nodes:,} trees)")
    print(f"{'recursive walk of the json.loads result':44} {reference:9.3f}")
    for name, seconds in times.items():
        print(f"{name:44} {seconds:9.3f}   {seconds / reference:6.2f}x the recursive walk")

    threads_rows(args.runs, front, text)
    lock_rows(args.runs)


if __name__ == "__main__":
    main()

"""Page faults and time of repeated Earley parses of an ambiguous sum, and the
storage a parser holds after a big parse and many small ones:

    python3 bench/bench_python_earley_storage.py [--rounds N] [--terms N,N] [--repeats N] [--lexer LEXER]
                                                 [--pythons PY,PY] [LABEL=]PKG ...

Each PKG is a directory that holds the package (build/pkg), named in the
rows by LABEL when given, else by its path; each PY a CPython to run it
under (the one running this script by default). Every round runs, for each
term count, each setting of the C library's allocator (its default
thresholds, and the static ones that MALLOC_MMAP_THRESHOLD_=131072 sets:
every block above 128 KiB mapped on its own and unmapped when freed), each
Python and each package in turn, a child process that builds
`?e: e "+" e | NUM` for Earley with the default ambiguity ("resolve"),
parses the sum of that many terms once, then again REPEATS times and for
half a second at least, and reports the page faults (ru_minflt) and the
processor time (user and system: the page faults' time counts, another
process's turns on the machine do not) of a repeated parse. Rows: the
medians over the rounds.

Then, once per Python and package under the static thresholds, the bytes
allocated and not freed (mallinfo2) after one parse of 150 terms and after
20 parses of 10 terms more, against before the big parse.

Goals: at most 100 page faults a repeated parse in every setting, and at
most a few MB held after the small parses.
"""
import ast
import os
import pathlib
import statistics
import subprocess
import sys

from bench_options import command_line, named_packages

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


FAULTS_GOAL = 100
HELD_GOAL_MB = 4.0
# A row's repeats last at least this long, so that a short parse is timed
# over many.
LEAST_SECONDS = 0.5
GRAMMAR = '?e: e "+" e | NUM\nNUM: /[0-9]+/\n%ignore " "\n'

CHILD = """
import ctypes, resource, sys, time
from quenvik import Tolm

MODE, TERMS, REPEATS, LEXER = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
parser = Tolm({grammar!r}, start="e", parser="earley", lexer=LEXER)

def sum_of(terms):
    return "+".join(str(i) for i in range(terms))

class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]

def allocated():
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = Mallinfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd

if MODE == "repeat":
    text = sum_of(TERMS)
    parser.parse(text)
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    started = time.process_time()
    count = 0
    while count < REPEATS or time.process_time() - started < {least_seconds}:
        parser.parse(text)
        count += 1
    elapsed = time.process_time() - started
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
    print(repr({{"ms": elapsed / count * 1e3, "faults": faults / count}}))
else:
    parser.parse(sum_of(10))
    base = allocated()
    parser.parse(sum_of(150))
    big = allocated() - base
    for _ in range(20):
        parser.parse(sum_of(10))
    print(repr({{"after big": big / 2**20, "after small": (allocated() - base) / 2**20}}))
"""

SETTINGS = {"default": {}, "static": {"MALLOC_MMAP_THRESHOLD_": "131072"}}


def run_child(python, package, mode, terms, repeats, lexer, setting):
    command = [python, "-c", CHILD.format(grammar=GRAMMAR, least_seconds=LEAST_SECONDS), mode, str(terms), str(repeats), lexer]
    environment = dict(os.environ, PYTHONPATH=str(pathlib.Path(package).resolve()), **SETTINGS[setting])
    # From this folder: the repository's root holds the source package,
    # which would shadow the built one.
    result = subprocess.run(command, env=environment, cwd=HERE, check=True, capture_output=True, text=True,
                            timeout=600)
    return ast.literal_eval(result.stdout)


def python_version(python):
    return subprocess.run([python, "-c", "import platform; print(platform.python_version())"], check=True,
                          capture_output=True, text=True).stdout.strip()


def main():
    arguments = command_line(__doc__)
    arguments.add_argument("packages", nargs="+", metavar="[LABEL=]PKG")
    arguments.add_argument("--rounds", type=int, default=5)
    arguments.add_argument("--terms", default="30,100,150")
    arguments.add_argument("--repeats", type=int, default=20)
    arguments.add_argument("--lexer", default="dynamic")
    arguments.add_argument("--pythons", default=sys.executable)
    options = arguments.parse_args()
    packages = named_packages(options.packages)
    pythons = [(python_version(python), python) for python in options.pythons.split(",")]
    terms = [int(count) for count in options.terms.split(",")]
    width = max(16, *(len(label) + 2 for label, _ in packages))
    figures = {}
    for _ in range(options.rounds):
        for count in terms:
            for setting in SETTINGS:
                for version, python in pythons:
                    for label, package in packages:
                        row = run_child(python, package, "repeat", count, options.repeats, options.lexer, setting)
                        figures.setdefault((version, count, setting, label), []).append(row)
    missed = []
    print(f"{'python':<8}{'terms':>6}{'malloc':>8}  {'package':<{width}}{'ms/parse':>10}{'faults/parse':>14}")
    for version, _ in pythons:
        for count in terms:
            for setting in SETTINGS:
                for label, _ in packages:
                    rows = figures[(version, count, setting, label)]
                    ms = statistics.median(row["ms"] for row in rows)
                    faults = statistics.median(row["faults"] for row in rows)
                    print(f"{version:<8}{count:>6}{setting:>8}  {label:<{width}}{ms:>10.2f}{faults:>14.0f}")
                    if faults > FAULTS_GOAL:
                        missed.append(f"{label}, Python {version}, {count} terms, {setting}: {faults:.0f} faults")
    print(f"\n{'python':<8}  {'package':<{width}}{'MB after 150 terms':>20}{'MB after 20 x 10 more':>23}")
    for version, python in pythons:
        for label, package in packages:
            held = run_child(python, package, "held", 150, 0, options.lexer, "static")
            print(f"{version:<8}  {label:<{width}}{held['after big']:>20.1f}{held['after small']:>23.1f}")
            if held["after small"] > HELD_GOAL_MB:
                missed.append(f"{label}, Python {version}: {held['after small']:.1f} MB held after small parses")
    print("goals missed:" if missed else "every goal met")
    for miss in missed:
        print("  " + miss)


if __name__ == "__main__":
    main()

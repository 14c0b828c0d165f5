"""Instructions of one whole-text parse on each parser's roads, builds of
the package side by side, counted under valgrind's cachegrind (which a
loaded machine does not change):

    python3 bench/bench_python_parse_instructions.py [--rows ROW,ROW] [LABEL=]PKG ...

Each PKG is a directory that holds the package (build/pkg), named in the
rows by LABEL when given, else by its path. A row's figure is the
difference of two child processes that parse the same text a different
number of times (after one parse that warms the parser), over that
difference: the instructions of one parse, start-up and build left out.
The ratio is each package's figure over the first's.

Rows (examples/json.tolm, start "value", a generated JSON text of some
5 KB for Earley and 200 KB for LALR; the ambiguous sum `?e: e "+" e | NUM`):
  - earley_json_dynamic: Earley with the dynamic lexer over the JSON text;
  - earley_json_basic: Earley over the basic lexer's tokens;
  - earley_sum_resolve: the sum of 100 terms, ambiguity="resolve";
  - earley_sum_explicit: the sum of 7 terms, ambiguity="explicit";
  - lalr_json_contextual, lalr_json_basic: LALR over the JSON text.
The interactive parser's steps are counted by bench_python_steps.py
--instructions.
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys

from bench_options import command_line, named_packages

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


SUM = '?e: e "+" e | NUM\nNUM: /[0-9]+/\n%ignore " "\n'

# argv: the row, then how many parses to run after the first.
CHILD = """
import pathlib, sys
sys.path.insert(0, {here!r})
from bench_python_json import generate
from quenvik import Tolm

ROW, COUNT = sys.argv[1], int(sys.argv[2])
json_grammar = pathlib.Path({grammar!r}).read_text()
if ROW.startswith("earley_json"):
    parser = Tolm(json_grammar, start="value", parser="earley", lexer=ROW.rsplit("_", 1)[1])
    text = generate(5000)
elif ROW.startswith("lalr_json"):
    parser = Tolm(json_grammar, start="value", parser="lalr", lexer=ROW.rsplit("_", 1)[1])
    text = generate(200000)
else:
    explicit = ROW == "earley_sum_explicit"
    parser = Tolm({sum!r}, start="e", parser="earley", ambiguity="explicit" if explicit else "resolve")
    text = "+".join(str(i) for i in range(7 if explicit else 100))
parser.parse(text)
for _ in range(COUNT):
    parser.parse(text)
"""

ROWS = {
    "earley_json_dynamic": (2, 12),
    "earley_json_basic": (2, 12),
    "earley_sum_resolve": (2, 12),
    "earley_sum_explicit": (20, 120),
    "lalr_json_contextual": (2, 12),
    "lalr_json_basic": (2, 12),
}


def instructions(package, row, count):
    command = ["valgrind", "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=/dev/null", sys.executable,
               "-c", CHILD.format(here=str(HERE), grammar=str(HERE.parent / "examples" / "json.tolm"), sum=SUM),
               row, str(count)]
    # Hash seeds fixed: both runs of a row make the same dictionaries.
    environment = dict(os.environ, PYTHONPATH=str(pathlib.Path(package).resolve()), PYTHONHASHSEED="0")
    # From this folder: the repository's root holds the source package,
    # which would shadow the built one.
    report = subprocess.run(command, env=environment, cwd=HERE, check=True, capture_output=True, text=True).stderr
    return int(re.search(r"I\s+refs:\s+([\d,]+)", report).group(1).replace(",", ""))


def main():
    arguments = command_line(__doc__)
    arguments.add_argument("packages", nargs="+", metavar="[LABEL=]PKG")
    arguments.add_argument("--rows", default=",".join(ROWS))
    options = arguments.parse_args()
    if shutil.which("valgrind") is None:
        sys.exit("this benchmark needs valgrind")
    packages = named_packages(options.packages)
    width = max(16, *(len(label) + 2 for label, _ in packages))
    print("instructions per parse; ratio to the first package")
    print(f"{'row':<22}" + "".join(f"{label:>{width}}{'ratio':>8}" for label, _ in packages))
    for row in options.rows.split(","):
        short, long = ROWS[row]
        line = f"{row:<22}"
        first = None
        for _, package in packages:
            each = (instructions(package, row, long) - instructions(package, row, short)) / (long - short)
            first = first or each
            line += f"{each:>{width}.0f}{each / first:>8.4f}"
        print(line, flush=True)


if __name__ == "__main__":
    main()

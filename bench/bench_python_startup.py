"""Where users wait: the package's import, a saved python grammar loaded, its
first parse, a fresh process's setup and first parse, beside the peers in the
same run.

    PYTHONPATH=build/pkg python3 bench/bench_python_startup.py [--runs N] [--children N]

The python grammar is examples/python.tolm (LALR, contextual lexer, the
engine's indenter); the file parsed is the standard library's argparse.py.
Rows, each a ratio of two times measured in this run:

  0. import: `import quenvik` / `import json`, each timed in fresh processes
     that write bytecode (one unmeasured run first writes it), the two
     alternating; once as the interpreter starts, once started with -S and
     then `import site`, so that modules that .pth files of the installation
     import at startup do not hide what the import itself loads;
  1. load: Tolm.from_json_str of the saved grammar / Tolm from the grammar
     text (best of N in this process each);
  2. cold start: in a fresh process, the saved grammar loaded and argparse.py
     parsed once / ast.parse of argparse.py once in a fresh process; beside it
     tree-sitter-python's setup (language and parser) and first parse in a
     fresh process (pip install tree-sitter tree-sitter-python), over the
     same ast.parse;
  3. first parse: the first parse of argparse.py by a freshly loaded grammar
     / a later parse by the same grammar (best of N), in fresh processes.

Cold times are medians over --children processes, each timing its own work
after its imports (the import times are printed apart). Lower ratios are
better.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

from bench_options import command_line

ROOT = pathlib.Path(__file__).resolve().parent.parent
GRAMMAR_PATH = ROOT / "examples" / "python.tolm"

# Each child prints one JSON object: its import time and the times of its work.
CHILD_QUENVIK = """
import json, sys, time
t0 = time.perf_counter()
from quenvik import Tolm
from quenvik.postlex import PythonIndenter
t1 = time.perf_counter()
saved = open(sys.argv[1], encoding="utf-8").read()
source = open(sys.argv[2], encoding="utf-8").read()
t2 = time.perf_counter()
tolm = Tolm.from_json_str(saved, postlex=PythonIndenter())
t3 = time.perf_counter()
tolm.parse(source)
t4 = time.perf_counter()
later = float("inf")
for _ in range(int(sys.argv[3])):
    s = time.perf_counter()
    tolm.parse(source)
    later = min(later, time.perf_counter() - s)
print(json.dumps({"import": t1 - t0, "load": t3 - t2, "first": t4 - t3, "later": later}))
"""

# Times one import; the module to import is the first argument.
CHILD_IMPORT = """
import sys, time
t0 = time.perf_counter()
__import__(sys.argv[1])
t1 = time.perf_counter()
import json
print(json.dumps({"import": t1 - t0}))
"""

CHILD_AST = """
import json, sys, time
t0 = time.perf_counter()
import ast
t1 = time.perf_counter()
source = open(sys.argv[1], encoding="utf-8").read()
t2 = time.perf_counter()
ast.parse(source)
t3 = time.perf_counter()
print(json.dumps({"import": t1 - t0, "first": t3 - t2}))
"""

CHILD_TREE_SITTER = """
import json, sys, time
t0 = time.perf_counter()
import tree_sitter, tree_sitter_python
t1 = time.perf_counter()
source = open(sys.argv[1], encoding="utf-8").read().encode("utf-8")
t2 = time.perf_counter()
parser = tree_sitter.Parser(tree_sitter.Language(tree_sitter_python.language()))
parser.parse(source)
t3 = time.perf_counter()
print(json.dumps({"import": t1 - t0, "first": t3 - t2}))
"""


def best_time(work, runs):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best


def run_child(code, *args, flags=()):
    """The JSON object a fresh interpreter (started with `flags`) prints after
    running `code`, or None when it fails (a peer that is not installed)."""
    env = os.environ.copy()
    # From a folder of its own: the source checkout's quenvik/ must not shadow
    # the built package that PYTHONPATH names.
    env["PYTHONPATH"] = os.pathsep.join(str(pathlib.Path(p).resolve()) for p in sys.path if p)
    # Imports are timed as users meet them: with the bytecode written.
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    done = subprocess.run([sys.executable, *flags, "-c", code, *map(str, args)], capture_output=True, text=True,
                          env=env, cwd=tempfile.gettempdir())
    if done.returncode != 0:
        return None
    return json.loads(done.stdout)


def medians(code, children, *args):
    """Each key's median over `children` fresh processes, run one after the
    other; None when the child fails."""
    rows = []
    for _ in range(children):
        row = run_child(code, *args)
        if row is None:
            return None
        rows.append(row)
    return {key: statistics.median(r[key] for r in rows) for key in rows[0]}


def import_medians(modules, children, flags):
    """Each module's median import time over `children` fresh processes,
    the modules taking turns; None when a child fails."""
    code = ("import site\n" if "-S" in flags else "") + CHILD_IMPORT
    times = {module: [] for module in modules}
    for module in modules:
        if run_child(code, module, flags=flags) is None:  # writes the bytecode
            return None
    for _ in range(children):
        for module in modules:
            row = run_child(code, module, flags=flags)
            if row is None:
                return None
            times[module].append(row["import"])
    return {module: statistics.median(values) for module, values in times.items()}


def ms(seconds):
    return f"{seconds * 1e3:8.1f} ms"


def main():
    options = command_line(__doc__)
    options.add_argument("--runs", type=int, default=5, help="in-process repetitions; the best counts")
    options.add_argument("--children", type=int, default=7, help="fresh processes per cold measurement")
    args = options.parse_args()

    from quenvik import Tolm
    from quenvik.postlex import PythonIndenter

    grammar = GRAMMAR_PATH.read_text()
    source_path = pathlib.Path(argparse.__file__)
    source = source_path.read_text(encoding="utf-8")
    saved = Tolm(grammar, start="file_input", postlex=PythonIndenter()).to_json()
    print(f"python {sys.version.split()[0]}; saved python grammar {len(saved.encode()) / 1e6:.2f} MB; "
          f"{source_path} {len(source.encode()) / 1e3:.0f} kB")

    # Row 0, in fresh processes.
    print(f"\n0. import, fresh processes (median of {args.children}, bytecode written)")
    for label, flags in (("as started", ()), ("-S, then site", ("-S",))):
        imports = import_medians(("json", "quenvik"), args.children, flags)
        if imports is None:
            sys.exit("a child process failed")
        print(f"   {label:14} import json {ms(imports['json'])}   import quenvik {ms(imports['quenvik'])}"
              f"   quenvik / json = {imports['quenvik'] / imports['json']:.1f}x")

    # Row 1, in this process.
    build = best_time(lambda: Tolm(grammar, start="file_input", postlex=PythonIndenter()), args.runs)
    load = best_time(lambda: Tolm.from_json_str(saved, postlex=PythonIndenter()), args.runs)
    print(f"\n1. load in this process (best of {args.runs})")
    print(f"   Tolm(grammar text)          {ms(build)}")
    print(f"   Tolm.from_json_str(saved)   {ms(load)}   load / build = {load / build:.2f}x")

    # Rows 2 and 3, in fresh processes.
    with tempfile.TemporaryDirectory() as folder:
        saved_path = pathlib.Path(folder) / "python.json"
        saved_path.write_text(saved, encoding="utf-8")
        ours = medians(CHILD_QUENVIK, args.children, saved_path, source_path, args.runs)
        theirs = medians(CHILD_AST, args.children, source_path)
        sitter = medians(CHILD_TREE_SITTER, args.children, source_path)
    if ours is None or theirs is None:
        sys.exit("a child process failed")
    cold = ours["load"] + ours["first"]
    print(f"\n2. cold start, fresh processes (median of {args.children}; imports not counted)")
    print(f"   ast.parse, first call       {ms(theirs['first'])}   (import {ms(theirs['import']).strip()})")
    print(f"   quenvik load + first parse  {ms(cold)}   / ast.parse = {cold / theirs['first']:.2f}x"
          f"   (load {ms(ours['load']).strip()}, first parse {ms(ours['first']).strip()};"
          f" import {ms(ours['import']).strip()})")
    if sitter is None:
        print("   tree-sitter                 not installed (pip install tree-sitter tree-sitter-python)")
    else:
        print(f"   tree-sitter setup + parse   {ms(sitter['first'])}   / ast.parse = "
              f"{sitter['first'] / theirs['first']:.2f}x   (import {ms(sitter['import']).strip()})")
    print(f"\n3. first parse / later parse, fresh processes (median of {args.children})")
    print(f"   first parse                 {ms(ours['first'])}")
    print(f"   later parse (best of {args.runs})     {ms(ours['later'])}   first / later = "
          f"{ours['first'] / ours['later']:.1f}x")


if __name__ == "__main__":
    main()

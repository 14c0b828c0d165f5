"""Running out of memory ends in MemoryError (or success), never in a signal,
and leaves the parser usable. Each case runs in a child process under an
address-space limit; the runs go on fresh threads, because what a thread
does first (its first released token, its first use of the module's
per-thread state) is where the C library allocates behind our back."""
import pytest
from grammars import JSON
from python_process import run_python, start_python

# The JSON grammar and a transformer that builds Python values from it.
SETUP = f"""
import json, os, resource, threading
from quenvik import Transformer, _native
from quenvik.tree import to_tree

JSON = {JSON!r}

class Values(Transformer):
    def string(self, children):
        return json.loads(str(children[0]))

    def number(self, children):
        return json.loads(str(children[0]))

    def true(self, _):
        return True

    def false(self, _):
        return False

    def null(self, _):
        return None

    def array(self, children):
        return children

    def pair(self, children):
        return tuple(children)

    def object(self, children):
        return dict(children)
"""

# Runs `action()` on a fresh thread once every byte that malloc can still
# hand out is taken, and writes what it gave ("ok", "MemoryError"); nothing
# else may allocate from then on, so the child ends there.
ON_A_THREAD_WITHOUT_MEMORY = """
import ctypes

malloc = ctypes.CDLL(None).malloc
malloc.argtypes = [ctypes.c_size_t]
malloc.restype = ctypes.c_void_p
OUTCOMES = {"ok": b"ok", "MemoryError": b"MemoryError"}

def exhaust_memory():
    for size in (1 << 20, 1 << 16, 1 << 12, 256, 16):
        try:
            while malloc(size):
                pass
        except MemoryError:
            pass

def without_memory(action):
    go = threading.Event()

    def run():
        go.wait()
        exhaust_memory()
        try:
            action()
            outcome = OUTCOMES["ok"]
        except MemoryError:
            outcome = OUTCOMES["MemoryError"]
        os.write(1, outcome)
        os._exit(0)

    thread = threading.Thread(target=run)
    thread.start()
    used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + (64 << 20), resource.RLIM_INFINITY))
    go.set()
    thread.join()
"""


@pytest.mark.parametrize(
    "prepare, action, outcomes",
    [
        # A token made on one thread and released on another, the first
        # thing that thread does with the module.
        ("held = [_native.FastToken('A', 'b')]", "held.clear", {"ok"}),
        ("held = _native.Tolm(JSON, start='value').lex('[1, 2]')", "held.clear", {"ok"}),
        # The first run of a thread, without and with the per-thread state
        # of an embedded transformer, a post-lexer and a backtracking pattern.
        ("run = lambda: _native.Tolm(JSON, start='value').parse('[1, 2]')", "run", {"ok", "MemoryError"}),
        ("parser = _native.Tolm(JSON, start='value', transformer=Values())",
         "lambda: parser.parse('[1, 2]')", {"ok", "MemoryError"}),
        ("class Through:\n    always_accept = ()\n    def process(self, stream):\n        yield from stream\n"
         "parser = _native.Tolm(JSON, start='value', postlex=Through())",
         "lambda: parser.parse('[1, 2]')", {"ok", "MemoryError"}),
        ("parser = _native.Tolm('start: A+\\nA: /(?<!b)a/', lexer='basic')",
         "lambda: parser.lex('aaa')", {"ok", "MemoryError"}),
        # A saved grammar's load, with and without a byte-order mark.
        ("saved = _native.Tolm(JSON, start='value').to_json()",
         "lambda: _native.Tolm.from_json_str(saved)", {"ok", "MemoryError"}),
        ("saved = '\\ufeff' + _native.Tolm(JSON, start='value').to_json()",
         "lambda: _native.Tolm.from_json_str(saved)", {"ok", "MemoryError"}),
    ],
    ids=["token", "lexed-tokens", "parse", "transformer", "post-lexer", "backtracking", "load", "load-bom"],
)
def test_a_thread_without_memory_gets_memory_error_never_a_signal(prepare, action, outcomes):
    child = run_python(SETUP + ON_A_THREAD_WITHOUT_MEMORY + prepare + f"\nwithout_memory({action})\n")
    assert child.returncode == 0, child.stderr
    assert child.stdout in outcomes


# Runs each action of `ACTIONS` under address-space caps from 300 to 600 MB,
# twice per cap, each time on a fresh thread, over a JSON text of 10 MB; after
# each capped run the uncapped `check()` must still give its answer. Prints
# the outcomes of the capped runs.
UNDER_CAPS = """
text = json.dumps([{"name": "x" * 10, "n": i, "vals": [1.5, True, None, "s"]} for i in range(150000)])
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
outcomes = set()

def capped(action, cap_mb):
    resource.setrlimit(resource.RLIMIT_AS, (cap_mb << 20, hard))
    try:
        action()
        outcomes.add("ok")
    except MemoryError:
        outcomes.add("MemoryError")
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

for cap_mb in range(300, 601, 50):
    for _ in range(2):
        thread = threading.Thread(target=capped, args=(ACTION, cap_mb))
        thread.start()
        thread.join()
        assert check(), cap_mb
print(sorted(outcomes))
"""

PLAIN = "parser = _native.Tolm(JSON, start='value')\ncheck = lambda: parser.parse('[1]').root() is not None\n"
TRANSFORMED = (
    "parser = _native.Tolm(JSON, start='value', transformer=Values())\n"
    "check = lambda: parser.parse('[1, {\"a\": null}]').root() == [1, {'a': None}]\n"
)

LAZY = (
    "from quenvik import Tolm\n"
    "tolm = Tolm(JSON, start='value')\n"
    "check = lambda: Values().transform(tolm.parse('[1, {\"a\": null}]')) == [1, {'a': None}]\n"
)


RUNS = {
    "lex": (PLAIN, "lambda: parser.lex(text)"),
    # A parse result takes about 14 bytes per input byte: two results held
    # at once are past the lower caps.
    "parse": (PLAIN, "lambda: (parser.parse(text), parser.parse(text))"),
    "to_tree": (PLAIN, "lambda: to_tree(parser.parse(text))"),
    # Running out of memory inside a transformed parse leaves the transformer
    # usable: the next parse gives its value.
    "transformer": (TRANSFORMED, "lambda: parser.parse(text)"),
    # A transform of an untouched tree, read from the parse result.
    "transform": (LAZY, "lambda: Values().transform(tolm.parse(text))"),
}


def test_large_runs_under_memory_caps_end_in_memory_error_or_success():
    # The children run side by side: each takes some seconds.
    children = {
        name: start_python(SETUP + parser + f"ACTION = {action}\n" + UNDER_CAPS)
        for name, (parser, action) in RUNS.items()
    }
    for name, child in children.items():
        stdout, stderr = child.communicate(timeout=600)
        assert (name, child.returncode, stderr) == (name, 0, "")
        assert "MemoryError" in stdout, name

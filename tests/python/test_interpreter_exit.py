"""A daemon thread inside native work when the interpreter exits ends
quietly: the process exits with the program's own status, with nothing on
its error stream, on every public road into the engine (with and without
callbacks into Python), whatever the thread is doing at the moment of the
exit (down to a finalizer that native code started by releasing an
object), however the program ends, and with the exit hooks dropped. Only
the interpreter's finalization stops threads: exit hooks, in whatever order
they run and whoever runs them, stop nothing, and the thread that
finalizes never takes itself for one that the exit stops."""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest
from grammars import JSON
from python_process import holding_a_transformer_parser, run_python

# What every child program holds: the JSON grammar, texts, and a parser made
# with the options of `road` (see ROADS), whose `call(parser)` a daemon
# thread repeats for ever.
CHILD_ROADS = """
{before_import}
import copy, json, os, pickle, signal, sys, threading, time
from quenvik import Tolm, Transformer, Tree, find_grammar_errors, list_grammar_imports
from quenvik.lexer import BasicLexer, LexerState
from quenvik.postlex import PostLex

GRAMMAR = {grammar!r}
big = json.dumps([{{"k": [i, "word", None, True, i / 4]}} for i in range(100_000)])
small = json.dumps([{{"k": [i, "word"]}} for i in range(2_000)])
BAD_GRAMMAR = 'start: a\\na: "x" |\\n b: ]]\\nc: (\\n' * 20
IMPORTS = "start: NUMBER\\n%import lib.NUMBER\\n%import common.WS\\n"
SAVED_PATH = os.path.join({saved_dir!r}, f"saved-{{os.getpid()}}.json")

class Through(PostLex):
    def process(self, stream):
        yield from stream

class Numbers(Transformer):
    def number(self, children):
        return float(children[0])

class Basic:
    lexer = None
    def __init__(self, conf):
        Basic.lexer = BasicLexer(copy.copy(conf))
    def lex(self, state, parser_state):
        return Basic.lexer.lex(state)

class Branch(Tree):
    pass

def same(token):
    return token

def lib_loader(base, path):
    return (path, "NUMBER: /[0-9]+/\\n") if path == "lib.tolm" else None

def refuse(parser, call):
    try:
        call()
    except Exception:
        pass

def walks(parser):
    tree = parser.parse(small)
    tree.pretty()
    list(tree.find_data("pair"))
    Numbers().transform(tree)
    return copy.deepcopy(tree)

def saved(parser):
    Tolm.from_json_str(parser.to_json()).parse(small)
    return Tolm.from_json_file(SAVED_PATH).parse(small)

def introspection(parser):
    fresh = Tolm(GRAMMAR, start="value", lexer="contextual")
    fresh.build_lexers_eagerly()
    return fresh.rule_names(), fresh.token_names(), fresh.get_terminal("SIGNED_NUMBER"), fresh.used_files()

def step_by_step(parser):
    steps = parser.parse_interactive(small)
    for token in steps.iter_parse():
        steps.accepts()
        steps.copy()
    return steps.feed_eof()

options, call = {{
    "parse": ({{}}, lambda p: p.parse(big)),
    "lex": ({{"lexer": "basic"}}, lambda p: p.lex(big)),
    "parse_eager": ({{}}, lambda p: p.parse_eager(big)),
    "lexer callback": ({{"lexer_callbacks": {{"SIGNED_NUMBER": same}}}}, lambda p: p.parse(big)),
    "post-lexer": ({{"postlex": Through()}}, lambda p: p.parse(big)),
    "on_error": ({{}}, lambda p: p.parse(big.replace(",", " @,", 3000), on_error=lambda e: True)),
    "many errors": ({{}}, lambda p: p.parse(small.replace(",", " @,"), on_error=lambda e: True)),
    "transformer": ({{"transformer": Numbers()}}, lambda p: p.parse(big)),
    "interactive": ({{}}, lambda p: p.parse_interactive(big).resume_parse()),
    "earley": ({{"parser": "earley", "lexer": "basic"}}, lambda p: p.parse(small)),
    "build": ({{}}, lambda p: Tolm(GRAMMAR, start="value")),
    "custom lexer": ({{"lexer": Basic}}, lambda p: p.parse(small)),
    "custom lexer, earley": ({{"lexer": Basic, "parser": "earley"}}, lambda p: p.parse(small)),
    "grammar errors": ({{}}, lambda p: find_grammar_errors(BAD_GRAMMAR)),
    "grammar imports": ({{}}, lambda p: list_grammar_imports(IMPORTS, [lib_loader])),
    "build with a loader": ({{}}, lambda p: Tolm(IMPORTS, import_paths=[lib_loader])),
    "failed build": ({{}}, lambda p: refuse(p, lambda: Tolm(BAD_GRAMMAR))),
    "failed parse": ({{}}, lambda p: refuse(p, lambda: p.parse(small + "]"))),
    "tree class": ({{"tree_class": Branch}}, lambda p: sum(1 for _ in p.parse(small).iter_subtrees())),
    "tree callable": ({{"tree_class": lambda *node: node}}, lambda p: p.parse_eager(small)),
    "python tokens": ({{"fast_tokens": False}}, lambda p: p.parse(small).scan_values(lambda v: True)),
    "interactive steps": ({{}}, step_by_step),
    "interactive transformer": ({{"transformer": Numbers()}}, lambda p: p.parse_interactive(big).resume_parse()),
    "saved grammar": ({{}}, saved),
    "tree walks": ({{}}, walks),
    "introspection": ({{}}, introspection),
    "lexer class with a callback": ({{"lexer": Basic, "lexer_callbacks": {{"SIGNED_NUMBER": same}}}},
                                    lambda p: list(Basic.lexer.lex(LexerState(small)))),
    "pickled tree": ({{}}, lambda p: pickle.loads(pickle.dumps(p.parse(small)))),
}}[{road!r}]
parser = Tolm(GRAMMAR, start="value", **options)
if call is saved:
    with open(SAVED_PATH, "w") as file:
        file.write(parser.to_json())

done = 0

def forever():
    global done
    while True:
        call(parser)
        done += 1
"""

# How the program ends, after `sleep` seconds of the daemon thread's work,
# and the status and error stream that the end gives. The exit hooks run by
# hand (as test runners and servers do) stop no thread: the daemon thread
# goes on with its calls, until the real exit.
ENDS = {
    "returns": ("time.sleep({sleep})", 0, ""),
    "sys.exit": ("time.sleep({sleep})\nsys.exit(3)", 3, ""),
    "raises": ("time.sleep({sleep})\nraise ValueError('the end')", 1, "ValueError: the end\n"),
    "SIGTERM handler": (
        "signal.signal(signal.SIGTERM, lambda *_: sys.exit(4))\n"
        "threading.Timer({sleep}, os.kill, (os.getpid(), signal.SIGTERM)).start()\n"
        "time.sleep(60)",
        4,
        "",
    ),
    "hooks run by hand": (
        "import atexit\n"
        "time.sleep({sleep})\n"
        "atexit._run_exitfuncs()\n"
        "went_on = done + 2\n"
        "deadline = time.monotonic() + 60\n"
        "while done < went_on and time.monotonic() < deadline:\n"
        "    time.sleep(0.01)\n"
        "sys.exit(5 if done >= went_on else 6)",
        5,
        "",
    ),
}

ROADS = ["parse", "lex", "parse_eager", "lexer callback", "post-lexer", "on_error", "transformer", "interactive",
         "earley", "build", "custom lexer", "custom lexer, earley", "grammar errors", "grammar imports",
         "build with a loader", "failed build", "failed parse", "tree class", "tree callable", "python tokens",
         "interactive steps", "interactive transformer", "saved grammar", "pickled tree", "tree walks",
         "introspection", "lexer class with a callback"]

# Exits at several moments of the thread's work: inside the engine with or
# without the interpreter lock, inside a callback, between calls. Each road
# meets every moment and every end once (a Latin square).
SLEEPS = (0.05, 0.12, 0.2, 0.31, 0.4)


def daemon_at_exit(road, end, sleep, saved_dir, threads=1, before_import=""):
    ending, status, stderr_tail = ENDS[end]
    code = (CHILD_ROADS.format(before_import=before_import, grammar=JSON, road=road, saved_dir=str(saved_dir))
            + f"for _ in range({threads}):\n    threading.Thread(target=forever, daemon=True).start()\n"
            + ending.format(sleep=sleep) + "\n")
    child = run_python(code, timeout=120)
    return child, status, stderr_tail


def in_parallel(jobs):
    with ThreadPoolExecutor(max_workers=max(2, min(4, os.cpu_count() or 2))) as pool:
        return list(pool.map(lambda job: job(), jobs))


@pytest.mark.parametrize("road", ROADS)
def test_a_daemon_thread_in_native_work_ends_quietly_at_exit(road, tmp_path):
    shift = ROADS.index(road)
    cases = [(end, SLEEPS[(i + shift) % len(SLEEPS)]) for i, end in enumerate(ENDS)]
    results = in_parallel([lambda end=end, sleep=sleep: daemon_at_exit(road, end, sleep, tmp_path)
                           for end, sleep in cases])
    for (end, sleep), (child, status, stderr_tail) in zip(cases, results, strict=True):
        # An uncaught exception prints its traceback, and nothing else.
        quiet = child.stderr.endswith(stderr_tail) and "Fatal" not in child.stderr if stderr_tail else not child.stderr
        assert child.returncode == status and quiet, (road, end, sleep, child.returncode, child.stderr[-2000:])


@pytest.mark.parametrize("road", ["grammar errors", "grammar imports", "custom lexer"])
def test_two_daemon_threads_on_one_road_end_quietly_at_exit(road, tmp_path):
    results = in_parallel([lambda sleep=sleep: daemon_at_exit(road, "sys.exit", sleep, tmp_path, threads=2)
                           for sleep in SLEEPS])
    for sleep, (child, status, _) in zip(SLEEPS, results, strict=True):
        assert (child.returncode, child.stderr) == (status, ""), (road, sleep)


# An exit hook that parses with a parser whose transformer a daemon thread
# holds: the hook runs while the daemon thread still parses with it, and
# waits for its turn at the parser's transformer.
LATE_CHILD = """
import atexit

def late():
    parser.parse("[1]")
    print("parsed")

atexit.register(late)
"""


def test_code_at_exit_parses_with_a_parser_that_a_daemon_thread_holds():
    child = run_python(LATE_CHILD + holding_a_transformer_parser(JSON, 400_000, daemon=True), timeout=120)
    assert (child.returncode, child.stderr, child.stdout) == (0, "", "parsed\n")


# An exit hook stops daemon workers and joins them, workers that loop over
# short parses and one inside a long parse, and the process ends.
JOINING_CHILD = """
import atexit, json, threading, time
stop = threading.Event()
workers = []

def stop_and_join():
    stop.set()
    for worker in workers:
        worker.join()
    print("joined")

atexit.register(stop_and_join)
from quenvik import Tolm, Transformer

class Numbers(Transformer):
    def number(self, children):
        return float(children[0])

parser = Tolm({grammar!r}, start="value", {options})

def loop(text):
    while not stop.is_set():
        parser.parse(text)

for text in ("[1, 2]", "[1, 2]", json.dumps(list(range(1_000_000)))):
    workers.append(threading.Thread(target=loop, args=(text,), daemon=True))
    workers[-1].start()
time.sleep(0.3)
"""


@pytest.mark.parametrize("options", ["", "transformer=Numbers()"])
def test_an_exit_hook_stops_and_joins_parsing_threads(options):
    child = run_python(JOINING_CHILD.format(grammar=JSON, options=options), timeout=60)
    assert (child.returncode, child.stderr, child.stdout) == (0, "", "joined\n")


# A child forked from such a hook, while a daemon thread parses, parses on a
# new thread. (3.12 refuses a fork once the exit has begun.)
FORKING_CHILD = """
import atexit, os, threading, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # a fork beside threads

def fork_and_parse():
    try:
        pid = os.fork()
    except RuntimeError:
        print("refused")
        return
    if pid == 0:
        parsed = []
        thread = threading.Thread(target=lambda: parsed.append(len(parser.parse("[1, 2]").children)))
        thread.start()
        thread.join(30)
        os._exit(0 if parsed == [2] else 1)
    print("child", os.waitpid(pid, 0)[1])

atexit.register(fork_and_parse)
"""


def test_a_child_forked_from_an_exit_hook_parses_on_a_new_thread():
    child = run_python(FORKING_CHILD + holding_a_transformer_parser(JSON, 400_000, daemon=True), timeout=120)
    assert (child.returncode, child.stderr) == (0, "")
    assert child.stdout == ("refused\n" if sys.version_info[:2] == (3, 12) else "child 0\n")


# An exit hook runs on the exiting thread while daemon threads go on inside
# runs: it builds and parses as at any other time, and the exit stays
# quiet.
EARLY_HOOK = """
import atexit

def at_exit():
    from quenvik import Tolm
    fresh = Tolm(GRAMMAR, start="value")
    print(len(fresh.parse(small).children), len(parser.parse(small).children),
          len(Tolm(GRAMMAR, start="value", lexer=Basic).parse(small).children))

atexit.register(at_exit)
"""


@pytest.mark.parametrize("road", ["parse", "custom lexer", "grammar errors", "build", "lexer callback"])
def test_an_exit_hook_builds_and_parses_while_daemon_threads_go_on_inside_runs(road, tmp_path):
    results = in_parallel([lambda sleep=sleep: daemon_at_exit(road, "sys.exit", sleep, tmp_path,
                                                              before_import=EARLY_HOOK)
                           for sleep in SLEEPS])
    for sleep, (child, status, _) in zip(SLEEPS, results, strict=True):
        assert (child.returncode, child.stderr, child.stdout) == (status, "", "2000 2000 2000\n"), (road, sleep)


# A callback still in Python code when the interpreter finalizes: the
# finalizing interpreter unwinds the thread out of it, through the native
# frames below, which must leave every Python object alone.
SLOW_CHILD = """
def spin(*args):
    end = time.monotonic() + 3
    while time.monotonic() < end:
        pass
    return args[0] if args else None

class SpinningLexer(Basic):
    def lex(self, state, parser_state):
        for token in Basic.lexer.lex(state):
            spin()
            yield token

class SpinningPostLex(PostLex):
    def process(self, stream):
        for token in stream:
            spin()
            yield token

class SpinningNumbers(Transformer):
    def number(self, children):
        return spin(children[0])

def spinning_loader(base, path):
    spin()
    return lib_loader(base, path)

options, call = {{
    "lexer callback": ({{"lexer_callbacks": {{"SIGNED_NUMBER": spin}}}}, lambda p: p.parse(small)),
    "custom lexer": ({{"lexer": SpinningLexer}}, lambda p: p.parse(small)),
    "post-lexer": ({{"postlex": SpinningPostLex()}}, lambda p: p.parse(small)),
    "transformer": ({{"transformer": SpinningNumbers()}}, lambda p: p.parse(small)),
    "on_error": ({{}}, lambda p: p.parse(small.replace(",", " @,", 1), on_error=spin)),
    "interactive": ({{"lexer_callbacks": {{"SIGNED_NUMBER": spin}}}},
                    lambda p: p.parse_interactive(small).exhaust_lexer()),
    "build with a loader": ({{}}, lambda p: Tolm(IMPORTS, import_paths=[spinning_loader])),
    "grammar imports": ({{}}, lambda p: list_grammar_imports(IMPORTS, [spinning_loader])),
}}[{road!r}]
parser = Tolm(GRAMMAR, start="value", **options)
threading.Thread(target=forever, daemon=True).start()
time.sleep(0.2)
sys.exit(3)
"""

SLOW_ROADS = ["lexer callback", "custom lexer", "post-lexer", "transformer", "on_error", "interactive",
              "build with a loader", "grammar imports"]


def test_a_callback_still_running_when_the_interpreter_finalizes_ends_quietly(tmp_path):
    def child(road):
        code = (CHILD_ROADS.format(before_import="", grammar=JSON, road="parse", saved_dir=str(tmp_path))
                + SLOW_CHILD.format(road=road))
        return run_python(code, timeout=120)

    results = in_parallel([lambda road=road: child(road) for road in SLOW_ROADS])
    loud = [(road, result.returncode, result.stderr[-500:]) for road, result in zip(SLOW_ROADS, results, strict=True)
            if (result.returncode, result.stderr) != (3, "")]
    assert loud == []


# Keeps the main thread finalizing for a second: a module that only
# sys.modules holds goes while the interpreter finalizes (the program's own
# globals stay, with the daemon threads' functions), and the sleep in its
# object's `__del__` gives the lock to the daemon threads that ask for it
# meanwhile, which the finalizing interpreter then ends where they stand.
KEPT_FINALIZING = """
import types

class Keeper:
    def __del__(self):
        time.sleep(1)

sys.modules["keeper"] = types.ModuleType("keeper")
sys.modules["keeper"].keeper = Keeper()
"""

# A daemon thread whose native run releases, many times a call, an object
# whose `__del__` gives the lock up for a moment (a sleep): the interpreter
# begins to finalize while the thread is inside such a finalizer, and takes
# the thread out of it when it asks for the lock back, through the native
# frames that released the object.
SLEEPING_FINALIZER = """
import json, sys, threading, time
from quenvik import Tolm, Transformer
from quenvik.lexer import Token

class Slow:
    def __del__(self):
        time.sleep(0.0005)

class SlowToken(Token):
    def __del__(self):
        time.sleep(0.0005)

class SlowNumbers(Transformer):
    def number(self, children):
        return Slow()

    def array(self, children):
        return len(children)

def slow_token(token):
    return SlowToken(token.type, str(token))

rows = json.dumps([list(range(20)) for _ in range(100)])
errors = json.dumps(list(range(2_000))).replace(",", " @,")
options, call = {{
    "transformer results": ({{"transformer": SlowNumbers()}}, lambda p: p.parse(rows)),
    "on_error answer": ({{}}, lambda p: p.parse(errors, on_error=lambda error: Slow())),
    "lexer callback token": ({{"lexer_callbacks": {{"SIGNED_NUMBER": slow_token}}}}, lambda p: p.parse(rows)),
    "lexer callback token, earley": (
        {{"lexer_callbacks": {{"SIGNED_NUMBER": slow_token}}, "parser": "earley", "lexer": "basic"}},
        lambda p: p.parse(rows),
    ),
    "interactive step with a transformer": (
        {{"transformer": SlowNumbers()}},
        lambda p: p.parse_interactive(rows).resume_parse(),
    ),
}}[{road!r}]
parser = Tolm({grammar!r}, start="value", **options)

def forever():
    while True:
        call(parser)

threading.Thread(target=forever, daemon=True).start()
"""

# Where native code releases what Python code gave it: a transformer's
# child results after the rule's callback, the answer of on_error after its
# truth is read, the token a lexer callback returns once it is read, and the
# results of an interactive parse's transformer.
SLEEPING_FINALIZER_ROADS = ["transformer results", "on_error answer", "lexer callback token",
                            "lexer callback token, earley", "interactive step with a transformer"]


def run_to_the_end(code, timeout=30):
    """The CompletedProcess of `code`; a child that outlives `timeout` is
    killed (subprocess.run sends SIGKILL, which no blocked signal mask
    stops), and its returncode says that it hung."""
    try:
        return run_python(code, timeout=timeout)
    except subprocess.TimeoutExpired as hung:
        def text(output):
            return output.decode(errors="replace") if isinstance(output, bytes) else output or ""

        return subprocess.CompletedProcess(hung.cmd, f"hung for {timeout} s, killed", text(hung.stdout),
                                           text(hung.stderr))


def unfinished(codes, expected_stdout):
    """Runs the children of `codes` (name: code) in parallel; gives those that
    did not end with status 0, `expected_stdout` and nothing on stderr."""
    results = in_parallel([lambda code=code: run_to_the_end(code) for code in codes.values()])
    return [(name, child.returncode, child.stdout[-300:], child.stderr[-1000:])
            for name, child in zip(codes, results, strict=True)
            if (child.returncode, child.stdout, child.stderr) != (0, expected_stdout, "")]


def test_a_daemon_thread_inside_a_finalizer_that_native_code_started_ends_quietly_at_exit():
    codes = {road: SLEEPING_FINALIZER.format(road=road, grammar=JSON) + KEPT_FINALIZING
             + "time.sleep(0.3)\nprint('bye')\n" for road in SLEEPING_FINALIZER_ROADS}
    assert unfinished(codes, "bye\n") == []


# The exit hooks run by hand by a thread that joined the main thread: the
# interpreter's own exit is still to come, on the main thread, which must
# not take itself for a thread that the exit stops. Its teardown uses the
# package: it releases a module that only sys.modules holds, whose object
# parses in its finalizer and whose interactive parse with a transformer
# was left halfway.
HOOKS_AFTER_THE_MAIN_THREAD = """
import atexit, types

class ParsesWhenReleased:
    def __init__(self):
        self.parser = Tolm(GRAMMAR, start="value", transformer=Numbers())

    def __del__(self):
        print(len(self.parser.parse("[1, 2]").children), flush=True)

teardown = sys.modules["teardown"] = types.ModuleType("teardown")
teardown.parses = ParsesWhenReleased()
teardown.left = Tolm(GRAMMAR, start="value", transformer=Numbers()).parse_interactive(small)
del teardown

def run_the_hooks():
    threading.main_thread().join()
    atexit._run_exitfuncs()
    print("hooks ran", flush=True)

for _ in range(2):
    threading.Thread(target=forever, daemon=True).start()
threading.Thread(target=run_the_hooks).start()
time.sleep(0.3)
"""


def test_exit_hooks_run_by_a_thread_that_joined_the_main_thread_leave_the_exit_to_the_main_thread(tmp_path):
    codes = {road: CHILD_ROADS.format(before_import="", grammar=JSON, road=road, saved_dir=str(tmp_path))
             + HOOKS_AFTER_THE_MAIN_THREAD for road in ["parse", "transformer", "lexer callback", "interactive"]}
    assert unfinished(codes, "hooks ran\n2\n") == []


# A program that drops every exit hook (atexit._clear()): the interpreter
# finalizes with daemon threads inside native runs and callbacks, unwarned.
WITHOUT_EXIT_HOOKS = """
import atexit
atexit._clear()
for _ in range(2):
    threading.Thread(target=forever, daemon=True).start()
""" + KEPT_FINALIZING + """
time.sleep(0.3)
print("bye")
"""


@pytest.mark.parametrize("road", ["transformer", "lexer callback", "custom lexer", "many errors",
                                  "interactive transformer"])
def test_daemon_threads_end_quietly_at_an_exit_without_exit_hooks(road, tmp_path):
    code = (CHILD_ROADS.format(before_import="", grammar=JSON, road=road, saved_dir=str(tmp_path))
            + WITHOUT_EXIT_HOOKS)
    assert unfinished({f"run {i}": code for i in range(4)}, "bye\n") == []

"""The embedded transformer as the engine drives it: the reply to
`_quenvik_resolve` and its checks, the calling conventions of the flush,
routing between Python and the native build, batching, positions, latched
exceptions, threads and re-entry."""
import json
import os
import threading

import pytest
from grammars import JSON
from python_process import run_python

from quenvik import ConfigurationError, UnexpectedInput, UnsupportedError, _native
from quenvik._native import Tolm
from quenvik.lexer import Token
from quenvik.tree import Tree, to_tree

PAIRS = r"""
start: pair+
pair: WORD "=" value
?value: NUMBER | WORD -> word
WORD: /[a-z]+/
NUMBER: /[0-9]+/
%ignore /[ \n]/
"""


class Reply:
    """A transformer whose reply is made by functions of the names:
    `rule(name) -> (tag, callable, wrapper)`, `token(name) -> callback|None`,
    and a fixed native route table."""

    def __init__(self, rule=None, token=None, route=None, shape=None):
        given = rule or (lambda name: ("default", lambda data, children, meta: (data, children), None))
        # The grammar's own helpers (`pair+`) are inlined: their value must
        # have the children to splice.
        self.rule = lambda name: ("list", INLINE, None) if name.startswith("__") else given(name)
        self.token = token or (lambda name: None)
        self.route = route
        self.shape = shape
        self.asked = None

    def _quenvik_resolve(self, display_names, terminal_names):
        self.asked = (display_names, terminal_names)
        reply = ([self.rule(n) for n in display_names], [self.token(n) for n in terminal_names], self.route)
        return self.shape(reply, display_names, terminal_names) if self.shape else reply


def INLINE(children):
    return Tree("_", children)


def mask_of(parser_names, true_names, side=lambda tree: tree):
    return ([name in true_names for name in parser_names], side)


RULE_NAMES = Tolm(PAIRS).rule_names()


# --- resolution ----------------------------------------------------------


def bad_reply(reply):
    return Reply(shape=lambda r, d, t: reply(r, d, t))


@pytest.mark.parametrize(
    "shape, error, message",
    [
        (lambda r, d, t: list(r), TypeError, "'list' object cannot be converted to 'tuple'"),
        (lambda r, d, t: r[:2], ValueError, "expected tuple of length 3, but got tuple of length 2"),
        (lambda r, d, t: ("ab", r[1], None), TypeError, "'str' object cannot be converted to 'Sequence'"),
        (lambda r, d, t: (5, r[1], None), TypeError, "'int' object cannot be converted to 'Sequence'"),
        (lambda r, d, t: ([["list", len, None]] * len(d), r[1], None), TypeError,
         "'list' object cannot be converted to 'tuple'"),
        (lambda r, d, t: ([("list", len)] * len(d), r[1], None), ValueError,
         "expected tuple of length 3, but got tuple of length 2"),
        (lambda r, d, t: ([(1, len, None)] * len(d), r[1], None), TypeError,
         "'int' object cannot be converted to 'str'"),
        (lambda r, d, t: (r[0], "x" * len(t), None), TypeError, "'str' object cannot be converted to 'Sequence'"),
        (lambda r, d, t: (r[0], r[1], ([True] * len(d), len, 3)), ValueError,
         "expected tuple of length 2, but got tuple of length 3"),
        (lambda r, d, t: (r[0], r[1], ([1] * len(d), len)), TypeError, "'int' object cannot be converted to 'bool'"),
        (lambda r, d, t: (r[0][1:], r[1], None), SystemError, "_quenvik_resolve returned tables of the wrong length"),
        (lambda r, d, t: (r[0], r[1] + [None], None), SystemError,
         "_quenvik_resolve returned tables of the wrong length"),
        (lambda r, d, t: (r[0], r[1], ([True], len)), SystemError,
         "_quenvik_resolve returned a native mask of the wrong length"),
        (lambda r, d, t: ([("List", len, None)] * len(d), r[1], None), SystemError,
         '_quenvik_resolve: unknown calling-convention tag "List"'),
        (lambda r, d, t: ([("t\tab\"", len, None)] * len(d), r[1], None), SystemError,
         r'_quenvik_resolve: unknown calling-convention tag "t\tab\""'),
        (lambda r, d, t: ([("wrapper", len, None)] * len(d), r[1], None), SystemError,
         "_quenvik_resolve: 'wrapper' entry without a wrapper callable"),
        # Tags are checked only after the lengths.
        (lambda r, d, t: ([("List", len, None)] * len(d), r[1][1:], None), SystemError,
         "_quenvik_resolve returned tables of the wrong length"),
    ],
)
def test_malformed_replies_fail_the_build(shape, error, message):
    with pytest.raises(error) as info:
        Tolm(PAIRS, transformer=bad_reply(shape))
    assert str(info.value) == message


def test_the_transformer_is_asked_with_the_grammars_names():
    transformer = Reply()
    parser = Tolm(PAIRS, transformer=transformer)
    assert transformer.asked == (parser.rule_names(), parser.token_names())


def test_a_missing_resolve_is_no_transformer_and_a_raising_one_fails_the_build_with_its_exception():
    with pytest.raises(TypeError, match="^transformer must be a quenvik.Transformer, not 'object'$"):
        Tolm(PAIRS, transformer=object())
    problem = KeyError("mine")

    class Raising:
        def _quenvik_resolve(self, display_names, terminal_names):
            raise problem

    with pytest.raises(KeyError) as info:
        Tolm(PAIRS, transformer=Raising())
    assert info.value is problem


def test_a_callback_on_a_transparent_rule_is_refused():
    grammar = "start: _a _b\n_a: \"x\"\n_b: \"y\"\n"
    with pytest.raises(ConfigurationError) as info:
        Tolm(grammar, transformer=Reply(route=mask_of(Tolm(grammar).rule_names(), {"start", "_a", "_b"})))
    assert str(info.value) == (
        "Transformer attribute '_a' matches the transparent rule '_a': '_'-prefixed rules are inlined into their "
        "parent, so a callback's result cannot be represented. Rename the rule without the leading underscore to "
        "attach a callback (or override __default__ to hook every rule). A future compat=True mode will restore "
        "tolm's behavior."
    )


def test_a_wrapper_given_with_another_tag_is_dropped():
    parser = Tolm(PAIRS, transformer=Reply(rule=lambda n: ("spread", lambda *c: list(c), "ignored")))
    assert parser.parse("a=1").root() == [["a", "1"]]


# --- calling conventions -------------------------------------------------


def test_each_calling_convention_gets_its_arguments():
    calls = []

    def convention(name):
        if name == "start":
            return ("list", lambda children: calls.append(("list", children)) or "S", None)
        if name == "pair":
            return ("spread", lambda *children: calls.append(("spread", children)) or "P", None)
        if name == "word":
            def wrapper(f, data, children, meta):
                return calls.append(("wrapper", f, data, children, meta)) or "W"
            return ("wrapper", "the callable", wrapper)
        return ("default", lambda data, children, meta: calls.append(("default", data, children, meta)), None)

    result = Tolm(PAIRS, transformer=Reply(rule=convention)).parse("a=b c=1").root()
    assert result == "S"
    assert calls == [
        ("wrapper", "the callable", "word", ["b"], None),
        ("spread", ("a", "W")),
        ("spread", ("c", "1")),
        ("list", ["P", "P"]),
    ]
    # The tokens are the parse's own.
    assert type(calls[1][1][0]) is _native.FastToken and calls[1][1][0].type == "WORD"


def test_empty_children_call_spread_with_nothing_and_list_with_an_empty_list():
    grammar = "start: a b\na: \nb: \n"
    got = {}
    rules = {"a": ("spread", lambda *c: got.setdefault("a", c), None),
             "b": ("list", lambda c: got.setdefault("b", c), None),
             "start": ("list", lambda c: c, None)}
    Tolm(grammar, transformer=Reply(rule=rules.get)).parse("")
    assert got == {"a": (), "b": []}


def test_spread_passes_any_number_of_children_in_order():
    # Few children are passed otherwise than many: every count up to past
    # the change.
    texts = [" ".join(f"w{i}" for i in range(n)) for n in range(1, 8)]
    rules = {"row": ("spread", lambda *c: tuple(map(str, c)), None), "start": ("list", list, None)}
    result = Tolm("start: row+\nrow: WORD+ \";\"\nWORD: /w[0-9]/\n%ignore \" \"\n",
                  transformer=Reply(rule=rules.get)).parse("; ".join(texts) + ";").root()
    assert result == [tuple(text.split()) for text in texts]


def test_a_failing_spread_callable_stops_the_parse_with_its_exception():
    def fail(*children):
        raise KeyError(children)

    rules = {"row": ("spread", fail, None), "start": ("list", list, None)}
    parser = Tolm("start: row+\nrow: WORD+ \";\"\nWORD: /w[0-9]/\n%ignore \" \"\n", transformer=Reply(rule=rules.get))
    for text in ("w1 w2;", "w1 w2 w3 w4 w5 w6;"):
        with pytest.raises(KeyError) as info:
            parser.parse(text)
        assert tuple(map(str, info.value.args[0])) == tuple(text[:-1].split())


INLINED = r"""
start: item+
?item: "(" _inner ")"
_inner: NUMBER | NUMBER NUMBER
NUMBER: /[0-9]+/
%ignore " "
"""


def test_an_inlined_result_is_spliced_and_a_single_spliced_child_passes_up():
    def rule(name):
        if name == "_inner":
            return ("list", lambda children: Tree("_inner", children), None)
        return ("default", lambda data, children, meta: (data, children), None)

    result = Tolm(INLINED, transformer=Reply(rule=rule)).parse("(1) (2 3)").root()
    assert result == ("start", ["1", ("item", ["2", "3"])])


def test_a_spliced_value_without_children_raises_attribute_error():
    def rule(name):
        return ("list", (lambda c: 5) if name == "_inner" else list, None)
    with pytest.raises(AttributeError):
        Tolm(INLINED, transformer=Reply(rule=rule)).parse("(1)")


def test_the_alias_name_reaches_the_default_callable():
    seen = []
    def rule(name):
        return ("default", lambda data, children, meta: seen.append(data) or data, None)
    Tolm(PAIRS, transformer=Reply(rule=rule)).parse("a=b")
    assert seen == ["word", "pair", "start"]


# --- tokens and routing --------------------------------------------------


def test_token_callbacks_replace_tokens_and_undefined_terminals_are_dropped():
    calls = []
    token = {"NUMBER": lambda t: int(t), "$END": lambda t: calls.append(t)}.get
    parser = Tolm(PAIRS, transformer=Reply(rule=lambda n: ("list", list, None), token=token))
    assert parser.parse("a=1 b=22").root() == [["a", 1], ["b", 22]]
    assert calls == [] and parser._route_mask() is None


@pytest.mark.parametrize("fast_tokens", [True, False])
def test_plain_tokens_follow_fast_tokens(fast_tokens):
    parser = Tolm(PAIRS, fast_tokens=fast_tokens, transformer=Reply(rule=lambda n: ("list", list, None)))
    token = parser.parse("a=1").root()[0][0]
    assert type(token) is (_native.FastToken if fast_tokens else Token)
    assert (token.type, str(token), token.start_pos, token.end_pos) == ("WORD", "a", 0, 1)


ROUTED = r"""
start: item+ other tail
item: "(" num ")"
other: "[" num "]"
num: NUMBER
tail: "!"
NUMBER: /[0-9]+/
%ignore " "
"""


def test_the_route_plan_adds_leaf_rules_only_python_rules_hold():
    names = Tolm(ROUTED).rule_names()
    parser = Tolm(ROUTED, transformer=Reply(route=mask_of(names, {"start", "item"})))
    routed = dict(zip(names, parser._route_mask(), strict=False))
    # `tail` is a leaf of start alone; `num` is also a child of the native
    # `other`; the inlined helper of `item+` is always spliced natively.
    assert routed == {"start": True, "item": True, "num": False, "other": False, "tail": True,
                      "__start_plus_0": False}


FLAT = r"""
start: item item other
item: "(" num ")"
other: "[" num "]"
num: NUMBER
NUMBER: /[0-9]+/
%ignore /[ \n]/
"""


@pytest.mark.parametrize("routed", [{"start", "item", "num", "other"}, {"start", "item", "other"}])
def test_a_plan_that_routes_every_rule_keeps_no_mask(routed):
    names = Tolm(FLAT).rule_names()
    parser = Tolm(FLAT, transformer=Reply(route=mask_of(names, routed)))
    assert parser._route_mask() is None
    assert parser.parse("(1) (2) [3]").root() == ("start", [("item", [("num", ["1"])]), ("item", [("num", ["2"])]),
                                                         ("other", [("num", ["3"])])])


def test_native_subtrees_cross_as_parse_trees_with_python_values_inside():
    names = Tolm(ROUTED).rule_names()
    crossed = []

    def side(tree):
        crossed.append(tree)
        return to_tree(tree)

    def rule(name):
        return ("list", (lambda c: ("num", int(c[0]))) if name == "num" else list, None)
    parser = Tolm(ROUTED, transformer=Reply(rule=rule, route=mask_of(names, {"start", "num", "tail"}, side)))
    result = parser.parse("(1) (2) [3] !").root()
    assert result == [
        Tree("item", [("num", 1)]),
        Tree("item", [("num", 2)]),
        Tree("other", [("num", 3)]),
        [],
    ]
    assert all(isinstance(tree, _native.ParseTree) and not tree.fast_path_eligible() for tree in crossed)


# --- batching, failures, threads -----------------------------------------


class JsonValues:
    """JSON text to Python values, with the reply built by hand."""

    def __init__(self):
        import json

        self.calls = {
            "string": ("list", lambda c: json.loads(str(c[0])), None),
            "number": ("list", lambda c: float(c[0]), None),
            "true": ("list", lambda c: True, None),
            "false": ("list", lambda c: False, None),
            "null": ("list", lambda c: None, None),
            "array": ("list", lambda c: c, None),
            "pair": ("spread", lambda k, v: (k, v), None),
            "object": ("list", dict, None),
        }

    def _quenvik_resolve(self, display_names, terminal_names):
        rules = [self.calls.get(n, ("list", INLINE, None)) for n in display_names]
        return rules, [None] * len(terminal_names), None


def json_text(count):
    import json

    data = [{f"k{i}": [i, str(i), i % 2 == 0, None, {"x": -i / 4}]} for i in range(count)]
    return json.dumps(data), data


@pytest.mark.parametrize("batch_size", [1, 2, 128, None])
def test_every_batch_size_gives_the_same_values(batch_size):
    text, data = json_text(200)  # about 3,000 queued entries
    options = {} if batch_size is None else {"batch_size": batch_size}
    parser = Tolm(JSON, start="value", transformer=JsonValues(), **options)
    assert parser.parse(text).root() == data
    assert parser._slot_table_len == 0


@pytest.mark.parametrize("batch_size, interleaved", [(1, True), (128, False)])
def test_callbacks_run_when_a_batch_fills_or_at_the_end(batch_size, interleaved):
    events = []
    def rule(name):
        return ("list", lambda c: events.append("reduce") or c, None)
    def lexed(token):
        return events.append("lex") or token
    parser = Tolm(PAIRS, transformer=Reply(rule=rule), lexer_callbacks={"NUMBER": lexed}, batch_size=batch_size)
    parser.parse("a=1 b=2 c=3")
    last_lex = max(i for i, e in enumerate(events) if e == "lex")
    first_reduce = events.index("reduce")
    assert (first_reduce < last_lex) == interleaved


def test_an_exception_mid_batch_is_raised_as_itself_and_the_instance_recovers():
    problem = ValueError("third")
    calls = []

    def pair(*children):
        calls.append(children)
        if len(calls) == 3:
            raise problem
        return children

    def rule(name):
        return ("spread", pair, None) if name == "pair" else ("list", list, None)
    parser = Tolm(PAIRS, transformer=Reply(rule=rule))
    with pytest.raises(ValueError) as info:
        parser.parse("a=1 b=2 c=3 d=4 e=5")
    assert info.value is problem
    assert len(calls) == 3  # the entries after it never ran
    calls.clear()
    assert len(parser.parse("a=1 b=2").root()) == 2
    assert parser._slot_table_len == 0


def test_a_transformer_error_wins_over_a_lexer_callback_error():
    problem = KeyError("transformer")

    def lexed(token):
        raise RuntimeError("lexer")

    def rule(name):
        return ("list", lambda c: (_ for _ in ()).throw(problem), None)
    parser = Tolm(PAIRS, transformer=Reply(rule=rule), lexer_callbacks={"NUMBER": lexed}, batch_size=1)
    with pytest.raises(KeyError) as info:
        parser.parse("a=b c=1")
    assert info.value is problem


def test_callbacks_for_text_before_a_syntax_error_have_run():
    seen = []
    def rule(name):
        return ("list", lambda c: seen.append(name) or c, None)
    with pytest.raises(UnexpectedInput):
        Tolm(PAIRS, transformer=Reply(rule=rule)).parse("a=1 b=")
    assert seen == ["pair"]


def test_two_threads_parse_fifty_times_with_one_instance():
    parser = Tolm(JSON, start="value", transformer=JsonValues(), batch_size=16)
    texts = [json_text(n) for n in (20, 35)]
    failures = []

    def work(index):
        text, data = texts[index]
        for _ in range(50):
            if parser.parse(text).root() != data:
                failures.append(index)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == [] and parser._slot_table_len == 0


def test_a_callback_that_parses_with_its_own_instance_is_refused():
    holder = {}
    other = Tolm(PAIRS)

    def start(children):
        with pytest.raises(UnsupportedError) as info:
            holder["parser"].parse("a=1")
        holder["message"] = str(info.value)
        holder["other"] = other.parse("b=2").root()
        return children

    def rule(name):
        return ("list", start if name == "start" else list, None)
    holder["parser"] = Tolm(PAIRS, transformer=Reply(rule=rule))
    holder["parser"].parse("a=1")
    assert holder["message"] == (
        "recursive parse() on an instance with an embedded transformer= is not supported "
        "(the outer parse holds the transformer hook)"
    )
    assert holder["other"] is not None


def test_a_refused_recursive_parse_inside_a_filled_batch_is_refused_too():
    messages = []
    holder = {}

    def pair(children):
        try:
            holder["parser"].parse("a=1")
        except UnsupportedError as error:
            messages.append(str(error))
        return children

    def rule(name):
        return ("list", pair if name == "pair" else list, None)
    holder["parser"] = Tolm(PAIRS, transformer=Reply(rule=rule), batch_size=1)
    holder["parser"].parse("a=1 b=2")
    assert len(messages) == 2 and messages[0].startswith("recursive parse()")


# A crowd of threads waiting at one parser that a thread holds (its callback
# waits), then let go. A waiter sleeps until its turn, and a release wakes
# the next waiter alone: each waiter's wake-ups, as the kernel counts them
# (voluntary context switches), while the holder holds and from the release
# to the waiter's result. Waiters that looked for the exit every 50 ms woke
# ten times in half a second each; releases that woke every waiter woke each
# of 1,000 waiters 49 to 60 times in the drain (20 to 117 on a loaded
# machine), where the next one alone wakes it at most 9 times (for its turn
# and for the interpreter lock). Run in a child with a timeout: a waiter left
# asleep beside a free gate hangs.
CROWD_CHILD = """
import json, threading, time
from quenvik import Tolm, Transformer

COUNT = 1000
holding = threading.Event()
release = threading.Event()

class Numbers(Transformer):
    def number(self, children):
        if threading.current_thread() is holder:
            holding.set()
            release.wait()
        return float(children[0])

parser = Tolm({grammar!r}, start="value", transformer=Numbers())

def wake_ups(thread="thread-self"):
    with open(f"/proc/{{thread}}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("voluntary_ctxt_switches"))

threads = [None] * COUNT
results = [None] * COUNT
at_end = [None] * COUNT

def wait_and_parse(index):
    threads[index] = f"self/task/{{threading.get_native_id()}}"
    results[index] = parser.parse(f"[{{index}}]").children
    at_end[index] = wake_ups()

holder = threading.Thread(target=lambda: parser.parse("[0]"))
holder.start()
holding.wait()
threading.stack_size(256 * 1024)
crowd = [threading.Thread(target=wait_and_parse, args=(index,)) for index in range(COUNT)]
for thread in crowd:
    thread.start()
while None in threads:
    time.sleep(0.01)
# Past the start of every wait.
time.sleep(0.2)
before = [wake_ups(thread) for thread in threads]
time.sleep(0.5)
held = [wake_ups(thread) for thread in threads]
release.set()
for thread in crowd:
    thread.join()
holder.join()
print(json.dumps([
    sum(children == [float(index)] for index, children in enumerate(results)),
    sum(held) - sum(before),
    (sum(at_end) - sum(held)) / COUNT,
]))
"""


@pytest.mark.skipif(not os.path.exists("/proc/thread-self"), reason="counts wake-ups in /proc")
def test_a_crowd_waits_at_a_held_parser_asleep_and_each_release_wakes_one_waiter():
    child = run_python(CROWD_CHILD.format(grammar=JSON), timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    right, while_held, per_waiter_in_drain = json.loads(child.stdout)
    assert right == 1000
    assert while_held < 100, f"{while_held} wake-ups of 1,000 waiters in half a second"
    assert per_waiter_in_drain < 15, f"{per_waiter_in_drain} wake-ups per waiter in the drain"


# Threads that parse back to back at one parser: a thread that lets the gate
# go and asks again at once holds the interpreter lock and wins every race,
# so the others get the gate by kept turns, and the longest wait is how long
# the line takes to go round. Counted in turns, not timed: for each parse,
# how many turns of other threads began between its thread's asking and its
# own turn. Each turn lasts at least TURN_S (its callback sleeps, the gate
# held). Alone, with turns of 2 ms and the line served in about 40 ms
# whatever its length, a wait sees about 20 turns and one or two more for each thread
# ahead of it: 22 to 26 here, up to 44 on a loaded machine, where kept turns
# that idle the gate longer are spaced further apart. With the first waiter
# kept its turn after 50 ms as the first, each thread ahead took 25 turns
# (about 175 with eight threads): the longest wait grew with the line. A
# slow machine makes the turns longer and their count smaller.
#
# Beside a thread whose C calls hold the interpreter lock (a `re` search of
# HOLD_S of processor time), a kept turn idles the gate until its thread
# takes the lock back, at the end of such a call. However long they idle
# it, kept turns are spaced so that the line goes round within 100 ms, here
# at most 14 ms apart: with turns of TURN_S, longer than that, each is kept
# in the line's order, and a wait sees one round of the line (7 turns), on a
# machine of any speed or load. Kept ten times their idle apart, a wait saw
# 17 to 37 turns. Run in a child with a timeout: the fault could be a hang.
BACK_TO_BACK_CHILD = """
import json, re, threading, time
from quenvik import Tolm, Transformer

THREADS, PARSES, TURN_S, HOLD_S = 8, {parses}, {turn_s}, {hold_s}
began = [0]
mine = threading.local()

class Turn(Transformer):
    def A(self, token):
        mine.turn = began[0]
        began[0] += 1
        time.sleep(TURN_S)
        return token

parser = Tolm('start: A\\nA: "a"\\n', transformer=Turn())
ready = threading.Barrier(THREADS, timeout=60)
longest = [0] * THREADS
stopping = False
# Its work grows as the cube of the text's length: a length found for HOLD_S.
backtracking = re.compile("a*a*b")

def held_for(length):
    started = time.thread_time()
    backtracking.search("a" * length)
    return time.thread_time() - started

def hold_the_lock(length):
    while not stopping:
        backtracking.search("a" * length)

helpers = []
if HOLD_S:
    length = 100
    for _ in range(4):
        length = max(100, round(length * (HOLD_S / min(held_for(length) for _ in range(3))) ** (1 / 3)))
    helpers.append(threading.Thread(target=hold_the_lock, args=(length,)))

def back_to_back(index):
    ready.wait()
    for _ in range(PARSES):
        asked = began[0]
        parser.parse("a")
        longest[index] = max(longest[index], mine.turn - asked)

threads = [threading.Thread(target=back_to_back, args=(index,)) for index in range(THREADS)]
for thread in helpers + threads:
    thread.start()
for thread in threads:
    thread.join()
stopping = True
for thread in helpers:
    thread.join()
print(json.dumps([began[0], max(longest)]))
"""


@pytest.mark.parametrize(
    ("parses", "turn_s", "hold_s", "most"),
    [(60, 0.002, 0, 80), (8, 0.025, 0.025, 10)],
    ids=["alone", "beside a thread that holds the lock"],
)
def test_threads_parsing_back_to_back_wait_at_most_one_round_of_the_line(parses, turn_s, hold_s, most):
    child = run_python(BACK_TO_BACK_CHILD.format(parses=parses, turn_s=turn_s, hold_s=hold_s), timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    turns, longest = json.loads(child.stdout)
    assert turns == 8 * parses
    assert longest <= most, f"{longest} turns of other threads began during one wait"


# Parsers in a ring, each on a thread of its own, whose callbacks parse with
# the next parser while their own parse holds their own transformer: the
# last thread to wait would close a circle of waits, and is refused instead.
# Run in a child with a timeout: the fault is a hang.
RING_CHILD = """
import json, sys, threading
from quenvik import Tolm, Transformer, UnsupportedError

RING = {size}
first_calls = threading.Barrier(RING, timeout=30)
parsers = []

def ring_member(index):
    class Member(Transformer):
        called = False

        def number(self, children):
            if not Member.called:
                Member.called = True
                first_calls.wait()
                return parsers[(index + 1) % RING].parse("[1]")
            return float(children[0])
    return Member()

for index in range(RING):
    parsers.append(Tolm({grammar!r}, start="value", transformer=ring_member(index)))
outcomes = [None] * RING

def run(index):
    try:
        parsers[index].parse("[7]")
        outcomes[index] = "parsed"
    except UnsupportedError as error:
        outcomes[index] = str(error)

threads = [threading.Thread(target=run, args=(index,)) for index in range(RING)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
# Nothing is left held: every parser parses again.
print(json.dumps([outcomes, [str(parser.parse("[3]")) for parser in parsers]]))
"""


# A chain of threads, each holding its own parser's transformer and waiting
# for the next thread's, closed by a thread of 64 KiB whose callback parses
# with the first parser: the search for the circle follows every wait of
# the chain, on the closing thread's stack. Each chain thread starts its
# wait once every thread holds its own parser; the closing thread starts
# its own once all of them have. Run in a child with a timeout: the faults
# are a crash and a hang.
CHAIN_CHILD = """
import json, threading, time
from quenvik import Tolm, Transformer, UnsupportedError

LENGTH = {length}
holding = threading.Barrier(LENGTH + 1, timeout=120)
waiting = []
outcomes = {{}}

def member(index, target):
    class Member(Transformer):
        called = False

        def A(self, token):
            if Member.called:
                return token
            Member.called = True
            holding.wait()
            if index == LENGTH:
                while len(waiting) < LENGTH:
                    time.sleep(0.05)
                time.sleep(0.5)
            else:
                waiting.append(index)
            try:
                outcomes[index] = str(target().parse("a"))
            except UnsupportedError as error:
                outcomes[index] = str(error)
            return token
    return Member()

parsers = []
for index in range(LENGTH + 1):
    # The closing thread's callback parses with the first parser.
    target = (lambda index=index: parsers[(index + 1) % (LENGTH + 1)])
    parsers.append(Tolm('start: A\\nA: "a"\\n', transformer=member(index, target)))

def run(index):
    parsers[index].parse("a")

# A thread takes the stack size set when it starts.
threading.stack_size(256 * 1024)
threads = [threading.Thread(target=run, args=(index,)) for index in range(LENGTH)]
for thread in threads:
    thread.start()
threading.stack_size(64 * 1024)
threads.append(threading.Thread(target=run, args=(LENGTH,)))
threads[-1].start()
for thread in threads:
    thread.join()
refused = {{index: text for index, text in outcomes.items() if not text.startswith("Tree(")}}
print(json.dumps([len(outcomes), refused]))
"""


def test_a_long_chain_of_gate_waits_closed_on_a_small_thread_ends_in_one_refusal():
    length = 1500
    child = run_python(CHAIN_CHILD.format(length=length), timeout=600)
    assert child.returncode == 0, child.stderr[-2000:]
    count, refused = __import__("json").loads(child.stdout)
    assert count == length + 1
    assert refused == {
        str(length): "parse() on an instance with an embedded transformer= would wait for ever: the thread that "
        "holds its transformer waits, itself or through other threads, for a parse that this thread holds"
    }


@pytest.mark.parametrize("size", [2, 3])
def test_transformer_parsers_that_would_wait_for_each_other_refuse_one_wait(size):
    child = run_python(RING_CHILD.format(size=size, grammar=JSON), timeout=60)
    assert child.returncode == 0, child.stderr[-2000:]
    outcomes, again = __import__("json").loads(child.stdout)
    refused = [outcome for outcome in outcomes if outcome != "parsed"]
    assert refused == [
        "parse() on an instance with an embedded transformer= would wait for ever: the thread that holds its "
        "transformer waits, itself or through other threads, for a parse that this thread holds"
    ]
    assert again == ["Tree('array', [3.0])"] * size


# For the children below: a transformer whose callback for the first number
# it meets runs `action()`.
FIRST_NUMBER = """
def first_number(action):
    class FirstNumber(Transformer):
        armed = True

        def number(self, children):
            if FirstNumber.armed:
                FirstNumber.armed = False
                action()
            return float(children[0])
    return FirstNumber()
"""

# The main thread holds P0 (a P0 callback parses with P1) and waits for P1,
# which thread T holds. A signal handler run during that wait parses with
# P2, which thread U holds until the handler waits for it. Then T, holding
# P1, parses with P0: a circle through the main thread's outer wait, which T
# must see whether the handler's wait has ended (and left the outer one
# listed) or still goes on (and the main thread waits for both). The threads
# move on events; one set just before a gate wait lets the next thread go
# only once that wait is listed, as the setter keeps the interpreter lock
# until it waits. Run in a child with a timeout: the fault is a hang.
HANDLER_CHILD = """
import json, os, signal, threading
from quenvik import Tolm, Transformer, UnsupportedError

events = {{name: threading.Event() for name in (
    "t_holds_p1", "u_holds_p2", "main_waits_p1", "handler_waits_p2", "handler_done", "t_tried")}}
outcomes = {{}}
parsers = []

""" + FIRST_NUMBER + """
def main_in_p0():
    events["main_waits_p1"].set()
    parsers[1].parse("[2]")

def t_in_p1():
    events["t_holds_p1"].set()
    events[{t_after!r}].wait()
    try:
        parsers[0].parse("[4]")
        outcomes["t_in_p1"] = "parsed"
    except UnsupportedError as error:
        outcomes["t_in_p1"] = str(error)
    events["t_tried"].set()

def u_in_p2():
    events["u_holds_p2"].set()
    events[{u_after!r}].wait()

for action in (main_in_p0, t_in_p1, u_in_p2):
    parsers.append(Tolm({grammar!r}, start="value", transformer=first_number(action)))

def handler(signum, frame):
    events["handler_waits_p2"].set()
    outcomes["handler"] = str(parsers[2].parse("[5]"))
    events["handler_done"].set()

signal.signal(signal.SIGUSR1, handler)

def run(name, index):
    parsers[index].parse("[1]")
    outcomes[name] = "parsed"

def kick():
    events["main_waits_p1"].wait()
    os.kill(os.getpid(), signal.SIGUSR1)

threads = [threading.Thread(target=run, args=("t", 1)), threading.Thread(target=run, args=("u", 2))]
for thread in threads:
    thread.start()
events["t_holds_p1"].wait()
events["u_holds_p2"].wait()
threads.append(threading.Thread(target=kick))
threads[-1].start()
run("main", 0)
for thread in threads:
    thread.join()
# Nothing is left held: every parser parses again.
print(json.dumps([outcomes, [str(parser.parse("[3]")) for parser in parsers]]))
"""


@pytest.mark.parametrize(
    "t_after, u_after",
    [
        # T parses with P0 once the handler's parse has ended.
        ("handler_done", "handler_waits_p2"),
        # T parses with P0 while the handler waits for P2.
        ("handler_waits_p2", "t_tried"),
    ],
)
def test_a_signal_handlers_gate_wait_keeps_the_outer_wait_in_the_circles(t_after, u_after):
    child = run_python(HANDLER_CHILD.format(t_after=t_after, u_after=u_after, grammar=JSON), timeout=60)
    assert child.returncode == 0, child.stderr[-2000:]
    outcomes, again = __import__("json").loads(child.stdout)
    assert outcomes == {
        "t_in_p1": "parse() on an instance with an embedded transformer= would wait for ever: the thread that holds "
        "its transformer waits, itself or through other threads, for a parse that this thread holds",
        "handler": "Tree('array', [5.0])",
        "t": "parsed",
        "u": "parsed",
        "main": "parsed",
    }
    assert again == ["Tree('array', [3.0])"] * 3


# A gate that a signal handler took leads to none of the waits it runs in.
# The main thread waits at P1, which thread H holds; a signal handler run
# during that wait parses with P2, whose callback waits until the prober
# waits (or parses with P3, which thread U holds until then). The prober
# then parses with P2: H, whose gate the main thread waits at outside the
# handler, waits until P2 is let go; U, whose gate the handler waits at,
# closes a circle through the handler's own wait and is refused. Run in a
# child with a timeout: the fault is a hang or a refusal.
HANDLER_HOLD_CHILD = """
import json, os, signal, threading, time
from quenvik import Tolm, Transformer, UnsupportedError

events = {{name: threading.Event() for name in (
    "h_holds_p1", "u_holds_p3", "main_waits_p1", "handler_holds_p2", "probe_waits", "handler_done")}}
outcomes = {{}}
parsers = {{}}

""" + FIRST_NUMBER + """
def probe():
    events["handler_holds_p2"].wait()
    # Past the wait at P3 that the handler may begin as it sets the event.
    time.sleep(0.1)
    events["probe_waits"].set()
    try:
        outcomes["probe"] = str(parsers["p2"].parse("[4]"))
    except UnsupportedError as error:
        outcomes["probe"] = str(error)

def h_in_p1():
    events["h_holds_p1"].set()
    if {prober!r} == "h":
        probe()
    events["handler_done"].wait()

def u_in_p3():
    events["u_holds_p3"].set()
    if {prober!r} == "u":
        probe()
    events["probe_waits"].wait()

def p2_in_handler():
    events["handler_holds_p2"].set()
    {in_handler}

parsers["p1"] = Tolm({grammar!r}, start="value", transformer=first_number(h_in_p1))
parsers["p2"] = Tolm({grammar!r}, start="value", transformer=first_number(p2_in_handler))
parsers["p3"] = Tolm({grammar!r}, start="value", transformer=first_number(u_in_p3))

def handler(signum, frame):
    try:
        outcomes["handler"] = str(parsers["p2"].parse("[5]"))
    finally:
        events["handler_done"].set()

signal.signal(signal.SIGUSR1, handler)

def run(name, key):
    outcomes[name] = str(parsers[key].parse("[1]"))

def kick():
    events["main_waits_p1"].wait()
    # Well inside the main thread's wait at P1.
    time.sleep(0.1)
    os.kill(os.getpid(), signal.SIGUSR1)

threads = [threading.Thread(target=run, args=("h", "p1")), threading.Thread(target=run, args=("u", "p3"))]
for thread in threads:
    thread.start()
events["h_holds_p1"].wait()
events["u_holds_p3"].wait()
threads.append(threading.Thread(target=kick))
threads[-1].start()
events["main_waits_p1"].set()
run("main", "p1")
for thread in threads:
    thread.join()
# Nothing is left held: every parser parses again.
print(json.dumps([outcomes, [str(parser.parse("[3]")) for parser in parsers.values()]]))
"""

WOULD_WAIT_FOR_EVER = (
    "parse() on an instance with an embedded transformer= would wait for ever: the thread that holds its "
    "transformer waits, itself or through other threads, for a parse that this thread holds"
)


@pytest.mark.parametrize(
    "in_handler, prober, probed",
    [
        # P2's callback needs nothing but that the prober waits.
        ('events["probe_waits"].wait()', "h", "Tree('array', [4.0])"),
        # The handler waits at P3 too, whose holder waits for nothing.
        ('parsers["p3"].parse("[6]")', "h", "Tree('array', [4.0])"),
        # U, whose gate the handler waits at, closes a circle through it.
        ('parsers["p3"].parse("[6]")', "u", WOULD_WAIT_FOR_EVER),
    ],
)
def test_a_gate_a_signal_handler_holds_leads_only_to_the_handlers_own_waits(in_handler, prober, probed):
    child = run_python(HANDLER_HOLD_CHILD.format(in_handler=in_handler, prober=prober, grammar=JSON), timeout=60)
    assert child.returncode == 0, child.stderr[-2000:]
    outcomes, again = __import__("json").loads(child.stdout)
    assert outcomes == {
        "probe": probed,
        "handler": "Tree('array', [5.0])",
        "h": "Tree('array', [1.0])",
        "u": "Tree('array', [1.0])",
        "main": "Tree('array', [1.0])",
    }
    assert again == ["Tree('array', [3.0])"] * 3


# A circle that a release closes: the main thread waits at P1's gate (held by
# thread H) long enough to be kept the next turn; a signal handler run during
# that wait parses with P2 (or steps an interactive parse of P2), whose gate
# thread A holds while A's callback waits at P1's gate. When H lets P1 go,
# the gate is free but was kept for the main thread, which waits at P2 inside
# its handler. Run in a child with a timeout: the fault is a hang.
KEPT_TURN_CHILD = """
import json, os, signal, threading, time
from quenvik import Tolm, Transformer

events = {{name: threading.Event() for name in (
    "h_holds_p1", "a_holds_p2", "main_waits_p1", "a_waits_p1", "handler_waits_p2", "release_p1")}}
outcomes = {{}}
parsers = {{}}

""" + FIRST_NUMBER + """
def h_in_p1():
    events["h_holds_p1"].set()
    events["release_p1"].wait()

def a_in_p2():
    events["a_holds_p2"].set()
    events["main_waits_p1"].wait()
    # The main thread has waited the longer, so the kept turn is its own.
    time.sleep(0.1)
    events["a_waits_p1"].set()
    outcomes["a_in_p2"] = str(parsers["p1"].parse("[4]"))

parsers["p1"] = Tolm({grammar!r}, start="value", transformer=first_number(h_in_p1))
parsers["p2"] = Tolm({grammar!r}, start="value", transformer=first_number(a_in_p2))

def handler(signum, frame):
    events["handler_waits_p2"].set()
    outcomes["handler"] = str({handler_step})

signal.signal(signal.SIGUSR1, handler)

def run(name, key):
    outcomes[name] = str(parsers[key].parse("[1]"))

def kick():
    events["a_waits_p1"].wait()
    # Well past the time after which the main thread's turn is kept.
    time.sleep(0.3)
    os.kill(os.getpid(), signal.SIGUSR1)
    events["handler_waits_p2"].wait()
    time.sleep(0.1)
    events["release_p1"].set()

threads = [threading.Thread(target=run, args=("h", "p1")), threading.Thread(target=run, args=("a", "p2"))]
for thread in threads:
    thread.start()
events["h_holds_p1"].wait()
events["a_holds_p2"].wait()
threads.append(threading.Thread(target=kick))
threads[-1].start()
events["main_waits_p1"].set()
run("main", "p1")
for thread in threads:
    thread.join()
# Nothing is left held: both parsers parse again.
print(json.dumps([outcomes, [str(parser.parse("[3]")) for parser in parsers.values()]]))
"""


@pytest.mark.parametrize(
    "handler_step", ['parsers["p2"].parse("[5]")', 'parsers["p2"].parse_interactive("[5]").resume_parse()']
)
def test_a_turn_kept_for_a_thread_whose_signal_handler_waits_elsewhere_gives_way(handler_step):
    child = run_python(KEPT_TURN_CHILD.format(grammar=JSON, handler_step=handler_step), timeout=60)
    assert child.returncode == 0, child.stderr[-2000:]
    outcomes, again = __import__("json").loads(child.stdout)
    assert outcomes == {
        "a_in_p2": "Tree('array', [4.0])",
        "handler": "Tree('array', [5.0])",
        "h": "Tree('array', [1.0])",
        "a": "Tree('array', [1.0])",
        "main": "Tree('array', [1.0])",
    }
    assert again == ["Tree('array', [3.0])"] * 2


# --- positions -----------------------------------------------------------


def test_returned_trees_get_the_span_and_keep_their_own_start():
    def rule(name):
        if name == "pair":
            def pair(children):
                tree = Tree("pair", children)
                tree.meta.line, tree.meta.column, tree.meta.start_pos = 7, 7, 7
                return tree
            return ("list", pair, None)
        if name == "word":
            return ("list", lambda c: "not a tree", None)
        return ("default", lambda data, children, meta: Tree(data, children, meta), None)

    parser = Tolm(PAIRS, propagate_positions=True, transformer=Reply(rule=rule))
    root = parser.parse("a=1\n bb=c").root()
    first, second = root.children
    assert (root.meta.line, root.meta.column, root.meta.start_pos) == (1, 1, 0)
    # The last value is a plain str, which has no position: the span ends
    # with the "=" before it.
    assert (root.meta.end_line, root.meta.end_column, root.meta.end_pos) == (2, 5, 8)
    assert root.meta.empty is False
    # Its own start stays; the container span is the reduction's.
    assert (first.meta.line, first.meta.start_pos, first.meta.container_start_pos) == (7, 7, 0)
    assert (first.meta.end_line, first.meta.end_column, first.meta.end_pos) == (1, 4, 3)
    assert (second.meta.container_line, second.meta.container_column) == (2, 2)
    assert second.children[1] == "not a tree"


def test_positions_come_from_tolm_meta_and_str_tokens():
    class Spanned:
        def __init__(self, meta):
            self.__tolm_meta__ = meta

    class Point:
        line, column, start_pos, end_line, end_column, end_pos = 3, 4, 50, 3, 9, 55

    def rule(name):
        if name == "word":
            return ("list", lambda c: Spanned(Point()), None)
        return ("default", lambda data, children, meta: Tree(data, children), None)

    parser = Tolm(PAIRS, propagate_positions=True, fast_tokens=False, transformer=Reply(rule=rule))
    pair = parser.parse("a=b").root().children[0]
    # Starts at the str token "a" (a quenvik.lexer.Token), ends with the object's meta.
    assert (pair.meta.start_pos, pair.meta.end_pos, pair.meta.end_column) == (0, 55, 9)


def test_a_plain_str_value_gives_no_position():
    def rule(name):
        return ("list", (lambda c: "text") if name == "pair" else (lambda c: Tree(name, c)), None)
    parser = Tolm(PAIRS, propagate_positions=True, transformer=Reply(rule=rule))
    assert parser.parse("a=1").root().meta.empty is True


def test_a_position_reader_error_is_raised():
    class Bad:
        @property
        def __tolm_meta__(self):
            raise LookupError("meta")

    def rule(name):
        return ("list", (lambda c: Bad()) if name == "pair" else (lambda c: Tree(name, c)), None)
    parser = Tolm(PAIRS, propagate_positions=True, transformer=Reply(rule=rule))
    with pytest.raises(LookupError):
        parser.parse("a=1 b=2")


# --- garbage collection --------------------------------------------------


class Box:
    def __init__(self, children):
        self.children = children


def test_cycles_through_the_transformer_and_through_results_are_collected():
    import gc
    import weakref

    transformer = Reply(rule=lambda name: ("list", Box, None))
    parser = Tolm(PAIRS, transformer=transformer)
    transformer.parser = parser  # transformer -> parser -> table -> bound callables
    result = parser.parse("a=1")
    box = result.root()
    box.tree = result  # result -> Box -> result
    watched = [weakref.ref(transformer), weakref.ref(box)]
    del transformer, parser, result, box
    gc.collect()
    assert [ref() for ref in watched] == [None, None]


# --- on_error ------------------------------------------------------------


def test_on_error_sees_the_callbacks_of_what_was_parsed_and_a_raised_one_stops_it():
    seen = []

    def pair(children):
        seen.append(str(children[0]))
        return children

    def on_error(error):
        seen.append("on_error")
        return True

    def rule(name):
        return ("list", pair if name == "pair" else list, None)
    parser = Tolm(PAIRS, transformer=Reply(rule=rule))
    parser.parse("a=1 b=2 = c=3", on_error=on_error)
    # b's pair waits for its lookahead, the "=" that stops the parse.
    assert seen[:2] == ["a", "on_error"] and seen[-1] == "c"

    problem = ArithmeticError("pair")
    seen.clear()

    def failing(children):
        raise problem

    def rule(name):
        return ("list", failing if name == "pair" else list, None)
    with pytest.raises(ArithmeticError) as info:
        Tolm(PAIRS, transformer=Reply(rule=rule)).parse("a=1 b=2 = c=3", on_error=on_error)
    assert info.value is problem and seen == []


def test_positions_cross_with_native_subtrees():
    names = Tolm(FLAT).rule_names()
    def rule(name):
        return ("list", lambda c: Tree(name, c), None)
    parser = Tolm(FLAT, propagate_positions=True,
                  transformer=Reply(rule=rule, route=mask_of(names, {"start", "num"}, to_tree)))
    root = parser.parse(" (1) (22)\n[3] ").root()
    first, second, other = root.children
    # The start's span comes from its side trees' container spans.
    assert (root.meta.start_pos, root.meta.end_pos, root.meta.end_line, root.meta.end_column) == (1, 13, 2, 4)
    assert (second.data, second.meta.start_pos, second.meta.end_pos) == ("item", 5, 9)
    num = other.children[0]
    assert (num.data, num.meta.line, num.meta.column, num.meta.start_pos) == ("num", 2, 2, 11)


def test_a_custom_lexers_tokens_reach_the_transformer_by_type_and_text():
    from quenvik.lexer import BasicLexer

    class Lexer:
        def __init__(self, conf):
            self.basic = BasicLexer(conf)

        def lex(self, state, parser_state):
            for token in self.basic.lex(state, parser_state):
                yield Token(token.type, token.upper(), token.start_pos, token.line, token.column,
                            token.end_line, token.end_column, token.end_pos)

    def pair(children):
        return [(t.type, str(t)) if hasattr(t, "type") else t for t in children]

    def rule(name):
        return ("list", pair if name in ("pair", "word") else list, None)
    result = Tolm(PAIRS, lexer=Lexer, transformer=Reply(rule=rule)).parse("a=1 b=c").root()
    assert result == [[("WORD", "A"), ("NUMBER", "1")], [("WORD", "B"), [("WORD", "C")]]]


@pytest.mark.parametrize(
    "inner, leaf_added",
    [
        # `wrap` always passes its one spliced child up: it makes no node, so
        # it holds no children.
        ("_one: leaf", False),
        # With two children it makes a node holding the leaves.
        ("_one: leaf | leaf leaf", True),
    ],
)
def test_an_expand_single_rule_seeds_the_plan_only_when_it_makes_a_node(inner, leaf_added):
    grammar = 'start: wrap other\n?wrap: _one\n' + inner + '\nleaf: "x"\nother: "y"\n'
    names = Tolm(grammar).rule_names()
    parser = Tolm(grammar, transformer=Reply(route=mask_of(names, {"wrap"})))
    assert dict(zip(names, parser._route_mask(), strict=False))["leaf"] is leaf_added

"""InteractiveParser: Tolm.parse_interactive, the driving steps, the queries,
errors and their routing, copies, and the commit gate over handed-out
tokens."""
import copy
import gc
import threading

import pytest
from grammars import SUMS, TWO_STARTS
from python_process import run_on_small_stack

from quenvik import (
    ConfigurationError,
    FastToken,
    UnexpectedCharacters,
    UnexpectedToken,
    UnsupportedError,
    _native,
)
from quenvik._native import Tolm
from quenvik.lexer import Token
from quenvik.tree import to_tree

SUMS_PARSER = Tolm(SUMS)


def fresh(text="1 + 2", parser=SUMS_PARSER, **kwargs):
    return parser.parse_interactive(text, **kwargs)


def same_token(a, b):
    return (a.type, a.value, a.start_pos, a.end_pos, a.line, a.column) == (
        b.type,
        b.value,
        b.start_pos,
        b.end_pos,
        b.line,
        b.column,
    )


def test_no_constructor_and_the_docstrings():
    with pytest.raises(TypeError, match="No constructor defined for InteractiveParser"):
        _native.InteractiveParser()
    assert _native.InteractiveParser.feed_next.__text_signature__ == "($self, token=None)"
    assert _native.InteractiveParser.copy.__doc__.endswith("An independent fork sharing the same grammar + input")
    assert _native.InteractiveParser.last_token.__doc__.startswith("`ip.last_token` — the most recent terminal")


def test_a_whole_parse_step_by_step():
    ip = fresh()
    a, b = ip.peek_next(), ip.peek_next()
    assert a is not b and same_token(a, b) and a.start_pos == 0
    fed = ip.feed_next()
    assert same_token(fed, a) and ip.last_token == "1"
    assert ip.peek_next() == "+"
    assert [str(t) for t in ip.exhaust_lexer()] == ["+", "2"]
    assert "$END" in ip.accepts()
    assert (ip.peek_next(), ip.feed_next(), ip.exhaust_lexer()) == (None, None, [])
    tree = ip.feed_eof()
    assert isinstance(tree, _native.ParseTree)
    assert to_tree(tree) == to_tree(SUMS_PARSER.parse("1 + 2"))
    assert ip.last_token is None


def test_resume_parse_finishes_from_the_middle():
    ip = fresh("1 + 2 + 3")
    ip.feed_next()
    ip.peek_next()  # a pending token is fed first
    assert to_tree(ip.resume_parse()) == to_tree(SUMS_PARSER.parse("1 + 2 + 3"))


def test_parse_interactive_without_text_is_fed_by_hand():
    ip = SUMS_PARSER.parse_interactive()
    assert ip.peek_next() is None
    ip.feed_token(FastToken("NUMBER", "7"))
    assert ip.last_token == "7" and ip.last_token.start_pos is None
    assert to_tree(ip.feed_eof()).children == [Token("NUMBER", "7")]


def test_the_text_is_owned_by_the_parser():
    text = "".join(["1 ", "+ 4"])
    ip = SUMS_PARSER.parse_interactive(text)
    del text
    gc.collect()
    assert [str(t) for t in ip.exhaust_lexer()] == ["1", "+", "4"]


def test_pretty_and_choices_of_a_fresh_parser():
    ip = fresh()
    lines = ip.pretty().split("\n")
    assert lines[0] == "Parser choices:" and lines[-1] == "stack size: 1"
    choices = ip.choices()
    assert list(choices) == sorted(choices, key=lambda n: n.encode())
    assert [f"\t- {name} -> ({kind}, {n})" for name, (kind, n) in choices.items()] == lines[1:-1]
    ip.feed_next()
    assert any(kind == "Reduce" for kind, _ in ip.choices().values())


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"text": 5}, TypeError, "argument 'text': 'int' object cannot be converted to 'str'"),
        ({"start": 5}, TypeError, "argument 'start': 'int' object cannot be converted to 'str'"),
        ({"start": "nope"}, ConfigurationError, "unknown start symbol \"nope\""),
    ],
)
def test_parse_interactive_argument_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        SUMS_PARSER.parse_interactive(**kwargs)


def test_parse_interactive_needs_a_declared_start_when_there_are_several():
    parser = Tolm(TWO_STARTS, start=["a", "b"])
    with pytest.raises(ConfigurationError, match="a start symbol is required"):
        parser.parse_interactive("xy")
    assert to_tree(parser.parse_interactive("y", start="b").resume_parse()).data == "b"


def test_parse_interactive_refusals():
    with pytest.raises(UnsupportedError, match="interactive parsing requires the LALR parser"):
        Tolm(SUMS, parser="earley").parse_interactive("1")

    class Lexer:
        def __init__(self, conf):
            pass

        def lex(self, state, parser_state):
            return iter(())

    for parser in ("lalr", "earley"):
        with pytest.raises(UnsupportedError, match="over a custom token source is not supported"):
            Tolm(SUMS, parser=parser, lexer=Lexer).parse_interactive("1")


def test_engine_errors_leave_the_parser_usable():
    ip = fresh("1 2")
    ip.feed_next()
    with pytest.raises(UnexpectedToken) as info:
        ip.feed_next()
    assert info.value.token == "2" and set(info.value.accepts) == ip.accepts()
    ip.feed_token(FastToken("PLUS", "+"))
    ip.feed_token(FastToken("NUMBER", "5"))
    assert to_tree(ip.feed_eof()) == to_tree(SUMS_PARSER.parse("1 + 5"))


def test_unexpected_characters_from_a_step():
    ip = fresh("1 ?")
    ip.feed_next()
    with pytest.raises(UnexpectedCharacters) as info:
        ip.peek_next()
    assert info.value.char == "?"


def test_feed_eof_too_early_raises_and_keeps_the_parse():
    ip = fresh()
    ip.feed_next()
    ip.feed_next()
    with pytest.raises(UnexpectedToken) as info:
        ip.feed_eof()
    assert info.value.token.type == "$END"
    ip.feed_next()
    assert ip.feed_eof() is not None


@pytest.mark.parametrize(
    "token, error, message",
    [
        (type("NoType", (), {})(), ValueError, r"feed_token expects a Token \(an object with a `\.type`\)"),
        (type("IntType", (), {"type": 3})(), ValueError, r"token \.type must be a terminal name \(a str\), got int"),
    ],
)
def test_feed_token_conversion_errors(token, error, message):
    with pytest.raises(error, match=message):
        fresh().feed_token(token)


def test_feed_token_of_an_unknown_terminal_lists_the_accepted_ones():
    ip = fresh()
    with pytest.raises(UnexpectedToken) as info:
        ip.feed_token(Token("NOPE", "x"))
    error = info.value
    assert error.expected == sorted(ip.accepts()) and error.line is None and error.token == "x"


def test_a_lexer_callback_exception_from_a_step_is_raised_as_itself():
    boom = KeyError("boom")

    def callback(token):
        raise boom

    ip = Tolm(SUMS, lexer_callbacks={"NUMBER": callback}).parse_interactive("1")
    with pytest.raises(KeyError) as info:
        ip.peek_next()
    assert info.value is boom


def test_the_parser_is_held_while_its_step_runs_python_code():
    refusals = []

    def callback(token):
        for call, message in [
            (lambda: holder[0].feed_next(), "Already borrowed"),
            (lambda: holder[0].register_proposal(token), "Already borrowed"),
            (lambda: holder[0].accepts(), "Already mutably borrowed"),
            (lambda: holder[0].copy(), "Already mutably borrowed"),
        ]:
            with pytest.raises(RuntimeError, match=message):
                call()
            refusals.append(message)
        return token

    holder = [Tolm(SUMS, lexer_callbacks={"NUMBER": callback}).parse_interactive("1")]
    assert holder[0].feed_next() == "1"
    assert len(refusals) == 4


# A call from another thread while a step runs is refused with a message
# that says so (a callback of the step on its own thread is told "Already
# borrowed", above); the step then ends as it would have.
def test_a_parser_in_use_by_another_thread_says_so():
    inside, release = threading.Event(), threading.Event()

    def callback(token):
        if token == "2":
            inside.set()
            release.wait(30)
        return token

    ip = Tolm(SUMS, lexer_callbacks={"NUMBER": callback}).parse_interactive("1 + 2")
    ip.feed_next()
    ip.feed_next()
    worker = threading.Thread(target=ip.feed_next)  # lexes "2" and waits in the callback
    worker.start()
    try:
        assert inside.wait(30)
        for call in (ip.feed_next, ip.exhaust_lexer, ip.feed_eof, ip.accepts, ip.copy):
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value) == (
                "this InteractiveParser is in use by another thread at the same time: one interactive parse is "
                "driven by one thread at a time (give each thread a parse of its own)"
            )
    finally:
        release.set()
        worker.join()
    assert to_tree(ip.feed_eof()) == to_tree(SUMS_PARSER.parse("1 + 2"))


def test_fast_tokens_off_gives_descriptor_tuples():
    ip = fresh(parser=Tolm(SUMS, fast_tokens=False))
    token = ip.peek_next()
    assert type(token) is tuple and token[0] is _native._TOKEN_TAG and token[1:3] == ("NUMBER", "1")


def test_the_nesting_limit_counts_interactive_steps():
    levels = []

    def nested(token):
        levels.append(token)
        holder[0].parse_interactive("1").feed_next()
        return token

    holder = [Tolm(SUMS, lexer_callbacks={"NUMBER": nested})]
    with pytest.raises(RecursionError, match="parsing re-entered more than 8 levels deep on one thread"):
        holder[0].parse_interactive("1").feed_next()
    assert len(levels) == 8
    assert fresh("1").feed_next() == "1"  # the counter is back at zero


def test_a_cycle_through_a_handle_is_collected():
    collected = []

    class Marker:
        def __del__(self):
            collected.append(True)

    ip = fresh()
    handle = Token("NUMBER", "1")
    handle.parser, handle.marker = ip, Marker()
    ip.register_proposal(handle)
    del ip, handle
    gc.collect()
    assert collected


def test_a_long_chain_of_parsers_held_as_handles_is_freed_without_deep_native_recursion():
    # Each parser holds the next one as a handle; dropping the head frees
    # the whole chain. On a thread with a small stack that must not take one
    # native frame per link.
    child = run_on_small_stack(
        """
        from quenvik._native import Tolm

        def build_and_drop():
            tolm = Tolm('start: "a"')
            head = link = tolm.parse_interactive("a")
            for _ in range(20000):
                nxt = tolm.parse_interactive("a")
                link.register_proposal(nxt)
                link = nxt
            del link, head
            print("freed")
        """
    )
    assert (child.returncode, child.stdout, child.stderr) == (0, "freed\n", "")


# --- copies ---


def test_a_copy_steps_apart_from_its_origin():
    ip = fresh("1 + 2 + 3")
    ip.feed_next()
    pending = ip.peek_next()
    accepts, pretty = ip.accepts(), ip.pretty()
    fork = ip.copy()
    assert same_token(fork.feed_next(), pending)
    fork.feed_next()
    assert (ip.accepts(), ip.pretty()) == (accepts, pretty)
    assert same_token(ip.peek_next(), pending) and same_token(ip.feed_next(), pending)
    fork.exhaust_lexer()
    assert to_tree(fork.feed_eof()) == to_tree(SUMS_PARSER.parse("1 + 2 + 3"))
    ip.feed_token(FastToken("NUMBER", "9"))
    assert to_tree(ip.feed_eof()) == to_tree(SUMS_PARSER.parse("1 + 9"))


def test_copy_copy_forks_too():
    ip = fresh()
    fork = copy.copy(ip)
    assert type(fork) is _native.InteractiveParser and fork is not ip
    fork.exhaust_lexer()
    assert ip.peek_next() == "1"


def test_a_finished_parse_forks():
    ip = fresh("1")
    ip.exhaust_lexer()
    ip.feed_eof()
    assert ip.copy().accepts() == ip.accepts()


def test_copy_with_a_python_post_lexer_is_refused():
    class Postlex:
        always_accept = ()

        def process(self, stream):
            yield from stream

    ip = Tolm(SUMS, postlex=Postlex(), lexer="basic").parse_interactive("1 + 2")
    ip.feed_next()
    with pytest.raises(ConfigurationError, match="cannot be copied"):
        ip.copy()
    assert [str(t) for t in ip.exhaust_lexer()] == ["+", "2"]


# --- the commit gate ---


def test_a_live_handle_commits_once():
    ip = fresh()
    h = ip.peek_handle()
    assert ip.is_live_handle(h) and ip.commit_gate_open(h)
    fed = ip.feed_next(h)
    assert fed is not h and same_token(fed, h)
    assert not ip.is_live_handle(h) and not ip.commit_gate_open(h)
    assert ip.feed_next(h) is None
    assert ip.peek_next() == "+"


def test_a_retyped_handle_feeds_the_pending_token_with_its_type():
    parser = Tolm("start: NAME | WORD\nNAME: /[a-z]+/\nWORD: /[A-Z]+/\n", lexer="basic")
    ip = parser.parse_interactive("abc")
    h = ip.peek_handle()
    h.type = "WORD"
    fed = ip.feed_next(h)
    assert (fed.type, fed.value, fed.start_pos, fed.end_pos) == ("WORD", "abc", 0, 3)
    assert ip.last_token.type == "WORD"
    assert to_tree(ip.feed_eof()).children[0].type == "WORD"


def test_a_handmade_token_applies_to_the_pending_token():
    ip = fresh()
    t = FastToken("NUMBER", "42")
    assert ip.commit_gate_open(t) and not ip.is_live_handle(t)
    fed = ip.feed_next(t)
    assert (fed.value, fed.start_pos) == ("42", 0)
    assert ip.peek_next() == "+"


def test_a_registered_token_is_refused_after_a_consuming_step():
    ip = fresh()
    t = FastToken("NUMBER", "1")
    ip.register_proposal(t)
    ip.register_proposal(t)
    assert ip.is_live_handle(t)
    ip.feed_next()
    assert not ip.is_live_handle(t) and not ip.commit_gate_open(t)
    assert ip.feed_next(t) is None


def test_feed_token_consumes_with_a_live_handle_and_inserts_otherwise():
    ip = fresh("1 + 2")
    h = ip.peek_handle()
    ip.feed_token(h)
    assert ip.peek_next() == "+"
    ip.feed_token(FastToken("PLUS", "+"))
    assert ip.peek_next() == "+"  # still pending behind the inserted token
    assert ip.last_token.type == "PLUS" and ip.last_token.start_pos is None


def test_handles_survive_insertion_and_peeks():
    ip = fresh()
    h = ip.peek_handle()
    ip.peek_next()
    ip.peek_handle()
    assert ip.is_live_handle(h)


def test_two_handles_of_one_token_commit_it_once():
    ip = fresh()
    a, b = ip.peek_handle(), ip.peek_handle()
    assert a is not b and ip.is_live_handle(a) and ip.is_live_handle(b)
    ip.feed_next(b)
    assert not ip.is_live_handle(a) and ip.peek_next() == "+"


def test_end_retypes():
    ip = fresh("1")
    h = ip.peek_handle()
    h.type = "$END"
    with pytest.raises(ValueError, match=r"a token retyped to \"\$END\" cannot be committed through feed_next"):
        ip.feed_next(h)
    assert ip.peek_next() == "1"
    assert ip.iter_commit(h) == 2
    ip.feed_next()
    assert ip.iter_commit(h) == 1


def test_iter_commit_moves_on_with_a_live_handle_only():
    ip = fresh()
    h = ip.peek_handle()
    assert ip.iter_commit(h) == 0 and ip.peek_next() == "+"
    assert ip.iter_commit(h) == 0 and ip.peek_next() == "+"


def test_descriptor_tuples_are_not_registered():
    ip = fresh(parser=Tolm(SUMS, fast_tokens=False))
    d = ip.peek_handle()
    assert type(d) is tuple and not ip.is_live_handle(d)
    ip.register_proposal(d)
    assert ip.is_live_handle(d)


def test_other_token_classes_are_marked_by_attribute():
    ip = fresh()
    t = Token("NUMBER", "5")
    ip.register_proposal(t)
    assert t._quenvik_proposal is True
    ip.feed_next()
    assert not ip.commit_gate_open(t)
    assert ip.commit_gate_open(Token("NUMBER", "5"))


def test_a_copy_inherits_live_handles():
    ip = fresh()
    h = ip.peek_handle()
    fork = ip.copy()
    assert fork.is_live_handle(h)
    fork.feed_next(h)
    assert not fork.is_live_handle(h) and ip.is_live_handle(h)

"""Tolm.parse: its arguments, both parsers with each lexer kind, the errors
it raises, the per-thread nesting limit, and parses on several threads with
the interpreter lock released."""
import json
import random
import threading
import time

import pytest
from grammars import JSON, SUMS, TWO_STARTS
from timing import holds_in_one_attempt

from quenvik import ConfigurationError, UnexpectedCharacters, UnexpectedToken, UnsupportedError, _native
from quenvik._native import Tolm
from quenvik.exceptions import build_error

SAMPLE = '{"a": [1, -2.5e3, "x"], "b": {"c": true, "d": false, "e": null}, "f": []}'


def eager(parser, text, **kwargs):
    return parser.parse(text, **kwargs).build_eager()


@pytest.mark.parametrize("lexer", ["basic", "contextual", None])
def test_lalr_with_each_lexer_gives_one_tree(lexer):
    parser = Tolm(JSON, start="value", lexer=lexer)
    assert parser.resolved_lexer == (lexer or "contextual")
    tree = eager(parser, SAMPLE)
    assert tree[1] == "object" and [pair[1] for pair in tree[3]] == ["pair"] * 3


@pytest.mark.parametrize("lexer", ["basic", "dynamic", "dynamic_complete", None])
def test_earley_with_each_lexer_gives_the_lalr_tree(lexer):
    parser = Tolm(JSON, start="value", parser="earley", lexer=lexer)
    assert parser.resolved_lexer == (lexer or "dynamic")
    assert eager(parser, SAMPLE) == eager(Tolm(JSON, start="value"), SAMPLE)


def test_earley_explicit_ambiguity_shows_ambig_nodes():
    parser = Tolm('start: x x\nx: "a" | "a" "a" | ', parser="earley", ambiguity="explicit")
    root = parser.parse("aaa").root()
    assert root[1] == "_ambig"
    assert repr(parser.parse("aaa")) == "<quenvik.ParseTree root=_ambig>"


def test_arguments_by_position_and_keyword():
    parser = Tolm(TWO_STARTS, start=["a", "b"])
    assert parser.parse("xy", "a").root()[1] == "a"
    assert parser.parse(text="y", start="b").root()[1] == "b"
    assert parser.parse("y", "b", None).root()[1] == "b"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda p: p.parse(123), TypeError, "'int' object cannot be converted to 'str'"),
        (lambda p: p.parse("xy", start=1), TypeError, "argument 'start': 'int' object cannot be converted to 'str'"),
        (lambda p: p.parse("xy", "a", on_error=5), TypeError, "on_error must be callable, got int"),
        (lambda p: p.parse(), TypeError, "parse() missing required argument 'text' (pos 1)"),
        (
            lambda p: p.parse("xy", start="c"),
            ConfigurationError,
            'unknown start symbol "c": grammar declares ["a", "b"]',
        ),
        (lambda p: p.parse("xy"), ConfigurationError, 'a start symbol is required: grammar declares ["a", "b"]'),
    ],
)
def test_argument_and_start_errors(call, error, message):
    parser = Tolm(TWO_STARTS, start=["a", "b"])
    with pytest.raises(error) as info:
        call(parser)
    assert str(info.value) == message


def test_text_with_an_unpaired_surrogate_is_refused():
    with pytest.raises(UnicodeEncodeError):
        Tolm(SUMS).parse("1+\ud800")


def test_on_error_with_earley_is_the_engines_refusal():
    parser = Tolm(SUMS, parser="earley")
    with pytest.raises(UnsupportedError, match=r"The on_error option is only implemented for the LALR\(1\) parser\."):
        parser.parse("1", on_error=5)


def test_an_unexpected_token_carries_accepts_for_lalr():
    with pytest.raises(UnexpectedToken) as info:
        Tolm(SUMS).parse("1 + + 2")
    payload = info.value.payload
    assert payload["token_type"] == "PLUS" and payload["column"] == 5
    assert payload["accepts"] == payload["expected"] == ["NUMBER"]
    assert payload["accepts"] is not payload["expected"]


def test_an_unexpected_token_of_earley_has_no_accepts():
    with pytest.raises(UnexpectedToken) as info:
        Tolm(SUMS, parser="earley", lexer="basic").parse("1 + + 2")
    assert "accepts" not in info.value.payload


def test_unexpected_characters_carry_the_whole_text():
    with pytest.raises(UnexpectedCharacters) as info:
        Tolm(SUMS).parse("1 + x")
    assert info.value.payload["text"] == "1 + x" and info.value.payload["char"] == "x"


def test_tokens_are_fast_tokens_or_descriptor_tuples():
    token = Tolm(SUMS).parse("7").build_eager()[3][0]
    assert isinstance(token, _native.FastToken) and token == "7" and token.type == "NUMBER"
    token = Tolm(SUMS, fast_tokens=False).parse("7").build_eager()[3][0]
    assert token == (_native._TOKEN_TAG, "NUMBER", "7", 0, 1, 1, 1, 1, 2)


def test_tree_shaping_options_reach_the_tree():
    grammar = 'start: "(" [NUMBER] ")"\nNUMBER: /[0-9]+/'
    assert eager(Tolm(grammar), "()")[3] == [None]
    assert eager(Tolm(grammar, maybe_placeholders=False), "()")[3] == []
    assert [str(t) for t in eager(Tolm(grammar, keep_all_tokens=True), "(1)")[3]] == ["(", "1", ")"]


def test_propagate_positions_gives_node_metas():
    tree = Tolm(SUMS, propagate_positions=True).parse("1 + 22")
    root = tree.root()
    assert tree.node_meta(root[4])[:6] == (1, 1, 0, 1, 7, 6)
    assert Tolm(SUMS).parse("1 + 22").root()[4] == -1


@pytest.fixture
def builder_registry():
    yield _native.register_error_builder
    _native.register_error_builder(build_error)


def test_the_ninth_nested_parse_on_a_thread_is_refused(builder_registry):
    # The error builder runs inside the failing parse: a builder that parses
    # again nests one level per failure.
    parser = Tolm(SUMS)
    depths = []

    def nesting_builder(kind, payload):
        depths.append(len(depths) + 1)
        parser.parse("x")
        return build_error(kind, payload)

    builder_registry(nesting_builder)
    with pytest.raises(RecursionError) as info:
        parser.parse("x")
    assert str(info.value).startswith("parsing re-entered more than 8 levels deep on one thread")
    assert depths == list(range(1, 9))
    # Every level gave its count back.
    depths.clear()
    with pytest.raises(RecursionError):
        parser.parse("x")
    assert len(depths) == 8
    builder_registry(build_error)
    assert parser.parse("1").root()[1] == "start"


def large_json(size):
    rnd = random.Random(7)
    items = []
    total = 0
    while total < size:
        item = {f"k{i}": [rnd.randint(-999, 999), rnd.random(), "word", None, True] for i in range(8)}
        text = json.dumps(item)
        items.append(text)
        total += len(text)
    return "[" + ",\n".join(items) + "]"


def test_two_threads_parse_with_one_instance_while_python_runs():
    parser = Tolm(JSON, start="value")
    text = large_json(4_000_000)
    expected = parser.parse(text).root()

    def measure(attempt):
        results, durations = {}, {}

        def work(index):
            started = time.perf_counter()
            results[index] = parser.parse(text)
            durations[index] = time.perf_counter() - started

        threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
        for thread in threads:
            thread.start()
        # The main thread keeps running Python code; with the lock held by a
        # parse it would stall for the parse's whole length.
        ticks, longest_stall, last = 0, 0.0, time.perf_counter()
        while any(thread.is_alive() for thread in threads):
            now = time.perf_counter()
            longest_stall, last = max(longest_stall, now - last), now
            ticks += 1
        for thread in threads:
            thread.join()
        assert [results[i].root()[1:4] for i in range(2)] == [expected[1:4]] * 2
        return ticks > 100 and longest_stall < 0.5 * min(durations.values()), (ticks, longest_stall, durations)

    held, figures = holds_in_one_attempt(measure)
    assert held, figures


def test_a_large_input_is_parsed_without_recursion():
    depth = 100_000
    parser = Tolm(JSON, start="value")
    tree = parser.parse("[" * depth + "]" * depth)
    node, levels = tree.root(), 0
    while True:
        assert node[1] == "array"
        levels += 1
        children = tree.children_of(node[2], node[3])
        if not children:  # the innermost array, empty
            break
        (node,) = children
    assert levels == depth

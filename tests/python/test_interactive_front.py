"""The interactive wrapper of quenvik.Tolm.parse_interactive: the iter_parse
loop with tokens changed on the way, "$END" routed to feed_eof wherever a
token is fed, results as the front's trees or the transformer's value, and
tokens as the parser's token class."""
import copy

import pytest

from quenvik import FastToken, InteractiveParser, Token, Tolm, Transformer, Tree, UnexpectedToken

GRAMMAR = r"""
start: stmt+
stmt: NAME "=" NAME ";" -> assign
    | WHEN NAME ";" -> when
NAME: /[a-z]+/
%declare WHEN
%ignore " "
"""


def plain(value):
    if isinstance(value, Tree):
        return (value.data, [plain(child) for child in value.children])
    return (value.type, str(value))


def drive(parser, change=lambda token: None):
    """Runs iter_parse, calling `change` on each token handed out; gives the
    generator's value."""
    loop = parser.iter_parse()
    try:
        token = next(loop)
        while True:
            change(token)
            token = next(loop)
    except StopIteration as stop:
        return stop.value


def keyword(token):
    if token.type == "NAME" and token == "when":
        token.type = "WHEN"


@pytest.mark.parametrize("fast", [True, False])
def test_iter_parse_feeds_each_token_as_the_caller_left_it(fast):
    tolm = Tolm(GRAMMAR, fast_tokens=fast)
    interactive = tolm.parse_interactive("x = y; when z;")
    assert type(interactive) is InteractiveParser
    seen = []

    def record(token):
        seen.append(type(token))
        keyword(token)

    assert drive(interactive, record) is None
    assert set(seen) == {FastToken if fast else Token} and len(seen) == 7
    tree = interactive.feed_eof()
    assert type(tree) is Tree
    assert plain(tree) == (
        "start",
        [("assign", [("NAME", "x"), ("NAME", "y")]), ("when", [("WHEN", "when"), ("NAME", "z")])],
    )
    # Without the change the text does not parse.
    with pytest.raises(UnexpectedToken):
        drive(tolm.parse_interactive("x = y; when z;"))


def test_a_token_retyped_to_end_finishes_the_parse():
    tolm = Tolm(GRAMMAR)

    def stop_at_b(token):
        if token == "b":
            token.type = "$END"

    interactive = tolm.parse_interactive("x = y; b = c;")
    assert drive(interactive, stop_at_b) == tolm.parse("x = y;")


@pytest.mark.parametrize("feed", ["feed_next", "feed_token"])
def test_an_end_token_fed_by_hand_finishes_the_parse(feed):
    tolm = Tolm(GRAMMAR, fast_tokens=False)
    interactive = tolm.parse_interactive("x = y; a")
    for _ in range(4):
        interactive.feed_next()
    assert getattr(interactive, feed)(Token("$END", "")) == tolm.parse("x = y;")


def test_a_stale_end_handle_feeds_nothing():
    interactive = Tolm(GRAMMAR).parse_interactive("x = y;")
    handle = next(interactive.iter_parse())
    interactive.feed_next()  # feeds the pending token: the handle is stale
    handle.type = "$END"
    assert interactive.feed_next(handle) is None
    assert [str(t) for t in interactive.exhaust_lexer()] == ["=", "y", ";"]


def test_steps_and_results_in_the_fronts_types():
    tolm = Tolm(GRAMMAR, fast_tokens=False)
    interactive = tolm.parse_interactive("x = y; a = b;")
    assert type(interactive.peek_next()) is Token and interactive.last_token is None
    first = interactive.feed_next()
    assert type(first) is Token and (first.type, first, interactive.last_token) == ("NAME", "x", "x")
    fork = copy.copy(interactive)
    assert [type(t) for t in interactive.exhaust_lexer()] == [Token] * 7
    assert interactive.accepts() == {"NAME", "WHEN", "$END"} and "stack size" in interactive.pretty()
    assert set(interactive.choices()) >= {"NAME", "WHEN", "$END"}
    assert interactive.feed_eof() == tolm.parse("x = y; a = b;")
    # The fork went on from where it was copied.
    assert fork.feed_next() == "=" and fork.resume_parse() == tolm.parse("x = y; a = b;")


def test_a_syntax_error_leaves_the_parser_usable():
    interactive = Tolm(GRAMMAR).parse_interactive("x = ; y = z;")
    with pytest.raises(UnexpectedToken) as error:
        drive(interactive)
    assert error.value.token_type == "SEMICOLON" and "NAME" in interactive.accepts()
    # The refused ";" is gone: the caller puts in what was missing.
    interactive.feed_token(FastToken("NAME", "w"))
    interactive.feed_token(FastToken("SEMICOLON", ";"))
    assert [plain(stmt) for stmt in interactive.resume_parse().children] == [
        ("assign", [("NAME", "x"), ("NAME", "w")]),
        ("assign", [("NAME", "y"), ("NAME", "z")]),
    ]


def test_the_transformers_value_finishes_an_embedded_parse():
    class Names(Transformer):
        def assign(self, children):
            return "=".join(map(str, children))

        def start(self, children):
            return children

    tolm = Tolm(GRAMMAR, transformer=Names())
    assert tolm.parse_interactive("a = b;").resume_parse() == ["a=b"]
    interactive = tolm.parse_interactive("c = d;")
    assert drive(interactive) is None and interactive.feed_eof() == ["c=d"]


class Statements(Transformer):
    def assign(self, children):
        return "=".join(map(str, children))

    def start(self, children):
        return children


@pytest.mark.parametrize("options", [{}, {"transformer": Statements()}], ids=["tree", "transformer"])
def test_feed_eof_gives_the_result_of_a_parse_that_iter_parse_finished(options):
    """A for loop drops the generator's value: after a token retyped to
    "$END" finished the parse, feed_eof gives the result instead of failing."""
    tolm = Tolm(GRAMMAR, **options)
    interactive = tolm.parse_interactive("x = y; b = c;")
    for token in interactive.iter_parse():
        if token == "b":
            token.type = "$END"
    assert interactive.feed_eof() == tolm.parse("x = y;")

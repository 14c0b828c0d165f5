"""Custom lexers: a Python lexer class in place of the native lexers, whose
token objects become the parse tree's leaves."""
import copy
import gc
import weakref

import pytest
from lexing import WORDS, leaves, shape

from quenvik import GrammarError, UnexpectedToken, _native
from quenvik._native import Tolm
from quenvik.lexer import BasicLexer, LexerState, Terminal, Token
from quenvik.postlex import PostLex


def lexer_class(tokens_of):
    """A custom lexer class whose lex() yields tokens_of(state, parser_state)."""

    class Lexer:
        confs = []

        def __init__(self, conf):
            Lexer.confs.append(conf)

        def lex(self, state, parser_state):
            return tokens_of(state, parser_state)

    return Lexer


class Basic:
    """A custom lexer class that lexes with BasicLexer."""

    lexer = None

    def __init__(self, conf):
        Basic.lexer = BasicLexer(copy.copy(conf))

    def lex(self, state, parser_state):
        return Basic.lexer.lex(state)


TEXT = "ab 12\ncd"


def test_basic_lexing_gives_the_native_tree_with_the_lexers_objects():
    parser = Tolm(WORDS, lexer=Basic)
    assert parser.resolved_lexer == "custom"
    tree = parser.parse(TEXT)
    assert shape(tree) == shape(Tolm(WORDS).parse(TEXT))
    assert all(type(token) is Token for token in leaves(tree))
    assert not tree.fast_path_eligible()


def test_the_leaves_are_the_yielded_objects_in_yield_order():
    yielded = [Token("NAME", "x", 0, 1, 1, 1, 2, 1), Token("NAME", "x", 0, 1, 1, 1, 2, 1), Token("NUMBER", "1")]
    parser = Tolm(WORDS, lexer=lexer_class(lambda state, parser_state: iter(yielded)))
    tree = parser.parse("anything")
    got = leaves(tree)
    assert len(got) == 3 and all(a is b for a, b in zip(got, yielded, strict=False))
    # The same object on every read.
    assert leaves(tree)[0] is yielded[0]


def test_the_lexer_is_made_once_and_lexes_the_text_it_is_given():
    seen = []

    def tokens_of(state, parser_state):
        seen.append((type(state), state.text))
        yield Token("NAME", "a")

    cls = lexer_class(tokens_of)
    parser = Tolm(WORDS, lexer=cls)
    text = object()
    parser.parse(text)
    parser.parse("twice")
    assert len(cls.confs) == 1 and isinstance(cls.confs[0], _native.LexerConf)
    assert seen == [(LexerState, text), (LexerState, "twice")]


def test_the_parser_state_is_the_live_lalr_state():
    positions = []

    def tokens_of(state, parser_state):
        for token in [Token("NAME", "a"), Token("NUMBER", "1"), Token("NUMBER", "2")]:
            positions.append(parser_state.position)
            yield token

    parser = Tolm("start: NAME NUMBER NAME\nNAME: /[a-z]+/\nNUMBER: /[0-9]+/", lexer=lexer_class(tokens_of))
    with pytest.raises(UnexpectedToken) as info:
        parser.parse("")
    assert all(isinstance(p, int) for p in positions) and len(set(positions)) == 3
    # The third token was pulled in the state that refused it.
    assert info.value.state == positions[2]


def test_earley_hands_the_lexer_the_set_of_terminals_it_accepts_next():
    seen = []

    def tokens_of(state, parser_state):
        seen.append(parser_state)
        for token in [Token("NAME", "a"), Token("NUMBER", "1")]:
            seen.append({terminal.name for terminal in parser_state})
            yield token

    parser = Tolm("start: NAME NUMBER\nNAME: /[a-z]+/\nNUMBER: /[0-9]+/", parser="earley", lexer=lexer_class(tokens_of))
    tree = parser.parse("")
    # One set for the whole parse, refreshed before each pull.
    assert isinstance(seen[0], set) and all(type(t) is Terminal for t in seen[0])
    assert seen[1:] == [{"NAME"}, {"NUMBER"}]
    assert [str(leaf) for leaf in leaves(tree)] == ["a", "1"]


def test_a_change_after_lexing_unmatches_the_token():
    class Upper(PostLex):
        def process(self, stream):
            for token in stream:
                yield token.update(value=token.upper()) if token.type == "NAME" else token

    parser = Tolm(WORDS, lexer=Basic, postlex=Upper())
    tree = parser.parse("ab 12")
    name, number = leaves(tree)
    assert (name.type, str(name)) == ("NAME", "AB")
    assert type(number) is Token and str(number) == "12"


def test_a_lexer_that_yields_nothing_ends_the_input_at_once():
    parser = Tolm("start: NAME*\nNAME: /[a-z]+/", lexer=lexer_class(lambda state, parser_state: iter(())))
    assert shape(parser.parse("ignored")) == ("start", [])


class Odd:
    def __init__(self, type, text, **positions):
        self.type = type
        self.text = text
        self.__dict__.update(positions)

    def __str__(self):
        return self.text


@pytest.mark.parametrize("line", [None, -1, "3", 2**40, "missing"])
def test_an_unusable_position_is_absent(line):
    fields = {} if line == "missing" else {"line": line}
    parser = Tolm("start: NUMBER\nNUMBER: /[0-9]+/",
                  lexer=lexer_class(lambda s, p: iter([Odd("NAME", "a", column=4, **fields)])))
    with pytest.raises(UnexpectedToken) as info:
        parser.parse("")
    assert (info.value.token_type, info.value.line, info.value.column) == ("NAME", None, 4)


def test_a_type_that_is_not_a_str_fails_with_the_conversion_error():
    parser = Tolm(WORDS, lexer=lexer_class(lambda s, p: iter([Odd(5, "a")])))
    with pytest.raises(TypeError) as info:
        parser.parse("")
    assert str(info.value) == "'int' object cannot be converted to 'str'"


def test_the_lexers_own_exception_is_raised_as_itself():
    raised = ValueError("third pull")

    def tokens_of(state, parser_state):
        yield Token("NAME", "a")
        yield Token("NUMBER", "1")
        raise raised

    with pytest.raises(ValueError) as info:
        Tolm(WORDS, lexer=lexer_class(tokens_of)).parse("")
    assert info.value is raised


@pytest.mark.parametrize(
    "grammar, error, message",
    [
        # The lexer object is called only once the whole instance is built.
        (WORDS, TypeError, "'int' object is not callable"),
        ("start: (", GrammarError, "Unexpected token"),
    ],
)
def test_a_lexer_object_that_is_not_callable_fails_after_the_build(grammar, error, message):
    with pytest.raises(error, match=message):
        Tolm(grammar, lexer=5)


def test_parser_state_proxy_position():
    proxies = []

    def tokens_of(state, parser_state):
        proxies.append(parser_state)
        return iter(())

    Tolm("start: NAME*\nNAME: /[a-z]+/", lexer=lexer_class(tokens_of)).parse("")
    (proxy,) = proxies
    assert type(proxy) is _native.ParserStateProxy
    proxy.position = 5
    assert proxy.position == 5
    proxy.position = None
    assert proxy.position is None
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del proxy.position
    with pytest.raises(OverflowError):
        proxy.position = -1
    with pytest.raises(TypeError):
        proxy.position = "5"


def test_a_result_in_a_reference_cycle_through_its_leaves_is_collected():
    class Holder:
        pass

    tokens = [Token("NAME", "a")]
    tree = Tolm("start: NAME\nNAME: /[a-z]+/", lexer=lexer_class(lambda s, p: iter(tokens))).parse("")
    token = tokens.pop()
    assert leaves(tree)[0] is token
    token.holder = Holder()
    token.holder.tree = tree
    alive = weakref.ref(token.holder)
    del token, tree
    gc.collect()
    assert alive() is None

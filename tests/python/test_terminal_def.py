"""TerminalDef, the view of a compiled terminal that Tolm.get_terminal
gives."""
import pytest

from quenvik import Tolm, _native

GRAMMAR = r"""
start: IF NUMBER WORD
IF.2: "if"
NUMBER: /\d+/
WORD: /ab/i
%ignore " "
"""


@pytest.fixture(scope="module")
def parser():
    return Tolm(GRAMMAR)


def test_a_regexp_terminal(parser):
    number = parser.get_terminal("NUMBER")
    assert isinstance(number, _native.TerminalDef)
    assert (number.name, number.pattern, number.pattern_type, number.flags, number.priority) == (
        "NUMBER",
        r"\d+",
        "re",
        "",
        0,
    )
    assert repr(number) == r'TerminalDef(name="NUMBER", pattern="\\d+")'


def test_a_string_terminal_with_a_priority(parser):
    keyword = parser.get_terminal("IF")
    assert (keyword.pattern, keyword.pattern_type, keyword.priority) == ("if", "str", 2)
    assert keyword.raw in ('"if"', None)


def test_inline_flags(parser):
    assert parser.get_terminal("WORD").flags == "i"


def test_each_read_makes_a_new_object(parser):
    assert parser.get_terminal("IF") is not parser.get_terminal("IF")


def test_unknown_names_are_a_key_error(parser):
    with pytest.raises(KeyError) as info:
        parser.get_terminal("MISSING")
    assert info.value.args == ("MISSING",)
    with pytest.raises(TypeError, match="argument 'name'"):
        parser.get_terminal(3)


def test_repr_escapes_quotes_controls_and_combining_marks():
    parser = Tolm('start: A\nA: "\\"\\t\u0301"')
    assert repr(parser.get_terminal("A")) == 'TerminalDef(name="A", pattern="\\"\\t\\u{301}")'


def test_the_view_is_read_only(parser):
    with pytest.raises(AttributeError):
        parser.get_terminal("IF").name = "X"

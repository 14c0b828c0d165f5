"""quenvik.lexer: the str-subclass Token, the descriptor factory, the lexing
state and the terminal key."""
import copy
import dataclasses
import pickle

import pytest

import quenvik.lexer
from quenvik import _native
from quenvik.lexer import LexerState, Terminal, Token, _default_token_factory

POSITIONS = ("start_pos", "line", "column", "end_line", "end_column", "end_pos")


def test_token_is_a_str_with_its_fields():
    tok = Token("NAME", "abc", 1, 2, 3, 4, 5, 6)
    assert isinstance(tok, str) and tok == "abc"
    assert (tok.type, tok.value) == ("NAME", "abc")
    assert tuple(getattr(tok, n) for n in POSITIONS) == (1, 2, 3, 4, 5, 6)
    assert repr(tok) == "Token('NAME', 'abc')"
    number = Token("N", 12)
    assert number == "12" and number.value == 12


@pytest.mark.parametrize("roundtrip", [lambda t: pickle.loads(pickle.dumps(t)), copy.copy, copy.deepcopy])
def test_token_copies_keep_every_field(roundtrip):
    tok = Token("NAME", "abc", 1, 2, 3, 4, 5, 6)
    again = roundtrip(tok)
    assert type(again) is Token and again == tok and again.type == "NAME"
    assert tuple(getattr(again, n) for n in POSITIONS) == (1, 2, 3, 4, 5, 6)


def test_token_update_and_borrow():
    tok = Token("NAME", "abc", 1, 2, 3, 4, 5, 6)
    assert tok.update(type="B").type == "B" and tok.update(type="B").end_pos == 6
    assert tok.update(value="x") == "x"
    borrowed = Token.new_borrow_pos("C", "y", _native.FastToken("A", "z", 7, 8, 9, 10, 11, 12))
    assert tuple(getattr(borrowed, n) for n in POSITIONS) == (7, 8, 9, 10, 11, 12)


def test_default_token_factory_reorders_the_engine_positions():
    descriptor = (_native._TOKEN_TAG, "NAME", "abc", 4, 7, 2, 2, 3, 6)
    tok = _default_token_factory(descriptor)
    assert type(tok) is Token and (tok.type, tok) == ("NAME", "abc")
    assert (tok.start_pos, tok.end_pos, tok.line, tok.end_line, tok.column, tok.end_column) == (4, 7, 2, 2, 3, 6)
    with pytest.raises(TypeError, match="not a token descriptor"):
        _default_token_factory((_native._TREE_TAG, "NAME", "abc", 4, 7, 2, 2, 3, 6))


def test_lexer_state_starts_at_the_first_character():
    state = LexerState("text")
    assert (state.text, state.char_pos, state.line, state.column, state.line_start_pos) == ("text", 0, 1, 1, 0)


def test_terminals_are_hashable_keys():
    assert Terminal("NAME") == Terminal("NAME")
    assert {Terminal("NAME"), Terminal("NAME"), Terminal("NUMBER")} == {Terminal("NAME"), Terminal("NUMBER")}


def test_terminal_is_a_frozen_dataclass_of_the_module():
    # The class is made when first read: it stays one class, of this module.
    assert quenvik.lexer.Terminal is Terminal and Terminal.__qualname__ == "Terminal"
    assert Terminal.__module__ == "quenvik.lexer"
    assert [field.name for field in dataclasses.fields(Terminal)] == ["name"]
    terminal = Terminal("NAME")
    assert repr(terminal) == "Terminal(name='NAME')"
    assert pickle.loads(pickle.dumps(terminal)) == terminal
    with pytest.raises(dataclasses.FrozenInstanceError):
        terminal.name = "OTHER"
    with pytest.raises(AttributeError, match="has no attribute 'Terminals'"):
        quenvik.lexer.Terminals  # noqa: B018

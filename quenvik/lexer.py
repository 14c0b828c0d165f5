"""Tokens and the lexing state, as the engine hands them to Python code.

By default the engine gives tokens as :class:`quenvik._native.FastToken`
objects.  With ``fast_tokens=False`` (and wherever a real ``str`` is needed,
as in post-lexer streams) it gives :class:`Token`, a ``str`` subclass built
from the engine's descriptor tuple by :func:`_default_token_factory`.
"""

from __future__ import annotations

from . import _native

# For type checkers only (see quenvik/__init__.py).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator
    from dataclasses import dataclass
    from typing import Any

__all__ = ["Token", "LexerState", "Terminal", "BasicLexer"]


class Token(str):
    """A token: a ``str`` of its text that also knows its terminal and
    position.

    ``type`` is the terminal name and ``value`` the token's value (its text,
    unless another object was given).  Positions count from 1 for lines and
    columns and from 0 for offsets; each is None when unknown.  Tokens compare
    and hash as their text.
    """

    __match_args__ = ("type", "value")

    type: str
    value: Any
    start_pos: int | None
    line: int | None
    column: int | None
    end_line: int | None
    end_column: int | None
    end_pos: int | None

    def __new__(
        cls,
        type: str,
        value: Any,
        start_pos: int | None = None,
        line: int | None = None,
        column: int | None = None,
        end_line: int | None = None,
        end_column: int | None = None,
        end_pos: int | None = None,
    ) -> Token:
        self = super().__new__(cls, value)
        self.type = type
        self.value = value
        self.start_pos = start_pos
        self.line = line
        self.column = column
        self.end_line = end_line
        self.end_column = end_column
        self.end_pos = end_pos
        return self

    def update(self, type: str | None = None, value: Any = None) -> Token:
        """A new token with this one's positions and the given type and/or
        value (None keeps the current one)."""
        return Token.new_borrow_pos(
            self.type if type is None else type,
            self.value if value is None else value,
            self,
        )

    @classmethod
    def new_borrow_pos(cls, type: str, value: Any, borrow_t: Any) -> Token:
        """A new token of ``type`` and ``value`` at the positions of
        ``borrow_t`` (any token)."""
        return cls(
            type,
            value,
            borrow_t.start_pos,
            borrow_t.line,
            borrow_t.column,
            borrow_t.end_line,
            borrow_t.end_column,
            borrow_t.end_pos,
        )

    def __reduce__(self) -> tuple[Any, ...]:
        return (
            self.__class__,
            (self.type, self.value, self.start_pos, self.line, self.column, self.end_line, self.end_column, self.end_pos),
        )

    def __deepcopy__(self, memo: dict[int, Any]) -> Token:
        return Token(self.type, self.value, self.start_pos, self.line, self.column, self.end_line, self.end_column, self.end_pos)

    def __repr__(self) -> str:
        return f"Token({self.type!r}, {self.value!r})"


def _default_token_factory(descriptor: tuple[Any, ...]) -> Token:
    """The :class:`Token` for the engine's token descriptor

    ``(_TOKEN_TAG, type, text, start_pos, end_pos, line, end_line, column,
    end_column)`` (positions in the engine's order, not the constructor's).
    """
    tag, type, text, start_pos, end_pos, line, end_line, column, end_column = descriptor
    if tag is not _native._TOKEN_TAG:
        raise TypeError(f"not a token descriptor: {descriptor!r}")
    return Token(type, text, start_pos, line, column, end_line, end_column, end_pos)


class LexerState:
    """Where lexing stands in one text: the text and the position of the next
    character (offset ``char_pos`` from 0; ``line`` and ``column`` from 1;
    ``line_start_pos`` is the offset at which the current line starts).

    A custom lexer receives one per parse, made from the parse's text.
    """

    __slots__ = ("text", "char_pos", "line", "column", "line_start_pos")

    def __init__(self, text: Any, char_pos: int = 0, line: int = 1, column: int = 1, line_start_pos: int = 0) -> None:
        self.text = text
        self.char_pos = char_pos
        self.line = line
        self.column = column
        self.line_start_pos = line_start_pos

    def __repr__(self) -> str:
        return f"LexerState(char_pos={self.char_pos}, line={self.line}, column={self.column})"


def _terminal_class() -> type:
    """Makes the class Terminal (see the module's ``__getattr__``)."""
    from dataclasses import dataclass

    @dataclass(frozen=True)
    class Terminal:
        """A terminal, by name.  The Earley parser hands a custom lexer the set
        of terminals it can accept next as a set of these."""

        name: str

    Terminal.__qualname__ = "Terminal"
    return Terminal


if TYPE_CHECKING:

    @dataclass(frozen=True)
    class Terminal:
        name: str

else:

    def __getattr__(name: str) -> Any:
        # Terminal is a dataclass, made when it is first read: dataclasses
        # takes longer to import than the whole package, and only Earley
        # parses with a custom lexer use the class.  Threads that race here
        # all get the class that was stored first.
        if name == "Terminal":
            return globals().setdefault("Terminal", _terminal_class())
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

    def __dir__() -> list[str]:
        return sorted({*globals(), "Terminal"})


class BasicLexer:
    """The engine's basic lexer over the terminals of a lexer configuration,
    for custom lexer classes: ``Tolm(grammar, lexer=MyLexer)`` calls
    ``MyLexer(conf)`` with a :class:`quenvik._native.LexerConf`, and the
    class may lex with ``BasicLexer(conf)``.

    The conf's ``%ignore`` terminals are skipped and the instance's lexer
    callbacks run on their terminals' tokens.
    """

    def __init__(self, conf: Any) -> None:
        self.conf = conf
        self._raw = _native.RawBasicLexer(conf)

    def lex(self, state: LexerState, parser_state: Any = None) -> Iterator[Token]:
        """Yields the tokens of ``state.text`` from the state's position on.

        The state follows the lexer: after each token (and after a failure,
        which propagates) it holds the position after what was lexed, so a
        later ``lex(state)`` goes on from there.  A lexer callback's exception
        is raised as itself, with the state already past the token that the
        callback received.
        """
        cursor = self._raw.cursor(state.text, state.char_pos, state.line, state.column, state.line_start_pos)
        while True:
            try:
                descriptor = cursor.next()
            finally:
                state.char_pos, state.line, state.column, state.line_start_pos = cursor.pos
            if descriptor is None:
                return
            yield _default_token_factory(descriptor)

"""The exceptions quenvik raises, and the factory that makes them.

The native engine reports every expected failure as an error *kind* with a
payload of fields; ``build_error`` turns that pair into one of the classes
below.  The package registers it with the engine when it is imported.

Every class derives from :class:`QuenvikError`, carries the engine's payload
fields as attributes (``payload`` keeps the dict itself) and reads as a
one-line message.  The hierarchy::

    QuenvikError
    ├── GrammarError            the grammar text cannot be compiled, or a
    │                           parse met a loop of its rules
    ├── LoadError               a saved grammar cannot be loaded
    ├── LexerError              the terminals cannot be built into a lexer
    ├── ConfigurationError      bad options (also a ValueError)
    ├── UnsupportedError        a combination this release does not support
    │                           (also a NotImplementedError)
    ├── CallbackError           a lexer callback or the engine gave up
    ├── PostLexError            a post-lexer failed
    └── UnexpectedInput         the input does not match the grammar
        ├── UnexpectedToken
        ├── UnexpectedCharacters
        └── UnexpectedEOF
"""

from __future__ import annotations

# The typing names are for type checkers only: importing `typing` would take
# longer than the whole package (see quenvik/__init__.py).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Mapping
    from typing import Any, ClassVar

    from .lexer import Token

__all__ = [
    "QuenvikError",
    "GrammarError",
    "LoadError",
    "LexerError",
    "ConfigurationError",
    "UnsupportedError",
    "CallbackError",
    "PostLexError",
    "UnexpectedInput",
    "UnexpectedToken",
    "UnexpectedCharacters",
    "UnexpectedEOF",
    "build_error",
]


#: A message quotes at most this many characters of one name or text, then
#: "…", as the engine's own messages do: a message is read by a person, and
#: a token or a terminal's name can be megabytes long.
_MAX_QUOTED_CHARS = 200


def _excerpt(value: Any) -> Any:
    """`value` as a message quotes it: a longer str cut to its first
    _MAX_QUOTED_CHARS characters and "…"; anything else as it is."""
    if isinstance(value, str) and len(value) > _MAX_QUOTED_CHARS:
        return value[:_MAX_QUOTED_CHARS] + "\u2026"
    return value


def _position(value: int | None) -> str:
    return "?" if value is None else str(value)


def _where(payload: Mapping[str, Any]) -> str:
    return f"at line {_position(payload.get('line'))} column {_position(payload.get('column'))}"


def _names(names: list[str] | None) -> str:
    """`names` as a message lists them, each quoted as :func:`_excerpt` quotes it."""
    if not names:
        return "nothing"
    joined = ", ".join(names)
    # One look at the joined list, not a call per name: the message of an
    # error that on_error skips is built whether or not anyone reads it, and
    # a list no longer than the bound, or with no name longer than it, is
    # already its own excerpt.
    if len(joined) <= _MAX_QUOTED_CHARS or max(map(len, names)) <= _MAX_QUOTED_CHARS:
        return joined
    return ", ".join([_excerpt(name) for name in names])


class QuenvikError(Exception):
    """Base class of the errors that quenvik raises.

    ``kind`` is the engine's name for the error and ``payload`` the fields it
    reported; each field is also an attribute of the exception.
    """

    kind: ClassVar[str] = ""
    #: The payload fields that every instance has as attributes (None when the
    #: payload lacks one).
    fields: ClassVar[tuple[str, ...]] = ()

    payload: dict[str, Any]

    def __init__(self, message: str, payload: Mapping[str, Any] | None = None) -> None:
        super().__init__(message)
        self.payload = dict(payload or {})
        for name in self.fields:
            setattr(self, name, self.payload.get(name))

    @classmethod
    def describe(cls, payload: Mapping[str, Any]) -> str:
        """The one-line message for a payload of this class."""
        return str(payload.get("message", cls.__name__))

    @classmethod
    def from_payload(cls, payload: Mapping[str, Any]) -> QuenvikError:
        return cls(cls.describe(payload), payload)

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (str(self), self.payload))


class _MessageError(QuenvikError):
    fields: ClassVar[tuple[str, ...]] = ("message",)
    message: str


class GrammarError(_MessageError):
    """The grammar text cannot be compiled (syntax, undefined names, imports),
    or an LALR parse met a run of reductions that goes round for ever: rules
    that derive each other, in a table too large for the build to search
    whether input reaches them (the message names the rules, as the build
    does)."""

    kind = "grammar"


class LoadError(_MessageError):
    """A saved grammar cannot be loaded (bad JSON, a newer format, bad tables)."""

    kind = "load"


class LexerError(_MessageError):
    """The terminals cannot be built into a lexer (a pattern that matches the
    empty string, an unsupported regular expression, an unknown %ignore name)."""

    kind = "lexer"


class ConfigurationError(_MessageError, ValueError):
    """An option, or a combination of options, is not valid."""

    kind = "configuration"


class UnsupportedError(_MessageError, NotImplementedError):
    """What was asked is not supported by this release or this parser."""

    kind = "unsupported"


class CallbackError(_MessageError):
    """A lexer callback failed, or the run stopped for a reason of its own
    (for example an input too large to be positioned)."""

    kind = "callback"


class PostLexError(_MessageError):
    """A post-lexer failed (for example an inconsistent dedent).

    ``line`` and ``column`` tell where, when the post-lexer knows: for a
    dedent to a level that was never opened, where the first token of the
    badly indented line begins.  The message is then ``message`` followed by
    "at line L column C".
    """

    kind = "postlex"
    fields: ClassVar[tuple[str, ...]] = ("message", "line", "column")
    line: int | None
    column: int | None

    @classmethod
    def describe(cls, payload: Mapping[str, Any]) -> str:
        message = super().describe(payload)
        if payload.get("line") is None and payload.get("column") is None:
            return message
        return f"{message} {_where(payload)}"


class UnexpectedInput(QuenvikError):
    """Base class of the errors raised when the input does not match the
    grammar.

    Every instance has ``line``, ``column`` and ``state`` (the parser state),
    each None when the error does not know it.
    """

    fields: ClassVar[tuple[str, ...]] = ("line", "column", "state")
    line: int | None
    column: int | None
    state: int | None


class UnexpectedToken(UnexpectedInput):
    """The parser met a token that it cannot accept in its current state.

    ``expected`` lists the terminal names it could have accepted (sorted);
    ``accepts`` holds the same names when the parser reported them, else None.
    Positions are None for tokens that have none.
    """

    kind = "unexpected_token"
    fields = (
        "token_type",
        "token_value",
        "line",
        "column",
        "pos_in_stream",
        "end_line",
        "end_column",
        "end_pos",
        "state",
        "accepts",
        "expected",
    )
    token_type: str
    token_value: str
    pos_in_stream: int | None
    end_line: int | None
    end_column: int | None
    end_pos: int | None
    accepts: list[str] | None
    expected: list[str]

    @classmethod
    def describe(cls, payload: Mapping[str, Any]) -> str:
        return (
            f"Unexpected token {_excerpt(payload.get('token_type'))} {_excerpt(payload.get('token_value'))!r}"
            f" {_where(payload)};"
            f" expected one of: {_names(payload.get('expected'))}"
        )

    @property
    def token(self) -> Token:
        """The offending token, as a :class:`quenvik.lexer.Token`."""
        from .lexer import Token

        return Token(
            self.token_type,
            self.token_value,
            self.pos_in_stream,
            self.line,
            self.column,
            self.end_line,
            self.end_column,
            self.end_pos,
        )


class UnexpectedCharacters(UnexpectedInput):
    """No terminal matches the input at a position.

    ``char`` is the offending character, ``char_pos`` its offset in ``text``
    (the whole input), ``allowed`` the terminal names that could have matched.
    When the payload has a ``reason`` (the opening quotes of a triple-quoted
    string that never closes, refused by ``PythonIndenter``), the message is
    that reason and the position.
    """

    kind = "unexpected_characters"
    fields = ("text", "char", "char_pos", "line", "column", "allowed", "state")
    text: str
    char: str
    char_pos: int
    allowed: list[str]

    @classmethod
    def describe(cls, payload: Mapping[str, Any]) -> str:
        reason = payload.get("reason")
        if reason:
            return f"{reason} {_where(payload)}"
        return (
            f"No terminal matches {payload.get('char')!r} {_where(payload)};"
            f" allowed: {_names(payload.get('allowed'))}"
        )


class UnexpectedEOF(UnexpectedInput):
    """The input ended where the grammar expects more; ``expected`` lists the
    terminal names that could have come next.  An Earley parse raises it; the
    engine reports no position with it, so ``line``, ``column`` and ``state``
    are None.  (An LALR parse reports a text that ends too early as an
    :class:`UnexpectedToken` instead: of ``$END``, or of an indenter's
    closing ``_NEWLINE`` or ``_DEDENT``, which have no text.)"""

    kind = "unexpected_eof"
    fields = ("expected", "line", "column", "state")
    expected: list[str]

    @classmethod
    def describe(cls, payload: Mapping[str, Any]) -> str:
        return f"Unexpected end of input; expected one of: {_names(payload.get('expected'))}"


_CLASSES: dict[str, type[QuenvikError]] = {
    cls.kind: cls
    for cls in (
        GrammarError,
        LoadError,
        LexerError,
        ConfigurationError,
        UnsupportedError,
        CallbackError,
        PostLexError,
        UnexpectedToken,
        UnexpectedCharacters,
        UnexpectedEOF,
    )
}


def build_error(kind: str, payload: Mapping[str, Any]) -> QuenvikError:
    """The exception for an engine error of ``kind`` with ``payload``.

    This is the error builder that the package registers with the engine; it
    returns the exception (the engine raises it) and never raises itself.
    """
    cls = _CLASSES.get(kind)
    if cls is None:
        return QuenvikError(f"{kind}: {payload.get('message', '')}", payload)
    return cls.from_payload(payload)

"""The interactive parser: an LALR parse that the caller drives token by
token.

``Tolm.parse_interactive(text)`` gives an :class:`InteractiveParser` over
the engine's own (``quenvik._native.InteractiveParser``).  The simplest loop
hands each token to the caller before it is fed::

    parser = tolm.parse_interactive(text)
    for token in parser.iter_parse():
        if token.type == "NAME" and token in KEYWORDS:
            token.type = "KEYWORD"      # feeds it as a KEYWORD instead
    tree = parser.feed_eof()

A token may also be fed by hand (:meth:`InteractiveParser.feed_token`),
peeked, and the parse forked (:meth:`InteractiveParser.copy`) to try
alternatives.  Feeding a token of type ``$END`` finishes the parse: the
parser routes it to :meth:`InteractiveParser.feed_eof` and gives the result
(a token retyped to ``$END`` in the loop above: ``feed_eof()`` after the
loop gives it).

A step that an exception stops follows one rule, whatever the step
(``feed_token``, ``feed_next``, ``peek_next``, ``exhaust_lexer``,
``resume_parse``, ``feed_eof``, ``iter_parse``) and with or without an
embedded transformer:

- an exception raised while the next token is being made, before the parser
  has it (a lexer callback's, or a signal handler's, such as the
  ``KeyboardInterrupt`` of Ctrl-C, run while the lexer pauses or while the
  step makes room for that token) feeds nothing of that token: the next step
  lexes it again, calling its callback again. Tokens that the step fed
  before it stay fed;
- any other exception (a transformer callback's, a post-lexer's, including
  one that came up through the post-lexer's ``process()``, which cannot go
  on once it raised, ``MemoryError``) leaves the parse refusing every later
  step with ``CallbackError: this interactive parse already failed (...)``.
  With a post-lexer written in Python, a signal handler's exception raised
  as the step pulls a token from it is one of these.  So is a
  ``KeyboardInterrupt`` raised inside the embedded transformer's callbacks,
  where a step with a transformer spends most of its time: Ctrl-C during
  such a step most often ends the parse, and the refusal names it
  (``(the embedded transformer was stopped by KeyboardInterrupt)``) and has
  it as its ``__cause__``.

Syntax errors are not stopped steps: they leave the parser usable where the
error left it.  A signal handler's exception raised as a step returns (the
interpreter runs due handlers after every call) leaves what the step did
done.  Once a step has finished the
parse, :meth:`feed_eof` and :meth:`resume_parse` give its result again (to a
caller who lost it to a ``KeyboardInterrupt`` raised as the step returned);
every other step refuses.
"""

from __future__ import annotations

from . import _native
from .lexer import _default_token_factory

# For type checkers only (see quenvik/__init__.py).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Generator
    from typing import Any, Literal

    from .tolm import Tolm

__all__ = ["InteractiveParser"]


def _token(token: Any) -> Any:
    return _default_token_factory(token) if type(token) is tuple else token


def _is_end(token: Any) -> bool:
    return getattr(token, "type", None) == "$END"


# No result kept yet (see InteractiveParser._kept).
_NOTHING: Any = object()


class InteractiveParser:
    """An LALR parse in progress (made by ``Tolm.parse_interactive``).

    Tokens come as the parser's token class (``FastToken``, or
    :class:`~quenvik.lexer.Token` with ``fast_tokens=False``); a finished
    parse gives what :meth:`quenvik.Tolm.parse` gives.  A syntax error
    raised by a step leaves the parser usable where the error left it; a
    step stopped by an exception follows the rule of
    :mod:`quenvik.interactive`.
    """

    # _kept: the result of the finished parse, given again by feed_eof and
    # resume_parse (for the feed_eof that a for loop over iter_parse is
    # followed by, which drops the generator's value, and for a caller who
    # lost a result); _NOTHING until then.
    __slots__ = ("_parser", "_tolm", "_kept")

    def __init__(self, parser: _native.InteractiveParser, tolm: Tolm) -> None:
        self._parser = parser
        self._tolm = tolm
        self._kept = _NOTHING

    def iter_parse(self) -> Generator[Any, None, Any]:
        """Feeds the rest of the text, handing each token to the caller
        before it is fed.

        The caller may retype the token (``token.type = "NAME"``) or give it
        another value; it is fed as it is when the loop goes on.  A token
        retyped to ``"$END"`` finishes the parse: the generator then returns
        the result (as its ``StopIteration`` value, or the value of
        ``yield from``), and :meth:`feed_eof` gives it once more, for a
        ``for`` loop, which drops that value.  A token fed by hand meanwhile
        (:meth:`feed_next`, :meth:`feed_token` of this very token) is not fed
        twice.  At the end of the text the generator stops without finishing
        the parse: call :meth:`feed_eof` for the result.  A lexer callback
        that raises ends the generator with its exception, before the token
        is handed over; a new ``iter_parse()`` starts at that token.
        """
        parser = self._parser
        while True:
            handle = parser.peek_handle()
            if handle is None:
                return None
            if type(handle) is tuple:
                # The wrapper's own token stands for the pending one.
                handle = _default_token_factory(handle)
                parser.register_proposal(handle)
            yield handle
            if parser.iter_commit(handle) == 2:
                return self.feed_eof()

    def feed_token(self, token: Any) -> Any:
        """Feeds `token` (any object with a ``type`` naming a terminal, and
        a text).  The token that :meth:`iter_parse` is handing out is fed in
        its own place, once; any other token is fed ahead of the text still
        to come, without positions.  A token of type ``$END`` finishes the
        parse and gives the result (:meth:`feed_eof`); otherwise None."""
        if _is_end(token):
            return self.feed_eof()
        self._parser.feed_token(token)
        return None

    def feed_next(self, token: Any = None) -> Any:
        """Feeds the next token of the text and gives it (None at the end of
        the text).  With `token` (one handed out by :meth:`iter_parse`, or a
        token made by hand), the next token of the text is fed with
        `token`'s type and value; a stale handle feeds nothing and gives
        None.  A `token` of type ``$END`` finishes the parse instead and
        gives the result (:meth:`feed_eof`)."""
        parser = self._parser
        if token is not None and _is_end(token):
            return self.feed_eof() if parser.commit_gate_open(token) else None
        return _token(parser.feed_next(token))

    def feed_eof(self) -> Any:
        """Ends the input and gives the result: the tree, or what the
        embedded transformer made.  Once the parse is finished (by this
        method, :meth:`resume_parse`, or :meth:`iter_parse` with a token
        retyped to ``$END``), every call gives that same result."""
        kept = self._kept
        if kept is _NOTHING:
            kept = self._kept = self._tolm._value(self._parser.feed_eof())
        return kept

    def resume_parse(self) -> Any:
        """Feeds the rest of the text, then ends the input; gives the result
        as :meth:`feed_eof` does (the same result once finished).  With an
        embedded transformer, Ctrl-C during it most often ends the parse
        (see :mod:`quenvik.interactive`)."""
        kept = self._kept
        if kept is _NOTHING:
            kept = self._kept = self._tolm._value(self._parser.resume_parse())
        return kept

    def exhaust_lexer(self) -> list[Any]:
        """Feeds the rest of the text without ending the input; gives the
        tokens fed."""
        return [_token(token) for token in self._parser.exhaust_lexer()]

    def peek_next(self) -> Any:
        """The next token of the text, without feeding it (None at the
        end)."""
        return _token(self._parser.peek_next())

    @property
    def last_token(self) -> Any:
        """The token fed last (None before the first one, and once the parse
        has given its result)."""
        return _token(self._parser.last_token)

    def accepts(self) -> set[str]:
        """The terminals the parser can take next (``$END`` when the text so
        far is complete)."""
        return self._parser.accepts()

    def choices(self) -> dict[str, tuple[Literal["Shift", "Reduce"], int]]:
        """The actions of the current state by symbol name: ("Shift",
        state) or ("Reduce", rule index)."""
        return self._parser.choices()

    def pretty(self) -> str:
        """The current state's actions and the stack size, as text."""
        return self._parser.pretty()

    def copy(self) -> InteractiveParser:
        """An independent fork of this parse (not with an embedded
        transformer)."""
        return InteractiveParser(self._parser.copy(), self._tolm)

    __copy__ = copy

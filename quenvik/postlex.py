"""Post-lexers: token-stream processors between the lexer and the parser.

``Tolm(grammar, postlex=obj)`` accepts two kinds of object:

* an object whose ``core_indent_config()`` returns a mapping with the keys
  ``nl_type``, ``open_paren_types``, ``close_paren_types``, ``indent_type``,
  ``dedent_type`` and ``tab_len`` (and, read only when present, Python's
  ``end_last_line`` and ``unterminated_long_string_type``, see
  :class:`PythonIndenter`): the engine then runs its own indenter with that
  configuration, and no Python code runs per token;
* otherwise an object with ``process(stream)`` and ``always_accept``:
  ``process`` receives an iterator over the lexed tokens (instances of
  :class:`quenvik.lexer.Token`) and returns an iterable of the tokens the
  parser sees; ``always_accept`` names the terminals that every parser state
  must be ready to lex, because ``process`` consumes them.

:class:`PostLex` is the base of the second kind, :class:`Indenter` of the
first, and :class:`PythonIndenter` is the indenter for the built-in
``python`` grammar.
"""

from __future__ import annotations

# For type checkers only (see quenvik/__init__.py).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable, Iterator, Sequence
    from typing import Any

__all__ = ["PostLex", "Indenter", "PythonIndenter"]


class PostLex:
    """A post-lexer written in Python.  Subclasses override :meth:`process`
    and, when ``process`` consumes terminals that the grammar's rules never
    mention, list them in ``always_accept``."""

    always_accept: Sequence[str] = ()

    def process(self, stream: Iterator[Any]) -> Iterable[Any]:
        """The tokens the parser sees, given the lexed ``stream``.  The base
        class passes every token on unchanged."""
        return stream


class Indenter(PostLex):
    """Indentation-aware lexing, run natively by the engine: each token of
    ``nl_type`` (a line break and the blanks after it, outside brackets)
    becomes that token followed by ``indent_type`` or ``dedent_type`` tokens
    as the indentation grows or shrinks.  Line breaks inside the brackets
    ``open_paren_types`` / ``close_paren_types`` are dropped.  The indentation
    of a line counts 1 for each space and ``tab_len`` for each tab.  A line
    dedented to a level that no open block has raises
    :class:`quenvik.PostLexError` with the ``line`` and ``column`` where that
    line's first token begins.

    This class is a base: a subclass sets ``nl_type``, ``indent_type`` and
    ``dedent_type`` to terminal names of its grammar (the two last are
    usually ``%declare``d), and the other three where their defaults do not
    fit.  An indenter without them is refused with TypeError when a parser
    is built with it.
    """

    nl_type: str
    open_paren_types: Sequence[str] = ()
    close_paren_types: Sequence[str] = ()
    indent_type: str
    dedent_type: str
    tab_len: int = 8

    def _check_names(self) -> None:
        # The three names have no default: an Indenter used as it is (not
        # subclassed) would otherwise fail on the first missing attribute,
        # which says nothing of what to do.
        missing = [name for name in ("nl_type", "indent_type", "dedent_type") if not hasattr(self, name)]
        if missing:
            raise TypeError(
                f"{type(self).__name__} does not set {', '.join(missing)}: Indenter is a base class; a subclass "
                "sets nl_type (the line-break terminal), indent_type and dedent_type (the terminals it makes), "
                "and open_paren_types, close_paren_types and tab_len where their defaults do not fit"
            )

    @property
    def always_accept(self) -> Sequence[str]:  # type: ignore[override]
        self._check_names()
        return (self.nl_type,)

    def core_indent_config(self) -> dict[str, Any] | None:
        """The engine indenter's configuration."""
        self._check_names()
        return {
            "nl_type": self.nl_type,
            "open_paren_types": list(self.open_paren_types),
            "close_paren_types": list(self.close_paren_types),
            "indent_type": self.indent_type,
            "dedent_type": self.dedent_type,
            "tab_len": self.tab_len,
        }


class PythonIndenter(Indenter):
    """The indenter of the built-in ``python`` grammar: line breaks
    ``_NEWLINE``, the brackets ``(``, ``[`` and ``{`` (``LPAR``, ``LSQB``,
    ``LBRACE`` and their closing partners), indentation tokens ``_INDENT`` and
    ``_DEDENT``, tabs of 8 columns.

    It also reads the text as Python's tokenizer does where a plain
    :class:`Indenter` does not:

    * a last line without a line end is ended where the text ends: the text
      gives the tree of the same text with ``"\n"`` appended, every token
      where it is (the line break it lacks is an empty ``_NEWLINE`` at the end
      of the text);
    * a triple-quoted string that never closes is refused at its opening
      quotes (:class:`quenvik.UnexpectedCharacters`, "Unterminated
      triple-quoted string at line L column C").  This needs the grammar's
      ``UNTERMINATED_LONG_STRING`` under that name: a grammar that imports the
      built-in one names it in its ``%import`` as ``examples/python.tolm``
      does (else the parser reports the string where it fails to close).
      As no text can supply that terminal where a parser state takes it, the
      terminals that a parse error expected never include it.

    :meth:`core_indent_config` gives these two rules as the keys
    ``end_last_line`` and ``unterminated_long_string_type``.
    """

    nl_type = "_NEWLINE"
    open_paren_types = ("LPAR", "LSQB", "LBRACE")
    close_paren_types = ("RPAR", "RSQB", "RBRACE")
    indent_type = "_INDENT"
    dedent_type = "_DEDENT"
    tab_len = 8

    def core_indent_config(self) -> dict[str, Any] | None:
        """The engine indenter's configuration, with Python's two rules."""
        config = super().core_indent_config()
        if config is not None:
            config["end_last_line"] = True
            config["unterminated_long_string_type"] = "UNTERMINATED_LONG_STRING"
        return config

"""quenvik.Tolm: the parser users build, over the engine's native class.

The native class, ``quenvik._native.Tolm``, does every piece of work and
keeps every message; this class turns its results into the package's own
types: trees (:class:`quenvik.tree.Tree`, or the ``tree_class``), tokens of
the package's classes, and the interactive wrapper.
"""

from __future__ import annotations

from . import _native
from ._build import builds_lazily, root_value, whole_tree
from .exceptions import ConfigurationError, build_error
from .interactive import InteractiveParser
from .lexer import _default_token_factory
from .tree import Tree

# For type checkers only (see quenvik/__init__.py).
TYPE_CHECKING = False
if TYPE_CHECKING:
    import os
    from collections.abc import Callable
    from typing import Any

    from .exceptions import UnexpectedInput

__all__ = ["Tolm"]

# The keyword options every constructor accepts (the names an unknown
# option's error lists).
OPTIONS = (
    "parser",
    "lexer",
    "ambiguity",
    "priority",
    "propagate_positions",
    "maybe_placeholders",
    "keep_all_tokens",
    "start",
    "g_regex_flags",
    "translate_python_regex",
    "ordered_sets",
    "use_bytes",
    "fast_tokens",
    "import_paths",
    "source_path",
    "postlex",
    "transformer",
    "tree_class",
    "batch_size",
    "collect_used_files",
    "lexer_callbacks",
    "edit_terminals",
    "debug",
    "strict",
    "cache",
    "cache_grammar",
    "regex",
    "_plugins",
)

_ACCEPTED = ", ".join(sorted(OPTIONS))


def _native_call(make: Callable[[], _native.Tolm], options: dict[str, Any]) -> _native.Tolm:
    """Calls a native constructor; an unknown option's error is raised again
    with the accepted names after the engine's own message."""
    try:
        return make()
    except ConfigurationError as error:
        message = str(error)
        if not message.startswith("Unknown options: ") or all(key in OPTIONS for key in options):
            raise
        raise build_error("configuration", {"message": f"{message}; the accepted options are {_ACCEPTED}"}) from None


class Tolm:
    """A parser for a grammar in the tolm language.

    ``Tolm(grammar, **options)`` compiles `grammar` (the grammar text);
    ``Tolm.from_json_str`` and ``Tolm.from_json_file`` load a grammar saved
    by :meth:`to_json`.  :meth:`parse` gives a :class:`~quenvik.tree.Tree`
    (or, with a ``transformer``, what the transformer made).  A parser may be
    used by several threads at once; it cannot be pickled (send
    :meth:`to_json` instead).

    Options (all keyword arguments; None means the default unless said):

    parser
        ``"lalr"`` (default) or ``"earley"``; None is refused.  Earley
        parses any context-free grammar (ambiguous ones included) but takes
        no ``transformer`` and no ``on_error``, and cannot be saved.
    lexer
        ``"auto"`` (default: ``"contextual"`` for LALR; for Earley
        ``"dynamic"``, or ``"basic"`` with a ``postlex``), ``"basic"`` (one
        scanner over every terminal; ``"standard"`` is the same),
        ``"contextual"`` (LALR: each parser state scans only the terminals
        it accepts), ``"dynamic"`` and ``"dynamic_complete"`` (Earley: the
        terminals are matched while parsing, without a separate lexer), or a
        custom lexer class: it is called with the grammar's
        :class:`~quenvik._native.LexerConf` and its object's
        ``lex(lexer_state, parser_state)`` yields the tokens.
    ambiguity
        Earley: ``"resolve"`` (default; ``"auto"`` is the same) keeps the
        derivation that priorities and rule order prefer; ``"explicit"``
        keeps every derivation under ``_ambig`` nodes (refused for LALR).
    priority
        ``"auto"`` (default) and ``"normal"`` use the rule and terminal
        priorities as written, ``"invert"`` negates them, None ignores them.
    propagate_positions
        bool, default False: every node's :class:`~quenvik.tree.Meta` gets
        the positions of the text it covers (a transformer's trees too).
    maybe_placeholders
        bool, default True: an absent ``[item]`` leaves None children in
        its place; False leaves nothing.
    keep_all_tokens
        bool, default False: keep the tokens that the tree drops (anonymous
        literals such as punctuation, and ``_``-named terminals).
    start
        The start rule: a name or a sequence of names, default ``"start"``.
        With several, ``parse(text, start=name)`` chooses one.
    g_regex_flags
        int from 0 to 4294967295, default none: Python ``re`` flags applied
        to every terminal pattern (``re.IGNORECASE`` and so on).
    translate_python_regex
        bool, default False: accept the Python-only regular-expression
        constructs that the engine can rewrite into its own dialect (a
        ``$`` that also matches before a final newline, for instance) and
        rewrite them, instead of refusing the terminal.
    ordered_sets
        bool, default True: kept and saved with the grammar; parses are
        deterministic either way.
    use_bytes
        bool, default False; True is refused (texts are str).
    fast_tokens
        bool, default True: tokens are :class:`~quenvik._native.FastToken`
        objects (str-like, not str subclasses); False gives
        :class:`~quenvik.lexer.Token`, a ``str`` subclass.
    import_paths
        An iterable (not a str) of directories (str or path-like) and loader
        callables (such as :class:`~quenvik.loaders.FromPackageLoader`),
        searched in order by ``%import``.  A plain import
        (``%import common.NUMBER``, the file ``common.tolm``; ``sub.g`` is
        ``sub/g.tolm``) is looked up there, then among the built-in
        grammars, never in the importing file's directory.  A relative
        import (``%import .common.NUMBER``) is looked up there (a loader
        callable is given the importing file's directory), then in the
        importing file's directory, never among the built-in grammars; in
        grammar text without a ``source_path`` it is looked up as a plain
        import is.  A file that an import loaded resolves its own imports
        alike, from its own path.  Default: none.
    source_path
        str or path-like, default none: the grammar's own path, whose
        directory is where its relative imports (``%import .name``) are
        looked up; kept as :attr:`source_path`.  The grammar text is not
        read from it.
    postlex
        A post-lexer, default none: an :class:`~quenvik.postlex.Indenter`
        (run natively) or any object with ``process(stream)`` and
        ``always_accept`` (:class:`~quenvik.postlex.PostLex`).
    transformer
        A :class:`~quenvik.transformer.Transformer` run while parsing
        (LALR): :meth:`parse` then gives its value.  Default: none.  What
        is no transformer (a class, or an object without the transformer's
        ``_quenvik_resolve``) raises TypeError.
    tree_class
        The class of the trees :meth:`parse` gives, default
        :class:`~quenvik.tree.Tree`.  A subclass of ``Tree`` that keeps
        Tree's ``__init__`` and Tree's own ``_children`` and ``_meta`` is
        built lazily like ``Tree``; any other callable (a subclass with a
        slot or a property of its own under one of those names included) is
        called as ``tree_class(data, children, meta)``, node by node, for
        the whole tree.
    batch_size
        int of at least 1, default 128: how many queued callbacks an
        embedded transformer runs at a time.
    collect_used_files
        bool, default False: record the files ``%import`` read, for
        :meth:`used_files`.
    lexer_callbacks
        dict of terminal name to callable, default none: each token of the
        terminal is passed through the callable, whose result (a token) the
        parser sees.
    edit_terminals
        Only a false value (or None) is accepted; anything else is refused.
    debug, strict, cache, cache_grammar, regex, _plugins
        Accepted and ignored.

    Any other name is refused with a :class:`~quenvik.ConfigurationError`
    that lists the accepted names.
    """

    __slots__ = ("_tolm", "_tree_class", "_lazy", "_fast_tokens")

    _tolm: _native.Tolm
    _tree_class: Any
    _lazy: bool
    _fast_tokens: bool

    def __init__(self, grammar: str, **options: Any) -> None:
        self._adopt(_native_call(lambda: _native.Tolm(grammar, **options), options), options)

    @classmethod
    def from_json_str(cls, json: str, **options: Any) -> Tolm:
        """A parser from a grammar saved by :meth:`to_json`, its tables used
        as they were compiled.  The options are those of the constructor, and
        meet the ones the document saved thus:

        * ``start``: the document's start rules; a given ``start`` is
          ignored.
        * ``keep_all_tokens``, ``ordered_sets`` and ``priority``: the saved
          value wins over a given one.
        * ``maybe_placeholders``: the saved value where none is given.
        * ``lexer``: the saved lexer is adopted only for ``"auto"`` (the
          default), and only when ``parser`` is the saved parser; any other
          given lexer wins.  A grammar saved with a custom lexer needs its
          class given again (``"auto"`` is refused).
        * ``g_regex_flags``: a given value replaces the saved one.
        * ``translate_python_regex``: on when saved or given.
        * ``parser``, ``ambiguity``, ``propagate_positions`` and the rest:
          as given (default when not given), whatever was saved.
        * ``postlex``, ``transformer``, ``lexer_callbacks`` and
          ``tree_class`` are not saved: give them again.  ``import_paths``
          and ``collect_used_files`` have no effect, as nothing is
          imported."""
        return cls._made(_native_call(lambda: _native.Tolm.from_json_str(json, **options), options), options)

    @classmethod
    def from_json_file(cls, path: str | os.PathLike[str], **options: Any) -> Tolm:
        """:meth:`from_json_str` over the text of the file at `path` (read as
        UTF-8; a path that is not a regular file, a file that cannot be
        read, or one that is not UTF-8, raises OSError; a path with a NUL
        raises ValueError, as ``open()`` does)."""
        return cls._made(_native_call(lambda: _native.Tolm.from_json_file(path, **options), options), options)

    @classmethod
    def _made(cls, native: _native.Tolm, options: dict[str, Any]) -> Tolm:
        tolm = cls.__new__(cls)
        tolm._adopt(native, options)
        return tolm

    def _adopt(self, native: _native.Tolm, options: dict[str, Any]) -> None:
        self._tolm = native
        tree_class = native.tree_class
        if tree_class is None:
            tree_class = Tree
        self._tree_class = tree_class
        # Lazy trees are made without calling __init__, so only classes that
        # keep Tree's construction are made lazily.
        self._lazy = builds_lazily(tree_class)
        fast_tokens = options.get("fast_tokens")
        self._fast_tokens = True if fast_tokens is None else bool(fast_tokens)

    def _value(self, result: _native.ParseTree) -> Any:
        """What a parse result gives to Python: a tree, a token, or what an
        embedded transformer made."""
        if self._lazy:
            return root_value(result, self._tree_class)
        return whole_tree(result, self._tree_class)

    def _token(self, token: Any) -> Any:
        return _default_token_factory(token) if type(token) is tuple else token

    # Parsing.

    def parse(
        self, text: str, start: str | None = None, on_error: Callable[[UnexpectedInput], bool] | None = None
    ) -> Any:
        """Parses `text` and gives its tree, built lazily (see
        :mod:`quenvik.tree`), or the value of the embedded transformer.

        `start` chooses the start rule when the grammar has several.
        `on_error` (LALR) is called with each syntax error (an
        :class:`~quenvik.exceptions.UnexpectedInput`: an unexpected token,
        unexpected characters or an unexpected end); a true answer resumes
        the parse past it, a false one raises it.  Errors are raised
        as the classes of :mod:`quenvik.exceptions`; an exception raised by a
        callback (transformer, lexer callback, post-lexer, ``on_error``) is
        raised as itself."""
        return self._value(self._tolm.parse(text, start, on_error))

    def parse_eager(
        self, text: str, start: str | None = None, on_error: Callable[[UnexpectedInput], bool] | None = None
    ) -> Any:
        """:meth:`parse`, with the whole tree built at once: it holds nothing
        of the engine's result."""
        return whole_tree(self._tolm.parse(text, start, on_error), self._tree_class)

    def parse_interactive(self, text: str | None = None, start: str | None = None) -> InteractiveParser:
        """An LALR parse of `text` (none: an empty text, for tokens fed by
        hand) that the caller drives token by token."""
        return InteractiveParser(self._tolm.parse_interactive(text, start), self)

    def lex(self, text: str, dont_ignore: bool = False) -> list[Any]:
        """The tokens of `text` as the grammar's basic lexer (and post-lexer)
        gives them, without parsing; with `dont_ignore`, the ``%ignore``d
        ones too."""
        tokens = self._tolm.lex(text, dont_ignore)
        if not self._fast_tokens:
            tokens = [self._token(token) for token in tokens]
        return tokens

    # Saving and introspection.

    def to_json(self) -> str:
        """The compiled grammar as JSON text (LALR only), for
        :meth:`from_json_str` / :meth:`from_json_file`."""
        return self._tolm.to_json()

    def rule_names(self) -> list[str]:
        """The names of the tree nodes, by the engine's display id."""
        return self._tolm.rule_names()

    def token_names(self) -> list[str]:
        """The terminal names, by the engine's terminal id."""
        return self._tolm.token_names()

    def get_terminal(self, name: str) -> _native.TerminalDef:
        """The compiled definition of terminal `name` (KeyError when there is
        none)."""
        return self._tolm.get_terminal(name)

    def used_files(self) -> list[tuple[str, bool, str]] | None:
        """The grammar files ``%import`` read, as (path, built-in, text), in
        load order; None without ``collect_used_files``.  The record is given
        once: later calls give None."""
        return self._tolm.used_files()

    def build_lexers_eagerly(self) -> None:
        """Builds every per-state lexer of the contextual lexer now instead
        of at first use."""
        self._tolm.build_lexers_eagerly()

    @property
    def parser(self) -> str:
        """``"lalr"`` or ``"earley"``."""
        return self._tolm.parser

    @property
    def starts(self) -> list[str]:
        """The start rules the grammar declares."""
        return self._tolm.starts

    @property
    def resolved_lexer(self) -> str:
        """The lexer in use: ``"basic"``, ``"contextual"``, ``"dynamic"``,
        ``"dynamic_complete"`` or ``"custom"``."""
        return self._tolm.resolved_lexer

    @property
    def translate_python_regex(self) -> bool:
        """Whether Python-only regular-expression constructs are rewritten."""
        return self._tolm.translate_python_regex

    @property
    def source_path(self) -> str | None:
        """The ``source_path`` option."""
        return self._tolm.source_path

    @property
    def tree_class(self) -> Any:
        """The ``tree_class`` option (None when not given)."""
        return self._tolm.tree_class

    def __repr__(self) -> str:
        return repr(self._tolm)

"""Transformers: Python callbacks run while a parse is in progress.

Give a :class:`Transformer` to ``Tolm(grammar, transformer=...)`` and a parse
returns what the transformer built instead of a tree of nodes.  A method named
after a rule is called for each node of that rule (or of that alias) once its
children are transformed; a method named after a terminal is called for each
token of that terminal.  A rule without a method goes to :meth:`__default__`,
which makes a :class:`quenvik.tree.Tree`.

By default a rule method gets the list of children::

    class Calc(Transformer):
        def number(self, children):
            return float(children[0])

        @inline_children
        def add(self, left, right):
            return left + right

        @with_meta
        def call(self, meta, children):
            return Call(children, line=meta.line)

The engine calls the transformer in batches, with the interpreter lock taken
once per batch (``batch_size`` entries, 128 by default), so a callback runs
some time after its node was parsed, and an exception it raises is raised by
``parse`` as itself.  A callback must not parse with the same ``Tolm``
instance.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any, TypeVar

from . import _native
from .lexer import Token
from .tree import Meta, Tree, to_tree

__all__ = ["Transformer", "inline_children", "with_meta"]

F = TypeVar("F", bound=Callable[..., Any])

# What a decorated method asks for, kept on the function.
_CALL_ATTRIBUTE = "_quenvik_call"


def inline_children(method: F) -> F:
    """Calls the rule method with each child as its own positional argument
    (``def add(self, left, right)``) instead of with the list of children."""
    flags = set(getattr(method, _CALL_ATTRIBUTE, ()))
    flags.add("inline")
    setattr(method, _CALL_ATTRIBUTE, frozenset(flags))
    return method


def with_meta(method: F) -> F:
    """Calls the rule method with the node's :class:`~quenvik.tree.Meta`
    first: ``def rule(self, meta, children)`` (or ``(self, meta, *children)``
    together with :func:`inline_children`).  The meta spans the node's
    children: it starts where the first child with a position starts and ends
    where the last one ends, and it is empty when no child has a position
    (``propagate_positions`` is not needed for it)."""
    flags = set(getattr(method, _CALL_ATTRIBUTE, ()))
    flags.add("meta")
    setattr(method, _CALL_ATTRIBUTE, frozenset(flags))
    return method


_START = ("line", "column", "start_pos")
_END = ("end_line", "end_column", "end_pos")


def _child_point(child: Any, names: tuple[str, str, str]) -> tuple[Any, Any, Any] | None:
    """The start (or end) point of a transformed child, or None."""
    if isinstance(child, Tree):
        meta = child.meta
        if meta.empty:
            return None
        source: Any = meta
    elif isinstance(child, (Token, _native.FastToken)):
        source = child
    else:
        source = getattr(child, "__tolm_meta__", None)
        if source is None:
            return None
    point = []
    for name in names:
        value = getattr(source, "container_" + name, None)
        if value is None:
            value = getattr(source, name, None)
        point.append(value)
    return None if point[0] is None else (point[0], point[1], point[2])


def _meta_of(children: Sequence[Any]) -> Meta:
    """The meta spanning `children` (see :func:`with_meta`)."""
    meta = Meta()
    start = next((p for p in (_child_point(c, _START) for c in children) if p), None)
    end = next((p for p in (_child_point(c, _END) for c in reversed(children)) if p), None)
    if start is not None and end is not None:
        meta.line, meta.column, meta.start_pos = start
        meta.end_line, meta.end_column, meta.end_pos = end
        meta.empty = False
    return meta


def _call_with_meta(method: Callable[..., Any], data: str, children: list[Any], _meta: None) -> Any:
    return method(_meta_of(children), children)


def _call_with_meta_inline(method: Callable[..., Any], data: str, children: list[Any], _meta: None) -> Any:
    return method(_meta_of(children), *children)


class _Inlined:
    """The value of an inlined ('_'-prefixed) rule: the engine splices its
    children into the parent's."""

    __slots__ = ("children",)

    def __init__(self, children: list[Any]) -> None:
        self.children = children


class Transformer:
    """The base class of embedded transformers (see the module's text).

    Subclasses name their methods after rules, aliases and terminals; rules
    whose names begin with '_' are inlined into their parents and take no
    method.  Set
    ``__visit_tokens__`` to False to keep every token as it is (no terminal
    method is called then, and tokens stay native, which is faster).
    """

    __visit_tokens__: bool = True

    def __default__(self, data: str, children: list[Any], meta: Meta | None) -> Any:
        """The result of a rule without a method of its own: a
        :class:`~quenvik.tree.Tree` of the rule's name and children."""
        return Tree(data, children, meta)

    def __default_token__(self, token: Any) -> Any:
        """The result of a token whose terminal has no method of its own.
        Only called when a subclass overrides it."""
        return token

    def _method(self, name: str) -> Callable[..., Any] | None:
        """The subclass's callable attribute `name`, or None (names of this
        base class never count)."""
        if not name or name.startswith("__") or hasattr(Transformer, name):
            return None
        method = getattr(self, name, None)
        return method if callable(method) else None

    def _quenvik_resolve(
        self, display_names: list[str], terminal_names: list[str]
    ) -> tuple[list, list, tuple[list[bool], Callable[[Any], Any]]]:
        """The engine's question: the callable and calling convention of each
        rule (by display name), the callback of each terminal, and which rules
        Python handles: every rule but the inlined ones, which the engine
        splices natively (a long list then costs one splice, not one Python
        call and one copy per item)."""
        rules: list = []
        for name in display_names:
            if name.startswith("_"):
                # Inlined into its parent: no callback can stand for it.
                rules.append(("list", _Inlined, None))
                continue
            method = self._method(name)
            if method is None:
                rules.append(("default", self.__default__, None))
                continue
            flags = getattr(method, _CALL_ATTRIBUTE, frozenset())
            if "meta" in flags:
                wrapper = _call_with_meta_inline if "inline" in flags else _call_with_meta
                rules.append(("wrapper", method, wrapper))
            elif "inline" in flags:
                rules.append(("spread", method, None))
            else:
                rules.append(("list", method, None))
        tokens: list = [None] * len(terminal_names)
        if self.__visit_tokens__:
            default_token = None
            if type(self).__default_token__ is not Transformer.__default_token__:
                default_token = self.__default_token__
            for index, name in enumerate(terminal_names):
                tokens[index] = self._method(name) or default_token
        native_mask = [not name.startswith("_") for name in display_names]
        return rules, tokens, (native_mask, to_tree)

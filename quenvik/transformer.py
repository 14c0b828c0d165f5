"""Transformers: a Python method per rule and per terminal, turning a parse
tree into Python values.

A method named after a rule is called for each node of that rule (or of that
alias) once its children are transformed; a method named after a terminal is
called for each token of that terminal.  A rule without a method goes to
:meth:`__default__`, which makes a :class:`quenvik.tree.Tree`.  A transformer
runs in one of two ways, with the same methods and the same results:

* during the parse: ``Tolm(grammar, transformer=T())``, and ``parse`` gives
  what the transformer made (LALR only);
* after it: ``T().transform(tree)`` on any tree (an Earley parse, a tree
  built by hand).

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

During a parse the engine calls the transformer in batches, with the
interpreter lock taken once per batch (``batch_size`` entries, 128 by
default), so a callback runs some time after its node was parsed, and an
exception it raises is raised by ``parse`` as itself.  A callback must not
parse with the same ``Tolm`` instance.  A terminal's method (and
``__default_token__``) is called during a parse for every token of the
terminal, those that the tree leaves out included (anonymous punctuation,
``_``-named terminals), whose values are then dropped; after the parse it is
called for the tree's own tokens only.
"""

from __future__ import annotations

from . import _native
from ._build import lazy_tree, meta_of, meta_value
from ._stopping import unless_stopped
from .lexer import Token, _default_token_factory
from .tree import Meta, Tree, _cycle_error, _filled, to_tree

# For type checkers only (see quenvik/__init__.py).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterator, Sequence
    from typing import Any, TypeVar

    F = TypeVar("F", bound=Callable[..., Any])

__all__ = ["Transformer", "inline_children", "with_meta"]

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


def _stamp(value: Tree, span: Meta | None) -> None:
    """Gives a rule method's tree the positions of its node (`span`), as the
    engine stamps them during a parse: the tree's own start (and end) only
    when it has none, the container span always (the node's container,
    which the rules that hand the node up widen)."""
    if span is None or span.empty:
        return
    target = value.meta
    for own, container in (
        (_START, ("container_line", "container_column", "container_start_pos")),
        (_END, ("container_end_line", "container_end_column", "container_end_pos")),
    ):
        if not hasattr(target, own[0]):
            for name in own:
                setattr(target, name, getattr(span, name, None))
            target.empty = False
        for name, fallback in zip(container, own, strict=True):
            point = getattr(span, name, None)
            setattr(target, name, getattr(span, fallback, None) if point is None else point)


def _finish(value: Any, result: _native.ParseTree | None, node: Tree | int) -> Any:
    """`value`, what a rule gave for `node` (a tree, or the meta id of a
    node read from `result`), with the node's positions when it is a Tree.
    (issubclass of the type: isinstance also looks for a __class__
    attribute on values of other types.)"""
    if issubclass(type(value), Tree):
        _stamp(value, meta_value(node) if isinstance(node, Tree) else meta_of(result, node))  # type: ignore[arg-type]
    return value


class _Inlined:
    """The value of an inlined ('_'-prefixed) rule: the engine splices its
    children into the parent's."""

    __slots__ = ("children",)

    def __init__(self, children: list[Any]) -> None:
        self.children = children


class Transformer:
    """The base class of transformers (see the module's text).

    Subclasses name their methods after rules, aliases and terminals; rules
    whose names begin with '_' are inlined into their parents and take no
    method.  Set ``__visit_tokens__`` to False to keep every token as it is
    (no terminal method is called then, and during a parse tokens stay
    native, which is faster).
    """

    __visit_tokens__: bool = True

    def __default__(self, data: str, children: list[Any], meta: Meta | None) -> Any:
        """The result of a rule without a method of its own: a
        :class:`~quenvik.tree.Tree` of the rule's name and children.  `meta`
        is None on both roads; the node's positions, when the tree has them
        (``propagate_positions``), are set on the tree this gives, as on
        every tree a rule's method gives."""
        return Tree(data, children, meta)

    def __default_token__(self, token: Any) -> Any:
        """The result of a token whose terminal has no method of its own.
        Only called when a subclass overrides it."""
        return token

    def transform(self, tree: Any) -> Any:
        """The value of `tree`, made bottom-up by the methods as a parse with
        this transformer embedded would make it: when the tree's nodes carry
        positions, a :class:`~quenvik.tree.Tree` that a rule's method gives
        gets its node's positions (its own start and end are kept when it
        has them).  Any depth is fine; a tree that contains itself has no
        value (RecursionError, naming the trees of the cycle).

        Each node's own list of children is read, the root's as every other
        (see :mod:`quenvik.tree`): a subclass's override of ``children``
        plays no part, as in a parse with the transformer embedded.

        Subtrees of a parse's tree in which no rule and no token has a method
        of its own are not walked: the result holds a copy of each, read from
        the engine when it is looked at."""
        value: list[Any] = [None]
        unless_stopped(_Transform(self).run(tree, value))
        return value[0]

    def _method(self, name: str) -> Callable[..., Any] | None:
        """The subclass's callable attribute `name`, or None (names of this
        base class never count)."""
        if not name or name.startswith("__") or hasattr(Transformer, name):
            return None
        method = getattr(self, name, None)
        return method if callable(method) else None

    def _rule_entry(self, name: str) -> tuple[str, Callable[..., Any], Callable[..., Any] | None]:
        """How rule `name` is called: the engine's calling convention, the
        callable and the wrapper."""
        method = self._method(name)
        if method is None:
            return ("default", self.__default__, None)
        flags: frozenset[str] = getattr(method, _CALL_ATTRIBUTE, frozenset())
        if "meta" in flags:
            return ("wrapper", method, _call_with_meta_inline if "inline" in flags else _call_with_meta)
        if "inline" in flags:
            return ("spread", method, None)
        return ("list", method, None)

    def _token_callback(self, name: str) -> Callable[[Any], Any] | None:
        """What a token of terminal `name` is passed through, or None."""
        if not self.__visit_tokens__:
            return None
        method = self._method(name)
        if method is None and type(self).__default_token__ is not Transformer.__default_token__:
            method = self.__default_token__
        return method

    def _quenvik_resolve(
        self, display_names: list[str], terminal_names: list[str]
    ) -> tuple[
        list[tuple[str, Callable[..., Any], Callable[..., Any] | None]],
        list[Callable[[Any], Any] | None],
        tuple[list[bool], Callable[[Any], Any]],
    ]:
        """The engine's question: the callable and calling convention of each
        rule (by display name), the callback of each terminal, and which rules
        Python handles: every rule but the inlined ones, which the engine
        splices natively (a long list then costs one splice, not one Python
        call and one copy per item)."""
        rules: list[tuple[str, Callable[..., Any], Callable[..., Any] | None]] = []
        for name in display_names:
            if name.startswith("_"):
                # Inlined into its parent: no callback can stand for it.
                rules.append(("list", _Inlined, None))
            else:
                rules.append(self._rule_entry(name))
        tokens = [self._token_callback(name) for name in terminal_names]
        native_mask = [not name.startswith("_") for name in display_names]
        return rules, tokens, (native_mask, to_tree)


_TREE_TAG = _native._TREE_TAG
_FastToken = _native.FastToken
_SPECIAL_NAMES = ("_ambig", "_iambig", "_inter")
_MISSING = object()


def _hot(bits: bytes, position: int) -> bool:
    """Whether the node at `position` has a rule or token with a method in
    its subtree, by ``containment``'s bits."""
    return bool((bits[position >> 3] >> (position & 7)) & 1)


class _Transform:
    """One run of Transformer.transform.

    A tree that was built in Python, or read, is walked with a stack of
    frames, one per node whose children are being transformed: [children
    iterator, results, the node].  An untouched lazy tree is read straight
    from its parse result instead (:func:`_arena_value`), and no Tree is
    made for its nodes.
    """

    __slots__ = ("transformer", "calls", "tokens", "every_rule", "visit_tokens")

    def __init__(self, transformer: Transformer) -> None:
        self.transformer = transformer
        self.calls: dict[str, tuple[bool, Callable[..., Any]]] = {}
        self.tokens: dict[str, Any] = {}
        self.every_rule = type(transformer).__default__ is not Transformer.__default__
        self.visit_tokens = bool(transformer.__visit_tokens__)

    def call_of(self, data: str) -> tuple[bool, Callable[..., Any]]:
        """How a node of rule `data` is called, made once per name (both
        roads call rules through it): (spread, call), the value being
        ``call(*children)`` when `spread`, else ``call(children)``, with the
        node's transformed children."""
        entry = self.calls.get(data)
        if entry is None:
            kind, method, wrapper = self.transformer._rule_entry(data)
            if kind == "list" or kind == "spread":
                entry = (kind == "spread", method)
            elif kind == "wrapper":
                entry = (False, lambda children: wrapper(method, data, children, None))  # type: ignore[misc]
            else:
                entry = (False, lambda children: method(data, children, None))
            self.calls[data] = entry
        return entry

    def token(self, token: Any) -> Any:
        name = token.type
        callback = self.tokens.get(name, _MISSING)
        if callback is _MISSING:
            callback = self.tokens[name] = self.transformer._token_callback(name)
        return token if callback is None else callback(token)

    def context(self, result: _native.ParseTree) -> tuple[Any, ...] | None:
        """What the arena road needs to read `result` (see _arena_value), or
        None when the result holds Python objects that the arena cannot
        vouch for (a custom lexer's tokens, a transformer's values).

        A node of a rule without a method whose bit (from ``containment``)
        is clear has no rule or token with a method below it: its value is a
        lazy tree of it, read when it is looked at."""
        if not result.fast_path_eligible():
            return None
        transformer = self.transformer
        all_tokens = False
        tokens: list[str] = []
        if self.visit_tokens:
            if type(transformer).__default_token__ is not Transformer.__default_token__:
                all_tokens = True
            else:
                tokens = [name for name in result.token_names() if transformer._method(name) is not None]
        # The names of the rules without a method (none when __default__ is
        # the subclass's own: every node is then transformed).
        unhooked: set[str] = set()
        bits = None
        if not self.every_rule:
            names = [*result.display_names(), *_SPECIAL_NAMES]
            unhooked = {name for name in names if transformer._rule_entry(name)[0] == "default"}
            if unhooked:
                bits = result.containment([name for name in names if name not in unhooked], tokens, all_tokens)[0]
        visit = self.visit_tokens and (all_tokens or bool(tokens))
        return (result, result.children_of, self.calls, self.call_of, self.token, visit, unhooked, bits)

    def run(self, tree: Any, value_of: list[Any]) -> BaseException | None:
        """Sets ``value_of[0]`` to the value of `tree`, or gives what stopped
        the walk (see quenvik._stopping)."""
        token_types = (Token, _native.FastToken)
        visit_tokens = self.visit_tokens
        # The arena road's context by result (id), with the result.
        contexts: dict[int, tuple[_native.ParseTree, tuple[Any, ...] | None]] = {}
        try:
            if not isinstance(tree, Tree):
                value_of[0] = self.token(tree) if visit_tokens and isinstance(tree, token_types) else tree
                return None
            value = _from_arena(self, tree, contexts)
            if value is not _MISSING:
                value_of[0] = value
                return None
            # (Its frames: [children iterator, the children's values, node];
            # `inside`: their nodes by id, innermost last.)
            stack: list[list[Any]] = [[iter(_filled(tree)), [], tree]]
            inside = {id(tree): tree}
            calls, call_of = self.calls, self.call_of
            while True:
                frame = stack[-1]
                pending, out = frame[0], frame[1]
                for child in pending:
                    if isinstance(child, Tree):
                        children = child._children
                        # (Only an untouched lazy tree may be read from its
                        # result.)
                        if children is None:
                            value = _from_arena(self, child, contexts)
                            if value is not _MISSING:
                                out.append(value)
                                continue
                            children = _filled(child)
                        # A tree whose one child is a value holds no tree:
                        # its value is made at once, without a frame.
                        if len(children) == 1 and not isinstance(only := children[0], Tree):
                            if visit_tokens and isinstance(only, token_types):
                                only = self.token(only)
                            spread, call = calls.get(child.data) or call_of(child.data)
                            out.append(_finish(call(only) if spread else call([only]), None, child))
                            continue
                        if id(child) in inside:
                            return _cycle_error("transformed", list(inside.values()), child)
                        inside[id(child)] = child
                        stack.append([iter(children), [], child])
                        break
                    out.append(self.token(child) if visit_tokens and isinstance(child, token_types) else child)
                else:
                    stack.pop()
                    inside.popitem()
                    node = frame[2]
                    spread, call = calls.get(node.data) or call_of(node.data)
                    value = _finish(call(*out) if spread else call(out), None, node)
                    if not stack:
                        value_of[0] = value
                        return None
                    stack[-1][1].append(value)
        except BaseException as error:
            contexts = stack = inside = calls = frame = pending = out = child = children = only = value = node = None  # type: ignore[assignment]
            return error


def _from_arena(
    run: _Transform, tree: Tree, contexts: dict[int, tuple[_native.ParseTree, tuple[Any, ...] | None]]
) -> Any:
    """The value of `tree` read from its parse result when it is an
    untouched lazy tree of a result the arena can vouch for (nothing below
    it is an object yet, so the arena's names are the trees' names);
    _MISSING otherwise."""
    result = tree._source
    if result is None or tree._children is not None:
        return _MISSING
    known = contexts.get(id(result))
    if known is None:
        known = contexts[id(result)] = (result, run.context(result))
    context = known[1]
    if context is None:
        return _MISSING
    _, _, start, count, _ = result.node_at(tree._position)
    # The tree's own name and meta stand for its node's.
    value: list[Any] = [None]
    unless_stopped(_arena_value(context, tree.data, start, count, tree, value))
    return value[0]


def _arena_value(
    context: tuple[Any, ...], data: str, start: int, count: int, top: Tree, value_of: list[Any]
) -> BaseException | None:
    """Sets ``value_of[0]`` to the value of the lazy tree `top`, of rule
    `data`, whose children are the `count` arena slots from `start`, or
    gives what stopped the walk (see quenvik._stopping).  Read
    from the arena, each node's children before the node, with a stack of
    its own (any depth, and no Python call per node: a frame that cannot be
    had when memory runs short would not raise MemoryError)."""
    result, children_of, calls, call_of, token, visit, unhooked, bits = context
    # The nodes whose children are being read, innermost last: (descriptor,
    # children, their iterator, index of the child being read); a
    # descriptor is (_TREE_TAG, data, children start, children count, meta
    # id), with `top` for the meta id at the top.
    stack: list[tuple[tuple[Any, ...], list[Any], Iterator[Any], int]] = []
    push = stack.append
    pop = stack.pop
    try:
        descriptor: tuple[Any, ...] = (_TREE_TAG, data, start, count, top)
        children = children_of(start, count) if count else []
        pending = iter(children)
        # (A counter of its own: enumerate's pairs cost a tenth of the walk.)
        index = -1
        while True:
            for child in pending:
                index += 1
                if type(child) is tuple:
                    if child[0] is _TREE_TAG:
                        # Only a node without a method of its own can head a
                        # subtree without any (ask the bits only then).
                        if unhooked and child[1] in unhooked:
                            at = descriptor[2] + index
                            if not _hot(bits, at):
                                children[index] = lazy_tree(Tree, result, at, child[1])
                                continue
                        push((descriptor, children, pending, index))
                        descriptor = child
                        children = children_of(child[2], child[3]) if child[3] else []
                        pending = iter(children)
                        index = -1
                        break
                    child = children[index] = _default_token_factory(child)
                    if visit:
                        children[index] = token(child)
                elif visit and type(child) is _FastToken:
                    children[index] = token(child)
            else:
                # Every child is read: the node's value.
                spread, call = calls.get(descriptor[1]) or call_of(descriptor[1])
                value = call(*children) if spread else call(children)
                # (Most nodes have no positions: no call for them.)
                node = descriptor[4]
                if node != -1:
                    value = _finish(value, result, node)
                if not stack:
                    value_of[0] = value
                    return None
                descriptor, children, pending, index = pop()
                children[index] = value
    except BaseException as error:
        stack = push = pop = descriptor = children = pending = child = value = None  # type: ignore[assignment]
        return error

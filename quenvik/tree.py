"""Parse trees as Python objects.

A :class:`Tree` is a node: its ``data`` (the rule or alias name) and its
``children`` (trees, tokens, or None for an absent optional part).  With
``propagate_positions`` its :class:`Meta` holds the positions of the text the
node covers.

``quenvik.Tolm.parse`` gives its tree lazily: the result stays in the native
arena, and a node's ``children`` (and ``meta``) become Python objects the
first time they are read, so a parse that is never walked builds no Python
objects beyond its root.  The walks that hand out trees
(:meth:`Tree.iter_subtrees`, :meth:`Tree.find_data`, ...) run on the
engine's cursors over a part of the tree that no Python code has looked
inside, so only the nodes they hand out become objects, and a node that
nobody keeps or changed is forgotten again once the walk has moved past it.
The walks that read every node's children (:meth:`Tree.scan_values`, and any
walk over a part that was read or changed) make the Python objects of a
whole untouched part at once, and then walk them.

A node is one object however it is reached: a walk and a later read of its
parent's children give the same object, and changes made to it (a new name,
new children) are followed by every later walk.  Several threads may read one
tree at once: each piece of it is made once, so every thread is handed the
tree's own objects.  Nothing of a tree refers back to its parents, so a tree
that is dropped is freed at once, without waiting for the cyclic collector.

Every walk, the comparisons, ``repr``, ``pickle`` and ``copy.deepcopy`` keep
their own stack: a tree of any depth is fine.

:func:`to_tree` makes the ``Tree`` objects of a whole native result at once
(``quenvik._native.ParseTree``).
"""

from __future__ import annotations

import threading
from itertools import islice
from sys import getrefcount

from . import _collector, _native
from .lexer import Token, _default_token_factory

# For type checkers only (see quenvik/__init__.py).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterator
    from typing import Any

__all__ = ["Tree", "Meta", "to_tree"]

_TREE_TAG = _native._TREE_TAG
_TOKEN_TAG = _native._TOKEN_TAG
_ROOT = _native.CURSOR_ROOT
_FastToken = _native.FastToken

# The position attributes of a Meta, in the order of the engine's meta tuple.
_META_FIELDS = (
    "line",
    "column",
    "start_pos",
    "end_line",
    "end_column",
    "end_pos",
    "container_line",
    "container_column",
    "container_start_pos",
    "container_end_line",
    "container_end_column",
    "container_end_pos",
)


class Meta:
    """The positions of a tree node.

    ``empty`` is True until positions are set.  The position attributes
    (``line``, ``column``, ``start_pos``, ``end_line``, ``end_column``,
    ``end_pos`` and the ``container_`` variants, which span the node's
    container) exist only once they are set: reading one that was never set
    raises AttributeError.
    """

    empty: bool
    line: int
    column: int
    start_pos: int
    end_line: int
    end_column: int
    end_pos: int
    container_line: int
    container_column: int
    container_start_pos: int
    container_end_line: int
    container_end_column: int
    container_end_pos: int

    def __init__(self) -> None:
        self.empty = True

    def __repr__(self) -> str:
        fields = ", ".join(f"{name}={value!r}" for name, value in vars(self).items())
        return f"Meta({fields})"


class Tree:
    """A parse tree node: ``data`` and its ``children``.

    Trees made by a parse read their children from the engine on first use;
    to Python code they are ordinary trees, which may be changed freely.
    """

    # _children: the list of children, or None while a lazy tree has not
    #   read them;
    # _meta: a Meta, or None (for a lazy tree: not read yet);
    # _source: None, or what a lazy tree reads from: the _Source of its
    #   parse result, or, in the tree at the top of a result, the _Top that
    #   holds it (the root of a parse holds the bare ParseTree until it is
    #   first read: a parse that is never walked makes this one object), with
    # _position: the tree's position in that result's arena.
    # (Plain slots, no tuple: a walk makes one object per tree it hands out.)
    __slots__ = ("data", "_children", "_meta", "_source", "_position")

    data: str
    _children: list | None
    _meta: Meta | None
    _source: _Source | _Top | _native.ParseTree | None
    _position: int

    def __init__(self, data: str, children: list, meta: Meta | None = None) -> None:
        self.data = data
        self._children = children
        self._meta = meta
        self._source = None

    @property
    def children(self) -> list:
        """The node's children: trees, tokens, None placeholders or the values
        a transformer made."""
        children = self._children
        if children is None and self._source is not None:
            children = _expand(self)
        return children  # type: ignore[return-value]

    @children.setter
    def children(self, children: list) -> None:
        if self._source is None:
            self._children = children
            return
        with _fill_lock:
            self._children = children
            _touched(_source_of(self), self)


    @property
    def meta(self) -> Meta:
        """The node's positions (made empty on first access)."""
        meta = _meta_value(self)
        if meta is None:
            with _fill_lock:
                meta = self._meta
                if meta is None:
                    meta = self._meta = Meta()
        return meta

    def __repr__(self) -> str:
        # The text the built-in reprs would give for the nested trees and
        # their lists of children ("[...]" for a list that holds itself),
        # written with a stack of its own so that any depth is fine.
        out: list = []
        open_lists: set = set()
        stack: list = [(_VALUE, self)]
        while stack:
            what, item = stack.pop()
            if what is _TEXT:
                out.append(item)
            elif what is _CLOSE:
                open_lists.discard(item)
                out.append("])")
            elif not _own(item, "__repr__") or type(item.children) is not list:
                out.append(repr(item) if not _own(item, "__repr__") else f"Tree({item.data!r}, {item.children!r})")
            elif id(item.children) in open_lists:
                out.append(f"Tree({item.data!r}, [...])")
            else:
                children = item.children
                open_lists.add(id(children))
                stack.append((_CLOSE, id(children)))
                for index in range(len(children) - 1, -1, -1):
                    stack.append((_VALUE, children[index]))
                    if index:
                        stack.append((_TEXT, ", "))
                stack.append((_TEXT, f"Tree({item.data!r}, ["))
        return "".join(out)

    def pretty(self, indent_str: str = "  ") -> str:
        """The tree as indented text, one node per line; a node whose only
        child is a token shows it on its own line."""
        lines = []
        stack: list = [(self, 0)]
        while stack:
            node, depth = stack.pop()
            indent = indent_str * depth
            if not isinstance(node, Tree):
                lines.append(f"{indent}{node}\n")
                continue
            children = _filled(node)
            if len(children) == 1 and not isinstance(children[0], Tree):
                lines.append(f"{indent}{node.data}\t{children[0]}\n")
            else:
                lines.append(f"{indent}{node.data}\n")
                stack.extend((child, depth + 1) for child in reversed(children))
        return "".join(lines)

    # Walks.  Each is a generator: nothing is read before the first value is
    # asked for.

    def iter_subtrees(self) -> Iterator[Tree]:
        """Every tree of this one, itself included, each after all of its
        subtrees, and each once.  The order is a breadth-first listing (each
        node's children last to first) read backwards, so nodes nearer this
        one come later; it is fixed when the walk starts."""
        source = _cursor_source(self)
        walk = None if source is None else _Walk(source)
        tree: Any = None
        handed: list = []
        try:
            cache = None if walk is None else _begin_walk(walk, self)
            if cache is None:
                yield from reversed(_breadth_first(self))
                return
            step = source.result.cursor_subtrees(self._position).next  # type: ignore[union-attr]
            lookup = cache.get
            keep = cache.setdefault
            floating = source.floating  # type: ignore[union-attr]
            tree_class = source.tree_class  # type: ignore[union-attr]
            while (hit := step()) is not None:
                at, descriptor = hit
                tree = lookup(at)
                if tree is None:
                    # _lazy_tree, written out: this loop makes every tree.
                    tree = _new_object(tree_class)
                    tree.data = descriptor[1]
                    tree._children = None
                    tree._meta = None
                    tree._source = source
                    tree._position = at
                    if keep(at, tree) is tree:
                        floating[at] = descriptor[1]
                    else:
                        # Another thread's walk made it meanwhile: its tree
                        # is the one.
                        tree = cache[at]
                yield tree
                handed.append(tree)
                if len(handed) > _DROP_BATCH:
                    _drop_unused(source, handed)  # type: ignore[arg-type]
        finally:
            tree = handed = None
            if walk is not None:
                _end_walk(walk)

    def iter_subtrees_topdown(self) -> Iterator[Tree]:
        """Every tree of this one, itself first, in pre-order (children left
        to right).  A node's children are read after the node is handed out,
        so changes made to them meanwhile are followed."""
        return _topdown(self)

    def find_pred(self, pred: Callable[[Tree], bool]) -> Iterator[Tree]:
        """The subtrees for which `pred` is true, in the order of
        :meth:`iter_subtrees`."""
        return (tree for tree in self.iter_subtrees() if pred(tree))

    def find_data(self, data: str) -> Iterator[Tree]:
        """The subtrees whose ``data`` is `data`, in the order of
        :meth:`iter_subtrees`."""
        source = _cursor_source(self) if type(data) is str else None
        walk = None if source is None else _Walk(source)
        tree: Any = None
        handed: list = []
        try:
            cache = None if walk is None else _begin_walk(walk, self)
            if cache is None:
                yield from (tree for tree in reversed(_breadth_first(self)) if tree.data == data)
                return
            position = self._position
            result = source.result  # type: ignore[union-attr]
            if len(cache) == 1:
                # No tree of this result is kept but this one, so none below
                # it was renamed: the engine may judge the names.  This tree,
                # last in the order, is judged by its own (perhaps new) name.
                cursor = result.cursor_find_data(position, data)
                size = len(cache)  # what the cache holds when no one else adds
                while (hit := cursor.next()) is not None:
                    at, descriptor = hit
                    if at == position:
                        continue
                    tree = cache.get(at)
                    if tree is None:
                        tree = _made(source, cache, at, descriptor)  # type: ignore[arg-type]
                        size += 1
                    yield tree
                    handed.append(tree)
                    if len(cache) != size and _foreign_trees(cache, size, descriptor):
                        # The rest judged by the trees' own names.
                        for at in cursor.remaining():
                            if at == position:
                                continue
                            tree = cache.get(at)
                            if tree is None:
                                descriptor = result.node_at(at)
                                if descriptor[1] != data:
                                    continue
                                tree = _made(source, cache, at, descriptor)  # type: ignore[arg-type]
                            elif tree.data != data:
                                continue
                            yield tree
                            handed.append(tree)
                            if len(handed) > _DROP_BATCH:
                                _drop_unused(source, handed)  # type: ignore[arg-type]
                        break
                    if len(handed) > _DROP_BATCH:
                        size -= _drop_unused(source, handed)  # type: ignore[arg-type]
                if self.data == data:
                    yield self
            else:
                # Trees kept from earlier walks may carry new names: theirs
                # count, the arena's name for every node not made.
                cursor = result.cursor_subtrees(position)
                while (hit := cursor.next()) is not None:
                    at, descriptor = hit
                    tree = cache.get(at)
                    if tree is None:
                        if descriptor[1] != data:
                            continue
                        tree = _made(source, cache, at, descriptor)  # type: ignore[arg-type]
                    elif tree.data != data:
                        continue
                    yield tree
                    handed.append(tree)
                    if len(handed) > _DROP_BATCH:
                        _drop_unused(source, handed)  # type: ignore[arg-type]
        finally:
            tree = handed = None
            if walk is not None:
                _end_walk(walk)

    def scan_values(self, pred: Callable[[Any], bool]) -> Iterator[Any]:
        """The values below this tree that are not trees (tokens, None
        placeholders and transformed values) for which `pred` is true, in
        text order.  The values are the trees' own children: a lazy tree
        makes every object below it when the scan starts."""
        stack: list = [iter(_filled(self))]
        while stack:
            for child in stack[-1]:
                if isinstance(child, Tree):
                    stack.append(iter(_filled(child)))
                    break
                if pred(child):
                    yield child
            else:
                stack.pop()

    def find_token(self, token_type: str) -> Iterator[Any]:
        """The tokens of terminal `token_type` below this tree, in text
        order."""
        return self.scan_values(lambda value: isinstance(value, (Token, _FastToken)) and value.type == token_type)

    # Comparison.

    def __eq__(self, other: Any) -> bool:
        """Equal ``data`` and equal children, trees compared as trees; any
        depth is fine (the walk keeps its own stack)."""
        if not isinstance(other, Tree):
            return NotImplemented
        compared: set = set()
        stack: list = [(self, other)]
        while stack:
            left, right = stack.pop()
            if left is right or (id(left), id(right)) in compared:
                continue
            compared.add((id(left), id(right)))
            if not left.data == right.data:
                return False
            ours, theirs = left.children, right.children
            if type(ours) is not list or type(theirs) is not list:
                if not ours == theirs:
                    return False
                continue
            if len(ours) != len(theirs):
                return False
            for mine, other_child in zip(ours, theirs, strict=False):
                if _own(mine, "__eq__") and _own(other_child, "__eq__"):
                    stack.append((mine, other_child))
                elif not (mine is other_child or mine == other_child):
                    return False
        return True

    def __hash__(self) -> int:
        """A hash of ``data`` and the children (trees by their own hash);
        any depth is fine. A tree that contains itself cannot be hashed."""
        hashes: dict = {}  # id of a finished tree -> its hash
        open_trees: set = set()
        stack: list = [(self, False)]
        while stack:
            tree, expanded = stack.pop()
            if id(tree) in hashes:
                continue
            children = tuple(tree.children)
            if expanded:
                open_trees.discard(id(tree))
                keys = tuple(hashes[id(child)] if _own(child, "__hash__") else child for child in children)
                hashes[id(tree)] = hash((tree.data, keys))
                continue
            if id(tree) in open_trees:
                raise RecursionError("a tree that contains itself cannot be hashed")
            open_trees.add(id(tree))
            stack.append((tree, True))
            stack.extend((child, False) for child in children if _own(child, "__hash__"))
        return hashes[id(self)]

    # Copies.  A copy is an ordinary tree: it holds nothing of the parse
    # result it came from.

    def __copy__(self) -> Tree:
        """A new node with this one's data, meta and list of children."""
        return _shell(type(self), self.data, self.children, _meta_value(self), _extra_state(self))

    def __deepcopy__(self, memo: dict) -> Tree:
        """A copy of the whole tree; shared subtrees stay shared and a tree
        that contains itself is copied as such."""
        from copy import deepcopy

        root = memo.get(id(self))
        if root is not None:
            return root
        root = _deep_shell(self, memo, deepcopy)
        stack = [(iter(self.children), root._children)]
        while stack:
            pending, out = stack[-1]
            for child in pending:
                if _own(child, "__deepcopy__"):
                    made = memo.get(id(child))
                    if made is None:
                        made = _deep_shell(child, memo, deepcopy)
                        out.append(made)
                        stack.append((iter(child.children), made._children))
                        break
                    out.append(made)
                else:
                    out.append(deepcopy(child, memo))
            else:
                stack.pop()
        return root

    def __reduce__(self) -> tuple:
        """Pickles the tree as one flat listing of its nodes (the nodes of a
        deep tree would nest too deeply for pickle otherwise)."""
        return (_unflatten, _flatten(self))



# Work items of Tree.__repr__: text to write, a value to write, the end of a
# list of children.
_TEXT, _VALUE, _CLOSE = object(), object(), object()


def _own(value: Any, method: str) -> bool:
    """Whether `value` is a Tree whose `method` is Tree's own (the walks of
    Tree's methods go into such trees themselves; other values answer for
    themselves)."""
    return isinstance(value, Tree) and getattr(type(value), method, None) is getattr(Tree, method)


# Lazy trees over a parse result.
#
# A tree whose children were never read is "untouched".  A tree is
# "anchored" when the tree at the top of its result reaches it through
# children lists that were read; the others are "floating": the trees that
# cursor walks hand out (their parents are not objects yet), and the trees
# read below those.  Below an untouched anchored tree no object exists but
# floating ones.
#
# What holds what: an anchored tree holds the result's _Top, the _Top holds
# the _Source, the _Source holds the ParseTree; a floating tree holds the
# _Source itself.  The _Source's cache holds the floating trees by arena
# position (and, while walks run, every tree made meanwhile), so that a
# node is one object however it is reached; ``floating`` names the floating
# ones.  A children list holds its trees; nothing refers to a parent or to
# the top.
#
# The cache and the floating trees form a reference cycle with the _Source:
# a cursor walk forgets, as it goes, the floating trees it handed out that
# nobody holds and nobody changed (so a walk over a big tree keeps little
# alive, and its objects die young: the cyclic collector barely runs), and
# the last walk to end forgets the rest of those; a floating tree taken into
# an anchored tree's children is anchored from then on.  The _Top lives as
# long as any anchored tree: when the last goes, only floating trees can
# still reach the floating trees, so its finaliser takes each floating tree
# that is held or changed into the children of the held floating tree above
# it, and drops the cache, which breaks the cycle.
#
# A KeyboardInterrupt can arrive between any two calls.  What each step
# publishes (a node's children, a walk's count) is published before the
# bookkeeping that depends on it, and what a walk counts is undone by the
# walk's own token even when the interrupt lands in between.


class _Source:
    """One parse result behind the lazy trees made from it.

    ``top`` is the arena position of the tree at the top (the root of a
    parse, or a subtree that a transform handed out) and ``top_alive``
    whether an anchored tree still lives.  ``eligible`` tells whether the
    engine can vouch for the arena (no custom-lexer objects, no transformer
    values), and ``shared`` that a node may have two parents (every
    derivation of an ambiguous Earley parse): the cursors then cannot
    serve.  ``cache`` and ``floating`` are described above (``floating``
    maps positions to the name the arena gives them); ``walks`` counts the
    cursor walks under way, and ``expanded`` is set once a floating tree's
    children were read or set: cursor walks, which go by the arena's
    children, are refused until no floating tree is left.
    """

    __slots__ = (
        "result",
        "tree_class",
        "top",
        "top_alive",
        "eligible",
        "shared",
        "plain",
        "cache",
        "floating",
        "walks",
        "expanded",
    )

    def __init__(self, result: _native.ParseTree, tree_class: type, top: int = _ROOT, shared: bool = False) -> None:
        self.result = result
        self.tree_class = tree_class
        self.top = top
        self.top_alive = True
        self.eligible: bool | None = None
        self.shared = shared
        # Whether a tree of the class holds nothing beyond Tree's own fields
        # (no instance dict, no slots of its own): a walk may then forget
        # the trees that nobody holds as it goes.
        self.plain = not _extra_slots(tree_class) and not getattr(tree_class, "__dictoffset__", 0)
        self.cache: dict[int, Tree] | None = None
        self.floating: dict[int, str] | None = None
        self.walks = 0
        self.expanded = False


class _Top:
    """Held by every anchored tree of a result in place of its _Source: when
    the last goes, this goes, and the floating trees are settled (see
    above)."""

    __slots__ = ("source",)

    def __init__(self, source: _Source) -> None:
        self.source = source

    def __del__(self) -> None:
        # (getattr: an interrupt may have cut __init__ short.)
        source = getattr(self, "source", None)
        if source is None:
            return
        source.top_alive = False
        if source.cache is not None:
            try:
                _release_when_idle(source)
            except Exception:  # noqa: BLE001
                # (At interpreter exit this module may be gone already.)
                # The cycle then waits for the collector, as any other.
                pass


class _Walk:
    """A cursor walk's token: whether the walk is counted in its _Source's
    ``walks``.  The count is taken and given back under the lock, together
    with this flag; should an interrupt keep the walk from giving it back,
    the token does when it goes."""

    __slots__ = ("source", "counted")

    def __init__(self, source: _Source) -> None:
        self.source = source
        self.counted = False

    def __del__(self) -> None:
        # (getattr: an interrupt may have cut __init__ short.)
        if getattr(self, "counted", False):
            try:
                _end_walk(self)
            except Exception:  # noqa: BLE001
                pass


_new_object = object.__new__

# Held while a piece of a lazy tree is made and published (a node's
# children, its meta, its result's _Source), while a cursor walk starts or
# ends, and while floating trees are forgotten, anchored or settled, so
# that threads reading one tree at once make each piece once and all get
# it.  Reentrant: a finaliser run meanwhile, or a Tree subclass's own
# attribute code, may read another lazy tree on the same thread.  Taken
# with "with" only: a KeyboardInterrupt raised at the end of a bare
# acquire() call could leave it held.  Cursor walks put their trees into the
# cache with setdefault, which needs no lock, so a cursor walk's step takes
# none; trees are only forgotten under the lock while one walk runs, so no
# other walk can be looking one up meanwhile.
_fill_lock = threading.RLock()

# A walk looks for the trees it can forget each time it handed out this many.
_DROP_BATCH = 256


def _lazy_tree(tree_class: type, source: _Source, position: int, descriptor: tuple) -> Any:
    """The floating lazy tree of a tree descriptor (_TREE_TAG, data,
    children start, children count, meta id or -1) at `position` of the
    arena."""
    tree: Any = _new_object(tree_class)
    tree.data = descriptor[1]
    tree._children = None
    tree._meta = None
    tree._source = source
    tree._position = position
    return tree


def _lazy_top(tree_class: type, result: _native.ParseTree, position: int, descriptor: tuple, shared: bool = False) -> Any:
    """The lazy tree at the top of a result (or of a subtree of one)."""
    tree = _lazy_tree(tree_class, None, position, descriptor)  # type: ignore[arg-type]
    source = _Source(result, tree_class, position, shared)
    tree._source = _Top(source)
    return tree


def _made(source: _Source, cache: dict[int, Tree], position: int, descriptor: tuple) -> Any:
    """The tree that a cursor walk hands out at `position`: made, kept in
    the cache and counted as floating, unless another thread's walk made it
    meanwhile."""
    tree = _lazy_tree(source.tree_class, source, position, descriptor)
    kept = cache.setdefault(position, tree)
    if kept is tree:
        source.floating[position] = descriptor[1]  # type: ignore[index]
    return kept


def _touched(source: _Source, tree: Tree) -> None:
    """Notes (under the lock) that `tree`'s children were read or set: a
    floating tree's may differ from the arena's from now on."""
    if tree._source is source:
        source.expanded = True


def _anchor(source: _Source, tree: Tree, top: _Top) -> None:
    """`tree`, floating, was taken into the children of an anchored tree:
    it and the trees read below it are anchored from now on (under the
    lock)."""
    floating = source.floating
    cache = source.cache
    pending = [tree]
    while pending:
        node = pending.pop()
        if node._source is not source:
            continue
        node._source = top
        position = node._position
        if floating is not None and floating.pop(position, None) is not None and not source.walks:
            # (While walks run, the cache keeps every tree made.)
            cache.pop(position, None)  # type: ignore[union-attr]
        children = node._children
        if children is not None:
            pending.extend(child for child in children if isinstance(child, Tree))
    if floating is not None and not floating and not source.walks:
        source.cache = source.floating = None
        source.expanded = False


def _expand(tree: Tree) -> list:
    """Reads the children of a lazy tree from its result (once, whichever
    thread asks first)."""
    return _fill(tree, False)


def _fill(tree: Tree, whole: bool = True) -> list:
    """Makes the children of a lazy tree and, `whole`, every tree and token
    below it at once (for a walk that reads them all), then with the
    collector paused: the new trees hold no cycles.  Gives the tree's
    children."""
    with _fill_lock:
        children = tree._children
        if children is not None:
            return children
        source = _source_of(tree)
        if source.cache is not None:
            _touched(source, tree)
        if whole:
            with _collector.paused():
                _fill_below(source, tree)
        else:
            _fill_below(source, tree, False)
        return tree._children  # type: ignore[return-value]


def _fill_below(source: _Source, top: Tree, whole: bool = True) -> None:
    """Makes the children of `top` (and, `whole`, of every tree below it)
    from the arena, taking in the floating trees found there."""
    result = source.result
    children_of = result.children_of
    holder: Any = top._source
    cache = source.cache
    # Below a floating tree everything made floats: the cache keeps it.
    keep = cache is not None and (source.walks or holder is source)
    floating = source.floating if holder is source else None
    tree_class = source.tree_class
    new = _new_object
    token = _default_token_factory
    reused: list = []
    _, _, start, count, _ = result.node_at(top._position)
    stack: list = [(top, start, count)]
    try:
        while stack:
            node, start, count = stack.pop()
            children = children_of(start, count) if count else []
            for index, value in enumerate(children):
                if type(value) is tuple:
                    tag = value[0]
                    if tag is _TREE_TAG:
                        at = start + index
                        child = cache.get(at) if cache else None
                        if child is None:
                            child = new(tree_class)
                            child.data = value[1]
                            child._children = None
                            child._meta = None
                            child._source = holder
                            child._position = at
                            if keep:
                                made = cache.setdefault(at, child)  # type: ignore[union-attr]
                                if made is child:
                                    if floating is not None:
                                        floating[at] = value[1]
                                else:
                                    child = made
                                    reused.append(child)
                        elif child._source is source and holder is not source:
                            reused.append(child)
                        if whole and child._children is None:
                            stack.append((child, value[2], value[3]))
                        children[index] = child
                    elif tag is _TOKEN_TAG:
                        children[index] = token(value)
            # Each node gets its children whole, published before the
            # floating trees among them are taken in: a fill that stops
            # halfway leaves untouched trees behind, which read theirs later,
            # and loses none.
            node._children = children
    except BaseException:
        # (Out of memory, most likely.)  What this fill made and did not
        # hand to a tree goes now, not with the traceback.
        stack = node = children = child = value = None  # type: ignore[assignment]
        raise
    finally:
        # The floating trees taken in (published already) are anchored,
        # also when the fill stopped halfway.
        if holder is not source:
            for child in reused:
                _anchor(source, child, holder)


def _filled(tree: Tree) -> list:
    """The children of `tree` for a walk that reads every node below it: an
    untouched lazy tree makes its whole subtree first."""
    children = tree._children
    if children is None and tree._source is not None:
        return _fill(tree)
    return tree.children


def _meta_value(tree: Tree) -> Meta | None:
    """The tree's Meta, read from its result when still pending, or None
    when it has none."""
    meta = tree._meta
    if meta is None and tree._source is not None:
        with _fill_lock:
            meta = tree._meta
            if meta is None:
                result = _source_of(tree).result
                meta_id = result.node_at(tree._position)[4]
                if meta_id >= 0:
                    meta = tree._meta = _meta_from(result.node_meta(meta_id))
    return meta


def _source_of(tree: Tree) -> _Source:
    """The _Source of a lazy tree, made on first need for a parse's root."""
    source: Any = tree._source
    kind = type(source)
    if kind is _Source:
        return source
    if kind is _Top:
        return source.source
    with _fill_lock:
        source = tree._source
        kind = type(source)
        if kind is _Source:
            return source
        if kind is _Top:
            return source.source
        made = _Source(source, type(tree), tree._position)
        tree._source = _Top(made)
        return made


def _lazy_root(result: _native.ParseTree, tree_class: Any, shared: bool = False) -> Any:
    """The value of a parse result: a lazy tree of `tree_class` when the
    root is a tree, else the root value itself (a token, or what an
    embedded transformer made).  `shared`: a node of the result may have
    two parents."""
    root = result.root()
    if type(root) is tuple and root:
        tag = root[0]
        if tag is _TREE_TAG:
            if shared:
                return _lazy_top(tree_class, result, _ROOT, root, shared)
            # The root holds the bare result until it is first read (see
            # _source_of): a parse that is never walked makes this one tree.
            tree = _new_object(tree_class)
            tree.data = root[1]
            tree._children = None
            tree._meta = None
            tree._source = result
            tree._position = _ROOT
            return tree
        if tag is _TOKEN_TAG:
            return _default_token_factory(root)
    return root


def _cursor_source(tree: Tree) -> _Source | None:
    """The result of `tree` when a native cursor may walk its subtree: an
    untouched lazy tree, from a result that the engine can vouch for and
    in which every node has one parent."""
    if tree._source is None or tree._children is not None:
        return None
    source = _source_of(tree)
    if source.shared:
        return None
    if source.eligible is None:
        source.eligible = source.result.fast_path_eligible()
    return source if source.eligible else None


def _begin_walk(walk: _Walk, start: Tree) -> dict[int, Tree] | None:
    """Counts a cursor walk from `start` as under way (the walk ends with
    :func:`_end_walk`, or its token does) and gives the cache, which holds
    `start`; None when the tree was read since :func:`_cursor_source` said
    yes, or a floating tree's children were (the caller then walks in
    Python)."""
    source = walk.source
    with _fill_lock:
        if start._children is not None or source.expanded:
            return None
        cache = source.cache
        if cache is None:
            cache = source.cache = {}
            source.floating = {}
        cache.setdefault(start._position, start)
        if start._source is source and start._position not in source.floating:  # type: ignore[operator]
            # A floating start is an ancestor of what the walk hands out:
            # it counts as a floating tree from now on (see _release).
            source.floating[start._position] = source.result.node_at(start._position)[1]  # type: ignore[index]
        # No call between these two: no interrupt either.
        source.walks += 1
        walk.counted = True
        return cache


def _end_walk(walk: _Walk) -> None:
    """Ends a walk; the last one keeps only the floating trees that matter."""
    source = walk.source
    with _fill_lock:
        if not walk.counted:
            return
        walk.counted = False
        source.walks -= 1
        if not source.walks:
            _settle(source)


def _drop_unused(source: _Source, handed: list) -> int:
    """Forgets the floating trees of `handed` (the trees a walk handed out,
    the last one, which its caller may still be looking at, aside) that
    nobody else holds and nobody changed; `handed` is left holding that last
    one.  Only while this is the one walk: no other is looking trees up
    without the lock.  Gives how many left the cache."""
    last = handed.pop()
    dropped = 0
    if source.plain:
        with _fill_lock:
            if source.walks == 1:
                cache = source.cache
                floating = source.floating
                for tree in handed:
                    position = tree._position
                    # References: the cache, `handed`, `tree` and the call's
                    # argument.
                    if (
                        getrefcount(tree) == 4
                        and floating.get(position) is tree.data  # type: ignore[union-attr]
                        and tree._children is None
                        and tree._meta is None
                        and cache.get(position) is tree  # type: ignore[union-attr]
                    ):
                        del cache[position]  # type: ignore[union-attr]
                        del floating[position]  # type: ignore[union-attr]
                        dropped += 1
    handed.clear()
    handed.append(last)
    return dropped


def _changed(tree: Tree, name: str) -> bool:
    """Whether a floating tree differs from what its arena position would
    give afresh."""
    return (
        tree.data is not name
        or tree._children is not None
        or tree._meta is not None
        or _extra_state(tree) is not None
    )


def _settle(source: _Source) -> None:
    """After the last walk: keeps the floating trees that are held or
    changed, forgets the rest; with no anchored tree left, releases them."""
    cache, floating = source.cache, source.floating
    if cache is None:
        return
    kept: dict[int, Tree] = {}
    names: dict[int, str] = {}
    for position, name in floating.items():  # type: ignore[union-attr]
        tree = cache.get(position)
        # References: the cache, `tree` and the call's argument.
        if tree is not None and (getrefcount(tree) > 3 or _changed(tree, name)):
            kept[position] = tree
            names[position] = name
    tree = None
    if not kept:
        source.cache = source.floating = None
        source.expanded = False
        return
    source.cache, source.floating = kept, names
    if not source.top_alive:
        _release(source)


def _release_when_idle(source: _Source) -> None:
    with _fill_lock:
        if not source.walks and source.cache is not None:
            _release(source)


def _release(source: _Source) -> None:
    """No anchored tree lives and no walk runs: the floating trees can now
    only be reached from those that someone holds.  Each floating tree
    below a held one is taken into its parent's children (and so on up to
    the held one), and the cache is dropped, which breaks the cycle.  Held
    is what someone besides the cache refers to, a floating parent's
    children list included (which only makes more work here)."""
    cache, floating = source.cache, source.floating
    held: set[int] = set()
    for position in list(cache):  # type: ignore[arg-type]
        tree = cache[position]  # type: ignore[index]
        # References: the cache, `tree` and the call's argument.
        if getrefcount(tree) > 3:
            held.add(position)
    tree = None
    if held:
        with _collector.paused():
            _take_in(source, held, set(floating))  # type: ignore[arg-type]
    source.cache = source.floating = None
    source.expanded = False


def _take_in(source: _Source, held: set[int], kept: set[int]) -> None:
    """Expands the ancestors of the trees of `kept` below a tree of `held`,
    so that each kept tree is in its parent's children.  One pre-order pass
    over the result finds them; the expansions then start from every held
    tree (the uppermost first), following the children each tree has now."""
    cache = source.cache
    order: list[int] = []
    expand: set[int] = set()
    # [position, first child slot, slot end, expand it, held]
    stack: list[list] = []
    held_open = 0  # held trees on the stack

    def close() -> None:
        nonlocal held_open
        entry = stack.pop()
        if entry[4]:
            held_open -= 1
        if entry[3]:
            expand.add(entry[0])
            if not entry[4] and stack:
                stack[-1][3] = True

    cursor = source.result.cursor_topdown(source.top)
    while (hit := cursor.next()) is not None:
        at, descriptor = hit
        while stack and not stack[-1][1] <= at < stack[-1][2]:
            close()
        if at in kept and held_open and stack:
            stack[-1][3] = True
        is_held = at in held
        if is_held:
            order.append(at)
        stack.append([at, descriptor[2], descriptor[2] + descriptor[3], False, is_held])
        if is_held:
            held_open += 1
    while stack:
        close()
    done: set[int] = set()
    for position in order:
        pending = [cache[position]]  # type: ignore[index]
        while pending:
            node = pending.pop()
            if node._source is not source or node._position not in expand or node._position in done:
                continue
            done.add(node._position)
            children = node._children
            if children is None:
                children = _expand(node)
            pending.extend(child for child in children if isinstance(child, Tree))


def _breadth_first(tree: Tree) -> list:
    """The trees of `tree` breadth-first, each node's children last to first,
    each tree once."""
    queue = [tree]
    seen = {id(tree)}
    index = 0
    while index < len(queue):
        node = queue[index]
        index += 1
        children = _filled(node)
        for position in range(len(children) - 1, -1, -1):
            child = children[position]
            if isinstance(child, Tree) and id(child) not in seen:
                seen.add(id(child))
                queue.append(child)
    return queue


def _topdown(tree: Tree, names: Callable[[list[str]], list[str] | None] | None = None) -> Iterator[Tree]:
    """Pre-order: each node, then its children left to right, read after the
    node was handed out.

    With `names` (given the result's display names, it answers the names the
    caller wants, or None for all), a cursor may pass over the other nodes
    natively; the caller then sees only some of the nodes and must still
    judge each one it sees by its own ``data``.  A node that a cursor handed
    out and whose children were then read is walked in Python from there on:
    its children may have changed.  When the caller made other trees of the
    result meanwhile (a walk of its own), which it may have renamed, every
    node still to come is walked in Python."""
    source = _cursor_source(tree)
    walk = None if source is None else _Walk(source)
    node: Any = None
    handed: list = []
    try:
        cache = None if walk is None else _begin_walk(walk, tree)
        if cache is None:
            yield from _python_topdown(tree)
            return
        position = tree._position
        result = source.result  # type: ignore[union-attr]
        wanted = names(result.display_names()) if names is not None and len(cache) == 1 else None
        cursor = result.cursor_topdown(position, wanted)
        stack: list = [cursor]  # the cursor, or trees to walk in Python
        if wanted is not None:
            # This tree is judged by its own (perhaps new) name; it comes
            # first anyway.
            size = len(cache)
            yield tree
            if tree._children is not None or _foreign_trees(cache, size, None):
                stack = [child for child in reversed(tree.children) if isinstance(child, Tree)]
        filtered = wanted is not None
        size = len(cache)  # what the cache holds when no one else adds
        while stack:
            item = stack.pop()
            if item is not cursor:
                yield item
                if filtered and len(cache) != size and _foreign_trees(cache, size, _descriptor_of(source, item)):  # type: ignore[arg-type]
                    filtered = False
                    _walk_rest_in_python(source, cache, cursor, stack)  # type: ignore[arg-type]
                stack.extend(child for child in reversed(item.children) if isinstance(child, Tree))
                size = len(cache)
                continue
            hit = cursor.next()
            if hit is None:
                continue
            stack.append(cursor)
            at, descriptor = hit
            if at == position and wanted is not None:
                continue
            node = cache.get(at)
            if node is None:
                node = _made(source, cache, at, descriptor)  # type: ignore[arg-type]
                size += 1
            yield node
            handed.append(node)
            # Its own children made meanwhile come next only when the walk
            # reads them (its children were read): else the cursor would
            # pass over them by the arena's names.
            foreign = (
                filtered
                and len(cache) != size
                and _foreign_trees(cache, size, descriptor if node._children is not None else None)
            )
            if node._children is not None or foreign:
                cursor.skip_children()
                stack.extend(child for child in reversed(node.children) if isinstance(child, Tree))
            if foreign:
                filtered = False
                _walk_rest_in_python(source, cache, cursor, stack)  # type: ignore[arg-type]
            if len(handed) > _DROP_BATCH:
                _drop_unused(source, handed)  # type: ignore[arg-type]
            size = len(cache)
    finally:
        item = node = handed = stack = None  # type: ignore[assignment]
        if walk is not None:
            _end_walk(walk)


def _postorder(tree: Tree, names: Callable[[list[str]], list[str] | None] | None = None) -> Iterator[Tree]:
    """Post-order: each node after its children (left to right), the order
    in which a recursive visitor calls its methods.  `names` as for
    :func:`_topdown`."""
    source = _cursor_source(tree)
    walk = None if source is None else _Walk(source)
    node: Any = None
    handed: list = []
    try:
        cache = None if walk is None else _begin_walk(walk, tree)
        if cache is None:
            yield from _python_postorder(tree)
            return
        position = tree._position
        result = source.result  # type: ignore[union-attr]
        wanted = names(result.display_names()) if names is not None and len(cache) == 1 else None
        cursor = result.cursor_postorder(position, wanted)
        size = len(cache)  # what the cache holds when no one else adds
        while (hit := cursor.next()) is not None:
            at, descriptor = hit
            if at == position and wanted is not None:
                continue
            node = cache.get(at)
            if node is None:
                node = _made(source, cache, at, descriptor)  # type: ignore[arg-type]
                size += 1
            yield node
            handed.append(node)
            if len(cache) != size:
                if wanted is not None and _foreign_trees(cache, size, descriptor):
                    # The filter judged by the arena's names: the rest of each
                    # paused loop of children is walked in Python instead,
                    # innermost first, each node after its children.
                    for at, index in reversed(cursor.frames()):
                        node = _tree_at(source, cache, at)  # type: ignore[arg-type]
                        for child in node.children[index:]:
                            if isinstance(child, Tree):
                                yield from _python_postorder(child)
                        if at != position:
                            yield node
                    break
                size = len(cache)
            if len(handed) > _DROP_BATCH:
                size -= _drop_unused(source, handed)  # type: ignore[arg-type]
        if wanted is not None:
            # Judged by its own name, last as always.
            yield tree
    finally:
        node = handed = None
        if walk is not None:
            _end_walk(walk)


def _python_topdown(tree: Tree) -> Iterator[Tree]:
    stack: list = [tree]
    while stack:
        node = stack.pop()
        yield node
        stack.extend(child for child in reversed(_filled(node)) if isinstance(child, Tree))


def _python_postorder(tree: Tree) -> Iterator[Tree]:
    stack: list = [(tree, False)]
    while stack:
        node, done = stack.pop()
        if done:
            yield node
            continue
        stack.append((node, True))
        stack.extend((child, False) for child in reversed(_filled(node)) if isinstance(child, Tree))


def _foreign_trees(cache: dict[int, Tree], size: int, descriptor: tuple | None) -> bool:
    """Whether trees other than the children of the node of `descriptor`
    (with None: any tree) entered `cache` since it held `size` entries:
    another walk (or a read of other children) made them while a walk that
    passes over nodes by their names in the arena was paused, and they may
    have been renamed."""
    # A dict keeps its keys in the order they came.  Another thread may add
    # one between the calls that make the iterators and the one that reads
    # them: then read again.
    while True:
        try:
            newest = list(islice(reversed(cache), len(cache) - size))
            break
        except RuntimeError:
            continue
    if descriptor is None:
        return bool(newest)
    first = descriptor[2]
    last = first + descriptor[3]
    return any(not first <= at < last for at in newest)


def _descriptor_of(source: _Source, tree: Tree) -> tuple:
    """The tree descriptor of a tree of `source`'s result (for any other
    tree, one without children)."""
    if tree._source is not None and _source_of(tree) is source:
        return source.result.node_at(tree._position)
    return (_TREE_TAG, tree.data, 0, 0, -1)


def _walk_rest_in_python(source: _Source, cache: dict[int, Tree], cursor: Any, stack: list) -> None:
    """Puts in place of `cursor` on a pre-order walk's `stack` the trees it
    still had to give (its pending descent already skipped), so that the
    walk judges them by their own names."""
    for index in range(len(stack) - 1, -1, -1):
        if stack[index] is cursor:
            stack[index : index + 1] = [_tree_at(source, cache, at) for at in reversed(cursor.stack())]
            return


def _tree_at(source: _Source, cache: dict[int, Tree], position: int) -> Any:
    """The tree at `position` of a result, made (and kept) if needed."""
    tree = cache.get(position)
    if tree is None:
        tree = _made(source, cache, position, source.result.node_at(position))
    return tree


# Copies and pickling.

_EXTRA_SLOTS: dict[type, tuple[str, ...]] = {}


def _extra_slots(tree_class: type) -> tuple[str, ...]:
    """The slots that subclasses of Tree add."""
    names = _EXTRA_SLOTS.get(tree_class)
    if names is None:
        found: list[str] = []
        for klass in tree_class.__mro__:
            if klass is Tree:
                break
            slots = klass.__dict__.get("__slots__", ())
            for name in (slots,) if isinstance(slots, str) else slots:
                if name in ("__dict__", "__weakref__"):
                    continue
                if name.startswith("__") and not name.endswith("__"):
                    name = f"_{klass.__name__.lstrip('_')}{name}"
                found.append(name)
        names = _EXTRA_SLOTS[tree_class] = tuple(found)
    return names


def _extra_state(tree: Tree) -> dict | None:
    """What a subclass keeps beyond Tree's own fields, or None."""
    if type(tree) is Tree:
        return None
    state = dict(getattr(tree, "__dict__", None) or ())
    for name in _extra_slots(type(tree)):
        if hasattr(tree, name):
            state[name] = getattr(tree, name)
    return state or None


def _shell(tree_class: type, data: Any, children: list, meta: Meta | None, state: dict | None) -> Any:
    tree: Any = _new_object(tree_class)
    tree.data = data
    tree._children = children
    tree._meta = meta
    tree._source = None
    if state:
        for name, value in state.items():
            object.__setattr__(tree, name, value)
    return tree


def _deep_shell(tree: Tree, memo: dict, deepcopy: Callable[..., Any]) -> Any:
    """A copy of `tree` with an empty list of children, recorded in `memo`."""
    made = _new_object(type(tree))
    memo[id(tree)] = made
    made.data = deepcopy(tree.data, memo)
    made._children = []
    made._meta = deepcopy(_meta_value(tree), memo)
    made._source = None
    state = _extra_state(tree)
    if state:
        for name, value in deepcopy(state, memo).items():
            object.__setattr__(made, name, value)
    return made


# Entries of a flat listing: a node (its class, data, meta, number of
# children and extra state), a node listed before (its number), or a value.
_NODE, _REF, _LEAF = 0, 1, 2


def _flatten(tree: Tree) -> tuple[bytes, list]:
    """The tree as a pre-order listing: each node followed by its children."""
    kinds = bytearray()
    values: list = []
    numbers: dict[int, int] = {}  # id of a listed node -> its number

    def node(item: Tree) -> Any:
        numbers[id(item)] = len(numbers)
        children = item.children
        kinds.append(_NODE)
        values.append((type(item), item.data, _meta_value(item), len(children), _extra_state(item)))
        return iter(children)

    stack = [node(tree)]
    while stack:
        for child in stack[-1]:
            if _own(child, "__reduce__"):
                number = numbers.get(id(child))
                if number is None:
                    stack.append(node(child))
                    break
                kinds.append(_REF)
                values.append(number)
            else:
                kinds.append(_LEAF)
                values.append(child)
        else:
            stack.pop()
    return bytes(kinds), values


def _unflatten(kinds: bytes, values: list) -> Any:
    """The tree of a listing made by :func:`_flatten`."""
    nodes: list = []
    open_nodes: list = []  # [children list, children still to come]
    root = None
    for kind, value in zip(kinds, values, strict=True):
        if kind == _NODE:
            tree_class, data, meta, count, state = value
            item = _shell(tree_class, data, [], meta, state)
            nodes.append(item)
        elif kind == _REF:
            item = nodes[value]
        else:
            item = value
        if open_nodes:
            top = open_nodes[-1]
            top[0].append(item)
            top[1] -= 1
        else:
            root = item
        if kind == _NODE and count:
            open_nodes.append([item._children, count])
        while open_nodes and not open_nodes[-1][1]:
            open_nodes.pop()
    return root


# Whole trees from a native result.


def _meta_from(positions: tuple | None) -> Meta | None:
    if positions is None:
        return None
    meta = Meta()
    for name, value in zip(_META_FIELDS, positions, strict=False):
        if value is not None:
            setattr(meta, name, value)
    meta.empty = False
    return meta


def _leaf(value: Any) -> Any:
    if type(value) is tuple and value and value[0] is _TOKEN_TAG:
        return _default_token_factory(value)
    return value


def _whole_tree(result: _native.ParseTree, tree_class: Any) -> Any:
    """The whole tree of a parse result, holding nothing of it, made with
    `tree_class`: a Tree subclass that keeps Tree's construction is filled
    in directly, any other callable is called as ``tree_class(data,
    children, meta)`` once each node's children are done.  A root that is
    not a tree gives its value.  The children lists are those that
    ``children_of`` makes (no second copy of the tree), and the collector is
    paused meanwhile: the new trees hold no cycles."""
    root = result.root()
    if not (type(root) is tuple and root and root[0] is _TREE_TAG):
        return _leaf(root)
    with _collector.paused():
        if isinstance(tree_class, type) and issubclass(tree_class, Tree) and tree_class.__init__ is Tree.__init__ and tree_class.__new__ is Tree.__new__:
            return _whole_trees(result, tree_class, root)
        return _whole_calls(result, tree_class, root)


def _whole_trees(result: _native.ParseTree, tree_class: type, root: tuple) -> Any:
    children_of = result.children_of
    node_meta = result.node_meta
    new = _new_object
    token = _default_token_factory
    top: Any = new(tree_class)
    top.data = root[1]
    top._meta = _meta_from(node_meta(root[4])) if root[4] >= 0 else None
    top._source = None
    stack: list = [(top, root[2], root[3])]
    try:
        while stack:
            node, start, count = stack.pop()
            children = children_of(start, count) if count else []
            for index, value in enumerate(children):
                if type(value) is tuple:
                    tag = value[0]
                    if tag is _TREE_TAG:
                        child = new(tree_class)
                        child.data = value[1]
                        meta_id = value[4]
                        child._meta = None if meta_id < 0 else _meta_from(node_meta(meta_id))
                        child._source = None
                        stack.append((child, value[2], value[3]))
                        children[index] = child
                    elif tag is _TOKEN_TAG:
                        children[index] = token(value)
            node._children = children
    except BaseException:
        # (Out of memory, most likely.)  What was built goes now, not with
        # the traceback that holds this frame.
        top = stack = node = children = child = value = None
        raise
    return top


def _whole_calls(result: _native.ParseTree, make: Callable[..., Any], root: tuple) -> Any:
    children_of = result.children_of
    node_meta = result.node_meta
    token = _default_token_factory

    def frame(descriptor: tuple) -> list:
        # [data, meta id, children, index of the next child to look at]
        count = descriptor[3]
        return [descriptor[1], descriptor[4], children_of(descriptor[2], count) if count else [], 0]

    stack = [frame(root)]
    try:
        while True:
            top = stack[-1]
            children = top[2]
            index = top[3]
            while index < len(children):
                value = children[index]
                if type(value) is tuple:
                    tag = value[0]
                    if tag is _TREE_TAG:
                        break
                    if tag is _TOKEN_TAG:
                        children[index] = token(value)
                index += 1
            if index < len(children):
                top[3] = index
                stack.append(frame(children[index]))
                continue
            stack.pop()
            meta_id = top[1]
            tree = make(top[0], children, _meta_from(node_meta(meta_id)) if meta_id >= 0 else None)
            if not stack:
                return tree
            parent = stack[-1]
            parent[2][parent[3]] = tree
            parent[3] += 1
    except BaseException:
        # As in _whole_trees.
        stack = top = children = value = tree = parent = None  # type: ignore[assignment]
        raise


def to_tree(result: _native.ParseTree) -> Any:
    """The :class:`Tree` of a whole native parse result, with its tokens (and
    the node positions, when the parser propagates them).  A result whose
    root is not a tree gives that value itself.  Any depth of tree is fine:
    the walk keeps its own stack."""
    return _whole_tree(result, Tree)

"""Parse trees as Python objects.

A :class:`Tree` is a node: its ``data`` (the rule or alias name) and its
``children`` (trees, tokens, or None for an absent optional part).  With
``propagate_positions`` its :class:`Meta` holds the positions of the text the
node covers.

``quenvik.Tolm.parse`` gives its tree lazily: the result stays in the native
arena, and a node's ``children`` (and ``meta``) become Python objects the
first time they are read, so a parse that is never walked builds no Python
objects beyond its root.  The walks (:meth:`Tree.iter_subtrees`,
:meth:`Tree.find_data`, :meth:`Tree.scan_values`, ...) of such a tree run on
the engine's cursors as long as no Python code has looked inside the tree, so
only the nodes they hand out become objects.  Once any node's children were
read (or any node was changed), every walk over that parse reads the Python
objects instead, which is always right whatever the caller changed.

Several threads may read one such tree at once: each piece of it is made
once, so every thread is handed the tree's own objects.

Every walk, the comparisons, ``repr``, ``pickle`` and ``copy.deepcopy`` keep
their own stack: a tree of any depth is fine.

:func:`to_tree` makes the ``Tree`` objects of a whole native result at once
(``quenvik._native.ParseTree``).
"""

from __future__ import annotations

import threading
from itertools import islice

from . import _native
from .lexer import Token, _default_token_factory

# For type checkers only (see quenvik/__init__.py).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterator
    from typing import Any

__all__ = ["Tree", "Meta", "to_tree"]

_TREE_TAG = _native._TREE_TAG
_TOKEN_TAG = _native._TOKEN_TAG
_ETREE_TAG = _native._ETREE_TAG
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
    # _source: None, or the _Source of the result that a lazy tree reads
    #   from (the root of a parse holds the bare ParseTree until it is first
    #   read: a parse that is never walked makes this one object), with
    # _position: the tree's position in that result's arena.
    # (Plain slots, no tuple: a walk makes one object per tree it hands out.)
    __slots__ = ("data", "_children", "_meta", "_source", "_position")

    data: str
    _children: list | None
    _meta: Meta | None
    _source: _Source | _native.ParseTree | None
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
            _source_of(self).clean = False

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
            elif len(node.children) == 1 and not isinstance(node.children[0], Tree):
                lines.append(f"{indent}{node.data}\t{node.children[0]}\n")
            else:
                lines.append(f"{indent}{node.data}\n")
                stack.extend((child, depth + 1) for child in reversed(node.children))
        return "".join(lines)

    # Walks.  Each is a generator: nothing is read before the first value is
    # asked for.

    def iter_subtrees(self) -> Iterator[Tree]:
        """Every tree of this one, itself included, each after all of its
        subtrees, and each once.  The order is a breadth-first listing (each
        node's children last to first) read backwards, so nodes nearer this
        one come later; it is fixed when the walk starts."""
        source = _cursor_source(self)
        cache = None if source is None else _begin_walk(source, self)
        if source is None or cache is None:
            yield from reversed(_breadth_first(self))
            return
        position = self._position
        try:
            step = source.result.cursor_subtrees(position).next
            lookup = cache.get
            keep = cache.setdefault
            tree_class = source.tree_class
            while (hit := step()) is not None:
                at, descriptor = hit
                tree: Any = lookup(at)
                if tree is None:
                    # _lazy_tree, written out: this loop makes every tree.
                    tree = _new_object(tree_class)
                    tree.data = descriptor[1]
                    tree._children = None
                    tree._meta = None
                    tree._source = source
                    tree._position = at
                    tree = keep(at, tree)
                yield tree
        finally:
            _end_walk(source)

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
        cache = None if source is None else _begin_walk(source, self)
        if source is None or cache is None:
            yield from (tree for tree in reversed(_breadth_first(self)) if tree.data == data)
            return
        position = self._position
        try:
            if len(cache) == 1:
                # No walk handed out a tree of this result but this one, so
                # none below it was renamed: the engine may judge the names.
                # This tree, last in the order, is judged by its own
                # (perhaps new) name.
                cursor = source.result.cursor_find_data(position, data)
                tree_class = source.tree_class
                size = len(cache)  # what the cache holds when no one else adds
                while (hit := cursor.next()) is not None:
                    at, descriptor = hit
                    if at != position:
                        tree = cache.get(at)
                        if tree is None:
                            tree = cache.setdefault(at, _lazy_tree(tree_class, source, at, descriptor))
                            size += 1
                        yield tree
                        if len(cache) == size:
                            continue
                        if _foreign_trees(cache, size, descriptor):
                            # The rest judged by the trees' own names.
                            for at in cursor.remaining():
                                if at == position:
                                    continue
                                tree = cache.get(at)
                                if tree is None:
                                    descriptor = source.result.node_at(at)
                                    if descriptor[1] != data:
                                        continue
                                    tree = cache.setdefault(at, _lazy_tree(tree_class, source, at, descriptor))
                                elif tree.data != data:
                                    continue
                                yield tree
                            break
                        size = len(cache)
                if self.data == data:
                    yield self
            else:
                # Trees handed out earlier may carry new names: theirs count,
                # the arena's name for every node not yet made.
                cursor = source.result.cursor_subtrees(position)
                tree_class = source.tree_class
                while (hit := cursor.next()) is not None:
                    at, descriptor = hit
                    tree = cache.get(at)
                    if tree is None:
                        if descriptor[1] != data:
                            continue
                        tree = cache.setdefault(at, _lazy_tree(tree_class, source, at, descriptor))
                    elif tree.data != data:
                        continue
                    yield tree
        finally:
            _end_walk(source)

    def scan_values(self, pred: Callable[[Any], bool]) -> Iterator[Any]:
        """The values below this tree that are not trees (tokens, None
        placeholders and transformed values) for which `pred` is true, in
        text order.  The values are the trees' own children."""
        source = _cursor_source(self)
        cache = None if source is None else _begin_walk(source, self)
        if source is None or cache is None:
            yield from _python_values(self, pred)
            return
        position = self._position
        try:
            cursor = source.result.cursor_leaves(position)
            tree_class = source.tree_class
            while (hit := cursor.next()) is not None:
                at, descriptor, index = hit
                parent = cache.get(at)
                if parent is None:
                    parent = cache.setdefault(at, _lazy_tree(tree_class, source, at, descriptor))
                value = parent.children[index]
                if pred(value):
                    yield value
        finally:
            _end_walk(source)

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


class _Source:
    """One parse result behind the lazy trees made from it.

    ``clean`` stays true while the Python trees say what the arena says: no
    tree of the result has had its children read or its children set.  Only
    then may a native cursor walk stand in for a Python walk.  Trees that a
    cursor handed out are kept in ``cache`` by arena position, so that a walk
    and a later read of the parent's children give the same object (it may
    have been renamed meanwhile).  ``walks`` counts the cursor walks under
    way; while there are any, trees made by reading children are kept too.
    """

    __slots__ = ("result", "tree_class", "clean", "eligible", "cache", "walks")

    def __init__(self, result: _native.ParseTree, tree_class: type) -> None:
        self.result = result
        self.tree_class = tree_class
        self.clean = True
        self.eligible: bool | None = None
        self.cache: dict[int, Tree] | None = None
        self.walks = 0


_new_object = object.__new__

# Held while a piece of a lazy tree is made and published (a node's
# children, its meta, its result's _Source) and while a cursor walk starts
# or ends, so that threads reading one tree at once make each piece once
# and all get it.  Reentrant: a finaliser run by the collector meanwhile, or
# a Tree subclass's own attribute code, may read another lazy tree on the
# same thread.  Taken with "with" only: a KeyboardInterrupt raised at the
# end of a bare acquire() call could leave it held.  Cursor walks put their
# trees into the cache with setdefault, which needs no lock, so a cursor
# walk's step takes none; a Python walk over a lazy tree takes it once per
# node it reads (about 10% of that walk's instructions).
_fill_lock = threading.RLock()


def _lazy_tree(tree_class: type, source: _Source, position: int, descriptor: tuple) -> Any:
    """The lazy tree of a tree descriptor (_TREE_TAG, data, children start,
    children count, meta id or -1) at `position` of the arena."""
    tree: Any = _new_object(tree_class)
    tree.data = descriptor[1]
    tree._children = None
    tree._meta = None
    tree._source = source
    tree._position = position
    return tree


def _expand(tree: Tree) -> list:
    """Reads the children of a lazy tree from its result (once, whichever
    thread asks first)."""
    with _fill_lock:
        children = tree._children
        if children is not None:
            return children
        source = tree._source
        if type(source) is not _Source:
            source = _source_of(tree)
        result = source.result
        _, _, start, count, _ = result.node_at(tree._position)
        children = result.children_of(start, count)
        cache = source.cache
        keep = None
        if source.walks:
            if cache is None:
                cache = source.cache = {}
            keep = cache.setdefault
        tree_class = source.tree_class
        for index, value in enumerate(children):
            if type(value) is tuple and value:
                tag = value[0]
                if tag is _TREE_TAG:
                    position = start + index
                    child: Any = cache.get(position) if cache else None
                    if child is None:
                        # _lazy_tree, written out: a Python walk makes every
                        # tree here.
                        child = _new_object(tree_class)
                        child.data = value[1]
                        child._children = None
                        child._meta = None
                        child._source = source
                        child._position = position
                        if keep is not None:
                            # A walk on another thread may have made it
                            # meanwhile: its tree is the one.
                            child = keep(position, child)
                    children[index] = child
                elif tag is _TOKEN_TAG:
                    children[index] = _default_token_factory(value)
        source.clean = False
        tree._children = children
        return children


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
    source = tree._source
    if type(source) is not _Source:
        with _fill_lock:
            source = tree._source
            if type(source) is not _Source:
                source = tree._source = _Source(source, type(tree))  # type: ignore[arg-type]
    return source  # type: ignore[return-value]


def _lazy_root(result: _native.ParseTree, tree_class: Any) -> Any:
    """The value of a parse result: a lazy tree of `tree_class` when the
    root is a tree, else the root value itself (a token, or what an
    embedded transformer made)."""
    root = result.root()
    if type(root) is tuple and root:
        tag = root[0]
        if tag is _TREE_TAG:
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
    """The result of `tree` when a native cursor may walk its subtree: a lazy
    tree whose children were never read, from an unchanged result that the
    engine can vouch for (no custom-lexer objects, no transformer values)."""
    if tree._source is None or tree._children is not None:
        return None
    source = _source_of(tree)
    if not source.clean:
        return None
    if source.eligible is None:
        source.eligible = source.result.fast_path_eligible()
    return source if source.eligible else None


def _begin_walk(source: _Source, start: Tree) -> dict[int, Tree] | None:
    """Counts a cursor walk from `start` as under way (the caller ends it
    with :func:`_end_walk`) and gives the cache, which holds `start`; None
    when another thread read the tree since :func:`_cursor_source` said
    yes (the caller then walks in Python)."""
    with _fill_lock:
        if start._children is not None or not source.clean:
            return None
        cache = source.cache
        if cache is None:
            cache = source.cache = {}
        cache[start._position] = start
        source.walks += 1
        return cache


def _end_walk(source: _Source) -> None:
    with _fill_lock:
        source.walks -= 1


def _breadth_first(tree: Tree) -> list:
    """The trees of `tree` breadth-first, each node's children last to first,
    each tree once."""
    queue = [tree]
    seen = {id(tree)}
    index = 0
    while index < len(queue):
        node = queue[index]
        index += 1
        children = node.children
        for position in range(len(children) - 1, -1, -1):
            child = children[position]
            if isinstance(child, Tree) and id(child) not in seen:
                seen.add(id(child))
                queue.append(child)
    return queue


def _python_values(tree: Tree, pred: Callable[[Any], bool]) -> Iterator[Any]:
    stack: list = [iter(tree.children)]
    while stack:
        for child in stack[-1]:
            if isinstance(child, Tree):
                stack.append(iter(child.children))
                break
            if pred(child):
                yield child
        else:
            stack.pop()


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
    cache = None if source is None else _begin_walk(source, tree)
    if source is None or cache is None:
        yield from _python_topdown(tree)
        return
    position = tree._position
    try:
        wanted = names(source.result.display_names()) if names is not None and len(cache) == 1 else None
        cursor = source.result.cursor_topdown(position, wanted)
        stack: list = [cursor]  # the cursor, or trees to walk in Python
        if wanted is not None:
            # This tree is judged by its own (perhaps new) name; it comes
            # first anyway.
            size = len(cache)
            yield tree
            if tree._children is not None or _foreign_trees(cache, size, source.result.node_at(position)):
                stack = [child for child in reversed(tree.children) if isinstance(child, Tree)]
        tree_class = source.tree_class
        filtered = wanted is not None
        size = len(cache)  # what the cache holds when no one else adds
        while stack:
            item = stack.pop()
            if item is not cursor:
                yield item
                if filtered and len(cache) != size and _foreign_trees(cache, size, _descriptor_of(source, item)):
                    filtered = False
                    _walk_rest_in_python(source, cache, cursor, stack)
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
                node = cache.setdefault(at, _lazy_tree(tree_class, source, at, descriptor))
                size += 1
            yield node
            foreign = filtered and len(cache) != size and _foreign_trees(cache, size, descriptor)
            if node._children is not None or foreign:
                cursor.skip_children()
                stack.extend(child for child in reversed(node.children) if isinstance(child, Tree))
            if foreign:
                filtered = False
                _walk_rest_in_python(source, cache, cursor, stack)
            size = len(cache)
    finally:
        _end_walk(source)


def _postorder(tree: Tree, names: Callable[[list[str]], list[str] | None] | None = None) -> Iterator[Tree]:
    """Post-order: each node after its children (left to right), the order
    in which a recursive visitor calls its methods.  `names` as for
    :func:`_topdown`."""
    source = _cursor_source(tree)
    cache = None if source is None else _begin_walk(source, tree)
    if source is None or cache is None:
        yield from _python_postorder(tree)
        return
    position = tree._position
    try:
        wanted = names(source.result.display_names()) if names is not None and len(cache) == 1 else None
        cursor = source.result.cursor_postorder(position, wanted)
        tree_class = source.tree_class
        size = len(cache)  # what the cache holds when no one else adds
        while (hit := cursor.next()) is not None:
            at, descriptor = hit
            if at == position and wanted is not None:
                continue
            node = cache.get(at)
            if node is None:
                node = cache.setdefault(at, _lazy_tree(tree_class, source, at, descriptor))
                size += 1
            yield node
            if len(cache) == size:
                continue
            if wanted is not None and _foreign_trees(cache, size, descriptor):
                # The filter judged by the arena's names: the rest of each
                # paused loop of children is walked in Python instead,
                # innermost first, each node after its children.
                for at, index in reversed(cursor.frames()):
                    node = _tree_at(source, cache, at)
                    for child in node.children[index:]:
                        if isinstance(child, Tree):
                            yield from _python_postorder(child)
                    if at != position:
                        yield node
                break
            size = len(cache)
        if wanted is not None:
            # Judged by its own name, last as always.
            yield tree
    finally:
        _end_walk(source)


def _python_topdown(tree: Tree) -> Iterator[Tree]:
    stack: list = [tree]
    while stack:
        node = stack.pop()
        yield node
        stack.extend(child for child in reversed(node.children) if isinstance(child, Tree))


def _python_postorder(tree: Tree) -> Iterator[Tree]:
    stack: list = [(tree, False)]
    while stack:
        node, done = stack.pop()
        if done:
            yield node
            continue
        stack.append((node, True))
        stack.extend((child, False) for child in reversed(node.children) if isinstance(child, Tree))


def _foreign_trees(cache: dict[int, Tree], size: int, descriptor: tuple) -> bool:
    """Whether trees other than the children of the node of `descriptor`
    entered `cache` since it held `size` entries: another walk (or a read of
    other children) made them while a walk that passes over nodes by their
    names in the arena was paused, and they may have been renamed."""
    # A dict keeps its keys in the order they came; islice reads them
    # without running Python code, so no other thread adds one meanwhile.
    newest = list(islice(reversed(cache), len(cache) - size))
    first = descriptor[2]
    last = first + descriptor[3]
    return any(not first <= at < last for at in newest)


def _descriptor_of(source: _Source, tree: Tree) -> tuple:
    """The tree descriptor of a tree of `source`'s result (for any other
    tree, one without children)."""
    if tree._source is source:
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
        tree = cache.setdefault(position, _lazy_tree(source.tree_class, source, position, source.result.node_at(position)))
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


def _eager_tree(eager: Any, tree_class: Callable[..., Any]) -> Any:
    """The trees of a result's ``build_eager()`` structure, made with
    ``tree_class(data, children, meta)`` once each node's children are
    done."""
    if not (type(eager) is tuple and eager and eager[0] is _ETREE_TAG):
        return _leaf(eager)
    _, data, positions, children = eager
    stack: list[tuple[str, Any, Iterator[Any], list[Any]]] = [(data, positions, iter(children), [])]
    while True:
        data, positions, pending, done = stack[-1]
        for child in pending:
            if type(child) is tuple and child and child[0] is _ETREE_TAG:
                stack.append((child[1], child[2], iter(child[3]), []))
                break
            done.append(_leaf(child))
        else:
            stack.pop()
            tree = tree_class(data, done, _meta_from(positions))
            if not stack:
                return tree
            stack[-1][3].append(tree)


def to_tree(result: _native.ParseTree) -> Any:
    """The :class:`Tree` of a whole native parse result, with its tokens (and
    the node positions, when the parser propagates them).  A result whose
    root is not a tree gives that value itself.  Any depth of tree is fine:
    the walk keeps its own stack."""
    return _eager_tree(result.build_eager(), Tree)

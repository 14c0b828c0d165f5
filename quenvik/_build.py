"""Trees made from the engine's parse result (quenvik._native.ParseTree).

A lazy tree is a :class:`~quenvik.tree.Tree` whose list of children is made
on first read.  Until then its ``_children`` is None, and it holds the
result (``_source``) and its position in the result's node arena
(``_position``); its meta is read from the result on first use.  The
children that a read makes are lazy trees of their own, so every tree made
from a result is reachable from the result's root through children lists,
and below an untouched tree no object exists yet.  Nothing refers to a
parent: a dropped tree is freed by reference counting alone, and what it
made with it.

A read makes the children of one node (:func:`read_children`); a walk that
reads every node makes a whole untouched part at once.  No lock is taken:
a node's list of children (and its meta) is made first and then published
only where none is set yet (``_publish``), so the first list set on a node
is the one every reader gets, whether the others were made by another
thread or by a read re-entered on this one (a collector callback, a
finaliser, a tracer, a subclass's code).  Two threads that read one
untouched node at the same moment may both make its children; the list
that loses is dropped before anything in it is handed out.  A reader thus
never waits for another thread, and the interpreter's switches between
threads cost nothing more.

The same loop builds whole trees that hold nothing of the result
(``parse_eager``, :func:`quenvik.tree.to_tree`): their metas are read at once,
and they hold no arena position.  The children lists are those that
``children_of`` makes, filled in place.
"""

from __future__ import annotations

from . import _native
from ._stopping import hold_spare, let_go_of_spare, unless_stopped
from .lexer import _default_token_factory
from .tree import _META_FIELDS, Meta, Tree

# For type checkers only (see quenvik/__init__.py).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any

_TREE_TAG = _native._TREE_TAG
_TOKEN_TAG = _native._TOKEN_TAG
_ROOT = _native.CURSOR_ROOT


def lazy_tree(tree_class: type, result: _native.ParseTree, position: int, data: str) -> Any:
    """A tree of `tree_class` (made without calling its constructor) whose
    children and meta are still to be read from `result` at `position`."""
    tree: Any = object.__new__(tree_class)
    tree.data = data
    tree._meta = None
    tree._position = position
    tree._source = result
    # (Last: until it is set, the tree is not one to read.)
    tree._children = None
    return tree


def _built_tree(tree_class: type, data: str, meta: Meta | None) -> Any:
    """A tree of `tree_class` of a whole build (made without calling its
    constructor): it holds nothing of the result, and the build sets its
    children."""
    tree: Any = object.__new__(tree_class)
    tree.data = data
    tree._children = None
    tree._meta = meta
    tree._source = None
    return tree


# Sets a slot of a tree once (see the module's text): `_publish(slot, tree,
# value)` stores `value` unless the slot holds something other than None,
# and gives what it holds then.  Native, because in Python code a tracer's
# events, a subclass's __setattr__ or the collector's callbacks could run
# other code, and other threads, between the test and the store.
_publish = _native._publish
_CHILDREN = Tree.__dict__["_children"]
_META = Tree.__dict__["_meta"]


def _class_attribute(tree_class: type, name: str) -> Any:
    """What `name` is on `tree_class` itself (the first class of its order
    that defines it, as an instance's lookup finds it), or None."""
    for klass in tree_class.__mro__:
        namespace = klass.__dict__
        if name in namespace:
            return namespace[name]
    return None


def _keeps_tree_slots(tree_class: type) -> bool:
    """Whether `tree_class` reads ``_children`` and ``_meta`` from Tree's own
    slots, those that `_publish` sets.  A class that puts a slot or a
    property of its own under one of these names would never see what a
    fill publishes."""
    return _class_attribute(tree_class, "_children") is _CHILDREN and _class_attribute(tree_class, "_meta") is _META


def builds_lazily(tree_class: Any) -> bool:
    """Whether trees of `tree_class` may be made without calling it: a Tree
    subclass that keeps Tree's construction and Tree's own ``_children``
    and ``_meta`` (trees of any other are made by calling it, and set those
    through its own attributes)."""
    return (
        isinstance(tree_class, type)
        and issubclass(tree_class, Tree)
        and tree_class.__init__ is Tree.__init__
        and tree_class.__new__ is Tree.__new__
        and _keeps_tree_slots(tree_class)
    )


def root_value(result: _native.ParseTree, tree_class: type) -> Any:
    """The value of a parse result: a lazy tree of `tree_class` when the
    root is a tree, else the root value itself (a token, or what an embedded
    transformer made)."""
    root = result.root()
    if type(root) is tuple and root:
        tag = root[0]
        if tag is _TREE_TAG:
            return lazy_tree(tree_class, result, _ROOT, root[1])
        if tag is _TOKEN_TAG:
            return _default_token_factory(root)
    return root


def listing(tree: Tree) -> list[list[Tree]]:
    """Every tree of `tree`, each once, by depth (`tree` alone first), each
    depth from its rightmost tree to its leftmost, having made the
    untouched lazy parts."""
    levels: list[list[Tree]] = []
    try:
        read_children(tree, True, levels=levels)
    except BaseException:
        # (Let go of now, as what the fill made: before the callers'
        # tracebacks are made.)
        levels.clear()
        raise
    return levels


def meta_value(tree: Tree) -> Meta | None:
    """The tree's Meta, read from its result when still pending, or None
    when it has none."""
    meta = tree._meta
    if meta is None:
        result = tree._source
        if result is not None:
            meta = meta_of(result, result.node_at(tree._position)[4])
            if meta is not None:
                meta = _publish(_META, tree, meta)
    return meta


def made_meta(tree: Tree) -> Meta:
    """The tree's Meta, made empty when it has none."""
    meta = meta_value(tree)
    if meta is None:
        meta = Meta()
        if _class_attribute(type(tree), "_meta") is _META:
            meta = _publish(_META, tree, meta)
        else:
            # (A `_meta` of the class's own, which _publish cannot set.)
            tree._meta = meta
    return meta


# The trees that a walk went through already, by id, in sets of their own
# by the id's low bits (objects are 16-byte aligned): a set of a million
# ids grows (and goes) in one step that holds the interpreter lock for a
# tenth of a second, while other threads wait.
_SHARDS = 64
_SHARD_MASK = _SHARDS - 1


# The fills and builds below keep the rule of quenvik._stopping: the long
# loops give back what stops them, and what a lazy fill published stays, so
# a fill holds address space back for the way out.


def read_children(
    tree: Tree,
    whole: bool = False,
    result: _native.ParseTree | None = None,
    descriptor: tuple[Any, ...] | None = None,
    levels: list[list[Tree]] | None = None,
) -> list[Any]:
    """The children of a lazy tree, made from its result unless they are
    set; `whole`: with every tree and token below it at once (for a walk
    that reads them all).  (`result`, `descriptor`, `levels`: see
    :func:`_make`.)  What stops the fill is raised once the root of a tree
    built whole is unset, which its caller drops."""
    hold_spare()
    error = _make(tree, whole, result, descriptor, levels)
    if error is None:
        return tree._children  # type: ignore[return-value]
    if result is not None:
        tree._children = None
    # (As unless_stopped raises, with `error` out of this frame.)
    let_go_of_spare()
    try:
        raise error
    finally:
        # (Not held by this frame, which the traceback holds.)
        del error


def _make(
    top: Tree,
    whole: bool,
    result: _native.ParseTree | None = None,
    descriptor: tuple[Any, ...] | None = None,
    levels: list[list[Tree]] | None = None,
) -> BaseException | None:
    """Makes the children of `top` from the arena when it is an untouched
    lazy tree (or, with `result`, a tree of that result's `descriptor` that
    is being built whole) and, `whole`, those of every such tree below it.
    The trees made are lazy trees of the node's class over its result;
    built whole (`result`), they hold nothing of it and get their metas
    now.

    Goes depth-first, each node's children from the right (a stack: for
    the memory's sake, a breadth-first order takes half as long again).
    With `levels`, the trees it goes through are noted by depth, in that
    order.  A tree whose children exist already (a tree that was read, or
    built in Python) is gone through as it is, its trees each once; the
    trees made here are only referred to by their parents.

    Each node's list of children is made whole and then published, unless
    the node got children meanwhile (from another thread, or from a read
    re-entered on this one): those are kept, and gone through instead.  A
    fill that stops halfway (out of memory, an interrupt) leaves untouched
    lazy trees behind, which read their children later, and loses none;
    it gives what stopped it (None when it is done)."""
    # (node, its descriptor when its children are still to be made from
    # the arena, its depth)
    stack: list[tuple[Tree, tuple[Any, ...] | None, int]] = [(top, descriptor, 0)]
    push = stack.append
    seen: list[set[int]] | None = None
    made: list[Any] | None  # a node's children, until they are published
    bound = None  # the result whose methods are at hand
    make = lazy_tree
    built = _built_tree
    publish = _publish
    slot = _CHILDREN
    meta_from = _meta_from
    token = _default_token_factory
    try:
        while stack:
            node, descriptor, depth = stack.pop()
            if levels is not None:
                if depth < len(levels):
                    levels[depth].append(node)
                else:
                    levels.append([node])
            children = node._children
            if children is None:
                source = node._source
                if source is None:
                    source = result
                    if source is None:
                        continue
                if descriptor is None:
                    descriptor = source.node_at(node._position)
                if source is not bound:
                    bound = source
                    children_of = source.children_of
                    node_meta = source.node_meta
                tree_class = type(node)
                start = descriptor[2]
                made = children_of(start, descriptor[3]) if descriptor[3] else []
                # The trees made are pushed as they are made; taken off
                # again when the list is not the one published.
                mark = len(stack)
                # (A counter of its own: enumerate's pairs cost a tenth of
                # the fill.)
                index = -1
                if result is None:
                    for value in made:
                        index += 1
                        if type(value) is tuple and value:
                            tag = value[0]
                            if tag is _TREE_TAG:
                                child = made[index] = make(tree_class, source, start + index, value[1])
                                if whole:
                                    push((child, value, depth + 1))
                            elif tag is _TOKEN_TAG:
                                made[index] = token(value)
                else:
                    for value in made:
                        index += 1
                        if type(value) is tuple and value:
                            tag = value[0]
                            if tag is _TREE_TAG:
                                meta_id = value[4]
                                meta = None if meta_id < 0 else meta_from(node_meta(meta_id))
                                child = made[index] = built(tree_class, value[1], meta)
                                push((child, value, depth + 1))
                            elif tag is _TOKEN_TAG:
                                made[index] = token(value)
                children = publish(slot, node, made)
                if children is made:
                    continue
                del stack[mark:]
                made = None
            if whole:
                if seen is None:
                    seen = [set() for _ in range(_SHARDS)]
                    seen[id(top) >> 4 & _SHARD_MASK].add(id(top))
                for child in children:
                    if isinstance(child, Tree):
                        key = id(child)
                        shard = seen[key >> 4 & _SHARD_MASK]
                        if key not in shard:
                            shard.add(key)
                            push((child, None, depth + 1))
        if seen is not None:
            # Emptied one by one: other threads run between them.
            for shard in seen:
                shard.clear()
    except BaseException as error:
        # (Out of memory, most likely.)  What was made goes now, before the
        # callers' tracebacks are made (which need memory too), and not with
        # the traceback that holds this frame: the trees not handed to a
        # tree yet (and, for a tree built whole, the whole tree, once
        # read_children unsets its root).  A lazy fill keeps what it
        # published.  Nothing here may raise (see above read_children).
        stack = push = node = children = made = child = value = seen = None  # type: ignore[assignment]
        return error
    return None


def _meta_from(positions: tuple[int | None, ...] | None) -> Meta | None:
    if positions is None:
        return None
    meta = Meta()
    for name, value in zip(_META_FIELDS, positions, strict=False):
        if value is not None:
            setattr(meta, name, value)
    meta.empty = False
    return meta


def meta_of(result: _native.ParseTree, meta_id: int) -> Meta | None:
    """The Meta of the node whose meta id is `meta_id` (-1: none)."""
    return None if meta_id < 0 else _meta_from(result.node_meta(meta_id))


def _leaf(value: Any) -> Any:
    if type(value) is tuple and value and value[0] is _TOKEN_TAG:
        return _default_token_factory(value)
    return value


def whole_tree(result: _native.ParseTree, tree_class: Any) -> Any:
    """The whole tree of a parse result, holding nothing of it, made with
    `tree_class`: a Tree subclass that keeps Tree's construction is filled
    in directly, any other callable is called as ``tree_class(data,
    children, meta)`` once each node's children are done.  A root that is
    not a tree gives its value."""
    root = result.root()
    if not (type(root) is tuple and root and root[0] is _TREE_TAG):
        return _leaf(root)
    if not builds_lazily(tree_class):
        return _whole_calls(result, tree_class, root)
    top = _built_tree(tree_class, root[1], meta_of(result, root[4]))
    read_children(top, True, result, root)
    return top


def _whole_calls(result: _native.ParseTree, make: Callable[..., Any], root: tuple[Any, ...]) -> Any:
    built: list[Any] = [None]
    unless_stopped(_calls(result, make, root, built))
    return built[0]


def _calls(
    result: _native.ParseTree, make: Callable[..., Any], root: tuple[Any, ...], built: list[Any]
) -> BaseException | None:
    """Sets ``built[0]`` to the tree of `result` made by calls of `make`
    (see :func:`whole_tree`), or gives what stopped that."""
    children_of = result.children_of
    token = _default_token_factory

    def frame(descriptor: tuple[Any, ...]) -> list[Any]:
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
                if type(value) is tuple and value:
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
            tree = make(top[0], children, meta_of(result, top[1]))
            if not stack:
                built[0] = tree
                return None
            parent = stack[-1]
            parent[2][parent[3]] = tree
            parent[3] += 1
    except BaseException as error:
        # As in _make.
        stack = top = children = value = tree = parent = None  # type: ignore[assignment]
        return error

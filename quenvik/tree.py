"""Parse trees as Python objects.

A :class:`Tree` is a node: its ``data`` (the rule or alias name) and its
``children`` (trees, tokens, or None for an absent optional part).  With
``propagate_positions`` its :class:`Meta` holds the positions of the text the
node covers.

``quenvik.Tolm.parse`` gives its tree lazily: the result stays in the native
arena, and a node's ``children`` (and ``meta``) become Python objects the
first time they are read, so a parse that is never walked builds no Python
objects beyond its root.  Apart from that a lazy tree is an ordinary tree:
every tree that a read or a walk hands out is reachable from its root
through children lists, so a node is one object for as long as the root
lives, and changes made to it (a new name, new children) are seen by every
later walk.  A walk that reads every node makes the Python objects of an
untouched part at once, then walks them.  Several threads may read one tree
at once, and every thread is handed the tree's own objects; a read never
waits for another thread (two threads that read the same untouched node at
the same moment may both make it, and one of the two is dropped unseen).
Nothing of a tree refers back to its parents, so a tree that is dropped is
freed at once by reference counting.  A tree made by a parse
keeps the parse's native result alive (the whole of it, also when only a
subtree is kept); ``copy.deepcopy`` gives a tree that holds nothing of it.

Every walk, the comparisons, ``repr``, ``pickle`` and ``copy.deepcopy`` keep
their own stack: a tree of any depth is fine.  They also end on a tree that
contains itself (a tree that is a child of one of its subtrees): a walk does
not go again into a tree it is inside of, so on such a tree too every walk
hands out each tree and value once for each way down to it from where it
started (a subtree with two parents, as every derivation of an ambiguous
text has, comes twice, except in :meth:`Tree.iter_subtrees` and the walks
that use it).  What has no value for such a tree, ``hash``, ``pretty`` and
``Transformer.transform``, raises RecursionError, naming the trees of the
cycle.

Every walk, the comparisons, ``repr``, copies, pickles and
``Transformer.transform`` read a node's own list of children: the list that
Tree's ``children`` gives and sets, at the root as below it.  A subclass
that overrides ``children`` (a property that leaves the None placeholders
out, say) changes what its own readers see, not what a walk sees: the
engine's roads (a transformer embedded in the parse, the transform of an
untouched part straight from the parse result) never see such a property,
and the walks agree with them.

:func:`to_tree` makes the ``Tree`` objects of a whole native result at once
(``quenvik._native.ParseTree``).
"""

from __future__ import annotations

from . import _native
from ._stopping import unless_stopped
from .exceptions import _excerpt
from .lexer import Token

# For type checkers only (see quenvik/__init__.py).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterator
    from typing import Any

__all__ = ["Tree", "Meta", "to_tree"]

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
    # _meta: a Meta, or None (for a lazy tree: perhaps not read yet);
    # _source: None, or the parse result (quenvik._native.ParseTree) a lazy
    #   tree reads from, with
    # _position: the tree's position in that result's node arena (unset
    #   on a tree that holds nothing of a result).
    # (quenvik._build makes and fills lazy trees.)
    __slots__ = ("data", "_children", "_meta", "_source", "_position")

    data: str
    _children: list[Any] | None
    _meta: Meta | None
    _source: _native.ParseTree | None
    _position: int

    def __init__(self, data: str, children: list[Any], meta: Meta | None = None) -> None:
        self.data = data
        self._children = children
        self._meta = meta
        self._source = None

    @property
    def children(self) -> list[Any]:
        """The node's children: trees, tokens, None placeholders or the values
        a transformer made.  This list is what every walk reads, also when a
        subclass overrides this property (see the module's text)."""
        children = self._children
        if children is None and self._source is not None:
            children = _build.read_children(self)
        return children  # type: ignore[return-value]

    @children.setter
    def children(self, children: list[Any]) -> None:
        # (A read under way, on this thread or another, keeps what is set
        # here: it publishes its own list only where none is set.)
        self._children = children

    @property
    def meta(self) -> Meta:
        """The node's positions (made empty on first access)."""
        meta = self._meta
        if meta is None:
            meta = _build.made_meta(self)
        return meta

    def __repr__(self) -> str:
        return unless_stopped(_repr(self))

    def pretty(self, indent_str: str = "  ") -> str:
        """The tree as indented text, one node per line; a node whose only
        child is a token shows it on its own line.  A tree that contains
        itself has none: RecursionError, naming the trees of the cycle."""
        return unless_stopped(_pretty(self, indent_str))

    # Walks.  Each is a generator: nothing is read before the first value is
    # asked for.

    def iter_subtrees(self) -> Iterator[Tree]:
        """Every tree of this one, itself included, each after all of its
        subtrees, and each once.  The order is a breadth-first listing (each
        node's children last to first) read backwards, so nodes nearer this
        one come later; it is fixed when the walk starts."""
        # That is, depth by depth from the deepest, each depth left to right.
        for level in reversed(_build.listing(self)):
            yield from reversed(level)

    def iter_subtrees_topdown(self) -> Iterator[Tree]:
        """Every tree of this one, itself first, in pre-order (children left
        to right).  A node's children are read after the node is handed out,
        so changes made to them meanwhile are followed.  A tree met again
        inside itself is passed over."""
        return _pre_order(self)

    def find_pred(self, pred: Callable[[Tree], bool]) -> Iterator[Tree]:
        """The subtrees for which `pred` is true, in the order of
        :meth:`iter_subtrees`."""
        return (tree for tree in self.iter_subtrees() if pred(tree))

    def find_data(self, data: str) -> Iterator[Tree]:
        """The subtrees whose ``data`` is `data`, in the order of
        :meth:`iter_subtrees`."""
        return (tree for tree in self.iter_subtrees() if tree.data == data)

    def scan_values(self, pred: Callable[[Any], bool]) -> Iterator[Any]:
        """The values below this tree that are not trees (tokens, None
        placeholders and transformed values) for which `pred` is true, in
        text order.  A tree met again inside itself is passed over."""
        # (As _pre_order goes: a tree whose one child is a value gives it
        # at once.)
        inside = {id(self): self}
        stack: list[Iterator[Any]] = [iter(_filled(self))]
        while stack:
            for child in stack[-1]:
                if isinstance(child, Tree):
                    children = child._children
                    if children is None:
                        children = _filled(child)
                    if len(children) != 1 or isinstance(children[0], Tree):
                        key = id(child)
                        if key not in inside:
                            inside[key] = child
                            stack.append(iter(children))
                            break
                        continue
                    child = children[0]
                if pred(child):
                    yield child
            else:
                del stack[-1]
                inside.popitem()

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
        return unless_stopped(_equal(self, other))

    def __hash__(self) -> int:
        """A hash of ``data`` and the children (trees by their own hash);
        any depth is fine. A tree that contains itself cannot be hashed."""
        return unless_stopped(_hash(self))

    # Copies.  A copy is an ordinary tree: it holds nothing of the parse
    # result it came from.  It has every field of its subclass; one that
    # holds the node's own list of children or meta (an alias, or where a
    # property of the class keeps them) holds the copy's own.

    def __copy__(self) -> Tree:
        """A new node with this one's data, meta, list of children and
        fields."""
        return _shell(type(self), self.data, _children_of(self), _build.meta_value(self), _extra_state(self))

    def __deepcopy__(self, memo: dict[int, Any]) -> Tree:
        """A copy of the whole tree; shared subtrees stay shared and a tree
        that contains itself is copied as such."""
        from copy import deepcopy

        root: Tree | None = memo.get(id(self))
        if root is not None:
            return root
        return unless_stopped(_deep_copy(self, memo, deepcopy))

    def __reduce__(self) -> tuple[Any, ...]:
        """Pickles the tree as one flat listing of its nodes (the nodes of a
        deep tree would nest too deeply for pickle otherwise).  The pickles
        of every earlier form of the package load too: see
        :meth:`__setstate__` and :func:`_unflatten`."""
        return (_unflatten, unless_stopped(_flatten(self)))

    def __setstate__(self, state: Any) -> None:
        """Loads a node of a pickle made before trees were pickled as
        listings, which held each node's fields as the pickle module finds
        them: (the ``__dict__`` or None, the slots), the list of children in
        a slot of its own named ``children``."""
        fields, slots = state if type(state) is tuple else (state, None)
        held = {**(fields or {}), **(slots or {})}
        data, children, meta = held.pop("data", None), held.pop("children", []), held.pop("_meta", None)
        _fill(self, data, children, meta, held)


# Work items of Tree.__repr__: text to write, a value to write, the end of a
# list of children.
_TEXT, _VALUE, _CLOSE = object(), object(), object()


def _own(value: Any, method: str) -> bool:
    """Whether `value` is a Tree whose `method` is Tree's own (the walks of
    Tree's methods go into such trees themselves; other values answer for
    themselves)."""
    return isinstance(value, Tree) and getattr(type(value), method, None) is getattr(Tree, method)


# The walks.  Each reads a node's own list of children (never a subclass's
# `children`): with _filled, which makes an untouched lazy part whole at
# once, or, where a walk may stop early, _children_of.


def _children_of(tree: Tree) -> list[Any]:
    """The children of `tree`, as Tree's own ``children`` reads them."""
    children = tree._children
    if children is None and tree._source is not None:
        children = _build.read_children(tree)
    return children  # type: ignore[return-value]


def _filled(tree: Tree) -> list[Any]:
    """The children of `tree` for a walk that reads every node below it: an
    untouched lazy tree makes its whole subtree first."""
    children = tree._children
    if children is None and tree._source is not None:
        children = _build.read_children(tree, True)
    return children  # type: ignore[return-value]


def _pre_order(tree: Tree) -> Iterator[Tree]:
    """The trees of `tree` depth-first, children left to right, each node
    before its children, which are read after the node was handed out.  A
    tree met again inside itself is passed over."""
    # (A generator: kept short, see quenvik._stopping; scan_values is near
    # the limit.)  `inside` holds the trees whose children are being walked,
    # by id, innermost last (popitem takes the last): as deep as the tree,
    # it costs less than a set of every tree walked, and leaves the walk of
    # a subtree with two parents as it was.  A tree whose one child is a
    # value holds no tree: it takes no frame, which pays for the rest.
    yield tree
    inside = {id(tree): tree}
    stack: list[Iterator[Any]] = [iter(_filled(tree))]
    while stack:
        for child in stack[-1]:
            if isinstance(child, Tree) and id(child) not in inside:
                yield child
                children = child._children
                if children is None:
                    children = _filled(child)
                if len(children) != 1 or isinstance(children[0], Tree):
                    inside[id(child)] = child
                    stack.append(iter(children))
                    break
        else:
            del stack[-1]
            inside.popitem()


def _post_order(tree: Tree) -> Iterator[Tree]:
    """The trees of `tree` depth-first, children left to right, each node
    after its children.  A tree met again inside itself is passed over."""
    # (As _pre_order goes.)
    inside = {id(tree): tree}
    stack: list[Iterator[Any]] = [iter(_filled(tree))]
    while stack:
        for child in stack[-1]:
            if isinstance(child, Tree) and id(child) not in inside:
                children = child._children
                if children is None:
                    children = _filled(child)
                if len(children) == 1 and not isinstance(children[0], Tree):
                    yield child
                    continue
                inside[id(child)] = child
                stack.append(iter(children))
                break
        else:
            del stack[-1]
            yield inside.popitem()[1]


def _cycle_error(doing: str, path: list[Tree], again: Tree) -> RecursionError:
    """The error of a walk that has no result for a tree that contains
    itself: `path` lists the trees the walk is inside of, outermost first,
    and `again` is one of them, met again as a child of the last."""
    start = next(index for index, node in enumerate(path) if node is again)
    names = [_excerpt(str(node.data)) for node in path[start:]]
    names.append(names[0])
    if len(names) > 9:
        names[4:-4] = [f"... {len(names) - 8} more"]
    return RecursionError(f"a tree that contains itself cannot be {doing}: {' -> '.join(names)}")


# The walks below keep the rule of quenvik._stopping: each catches what
# stops it, lets go of what it holds and gives it back, and the short method
# that called it raises it with unless_stopped.


def _repr(tree: Tree) -> str | BaseException:
    """The text the built-in reprs would give for the nested trees and their
    lists of children ("[...]" for a list that holds itself), written with a
    stack of its own so that any depth is fine."""
    out: list[str] = []
    open_lists: set[int] = set()
    stack: list[tuple[object, Any]] = [(_VALUE, tree)]
    try:
        while stack:
            what, item = stack.pop()
            if what is _TEXT:
                out.append(item)
            elif what is _CLOSE:
                open_lists.discard(item)
                out.append("])")
            elif not _own(item, "__repr__"):
                out.append(repr(item))
            elif type(children := _filled(item)) is not list:
                out.append(f"Tree({item.data!r}, {children!r})")
            elif id(children) in open_lists:
                out.append(f"Tree({item.data!r}, [...])")
            else:
                open_lists.add(id(children))
                stack.append((_CLOSE, id(children)))
                for index in range(len(children) - 1, -1, -1):
                    stack.append((_VALUE, children[index]))
                    if index:
                        stack.append((_TEXT, ", "))
                stack.append((_TEXT, f"Tree({item.data!r}, ["))
        return "".join(out)
    except BaseException as error:
        out = open_lists = stack = item = children = None  # type: ignore[assignment]
        return error


def _pretty(tree: Tree, indent_str: str) -> str | BaseException:
    """Tree.pretty's text."""
    lines: list[str] = []
    # The trees whose children are being written, each with what was being
    # written around it (the iterator and indent to go back to), and their
    # ids.
    frames: list[tuple[Tree, Iterator[Any], str]] = []
    inside: set[int] = set()
    pending: Iterator[Any] = iter((tree,))
    indent = ""
    try:
        while True:
            for node in pending:
                if not isinstance(node, Tree):
                    lines.append(f"{indent}{node}\n")
                    continue
                children = _filled(node)
                if len(children) == 1 and not isinstance(children[0], Tree):
                    lines.append(f"{indent}{node.data}\t{children[0]}\n")
                    continue
                if id(node) in inside:
                    return _cycle_error("pretty-printed", [frame[0] for frame in frames], node)
                lines.append(f"{indent}{node.data}\n")
                inside.add(id(node))
                frames.append((node, pending, indent))
                pending = iter(children)
                indent += indent_str
                break
            else:
                if not frames:
                    return "".join(lines)
                node, pending, indent = frames.pop()
                inside.discard(id(node))
    except BaseException as error:
        lines = frames = inside = pending = node = children = None  # type: ignore[assignment]
        return error


def _equal(tree: Tree, other: Tree) -> bool | BaseException:
    """Whether `tree` and `other` are equal (see Tree.__eq__)."""
    compared: set[tuple[int, int]] = set()
    stack: list[tuple[Tree, Tree]] = [(tree, other)]
    try:
        while stack:
            left, right = stack.pop()
            if left is right or (id(left), id(right)) in compared:
                continue
            compared.add((id(left), id(right)))
            if not left.data == right.data:
                return False
            ours, theirs = _children_of(left), _children_of(right)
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
    except BaseException as error:
        compared = stack = left = right = ours = theirs = mine = other_child = None  # type: ignore[assignment]
        return error


def _hash(tree: Tree) -> int | BaseException:
    """The hash of `tree` (see Tree.__hash__)."""
    hashes: dict[int, int] = {}  # id of a finished tree -> its hash
    open_trees: set[int] = set()
    stack: list[tuple[Tree, bool]] = [(tree, False)]
    try:
        while stack:
            item, expanded = stack.pop()
            if id(item) in hashes:
                continue
            children = tuple(_filled(item))
            if expanded:
                open_trees.discard(id(item))
                keys = tuple(hashes[id(child)] if _own(child, "__hash__") else child for child in children)
                hashes[id(item)] = hash((item.data, keys))
                continue
            if id(item) in open_trees:
                raise RecursionError("a tree that contains itself cannot be hashed")
            open_trees.add(id(item))
            stack.append((item, True))
            stack.extend((child, False) for child in children if _own(child, "__hash__"))
        return hashes[id(tree)]
    except BaseException as error:
        hashes = open_trees = stack = item = children = keys = None  # type: ignore[assignment]
        return error


def _deep_copy(tree: Tree, memo: dict[int, Any], deepcopy: Callable[..., Any]) -> Tree | BaseException:
    """A copy of the whole of `tree` (see Tree.__deepcopy__), recorded in
    `memo`, or what stopped it, with the copies it recorded taken out of
    `memo` again (which keeps the order in which they came)."""
    known = len(memo)
    root = _deep_copy_walk(tree, memo, deepcopy)
    if not isinstance(root, Tree):
        while len(memo) > known:
            memo.popitem()
    return root


def _deep_copy_walk(tree: Tree, memo: dict[int, Any], deepcopy: Callable[..., Any]) -> Tree | BaseException:
    try:
        own = _filled(tree)
        root, copied = _deep_shell(tree, own, memo, deepcopy)
        stack: list[tuple[Iterator[Any], list[Any]]] = [(iter(own), copied)]
        while stack:
            pending, out = stack[-1]
            for child in pending:
                # (Tree itself without a call: the common case.)
                if type(child) is Tree or _own(child, "__deepcopy__"):
                    made = memo.get(id(child))
                    if made is None:
                        own = _filled(child)
                        made, copied = _deep_shell(child, own, memo, deepcopy)
                        out.append(made)
                        stack.append((iter(own), copied))
                        break
                    out.append(made)
                else:
                    out.append(deepcopy(child, memo))
            else:
                stack.pop()
        return root
    except BaseException as error:
        own = root = copied = stack = pending = out = child = made = None  # type: ignore[assignment]
        return error


# Copies and pickling.

_EXTRA_SLOTS: dict[type, tuple[str, ...]] = {}


def _extra_slots(tree_class: type) -> tuple[str, ...]:
    """The slots that subclasses of Tree add.  A slot named as one of
    Tree's own (a subclass's own ``_children``) is not among them: a copy
    sets it as it sets Tree's."""
    names = _EXTRA_SLOTS.get(tree_class)
    if names is None:
        found: list[str] = []
        for klass in tree_class.__mro__:
            if klass is Tree:
                break
            slots = klass.__dict__.get("__slots__", ())
            for name in (slots,) if isinstance(slots, str) else slots:
                if name in ("__dict__", "__weakref__") or name in Tree.__slots__:
                    continue
                if name.startswith("__") and not name.endswith("__"):
                    name = f"_{klass.__name__.lstrip('_')}{name}"
                found.append(name)
        names = _EXTRA_SLOTS[tree_class] = tuple(found)
    return names


def _extra_state(tree: Tree) -> dict[str, Any] | None:
    """The fields that a subclass adds to Tree's own (slots, and the
    instance's ``__dict__``), or None.  An entry of the ``__dict__`` named
    as one of Tree's fields (where a property of the class keeps it) is not
    among them: a copy sets those as Tree's own."""
    if type(tree) is Tree:
        return None
    fields = getattr(tree, "__dict__", None)
    state = {name: value for name, value in fields.items() if name not in Tree.__slots__} if fields else {}
    for name in _extra_slots(type(tree)):
        if hasattr(tree, name):
            state[name] = getattr(tree, name)
    return state or None


def _shell(
    tree_class: type[Tree], data: Any, children: list[Any], meta: Meta | None, state: dict[str, Any] | None
) -> Tree:
    """A plain (not lazy) tree of `tree_class`, made without calling its
    constructor, with `state` (see :func:`_extra_state`) set on it."""
    tree = object.__new__(tree_class)
    _fill(tree, data, children, meta, state)
    return tree


def _fill(tree: Tree, data: Any, children: list[Any], meta: Meta | None, state: dict[str, Any] | None) -> None:
    """Sets a plain tree's fields: `state` (the fields a subclass added),
    then Tree's own."""
    if state:
        for name, value in state.items():
            object.__setattr__(tree, name, value)
    # Tree's own fields after the subclass's: a subclass whose `_children`
    # or `_meta` is a property that keeps the value in a field of its own
    # has that field's old value (the original's list) replaced here.
    tree.data = data
    tree._children = children
    tree._meta = meta
    tree._source = None


def _deep_shell(
    tree: Tree, children: list[Any], memo: dict[int, Any], deepcopy: Callable[..., Any]
) -> tuple[Tree, list[Any]]:
    """A copy of `tree`, whose list of `children` is to be copied, and the
    copy's own list, still empty.  Both are recorded in `memo` before the
    node's parts are copied: a part may refer back to the node, and a field
    that holds its list of children gets the copy's."""
    copied: list[Any] = []
    made = _shell(type(tree), None, copied, None, None)
    memo[id(tree)] = made
    if type(children) is list:
        # (The list is the original tree's, which outlives the memo's use:
        # no other object takes its id meanwhile.)
        memo[id(children)] = copied
    # (A str and None are their own copies, as deepcopy gives them: no call
    # for the common case.)
    data = tree.data
    if type(data) is not str:
        data = deepcopy(data, memo)
    meta = _build.meta_value(tree)
    if meta is not None:
        meta = deepcopy(meta, memo)
    state = _extra_state(tree)
    if state:
        for name, value in deepcopy(state, memo).items():
            object.__setattr__(made, name, value)
    # (After the state, as in _shell.)
    made.data = data
    made._children = copied
    made._meta = meta
    return made, copied


# Entries of a flat listing: a node (its class, data, meta, number of
# children and extra state, and the names of the fields in that state that
# hold the node's own list of children), a node listed before (its number),
# or a value.  (A field that holds the node's meta is the same object
# as the meta in the pickle.)
_NODE, _REF, _LEAF = 0, 1, 2
_KINDS = bytes((_NODE, _REF, _LEAF))


def _flatten(tree: Tree) -> tuple[bytes, list[Any]] | BaseException:
    """The tree as a pre-order listing: each node followed by its children
    (or what stopped the walk: see quenvik._stopping)."""
    kinds = bytearray()
    values: list[Any] = []
    numbers: dict[int, int] = {}  # id of a listed node -> its number

    def node(item: Tree) -> Any:
        numbers[id(item)] = len(numbers)
        children = _filled(item)
        kinds.append(_NODE)
        meta = _build.meta_value(item)
        state = _extra_state(item)
        aliases = tuple(name for name, value in state.items() if value is children) if state else ()
        for name in aliases:
            del state[name]  # type: ignore[union-attr]
        values.append((type(item), item.data, meta, len(children), state, aliases))
        return iter(children)

    try:
        stack = [node(tree)]
        while stack:
            for child in stack[-1]:
                if type(child) is Tree or _own(child, "__reduce__"):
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
    except BaseException as error:
        kinds = values = numbers = stack = child = None  # type: ignore[assignment]
        return error


def _unflatten(kinds: bytes, values: list[Any]) -> Any:
    """The tree of a listing made by :func:`_flatten`, or by its earlier
    form, whose nodes had five fields (no names of fields that alias the
    children).  A listing that is neither (a damaged pickle) raises
    ValueError, saying where it does not match."""
    # (The earlier form is told by the error it raises, at its first node:
    # a check of each node would cost the listings of today's form.  So is
    # a damaged listing, which is then looked at entry by entry; an error of
    # a sound listing (a class's own) is raised as it stands.)
    try:
        return _listed_tree(kinds, values)
    except (ValueError, TypeError, IndexError, AttributeError):
        fault = _listing_fault(kinds, values)
        if fault is not None:
            raise ValueError(f"a damaged tree pickle: its listing of nodes does not match ({fault})") from None
        widened = _widened(kinds, values)
        if widened is None:
            raise
    return _listed_tree(kinds, widened)


def _listing_fault(kinds: bytes, values: list[Any]) -> str | None:
    """Where `kinds` and `values` fail to be a listing of one tree, of
    today's form or the earlier one, or None when they are one."""
    if type(kinds) is not bytes or type(values) is not list:
        return "not a string of kinds and a list of entries"
    if len(kinds) != len(values):
        return f"{len(kinds)} kinds for {len(values)} entries"
    nodes = 0
    to_come = [1]  # the entries still to come of each open node, the root's place first
    for index, (kind, value) in enumerate(zip(kinds, values, strict=True)):
        if not to_come:
            return f"entry {index} comes after the whole tree"
        to_come[-1] -= 1
        if kind == _NODE:
            if type(value) is not tuple:
                return f"entry {index} is a node, but not a tuple"
            if len(value) not in (5, 6):
                return f"entry {index} is a node of {len(value)} fields, not 6"
            tree_class, _, _, count, state, *aliases = value
            if not (isinstance(tree_class, type) and issubclass(tree_class, Tree)):
                return f"entry {index} is a node whose class is not a Tree class"
            if type(count) is not int or count < 0:
                return f"entry {index} is a node whose number of children is not a count"
            names = aliases[0] if aliases else ()
            if not (type(names) is tuple and all(type(name) is str for name in names)):
                return f"entry {index} is a node whose aliases are not a tuple of names"
            if not (type(state) is dict or (state is None and not names)):
                return f"entry {index} is a node whose fields are not a dict"
            nodes += 1
            to_come.append(count)
        elif kind == _REF:
            if type(value) is not int or not 0 <= value < nodes:
                return f"entry {index} refers to no node listed before it"
        elif kind != _LEAF:
            return f"entry {index} is of no kind"
        while to_come and not to_come[-1]:
            to_come.pop()
    return "it ends inside a node" if to_come else None


def _widened(kinds: bytes, values: list[Any]) -> list[Any] | None:
    """The listing with each node of five fields given the sixth, or None
    when it has no such node."""
    widened = None
    for index, (kind, value) in enumerate(zip(kinds, values, strict=False)):
        if kind == _NODE and len(value) == 5:
            if widened is None:
                widened = list(values)
            widened[index] = (*value, ())
    return widened


def _listed_tree(kinds: bytes, values: list[Any]) -> Any:
    """The tree of a listing made by :func:`_flatten`."""
    # A byte that names no kind would be taken for a leaf below, and a
    # damaged pickle would load as another tree: one pass over the bytes
    # finds it, where a test per entry would slow every sound load.
    if kinds.translate(None, _KINDS):
        raise ValueError("an entry of no kind")
    nodes: list[Tree] = []
    open_nodes: list[list[Any]] = []  # [children list, children still to come]
    root, rooted = None, False
    for kind, value in zip(kinds, values, strict=True):
        if kind == _NODE:
            tree_class, data, meta, count, state, aliases = value
            children: list[Any] = []
            if aliases:
                state.update((name, children) for name in aliases)
            item = _shell(tree_class, data, children, meta, state)
            nodes.append(item)
        elif kind == _REF:
            item = nodes[value]
        else:
            item = value
        if open_nodes:
            top = open_nodes[-1]
            top[0].append(item)
            top[1] -= 1
        elif rooted:
            raise ValueError("an entry after the whole tree")
        else:
            root, rooted = item, True
        if kind == _NODE and count:
            open_nodes.append([children, count])
        while open_nodes and not open_nodes[-1][1]:
            open_nodes.pop()
    if open_nodes:
        raise ValueError("a tree listing that ends inside a node")
    return root


def to_tree(result: _native.ParseTree) -> Any:
    """The :class:`Tree` of a whole native parse result, with its tokens (and
    the node positions, when the parser propagates them), holding nothing of
    the result.  A result whose root is not a tree gives that value itself.
    Any depth of tree is fine: the build keeps its own stack."""
    return _build.whole_tree(result, Tree)


# (Imported last: quenvik._build makes Trees and Metas, and may be imported
# first.)
from . import _build  # noqa: E402

"""Parse trees as Python objects.

A :class:`Tree` is a node: its ``data`` (the rule or alias name) and its
``children`` (trees, tokens, or None for an absent optional part).  With
``propagate_positions`` its :class:`Meta` holds the positions of the text the
node covers.

A parse gives its result as a :class:`quenvik._native.ParseTree`, which keeps
the tree natively; :func:`to_tree` makes the ``Tree`` objects of a whole
result::

    tree = to_tree(parser.parse(text))
    print(tree.pretty())
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import Any

from . import _native
from .lexer import _default_token_factory

__all__ = ["Tree", "Meta", "to_tree"]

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
    """A parse tree node: ``data`` and its ``children``."""

    __slots__ = ("data", "children", "_meta")

    data: str
    children: list

    def __init__(self, data: str, children: list, meta: Meta | None = None) -> None:
        self.data = data
        self.children = children
        self._meta = meta

    @property
    def meta(self) -> Meta:
        """The node's positions (made empty on first access)."""
        if self._meta is None:
            self._meta = Meta()
        return self._meta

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

    def iter_subtrees(self) -> Iterator[Tree]:
        """Every tree of this one, itself included, each after all of its
        subtrees (children left to right).  Any depth is fine."""
        stack: list = [(self, False)]
        while stack:
            node, expanded = stack.pop()
            if expanded:
                yield node
                continue
            stack.append((node, True))
            stack.extend((child, False) for child in reversed(node.children) if isinstance(child, Tree))

    def find_pred(self, pred: Callable[[Tree], bool]) -> Iterator[Tree]:
        """The subtrees for which `pred` is true, in the order of
        :meth:`iter_subtrees`."""
        return (tree for tree in self.iter_subtrees() if pred(tree))

    def find_data(self, data: str) -> Iterator[Tree]:
        """The subtrees whose ``data`` is `data`."""
        return self.find_pred(lambda tree: tree.data == data)

    def scan_values(self, pred: Callable[[Any], bool]) -> Iterator[Any]:
        """The values below this tree that are not trees (tokens, None and
        transformed values) for which `pred` is true, in text order."""
        stack: list = [iter(self.children)]
        while stack:
            for child in stack[-1]:
                if isinstance(child, Tree):
                    stack.append(iter(child.children))
                    break
                if pred(child):
                    yield child
            else:
                stack.pop()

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


# Work items of Tree.__repr__: text to write, a value to write, the end of a
# list of children.
_TEXT, _VALUE, _CLOSE = object(), object(), object()


def _own(value: Any, method: str) -> bool:
    """Whether `value` is a Tree whose `method` is Tree's own (the walks of
    Tree's methods go into such trees themselves; other values answer for
    themselves)."""
    return isinstance(value, Tree) and getattr(type(value), method, None) is getattr(Tree, method)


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
    if type(value) is tuple and value and value[0] is _native._TOKEN_TAG:
        return _default_token_factory(value)
    return value


def to_tree(result: _native.ParseTree) -> Any:
    """The :class:`Tree` of a whole parse result, with its tokens (and the
    node positions, when the parser propagates them).  A result whose root
    is not a tree gives that value itself.  Any depth of tree is fine: the
    walk keeps its own stack."""
    eager = result.build_eager()
    if not (type(eager) is tuple and eager and eager[0] is _native._ETREE_TAG):
        return _leaf(eager)
    _, data, positions, children = eager
    root = Tree(data, [], _meta_from(positions))
    stack = [(root, iter(children))]
    while stack:
        tree, pending = stack[-1]
        for child in pending:
            if type(child) is tuple and child and child[0] is _native._ETREE_TAG:
                _, data, positions, grandchildren = child
                subtree = Tree(data, [], _meta_from(positions))
                tree.children.append(subtree)
                stack.append((subtree, iter(grandchildren)))
                break
            tree.children.append(_leaf(child))
        else:
            stack.pop()
    return root

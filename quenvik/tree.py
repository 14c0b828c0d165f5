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

from typing import Any, Callable, Iterator, Optional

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

    def __init__(self, data: str, children: list, meta: Optional[Meta] = None) -> None:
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
        return f"Tree({self.data!r}, {self.children!r})"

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

    def iter_subtrees(self) -> Iterator["Tree"]:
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

    def find_pred(self, pred: Callable[["Tree"], bool]) -> Iterator["Tree"]:
        """The subtrees for which `pred` is true, in the order of
        :meth:`iter_subtrees`."""
        return (tree for tree in self.iter_subtrees() if pred(tree))

    def find_data(self, data: str) -> Iterator["Tree"]:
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
        if not isinstance(other, Tree):
            return NotImplemented
        return self.data == other.data and self.children == other.children

    def __hash__(self) -> int:
        return hash((self.data, tuple(self.children)))


def _meta_from(positions: Optional[tuple]) -> Optional[Meta]:
    if positions is None:
        return None
    meta = Meta()
    for name, value in zip(_META_FIELDS, positions):
        if value is not None:
            setattr(meta, name, value)
    meta.empty = False
    return meta


def _leaf(value: Any) -> Any:
    if type(value) is tuple and value and value[0] is _native._TOKEN_TAG:
        return _default_token_factory(value)
    return value


def to_tree(result: "_native.ParseTree") -> Any:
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

"""Parse trees as Python objects.

A :class:`Tree` is a node: its ``data`` (the rule or alias name) and its
``children`` (trees, tokens, or None for an absent optional part).  With
``propagate_positions`` its :class:`Meta` holds the positions of the text the
node covers.
"""

from __future__ import annotations

from typing import Any, Optional

__all__ = ["Tree", "Meta"]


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

    def __eq__(self, other: Any) -> bool:
        if not isinstance(other, Tree):
            return NotImplemented
        return self.data == other.data and self.children == other.children

    def __hash__(self) -> int:
        return hash((self.data, tuple(self.children)))

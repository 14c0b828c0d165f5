"""Visitors: a method per rule, called on each node of that rule, in place.

A :class:`Visitor_Recursive` subclass names its methods after rules (or
aliases); ``visit(tree)`` calls ``method(node)`` for every node, children
before their parent, and ``visit_topdown(tree)`` parents before their
children.  Nodes without a method go to ``__default__``, which does nothing.
The methods return nothing: a visitor reads the tree or changes it in place.
Any depth of tree is fine: the walk keeps its own stack.  A tree met again
inside itself (in a tree that contains itself) is passed over, so each node
is visited once for each way down to it, as in
:meth:`quenvik.tree.Tree.iter_subtrees_topdown`.  The walks go down through
each node's own list of children, never through a subclass's override of
``children`` (see :mod:`quenvik.tree`).
"""

from __future__ import annotations

from .tree import Tree, _post_order, _pre_order

# For type checkers only (see quenvik/__init__.py).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any

__all__ = ["Visitor_Recursive"]

class Visitor_Recursive:  # noqa: N801 - the name the toolkit's users know
    """Calls a method named after each node's rule (see the module's text)."""

    def visit(self, tree: Tree) -> Tree:
        """Calls the methods on every node of `tree`, each node after its
        children (left to right), as a recursive walk would; gives `tree`."""
        call = self._dispatch()
        for node in _post_order(tree):
            call(node)
        return tree

    def visit_topdown(self, tree: Tree) -> Tree:
        """Calls the methods on every node of `tree`, each node before its
        children; a node's children are read after its method ran, so
        changes it made to them are followed.  Gives `tree`."""
        call = self._dispatch()
        for node in _pre_order(tree):
            call(node)
        return tree

    def __default__(self, tree: Tree) -> Any:
        """Called for a node whose rule has no method; does nothing."""
        return None

    def _method(self, name: str) -> Callable[[Tree], Any] | None:
        """The subclass's callable attribute `name`, or None (names of this
        base class never count)."""
        if not isinstance(name, str) or not name or name.startswith("__") or hasattr(Visitor_Recursive, name):
            return None
        method = getattr(self, name, None)
        return method if callable(method) else None

    def _dispatch(self) -> Callable[[Tree], Any]:
        found: dict[str, Callable[[Tree], Any]] = {}
        default = self.__default__

        def call(node: Tree) -> Any:
            name = node.data
            method = found.get(name)
            if method is None:
                method = found[name] = self._method(name) or default
            return method(node)

        return call

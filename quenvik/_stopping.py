"""How a walk ends when something stops it (out of memory, most likely).

Under a memory cap the way out of a walk needs memory too, and the
interpreter (3.11 to 3.13) fails there in two ways that are not a
MemoryError:

* It enters the handler around an except or finally body, a with body or
  a generator's body with the offset of the instruction that raised, which
  past 256 code units it has to allocate as an int; when that allocation
  fails, it enters the same handler again, for ever.
* A caller's frame object may have to be made on the way out; when that
  fails, the interpreter (3.11, 3.12) drops the exception, which ends in a
  SystemError.

So every walk (a loop over the nodes of a tree or of a parse result) keeps
this rule:

1. Its loop is in a function of its own that catches what stops it and
   gives it back, with nothing in the handler that can raise: it lets go of
   what the walk holds (plain assignments), so that the memory is free
   before the callers' tracebacks are made, and returns the exception::

       def _walk(tree: Tree) -> str | BaseException:
           stack = [tree]
           try:
               ...
               return text
           except BaseException as error:
               stack = node = None  # type: ignore[assignment]
               return error

   An error the walk finds itself (a tree that contains itself) is given
   back the same way: returned, or raised inside the ``try``.
2. The short function that called it raises what it gave with
   :func:`unless_stopped`: ``return unless_stopped(_walk(tree))``.
3. A walk that is a generator stays under 256 code units on 3.12 and 3.13
   (its whole body is such a range there; 3.13's inline caches make the
   same code longer than 3.12's), and keeps no ``try`` of its own: its
   loop is a plain one, and the test below says when it grew too long.
4. A walk that makes the objects of a lazy tree (a fill) calls
   :func:`hold_spare` first.  What a fill published stays when it stops, and
   memory a walk frees may not be where the interpreter allocates next, so
   the way out gets address space of its own: an untouched mapping, which
   costs no memory until it is let go of, just before the raise.

tests/python/test_memory_exhaustion.py fails when a function of the package
can raise past 256 code units in such a range, and runs the tree walks under
climbing memory caps (``TREE_READS``: a new walk goes there too).
"""

from __future__ import annotations

# For type checkers only (see quenvik/__init__.py).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, TypeVar

    _T = TypeVar("_T")

_SPARE_BYTES = 2 << 20
_spare: Any = None


def hold_spare() -> None:
    """Holds address space back for the way out of a stopped walk, unless
    it is held already."""
    global _spare
    if _spare is not None:
        return
    try:
        import mmap

        _spare = mmap.mmap(-1, _SPARE_BYTES, flags=mmap.MAP_PRIVATE)
    except Exception:
        # (Memory is short, or the platform maps no such thing: taken on a
        # later fill, or never.)
        pass


def let_go_of_spare() -> None:
    """Lets go of the address space held back, if any."""
    global _spare
    spare, _spare = _spare, None
    if spare is not None:
        spare.close()


def unless_stopped(result: _T | BaseException) -> _T:
    """`result`, unless it is what stopped a walk: that is raised, from a
    function short enough, and held by no frame that its traceback keeps,
    once the address space held back is let go of."""
    if not isinstance(result, BaseException):
        return result
    let_go_of_spare()
    try:
        raise result
    finally:
        del result

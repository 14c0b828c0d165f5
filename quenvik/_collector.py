"""The cyclic garbage collector, paused while trees are built in bulk.

Building a tree makes two tracked objects per node (the tree and its list of
children) in one burst, and every one of them stays alive.  Left running, the
collector scans the growing heap again and again while they are made: with
CPython's thresholds a burst of N long-lived objects costs about five
traversals of everything tracked, most of a bulk build's time (64% of a
10 MB JSON ``parse_eager`` was spent in the collector).  The objects a build
makes hold no cycles, so nothing is lost by pausing the collector for the
build: :func:`paused` disables it for the duration and then, unless the
caller had disabled it, turns it back on.  The objects then join the oldest
generation at once (see :func:`_age`): the young objects the caller had
join it too, so a cycle among them waits for the next full collection.

Builds may nest and may run on several threads at once: the collector is
disabled by the first build that starts and enabled again by the last one
that ends, only when it was enabled before the first.  An exception raised
by the build (a MemoryError, a KeyboardInterrupt) restores it the same way.
"""

from __future__ import annotations

import gc
from _thread import RLock

__all__ = ["paused"]

_lock = RLock()
_depth = 0  # pauses under way
_resume = False  # whether the collector was enabled when the first began


class _Pause:
    """One use of :func:`paused`.

    A KeyboardInterrupt may land after any call; the state changes are
    ordered so that none is lost: each side makes its one call that changes
    the collector, and the plain assignments (which no interrupt can split)
    on the side where an interrupt leaves the pause active.  A pause still
    active when this object goes (its __enter__ or __exit__ interrupted) is
    ended then."""

    # (A class attribute, not a slot set in __init__: an interrupt there
    # would leave the finaliser an object without it.)
    active = False

    def __enter__(self) -> None:
        global _depth, _resume
        with _lock:
            enabled = gc.isenabled()
            # No call from here to gc.disable(): no interrupt either.
            if _depth == 0:
                _resume = enabled
            _depth += 1
            self.active = True
            gc.disable()

    def __exit__(self, *exc_info: object) -> None:
        self._end()

    def __del__(self) -> None:
        if self.active:
            try:
                self._end()
            except Exception:  # noqa: BLE001
                pass

    def _end(self) -> None:
        global _depth
        with _lock:
            if not self.active:
                return
            if _depth == 1 and _resume:
                _age()
                gc.enable()
            # No call from here on: no interrupt either.
            self.active = False
            _depth -= 1


def _age() -> None:
    """Moves every tracked object into the oldest generation, where the new
    trees belong: they live on, and young collections would otherwise scan
    each of them twice more on the way there (about 1.5 s for the trees of
    10 MB of JSON, paid by whatever the caller does next).  Objects that
    the caller froze stay frozen: then nothing moves."""
    if gc.get_freeze_count():
        return
    try:
        gc.freeze()
    finally:
        gc.unfreeze()


def paused() -> _Pause:
    """A context manager: the cyclic collector does not run inside it, and is
    as the caller had it afterwards."""
    return _Pause()

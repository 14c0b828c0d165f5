"""quenvik: a parsing toolkit whose engine is the native module quenvik._native."""

from . import _native  # noqa: F401

__all__ = ["_native"]

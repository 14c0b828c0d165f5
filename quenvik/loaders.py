"""Loading imported grammar files from the resources of a Python package.

Pass a :class:`FromPackageLoader` in ``import_paths`` to let ``%import``
find grammar files shipped inside a package::

    Tolm(grammar, import_paths=[FromPackageLoader("mypkg", ("grammars",))])

A file found this way is named by a :class:`PackageResource`; the grammars it
imports in turn are looked up relative to it, in the same package.

:func:`list_grammar_imports` tells which grammar files a grammar's imports
load, without building a parser.
"""

from __future__ import annotations

import posixpath
from collections import namedtuple

from . import _native

# For type checkers only (see quenvik/__init__.py).
TYPE_CHECKING = False
if TYPE_CHECKING:
    import os
    from collections.abc import Callable, Iterable, Sequence
    from typing import NamedTuple

__all__ = ["PackageResource", "FromPackageLoader", "list_grammar_imports"]

# The package whose resources the built-in grammars ("common", "unicode",
# ...) are.
_TOOLKIT_PACKAGE = __name__.partition(".")[0]


if TYPE_CHECKING:

    class PackageResource(NamedTuple):
        pkg_name: str
        path: str

else:
    # The named tuple that typing.NamedTuple would make, without importing
    # typing.
    PackageResource = namedtuple("PackageResource", ("pkg_name", "path"))
    PackageResource.__annotations__ = {"pkg_name": str, "path": str}
    PackageResource.__doc__ = """A grammar file inside a package: the package's name and the file's
    path within it (with "/" separators)."""


class FromPackageLoader:
    """An import loader that reads grammar files from the package
    ``pkg_name``.

    A library import (``%import mygrammar.rule``) is looked up under each of
    ``search_paths`` in turn (paths within the package; "" is its top).  A
    relative import from a grammar that this loader served is looked up next
    to that grammar.  An import it cannot serve answers None, so the next
    loader is tried.
    """

    pkg_name: str
    search_paths: tuple[str, ...]

    def __init__(self, pkg_name: str, search_paths: Sequence[str] = ("",)) -> None:
        self.pkg_name = pkg_name
        self.search_paths = tuple(search_paths)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.pkg_name!r}, {self.search_paths!r})"

    def __call__(self, base: str | None, path: str) -> tuple[PackageResource, str] | None:
        """Serves ``path`` (a grammar path such as "sub/x.tolm") from
        ``base`` (None for a library import, else the directory of the
        importing grammar as the engine names it).  Answers
        ``(PackageResource, text)`` or None."""
        if base is None:
            directories: Sequence[str] = self.search_paths
        else:
            directory = self._directory_in_package(base)
            if directory is None:
                return None
            directories = (directory,)
        for directory in directories:
            resource = posixpath.join(directory, path) if directory else path
            text = self._read(resource)
            if text is not None:
                return PackageResource(self.pkg_name, resource), text
        return None

    def _directory_in_package(self, base: str) -> str | None:
        # A grammar served from a package is named "\0{pkg_name}/{path}" by
        # the engine; its directory is the base of its relative imports.
        prefix = "\0" + self.pkg_name
        if base == prefix:
            return ""
        if base.startswith(prefix + "/"):
            return base[len(prefix) + 1 :]
        return None

    def _read(self, resource: str) -> str | None:
        import importlib.resources

        try:
            return importlib.resources.files(self.pkg_name).joinpath(resource).read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError):
            return None


if TYPE_CHECKING:
    # One entry of ``import_paths``: a directory (a str or a path-like
    # object) or a loader callable such as a FromPackageLoader.
    _ImportPath = str | os.PathLike[str] | Callable[[str | None, str], object]


def list_grammar_imports(
    grammar: str, import_paths: Iterable[_ImportPath] | None = None
) -> list[str | PackageResource]:
    """The grammar files that ``grammar``'s ``%import`` statements load,
    recursively, each once, in the order they are loaded.

    Imports are looked up as ``Tolm(grammar, import_paths=import_paths)``
    would look them up, but nothing is compiled.  A file of the built-in
    grammars comes back as a :class:`PackageResource` of this package; any
    other file as the path its loader named it by.

    Raises a :class:`~quenvik.exceptions.GrammarError` when an import cannot
    be served, ``TypeError`` for a malformed ``import_paths``, and the
    exception of a loader callable that raised one.
    """
    return [
        PackageResource(_TOOLKIT_PACKAGE, path) if built_in else path
        for path, built_in in _native.list_grammar_imports(grammar, import_paths)
    ]

"""quenvik: a parsing toolkit whose engine is the native module quenvik._native.

``Tolm(grammar, **options)`` compiles a grammar in the tolm language into a
parser.  ``Tolm.parse(text)`` returns a :class:`Tree` (the ``tree_class``
option's class), read lazily from the engine's result as it is walked, or,
with an embedded ``transformer``, the value the transformer made.  Failures
are raised as the exception classes of :mod:`quenvik.exceptions`.

Importing the package registers its error builder with the engine, so that
engine errors are raised as those classes.  The engine's own classes are in
``quenvik._native``: its ``Tolm`` takes the same arguments and gives the
native ``ParseTree`` from ``parse``.
"""

# The import loads the package's own modules and the native one, and of the
# standard library little beyond what the interpreter's start loaded: the
# typing names of every module are imported for type checkers only (typing
# brings re and enum), and what only some uses need (dataclasses for
# quenvik.lexer.Terminal, importlib.resources for FromPackageLoader, copy for
# deepcopy) is imported where it is used.  Each of these took longer to
# import than the rest of the package.
try:
    from . import _native
except ImportError as error:
    # The source folder quenvik/ holds no compiled module: a Python started in
    # the repository's root imports it ahead of any built or installed
    # package, and the bare failure reads as a circular import.  A module
    # that is there but does not load (a missing shared library) keeps its
    # own error.
    from importlib.util import find_spec

    if find_spec(f"{__name__}._native") is not None:
        raise
    raise ImportError(
        f"the compiled module {__name__}._native is missing from {__path__[0]}: most likely this is the"
        " source folder, which shadows the built package when Python starts in the repository's root"
        " (the current directory comes first on the import path). Install the package (pip install .),"
        " or build it (scripts/build.sh) and put build/pkg on PYTHONPATH; then run from another"
        " directory, or with python -P, which leaves the current directory off the import path.",
        name=f"{__name__}._native",
    ) from error
from ._native import FastToken, find_grammar_errors
from .exceptions import (
    CallbackError,
    ConfigurationError,
    GrammarError,
    LexerError,
    LoadError,
    PostLexError,
    QuenvikError,
    UnexpectedCharacters,
    UnexpectedEOF,
    UnexpectedInput,
    UnexpectedToken,
    UnsupportedError,
    build_error,
)
from .interactive import InteractiveParser
from .lexer import Token
from .loaders import FromPackageLoader, PackageResource, list_grammar_imports
from .tolm import Tolm
from .transformer import Transformer, inline_children, with_meta
from .tree import Tree
from .visitors import Visitor_Recursive

_native.register_error_builder(build_error)

__all__ = [
    "Tolm",
    "InteractiveParser",
    "FastToken",
    "Token",
    "Tree",
    "Transformer",
    "Visitor_Recursive",
    "inline_children",
    "with_meta",
    "PackageResource",
    "FromPackageLoader",
    "find_grammar_errors",
    "list_grammar_imports",
    "QuenvikError",
    "GrammarError",
    "LoadError",
    "LexerError",
    "ConfigurationError",
    "UnsupportedError",
    "CallbackError",
    "PostLexError",
    "UnexpectedInput",
    "UnexpectedToken",
    "UnexpectedCharacters",
    "UnexpectedEOF",
]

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
from . import _native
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

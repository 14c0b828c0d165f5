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

from . import _native
from ._native import FastToken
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

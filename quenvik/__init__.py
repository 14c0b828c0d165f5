"""quenvik: a parsing toolkit whose engine is the native module quenvik._native.

Importing the package registers its error builder with the engine, so that
engine errors are raised as the exception classes of quenvik.exceptions.
"""

from . import _native
from ._native import FastToken, Tolm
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
from .lexer import Token
from .loaders import FromPackageLoader, PackageResource, list_grammar_imports
from .transformer import Transformer, inline_children, with_meta
from .tree import Tree

_native.register_error_builder(build_error)

__all__ = [
    "Tolm",
    "FastToken",
    "Token",
    "Tree",
    "Transformer",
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

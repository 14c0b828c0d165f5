"""Shared pieces of the lexer-bridge tests: a small grammar, the tree as plain
data, and the lexer configuration a Tolm hands to a custom lexer class."""
from quenvik import Tolm, _native
from quenvik.lexer import _default_token_factory

# Words and numbers, with ignored blanks and comments.
WORDS = r"""
start: item+
item: NAME | NUMBER
NAME: /[a-zé]+/
NUMBER: /\d+/
COMMENT: /#[^\n]*/
%ignore /[ \n]+/
%ignore COMMENT
"""

POSITIONS = ("start_pos", "end_pos", "line", "end_line", "column", "end_column")


def token_key(token):
    """A token's type, text and six positions."""
    return (token.type, str(token)) + tuple(getattr(token, name) for name in POSITIONS)


def is_node(value):
    return isinstance(value, tuple) and value[0] is _native._ETREE_TAG


def as_token(value):
    """A leaf of an eager tree as a token (descriptor tuples become Tokens)."""
    if isinstance(value, tuple) and value[0] is _native._TOKEN_TAG:
        return _default_token_factory(value)
    return value


def shape(tree):
    """A ParseTree as nested (data, children) pairs, tokens as token_key."""

    def plain(value):
        if is_node(value):
            return (value[1], [plain(child) for child in value[3]])
        return token_key(as_token(value))

    return plain(tree.build_eager())


def leaves(tree):
    """The tokens of a ParseTree, in order, as the tree gives them (the
    objects themselves, except that descriptor tuples become Tokens)."""
    out = []
    stack = [tree.build_eager()]
    while stack:
        value = stack.pop()
        if is_node(value):
            stack.extend(reversed(value[3]))
        else:
            out.append(as_token(value))
    return out


def lexer_conf(grammar=WORDS, **options):
    """The LexerConf that a custom lexer class receives for `grammar`."""
    received = []

    class Capture:
        def __init__(self, conf):
            received.append(conf)

        def lex(self, state, parser_state):
            return iter(())

    Tolm(grammar, lexer=Capture, **options)
    (conf,) = received
    return conf

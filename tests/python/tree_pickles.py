"""Pickled trees kept as fixtures: the trees, the plain-data description
that a loaded tree is compared with, and the classes the pickles name.

Run under an earlier build of the package, it writes the pickles that build
makes, with the descriptions it gives of the trees:

    PYTHONPATH=<that build>/pkg:tests/python python3 tests/python/tree_pickles.py NAME

writes tests/python/fixtures/tree_pickles/NAME.json.  It reads the package
through what every form of it had (a parse gave a native result that
quenvik.tree.to_tree made whole before the package's own Tolm came).
"""
import base64
import json
import pathlib
import pickle
import sys

from grammars import ITEMS

import quenvik
from quenvik import Token, Tree, _native
from quenvik.tree import Meta

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures" / "tree_pickles"
PROTOCOLS = (2, 5)

TEXT = "a (b 1 []) [c] 2"


class Labelled(Tree):
    """A subclass with a field in a slot of its own."""

    __slots__ = ("label",)


class Noted(Tree):
    """A subclass whose instances keep fields in their __dict__."""


def parsed(text, **options):
    """The tree of a parse, as this form of the package gives it."""
    if hasattr(quenvik, "Tolm") and quenvik.Tolm is not _native.Tolm:
        return quenvik.Tolm(ITEMS, **options).parse(text)
    return quenvik.tree.to_tree(_native.Tolm(ITEMS, **options).parse(text))


def built_by_hand():
    shared = Tree("leaf", [Token("NAME", "s", 0, 1, 1, 1, 2, 1)])
    return Tree(
        "top",
        [
            Token("NAME", "t", 3, 1, 4, 1, 5, 4),
            _native.FastToken("NUMBER", "7", 5, 1, 6, 1, 7, 6),
            None,
            Tree("empty", []),
            shared,
            shared,
            Token("VALUE", 42),
        ],
    )


def with_fields():
    labelled = Labelled("labelled", [Token("NAME", "x"), None])
    labelled.label = ["a", 1]
    noted = Noted("noted", [labelled])
    noted.note = {"k": "v"}
    meta = Meta()
    meta.line, meta.column, meta.start_pos, meta.empty = 2, 3, 10, False
    return Tree("top", [noted, Tree("positioned", [], meta)])


def cases():
    """The trees to pickle, by name (each made afresh)."""
    made = {
        "parse": lambda: parsed(TEXT),
        "parse, fast_tokens=False": lambda: parsed(TEXT, fast_tokens=False),
        "parse, propagate_positions": lambda: parsed(TEXT, propagate_positions=True),
        "built by hand": built_by_hand,
        "subclasses with fields, metadata": with_fields,
    }
    if hasattr(quenvik, "Tolm") and hasattr(quenvik.Tolm, "parse_eager"):
        made["parse_eager"] = lambda: quenvik.Tolm(ITEMS, propagate_positions=True).parse_eager(TEXT)
    return made


def describe(value):
    """`value` as plain data (what JSON keeps): a tree as [class, data, meta,
    the fields a subclass adds, children], a token as [class, and every
    field]."""
    if isinstance(value, Tree):
        meta = {name: describe(field) for name, field in sorted(vars(value.meta).items())}
        fields = {name: describe(getattr(value, name)) for name in ("label", "note") if hasattr(value, name)}
        return [type(value).__name__, value.data, meta, fields, [describe(child) for child in value.children]]
    if isinstance(value, (Token, _native.FastToken)):
        names = ("type", "value", "start_pos", "line", "column", "end_line", "end_column", "end_pos")
        return [type(value).__name__, *(describe(getattr(value, name)) for name in names)]
    if isinstance(value, (list, tuple)):
        return [describe(item) for item in value]
    if isinstance(value, dict):
        return {key: describe(item) for key, item in value.items()}
    return value


def main(name):
    written = {}
    for case, make in cases().items():
        tree = make()
        # Pickled first: a description reads every meta, which makes the
        # empty ones.
        blobs = {str(protocol): base64.b64encode(pickle.dumps(tree, protocol)).decode() for protocol in PROTOCOLS}
        written[case] = {"description": describe(tree), "pickles": blobs}
    FIXTURES.mkdir(parents=True, exist_ok=True)
    path = FIXTURES / f"{name}.json"
    # (One case a line.)
    lines = ",\n".join(f"{json.dumps(case)}: {json.dumps(entry, sort_keys=True)}" for case, entry in written.items())
    path.write_text("{\n" + lines + "\n}\n")
    print(f"{path}: {', '.join(written)}")


if __name__ == "__main__":
    # (Through the module's own name, which the pickles of its classes name.)
    import tree_pickles

    tree_pickles.main(sys.argv[1])

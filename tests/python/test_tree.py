"""quenvik.tree: Tree and its Meta, whose position attributes exist only once
set."""
import pytest

from quenvik.tree import Meta, Tree


def test_tree_fields_and_equality():
    tree = Tree("start", [Tree("a", ["x"]), None])
    assert tree.data == "start" and tree.children[1] is None
    assert tree == Tree("start", [Tree("a", ["x"]), None])
    assert tree != Tree("start", [])
    assert repr(Tree("a", ["x"])) == "Tree('a', ['x'])"


@pytest.mark.parametrize("name", ["line", "column", "start_pos", "end_line", "end_column", "end_pos", "container_line"])
def test_meta_positions_are_absent_until_set(name):
    meta = Tree("a", []).meta
    assert meta.empty is True
    with pytest.raises(AttributeError):
        getattr(meta, name)
    setattr(meta, name, 3)
    assert getattr(meta, name) == 3


def test_meta_is_made_once():
    tree = Tree("a", [])
    assert tree.meta is tree.meta
    given = Meta()
    assert Tree("a", [], given).meta is given


def test_walks_visit_subtrees_after_their_children_and_values_in_text_order():
    tree = Tree("s", [Tree("a", ["x", Tree("b", ["y"])]), "z", Tree("b", [None])])
    assert [t.data for t in tree.iter_subtrees()] == ["b", "a", "b", "s"]
    assert [t.children for t in tree.find_data("b")] == [["y"], [None]]
    assert list(tree.scan_values(lambda v: v is not None)) == ["x", "y", "z"]


def test_walks_take_any_depth():
    tree = Tree("leaf", ["v"])
    for _ in range(20000):
        tree = Tree("n", [tree])
    assert sum(1 for _ in tree.iter_subtrees()) == 20001
    assert list(tree.scan_values(lambda v: True)) == ["v"]


def chain(depth, leaf="v"):
    tree = Tree("leaf", [leaf])
    for _ in range(depth):
        tree = Tree("n", [tree])
    return tree


def test_equality_hash_and_repr_take_any_depth():
    deep, same, other = chain(100000), chain(100000), chain(100000, leaf="w")
    assert deep == same and hash(deep) == hash(same)
    assert deep != other
    text = repr(deep)
    assert text.startswith("Tree('n', [Tree('n', [") and text.endswith("Tree('leaf', ['v'])" + "])" * 100000)


def test_repr_and_equality_read_as_the_nested_values_do():
    tree = Tree("s", [Tree("a", ["x", None]), 1, Tree("b", [])])
    assert repr(tree) == "Tree('s', [Tree('a', ['x', None]), 1, Tree('b', [])])"
    assert tree == Tree("s", [Tree("a", ["x", None]), 1, Tree("b", [])])
    assert tree != Tree("s", [Tree("a", ["x", None]), 1, Tree("c", [])])
    assert hash(tree) == hash(Tree("s", [Tree("a", ["x", None]), 1, Tree("b", [])]))
    looped = Tree("a", [])
    looped.children.append(looped)
    assert repr(looped) == "Tree('a', [Tree('a', [...])])"

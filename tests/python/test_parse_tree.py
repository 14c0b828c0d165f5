"""ParseTree: the node descriptors of a result, their bounds, the eager
build, the containment test and the name tables."""
import gc

import pytest
from grammars import JSON, SUMS

from quenvik import _native
from quenvik._native import Tolm

ROOT = _native.CURSOR_ROOT
SAMPLE = '{"a": [1, 2], "b": {"c": null}}'


@pytest.fixture(scope="module")
def json_parser():
    return Tolm(JSON, start="value", propagate_positions=True)


@pytest.fixture
def result(json_parser):
    return json_parser.parse(SAMPLE)


def arena_length(tree):
    """The node arena's length: every value but the root is some tree's
    child."""
    end, stack = 0, [tree.root()]
    while stack:
        node = stack.pop()
        if type(node) is tuple and node[0] is _native._TREE_TAG:
            end = max(end, node[2] + node[3])
            stack.extend(tree.children_of(node[2], node[3]))
    return end


def test_tree_descriptors_and_children(result):
    root = result.root()
    assert root[0] is _native._TREE_TAG and root[1] == "object"
    pairs = result.children_of(root[2], root[3])
    assert [pair[1] for pair in pairs] == ["pair", "pair"]
    key, value = result.children_of(pairs[0][2], pairs[0][3])
    assert key[1] == "string" and value[1] == "array"
    (token,) = result.children_of(key[2], key[3])
    assert token == '"a"' and token.type == "ESCAPED_STRING" and (token.line, token.column) == (1, 2)


def test_node_at_and_its_bounds(result):
    assert result.node_at(ROOT) == result.root()
    root = result.root()
    assert result.node_at(root[2]) == result.children_of(root[2], 1)[0]
    end = arena_length(result)
    with pytest.raises(SystemError, match="^node_at: position out of arena bounds$"):
        result.node_at(end)
    with pytest.raises(OverflowError, match="argument 'pos'"):
        result.node_at(-1)
    with pytest.raises(TypeError, match="argument 'pos'"):
        result.node_at("0")


def test_children_of_bounds(result):
    end = arena_length(result)
    assert result.children_of(0, 0) == [] and result.children_of(end, 0) == []
    assert len(result.children_of(0, end)) == end
    with pytest.raises(SystemError, match="^children slice out of arena bounds$"):
        result.children_of(end, 1)
    with pytest.raises(OverflowError, match="argument 'len'"):
        result.children_of(0, -1)


def test_node_meta(result, json_parser):
    root = result.root()
    assert result.node_meta(root[4]) == (1, 1, 0, 1, 32, 31, 1, 1, 0, 1, 32, 31)
    with pytest.raises(OverflowError, match="argument 'meta_id'"):
        result.node_meta(-1)
    with pytest.raises(SystemError, match="^meta id out of arena bounds$"):
        result.node_meta(10**6)
    plain = Tolm(JSON, start="value").parse(SAMPLE)
    assert plain.root()[4] == -1


def test_build_eager_mirrors_the_descriptors(result):
    eager = result.build_eager()
    assert eager[0] is _native._ETREE_TAG and eager[1] == "object"
    assert eager[2] == result.node_meta(result.root()[4])
    pair = eager[3][1]
    assert pair[1] == "pair" and pair[3][1][1] == "object"
    assert pair[3][1][3][0][3][1][1] == "null"


def test_build_eager_of_a_very_deep_tree():
    depth = 100_000
    tree = Tolm(JSON, start="value").parse("[" * depth + "]" * depth).build_eager()
    levels = 0
    while True:
        assert tree[1] == "array"
        levels += 1
        if not tree[3]:  # the innermost array, empty
            break
        (tree,) = tree[3]
    assert levels == depth


def test_a_token_root():
    result = Tolm('?start: NUMBER\nNUMBER: /[0-9]+/').parse("42")
    assert result.root() == "42" and result.build_eager() == "42"
    assert result.containment(["start"], ["NUMBER"], True) == (b"", False)
    assert repr(result) == "<quenvik.ParseTree root=<non-tree>>"


def test_repr_names_the_root(result):
    assert repr(result) == "<quenvik.ParseTree root=object>"


def test_data_names_are_interned_and_shared(json_parser):
    first, second = json_parser.parse("[1]").root(), json_parser.parse("[2]").root()
    assert first[1] is second[1]


def test_tokens_as_descriptor_tuples():
    result = Tolm(SUMS, fast_tokens=False).parse("1 + 2")
    left, right = result.build_eager()[3][0][3]
    assert left == (_native._TOKEN_TAG, "NUMBER", "1", 0, 1, 1, 1, 1, 2)
    assert right[2] == "2" and right[3:5] == (4, 5)


def test_name_tables(json_parser, result):
    assert result.display_names() == json_parser.rule_names()
    assert result.token_names() == json_parser.token_names()
    assert result.fast_path_eligible() is True


def bits_set(bitset):
    return {p for p in range(len(bitset) * 8) if bitset[p // 8] >> (p % 8) & 1}


def positions_named(result, names):
    found, stack = set(), [result.root()]
    while stack:
        node = stack.pop()
        if type(node) is tuple and node[0] is _native._TREE_TAG:
            for offset, child in enumerate(result.children_of(node[2], node[3])):
                if type(child) is tuple and child[0] is _native._TREE_TAG:
                    if child[1] in names:
                        found.add(node[2] + offset)
                    stack.append(child)
    return found


def test_containment_marks_hooked_subtrees_and_their_ancestors(result):
    bitset, root = result.containment(["null"], [])
    # The null sits in the value of pair "b": that value, that pair, and the
    # inner pair are marked, and the root through its flag.
    marked = bits_set(bitset)
    assert root is True
    assert positions_named(result, {"null"}) <= marked
    assert not positions_named(result, {"array", "number"}) & marked
    assert len(bitset) == (arena_length(result) + 7) // 8


def test_containment_by_tokens(result):
    marked, root = result.containment([], ["SIGNED_NUMBER"])
    assert root and positions_named(result, {"number", "array"}) <= bits_set(marked)
    assert not positions_named(result, {"null"}) & bits_set(marked)
    everything, _ = result.containment([], [], all_tokens=True)
    assert positions_named(result, {"number", "string", "array"}) <= bits_set(everything)
    assert not positions_named(result, {"null"}) & bits_set(everything)
    assert result.containment(["nothing"], ["NOTHING"]) == (bytes(len(marked)), False)


@pytest.mark.parametrize("names", ["null", None, [1]])
def test_containment_refuses_names_that_are_not_a_sequence_of_str(result, names):
    with pytest.raises(TypeError):
        result.containment(names, [])
    with pytest.raises(TypeError):
        result.containment([], names)


def test_a_result_outlives_its_parser():
    parser = Tolm(SUMS)
    result = parser.parse("1 + 2")
    del parser
    gc.collect()
    assert result.build_eager()[1] == "start"

"""Trees that contain themselves: every walk ends, each tree and value handed
out once, as from the same tree without the cycle; what has no result for
such a tree (a transform, pretty, hash) raises RecursionError naming the
trees of the cycle. Each walk runs in a child process, under a timeout and
an address-space cap, so that a walk that spins or fills memory fails its
test alone."""
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest
from grammars import JSON
from python_process import run_python

TEXT = '[1, {"a": [2, 3]}]'

# How each tree is made, the tree under it that gets the root as its last
# child (by a path from the root), and the names on the cycle.  A subtree
# with two parents, met again beside itself rather than inside, comes once
# for each, as in a tree without cycles.
SHAPES = {
    "itself": ("parser.parse_eager(TEXT)", "lambda t: t", "array -> array"),
    "through its subtrees": (
        "parser.parse_eager(TEXT)",
        "lambda t: t.children[1].children[0].children[1]",
        "array -> object -> pair -> array -> array",
    ),
    "lazy, through its subtrees": (
        "parser.parse(TEXT)",
        "lambda t: t.children[1].children[0].children[1]",
        "array -> object -> pair -> array -> array",
    ),
    "a subtree with two parents": ("shared_twice(parser.parse_eager('[[1]]'))", "lambda t: t.children[0]",
                                   "array -> array -> array"),
    # (The middle of a long cycle is left out of the message.)
    "a long cycle": ("chain(20)", "lambda t: down(t, 19)", "n0 -> n1 -> n2 -> n3 -> ... 13 more -> n17 -> n18 -> n19 -> n0"),
}

# Runs WALK over each shape's tree before the cycle is made, then, under the
# cap, after; prints what the walk gave after it ("same" when that is what
# it gave before), or the error it raised.
CHILD = f"""
import copy, pickle, resource
from quenvik import Tolm, Transformer, Tree, Visitor_Recursive

JSON = {JSON!r}
TEXT = {TEXT!r}
SHAPES = SHAPES_HERE
parser = Tolm(JSON, start="value")


class Seen(Visitor_Recursive):
    def __init__(self):
        self.seen = []

    def __default__(self, tree):
        self.seen.append(id(tree))


class Numbers(Transformer):
    def number(self, children):
        return int(children[0])


def shared_twice(tree):
    tree.children.append(tree.children[0])
    return tree


def chain(length):
    top = node = Tree("n0", [])
    for index in range(1, length):
        node.children.append(Tree(f"n{{index}}", []))
        node = node.children[0]
    return top


def down(tree, steps):
    for _ in range(steps):
        tree = tree.children[0]
    return tree


def visited(tree, method):
    visitor = Seen()
    getattr(visitor, method)(tree)
    return visitor.seen


walk = lambda t, below: WALK
runs = []
for make, path in SHAPES:
    tree = eval(make)
    below = eval(path)
    before = walk(tree, below)
    below(tree).children.append(tree)
    runs.append((tree, below, before))

mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + (64 << 20), resource.RLIM_INFINITY))
outcomes = []
for tree, below, before in runs:
    try:
        after = walk(tree, below)
        outcomes.append("same" if after == before else after)
    except (RecursionError, MemoryError) as error:
        outcomes.append((type(error).__name__, str(error)))
print(repr(outcomes))
"""

SAME = "same"


def refused(doing):
    """The error of a walk that has no result, for each shape."""
    return [("RecursionError", f"a tree that contains itself cannot be {doing}: {cycle}") for _, _, cycle in SHAPES.values()]


WALKS = {
    "iter_subtrees": ("[id(s) for s in t.iter_subtrees()]", SAME),
    "iter_subtrees_topdown": ("[id(s) for s in t.iter_subtrees_topdown()]", SAME),
    "find_data": ("[id(s) for s in t.find_data('number')]", SAME),
    "find_pred": ("[id(s) for s in t.find_pred(lambda s: s.data != 'number')]", SAME),
    "scan_values": ("[str(v) for v in t.scan_values(lambda v: True)]", SAME),
    "find_token": ("[str(v) for v in t.find_token('SIGNED_NUMBER')]", SAME),
    "visit": ("visited(t, 'visit')", SAME),
    "visit_topdown": ("visited(t, 'visit_topdown')", SAME),
    "transform": ("Transformer().transform(t)", refused("transformed")),
    "transform with methods": ("Numbers().transform(t)", refused("transformed")),
    "pretty": ("t.pretty()", refused("pretty-printed")),
    "hash": ("hash(t)", [("RecursionError", "a tree that contains itself cannot be hashed")] * len(SHAPES)),
    # The ones that were never in doubt, and copies that keep the cycle.
    "repr": ("repr(t).count('[...]')", [1, 1, 1, 2, 1]),
    "==": ("t == copy.deepcopy(t)", SAME),
    "deepcopy": ("(lambda c: any(x is c for x in below(c).children))(copy.deepcopy(t))", [True] * len(SHAPES)),
    "pickle": ("(lambda c: any(x is c for x in below(c).children))(pickle.loads(pickle.dumps(t)))", [True] * len(SHAPES)),
}


def run_walk(code):
    shapes = [(make, path) for make, path, _ in SHAPES.values()]
    try:
        child = run_python(CHILD.replace("SHAPES_HERE", repr(shapes)).replace("WALK", code), timeout=60)
    except subprocess.TimeoutExpired:
        return "timed out"
    return child.returncode, child.stderr, child.stdout


@pytest.fixture(scope="module")
def outcomes():
    # Four children at a time: each takes a fraction of a second.
    with ThreadPoolExecutor(4) as pool:
        return dict(zip(WALKS, pool.map(run_walk, [code for code, _ in WALKS.values()]), strict=True))


@pytest.mark.parametrize("name", WALKS)
def test_every_walk_of_a_tree_that_contains_itself_ends(outcomes, name):
    expected = WALKS[name][1]
    if expected == SAME:
        expected = [SAME] * len(SHAPES)
    assert outcomes[name] == (0, "", f"{expected!r}\n")

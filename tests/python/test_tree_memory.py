"""Memory, read by a child process from its own resident size: a dropped
tree gives its memory back at once, with the cyclic collector off, whatever
was walked or kept; and a program's own cyclic garbage is collected while it
parses."""
import pytest
from grammars import JSON
from python_process import run_python

CHILD = f"""
import ctypes, gc, json
from quenvik import Tolm

JSON = {JSON!r}

def resident():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024

def trimmed():
    # What the C library keeps for later allocations is not held by the tree.
    ctypes.CDLL(None).malloc_trim(0)
    return resident()

text = json.dumps([{{"name": "x%d" % i, "n": i, "vals": [1.5, True, None, "s", [i]]}} for i in range(60000)])
parser = Tolm(JSON, start="value")
parser.parse("[1]")
gc.disable()
before = trimmed()
tree = parser.parse(text)
WALK
held = resident() - before
del tree
KEPT_DROP
after = trimmed() - before
print(held, after)
"""

WALKS = {
    "iter_subtrees": "count = sum(1 for _ in tree.iter_subtrees())",
    "find_data kept": "kept = list(tree.find_data('pair'))",
    "renamed": "for node in tree.find_data('pair'):\n    node.data = 'entry'",
    "children read": "values = list(tree.scan_values(lambda v: True))",
    "visit and transform": (
        "from quenvik import Transformer, Visitor_Recursive\n"
        "class V(Visitor_Recursive):\n    def pair(self, node): node.data = 'p'\n"
        "V().visit(tree)\nTransformer().transform(tree.children[0])"
    ),
}


@pytest.mark.parametrize("walk", WALKS.values(), ids=WALKS.keys())
def test_a_walked_tree_gives_its_memory_back_when_dropped(walk):
    child = run_python(CHILD.replace("WALK", walk).replace("KEPT_DROP", "kept = values = node = None"))
    assert child.returncode == 0, child.stderr
    held, after = map(int, child.stdout.split())
    assert held > 4 << 20, "the fixture must take memory to give back"
    assert after < held * 0.1, (held, after)


LOOP = """
from quenvik import Tolm, Transformer

def resident():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024

class Garbage:
    def __init__(self):
        self.me = self

parser = Tolm('start: NAME+\\nNAME: /[a-z]+/\\n%ignore " "\\n')
for _ in range(3000):
    for _ in range(300):
        Garbage()
    USE
print(resident())
"""

LOOP_USES = {
    "parse_eager": "parser.parse_eager('a b c')",
    "parse and pretty": "parser.parse('a b c').pretty()",
    "parse and transform": "Transformer().transform(parser.parse('a b c'))",
    "parse and walk": "list(parser.parse('a b c').iter_subtrees())",
}


@pytest.mark.parametrize("use", LOOP_USES.values(), ids=LOOP_USES.keys())
def test_the_callers_cyclic_garbage_is_collected_while_it_parses(use):
    """A program that makes cyclic garbage and parses in a loop stays at the
    size of the same loop without the parse: the collector runs as the
    program left it."""
    sizes = []
    for code in ("pass", use):
        child = run_python(LOOP.replace("USE", code))
        assert child.returncode == 0, child.stderr
        sizes.append(int(child.stdout))
    assert sizes[1] < sizes[0] * 1.5, sizes

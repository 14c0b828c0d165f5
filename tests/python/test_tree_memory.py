"""A dropped tree gives its memory back at once, with the cyclic collector
off, whatever was walked or kept: a child process reads its own resident
size before the parse, after the walks and after `del`."""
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

"""100,000 FastToken create / compare / hash / pickle / copy cycles in a
child interpreter under -X dev (allocator debug hooks): the traced Python
memory and the process's resident size must not grow with the count."""
from python_process import run_python

CYCLES = """
import copy, gc, pickle, tracemalloc
from quenvik._native import FastToken

def resident_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4

def cycles(count):
    other = FastToken("NAME", "a somewhat longer token text")
    for i in range(count):
        tok = FastToken("NAME", "a somewhat longer token text", i, 1, i, 1, i + 28, i + 28)
        assert tok == other and not tok < other and hash(tok) == hash(other)
        again = pickle.loads(pickle.dumps(tok))
        assert again == tok and again.end_pos == i + 28
        copied = copy.deepcopy(tok).update(type="B")
        assert copied != tok and copied.upper() == "A SOMEWHAT LONGER TOKEN TEXT"
        tok.type = "C"
        tok.value = [tok, again]  # a cycle through the value override
        assert tok + "!" == "a somewhat longer token text!" and int(FastToken("N", str(i))) == i

tracemalloc.start()
cycles(10_000)
gc.collect()
traced_before, resident_before = tracemalloc.get_traced_memory()[0], resident_kib()
cycles(100_000)
gc.collect()
traced_after, resident_after = tracemalloc.get_traced_memory()[0], resident_kib()
print(traced_after - traced_before, resident_after - resident_before)
"""


def test_token_cycles_do_not_grow_memory():
    result = run_python(CYCLES, "-X", "dev")
    assert result.returncode == 0, result.stderr
    traced_growth, resident_growth_kib = map(int, result.stdout.split())
    assert traced_growth < 64 * 1024, traced_growth
    assert resident_growth_kib < 4 * 1024, resident_growth_kib

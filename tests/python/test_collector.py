"""The cyclic collector around the builds that make many trees at once: it
does not run while they make them, and afterwards it is as the caller left
it, also when a build fails and when builds run on several threads at
once."""
import gc
import threading

import pytest
from grammars import JSON

from quenvik import Tolm, Tree, _native
from quenvik.tree import to_tree

TEXT = "[" + ", ".join(['{"a": [1, 2.5, "x", true, null]}'] * 200) + "]"
PARSER = Tolm(JSON, start="value")


def made_by_call(data, children, meta):
    return Tree(data, children, meta)


BUILDS = {
    "parse_eager": lambda: PARSER.parse_eager(TEXT),
    "to_tree": lambda: to_tree(_native.Tolm(JSON, start="value").parse(TEXT)),
    "tree_class called": lambda: Tolm(JSON, start="value", tree_class=made_by_call).parse(TEXT),
    "scan_values": lambda: list(PARSER.parse(TEXT).scan_values(lambda v: True)),
    "walk of a read tree": lambda: (lambda t: (t.children, list(t.iter_subtrees())))(PARSER.parse(TEXT)),
    "pretty": lambda: PARSER.parse(TEXT).pretty(),
}


@pytest.fixture
def collector():
    """Restores the collector's setting whatever a test leaves."""
    enabled = gc.isenabled()
    yield
    if enabled:
        gc.enable()
    else:
        gc.disable()


@pytest.mark.parametrize("build", BUILDS.values(), ids=BUILDS.keys())
@pytest.mark.parametrize("enabled", [True, False], ids=["enabled", "disabled"])
def test_the_collector_is_as_the_caller_left_it(collector, build, enabled):
    (gc.enable if enabled else gc.disable)()
    build()
    assert gc.isenabled() is enabled


@pytest.mark.parametrize("enabled", [True, False], ids=["enabled", "disabled"])
def test_a_build_that_raises_leaves_the_collector_as_it_was(collector, enabled):
    (gc.enable if enabled else gc.disable)()
    calls = []

    def failing(data, children, meta):
        calls.append(gc.isenabled())
        if len(calls) == 50:
            raise KeyboardInterrupt
        return Tree(data, children, meta)

    with pytest.raises(KeyboardInterrupt):
        Tolm(JSON, start="value", tree_class=failing).parse(TEXT)
    assert gc.isenabled() is enabled
    assert not any(calls), "the collector ran during the build"


def test_builds_nested_in_a_build_restore_it_once_all_are_done(collector):
    gc.enable()
    inner = []

    def nesting(data, children, meta):
        if not inner:
            inner.append(PARSER.parse_eager(TEXT))
            inner.append(gc.isenabled())
        return Tree(data, children, meta)

    Tolm(JSON, start="value", tree_class=nesting).parse_eager(TEXT)
    assert inner[1] is False and gc.isenabled()


def test_the_collector_does_not_run_while_a_build_makes_its_trees(collector):
    gc.enable()
    collections = []

    def note(phase, info):
        if phase == "start":
            collections.append(info["generation"])

    big = "[" + ", ".join(['{"a": [1, 2.5, "x", true, null]}'] * 20000) + "]"
    result = _native.Tolm(JSON, start="value").parse(big)
    gc.callbacks.append(note)
    try:
        tree = to_tree(result)
    finally:
        gc.callbacks.remove(note)
    assert len(tree.children) == 20000 and collections == []


@pytest.mark.parametrize("enabled", [True, False], ids=["enabled", "disabled"])
def test_builds_on_several_threads_at_once_leave_it_as_it_was(collector, enabled):
    (gc.enable if enabled else gc.disable)()
    barrier = threading.Barrier(6)
    errors = []

    def run(build):
        try:
            barrier.wait()
            for _ in range(10):
                build()
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    builds = [BUILDS["parse_eager"], BUILDS["scan_values"], BUILDS["tree_class called"]] * 2
    threads = [threading.Thread(target=run, args=(build,)) for build in builds]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == [] and gc.isenabled() is enabled


def test_a_build_leaves_its_trees_with_the_old_objects_and_frozen_ones_frozen(collector):
    gc.enable()
    tree = PARSER.parse_eager(TEXT)
    # The new trees are not left for the young collections to scan again.
    assert any(value is tree for value in gc.get_objects(generation=2))
    gc.freeze()
    try:
        frozen = gc.get_freeze_count()
        PARSER.parse_eager(TEXT)
        assert gc.get_freeze_count() == frozen and gc.isenabled()
    finally:
        gc.unfreeze()


class Interrupting:
    """The gc module, but the named call raises KeyboardInterrupt once right
    after it did its work, as a Ctrl-C arriving there would."""

    def __init__(self, name):
        self.name = name

    def __getattr__(self, attribute):
        real = getattr(gc, attribute)
        if attribute != self.name:
            return real

        def call(*args):
            real(*args)
            self.name = None
            raise KeyboardInterrupt

        return call


@pytest.mark.parametrize("call", ["isenabled", "disable", "freeze", "unfreeze", "enable"])
def test_an_interrupt_inside_the_pause_leaves_the_collector_as_it_was(collector, monkeypatch, call):
    from quenvik import _collector

    gc.enable()
    monkeypatch.setattr(_collector, "gc", Interrupting(call))
    with pytest.raises(KeyboardInterrupt):
        PARSER.parse_eager(TEXT)
    monkeypatch.undo()
    assert gc.isenabled() and _collector._depth == 0 and gc.get_freeze_count() == 0
    PARSER.parse_eager(TEXT)
    assert gc.isenabled() and _collector._depth == 0

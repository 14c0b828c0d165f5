"""Runs Python snippets in a fresh interpreter for the tests that need one
(warnings as errors, sub-interpreters, a process without the Python half).
The child inherits the environment, so it imports the same package."""
import shutil
import subprocess
import sys
import textwrap

import pytest

# Loads quenvik._native from the package's folder under a stand-in parent
# package, so that the Python half (and its error builder) is never imported.
NATIVE_ONLY = """
import importlib.util, sys, types
_spec = importlib.util.find_spec("quenvik")
_parent = types.ModuleType("quenvik")
_parent.__path__ = list(_spec.submodule_search_locations)
sys.modules["quenvik"] = _parent
from quenvik import _native
"""

# For a child's main thread: `interrupted_after(call)` sends this process
# SIGINT 0.3 s into `call()` and gives the seconds from the signal to the
# KeyboardInterrupt, or "finished" when the call ended first.
INTERRUPTED_AFTER = """
import os, signal, threading, time

def interrupted_after(call):
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Timer(0.3, interrupt).start()
    try:
        call()
        return "finished"
    except KeyboardInterrupt:
        return time.monotonic() - sent[0]
"""


def run_python(code, *flags, timeout=300, cwd=None, env=None):
    """Runs `code` with `python {flags} -c` (in `cwd`, with `env` for its
    environment when given); gives the CompletedProcess."""
    return subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=cwd,
        env=env,
    )


def run_without_proc(code, stack_limit=None, env=None):
    """Runs `code` in a child whose mount namespace has an empty /proc (as in
    a chroot or a sandbox that mounts none), under `ulimit -s {stack_limit}`
    when given, with `env` for its environment when given; skips where the
    machine allows no namespace or mount."""
    if shutil.which("unshare") is None:
        pytest.skip("no unshare here")
    mount = "mount -t tmpfs none /proc && test ! -e /proc/self/maps"
    probe = subprocess.run(["unshare", "--mount", "sh", "-c", mount], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"a mount namespace with an empty /proc is refused here: {probe.stderr.strip()}")
    limit = f" && ulimit -s {stack_limit}" if stack_limit is not None else ""
    return subprocess.run(
        ["unshare", "--mount", "sh", "-c", f'{mount}{limit} && exec "$0" -c "$1"', sys.executable, code],
        capture_output=True,
        text=True,
        timeout=300,
        env=env,
    )


def start_python(code, *flags):
    """Starts `python {flags} -c code` with its output piped as text; gives
    the Popen."""
    return subprocess.Popen(
        [sys.executable, *flags, "-c", textwrap.dedent(code)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def run_on_small_stack(code):
    """Runs `code`, which defines `build_and_drop()`, in a fresh interpreter
    and calls that function on a thread with a 512 KiB stack: native code that
    recursed once per link of a long chain would crash there. Gives the
    CompletedProcess."""
    return run_python(
        textwrap.dedent(code)
        + textwrap.dedent(
            """
            import threading
            threading.stack_size(512 * 1024)
            thread = threading.Thread(target=build_and_drop)
            thread.start()
            thread.join()
            """
        )
    )


def holding_a_transformer_parser(grammar, items, daemon):
    """Code for a child that makes `parser`, a JSON parser with an embedded
    transformer, and starts `holder`, a thread that parses a text of `items`
    records with it (holding its gate meanwhile), once the thread is in."""
    return textwrap.dedent(
        f"""
        import json, threading
        from quenvik import Tolm, Transformer

        class Numbers(Transformer):
            def number(self, children):
                return float(children[0])

        parser = Tolm({grammar!r}, start="value", transformer=Numbers())
        long_text = json.dumps([{{"k": [i, "word", None, True, i / 4]}} for i in range({items})])
        holding = threading.Event()

        def hold_the_gate():
            holding.set()
            parser.parse(long_text)

        holder = threading.Thread(target=hold_the_gate, daemon={daemon})
        holder.start()
        holding.wait()
        """
    )

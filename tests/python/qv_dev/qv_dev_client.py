"""Talks to the qv-dev tool for the Python tests: one process per session,
one JSON request per line in, one JSON answer per line out. QV_DEV names the
tool; tests that need it are skipped where it is not set."""
import contextlib
import json
import os
import subprocess

import pytest

QV_DEV = os.environ.get("QV_DEV")


@contextlib.contextmanager
def qv_dev_session(env=None):
    """Starts qv-dev (with `env` as its environment when given) and yields
    `ask(request) -> answer`; the tool is closed when the session ends."""
    if not QV_DEV:
        pytest.skip("QV_DEV is not set")
    proc = subprocess.Popen([QV_DEV], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            encoding="utf-8", env=env)

    def ask(request):
        proc.stdin.write(json.dumps(request) + "\n")
        proc.stdin.flush()
        return json.loads(proc.stdout.readline())

    try:
        yield ask
    finally:
        proc.stdin.close()
        proc.wait()

"""The suites that drive qv-dev: `dev` is one qv-dev session per test
module (see qv_dev_client.py)."""
import pytest
from qv_dev_client import qv_dev_session


@pytest.fixture(scope="module")
def dev():
    with qv_dev_session() as ask:
        yield ask

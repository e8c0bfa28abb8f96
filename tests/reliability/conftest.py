"""Reliability checks. The heavy ones carry the `reliability` mark and run only when
RG_RELIABILITY=1 (scripts/reliability.sh sets it); otherwise they are deselected, so the
normal suite stays fast. Each heavy test runs under a watchdog that dumps every thread's
stack and ends the run if the test hangs."""

import faulthandler
import os

import pytest

HEAVY_TIME_LIMIT_S = 600


def pytest_configure(config):
    config.addinivalue_line("markers", "reliability: heavy reliability check, run by scripts/reliability.sh")


def pytest_collection_modifyitems(config, items):
    if os.environ.get("RG_RELIABILITY") == "1":
        return
    heavy = [item for item in items if item.get_closest_marker("reliability")]
    if heavy:
        config.hook.pytest_deselected(items=heavy)
        items[:] = [item for item in items if not item.get_closest_marker("reliability")]


@pytest.fixture(autouse=True)
def hang_watchdog(request):
    """A heavy test that outlives its limit is a hang: dump all stacks and end the process."""
    if request.node.get_closest_marker("reliability") is None:
        yield
        return
    faulthandler.dump_traceback_later(HEAVY_TIME_LIMIT_S, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()

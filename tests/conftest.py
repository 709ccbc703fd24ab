"""Every test process gets its own engine home before the engine is first imported:
loading the engine creates directories and the run log there.

Everything the tests write in the temporary directory, theirs, pytest's own and
that of the processes they start, goes into one directory of the session, which
is removed when the session ends."""
import atexit
import logging
import os
import shutil
import sys
import tempfile

import pytest

_SESSION_TMP = tempfile.mkdtemp(prefix="zorvat-tests-")
atexit.register(shutil.rmtree, _SESSION_TMP, ignore_errors=True)
# Read by tempfile in this process (once its cached choice is dropped) and in every child.
os.environ["TMPDIR"] = _SESSION_TMP
tempfile.tempdir = None

os.environ["ZORVAT_HOME"] = tempfile.mkdtemp(prefix="zorvat-home-")
os.environ.pop("ZORVAT_CACHE", None)

# Shared test doubles live in tests/helpers (imported as `helpers.<name>`).
sys.path.insert(0, os.path.dirname(__file__))


@pytest.fixture(autouse=True)
def engine_records_reach_log_capture():
    """pytest's log capture listens on the root logger, which the engine's package
    logger does not feed (a user's basicConfig would print every line twice):
    inside tests it does."""
    package = logging.getLogger("zorvat")
    before, package.propagate = package.propagate, True
    yield
    package.propagate = before


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    """A test given more than pytest's usual timeout is named as it starts: beside a run of dots, minutes on one
    test would look like a hung suite."""
    marker = item.get_closest_marker("timeout")
    reporter = item.config.pluginmanager.get_plugin("terminalreporter")
    usual = float(item.config.getini("timeout") or 0)
    if marker is None or reporter is None or not marker.args or not usual or marker.args[0] <= usual:
        return None
    reporter.ensure_newline()
    reporter.write(f"{item.nodeid} (may take up to {marker.args[0] / 60:.0f} min) ")
    return None

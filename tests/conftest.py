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

from helpers.children import Children  # noqa: E402  (found through the line above)


@pytest.fixture(autouse=True)
def engine_records_reach_log_capture():
    """pytest's log capture listens on the root logger, which the engine's package
    logger does not feed (a user's basicConfig would print every line twice):
    inside tests it does. The run log is configured first: configuring it, at its first import, turns that
    feed off again."""
    import zorvat.console_log  # noqa: F401

    package = logging.getLogger("zorvat")
    before, package.propagate = package.propagate, True
    yield
    package.propagate = before


@pytest.fixture(autouse=True)
def nothing_said_outside_a_run():
    """What the framework says once in the process outside a run, each test hears as the process's first, in
    whatever order the tests run."""
    context = sys.modules.get("zorvat.run_context")
    if context is not None:
        context._said_outside_a_run.clear()


@pytest.fixture
def children():
    """The processes the test starts (`children.run(args, env=...)`, `children.start(...)`): they, and all they
    start, are killed when the test ends, however it ends."""
    started = Children()
    yield started
    started.close()



class LongTests:
    """Names a test given more than pytest's usual timeout as it starts: beside a run of dots, minutes on one
    test would look like a hung suite. (pytest's verbose lines name every test already.)"""

    def __init__(self, config):
        self.config = config
        self.minutes = {}  # nodeid: its timeout in minutes

    def pytest_collection_finish(self, session):
        usual = float(self.config.getini("timeout") or 0)
        for item in session.items:
            marker = item.get_closest_marker("timeout")
            if usual and marker is not None and marker.args and marker.args[0] > usual:
                self.minutes[item.nodeid] = marker.args[0] / 60

    @pytest.hookimpl(trylast=True)  # after pytest has named the test's file
    def pytest_runtest_logstart(self, nodeid, location):
        reporter = self.config.pluginmanager.get_plugin("terminalreporter")
        verbosity = self.config.get_verbosity()
        if reporter is None or nodeid not in self.minutes or verbosity > 0:
            return
        name = nodeid if verbosity < 0 else nodeid.split("::", 1)[1]  # under -q no line names the file
        reporter.write(f" {name} (may take up to {self.minutes[nodeid]:.0f} min) ")


def pytest_configure(config):
    config.pluginmanager.register(LongTests(config), "zorvat-long-tests")

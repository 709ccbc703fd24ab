"""Every C++-bodied callable of every engine module is called with hostile values
(None, wrong types, huge and negative integers, NaN, 0-D and 1-D arrays, cyclic
and very deep containers, objects whose every operation raises) on fresh and on
working instances. None may crash the process, raise SystemError, or answer with
pybind11's internal text instead of a message that names the argument. Each
module runs in a process of its own, so a crash fails its case only; new modules
are covered without more work."""
import json
import os
import sys

import pytest

from helpers.children import Children
from test_engine_signatures import engine_modules

DRIVER = os.path.join(os.path.dirname(__file__), "helpers", "hostile_driver.py")
MODULES = [module.__name__ for module in engine_modules()]


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Each module's run, all started at once: most of a run is the interpreter
    importing the framework, which the machine's cores can do side by side."""
    folder = tmp_path_factory.mktemp("hostile")
    children = Children(workers=os.cpu_count() or 2)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    reports = {module: str(folder / f"{module}.jsonl") for module in MODULES}
    yield {module: (report, children.submit([sys.executable, DRIVER, module, report], env=env))
           for module, report in reports.items()}
    children.close()


@pytest.mark.parametrize("module", MODULES)
def test_hostile_values_are_refused_cleanly(module, runs):
    report, future = runs[module]
    try:
        run = future.result()
    except BaseException:
        print(f"{module}: last call: {_read(report + '.last')}")  # reported beside pytest's timeout
        raise
    if run.returncode != 0:
        pytest.fail(f"{module}: the process ended with status {run.returncode} at "
                    f"{_read(report + '.last')}\n{_read(report + '.crash')[-3000:]}\n{run.stderr[-3000:]}")
    faults = [json.loads(line) for line in _read(report).splitlines()]
    assert not faults, f"{len(faults)} faults in {module}:\n" + "\n".join(
        f"{f['call']} on {f['on']} with {f['with']}: {f['problem']}: {f['error']}" for f in faults[:60])


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""

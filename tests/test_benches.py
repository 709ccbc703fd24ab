"""Every bench still starts and goes through its whole path: each bench/bench_*.py runs
its --quick pass in a process of its own, with an engine home of its own.

The passes are started together when the first test asks for them, a few at a
time, so that the file takes about as long as the slowest pass rather than the
sum of all; each test then waits for its own bench, for as long as pytest's
timeout lets it: on a busy machine a pass takes many times its quiet time."""
import os
import pathlib
import sys

import pytest

from helpers.children import Children

BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench"
SCRIPTS = sorted(BENCH.glob("bench_*.py"))


@pytest.fixture(scope="module")
def quick_passes(request, tmp_path_factory):
    # Only the benches whose tests were collected: `-k one_bench` starts that one alone.
    chosen = set()
    for item in request.session.items:
        callspec = getattr(item, "callspec", None)
        if item.module is request.module and callspec is not None:
            chosen.add(callspec.params["name"])
    children = Children(workers=max(2, (os.cpu_count() or 2) // 2))
    # One thread each: the passes run side by side, and pools of spinning threads
    # on a busy machine would multiply their time for nothing a smoke pass shows.
    yield {script.name: children.submit([sys.executable, str(script), "--quick"],
                                        env=dict(os.environ, OMP_NUM_THREADS="1",
                                                 ZORVAT_HOME=str(tmp_path_factory.mktemp(script.stem))))
           for script in SCRIPTS if script.name in chosen}
    children.close()


def test_there_are_benches_to_start():
    assert len(SCRIPTS) > 10


# A test waits for its own pass, which may have waited for a free worker: at ten busy processes per core the
# slowest pass takes some twenty minutes.
@pytest.mark.timeout(2400)
@pytest.mark.parametrize("name", [script.name for script in SCRIPTS])
def test_the_bench_runs_its_quick_pass(quick_passes, name):
    done = quick_passes[name].result()
    assert done.returncode == 0, f"{name} --quick exited with {done.returncode}:\n" + done.stderr[-3000:]
    assert done.stdout.strip(), f"{name} --quick printed nothing"

"""Every bench still starts and goes through its whole path: each bench/bench_*.py runs
its --quick pass in a process of its own, with an engine home of its own.

The passes are started together when the first test asks for them, a few at a
time, so that the file takes about as long as the slowest pass rather than the
sum of all; each test then waits for its own bench."""
import concurrent.futures
import os
import pathlib
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench"
SCRIPTS = sorted(BENCH.glob("bench_*.py"))
TIMEOUT = 540  # seconds a quick pass may take on a heavily loaded machine, within pytest's own limit


def quick_pass(script, home):
    # One thread each: the passes run side by side, and pools of spinning threads
    # on a busy machine would multiply their time for nothing a smoke pass shows.
    env = dict(os.environ, ZORVAT_HOME=str(home), OMP_NUM_THREADS="1")
    try:
        return subprocess.run([sys.executable, str(script), "--quick"], env=env, capture_output=True, text=True,
                              timeout=TIMEOUT, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as expired:
        return expired


@pytest.fixture(scope="module")
def quick_passes(request, tmp_path_factory):
    # Only the benches whose tests were collected: `-k one_bench` starts that one alone.
    chosen = set()
    for item in request.session.items:
        callspec = getattr(item, "callspec", None)
        if item.module is request.module and callspec is not None:
            chosen.add(callspec.params["name"])
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(2, (os.cpu_count() or 2) // 2))
    runs = {script.name: pool.submit(quick_pass, script, tmp_path_factory.mktemp(script.stem))
            for script in SCRIPTS if script.name in chosen}
    yield runs
    pool.shutdown(wait=True)


def test_there_are_benches_to_start():
    assert len(SCRIPTS) > 10


@pytest.mark.parametrize("name", [script.name for script in SCRIPTS])
def test_the_bench_runs_its_quick_pass(quick_passes, name):
    done = quick_passes[name].result()
    if isinstance(done, subprocess.TimeoutExpired):
        pytest.fail(f"{name} --quick did not end within {TIMEOUT} s")
    assert done.returncode == 0, f"{name} --quick exited with {done.returncode}:\n" + done.stderr[-3000:]
    assert done.stdout.strip(), f"{name} --quick printed nothing"

import json
import logging
import os
import socket
import subprocess
import sys

import pytest
import torch
from torch import nn

import helpers

WORKER = os.path.join(os.path.dirname(helpers.__file__), "distributed_worker.py")
LOOP_WORKER = os.path.join(os.path.dirname(helpers.__file__), "distributed_loop_worker.py")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def torchrun(worker, outdir):
    """Runs `worker` in two processes under torchrun; gives what each rank wrote to <outdir>/<rank>.json."""
    env = dict(os.environ)
    tests_dir = os.path.dirname(os.path.dirname(helpers.__file__))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (tests_dir, env.get("PYTHONPATH")) if p)
    env["OMP_NUM_THREADS"] = "1"
    cmd = [sys.executable, "-m", "torch.distributed.run", "--nnodes=1", "--nproc-per-node=2",
           "--master-addr=127.0.0.1", "--master-port={}".format(free_port()), worker, str(outdir)]
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    return [json.loads((outdir / "{}.json".format(rank)).read_text()) for rank in (0, 1)]


@pytest.fixture(scope="module")
def two_process_run(tmp_path_factory):
    return torchrun(WORKER, tmp_path_factory.mktemp("ranks"))


@pytest.fixture(scope="module")
def two_process_fine_tune(tmp_path_factory):
    """A real training loop with a real split evaluation in each of two processes."""
    return torchrun(LOOP_WORKER, tmp_path_factory.mktemp("fine_tune_ranks"))


def test_one_master_and_one_child(two_process_run):
    master, child = two_process_run
    assert (master["role"], child["role"]) == ("master", "child")
    assert master["ranks"] == [0, 0] and child["ranks"] == [1, 1]
    assert master["size"] == child["size"] == 2


def test_child_is_silenced_to_errors_and_the_master_is_not(two_process_run):
    master, child = two_process_run
    assert child["root_level"] == logging.ERROR
    assert master["root_level"] == master["root_level_before"] != logging.ERROR


def test_evaluation_runs_on_the_master_and_reaches_the_child(two_process_run):
    master, child = two_process_run
    assert master["eval"] == child["eval"] == {"test_eval": 0.5}
    assert master["eval_calls"] == [0] and child["eval_calls"] == []
    assert master["metric"] == child["metric"] == 0.25
    assert master["metric_calls"] == [0] and child["metric_calls"] == []


def test_failed_master_evaluation_raises_everywhere(two_process_run):
    master, child = two_process_run
    assert master["failure"] == ["ValueError", "evaluation broke on rank 0"]
    assert child["failure"] == ["RuntimeError",
                                "Evaluation failed on the master node: ValueError: evaluation broke on rank 0"]


def test_training_starts_from_the_master_weights_and_averages_gradients(two_process_run):
    master, child = two_process_run
    torch.manual_seed(0)
    start = nn.Linear(3, 1).weight.detach()
    # d(sum of outputs)/dw is 2 * (rank + 1) per entry: 2 and 4, averaged 3.
    expected = (start - 0.1 * 3.0).tolist()
    assert master["same_loop"] and child["same_loop"]
    assert torch.allclose(torch.tensor(master["weight"]), torch.tensor(expected))
    assert master["weight"] == child["weight"]
    assert master["lr"] == child["lr"] == 0.05  # a scheduler made after the adaptation still drives it


def test_in_a_fine_tune_only_the_master_evaluates_and_every_process_records_its_results(two_process_fine_tune):
    master, child = two_process_fine_tune
    assert master["evaluations"] == [0, 0] and child["evaluations"] == []
    assert master["test_acc"] == child["test_acc"] == [0.25, 0.25]
    assert master["weights"] == child["weights"]


def test_without_the_launcher_environment_the_run_is_refused_clearly(monkeypatch):
    from halvorin.profiler import Device
    from zorvat.framework.distributed import HorovodManager, get_horovod_thread_code
    from zorvat_torch.framework import TorchFramework

    for name in ("RANK", "WORLD_SIZE", "MASTER_ADDR", "MASTER_PORT"):
        monkeypatch.delenv(name, raising=False)
    fw = TorchFramework()
    with pytest.raises(RuntimeError, match="torchrun"):
        fw.initialize({"use_horovod": True, "device": Device.CPU})
    assert HorovodManager.current_manager() is None and get_horovod_thread_code().value == "none"

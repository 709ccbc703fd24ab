import json
import logging
import os
import socket
import sys

import pytest
import torch
from torch import nn

import helpers
from helpers.children import Children
from zorvat.errors import ZUserError

WORKER = os.path.join(os.path.dirname(helpers.__file__), "distributed_worker.py")
LOOP_WORKER = os.path.join(os.path.dirname(helpers.__file__), "distributed_loop_worker.py")
RUN_WORKER = os.path.join(os.path.dirname(helpers.__file__), "distributed_run_worker.py")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def launch(worker, outdir, *args, **env_vars):
    """Runs `worker` in two processes under torchrun; gives the finished launcher process. A launcher that pytest's
    timeout ends takes its workers with it."""
    env = dict(os.environ, OMP_NUM_THREADS="1", **env_vars)
    tests_dir = os.path.dirname(os.path.dirname(helpers.__file__))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (tests_dir, env.get("PYTHONPATH")) if p)
    cmd = [sys.executable, "-m", "torch.distributed.run", "--nnodes=1", "--nproc-per-node=2",
           "--master-addr=127.0.0.1", "--master-port={}".format(free_port()), worker, str(outdir), *args]
    children = Children()
    try:
        return children.run(cmd, env=env)
    finally:
        children.close()


def torchrun(worker, outdir, *args):
    """Runs `worker` in two processes under torchrun; gives what each rank wrote to <outdir>/<rank>.json."""
    proc = launch(worker, outdir, *args)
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
    # Another process's failure: the child's run ends in its one line, not as a fault of the engine.
    assert child["failure"] == ["LostPeerError",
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


def test_the_training_split_is_sharded_unless_the_user_sharded_it(two_process_run):
    for process in two_process_run:
        assert process["sharded_batches"] == [2, 1] and process["user_split_kept"]
        assert process["user_shard_kept"]


def test_in_a_fine_tune_only_the_master_evaluates_and_every_process_records_its_results(two_process_fine_tune):
    master, child = two_process_fine_tune
    assert master["evaluations"] == [0, 0] and child["evaluations"] == []
    assert master["test_acc"] == child["test_acc"] == [0.25, 0.25]
    # An evaluation of the training split sees all of it, not the master's shard.
    assert master["train_batches"] == child["train_batches"] == [5, 5]


def test_every_process_trains_on_its_own_shard_reshuffled_every_epoch(two_process_fine_tune):
    master, child = two_process_fine_tune
    for epoch in (0, 1):
        mine, theirs = master["seen"][epoch], child["seen"][epoch]
        assert len(mine) == len(theirs) == 5  # ten samples, two processes: as many batches on each
        assert set(mine).isdisjoint(theirs) and sorted(mine + theirs) == list(range(10))
    assert master["seen"][0] != master["seen"][1]
    assert master["user_split_length"] == child["user_split_length"] == 5  # the user's loader stays whole


def test_after_a_fine_tune_every_process_holds_the_same_weights_and_statistics(two_process_fine_tune):
    master, child = two_process_fine_tune
    assert master["weights"] == child["weights"]
    # Each process gathered its statistics over its own shard: only their average is the same.
    assert master["buffers"] == child["buffers"]
    assert master["buffers"]["1.num_batches_tracked"] == [6]  # three batches of its shard, two epochs


def test_a_process_that_raises_ends_the_run_with_its_error(tmp_path):
    # A process group's timeout longer than the test's: only the error can have ended the run.
    proc = launch(LOOP_WORKER, tmp_path, "fail", ZORVAT_DIST_TIMEOUT="3600")
    output = proc.stdout + proc.stderr
    assert proc.returncode != 0
    assert "ValueError: loss broke on rank 1" in output
    # The master, left waiting in a collective, says why it gave up, or the launcher ends it first.
    assert "Process 0 of 2 of the distributed run gave up while averaging the gradients" in output or \
        "SIGTERM" in output
    assert not (tmp_path / "0.json").exists()


def test_a_process_that_stops_answering_ends_the_others_after_the_timeout(tmp_path):
    proc = launch(LOOP_WORKER, tmp_path, "stall", ZORVAT_DIST_TIMEOUT="3")
    output = proc.stdout + proc.stderr
    assert proc.returncode != 0
    # The stalled process was alive all along: only the timeout can have ended the master's wait.
    assert ("Process 0 of 2 of the distributed run gave up while averaging the gradients: another process "
            "failed, was killed or did not answer within the process group's timeout of 3 s "
            "(ZORVAT_DIST_TIMEOUT)") in output


@pytest.mark.parametrize("value, seconds", [(None, 1800.0), ("", 1800.0), ("90", 90.0), ("2.5", 2.5),
                                            ("0", ValueError), ("-3", ValueError), ("nan", ValueError),
                                            ("inf", ValueError), ("ten", ValueError)])
def test_process_group_timeout_is_read_from_the_environment(monkeypatch, value, seconds):
    from zorvat_torch.distributed import process_group_timeout

    if value is None:
        monkeypatch.delenv("ZORVAT_DIST_TIMEOUT", raising=False)
    else:
        monkeypatch.setenv("ZORVAT_DIST_TIMEOUT", value)
    if seconds is ValueError:
        with pytest.raises(ValueError, match="ZORVAT_DIST_TIMEOUT"):
            process_group_timeout()
    else:
        assert process_group_timeout().total_seconds() == seconds


def test_without_the_launcher_environment_the_run_is_refused_clearly(monkeypatch):
    from halvorin.profiler import Device
    from zorvat.framework.distributed import HorovodManager, get_horovod_thread_code
    from zorvat_torch.framework import TorchFramework

    for name in ("RANK", "WORLD_SIZE", "MASTER_ADDR", "MASTER_PORT"):
        monkeypatch.delenv(name, raising=False)
    fw = TorchFramework()
    with pytest.raises(ZUserError, match="torchrun"):
        fw.initialize({"use_horovod": True, "device": Device.CPU})
    assert HorovodManager.current_manager() is None and get_horovod_thread_code().value == "none"


@pytest.mark.parametrize("ranks", ["two_process_run", "two_process_fine_tune"])
def test_once_the_manager_ends_its_group_no_gloo_thread_is_left(request, ranks):
    # A gloo thread alive at interpreter exit aborts the process after its work is done.
    assert [rank["gloo_threads_after"] for rank in request.getfixturevalue(ranks)] == [[], []]


def test_a_latency_search_returns_the_same_model_on_every_process_and_ends_its_group(tmp_path):
    master, child = torchrun(RUN_WORKER, tmp_path)
    assert master["returned"] and child["returned"]
    assert master["digest"] == child["digest"]
    for rank in (master, child):
        assert not rank["group_alive"] and rank["gloo_threads_after"] == []


# A search's steps, and the trainings of a mode that makes no search (its fine-tunings, its main training).
@pytest.mark.parametrize("mode", ["latency", "quantization"])
def test_a_rerun_with_the_cache_on_takes_the_same_steps_up_on_every_process(mode, tmp_path):
    # The processes draw from streams of their own: each keyed a step otherwise, and a rerun took it up on the
    # master alone.
    home = tmp_path / "home"
    home.mkdir(mode=0o700)
    returned = []
    for run in ("first", "rerun"):
        outdir = tmp_path / run
        outdir.mkdir()
        proc = launch(RUN_WORKER, outdir, *([mode] if mode != "latency" else []), ZORVAT_CACHE="1",
                      ZORVAT_HOME=str(home))
        assert proc.returncode == 0 and "Ooops" not in proc.stdout + proc.stderr, proc.stderr[-3000:]
        ranks = [json.loads((outdir / "{}.json".format(rank)).read_text()) for rank in (0, 1)]
        returned.append([rank["digest"] if rank["returned"] else None for rank in ranks])
    assert returned[0][0] is not None and returned == [returned[0][:1] * 2] * 2
    if mode == "quantization":
        said = ranks_output(proc)
        assert "Taken from the cache: the training of the quantized model" in said, said[-3000:]
        assert "Starting ..." not in said


def ranks_output(proc):
    return proc.stdout + proc.stderr


@pytest.fixture(scope="module")
def checkpointed_run(tmp_path_factory):
    """What each process of an uninterrupted run that checkpoints every epoch returned."""
    home = tmp_path_factory.mktemp("checkpointed_home")
    home.chmod(0o700)
    outdir = tmp_path_factory.mktemp("checkpointed")
    proc = launch(RUN_WORKER, outdir, "checkpoint", ZORVAT_CACHE="1", ZORVAT_HOME=str(home))
    assert proc.returncode == 0, ranks_output(proc)[-3000:]
    return [json.loads((outdir / "{}.json".format(rank)).read_text()) for rank in (0, 1)]


# A process group's timeout far beyond the test's: only the engine's own handling can end a wait in time.
@pytest.mark.timeout(900)
@pytest.mark.parametrize("killed", [0, 1])
def test_a_rerun_after_a_process_was_killed_inside_a_training_finishes_on_every_process(killed, tmp_path,
                                                                                       checkpointed_run):
    # The master resumed the training from its checkpoint while the other process, which finds no file of its
    # own, trained it anew: each waited in another collective until the group's timeout.
    home = tmp_path / "home"
    home.mkdir(mode=0o700)
    env = dict(ZORVAT_CACHE="1", ZORVAT_HOME=str(home), ZORVAT_DIST_TIMEOUT="3600")
    (tmp_path / "killed").mkdir()
    proc = launch(RUN_WORKER, tmp_path / "killed", "kill:{}".format(killed), **env)
    output = ranks_output(proc)
    assert proc.returncode != 0 and "Signal 9 (SIGKILL)" in output, output[-3000:]
    # The process left waiting for the killed one ends at once, in one line, as its error or its SIGTERM.
    assert "gave up" in output or "Stopped by SIGTERM" in output, output[-3000:]
    assert "Ooops" not in output
    (tmp_path / "rerun").mkdir()
    proc = launch(RUN_WORKER, tmp_path / "rerun", "checkpoint", **env)
    assert proc.returncode == 0 and "Ooops" not in ranks_output(proc), ranks_output(proc)[-3000:]
    master, child = [json.loads((tmp_path / "rerun" / "{}.json".format(rank)).read_text()) for rank in (0, 1)]
    # Every process resumed from the master's checkpoint, and ended as the uninterrupted run.
    assert master["returned"] and master["digest"] == child["digest"] == checkpointed_run[0]["digest"]


@pytest.mark.timeout(600)
@pytest.mark.parametrize("stopped", [0, 1])
def test_a_process_waiting_for_another_stops_at_sigterm_as_a_run_in_one_process(tmp_path, stopped):
    # One process stops answering; the other, waiting for it, gets SIGTERM. What a rerun takes up is where the
    # master keeps it: another process's own home holds none of it.
    home = tmp_path / "home"
    home.mkdir(mode=0o700)
    proc = launch(RUN_WORKER, tmp_path, "stall:{}".format(1 - stopped), "term:{}".format(stopped),
                  ZORVAT_DIST_TIMEOUT="3600", ZORVAT_CACHE="1", ZORVAT_HOME=str(home))
    output = ranks_output(proc)
    assert proc.returncode != 0
    assert "Stopped by SIGTERM" in output, output[-3000:]
    kept = "(kept under {})".format(home / "checkpoints") if stopped == 0 else \
        "(kept by the master process, rank 0, under its zorvat home)"
    assert "reuses every search step finished so far " + kept in output, output[-3000:]
    assert stopped or "Verdict: stopped by SIGTERM" in output, output[-3000:]
    assert "Ooops" not in output and not (tmp_path / "{}.json".format(stopped)).exists()


@pytest.mark.timeout(600)
def test_a_process_whose_run_stops_with_an_error_ends_the_wait_of_the_others(tmp_path):
    # Process 1's run stops at a sample of its own and its script ends as a script does, with status 0: torchrun
    # then stops nobody, and the master waited for it at its next collective until the group's timeout.
    proc = launch(RUN_WORKER, tmp_path, "nan:1", ZORVAT_DIST_TIMEOUT="3600")
    output = ranks_output(proc)
    assert "holds NaN or infinite values" in output, output[-3000:]
    assert "Process 0 of 2 of the distributed run gave up" in output and "process 1 ended its run" in output, \
        output[-3000:]
    master, child = [json.loads((tmp_path / "{}.json".format(rank)).read_text()) for rank in (0, 1)]
    assert not master["returned"] and not child["returned"]
    assert master["gloo_threads_after"] == child["gloo_threads_after"] == []


def test_a_group_the_user_created_outlives_the_run_and_later_runs_make_their_own(tmp_path):
    master, child = torchrun(RUN_WORKER, tmp_path, "64", "user-group")
    assert [run["group_alive"] for run in master["runs"]] == [True, False, False]
    assert [run["digest"] for run in master["runs"]] == [run["digest"] for run in child["runs"]]
    assert all(run["returned"] for run in master["runs"] + child["runs"])
    assert master["gloo_threads_after"] == child["gloo_threads_after"] == []


def test_a_child_takes_the_masters_time_measurements(monkeypatch):
    from halvorin.profiler import ComputeExecutionTime, ComputeInferenceTime
    from zorvat.framework import distributed
    from zorvat_torch.distributed import _make_measurements_master_only

    from helpers.distributed_doubles import install_fake_evaluations, make_manager_cls, reset_current_manager

    for cls, names in ((ComputeExecutionTime, ("__call__", "side_by_side")), (ComputeInferenceTime, ("__call__",))):
        for name in names:
            monkeypatch.setattr(cls, name, cls.__dict__[name])
        monkeypatch.setattr(cls, "_zorvat_master_only", False, raising=False)
    install_fake_evaluations(monkeypatch)
    measured = []
    level = distributed.nroot.level
    reset_current_manager()
    try:
        child = make_manager_cls(ranks=(1, 1), master_result=12.5, name="Child")()
        child.initialize("cpu")
        _make_measurements_master_only()
        _make_measurements_master_only()  # a second set-up wraps nothing more
        execution = ComputeExecutionTime(lambda *args: measured.append("prepare"))
        inference = ComputeInferenceTime(lambda *args: measured.append("split"))
        assert execution("net", {"train": None}) == inference("net", {"test": None}) == 12.5
        assert execution.side_by_side("net", "reference", {"train": None}) == 12.5   # the master's timing
        assert measured == [] and [name for _, name in child.broadcasts] == ["eval_results"] * 3
    finally:
        reset_current_manager()
        distributed.nroot.setLevel(level)

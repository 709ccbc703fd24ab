"""Trainers on real PyTorch fine-tunes of the hand-written digits that scikit-learn
ships: learning, the three ways a loop stops, timing, and a killed fine-tune that
a new process resumes from its checkpoint."""
import os
import sys
import uuid

import numpy as np
import pytest
import torch

from zorvat.core.loop.checkpoint import CheckpointManager
from zorvat.result_cache import CHECKPOINTS_HOME
from zorvat_torch.losses import accuracy

from helpers.helper_doubles import digits_arrays, digits_fine_tune, digits_splits

WORKER = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(__file__)))), "helpers",
                      "helper_resume_worker.py")


@pytest.fixture(autouse=True)
def one_thread():
    """Tiny models, and the same arithmetic as the worker process that writes checkpoints."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


def test_a_fine_tune_learns_the_digits_and_returns_its_best_model():
    trainer, model = digits_fine_tune(lr=0.2, data=digits_splits(train=1024, test=256, batch_size=32),
                                      eval_on_loss=False, eval_func=accuracy, eval_key="acc", best_value="greater")
    test = trainer.data_splits["test"]
    before = accuracy(model.native_model, test)
    best = trainer.make_and_loop(model, verbosity="userinfo")
    after = accuracy(best.native_model, test)
    assert before < 0.2 and after > 0.6, (before, after)
    assert best is not model  # the keeper's copy of the best evaluation
    assert after >= accuracy(model.native_model, test) - 1e-9


def constant_metric(native_model, data_loader, device=None):
    return 0.1


@pytest.mark.parametrize("params, finished_by, epochs", [
    ({"epochs": 3}, "max_epochs", 3),
    ({"epochs": 30, "eval_func": accuracy, "eval_target": 0.3}, "test_acc_target_reached", None),
    # Patience counts evaluations: two without progress, one every 2 epochs, after the first best.
    ({"epochs": 30, "eval_func": constant_metric, "early_stopping_patience": 2, "eval_freq": 2},
     "patience_best_test_acc", 5),
])
def test_the_loop_stops_on_its_limit_its_target_or_its_patience(params, finished_by, epochs):
    trainer, model = digits_fine_tune(eval_on_loss=False, eval_key="acc", best_value="greater",
                                      **{"eval_func": constant_metric, **params})
    loop = trainer.make(model, verbosity=None)
    loop.loop()
    assert loop.state["finished_by"] == finished_by
    if epochs:
        assert loop.epochs == epochs
    else:
        assert 1 <= loop.epochs < 30


def checkpoint_files():
    return set(os.listdir(CHECKPOINTS_HOME))


def test_timing_returns_seconds_and_leaves_no_checkpoint(monkeypatch):
    monkeypatch.setenv("ZORVAT_CACHE", "1")
    manager = CheckpointManager(signature_prefix=uuid.uuid4().hex)
    trainer, model = digits_fine_tune(manager)
    before = checkpoint_files()
    per_batch = trainer.make_and_time_loop_iteration(model, time_mode="iteration", nb_batch=2)
    per_epoch = trainer.make_and_time_loop_iteration(model, nb_batch=2)
    assert 0 < per_batch < 1 and 0 < per_epoch < 4
    assert checkpoint_files() == before
    # Nothing of the timing can be resumed by a real fine-tune of the same settings.
    trainer.params["eval_on_loss"] = False
    trainer.params["eval_func"] = accuracy
    assert not trainer.make(model, verbosity=None, with_eval=False).reloading


def test_a_killed_fine_tune_resumes_in_a_new_process_and_ends_as_an_uninterrupted_one(monkeypatch, tmp_path,
                                                                                       children):
    prefix = uuid.uuid4().hex
    images, target = digits_arrays()
    np.savez(tmp_path / "digits.npz", images=images, target=target)  # the worker need not load scikit-learn
    tests = os.path.dirname(os.path.dirname(WORKER))
    env = dict(os.environ, ZORVAT_CACHE="1", PYTHONPATH=os.pathsep.join([tests] + sys.path))
    # Killed after the checkpoint written before epoch 2 (saves before epochs 0, 1 and 2).
    run = children.run([sys.executable, WORKER, prefix, "3", str(tmp_path / "digits.npz")], env=env)
    assert run.returncode == 3, run.stderr[-2000:]

    monkeypatch.setenv("ZORVAT_CACHE", "1")
    manager = CheckpointManager(signature_prefix=prefix)
    for other in ({"lr": 0.1}, {"epochs": 5}):
        trainer, model = digits_fine_tune(manager, **other)
        assert not trainer.make(model).reloading, other
    trainer, model = digits_fine_tune(manager)
    loop = trainer.make(model)
    assert loop.reloading and loop.model is model
    assert [len(record.iteration_records) for record in loop.state.epoch_records] == [4, 4, 0]
    resumed = loop.loop()

    monkeypatch.setenv("ZORVAT_CACHE", "0")
    trainer, model = digits_fine_tune(manager)
    uninterrupted = trainer.make_and_loop(model)
    assert loop.epochs == 4
    for a, b in zip(uninterrupted.native_model.state_dict().values(), resumed.native_model.state_dict().values()):
        torch.testing.assert_close(a, b)

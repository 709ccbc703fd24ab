"""The loop extensions on real PyTorch fine-tunings through zorvat_torch."""
import math
import uuid
import weakref

import pytest
import torch
from torch import nn

from zorvat.core.loop.checkpoint import CheckpointManager
from zorvat.core.loop.extension import (BestModelSelector, BestValue, Checkpoint, CheckpointLoadCallbacks,
                                        EvalModelTrainer, MainLoopFinisher, MaxSteps, NaNBreaker, PrettyLogging,
                                        SplitEval, TimeBatchesAndBreak, TrainingLossMonitoring)
from zorvat.core.loop.loop import TrainingLoop
from zorvat.run_context import RunContext
from zorvat_torch.data import TorchDataLoader
from zorvat_torch.framework import TorchEMATrainer
from zorvat_torch.losses import TorchCrossEntropyLoss, TorchLossEvaluator, accuracy
from zorvat_torch.model import TorchModel
from zorvat_torch.optim import TorchLoopOptimizer, TorchOptimizerFactory

from helpers.collection import without_collection
from helpers.torch_data import small_cnn, xy_loader


@pytest.fixture(autouse=True)
def one_thread():
    """Tiny models: torch's thread pool would only fight the other processes of the machine."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


def splits():
    return {"train": TorchDataLoader(xy_loader(samples=12, batch_size=4, seed=0)),
            "test": TorchDataLoader(xy_loader(samples=9, batch_size=3, seed=1))}


def torch_loop(epochs, *extensions, model=None, epoch_based=True, lr=0.2, run=None):
    torch.manual_seed(0)
    model = model or TorchModel(small_cnn())
    optimizer = TorchLoopOptimizer(TorchOptimizerFactory({"name": "SGD", "lr": lr}).make(model.native_model))
    steps, finisher = MaxSteps(epochs, epoch_based=epoch_based), MainLoopFinisher()
    finisher.subscribe(steps)
    return TrainingLoop(splits(), model, TorchCrossEntropyLoss(), optimizer,
                        extensions=[TrainingLossMonitoring(), steps, finisher, NaNBreaker(), PrettyLogging(),
                                    *extensions], run=run)


def weights(native):
    return [p.detach().clone() for p in native.parameters()]


class Evaluations:
    """An evaluation function (accuracy by default) recording which native model each call
    evaluated and what it measured."""

    def __init__(self, measure=accuracy):
        self.measure = measure
        self.calls = []

    def __call__(self, native_model, data_loader, device=None):
        measured = self.measure(native_model, data_loader, device=device)
        self.calls.append((native_model, measured))
        return measured


def eval_loss():
    return Evaluations(TorchLossEvaluator(TorchCrossEntropyLoss()))


def test_step_limits_in_epochs_and_in_iterations():
    loop = torch_loop(3)
    assert loop.loop() is loop.model
    assert (loop.epochs, loop.iterations, loop.state["finished_by"]) == (3, 9, "max_epochs")
    losses = [record["__loss__"] for record in loop.state.epoch_records]
    assert all(type(loss) is float and math.isfinite(loss) for loss in losses)

    loop = torch_loop(4, epoch_based=False)
    loop.loop()
    assert (loop.epochs, loop.iterations, loop.state["finished_by"]) == (2, 4, "max_iterations")


@pytest.fixture
def no_collection():
    """Only reference counting frees anything: a reference cycle shows as an object kept alive. A first
    run before imports what a run imports (an import may leave its frames in a cycle)."""
    torch_loop(1).loop()
    with without_collection():
        yield


@pytest.mark.parametrize("timed", [False, True], ids=["fine-tune", "timed"])
def test_a_finished_loop_and_its_model_go_with_the_last_reference(no_collection, timed):
    native = small_cnn()
    # The batch timer takes the finisher out of the loop while it runs: out of the list, it must
    # let go of the loop all the same.
    loop = torch_loop(1, *([TimeBatchesAndBreak(1)] if timed else []), model=TorchModel(native))
    finisher = loop.get_extension(instance_type=MainLoopFinisher)
    assert loop.loop() is loop.model
    # Finished, the loop still answers through what it ran while someone holds it.
    assert finisher.main_loop is loop and loop.event_publisher.main_loop is loop
    model, loop_ref = weakref.ref(native), weakref.ref(loop)
    del loop, native
    assert model() is None and loop_ref() is None
    with pytest.raises(RuntimeError, match="has finished and is gone"):
        finisher.main_loop


def test_a_nan_loss_stops_the_run():
    native = small_cnn()
    with torch.no_grad():
        native[-1].weight.fill_(math.nan)
    loop = torch_loop(5, model=TorchModel(native))
    loop.loop()
    assert loop.epochs == 1 and loop.state["finished_by"] == "loss_is_nan"
    assert loop.state.current_epoch["loss_is_nan"] is True


def test_evaluation_every_n_epochs_after_skipped_ones():
    evaluations = Evaluations()
    loop = torch_loop(6, SplitEval(evaluations, "test", skip_count=1, eval_key="acc", after_n_epoch=2))
    loop.loop()
    evaluated = [i for i, record in enumerate(loop.state.epoch_records) if "test_acc" in record.keys()]
    assert evaluated == [2, 4] and len(evaluations.calls) == 2
    assert all(native is loop.model.native_model for native, _ in evaluations.calls)
    assert loop.state.epoch_records[4]["test_acc"] == evaluations.calls[1][1]


def best_keeping(evaluations, averaging=None, key="test_acc", operator="greater"):
    evaluation = SplitEval(evaluations, "test", eval_key="acc", after_epoch=True)
    best = BestValue(operator, keys=key)
    best.subscribe(evaluation)
    keeper = BestModelSelector()
    keeper.subscribe(best)
    return [evaluation, best, keeper] + ([averaging] if averaging else [])


@pytest.mark.parametrize("averaged", [False, True], ids=["trained", "moving-average"])
def test_the_loop_returns_its_best_evaluated_clone_which_trains_again(averaged):
    evaluations = eval_loss()
    model = TorchModel(small_cnn())
    averaging = EvalModelTrainer(model, TorchEMATrainer, decay_rate=0.5, period=1) if averaged else None
    loop = torch_loop(4, *best_keeping(evaluations, averaging, "test_eval_loss", "lower"), model=model, lr=2.0)
    best = loop.loop()
    assert isinstance(best, TorchModel) and best is not loop.model
    evaluated = averaging.model.native_model if averaged else loop.model.native_model
    assert all(native is evaluated for native, _ in evaluations.calls)
    losses = [measured["eval_loss"] for _, measured in evaluations.calls]
    best_epoch = losses.index(min(losses))
    assert best_epoch < 3  # the last evaluation is not the best one: the copy is not the final model
    assert evaluations.measure(best.native_model, loop.data_splits["test"])["eval_loss"] == pytest.approx(min(losses))
    assert loop.state["latest_best_model_saved"] == "e{}_i{}".format(best_epoch, 3 * best_epoch + 2)

    before = weights(best.native_model)
    again = torch_loop(1, model=best)
    assert again.loop() is best
    assert any(not torch.equal(a, b) for a, b in zip(before, weights(best.native_model)))


def test_batch_timer_gives_a_positive_mean_iteration_time():
    loop = torch_loop(100, TimeBatchesAndBreak(nb_batch=3))
    loop.loop()
    assert loop.iterations == 4 and loop.state["mean_iteration_time"] > 0
    assert loop.corrupted


@pytest.fixture
def cache_on(monkeypatch):
    monkeypatch.setenv("ZORVAT_CACHE", "1")
    manager = CheckpointManager(signature_prefix=uuid.uuid4().hex)
    assert manager.enabled()
    return manager


def checkpointed(manager, evaluations, callbacks, epochs=3):
    model = TorchModel(small_cnn())
    averaging = EvalModelTrainer(model, TorchEMATrainer, decay_rate=0.5, period=1)
    return torch_loop(epochs, Checkpoint(manager, before_n_epoch=2), CheckpointLoadCallbacks(callbacks),
                      *best_keeping(evaluations, averaging), model=model)


def test_checkpoint_extensions_round_trip_through_the_cache(cache_on):
    written_evaluations, written_calls = Evaluations(), []
    written = checkpointed(cache_on, written_evaluations, written_calls.append)
    written.loop()
    assert written_calls == []  # a fresh run never reloads

    fresh_evaluations, fresh_calls = Evaluations(), []
    fresh = checkpointed(cache_on, fresh_evaluations, fresh_calls.append)
    loaded = cache_on.load(fresh)
    # Written before epoch 2: two epochs trained, the third begun.
    assert loaded is not None and fresh.corrupted and loaded.epochs == 3
    assert "checkpoint_done" in loaded.state.epoch_records[0].keys()
    assert "checkpoint_done" not in loaded.state.epoch_records[2].keys()  # announced after the save
    assert loaded.get_extension(instance_type=Checkpoint).checkpoint_manager is cache_on
    assert loaded.get_extension(instance_type=SplitEval).eval_func is fresh_evaluations
    assert loaded.get_extension(instance_type=CheckpointLoadCallbacks).callbacks == (fresh_calls.append,)
    keeper = loaded.get_extension(instance_type=BestModelSelector)
    assert keeper._best_model is not None and keeper._best_model is not fresh.model
    averaging = loaded.get_extension(instance_type=EvalModelTrainer)
    assert averaging.native_trainer is fresh.get_extension(instance_type=EvalModelTrainer).native_trainer
    assert averaging.native_trainer.model is averaging.model.native_model

    resumed = loaded.loop()
    assert fresh_calls == [loaded] and len(fresh_evaluations.calls) == 1
    assert [loaded.state.epoch_records[i]["test_acc"] for i in (0, 1)] == [
        measured for _, measured in written_evaluations.calls[:2]]
    assert isinstance(resumed, TorchModel) and resumed is not loaded.model
    for a, b in zip(weights(written.model.native_model), weights(loaded.model.native_model)):
        torch.testing.assert_close(a, b)


def test_an_evaluation_that_fails_fails_the_training_and_leaves_its_model_unmarked():
    model = TorchModel(small_cnn())
    attributes = set(vars(model))
    run = RunContext()    # the run the loop trains in
    loop = torch_loop(3, *best_keeping(Evaluations(lambda native, loader, device=None: math.nan)), model=model,
                      run=run)
    returned = loop.loop()
    assert loop.epochs == 1  # the training stops at the evaluation that failed
    # Whoever judges the model hears why its training failed; the model, which may be a user's, holds nothing new.
    assert run.noted_failure(returned) == ("its evaluation after epoch 1 gave nan for test_acc", None)
    assert set(vars(returned)) == attributes


class TurnsNaN(nn.Module):
    """small_cnn, its output through torch.nan_to_num, whose fourth training batch (the first of the second epoch:
    three a pass) meets `fault`: a weight of its first convolution turned NaN (the loss stays finite), or a NaN
    loss."""

    def __init__(self, fault):
        super().__init__()
        self.net, self.fault, self.batches = small_cnn(), fault, 0

    def forward(self, x):
        self.batches += self.training
        hit = self.training and self.batches == 4
        if hit and self.fault == "weights behind a finite loss":
            with torch.no_grad():
                self.net[0].weight[0, 0, 0, 0] = math.nan
        out = self.net(x)
        return out * math.nan if hit and self.fault == "loss" else torch.nan_to_num(out)


@pytest.mark.parametrize("fault, why", [("weights behind a finite loss", "its weights are not finite (NaN or infinity)"),
                                        ("loss", "its loss __loss__ became nan")])
def test_an_epoch_that_fails_ends_the_training_unevaluated_and_what_it_returns_failed(fault, why, caplog):
    evaluations, run = Evaluations(), RunContext()
    loop = torch_loop(3, *best_keeping(evaluations), model=TorchModel(TurnsNaN(fault)), run=run, lr=0.01)
    returned = loop.loop()
    # The second epoch's end is neither evaluated nor kept as the best: the first epoch's best comes back, failed.
    assert loop.epochs == 2 and len(evaluations.calls) == 1
    assert run.noted_failure(returned) == (why, None)
    said = [r.getMessage() for r in caplog.records if "after epoch 2 its weights are not finite" in r.getMessage()]
    if fault == "loss":
        assert not said
    else:
        [line] = said
        assert "(NaN or infinite values in 'net.0.weight' of layer 'net.0' (Conv2d)" in line, line

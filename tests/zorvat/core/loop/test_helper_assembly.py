"""The loop a Trainer assembles: its extensions, how they are wired to each other,
the distributed adaptation, the refusals, and the settings fingerprint of its
checkpoint signature."""
import functools
import re

import pytest

from halvorin.profiler import Device
from zorvat.core.loop.extension import (BestValue, Checkpoint, CheckpointLoadCallbacks, ComparingValue, EvalModelTrainer,
                                        IterateAndBreak, MaxSteps, PrettyLogging, SplitEval)
from zorvat.core.loop.helper import Trainer
from zorvat.errors import NotSupportedError, ZUserError
import zorvat_torch.framework  # noqa: F401  (a run has its framework package loaded: it describes the loop's objects)

from helpers.helper_doubles import (CacheDouble, FrameworkDouble, NativeAveragerDouble, OptimizerFactoryDouble,
                                    ReplacedLoop, SchedulerExtensionDouble, SchedulerFactoryDouble, accuracy_of,
                                    minimal_params, model, splits)

SCHEDULER = {"factory": {"name": "StepLR"}, "triggers": {"after_epoch": True}}
EVAL_SCHEDULER = {"factory": SchedulerFactoryDouble(), "eval_based": True}
FULL_EVAL = {"timer": "both", "best_value": "lower", "eval_target": 0.1, "early_stopping_patience": 2, "ema": {}}


def trainer(loop_test=False, framework=None, **params):
    return Trainer(splits(), framework or FrameworkDouble(), loop_test, **minimal_params(**params), run=None)


def names(loop):
    return [ext.name for ext in loop.extensions()]


def wiring(loop):
    """(publisher, subscriber) pairs between the loop's own extensions."""
    extensions = list(loop.extensions())
    return {(pub.name, sub.name) for pub in extensions for sub in getattr(pub, "subscribers", ())
            if sub in extensions}


BASE_WIRING = {("MaxSteps", "MainLoopFinisher")}


@pytest.mark.parametrize("params, options, expected, extra_wiring", [
    ({}, {},
     ["TrainingLossMonitoring", "SplitEval", "MaxSteps", "MainLoopFinisher", "PrettyLogging", "NaNBreaker"], set()),
    (FULL_EVAL, {},
     ["LoopTimer", "TrainingLossMonitoring", "SplitEval", "BestValue", "TargetMode", "EarlyStopping",
      "BestModelSelector", "EvalModelTrainer", "MaxSteps", "MainLoopFinisher", "PrettyLogging", "NaNBreaker"],
     {("SplitEval", "BestValue"), ("SplitEval", "TargetMode"), ("TargetMode", "MainLoopFinisher"),
      ("BestValue", "EarlyStopping"), ("EarlyStopping", "MainLoopFinisher"), ("BestValue", "BestModelSelector")}),
    ({"scheduler": {**SCHEDULER, "vanish_lr": 0}}, {"verbosity": None},
     ["TrainingLossMonitoring", "SplitEval", "SchedulerExtensionDouble", "VanishingValue", "MaxSteps",
      "MainLoopFinisher", "NaNBreaker"],
     {("SchedulerExtensionDouble", "VanishingValue"), ("VanishingValue", "MainLoopFinisher")}),
    ({"scheduler": EVAL_SCHEDULER}, {"verbosity": "userinfo"},
     ["TrainingLossMonitoring", "SplitEval", "SchedulerExtensionDouble", "MaxSteps", "MainLoopFinisher",
      "PrettyLogging", "NaNBreaker"], {("SplitEval", "SchedulerExtensionDouble")}),
    # Without evaluation an evaluation-based scheduler is left out, without a word.
    ({**FULL_EVAL, "scheduler": EVAL_SCHEDULER}, {"with_eval": False},
     ["LoopTimer", "TrainingLossMonitoring", "MaxSteps", "MainLoopFinisher", "PrettyLogging", "NaNBreaker"], set()),
    ({"scheduler": SCHEDULER}, {"with_eval": False, "verbosity": None},
     ["TrainingLossMonitoring", "SchedulerExtensionDouble", "MaxSteps", "MainLoopFinisher", "NaNBreaker"], set()),
    # Patience and ema without best_value do nothing; a vanish_lr of -1 neither.
    ({"early_stopping_patience": 0, "ema": {"period": 3}, "scheduler": {**SCHEDULER, "vanish_lr": -1}},
     {"verbosity": None},
     ["TrainingLossMonitoring", "SplitEval", "SchedulerExtensionDouble", "MaxSteps", "MainLoopFinisher",
      "NaNBreaker"], set()),
    ({"checkpoint": {"manager": CacheDouble(), "frequency": 3}, "eval_target": 0.5}, {"with_eval": False},
     ["TrainingLossMonitoring", "MaxSteps", "MainLoopFinisher", "PrettyLogging", "NaNBreaker", "Checkpoint",
      "CheckpointLoadCallbacks"], set()),
    ({"checkpoint": {"manager": CacheDouble(enabled=False)}, "eval_target": 0.5, "best_value": "greater"},
     {"verbosity": None},
     ["TrainingLossMonitoring", "SplitEval", "BestValue", "TargetMode", "BestModelSelector", "MaxSteps",
      "MainLoopFinisher", "NaNBreaker"],
     {("SplitEval", "BestValue"), ("SplitEval", "TargetMode"), ("TargetMode", "MainLoopFinisher"),
      ("BestValue", "BestModelSelector")}),
])
def test_assembled_extensions_and_their_wiring(params, options, expected, extra_wiring):
    loop = trainer(**params).make(model(), ignore_checkpoint=True, **options)
    assert names(loop) == expected
    assert wiring(loop) == BASE_WIRING | extra_wiring


def test_a_loop_test_breaks_early_and_is_never_checkpointed():
    manager = CacheDouble()
    loop = trainer(loop_test=True, checkpoint={"manager": manager}).make(model(), with_eval=False)
    assert names(loop) == ["TrainingLossMonitoring", "MaxSteps", "MainLoopFinisher", "PrettyLogging",
                           "IterateAndBreak", "NaNBreaker"]
    assert loop.get_extension(instance_type=IterateAndBreak).nb_iterations == 1
    assert manager.calls == []


def test_the_checkpoint_frequency_is_read_only_for_an_enabled_manager():
    made = trainer()
    params = made.params_parser.parse_user_values(made.copy_params()).to_dict()
    loop = made._make(dict(params, checkpoint={"manager": CacheDouble(enabled=False)}), model())
    assert Checkpoint not in [type(ext) for ext in loop.extensions()]
    with pytest.raises(KeyError, match="frequency"):
        made._make(dict(params, checkpoint={"manager": CacheDouble()}), model())


def test_extensions_are_built_from_the_parameters():
    framework = FrameworkDouble()
    params = {**FULL_EVAL, "eval_split": "val", "eval_skip": 2, "eval_freq": 3, "ema": {"decay_rate": 0.5},
              "checkpoint": {"manager": CacheDouble(), "frequency": 4}}
    loop = trainer(framework=framework, **params).make(model(), verbosity="userinfo", ignore_checkpoint=True)
    evaluation = loop.get_extension(instance_type=SplitEval)
    assert (evaluation.split, evaluation.skip_count, evaluation.eval_key) == ("val", 2, "eval_loss")
    assert [(t.key, t.value) for t in evaluation.triggers] == [("after_epoch", 3)]
    assert evaluation.eval_func(None, None) == {"eval_loss": 1.0}  # the framework's evaluator of the loss
    assert loop.get_extension(instance_type=BestValue).keys == ("val_eval_loss",)
    target = loop.get_extension(name="TargetMode")
    assert type(target) is ComparingValue and (target.value, target.event_key, target.keys) == (
        0.1, "target_reached", ("val_eval_loss",))
    assert loop.get_extension(name="EarlyStopping").patience == 2
    averager = loop.get_extension(instance_type=EvalModelTrainer).native_trainer
    assert type(averager) is NativeAveragerDouble and averager.options == {"decay_rate": 0.5, "period": 2000}
    logger = loop.get_extension(instance_type=PrettyLogging)
    assert (logger.compact, logger.userinfo) == (True, True)
    # Every 4 epochs, and once after training (to drop what a failed training left).
    assert sorted((t.key, t.value or 0) for t in loop.get_extension(instance_type=Checkpoint).triggers) == [
        ("after_training", 0), ("before_epoch", 4)]
    callback = loop.get_extension(instance_type=CheckpointLoadCallbacks).callbacks[0]
    assert callback.target == 0.1
    assert loop.get_extension(instance_type=MaxSteps).max_value == 2
    assert loop.optimizer.native_optimizer.settings == {"lr": 0.1}
    assert loop.optimizer.device is loop.device is Device.CPU and loop.main_split is loop.data_splits["train"]


def test_evaluation_by_function_and_key():
    evaluate = accuracy_of(0.5)
    loop = trainer(eval_on_loss=False, eval_func=evaluate, eval_key="acc", best_value="greater").make(model())
    evaluation = loop.get_extension(instance_type=SplitEval)
    assert evaluation.eval_func is evaluate and evaluation.eval_key == "acc"
    assert loop.get_extension(instance_type=BestValue).keys == ("test_acc",)
    # Without a key every metric is offered to the tracker.
    loop = trainer(eval_on_loss=False, eval_func=evaluate, best_value="greater").make(model())
    assert loop.get_extension(instance_type=BestValue).keys == ()


def test_scheduler_takes_the_evaluated_key_and_its_triggers():
    framework = FrameworkDouble()
    factory = SchedulerFactoryDouble()
    loop = trainer(framework=framework, scheduler={"factory": factory, "triggers": {"after_n_epoch": 2}}).make(model())
    scheduler = loop.get_extension(instance_type=SchedulerExtensionDouble)
    assert scheduler.keys == () and [(t.key, t.value) for t in scheduler.triggers] == [("after_epoch", 2)]
    assert scheduler.native_scheduler == ("native scheduler", loop.optimizer.native_optimizer)
    loop = trainer(framework=framework, scheduler=EVAL_SCHEDULER).make(model())
    assert loop.get_extension(instance_type=SchedulerExtensionDouble).keys == ("test_eval_loss",)


def test_the_assembly_removes_what_it_consumed_from_params():
    made = trainer(scheduler={**SCHEDULER, "vanish_lr": 1}, early_stopping_patience=3, best_value="lower")
    params = made.params_parser.parse_user_values(made.copy_params()).to_dict()
    made._make(params, model())
    assert "loss_function" not in params and "scheduler" not in params and "early_stopping_patience" not in params
    params = made.params_parser.parse_user_values(made.copy_params()).to_dict()
    made._make(params, model(), with_eval=False)
    assert params["early_stopping_patience"] == 3


@pytest.mark.parametrize("params, options, error, message", [
    ({"optimizer": "sgd"}, {}, ZUserError,
     "^'optimizer' should be a dict parsable into a NativeOptimizerFactory or a NativeOptimizerFactory$"),
    ({"scheduler": {"factory": ["StepLR"]}}, {}, ZUserError, re.escape(
        "scheduler['factory'] should be a dict parsable into a NativeSchedulerFactory or a NativeSchedulerFactory")),
    # The verbosity is judged after the scheduler: the earlier fault is the one reported.
    ({"scheduler": {"factory": 3}}, {"verbosity": "HIGH"}, ZUserError, re.escape("scheduler['factory']")),
    ({"eval_target": 0.5}, {}, AssertionError, "Cannot use target mode if 'best_value' undefined"),
    ({"early_stopping_patience": 1}, {}, AssertionError, "Cannot use early stopping if 'best_value' undefined"),
    ({"scheduler": {"factory": {}}}, {}, AssertionError,
     "A non eval based scheduler should have at least one event trigger"),
    ({}, {"verbosity": "HIGH"}, ValueError, "^Wrong value of verbosity 'HIGH'$"),
    ({"scheduler": {**SCHEDULER, "triggers": None}}, {}, TypeError, "argument after \\*\\* must be a mapping"),
    ({"scheduler": {**SCHEDULER, "triggers": {"keys": "x"}}}, {}, TypeError,
     "got multiple values for keyword argument 'keys'"),
    ({"loss_function": {"type": dict, "kwargs": None}}, {}, TypeError, "argument after \\*\\* must be a mapping"),
    ({"eval_on_loss": False}, {}, KeyError, "eval_func"),
])
def test_refusals(params, options, error, message):
    with pytest.raises(error, match=message):
        trainer(**params).make(model(), **options)


def test_high_verbosity_fails_once_the_first_epoch_has_trained():
    loop = trainer().make(model(), verbosity="high")
    assert loop.get_extension(instance_type=PrettyLogging).compact is False
    with pytest.raises(NotSupportedError):
        loop.loop()
    assert loop.epochs == 1 and loop.iterations == len(loop.main_split)


@pytest.mark.parametrize("scheduler, factory", [({}, None), ({"scheduler": SCHEDULER}, "built")])
def test_a_distributed_run_adapts_the_loop_before_post_make_callbacks(scheduler, factory):
    framework = FrameworkDouble(using_horovod=True)
    seen = []
    made = Trainer(splits(), framework, post_make_callbacks=[seen.append], **minimal_params(**scheduler), run=None)
    loop = made.make(model())
    (built, given_factory), = framework.horovod_manager.mutated
    assert type(loop) is ReplacedLoop and loop.original is built and seen == [loop]
    if factory:
        assert given_factory.__class__.__name__ == "SchedulerFactoryDouble"
    else:
        assert given_factory is None
    made.make(model(), disable_horovod_mutation=True)
    assert framework.horovod_manager.asked == 1


# ------------------------------------------------------------------ settings fingerprint


def fingerprint(**params):
    return trainer(**params).make(model())._assembly_fingerprint


def evaluation_by(scale):
    def evaluate(native_model, data_loader, device=None, scale=1):
        return 0.5 * scale
    return functools.partial(evaluate, scale=scale)


def test_the_fingerprint_tells_other_settings_apart():
    base = dict(eval_on_loss=False, eval_func=evaluation_by(1), eval_key="acc", best_value="greater")
    same = fingerprint(**base)
    assert fingerprint(**base) == same
    # A partial of an equal function made afresh: same settings, whatever its address.
    assert fingerprint(**{**base, "eval_func": evaluation_by(1)}) == same
    for change in ({"eval_func": evaluation_by(2)}, {"optimizer": {"lr": 0.2}}, {"epochs": 3}, {"timer": "epoch"},
                   {"best_value": "lower"}, {"eval_freq": 2}, {"optimizer": OptimizerFactoryDouble()}):
        assert fingerprint(**{**base, **change}) != same, change
    # Neither the cache that holds the loop nor the evaluation target take part.
    target = dict(base, checkpoint={"manager": CacheDouble(enabled=False)})
    assert fingerprint(**target, eval_target=0.5) == fingerprint(**dict(target, checkpoint={
        "manager": CacheDouble(enabled=False, stored="other")}), eval_target=0.9)


def test_the_fingerprint_enters_the_loop_signature():
    loop = trainer().make(model())
    signature = loop.__checkpoint_hash__()
    loop._assembly_fingerprint = "assembled otherwise"
    assert loop.__checkpoint_hash__() != signature
    assert trainer(epochs=5).make(model()).__checkpoint_hash__() != signature
    assert trainer().make(model()).__checkpoint_hash__() == signature


def test_a_stored_loop_is_found_whatever_its_evaluation_target():
    # A reload sets this make's target (FixTargetModeCallback), so the target
    # must not change the name the stored loop is looked up by.
    base = dict(eval_on_loss=False, eval_func=evaluation_by(1), eval_key="acc", best_value="greater")
    signature = trainer(**base, eval_target=0.5).make(model()).__checkpoint_hash__()
    assert trainer(**base, eval_target=0.9).make(model()).__checkpoint_hash__() == signature
    assert trainer(**base, eval_target=0.9, epochs=5).make(model()).__checkpoint_hash__() != signature

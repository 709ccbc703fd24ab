"""The extension family as a whole: its public names, the shared helpers, and how
each construction routes its keywords to the bases."""
import operator

import pytest

from halvorin.profiler import AverageAggregator
from zorvat.core.loop import extension as ext
from zorvat.core.loop.extension import (BestValue, CheckpointLoadCallbacks, ComparingValue, EventPubSub,
                                        EventSubscriber, FlagPubSub, IterateAndBreak, LoopTimer, MainLoopFinisher,
                                        MaxSteps, NaNBreaker, PatienceCounter, PrettyLogging, PubSub, SplitEval,
                                        TimeBatchesAndBreak, Tracking, TrainingLossMonitoring, VanishingValue,
                                        checkpoint_load_decorator, str_to_operator)
from zorvat.errors import CheckpointExtensionLoadError

from helpers.extension_doubles import make_loop


def test_public_names_in_order():
    assert ext.__all__ == [
        "Monitoring", "Tracking", "SplitEval", "MainLoopFinisher", "TrainingLossMonitoring", "IterateAndBreak",
        "BestValue", "PatienceCounter", "PrettyLogging", "VanishingValue", "MaxSteps", "BestModelSelector",
        "Checkpoint", "LoopTimer", "TimeBatchesAndBreak", "NaNBreaker", "ComparingValue",
        "CheckpointLoadCallbacks", "EvalModelTrainer"]
    for name in ("PubSub", "EventPubSub", "EventSubscriber", "FlagPubSub", "AbstractLRScheduler"):
        assert name not in ext.__all__ and isinstance(getattr(ext, name), type)


# ---------------------------------------------------------------- str_to_operator

@pytest.mark.parametrize("text, a, b, expected", [
    ("greater", 2, 1, True), ("greater", 1, 1, False), ("greater", 1, 2, False),
    ("lower", 1, 2, True), ("lower", 2, 2, False), ("lower", 3, 2, False),
])
def test_str_to_operator_is_strict(text, a, b, expected):
    assert str_to_operator(text)(a, b) is expected


@pytest.mark.parametrize("text", ["Greater", "lesser", "", "lower "])
def test_str_to_operator_refuses_other_text(text):
    with pytest.raises(TypeError, match=f"^Unknown operator as string '{text}'$"):
        str_to_operator(text)


@pytest.mark.parametrize("given", [operator.ge, 5, None])
def test_str_to_operator_hands_back_what_is_not_text(given):
    assert str_to_operator(given) is given


# ---------------------------------------------------------------- checkpoint_load_decorator

class Restorable(SplitEval):
    """A SplitEval subclass whose restore records the twin it was given."""


def restore_records(extension, fresh_extension, fresh_loop, dumped_state):
    extension.restored = (fresh_extension, fresh_loop, dumped_state)


Restorable.__checkpoint_load__ = checkpoint_load_decorator(restore_records)


def evaluation(split="test"):
    return Restorable(lambda *a, **k: 1.0, split)


def test_restore_hands_the_fresh_twin_to_the_wrapped_operation():
    written, twin = evaluation(), evaluation()
    fresh = make_loop(TrainingLossMonitoring(), twin)
    assert written.__checkpoint_load__(fresh, {"dump": 1}) is None
    assert written.restored == (twin, fresh, {"dump": 1})


def test_restore_finds_a_twin_of_a_subclass_but_never_of_a_base_or_sister():
    class Derived(Restorable):
        pass

    written = evaluation()
    fresh_with_derived = make_loop(Derived(lambda *a, **k: 1.0, "test"))
    written.__checkpoint_load__(fresh_with_derived, None)
    assert type(written.restored[0]) is Derived

    base_only = make_loop(SplitEval(lambda *a, **k: 1.0, "test"), TrainingLossMonitoring())
    with pytest.raises(CheckpointExtensionLoadError,
                       match=r"^Extension '<.*Restorable object at .*>' loaded from checkpoint not in fresh "
                             r"training loop$"):
        written.__checkpoint_load__(base_only, None)


def test_restore_into_a_loop_with_two_twins_is_refused():
    with pytest.raises(ValueError, match="^Found more than one extension of instance Restorable$"):
        evaluation().__checkpoint_load__(make_loop(evaluation(), evaluation()), None)


def test_decorated_hook_shows_the_protocol_signature():
    import inspect
    assert list(inspect.signature(SplitEval.__checkpoint_load__).parameters) == [
        "self", "fresh_loop", "dumped_state"]
    assert "Restores the extension" in SplitEval.__checkpoint_load__.__doc__


# ---------------------------------------------------------------- construction and keyword routing

def test_pubsub_kinds():
    made = EventPubSub(publish_behavior="only_sub", after_epoch=True, name="x")
    assert made.name == "x" and made.publish_behavior == "only_sub" and made.event_based
    assert isinstance(made, PubSub)
    loop = make_loop(made, PubSub())
    assert loop.get_extension(instance_type=EventPubSub) is made
    with pytest.raises(ValueError, match="more than one"):
        loop.get_extension(instance_type=PubSub)
    with pytest.raises(TypeError):
        EventSubscriber(publish_behavior="only_sub")
    with pytest.raises(AssertionError):
        PubSub(publish_behavior="tied")


def test_tracking_defaults():
    tracker = Tracking()
    assert tracker.split == "" and tracker.aggregator_cls is AverageAggregator
    assert tracker.tracked_variables == {} and tracker.publish_behavior == "both_state_sub"


FIXED_AGAIN = [
    (lambda: FlagPubSub(publish_behavior="if_no_sub"), "publish_behavior"),
    (lambda: BestValue("greater", publish_behavior="only_sub"), "publish_behavior"),
    (lambda: PatienceCounter(2, publish_behavior="both_state_sub"), "publish_behavior"),
    (lambda: ComparingValue(1, "lower", publish_behavior="only_sub"), "publish_behavior"),
]


@pytest.mark.parametrize("build, keyword", FIXED_AGAIN)
def test_a_fixed_keyword_given_again_is_refused_like_a_python_call(build, keyword):
    with pytest.raises(TypeError, match=f"got multiple values for keyword argument '{keyword}'$"):
        build()


REFUSED = [
    lambda: MaxSteps(3, name="limit"),
    lambda: VanishingValue(1e-6, priority=3),
    lambda: TrainingLossMonitoring(tracker=None),
    lambda: IterateAndBreak(2, after_epoch=True),
    lambda: LoopTimer("both", priority=5),
    lambda: TimeBatchesAndBreak(nb_batch=2, name="t"),
    lambda: NaNBreaker(priority=1),
    lambda: CheckpointLoadCallbacks(print, at_reloading=False),
    lambda: PrettyLogging(5),
    lambda: PrettyLogging(name="p"),
    lambda: Tracking(unknown=1),
    lambda: SplitEval(print),
    lambda: SplitEval(print, "test", 0, None, "extra"),
]


@pytest.mark.parametrize("build", REFUSED)
def test_options_a_class_does_not_take_are_refused(build):
    with pytest.raises(TypeError):
        build()


def test_options_reach_the_bases():
    best = BestValue("lower", priority=3, keys=["test_acc"], name="Best")
    assert (best.priority, best.keys, best.name, best.publish_behavior) == (3, ("test_acc",), "Best", "only_sub")
    target = ComparingValue(0.9, "greater", "target_reached", name="TargetMode")
    assert (target.name, target.event_key, target.value) == ("TargetMode", "target_reached", 0.9)
    vanishing = VanishingValue(1e-6)
    assert (vanishing.event_key, vanishing._operator, vanishing.name) == ("vanished", operator.lt, "VanishingValue")
    evaluation = SplitEval(print, "test", 2, "acc", after_n_epoch=3, priority=7, name="Eval")
    assert (evaluation.skip_count, evaluation.eval_key, evaluation.priority, evaluation.name) == (2, "acc", 7, "Eval")
    assert evaluation.tracker.priority == 6
    logger = PrettyLogging(priority=4, epoch_based=False, userinfo=True)
    assert logger.priority == 4
    assert sorted(t.key for t in logger.triggers) == ["after_iteration", "after_training", "at_reloading",
                                                     "before_training"]
    assert [t.key for t in PrettyLogging().triggers] == ["after_epoch"]
    limit = MaxSteps(4, epoch_based=False)
    assert ([t.key for t in limit.triggers], limit.max_value, limit.publish_behavior) == (
        ["after_iteration"], 4, "only_sub")
    assert MainLoopFinisher().publish_behavior == "both_state_sub"

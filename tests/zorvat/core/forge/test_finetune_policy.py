"""Fine-tuning policies: which operations of a round train the model, the round's
bookkeeping, and the layer-size rule at its edges."""
import pytest

from zorvat.core.forge import finetune_policy as ftp
from zorvat.core.forge.forge import LayerOperation

from helpers import primitive_doubles as pd
from helpers.forge_doubles import StubTrainer, debug_lines


def ops(*names):
    """Operations with these names; "-" stands for a None entry."""
    return [None if name == "-" else LayerOperation(name, pd.Dense.build(2, 2), {}) for name in names]


def trained_after(policy, operations):
    """Per element of the round: whether fine_tune trained after it (None entries are never asked)."""
    with policy.begin_fine_tuning_round(operations):
        return [operation is not None and policy.fine_tune("model", operation, []) is not None
                for operation in operations]


@pytest.mark.parametrize("names, expected", [
    (["tucker", "tucker", "cp", "cp"], [False, True, True, True]),
    (["cp", "tucker", "cp"], [True, False, True]),
    (["tucker", "svd"], [False, False]),
    (["tucker", None, "cp"], [False, True, True]),
    (["tucker", "-", "cp"], [False, True, True]),
    (["-", "cp"], [True, True]),
    (["CP", "cp "], [False, False]),
    ([], []),
])
def test_last_tucker_every_cp(names, expected):
    policy = ftp.LastTuckerEveryCPFineTuner(StubTrainer(), "ignored", 3, also="ignored")
    operations = ops(*names)
    with policy.begin_fine_tuning_round(operations):
        assert policy.ft_rounds == expected
    assert trained_after(policy, operations) == [e and o is not None for e, o in zip(expected, operations)]


def test_standard_trains_after_every_operation_and_logs_it():
    from zorvat.core.forge import finetune_policy
    trainer = StubTrainer(result=lambda model: ("trained", model))
    policy = ftp.StandardFineTuner(trainer)
    first, _, third = operations = ops("svd", "-", "tucker")
    with debug_lines(finetune_policy.logger) as lines:
        with policy.begin_fine_tuning_round(operations) as entered:
            assert entered is policy and policy.ft_rounds == [True, False, True]
            assert policy._operations is operations
            assert policy.fine_tune("m1", first, []) == ("trained", "m1")
            assert policy.fine_tune("m3", third, []) == ("trained", "m3")
    assert lines == [("DEBUG", "Fine tuning on {}".format(first)), ("DEBUG", "Fine tuning on {}".format(third))]
    assert trainer.calls == [("m1", None, False), ("m3", None, False)]
    assert policy._operations is None and policy.ft_rounds == [True, False, True]
    # a second round of another length makes its own entries
    assert trained_after(policy, ops("cp")) == [True]


def test_predefined_uses_truth_of_its_entries_by_position():
    policy = ftp.PredefinedFineTuner(StubTrainer(), [0, 1, "", [1]])
    operations = ops("a", "b", "c", "d")
    assert trained_after(policy, operations) == [False, True, False, True]


def test_predefined_length_mismatch_is_refused_on_entry():
    policy = ftp.PredefinedFineTuner(StubTrainer(), [True, False])
    ran = []
    with pytest.raises(AssertionError, match="^Number of operators do not match number of ft rounds$"):
        with policy.begin_fine_tuning_round(ops("a", "b", "c")):
            ran.append(True)
    assert ran == [] and policy._operations is None


def test_predefined_asks_about_an_operation_by_identity():
    policy = ftp.PredefinedFineTuner(StubTrainer(), [False, True])
    operations = ops("svd", "svd")
    twin = LayerOperation("svd", operations[0].layer, operations[0].params)
    with policy.begin_fine_tuning_round(operations):
        assert policy.fine_tune("m", operations[1], []) == "m"
        with pytest.raises(ValueError):
            policy.fine_tune("m", twin, [])
    with pytest.raises(TypeError):  # outside a round
        policy.fine_tune("m", operations[1], [])


def test_a_round_that_raises_keeps_its_list():
    policy = ftp.StandardFineTuner(StubTrainer())
    operations = ops("svd")
    with pytest.raises(KeyError):
        with policy.begin_fine_tuning_round(operations):
            raise KeyError("inside")
    assert policy._operations is operations


def test_none_fine_tuner_never_trains():
    policy = ftp.NoneFineTuner()
    assert policy.trainer is None and policy._operations is None
    operations = ops("svd", "cp")
    assert trained_after(policy, operations) == [False, False]
    assert policy.fine_tune("m", operations[0], []) is None  # outside a round too


def sized(size):
    """A layer of `size` parameters (a linear layer without bias)."""
    return pd.Dense.build(size, 1, use_bias=False)


@pytest.mark.parametrize("old, new, trains", [
    (200, [30], False),             # 0.15 is not below 0.15
    (200, [29], True),
    (200, [10, 10, 9], True),       # the new layers' sizes add up
    (200, [20, 10], False),
    (200, (29,), True),
    (200, 29, True),                # one new layer, not in a list
    (200, 200, False),              # channel pruning gives back the layer: ratio 1.0
    (0, [5], False),                # a replaced layer of size 0: no training, no ZeroDivisionError
])
def test_layer_size_threshold(old, new, trains):
    trainer = StubTrainer()
    policy = ftp.LayerSizeFineTuner(trainer)
    old_layer = pd.Identity.build() if old == 0 else sized(old)
    new_layers = sized(new) if isinstance(new, int) else type(new)(sized(s) for s in new)
    operation = LayerOperation("tucker", old_layer, {})
    assert (policy.fine_tune("m", operation, new_layers) == "m") == trains
    assert len(trainer.calls) == int(trains)


def test_layer_size_threshold_is_a_keyword():
    policy = ftp.LayerSizeFineTuner(StubTrainer(), threshold=0.5)
    assert policy.threshold == 0.5
    assert policy.fine_tune("m", LayerOperation("svd", sized(100), {}), [sized(49)]) == "m"
    assert policy.fine_tune("m", LayerOperation("svd", sized(100), {}), [sized(50)]) is None


def test_fine_tuner_is_abstract():
    with pytest.raises(TypeError, match="abstract"):
        ftp.FineTuner(StubTrainer())

    class Always(ftp.FineTuner):
        def _should_fine_tune(self, layer_operation, new_layers):
            return [1]

    trainer = StubTrainer(result=lambda model: "the trained model")
    assert Always(trainer).fine_tune("m", ops("svd")[0], []) == "the trained model"

"""The unit plan's "bn_fuse" final touch on engine layers with plain arrays: the
pairs it reads from the model's graph, the model it returns, and what it refuses."""
import numpy as np
import pytest

from zorvat.core.transmutation import fusion
from zorvat.plans import UnitPlan
from zorvat.plans import unit_plan

from helpers.forge_doubles import debug_lines
from helpers.fusion_doubles import batch_norm_tags, bn, conv, linear
from helpers.primitive_doubles import Framework
from helpers.selection_doubles import ForwardPass, SelectionModel


class Loader:
    def __init__(self):
        self.forward_pass = ForwardPass()


def plan(model, config=None, reference=None, touch="bn_fuse"):
    return UnitPlan(touch, Framework(), {"train": Loader()}, model, config if config is not None else {}, reference)


def layers(*tags, width=4):
    """A layer per tag: "c..." a convolution, "t..." a transposed one, "q..." a quantized one,
    "l..." a linear layer, "b..." a batch norm, "n..." a batch norm without running statistics."""
    made = {"c": lambda t: conv(t, width), "t": lambda t: conv(t, width, transposed=True),
            "q": lambda t: conv(t, width, quantized=True), "l": lambda t: linear(t, width),
            "b": lambda t: bn(t, width), "n": lambda t: bn(t, width, stats=False)}
    return [made[tag[0]](tag) for tag in tags]


# Graph-only operations ("relu", "add") are nodes of no layer of the tree.
@pytest.mark.parametrize("tags, edges, folded", [
    (("c1", "b1"), [("c1", "b1")], [("c1", "b1")]),
    (("c1", "b1", "c2", "b2"), [("c1", "b1"), ("b1", "c2"), ("c2", "b2")], [("c1", "b1"), ("c2", "b2")]),
    (("c1", "b1"), [("c1", "relu"), ("relu", "b1")], []),                      # an activation between
    (("c1", "b1"), [("c1", "b1"), ("c1", "add"), ("b1", "add")], []),          # the output also feeds a skip
    (("c1", "c2", "b1"), [("c1", "b1"), ("b1", "c2")], [("c1", "b1")]),        # declared out of order
    (("c1", "c2", "b1"), [("c1", "c2"), ("c2", "add"), ("c1", "add"), ("add", "b1")], []),
    (("t1", "b1"), [("t1", "b1")], []),
    (("q1", "b1"), [("q1", "b1")], []),
    (("c1", "n1"), [("c1", "n1")], []),
    (("l1", "b1"), [("l1", "b1")], []),                                        # no output shape recorded
    (("b1", "c1"), [("b1", "c1")], []),
])
def test_pairs_follow_the_data_flow(tags, edges, folded):
    model = SelectionModel(layers(*tags), edges=edges)
    pairs = plan(model).foldable_pairs(model)
    assert [(layer.tag, norm.tag) for layer, norm in pairs] == folded
    assert plan(model).run() is model
    assert batch_norm_tags(model) == [t for t in tags if t[0] in "bn" and t not in {b for _, b in folded}]


def test_out_of_order_folds_into_the_convolution_that_feeds_the_batch_norm():
    first, second, norm = layers("c1", "c2", "b1")
    untouched = second.weights.copy()
    alpha, _ = fusion.compute_alpha_beta(norm)
    scaled = first.weights * alpha.reshape(-1, 1, 1, 1)
    model = SelectionModel([first, second, norm], edges=[("c1", "b1"), ("b1", "c2")])
    plan(model).run()
    np.testing.assert_array_equal(second.weights, untouched)
    np.testing.assert_allclose(first.weights, scaled, rtol=1e-6)


def test_the_graph_is_parsed_on_one_random_sample_of_the_train_split():
    model = SelectionModel(layers("c1", "b1"), edges=[("c1", "b1")])
    unit = plan(model)
    unit.run()
    assert unit.data_splits["train"].forward_pass.calls == [1]
    assert model.parse_calls == [("random-batch", 1)]


def test_an_untraceable_model_warns_and_folds_nothing():
    model = SelectionModel(layers("c1", "b1"), edges=None)
    with debug_lines(unit_plan.logger) as lines:
        result = plan(model).run()
    assert result is model and batch_norm_tags(model) == ["b1"]
    assert [level for level, _ in lines] == ["WARNING"]
    assert lines[0][1].startswith("The graph of ") and "no batch norm is folded" in lines[0][1]


def test_the_reference_model_is_folded_in_a_clone():
    reference = SelectionModel(layers("c1", "b1"), edges=[("c1", "b1")])
    weights = reference.flat_view()[0].weights.copy()
    result = plan(reference, reference=reference).run()
    assert result is not reference
    assert batch_norm_tags(reference) == ["b1"] and batch_norm_tags(result) == []
    np.testing.assert_array_equal(reference.flat_view()[0].weights, weights)


@pytest.mark.parametrize("config, logged", [({}, False), (None, False), ({"verbose": True}, True)])
def test_verbose_comes_from_the_config(config, logged):
    model = SelectionModel(layers("c1", "b1"), edges=[("c1", "b1")])
    with debug_lines(fusion.logger) as lines:
        plan(model, config=config).run()
    assert (("DEBUG", "Applying batch norm fusing over 1 layers") in lines) is logged


@pytest.mark.parametrize("touch, config, error, message", [
    ("bn_fusion", {}, ValueError, "Unknown final touch 'bn_fusion'; the final touches are 'bn_fuse'"),
    ("", {}, ValueError, "Unknown final touch ''"),
    (None, {}, TypeError, "final_touch must be a str, not NoneType"),
    ("bn_fuse", [("verbose", True)], TypeError, "config must be a mapping or None, not list"),
])
def test_refused_at_construction(touch, config, error, message):
    model = SelectionModel(layers("c1", "b1"), edges=[("c1", "b1")])
    with pytest.raises(error, match="^" + message.replace("(", r"\(")):
        plan(model, config=config, touch=touch)


def test_a_final_touch_changed_after_construction_is_refused_by_run():
    model = SelectionModel(layers("c1", "b1"), edges=[("c1", "b1")])
    unit = plan(model)
    unit.final_touch = "prune"
    with pytest.raises(ValueError, match="Unknown final touch 'prune'"):
        unit.run()
    assert batch_norm_tags(model) == ["b1"]

"""The ratio-based and three-bin channel pruners: their settings and ratio
functions, their generators, the session around prune, and the lazy road with
explicit per-layer lists."""
import math

import pytest

from zorvat.core.forge import Forge
from zorvat.core.forge.forge import LayerOperation
from zorvat.core.transmutation import surgery
from zorvat.core.transmutation.base import ForgePolicyPivotsGenerator
from zorvat.core.transmutation.surgery import (ABRatioBasedPruner, LambdaRatios, LinearRatios,
                                               RatioBasedChannelPruner, RatioGenerator, UniformRatios)

from helpers.forge_doubles import ListGetter, RecordingPolicy, debug_lines
from helpers.surgery_doubles import conv_layer, prunes, surgery_model


def changes(model):
    return [(e.fview_idx, e.name, e.params["ratio"], e.params["multiple_of"]) for e in model._changelog]


# Flat-view positions of the three convolutions of the surgery model.
CONVS = (0, 2, 3)


# ------------------------------------------------------- ratio-based pruner

def test_ratio_function_is_chosen_from_the_settings():
    forge = Forge(None)
    only_low = RatioBasedChannelPruner(forge, 0.3)
    assert type(only_low.ratios_fn) is UniformRatios and only_low.high is None
    assert (only_low.ratios_fn.lower_bound, only_low.ratios_fn.upper_bound) == (-math.inf, math.inf)
    assert (only_low.method, only_low.multiple_of, only_low.finetune_policy) == ("random", 1, None)
    linear = RatioBasedChannelPruner(forge, 0.2, 0.8, low_bound=0.3, high_bound=0.7)
    assert type(linear.ratios_fn) is LinearRatios and (linear.ratios_fn.lower_bound, linear.ratios_fn.upper_bound) \
        == (0.3, 0.7)
    seen = []
    user = RatioBasedChannelPruner(forge, 0.2, 0.8, lambda *args: seen.append(args) or [0.1, 0.5, 0.9], 0.2, 0.6)
    assert type(user.ratios_fn) is LambdaRatios
    given = UniformRatios(lower_bound=0.25)
    own = RatioBasedChannelPruner(forge, 0.2, 0.8, given, 0.5, 0.6)
    assert own.ratios_fn is given and (own.low_bound, own.high_bound) == (0.5, 0.6)

    layers = [conv_layer(4) for _ in range(3)]
    assert [o.params["ratio"] for o in user.build_generator().generate_operations(layers)] == [0.2, 0.5, 0.6]
    assert seen == [(layers, 0.2, 0.8)]
    assert [o.params["ratio"] for o in own.build_generator().generate_operations(layers)] == [0.25] * 3


def test_the_generator_reads_low_and_high_when_it_computes():
    pruner = RatioBasedChannelPruner(Forge(None), 0.2, 0.3, method="slice", multiple_of=4)
    generator = pruner.build_generator()
    assert isinstance(generator, RatioGenerator) and generator.method == "slice"
    pruner.low, pruner.high = 0.4, 0.6
    operations = generator.generate_operations([conv_layer(4), conv_layer(4)])
    assert [(o.name, o.params) for o in operations] == [("sprune", {"ratio": 0.4, "multiple_of": 1}),
                                                        ("sprune", {"ratio": 0.6, "multiple_of": 1})]


def test_op_params_name_user_methods():
    conv = conv_layer(4)
    operations = [LayerOperation("rcprune", conv, {"ratio": 0.1}), None, LayerOperation(None, conv, {}),
                  LayerOperation("l2cprune", conv, {"ratio": 0.2})]
    pruner = RatioBasedChannelPruner(Forge(None), 0.3)
    assert RatioBasedChannelPruner.get_op_params(operations, "name") == ["random", None, None, "l2_norm"]
    assert pruner.get_methods_names(operations) == ["random", None, None, "l2_norm"]
    assert pruner.get_ratios(operations) == [0.1, None, None, 0.2]
    params = pruner.get_op_params(operations, "params")
    assert params[0] is operations[0].params and params[3] is operations[3].params
    with pytest.raises(KeyError):
        pruner.get_op_params([LayerOperation("tucker", conv, {})], "name")


def test_prune_applies_the_operations_in_one_session():
    model = surgery_model()
    policy = RecordingPolicy()
    pruner = RatioBasedChannelPruner(Forge(None), 0.25, 0.75, method="l1_norm", multiple_of=4, finetune_policy=policy)
    with debug_lines(surgery.logger) as lines:
        assert pruner.prune(model, None, verbose=True) is model
    # multiple_of reaches only the lazy road: these operations carry 1.
    assert changes(model) == [(0, "l1cprune", 0.25, 1), (2, "l1cprune", 0.5, 1), (3, "l1cprune", 0.75, 1)]
    assert model.surgery[0] == "open" and model.surgery[-1] == "close" and len(prunes(model)) == 3
    assert ("DEBUG", "Methods ['l1_norm', 'l1_norm', 'l1_norm']") in lines
    assert ("DEBUG", "Ratios [0.25, 0.5, 0.75]") in lines
    assert len([e for e in policy.events if e[0] == "fine_tune"]) == 3


@pytest.mark.parametrize("settings, error", [({"method": "l3_norm"}, KeyError), ({"low": 1.5}, ValueError),
                                              ({"low_to_high_fn": lambda layers, low: [low]}, AssertionError)])
def test_a_failed_prune_leaves_the_model_untouched_and_the_session_ended(settings, error):
    model = surgery_model()
    pruner = RatioBasedChannelPruner(Forge(None), **dict({"low": 0.5}, **settings))
    with pytest.raises(error):
        pruner.prune(model, None)
    assert model.surgery == ["open", "close"] and model._changelog == []
    assert not model._graph_surgeon_session.in_session()


def test_lazy_prune_with_both_lists_builds_no_generator(monkeypatch):
    model = surgery_model()
    pruner = RatioBasedChannelPruner(Forge(None), 0.9, method="slice", multiple_of=2)
    monkeypatch.setattr(pruner, "build_generator", None)
    pruner.lazy_prune(model, None, ratios=[0.5, None, 0.25], methods=["l2_norm", None, "random"])
    assert changes(model) == [(0, "l2cprune", 0.5, 2), (3, "rcprune", 0.25, 2)]
    assert model.surgery[0] == "open" and model.surgery[-1] == "close"


def test_lazy_prune_derives_the_missing_list_from_the_generator():
    model = surgery_model()
    fixed = [model.flat_view()[i] for i in (3, 0)]
    pruner = RatioBasedChannelPruner(Forge(None), 0.2, 0.4, method="l1_norm", layer_getter=ListGetter([]))
    pruner.lazy_prune(model, None, ratios=[0.5, 0.75], layer_select=ListGetter(fixed))
    assert changes(model) == [(3, "l1cprune", 0.5, 1), (0, "l1cprune", 0.75, 1)]
    model = surgery_model()
    pruner.layer_getter = ListGetter([model.flat_view()[i] for i in CONVS])
    pruner.lazy_prune(model, None, methods="slice")
    assert changes(model) == [(0, "sprune", 0.2, 1), (2, "sprune", pytest.approx(0.3), 1), (3, "sprune", 0.4, 1)]


def test_lazy_prune_policy_and_lengths():
    model = surgery_model()
    own, given = RecordingPolicy(), RecordingPolicy()
    pruner = RatioBasedChannelPruner(Forge(None), 0.5, finetune_policy=own)
    pruner.lazy_prune(model, None)
    pruner.lazy_prune(model, None, finetune_policy=given)
    assert len(own.events) == len(given.events) > 0
    with pytest.raises(RuntimeError, match="^Lists of layers, methods and ratios should be of equal length$"):
        pruner.lazy_prune(model, None, ratios=[0.5])


def test_pruner_construction_errors():
    with pytest.raises(TypeError):
        RatioBasedChannelPruner(Forge(None))
    with pytest.raises(TypeError):
        RatioBasedChannelPruner(Forge(None), 0.2, None, None, 0, 1, "random", 1, "one too many")
    with pytest.raises(TypeError):
        RatioBasedChannelPruner(Forge(None), 0.2, no_such_keyword=1)


# ------------------------------------------------------- three-bin pruner

def test_three_bin_defaults_and_construction_chain():
    forge, getter, policy = Forge(None), ListGetter(), RecordingPolicy()
    pruner = ABRatioBasedPruner(forge)
    assert (pruner.a, pruner.b, pruner.low, pruner.high, pruner.absolute_ab) == (0.0, 1.0, 0.2, 0.8, False)
    assert (pruner.method, pruner.low_method, pruner.high_method, pruner.multiple_of) == ("random", "random",
                                                                                        "random", 1)
    positional = ABRatioBasedPruner(forge, 1, 2, 0.1, 0.3, "slice", None, method="l2_norm", absolute_ab=True,
                                    layer_getter=getter, finetune_policy=policy, low_bound=0.5)
    assert (positional.a, positional.b, positional.low, positional.high, positional.absolute_ab) == (1, 2, 0.1, 0.3,
                                                                                                     True)
    assert (positional.low_method, positional.high_method) == ("slice", "l2_norm")
    assert positional.forge is forge and positional.layer_getter is getter and positional.finetune_policy is policy
    assert positional.low_bound == 0.5 and type(positional.ratios_fn) is LinearRatios
    assert positional.make_a_b([1, 2, 3]) == (1, 2)
    assert isinstance(positional.build_generator(), ForgePolicyPivotsGenerator)


@pytest.mark.parametrize("pivots, absolute, expected", [
    ((0, 1), False, [(0, "l1cprune", 0.2), (2, "l1cprune", 0.2), (3, "l1cprune", 0.2)]),   # all in the middle bin
    ((1, 2), True, [(2, "l1cprune", 0.2), (3, "sprune", 0.6)]),
    ((0.34, 0.67), False, [(2, "l1cprune", 0.2), (3, "sprune", 0.6)]),
    ((0.0, 0.0), False, [(0, "sprune", 0.6), (2, "sprune", 0.6), (3, "sprune", 0.6)]),
])
def test_three_bins(pivots, absolute, expected):
    model = surgery_model()
    pruner = ABRatioBasedPruner(Forge(None), *pivots, low=0.2, high=0.6, low_method="l1_norm", method="slice",
                                absolute_ab=absolute, low_bound=0.3, layer_getter=ListGetter(
                                    [model.flat_view()[i] for i in CONVS]))
    assert pruner.prune(model, None) is model
    assert [change[:3] for change in changes(model)] == expected
    assert model.surgery[0] == "open" and model.surgery[-1] == "close"


def test_three_bin_settings_are_read_at_each_prune():
    pruner = ABRatioBasedPruner(Forge(None), 0, 1, low=0.2)
    pruner.method = "slice"
    pruner.low = 0.5
    model = surgery_model()
    pruner.prune(model, None)
    assert [change[1:3] for change in changes(model)] == [("rcprune", 0.5)] * 3


def test_three_bin_lazy_prune():
    model = surgery_model()
    pruner = ABRatioBasedPruner(Forge(None), 1, 2, low=0.25, high=0.5, absolute_ab=True, multiple_of=2,
                                method="slice")
    with debug_lines(surgery.logger) as lines:
        pruner.lazy_prune(model, None, verbose=True)
    assert lines == [("DEBUG", "Methods [None, 'slice', 'slice']"), ("DEBUG", "Ratios [None, 0.25, 0.5]")]
    assert changes(model) == [(2, "sprune", 0.25, 2), (3, "sprune", 0.5, 2)]
    model = surgery_model()
    pruner.prune(model, None)
    assert changes(model) == [(2, "sprune", 0.25, 1), (3, "sprune", 0.5, 1)]

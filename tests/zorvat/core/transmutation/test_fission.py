"""Decomposition operations, the explicit per-layer entry `decompose` and the
three-bin decomposer, on tiny layers with a forge that records what it runs."""
import numpy as np
import pytest

from zorvat.core.forge.forge import LayerOperation
from zorvat.core.transmutation import fission
from zorvat.framework.network import Linear
from zorvat.core.transmutation.fission import (AlphaSizeRank, Decomposer, EVBMFRank, FixedRank, ScaledRank,
                                               _DecompositionOperation, decompose)

from helpers.fission_doubles import CountingEstimator, CountingRank, RecordingForge, conv, linear
from helpers.forge_doubles import ListGetter, debug_lines
from helpers.tinyframework import NativeConv, NativeLinear, NativeSeq, TinyModel


def tiny_model():
    """conv(3->8), conv(8->8), conv(8->8), linear(8->4), conv(4->4)."""
    np.random.seed(0)
    return TinyModel(NativeSeq(NativeConv(3, 8, (3, 3)), NativeConv(8, 8, (3, 3)), NativeConv(8, 8, (3, 3)),
                               NativeLinear(8, 4), NativeConv(4, 4, (3, 3))))


def summary(operations):
    """(name, params) per operation, None for a skipped entry."""
    return [None if op is None or op.name is None else (op.name, op.params) for op in operations]


# ------------------------------------------------------------ operations


@pytest.mark.parametrize("layer, method, name, keys", [
    (linear(4, 8), "tucker", "svd", ["rank", "strictly_size_decreasing"]),
    (linear(4, 8), "svd2l", "svd", ["rank", "strictly_size_decreasing"]),
    (conv(8, 8), "tucker", "tucker", ["init_method", "remove_pointwise", "rank", "strictly_size_decreasing"]),
    (conv(8, 8), "cp", "cp", ["init_method", "rank", "strictly_size_decreasing"]),
    (conv(8, 8), "svd", "svd", ["init_method", "rank", "strictly_size_decreasing"]),
    (conv(8, 8), "svd2l", "svd2l", ["rank", "strictly_size_decreasing"]),
])
def test_operation_params_per_method(layer, method, name, keys):
    main, lin = CountingEstimator((3, 5)), CountingEstimator((2, 2))
    factory = _DecompositionOperation(method, main, lin, init_method="svd", remove_pointwise=True,
                                      strictly_size_decreasing=False)
    operation = factory.make_layer_op(layer)
    assert operation.layer is layer and operation.name == name and list(operation.params) == keys
    used, unused = (lin, main) if isinstance(layer, Linear) else (main, lin)
    assert used.layers == [layer] and unused.layers == []
    assert operation.params["rank"] == used.ranks and operation.params["strictly_size_decreasing"] is False


def test_operation_refusals():
    with pytest.raises(AssertionError):
        _DecompositionOperation("svd3", FixedRank(2))
    with pytest.raises(AssertionError):
        _DecompositionOperation("tucker", FixedRank(2)).make_layer_op(linear(4, 8))   # no linear estimator


def test_make_from_args():
    layer, ranks = conv(8, 8), (3, 5)
    operation = _DecompositionOperation.make_from_args(layer, "tucker", ranks)
    assert operation.name == "tucker" and operation.params["rank"] is ranks
    assert operation.params == {"init_method": "random", "remove_pointwise": False, "rank": (3, 5),
                                "strictly_size_decreasing": True}
    assert _DecompositionOperation.make_from_args(layer, "cp", 4).params["rank"] == (4, 4)
    op = _DecompositionOperation.make_from_args(linear(4, 8), "cp", [2, 2])
    assert (op.name, op.params) == ("svd", {"rank": [2, 2], "strictly_size_decreasing": True})
    with pytest.raises(TypeError):
        _DecompositionOperation.make_from_args(layer, "cp", None)


# ------------------------------------------------------------- decompose


def test_decompose_makes_one_operation_per_layer():
    model, forge = tiny_model(), RecordingForge()
    layers = model.flat_view()[:2]
    with debug_lines(fission.logger) as lines:
        assert decompose(forge, model, ["tucker", "cp"], [(4, 6), 8], layers=layers) is model
    assert lines == []                       # not verbose
    assert [op.layer for op in forge.executed] == layers
    assert summary(forge.executed) == [
        ("tucker", {"init_method": "random", "remove_pointwise": False, "rank": (4, 6),
                    "strictly_size_decreasing": True}),
        ("cp", {"init_method": "random", "rank": (8, 8), "strictly_size_decreasing": True})]


def test_decompose_leaves_none_methods_alone_and_logs():
    model, forge = tiny_model(), RecordingForge()
    layers = [model.flat_view()[0], model.flat_view()[3]]
    with debug_lines(fission.logger) as lines:
        decompose(forge, model, [None, "tucker"], [object(), [2, 2]], layers=layers, verbose=True)
    assert summary(forge.executed) == [("svd", {"rank": [2, 2], "strictly_size_decreasing": True})]
    # A linear layer shows the operator it gets, svd.
    assert lines == [("DEBUG", "Methods [None, 'svd']"), ("DEBUG", "Ranks [None, [2, 2]]")]


def test_decompose_log_shows_plain_ranks():
    model, forge = tiny_model(), RecordingForge()
    with debug_lines(fission.logger) as lines:
        decompose(forge, model, ["cp"], [(np.int64(3), np.int64(4))], layers=model.flat_view()[:1], verbose=True)
    assert lines[1] == ("DEBUG", "Ranks [(3, 4)]")


@pytest.mark.parametrize("kwargs, error, message", [
    ({"init_methods": ["random", "svd"]}, RuntimeError,
     "^Lists of layers, ranks, methods and init_methods should be of equal length$"),
    ({"methods": ["cp", "cp"]}, RuntimeError, "^Lists of layers"),
    ({"ranks": [2]}, RuntimeError, "^Lists of layers"),
    ({"remove_pointwise": [True]}, RuntimeError, "^Lists of layers"),
    ({"methods": "cp"}, RuntimeError, "^Lists of layers"),                  # a single method is not repeated
    ({"remove_pointwise": 1}, TypeError, "has no len"),                       # only a boolean is repeated
    ({"init_methods": None}, TypeError, "has no len"),
    ({"layers": None}, TypeError, "^decompose needs the layers to decompose: give layers or layer_select$"),
    ({"methods": ["cp", "svd3", "cp"]}, AssertionError,
     "^method must be 'cp', 'tucker', 'svd' or 'svd2l', not 'svd3'$"),
    ({"ranks": [2, None, 2]}, TypeError, "^arg must be a RankEstimator, a whole rank, a size ratio, 'evbmf' or "
                                         "'max_evbmf', not NoneType$"),
])
def test_decompose_refusals_change_nothing(kwargs, error, message):
    model, forge = tiny_model(), RecordingForge()
    args = dict(layers=model.flat_view()[:3], methods=["cp", "cp", "cp"], ranks=[2, 2, 2])
    args.update(kwargs)
    with pytest.raises(error, match=message):
        decompose(forge, model, **args)
    assert forge.executed == [] and model._changelog == []


def test_decompose_options():
    model, forge = tiny_model(), RecordingForge()
    getter = ListGetter([model.flat_view()[1]])
    decompose(forge, model, ["tucker"], [2], init_methods=["svd"], remove_pointwise=[True],
              layers=model.flat_view(), layer_select=getter)
    assert [op.layer for op in forge.executed] == [model.flat_view()[1]]     # the getter's layers win
    assert forge.executed[0].params["init_method"] == "svd" and forge.executed[0].params["remove_pointwise"] is True
    assert decompose(forge, model, [], [], layers=[]) is model


def test_decompose_uses_the_given_operation_maker_and_opens_no_session():
    made = []

    class Maker:
        @staticmethod
        def make_from_args(layer, method, rank, init_method, remove_pointwise):
            made.append((method, rank, init_method, remove_pointwise))
            return LayerOperation(method, layer, {})

    model, forge = tiny_model(), RecordingForge()
    with model.graph_surgeon_session(None):
        decompose(forge, model, ["a", "b"], [1, 2], "svd", True, model.flat_view()[:2], operator_maker_cls=Maker)
    assert made == [("a", 1, "svd", True), ("b", 2, "svd", True)]
    assert [op.name for op in forge.executed] == ["a", "b"]


# ------------------------------------------------------------- Decomposer


def test_decomposer_estimators():
    default = Decomposer(RecordingForge())
    assert type(default.cp_rank_estimator) is FixedRank and default.cp_rank_estimator.rank == 8
    assert (default.cp_rank_estimator.mixing, default.cp_rank_estimator.rank_multiple) == ("min", 1)
    assert type(default.tucker_rank_estimator) is EVBMFRank and default.tucker_rank_estimator.mixing is None
    assert default.linear_rank_estimator_low is None and default.linear_rank_estimator_high is None
    assert (default.a, default.b, default.absolute_ab) == (0.1, 0.5, False)

    mean = Decomposer(RecordingForge(), cp_rank_estimator=0.25, tucker_rank_estimator="max_evbmf",
                      linear_rank_estimator=(0.8, 0.1), mixing="mean", rank_multiple=4)
    assert (mean.cp_rank_estimator.mixing, mean.tucker_rank_estimator.mixing) == (None, None)   # alpha never mixes
    assert mean.tucker_rank_estimator.rank_multiple == 4
    low, high = mean.linear_rank_estimator_low, mean.linear_rank_estimator_high
    assert (low.alpha, high.alpha, low.rank_multiple) == (0.8, 0.1, 4)
    listed = Decomposer(RecordingForge(), linear_rank_estimator=[3, 5])   # a configuration file's pair
    assert (listed.linear_rank_estimator_low.rank, listed.linear_rank_estimator_high.rank) == (3, 5)
    shared = Decomposer(RecordingForge(), linear_rank_estimator=0.5)
    assert shared.linear_rank_estimator_low is shared.linear_rank_estimator_high
    mixed = Decomposer(RecordingForge(), cp_rank_estimator="evbmf", mixing="mean")
    assert mixed.cp_rank_estimator.mixing == "mean" and mixed.tucker_rank_estimator.mixing is None
    own = AlphaSizeRank(0.5)
    kept = Decomposer(RecordingForge(), tucker_rank_estimator=own, rank_multiple=8, mixing="max")
    assert kept.tucker_rank_estimator is own and own.rank_multiple == 1


@pytest.mark.parametrize("kwargs, error", [
    ({"before_b": "cp"}, AssertionError),
    ({"linear_rank_estimator": (0.8, 0.1, 0.1)}, ValueError),
    ({"linear_rank_estimator": "EVBMF"}, TypeError),
    ({"mixing": "median"}, AssertionError),
])
def test_decomposer_refusals(kwargs, error):
    with pytest.raises(error):
        Decomposer(RecordingForge(), **kwargs)


@pytest.mark.parametrize("before_b, middle", [("tucker", "tucker"), ("svd", "svd2l")])
def test_bins(before_b, middle):
    model = tiny_model()
    layers = model.flat_view()
    decomposer = Decomposer(RecordingForge(), 1, 3, cp_rank_estimator=2, tucker_rank_estimator=ScaledRank(0.5),
                            linear_rank_estimator=(5, 6), before_b=before_b, absolute_ab=True,
                            layer_getter=ListGetter(layers + [layers[3]]))
    operations = decomposer.build_generator().generate(model)
    assert [op.name for op in operations] == [None, middle, middle, "svd", "cp", "svd"]
    assert decomposer.get_ranks(operations) == [None, (4, 4), (4, 4), (6, 6), (2, 2), (6, 6)]
    assert ("init_method" in operations[1].params) == (middle == "tucker")
    # The same linear layer in the middle bin takes the low estimator.
    in_middle = Decomposer(RecordingForge(), 0, 1, linear_rank_estimator=(5, 6), before_b=before_b,
                           layer_getter=ListGetter([layers[3]]))
    assert in_middle.get_ranks(in_middle.build_generator().generate(model)) == [(5, 5)]


def test_decompose_logs_once_before_running():
    model, forge = tiny_model(), RecordingForge()
    decomposer = Decomposer(forge, 0.4, 0.8, cp_rank_estimator=2, tucker_rank_estimator=3,
                            linear_rank_estimator=4, layer_getter=ListGetter())
    with debug_lines(fission.logger) as lines:
        assert decomposer.decompose(model, verbose=True) is model
    assert lines == [("DEBUG", "Methods [None, None, 'tucker', 'svd', 'cp']"),
                     ("DEBUG", "Ranks [None, None, (3, 3), (4, 4), (2, 2)]")]
    assert [op.name for op in forge.executed] == ["tucker", "svd", "cp"]


def test_a_linear_layer_past_a_without_linear_estimator_is_refused():
    model, forge = tiny_model(), RecordingForge()
    with pytest.raises(AssertionError):
        Decomposer(forge, 0, 1, tucker_rank_estimator=2, layer_getter=ListGetter()).decompose(model)
    assert forge.executed == []


def test_lazy_decompose_matches_decompose_but_is_always_strictly_decreasing():
    model = tiny_model()
    settings = dict(cp_rank_estimator=2, tucker_rank_estimator=ScaledRank(0.5), linear_rank_estimator=0.5,
                    init_method="svd", remove_pointwise=True, strictly_size_decreasing=False,
                    layer_getter=ListGetter())
    eager, lazy = RecordingForge(), RecordingForge()
    Decomposer(eager, 0.2, 0.8, **settings).decompose(model)
    Decomposer(lazy, 0.2, 0.8, **settings).lazy_decompose(model)
    assert [op.layer for op in lazy.executed] == [op.layer for op in eager.executed]
    for made, expected in zip(lazy.executed, eager.executed):
        assert made.name == expected.name
        assert made.params == dict(expected.params, strictly_size_decreasing=True)


def test_lazy_decompose_overrides():
    model, forge = tiny_model(), RecordingForge()
    estimator = CountingRank((2, 2))
    decomposer = Decomposer(forge, 0, 1, tucker_rank_estimator=FixedRank(3), linear_rank_estimator=estimator,
                            layer_getter=ListGetter())
    decomposer.lazy_decompose(model, methods=["tucker", None, "cp", "svd", "tucker"], ranks=[1, 2, 3, (1, 1), 5],
                              init_methods="svd", layer_select=ListGetter(model.flat_view()))
    assert [op.name for op in forge.executed] == ["tucker", "cp", "svd", "tucker"]
    assert [op.params["rank"] for op in forge.executed] == [(1, 1), (3, 3), (1, 1), (5, 5)]
    assert {op.params.get("init_method", "svd") for op in forge.executed} == {"svd"}
    assert estimator.estimates == 1     # the decomposer's estimators still ran once per factorised layer

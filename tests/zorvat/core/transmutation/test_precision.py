"""Quantization of whole models: the presets, the operation factory and its two
checks, explicit per-layer lists, ordered bins and three bins, and the guarantee
that a refused request leaves the model as it was."""
from types import MappingProxyType

import numpy as np
import pytest

from zorvat.core.forge import Forge
from zorvat.core.transmutation import precision
from zorvat.core.transmutation.base import ForgePolicyBinGenerator, ForgePolicyPivotsGenerator
from zorvat.core.transmutation.precision import FORGE_MAP, ABQuantizer, QuantizationOperation, Quantizer, quantize

from helpers.forge_doubles import ListGetter, RecordingPolicy, debug_lines
from helpers.quantization_doubles import quantizing_framework, settings_of
from helpers.tinyframework import TinyModel, tiny_native

LSQ_2 = dict(wbits=2, abits=2, polarity="bipolar")
LSQ_8 = dict(wbits=8, abits=8, polarity="bipolar", act_polarity="bipolar", channel_quant=False)
P1 = dict(method="lsq", wbits=4, abits=4, polarity="bipolar")
P2 = dict(method="lsq", wbits=8, abits=8, polarity="unipolar")

# Flat view of the tiny model: conv 3x3, batch norm, conv 3x3, conv 1x1, linear, unknown.
CONV, BN, CONV2, POINTWISE, LINEAR, OTHER = range(6)


@pytest.fixture
def fw():
    return quantizing_framework()


@pytest.fixture
def forge(fw):
    return Forge(fw)


@pytest.fixture
def model():
    np.random.seed(0)
    return TinyModel(tiny_native())


def at(model, *positions):
    flat = model.flat_view()
    return [flat[p] for p in positions]


def is_pointwise(layer):
    return tuple(getattr(layer, "kernel_size", ())) == (1, 1)


def operations_of(quantizer, model):
    return [(o.name, o.params) for o in quantizer.build_generator().generate(model)]


def quantized(model):
    """The settings of each layer of the flat view, None for a layer not quantized."""
    return [settings_of(layer) for layer in model.flat_view()]


# ------------------------------------------------------------------- presets

def test_forge_map_presets_in_order():
    rows = [(name, list(setting.items())) for name, setting in FORGE_MAP.items()]
    assert rows == [
        ("lsq_2", [("method", "lsq"), ("wbits", 2), ("abits", 2), ("polarity", "bipolar"),
                   ("act_polarity", "unipolar"), ("channel_quant", False)]),
        ("lsq_8", [("method", "lsq"), ("wbits", 8), ("abits", 8), ("polarity", "bipolar"),
                   ("act_polarity", "bipolar"), ("channel_quant", False)]),
        ("lsq_2_inf", [("method", "lsq"), ("wbits", 2), ("abits", 2), ("polarity", "bipolar"),
                       ("act_polarity", "inferred"), ("channel_quant", False)]),
        ("lsq_8_inf", [("method", "lsq"), ("wbits", 8), ("abits", 8), ("polarity", "bipolar"),
                       ("act_polarity", "inferred"), ("channel_quant", False)]),
    ]
    assert all(type(s["wbits"]) is int and s["channel_quant"] is False for s in FORGE_MAP.values())
    with pytest.raises(TypeError):
        FORGE_MAP["lsq_4"] = dict(FORGE_MAP["lsq_8"], wbits=4)


# ------------------------------------------------------ QuantizationOperation

def test_operations_of_one_factory_share_its_new_settings(model):
    settings = dict(wbits=4, abits=2, polarity="bipolar")
    factory = QuantizationOperation("lsq", **settings)
    assert factory.method == "lsq" and factory.q_params == settings and factory.q_params is not settings
    assert list(factory.q_params) == ["wbits", "abits", "polarity"]
    conv, conv2 = at(model, CONV, CONV2)
    first, second = factory.make_layer_op(conv), factory.make_layer_op(conv2)
    assert (first.name, first.layer, second.layer) == ("lsq", conv, conv2)
    assert first.params is second.params is factory.q_params
    made = QuantizationOperation.make_from_args(conv, "lsq", **settings)
    assert (made.name, made.layer, made.params) == ("lsq", conv, settings) and made.params is not factory.q_params


@pytest.mark.parametrize("method, position, message", [
    ("nope", LINEAR, "nope method not registered in Forge"),    # the method is reported before the layer
    ("nope", CONV, "nope method not registered in Forge"),
    ("lsq", LINEAR, "Can only quantize Conv2d layers"),
    ("lsq", BN, "Can only quantize Conv2d layers"),
    ("lsq", OTHER, "Can only quantize Conv2d layers"),
])
def test_each_operation_is_checked_when_it_is_made(model, method, position, message):
    factory = QuantizationOperation(method, **LSQ_2)   # construction checks nothing
    with pytest.raises(RuntimeError) as refused:
        factory.make_layer_op(model.flat_view()[position])
    assert str(refused.value) == message


def test_the_registry_is_read_when_an_operation_is_made(model, monkeypatch):
    factory = QuantizationOperation("late")
    monkeypatch.setitem(Forge.OPERATORS, "late", object)
    assert factory.make_layer_op(model.flat_view()[CONV]).name == "late"


def test_a_factory_needs_its_method():
    with pytest.raises(TypeError):
        QuantizationOperation(wbits=8)
    with pytest.raises(TypeError):
        QuantizationOperation("lsq", method="lsq")


# --------------------------------------------------------- module quantize

def test_quantize_skips_a_none_method_without_testing_its_layer(forge, fw, model):
    linear, conv = at(model, LINEAR, CONV2)
    assert quantize(forge, model, [None, "lsq"], [None, LSQ_2], [linear, conv]) is model
    assert quantized(model)[CONV2] == dict(LSQ_2, channel_quant=False, act_polarity="bipolar")
    assert [(e.fview_idx, e.name, e.params) for e in model._changelog] == [(CONV2, "lsq", LSQ_2)]
    assert len(fw.lsq.received) == 1


def test_quantize_with_no_layers_runs_an_empty_round(forge, model):
    events = []
    assert quantize(forge, model, [], [], [], finetune_policy=RecordingPolicy(events)) is model
    assert events == [("enter", []), ("exit", None)] and model._changelog == []


@pytest.mark.parametrize("methods, q_params, positions, error, message", [
    (["nope"], [LSQ_2], [LINEAR], RuntimeError, "nope method not registered in Forge"),
    (["lsq"], [LSQ_2], [LINEAR], RuntimeError, "Can only quantize Conv2d layers"),
    # The first operation is sound: nothing runs until every one is made.
    (["lsq", "lsq"], [LSQ_2, LSQ_2], [CONV, LINEAR], RuntimeError, "Can only quantize Conv2d layers"),
    (["lsq", "lsq"], [LSQ_2] * 3, [CONV, CONV2, POINTWISE], RuntimeError,
     "Lists of layers, q_params should be of equal length"),
    (["lsq"] * 3, [LSQ_2] * 2, [CONV, CONV2, POINTWISE], RuntimeError,
     "Lists of layers, q_params should be of equal length"),
    (["lsq", "lsq"], [LSQ_2, None], [CONV, CONV2], TypeError, None),
    (["lsq"], ["lsq_2"], [CONV], TypeError, None),
])
def test_a_refused_request_leaves_the_model_untouched(forge, fw, model, methods, q_params, positions, error,
                                                      message):
    before = model.flat_view()
    events = []
    with pytest.raises(error) as refused:
        quantize(forge, model, methods, q_params, at(model, *positions), finetune_policy=RecordingPolicy(events))
    if message is not None:
        assert str(refused.value) == message
    assert model.flat_view() == before and model._changelog == [] and fw.lsq.received == [] and events == []


# ------------------------------------------------------------------ Quantizer

def test_a_quantizer_without_settings_changes_nothing(forge, fw, model):
    quantizer = Quantizer(forge, layer_getter=ListGetter())
    [(classifier, params)] = quantizer.bins
    assert params is None and classifier(model.flat_view()[CONV]) and not classifier(model.flat_view()[LINEAR])
    assert quantizer.quantize(model) is model
    assert model._changelog == [] and fw.lsq.received == []


def test_one_setting_quantizes_only_the_2d_convolutions(forge, model):
    quantizer = Quantizer(forge, q_params=FORGE_MAP["lsq_8"], layer_getter=ListGetter())
    assert isinstance(quantizer.build_generator(), ForgePolicyBinGenerator)
    lsq = ("lsq", LSQ_8)
    assert operations_of(quantizer, model) == [lsq, (None, {}), lsq, lsq, (None, {}), (None, {})]
    assert quantizer.quantize(model) is model
    assert [e.fview_idx for e in model._changelog] == [CONV, CONV2, POINTWISE]
    assert quantized(model)[CONV] == LSQ_8


def test_a_preset_name_is_not_a_setting(forge, model):
    quantizer = Quantizer(forge, q_params="lsq_8", layer_getter=ListGetter())
    with pytest.raises(TypeError):
        quantizer.build_generator()
    # Any mapping is: a read-only one too.
    read_only = Quantizer(forge, q_params=MappingProxyType(P1), layer_getter=ListGetter())
    assert operations_of(read_only, model)[CONV] == ("lsq", dict(wbits=4, abits=4, polarity="bipolar"))
    without_method = Quantizer(forge, q_params=dict(wbits=8), layer_getter=ListGetter())
    with pytest.raises(TypeError):
        without_method.build_generator()


def test_first_accepting_bin_decides(forge, model):
    specific_first = [(is_pointwise, P1), (precision._is_convolution2d, P2)]
    quantizer = Quantizer(forge, q_params=FORGE_MAP["lsq_2"], bins=specific_first, layer_getter=ListGetter())
    assert quantizer.bins is specific_first     # kept, not copied; q_params plays no part
    p1, p2 = [{k: v for k, v in p.items() if k != "method"} for p in (P1, P2)]
    operations = operations_of(quantizer, model)
    assert [operations[i] for i in (CONV, CONV2, POINTWISE)] == [("lsq", p2), ("lsq", p2), ("lsq", p1)]
    quantizer.bins = specific_first[::-1]
    assert [operations_of(quantizer, model)[i] for i in (CONV, CONV2, POINTWISE)] == [("lsq", p2)] * 3
    # A None setting leaves the layers it accepts alone, even when a later bin would take them.
    quantizer.bins = [(is_pointwise, None), (precision._is_convolution2d, P2)]
    assert [operations_of(quantizer, model)[i] for i in (CONV, CONV2, POINTWISE)] == \
        [("lsq", p2), ("lsq", p2), (None, {})]


def test_a_bin_that_accepts_no_layer_is_never_checked(forge, model):
    quantizer = Quantizer(forge, bins=[(lambda layer: False, dict(P1, method="nope")),
                                       (precision._is_convolution2d, P1)], layer_getter=ListGetter())
    quantizer.quantize(model)
    assert [e.fview_idx for e in model._changelog] == [CONV, CONV2, POINTWISE]


def test_a_bin_accepting_another_layer_fails_before_anything_runs(forge, fw, model):
    quantizer = Quantizer(forge, bins=[(lambda layer: True, P1)], layer_getter=ListGetter())
    with pytest.raises(RuntimeError, match="^Can only quantize Conv2d layers$"):
        quantizer.quantize(model)
    assert model._changelog == [] and fw.lsq.received == []


@pytest.mark.parametrize("bins, error", [
    ([(len, P1), ("not callable", P1)], AssertionError),
    ([(len, "lsq_8")], AssertionError),
    ([(len, [("method", "lsq")])], AssertionError),
    ([(len,)], ValueError),
    ([(len, P1, P2)], ValueError),
])
def test_malformed_bins_are_refused_at_construction(forge, bins, error):
    with pytest.raises(error) as refused:
        Quantizer(forge, bins=bins)
    if error is AssertionError:
        assert str(refused.value).startswith("bins: each entry must be a (callable classifier, mapping of params or "
                                             "None) pair, not ")


def test_lazy_quantize_works_on_the_layers_it_is_given(forge, fw, model):
    events = []
    quantizer = Quantizer(forge, q_params=P1, layer_getter=ListGetter(at(model, CONV)),
                          finetune_policy=RecordingPolicy(events))
    chosen = ListGetter(at(model, CONV2, LINEAR, POINTWISE))
    assert quantizer.lazy_quantize(model, layer_select=chosen) is model
    assert [e.fview_idx for e in model._changelog] == [CONV2, POINTWISE]
    assert [e for e in events if e[0] == "fine_tune"] == [("fine_tune", "lsq")] * 2

    # The caller's per-layer lists replace those of the bins.
    again = TinyModel(tiny_native())
    layers = at(again, CONV, CONV2, POINTWISE)
    quantizer.lazy_quantize(again, methods=[None, "lsq", None], q_params=[None, dict(wbits=3, abits=3,
                                                                                     polarity="bipolar"), None],
                            layer_select=ListGetter(layers))
    assert [(e.fview_idx, e.params["wbits"]) for e in again._changelog] == [(CONV2, 3)]
    with pytest.raises(RuntimeError, match="equal length"):
        quantizer.lazy_quantize(again, methods=["lsq"], layer_select=ListGetter(layers))


def test_verbose_lists_the_operations_before_any_runs(forge, model):
    # The policy's round opens when the executor starts: its events share the list.
    with debug_lines(precision.logger) as lines:
        Quantizer(forge, q_params=P1, layer_getter=ListGetter(at(model, CONV, LINEAR)),
                  finetune_policy=RecordingPolicy(lines)).quantize(model, verbose=True)
    assert lines[:2] == [("DEBUG", "Methods ['lsq', None]"),
                         ("DEBUG", "Params [{'wbits': 4, 'abits': 4, 'polarity': 'bipolar'}, None]")]
    assert lines[2][0] == "enter" and ("fine_tune", "lsq") in lines[3:]

    with debug_lines(precision.logger) as quiet:
        Quantizer(forge, q_params=P1, layer_getter=ListGetter(at(model, CONV2))).quantize(model)
    assert quiet == []


# ---------------------------------------------------------------- ABQuantizer

def test_three_bin_quantizer_defaults(forge):
    quantizer = ABQuantizer(forge)
    assert (quantizer.a, quantizer.b, quantizer.absolute_ab, quantizer.finetune_policy) == (0.0, 0.0, False, None)
    assert isinstance(quantizer.a, float) and isinstance(quantizer.b, float)
    assert quantizer.a_bin_q_params is FORGE_MAP["lsq_8"] and quantizer.b_bin_q_params is FORGE_MAP["lsq_2"]
    assert quantizer.b_bin_q_params["act_polarity"] == "unipolar"


def test_bin_settings_by_preset_or_mapping(forge):
    own = dict(P1)
    policy, getter = RecordingPolicy(), ListGetter()
    quantizer = ABQuantizer(forge, 0.25, 0.5, a_bin_q_params="lsq_8_inf", b_bin_q_params=own, absolute_ab=True,
                            layer_getter=getter, finetune_policy=policy)
    assert quantizer.a_bin_q_params is FORGE_MAP["lsq_8_inf"] and quantizer.b_bin_q_params is own
    assert (quantizer.a, quantizer.b, quantizer.absolute_ab) == (0.25, 0.5, True)
    assert quantizer.layer_getter is getter and quantizer.finetune_policy is policy
    for settings in (dict(a_bin_q_params="lsq_4"), dict(b_bin_q_params="LSQ_2")):
        with pytest.raises(KeyError):
            ABQuantizer(forge, **settings)


def test_three_bins_over_the_selected_layers(forge, fw, model):
    snapshot = {name: dict(setting) for name, setting in FORGE_MAP.items()}
    convs = at(model, CONV, CONV2, POINTWISE)
    quantizer = ABQuantizer(forge, 1, 2, b_bin_q_params="lsq_2_inf", absolute_ab=True, layer_getter=ListGetter(convs))
    generator = quantizer.build_generator()
    assert isinstance(generator, ForgePolicyPivotsGenerator) and generator.pivots == (1, 2)
    operations = generator.generate(model)
    assert [o.name for o in operations] == [None, "lsq", "lsq"]
    assert operations[1].params is not FORGE_MAP["lsq_8"] and "method" not in operations[1].params

    with debug_lines(precision.logger) as lines:
        assert quantizer.quantize(model, verbose=True) is model
    assert lines[0] == ("DEBUG", "Methods [None, 'lsq', 'lsq']")
    flat = quantized(model)
    assert flat[CONV] is None
    assert flat[CONV2] == {k: v for k, v in FORGE_MAP["lsq_8"].items() if k != "method"}
    assert flat[POINTWISE]["act_polarity"] == "inferred" and flat[POINTWISE]["wbits"] == 2
    # The presets handed out are read, never written.
    assert {name: dict(setting) for name, setting in FORGE_MAP.items()} == snapshot

    # The pivots are read at each call.
    quantizer.a, quantizer.b = 0, 0
    assert [o.name for o in quantizer.build_generator().generate_operations(convs)] == ["lsq"] * 3


# --------------------------------------------------- three bins over depth groups

@pytest.mark.parametrize("pivots, absolute, names", [
    # The view holds three entries; the pivots count entries, not layers.
    ((1, 2), True, [None, "lsq", None, "lsq", None]),
    ((0, 0), True, ["lsq", "lsq", None, "lsq", None]),
    ((3, 3), True, [None] * 5),
    ((1 / 3, 2 / 3), False, [None, "lsq", None, "lsq", None]),
])
def test_a_group_falls_into_one_bin_and_only_its_convolutions_are_quantized(forge, model, pivots, absolute, names):
    # A depth view: groups (a list and a tuple) holding a linear layer and an unknown one beside convolutions.
    view = [[at(model, CONV)[0]], (at(model, CONV2)[0], at(model, LINEAR)[0]), at(model, POINTWISE, OTHER)]
    quantizer = ABQuantizer(forge, *pivots, absolute_ab=absolute, layer_getter=ListGetter(view))
    operations = quantizer.build_generator().generate(model)
    assert [o.layer for o in operations] == at(model, CONV, CONV2, LINEAR, POINTWISE, OTHER)
    assert [o.name for o in operations] == names

    assert quantizer.quantize(model) is model
    flat = quantized(model)
    assert [flat[p] is not None for p in (CONV, CONV2, POINTWISE)] == [n is not None for n in (names[0], names[1],
                                                                                               names[3])]
    assert flat[LINEAR] is None and flat[OTHER] is None and flat[BN] is None


def test_group_members_share_their_bin_settings_and_the_method_is_still_checked(forge, model):
    view = [at(model, CONV, CONV2), [at(model, POINTWISE)[0]]]
    first, second, third = ABQuantizer(forge, 0, 1, absolute_ab=True,
                                       layer_getter=ListGetter(view)).build_generator().generate(model)
    assert (first.name, second.name, third.name) == ("lsq", "lsq", "lsq") and first.params is second.params
    assert first.params["wbits"] == 8 and third.params["wbits"] == 2

    unknown = dict(FORGE_MAP["lsq_2"], method="nope")
    quantizer = ABQuantizer(forge, 0, 1, b_bin_q_params=unknown, absolute_ab=True, layer_getter=ListGetter(view))
    with pytest.raises(RuntimeError, match="^nope method not registered in Forge$"):
        quantizer.quantize(model)
    assert quantized(model) == [None] * 6

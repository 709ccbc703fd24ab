"""The neutral quantization operators: LSQ's settings and the one it checks, the
NAME every quantization operator must define, the hand-over to the framework's
concrete class, and the registration that lets "lsq" operations run and replay."""
import os
import subprocess
import sys

import numpy as np
import pytest

from zorvat.core.forge import Forge
from zorvat.core.forge.forge import LayerOperation
from zorvat.core.forge.primitives.quantization import LSQ, Quantization

from helpers.quantization_doubles import quantizing_framework, settings_of
from helpers.tinyframework import TinyConv2D, TinyModel, tiny_native

FW = object()


@pytest.mark.parametrize("args, kwargs, fields", [
    ((8, 8, "bipolar"), {}, (8, 8, "bipolar", False, "bipolar")),
    ((2, 4, "unipolar", True, "inferred"), {}, (2, 4, "unipolar", True, "inferred")),
    ((), dict(wbits=2, abits=2, polarity="bipolar", act_polarity="unipolar", channel_quant=True),
     (2, 2, "bipolar", True, "unipolar")),
    # Only act_polarity is checked: the other settings are stored as given.
    (("8", 2.5, "Any Polarity!"), dict(channel_quant="yes"), ("8", 2.5, "Any Polarity!", "yes", "bipolar")),
])
def test_lsq_keeps_its_settings_unchanged(args, kwargs, fields):
    op = LSQ(FW, *args, **kwargs)
    assert op.framework is FW
    assert (op.wbits, op.abits, op.polarity, op.channel_quant, op.act_polarity) == fields
    assert op.NAME == LSQ.NAME == "lsq"


@pytest.mark.parametrize("act_polarity", ["BIPOLAR", "Unipolar", "inferred ", "ternary", "", None, 1, b"bipolar"])
def test_act_polarity_outside_the_accepted_values_is_refused(act_polarity):
    with pytest.raises(AssertionError) as refused:
        LSQ(FW, 8, 8, "bipolar", act_polarity=act_polarity)
    assert str(refused.value) == f"act_polarity must be 'bipolar', 'unipolar' or 'inferred', not {act_polarity!r}"


def test_the_polarity_check_comes_before_the_base_constructor():
    calls = []

    class Between(Quantization):
        def __init__(self, framework):
            calls.append(framework)
            super().__init__(framework)

    class Probe(LSQ, Between):
        pass

    with pytest.raises(AssertionError):
        Probe(FW, 8, 8, "bipolar", act_polarity="Bipolar")
    assert calls == []
    probe = Probe(FW, 8, 8, "bipolar")
    # The next constructor in line gets the framework alone.
    assert calls == [FW] and probe.framework is FW


def test_name_must_be_defined_by_each_quantization_operator():
    for read in (lambda: Quantization.NAME, lambda: Quantization(FW).NAME):
        with pytest.raises(NotImplementedError) as missing:
            read()
        assert str(missing.value) == ""
    with pytest.raises(AttributeError):
        Quantization(FW).NAME = "mine"

    class Named(Quantization):
        NAME = "named"

    assert Named.NAME == Named(FW).NAME == "named"


@pytest.mark.parametrize("params", [
    dict(wbits=8, abits=8),                                         # polarity missing
    dict(abits=8, polarity="bipolar"),                              # wbits missing
    dict(wbits=8, abits=8, polarity="bipolar", scale=0.5),          # not a setting
    dict(wbits=8, abits=8, polarity="bipolar", framework=None),     # the framework is the registry's
])
def test_operation_params_that_do_not_fit_the_constructor_build_no_operator(params):
    conv = TinyConv2D.build(in_channels=2, out_channels=2, kernel_size=(1, 1))
    with pytest.raises(TypeError):
        Forge(FW)._make_operator(LayerOperation("lsq", conv, params))


def test_the_framework_primitive_is_built_from_the_operator_itself():
    fw = quantizing_framework()
    op = LSQ(fw, 4, 2, "bipolar", act_polarity="inferred")
    concrete = op._get_framework_primitive()
    assert isinstance(concrete, fw.lsq) and concrete.operator is op and fw.lsq.received == [op]
    assert (op.wbits, op.abits, op.polarity, op.channel_quant, op.act_polarity) == (4, 2, "bipolar", False, "inferred")


def test_a_framework_without_lsq_refuses_the_framework_primitive():
    op = LSQ(quantizing_framework(registered=False), 8, 8, "bipolar")
    with pytest.raises(NotImplementedError) as missing:
        op._get_framework_primitive()
    assert str(missing.value) == "Quantization method 'lsq' is not implemented for framework 'QuantFramework'"


def test_loading_the_forge_package_registers_lsq():
    # A fresh interpreter: in this one the module may have come through another import.
    code = ("import zorvat.core.forge as forge, sys\n"
            "from zorvat.core.forge.primitives import quantization\n"
            "assert forge.Forge.OPERATORS['lsq'] is quantization.LSQ\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr


def test_lsq_operations_run_and_replay_through_the_registry():
    fw = quantizing_framework()
    np.random.seed(0)
    model = TinyModel(tiny_native())
    conv = model.flat_view()[2]
    settings = dict(wbits=2, abits=2, polarity="bipolar", act_polarity="unipolar")
    operation = LayerOperation("lsq", conv, settings)
    new = Forge(fw).execute(operation, model=model)
    model.replace_layer(conv, new, operation)
    assert settings_of(new) == dict(settings, channel_quant=False)
    assert operation.params == settings and type(fw.lsq.received[0]) is LSQ

    np.random.seed(0)
    replayed = TinyModel(tiny_native())
    replayed.rebuild_arch(Forge(fw), model._changelog)
    assert [settings_of(layer) for layer in replayed.flat_view()] == [settings_of(layer) for layer in model.flat_view()]
    np.testing.assert_array_equal(replayed.flat_view()[2].weights, conv.weights)

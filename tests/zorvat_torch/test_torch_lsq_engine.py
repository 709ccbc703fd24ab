"""The "lsq" operation on PyTorch models through the engine: the framework's concrete
operator, the quantized layer and its stub, re-parsing, model size, the engine's random
sample inputs, fine-tuning by the training loop, and the model pickle with its replay."""
import pickle
from types import SimpleNamespace

import pytest
import torch
from torch import nn

from zorvat.core.forge import Forge
from zorvat.core.forge.primitives.quantization import LSQ
from zorvat.framework.framework import Framework
from zorvat.framework.network import QuantizationStub, get_quantization_stub, isquantized
from zorvat_torch.data import TorchDataLoader
from zorvat_torch.framework import TorchFramework
from zorvat_torch.layers import TorchConvolution2D, TorchQuantizedConvolution2D, layer_class_for
from zorvat_torch.losses import TorchCrossEntropyLoss
from zorvat_torch.model import TorchModel, count_parameters
from zorvat_torch.optim import TorchLoopOptimizer
from zorvat_torch.operators import TorchLSQ
from zorvat_torch.quantization import LSQConv2d, LSQStub, initial_step

LSQ_8 = {"wbits": 8, "abits": 8, "polarity": "bipolar", "act_polarity": "bipolar", "channel_quant": False}
LSQ_4_INF = {"wbits": 4, "abits": 4, "polarity": "bipolar", "act_polarity": "inferred", "channel_quant": True}


def tiny_cnn():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 8, 3, padding=1), nn.ReLU(),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 3))


def batch(n=16, seed=0):
    """Images labelled by their brightest channel: a task a tiny CNN learns in a few steps."""
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(n, 3, 8, 8, generator=g)
    return x, x.mean((2, 3)).argmax(1)


@pytest.fixture(scope="module")
def forge():
    return Forge(TorchFramework())


def quantize_convs(model, forge, settings):
    """Every 2-D convolution of ``model`` quantized through the registry, as the quantizers do."""
    for layer in [layer for layer in model.flat_view() if isinstance(layer, TorchConvolution2D)]:
        operation = Forge.make_operator("lsq", layer, dict(settings))
        model.replace_layer(layer, forge.execute(operation, model=model), source_operation=operation)
    return model


def outputs(model, x):
    native = model.native_model if isinstance(model, TorchModel) else model
    flags = [(m, m.training) for m in native.modules()]
    native.eval()
    with torch.no_grad():
        out = native(x)
    for m, flag in flags:
        m.training = flag
    return out


def test_the_framework_registers_its_lsq_operator_in_its_own_table():
    assert TorchFramework.quantization("lsq") is TorchLSQ and TorchLSQ.NAME == "lsq"
    assert "lsq" not in Framework.QUANTIZATION          # other frameworks of the process are left alone
    neutral = SimpleNamespace(framework="fw", wbits=2, abits=4, polarity="unipolar", channel_quant=True,
                              act_polarity="inferred")
    concrete = TorchLSQ.factory_abs_to_concrete(neutral)
    assert concrete.framework == "fw" and concrete.settings() == {
        "wbits": 2, "abits": 4, "polarity": "unipolar", "channel_quant": True, "act_polarity": "inferred"}


def test_an_lsq_operation_gives_a_quantized_copy_of_the_convolution(forge):
    model = TorchModel(tiny_cnn())
    conv = model.flat_view()[2]
    float_weight = conv.native_layer.weight.detach().clone()
    operation = Forge.make_operator("lsq", conv, dict(LSQ_4_INF))
    assert isinstance(forge._make_operator(operation), LSQ)       # the neutral operator hands the work over
    new = forge.execute(operation, model=model)

    assert type(new) is TorchQuantizedConvolution2D and isinstance(new, TorchConvolution2D)
    native = new.native_layer
    assert type(native) is LSQConv2d and native is not conv.native_layer
    assert (native.wbits, native.abits, native.polarity, native.channel_quant, native.act_polarity) == \
        (4, 4, "bipolar", True, "inferred")
    assert torch.equal(native.weight, float_weight) and native.weight is not conv.native_layer.weight
    assert type(conv.native_layer) is nn.Conv2d and not isquantized(conv)   # the operation's layer is untouched
    assert forge.estimate_size(operation) == 8 * 8 * 9 + 8                    # quantizing keeps the size
    # Replacing an already quantized layer starts from its float weights with the new settings.
    again = forge.execute(Forge.make_operator("lsq", new, dict(LSQ_8)), model=model)
    assert again.native_layer.wbits == 8 and torch.equal(again.native_layer.weight, float_weight)


@pytest.mark.parametrize("layer", [
    lambda: TorchModel(tiny_cnn()).flat_view()[-1],                         # linear
    lambda: TorchModel(nn.Sequential(nn.Conv1d(2, 2, 3), nn.ReLU())).flat_view()[0],
    lambda: TorchModel(nn.Sequential(nn.ConvTranspose2d(2, 2, 3), nn.ReLU())).flat_view()[0],
    lambda: None,
], ids=["linear", "conv1d", "transposed-conv2d", "none"])
def test_only_2d_convolutions_can_be_quantized(layer):
    with pytest.raises(TypeError, match="LSQ quantizes 2-D convolution layers only"):
        TorchLSQ(TorchFramework(), **LSQ_8).transform_layer(layer())


def test_the_quantized_layer_reports_its_stub_and_kvorx_description(forge):
    model = quantize_convs(TorchModel(tiny_cnn()), forge, LSQ_4_INF)
    layer = model.flat_view()[2]
    stub = get_quantization_stub(layer)
    assert isquantized(layer) and isinstance(stub, LSQStub) and isinstance(stub, QuantizationStub)
    assert repr(layer) == "<QTorchQuantizedConvolution2D (8, 8, 3, 3)>" and repr(stub).startswith("QStub[lsq](")
    assert (stub.weights_nbits, stub.activations_nbits, stub.polarity, stub.act_polarity) == \
        (4, 4, "bipolar", "inferred")
    before = layer.kvorx_format()
    assert before == {"layer_type": "Conv2d", "in_channels": 8, "out_channels": 8, "kernels": (3, 3),
                      "quant_a_bits": 4, "quant_w_bits": 4, "quant_type": "lsq", "quant_w_polarity": "bipolar",
                      "quant_a_polarity": "inferred", "quant_channel_wise": True, "quant_w_steps": None,
                      "quant_a_steps": None}
    model.native_model.train()(batch()[0])
    after = layer.kvorx_format()
    assert after["quant_a_polarity"] == "unipolar"          # it follows a ReLU
    assert len(after["quant_w_steps"]) == 8 and len(after["quant_a_steps"]) == 1
    assert after["quant_w_steps"] == pytest.approx(layer.native_layer.weight_step.tolist())


def test_re_parsing_a_quantized_native_model_keeps_it_quantized(forge):
    native = quantize_convs(TorchModel(tiny_cnn()), forge, LSQ_8).native_model
    reparsed = TorchModel(native).flat_view()
    assert [type(layer).__name__ for layer in reparsed[:3:2]] == ["TorchQuantizedConvolution2D"] * 2
    assert all(isquantized(layer) for layer in reparsed[:3:2]) and not isquantized(reparsed[-1])
    built = TorchQuantizedConvolution2D.build(in_channels=2, out_channels=4, kernel_size=3, wbits=2, abits=2,
                                              act_polarity="unipolar")
    assert layer_class_for(built.native_layer) is TorchQuantizedConvolution2D
    assert (built.native_layer.wbits, built.native_layer.act_polarity) == (2, "unipolar")


def test_model_size_counts_the_step_sizes_the_returned_model_holds(forge):
    reference = TorchModel(tiny_cnn())
    quantized = quantize_convs(TorchModel(tiny_cnn()), forge, LSQ_4_INF)
    steps = sum(p.numel() for m in quantized.native_model.modules() if isinstance(m, LSQConv2d)
                for p in m.step_parameters())
    assert steps == 2 * (8 + 1)
    size = count_parameters(reference.native_model)
    assert size == sum(p.numel() for p in tiny_cnn().parameters())
    # What the state dict carries as parameters, step sizes included, is what the profiler reports.
    native = quantized.native_model
    in_state = sum(v.numel() for k, v in native.state_dict().items() if k in dict(native.named_parameters()))
    assert count_parameters(native) == size + steps == in_state
    x, y = batch()
    splits = {"train": TorchDataLoader(torch.utils.data.DataLoader(torch.utils.data.TensorDataset(x, y),
                                                                   batch_size=4))}
    assert quantized.enable_profiler(splits).compute_status("model_size") == size + steps


def test_the_engines_random_sample_inputs_do_not_initialise_the_steps(forge):
    model = quantize_convs(TorchModel(tiny_cnn()), forge, LSQ_4_INF)
    x, y = batch()
    loader = TorchDataLoader(torch.utils.data.DataLoader(torch.utils.data.TensorDataset(x * 50, y), batch_size=4))
    model.native_model.train()
    out = loader.sample_random_forward(model.native_model)          # the engine's sanity forward
    loader.sample_forward(model.native_model)                        # and one on the split's first batch
    model.enable_profiler({"train": loader}).compute_network_status(batch_size=2)
    torch.testing.assert_close(out.shape, torch.Size([4, 3]))
    quantizers = [m for m in model.native_model.modules() if isinstance(m, LSQConv2d)]
    assert quantizers and not any(q.is_initialized for q in quantizers)
    model.native_model(x)                                            # the first real training batch
    assert all(q.is_initialized for q in quantizers)
    first_step = min(2 * x.abs().mean().item() / 7 ** 0.5, x.abs().max().item() / 7)   # signed input: 4-bit qmax 7
    assert quantizers[0].act_step.item() == pytest.approx(first_step, rel=1e-5)


def test_a_few_loop_steps_train_the_quantized_model(forge):
    from zorvat.core.loop.loop import TrainingLoop
    from zorvat.core.loop.loop_pubsub import SubscriberExtension

    model = quantize_convs(TorchModel(tiny_cnn()), forge, {**LSQ_4_INF, "wbits": 2, "abits": 2})
    data = batch(32)
    losses = []

    class Stop(SubscriberExtension):
        def __init__(self):
            super().__init__(after_iteration=True)

        def event_do(self, event):
            losses.append(self.ml_state.loss_dict["__loss__"])
            self.ml_state.finished = len(losses) == 15

    native = model.native_model.train()
    optimizer = TorchLoopOptimizer(torch.optim.Adam(native.parameters(), lr=0.05))
    conv = native[2]
    first_steps = initial_step(conv.weight.detach(), 1, per_channel=True)   # 2 bits: qmax 1
    TrainingLoop({"train": [data] * 15}, model, TorchCrossEntropyLoss(), optimizer, extensions=[Stop()],
                 run=None).loop()

    assert len(losses) == 15 and losses[-1] < 0.7 * losses[0]
    assert conv.is_initialized
    assert (conv.weight_step.detach() - first_steps).abs().min() > 1e-4   # the loop trained every step too


def test_the_model_pickle_replays_onto_a_fresh_reference(forge, tmp_path):
    model = quantize_convs(TorchModel(tiny_cnn()), forge, LSQ_4_INF)
    model.native_model.train()(batch()[0])                            # steps set before saving
    x = batch(seed=1)[0]
    expected = outputs(model, x)
    path = str(tmp_path / "model.pkl")
    model.save_as("pkl", path=path)

    rebuilt = TorchModel(tiny_cnn()).load_from_pkl(path, Forge(TorchFramework()))
    assert [entry.name for entry in rebuilt._changelog] == ["lsq", "lsq"]
    assert [isquantized(layer) for layer in rebuilt.flat_view()] == [isquantized(l) for l in model.flat_view()]
    torch.testing.assert_close(outputs(rebuilt, x), expected)
    assert rebuilt.flat_view()[2].native_layer.resolved_act_polarity == "unipolar"

    unpickled = pickle.loads(pickle.dumps(model))
    torch.testing.assert_close(outputs(unpickled, x), expected)
    assert isquantized(unpickled.flat_view()[2]) and isquantized(model.clone().flat_view()[2])


def test_export_preparation_snaps_weights_and_keeps_the_output(forge):
    model = quantize_convs(TorchModel(tiny_cnn()), forge, LSQ_4_INF)
    model.native_model.train()(batch()[0])
    x = batch(seed=2)[0]
    expected = outputs(model, x)
    model.prepare_quantization_export()
    torch.testing.assert_close(outputs(model, x), expected)
    conv = model.flat_view()[0].native_layer
    levels = conv.weight.detach() / conv.weight_step.detach().view(-1, 1, 1, 1)
    torch.testing.assert_close(levels, levels.round(), rtol=0, atol=1e-4)

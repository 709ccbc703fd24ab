"""The LSQ-quantized 2-D convolution: its numerics against torch's learnable fake-quantize
ops, step-size initialisation from the first training batch only, the "inferred" input
range, its state through state dicts, pickles and moving-average copies, and tracing and
ONNX export."""
import logging
import pickle

import pytest
import torch
from torch import nn
from torch.nn import functional as F

from zorvat_torch.operators import TorchLSQ
from zorvat_torch.quantization import LSQConv2d, lsq_fake_quantize, quantization_range


def images(n=8, channels=3, size=8, seed=0):
    """Spatially smooth images (neighbouring pixels correlate), as real inputs are."""
    g = torch.Generator().manual_seed(seed)
    return F.avg_pool2d(torch.randn(n, channels, size + 2, size + 2, generator=g), 3, stride=1)


def float_conv(seed=0, in_channels=3, out_channels=8):
    torch.manual_seed(seed)
    return nn.Conv2d(in_channels, out_channels, 3, padding=1)


def trained_once(conv=None, x=None, **settings):
    """An LSQ copy of ``conv`` whose step sizes one training batch set, back in eval mode."""
    q = LSQConv2d.from_float(conv if conv is not None else float_conv(), **settings)
    q.train()(images() if x is None else x)
    return q.eval()


def relative_error(a, b):
    return ((a - b).norm() / b.norm()).item()


@pytest.mark.parametrize("bits, signed", [(2, True), (2, False), (8, True), (8, False)])
@pytest.mark.parametrize("per_channel", [False, True], ids=["per-tensor", "per-channel"])
def test_values_and_gradients_match_torch_learnable_fake_quantize(bits, signed, per_channel):
    torch.manual_seed(1)
    qmin, qmax = quantization_range(bits, signed)
    x = torch.randn(6, 3, 4, 4) * 2
    x[:, 0, 0, :2] = torch.tensor([100.0, -100.0])   # beyond every range: both sides of the clipping
    step = torch.rand(6) * 0.5 + 0.05 if per_channel else torch.tensor([0.3])
    factor = 0.25
    grad_out = torch.randn_like(x)

    mine_x, mine_step = x.clone().requires_grad_(), step.clone().requires_grad_()
    mine = lsq_fake_quantize(mine_x, mine_step.view(-1, 1, 1, 1), qmin, qmax, factor)
    mine.backward(grad_out)
    ref_x, ref_step = x.clone().requires_grad_(), step.clone().requires_grad_()
    if per_channel:
        ref = torch._fake_quantize_learnable_per_channel_affine(ref_x, ref_step, torch.zeros(6), 0, qmin, qmax,
                                                                factor)
    else:
        ref = torch._fake_quantize_learnable_per_tensor_affine(ref_x, ref_step, torch.zeros(1), qmin, qmax, factor)
    ref.backward(grad_out)

    torch.testing.assert_close(mine, ref, rtol=0, atol=0)
    torch.testing.assert_close(mine_x.grad, ref_x.grad)
    torch.testing.assert_close(mine_step.grad, ref_step.grad, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("settings", [{}, {"channel_quant": True}], ids=["per-tensor", "per-channel"])
def test_8_bit_layer_stays_close_to_the_float_one_after_its_first_training_batch(settings):
    conv = float_conv()
    q = trained_once(conv, images(seed=0), wbits=8, abits=8, **settings)
    other = images(seed=1)   # inputs the steps were not set from
    with torch.no_grad():
        assert relative_error(q(other), conv(other)) < 0.02
        assert not torch.equal(q(other), conv(other))


def lsq_or_fit(values, qmax):
    return min(2 * values.abs().mean().item() / qmax ** 0.5, values.abs().max().item() / qmax)


@pytest.mark.parametrize("bits, binding", [(2, "lsq"), (8, "fit")])
def test_first_steps_take_lsq_initialisation_capped_where_the_largest_value_fits(bits, binding):
    conv, x = float_conv(), images()
    q = trained_once(conv, x, wbits=bits, abits=bits, channel_quant=True)
    qmax = quantization_range(bits, True)[1]
    lsq = 2 * x.abs().mean().item() / qmax ** 0.5
    assert (lsq < x.abs().max().item() / qmax) == (binding == "lsq")
    assert q.act_step.item() == pytest.approx(lsq_or_fit(x, qmax), rel=1e-5)
    w = conv.weight.detach()
    assert q.weight_step.tolist() == pytest.approx([lsq_or_fit(c, qmax) for c in w], rel=1e-5)


def test_eval_forward_before_any_training_batch_is_the_float_convolution_and_sets_nothing():
    conv = float_conv()
    q = LSQConv2d.from_float(conv, wbits=2, abits=2, act_polarity="inferred").eval()
    x = torch.randn(4, 3, 8, 8) * 100            # sample inputs of any scale
    with torch.no_grad():
        torch.testing.assert_close(q(x), conv(x))
    q.train()
    torch.jit.trace(q, x, check_trace=False)     # recording a pass in training mode does not set them either
    assert not q.is_initialized and q.resolved_act_polarity == "inferred"
    assert q.act_step.item() == 1.0 and q.weight_step.item() == 1.0


def test_a_non_finite_first_batch_sets_nothing_and_the_next_one_does(caplog):
    from zorvat.run_context import RunContext

    q, after = LSQConv2d.from_float(float_conv()).train(), LSQConv2d.from_float(float_conv(in_channels=8)).train()
    bad = images()
    bad[0, 0, 0, 0] = float("nan")
    run = RunContext()
    run.begin()
    try:
        with caplog.at_level(logging.WARNING):
            # Each batch, and each quantized layer after it, meets it: said once a training, of the layer's input.
            for _ in range(3):
                after(q(bad))
            said_in_one = len(caplog.records)
            run.training_started()
            q(bad)
    finally:
        run.end()
    lines = [r.getMessage() for r in caplog.records]
    assert said_in_one == 1 and len(lines) == 2 and "input holds NaN or infinite values" in lines[0], lines
    assert "batch holds" not in lines[0]
    assert not q.is_initialized and q.act_step.item() == 1.0
    q(images())
    assert q.is_initialized and q.act_step.item() != 1.0


def test_backward_reaches_both_step_sizes_with_lsq_gradient_scaling():
    q = LSQConv2d.from_float(float_conv(), wbits=4, abits=4, channel_quant=True).train()
    x = images()
    q(x)                                           # sets the steps
    q(x).square().mean().backward()
    for p in (q.weight_step, q.act_step, q.weight):
        assert p.grad is not None and torch.isfinite(p.grad).all() and p.grad.abs().sum() > 0
    # Without the 1/sqrt(count * qmax) scale the step gradients are that much larger: a
    # weight step counts its output channel's weights, the input step one sample's values.
    w_step, a_step = (p.detach().clone().requires_grad_() for p in (q.weight_step, q.act_step))
    qmin, qmax = quantization_range(4, True)
    weight = lsq_fake_quantize(q.weight.detach(), w_step.view(-1, 1, 1, 1), qmin, qmax)
    F.conv2d(lsq_fake_quantize(x, a_step, qmin, qmax), weight, q.bias.detach(), padding=1).square().mean().backward()
    torch.testing.assert_close(q.weight_step.grad, w_step.grad / (3 * 3 * 3 * qmax) ** 0.5)
    torch.testing.assert_close(q.act_step.grad, a_step.grad / (3 * 8 * 8 * qmax) ** 0.5)


def test_per_channel_steps_follow_each_output_channel():
    conv = float_conv(out_channels=4)
    with torch.no_grad():
        conv.weight.mul_(torch.tensor([1e-3, 1e-2, 1e-1, 1.0]).view(-1, 1, 1, 1))  # channels far apart in scale
    per_tensor = trained_once(conv, wbits=4)
    per_channel = trained_once(conv, wbits=4, channel_quant=True)
    assert per_tensor.weight_step.shape == (1,) and per_channel.weight_step.shape == (4,)
    assert torch.all(per_channel.weight_step[1:] > per_channel.weight_step[:-1])
    w = conv.weight.detach()
    small = slice(0, 2)                              # rounded to nothing by one shared step
    assert per_tensor.quantized_weight()[small].abs().sum() == 0
    assert relative_error(per_channel.quantized_weight()[small], w[small]) < 0.2


@pytest.mark.parametrize("shift, resolved, expected_range", [
    (10.0, "unipolar", (0, 255)),     # every input value >= 0 (as after a ReLU)
    (0.0, "bipolar", (-128, 127)),    # one negative value is enough
])
def test_inferred_input_range_is_decided_by_the_first_training_batch(shift, resolved, expected_range):
    first = images().abs() + shift if resolved == "unipolar" else images()
    q = trained_once(x=first, act_polarity="inferred")
    assert q.resolved_act_polarity == resolved
    assert tuple(int(v) for v in q.input_range()) == expected_range
    q.train()(-first)                               # a later batch of the other sign changes nothing
    assert q.resolved_act_polarity == resolved


def test_unipolar_input_clips_negative_values_to_zero():
    q = trained_once(x=images().abs(), act_polarity="unipolar", abits=2)
    x = images(seed=3)
    levels = (q.quantized_input(x) / q.act_step).round().unique()
    assert set(levels.tolist()) <= {0.0, 1.0, 2.0, 3.0} and (q.quantized_input(x)[x < 0] == 0).all()


def _outputs(module, x):
    module.eval()
    with torch.no_grad():
        return module(x)


def test_initialised_state_survives_state_dict_pickle_and_in_place_copies():
    q = trained_once(x=images().abs(), wbits=2, abits=2, act_polarity="inferred", channel_quant=True)
    x = images(seed=2)
    expected = _outputs(q, x)
    twin = lambda: LSQConv2d.from_float(float_conv(seed=5), wbits=2, abits=2, act_polarity="inferred",
                                        channel_quant=True)
    loaded = twin()
    loaded.load_state_dict(q.state_dict())
    copied = twin()                                  # state copied tensor by tensor, as a moving average does
    with torch.no_grad():
        for name, value in copied.state_dict().items():
            value.copy_(q.state_dict()[name])
    unpickled = pickle.loads(pickle.dumps(q))
    for other in (loaded, copied, unpickled):
        assert other.is_initialized and other.resolved_act_polarity == "unipolar"
        torch.testing.assert_close(_outputs(other, x), expected)


def test_snapping_weights_for_export_keeps_the_output():
    q = trained_once(wbits=4, abits=8, channel_quant=True)
    x = images(seed=4)
    before = _outputs(q, x)
    assert q.snap_weights_to_grid()
    torch.testing.assert_close(_outputs(q, x), before)
    levels = q.weight.detach() / q.weight_step.detach().view(-1, 1, 1, 1)
    torch.testing.assert_close(levels, levels.round(), rtol=0, atol=1e-4)
    assert levels.min() >= -8 and levels.max() <= 7


def test_snapping_an_uninitialised_layer_changes_nothing(caplog):
    q = LSQConv2d.from_float(float_conv())
    weight = q.weight.detach().clone()
    assert not q.snap_weights_to_grid()
    assert torch.equal(q.weight, weight) and "before any training batch" in caplog.text


class TinyQuantizedCNN(nn.Module):
    def __init__(self, **settings):
        super().__init__()
        torch.manual_seed(0)
        self.conv1 = LSQConv2d(3, 4, 3, padding=1, **settings)
        self.conv2 = LSQConv2d(4, 4, 3, padding=1, **settings)
        self.head = nn.Linear(4, 2)

    def forward(self, x):
        x = F.relu(self.conv2(F.relu(self.conv1(x))))
        return self.head(x.mean((2, 3)))


@pytest.mark.parametrize("settings", [
    {"wbits": 8, "abits": 8},
    {"wbits": 2, "abits": 2, "act_polarity": "inferred", "channel_quant": True},   # a range ONNX QDQ lacks
], ids=["8-bit", "2-bit"])
def test_trace_and_onnx_export_record_the_quantized_computation(settings, tmp_path):
    onnx = pytest.importorskip("onnx", reason="the onnx package is needed to check an exported file")
    model = TinyQuantizedCNN(**settings)
    model.train()(images())
    x = images(seed=6)
    expected = _outputs(model, x)
    traced = torch.jit.trace(model, x)
    torch.testing.assert_close(traced(images(seed=7)), _outputs(model, images(seed=7)))
    torch.testing.assert_close(traced(x), expected)

    path = tmp_path / "model.onnx"
    # The TorchScript-based exporter: the torch.export-based default records the same
    # graph but takes seconds to load.
    torch.onnx.export(model, (x,), str(path), dynamo=False)
    exported = onnx.load(str(path))
    onnx.checker.check_model(exported)
    assert "Round" in {node.op_type for node in exported.graph.node}
    assert torch.equal(_outputs(model, x), expected)   # exporting changed nothing


@pytest.mark.parametrize("settings, error, names", [
    ({"wbits": 1}, ValueError, "wbits"),
    ({"abits": 17}, ValueError, "abits"),
    ({"wbits": True}, TypeError, "wbits"),
    ({"abits": 8.0}, TypeError, "abits"),
    ({"polarity": "inferred"}, ValueError, "polarity"),     # only the input range can be inferred
    ({"polarity": "Bipolar"}, ValueError, "polarity"),
    ({"act_polarity": "signed"}, ValueError, "act_polarity"),
    ({"channel_quant": "yes"}, TypeError, "channel_quant"),
])
def test_bad_settings_are_refused_naming_the_argument(settings, error, names):
    full = dict({"wbits": 8, "abits": 8, "polarity": "bipolar"}, **settings)
    with pytest.raises(error, match=names):
        LSQConv2d(3, 4, 3, **full)
    with pytest.raises(error, match=names):
        TorchLSQ(None, **full)

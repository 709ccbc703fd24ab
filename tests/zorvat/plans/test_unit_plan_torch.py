"""The "bn_fuse" final touch on real PyTorch models: a folded model computes what
the model did in eval mode, and only the pairs the data flow allows are folded."""
import pytest
import torch
from torch import nn
from torch.nn.utils.fusion import fuse_conv_bn_weights

from zorvat.plans import UnitPlan
from zorvat.plans import unit_plan

from helpers import fusion_models as fm
from helpers.forge_doubles import debug_lines
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401

pytestmark = pytest.mark.usefixtures("one_torch_thread")


def finish(native, config=None):
    """(reference outputs, finished model) of the final touch on a parsed `native`."""
    model, splits = fm.parsed(native)
    with torch.no_grad():
        before = native(fm.images())
    finished = UnitPlan("bn_fuse", fm.framework(), splits, model, config or {}, None).run()
    return before, finished


def batch_norms(model):
    return [m for m in model.native_model.modules() if isinstance(m, nn.modules.batchnorm._BatchNorm)]


def outputs(model):
    native = model.native_model.eval()
    with torch.no_grad():
        return native(fm.images())


@pytest.mark.parametrize("make, kept", [
    (fm.foldable_net, 0),
    (fm.Residual, 1),            # the stem's output also feeds the shortcut
    (fm.ReluBetween, 1),         # an activation stands between them
    (fm.OutOfOrder, 0),          # folded into the convolution that feeds it, not the one declared before it
    (fm.SharedConv, 1),          # the convolution also runs elsewhere
    (fm.ReturnsItsFeatures, 1),  # the model returns the convolution's output too
    (fm.SequenceLinear, 1),      # the batch norm's channels are not the linear's features
    (fm.transposed_net, 1),
    (fm.no_statistics_net, 1),
])
def test_folding_keeps_what_the_model_computes(make, kept):
    native = fm.trained_statistics(make())
    before, finished = finish(native)
    assert len(batch_norms(finished)) == kept
    torch.testing.assert_close(outputs(finished), before, atol=1e-5, rtol=1e-5)


def test_folded_weights_match_torch_fusion():
    native = fm.foldable_net()
    conv, norm = native[0], native[1]
    expected_w, expected_b = fuse_conv_bn_weights(conv.weight, conv.bias, norm.running_mean, norm.running_var,
                                                  norm.eps, norm.weight, norm.bias)
    _, finished = finish(native)
    folded = finished.native_model[0]
    torch.testing.assert_close(folded.weight.detach(), expected_w.detach(), atol=1e-6, rtol=1e-5)
    torch.testing.assert_close(folded.bias.detach(), expected_b.detach(), atol=1e-6, rtol=1e-5)
    assert isinstance(finished.native_model[1], nn.Identity)


def test_out_of_order_declaration_leaves_the_other_convolution_alone():
    native = fm.trained_statistics(fm.OutOfOrder())
    second = native.second.weight.detach().clone()
    _, finished = finish(native)
    torch.testing.assert_close(finished.native_model.second.weight.detach(), second, atol=0, rtol=0)
    assert isinstance(finished.native_model.bn, nn.Identity)


def test_an_untraceable_model_warns_and_keeps_its_batch_norms():
    native = fm.trained_statistics(fm.Untraceable())
    with debug_lines(unit_plan.logger) as lines:
        before, finished = finish(native)
    assert [level for level, _ in lines] == ["WARNING"]
    assert "no batch norm is folded" in lines[0][1]
    assert len(batch_norms(finished)) == 1
    torch.testing.assert_close(outputs(finished), before)


def test_the_reference_model_is_never_changed():
    native = fm.foldable_net()
    reference, splits = fm.parsed(native)
    state = {k: v.clone() for k, v in native.state_dict().items()}
    finished = UnitPlan("bn_fuse", fm.framework(), splits, reference, {}, reference).run()
    assert finished is not reference and batch_norms(finished) == []
    assert len(batch_norms(reference)) == 3 and native.state_dict().keys() == state.keys()
    for key, value in native.state_dict().items():
        torch.testing.assert_close(value, state[key], atol=0, rtol=0)

"""Whether a model's weights are finite, and which are not, in the words a line says them.

A diverged training, a loss that hides NaN values (``torch.nan_to_num``) or a
reference loaded from a damaged file leaves NaN or infinite weights behind, and
such a model still scores on a classification metric (every row of NaN logits
picks the first class): only its weights tell. The engine asks at the end of
every epoch and wherever it judges a trained model, so the check is one sum an
entry (a sum is finite only when every value it adds is), about a tenth of the
cost of their largest magnitudes; the entries are looked at one by one only
when a sum is not finite.
"""
import cmath

import torch

__all__ = ["non_finite_entries", "non_finite_named"]


def _judged(native_model):
    return [(name, t.detach()) for name, t in native_model.state_dict(keep_vars=True).items()
            if (t.is_floating_point() or t.is_complex()) and t.numel() and not t.is_meta]


def non_finite_entries(native_model):
    """The names of the state entries of ``native_model`` (weights and buffers of a floating-point or complex
    dtype) that hold NaN or an infinity, in the state's order; [] when every one is finite. The sum of each
    (through which NaN and infinity carry) decides; each entry is read on its own only where a sum is not
    finite."""
    named = _judged(native_model)
    if not named:
        return []
    try:
        if all(_sum_finite(t) for _, t in named):
            return []
    except (RuntimeError, TypeError, NotImplementedError):
        pass  # a dtype or layout that takes no sum (a sparse entry): each entry on its own
    # A sum that overflowed on large finite values lands here too; the elementwise test tells it apart.
    return [name for name, t in named if not bool(torch.isfinite(t).all())]


_WIDENED = (torch.float16, torch.bfloat16)


def _sum_finite(tensor):
    """Whether the sum of ``tensor`` is finite: NaN and infinity carry through it. Half-precision entries are
    summed in single precision, where a few large finite values do not overflow."""
    total = tensor.sum(dtype=torch.float32) if tensor.dtype in _WIDENED else tensor.sum()
    return cmath.isfinite(total.item())


def non_finite_named(native_model, names):
    """``names`` (from :func:`non_finite_entries`) as a line says them: the first entry with its layer and the
    layer's class ("'0.weight' of layer '0' (Conv2d)"; an entry of the model's own: "'scale' of the model
    (Net)"), and how many more there are."""
    first = names[0]
    layer, _, _ = first.rpartition(".")
    try:
        module = native_model.get_submodule(layer)
    except (AttributeError, TypeError):
        module = None
    owner = "layer '{}'".format(layer) if layer else "the model"
    text = "'{}' of {}".format(first, owner) + ("" if module is None else " ({})".format(type(module).__name__))
    more = len(names) - 1
    return text + ("" if not more else ", and {} more entr{} of its state".format(more, "y" if more == 1 else "ies"))

"""The check every batch of the training split gets as a pass draws it: one that holds a NaN or an infinity is
refused, naming its samples by the dataset indexes the sampler drew for it.

A model trained on such a batch turns its weights to NaN, and its training would
blame the learning rate. The test is one sum a floating tensor (a small share of
the batch's own cost); only a batch that fails it is looked at closer: each
sample its sampler drew is read again on its own and tested, so that the
samples named are the ones that hold the values, whatever the loader's
collate_fn did with their order. The indexes of each batch are kept by the batch
sampler of the loader that draws the pass (see TorchDataLoader); where the
user's loader gives the pass itself (its workers load it) or the dataset is a
stream, the batch's rows are named instead.
"""
import math

import numpy as np
import torch
from torch.utils.data import IterableDataset

from zorvat.core.tools import buffer_all_finite
from zorvat.errors import ZUserError
from zorvat_torch.data.fetch import SampleFailed, fetch
from zorvat_torch.data.tensors import batch_len, tensor_leaves
from zorvat_torch.data.user_objects import sample_content


def _all_finite(tensor):
    """Whether a floating tensor holds no NaN and no infinity. A CPU tensor of single or double precision laid out
    in one block is scanned in place by its values' exponents: a training batch takes this test every step, and
    a tensor operation's dispatch alone costs more than the scan. Any other is summed: its sum is finite only
    then, and takes one pass at about a thirtieth of the cost of an elementwise test; a sum that overflows on
    large finite values is told apart by that test."""
    dtype = tensor.dtype
    if dtype is torch.float32 or dtype is torch.float64:
        try:
            scanned = buffer_all_finite(tensor.numpy())
        except (RuntimeError, TypeError):  # another device, a tensor that requires grad, a view numpy cannot take
            scanned = None
        if scanned is not None:
            return scanned
        total = tensor.sum()
    else:
        total = tensor.sum(dtype=torch.float32)
    # The sum read as a Python number: torch's isfinite on it is several kernels of its own, which on a training
    # batch of a small model cost more than the sum.
    return math.isfinite(total.item()) or bool(torch.isfinite(tensor).all())


def _non_finite(obj):
    """Whether a (nested) sample or batch holds a floating tensor or array, or a float, that is a NaN or an
    infinity, an object of another class by what its fields hold (see :func:`sample_content`)."""
    return any(item_non_finite(kind, item) for kind, item in sample_content(obj))


def item_non_finite(kind, item):
    """Whether one item of :func:`sample_content` is or holds a NaN or an infinity."""
    if kind == "tensor":
        return item.is_floating_point() and not _all_finite(item)
    if kind == "array":
        return item.dtype.kind in "fc" and not bool(np.isfinite(item).all())
    return kind == "value" and isinstance(item, float) and not math.isfinite(item)


def non_finite_rows(tensors):
    """The indexes of the rows (samples) of equally long tensors that hold a NaN or an infinity."""
    bad = torch.zeros(len(tensors[0]) if tensors else 0, dtype=torch.bool)
    if not len(bad):
        return []
    for tensor in tensors:
        if tensor.is_floating_point() and tensor.dim() > 0 and len(tensor) == len(bad) and \
                not _all_finite(tensor):
            bad |= ~torch.isfinite(tensor.reshape(len(tensor), -1)).all(dim=1)
    return bad.nonzero().flatten().tolist()


def ordinal_rows(indexes):
    """The dataset indexes a batch was drawn from, as a list of integers, or None where they are not known."""
    if indexes is None:
        return None
    if isinstance(indexes, (int, np.integer)):
        return [int(indexes)]
    try:
        return [int(i) for i in indexes]
    except (TypeError, ValueError):
        return None


class PassCheck:
    """The check of one pass over the training split: each batch as it is drawn, refused (a ZUserError naming
    the split, the batch, its pass and its samples) when a floating tensor of it holds a NaN or an infinity."""

    def __init__(self, loader, number, trail):
        self.loader, self.number, self.trail = loader, number, trail

    def batch(self, batch, given, indexes):
        """Refuses batch number ``given`` of the pass where it holds a NaN or an infinity; ``indexes``: what its
        sampler drew for it (the head of the trail, which the pass takes off for every batch), or None."""
        # The words of a refusal are made only for a batch that fails.
        if not batch_finite(batch):
            finite_or_refused(batch, self.loader.split_words() + ": ",
                              "batch {} of the loader's pass {}".format(given, self.number), indexes,
                              self.loader.native_dl.dataset)


# What such samples cost the run, as a refusal says it of "them" (its samples) or "it" (its batch): a training
# split's, unless the caller reads another.
TRAINED_ON = "a model trained on {} learns nothing"


# What a refusal names of a batch's samples or rows: the first so many.
_SHOWN = 5


def first_few(values):
    return ", ".join(str(i) for i in values[:_SHOWN]) + (", ..." if len(values) > _SHOWN else "")


def _samples_not_finite(dataset, drawn):
    """The indexes among ``drawn`` whose samples, read again from ``dataset`` one by one, hold a NaN or an
    infinity, in the order drawn: the batch's own samples, whichever row a collate_fn put them in. Each is read
    under fixed seeds, with the user's streams put back: a random transform reads alike each time, and the run
    draws what it would have drawn."""
    found = []
    for index in dict.fromkeys(drawn):
        try:
            sample, = fetch(dataset, [index], seeded=True)
        except SampleFailed:  # read once already by the pass: a sample that fails now is left unnamed
            continue
        if _non_finite(sample):
            found.append(index)
    return found


def _refusal_of_batch(prefix, tensors, place, drawn, batch, dataset, cost=TRAINED_ON):
    """Why a batch that holds a NaN or an infinity is refused, after ``prefix`` (the split, or nothing where the
    caller names it): its samples by the dataset indexes the sampler drew (``drawn``), each read again on its
    own, where those are known, else its rows; ``place`` names the batch ("batch 3 of the loader's pass 2")."""
    end = "and {}: mend or leave out those samples".format(cost.format("them"))
    if drawn is not None and dataset is not None and not isinstance(dataset, IterableDataset):
        named = _samples_not_finite(dataset, drawn)
        if len(drawn) == 1 and named:
            return "{}sample {} holds NaN or infinite values (it is {}), {}".format(prefix, drawn[0], place, end)
        if named:
            return "{}sample {} holds NaN or infinite values ({} of the {} samples of {} do: {}), {}".format(
                prefix, named[0], len(named), len(drawn), place, first_few(named), end)
        return ("{}{} holds NaN or infinite values, though none of its samples ({}) holds any when read on its own "
                "(the loader's collate_fn, or a random transform of its dataset, makes them), and {}: mend what "
                "makes them".format(prefix, place, first_few(drawn), cost.format("it")))
    try:
        rows = batch_len(batch)
    except (TypeError, ValueError):
        rows = None
    bad = [] if rows is None else non_finite_rows([t for t in tensors if t.dim() > 0 and len(t) == rows])
    if not bad:
        return "{}{} holds NaN or infinite values, {}".format(prefix, place, end)
    unknown = ("a stream's samples have no dataset index" if isinstance(dataset, IterableDataset)
               else "its samples' dataset indexes are not known where the loader's workers draw them")
    return "{}row {} of {} holds NaN or infinite values ({} of its {} rows do: {}; {}), {}".format(
        prefix, bad[0], place, len(bad), rows, first_few(bad), unknown, end)


def _floating_leaves(batch):
    """The floating tensors of a (nested) batch, in order."""
    # The usual training batch, a list or tuple of tensors, without the nested walk's call per element.
    if type(batch) in (list, tuple):
        floating = []
        for tensor in batch:
            if type(tensor) is not torch.Tensor:
                break
            if tensor.is_floating_point():
                floating.append(tensor)
        else:
            return floating
    return [t for t in tensor_leaves(batch) if t.is_floating_point()]


def batch_finite(batch):
    """Whether no floating tensor of ``batch`` holds a NaN or an infinity: one vectorised test a tensor."""
    for tensor in _floating_leaves(batch):
        if not _all_finite(tensor):
            return False
    return True


def finite_or_refused(batch, prefix, place, indexes, dataset=None, cost=TRAINED_ON):
    """Raises the ZUserError of :func:`_refusal_of_batch` when a floating tensor of ``batch`` holds a NaN or an
    infinity (see :func:`batch_finite`). ``indexes``: what the sampler drew for the batch, or None;
    ``dataset``: the dataset they index; ``cost``: what such samples cost the run (see TRAINED_ON)."""
    if batch_finite(batch):
        return
    tensors = _floating_leaves(batch)
    raise ZUserError(_refusal_of_batch(prefix, tensors, place, ordinal_rows(indexes), batch, dataset, cost))

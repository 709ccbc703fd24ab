"""A block of samples read as one array gives each sample the digest its own walk gives: records made while a
training draws, a rerun's check and the key's read of a whole dataset compare these with each other."""
import hashlib

import numpy as np
import pytest
import torch
from torch.utils.data import TensorDataset

from zorvat.row_digests import SHA_INSTRUCTIONS, sha1_rows
from zorvat_torch.data import drawn
from zorvat_torch.data.drawn import _one_digest, _rows, drawn_again, record_of, sample_digests, whole_read

X = torch.randn(6, 3, 4, generator=torch.Generator().manual_seed(0))

# (name, samples, read as one block): the blocks not read as one are walked sample by sample.
FORMS = [
    ("tensors alone", [X[i] for i in range(6)], True),
    ("tuples of a tensor and a label", [(X[i], i % 3) for i in range(6)], True),
    ("lists of every plain kind", [[X[i], i * 7, 0.5 * i, i % 2 == 0, "n%d" % i] for i in range(6)], True),
    ("labels of different widths", [(X[i], 10 ** i) for i in range(6)], True),
    ("floats of different texts, zeros of both signs", [(X[i], [0.0, -0.0, float("nan"), 1e300, 0.1, -2.5][i])
                                                         for i in range(6)], True),
    ("texts of one length, not all ASCII", [(X[i], ("é%d" if i % 2 else "e%d") % i) for i in range(6)], True),
    ("texts with a lone surrogate", [(X[i], "a" * i + "\udc80") for i in range(6)], True),
    ("an empty text among others", [("x" * (i % 2),) for i in range(6)], True),
    ("tensors not contiguous", [X[i].t() for i in range(6)], True),
    ("tensors of bools and 0-d int64", [(X[i] > 0, torch.tensor(i)) for i in range(6)], True),
    ("empty tensors", [torch.zeros(0, 3) for _ in range(6)], True),
    ("empty tuples", [() for _ in range(6)], True),
    ("one sample", [(X[0], 3)], True),
    ("a tensor of another dtype", [X[i].double() if i == 3 else X[i] for i in range(6)], False),
    ("a first one of another dtype", [X[i].double() if i == 0 else X[i] for i in range(6)], False),
    ("a tensor of another shape", [X[i] if i else X[i, :2] for i in range(6)], False),
    ("a first tuple, then lists", [(X[0], 1)] + [[X[i], 1] for i in range(1, 6)], False),
    ("a bool label among ints", [(X[i], True if i == 0 else 1) for i in range(6)], False),
    ("an int label among floats", [(X[i], 2 if i == 5 else 0.5) for i in range(6)], False),
    ("tuples of other lengths", [(X[i],) * (1 + i % 2) for i in range(6)], False),
    ("nested tuples", [((X[i], i),) for i in range(6)], False),
    ("a negated view", [X[i]._neg_view() for i in range(6)], False),
]


# The rows hashed in one call where the processor has SHA instructions, one hashlib object a row where not.
HASHED = [pytest.param(True, marks=pytest.mark.skipif(not SHA_INSTRUCTIONS, reason="no SHA instructions")), False]


@pytest.mark.parametrize("in_one_call", HASHED)
@pytest.mark.parametrize("samples, block", [form[1:] for form in FORMS], ids=[form[0] for form in FORMS])
def test_a_block_gives_each_sample_the_digest_of_its_own_walk(samples, block, in_one_call, monkeypatch):
    monkeypatch.setattr(drawn, "SHA_INSTRUCTIONS", in_one_call)
    assert (_rows(samples) is not None) == block
    assert sample_digests(samples) == [_one_digest(sample) for sample in samples]
    # A row's digest depends on its sample only: the same from any part of the block.
    assert sample_digests(samples[2:4]) == [_one_digest(sample) for sample in samples[2:4]]


@pytest.mark.parametrize("dataset", [
    [(X[i % 6], i % 3) for i in range(40)],
    [(X[i % 6], i % 3) if i % 7 else [X[i % 6], i % 3] for i in range(40)],  # blocks walked
    [{"x": X[i % 6]} for i in range(40)],
    # Read from its tensors, a block at a time, without a sample's own read.
    TensorDataset(torch.randn(40, 3, 2), torch.arange(40) % 7),
    TensorDataset(torch.randn(40, 5).t().contiguous().t(), torch.zeros(40, 0), torch.arange(40) > 20),
    TensorDataset(torch.arange(40.0, requires_grad=True)),
], ids=["rows", "rows and lists", "dicts", "tensors", "tensors strided, empty and bool", "a tensor that requires grad"])
def test_a_whole_read_and_a_rerun_check_give_the_digest_of_the_samples_walks(dataset, monkeypatch):
    monkeypatch.setattr(drawn, "_CHECK_BLOCK", 16)
    indexes = np.arange(len(dataset), dtype=np.int64)
    samples = [dataset[i] for i in range(len(dataset))]
    walked = record_of(indexes, [_one_digest(sample) for sample in samples])
    if not isinstance(dataset, TensorDataset):  # whose whole read digests its tensors whole
        assert whole_read(dataset, "the training split") == walked["digest"]
    # Read in turn, and through the digests a run knows already.
    assert drawn_again(walked, dataset, "the training split")
    known = {3: _one_digest(dataset[3])}
    assert drawn_again(walked, dataset, "the training split", known) and len(known) == len(dataset)
    assert not drawn_again(record_of(indexes[::2], [_one_digest(s) for s in samples[1::2]]), dataset, "it")


@pytest.mark.skipif(not SHA_INSTRUCTIONS, reason="no SHA instructions")
def test_rows_hashed_in_one_call_give_hashlibs_digests_at_every_length_around_a_block():
    lengths = list(range(130)) + [183, 12_288, 1 << 16]
    data = np.random.default_rng(0).integers(0, 256, sum(lengths), dtype=np.uint8)
    ends = np.cumsum(lengths, dtype=np.int64)
    joined = sha1_rows(data, ends)
    assert [joined[at:at + 20] for at in range(0, len(joined), 20)] == [
        hashlib.sha1(data[end - length:end]).digest() for end, length in zip(ends, lengths)]
    assert sha1_rows(b"", np.zeros(0, dtype=np.int64)) == b""

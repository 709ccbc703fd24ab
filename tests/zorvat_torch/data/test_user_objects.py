"""The one walk of a user's object: every kind is held by what it holds, the same made again reads alike, and
what no rule reads is said, never taken for something else."""
import collections
import io
import warnings

import numpy as np
import pytest
import torch

from zorvat_torch.data.user_objects import Undescribed, content_digest, held_bytes


class Box:
    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value


class Tagged(list):
    def __init__(self, items, tag):
        super().__init__(items)
        self.tag = tag


def sparse(values):
    return torch.sparse_coo_tensor(torch.tensor([[0, 1], [1, 0]]), torch.tensor(values), (2, 2))


def nested(last):
    return torch.nested.nested_tensor([torch.zeros(2), torch.full((3,), last)])


# (kind, make): make(0) and make(1) hold different things of that kind.
KINDS = {
    "list subclass's field": lambda v: Tagged([1], v),
    "dict subclass's field": lambda v: _dict_with(v),
    "deque's items": lambda v: collections.deque([v]),
    "deque subclass's field": lambda v: _deque_with(v),
    "BytesIO": lambda v: io.BytesIO(bytes([v])),
    "slots": lambda v: Box(v),
    "object array": lambda v: np.array([{"label": v}, "x"], dtype=object),
    "sparse COO": lambda v: sparse([1.0, float(v)]),
    "sparse CSR": lambda v: sparse([1.0, float(v)]).to_sparse_csr(),
    "nested": lambda v: nested(float(v)),
    "quantized": lambda v: torch.quantize_per_tensor(torch.tensor([0.5, float(v)]), 0.1, 0, torch.quint8),
    "set of objects": lambda v: {Box(1), Box(2 + v)},
    "conjugate": lambda v: torch.tensor([1 + 2j]).conj() if v else torch.tensor([1 + 2j]),
}


class _Dict(dict):
    pass


class _Deque(collections.deque):
    pass


def _dict_with(v):
    d = _Dict(a=1)
    d.tag = v
    return d


def _deque_with(v):
    d = _Deque([1])
    d.tag = v
    return d


@pytest.mark.parametrize("kind", KINDS)
def test_every_kind_is_held_by_what_it_holds(kind):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # torch's words on its prototype layouts
        assert content_digest(KINDS[kind](0)) == content_digest(KINDS[kind](0)) != content_digest(KINDS[kind](1))


def test_what_no_rule_reads_is_said_where_it_sits():
    with pytest.raises(Undescribed, match=r"a tensor on the meta device, which holds no values, at \['x'\]\[1\]"):
        content_digest({"x": [0, torch.empty(2, device="meta")]})
    # A set of objects is held by each item's own walk: what one holds that no rule reads is said too.
    with pytest.raises(Undescribed, match="_thread.lock"):
        import threading
        content_digest({Box(threading.Lock())})


def test_an_object_array_is_sized_and_held_by_its_items():
    tags = np.array([np.zeros(4, dtype=np.float32), b"ab"], dtype=object)
    assert held_bytes(tags) == 16 + 2
    shared, twice, two = [1], np.empty(2, dtype=object), np.empty(2, dtype=object)
    twice[0] = twice[1] = shared
    two[0], two[1] = [1], [1]
    assert content_digest(twice) != content_digest(two)  # the same list met twice is said again by its number

import ast
import copy
import gc
import itertools
import logging
import re
import subprocess
import sys
import weakref

import pytest
import torch
from torch.utils.data import BatchSampler, DataLoader, DistributedSampler, RandomSampler, TensorDataset

from halvorin.profiler import Device
from zorvat.errors import NotSupportedError, UnrecognizedInputError, ZUserError, ZUserValueError
from zorvat_torch.data import TorchDataLoader, TorchForwardPass, torch_device
from helpers.torch_data import small_cnn, xy_loader


@pytest.fixture
def loader():
    return TorchDataLoader(xy_loader(), TorchForwardPass())


def test_loader_sizes_and_iteration(loader):
    assert (loader.batch_size, loader.dataset_size, len(loader)) == (4, 10, 3)
    assert [len(x) for x, _ in loader] == [4, 4, 2]
    assert [len(x) for x, _ in loader] == [4, 4, 2]  # afresh every epoch
    assert loader.forward_pass.data_loader is loader


class ShortSampler:
    """Batches of a 60-sample set: `given` of them, while its length promises 15."""

    def __init__(self, given):
        self.given = given

    def __iter__(self):
        return iter([[4 * i + j for j in range(4)] for i in range(self.given)])

    def __len__(self):
        return 15


@pytest.mark.parametrize("given, passes, stop_after, warned", [
    (3, 3, None, 1),   # short in every pass: said once
    (15, 2, None, 0),  # as long as it promises
    (3, 1, 2, 0),      # a pass the loop stopped itself (an iteration limit) is not short
])
def test_a_loader_giving_fewer_batches_than_its_length_is_warned_of_once(caplog, given, passes, stop_after, warned):
    loader = TorchDataLoader(DataLoader(TensorDataset(torch.zeros(60, 2), torch.zeros(60)),
                                        batch_sampler=ShortSampler(given)))
    with caplog.at_level(logging.WARNING):
        for _ in range(passes):
            assert len(list(itertools.islice(loader, stop_after))) == min(given, stop_after or given)
    told = [r.getMessage() for r in caplog.records if "length promises" in r.getMessage()]
    assert len(told) == warned
    if told:
        assert told[0].startswith("A data loader over TensorDataset gave 3 batches in a pass where its length "
                                  "promises 15")


class EndlessSampler(torch.utils.data.Sampler):
    """Indexes of a 60-sample set, round and round, never ending; its length promises 20."""

    def __iter__(self):
        return itertools.cycle(range(60))

    def __len__(self):
        return 20


@pytest.mark.parametrize("sampler, passes, drawn, warned", [
    (ShortSampler(20), 2, None, 1),   # longer than it promises in every pass: said once
    (EndlessSampler(), 1, 6, 1),      # never ends: said as the batch past its length is drawn
    (EndlessSampler(), 1, 5, 0),      # up to its length, nothing to say
])
def test_a_loader_giving_more_batches_than_its_length_is_said_once_as_it_draws_them(caplog, sampler, passes, drawn,
                                                                                      warned):
    native = DataLoader(TensorDataset(torch.zeros(60, 2), torch.zeros(60)), batch_size=4, sampler=sampler) \
        if isinstance(sampler, EndlessSampler) else \
        DataLoader(TensorDataset(torch.zeros(80, 2), torch.zeros(80)), batch_sampler=sampler)
    loader = TorchDataLoader(native)
    with caplog.at_level(logging.WARNING):
        for _ in range(passes):
            list(itertools.islice(loader, drawn))
    told = [r.getMessage() for r in caplog.records if "length promises" in r.getMessage()]
    assert told == ["A data loader over TensorDataset gives more batches in a pass than the {} its length promises: "
                    "each epoch over it trains or evaluates on every batch it gives, and one whose sampler never ends "
                    "never ends; mend its sampler or its dataset's __len__ if that is not what you meant".format(
                        len(native))] * warned


def test_a_short_loader_is_warned_of_in_each_run_that_reads_it(caplog):
    # A second run in the same notebook writes a run log of its own, which must say it too.
    from zorvat.run_context import RunContext

    loader = TorchDataLoader(DataLoader(TensorDataset(torch.zeros(60, 2), torch.zeros(60)),
                                        batch_sampler=ShortSampler(3)))
    with caplog.at_level(logging.WARNING):
        for _ in range(2):
            run = RunContext()
            run.begin()
            for _ in range(2):
                list(loader)
            run.end()
    assert len([r for r in caplog.records if "length promises" in r.getMessage()]) == 2


class WithEmpty:
    """Batches of four of a 12-sample set, with an empty list of indexes at `empty` among them."""

    def __init__(self, empty):
        self.empty = empty

    def __iter__(self):
        batches = [[4 * i + j for j in range(4)] for i in range(3)]
        return iter(batches[:self.empty] + [[]] + batches[self.empty:])

    def __len__(self):
        return 4


def collated(items):  # a collate_fn that makes empty tensors of an empty list, as a user's may
    if not items:
        return torch.zeros(0, 1, 8, 8), torch.zeros(0, dtype=torch.long)
    return torch.stack([x for x, _ in items]), torch.stack([y for _, y in items])


@pytest.mark.parametrize("empty", [0, 2, 3])  # the first batch, one between, the last
def test_a_batch_that_holds_no_sample_is_skipped_and_said_once_naming_the_split(caplog, empty):
    data = xy_loader(samples=12).dataset
    loader = TorchDataLoader(DataLoader(data, batch_sampler=WithEmpty(empty), collate_fn=collated),
                             TorchForwardPass())
    loader.split = "train"
    with caplog.at_level(logging.WARNING):
        for _ in range(2):
            assert [len(x) for x, _ in loader] == [4, 4, 4]
        assert len(loader.first_batch()[0]) == loader.batch_size == 4
        # the example inputs read past it too (a batch of no sample has no range of values)
        assert loader.sample_random_forward(small_cnn()).shape == (4, 3)
    told = [r.getMessage() for r in caplog.records]
    assert len(told) == 1, told  # neither a second pass nor a short one
    assert told[0].startswith(f"data_splits['train']: batch {empty} of a pass over the loader holds no sample")


def at_epoch(sampler, epoch):
    sampler.set_epoch(epoch)
    return sampler


# Loaders whose every pass first draws over the whole dataset (torch's own RandomSampler and DistributedSampler),
# over 50 samples: (the loader's keywords, whether the engine's picks are the sampler's own draws)
SHUFFLING = {
    "shuffled": (dict(batch_size=8, shuffle=True), False),
    "shuffled, last batch dropped": (dict(batch_size=8, shuffle=True, drop_last=True), False),
    "20 drawn with replacement": (dict(batch_size=8, sampler=RandomSampler(range(50), True, num_samples=20)), False),
    "one sample at a time": (dict(batch_size=None, shuffle=True), False),
    "a DistributedSampler's share": (dict(batch_size=8, sampler=DistributedSampler(
        range(50), num_replicas=3, rank=2, shuffle=False)), True),
    "a DistributedSampler's cut share": (dict(batch_size=8, sampler=DistributedSampler(
        range(50), num_replicas=3, rank=1, shuffle=False, drop_last=True)), True),
    "a DistributedSampler that shuffles": (dict(batch_size=8, sampler=DistributedSampler(
        range(50), num_replicas=3, rank=2, seed=1)), False),
    # Given as batch_sampler=, where the loader's own batch_size is None: batched by the batch sampler's size.
    "torch's BatchSampler over a RandomSampler": (dict(batch_sampler=BatchSampler(RandomSampler(range(50)), 8,
                                                                                   False)), False),
    "torch's BatchSampler over a RandomSampler, last batch dropped": (dict(batch_sampler=BatchSampler(
        RandomSampler(range(50)), 7, True)), False),
    "torch's BatchSampler over a DistributedSampler that shuffles, set to epoch 2": (dict(batch_sampler=BatchSampler(
        at_epoch(DistributedSampler(range(50), num_replicas=4, rank=1, seed=5), 2), 6, False)), False),
}


@pytest.mark.parametrize("what", SHUFFLING)
def test_the_engines_first_batches_behind_a_shuffling_sampler_start_no_pass_of_it(what, monkeypatch):
    """They are drawn through the loader from indexes its sampler can draw (a rank's own shard of the epoch it is
    set to), an epoch of them at most."""
    keywords, own_draws = SHUFFLING[what]
    native = DataLoader(TensorDataset(torch.arange(50.0)[:, None], torch.zeros(50)), **keywords)
    drawn = [list(batch) for batch in native.batch_sampler] if native.batch_sampler is not None else list(native.sampler)
    def refused(self):  # as torch's own: nothing is drawn before the pass's first index is asked for
        pytest.fail("a pass of the sampler started")
        yield

    sampler = native.batch_sampler.sampler if native.batch_sampler is not None else native.sampler
    # What it can draw: a DistributedSampler its rank's shard of the epoch it is set to, the others any sample.
    reach = set(sampler) if isinstance(sampler, DistributedSampler) else set(range(50))
    monkeypatch.setattr(type(sampler), "__iter__", refused)
    loader = TorchDataLoader(native)
    firsts = [x for x, _ in loader.first_batches()]
    assert [len(x) for x in firsts] == [len(b) if isinstance(b, list) else 1 for b in drawn]  # as a pass batches
    values = torch.cat([x.reshape(-1) for x in firsts])
    assert set(values.tolist()) <= {float(i) for i in reach}
    if own_draws:
        assert values.tolist() == [float(i) for b in drawn for i in b]


# A shuffling DistributedSampler: (samples, its keywords, the epoch it is set to, the loader's keywords or, as
# "batch_sampler", (batch size, drop_last) of torch's BatchSampler over it)
SHARDS = {
    "padded, in batches of 8": (50, dict(num_replicas=3, rank=2, seed=1), 0, dict(batch_size=8)),
    "padded past the whole dataset, one index at a time": (3, dict(num_replicas=8, rank=6, seed=3), 0,
                                                           dict(batch_size=None)),
    "cut, last batch dropped": (50, dict(num_replicas=3, rank=0, seed=2, drop_last=True), 1,
                                dict(batch_size=7, drop_last=True)),
    "set to epoch 2, in torch's BatchSampler": (50, dict(num_replicas=4, rank=1, seed=5), 2,
                                                dict(batch_sampler=(6, False))),
    "one replica, in torch's BatchSampler dropping its last batch": (23, dict(num_replicas=1, rank=0), 0,
                                                                     dict(batch_sampler=(5, True))),
}


@pytest.mark.parametrize("what", SHARDS)
def test_the_pass_after_the_engines_first_batches_draws_the_shard_without_shuffling_it_again(what, monkeypatch):
    """The training's first pass reads the sampler's draws from the permutation the engine's first batches were
    read from, each index where torch's own pass puts it; a pass of another epoch or seed, or a second pass,
    makes its own."""
    size, keywords, epoch, loading = SHARDS[what]
    sampler = at_epoch(DistributedSampler(range(size), **keywords), epoch)
    if "batch_sampler" in loading:
        loading = dict(batch_sampler=BatchSampler(sampler, *loading["batch_sampler"]))
    else:
        loading = dict(loading, sampler=sampler)
    native = DataLoader(TensorDataset(torch.arange(float(size))[:, None], torch.zeros(size)), **loading)

    def torch_pass():
        if native.batch_sampler is None:
            return [[i] for i in native.sampler]
        return [list(batch) for batch in native.batch_sampler]

    expected = {}  # torch's own pass at (seed, epoch)
    for seed, at in [(sampler.seed, epoch), (sampler.seed, epoch + 1), (sampler.seed + 1, epoch + 1)]:
        sampler.seed = seed
        sampler.set_epoch(at)
        expected[seed, at] = torch_pass()
    sampler.seed -= 1
    sampler.set_epoch(epoch)
    own, started = DistributedSampler.__iter__, []
    monkeypatch.setattr(DistributedSampler, "__iter__", lambda self: started.append(self.epoch) or own(self))
    loader = TorchDataLoader(native)
    loader.split = "train"

    def a_pass():
        return [x.reshape(-1).long().tolist() for x, _ in loader]

    list(loader.first_batches())
    assert a_pass() == expected[sampler.seed, epoch] and started == []
    assert a_pass() == expected[sampler.seed, epoch] and started == [epoch]
    list(loader.first_batches())
    sampler.set_epoch(epoch + 1)
    assert a_pass() == expected[sampler.seed, epoch + 1] and started == [epoch, epoch + 1]
    list(loader.first_batches())
    sampler.seed += 1
    assert a_pass() == expected[sampler.seed, epoch + 1] and started == [epoch, epoch + 1, epoch + 1]


@pytest.mark.parametrize("workers, items, first_timed", [
    (0, 40, 1),   # no worker loads ahead: the next batch
    (2, 40, 5),   # two workers hold two batches each loaded ahead of the checks' draw: dropped, untimed
    (2, 8, 0),    # the pass ends among those loaded ahead: the next pass's first batch, which loads as it is timed
])
def test_a_timing_draws_no_batch_loaded_before_it_began(workers, items, first_timed):
    """A timing's batches stand for an epoch's, their loading included: batches the workers loaded while the run
    did other work would price an epoch's loading at nothing."""
    native = DataLoader(TensorDataset(torch.arange(float(items))[:, None], torch.zeros(items)), batch_size=2,
                        num_workers=workers, **({"prefetch_factor": 2} if workers else {}))
    loader = TorchDataLoader(native)
    try:
        assert loader.first_batch()[0].reshape(-1).tolist() == [0.0, 1.0]  # the checks' first read
        timed = next(iter(loader.engine_pass("timing")))[0].reshape(-1).tolist()
        assert timed == [2.0 * first_timed, 2.0 * first_timed + 1]
    finally:
        loader._end_first_batches()


def test_loader_refuses_what_is_not_a_torch_data_loader():
    with pytest.raises(ZUserError, match=r"^a list, not a torch.utils.data.DataLoader: give a loader over"):
        TorchDataLoader([(1, 2)], None)


def test_sample_forward_runs_the_model_and_leaves_it_as_it_was(loader):
    model = small_cnn()
    model.train()
    bn = model[1]
    stats = bn.running_mean.clone()
    out = loader.sample_forward(model, Device.CPU)
    assert out.shape == (4, 3)
    assert torch.equal(bn.running_mean, stats) and model.training and bn.training


@pytest.mark.parametrize("batch_size, expected", [(None, 4), (1, 1), (7, 7)])
def test_sample_random_forward(loader, batch_size, expected):
    out = loader.sample_random_forward(model=small_cnn(), batch_size=batch_size, device=Device.CPU)
    assert out.shape == (expected, 3)


def test_loader_without_forward_pass_still_samples_xy_batches():
    loader = TorchDataLoader(xy_loader(), None)
    assert loader.sample_forward(small_cnn(), "cpu").shape == (4, 3)
    assert loader.sample_random_forward(model=small_cnn(), batch_size=None, device="cpu").shape == (4, 3)


def test_random_inputs_follow_the_sample_shapes_and_types():
    torch.manual_seed(0)
    ids = torch.randint(3, 9, (6, 5))
    dl = DataLoader(TensorDataset(torch.randn(6, 2), ids, torch.zeros(6)), batch_size=3)
    fp = TorchForwardPass(model_input_pattern=(1, 0, "_"))
    TorchDataLoader(dl, fp)
    tokens, dense = fp.create_random_model_inputs(2)  # batch element 1 is input 0
    assert (tokens.shape, tokens.dtype, dense.shape, dense.dtype) == ((2, 5), ids.dtype, (2, 2), torch.float32)
    assert tokens.min() >= 3 and tokens.max() <= 8


def test_example_inputs_keep_each_position_to_what_the_data_hold_there():
    """Columns packed in one tensor each keep to their own values: ids to their own embedding table's rows, a
    constant column to its constant, floats to their column's range, a flag that is never set unset."""
    g = torch.Generator().manual_seed(0)
    ids = torch.stack([torch.randint(0, 12, (40,), generator=g), torch.randint(0, 5, (40,), generator=g),
                       torch.full((40,), 7)], 1)
    floats = torch.rand(40, 2, generator=g) * torch.tensor([1.0, 100.0]) + torch.tensor([0.0, 1000.0])
    flags = torch.rand(40, 2, generator=g) > torch.tensor([2.0, 0.5])
    fp = TorchForwardPass(model_input_pattern=(0, 1, 2, "_"))
    TorchDataLoader(DataLoader(TensorDataset(ids, floats, flags, torch.zeros(40)), batch_size=8), fp)
    drawn_ids, drawn_floats, drawn_flags = fp.create_random_model_inputs(500)
    assert (drawn_ids.dtype, drawn_floats.dtype, drawn_flags.dtype) == (ids.dtype, floats.dtype, flags.dtype)
    assert torch.equal(drawn_ids.amin(0), ids.amin(0)) and torch.equal(drawn_ids.amax(0), ids.amax(0))
    assert (drawn_floats >= floats.amin(0)).all() and (drawn_floats <= floats.amax(0)).all()
    assert torch.allclose(drawn_floats.mean(0), floats.mean(0), rtol=0.05)
    assert not drawn_flags[:, 0].any() and drawn_flags[:, 1].any() and not drawn_flags[:, 1].all()
    # Drawn alike at every call: what a run exports does not depend on how often it drew before.
    assert torch.equal(fp.create_random_model_inputs(500)[0], drawn_ids)


def test_example_inputs_read_the_leading_batches_one_at_a_time(monkeypatch):
    """Each leading batch is taken into the positions and let go before the next is read: 512 samples of large
    images are never held at once."""
    monkeypatch.setattr("zorvat_torch.data.loader._KEPT_BYTES", 0)  # the shared first batches keep the first only
    seen, alive = [], []

    class Watching(TorchForwardPass):
        def get_model_inputs(self, batch):
            gc.collect()
            alive.append(sum(ref() is not None for ref in seen))
            seen.append(weakref.ref(batch[0]))
            return super().get_model_inputs(batch)

    fp = Watching()
    TorchDataLoader(DataLoader(TensorDataset(torch.randn(64, 3), torch.zeros(64)), batch_size=8), fp)
    drawn, = fp.create_random_model_inputs(4)
    assert drawn.shape == (4, 3) and len(seen) == 8
    assert max(alive) <= 2  # the first batch, kept for the example inputs, and the one before


class RisingOffsets(torch.nn.Module):
    """Takes offsets that must rise along each row, as a bag of embeddings does: what each position holds
    does not tell it."""

    def forward(self, x, offsets):
        if not bool((offsets[:, 1:] > offsets[:, :-1]).all()):
            raise ValueError("offsets must rise")
        return x.sum(1)


class Broken(torch.nn.Module):
    def forward(self, x, offsets):
        raise RuntimeError("broken on any input")


def test_a_model_that_fails_on_random_inputs_and_runs_on_its_data_is_given_its_data(caplog):
    offsets = torch.cumsum(torch.randint(1, 5, (20, 3), generator=torch.Generator().manual_seed(0)), 1)
    data = DataLoader(TensorDataset(torch.randn(20, 4), offsets, torch.zeros(20)), batch_size=4)
    fp = TorchForwardPass(model_input_pattern=(0, 1, "_"))
    own = set(vars(fp))
    loader = TorchDataLoader(data, fp)
    with caplog.at_level(logging.INFO):
        assert loader.sample_random_forward(RisingOffsets(), batch_size=6).shape == (6,)
    assert "fails on random inputs made from its training data's values (ValueError: offsets must rise)" in caplog.text
    _, given = fp.create_random_model_inputs(6)
    assert all(any(torch.equal(row, sample) for sample in offsets) for row in given)
    # What it learned is the loader's, which each run makes anew: the user's pass keeps nothing of it for the next.
    assert set(vars(fp)) == own | {"data_loader"}
    TorchDataLoader(data, fp)
    made_up, _ = fp.create_random_model_inputs(6)
    assert not any(torch.equal(row, sample) for row in made_up for sample in data.dataset.tensors[0])
    # A model that fails on its data as well is refused in one line naming the inputs and the call that refused them.
    with pytest.raises(ZUserError, match=r"^the model runs on no example inputs .*: \S+\.Broken\.forward, in the "
                                         r"model's forward given inputs 0 \(x\) and 1 \(offsets\), refused them: "
                                         r"RuntimeError: broken on any input$"):
        TorchDataLoader(data, TorchForwardPass(model_input_pattern=(0, 1, "_"))).sample_random_forward(Broken())


@pytest.mark.parametrize("drop_last, described", [(True, "(3 samples, batch_size 8, drop_last=True)"),
                                                    (False, "(0 samples, batch_size 8)")])
def test_a_split_without_a_batch_is_the_users_error(drop_last, described):
    samples = 3 if drop_last else 0
    empty = DataLoader(TensorDataset(torch.zeros(samples, 2), torch.zeros(samples)), batch_size=8, drop_last=drop_last)
    with pytest.raises(ZUserValueError) as raised:
        TorchDataLoader(empty).first_batch()
    assert str(raised.value) == f"it yields no batch {described}; every split must give at least one"


def test_forward_pass_orders_inputs_by_pattern():
    fp = TorchForwardPass(model_input_pattern=("_", 1, 0))
    assert fp.get_model_inputs(("y", "b", "a")) == ("a", "b")


@pytest.mark.parametrize("batch, described", [
    ((1,), "a tuple of 1 element"), ([1, 2, 3], "a list of 3 elements"),
    ({"image": 1, "label": 2}, "a dict with the keys 'image', 'label'"), ({}, "an empty dict"),
    (torch.zeros(2, 3), "one tensor of shape (2, 3)")])
def test_batch_not_matching_the_pattern(batch, described):
    with pytest.raises(UnrecognizedInputError) as raised:
        TorchForwardPass().get_model_inputs(batch)
    assert f"model input pattern (0, '_') (one entry per batch element): got {described};" in str(raised.value)


class OneInput(torch.nn.Module):
    def forward(self, images):
        return images.flatten(1)


class OptionalRows(torch.nn.Module):
    def forward(self, images, rows=None):
        return images.flatten(1) if rows is None else torch.cat([images.flatten(1), rows], 1)


@pytest.mark.parametrize("model, inputs, takes", [
    (None, 2, None),
    (OneInput(), 1, "whose first element is the model's input (its forward takes 1), give"),
    # An optional input is an input the batch may carry: advised first, with the pattern that leaves it out.
    (OptionalRows(), 2, "whose first 2 elements are the model's inputs (its forward takes 1, and 1 more optional "
                        "(rows)), give"),
])
def test_a_longer_batch_is_refused_with_the_forward_pass_that_reads_it(model, inputs, takes):
    """Without the model, the batch's elements but the last are its inputs; with it, as many of those as its
    forward takes, its optional inputs included, come first and the rest is ignored."""
    batch = (torch.zeros(2, 1, 4, 4), torch.zeros(2, 3), torch.zeros(2))
    with pytest.raises(UnrecognizedInputError) as raised:
        if model is None:
            TorchForwardPass().get_model_inputs(batch)
        else:
            TorchForwardPass()(model, batch)
    said = re.search(r"forward_pass=TorchForwardPass\(model_input_pattern=(\(.*?\))\)\)", str(raised.value))
    assert said, str(raised.value)
    fp = TorchForwardPass(model_input_pattern=ast.literal_eval(said.group(1)))
    assert fp.get_model_inputs(batch) == batch[:inputs]
    if model is not None:
        assert takes in str(raised.value)
        assert fp(model, batch).shape == (2, 16 + 3 * (inputs - 1))
        assert str(raised.value).endswith("loss_function_cls (or (0, '_', '_') to leave its optional input out)"
                                          if inputs == 2 else "loss_function_cls")


def test_the_loader_answers_for_the_native_loader():
    """An evaluation function gets the engine's loader and reads it as the loader it gave."""
    native = DataLoader(TensorDataset(torch.zeros(5, 2), torch.zeros(5)), batch_size=2)
    loader = TorchDataLoader(native)
    assert len(loader.dataset) == 5 and loader.sampler is native.sampler and loader.drop_last is False
    with pytest.raises(AttributeError):
        loader.no_such_attribute
    # A copy is built without its native loader first: no attribute may be sought there meanwhile.
    assert len(copy.deepcopy(loader).dataset) == 5


_PICKLED = """
import pickle, sys
import {first}
from zorvat_torch.data.forward import TorchForwardPass
from zorvat_torch.data.loader import TorchDataLoader
import torch
from torch.utils.data import DataLoader, TensorDataset
loader = TorchDataLoader(DataLoader(TensorDataset(torch.zeros(4, 2), torch.zeros(4)), batch_size=2), TorchForwardPass())
sys.stdout.write(pickle.dumps(loader).hex())
"""
_UNPICKLED = """
import pickle, sys
loader = pickle.loads(bytes.fromhex(sys.stdin.read()))
print(type(loader).__module__, type(loader.forward_pass).__module__, len(loader))
"""


@pytest.mark.parametrize("first", ["zorvat_torch.data.loader", "zorvat_torch.data"])
def test_a_pickled_loader_and_forward_pass_name_their_public_home_whatever_was_imported_first(first):
    """A pickle made where the loader's own module was imported by name names zorvat_torch.data, as one made after
    the package's face was does, and another process that has imported nothing reads it back."""
    made = subprocess.run([sys.executable, "-c", _PICKLED.format(first=first)], capture_output=True, text=True)
    assert made.returncode == 0, made.stderr[-3000:]
    pickled = bytes.fromhex(made.stdout)
    assert b"zorvat_torch.data" in pickled
    assert b"zorvat_torch.data.loader" not in pickled and b"zorvat_torch.data.forward" not in pickled
    read = subprocess.run([sys.executable, "-c", _UNPICKLED], input=made.stdout, capture_output=True, text=True)
    assert read.returncode == 0, read.stderr[-3000:]
    assert read.stdout.split() == ["zorvat_torch.data", "zorvat_torch.data", "2"]


@pytest.mark.parametrize("pattern", [(1, "_"), (0, 0), ("x",), (0, True), (0, "x"), (None, 0)])
def test_bad_patterns(pattern):
    with pytest.raises(ValueError, match="model_input_pattern"):
        TorchForwardPass(model_input_pattern=pattern)


def test_uncommon_inputs_need_a_subclass():
    with pytest.raises(NotImplementedError):
        TorchForwardPass(expecting_common_inputs=False).get_model_inputs((1, 2))

    class DictPass(TorchForwardPass):
        def get_model_inputs(self, batch):
            return (batch["image"],)

    dl = DataLoader([{"image": torch.randn(1, 8, 8)} for _ in range(3)], batch_size=2)
    loader = TorchDataLoader(dl, DictPass(expecting_common_inputs=False))
    assert loader.sample_forward(small_cnn(), "cpu").shape == (2, 3)


def test_unattached_forward_pass_cannot_make_random_inputs():
    with pytest.raises(RuntimeError, match="no data loader"):
        TorchForwardPass().create_random_model_inputs(1)


def test_checkpoint_hash_names_the_configuration_not_the_order():
    a = TorchDataLoader(xy_loader(), None).checkpoint_hash()
    assert a == TorchDataLoader(xy_loader(seed=1), None).checkpoint_hash()
    assert a != TorchDataLoader(xy_loader(batch_size=5), None).checkpoint_hash()
    assert a != TorchDataLoader(xy_loader(shuffle=True), None).checkpoint_hash()


def test_native_state_round_trip(loader):
    assert loader.load_native_info(loader.dump_native_info()) is loader


@pytest.mark.parametrize("device", [Device.CPU, "cpu", "CPU", None])
def test_cpu_devices(device):
    assert torch_device(device) == torch.device("cpu")


@pytest.mark.parametrize("device", [Device.GPU, "gpu", "cuda"])
def test_gpu_is_refused(device, loader):
    with pytest.raises(NotSupportedError, match="gpu"):
        torch_device(device)
    with pytest.raises(NotSupportedError):
        loader.sample_forward(small_cnn(), device)


class FailsAt(torch.utils.data.Dataset):
    """Six samples drawn through a random transform; the one at ``failing`` cannot be read."""

    def __init__(self, failing=None):
        self.failing = failing

    def __len__(self):
        return 6

    def __getitem__(self, index):
        if index == self.failing:
            raise KeyError("gone")
        return torch.rand(2) + index


@pytest.mark.parametrize("read, line", [
    (TorchDataLoader.first_batch, "data_splits['train']: its dataset (FailsAt) failed to give sample 3 (KeyError: "
                                  "'gone'): the loader's sampler draws any index below its __len__ (6); mend the "
                                  "dataset so that each gives a sample, or its __len__"),
    (lambda loader: loader.key_read().whole_digest(), "data_splits['train']: the rerun key's read failed at "
                                                       "sample 3 (KeyError: 'gone'): with ZORVAT_CACHE=1"),
    (TorchDataLoader.checkpoint_samples, "data_splits['train']: its dataset (FailsAt) failed to give sample 3 "
                                         "(KeyError: 'gone')"),
])
def test_every_read_of_samples_by_index_names_the_split_the_sample_and_the_cause_of_a_failure(read, line):
    loader = TorchDataLoader(DataLoader(FailsAt(failing=3), batch_size=6), None)
    loader.split = "train"
    with pytest.raises(ZUserError) as raised:
        read(loader)
    assert str(raised.value).startswith(line)
    assert isinstance(raised.value.__cause__, KeyError)


def test_a_checkpoints_samples_are_read_under_fixed_seeds_leaving_the_users_streams_as_they_were():
    loader = TorchDataLoader(DataLoader(FailsAt(), batch_size=4), None)
    torch.manual_seed(5)
    before = torch.get_rng_state()
    first, again = loader.checkpoint_samples(), loader.checkpoint_samples()
    assert len(first) == 4 and all(torch.equal(a, b) for a, b in zip(first, again))
    assert torch.equal(torch.get_rng_state(), before)

"""What a run reads of the dataset behind its training loader: the items its loaders draw, and of its own (the
search for samples that are not finite, the rerun key's digest) only the items the loader can draw, each once,
with the cache off and on, however large the dataset behind a sampler that draws from a subset of it; behind a
sampler that draws fewer an epoch than it can reach, one epoch's draws with the cache off, and every item it can
reach, once and said, with the cache on."""
import collections
import logging

import pytest
import torch
from torch import nn
from torch.utils.data import (DataLoader, Dataset, RandomSampler, SubsetRandomSampler, TensorDataset,
                              WeightedRandomSampler)
from torch.utils.data import _utils

from zorvat import Zorvat
from zorvat.errors import ZUserError
from zorvat_torch.data import TorchDataLoader
from zorvat_torch.framework import TorchFramework
from zorvat_torch.refusals import _refuse_non_finite

from helpers.plan_doubles import cache_on  # noqa: F401
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401

pytestmark = [pytest.mark.usefixtures("one_torch_thread"),
              pytest.mark.filterwarnings("ignore::DeprecationWarning"),
              pytest.mark.filterwarnings("ignore::UserWarning")]

PATTERNS = torch.randn(64, 16, generator=torch.Generator().manual_seed(0))


class Counted(Dataset):
    """A map-style dataset of `size` items made on the fly, as an image folder read by index is; every read is
    counted by index, and by whether a loader made it."""

    def __init__(self, size, value=None):
        self.size, self.value = size, value
        self.engine, self.loaders = collections.Counter(), 0
        self.in_loader = False

    def __len__(self):
        return self.size

    def __getitem__(self, i):
        if self.in_loader:
            self.loaders += 1
        else:
            self.engine[i] += 1
        return (PATTERNS[i % 64] if self.value is None else torch.full((16,), self.value)), i % 64 % 10


@pytest.fixture
def counted_loaders(monkeypatch):
    """Reads a loader makes are told from the engine's own."""
    fetch = _utils.fetch._MapDatasetFetcher.fetch

    def fetched(self, index):
        self.dataset.in_loader = True
        try:
            return fetch(self, index)
        finally:
            self.dataset.in_loader = False

    monkeypatch.setattr(_utils.fetch._MapDatasetFetcher, "fetch", fetched)


def reference():
    torch.manual_seed(0)
    native = nn.Sequential(nn.Linear(16, 32), nn.ReLU(), nn.Linear(32, 32), nn.ReLU(), nn.Linear(32, 10))
    optimizer = torch.optim.Adam(native.parameters(), lr=1e-2)
    for _ in range(150):
        optimizer.zero_grad()
        nn.functional.cross_entropy(native(PATTERNS), torch.arange(64) % 10).backward()
        optimizer.step()
    return native.eval()


def run(mode, dataset, sampler, root):
    config = {"optimization": mode, "delta": 0.1, "export": {"format": "native", "kwargs": {"root_path": str(root)}},
              "full_trainer": {"epochs": 1, "eval_skip": 0, "early_stopping_patience": 1, "eval_split": "val"},
              "finetune_policy": {"loop_params": {"epochs": 1}}, "bspu": {"steps": 2}}
    data = {"train": DataLoader(dataset, batch_size=250, sampler=sampler, shuffle=sampler is None),
            "val": DataLoader(TensorDataset(PATTERNS, torch.arange(64) % 10), batch_size=64)}
    return Zorvat(TorchFramework(), data, reference(), config).run()


# (items, the indices its sampler draws from: every 200th, or none for the whole dataset drawn in turn)
DRAWS = {"400,000 items, 2,000 drawn": (400_000, range(0, 400_000, 200)),
         "2,000 items drawn whole": (2_000, None)}


def reads(mode, what, root):
    size, subset = DRAWS[what]
    dataset = Counted(size)
    g = torch.Generator().manual_seed(0)
    assert run(mode, dataset, None if subset is None else SubsetRandomSampler(list(subset), generator=g),
               root) is not None
    drawable = set(range(size) if subset is None else subset)
    return dataset, drawable


@pytest.mark.timeout(600)
@pytest.mark.parametrize("what", DRAWS)
def test_a_run_with_the_cache_off_reads_only_what_its_loader_can_draw_each_once(what, counted_loaders, tmp_path):
    dataset, drawable = reads("latency", what, tmp_path)
    assert set(dataset.engine) <= drawable and max(dataset.engine.values()) == 1
    assert len(dataset.engine) == len(drawable)  # every drawable sample searched for values that are not finite
    assert dataset.loaders >= len(drawable)


@pytest.mark.timeout(600)
@pytest.mark.parametrize("what", DRAWS)
def test_a_run_with_the_cache_on_reads_only_what_its_loader_can_draw_each_once(what, counted_loaders, cache_on,  # noqa: F811
                                                                                tmp_path):
    dataset, drawable = reads("compression", what, tmp_path)
    assert set(dataset.engine) <= drawable and max(dataset.engine.values()) == 1
    assert dataset.loaders >= len(drawable)


# Samplers that draw 2,000 an epoch out of more they can reach, over 100,000 items: (the sampler, what it can reach)
REACHING = {"random sampler with num_samples": (lambda data, g: RandomSampler(data, replacement=True, num_samples=2_000,
                                                                             generator=g), range(100_000)),
            "weighted sampler with num_samples": (lambda data, g: WeightedRandomSampler(
                (torch.arange(100_000) % 2 == 0).double(), 2_000, generator=g), range(0, 100_000, 2))}


def reaching_reads(mode, what, root):
    sampler, reach = REACHING[what]
    dataset = Counted(100_000)
    assert run(mode, dataset, sampler(dataset, torch.Generator().manual_seed(0)), root) is not None
    return dataset, set(reach)


def whole_read_lines(caplog):
    return [r.getMessage() for r in caplog.records if "the rerun key reads all" in r.getMessage()]


@pytest.mark.timeout(600)
@pytest.mark.parametrize("what", REACHING)
def test_a_run_with_the_cache_off_reads_one_epoch_of_a_sampler_that_reaches_more(what, counted_loaders, tmp_path,
                                                                                 caplog):
    with caplog.at_level(logging.INFO):
        dataset, reach = reaching_reads("latency", what, tmp_path)
    assert set(dataset.engine) <= reach and max(dataset.engine.values()) == 1
    assert 1_000 < len(dataset.engine) <= 2_000  # one epoch's draws, searched for values that are not finite
    assert dataset.loaders >= 2_000
    assert whole_read_lines(caplog) == []


@pytest.mark.timeout(600)
@pytest.mark.parametrize("what", REACHING)
def test_a_run_with_the_cache_on_reads_all_a_sampler_can_reach_once_and_says_so(what, counted_loaders, cache_on,  # noqa: F811
                                                                               tmp_path, caplog):
    with caplog.at_level(logging.INFO):
        dataset, reach = reaching_reads("compression", what, tmp_path)
    assert set(dataset.engine) == reach and max(dataset.engine.values()) == 1
    assert whole_read_lines(caplog) == [
        "The sampler of data_splits['train'] draws 2,000 samples an epoch out of the {:,} it can reach: the rerun key "
        "reads all {:,} once now, as the result cache keeps each training under every sample it may draw; give a "
        "SubsetRandomSampler over the indices you mean to draw, or leave ZORVAT_CACHE off, to spare that "
        "read".format(len(reach), len(reach))]


def test_samples_not_finite_are_sought_in_one_epoch_of_such_a_sampler_with_the_cache_off_and_all_with_it_on(
        monkeypatch):
    # Every sample holds a NaN: what the search names is what it read.
    dataset = Counted(10_000, value=float("nan"))
    sampler = RandomSampler(dataset, replacement=True, num_samples=20, generator=torch.Generator().manual_seed(0))
    train = TorchDataLoader(DataLoader(dataset, batch_size=4, sampler=sampler))
    state = sampler.generator.get_state()
    with pytest.raises(ZUserError) as refused:
        _refuse_non_finite({"train": train})
    assert torch.equal(sampler.generator.get_state(), state)  # the run draws what it would have drawn
    drawn = sorted(dataset.engine)
    assert len(drawn) <= 20 and max(dataset.engine.values()) == 1
    assert "({} of the {} samples one epoch of its sampler draws do: ".format(len(drawn), len(drawn)) in str(
        refused.value)
    monkeypatch.setenv("ZORVAT_CACHE", "1")
    assert train.non_finite_samples() == list(range(10_000))

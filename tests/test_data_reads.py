"""What a run reads of the dataset behind its training loader: the items its loaders draw, and of its own (the
search for samples that are not finite, the rerun key's digest) only the items the loader can draw, each once,
with the cache off and on, however large the dataset behind a sampler that draws from a subset of it."""
import collections

import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, Dataset, SubsetRandomSampler, TensorDataset
from torch.utils.data import _utils

from zorvat import Zorvat
from zorvat_torch.framework import TorchFramework

from helpers.plan_doubles import cache_on  # noqa: F401
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401

pytestmark = [pytest.mark.usefixtures("one_torch_thread"),
              pytest.mark.filterwarnings("ignore::DeprecationWarning"),
              pytest.mark.filterwarnings("ignore::UserWarning")]

PATTERNS = torch.randn(64, 16, generator=torch.Generator().manual_seed(0))


class Counted(Dataset):
    """A map-style dataset of `size` items made on the fly, as an image folder read by index is; every read is
    counted by index, and by whether a loader made it."""

    def __init__(self, size):
        self.size = size
        self.engine, self.loaders = collections.Counter(), 0
        self.in_loader = False

    def __len__(self):
        return self.size

    def __getitem__(self, i):
        if self.in_loader:
            self.loaders += 1
        else:
            self.engine[i] += 1
        return PATTERNS[i % 64], i % 64 % 10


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

"""The shards of a training split, built without a process group (ranks given)."""
import pytest
import torch
from torch.utils.data import DataLoader, IterableDataset, RandomSampler, TensorDataset, WeightedRandomSampler

from zorvat_torch.data import TorchDataLoader, TorchForwardPass
from zorvat_torch.sharding import shard_loader, sharded_split, why_not_shardable

DATA = TensorDataset(torch.arange(7))


class Stream(IterableDataset):
    def __iter__(self):
        return iter(range(3))


@pytest.mark.parametrize("loader, reason", [
    (DataLoader(DATA, batch_size=2), None),
    (DataLoader(DATA, batch_size=2, shuffle=True), None),
    (DataLoader(Stream(), batch_size=2), "stream"),
    (DataLoader(DATA, batch_sampler=[[0, 1], [2]]), "batch sampler"),
    (DataLoader(DATA, batch_size=2, sampler=RandomSampler(DATA, replacement=True)), "replacement"),
    (DataLoader(DATA, batch_size=2, sampler=WeightedRandomSampler([1.0] * 7, 7)), "WeightedRandomSampler"),
])
def test_only_loaders_of_the_default_samplers_are_sharded(loader, reason):
    found = why_not_shardable(loader)
    assert found is None if reason is None else reason in found


@pytest.mark.parametrize("shuffle", [False, True])
@pytest.mark.parametrize("drop_last, batches", [(False, 2), (True, 1)])
def test_shards_are_disjoint_cover_the_split_and_have_as_many_batches(shuffle, drop_last, batches):
    native = DataLoader(DATA, batch_size=3, shuffle=shuffle, drop_last=drop_last)
    shards = [shard_loader(native, rank, 2, seed=5) for rank in (0, 1)]
    assert [len(shard) for shard in shards] == [batches, batches]
    seen = [[int(i) for (batch,) in shard for i in batch] for shard in shards]
    if not drop_last:
        # Seven samples, two processes: one sample is given twice so that both shards hold four.
        assert sorted(set(seen[0]) | set(seen[1])) == list(range(7)) and len(seen[0]) == len(seen[1]) == 4
        assert len(set(seen[0]) & set(seen[1])) == 1
    else:
        assert set(seen[0]).isdisjoint(seen[1])


def test_a_shard_keeps_the_users_forward_pass_without_taking_it_over():
    fp = TorchForwardPass()
    user = TorchDataLoader(DataLoader(DATA, batch_size=2), forward_pass=fp)
    shard = sharded_split(user, 1, 2, seed=0)
    assert shard.forward_pass is fp and fp.data_loader is user
    assert shard.dataset_size == 7 and len(shard) == 2


class SplitsOnly:
    """What the manager reads of a loop to shard its main split."""

    def __init__(self, native):
        self.data_splits, self._main_split = {"train": TorchDataLoader(native)}, "train"


# A split that stays whole is said once in a run, however many trainings it serves, with advice the loader's
# form can take: a stream takes no sampler (torch refuses one), it shards itself.
@pytest.mark.parametrize("native, advice", [
    (DataLoader(Stream(), batch_size=2), "in its own __iter__"),
    (DataLoader(DATA, batch_size=2, sampler=WeightedRandomSampler([1.0] * 7, 7)), "DistributedSampler"),
])
def test_a_split_left_whole_is_said_once_in_a_run_with_advice_its_form_takes(native, advice, caplog):
    import logging

    from zorvat.run_context import RunContext
    from zorvat_torch.distributed import TorchDistributedManager

    leave_whole = TorchDistributedManager._shard_main_split  # the manager is a singleton: called without one
    said = []
    for _ in range(2):
        run = RunContext()
        run.begin()
        try:
            with caplog.at_level(logging.WARNING):
                for _ in range(3):  # the trainings of one run
                    assert leave_whole(None, SplitsOnly(native)) is None
        finally:
            run.end()
        said.append([r.getMessage() for r in caplog.records if "not sharded" in r.getMessage()])
        caplog.clear()
    assert [len(lines) for lines in said] == [1, 1]
    assert advice in said[0][0]
    if advice != "DistributedSampler":
        assert "DistributedSampler" not in said[0][0]

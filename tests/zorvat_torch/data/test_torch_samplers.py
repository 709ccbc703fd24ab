"""What zorvat_torch.data.samplers restates of torch's DistributedSampler (its padding, cutting and slicing of a
share: the engine's first draws, the pass read from a held permutation), held against torch's own pass over a
table of cases: a change of torch's sampler, or an edit of the restatement, shows here."""
import itertools

import pytest
import torch
from torch.utils.data import DataLoader, DistributedSampler, TensorDataset

from zorvat_torch.data.samplers import HeldOrder, engine_stream, first_draws

SIZES = (1, 5, 12, 13)
REPLICAS = (1, 3, 4)
# (batch size, drop_last) of the loader's BatchSampler; None for a loader that fetches one index at a time.
BATCHINGS = (None, (1, False), (2, False), (3, True), (5, False))
EPOCHS = (0, 2)
SEEDS = (0, 7)


def _loader(size, replicas, rank, drop_last, shuffle, batching, epoch, seed):
    dataset = TensorDataset(torch.arange(size))
    sampler = DistributedSampler(dataset, num_replicas=replicas, rank=rank, shuffle=shuffle, seed=seed,
                                 drop_last=drop_last)
    sampler.set_epoch(epoch)
    if batching is None:
        return DataLoader(dataset, sampler=sampler, batch_size=None)
    return DataLoader(dataset, sampler=sampler, batch_size=batching[0], drop_last=batching[1])


def _torch_pass(loader):
    drawn = loader.batch_sampler if loader.batch_sampler is not None else loader.sampler
    return [list(batch) if isinstance(batch, list) else int(batch) for batch in drawn]


def _flat(batches):
    return [i for batch in batches for i in (batch if isinstance(batch, list) else [batch])]


def _shape(batches):
    return [len(batch) if isinstance(batch, list) else None for batch in batches]


@pytest.mark.parametrize("size, replicas, drop_last, shuffle",
                         list(itertools.product(SIZES, REPLICAS, (False, True), (False, True))))
def test_the_restated_distributed_sampler_draws_as_torchs_own_pass(size, replicas, drop_last, shuffle):
    for rank, batching, epoch, seed in itertools.product(range(replicas), BATCHINGS, EPOCHS, SEEDS):
        case = dict(size=size, replicas=replicas, rank=rank, drop_last=drop_last, shuffle=shuffle,
                    batching=batching, epoch=epoch, seed=seed)
        loader = _loader(**case)
        own = _torch_pass(loader)
        held = HeldOrder()
        first = [list(batch) if isinstance(batch, list) else batch for batch in first_draws(loader, held)]
        # The engine's first batches: as many, of the same sizes, from the shard the sampler draws (in order
        # where the sampler does not shuffle).
        assert _shape(first) == _shape(own), case
        if shuffle:
            assert set(_flat(first)) <= set(loader.sampler), case
        else:
            assert first == own, case
        # The pass read from the permutation the first draws held: torch's own.
        read = held.pass_of(loader)
        if shuffle and own:
            assert read is not None and [list(b) if isinstance(b, list) else b for b in read] == own, case
        else:
            assert read is None, case


class Uncopied(torch.utils.data.BatchSampler):
    """A batch sampler of the user's that refuses to be copied."""

    def __copy__(self):
        raise TypeError("not copied")


# The engine's own pass draws from copies, so that a sampler that counts its passes is left as the user's script
# left it; a batch sampler that cannot be copied is drawn as it is, the sampler it wraps included (a copy set on
# the user's own object would stay there).
@pytest.mark.parametrize("batch_sampler_cls, copied", [(torch.utils.data.BatchSampler, True), (Uncopied, False)])
def test_the_engines_own_pass_draws_from_copies_or_leaves_the_users_objects_as_they_are(batch_sampler_cls, copied):
    dataset = TensorDataset(torch.arange(10))
    sampler = torch.utils.data.SequentialSampler(dataset)
    batches = batch_sampler_cls(sampler, batch_size=3, drop_last=False)
    stream = engine_stream(DataLoader(dataset, batch_sampler=batches))
    assert (stream is not batches) is copied and (stream.sampler is not sampler) is copied
    assert batches.sampler is sampler and list(stream) == list(batches)

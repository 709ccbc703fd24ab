"""The training split of a distributed run, shard by shard, and the extension that keeps the
processes' epochs in step (their shuffles and their batch-norm statistics)."""
import torch
from torch.utils.data import DataLoader, DistributedSampler, IterableDataset, RandomSampler, SequentialSampler

from zorvat.core.loop.extension import EvalModelTrainer, EventSubscriber
from zorvat_torch.collectives import average_over_processes
from zorvat_torch.data.loader import TorchDataLoader

__all__ = ["ShardedEpochs", "shard_loader", "sharded_split", "why_not_shardable", "draw_seed", "average_buffers"]


def average_buffers(native_model):
    """Averages the floating buffers (batch-norm statistics): each process gathered its own over its shard.
    Counters (integers) are equal on every process, since every process runs as many batches."""
    buffers = [buffer for buffer in native_model.buffers() if buffer.is_floating_point()]
    average_over_processes(buffers, "while averaging the batch-norm statistics")


def why_not_shardable(native_dl):
    """None when the loader can be sharded here, else the reason in words."""
    if isinstance(native_dl.dataset, IterableDataset):
        return "its dataset is a stream (IterableDataset)"
    if native_dl.batch_size is None:
        return "it was built with its own batch sampler"
    sampler = native_dl.sampler
    if type(sampler) is RandomSampler:
        if sampler.replacement or sampler.num_samples != len(native_dl.dataset):
            return "its RandomSampler draws with replacement or a sample count of its own"
        return None
    if type(sampler) is SequentialSampler:
        return None
    return "its sampler is a {}".format(type(sampler).__name__)


def draw_seed(native_dl):
    """A shuffle seed, drawn where the loader's own shuffling would draw it; only the master's counts."""
    generator = getattr(native_dl.sampler, "generator", None) or native_dl.generator
    return int(torch.empty((), dtype=torch.int64).random_(generator=generator).item())


def shard_loader(native_dl, rank, world, seed):
    """The loader `native_dl` over this process's shard: same dataset, batches and collation, with a
    ``DistributedSampler`` that pads the shards to equal length (every process then runs as many batches,
    and no collective waits for a process that has run out)."""
    shuffle = type(native_dl.sampler) is RandomSampler
    sampler = DistributedSampler(native_dl.dataset, num_replicas=world, rank=rank, shuffle=shuffle, seed=seed,
                                 drop_last=False)
    options = dict(batch_size=native_dl.batch_size, drop_last=native_dl.drop_last, sampler=sampler,
                   collate_fn=native_dl.collate_fn, num_workers=native_dl.num_workers,
                   pin_memory=native_dl.pin_memory, timeout=native_dl.timeout,
                   worker_init_fn=native_dl.worker_init_fn, generator=native_dl.generator,
                   persistent_workers=native_dl.persistent_workers)
    if native_dl.num_workers > 0:
        options.update(multiprocessing_context=native_dl.multiprocessing_context,
                       prefetch_factor=native_dl.prefetch_factor)
    return DataLoader(native_dl.dataset, **options)


def sharded_split(loader, rank, world, seed):
    """The engine's loader of this process's shard of `loader`, with the user's forward pass."""
    sharded = TorchDataLoader(shard_loader(loader.native_dl, rank, world, seed))
    # Set rather than passed: attaching would point the user's forward pass at this loader.
    sharded.forward_pass = loader.forward_pass
    sharded.split = loader.split
    sharded.seeded_by_run = True  # ShardedEpochs writes the run's seed into its sampler: no key holds it
    return sharded


class ShardedEpochs(EventSubscriber):
    """Keeps the processes of a distributed run in step, epoch by epoch.

    Before each epoch the main split's ``DistributedSampler`` is told the epoch (a new
    shuffle, the same on every process) and, when this run sharded the split, the shared
    seed; after each epoch the floating buffers of the trained model (and of its moving
    average) are averaged over the processes, before any evaluation or checkpoint sees them.
    """

    # Above every other extension: evaluations, best-model copies and checkpoints
    # must see the averaged statistics.
    PRIORITY = 1000
    # The seed travels with a checkpoint; a resumed loop draws another before it is
    # restored, and that must not make its signature differ.
    _unsigned_state = ("seed",)

    def __init__(self, seed=None):
        super().__init__(priority=self.PRIORITY, before_epoch=True, after_epoch=True)
        self.seed = seed

    def event_do(self, event):
        loop = self.main_loop
        if event == "before_epoch":
            sampler = getattr(getattr(loop.main_split, "native_dl", None), "sampler", None)
            if isinstance(sampler, DistributedSampler):
                if self.seed is not None:
                    sampler.seed = self.seed
                sampler.set_epoch(loop.current_epoch_nb)
        elif event == "after_epoch":
            average_buffers(loop.model.native_model)
            averaged = loop.get_extension(instance_type=EvalModelTrainer)
            if averaged is not None:
                average_buffers(averaged.model.native_model)

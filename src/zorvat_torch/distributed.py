"""Distributed runs of the PyTorch binding on ``torch.distributed`` with the gloo backend.

Horovod cannot be installed on these machines; this manager keeps the engine's
Horovod interface and runs on ``torch.distributed`` instead. Start every process
with ``torchrun`` (it sets ``RANK``, ``WORLD_SIZE``, ``LOCAL_RANK``,
``MASTER_ADDR`` and ``MASTER_PORT``) and set ``use_horovod`` in the run
configuration.

Each process trains on its own shard of the training split, gradients are
averaged before every step, batch-norm statistics at the end of every epoch,
and the master's weights are handed to every process whenever the model
changes, so that all processes hold the same model. A process that fails or
stops answering ends the others with an error after at most the process
group's timeout (``ZORVAT_DIST_TIMEOUT`` seconds, 1800 by default); one that is
killed ends those waiting for it at once (gloo's connection closes, or torchrun
stops the others), and one waiting for the others takes SIGTERM and Ctrl-C as a
run in one process does (see ``collectives``).
"""
import gc
import logging
import os

import torch
import torch.distributed as dist
from torch.utils.data import DataLoader, DistributedSampler, IterableDataset

from halvorin.profiler import ComputeExecutionTime, ComputeInferenceTime
from zorvat.errors import NotSupportedError, ZUserError
from zorvat.framework.distributed import HorovodManager, hvd_eval_wrap
from zorvat.run_context import say_once
from zorvat_torch.collectives import (average_over_processes, broadcast_object, leave_run, process_group_timeout,
                                     transfer_flat)
from zorvat_torch.data import TorchDataLoader, torch_device

__all__ = ["TorchDistributedManager", "get_manager", "process_group_timeout"]

logger = logging.getLogger("zorvat.torch.distributed")

_LAUNCH_VARIABLES = ("RANK", "WORLD_SIZE", "MASTER_ADDR", "MASTER_PORT")
def _broadcast_tensors(tensors):
    """Writes the master's values into `tensors` on every process, one transfer per dtype. The shapes are
    compared first: models of different architectures would otherwise exchange garbage or hang."""
    shapes = [(str(t.dtype), tuple(t.shape)) for t in tensors]
    if broadcast_object(shapes, "while receiving the master's model", "model shapes") != shapes:
        raise RuntimeError("Process {} holds a model of another architecture than the master's: it cannot take "
                           "the master's weights".format(dist.get_rank()))
    transfer_flat(tensors, lambda flat: dist.broadcast(flat, src=0), "while receiving the master's model")


def _model_tensors(native_model):
    return list(native_model.parameters()) + list(native_model.buffers())


def _average_gradients(optimizer, args, kwargs):
    grads = [param.grad for group in optimizer.param_groups for param in group["params"] if param.grad is not None]
    average_over_processes(grads, "while averaging the gradients")


class TorchDistributedManager(HorovodManager):
    """The engine's distributed manager over ``torch.distributed`` (gloo, CPU).

    The master is global rank 0 (local rank 0); results are broadcast from it,
    every process calling in the same order.
    A process group the user initialised before the run is used as it is, with
    its own timeout, and left to the user when the run is over; one the manager
    created is ended with the run (and created again by the next run).
    """

    BACKEND = "gloo"

    def __init__(self):
        super().__init__()
        self._group = None  # the process group this manager created, until it ends
        self._groups_created = 0
        self._run_number = 0  # of the runs begun in this process; names the run's meetings (see collectives)
        self._meetings = 0

    def _initialize(self):
        torch_device(self.device)  # gloo here runs on the CPU only
        if not dist.is_available():
            raise NotSupportedError("torch.distributed is not available in this PyTorch build")
        if not dist.is_initialized():
            missing = [name for name in _LAUNCH_VARIABLES if name not in os.environ]
            if missing:
                # The user asked for it in the configuration: their error, said in their terms.
                raise ZUserError(
                    "use_horovod is set, and a distributed run needs the launcher's environment ({} missing): "
                    "start every process with torchrun (see the README's distributed runs), or leave "
                    "use_horovod out for a run in one process".format(", ".join(missing)))
            self._timeout = process_group_timeout()
            self._create_process_group()
        self._run_number += 1
        self._meetings = 0
        rank = dist.get_rank()
        local_rank = int(os.environ.get("LOCAL_RANK", rank))
        self._ranks = (rank, local_rank)
        self._size = dist.get_world_size()
        _make_measurements_master_only()

    def _create_process_group(self):
        # torch._dynamo, once imported (the optimizers' step imports it lazily), holds
        # the default group when that group already exists: destroying it then leaves
        # gloo's threads running, and at interpreter exit they release tensors owned by
        # Python objects and abort the process after a run that worked. Imported
        # before the group exists, it holds nothing.
        import torch._dynamo  # noqa: F401
        store, rank, size = next(dist.rendezvous("env://", timeout=self._timeout))
        store.set_timeout(self._timeout)
        # The launcher's store outlives a group: it still holds the keys of any group
        # ended before in this process (the user's or an earlier run's), with
        # addresses nobody listens on any more. Each group the manager creates takes
        # keys of its own, the same on every process.
        store = dist.PrefixStore("zorvat-group-{}".format(self._groups_created), store)
        dist.init_process_group(backend=self.BACKEND, store=store, rank=rank, world_size=size, timeout=self._timeout)
        self._groups_created += 1
        self._group = dist.group.WORLD

    def _shutdown(self):
        """Ends the process group this manager created, joining its threads; one the user created is left
        to the user."""
        leave_run(self)
        group, self._group = self._group, None
        if group is not None and dist.is_initialized() and dist.group.WORLD is group:
            dist.destroy_process_group()
            # A reference cycle of the run (a frame, a finished collective's work) can
            # still hold gloo's device, whose loop thread then outlives the group and
            # aborts the process at interpreter exit; it goes with the cycle.
            del group
            gc.collect()

    def broadcast_from_master(self, obj, name):
        master = dist.get_rank() == 0
        return broadcast_object(obj, "while sending its {} to the other processes".format(name) if master
                                else "while waiting for the master's {}".format(name), name)

    def synchronize_model(self, model):
        """Gives every process the master's weights and buffers of `model`."""
        _broadcast_tensors(_model_tensors(model.native_model))

    def mutate_training_loop(self, loop, scheduler_factory=None):
        """Starts every process from the master's weights, shards the training split, averages gradients
        before each step and batch-norm statistics after each epoch.

        Every process then applies the same update, so the model replicas stay equal.
        A main split whose sampler is already a ``DistributedSampler`` is kept as the
        user built it; one that cannot be sharded here is read whole by every process,
        with a warning. The learning-rate schedule (``scheduler_factory``) is left as it is.
        """
        self.synchronize_model(loop.model)
        optimizer = loop.optimizer.native_optimizer
        # A step hook rather than a replaced `step`: a learning-rate scheduler made
        # later patches `optimizer.step` itself and needs it to be the bound method.
        if not getattr(optimizer, "_zorvat_gradient_averaging", False):
            optimizer.register_step_pre_hook(_average_gradients)
            optimizer._zorvat_gradient_averaging = True
        # Imported here: the loop's extensions load after the framework package.
        from zorvat_torch.sharding import ShardedEpochs
        seed = self._shard_main_split(loop)
        if loop.get_extension(instance_type=ShardedEpochs) is None:
            loop.add_extension(ShardedEpochs(seed))
        return loop

    def _shard_main_split(self, loop):
        """Makes this process's shard the loop's main split, in the loop's own copy of the data splits (the
        trainer's are read by evaluations and later loops); returns the shared shuffle seed, None when
        nothing was sharded here."""
        loader = loop.data_splits[loop._main_split]
        native_dl = getattr(loader, "native_dl", None)
        if not isinstance(loader, TorchDataLoader) or not isinstance(native_dl, DataLoader):
            say_once(("unsharded split", type(loader).__name__),
                     "The training split is not sharded between the processes: it is a {}, not a TorchDataLoader; "
                     "every process trains on all of it".format(type(loader).__name__), logger.name, "warning")
            return None
        if isinstance(native_dl.sampler, DistributedSampler):
            return None
        from zorvat_torch.sharding import draw_seed, sharded_split, why_not_shardable
        reason = why_not_shardable(native_dl)
        if reason is not None:
            # Said once a run: every training of the run prepares its loop here. torch takes no sampler for a
            # stream: it can only shard itself.
            advice = ("Shard the stream in its own __iter__ (torch.distributed.get_rank() and get_world_size() "
                      "name this process's part)" if isinstance(native_dl.dataset, IterableDataset)
                      else "Give it a torch.utils.data.DistributedSampler to shard it yourself")
            say_once(("unsharded split", reason),
                     "The training split is not sharded between the processes ({}): every process trains on all "
                     "of it. {}".format(reason, advice), logger.name, "warning")
            return None
        seed = self.broadcast_from_master(draw_seed(native_dl) if self.is_master_node else None, "shuffle seed")
        rank = self._ranks[0]
        # Under a name of its own: an evaluation of the training split must still see all of it.
        name = "{} (shard {} of {})".format(loop._main_split, rank + 1, self._size)
        loop.data_splits = dict(loop.data_splits)
        loop.change_main_split(sharded_split(loader, rank, self._size, seed), name)
        return seed


def _make_measurements_master_only():
    """The model's time measurements are decisions too (a latency search keeps a model only when it is
    faster): measured on every process they would differ, and so would the results. The master measures,
    the others take its figures, as for the evaluation metric."""
    for cls, names in ((ComputeExecutionTime, ("__call__", "side_by_side")), (ComputeInferenceTime, ("__call__",))):
        if not cls.__dict__.get("_zorvat_master_only", False):
            for name in names:
                setattr(cls, name, hvd_eval_wrap(getattr(cls, name)))
            cls._zorvat_master_only = True


_manager = None


def get_manager():
    """The process's one manager: the class may be instantiated only once."""
    global _manager
    if _manager is None:
        _manager = TorchDistributedManager()
    return _manager

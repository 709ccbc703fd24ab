"""Distributed runs of the PyTorch binding on ``torch.distributed`` with the gloo backend.

Horovod cannot be installed on these machines; this manager keeps the engine's
Horovod interface and runs on ``torch.distributed`` instead. Start every process
with ``torchrun`` (it sets ``RANK``, ``WORLD_SIZE``, ``LOCAL_RANK``,
``MASTER_ADDR`` and ``MASTER_PORT``) and set ``use_horovod`` in the run
configuration.
"""
import os

import torch
import torch.distributed as dist

from zorvat.errors import NotSupportedError
from zorvat.framework.distributed import HorovodManager
from zorvat_torch.data import torch_device

__all__ = ["TorchDistributedManager", "get_manager"]

_LAUNCH_VARIABLES = ("RANK", "WORLD_SIZE", "MASTER_ADDR", "MASTER_PORT")


class TorchDistributedManager(HorovodManager):
    """The engine's distributed manager over ``torch.distributed`` (gloo, CPU).

    The master is global rank 0 (local rank 0); results are broadcast with
    ``broadcast_object_list`` from it, every process calling in the same order.
    """

    BACKEND = "gloo"

    def _initialize(self):
        torch_device(self.device)  # gloo here runs on the CPU only
        if not dist.is_available():
            raise NotSupportedError("torch.distributed is not available in this PyTorch build")
        if not dist.is_initialized():
            missing = [name for name in _LAUNCH_VARIABLES if name not in os.environ]
            if missing:
                raise RuntimeError(
                    "A distributed run needs the launcher's environment ({} missing): start every process "
                    "with torchrun".format(", ".join(missing)))
            dist.init_process_group(backend=self.BACKEND, init_method="env://")
        rank = dist.get_rank()
        local_rank = int(os.environ.get("LOCAL_RANK", rank))
        self._ranks = (rank, local_rank)
        self._size = dist.get_world_size()

    def broadcast_from_master(self, obj, name):
        payload = [obj]
        dist.broadcast_object_list(payload, src=0)
        return payload[0]

    def mutate_training_loop(self, loop, scheduler_factory=None):
        """Starts every process from the master's weights and averages gradients before each step.

        Every process then applies the same update, so the model replicas stay equal.
        The data each process iterates and the learning-rate schedule
        (``scheduler_factory``) are left as they are.
        """
        native_model = loop.model.native_model
        with torch.no_grad():
            for tensor in list(native_model.parameters()) + list(native_model.buffers()):
                dist.broadcast(tensor.data, src=0)
        optimizer = loop.optimizer.native_optimizer
        # A step hook rather than a replaced `step`: a learning-rate scheduler made
        # later patches `optimizer.step` itself and needs it to be the bound method.
        if not getattr(optimizer, "_zorvat_gradient_averaging", False):
            optimizer.register_step_pre_hook(_average_gradients)
            optimizer._zorvat_gradient_averaging = True
        return loop


def _average_gradients(optimizer, args, kwargs):
    world = dist.get_world_size()
    for group in optimizer.param_groups:
        for param in group["params"]:
            if param.grad is not None:
                dist.all_reduce(param.grad, op=dist.ReduceOp.SUM)
                param.grad.div_(world)


_manager = None


def get_manager():
    """The process's one manager: the class may be instantiated only once."""
    global _manager
    if _manager is None:
        _manager = TorchDistributedManager()
    return _manager

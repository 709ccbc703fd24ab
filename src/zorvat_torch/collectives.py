"""The collectives of a distributed run, each turning a lost peer into an error that says so, and the
laying of many tensors end to end so that one round trip between processes carries them all."""
import contextlib

import torch
import torch.distributed as dist

from zorvat.errors import LostPeerError
from zorvat.framework.distributed import HorovodManager

__all__ = ["TIMEOUT_VARIABLE", "collective", "transfer_flat", "average_over_processes"]

TIMEOUT_VARIABLE = "ZORVAT_DIST_TIMEOUT"


@contextlib.contextmanager
def collective(what):
    """Turns the backend's error of a lost peer (a closed connection, a timeout) into one that says what
    happened: otherwise the user reads a socket error from deep inside gloo."""
    try:
        yield
    except RuntimeError as err:  # torch's DistBackendError is one
        rank = dist.get_rank() if dist.is_initialized() else "?"
        size = dist.get_world_size() if dist.is_initialized() else "?"
        raise LostPeerError(
            "Process {} of {} of the distributed run gave up {}: another process failed, was killed or did not "
            "answer within {}. Backend error: {}".format(rank, size, what, _timeout_text(), err)) from err


def _timeout_text():
    timeout = getattr(HorovodManager.current_manager(), "_timeout", None)
    if timeout is None:  # a process group the user initialised, with a timeout of their own
        return "the process group's timeout"
    return "the process group's timeout of {:g} s ({})".format(timeout.total_seconds(), TIMEOUT_VARIABLE)


def transfer_flat(tensors, transfer, what):
    """Runs the collective `transfer` on the tensors laid end to end, one buffer per dtype, and writes the
    outcome back into them: a collective costs a round trip between processes, which a busy machine makes
    long, so one per tensor would cost more than the data."""
    groups = {}
    for tensor in tensors:
        groups.setdefault(tensor.dtype, []).append(tensor)
    with torch.no_grad():
        for group in groups.values():
            flat = torch.cat([t.detach().reshape(-1) for t in group])
            with collective(what):
                transfer(flat)
            offset = 0
            for t in group:
                t.copy_(flat[offset:offset + t.numel()].view_as(t))
                offset += t.numel()


def average_over_processes(tensors, what):
    """Replaces each tensor by its mean over the processes."""
    world = dist.get_world_size()

    def mean(flat):
        dist.all_reduce(flat, op=dist.ReduceOp.SUM)
        flat.div_(world)
    transfer_flat(tensors, mean, what)

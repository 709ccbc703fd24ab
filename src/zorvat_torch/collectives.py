"""The collectives of a distributed run, each turning a lost peer into an error that says so, and the
laying of many tensors end to end so that one round trip between processes carries them all.

Before a collective, every process says in the store of the process group which one it is about to join and
waits there until all have said so, in a loop of short sleeps: a process that waits for the others takes a
signal (SIGTERM, Ctrl-C) as a run in one process does, and never enters the backend's collective alone. A
collective of gloo left waiting cannot be called off: the group's end would wait for it as long as the group's
timeout. Processes that reach different collectives say so at once instead of waiting for each other, and a
process whose run ends (an error of its own, such as a sample of its shard that is not finite) says so there
too: its script may live on, so neither its exit nor a closed connection would end the others' wait."""
import contextlib
import datetime
import math
import os
import pickle
import time

import torch
import torch.distributed as dist

from zorvat.errors import LostPeerError
from zorvat.framework.distributed import HorovodManager

__all__ = ["TIMEOUT_VARIABLE", "process_group_timeout", "ProcessesParted", "collective", "broadcast_object",
           "transfer_flat", "average_over_processes", "leave_run"]

TIMEOUT_VARIABLE = "ZORVAT_DIST_TIMEOUT"
DEFAULT_TIMEOUT_SECONDS = 1800.0


def process_group_timeout():
    """How long a process waits for the others in one collective: ``ZORVAT_DIST_TIMEOUT`` seconds.

    The default is long because the other processes wait in a collective while the
    master alone evaluates: the timeout must outlast the longest evaluation.
    """
    value = os.environ.get(TIMEOUT_VARIABLE)
    if value is None or not value.strip():
        return datetime.timedelta(seconds=DEFAULT_TIMEOUT_SECONDS)
    try:
        seconds = float(value)
    except ValueError:
        seconds = math.nan
    if not math.isfinite(seconds) or seconds <= 0:
        raise ValueError("{} must be a positive number of seconds, got {!r}".format(TIMEOUT_VARIABLE, value))
    return datetime.timedelta(seconds=seconds)


_LONGEST_SLEEP = 0.05  # seconds between two looks at the store: a signal waits no longer than that


class ProcessesParted(Exception):
    """The processes of a distributed run reached different collectives: a fault of the engine, which must
    make every process take the same way."""


def _store():
    try:
        return dist.distributed_c10d._get_default_store()
    except (AttributeError, RuntimeError, ValueError):
        return None


def _wait_seconds():
    timeout = getattr(HorovodManager.current_manager(), "_timeout", None)
    if timeout is None:
        timeout = process_group_timeout()
    return timeout.total_seconds()


def _prefix(manager):
    # Counted by the manager from the start of each run, the same on every process: a group the user made
    # serves several runs, and its store keeps what the earlier ones wrote.
    return "zorvat-meet/{}/".format(manager._run_number)


def leave_run(manager):
    """Says in the store that this process's run is over, before its group ends: a process still waiting to
    meet it gives up at once instead of at the group's timeout."""
    store = _store()
    if store is None or not getattr(manager, "_run_number", 0):
        return
    prefix = _prefix(manager)
    try:
        store.set("{}left/{}".format(prefix, dist.get_rank()), "1")
        store.add(prefix + "left", 1)  # one number the waiting read on each look, and only then the names
    except RuntimeError:
        pass  # the store went with its host: nobody can wait on it any more


def _left_before(store, prefix, others):
    """The first process of `others` (keys of one meeting) that ended its run without reaching it, or None."""
    if not store.add(prefix + "left", 0):
        return None
    for other in others:
        rank = other.rsplit("/", 1)[1]
        # Its meeting key is read after its leave: a process writes the one before the other.
        if store.check([prefix + "left/" + rank]) and not store.check([other]):
            return rank
    return None


def _meet(name):
    """Waits, interruptibly, until every process has reached the collective `name`; ProcessesParted when one
    reached another, a RuntimeError when one ended its run first."""
    manager = HorovodManager.current_manager()
    store = _store()
    if store is None or manager is None or not getattr(manager, "_run_number", 0):
        return
    manager._meetings += 1
    count = manager._meetings
    rank, size = dist.get_rank(), dist.get_world_size()
    prefix = _prefix(manager)
    key = "{}{}/".format(prefix, count)
    store.set(key + str(rank), name)
    others = [key + str(other) for other in range(size) if other != rank]
    deadline = time.monotonic() + _wait_seconds()
    pause = 0.0005
    while not store.check(others):
        if time.monotonic() > deadline:
            raise RuntimeError("no answer within {}".format(datetime.timedelta(seconds=round(_wait_seconds()))))
        gone = _left_before(store, prefix, others)
        if gone is not None:
            raise RuntimeError("process {} ended its run before it reached this collective".format(gone))
        time.sleep(pause)  # where a signal's handler runs
        pause = min(2 * pause, _LONGEST_SLEEP)
    for other in others:
        theirs = store.get(other).decode("utf-8", "replace")
        if theirs != name:
            raise ProcessesParted(
                "Process {} of {} of the distributed run reached the collective {!r}, process {} the collective "
                "{!r}: the processes took different ways, a fault of the engine".format(
                    rank, size, name, other.rsplit("/", 1)[1], theirs))
    # Every process has read the keys of two meetings back: this one's own goes.
    if count > 2:
        try:
            store.delete_key("{}{}/{}".format(prefix, count - 2, rank))
        except (RuntimeError, NotImplementedError):
            pass


@contextlib.contextmanager
def collective(what, name=None):
    """Meets the other processes at the collective `name` (`what` when None), then turns the backend's error
    of a lost peer (a closed connection, a timeout) into one that says what happened: otherwise the user reads
    a socket error from deep inside gloo."""
    try:
        _meet(what if name is None else name)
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


def broadcast_object(obj, what, name):
    """The master's `obj` on every process (the master's own object there), pickled."""
    master = dist.get_rank() == 0
    data = pickle.dumps(obj) if master else b""  # before the others are met: they must not wait for a failure
    with collective(what, name):
        size = torch.tensor([len(data)], dtype=torch.int64)
        dist.broadcast(size, src=0)
        buffer = torch.frombuffer(bytearray(data), dtype=torch.uint8) if master else \
            torch.empty(int(size.item()), dtype=torch.uint8)
        dist.broadcast(buffer, src=0)
    return obj if master else pickle.loads(buffer.numpy().tobytes())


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

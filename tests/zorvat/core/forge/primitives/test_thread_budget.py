"""The thread budget of the factorisations, on its own: how many threads a tensor
gets on this machine, and the bound that holds every pool (torch's own included)
to that many and puts each back afterwards."""
import pytest
import threadpoolctl
import torch

from zorvat.core.forge.primitives import _factorisation as fz

PER_THREAD = 1 << 17  # elements of work that pay for one more thread


@pytest.mark.parametrize("size, allowed, torch_threads, load, threads", [
    (10, 8, 8, 0.0, 1),                     # too little work for a second thread
    (0, 8, 8, 0.0, 1),                      # never fewer than one
    (3 * PER_THREAD, 8, 8, 0.0, 3),         # one thread per share of work
    (1 << 30, 8, 8, 0.0, 8),                # no more than the cores it may use
    (1 << 30, 8, 4, 0.0, 4),                # nor than torch holds
    (1 << 30, 8, 8, 1.0, 8),                # a load of its own thread leaves every core idle
    (1 << 30, 8, 8, 5.0, 4),                # four other runnable threads take four cores
    (1 << 30, 8, 8, 4.5, 4),                # a share of a busy core is not a core
    (1 << 30, 8, 8, 40.0, 1),               # a saturated machine still gives one
    (1 << 30, 8, 8, float("nan"), 8),       # no load figure: not counted as busy
], ids=["tiny", "empty", "by-work", "cores", "torch", "own-load", "busy", "partly-busy", "saturated", "no-load"])
def test_thread_budget(size, allowed, torch_threads, load, threads):
    assert fz.thread_budget(size, allowed, torch_threads, load) == threads


def pool_sizes():
    return {pool["filepath"]: pool["num_threads"] for pool in threadpoolctl.threadpool_info()}


def test_bounded_threads():
    before = pool_sizes()
    with fz.bounded_threads(10):  # too little work for a second thread
        assert set(pool_sizes().values()) == {1}
    assert pool_sizes() == before
    with fz.bounded_threads(10 ** 9):
        inside = pool_sizes()
        assert all(1 <= inside[path] <= before[path] for path in before)
    # a pool the user holds lower is never raised
    with threadpoolctl.threadpool_limits(limits=1):
        with fz.bounded_threads(10 ** 9):
            assert set(pool_sizes().values()) == {1}
    assert pool_sizes() == before


def torch_pools():
    """torch's intra-op threads and those of the MKL linked into it (None in a build without MKL)."""
    info = dict(line.strip().split(" : ", 1) for line in torch.__config__.parallel_info().splitlines() if " : " in line)
    mkl = info.get("mkl_get_max_threads()")
    return int(info["at::get_num_threads()"]), None if mkl is None else int(mkl)


def test_bounded_threads_hold_torchs_own_pool():
    given = torch.get_num_threads()
    try:
        # A setting of the user's reaches torch's MKL too, where the OpenMP limits do not.
        torch.set_num_threads(4)
        with fz.bounded_threads(10):
            assert torch_pools() in ((1, 1), (1, None))
        assert torch.get_num_threads() == 4
        torch.set_num_threads(1)  # a pool the user holds lower is never raised
        with fz.bounded_threads(10 ** 9):
            assert torch.get_num_threads() == 1
        assert torch.get_num_threads() == 1
    finally:
        torch.set_num_threads(given)


@pytest.mark.parametrize("size, error", [(-1, ValueError), ("10", TypeError), (True, TypeError)])
def test_bounded_threads_refuses_what_is_not_a_count(size, error):
    with pytest.raises(error, match="size"):
        fz.bounded_threads(size)

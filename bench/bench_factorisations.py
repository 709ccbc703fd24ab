"""Tucker, CP and SVD factorisations on the layer shapes of a ResNet-18 (3x3
convolutions of 64 to 512 channels, the 1x1 shortcuts, the 512 -> 1000 classifier),
each beside its floor: the single-threaded SVDs of the unfoldings that the same
ranks need (torch's, the fastest this machine has), taken on each unfolding's tall
orientation ("x floor") and as unfolded, wide ("x wide").

Every case runs twice, each time in a process of its own: once limited to one
thread (OMP/OpenBLAS/MKL set to 1) and once with the machine's default threads.
A factorisation must never be slower with the default threads than with one:
numpy's BLAS pool and torch's OpenMP pool used to fight over the same cores.

Times are medians of several runs; other work on the machine shows in them, so
compare figures taken when `uptime` is low. CP runs its 200 iterations for real up
to 128 channels; beyond that it is timed at a few iterations and projected to 200
from the cost of one more iteration.

    python bench/bench_factorisations.py [--repeats N] [--only tucker,cp,svd] [--weights random|decaying] [--quick]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time
import warnings

# CP initialised by SVD asks for more singular vectors than a kernel axis has.
warnings.filterwarnings("ignore", message="Trying to compute SVD with n_eigenvecs")

ONE_THREAD = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}

# (in, out, kernel): the distinct convolutions of a ResNet-18 after its stem.
CONVS = ((64, 64, 3), (64, 128, 3), (128, 128, 3), (128, 256, 3), (256, 256, 3), (256, 512, 3), (512, 512, 3),
         (64, 128, 1), (128, 256, 1), (256, 512, 1))
LINEARS = ((512, 1000),)
CP_DEFAULT_ITERATIONS = 200
CP_FULL_UP_TO = 128


def cases(kinds):
    """(kind, shape label, layer maker arguments, operator params) of every case."""
    out = []
    for i, o, k in CONVS:
        label = f"Conv2d {i}->{o} {k}x{k}"
        if "tucker" in kinds:
            out.append(("tucker", label, (i, o, k), {"rank": (o // 2, i // 2)}))
        if "cp" in kinds:
            out.append(("cp", label, (i, o, k), {"rank": o // 4}))
    for i, o in LINEARS:
        if "svd" in kinds:
            for rank in (128, 256):
                out.append(("svd", f"Linear {i}->{o}", (i, o, None), {"rank": rank}))
    return out


def make_layer(shape, weights_kind):
    import numpy as np
    import torch
    import torch.nn as nn
    from zorvat_torch import layers

    torch.manual_seed(0)
    i, o, k = shape
    native = nn.Linear(i, o) if k is None else nn.Conv2d(i, o, k, padding=k // 2, bias=False)
    layer = layers.layer_class_for(native)(native)
    if weights_kind == "decaying":
        # A trained layer's spectrum falls off: singular values of the output unfolding decay geometrically.
        w = layer.weights
        rng = np.random.default_rng(0)
        mat = w.reshape(w.shape[0], -1)
        n = min(mat.shape)
        u, _ = np.linalg.qr(rng.standard_normal((mat.shape[0], n)))
        v, _ = np.linalg.qr(rng.standard_normal((mat.shape[1], n)))
        s = np.geomspace(1.0, 1e-3, n)
        layer.weights = ((u * s) @ v.T).reshape(w.shape).astype(np.float32)
    return layer


def median_time(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def floor_time(kind, layer, params, repeats, tall=True):
    """Single-threaded torch SVDs of the unfoldings the factorisation's ranks need, each
    taken in its faster orientation (LAPACK factorises a tall matrix two to three times
    faster than a wide one) or, with `tall` false, as they are unfolded (wide)."""
    import torch

    w = torch.from_numpy(layer.weights)
    if kind == "svd":
        mats = [w]
    else:
        modes = (0, 1) if kind == "tucker" else range(w.ndim)
        mats = [torch.movedim(w, m, 0).reshape(w.shape[m], -1) for m in modes]
    mats = [(m.T if tall and m.shape[0] < m.shape[1] else m).contiguous() for m in mats]
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        return median_time(lambda: [torch.linalg.svd(m, full_matrices=False) for m in mats], repeats)
    finally:
        torch.set_num_threads(threads)


def run_mode(args):
    """One process, one thread setting: time every case and print JSON lines."""
    import torch

    from zorvat.core.forge.forge import Forge
    from zorvat.core.forge.primitives import _layer_transforms  # noqa: F401  fills the operator registry
    from zorvat_torch.framework import TorchFramework

    forge = Forge(TorchFramework())
    for kind, label, shape, params in cases(args.only.split(",")):
        layer = make_layer(shape, args.weights)
        full = kind != "cp" or shape[1] <= CP_FULL_UP_TO
        if full:
            op = Forge.make_operator(kind, layer, params)
            repeats = 1 if kind == "cp" else args.repeats
            seconds = median_time(lambda: forge.execute(op), repeats)
        else:
            longer = 4 if shape[1] >= 512 else 8

            def timed(iterations):
                # A tolerance no run reaches: every iteration runs and still measures its error.
                op = Forge.make_operator(kind, layer, dict(params, n_iter_max=iterations, tol=1e-300))
                return median_time(lambda: forge.execute(op), 2)

            one, more = timed(1), timed(longer)
            seconds = one + (CP_DEFAULT_ITERATIONS - 1) * max(more - one, 0.0) / (longer - 1)
        record = {"kind": kind, "label": label, "params": repr(params), "seconds": seconds, "projected": not full,
                  "threads": torch.get_num_threads()}
        if args.mode == "one":
            record["floor"] = floor_time(kind, layer, params, args.repeats)
            record["wide floor"] = floor_time(kind, layer, params, args.repeats, tall=False)
        print(json.dumps(record), flush=True)


def collect(args, mode):
    env = dict(os.environ, **(ONE_THREAD if mode == "one" else {}))
    if mode != "one":
        for key in ONE_THREAD:
            env.pop(key, None)
    cmd = [sys.executable, __file__, "--mode", mode, "--repeats", str(args.repeats), "--only", args.only,
           "--weights", args.weights]
    done = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, text=True, check=True)
    return [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]


def fmt(seconds):
    return f"{seconds * 1e3:9.1f} ms" if seconds < 1 else f"{seconds:9.2f} s "


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mode", choices=("one", "default"))
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--only", default="svd,tucker,cp")
    parser.add_argument("--weights", choices=("random", "decaying"), default="random")
    parser.add_argument("--skip-default", action="store_true", help="time with one thread only")
    parser.add_argument("--quick", action="store_true", help="SVD only, once in each setting")
    args = parser.parse_args()
    if args.quick:
        args.repeats, args.only = 1, "svd"
    if args.mode:
        return run_mode(args)
    print(f"load average {os.getloadavg()[0]:.2f}, {len(os.sched_getaffinity(0))} usable cores, "
          f"{args.weights} weights, medians of {args.repeats}", flush=True)
    one = collect(args, "one")
    default = [None] * len(one) if args.skip_default else collect(args, "default")
    print(f"{'layer':24s} {'operation':28s} {'1 thread':>12s} {'default':>12s} {'floor':>12s} {'x floor':>8s} "
          f"{'x wide':>7s}")
    for a, b in zip(one, default):
        mark = " (projected)" if a["projected"] else ""
        slower = "  <- slower with default threads" if b and b["seconds"] > a["seconds"] * 1.1 else ""
        shown = fmt(b["seconds"]) if b else f"{'-':>12s}"
        print(f"{a['label']:24s} {a['kind'] + ' ' + a['params']:28s} {fmt(a['seconds'])} {shown} "
              f"{fmt(a['floor'])} {a['seconds'] / a['floor']:7.2f}x {a['seconds'] / a['wide floor']:6.2f}x"
              f"{mark}{slower}", flush=True)


if __name__ == "__main__":
    main()

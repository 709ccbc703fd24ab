"""Single-layer operators on the layer sizes of a ResNet-style network: how long one
Tucker, CP, SVD or L2 channel pruning takes, and how cheap a size estimate is.

A compression search runs these once per candidate layer and rank, and estimates
sizes far more often than it transforms, so a slow transform bounds how many
candidates a search can afford, and an estimate must stay negligible.

CP at the operator's default of 200 ALS iterations takes minutes on the largest
layers (the iterations rarely stop early on such weights): it runs for real up to
128 channels; beyond, it is timed at one and at a few more iterations, and the time
at 200 is projected from the cost of one more iteration.
"""
import argparse
import copy
import time
import warnings

import torch
import torch.nn as nn

import zorvat_torch.pruning  # noqa: F401  loads the channel surgeon ahead of use
from zorvat.core.forge.forge import Forge
from zorvat.core.forge.primitives import _layer_transforms  # noqa: F401  fills the operator registry
from zorvat_torch import layers
from zorvat_torch.framework import TorchFramework
from zorvat_torch.model import TorchModel

# CP initialised by SVD asks for more singular vectors than a kernel axis has.
warnings.filterwarnings("ignore", message="Trying to compute SVD with n_eigenvecs")

# (input channels = output channels, feature map side) of the four ResNet stages.
CONVS = ((64, 56), (128, 28), (256, 14), (512, 7))
CP_DEFAULT_ITERATIONS = 200
# Layers whose 200-iteration CP is run for real (bigger ones only get the projection).
CP_FULL_UP_TO = 128


def best_of(fn, repeats=3, budget=2.0, setup=None):
    """Best time of `fn()` over up to `repeats` runs, stopping once `budget` seconds are spent.

    `setup()` (untimed) prepares each run and its result is handed to `fn`.
    """
    times, spent = [], 0.0
    while len(times) < repeats and (not times or spent < budget):
        arg = setup() if setup else None
        start = time.perf_counter()
        fn(arg) if setup else fn()
        elapsed = time.perf_counter() - start
        times.append(elapsed)
        spent += elapsed
    return min(times)


def per_call(fn, seconds=0.2):
    """Seconds per call of a cheap `fn`, from the best of three timed batches."""
    number = 1
    while True:
        start = time.perf_counter()
        for _ in range(number):
            fn()
        if time.perf_counter() - start >= seconds / 10:
            break
        number *= 2
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def wrap(native):
    return layers.layer_class_for(native)(native)


def params(native_layers):
    return sum(p.numel() for m in native_layers for p in m.parameters())


def fmt_time(seconds):
    if seconds >= 1:
        return f"{seconds:8.2f} s "
    if seconds >= 1e-3:
        return f"{seconds * 1e3:8.2f} ms"
    return f"{seconds * 1e6:8.1f} us"


def line(layer_name, case, seconds, before=None, after=None, extra=""):
    sizes = f"  params {before:>9,d} -> {after:>9,d}" if before is not None else ""
    print(f"{layer_name:22s} {case:34s} {fmt_time(seconds)}{sizes}{extra}", flush=True)


def transform_case(forge, layer, layer_name, name, op_params, repeats=3, budget=2.0):
    operation = Forge.make_operator(name, layer, op_params)
    result = {}

    def run():
        result["new"] = forge.execute(operation)

    seconds = best_of(run, repeats=repeats, budget=budget)
    line(layer_name, f"{name} {op_params}", seconds, params([layer.native_layer]),
         params([l.native_layer for l in result["new"]]))
    return operation


def estimate_case(forge, layer, layer_name, operation):
    seconds = per_call(lambda: forge.estimate_size(operation))
    weights = per_call(lambda: layer.weights)
    line(layer_name, f"estimate_size {operation.name}", seconds,
         extra=f"  (reading layer.weights alone: {fmt_time(weights).strip()})")


def cp_case(forge, layer, layer_name, rank):
    if layer.out_channels <= CP_FULL_UP_TO:
        operation = Forge.make_operator("cp", layer, {"rank": rank})
        result = {}

        def run():
            result["new"] = forge.execute(operation)

        seconds = best_of(run, repeats=1)
        line(layer_name, f"cp rank={rank} (defaults: 200 iters)", seconds, params([layer.native_layer]),
             params([l.native_layer for l in result["new"]]))
        return operation

    # The first iteration carries the SVD initialisation; the slope between a short and
    # a longer run is the cost of one more iteration.
    longer = 4 if layer.out_channels >= 512 else 11

    def timed(iterations):
        # A tolerance no run reaches: every iteration runs, and each still measures its
        # reconstruction error as a run with the default tolerance does (a zero one skips it).
        operation = Forge.make_operator("cp", layer, {"rank": rank, "n_iter_max": iterations, "tol": 1e-300})
        return best_of(lambda: forge.execute(operation), repeats=2, budget=1.0)

    one, more = timed(1), timed(longer)
    iteration = max(more - one, 0.0) / (longer - 1)
    projected = one + (CP_DEFAULT_ITERATIONS - 1) * iteration
    line(layer_name, f"cp rank={rank} projected 200 iters", projected,
         extra=f"  (1 iter {fmt_time(one).strip()}, then +{fmt_time(iteration).strip()}/iter)")
    return Forge.make_operator("cp", layer, {"rank": rank})


def prune_case(forge, channels, side, layer_name):
    """L2 channel pruning of half a convolution's outputs inside a conv-bn-relu-conv block:
    the session traces the block once, the prune rewrites the conv, its batch norm and the
    next conv's inputs."""
    torch.manual_seed(0)
    block = nn.Sequential(nn.Conv2d(channels, channels, 3, padding=1), nn.BatchNorm2d(channels), nn.ReLU(),
                          nn.Conv2d(channels, channels, 3, padding=1))
    x = torch.randn(1, channels, side, side)

    def fresh():
        model = TorchModel(copy.deepcopy(block))
        return model, model.flat_view()[0]

    def choose(arg):
        _, layer = arg
        # the operator alone: norms and the indexes to prune, no surgery
        forge._make_operator(Forge.make_operator("l2cprune", layer, {"ratio": 0.5})).transform_layer(layer)

    def session(arg):
        model, _ = arg
        with model.graph_surgeon_session(x):
            pass

    timings = {}

    def prune(arg):
        model, layer = arg
        with model.graph_surgeon_session(x):
            start = time.perf_counter()
            result = forge.execute(Forge.make_operator("l2cprune", layer, {"ratio": 0.5}), model=model)
            timings.setdefault("execute", []).append(time.perf_counter() - start)
        assert result is layer, "the prune was refused"
        timings["after"] = params([layer.native_layer])

    line(layer_name, "l2cprune ratio=0.5 choose channels", best_of(choose, setup=fresh))
    line(layer_name, "l2cprune surgeon session (trace)", best_of(session, setup=fresh))
    total = best_of(prune, setup=fresh)
    line(layer_name, "l2cprune execute in session", min(timings["execute"]), params([block[0]]), timings["after"])
    line(layer_name, "l2cprune session + execute", total)


def main():
    global CP_FULL_UP_TO
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="the 64-channel convolution only, CP projected")
    args = parser.parse_args()
    convs = CONVS
    if args.quick:
        convs, CP_FULL_UP_TO = CONVS[:1], 0
    print(f"torch threads {torch.get_num_threads()}")
    forge = Forge(TorchFramework())
    torch.manual_seed(0)
    for channels, side in convs:
        layer = wrap(nn.Conv2d(channels, channels, 3, padding=1))
        name = f"Conv2d {channels}->{channels} 3x3"
        tucker = transform_case(forge, layer, name, "tucker", {"rank": (channels // 2, channels // 2)},
                                budget=3.0)
        cp = cp_case(forge, layer, name, channels // 4)
        prune_case(forge, channels, side, name)
        estimate_case(forge, layer, name, tucker)
        estimate_case(forge, layer, name, cp)
    layer = wrap(nn.Linear(2048, 1000))
    name = "Linear 2048->1000"
    svd = transform_case(forge, layer, name, "svd", {"rank": 500})
    estimate_case(forge, layer, name, svd)


if __name__ == "__main__":
    main()

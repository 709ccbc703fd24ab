"""How whole-model channel pruning grows from a ResNet-18 to a ResNet-152, against torch-pruning; and a
ResNeXt-50 (32 groups of 4 channels in its first stage), whose grouped convolutions each lose a quarter of every
group.

The engine: ``RatioBasedChannelPruner(forge, 0.25, method="l2_norm", layer_getter="ig").prune`` on the parsed
model (the getter "ig" selects the grouped convolutions too, as the peer prunes them; a ResNet has none).
The peer: torch-pruning's magnitude pruner (L2 importance, 25% of every layer but the classifier),
its dependency graph built inside the timing as the engine's is. One torch thread, fresh models for
every run, both sides measured in turn in one process; medians of wall and CPU time. The cycle
collector runs before each timing, so that neither side pays for what set-up or the other side left
(a full collection's cost grows with everything the process holds, not with the garbage, so it is
not timed); the objects in reference cycles that each run leaves for it are counted instead. The
digest of the engine's pruned weights shows that a change of speed did not change what is pruned.

    python bench/bench_prune_growth.py [--repeats N] [--size 64] [--quick] [--models 18,50,x50]
"""
import argparse
import gc
import statistics
import time

import torch
import torch_pruning as tp

from resnets import NARROW, resnet18, resnet34, resnet50, resnet101, resnet152, resnext50
from weights import digest

MODELS = {"18": ("ResNet-18", resnet18), "34": ("ResNet-34", resnet34), "50": ("ResNet-50", resnet50),
          "101": ("ResNet-101", resnet101), "152": ("ResNet-152", resnet152), "x50": ("ResNeXt-50", resnext50)}


def engine_run(make, x):
    from zorvat.core.forge.forge import Forge
    from zorvat.core.transmutation.surgery import RatioBasedChannelPruner
    from zorvat_torch.framework import TorchFramework
    import zorvat_torch.pruning  # noqa: F401  the channel surgeon

    framework = TorchFramework()
    framework.initialize({"device": "cpu"})
    torch.manual_seed(0)
    model = framework.parse_model(make(), {"model_name": "bench"})
    pruner = RatioBasedChannelPruner(Forge(framework), 0.25, method="l2_norm", layer_getter="ig")
    gc.collect()
    wall, cpu = time.perf_counter(), time.process_time()
    pruner.prune(model, x)
    return time.perf_counter() - wall, time.process_time() - cpu, model.native_model


def peer_run(make, x):
    torch.manual_seed(0)
    model = make()
    gc.collect()
    wall, cpu = time.perf_counter(), time.process_time()
    pruner = tp.pruner.MagnitudePruner(model, x, importance=tp.importance.MagnitudeImportance(p=2),
                                       pruning_ratio=0.25, ignored_layers=[model.fc])
    pruner.step()
    return time.perf_counter() - wall, time.process_time() - cpu, model


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--size", type=int, default=64)
    parser.add_argument("--quick", action="store_true", help="one run of each, narrow models at 32x32")
    parser.add_argument("--models", default="18,34,50,101,152,x50",
                        help="the depths to run, as 18,50 (x50: the ResNeXt-50)")
    args = parser.parse_args()
    models = dict(MODELS[depth] for depth in args.models.split(","))
    if args.quick:
        args.repeats, args.size = 1, 32
        for name, make in list(models.items()):
            models[name] = lambda make=make: make(widths=NARROW)
    torch.set_num_threads(1)
    x = torch.randn(1, 3, args.size, args.size, generator=torch.Generator().manual_seed(0))
    times, sizes, digests, left = {}, {}, {}, {}
    for _ in range(args.repeats):
        for name, make in models.items():
            for side, run in (("engine", engine_run), ("torch-pruning", peer_run)):
                wall, cpu, native = run(make, x)
                times.setdefault((name, side), []).append((wall, cpu))
                left.setdefault((name, side), []).append(gc.collect())
                sizes[name, side] = sum(p.numel() for p in native.parameters())
                if side == "engine":
                    digests[name] = digest(native)
    print(f"{args.size}x{args.size} input, medians of {args.repeats} runs (wall / CPU seconds; growth against the "
          "first model's CPU time)")
    first = next(iter(models))
    for side in ("engine", "torch-pruning"):
        medians = {name: [statistics.median(t[i] for t in times[name, side]) for i in (0, 1)] for name in models}
        print(f"  {side}")
        for name, (wall, cpu) in medians.items():
            print(f"    {name:10s} {wall:.3f} / {cpu:.3f}   growth {cpu / medians[first][1]:.2f}x   objects left in "
                  f"reference cycles: {statistics.median(left[name, side]):.0f}")
    for name in models:
        print(f"  {name}: engine keeps {sizes[name, 'engine']} parameters (weights {digests[name]}), "
              f"torch-pruning {sizes[name, 'torch-pruning']}")


if __name__ == "__main__":
    main()

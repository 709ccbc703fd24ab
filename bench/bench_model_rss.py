"""Resident memory over 30 clone+compress cycles of a ResNet-18, with no gc.collect() anywhere.

Each cycle clones the working model, prunes 25% of the clone's channels (L2 norm, one surgeon
session) and drops the clone, as a search step does with a candidate. A dropped candidate that
is a reference cycle waits for the cycle collector, which the large allocations of native weights
hardly ever trigger; one that is not is freed at once, so memory stays flat. The interpreter's own
automatic collections run as usual. Shown: the resident memory after cycles 1, 5, 10, 20 and 30,
its range from cycle 5 on and its growth to the last cycle, the candidates still alive at the end, and the full (generation 2)
collections the interpreter ran on its own.

    python bench/bench_model_rss.py [--cycles 30] [--quick]
"""
import argparse
import gc
import time
import weakref

import torch

from bench_plan_memory import rss_mib
from resnets import NARROW, WIDTHS, resnet18


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=30)
    parser.add_argument("--quick", action="store_true", help="two cycles of a narrow ResNet-18")
    args = parser.parse_args()
    if args.quick:
        args.cycles = 2
    from zorvat.core.forge.forge import Forge
    from zorvat.core.transmutation.surgery import RatioBasedChannelPruner
    from zorvat_torch.framework import TorchFramework
    import zorvat_torch.pruning  # noqa: F401  the channel surgeon

    torch.set_num_threads(1)
    torch.manual_seed(0)
    framework = TorchFramework()
    framework.initialize({"device": "cpu"})
    working = framework.parse_model(resnet18(widths=NARROW if args.quick else WIDTHS), {"model_name": "resnet18"})
    forge = Forge(framework)
    x = torch.randn(1, 3, 64, 64, generator=torch.Generator().manual_seed(0))
    full_before = gc.get_stats()[2]["collections"]
    rss, dropped = [], []
    start = time.process_time()
    for _ in range(args.cycles):
        candidate = working.clone()
        RatioBasedChannelPruner(forge, 0.25, method="l2_norm").prune(candidate, x)
        dropped.append(weakref.ref(candidate.native_model))
        del candidate
        rss.append(rss_mib())
    per_cycle = (time.process_time() - start) / args.cycles
    shown = [n for n in (1, 5, 10, 20, 30) if n <= args.cycles]
    print("RSS (MiB) after cycle " + ", ".join(f"{n}: {rss[n - 1]:.0f}" for n in shown))
    tail = rss[4:] or rss
    print(f"from cycle 5: {min(tail):.0f}-{max(tail):.0f} MiB, {tail[-1] - tail[0]:+.0f} MiB by the last cycle; "
          f"candidates alive at the end: {sum(ref() is not None for ref in dropped)} of {args.cycles}; "
          f"automatic full collections: {gc.get_stats()[2]['collections'] - full_before}; "
          f"{per_cycle * 1e3:.0f} ms of CPU per cycle")


if __name__ == "__main__":
    main()

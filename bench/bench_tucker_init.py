"""Tucker of every convolution of a ResNet-18, with the "random" start the
compression search uses by default and with the "svd" start.

Every convolution (the 7x7 stem, the 3x3 convolutions of the basic blocks, the
1x1 shortcuts) is factorised at half its channels by the "tucker" operator, one
after the other, from numpy's generator seeded once per pass; a pass is timed
whole. Passes alternate between the two starts, `--repeats` times each, and the
medians are printed. torch runs on one thread and the BLAS pools too, so that
the figure is the factorisation's own work.

Runs on whatever `zorvat` Python finds: the installed package or, with
PYTHONPATH=src, the worktree's build.

    python bench/bench_tucker_init.py [--repeats N] [--quick]
"""
import argparse
import os
import statistics
import time
import warnings

import numpy as np
import threadpoolctl
import torch
from torch import nn

from resnets import NARROW, WIDTHS, resnet18

warnings.filterwarnings("ignore", message="Trying to compute SVD with n_eigenvecs")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="a narrow ResNet-18, once each")
    args = parser.parse_args()
    if args.quick:
        args.repeats = 1

    import zorvat
    import zorvat_torch.pruning  # noqa: F401  (the torch operators)
    from zorvat.core.forge.forge import Forge
    from zorvat_torch import layers
    from zorvat_torch.framework import TorchFramework

    print(f"zorvat from {os.path.dirname(zorvat.__file__)}")
    torch.manual_seed(0)
    native = resnet18(widths=NARROW if args.quick else WIDTHS)
    convolutions = [m for m in native.modules() if isinstance(m, nn.Conv2d)]
    forge = Forge(TorchFramework())

    def whole_model(init):
        np.random.seed(0)
        for native in convolutions:
            layer = layers.layer_class_for(native)(native)
            rank = (max(1, native.out_channels // 2), max(1, native.in_channels // 2))
            forge.execute(Forge.make_operator("tucker", layer, {"rank": rank, "init_method": init}))

    torch.set_num_threads(1)
    with threadpoolctl.threadpool_limits(limits=1):
        whole_model("svd")  # once-per-process costs (imports, tensorly's backends) before anything is timed
        whole_model("random")
        times = {"random": [], "svd": []}
        for _ in range(args.repeats):
            for init in times:
                start = time.perf_counter()
                whole_model(init)
                times[init].append(time.perf_counter() - start)
    print(f"{len(convolutions)} convolutions, Tucker at half their channels, one thread "
          f"(load {os.getloadavg()[0]:.0f}):")
    for init, seconds in times.items():
        print(f"  init {init!r:8s} {statistics.median(seconds):8.2f} s  (median of {len(seconds)})")


if __name__ == "__main__":
    main()

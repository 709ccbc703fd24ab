"""The whole search of each mode, as a user runs it (`Zorvat(...).run()`), on the
digits CNN of the demo and on a small ResNet trained on the same digits, at delta
0.02 and 0.05: parameters and CPU time per sample of the result against the
reference, its accuracy, and the wall time of the search.

    python bench/bench_search_modes.py            # every model, mode and delta
    python bench/bench_search_modes.py --quick    # the CNN at delta 0.05, shorter training

The training budget is the demo's (a few epochs per step); a model's figures
depend on it more than on anything else here.
"""
import argparse
import os
import pathlib
import sys
import tempfile
import time

import torch
from torch import nn

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import optimize_digits as demo  # noqa: E402  (the demo's data, CNN, training, measures and configuration)

from bench_model_pipeline import BasicBlock  # noqa: E402  (the residual block of the pipeline bench)
from zorvat import Zorvat  # noqa: E402
from zorvat_torch.framework import TorchFramework  # noqa: E402


def small_resnet():
    """A stem and three basic blocks (16, 32, 64 channels) for the 8x8 digits."""
    return nn.Sequential(nn.Conv2d(1, 16, 3, padding=1, bias=False), nn.BatchNorm2d(16), nn.ReLU(),
                         BasicBlock(16, 16, 1), BasicBlock(16, 32, 2), BasicBlock(32, 64, 2),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(64, 10))


def custom_layers(native):
    """The "custom" section for any model: prune half the channels of the second 3x3 convolution and
    Tucker-factorise the last one, named as `named_modules()` names them."""
    convs = [(name, m) for name, m in native.named_modules() if isinstance(m, nn.Conv2d) and m.kernel_size == (3, 3)]
    last_name, last = convs[-1]
    return {"layers": {
        convs[1][0]: {"operator": "l2cprune", "params": {"ratio": 0.5}},
        last_name: {"operator": "tucker", "params": {"rank": [last.out_channels // 2, last.in_channels // 2]}},
    }}


def one_search(name, make_model, mode, delta, quick):
    demo.seed_everything()
    data = demo.digits_data()
    reference = demo.train_reference(make_model(), data["train"])
    before = demo.measures(reference, data)
    with tempfile.TemporaryDirectory(prefix="zorvat-bench-exports-") as exports:
        config = demo.run_config(mode, delta, exports)
        if mode == "custom":
            config["custom_compression"] = custom_layers(reference)
        if quick:
            config["full_trainer"]["epochs"] = 2
        started = time.time()
        result = Zorvat(TorchFramework(), data, reference, config).run()
        wall = time.time() - started
    if result is None:
        return f"{name:8s}{mode:>14s}{delta:7.2f}   no model returned{'':28s}{wall:9.0f}"
    acc, size, ms = demo.measures(result, data)
    return (f"{name:8s}{mode:>14s}{delta:7.2f}{before[0]:8.3f}{acc:8.3f}{size / before[1]:9.0%}"
            f"{ms / before[2]:9.0%}{ms:9.3f}{wall:9.0f}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="the CNN at delta 0.05 with two epochs per step")
    args = parser.parse_args(argv)
    torch.set_num_threads(min(2, os.cpu_count() or 1))
    models = [("cnn", demo.digits_cnn)] + ([] if args.quick else [("resnet", small_resnet)])
    deltas = (0.05,) if args.quick else (0.02, 0.05)
    print(f"{'model':8s}{'mode':>14s}{'delta':>7s}{'ref acc':>8s}{'acc':>8s}{'params':>9s}{'CPU t':>9s}"
          f"{'ms/smp':>9s}{'wall s':>9s}   (params and CPU time as a share of the reference's)", flush=True)
    for name, make_model in models:
        for mode in demo.MODES:
            for delta in deltas:
                print(one_search(name, make_model, mode, delta, args.quick), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

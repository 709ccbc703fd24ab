"""Loading a factorised ResNet-18 result (every 3x3 convolution Tucker-factorised, the
classifier SVD-factorised) from its pickle with `Zorvat.load_from_pickle`.

The pickle holds the change log and the weights: the load replays the changes onto
the user's fresh reference and then loads the weights into the rebuilt model.

    before: the replay computes every factorisation, as a search does, and the
            loaded weights then overwrite the factors;
    after:  the replay gives each factorisation's shapes only (zero factors).

Both are timed in this one process, alternately, and the medians printed; the two
loaded models are checked to give the same outputs.

    python bench/bench_pickle_load.py [--repeats N] [--quick]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time
import warnings

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from resnets import NARROW, WIDTHS, resnet18  # noqa: E402

warnings.filterwarnings("ignore", message="Trying to compute SVD with n_eigenvecs")


def factorised_pickle(path, widths):
    """Writes the pickle of a ResNet-18 (10 classes) whose 3x3 convolutions are Tucker blocks at half ranks."""
    from zorvat.core.forge import Forge
    from zorvat.framework.network import BaseConvolution, Linear
    from zorvat_torch.framework import TorchFramework
    from zorvat_torch.model import TorchModel

    torch.manual_seed(0)
    forge = Forge(TorchFramework())
    model = TorchModel(resnet18(classes=10, widths=widths))
    for layer in list(model.flat_view()):
        if isinstance(layer, BaseConvolution) and layer.kernel_size == (3, 3):
            name, params = "tucker", {"rank": [layer.out_channels // 2, layer.in_channels // 2]}
        elif isinstance(layer, Linear):
            name, params = "svd", {"rank": 5}
        else:
            continue
        operation = Forge.make_operator(name, layer, params)
        model.replace_layer(layer, forge.execute(operation, model=model), source_operation=operation)
    model.save_as("pkl", path=path, model_args=torch.randn(1, 3, 32, 32))
    return len(model._changelog), sum(p.numel() for p in model.native_model.parameters())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="one load of each, of a narrow ResNet-18")
    args = parser.parse_args()
    if args.quick:
        args.repeats = 1
    widths = NARROW if args.quick else WIDTHS
    torch.set_num_threads(1)

    from zorvat import Zorvat
    from zorvat.core.forge.primitives import _factorisation
    from zorvat_torch.framework import TorchFramework

    shapes_only = _factorisation.set_structure_only

    def load(path, computed):
        # "before" is the replay that computes: the switch it sets is made a no-op.
        _factorisation.set_structure_only = (lambda on: False) if computed else shapes_only
        try:
            start = time.perf_counter()
            native = Zorvat.load_from_pickle(TorchFramework(), path, resnet18(classes=10, widths=widths))
            return time.perf_counter() - start, native
        finally:
            _factorisation.set_structure_only = shapes_only

    with tempfile.TemporaryDirectory() as root:
        path = os.path.join(root, "opt_model.pkl")
        changes, parameters = factorised_pickle(path, widths)
        print(f"ResNet-18 result: {changes} changes, {parameters} parameters")
        times = {"before": [], "after": []}
        natives = {}
        for _ in range(args.repeats):
            for label in ("before", "after"):
                seconds, natives[label] = load(path, computed=label == "before")
                times[label].append(seconds)
    x = torch.randn(2, 3, 32, 32)
    with torch.no_grad():
        same = torch.equal(natives["before"].eval()(x), natives["after"].eval()(x))
    for label, values in times.items():
        print(f"{label:>6}: median {statistics.median(values):.3f} s over {len(values)} loads "
              f"({', '.join(f'{v:.3f}' for v in values)})")
    print(f"same outputs: {same}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())

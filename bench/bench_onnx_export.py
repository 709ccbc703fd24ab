"""The first ONNX export of a process against the next ones, and what importing the modules it
needs costs.

torch's exporter imports the `onnx` package, which loads `ml_dtypes`; nothing of the engine
imports either before a run exports. Each round runs in a fresh process: the import of zorvat
(checked not to load `onnx`), then three exports of the demo's CNN, each timed.

    python bench/bench_onnx_export.py [--rounds 5] [--quick]
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys

ROUND = r"""
import json, os, sys, tempfile, time
sys.path.insert(0, sys.argv[1])
import torch
import zorvat, zorvat_torch.framework, zorvat_torch.model
from zorvat import Zorvat
loaded = [name for name in ("onnx", "ml_dtypes") if name in sys.modules]
import optimize_digits as demo
from torch.utils.data import DataLoader, TensorDataset
from zorvat_torch.data import TorchDataLoader
torch.manual_seed(0)
model = zorvat_torch.model.TorchModel(demo.digits_cnn().eval())
loader = TorchDataLoader(DataLoader(TensorDataset(torch.randn(4, 1, 8, 8), torch.zeros(4, dtype=torch.long))))
times = []
with tempfile.TemporaryDirectory() as out:
    for i in range(3):
        start = time.perf_counter()
        model.export_to_onnx(loader, path=os.path.join(out, f"m{i}.onnx"))
        times.append(time.perf_counter() - start)
print(json.dumps({"loaded_before": loaded, "times": times}))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="one round")
    args = parser.parse_args()
    rounds = 1 if args.quick else args.rounds
    examples = str(pathlib.Path(__file__).resolve().parent.parent / "examples")
    firsts, nexts = [], []
    for _ in range(rounds):
        out = subprocess.run([sys.executable, "-c", ROUND, examples], check=True, capture_output=True, text=True)
        result = json.loads(out.stdout.strip().splitlines()[-1])
        if result["loaded_before"]:
            print(f"imported before any export: {', '.join(result['loaded_before'])}")
        firsts.append(result["times"][0])
        nexts.extend(result["times"][1:])
    first, after = statistics.median(firsts), statistics.median(nexts)
    print(f"first export {first:.3f} s (range {min(firsts):.3f}-{max(firsts):.3f}), next ones {after:.3f} s: "
          f"the first costs {first - after:.3f} s more, median of {rounds} processes (load {os.getloadavg()[0]:.0f})")


if __name__ == "__main__":
    main()

"""What a user's script pays once per process: the engine's imports beyond `import torch`, and the
first ONNX export against the next ones.

torch's exporter imports the `onnx` package, which loads `ml_dtypes`; nothing of the engine
imports either before a run exports. Each round runs in a fresh process: `import torch`, then the
README's imports (`from zorvat import Zorvat` and the torch framework) and the engine modules a run
loads, each timed, with the modules of tensorly, scipy and onnx they loaded counted (checked not to
load `onnx`); then three exports of the demo's CNN, each timed. The figures are medians over the
rounds.

Runs on whatever `zorvat` Python finds: the installed package or, with PYTHONPATH=src, the
worktree's build.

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
start = time.perf_counter()
from zorvat import Zorvat
from zorvat_torch.framework import TorchFramework
imports = time.perf_counter() - start
import zorvat.conductor, zorvat.plans, zorvat_torch.model, zorvat_torch.pruning
engine = time.perf_counter() - start
heavy = {name: sum(1 for m in sys.modules if m == name or m.startswith(name + "."))
         for name in ("tensorly", "scipy", "onnx")}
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
print(json.dumps({"imports": imports, "engine": engine, "heavy": heavy, "loaded_before": loaded, "times": times,
                  "file": zorvat.__file__}))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="one round")
    args = parser.parse_args()
    rounds = 1 if args.quick else args.rounds
    examples = str(pathlib.Path(__file__).resolve().parent.parent / "examples")
    runs = []
    for _ in range(rounds):
        out = subprocess.run([sys.executable, "-c", ROUND, examples], check=True, capture_output=True, text=True)
        runs.append(json.loads(out.stdout.strip().splitlines()[-1]))
    firsts = [run["times"][0] for run in runs]
    first, after = statistics.median(firsts), statistics.median(t for run in runs for t in run["times"][1:])
    print(f"zorvat from {os.path.dirname(runs[0]['file'])}; medians of {rounds} processes "
          f"(load {os.getloadavg()[0]:.0f})")
    print(f"  README imports beyond torch:            {statistics.median(run['imports'] for run in runs):6.3f} s")
    print(f"  with the engine modules a run loads:    {statistics.median(run['engine'] for run in runs):6.3f} s"
          f"   modules loaded: {runs[0]['heavy']}")
    if runs[0]["loaded_before"]:
        print(f"  imported before any export: {', '.join(runs[0]['loaded_before'])}")
    print(f"  first export {first:.3f} s (range {min(firsts):.3f}-{max(firsts):.3f}), next ones {after:.3f} s: "
          f"the first costs {first - after:.3f} s more")


if __name__ == "__main__":
    main()

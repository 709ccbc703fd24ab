"""What a user's script pays before its first line of work: the README's imports
(`import torch`, then `from zorvat import Zorvat` and the torch framework) and the
engine modules a run loads, beyond `import torch`; and the first ONNX export
against the next one.

Each figure is the median over `--processes` fresh interpreters, each timing the
engine's imports after `import torch` and then two exports of a small model; the
modules of tensorly, scipy and onnx that the imports loaded are counted.

Runs on whatever `zorvat` Python finds: the installed package or, with
PYTHONPATH=src, the worktree's build.

    python bench/bench_import_time.py [--processes N] [--quick]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

CHILD = r"""
import json, os, sys, tempfile, time
import torch
start = time.perf_counter()
from zorvat import Zorvat
from zorvat_torch.framework import TorchFramework
imports = time.perf_counter() - start
import zorvat.conductor, zorvat.plans, zorvat_torch.pruning
engine = time.perf_counter() - start
heavy = {name: sum(1 for m in sys.modules if m == name or m.startswith(name + "."))
         for name in ("tensorly", "scipy", "onnx")}
from torch.utils.data import DataLoader, TensorDataset
framework = TorchFramework()
framework.initialize({"device": "cpu"})
loader = DataLoader(TensorDataset(torch.randn(2, 3, 16, 16), torch.zeros(2, dtype=torch.long)), batch_size=1)
data = framework.create_dl({"train": loader, "test": loader})
model = framework.parse_model(torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3), torch.nn.ReLU()), {"model_name": "m"})
exports = []
folder = tempfile.mkdtemp()
for n in range(2):
    start = time.perf_counter()
    model.export_to_onnx(data["train"], path=os.path.join(folder, f"{n}.onnx"))
    exports.append(time.perf_counter() - start)
print(json.dumps({"imports": imports, "engine": engine, "heavy": heavy, "exports": exports, "file": zorvat.__file__}))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--processes", type=int, default=7)
    parser.add_argument("--quick", action="store_true", help="one process")
    args = parser.parse_args()
    if args.quick:
        args.processes = 1
    runs = []
    for _ in range(args.processes):
        env = dict(os.environ, ZORVAT_HOME=tempfile.mkdtemp(prefix="zorvat-bench-"))
        done = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(done.stderr)
        runs.append(json.loads(done.stdout.strip().splitlines()[-1]))
    median = lambda key, i=None: statistics.median(r[key] if i is None else r[key][i] for r in runs)  # noqa: E731
    print(f"zorvat from {os.path.dirname(runs[0]['file'])}; medians of {len(runs)} processes "
          f"(load {os.getloadavg()[0]:.0f})")
    print(f"  README imports beyond torch:            {median('imports'):6.3f} s")
    print(f"  with the engine modules a run loads:    {median('engine'):6.3f} s   modules loaded: {runs[0]['heavy']}")
    print(f"  first ONNX export {median('exports', 0):6.3f} s, the next {median('exports', 1):6.3f} s")


if __name__ == "__main__":
    main()

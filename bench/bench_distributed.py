"""The same latency search in one process and in two (torchrun, gloo, one thread
each) on a ResNet as wide as ResNet-18's first three stages and the demo's digits: the wall
time of `Zorvat(...).run()` in each, their ratio, and whether the two processes
returned the same model (the digest of its weights and buffers). The machine may be
shared: the load average is printed beside every measurement, and the runs
alternate (one, two, one, two ...) so that a change of load hits both alike.

    python bench/bench_distributed.py              # three rounds, the wide ResNet
    python bench/bench_distributed.py --quick      # one round, the demo's CNN

The demo's CNN and bench_search_modes' small ResNet train a batch in a few
milliseconds: there the round trip of the gradient average between two processes
weighs as much as the batch, and on a busy machine (where waking a waiting
process takes milliseconds) more.

On an idle machine the two-process search should take at most 0.65 of the
one-process time: each process trains on half of the training split, and only
the master evaluates.
"""
import argparse
import json
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))
sys.path.insert(0, str(HERE))


def wide_resnet():
    """A stem and three basic blocks of 64, 128 and 256 channels for the 8x8 digits."""
    from torch import nn

    from resnets import CifarBlock as BasicBlock
    return nn.Sequential(nn.Conv2d(1, 64, 3, padding=1, bias=False), nn.BatchNorm2d(64), nn.ReLU(),
                         BasicBlock(64, 64, 1), BasicBlock(64, 128, 2), BasicBlock(128, 256, 2),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(256, 10))


def worker(outdir, model_name):
    """One process of the search: the user's script, the same in every process."""
    import torch

    import optimize_digits as demo
    from weights import digest
    from zorvat import Zorvat
    from zorvat_torch.framework import TorchFramework

    torch.set_num_threads(1)
    demo.seed_everything()
    data = demo.digits_data()
    make = wide_resnet if model_name == "resnet" else demo.digits_cnn
    reference = demo.train_reference(make(), data["train"])
    config = demo.run_config("latency", 0.05, outdir)
    config["use_horovod"] = "RANK" in os.environ
    started = time.perf_counter()
    result = Zorvat(TorchFramework(), data, reference, config).run()
    seconds = time.perf_counter() - started
    out = {"seconds": seconds, "digest": None, "accuracy": None, "parameters": None}
    if result is not None:
        out.update(digest=digest(result), accuracy=demo.accuracy(result, data["test"]),
                   parameters=demo.parameters(result))
    rank = os.environ.get("RANK", "0")
    with open(os.path.join(outdir, "result_{}.json".format(rank)), "w") as f:
        json.dump(out, f)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def launch(processes, model_name):
    """Runs one search; gives (what each process returned, load average before and after)."""
    env = dict(os.environ, OMP_NUM_THREADS="1", ZORVAT_HOME=tempfile.mkdtemp(prefix="zorvat-bench-home-"))
    with tempfile.TemporaryDirectory(prefix="zorvat-bench-dist-") as outdir:
        script = [str(pathlib.Path(__file__).resolve()), "--worker", outdir, "--model", model_name]
        if processes == 1:
            cmd = [sys.executable] + script
        else:
            cmd = [sys.executable, "-m", "torch.distributed.run", "--nnodes=1",
                   "--nproc-per-node={}".format(processes), "--master-addr=127.0.0.1",
                   "--master-port={}".format(free_port())] + script
        load_before = os.getloadavg()[0]
        proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
        load_after = os.getloadavg()[0]
        if proc.returncode != 0:
            sys.exit("The {}-process search failed:\n{}".format(processes, proc.stderr[-3000:]))
        results = [json.loads(pathlib.Path(outdir, "result_{}.json".format(rank)).read_text())
                   for rank in range(processes)]
    return results, (load_before, load_after)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one round on the demo's CNN")
    parser.add_argument("--rounds", type=int, default=None, help="rounds of (one process, two processes)")
    parser.add_argument("--model", choices=("resnet", "cnn"), default=None)
    parser.add_argument("--worker", metavar="OUTDIR", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    model_name = args.model or ("cnn" if args.quick else "resnet")
    if args.worker:
        return worker(args.worker, model_name)
    rounds = args.rounds or (1 if args.quick else 3)
    print("latency search, {}, {} round(s); {} cores, load average now {:.1f}".format(
        model_name, rounds, os.cpu_count(), os.getloadavg()[0]), flush=True)
    times = {1: [], 2: []}
    last = {}
    for r in range(rounds):
        for processes in (1, 2):
            results, (before, after) = launch(processes, model_name)
            master = results[0]
            times[processes].append(master["seconds"])
            last[processes] = results
            print("round {} {} process(es): {:6.1f} s  load {:.1f} -> {:.1f}  accuracy {}  parameters {}".format(
                r + 1, processes, master["seconds"], before, after, master["accuracy"], master["parameters"]),
                flush=True)
    one, two = statistics.median(times[1]), statistics.median(times[2])
    ranks_equal = len({result["digest"] for result in last[2]}) == 1
    print("median: 1 process {:.1f} s, 2 processes {:.1f} s, ratio {:.2f} (target on an idle machine: "
          "at most 0.65)".format(one, two, two / one))
    print("both processes returned the same model: {} (digest {})".format(ranks_equal, last[2][0]["digest"]))
    print("1 process vs 2: accuracy {} vs {}, parameters {} vs {}".format(
        last[1][0]["accuracy"], last[2][0]["accuracy"], last[1][0]["parameters"], last[2][0]["parameters"]))
    return 0 if ranks_equal else 1


if __name__ == "__main__":
    sys.exit(main())

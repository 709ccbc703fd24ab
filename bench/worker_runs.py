"""One measured run of a bench in a process and an engine home of its own, at one torch thread, the console
quiet, the result cache on or off; the reference model such a run optimizes; and the machine's load, printed
beside a bench's figures."""
import json
import os
import subprocess
import sys
import tempfile


def worker_run(script, args, cache, home=None):
    """Runs ``script --worker ARGS`` and gives the JSON of its last line; exits with its output where it failed.
    ``home``: the engine home to run in (a rerun's: the home of the run before it), a fresh one by default."""
    home = home or tempfile.mkdtemp(prefix="zorvat-bench-")
    env = dict(os.environ, ZORVAT_HOME=home, ZORVAT_CACHE="1" if cache else "0",
               ZORVAT_CONSOLE_LEVEL="ERROR", OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, script, "--worker", *map(str, args)], env=env, capture_output=True,
                          text=True)
    if done.returncode:
        sys.exit(f"{args} failed:\n{done.stdout[-2000:]}\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def load():
    """The machine's load average over the last minute."""
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def trained_reference(model, inputs, steps):
    """``model`` trained on ``inputs`` (64 patterns, labelled 0 to 9 in turn), as the reference a user hands over:
    the search then has a target to keep. Torch is imported by the worker that calls it, not by the bench."""
    import torch
    from torch import nn

    labels = torch.arange(len(inputs)) % 10
    optimizer = torch.optim.Adam(model.parameters(), lr=1e-2)
    for _ in range(steps):
        optimizer.zero_grad()
        nn.functional.cross_entropy(model(inputs), labels).backward()
        optimizer.step()
    return model.eval()

"""What the engine's training loop adds per batch to a plain PyTorch loop, counted by callgrind:
instructions, first-level cache misses and mispredicted branches.

The loops are those of bench_loop_overhead.py (the same tiny network, data and extensions, one
thread). A shared machine moves wall-clock figures of a few percent from one process to the
next; these counts are the same from run to run, so they show what a change to the loop's
per-batch path saves. Every variant runs once to warm up, then once counted at each epoch
length; the cost per batch is the slope between the two. Takes several minutes.

    python bench/bench_loop_instructions.py
    python bench/bench_loop_instructions.py --quick   # the loops once each, natively, uncounted

Needs valgrind and its headers (Debian's valgrind package) and a C compiler; says so and
exits 0 without them.
"""
import copy
import ctypes
import gc
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

SHORT, LONG = 5, 35  # batches per epoch of the two counted runs
VARIANTS = ("plain", "binding", "loop", "engine")
EVENTS = ("Ir", "I1mr", "D1mr", "D1mw", "Bcm", "Bim")
LABELS = {"plain": "plain PyTorch", "binding": "binding's loss, step, optimizer",
          "loop": "engine loop, epoch limit only", "engine": "engine loop, fine-tune extensions"}
TOGGLES = r"""
#include <valgrind/callgrind.h>
void start(void) { CALLGRIND_ZERO_STATS; CALLGRIND_TOGGLE_COLLECT; }
void stop(const char *name) { CALLGRIND_TOGGLE_COLLECT; CALLGRIND_DUMP_STATS_AT(name); }
"""


class Uncounted:
    """The toggles' stand-in outside valgrind."""

    def start(self):
        pass

    def stop(self, name):
        pass


def count_inside_valgrind(toggles):
    """The counted runs, each between the helper's toggles; callgrind writes one dump per run. Without
    `toggles` the same runs go uncounted."""
    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    import torch
    import bench_loop_overhead as b

    torch.set_num_threads(1)
    helper = ctypes.CDLL(toggles) if toggles else Uncounted()
    start, test = b.tiny(), b.data(2, seed=1)
    variant = {"plain": b.PLAIN, "binding": None, "loop": b.epoch_limit_only, "engine": b.fine_tune_extensions}

    def runner(kind, n):
        return b.prepared(variant[kind], copy.deepcopy(start), b.data(n), test)

    for counted in (False, True):  # the first pass warms every path up
        for kind in VARIANTS:
            for n in (SHORT, LONG):
                run = runner(kind, n)
                gc.collect()
                if counted:
                    helper.start()
                run()
                if counted:
                    helper.stop(f"{kind}_{n}".encode())


def read_dumps(folder):
    """{(variant, n): {event: count}} from callgrind's dump files."""
    counts = {}
    for path in folder.iterdir():
        text = path.read_text(errors="replace")
        trigger = re.search(r"^desc: Trigger: Client Request: (\w+)_(\d+)$", text, re.M)
        events = re.search(r"^events: (.+)$", text, re.M)
        totals = re.search(r"^(?:summary|totals): (.+)$", text, re.M)
        if trigger and events and totals:
            values = dict(zip(events.group(1).split(), map(int, totals.group(1).split())))
            counts[trigger.group(1), int(trigger.group(2))] = values
    return counts


def report(counts):
    epochs = 2  # bench_loop_overhead's EPOCHS
    per_batch = {kind: {e: (counts[kind, LONG][e] - counts[kind, SHORT][e]) / (epochs * (LONG - SHORT))
                        for e in EVENTS} for kind in VARIANTS}
    plain = per_batch["plain"]
    print(f"per batch, one torch thread; first-level cache misses (I1mr, D1mr, D1mw) and mispredicted "
          f"branches (Bcm conditional, Bim indirect) as callgrind simulates them")
    print(f"{'':36s}" + "".join(f"{e:>18s}" for e in EVENTS))
    for kind in VARIANTS:
        cells = []
        for e in EVENTS:
            value = per_batch[kind][e]
            cells.append(f"{value:11,.0f}" if kind == "plain" else f"{value - plain[e]:+9,.0f} {100 * (value / plain[e] - 1):+5.1f}%")
        print(f"{LABELS[kind]:36s}" + "".join(f"{c:>18s}" for c in cells))
    print("(rows after the first: the change against plain PyTorch)")


def main():
    if len(sys.argv) == 2 and sys.argv[1].startswith("--inside="):
        count_inside_valgrind(sys.argv[1].split("=", 1)[1])
        return
    if sys.argv[1:] == ["--quick"]:
        count_inside_valgrind(None)
        print("quick: every variant's loops ran once, natively; callgrind's counts (minutes under valgrind) "
              "were skipped")
        return
    if sys.argv[1:]:
        sys.exit(f"usage: {sys.argv[0]} [--quick]")
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not shutil.which("valgrind") or not compiler or not pathlib.Path("/usr/include/valgrind/callgrind.h").exists():
        print("skipped: needs valgrind, its headers and a C compiler")
        return
    with tempfile.TemporaryDirectory(prefix="zorvat-callgrind-") as tmp:
        folder = pathlib.Path(tmp)
        source, toggles = folder / "toggles.c", folder / "toggles.so"
        source.write_text(TOGGLES)
        subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(toggles), str(source)], check=True)
        dumps = folder / "dumps"
        dumps.mkdir()
        command = ["valgrind", "--tool=callgrind", "--collect-atstart=no", "--cache-sim=yes", "--branch-sim=yes",
                   f"--callgrind-out-file={dumps}/callgrind.out", sys.executable, __file__, f"--inside={toggles}"]
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              env=dict(os.environ, PYTHONWARNINGS="ignore"))
        if done.returncode != 0:
            sys.exit("valgrind failed:\n" + done.stderr[-2000:])
        report(read_dumps(dumps))


if __name__ == "__main__":
    main()

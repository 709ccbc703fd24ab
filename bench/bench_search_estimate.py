"""Whether "Estimated time of the search" holds: every estimate a run says against the search's real time,
for a tiny MLP (16 wide, two batches an epoch), an MLP 2048 wide (4 batches an epoch), the demo's CNN, a ResNeXt-like
net at one thread ("resnext": two bottlenecks of 8 groups), and the demo's CNN trained by a user's
own loop (the README's external-loop path), a deep search of an MLP of thirteen linear layers whose first phase
ends after one step, and the README's tuned deep search on a CIFAR-style ResNet-20 with its fine-tuning after each
factorisation, and without it; and what one side-by-side timing of the demo's CNN costs.

Each search but the deep ones is a "latency" run of the demo's configuration, as a user runs it (torch's default
thread count unless --threads), in a process of its own. The deep ones are "compression" runs of the README's tuned
configuration (batch-norm folding, deepsearch, 127 cooking temperatures, a fine-tuning after each factorisation):
"deep" at a delta its first factorisation keeps, so that the factorisation search ends after its first step and
the cooking search follows; "resnet" on the ResNet-20 shape (19 convolutions, 16/32/64 channels) on the digits at
the README's delta 0.02, one torch thread, as the README's tuned figures were measured, and "resnet_no_ft" the same
without a fine-tuning between factorisations; "one_step" a "latency" search of one pruning ratio (its first step
ends it); "million" a "latency" search of a tiny MLP over a training split of a million items (the digits
repeated, 256 a batch, one epoch a step; --items sets another count); "decoded" the same over a dataset that
decodes and transforms each item in Python as it is read, behind --workers loader workers (an epoch's time is
mostly its loading, which a timing of batches the workers loaded ahead would not see); "custom" and "quant" the
demo's "custom" (two operators) and "quantization" searches of one step, a fine-tuning after each operation; "cached" the cnn
search run again with the cache on (ZORVAT_CACHE=1, a home of its own), every step of the rerun taken from the
cache, the rerun judged. The search's real time
runs from the line that said the estimate to the result's measurements (to its last step line where the run
logs no reading of the machine there) (for an estimate said again, from the
first line: it says the whole search). An estimate holds within a factor of two: its "in all" against the whole
search, its "from now" against what was then left (a range holds where it reaches within a factor of two of the
truth; a time the console rounded to whole seconds, where it lies within half a second of that); and none is said at or after the search's last step line. The run log's account of the estimate after
each step, said or not, is judged the same way and printed beneath (it decides nothing).
The machine's load (uptime) is printed beside every row: on a shared machine a search's time moves with it.

    python bench/bench_search_estimate.py                  # every case, then the side-by-side timing
    python bench/bench_search_estimate.py --case tiny      # one case (tiny, mlp2048, cnn, resnext, own_loop, deep, resnet,
                                                           # resnet_no_ft, one_step, million, decoded, custom, quant)
    python bench/bench_search_estimate.py --case million --items 100000   # the million case, smaller
    python bench/bench_search_estimate.py --case decoded --workers 4      # twenty thousand decoded items
    python bench/bench_search_estimate.py --timing-only [--before PATH/halvorin/profiler/side_by_side.py]
    python bench/bench_search_estimate.py --quick          # the tiny MLP's search and two timings
"""
import argparse
import json
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import time

import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))
import optimize_digits as demo  # noqa: E402  (the demo's data, CNN, training and configuration)

MARK = "estimate report: "
ESTIMATE = re.compile(r"^Estimated time of the search(, said again[^:]*| after[^:]*)?: (?:between )?(?:(\d+) days?, )?(\d+):(\d\d):"
                      r"(\d\d)(?: \(d, hh:mm:ss\))?(?: and (?:(\d+) days?, )?(\d+):(\d\d):(\d\d))?")
FROM_NOW = re.compile(r"in all, (?:between )?(?:(\d+) days?, )?(\d+):(\d\d):(\d\d)(?: \(d, hh:mm:ss\))?"
                      r"(?: and (?:(\d+) days?, )?(\d+):(\d\d):(\d\d)(?: \(d, hh:mm:ss\))?)? of it from now")
# The run log's account of the estimate after each step, said or not (seconds, to the millisecond).
PROJECTED = re.compile(r"^Search estimate after (\d+) of at most (\d+): ([\d.]+) s to ([\d.]+) s in all, "
                       r"([-\d.]+) s to ([-\d.]+) s of it after that step \((.*)\)$")
END = "Threads read before the result's measurements"
STEP = re.compile(r"^Step \d+ of at most \d+: ")
# The run log's parts of the first estimate, to the millisecond: the console rounds to whole seconds.
PARTS = re.compile(r"Search estimate: ([\d.]+) s of training at the most \(([\d.]+) s at the fewest\), "
                   r"([\d.]+) s measuring the steps' models \(([\d.]+) s at the fewest\)")
CASES = ("tiny", "mlp2048", "cnn", "resnext", "own_loop", "deep", "resnet", "resnet_no_ft", "one_step", "million",
         "decoded", "custom", "quant", "cached")
# The million case's training items (--items changes it): the digits repeated, 64 numbers each.
MILLION = 1_000_000
# The decoded case's items and loader workers (--items and --workers change them): twenty thousand keep its run
# to a minute or so, and an epoch already long beside the timed batches.
DECODED, WORKERS = 20_000, 0
# The ResNet rows: one torch thread, as the README's tuned figures were measured.
ONE_THREAD = ("resnet", "resnet_no_ft")
# Searches of the demo's "latency" configuration: "resnext" on a ResNeXt-like net at one thread, whose grouped
# convolutions make its batches' times scatter more than a plain net's.
LATENCY_ONE_THREAD = ("resnext",)
# The deep case's delta: the demo's CNN factorised whole and fine-tuned keeps this much of its accuracy, so the
# factorisation search's first step keeps the target and ends it.
DEEP_DELTA = 0.1


def load():
    return open("/proc/loadavg").read().split()[0]


def flat_data(batch_size, train=1200):
    """The digits as 64 numbers each; `batch_size` sets the batches of an epoch of `train` training digits."""
    data = demo.digits_data()
    kept = {"train": train}
    return {name: DataLoader(TensorDataset(loader.dataset.tensors[0].reshape(-1, 64)[:kept.get(name)],
                                           loader.dataset.tensors[1][:kept.get(name)]),
                             batch_size=batch_size if name == "train" else 128, shuffle=name == "train")
            for name, loader in data.items()}


class DecodedDigits(torch.utils.data.Dataset):
    """`items` digits, each decoded from its stored bytes and put through a little numpy work when it is read, as
    a user's dataset reads and transforms a file per sample: its loading, not the tiny model, is most of a step."""

    def __init__(self, inputs, labels, items):
        import numpy as np
        self.raw = [bytes(np.asarray(row * 16, dtype=np.uint8)) for row in inputs.reshape(-1, 64).numpy()]
        self.labels = labels.tolist()
        self.items = items

    def __len__(self):
        return self.items

    def __getitem__(self, index):
        import numpy as np
        if not 0 <= index < self.items:
            raise IndexError(index)
        kept = index % len(self.raw)
        image = np.frombuffer(self.raw[kept], dtype=np.uint8).astype(np.float32).reshape(8, 8) / 16.0
        for _ in range(2):  # a transform's work: a few small array passes a sample
            image = np.clip(image + 0.0 * np.fft.ifft2(np.fft.fft2(image)).real, 0.0, 1.0)
        return torch.from_numpy(image.reshape(64).copy()), self.labels[kept]


def mlp(width):
    return nn.Sequential(nn.Linear(64, width), nn.ReLU(), nn.Linear(width, width), nn.ReLU(), nn.Linear(width, 10))


class NextBlock(nn.Module):
    """A ResNeXt bottleneck on the digits: 1x1 to `width`, 3x3 in `groups` groups, 1x1 back, added to its input."""

    def __init__(self, channels=16, width=64, groups=8):
        super().__init__()
        self.body = nn.Sequential(
            nn.Conv2d(channels, width, 1, bias=False), nn.BatchNorm2d(width), nn.ReLU(),
            nn.Conv2d(width, width, 3, padding=1, groups=groups, bias=False), nn.BatchNorm2d(width), nn.ReLU(),
            nn.Conv2d(width, channels, 1, bias=False), nn.BatchNorm2d(channels))

    def forward(self, x):
        return torch.relu(self.body(x) + x)


def resnext_like():
    """A stem, two ResNeXt bottlenecks (64 channels in 8 groups inside each) and a linear head."""
    return nn.Sequential(nn.Conv2d(1, 16, 3, padding=1), nn.BatchNorm2d(16), nn.ReLU(), NextBlock(), NextBlock(),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(16, 10))


def deep_mlp(width=256, hidden=13):
    """`hidden` linear layers `width` wide, each with batch norm (a plain MLP this deep hardly trains), and the
    classifier."""
    layers, inputs = [], 64
    for _ in range(hidden):
        layers += [nn.Linear(inputs, width), nn.BatchNorm1d(width), nn.ReLU()]
        inputs = width
    return nn.Sequential(*layers, nn.Linear(width, 10))


def case_setup(case, seed=0):
    """(reference model, data, external loop or None), `seed` drawing the reference's weights (and, for the ResNet
    rows, which digits go where). The reference trains on one thread, as a user's script on a shared machine
    would: at torch's default count beside a load its batches crawl, and that is no part of the search."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        return made_case(case, seed)
    finally:
        torch.set_num_threads(threads)


def made_case(case, seed):
    demo.seed_everything(seed)
    if case == "tiny":
        # Two batches an epoch: a step is mostly what it costs besides its training (building, measuring).
        data = flat_data(32, train=64)
        return demo.train_reference(mlp(16), data["train"], epochs=4), data, None
    if case == "deep":
        # Ten linear layers to factorise: the factorisation search's bound is many steps, as on a ResNet-20.
        data = flat_data(32)
        return demo.train_reference(deep_mlp(), data["train"], epochs=8), data, None
    if case in ONE_THREAD:
        from resnets import CifarResNet
        data = demo.digits_data(seed=seed)
        return demo.train_reference(CifarResNet(channels=1), data["train"], epochs=8), data, None
    if case == "one_step":
        # A "latency" search of one step (one pruning ratio): its first step ends it.
        data = flat_data(32)
        return demo.train_reference(mlp(64), data["train"], epochs=4), data, None
    if case == "million":
        # A training split of a million items (the digits repeated) behind a shuffled loader of 256 a batch: an
        # epoch of four thousand batches, of which the estimate times five.
        data = flat_data(256)
        train = data["train"].dataset.tensors
        repeat = -(-MILLION // len(train[0]))
        items = TensorDataset(train[0].repeat(repeat, 1)[:MILLION], train[1].repeat(repeat)[:MILLION])
        data["train"] = DataLoader(items, batch_size=256, shuffle=True)
        return demo.train_reference(mlp(16), flat_data(32)["train"], epochs=4), data, None
    if case == "decoded":
        # The digits repeated, each decoded and transformed in Python when it is read (--workers loader workers):
        # an epoch's time is mostly its loading.
        data = flat_data(256)
        inputs, labels = data["train"].dataset.tensors
        data["train"] = DataLoader(DecodedDigits(inputs, labels, DECODED), batch_size=256, shuffle=True,
                                   num_workers=WORKERS)
        return demo.train_reference(mlp(16), flat_data(32)["train"], epochs=4), data, None
    if case == "mlp2048":
        data = flat_data(300)  # 4 batches an epoch
        return demo.train_reference(mlp(2048), data["train"], epochs=4), data, None
    data = demo.digits_data()
    if case == "resnext":
        return demo.train_reference(resnext_like(), data["train"], epochs=4), data, None
    reference = demo.train_reference(demo.digits_cnn(), data["train"], epochs=4)
    if case in ("cnn", "custom", "quant"):
        return reference, data, None
    from zorvat.training import ExternalTrainingLoop

    def train(native_model, args):
        optimizer = torch.optim.Adam(native_model.parameters(), lr=args["lr"])
        for _ in range(args["epochs"]):
            native_model.train()
            for x, y in data["train"]:
                optimizer.zero_grad()
                nn.functional.cross_entropy(native_model(x), y).backward()
                optimizer.step()
        return native_model.eval()
    return reference, data, ExternalTrainingLoop(train, {"epochs": 2, "validation": True, "lr": 1e-3})


def run_case(case, seed=0, delta=None):
    """One search; prints, as JSON, every console line with its second since run() started, and the end. `delta`
    replaces the ResNet rows' 0.02."""
    import logging
    from zorvat import Zorvat
    from zorvat_torch.framework import TorchFramework

    reference, data, loop = case_setup(case, seed)
    lines, started = [], [time.perf_counter()]

    class Lines(logging.Handler):
        def emit(self, record):
            lines.append((time.perf_counter() - started[0], record.levelname, record.getMessage()))
    root = logging.getLogger("zorvat")
    root.addHandler(Lines(level=logging.DEBUG))
    with tempfile.TemporaryDirectory(prefix="zorvat-bench-exports-") as exports:
        if case == "deep":
            config = demo.merged(demo.run_config("compression", DEEP_DELTA, exports), demo.TUNED["compression"])
        elif case in ONE_THREAD:
            config = demo.tuned_config("compression", delta or 0.02, exports)
            if case == "resnet_no_ft":
                config["finetune_policy"]["kwargs"]["threshold"] = 0.0   # no factorisation keeps less than none
            torch.set_num_threads(1)
        elif case in ("custom", "quant"):
            # The demo's per-layer configuration (two operators) and its quantization rules, each with a
            # fine-tuning of one epoch after every operation (their default policy): one step of many trainings.
            config = demo.run_config("custom" if case == "custom" else "quantization", 0.05, exports)
        else:
            config = demo.run_config("latency", 0.05, exports)
            if case in LATENCY_ONE_THREAD:
                torch.set_num_threads(1)
        if case == "one_step":
            config["bspu"] = {"steps": 1}
        if case in ("million", "decoded"):
            config["full_trainer"]["epochs"] = 1  # an epoch a step: the steps are long enough
        config["console_level"] = "warning"
        if loop is not None:
            # As the README's own-loop example: the engine's training settings left at their defaults (100
            # epochs a training), which the user's loop, training its own 2, never reads.
            del config["full_trainer"], config["finetune_policy"]
            config["external_training_loop"] = loop
        started[0] = time.perf_counter()
        Zorvat(TorchFramework(), data, reference, config).run()
        seconds = time.perf_counter() - started[0]
    print(MARK + json.dumps({"lines": lines, "seconds": seconds}), flush=True)


def seconds_of(groups):
    days, hours, minutes, seconds = (int(g or 0) for g in groups)
    return days * 86400 + hours * 3600 + minutes * 60 + seconds


def judge(report):
    lines = report["lines"]
    # The search's last step line, by its place among the lines: an estimate said in the same millisecond after
    # it still follows it.
    last_step = max((n for n, (_, level, text) in enumerate(lines) if level == "USERINFO" and STEP.match(text)),
                    default=len(lines))
    # The search ends before the result's measurements; a run that reads the machine no more (a model that does
    # not gain from threads) logs no reading there, and its last step line ends the search.
    end = next((t for t, _, text in lines if text == END),
               lines[last_step][0] if last_step < len(lines) else report["seconds"])
    rows, first, parts = [], None, None
    for n, (t, level, text) in enumerate(lines):
        found = PARTS.match(text)
        if found and parts is None:
            most, fewest, measuring, measuring_fewest = map(float, found.groups())
            parts = (fewest + measuring_fewest, most + measuring)
        if level == "USERINFO" and text.startswith("Estimated time of the search") and first is None:
            first = t  # the search starts here, whether its time was told or not
        match = ESTIMATE.match(text)
        if level != "USERINFO" or not match:
            continue
        low = seconds_of(match.groups()[1:5])
        high = seconds_of(match.groups()[5:9]) if match.group(7) is not None else low
        if not rows:
            low, high = parts or (low, high)
        real = end - first
        # The console says whole seconds: a time it rounded holds where it lies within half a second of holding
        # (a rerun of 0.1 s said "0:00:00 in all"). The first row is judged on the run log's own figures.
        rounded = 0.5 if rows else 0.0
        ok = real > 0 and low - rounded <= 2.0 * real and high + rounded >= 0.5 * real and n < last_step
        left = FROM_NOW.search(text)
        if left:
            from_now, real_left = seconds_of(left.groups()[:4]), end - t
            until = seconds_of(left.groups()[4:]) if left.group(6) is not None else from_now
            ok = (ok and real_left > 0 and from_now - 0.5 <= 2.0 * real_left and until + 0.5 >= 0.5 * real_left)
            from_now = (from_now, until)
        rows.append({"at": t, "low": low, "high": high, "real": real, "text": text, "ok": ok,
                     "left": (from_now, real_left) if left else None, "after_last": n > last_step})
    told_later = [text for _, level, text in lines if level == "USERINFO" and "cannot be told" in text]
    return rows, told_later, projections(lines, first, end)


def projections(lines, first, end):
    """The run log's account of the estimate after each step, said or not, against the truth."""
    rows = []
    for t, _, text in lines:
        found = PROJECTED.match(text)
        if not found or first is None:
            continue
        low, high, left_low, left_high = map(float, found.groups()[2:6])
        real, real_left = end - first, end - t
        ok = low <= 2.0 * real and high >= 0.5 * real and left_low <= 2.0 * real_left and left_high >= 0.5 * real_left
        rows.append({"after": f"{found.group(1)} of at most {found.group(2)}", "in_all": (low, high),
                     "from_now": (left_low, left_high), "real": real, "left": real_left, "said": found.group(7),
                     "ok": ok})
    return rows


def steps_of(report):
    """The step lines of a search whose steps are few enough to list (the deep ones), with their times."""
    steps = [(t, text) for t, level, text in report["lines"] if level == "USERINFO" and STEP.match(text)]
    return steps if len(steps) <= 20 else []


def span(low, high):
    return f"{low:.1f}" if abs(high - low) < 0.05 else f"{low:.1f}-{high:.1f}"


def bench_case(case, threads, seed=0, delta=None):
    env = dict(os.environ)
    for name in ("OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        env.pop(name, None)
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    before = load()
    more = ["--seed", str(seed), "--items", str(DECODED if case == "decoded" else MILLION), "--workers", str(WORKERS)] + (["--delta", str(delta)] if delta else [])
    run_as = case
    if case == "cached":
        # The first run fills a cache of its own; the rerun, the same search, finds each step there.
        home = tempfile.mkdtemp(prefix="zorvat-bench-home-")
        env.update(ZORVAT_HOME=home, ZORVAT_CACHE="1")
        run_as = "cnn"
        subprocess.run([sys.executable, __file__, "--run", run_as] + more, env=env, capture_output=True, text=True)
    done = subprocess.run([sys.executable, __file__, "--run", run_as] + more, env=env, capture_output=True, text=True)
    report = next((json.loads(line[len(MARK):]) for line in done.stdout.splitlines() if line.startswith(MARK)), None)
    if report is None:
        print(f"{case}: the search failed\n{done.stderr[-3000:]}")
        return False
    rows, told, logged = judge(report)
    chosen = f" (seed {seed}" + (f", delta {delta})" if delta else ")") if seed or delta else ""
    print(f"\n{case}{chosen}: run {report['seconds']:.1f} s, load {before} before, {load()} after")
    for line in told:
        print(f"  said: {line}")
    for row in rows:
        left = (f"; from now {span(*row['left'][0])} s against {row['left'][1]:.1f} s left" if row["left"] else "")
        after = " (after the search's last step line)" if row["after_last"] else ""
        print(f"  at {row['at']:6.1f} s: estimate {span(row['low'], row['high'])} s against {row['real']:.1f} s "
              f"real{left}{after}  {'holds' if row['ok'] else 'OFF'}\n    {row['text']}")
    for t, text in steps_of(report):
        print(f"  at {t:6.1f} s: {text[:150]}")
    for row in logged:
        print(f"  run log after {row['after']}: {span(*row['in_all'])} s in all against {row['real']:.1f} s, "
              f"{span(*row['from_now'])} s from then against {row['left']:.1f} s left  "
              f"{'holds' if row['ok'] else 'off'} ({row['said']})")
    return bool(rows) and all(row["ok"] for row in rows)


def side_by_side_module(path):
    """The side-by-side module of another build (its ``side_by_side.py``), loaded beside this one."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("side_by_side_before", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def side_by_side_cost(repeats, before=None):
    """One side-by-side timing of the demo's CNN against a half-width copy, as the verdict takes it: its wall
    and thread CPU time against its rounds times one pass of each model, and its share against the share a
    user's loop gives (each model's passes in a row); with ``before`` (a build's side_by_side.py), that build's
    timings too, alternately in this process."""
    from halvorin.profiler import side_by_side
    from halvorin.profiler.side_by_side import measure_alone
    torch.set_num_threads(1)
    data = demo.digits_data()
    batch = demo.test_batch(data)
    demo.seed_everything(0)
    reference = demo.digits_cnn().eval()
    smaller = nn.Sequential(
        nn.Conv2d(1, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU(),
        nn.Conv2d(8, 16, 3, padding=1), nn.BatchNorm2d(16), nn.ReLU(), nn.MaxPool2d(2),
        nn.Conv2d(16, 32, 3, padding=1), nn.BatchNorm2d(32), nn.ReLU(),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(32, 10)).eval()
    builds = [("this build", side_by_side)] + ([("before", side_by_side_module(before))] if before else [])

    def users_share():
        """The share a user's loop reads: 50 passes of each model in a row, thread CPU time, median of 5."""
        def loop(model):
            start = time.thread_time()
            for _ in range(50):
                model(batch)
            return time.thread_time() - start
        return statistics.median(loop(smaller) / loop(reference) for _ in range(5))

    with torch.no_grad():
        passes = measure_alone(lambda: reference(batch)) + measure_alone(lambda: smaller(batch))
        print(f"\nside-by-side timing of the demo's CNN (batch of 64, one thread) against a half-width copy; "
              f"one pass of each: {1000 * passes:.2f} ms; a user's loop reads {users_share():.3f}; load {load()}")
        walls = {name: [] for name, _ in builds}
        for _ in range(repeats):
            for name, module in builds:
                start, cpu = time.perf_counter(), time.thread_time()
                timing = module.measure_side_by_side(lambda: reference(batch), lambda: smaller(batch))
                wall, cpu = time.perf_counter() - start, time.thread_time() - cpu
                walls[name].append(wall / (timing.rounds * passes))
                print(f"  {name}: {wall:.3f} s ({cpu:.3f} s CPU), {timing.rounds} rounds, "
                      f"{wall / (timing.rounds * passes):.1f} x rounds x one pass of each "
                      f"({cpu / (timing.rounds * passes):.1f} x by CPU time); share {timing.share_text()} "
                      f"({timing.verdict}); a user's loop {users_share():.3f}; load {load()}")
    for name, ratios in walls.items():
        print(f"  {name}: median {statistics.median(ratios):.1f} x rounds x one pass of each; load {load()} after")


def main():
    global MILLION, DECODED, WORKERS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--case", choices=CASES)
    parser.add_argument("--threads", type=int, default=0, help="OMP_NUM_THREADS for the searches (0: torch's own)")
    parser.add_argument("--timing-only", action="store_true")
    parser.add_argument("--quick", action="store_true", help="the tiny MLP's search and two timings")
    parser.add_argument("--before", help="another build's halvorin/profiler/side_by_side.py, timed alternately "
                                         "with this one's")
    parser.add_argument("--seed", type=int, default=0, help="the seed of the reference's weights (and of the ResNet "
                                                            "rows' digits)")
    parser.add_argument("--delta", type=float, help="the ResNet rows' delta (0.02, the README's)")
    parser.add_argument("--items", type=int, help="the million case's training items (a million), or the decoded "
                                                  "case's (twenty thousand)")
    parser.add_argument("--workers", type=int, default=0, help="the decoded case's loader workers")
    parser.add_argument("--run", choices=CASES, help=argparse.SUPPRESS)
    args = parser.parse_args()
    MILLION, DECODED, WORKERS = args.items or MILLION, args.items or DECODED, args.workers
    if args.run:
        return run_case(args.run, args.seed, args.delta)
    held = True
    if not args.timing_only:
        print(f"uptime: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
        for case in [args.case] if args.case else ["tiny"] if args.quick else CASES:
            held = bench_case(case, args.threads, args.seed, args.delta) and held
    side_by_side_cost(2 if args.quick else 5, args.before)
    print(f"uptime: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    # A quick pass proves the path: its figures are too few to hold or fail anything.
    return 0 if held or args.quick else 1


if __name__ == "__main__":
    sys.exit(main())

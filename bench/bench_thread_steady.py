"""Whether a run at torch's default thread count holds its count where the machine holds, stops reading the
machine once no reading could change the count, costs no more than its one-thread twin from a busy start, and
counts its free cores among the CPUs it may use.

Each case runs the demo's "latency" search (bench_busy_machine.py's --threads-search child, the machine's own
run queue) twice at once (the confined case one after the other): at torch's default count and at one thread
(OMP_NUM_THREADS=1), beside a load the case starts first:

- busy start: twice as many busy processes as cores, the whole run long;
- steady: six busy processes, the whole run long (the machine's other work jitters around them);
- confined: both runs under `taskset -c 0,1`, one after the other, six busy processes pinned to the other CPUs;
- chosen: the first run at OMP_NUM_THREADS=4, no load added (a count the user chose: no reading after the
  first, no line of a change);
- free: no load added;
- fixed: no load added, the twin at OMP_NUM_THREADS=<cores> (the best fixed count for a model that gains from
  threads), one after the other, the order turned at each draw: what the default run's own work (its readings,
  its weighing of the model) costs against a count fixed by the user; with --net mlp2048, a model that gains;
- fixed-control: the same, both runs at OMP_NUM_THREADS=<cores>: the method's own spread.

For each: both runs' wall and CPU seconds and their ratios, the default run's readings of the machine (and
how many came after its last change of count), its changes of count and thread lines, and the one-minute load
average (`uptime`) before and after. Nothing here is a pass/fail: the table is the record.

    python bench/bench_thread_steady.py [--net cnn] [--epochs 1] [--cases busy,steady,confined,chosen,free]
                                        [--busy 40]
    python bench/bench_thread_steady.py --quick     # the free case alone
    python bench/bench_thread_steady.py --net mlp2048 --cases fixed,fixed-control --draws 4
    python bench/bench_thread_steady.py --weigh-only --draws 5 [--before PATH/zorvat/run_threads.*.so]
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import bench_busy_machine as busy_machine  # noqa: E402  (its nets, training and --threads-search child)
from bench_busy_latency import Load  # noqa: E402

CORES = os.cpu_count() or 1
# name: (busy processes, the CPUs they spin on, the runs' taskset CPUs, the first run's OMP_NUM_THREADS, the
# twin's, whether they run one after the other)
CASES = {
    "busy": (2 * CORES, None, None, None, "1", False),
    "steady": (6, None, None, None, "1", False),
    "confined": (6, "2-{}".format(CORES - 1), "0,1", None, "1", True),
    "chosen": (0, None, None, "4", "1", False),
    "free": (0, None, None, None, "1", False),
    "fixed": (0, None, None, None, str(CORES), True),
    "fixed-control": (0, None, None, str(CORES), str(CORES), True),
}
THREAD_LINES = ("this run now trains and measures on", "torch would run", "torch runs", "does not gain from threads")


def child(net, reference, epochs, delta, threads, cpus, quiet):
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    env.pop("MKL_NUM_THREADS", None)
    if threads is not None:
        env["OMP_NUM_THREADS"] = threads
    pinned = ["taskset", "-c", cpus] if cpus else []
    return subprocess.Popen(pinned + [sys.executable, busy_machine.__file__, "--delta", str(delta), "--threads-search",
                                      net, str(reference), str(epochs), str(quiet)],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)


def what_it_said(run):
    """The default run's count changes, its thread lines and its readings after its last change."""
    lines = run.get("lines", [])
    changes = [t for (_, before, _, _), (t, now, _, _) in zip(lines, lines[1:]) if now != before]
    said = [(t, n, text) for t, n, level, text in lines
            if level in ("WARNING", "USERINFO") and any(s in text for s in THREAD_LINES)]
    last = changes[-1] if changes else 0.0
    readings = run.get("readings", [])
    counts = [lines[0][1]] + [now for (_, b, _, _), (_, now, _, _) in zip(lines, lines[1:]) if now != b] \
        if lines else []
    # The weighing's figures: the run log's line when the model gains, the console's when it does not.
    weighed = [text for _, _, _, text in lines if "times its time on one" in text]
    return {"changes": len(changes), "counts": counts, "said": said, "weighed": weighed, "readings": len(readings),
            "readings_after": sum(1 for t in readings if t > last)}


def run_case(name, args, work, reference, draw=0):
    busy, load_cpus, cpus, chosen, twin, apart = CASES[name]
    if name == "busy" and args.busy is not None:
        busy = args.busy
    quiet = work / "run-queue"
    quiet.write_text("real")
    load = Load(busy, load_cpus) if busy else None
    processes = []
    try:
        time.sleep(2 if busy else 0)
        before = os.getloadavg()[0]
        started = time.monotonic()
        if apart:  # one after the other: on the CPUs it runs on, the twin would be the other's load
            reports = []
            order = (chosen, twin) if draw % 2 == 0 else (twin, chosen)
            for threads in order:
                processes = [child(args.net, reference, args.epochs, args.delta, threads, cpus, quiet)]
                reports += busy_machine.collect(processes, started + args.timeout)
            default, one = reports if draw % 2 == 0 else reports[::-1]
        else:
            processes = [child(args.net, reference, args.epochs, args.delta, threads, cpus, quiet)
                         for threads in (chosen, twin)]
            default, one = busy_machine.collect(processes, started + args.timeout)
        after = os.getloadavg()[0]
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        if load is not None:
            load.stop()
    row = {"case": name, "load": (before, after), "default": default, "one": one, "twin": twin,
           **what_it_said(default)}
    print(f"\n{name}: load average {before:.1f} before, {after:.1f} after; first run's counts {row['counts']}; "
          f"seconds {default.get('seconds', 0):.2f} against the twin's (at {twin} thread(s)) "
          f"{one.get('seconds', 0):.2f}", flush=True)
    for t, n, text in row["said"]:
        print(f"  {t:6.1f} s, {n} thread{'s' if n != 1 else ''}: {text}", flush=True)
    for text in row["weighed"]:
        print(f"  weighed: {text}", flush=True)
    for label, run in (("default", default), ("twin", one)):
        spent = sorted(run.get("thread_cpu", {}).items(), key=lambda item: -item[1])
        print(f"  {label} run's CPU s by thread: " + ", ".join(f"{name} {seconds:.1f}" for name, seconds in spent),
              flush=True)
    return row


def weighing_cost(draws, before=None):
    """What the weighing of a model that gains from threads costs a default run: `RunThreads.weigh` on a training
    step of the MLP 2048 wide (a batch of 300) at the count the machine's free cores allow, its wall seconds
    against one training step on one thread and one on that count; with ``before`` (another build's
    ``run_threads`` extension), that build's weighing too, alternately in this process."""
    import importlib.util
    from types import SimpleNamespace

    import torch
    from zorvat import run_threads
    builds = [("this build", run_threads)]
    if before:
        spec = importlib.util.spec_from_file_location("build_before.run_threads", before)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        builds.append(("before", module))
    model = busy_machine.wide_mlp()
    x, y = torch.randn(300, 64), torch.randint(0, 10, (300,))

    def step():
        model.zero_grad(set_to_none=True)
        torch.nn.functional.cross_entropy(model(x), y).backward()

    def timed(count):
        torch.set_num_threads(count)
        step()
        start = time.perf_counter()
        step()
        return time.perf_counter() - start

    found = torch.get_num_threads()
    print(f"\nthe weighing of an MLP 2048 wide on a training step, torch's {found} threads; load "
          f"{os.getloadavg()[0]:.1f}", flush=True)
    for draw in range(draws):
        for name, module in builds:
            torch.set_num_threads(found)
            framework = SimpleNamespace(compute_threads=torch.get_num_threads, threads_chosen=lambda: False,
                                        set_compute_threads=torch.set_num_threads)
            threads = module.RunThreads(framework)
            threads.start()
            threads.before("the checks")
            count = threads.threads
            start = time.perf_counter()
            threads.weigh(lambda: model(x), step=step)
            seconds = time.perf_counter() - start
            after = threads.threads
            threads.restore()
            one, many = timed(1), timed(count)
            print(f"  {name}: weighed at {count} threads in {seconds:.3f} s = {seconds / one:.1f} steps on one "
                  f"thread ({one:.3f} s) or {seconds / many:.1f} on {count} ({many:.3f} s); count after: {after}; "
                  f"load {os.getloadavg()[0]:.1f}", flush=True)
    torch.set_num_threads(found)


def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "-"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--net", default="cnn", choices=sorted(busy_machine.NETS))
    parser.add_argument("--epochs", type=int, default=1)
    parser.add_argument("--delta", type=float, default=0.05)
    parser.add_argument("--timeout", type=float, default=900)
    parser.add_argument("--quick", action="store_true", help="the free case alone")
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--busy", type=int, default=None, help="busy processes of the busy case (default: twice "
                                                                 "the cores)")
    parser.add_argument("--draws", type=int, default=1, help="times each case runs")
    parser.add_argument("--weigh-only", action="store_true", help="what the weighing of a model costs, alone")
    parser.add_argument("--before", help="with --weigh-only: another build's zorvat/run_threads extension, "
                                         "weighed alternately with this one's")
    args = parser.parse_args(argv)
    if args.weigh_only:
        weighing_cost(max(args.draws, 1), args.before)
        return 0
    names = ["free"] if args.quick else [name for name in args.cases.split(",") if name]
    unknown = [name for name in names if name not in CASES]
    if unknown:
        parser.error("unknown cases: {}".format(", ".join(unknown)))
    rows = []
    with tempfile.TemporaryDirectory(prefix="zorvat-bench-steady-") as work:
        work = pathlib.Path(work)
        reference = work / "reference.pt"
        busy_machine.train(args.net, 0, 2, reference)
        for name in names:
            for draw in range(args.draws):
                rows.append(run_case(name, args, work, reference, draw))
    print(f"\n{args.net}, {args.epochs} epoch(s) a training; load: one-minute load average before / after the case")
    print("\n| case | load | first run s | twin s (its threads) | wall ratio | first CPU s | twin CPU s | CPU ratio | "
          "readings (after the last change) | count changes | thread lines |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        d, o = row["default"], row["one"]
        print(f"| {row['case']} | {row['load'][0]:.0f} / {row['load'][1]:.0f} | {d.get('seconds', 0):.1f} | "
              f"{o.get('seconds', 0):.1f} ({row['twin']}) | {ratio(d.get('seconds'), o.get('seconds'))} | "
              f"{d.get('cpu', 0):.1f} | "
              f"{o.get('cpu', 0):.1f} | {ratio(d.get('cpu'), o.get('cpu'))} | {row['readings']} "
              f"({row['readings_after']}) | {row['changes']} | {len(row['said'])} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

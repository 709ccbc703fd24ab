"""The run's torch thread count: read before every phase that runs the model and every few seconds of a
training, never above the free cores nor what the model can use, the search's estimate said again when the
count changes, and torch's count put back at the end. The machine is a scripted reading and the passes of the
model a clock that the count sets: nothing here is timed."""
import logging
from types import SimpleNamespace

import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from halvorin.profiler import side_by_side
from helpers.machine_doubles import ScriptedMachine
from zorvat import run_context, run_threads, search_estimate
from zorvat_torch.data import TorchDataLoader

LOWERED = ("The threads of other processes running now (about 30.0) leave none of this machine's 8 cores free: "
           "this run now trains and measures on 1 thread")


def framework(threads=8, chosen=False):
    made = SimpleNamespace(threads=threads, set_to=[])

    def set_threads(count):
        made.threads = count
        made.set_to.append(count)
    made.compute_threads = lambda: made.threads
    made.threads_chosen = lambda: chosen
    made.set_compute_threads = set_threads
    return made


class Machine(ScriptedMachine):
    """Other processes' running threads as the test sets them (`others`), at every look at the run queue."""

    def __init__(self, others=0):
        super().__init__(0)
        self.others, self.looks = others, 0

    def running(self):
        self.looks += 1
        return self.others + 1, 1


@pytest.fixture
def machine(monkeypatch):
    made = Machine()
    monkeypatch.setattr(side_by_side, "machine", made)
    return made


@pytest.fixture
def clocks(monkeypatch):
    """A pass of the model takes `work[count]` seconds on the clock the passes are timed by (half at each
    reading of it); the clock of the readings moves only when the test moves it, or by what the run sleeps."""
    clocks = SimpleNamespace(now=0.0, monotonic=100.0, work={}, threads=lambda: 1)

    def perf_counter():
        clocks.now += clocks.work.get(clocks.threads(), 1.0) / 2
        return clocks.now

    def sleep(seconds):
        clocks.monotonic += seconds
    monkeypatch.setattr(run_threads, "perf_counter", perf_counter)
    monkeypatch.setattr(run_threads, "monotonic", lambda: clocks.monotonic)
    monkeypatch.setattr(run_threads, "sleep", sleep)
    return clocks


def fitted(made, clocks, work):
    clocks.work, clocks.threads = work, lambda: made.threads
    return run_threads.RunThreads(made)


def userinfo(caplog):
    return [r.getMessage() for r in caplog.records if r.levelname == "USERINFO"]


# The count moves only when the free cores lie beyond it by a clear margin (a whole core and a quarter of the
# count) at two readings: down a second apart (a move to half the count or less confirmed by a reading a quarter
# of a second later, at once), up three seconds apart; it goes to the nearer of the counts they allow, and a
# reading within the margin drops the move. The first reading sets the count at once. (seconds since the
# first reading, other processes' running threads) in turn, and the count after each.
STEADY = {
    "a load that jitters by a few threads": ([(0, 5), (3, 4), (6, 6), (9, 5), (12, 3), (15, 6), (18, 4), (21, 5)],
                                             [3, 3, 3, 3, 3, 3, 3, 3]),
    "free cores that stay up": ([(0, 30), (3, 0), (4, 0), (6, 2)], [1, 1, 1, 6]),
    # Idle cores read a little busy with the kernel's own work: the count still goes back to all of them.
    "free cores back but for the kernel's work": ([(0, 30), (3, 0.2), (6, 0.2)], [1, 1, 8]),
    "free cores short of the margin": ([(0, 2), (3, 1.4), (6, 1.4)], [6, 6, 6]),
    "a drop that stays": ([(0, 0), (3, 2), (3.5, 2), (4.5, 3)], [8, 8, 8, 6]),
    "a drop within the margin": ([(0, 0), (3, 1), (6, 1)], [8, 8, 8]),
    "a drop that goes back": ([(0, 0), (3, 2), (4.5, 1), (6, 2)], [8, 8, 8, 8]),
    "a drop to none free": ([(0, 0), (3, 30)], [8, 1]),
}


@pytest.mark.parametrize("readings, counts", STEADY.values(), ids=STEADY.keys())
def test_the_count_moves_only_when_the_free_cores_move_clearly_and_stay_moved(machine, clocks, caplog, readings,
                                                                             counts):
    made = framework()
    threads = run_threads.RunThreads(made)
    seen = []
    with caplog.at_level(logging.INFO):
        for seconds, others in readings:
            clocks.monotonic, machine.others = 100.0 + seconds, others
            threads.before("a phase")
            seen.append(made.threads)
    assert seen == counts
    changes = [line for line in userinfo(caplog) if "this run now trains and measures on" in line]
    assert len(changes) == len({*counts[1:]} - {counts[0]})
    threads.restore()
    assert made.threads == 8


# A batch that takes several times the usual one is a load that arrived: the machine is read then, not at the next
# interval, and an urgent move down is confirmed at once. A slower batch within the jitter, one too short to tell,
# or a run already on one thread reads nothing early. (the usual batch's seconds, the slow one's, other processes'
# running threads at the first reading)
SLOWED = {
    "ten times the usual batch": (0.1, 1.0, 0, True),
    "within the jitter": (0.1, 0.25, 0, False),
    "too short to tell": (0.01, 0.04, 0, False),
    "already on one thread": (0.1, 1.0, 30, False),
}


@pytest.mark.parametrize("usual, slow, others, read", SLOWED.values(), ids=SLOWED.keys())
def test_a_batch_that_slows_down_reads_the_machine_at_once(machine, clocks, usual, slow, others, read):
    made = framework()
    threads = run_threads.RunThreads(made)
    machine.others = others
    threads.before("a phase")
    started = made.threads
    machine.others, looks = 30, machine.looks
    clocks.monotonic += 1.0
    for _ in range(5):
        clocks.monotonic += usual
        threads.during()
    clocks.monotonic += slow             # still within the interval between readings
    threads.during()
    assert (machine.looks > looks, made.threads) == (read, 1 if read else started)


# Within a training the machine is read once a few seconds have passed since the last reading, a second while a
# move down waits to be confirmed; a count the user chose is read once (for its line) and never again.
def test_within_a_training_the_machine_is_read_every_few_seconds(machine, clocks, caplog):
    made = framework()
    threads = run_threads.RunThreads(made)
    threads.before("a phase")
    machine.others, looks = 2, machine.looks
    threads.during()                   # no time has passed since the last reading
    assert machine.looks == looks and made.threads == 8
    clocks.monotonic += 3.5
    threads.during()                   # a move down found ...
    clocks.monotonic += 0.5
    threads.during()
    assert made.threads == 8 and machine.looks == looks + 5
    clocks.monotonic += 0.6
    threads.during()                   # ... and confirmed a second later
    assert made.threads == 6

    chosen = framework(chosen=True)
    kept = run_threads.RunThreads(chosen)
    machine.others, looks = 30, machine.looks
    kept.before("a phase")
    for others in (0, 30):
        machine.others = others
        clocks.monotonic += 10
        kept.before("a phase")
        kept.during()
    kept.restore()
    assert chosen.set_to == [] and machine.looks == looks + 5 and not kept.reads


# A model whose pass on the free cores' count takes more than 0.8 times its time on one thread runs on one for the
# rest of the run, said once, and the machine is read no more; one that gains keeps the free cores. With no core
# free when it is weighed, the model is weighed at the first move up.
# The passes: one untimed on one thread (on a crowded machine each pass on the threads is dear), then rounds of
# one on one thread and one on the threads until a second of them has gone by, at most five; at once when the
# threads take twice as long (on a crowded machine a pass on them can take seconds), and after two rounds that
# both took at most half the time on the threads: the passes on one thread are the weighing's cost, and an MLP
# 2048 wide spent most of a second on them before its first training. The first round's pass on the threads
# follows one more there that starts their pool (a pool's first pass reads several times slower), and that alone
# settles a model it finds twice as slow there.
@pytest.mark.parametrize("work, others_then, count, passes", [
    ({1: 1.0, 8: 0.9}, 0, 1, 6),           # too small to gain
    ({1: 1.0, 8: 0.3}, 0, 8, 6),           # gains
    ({1: 1.0, 8: 2.5}, 0, 1, 3),           # slower on threads: the pass that starts their pool tells
    ({1: 1.0, 8: 0.9}, 30, 1, 6),          # weighed later, when cores are free
    ({1: 1.0, 8: 0.3}, 30, 8, 6),
    ({1: 0.1, 8: 0.03}, 0, 8, 6),          # gains clearly: two rounds tell, where the budget allows five
    ({1: 0.1, 8: 0.07}, 0, 8, 12),         # gains, not clearly: five rounds
])
def test_a_model_too_small_to_gain_from_threads_runs_on_one(machine, clocks, caplog, work, others_then, count,
                                                            passes):
    made = framework()
    threads = fitted(made, clocks, work)
    machine.others = others_then
    probed = []
    with caplog.at_level(logging.INFO):
        threads.before_checks()
        assert made.threads == 1                         # the checks run on one thread until the weighing
        threads.weigh(lambda: probed.append(made.threads))
        assert made.threads == (1 if others_then else count)
        machine.others = 0
        for _ in range(2 if others_then else 1):
            clocks.monotonic += 3
            threads.before("a training")
        assert made.threads == count
        small = [line for line in userinfo(caplog) if line.startswith("This model does not gain")]
        assert small == ([] if count > 1 else [
            f"This model does not gain from threads here (a pass of it on 8 threads takes {work[8]:.2f} times its "
            "time on one): this run trains and measures on 1 thread for the rest of the run, without reading the "
            "machine again for its thread count, and puts torch's 8 back when it ends"])
        assert len(probed) == passes and probed[:3] == [1, 1, 8]
        looks = machine.looks
        for _ in range(3):
            clocks.monotonic += 10
            threads.during()
            threads.before("a training")
        assert made.threads == count and threads.reads == (count > 1)
        assert (machine.looks == looks) == (count == 1)   # one thread for good: nothing to read for
    threads.restore()
    assert made.threads == 8


# A load that rises between run()'s first reading and the weighing: the weighing reads the machine again, and
# where that reading leaves no core free the count drops at once (with its line) and the model is not timed on
# threads until cores come free.
def test_a_weighing_where_no_core_is_free_waits_for_free_cores(machine, clocks, caplog):
    made = framework()
    threads = fitted(made, clocks, {1: 1.0, 8: 0.3})
    probed = []
    with caplog.at_level(logging.INFO):
        threads.start()                        # the cores are free when run() starts
        threads.before_checks()
        machine.others = 30
        threads.weigh(lambda: probed.append(made.threads))
        assert made.threads == 1 and probed == [] and userinfo(caplog) == [LOWERED]
        machine.others = 0
        for _ in range(2):
            clocks.monotonic += 3
            threads.before("a training")
    assert made.threads == 8 and probed[:3] == [1, 1, 8]
    threads.restore()


class CountsSaid(logging.Handler):
    """Each line of the run with the count torch ran at when it was said."""

    def __init__(self, made):
        super().__init__(logging.DEBUG)
        self.made, self.lines = made, []

    def emit(self, record):
        self.lines.append((self.made.threads, record.levelname, record.getMessage()))

    def unsaid(self, first):
        """The changes of the count (from `first`) that the first line at the new count does not say."""
        counts = [first] + [count for count, _, _ in self.lines]
        return [text for before, (now, _, text) in zip(counts, self.lines)
                if now != before and "trains and measures on {} thread".format(now) not in text]


GAINS, SMALL = {1: 1.0, 5: 0.3, 8: 0.3}, {1: 1.0, 8: 0.9}
CHECKED = ("torch would run 8 threads, but the threads of other processes running now (about 3.0) leave about 5.0 "
           "of this machine's 8 cores free: this run checks the model on 1 thread, then trains and measures on 5 "
           "threads if the model gains from them, on 1 if not (it reads the machine again before each phase that "
           "runs the model and every few seconds of a training), and puts torch's 8 back when it ends (a count set "
           "with OMP_NUM_THREADS or torch.set_num_threads() is kept)")
# The checks of the model (its first passes) run on one thread until the weighing has timed it on more: a crowded
# machine can read quiet between its neighbours' bursts, and each of the checks' passes on threads that wait for
# cores costs tens of passes on one. The weighing reads the machine before it and again before the count goes up,
# so a load that arrives meanwhile keeps the run on one thread; every change of the count is said by the first
# line at the new count, on the console where the warning of a crowded start said what the run would do. (other
# processes' running threads at each reading (the first reading, the weighing's, the one after it), the pass's
# seconds at each count, the count during the checks, the count after the weighing, the console's lines)
HELD = {
    "a quiet machine, a model that gains": ([0], GAINS, 1, 8, []),
    "a quiet machine, a model too small": ([0], SMALL, 1, 1, ["This model does not gain from threads here"]),
    "cores short at the start": ([3], GAINS, 1, 5, [CHECKED, "A pass of the model on 5 threads takes 0.30 times its "
                                                    "time on one: this run now trains and measures on 5 threads"]),
    "a load that arrives before the weighing": ([0, 30], GAINS, 1, 1, [LOWERED]),
    "a load that arrives while it weighs": ([0, 0, 30], GAINS, 1, 1, [
        "A pass of the model on 8 threads takes 0.30 times its time on one, but the threads of other processes "
        "running now (about 30.0) leave none of this machine's 8 cores free: this run now trains and measures on 1 "
        "thread"]),
    "no core free at the start": ([30], GAINS, 1, 1, ["torch would run 8 threads, but the threads of other "
                                                      "processes running now (about 30.0) leave none"]),
    "a count the user chose": ([0], GAINS, 8, 8, []),      # the only row that checks on 8
}


@pytest.mark.parametrize("others, work, checked, count, said", HELD.values(), ids=HELD.keys())
def test_the_checks_run_on_one_thread_until_the_weighing_shows_a_gain(monkeypatch, clocks, caplog, others, work,
                                                                      checked, count, said):
    monkeypatch.setattr(side_by_side, "machine", ScriptedMachine([n + 1 for n in others for _ in range(5)]))
    made = framework(chosen=checked == 8)
    threads = fitted(made, clocks, work)
    lines = CountsSaid(made)
    logging.getLogger("zorvat.run_threads").addHandler(lines)
    probed = []
    try:
        with caplog.at_level(logging.DEBUG, logger="zorvat.run_threads"):
            threads.start()
            threads.before_checks()
            assert made.threads == checked
            threads.weigh(lambda: probed.append(made.threads))
    finally:
        logging.getLogger("zorvat.run_threads").removeHandler(lines)
    assert made.threads == count and threads.threads == count
    console = [text for _, level, text in lines.lines if level in ("WARNING", "USERINFO")]
    assert len(console) == len(said) and all(text.startswith(line) for text, line in zip(console, said))
    assert lines.unsaid(8) == []
    # No pass of the model ran on more than one thread before one ran on one.
    assert probed[:1] in ([], [1])
    threads.restore()
    assert made.threads == 8


# Where no weighing settles it (nothing to time, a pass that fails, a phase that comes first), the checks' one
# thread ends at the count the readings allow, said by the line at the new count.
@pytest.mark.parametrize("end", ["nothing to time", "a pass that fails", "a later phase"])
def test_the_checks_one_thread_ends_without_a_weighing(machine, clocks, caplog, end):
    made = framework()
    threads = fitted(made, clocks, {1: 1.0, 8: 0.3})

    def broken():
        raise RuntimeError("the model's pass fails")
    lines = CountsSaid(made)
    logging.getLogger("zorvat.run_threads").addHandler(lines)
    try:
        threads.before_checks()
        assert made.threads == 1
        if end == "nothing to time":
            threads.weigh(None)
        elif end == "a pass that fails":
            threads.weigh(broken)
        else:
            threads.before("a training")
    finally:
        logging.getLogger("zorvat.run_threads").removeHandler(lines)
    assert made.threads == 8 and lines.unsaid(8) == []
    threads.restore()


class _ChargedBackward(torch.autograd.Function):
    """The identity, whose backward pass calls `charge` (which may raise)."""

    @staticmethod
    def forward(ctx, x, charge):
        ctx.charge = charge
        return x.clone()

    @staticmethod
    def backward(ctx, grad):
        ctx.charge()
        return grad, None


class Scripted(nn.Module):
    """A linear layer whose forward and backward passes take `forward[count]` and `backward[count]` seconds on the
    clock the passes are timed by, at the count the run set; a backward of None fails. Its output is a tensor, or
    a dict of one when `output` says so."""

    def __init__(self, clocks, forward, backward, output="tensor"):
        super().__init__()
        self.linear, self.bn = nn.Linear(4, 3), nn.BatchNorm1d(3)
        self.clocks, self.seconds, self.output = clocks, (forward, backward), output

    def charge(self, seconds):
        if seconds is None:
            raise RuntimeError("the backward pass fails")
        self.clocks.now += seconds[self.clocks.threads()]

    def forward(self, x):
        self.charge(self.seconds[0])
        y = _ChargedBackward.apply(self.bn(self.linear(x)), lambda: self.charge(self.seconds[1]))
        return {"y": y} if self.output == "dict" else y


def weighing(clocks, model, work):
    """The run's count for the framework double, and the forward pass and the training step of `model` that the
    checks hand it."""
    made = framework()
    threads = fitted(made, clocks, work)
    loader = TorchDataLoader(DataLoader(TensorDataset(torch.randn(16, 4), torch.zeros(16)), batch_size=4))
    return made, threads, (lambda: loader.sample_random_forward(model)), (
        lambda: loader.sample_random_training_step(model))


FAST_FORWARD = {1: 1.0, 8: 0.3}
# A run spends its time training: the model is weighed on a training step (forward, a loss, backward), so a
# model whose forward pass gains from threads but whose backward pass loses there runs on one thread. A model
# with no training step to make (no weight to train, an output that is not a tensor, a backward pass that fails)
# is weighed on its forward pass, which only the run log says.
@pytest.mark.parametrize("backward, frozen, output, count, fallback", [
    ({1: 1.0, 8: 2.0}, False, "tensor", 1, None),      # (0.3 + 2.0) / (1.0 + 1.0) = 1.15
    ({1: 2.0, 8: 0.6}, False, "tensor", 8, None),      # (0.3 + 0.6) / (1.0 + 2.0) = 0.30
    ({1: 1.0, 8: 2.0}, True, "tensor", 8, "no parameter of the model requires a gradient"),
    ({1: 1.0, 8: 2.0}, False, "dict", 8, "the model's output is a dict, not a tensor or a tuple of tensors"),
    (None, False, "tensor", 8, "the backward pass fails"),
], ids=["backward slower on threads", "gains in training", "no weight to train", "a dict output",
        "a backward that fails"])
def test_a_model_is_weighed_on_a_training_step(machine, clocks, caplog, backward, frozen, output, count, fallback):
    model = Scripted(clocks, FAST_FORWARD, backward, output).requires_grad_(not frozen)
    made, threads, probe, step = weighing(clocks, model, {1: 0.0, 8: 0.0})   # the passes charge the clock
    with caplog.at_level(logging.DEBUG, logger="zorvat.run_threads"):
        threads.before("the checks")
        threads.weigh(probe, step=step)
    assert made.threads == count
    timed, share = ("a pass", 0.3) if fallback else \
        ("a training step", (FAST_FORWARD[8] + backward[8]) / (FAST_FORWARD[1] + backward[1]))
    said = [r.getMessage() for r in caplog.records if " of the model on 8 threads" in r.getMessage()
            or r.getMessage().startswith("This model does not gain")]
    assert said == [f"{timed.capitalize()} of the model on 8 threads takes {share:.2f} times its time on one: the "
                    "model gains from threads" if count > 1 else
                    f"This model does not gain from threads here ({timed} of it on 8 threads takes {share:.2f} times "
                    "its time on one): this run trains and measures on 1 thread for the rest of the run, without "
                    "reading the machine again for its thread count, and puts torch's 8 back when it ends"]
    told = [(r.levelname, r.getMessage()) for r in caplog.records if r.getMessage().startswith("No training step")]
    assert told == ([] if fallback is None else [
        ("DEBUG", f"No training step of the model could be timed ({fallback}): its threads are weighed on forward "
                  "passes")])
    threads.restore()


# On a machine whose cores are taken after all (a reading found them free), each pass on the threads can cost tens
# of passes on one: a forward pass on the threads that takes twice a whole training step on one thread settles
# the weighing before any training step runs on the threads, and the line says the step takes at least that.
@pytest.mark.parametrize("forward_on_threads, settled", [(3.0, True), (1.0, False)],
                         ids=["twice a step on one thread", "less"])
def test_a_forward_pass_on_the_threads_can_settle_the_weighing(machine, clocks, caplog, forward_on_threads,
                                                               settled):
    model = Scripted(clocks, {1: 0.5, 8: forward_on_threads}, {1: 1.0, 8: 9.0})
    made, threads, probe, step = weighing(clocks, model, {1: 0.0, 8: 0.0})
    passes = []

    def charge(seconds):
        passes.append(("backward" if seconds is model.seconds[1] else "forward", made.threads))
        Scripted.charge(model, seconds)
    model.charge = charge
    with caplog.at_level(logging.INFO):
        threads.before("the checks")
        threads.weigh(probe, step=step)
    assert made.threads == 1
    assert (("backward", 8) in passes) == (not settled)
    share = "at least 2.00" if settled else f"{(forward_on_threads + 9.0) / 1.5:.2f}"
    assert userinfo(caplog) == [
        f"This model does not gain from threads here (a training step of it on 8 threads takes {share} times its "
        "time on one): this run trains and measures on 1 thread for the rest of the run, without reading the "
        "machine again for its thread count, and puts torch's 8 back when it ends"]
    threads.restore()


# The training steps of the weighing and of the estimate leave the model as they found it: its weights, its
# gradients (the same tensors, none where there was none), its batch-norm statistics, its modules' modes, and
# torch's random stream (the model drops out at random).
def test_the_weighing_leaves_the_model_and_the_random_streams_alone(machine, clocks, caplog):
    model = nn.Sequential(nn.Linear(4, 8), nn.BatchNorm1d(8), nn.Dropout(0.5), nn.Linear(8, 3))
    made, threads, probe, step = weighing(clocks, model, {1: 1.0, 8: 0.3})
    model(torch.randn(5, 4)).sum().backward()
    model[3].weight.grad = None
    model[1].eval()
    torch.manual_seed(3)
    state = {name: value.clone() for name, value in model.state_dict().items()}
    grads = [(p.grad, None if p.grad is None else p.grad.clone()) for p in model.parameters()]
    modes, random_state = [m.training for m in model.modules()], torch.get_rng_state()
    with caplog.at_level(logging.DEBUG, logger="zorvat.run_threads"):
        threads.before("the checks")
        threads.weigh(probe, step=step)
        threads.estimate_said(100.0, search_estimate.start(5, 100.0, 100.0))
        machine.others = 30
        clocks.monotonic += 3
        threads.before("a training")           # the estimate's passes at the new count
    assert made.threads == 1 and "A training step of the model on 8 threads takes 0.30" in caplog.text
    assert all(torch.equal(value, state[name]) for name, value in model.state_dict().items())
    assert all(p.grad is grad and (grad is None or torch.equal(grad, kept))
               for p, (grad, kept) in zip(model.parameters(), grads))
    assert [m.training for m in model.modules()] == modes and torch.equal(torch.get_rng_state(), random_state)
    threads.restore()


# When the count changes after the search was estimated, what is left of the search is scaled by a pass at the
# new count against a pass at the count the steps ran on until then, and said again only when that moves the
# search's time beyond a factor of two of what was said: a pass 1.5 times longer at 4 threads is not said.
def test_the_estimate_is_said_again_when_the_count_changes_it_by_more_than_twice(machine, clocks, caplog,
                                                                                 monkeypatch):
    monkeypatch.setattr(search_estimate, "monotonic", lambda: clocks.monotonic)
    made = framework()
    threads = fitted(made, clocks, {1: 0.004, 4: 0.0015, 8: 0.001})
    with caplog.at_level(logging.INFO):
        threads.before("the checks")
        threads.weigh(lambda: None)
        threads.before("the estimate")
        estimate = search_estimate.start(5, 100.0, 100.0)
        threads.estimate_said(100.0, estimate)
        clocks.monotonic += 39.75              # 60 s of the estimate left, at 8 threads, once the drop is confirmed
        machine.others = 30
        threads.before("a training")
        threads.estimate_said(float("nan"), estimate)   # an estimate that could not be timed is no estimate
        machine.others = 0
        threads.before("a training")
        clocks.monotonic += 3                  # free cores that stayed free
        threads.before("a training")
        machine.others = 4
        threads.before("a training")           # 4 threads: what is left 1.5 times longer, within twice what was said
    assert userinfo(caplog)[-5:] == [
        LOWERED,
        "Estimated time of the search, said again now that it runs on 1 thread: 0:04:40 (d, hh:mm:ss) in all, 0:04:00 "
        "(d, hh:mm:ss) of it from now (a pass of the model takes 4.00 times what it took at 8 threads)",
        "The threads of other processes running now (about 0.0) leave about 8.0 of this machine's 8 cores free: "
        "this run now trains and measures on 8 threads",
        # 43 s in, 237 s left at one thread's pace: a quarter of that at 8 threads.
        "Estimated time of the search, said again now that it runs on 8 threads: 0:01:42 (d, hh:mm:ss) in all, 0:00:59 "
        "(d, hh:mm:ss) of it from now (a pass of the model takes 0.25 times what it took at 1 thread)",
        "The threads of other processes running now (about 4.0) leave about 4.0 of this machine's 8 cores free: "
        "this run now trains and measures on 4 threads"]


# The search's estimate is its run's: once the search has ended it, a count that drops before the result's
# measurements says no estimate again, though a second holder keeps the estimate alive; while the search runs,
# the same drop says it.
@pytest.mark.parametrize("search_ended", [True, False], ids=["after the search", "during the search"])
def test_the_estimate_is_said_again_only_while_its_search_runs(machine, clocks, caplog, monkeypatch, search_ended):
    monkeypatch.setattr(search_estimate, "monotonic", lambda: clocks.monotonic)
    made = framework()
    threads = fitted(made, clocks, {1: 0.004, 8: 0.001})
    run = run_context.RunContext(threads=threads)
    with caplog.at_level(logging.INFO):
        threads.before("the checks")
        threads.weigh(lambda: None)
        held = run.start_estimate(5, 100.0, 100.0)    # which has the threads hold it too
        clocks.monotonic += 39.75
        if search_ended:
            run.end_estimate()
        machine.others = 30
        threads.before("the result's measurements")
    assert LOWERED in userinfo(caplog)
    again = [line for line in userinfo(caplog) if line.startswith("Estimated time of the search, said again")]
    assert len(again) == (0 if search_ended else 1), again
    assert held.ended == search_ended and (run.estimate is None) == search_ended
    threads.restore()


# A pass of the model that fails (the checks that follow say why) leaves the count as it was and stops nothing.
def test_a_pass_that_fails_leaves_the_count_and_the_run_alone(machine, clocks, caplog):
    made = framework()
    threads = fitted(made, clocks, {})

    def broken():
        raise RuntimeError("the model's pass fails")
    threads.before("the checks")
    with caplog.at_level(logging.DEBUG, logger="zorvat.run_threads"):
        threads.weigh(broken)
        assert made.threads == 8
        threads.estimate_said(100.0, search_estimate.SearchEstimate(5, 100.0, 100.0))
        machine.others = 30
        threads.before("a training")
    assert made.threads == 1 and "the model's pass fails" in caplog.text
    threads.restore()
    assert made.threads == 8


def test_the_run_threads_is_neither_copied_nor_pickled():
    import copy
    import pickle
    threads = run_threads.RunThreads(framework())
    assert copy.deepcopy(threads) is threads and copy.copy(threads) is threads
    assert pickle.loads(pickle.dumps(threads)) is None


class FirstPass:
    """A forward pre-hook that notes, at the model's first pass in a run, whether the run had read the machine
    (module-level, so that the native export pickles the model whole)."""
    records, read = None, []

    def __call__(self, module, args):
        if FirstPass.records is not None and not FirstPass.read:
            FirstPass.read.append(any(r.getMessage().startswith("Threads read") for r in FirstPass.records))


def whole_run(machine, clocks, caplog, monkeypatch, tmp_path, load_rises_at, work=None):
    """A "latency" run of two steps at torch's default count (the double's counts) on a machine whose load rises
    (leaving no core free) once a line that starts with `load_rises_at` is said, of a model whose pass takes
    `work[count]` seconds at each count (by default one that gains from threads); the framework and the counts
    the run set, and the run's lines."""
    from zorvat import Zorvat
    from zorvat_torch.framework import TorchFramework

    made = TorchFramework()
    counts = {"now": 8, "set": []}

    def set_threads(count):
        counts["now"] = count
        counts["set"].append(count)
    monkeypatch.setattr(TorchFramework, "compute_threads", staticmethod(lambda: counts["now"]))
    monkeypatch.setattr(TorchFramework, "threads_chosen", staticmethod(lambda: False))
    monkeypatch.setattr(TorchFramework, "set_compute_threads", staticmethod(set_threads))
    clocks.work, clocks.threads = work or {1: 0.004, 8: 0.001}, lambda: counts["now"]

    class LoadRises(logging.Handler):
        def emit(self, record):
            if record.getMessage().startswith(load_rises_at):
                machine.others = 30
    rises = LoadRises()
    logging.getLogger("zorvat").addHandler(rises)
    torch.manual_seed(0)
    x, y = torch.randn(32, 1, 8, 8), torch.randint(0, 3, (32,))
    data = {name: DataLoader(TensorDataset(x, y), batch_size=8) for name in ("train", "test")}
    model = nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU(), nn.Conv2d(8, 8, 3, padding=1),
                          nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 3))
    model.register_forward_pre_hook(FirstPass())
    FirstPass.records, FirstPass.read = caplog.records, []
    config = {"optimization": "latency", "delta": 0.1, "export": {"format": "native",
                                                                  "kwargs": {"root_path": str(tmp_path)}},
              "full_trainer": {"epochs": 1, "eval_skip": 0}, "bspu": {"steps": 2}}
    held = torch.get_num_threads()
    torch.set_num_threads(1)    # the counts the run sets are the double's: torch itself runs on one
    try:
        with caplog.at_level(logging.DEBUG, logger="zorvat"):
            Zorvat(made, data, model, config).run()
    finally:
        logging.getLogger("zorvat").removeHandler(rises)
        torch.set_num_threads(held)
        FirstPass.records = None
    return made, counts, [r.getMessage() for r in caplog.records]


# A whole run at torch's default count: the machine is read when run() starts (before the run computes anything)
# and before each later phase that runs the model, in the order they run; the load that rises once the search is
# estimated (leaving no core free) lowers the count before the first training, with its line, and with the
# estimate said again where a quarter of the pace moves it into another whole second (on this machine's real
# clock: a busy machine's slower epoch does); torch's count is back when run() ends and the run's count is gone
# with it.
def test_a_run_reads_the_machine_before_each_phase_and_says_a_lowered_count_before_the_next(
        machine, clocks, caplog, monkeypatch, tmp_path):
    made, counts, lines = whole_run(machine, clocks, caplog, monkeypatch, tmp_path, "Estimated time of the search:")
    assert FirstPass.read == [True]
    # The checks run on one thread and weigh the model on a training step of it, which takes the count up.
    assert counts["set"][0] == 1
    assert "A training step of the model on 8 threads takes 0.25 times its time on one: this run now trains and " \
           "measures on 8 threads" in lines
    phases = [line[len("Threads read "):] for line in lines if line.startswith("Threads read ")]
    assert phases[:5] == ["when run() starts", "before the training-loop check",
                          "before the export of the reference model", "before the reference's measurements",
                          "before the estimate of the search"]
    assert "before a training" in phases[5:] and phases[-1] == "before the result's measurements"
    lowered, training = lines.index(LOWERED), lines.index("Starting ... [0%]", lines.index("Phase 1"))
    again = [i for i, line in enumerate(lines)
             if line.startswith("Estimated time of the search, said again now that it runs on")]
    assert all(lowered < i < training and "runs on 1 thread" in lines[i] for i in again) and len(again) <= 1
    assert lines.index("Threads read before a training") < lowered < training
    assert counts["set"][-1] == 8 and not hasattr(made, "run_threads")


# Once the model does not gain from threads, no phase of the run reads the machine for its count again: after that
# line the run's checks, export, measurements, trainings and timings take no reading of the cores free (a
# side-by-side timing reads how busy the machine is for its spread, with a reading of its own).
def test_after_the_model_does_not_gain_no_phase_reads_the_machine_for_its_count(machine, clocks, caplog, monkeypatch,
                                                                                tmp_path):
    said_before, crowded = [], side_by_side.crowded_threads

    def counted(threads, reading=None):
        if reading is None:
            said_before.append(len(caplog.records))
        return crowded(threads, reading)
    monkeypatch.setattr(side_by_side, "crowded_threads", counted)
    made, counts, lines = whole_run(machine, clocks, caplog, monkeypatch, tmp_path, "the load never rises",
                                    work={1: 0.001, 8: 0.004})
    line = next(i for i, text in enumerate(lines) if text.startswith("This model does not gain from threads"))
    assert said_before and all(n <= line for n in said_before)
    assert not [text for text in lines[line:] if text.startswith("Threads read")]
    assert "Phase 1" in lines[line:] and counts["set"][-1] == 8


# A framework's callback that drops the count's state while start() runs leaves another RunThreads as it was
# made (a method that wrote into the freed state wrote the lowered count into the other one's); the same
# framework without the drop is the control.
@pytest.mark.parametrize("drop", [True, False], ids=["state dropped", "state kept"])
def test_a_callback_that_drops_the_state_leaves_other_counts_alone(machine, clocks, drop):
    machine.others = 30                                       # no core free: start() lowers the count to one
    made, held = framework(), {}

    def set_threads(count):
        made.threads = count
        if "other" not in held:
            if drop:
                del held["threads"]._state
            held["other"] = run_threads.RunThreads(framework())
    made.set_compute_threads = set_threads
    held["threads"] = threads = run_threads.RunThreads(made)
    threads.start()
    assert held["other"].threads == 0 and made.threads == 1
    if not drop:
        assert threads.threads == 1


# The search's estimate ends with its last step: a load that rises then lowers the count before the result's
# measurements, with its line, and says no estimate of the search after the search.
def test_a_count_lowered_after_the_search_says_no_estimate_again(machine, clocks, caplog, monkeypatch, tmp_path):
    # A search of two-minute steps said to take at most ten: with time left, a count 4 times slower would say it
    # again.
    start = search_estimate.start
    monkeypatch.setattr(search_estimate, "start",
                        lambda steps, low, high, *args: start(steps * 5, 600.0, 600.0, *args))
    monkeypatch.setattr(search_estimate, "monotonic", lambda: clocks.monotonic)

    class TwoMinuteSteps(logging.Handler):
        def emit(self, record):
            if record.getMessage() == "Threads read before a training":
                clocks.monotonic += 120
    steps = TwoMinuteSteps()
    logging.getLogger("zorvat").addHandler(steps)
    try:
        _, _, lines = whole_run(machine, clocks, caplog, monkeypatch, tmp_path, "Step 2 of at most 2")
    finally:
        logging.getLogger("zorvat").removeHandler(steps)
    last_step = max(i for i, line in enumerate(lines) if line.startswith("Step 2 of at most 2"))
    assert LOWERED in lines[last_step:]
    assert not [line for line in lines[last_step:] if line.startswith("Estimated time of the search")]

"""Stand-ins for the pruning searches: a plan whose candidates, sizes and metrics
follow a script, the models and profilers it hands out, a trainer and a
second-best tracker that record what they are given; and the digits set-up for
runs of the uniform plan on a real PyTorch model, with the entry point of a
second process that runs it again."""
import json

from zorvat.plans.prune_bisect_plan import BspUniformPlan, ModelRejectionError, _BspPlan


class ScriptedProfiler:
    """The status of one model, as its script gives it; records what is measured and compared."""

    def __init__(self, model):
        self.model = model
        self.compared = []

    def compute_status(self, key, device=None, batch_size=1, recompute=False):
        self.model.measured.append((key, device, batch_size))
        return self.model.status[key]

    def compare(self, other, **options):
        self.compared.append((other, options))

    def status_get(self, key):
        return self.model.status[key]

    def compute_network_status(self, **options):
        return dict(self.model.status)

    def status_to_dict(self):
        return dict(self.model.status)


class ScriptedModel:
    """A candidate of search value `value`: its size is known at once, its metric once it was trained."""

    def __init__(self, value=None, size=100, metric=None, name="Reference Model"):
        self.value = value
        self.name = name
        self.status = {"model_size": size, "inference_time": 3.0}
        self.metric = metric
        self.measured = []
        self.profiler = ScriptedProfiler(self)

    def clone(self):
        copy = ScriptedModel(self.value, self.status["model_size"], self.metric, self.name)
        copy.status = dict(self.status)
        if hasattr(self, "_changelog"):
            copy._changelog = list(self._changelog)
        return copy

    def checkpoint_hash(self):
        return "ScriptedModel({})".format(self.value)

    def dump_native_info(self):
        return {"value": getattr(self, "weights", self.value)}

    def load_native_info(self, native_state):
        return self

    def __repr__(self):
        return "ScriptedModel({!r})".format(self.value)


class RecordingTrainer:
    """Trains a candidate into a new model that carries the candidate's scripted metric."""

    def __init__(self, epoch_time=2.0):
        self.trained = []
        self.timed = []
        self.epoch_time = epoch_time

    def train(self, model, epochs=None, validation=True, verbosity="low"):
        self.trained.append(model.value)
        tuned = model.clone()
        tuned.status["eval_metric"] = model.metric
        return tuned

    def time_train(self, model):
        self.timed.append(model)
        return self.epoch_time


class RecordingTracker:
    def __init__(self):
        self.calls = []

    def set_solution(self, model, **status_kwargs):
        self.calls.append(("set_solution", model.value))

    def update_2nd_best(self, model, **status_kwargs):
        self.calls.append(("update_2nd_best", model.value))


class ForwardPassDouble:
    def create_random_model_inputs(self, batch_size):
        return ("inputs", batch_size)


class LoaderDouble(list):
    def __init__(self, forward_pass=None):
        super().__init__()
        self.forward_pass = forward_pass


class ScriptedPlan(_BspPlan):
    """Bisects `space`; `outcome(value)` gives the candidate's (size, metric), optionally followed by its change
    log, or "reject"."""

    @property
    def name(self):
        return "scripted"

    def make_specific_config(self, config):
        specific = super().make_specific_config(config)
        specific.update({"method": "l1_norm", "high_ratio": 0.9, "low_ratio": 0.1, "steps": 5,
                         "layer_getter_pattern": "il"})
        return specific

    def _prepare_plan(self):
        return self.space, self.trainer

    def _plan_step(self, forge, step, search_space_step):
        self.probes.append((step, search_space_step))
        self.forges.add(id(forge))
        outcome = self.outcome(search_space_step)
        if outcome == "reject":
            raise ModelRejectionError()
        size, metric, *changes = outcome  # a third entry: the candidate's change log
        candidate = ScriptedModel(search_space_step, size, metric, name="candidate")
        # Neighbouring values may make the same model (the same weights): `weights_of` says which.
        candidate.weights = getattr(self, "weights_of", lambda value: value)(search_space_step)
        if changes:
            candidate._changelog = changes[0]
        return candidate


def base_config(**top):
    return {"full_trainer": {"eval_func": len, "eval_key": "acc", "eval_split": "test", "epochs": 4,
                             "eval_freq": 2},
            "target": 0.5, "device": "cpu", **top}


def splits():
    return {"train": LoaderDouble(ForwardPassDouble()), "test": LoaderDouble()}


def scripted_plan(space, outcome, config=None, model=None, framework=None, run=None):
    """A plan over `space` in `run` with a recording trainer and tracker; the working model has size 100."""
    if framework is None:
        from helpers.helper_doubles import FrameworkDouble
        framework = FrameworkDouble()
    plan = ScriptedPlan(framework, splits(), model or ScriptedModel("working", size=100),
                    base_config() if config is None else config, ScriptedModel("reference"),
                    second_best_tracker=RecordingTracker(), run=run)
    plan.space, plan.outcome, plan.trainer = list(space), outcome, RecordingTrainer()
    plan.probes, plan.forges = [], set()
    return plan


# ------------------------------------------------------------ the digits, in PyTorch


def digits_setup(state=None, arrays=None, train=512, test=256, shuffle=False):
    """(framework, data splits, reference model) on the digits: a small CNN whose profiler measures accuracy
    on the test split, with the weights `state` when given."""
    import torch
    from torch.utils.data import DataLoader, TensorDataset

    from halvorin.profiler import ComputeEvalMetric
    from zorvat_torch.framework import TorchFramework
    from zorvat_torch.losses import accuracy

    from helpers.helper_doubles import digits_arrays, digits_cnn

    framework = TorchFramework()
    framework.initialize({"device": "cpu"})
    images, target = digits_arrays() if arrays is None else arrays
    x = torch.tensor(images, dtype=torch.float32).unsqueeze(1)
    y = torch.tensor(target, dtype=torch.long)
    end = train + test
    data = framework.create_dl({"train": DataLoader(TensorDataset(x[:train], y[:train]), batch_size=64,
                                                    shuffle=shuffle),
                                "test": DataLoader(TensorDataset(x[train:end], y[train:end]), batch_size=test)})
    native = digits_cnn()
    if state is not None:
        native.load_state_dict(state)
    reference = framework.parse_model(native, {"model_name": "Reference Model"})
    reference.enable_profiler(data, ComputeEvalMetric(accuracy, key="acc"))
    return framework, data, reference


def full_trainer(lr=0.1, epochs=1):
    from zorvat_torch.losses import TorchCrossEntropyLoss, accuracy

    return {"optimizer": {"name": "SGD", "lr": lr, "momentum": 0.9}, "epochs": epochs, "eval_on_loss": False,
            "loss_function": {"type": TorchCrossEntropyLoss}, "eval_func": accuracy, "eval_key": "acc",
            "eval_split": "test", "eval_freq": 1, "best_value": "greater"}


def trained_reference_state(arrays=None):
    """The weights of the digits CNN after a short training (about 85% accuracy), alike in every process."""
    import torch

    from zorvat.training import TrainerFactory

    framework, data, reference = digits_setup(arrays=arrays)
    torch.manual_seed(0)
    trained = TrainerFactory(data, framework, **full_trainer(lr=0.3, epochs=12), run=None).train(reference,
                                                                                               verbosity=None)
    return {k: v.detach().clone() for k, v in trained.native_model.state_dict().items()}


def uniform_plan(state, target, lr=0.1, arrays=None, shuffle=False, **section):
    """A BspUniformPlan on a clone of the digits reference model of weights `state`; `section` is its
    "bspu" section."""
    framework, data, reference = digits_setup(state, arrays, shuffle=shuffle)
    config = {"full_trainer": full_trainer(lr), "target": target, "device": "cpu", "bspu": section}
    return BspUniformPlan(framework, data, reference.clone(), config, reference, run=None)


class StepCounter:
    """Counts the plans' checkpointed steps and the trainings among them inside its block."""

    def __init__(self):
        self.steps = self.trainings = 0

    def __enter__(self):
        from zorvat.plans.plan import Plan
        from zorvat.training.training import InternalTrainer

        # The class entries themselves, to put back as they were: read through the
        # class, a method entry gives the bare function, which binds no instance.
        self._saved = [(Plan, "checkpoint_step", vars(Plan)["checkpoint_step"]),
                       (InternalTrainer, "train", vars(InternalTrainer)["train"])]
        step, train = Plan.checkpoint_step, InternalTrainer.train

        def counted_step(plan, *args, **kwargs):
            self.steps += 1
            return step(plan, *args, **kwargs)

        def counted_train(trainer, *args, **kwargs):
            self.trainings += 1
            return train(trainer, *args, **kwargs)

        Plan.checkpoint_step, InternalTrainer.train = counted_step, counted_train
        return self

    def __exit__(self, *exc):
        for cls, name, entry in self._saved:
            setattr(cls, name, entry)
        return False


def second_process_run(state_path, arrays_path, target, steps):
    """The run of a second process: prints its counts and its result's metric as JSON."""
    import numpy as np
    import torch

    torch.set_num_threads(1)
    loaded = np.load(arrays_path)
    plan = uniform_plan(torch.load(state_path), target, arrays=(loaded["images"], loaded["target"]), steps=steps)
    with StepCounter() as counter:
        best = plan.run()
    print(json.dumps({"steps": counter.steps, "trainings": counter.trainings,
                      "metric": best.profiler.status_get("eval_metric")}))


def resumable_run(state_path, arrays_path, target, steps, kill_at):
    """A search whose trainings shuffle their data, in a process that kills itself when its training number
    `kill_at` starts (0: never), as a kill from outside would; prints its trainings and a digest of the
    final weights as JSON."""
    import hashlib
    import os
    import signal

    import numpy as np
    import torch

    from zorvat.training.training import InternalTrainer

    torch.set_num_threads(1)
    loaded = np.load(arrays_path)
    plan = uniform_plan(torch.load(state_path), target, arrays=(loaded["images"], loaded["target"]), shuffle=True,
                        steps=steps)
    train, trainings = InternalTrainer.train, []

    def killing(trainer, *args, **kwargs):
        trainings.append(1)
        if len(trainings) == kill_at:
            os.kill(os.getpid(), signal.SIGKILL)
        return train(trainer, *args, **kwargs)

    InternalTrainer.train = killing
    best = plan.run()
    digest = hashlib.sha256()
    for key, value in best.native_model.state_dict().items():
        digest.update(key.encode())
        digest.update(value.detach().contiguous().numpy().tobytes())
    print(json.dumps({"trainings": len(trainings), "weights": digest.hexdigest()}))


def recording_run():
    """A run's context that keeps what each step line told it besides the line: (step, trained, left), the most
    of those left that can train (`to_train`), the most epochs they can train (`epochs_left`) and the fewest steps
    that must still come (`fewest`), one entry a step."""
    from zorvat.run_context import RunContext

    class RecordingRun(RunContext):
        def __init__(self):
            super().__init__()
            self.told, self.to_train, self.epochs_left, self.fewest = [], [], [], []

        def say_step(self, logger, line, trained=True, left=None, to_train=None, epochs_left=None, fewest=None):
            self.told.append((line.split(":")[0], trained, left))
            self.to_train.append(to_train)
            self.epochs_left.append(epochs_left)
            self.fewest.append(fewest)
            return super().say_step(logger, line, trained, left, to_train, epochs_left, fewest)

    return RecordingRun()


def told_left(run, planned):
    """The most steps each step line told could still come, checked against the search's bound `planned`: every
    step's number and what it told stay within it, and only the last step tells that none can come."""
    lefts = [left for _, _, left in run.told]
    assert all(isinstance(left, int) for left in lefts), run.told
    assert [n + left <= planned for n, left in enumerate(lefts, 1)] == [True] * len(lefts), run.told
    assert [left == 0 for left in lefts] == [False] * (len(lefts) - 1) + [True], run.told
    # The fewest steps a step tells can still come never exceed the most, and the steps made do not end the
    # search before them: each step after one lies within what it told.
    fewest = run.fewest
    assert all(few is None or 0 <= few <= left for few, left in zip(fewest, lefts)), (fewest, lefts)
    assert all(few is None or few <= len(lefts) - n for n, few in enumerate(fewest, 1)), (fewest, lefts)
    return lefts

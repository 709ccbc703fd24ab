"""Stand-ins for the outside-model search: a model source over a list of ids that
records what it builds, a trainer, a profiler and a verdict that follow a script,
and the digits set-up with three hand-written candidate architectures.

    source = ListSource(["r", "a", "b"], reference="r")    # builds TinyModels tagged with their id
    plan = scripted_plan(source, rejected={"b"})              # a trainer and reference that record their calls
"""
from zorvat.plans.outside_model_plan import ExternalPlan, ModelSource

from helpers.tinyframework import NativeSeq, TinyModel


def tagged_native(candidate_id):
    native = NativeSeq()
    native.candidate_id = candidate_id
    return native


class ListSource(ModelSource):
    """The ids of `space` (any iterable, asked for anew at each call); the candidate of an id is a TinyModel
    of a native tagged with it, or the bare native when `natives` is true."""

    def __init__(self, space, reference=None, natives=False):
        super().__init__(reference)
        self.space, self.natives = space, natives
        self.built, self.spaces = [], 0

    def get_candidate_space(self):
        self.spaces += 1
        return self.space() if callable(self.space) else self.space

    def get_model_candidate(self, candidate_id):
        self.built.append(candidate_id)
        native = tagged_native(candidate_id)
        return native if self.natives else TinyModel(native, name=str(candidate_id))


class ScriptedProfiler:
    """Measures a tagged native: "eval_metric" 0.9 unless the script's reference, "model_size" 10."""

    def __init__(self, native_model=None, label="candidate"):
        self.native_model = native_model
        self.label = label
        self.compared, self.clones, self.computed = [], [], []

    def status_to_dict(self):
        return {"label": self.label, "id": getattr(self.native_model, "candidate_id", None), "model_size": 10}

    def compare(self, other, **options):
        self.compared.append((other, options))
        return "ignored"

    def compute_status(self, key, **options):
        self.computed.append(key)
        return {"inference_time": 2.0}[key]

    def clone(self, model=None, retain_status=False):
        copy = ScriptedProfiler(model, label="clone")
        self.clones.append(copy)
        return copy


class ReferenceDouble:
    """The reference model: a profiler (or none), clones that are recorded."""

    def __init__(self, profiler=True):
        self.profiler = ScriptedProfiler(label="reference") if profiler else None
        self.clones = []

    def clone(self, retain_profiler=False):
        copy = ReferenceDouble(profiler=False)
        self.clones.append(copy)
        return copy


class Trained:
    """What the trainer returns: a new object around the candidate's native, with the profiler given."""

    def __init__(self, candidate, profiler=None):
        self.candidate = candidate
        self.native_model = getattr(candidate, "native_model", candidate)
        self.profiler = profiler


class ScriptedTrainer:
    """Trains a candidate into a new `Trained`; with `own_profiler`, that one carries a profiler of its own."""

    def __init__(self, epoch_time=20.0, own_profiler=False):
        self.epoch_time, self.own_profiler = epoch_time, own_profiler
        self.trained, self.timed = [], []

    def train(self, model, *args, **kwargs):
        self.trained.append((model, args, kwargs))
        profiler = ScriptedProfiler(getattr(model, "native_model", model), "own") if self.own_profiler else None
        return Trained(model, profiler)

    def time_train(self, model):
        self.timed.append(model)
        return self.epoch_time


class RejectIds:
    """A verdict that rejects the candidates whose ids are in `rejected`; records what it is shown."""

    def __init__(self, rejected=()):
        self.rejected = set(rejected)
        self.calls = []

    def __call__(self, current_status, reference_status):
        self.calls.append((current_status, reference_status))
        return current_status["id"] not in self.rejected


class WrappedModel:
    """The framework's model class: a model built around a native alone."""

    def __init__(self, native_model):
        self.native_model = native_model
        self.profiler = None


class FrameworkDouble:
    mdl_cls = WrappedModel


class PreparedPlan(ExternalPlan):
    """An ExternalPlan whose preparation is the trainer set on it (the real one builds a TrainerFactory trainer)."""

    def _prepare_plan(self):
        self.preparations = getattr(self, "preparations", 0) + 1
        return self.trainer


def config(epochs=3, eval_freq=1, **top):
    return {"full_trainer": {"epochs": epochs, "eval_freq": eval_freq}, "device": "cpu", **top}


def scripted_plan(source, rejected=(), reference=None, trainer=None, settings=None, run=None, **kwargs):
    """A PreparedPlan over `source` whose verdict rejects the ids in `rejected`."""
    plan = PreparedPlan(FrameworkDouble(), {}, source, config() if settings is None else settings,
                        ReferenceDouble() if reference is None else reference, comparable_fn=RejectIds(rejected),
                        run=run, **kwargs)
    plan.trainer = ScriptedTrainer() if trainer is None else trainer
    return plan


def ids_of(trainer):
    """The ids of the candidates `trainer` trained, in order."""
    return [getattr(model, "native_model", model).candidate_id for model, _, _ in trainer.trained]


# ------------------------------------------------------------ the digits, in PyTorch


def candidate_architectures():
    """Three hand-written digits classifiers, from the largest to the smallest; the last one squeezes
    everything through one channel."""
    from torch import nn

    return {
        "wide": lambda: nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
                                      nn.Conv2d(8, 12, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1),
                                      nn.Flatten(), nn.Linear(12, 10)),
        "narrow": lambda: nn.Sequential(nn.Conv2d(1, 6, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
                                        nn.Conv2d(6, 8, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1),
                                        nn.Flatten(), nn.Linear(8, 10)),
        "one channel": lambda: nn.Sequential(nn.Conv2d(1, 1, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1),
                                             nn.Flatten(), nn.Linear(1, 10)),
    }


class DigitsArchitectures(ModelSource):
    """The candidate architectures by name, each built as a fresh native torch model from a fixed seed;
    "reference" names the reference model's architecture."""

    def __init__(self, names):
        super().__init__(reference_candidate_id="reference")
        self.names = list(names)
        self.built = []

    def get_candidate_space(self):
        return iter(self.names)

    def __len__(self):
        return len(self.names)

    def get_model_candidate(self, candidate_id):
        import torch

        from helpers.helper_doubles import digits_cnn

        self.built.append(candidate_id)
        if candidate_id == "reference":
            return digits_cnn()
        torch.manual_seed(0)
        return candidate_architectures()[candidate_id]()

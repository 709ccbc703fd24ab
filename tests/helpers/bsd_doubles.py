"""Stand-ins for the decomposition search: a BsdPlan whose step models follow a
script of the pivots instead of being decomposed, a trainer that passes for
the engine's own one, a recording fine-tuning policy; and the digits set-up
for runs on a real PyTorch model.

    plan = scripted_bsd_plan(lambda a, b: a + b <= 10, n=20, a=3, b=20)   # accepts while a + b <= 10
    best, pivot = plan.binary_search(3, 20, 20, "b", plan.trainer)
    plan.steps   # [(a, b, moving_left), ...] in step order
"""
from zorvat.core.forge.primitives._factorisation import install_factorisation_memo
from zorvat.plans.decompose_bisect_plan import BsdPlan
from zorvat.training.training import InternalTrainer

from helpers import bisect_doubles as bd

TARGET = 0.5


def size_at(a, b):
    """Halves with every position a pivot moves left: any probe saves far more than the gate asks."""
    return 2 ** (a + b)


class StepModel(bd.ScriptedModel):
    """A step model: its state stored by a trained step and loaded again carries the trained metric."""

    def load_native_info(self, native_state):
        self.status["eval_metric"] = self.metric
        return self


class ScriptedBsdPlan(BsdPlan):
    """The step model at pivots (a, b) is a StepModel of value (a, b), of size `size(a, b)`, whose
    trained metric is 0.9 when `accept(a, b)` and 0.1 otherwise."""

    def _prepare_plan(self):
        return self.n_layers, dict(self.initial), self.trainer

    def _decompose(self, ab, finetune_policy, finetuning):
        pivots = (ab["a"], ab["b"])
        self.decompositions.append((pivots, finetune_policy, finetuning))
        self.memos.append(installed_memo())
        metric = 0.9 if self.accept(*pivots) else 0.1
        model = StepModel(pivots, self.size(*pivots), metric, name="Decomposed Model")
        if getattr(self, "declined", lambda a, b: False)(*pivots):
            model._changelog = []  # every factorisation declined: the working model again
        self.models.append(model)
        return model

    def _decompose_and_compare(self, ab, finetune_policy, full_trainer, best, moving_left=False):
        self.steps.append((ab["a"], ab["b"], moving_left))
        return super()._decompose_and_compare(ab, finetune_policy, full_trainer, best, moving_left)


def config(section=None, **top):
    return dict(bd.base_config(**top), bsd=dict(section or {}))


def scripted_bsd_plan(accept, n=20, a=3, b=20, section=None, size=size_at, trainer=None, run=None, **top):
    """A plan over a view of `n` layers with initial pivots a and b, a recording trainer and tracker; the
    working model has the size of the undecomposed view, `size(n, n)`."""
    from helpers.helper_doubles import FrameworkDouble

    working = bd.ScriptedModel("working", size=size(n, n))
    plan = ScriptedBsdPlan(FrameworkDouble(), bd.splits(), working, config(section, **top),
                           bd.ScriptedModel("reference"), second_best_tracker=bd.RecordingTracker(), run=run)
    plan.accept, plan.size, plan.n_layers, plan.initial = accept, size, n, {"a": a, "b": b}
    plan.trainer = trainer or bd.RecordingTrainer()
    plan.decompositions, plan.steps, plan.memos, plan.models = [], [], [], []
    return plan


def probes(plan, pivot):
    """The probed positions of pivot "a" or "b", in step order."""
    return [{"a": a, "b": b}[pivot] for a, b, _ in plan.steps]


def installed_memo():
    """The factorisation memo in place now (None outside a search)."""
    memo = install_factorisation_memo(None)
    install_factorisation_memo(memo)
    return memo


class OwnLoopTrainer(InternalTrainer, bd.RecordingTrainer):
    """Counts as the engine's own trainer; its clones are recorded and train like it."""

    def __init__(self, params=None):
        bd.RecordingTrainer.__init__(self)
        self._params = {} if params is None else params
        self.clones = []

    @property
    def params(self):
        return self._params

    def clone(self, **kwargs):
        copy = OwnLoopTrainer(dict(self._params, **kwargs))
        self.clones.append((kwargs, copy))
        return copy

    def mutate_for_finetuning(self, **loop_params):
        self.finetuning = (loop_params, OwnLoopTrainer(dict(self._params, **loop_params)))
        return self.finetuning[1]

    def train(self, model, epochs=None, validation=True, verbosity="low"):
        return bd.RecordingTrainer.train(self, model, epochs, validation, verbosity)


class RecordingPolicy:
    """A fine-tuning policy class: records the trainer and keywords it is built with."""
    built = []

    def __init__(self, trainer, **kwargs):
        self.trainer, self.kwargs = trainer, kwargs
        RecordingPolicy.built.append(self)


# ------------------------------------------------------------ the digits, in PyTorch


def digits_bsd_plan(state, target, section=None, trainer=None):
    """A BsdPlan on a clone of the digits reference model of weights `state`, fine-tuning 2 epochs at a rate
    the factorised blocks survive."""
    framework, data, reference = bd.digits_setup(state)
    config = {"full_trainer": trainer or bd.full_trainer(lr=0.02, epochs=2), "target": target, "device": "cpu",
              "bsd": dict(section or {})}
    return BsdPlan(framework, data, reference.clone(), config, reference, run=None)


class PassThroughTrainer:
    """Trains nothing: the step model is measured as decomposed."""

    def __init__(self):
        self.trained = []

    def train(self, model, epochs=None, validation=True, verbosity="low"):
        self.trained.append(model)
        return model

"""Stand-ins for the cooking plans: a chef whose cooked models follow a script, a
cooking search that runs on the scripted models, trainer and tracker of the
pruning searches' doubles; and a Tucker-factorised digits CNN for runs on a real
PyTorch model.

    plan = bsc_plan(lambda t: (size, metric))   # BscPlan over the real grid, scripted cooking
    plan.run(); plan.chef.cooked                # the temperatures cooked, in order
"""
from zorvat.plans.cook_bisect_plan import BscPlan, CookingPlan

from helpers import bisect_doubles as bd


class CookedModel(bd.ScriptedModel):
    """A scripted model whose clones are cooked models too and whose native state carries its status, so that
    a step found in the result cache comes back with the metric it was trained to."""

    def clone(self):
        copy = CookedModel(self.value, self.status["model_size"], self.metric, self.name)
        copy.status = dict(self.status)
        return copy

    def dump_native_info(self):
        return {"value": getattr(self, "weights", self.value), "status": dict(self.status)}

    def load_native_info(self, native_state):
        self.status = dict(native_state["status"])
        return self


class ScriptedChef:
    """Cooks a model in place into the candidate of its temperature: `outcome(t)` gives (size, metric)."""

    def __init__(self, outcome, temperature=None):
        self.outcome = outcome
        self.temperature = temperature
        self.cooked = []  # (temperature, the model handed in)

    def cook(self, model, verbose=False):
        self.cooked.append((self.temperature, model))
        size, metric, *weights = self.outcome(self.temperature)  # a third entry: weights shared by temperatures
        model.value = self.temperature
        if weights:
            model.weights = weights[0]
        model.status["model_size"] = size
        model.metric = metric
        return model


class ScriptedBscPlan(BscPlan):
    """The search over the plan's real grid, with the scripted chef and the recording trainer."""

    def _prepare_plan(self):
        temperatures, _, _ = super()._prepare_plan()
        return temperatures, self.trainer, self.chef


def bsc_plan(outcome, config=None, working_size=100, run=None, **section):
    """A ScriptedBscPlan whose working model has size `working_size`, in `run`; `section` is its "bsc" section."""
    from helpers.helper_doubles import FrameworkDouble

    config = bd.base_config(bsc=section) if config is None else config
    plan = ScriptedBscPlan(FrameworkDouble(), bd.splits(), CookedModel("working", size=working_size), config,
                           bd.ScriptedModel("reference"), second_best_tracker=bd.RecordingTracker(), run=run)
    plan.trainer, plan.chef = bd.RecordingTrainer(), ScriptedChef(outcome)
    return plan


def cooking_plan(config=None, **section):
    from helpers.helper_doubles import FrameworkDouble

    config = bd.base_config(bsc=section) if config is None else config
    return CookingPlan(FrameworkDouble(), bd.splits(), bd.ScriptedModel("working"), config,
                       bd.ScriptedModel("reference"), run=None)


# ------------------------------------------------------------ the digits, in PyTorch


def tucker_block_ranks(model):
    """The (input side, output side) ranks of every Tucker block: the channels between its three layers."""
    from torch import nn

    convolutions = [m for m in model.native_model.modules() if isinstance(m, nn.Conv2d)]
    return [(first.out_channels, core.out_channels) for first, core in zip(convolutions, convolutions[1:])
            if first.kernel_size == (1, 1) and core.kernel_size != (1, 1)]


def tucker_digits(state, ranks=(12, 6)):
    """(framework, data splits, reference model, working model): the digits CNN of weights `state` with its
    second convolution Tucker-factorised at `ranks` (output rank first); both models profiled."""
    from zorvat.core.forge.forge import Forge
    from zorvat.core.transmutation.fission import decompose

    framework, data, reference = bd.digits_setup(state)
    working = reference.clone()
    decompose(Forge(framework), working, ["tucker"], [ranks], layers=[working.flat_view()[4]])
    working.name = "Decomposed Model"
    return framework, data, reference, working

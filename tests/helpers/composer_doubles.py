"""Scripted stand-ins for the composer's tests: models whose profilers report a
fixed status, plans that follow a script and write what is done to them into a
shared journal, and a unit plan that records the models it finishes.

    journal = []
    scripted = plans(journal, bsd=Script(estimate=(6, 1800.0), best=model(0.8, 50)))
    for name, cls in scripted.items():
        monkeypatch.setattr(composer, name, cls)
"""
import logging


class Profiler:
    """The status of one model; records what is registered, measured and compared."""

    def __init__(self, status):
        self.status = dict(status)
        self.name = None
        self.registered = []
        self.measured = []
        self.computed = []  # (key, options) of each figure computed alone
        self.held = []  # the figures handed to hold_status
        self.compared = []
        self.timing = None  # a Timing: compare then takes the times side by side

    def register_profiler_function(self, function, override=False):
        self.registered.append((function, override))

    def status_keys(self):
        return tuple(self.status)

    def status_contains(self, key):
        return key in self.status

    def compute_network_status(self, **options):
        self.measured.append(options)
        return dict(self.status)

    def compute_status(self, key, **options):
        self.computed.append((key, options))
        return self.status[key]

    def hold_status(self, figures):
        self.held.append(dict(figures))
        self.status.update(figures)
        return list(figures)

    def status_to_dict(self):
        return dict(self.status)

    def compare(self, other, **options):
        self.compared.append((other, options))
        if self.timing is not None:
            # As the profiler does: both times are the ones taken side by side, and a third model's (`beside`)
            # is the one its timing took in the same rounds.
            self.side_by_side, self.side_by_side_reference = self.timing, other
            self.status["execution_time"] = self.timing.candidate_ms
            other.status["execution_time"] = self.timing.reference_ms
            third = options.get("beside")
            if third is not None and self.timing.beside is not None:
                third.side_by_side, third.side_by_side_reference = self.timing.beside, other
                third.status["execution_time"] = self.timing.beside.candidate_ms
        return {}


class Timing:
    """A side-by-side time as the profiler reports it."""

    def __init__(self, ratio, spread, verdict, reference_ms=2.0, rounds=9, why="too busy a machine{} to tell",
                 beside=None):
        self.ratio, self.spread, self.verdict, self.rounds = ratio, spread, verdict, rounds
        self.reference_ms, self.candidate_ms = reference_ms, ratio * reference_ms
        self._why = why
        self.beside = beside  # a third model's Timing in the same rounds, or None

    def share_text(self):
        return "{:.1f}% +/- {:.1f}% of the reference".format(100 * self.ratio, 100 * self.spread)

    def why(self, figures=True):
        """Why an undecided time could not tell, with "(40% busy)" for its figures where it has a place."""
        if self.verdict != "undecided":
            return ""
        return self._why.format(" (40% busy)" if figures else "") + " whether it is faster"

    def as_dict(self):
        return {"ratio": self.ratio, "spread": self.spread, "verdict": self.verdict, "rounds": self.rounds}


class Model:
    """A model of fixed status whose change log holds `changes` entries."""

    def __init__(self, metric=0.9, size=100, time=1.0, label="model", changes=1, keys=None):
        status = {"eval_metric": metric, "model_size": size, "execution_time": time}
        self.profiler = Profiler({k: status[k] for k in (keys or status)})
        self.label = label
        self.name = label
        self._changelog = ["change"] * changes
        self.clones = []
        self.profiled_with = None

    def clone(self):
        copy = Model(label=self.label + " clone", changes=len(self._changelog))
        copy.profiler = Profiler(self.profiler.status)
        self.clones.append(copy)
        return copy

    def dump_native_info(self):
        return {"weight": 1.0}

    def enable_profiler(self, data_splits, eval_profiler_function=None):
        self.profiled_with = (data_splits, eval_profiler_function)
        self.profiler.registered.append((eval_profiler_function, None))
        return self.profiler

    def __repr__(self):
        return "Model({})".format(self.label)


def model(metric=0.9, size=100, time=1.0, label="model", changes=1):
    return Model(metric, size, time, label, changes)


class Loader(list):
    def __init__(self, batch_size=16):
        super().__init__()
        self.batch_size = batch_size


def splits(batch_size=16):
    return {"train": Loader(batch_size), "test": Loader(1)}


class Script:
    """What one plan does: its estimate, its best model (or an exception to raise from
    `run`), its second best, and whether it finds nothing to work on."""

    def __init__(self, estimate=(3, 30.0), best=None, second=None, empty=False, raises=None, held=None, steps=(),
                 clock=None):
        self.estimate = estimate
        # The step lines its run says through its run's context: (seconds the step takes on `clock`, a list the
        # test's clock reads, and the most steps the plan tells can still come after it) each.
        self.steps, self.clock = steps, clock
        self.best = best
        self.second = second
        self.held = held  # the status the plan's tracker holds of its second best, or None
        self.empty = empty
        self.raises = raises


class Tracker:
    """A second-best tracker that holds `second` and, for it alone, the status `held` (None: no figures)."""

    def __init__(self, second, held=None):
        self.second_solution = second
        self.held = held

    def held_status(self, model):
        return self.held if model is self.second_solution else None


def plan_class(name, script, journal):
    """A plan class that follows `script` and records its life in `journal`."""

    class ScriptedPlan:
        def __init__(self, framework, ds, model, config, reference_model, *, run, **keywords):
            self.model, self.config, self.reference_model, self.run_context = model, config, reference_model, run
            self.second_best_tracker = Tracker(script.second, script.held)
            journal.append(("build", name, model, dict(config), keywords))

        def is_empty_run(self):
            journal.append(("is_empty_run", name))
            return script.empty

        def estimate_execution(self):
            journal.append(("estimate", name, self.model))
            return script.estimate

        def fewest_training_steps(self):
            # Its first probe is cooked as the run's would be: what the run raises, so does this.
            if script.raises is not None:
                raise script.raises
            return None

        def run(self, **keywords):
            journal.append(("run", name, self.model, keywords))
            for n, (seconds, left) in enumerate(script.steps, 1):
                script.clock[0] += seconds
                self.run_context.say_step(logging.getLogger("zorvat.plans." + name), "Step %d of at most %d: %s"
                                          % (n, script.estimate[0], name), True, left)
            if script.raises is not None:
                raise script.raises
            if script.second is not None:
                self.second_best_tracker.second_solution = script.second
            return script.best

    ScriptedPlan.__name__ = ScriptedPlan.__qualname__ = name
    return ScriptedPlan


def plans(journal, **scripts):
    """The module attributes to replace: "BsdPlan", "BscPlan", "BspUniformPlan" and the
    layer-wise "Custom" class, each following the script given under "bsd", "bsc", "bsp"
    or "custom" (a default script for the others)."""
    names = {"bsd": "BsdPlan", "bsc": "BscPlan", "bsp": "BspUniformPlan", "custom": "Custom"}
    return {names[key]: plan_class(names[key], scripts.get(key, Script()), journal) for key in names}


def unit_plan(journal):
    """A UnitPlan stand-in: finishing a model gives a new model labelled "<label> finished"."""

    class UnitPlan:
        def __init__(self, final_touch, framework, ds, model, config, reference_model):
            self.final_touch, self.model = final_touch, model
            journal.append(("unit", final_touch, model, config, reference_model))

        def run(self):
            done = Model(label=self.model.label + " finished")
            done.profiler = Profiler(self.model.profiler.status)
            return done

    return UnitPlan


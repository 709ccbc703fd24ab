"""The outside-model search with scripted sources, trainers and profilers: what a
model source must implement, which sources the plan accepts, the order in which
candidates are built, trained and judged, where the search stops, and the
estimate of its cost."""
import pytest

from zorvat.plans.outside_model_plan import ExternalPlan, ModelComparableFunction, ModelSource
from zorvat.framework.model import Model

from helpers import outside_doubles as od


# ---------------------------------------------------------------- ModelSource


class OnlySpace(ModelSource):
    def get_candidate_space(self):
        return [1]


class OnlyCandidate(ModelSource):
    def get_model_candidate(self, candidate_id):
        return candidate_id


@pytest.mark.parametrize("cls", [ModelSource, OnlySpace, OnlyCandidate])
def test_an_incomplete_source_cannot_be_instantiated(cls):
    with pytest.raises(TypeError, match="abstract"):
        cls()


def test_a_complete_source_counts_its_space_and_is_ordered():
    source = od.ListSource(["a", "b", "c"])
    assert len(source) == 3 and source.spaces == 1
    assert source.is_ordered is True and source.reference_candidate_id is None
    assert od.ListSource([], reference=7).reference_candidate_id == 7
    # The default length needs a space that knows its size.
    with pytest.raises(TypeError):
        len(od.ListSource(lambda: (x for x in "ab")))


def test_the_default_verdict_accepts_anything():
    assert ModelComparableFunction()({"eval_metric": 0.0}, {"eval_metric": 1.0}) is True
    assert ModelComparableFunction()(None, None) is True


# ---------------------------------------------------------------- construction


class Unordered(od.ListSource):
    @property
    def is_ordered(self):
        return False


class LooksOrdered:
    """Not a ModelSource, whatever it claims."""
    is_ordered = True

    def get_candidate_space(self):
        return []


@pytest.mark.parametrize("source", [Unordered([]), LooksOrdered(), None, [1, 2]],
                         ids=["unordered", "not a source", "None", "a list"])
def test_only_an_ordered_source_is_accepted(source):
    with pytest.raises(AssertionError, match="^ExternalPlan only knows how to work with an ordered ModelSource$"):
        od.scripted_plan(source)


def test_a_missing_full_trainer_is_reported_before_the_source():
    with pytest.raises(KeyError, match="Expected some 'full_trainer' in config"):
        ExternalPlan(od.FrameworkDouble(), {}, LooksOrdered(), {"device": "cpu"}, od.ReferenceDouble(), run=None)


def test_construction_keeps_the_plan_arguments_and_the_verdict():
    source, verdict = od.ListSource([]), od.RejectIds()
    config = od.config(external={"device": "gpu"})
    plan = ExternalPlan(od.FrameworkDouble(), {}, source, config, od.ReferenceDouble(), "detection", 4,
                        comparable_fn=verdict, run=None)
    assert plan.model_source is source and plan.model is source and plan.comparable_fn is verdict
    assert plan.name == "external" and plan.task_type == "detection" and plan.profiler_batch_size == 4
    # Its section is merged like any plan's, and the run configuration wins.
    assert plan.config["device"] == "cpu" and "external" not in config
    plan = ExternalPlan(od.FrameworkDouble(), {}, source, od.config(), od.ReferenceDouble(), comparable_fn=None,
                        run=None)
    assert isinstance(plan.comparable_fn, ModelComparableFunction)


def test_a_verdict_given_by_position_is_a_plan_argument():
    # The sixth positional argument is the task type, never the verdict.
    verdict = od.RejectIds()
    plan = ExternalPlan(od.FrameworkDouble(), {}, od.ListSource([]), od.config(), od.ReferenceDouble(), verdict,
                        run=None)
    assert plan.task_type is verdict and isinstance(plan.comparable_fn, ModelComparableFunction)


def test_a_verdict_that_cannot_be_called_is_refused_at_construction():
    with pytest.raises(TypeError, match="comparable_fn must be callable, not int"):
        ExternalPlan(od.FrameworkDouble(), {}, od.ListSource([]), od.config(), od.ReferenceDouble(), comparable_fn=3,
                     run=None)


# ---------------------------------------------------------------- the search

# (space, reference id, rejected ids, ids built, id of the result)
SEARCHES = [
    ([], None, set(), [], None),
    (["r", "a", "b"], "r", set(), ["a", "b"], "b"),
    (["a", "r", "b"], "r", set(), ["a", "b"], "b"),
    (["r"], "r", set(), [], None),
    (["a", "b", "c"], None, {"a"}, ["a"], None),
    (["a", "b", "c"], None, {"b"}, ["a", "b"], "a"),
    ([None, "a"], None, set(), ["a"], "a"),  # a reference id of None skips a candidate id None
]


@pytest.mark.parametrize("space, reference, rejected, built, result", SEARCHES)
def test_the_search_skips_the_reference_and_stops_at_the_first_rejection(space, reference, rejected, built, result):
    source = od.ListSource(space, reference=reference)
    plan = od.scripted_plan(source, rejected)
    best = plan.run()
    assert source.built == built and od.ids_of(plan.trainer) == built
    assert [current["id"] for current, _ in plan.comparable_fn.calls] == built
    if result is None:
        assert best is None
    else:
        # The trainer's model, not the one the source built.
        assert isinstance(best, od.Trained) and best.native_model.candidate_id == result


def test_the_space_is_walked_lazily_and_asked_for_once_per_run():
    pulled = []

    def space():
        for candidate_id in "abcd":
            pulled.append(candidate_id)
            yield candidate_id

    source = od.ListSource(space)
    plan = od.scripted_plan(source, rejected={"b"})
    assert plan.run().native_model.candidate_id == "a"
    assert pulled == ["a", "b"] and source.spaces == 1
    plan.run()
    assert source.spaces == 2


def test_each_candidate_is_trained_alone_then_compared_and_judged_against_the_reference():
    reference = od.ReferenceDouble()
    plan = od.scripted_plan(od.ListSource(["a"]), reference=reference, profiler_batch_size=8)
    best = plan.run()
    model, args, kwargs = plan.trainer.trained[0]
    assert isinstance(model, Model) and best.candidate is model and (args, kwargs) == ((), {})
    # A trained model without a profiler gets the reference profiler's clone for its own native.
    assert reference.profiler.clones == [best.profiler] and best.profiler.native_model is model.native_model
    assert best.profiler.compared == [(reference.profiler, {"device": "cpu", "recompute": False,
                                                            "print_mode": "debug", "batch_size": 8})]
    assert plan.comparable_fn.calls == [(best.profiler.status_to_dict(), reference.profiler.status_to_dict())]
    assert reference.clones == []  # the search clones neither the reference nor the candidates


def test_a_native_candidate_is_wrapped_and_a_trained_profiler_is_kept():
    source = od.ListSource(["a", "b"], natives=True)
    plan = od.scripted_plan(source, trainer=od.ScriptedTrainer(own_profiler=True))
    best = plan.run()
    wrapped = [model for model, _, _ in plan.trainer.trained]
    assert all(type(model) is od.WrappedModel for model in wrapped)
    assert [model.native_model.candidate_id for model in wrapped] == ["a", "b"]
    assert best.profiler.label == "own" and plan.reference_model.profiler.clones == []


def test_a_source_that_sets_no_reference_id_fails_at_the_first_candidate():
    class NoReference(od.ListSource):
        def __init__(self, space):  # never calls the base constructor
            self.space, self.natives, self.built, self.spaces = space, False, [], 0

    source = NoReference(["a"])
    with pytest.raises(AttributeError, match="reference_candidate_id"):
        od.scripted_plan(source).run()
    assert source.built == []


def test_a_reference_without_profiler_is_refused_before_anything_is_built_or_trained():
    source = od.ListSource(["a", "b"])
    plan = od.scripted_plan(source, reference=od.ReferenceDouble(profiler=False))
    for call in (plan.run, plan.estimate_execution):
        with pytest.raises(ValueError, match="reference_model with a profiler"):
            call()
    assert source.built == [] and source.spaces == 0
    assert plan.trainer.trained == [] and plan.trainer.timed == []


# ---------------------------------------------------------------- the estimate

# (number of candidates, reference among them, epochs, eval_freq, expected)
ESTIMATES = [
    (10, False, 3, 1, (10, 606.0)),
    (10, False, 3, 4, (10, 601.5)),  # 2 / 4 is 0.5, not 0
    (0, False, 3, 1, (0, 6.0)),
    (1, True, 2, 1, (1, 44.0)),      # the reference id counts as a step
]


@pytest.mark.parametrize("count, with_reference, epochs, eval_freq, expected", ESTIMATES)
def test_the_estimate(count, with_reference, epochs, eval_freq, expected):
    space = ["r"] if with_reference else list(range(count))
    plan = od.scripted_plan(od.ListSource(space, reference="r"), settings=od.config(epochs, eval_freq))
    steps, time = plan.estimate_execution()
    assert (steps, time) == expected and type(steps) is int and type(time) is float
    # One epoch timed on a clone of the reference, one inference time asked, nothing built.
    assert plan.trainer.timed == plan.reference_model.clones and len(plan.trainer.timed) == 1
    assert plan.reference_model.profiler.computed == ["inference_time"]
    assert plan.model_source.built == [] and plan.preparations == 1


@pytest.mark.parametrize("trainer_section, error", [
    ({"eval_freq": 1}, KeyError), ({"epochs": 3}, KeyError), ({"epochs": 3, "eval_freq": 0}, ZeroDivisionError),
    ({"epochs": "3", "eval_freq": 1}, TypeError),
])
def test_an_estimate_without_its_settings_fails(trainer_section, error):
    plan = od.scripted_plan(od.ListSource([1]), settings={"full_trainer": trainer_section, "device": "cpu"})
    with pytest.raises(error):
        plan.estimate_execution()


def test_an_estimate_of_a_space_without_size_fails_with_a_type_error():
    plan = od.scripted_plan(od.ListSource(lambda: iter([1, 2])))
    with pytest.raises(TypeError):
        plan.estimate_execution()


# ---------------------------------------------------------------- the trainer


@pytest.mark.parametrize("section, message", [
    ([("epochs", 1)], "mapping of keyword arguments, not list"),
    ({1: 2}, "keywords must be strings, not int"),
])
def test_a_full_trainer_entry_that_is_no_keyword_mapping_is_a_type_error(section, message):
    plan = ExternalPlan(od.FrameworkDouble(), {}, od.ListSource([]), {"full_trainer": section, "device": "cpu"},
                        od.ReferenceDouble(), run=None)
    with pytest.raises(TypeError, match=message):
        plan.run()


def test_a_replaced_best_model_is_released_before_the_next_candidate_is_built():
    import gc
    import weakref

    class WatchedTrainer(od.ScriptedTrainer):
        def train(self, model, *args, **kwargs):
            trained = super().train(model, *args, **kwargs)
            refs.append(weakref.ref(trained))
            return trained

    class Watching(od.ListSource):
        def get_model_candidate(self, candidate_id):
            alive.append([ref() is not None for ref in refs])
            return super().get_model_candidate(candidate_id)

    refs, alive = [], []
    gc.disable()  # nothing but the plan letting go may free them
    try:
        best = od.scripted_plan(Watching(["a", "b", "c"]), trainer=WatchedTrainer()).run()
    finally:
        gc.enable()
    assert alive == [[], [True], [False, True]] and refs[2]() is best

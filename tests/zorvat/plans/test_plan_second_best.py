"""The second-best tracker's rules and the network capacity settings."""
import numpy as np
import pytest

from zorvat.plans import plan as plan_module
from zorvat.plans.plan import NetworkCapacity, SecondBestSolutionTracker

from helpers.forge_doubles import debug_lines
from helpers.plan_doubles import StatusProfiler, failed_training, status_model

SOLUTION = (0.80, 100)


def tracker_holding(held, solution=SOLUTION):
    """A tracker whose held second best has status `held`, judged against `solution`."""
    tracker = SecondBestSolutionTracker(run=None)
    tracker.update_2nd_best(status_model(*held, label="held"))
    tracker.set_solution(status_model(*solution))
    return tracker


@pytest.mark.parametrize("held", [None, (0.70, 60)], ids=["none held", "one held"])
def test_a_model_whose_training_failed_is_never_the_second_best_whatever_its_metric(held):
    from zorvat.run_context import RunContext
    tracker = tracker_holding(held) if held else SecondBestSolutionTracker(run=None)
    tracker.run = run = RunContext()
    tracker.update_2nd_best(failed_training(run, status_model(0.79, 50, label="offer")))
    assert tracker.second_solution is None if held is None else tracker.second_solution.label == "held"


@pytest.mark.parametrize("held, offer, replaced", [
    ((0.70, 60), (0.75, 90), True),     # nearer the solution's metric and smaller than the solution
    ((0.70, 60), (0.85, 50), True),     # a metric above the solution counts by its distance
    ((0.70, 60), (0.70, 50), False),    # equal distance: strict
    ((0.70, 60), (0.79, 100), False),   # as large as the solution: strict
    ((0.70, 60), (0.60, 80), False),    # farther away
    ((0.20, 150), (0.10, 120), True),   # held larger than the solution: any smaller offer, whatever its metric
    ((0.20, 150), (0.79, 150), False),
])
def test_replacement_rules(held, offer, replaced):
    tracker = tracker_holding(held)
    offered = status_model(*offer, label="offer")
    with debug_lines(plan_module.logger) as lines:
        tracker.update_2nd_best(offered)
    assert tracker.second_solution.label == ("offer" if replaced else "held")
    assert tracker._second_solution_status_dict == {"eval_metric": (offer if replaced else held)[0],
                                                    "model_size": (offer if replaced else held)[1]}
    assert lines == ([("DEBUG", "This model is now second best solution of current plan")] if replaced else [])


def test_without_a_solution_the_last_offer_is_held():
    tracker = SecondBestSolutionTracker(run=None)
    assert (tracker.second_solution, tracker._solution_status_dict, tracker._second_solution_status_dict) == \
        (None, None, None)
    offers = [status_model(0.5, 10, label=label) for label in "ABC"]
    for offer in offers:
        tracker.update_2nd_best(offer)
    # a clone, owned by the tracker, without the offered model's status in its profiler
    assert tracker.second_solution.source is offers[2] and tracker.second_solution.profiler.status is None
    tracker.set_solution(status_model(0.9, 20))
    assert tracker.second_solution.source is offers[2]


def test_solution_status_and_profiler_keywords():
    tracker, solution = SecondBestSolutionTracker(run=None), status_model(*SOLUTION)
    tracker.set_solution(solution, batch_size=4)
    assert tracker._solution_status_dict is solution.profiler.status
    assert solution.profiler.kwargs == [{"batch_size": 4}]
    assert tracker.second_solution is None
    offer = status_model(0.7, 50)
    tracker.update_2nd_best(offer)   # no second best yet: taken
    assert tracker.second_solution.source is offer and offer.profiler.kwargs == [{}]


def test_a_status_without_its_keys_changes_nothing():
    tracker = tracker_holding((0.70, 60))
    incomplete = status_model(0.75, 90)
    del incomplete.profiler.status["model_size"]
    with pytest.raises(KeyError):
        tracker.update_2nd_best(incomplete)
    assert tracker.second_solution.label == "held"


def test_network_capacity_values():
    assert [(member.name, member.value) for member in NetworkCapacity] == [("HIGH", 2), ("LOW", 1), ("UNKNOWN", -1)]


class WeightedModel:
    """A status model with weights, which its clone copies (without the status, as a model's clone)."""

    def __init__(self, metric, size, weights):
        self.profiler = StatusProfiler({"eval_metric": metric, "model_size": size})
        self.weights = np.array(weights, dtype=np.float32)

    def clone(self):
        copy = WeightedModel(None, None, self.weights.copy())
        copy.profiler.status = None
        return copy

    def dump_native_info(self):
        return {"layer.weight": self.weights}


def change_weights(model):
    model.weights[0] += 1.0


# The held status stands for the held clone only while its weights are those measured: a figure of other weights
# (changed after the step, or another model's) is never handed out for it.
@pytest.mark.parametrize("asked, change, held", [
    ("clone", None, True),
    ("clone", change_weights, False),
    ("offer", None, False),                   # the same weights, but not the model held
])
def test_the_held_status_is_that_of_the_held_clone_while_its_weights_are_those_measured(asked, change, held):
    tracker = tracker_holding((0.70, 60))
    offer = WeightedModel(0.75, 90, [1.0, 2.0])
    tracker.update_2nd_best(offer)
    clone = tracker.second_solution
    if change:
        change(clone)
    model = {"clone": clone, "offer": offer}[asked]
    assert tracker.held_status(model) == ({"eval_metric": 0.75, "model_size": 90} if held else None)


def test_a_second_best_without_weights_or_replaced_has_no_held_status():
    tracker = tracker_holding((0.70, 60))
    without = tracker.second_solution          # a model that gives no weights is never taken for the one measured
    assert tracker.held_status(without) is None
    tracker.update_2nd_best(WeightedModel(0.75, 90, [1.0]))
    first = tracker.second_solution
    tracker.update_2nd_best(WeightedModel(0.78, 80, [3.0]))
    assert tracker.held_status(first) is None
    assert tracker.held_status(tracker.second_solution) == {"eval_metric": 0.78, "model_size": 80}

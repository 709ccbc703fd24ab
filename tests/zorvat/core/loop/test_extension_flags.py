"""Value flags: best value, patience, comparisons, and the state records of true flags."""
import logging
import math
import operator

import numpy as np
import pytest

from zorvat.core.loop.extension import BestValue, ComparingValue, FlagPubSub, PatienceCounter, VanishingValue

from helpers.extension_doubles import bound, listening, message

NAN, INF = math.nan, math.inf


def feed(flag, key, values, destination="epoch"):
    """Feeds the values to the flag; returns the published (key, value, destination) records."""
    seen = listening(flag)
    for value in values:
        flag.receive(message(key, value, destination))
    return seen.seen


@pytest.mark.parametrize("operator_, values, flags, best", [
    ("greater", [0.5, 0.6, 0.6, 0.55], [True, True, False, False], 0.6),
    ("lower", [NAN, 0.4], [False, True], 0.4),
    ("lower", [INF, -INF, 0.4, 0.5], [False, False, True, False], 0.4),
    ("greater", [NAN, INF], [False, False], None),
    (operator.ge, [0.5, 0.5, 0.4], [True, True, False], 0.5),
    ("greater", [np.float32(0.5), np.float64(np.nan), 1], [True, False, True], 1),
])
def test_best_value_flags(operator_, values, flags, best):
    flag = bound(BestValue(operator_))
    published = feed(flag, "acc", values)
    assert published == [("best_acc", f, "epoch") for f in flags]
    assert flag.best_value == best


@pytest.mark.parametrize("patience, values, flags", [
    (2, [True, False, False, False, True], [False, False, True, True, False]),
    (1, [True, False, True, False], [False, True, False, True]),
    (0, [True, False, True], [True, True, True]),
])
def test_patience_counter_flags(patience, values, flags):
    flag = bound(PatienceCounter(patience))
    assert feed(flag, "best_acc", values) == [("patience_best_acc", f, "epoch") for f in flags]


def test_best_value_into_patience_stops_after_the_fourth_evaluation():
    best = bound(BestValue("greater"))
    patience = bound(PatienceCounter(2), best.main_loop)
    patience.subscribe(best)
    seen = feed(best, "acc", [0.5, 0.6, 0.6, 0.55])
    assert [v for k, v, _ in seen] == [True, True, False, False]
    assert patience._count == 2
    assert patience.main_loop.state["latest_patience_best_acc"] == "e0_i0"


@pytest.mark.parametrize("flag, destination, global_keys, epoch_keys", [
    (True, "epoch", {"latest_best_acc": "e0_i0"}, {"best_acc": True}),
    (True, "global", {"latest_best_acc": "e0_i0"}, {}),
    (False, "epoch", {}, {}),
    (0, "epoch", {}, {}),
])
def test_true_flags_leave_their_timestamp_and_value(flag, destination, global_keys, epoch_keys):
    publisher = bound(FlagPubSub())
    seen = listening(publisher)
    publisher.publish_state_message("best_acc", flag, destination)
    assert seen.seen == [("best_acc", flag, destination)]
    state = publisher.main_loop.state
    assert dict(state.items()) == global_keys and dict(state.current_epoch.items()) == epoch_keys


def test_muted_flag_still_records_its_true_flags():
    publisher = bound(FlagPubSub())
    seen = listening(publisher)
    publisher.muted = True
    publisher.publish_state_message("best_acc", True, "epoch")
    assert seen.seen == [] and dict(publisher.main_loop.state.items()) == {"latest_best_acc": "e0_i0"}


@pytest.mark.parametrize("flag, key, values, published", [
    (lambda: ComparingValue(0.9, "greater", "target_reached"), "acc", [0.9, 0.91],
     [("acc_target_reached", False), ("acc_target_reached", True)]),
    (lambda: ComparingValue(3, "lower"), "cost", [2, NAN], [("cost_happened", True), ("cost_happened", False)]),
    (lambda: VanishingValue(1e-6), "learning_rate", [1e-7, 1e-6],
     [("learning_rate_vanished", True), ("learning_rate_vanished", False)]),
    (lambda: ComparingValue(1, lambda a, b: "custom", "x"), "k", [5], [("k_x", "custom")]),
])
def test_comparisons_go_to_global_and_never_into_the_state(flag, key, values, published):
    made = bound(flag())
    assert feed(made, key, values) == [(k, v, "global") for k, v in published]
    state = made.main_loop.state
    assert dict(state.items()) == {} and dict(state.current_epoch.items()) == {}


def test_changed_reference_counts_from_the_next_message():
    flag = bound(ComparingValue(0.9, "greater", "target_reached", name="TargetMode"))
    seen = listening(flag)
    flag.receive(message("acc", 0.8))
    flag.value = 0.7
    flag.receive(message("acc", 0.8))
    assert [v for _, v, _ in seen.seen] == [False, True]


def test_patience_line(caplog):
    counter = bound(PatienceCounter(3))
    counter.message_do(message("best_acc", False))
    with caplog.at_level(logging.DEBUG, logger="zorvat.core.loop.extension"):
        counter.to_log()
        PatienceCounter(5, name="EarlyStopping").to_log()
    assert [r.getMessage() for r in caplog.records] == ["PatienceCounter [patience=1/3]",
                                                        "EarlyStopping [patience=0/5]"]


def test_unknown_operator_text_is_refused():
    with pytest.raises(TypeError, match="^Unknown operator as string 'bigger'$"):
        BestValue("bigger")
    with pytest.raises(TypeError, match="^Unknown operator as string 'Lower'$"):
        ComparingValue(1, "Lower")

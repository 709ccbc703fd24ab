"""Trigger kinds, the keyword grammar and what fires on which event."""
import re

import pytest

from zorvat.core.loop.loop_pubsub import (POSSIBLE_TRIGGERS, ContainsTrigger, ModuloTrigger, SubscriberExtension,
                                          TrainingLoopEvent, Trigger)

UNKNOWN = re.escape("Base factory only knows how to build three types from type(n)")


def ev(key, value=None):
    return TrainingLoopEvent(key, value)


@pytest.mark.parametrize("keyword, value, expected", [
    ("before_training", True, Trigger("before_training", None)),
    ("before_epoch", 7, ModuloTrigger("before_epoch", 1)),
    ("after_epoch", True, ModuloTrigger("after_epoch", 1)),
    ("after_training", True, Trigger("after_training", None)),
    ("before_n_epoch", 2, ModuloTrigger("before_epoch", 2)),
    ("after_n_epoch", [1, 3], ContainsTrigger("after_epoch", (1, 3))),
    ("before_n_iteration", 4, ModuloTrigger("before_iteration", 4)),
    ("after_n_iteration", 3, ModuloTrigger("after_iteration", 3)),
    ("epochs", [2, 5], ContainsTrigger("after_epoch", (2, 5))),
    ("iterations", 7, ContainsTrigger("after_iteration", (7,))),
    ("after_iteration", True, ModuloTrigger("after_iteration", 1)),
    ("before_iteration", True, ModuloTrigger("before_iteration", 1)),
    ("at_reloading", True, Trigger("at_reloading", None)),
])
def test_every_keyword_builds_its_trigger(keyword, value, expected):
    trigger = Trigger.factory_from_keyword(keyword, value)
    assert type(trigger) is type(expected)
    assert tuple(trigger) == tuple(expected)
    assert trigger.destination is None


def test_keyword_list_is_the_thirteen_in_order():
    assert POSSIBLE_TRIGGERS == [
        "before_training", "before_epoch", "after_epoch", "after_training", "before_n_epoch", "after_n_epoch",
        "before_n_iteration", "after_n_iteration", "epochs", "iterations", "after_iteration", "before_iteration",
        "at_reloading"]


@pytest.mark.parametrize("keyword, value, error, message", [
    ("after_epochs", 1, TypeError, "^Does not recognize 'after_epochs' to turn into a Trigger$"),
    ("epochs", None, AssertionError, r"^the trigger keyword 'epochs' needs a value: the epochs to fire after \(a "
                                     r"number or a list of numbers\), not None$"),
    ("iterations", None, AssertionError, "^the trigger keyword 'iterations' needs a value: the iterations"),
    ("after_n_epoch", None, AssertionError, "^the trigger keyword 'after_n_epoch' needs a value: fire every n-th "
                                            "epoch, n a number, not None$"),
    ("\udcff", None, TypeError, r"^Does not recognize '\\udcff' to turn into a Trigger$"),
    ("after_n_epoch", 2.5, TypeError, UNKNOWN),
    ("before_n_iteration", "3", TypeError, UNKNOWN),
])
def test_keyword_errors(keyword, value, error, message):
    with pytest.raises(error, match=message):
        Trigger.factory_from_keyword(keyword, value)


def test_bad_format_keyword_added_to_the_list(monkeypatch):
    from zorvat.core.loop import loop_pubsub
    monkeypatch.setattr(loop_pubsub, "POSSIBLE_TRIGGERS", POSSIBLE_TRIGGERS + ["a_b_c_d"])
    with pytest.raises(TypeError, match=r"^Trigger creation bad format from key='a_b_c_d', value='1'$"):
        Trigger.factory_from_keyword("a_b_c_d", 1)


@pytest.mark.parametrize("value, kind", [(None, Trigger), (3, ModuloTrigger), (True, ModuloTrigger),
                                         ([1], ContainsTrigger), ((1,), ContainsTrigger)])
def test_factory_chooses_the_kind(value, kind):
    trigger = Trigger.factory("after_epoch", value)
    assert type(trigger) is kind and trigger.key == "after_epoch"
    with pytest.raises(TypeError, match=UNKNOWN):
        Trigger.factory("after_epoch", {"a": 1})


def test_modulo_and_contains_fire():
    every_third = Trigger.factory_from_keyword("after_n_iteration", 3)
    assert [n for n in range(7) if every_third.triggered(ev("after_iteration", n))] == [0, 3, 6]
    two = ModuloTrigger("after_epoch", 2)
    assert not two.triggered(ev("before_epoch", 4))
    assert two.triggered(ev("after_epoch", 4)) and not two.triggered(ev("after_epoch", 3))
    listed = Trigger.factory_from_keyword("epochs", [2, 5])
    assert [n for n in range(7) if listed.triggered(ev("after_epoch", n))] == [2, 5]
    assert not Trigger.factory_from_keyword("epochs", []).triggered(ev("after_epoch", 0))
    always = Trigger.factory_from_keyword("after_n_epoch", True)
    assert all(always.triggered(ev("after_epoch", n)) for n in range(3))
    assert not ContainsTrigger("after_training", (1,)).triggered(ev("after_training"))


def test_ill_built_modulo_triggers_fail_when_they_fire():
    # The keywords refuse what would fail only at the first event; a trigger built directly is not checked.
    for n in (0, -3):
        with pytest.raises(ValueError, match=r"^after_n_epoch must be 1 or more \(fire every n-th epoch\), not "):
            Trigger.factory_from_keyword("after_n_epoch", n)
    zero = ModuloTrigger("after_epoch", 0)
    assert not zero.triggered(ev("before_epoch", 1))
    with pytest.raises(ZeroDivisionError):
        zero.triggered(ev("after_epoch", 1))
    with pytest.raises(TypeError):
        ModuloTrigger.factory("after_training").triggered(ev("after_training"))


def test_equality_ignores_the_kind_and_lists_stay_hashable():
    assert Trigger("after_epoch", 2) == ModuloTrigger("after_epoch", 2)
    assert hash(Trigger("after_epoch", 2)) == hash(ModuloTrigger("after_epoch", 2))
    assert Trigger("after_epoch", None) != "after_epoch"
    with pytest.raises(TypeError):
        Trigger("after_epoch")  # the value is required; only the factories default it
    assert ContainsTrigger("after_epoch", [1, 3]) == ContainsTrigger("after_epoch", (1, 3))
    # A configuration list gives a usable subscriber (an evaluation every [1, 3] epochs).
    sub = SubscriberExtension(after_n_epoch=[1, 3], custom_triggers=[ContainsTrigger("before_epoch", [0])])
    assert len(list(sub.triggers)) == 2


def test_triggers_pickle_as_their_kind():
    import pickle
    for trigger in (Trigger("at_reloading", None), ModuloTrigger("after_epoch", 2), ContainsTrigger("after_epoch", [1])):
        back = pickle.loads(pickle.dumps(trigger))
        assert type(back) is type(trigger) and back == trigger

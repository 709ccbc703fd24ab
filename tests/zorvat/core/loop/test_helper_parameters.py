"""The declared parameter tree and the trainers' training-parameter format."""
import copy
import pickle

import pytest

from halvorin.profiler import Device
from zorvat.core.loop import helper
from zorvat.core.loop.helper import BaseTrainer, HelperNestedParameter, HelperParameter, SimpleLoop, Trainer

from helpers.helper_doubles import FrameworkDouble, LossDouble, OptimizerFactoryDouble

TOKEN = helper._TrueNoneToken
LOSS_TYPE = "<'zorvat.framework.functions.LossFunction'>"


def parse(params, trainer_cls=Trainer):
    return trainer_cls({}, FrameworkDouble(), run=None).params_parser.parse_user_values(params).to_dict()


def minimal(**extra):
    return {"optimizer": {"lr": 0.1}, "epochs": 3, "loss_function": {"type": LossDouble}, **extra}


def test_the_token_is_one_object_through_copies_and_pickles():
    assert repr(TOKEN) == str(TOKEN) == "TrueNone"
    assert copy.copy(TOKEN) is TOKEN and copy.deepcopy({"k": [TOKEN]})["k"][0] is TOKEN
    assert pickle.loads(pickle.dumps(TOKEN)) is TOKEN
    with pytest.raises(TypeError, match="^TrueNone is a singleton$"):
        type(TOKEN)()
    assert type(TOKEN)._instance == [TOKEN]


@pytest.mark.parametrize("node, text", [
    (HelperParameter(int), "Required parameter of type <'int'>"),
    (HelperParameter(), "Required parameter of type <Any>"),
    (HelperParameter(default_value=0.5, required=False), "Optional parameter of type <'float'> (default_value=0.5)"),
    # A given type stays, even beside a default of another type.
    (HelperParameter(float, "x"), "Required parameter of type <'float'> (default_value=x)"),
    (HelperParameter(default_value=None), "Required parameter of type <'NoneType'> (default_value=None)"),
])
def test_leaf_text_forms(node, text):
    assert repr(node) == text
    node.parse(7)  # a leaf stores its value even while frozen
    assert repr(node) == text.split(" (default")[0] + " <parsed_value=7>"


def test_nested_text_form_indents_each_level_by_two():
    tree = HelperNestedParameter({"epochs": HelperParameter(int)},
                                 {"ema": HelperNestedParameter({}, {"decay_rate": HelperParameter(float, 0.9999)})})
    assert repr(tree) == ("Required nested parameters:\n"
                          " 'epochs': Required parameter of type <'int'>\n"
                          " 'ema': Optional nested parameters:\n"
                          "   'decay_rate': Optional parameter of type <'float'> (default_value=0.9999)\n")
    assert tree._repr(3).splitlines()[1] == "   'epochs': Required parameter of type <'int'>"


def test_trainer_tree_declares_every_key_in_order():
    tree = Trainer({}, FrameworkDouble(), run=None).params_parser
    assert list(tree._mapping) == [
        "optimizer", "epochs", "eval_on_loss", "eval_split", "eval_freq", "eval_func", "eval_key", "eval_target",
        "eval_skip", "best_value", "early_stopping_patience", "scheduler", "ema", "timer", "main_split", "device",
        "loss_function", "checkpoint"]
    required = {k for k, node in tree._mapping.items() if node.required}
    assert required == {"optimizer", "epochs", "eval_on_loss", "main_split", "device", "loss_function"}
    lines = repr(tree).splitlines()
    assert " 'eval_func': Optional parameter of type <'collections.abc.Callable'>" in lines
    assert "   'manager': Required parameter of type <Any>" in lines
    assert "   'type': Required parameter of type " + LOSS_TYPE in lines
    assert list(BaseTrainer({}, None, run=None).params_parser._mapping) == ["main_split", "device", "loss_function",
                                                                   "checkpoint"]
    assert Trainer({}, FrameworkDouble(), run=None).params_parser is not tree


FACTORY = OptimizerFactoryDouble()


@pytest.mark.parametrize("given, expected", [
    ({}, {}),
    ({"scheduler": {"factory": {"name": "StepLR"}}},
     {"scheduler": {"factory": {"name": "StepLR"}, "triggers": {}, "eval_based": False, "vanish_lr": -1}}),
    ({"ema": {}}, {"ema": {"decay_rate": 0.9999, "period": 2000}}),
    ({"ema": {"period": 5}}, {"ema": {"decay_rate": 0.9999, "period": 5}}),
    ({"checkpoint": {"manager": "M"}}, {"checkpoint": {"manager": "M", "frequency": 10}}),
    # Given as None stays None; undeclared keys are dropped; types are never checked.
    ({"eval_key": None, "timer": None, "undeclared": 1, "epochs": "three"}, {"eval_key": None, "timer": None,
                                                                             "epochs": "three"}),
    ({"loss_function": {"type": LossDouble, "kwargs": {"w": 2}, "extra": 1}},
     {"loss_function": {"type": LossDouble, "kwargs": {"w": 2}}}),
])
def test_parsed_parameters(given, expected):
    defaults = {"optimizer": {"lr": 0.1}, "epochs": 3, "eval_on_loss": False, "eval_split": "test", "eval_freq": 1,
                "eval_skip": 0, "main_split": "train", "device": Device.CPU,
                "loss_function": {"type": LossDouble, "kwargs": {}}}
    assert parse(minimal(**given)) == {**defaults, **expected}


def test_given_values_are_the_very_objects_and_defaults_are_fresh():
    parsed = [parse(minimal(optimizer=FACTORY)) for _ in range(2)]
    assert all(p["optimizer"] is FACTORY for p in parsed)
    assert parsed[0]["loss_function"]["kwargs"] is not parsed[1]["loss_function"]["kwargs"]
    assert parse(minimal(), SimpleLoop) == parse(minimal())


@pytest.mark.parametrize("params, error", [
    ({"epochs": 1, "loss_function": {"type": LossDouble}},
     "'optimizer': No value given for Required parameter of type <'dict'>"),
    # Two missing: the first in declaration order is the one reported.
    ({"optimizer": {}}, "'epochs': No value given for Required parameter of type <'int'>"),
    (minimal(scheduler={"triggers": {}}),
     "'scheduler': 'factory': No value given for Required parameter of type <'dict'>"),
    ({"optimizer": {}, "epochs": 1}, "'loss_function': 'type': No value given for Required parameter of type "
                                     + LOSS_TYPE),
    (minimal(checkpoint={"frequency": 2}),
     "'checkpoint': 'manager': No value given for Required parameter of type <Any>"),
])
def test_missing_values_name_their_key_path(params, error):
    with pytest.raises(ValueError) as caught:
        parse(params)
    assert str(caught.value) == error


@pytest.mark.parametrize("section, value", [
    ("scheduler", None), ("ema", []), ("loss_function", None), ("checkpoint", "M")])
def test_a_section_that_is_no_dict_fails_an_assertion(section, value):
    with pytest.raises(AssertionError) as caught:
        parse(minimal(**{section: value}))
    assert str(caught.value) == (f"'{section}': value must be a dict of the declared entries, not "
                                 f"{type(value).__name__}")


def test_nested_nodes_without_values_are_absent():
    tree = HelperNestedParameter({"a": HelperParameter(int, required=False)},
                                 {"sub": HelperNestedParameter({"x": HelperParameter()}, {"y": HelperParameter()})})
    assert tree.parse_user_values({}).to_dict() == {}
    assert tree._to_dict() is TOKEN
    # Given as an empty dict, an optional section with defaults is present with them.
    tree = HelperNestedParameter({}, {"sub": HelperNestedParameter({}, {"d": HelperParameter(default_value=1)})})
    assert tree.parse_user_values({}).to_dict() == {}
    assert tree.parse_user_values({"sub": {}}).to_dict() == {"sub": {"d": 1}}


def test_a_required_section_not_given_is_parsed_against_an_empty_dict():
    tree = HelperNestedParameter({"sub": HelperNestedParameter({"d": HelperParameter(default_value=1)})})
    assert tree.parse_user_values({}).to_dict() == {"sub": {"d": 1}}
    tree = HelperNestedParameter({"sub": HelperNestedParameter({"r": HelperParameter(str)})})
    with pytest.raises(ValueError, match="^'sub': 'r': No value given for Required parameter of type <'str'>$"):
        tree.parse_user_values({"other": 1})


def test_parse_user_values_leaves_the_declared_tree_unchanged():
    leaf = HelperParameter(int, 4)
    tree = HelperNestedParameter({"n": leaf})
    parsed = tree.parse_user_values({"n": 5})
    assert tree.parse_user_values({}).to_dict() == {"n": 4}
    assert parsed.to_dict() == {"n": 5} and repr(parsed._mapping["n"]).endswith("<parsed_value=5>")
    assert leaf.parsed_value is TOKEN and tree.parsed_value is TOKEN
    with pytest.raises(AttributeError, match="^Not allowed to set a parsed value on this object. The correct way"):
        tree.parse({"n": 6})
    assert leaf.parsed_value == 6  # the leaves were parsed before the node refused its own value
    with pytest.raises(AttributeError):
        leaf.parsed_value = 1
    leaf._thaw()
    leaf.parsed_value = 1
    assert leaf.parsed_value == 1


def test_optional_entries_and_update():
    opt = HelperParameter(int)
    tree = HelperNestedParameter({"a": HelperParameter(), "b": HelperParameter()}, {"b": opt, "c": HelperParameter()})
    assert list(tree._mapping) == ["a", "b", "c"] and tree._mapping["b"] is opt and not opt.required
    other = HelperNestedParameter({"c": HelperParameter(str), "d": HelperParameter()})
    tree.update(other)
    assert list(tree._mapping) == ["a", "b", "c", "d"]
    assert tree._mapping["c"] is other._mapping["c"] and tree._mapping["c"].required
    with pytest.raises(AssertionError):
        tree.update(HelperParameter())
    with pytest.raises(TypeError, match="required_mapping must be a dict"):
        HelperNestedParameter([("a", HelperParameter())])


def test_a_tree_that_holds_itself_is_refused_at_the_recursion_limit():
    tree = HelperNestedParameter({})
    tree._mapping["self"] = tree
    for walk in (repr, HelperNestedParameter.to_dict, lambda t: t.parse_user_values({})):
        with pytest.raises(RecursionError):
            walk(tree)

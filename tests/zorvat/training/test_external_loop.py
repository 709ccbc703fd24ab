"""The user's external training loop: fresh, adjusted copies of one argument set
per training, override points for other layouts, and fine-tuning by class."""
import argparse

import pytest

from zorvat.training.external import ExternalTrainingLoop


class Recorder:
    """A train function recording a snapshot of each argument set it is handed."""

    def __init__(self, change=None):
        self.seen = []
        self.change = change

    def __call__(self, model, args):
        self.seen.append(args)
        if self.change:
            self.change(args)
        return ("trained", model)


class FineTunable(ExternalTrainingLoop):
    def modify_args_for_finetuning(self, args):
        args["lr"] = 0.001
        return args

    def modify_args_for_epochs(self, args, epochs):
        raise AssertionError("fine-tuning replaces the epoch modification")


class DerivedFineTunable(FineTunable):
    pass


class EpochsOnly(ExternalTrainingLoop):
    def modify_args_for_epochs(self, args, epochs):
        args["epochs"] = epochs * 2
        return args


class NamespaceChild(argparse.Namespace):
    pass


class DictChild(dict):
    pass


def namespace(**entries):
    return argparse.Namespace(**entries)


@pytest.mark.parametrize("args, call, expected", [
    ({"epochs": 10, "validation": False}, {}, {"epochs": 10, "validation": True}),
    ({"epochs": 10, "validation": False}, {"epochs": 3, "validation": False}, {"epochs": 3, "validation": False}),
    ({"epochs": 10, "validation": False}, {"epochs": 0}, {"epochs": 0, "validation": True}),
    ({"epochs": 10, "validation": False}, {"validation": "yes"}, {"epochs": 10, "validation": "yes"}),
    (namespace(epochs=10, validation=False, lr=0.1), {"epochs": 2}, namespace(epochs=2, validation=True, lr=0.1)),
    (NamespaceChild(epochs=1, validation=True), {"validation": False}, namespace(epochs=1, validation=False)),
    (DictChild(epochs=1, validation=True), {"epochs": 5}, DictChild(epochs=5, validation=True)),
    ({"validation": True}, {}, {"validation": True}),
])
def test_each_training_gets_an_adjusted_copy(args, call, expected):
    train = Recorder()
    loop = ExternalTrainingLoop(train, args)
    stored = repr(args)
    assert loop.train("native", **call) == ("trained", "native")
    received, = train.seen
    assert type(received) is type(expected) and received == expected
    assert received is not args and repr(args) == stored


@pytest.mark.parametrize("args, call, key", [
    ([1, 2], {}, None),
    (None, {}, None),
    (namespace(epochs=1), {}, "validation"),
    ({"validation": True}, {"epochs": 3}, "epochs"),
])
def test_argument_sets_it_cannot_adjust(args, call, key):
    train = Recorder()
    message = "Unknown type of args to copy" if key is None else "Unable to modify args for key <%s>" % key
    for _ in range(2):
        with pytest.raises(TypeError, match="^" + message + "$"):
            ExternalTrainingLoop(train, args).train("native", **call)
    assert train.seen == []


def test_nested_values_changed_by_the_function_never_reach_the_next_training():
    train = Recorder(change=lambda args: args["history"].append("ran"))
    loop = ExternalTrainingLoop(train, {"epochs": 1, "validation": True, "history": []})
    loop.train("a")
    loop.train("b")
    assert [args["history"] for args in train.seen] == [["ran"], ["ran"]]
    assert loop.train_args["history"] == []


@pytest.mark.parametrize("cls, enabled", [
    (ExternalTrainingLoop, False), (EpochsOnly, False), (FineTunable, True), (DerivedFineTunable, True),
])
def test_finetuning_is_enabled_by_the_class_overriding_its_modification(cls, enabled):
    loop = cls(Recorder(), {"epochs": 1, "validation": True})
    assert cls.is_finetuning_enabled() is enabled and loop.is_finetuning_enabled() is enabled
    # an override attached to one object does not make its loop fine-tunable
    loop.modify_args_for_finetuning = lambda args: args
    assert loop.is_finetuning_enabled() is enabled


def test_finetuning_training_modifies_for_finetuning_instead_of_epochs():
    train = Recorder()
    FineTunable(train, {"epochs": 10, "validation": True, "lr": 0.1}).train("m", epochs=3, validation=False,
                                                                             finetuning=True)
    assert train.seen == [{"epochs": 10, "validation": False, "lr": 0.001}]


def test_finetuning_is_refused_by_a_loop_that_cannot():
    train = Recorder()
    loop = ExternalTrainingLoop(train, {"epochs": 10, "validation": True})
    with pytest.raises(RuntimeError, match="^Cannot perform finetuning, the TrainingLoop is not finetuning enabled$"):
        loop.train("m", epochs=3, finetuning=True)
    assert train.seen == []
    with pytest.raises(NotImplementedError):
        loop.modify_args_for_finetuning({})
    loop.train("m", epochs=3, finetuning=False)
    assert train.seen == [{"epochs": 3, "validation": True}]


def test_a_subclass_may_lay_out_its_arguments_otherwise():
    class Flags(ExternalTrainingLoop):
        def copy_args(self):
            return list(self.train_args)

        def modify_args_for_validation(self, args, validation):
            return tuple(args) + (("eval" if validation else "no-eval"),)

    train = Recorder()
    Flags(train, ["--fast"]).train("m")
    assert train.seen == [("--fast", "eval")]

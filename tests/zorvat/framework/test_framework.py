import importlib
import logging

import pytest

from zorvat.framework.framework import EvalModelNativeTrainer, Framework
from helpers.framework_doubles import ABSTRACT_MEMBERS, ForwardPass, Loader, Network, make_framework_cls

LOGGER = "zorvat.framework.framework"


@pytest.fixture
def fw():
    return make_framework_cls()()


def quant_cls(name):
    return type("Quant_" + name, (), {"NAME": name})


@pytest.mark.parametrize("module", ["framework", "functions", "distributed"])
def test_each_module_logs_under_its_own_name(module):
    mod = importlib.import_module("zorvat.framework." + module)
    assert mod.logger.name == mod.__name__


# --- construction -------------------------------------------------------------------------------

def test_complete_subclass_builds_with_hooks_none(fw):
    assert isinstance(fw, Framework)
    assert (fw.network, fw.get_accuracy, fw.get_loss_evaluator_cls) == (None, None, None)


@pytest.mark.parametrize("member", ABSTRACT_MEMBERS)
def test_subclass_missing_an_abstract_member_cannot_be_built(member):
    cls = make_framework_cls(leave_out=(member,))
    with pytest.raises(TypeError, match=member):
        cls()


def test_base_and_eval_trainer_interface_are_abstract():
    with pytest.raises(TypeError):
        Framework()
    with pytest.raises(TypeError):
        EvalModelNativeTrainer()

    class EMA(EvalModelNativeTrainer):
        def update(self, interval, interval_nb, training_model):
            return super().update(interval, interval_nb, training_model)

        def dump_native_info(self):
            return super().dump_native_info()

        def load_native_info(self, native_state):
            return super().load_native_info(native_state)

    ema = EMA()
    assert ema.update("epoch", 1, None) is None
    assert ema.dump_native_info() is None and ema.load_native_info({}) is None


def test_abstract_bodies_answer_none_through_super():
    cls = make_framework_cls(create_network=lambda self, config: super(cls, self).create_network(config))
    assert cls().create_network({}) is None


# --- initialize -----------------------------------------------------------------------------------

def test_initialize_without_horovod(fw):
    fw.initialize({"device": "cpu"})
    assert isinstance(fw.network, Network)
    assert fw.get_accuracy is NotImplemented and fw.get_loss_evaluator_cls is NotImplemented
    assert fw.manager.calls == []
    first = fw.network
    fw.initialize({})
    assert fw.network is not first


def test_initialize_with_horovod_initialises_the_manager_with_the_device(fw):
    fw.initialize({"use_horovod": True, "device": "the-device"})
    assert fw.manager.calls == ["the-device"]


def test_initialize_with_horovod_and_no_device_fails_after_the_hooks(fw):
    with pytest.raises(KeyError, match="device"):
        fw.initialize({"use_horovod": True})
    assert isinstance(fw.network, Network)
    assert fw.get_accuracy is NotImplemented
    assert fw.manager.calls == []


def test_failing_create_network_leaves_the_state_alone():
    def boom(self, config):
        raise RuntimeError("no network")

    fw = make_framework_cls(create_network=boom)()
    fw.get_accuracy = "mine"
    with pytest.raises(RuntimeError, match="no network"):
        fw.initialize({})
    assert fw.network is None and fw.get_accuracy == "mine"


def test_package_initialize_runs_the_base_first_then_sets_its_hooks():
    def initialize(self, config):
        Framework.initialize(self, config)
        self.get_accuracy = "accuracy"

    fw = make_framework_cls(initialize=initialize)()
    fw.initialize({})
    assert fw.get_accuracy == "accuracy" and fw.get_loss_evaluator_cls is NotImplemented


# --- plain members ------------------------------------------------------------------------------

@pytest.mark.parametrize("config, name", [({"model_name": "Ref"}, "Ref"), ({}, None)])
def test_parse_model(fw, config, name):
    model = fw.parse_model("native", config)
    assert (model.native_model, model.name) == ("native", name)


def test_default_trainer_callbacks_are_new_empty_lists(fw):
    for getter in (fw.get_default_trainer_pre_make_callbacks, fw.get_default_trainer_post_make_callbacks):
        first, second = getter(), getter()
        assert first == [] and second == [] and first is not second


def test_depthwise_class_is_the_layers_own_class(fw):
    class ConvolutionTranspose2D:
        pass

    for layer in (ConvolutionTranspose2D(), Loader(None, None)):
        assert fw.get_conv_depthwise_cls(layer) is type(layer)


# --- quantization registry ------------------------------------------------------------------------

@pytest.fixture
def own_table():
    """A framework class with a table of its own, so the process-wide one is not touched."""
    return make_framework_cls(QUANTIZATION={})


def test_register_twice_warns_once_and_the_later_class_wins(own_table, caplog):
    first, second = quant_cls("lsq"), quant_cls("lsq")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert own_table.register_quantization_method(first) is first
        assert not caplog.records
        assert own_table.register_quantization_method(second) is second
    assert [r.getMessage() for r in caplog.records] == ["Overriding quantization method 'lsq'"]
    assert own_table.quantization("lsq") is second
    assert own_table().quantization("lsq") is second  # through an instance too


def test_register_works_as_class_decorator(own_table):
    @own_table.register_quantization_method
    class LSQ:
        NAME = "lsq"

    assert own_table.quantization("lsq") is LSQ


def test_unregistered_method_names_the_method_and_the_framework_class(own_table):
    with pytest.raises(NotImplementedError) as err:
        own_table.quantization("lsq")
    assert str(err.value) == "Quantization method 'lsq' is not implemented for framework 'PyFramework'"


def test_tables_are_per_class_when_declared(own_table):
    shared = make_framework_cls("SharedTable")
    child = make_framework_cls("ChildOfOwn", base=own_table)
    q = quant_cls("zz_per_class")
    own_table.register_quantization_method(q)
    assert child.quantization("zz_per_class") is q  # no table of its own: the base's
    assert own_table.QUANTIZATION is not Framework.QUANTIZATION
    with pytest.raises(NotImplementedError, match="'SharedTable'"):
        shared.quantization("zz_per_class")


def test_class_without_a_table_shares_the_base_table():
    shared = make_framework_cls("SharedTable")
    q = quant_cls("zz_shared_test")
    try:
        shared.register_quantization_method(q)
        assert Framework.quantization("zz_shared_test") is q
    finally:
        Framework.QUANTIZATION.pop("zz_shared_test", None)


# --- create_dl --------------------------------------------------------------------------------------

def test_create_dl_default_forward_pass_goes_to_train_only(fw, caplog):
    made = ForwardPass.made
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        splits = fw.create_dl({"train": "tr", "test": "te"})
    assert list(splits) == ["train", "test"]
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Defaulting to (x,y) ForwardPass for training dataset"]
    assert ForwardPass.made == made + 1
    fp = splits["train"].forward_pass
    assert fp.model_input_pattern == (0, "_") and fp.expecting_common_inputs is True
    assert splits["train"].native == "tr" and splits["test"].forward_pass is None


def test_create_dl_user_pass_without_train_split(fw, caplog):
    made = ForwardPass.made
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        splits = fw.create_dl({"val": 1, "Train": 2}, forward_pass="mine")
    assert [s.forward_pass for s in splits.values()] == [None, None]
    assert ForwardPass.made == made and not [r for r in caplog.records if r.name == LOGGER]


@pytest.mark.parametrize("passes, expected", [
    ({"train": "a", "test": None}, {"train": "a", "test": None}),
    ({"train": "a", "test": "b", "extra": "c"}, {"train": "a", "test": "b"}),
])
def test_create_dl_forward_pass_dictionary(fw, passes, expected):
    splits = fw.create_dl({"train": 1, "test": 2}, forward_pass=passes)
    assert {k: v.forward_pass for k, v in splits.items()} == expected


def test_create_dl_dictionary_missing_a_split(fw):
    with pytest.raises(KeyError, match="test"):
        fw.create_dl({"train": 1, "test": 2}, forward_pass={"train": "a"})


def test_create_dl_empty_data_still_makes_the_default_pass(fw, caplog):
    made = ForwardPass.made
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert fw.create_dl({}) == {}
    assert ForwardPass.made == made + 1 and len(caplog.records) == 1


def test_create_dl_failure_of_the_loader_class_propagates():
    class BadLoader:
        def __init__(self, native, fp):
            raise ValueError("bad split " + native)

    fw = make_framework_cls(dl_cls=property(lambda self: BadLoader))()
    with pytest.raises(ValueError, match="bad split x"):
        fw.create_dl({"train": "x"})


class _Items(dict):
    """A mapping whose items() gives what it was told to."""

    def __init__(self, items):
        super().__init__(train=None)
        self._items = items

    def items(self):
        return self._items


@pytest.mark.parametrize("native_ds, message", [
    (_Items([["train", "tr", "extra"]]), "^native_ds must be a mapping whose items.. are .split name, native dataset. "
                                         "pairs, not list of length 3$"),
    (_Items([("train",)]), "pairs, not tuple of length 1$"),
    (_Items(["train"]), "pairs, not str$"),
    (_Items([None]), "pairs, not NoneType$"),
    ([("train", "tr")], "^native_ds must be a mapping of split names to native datasets, not list$"),
    (None, "^native_ds must be a mapping of split names to native datasets, not NoneType$"),
])
def test_create_dl_refuses_a_dataset_that_is_no_mapping_of_pairs(fw, native_ds, message):
    with pytest.raises(TypeError, match=message):
        fw.create_dl(native_ds, forward_pass={"train": "a"})


def test_create_dl_takes_pairs_given_as_lists(fw):
    splits = fw.create_dl(_Items([["train", "tr"]]), forward_pass={"train": "a"})
    assert splits["train"].native == "tr" and splits["train"].forward_pass == "a"

"""The conductor on a real PyTorch model: a dry run of showtime on the digits CNN
with a scripted composer that prunes channels, and the reload of the pickle that
run wrote onto the user's native model."""
import logging
import os

import numpy as np
import onnx
import pytest
import torch
from torch.utils.data import DataLoader, TensorDataset

import zorvat.composer
from helpers.helper_doubles import digits_arrays, digits_cnn
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401
from helpers.training_doubles import restored_training_source
from zorvat.conductor import Conductor
from zorvat.core.forge import Forge
from zorvat_torch.framework import TorchFramework
from zorvat_torch.model import TorchModel

pytestmark = pytest.mark.usefixtures("one_torch_thread")

LOGGER = "zorvat.conductor"


class PruningComposer:
    """Plays a search that prunes half the channels of the first convolution of a clone."""
    played = []

    def __init__(self, framework, data_splits, model, config, custom_profiler_functions, run=None):
        self.framework, self.data_splits, self.model = framework, data_splits, model

    def play(self):
        best = self.model.clone()
        best.name = "Optimized Model"
        model_args = self.data_splits["train"].forward_pass.create_random_model_inputs(1)
        with best.graph_surgeon_session(model_args):
            layer = best.flat_view()[0]
            op = Forge.make_operator("l2cprune", layer, {"ratio": 0.5})
            assert Forge(self.framework).execute(op, model=best) is layer
            best.replace_layer(layer, layer, op)
        type(self).played.append(best)
        return best, True, None


@pytest.fixture
def digits():
    images, target = digits_arrays()
    x = torch.tensor(images[:192], dtype=torch.float32).unsqueeze(1)
    y = torch.tensor(target[:192])
    return {"train": DataLoader(TensorDataset(x[:128], y[:128]), batch_size=32),
            "test": DataLoader(TensorDataset(x[128:], y[128:]), batch_size=64)}


def outputs(native, x):
    native.eval()
    with torch.no_grad():
        return native(x).numpy()


def test_a_dry_run_on_the_digits_cnn_exports_a_result_that_reloads(tmp_path, digits, caplog, monkeypatch):
    monkeypatch.setattr(zorvat.composer, "Composer", PruningComposer)
    config = {"delta": 0.05, "export": {"format": "onnx", "kwargs": {"root_path": str(tmp_path)}},
              "full_trainer": {"epochs": 1}, "finetune_policy": {"loop_params": {"epochs": 1}}}
    native = digits_cnn()
    before = {k: v.clone() for k, v in native.state_dict().items()}
    with restored_training_source(), caplog.at_level(logging.INFO, logger=LOGGER):
        result = Conductor(TorchFramework(), digits, native, config).showtime(dryrun=True, run=None)

    assert isinstance(result, TorchModel) and result is PruningComposer.played[-1]
    assert result.flat_view()[0].out_channels == 4
    # a dry run's files never take a real run's names
    assert sorted(n for n in os.listdir(tmp_path) if n != ".zorvat_exports.json") == sorted("dryrun_" + name + ext
                                                  for name in ("ref_model", "opt_model", "second_best_model")
                                                  for ext in (".onnx", ".pkl"))
    onnx.checker.check_model(str(tmp_path / "dryrun_opt_model.onnx"))
    shown = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert "--***-- THIS IS A DRYRUN --***--" in shown and "...Success" in shown
    assert shown[-1] == "The engine successfully optimized your reference model, enjoy!"
    assert all(torch.equal(v, before[k]) for k, v in native.state_dict().items())

    first = Conductor.load_from_pickle(TorchFramework(), str(tmp_path / "dryrun_opt_model.pkl"), native)
    second = Conductor.load_from_pickle(framework=TorchFramework(), path=str(tmp_path / "dryrun_opt_model.pkl"),
                                        native_model=native)
    x = next(iter(digits["test"]))[0][:8]
    np.testing.assert_allclose(outputs(first.native_model, x), outputs(result.native_model, x), atol=1e-6, rtol=0)
    assert first.flat_view()[0].out_channels == 4 and first.native_model is not second.native_model
    assert first.name.startswith("Model_") and first.name != second.name
    assert all(torch.equal(v, before[k]) for k, v in native.state_dict().items())


def test_reloading_a_missing_pickle_raises(tmp_path):
    with pytest.raises((FileNotFoundError, OSError)):
        Conductor.load_from_pickle(TorchFramework(), str(tmp_path / "none.pkl"), digits_cnn())

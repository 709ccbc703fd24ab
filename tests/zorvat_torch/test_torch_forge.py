"""Operation lists run by the forge executor on a real PyTorch model inside one
graph-surgeon session: factorisations and channel pruning mixed, the change log
they leave, its replay onto a fresh reference, and sessions that survive clones
and errors."""
import contextlib
import pickle

import pytest
import torch

from helpers.surgeon_sessions import CONV1, CONV2, CONV3, chain_cnn, chain_inputs, one_torch_thread  # noqa: F401
from zorvat.core.forge import Forge
from zorvat.core.forge.forge import ForgeExecutor
from zorvat_torch.framework import TorchFramework
from zorvat_torch.model import TorchModel


@pytest.fixture(scope="module")
def forge():
    return Forge(TorchFramework())


pytestmark = pytest.mark.usefixtures("one_torch_thread")


def _operations(model, steps):
    view = model.flat_view()
    return [Forge.make_operator(name, view[position], params) for position, name, params in steps]


def _outputs(native, x):
    native.eval()
    with torch.no_grad():
        return native(x)


def _widths(native):
    return [(m.in_channels, m.out_channels) for m in native.modules() if isinstance(m, torch.nn.Conv2d)]


# Each prune meets the block a factorisation put in: the graph traced when the
# session opened no longer holds the modules it must change.
@pytest.mark.parametrize("steps, widths", [
    ([(CONV2, "tucker", {"rank": [4, 4]}), (CONV1, "l2cprune", {"ratio": 0.5})],
     [(3, 8), (8, 4), (4, 4), (4, 16), (16, 8)]),
    ([(CONV1, "l2cprune", {"ratio": 0.5}), (CONV2, "tucker", {"rank": [4, 4]})],
     [(3, 8), (8, 4), (4, 4), (4, 16), (16, 8)]),
    ([(CONV2, "cp", {"rank": 3}), (CONV1, "sprune", {"ratio": 0.5})],
     [(3, 8), (8, 3), (3, 3), (3, 3), (3, 16), (16, 8)]),
    ([(CONV3, "tucker", {"rank": [4, 4]}), (CONV2, "l2cprune", {"ratio": 0.5}), (CONV1, "l2cprune", {"ratio": 0.25})],
     [(3, 12), (12, 8), (8, 4), (4, 4), (4, 8)]),
], ids=["tucker-l2cprune", "l2cprune-tucker", "cp-sprune", "tucker-l2cprune-l2cprune"])
def test_mixed_operations_in_one_session_apply_and_replay(forge, tmp_path, steps, widths):
    model = TorchModel(chain_cnn())
    x = chain_inputs()
    operations = _operations(model, steps)
    with model.graph_surgeon_session(x):
        assert ForgeExecutor(forge).execute(model, operations) is model
    assert None not in operations
    assert [entry.name for entry in model._changelog] == [name for _, name, _ in steps]
    assert _widths(model.native_model) == widths
    expected = _outputs(model.native_model, x)
    assert expected.shape == (2, 4)

    path = str(tmp_path / "model.pkl")
    model.save_as("pkl", path=path, model_args=x[:1])
    rebuilt = TorchModel(chain_cnn()).load_from_pkl(path, forge)
    assert [entry.name for entry in rebuilt._changelog] == [name for _, name, _ in steps]
    assert _widths(rebuilt.native_model) == widths
    torch.testing.assert_close(_outputs(rebuilt.native_model, x), expected)


def test_clone_and_pickle_inside_a_session_carry_no_surgeon(forge):
    model = TorchModel(chain_cnn())
    x = chain_inputs()
    with model.graph_surgeon_session(x):
        ForgeExecutor(forge).execute(model, _operations(model, [(CONV2, "tucker", {"rank": [4, 4]})]))
        surgeon = model.get_graph_surgeon()
        twin = model.clone()
        unpickled = pickle.loads(pickle.dumps(model))
        for copy in (twin, unpickled):
            assert not copy._graph_surgeon_session.in_session()
            with pytest.raises(RuntimeError, match="^Graph surgeon session was not started$"):
                copy.get_graph_surgeon()
            torch.testing.assert_close(_outputs(copy.native_model, x), _outputs(model.native_model, x))
        # The clone prunes in its own session, through a graph of its own modules.
        with twin.graph_surgeon_session(x):
            ForgeExecutor(forge).execute(twin, _operations(twin, [(CONV1, "l2cprune", {"ratio": 0.5})]))
            assert twin.get_graph_surgeon() is not surgeon
        assert model.get_graph_surgeon() is surgeon
        ForgeExecutor(forge).execute(model, _operations(model, [(CONV1, "l2cprune", {"ratio": 0.25})]))
    assert _widths(twin.native_model)[:2] == [(3, 8), (8, 4)]
    assert _widths(model.native_model)[:2] == [(3, 12), (12, 4)]
    assert [entry.name for entry in twin._changelog] == ["tucker", "l2cprune"]
    assert [entry.name for entry in model._changelog] == ["tucker", "l2cprune"]
    assert _outputs(twin.native_model, x).shape == _outputs(model.native_model, x).shape == (2, 4)


def test_error_inside_a_session_leaves_the_model_usable(forge):
    model = TorchModel(chain_cnn())
    x = chain_inputs()
    operations = _operations(model, [(CONV1, "l2cprune", {"ratio": 0.5}), (CONV2, "nosuch", {})])
    with pytest.raises(NotImplementedError, match="^Unsupported forge operation: nosuch$"):
        with model.graph_surgeon_session(x):
            ForgeExecutor(forge).execute(model, operations)
    assert not model._graph_surgeon_session.in_session()
    twin = model.clone()
    with model.graph_surgeon_session(x):
        ForgeExecutor(forge).execute(model, _operations(model, [(CONV2, "l2cprune", {"ratio": 0.5})]))
    assert [entry.name for entry in model._changelog] == ["l2cprune", "l2cprune"]
    assert _widths(model.native_model) == [(3, 8), (8, 8), (8, 8)]
    assert _widths(twin.native_model) == [(3, 8), (8, 16), (16, 8)]


class _TrainingPolicy:
    """Hands back a trained copy after every operation, as a fine-tuning policy does."""
    run = None  # trains outside a run

    def __init__(self):
        self.trained = []

    @contextlib.contextmanager
    def begin_fine_tuning_round(self, operations):
        yield self

    def fine_tune(self, model, layer_operation, new_layers):
        trained = model.clone()
        self.trained.append(trained)
        return trained


def test_pruning_goes_on_after_a_trained_copy_was_taken_back(forge):
    model = TorchModel(chain_cnn())
    x = chain_inputs()
    policy = _TrainingPolicy()
    operations = _operations(model, [(CONV1, "l2cprune", {"ratio": 0.5}), (CONV2, "l2cprune", {"ratio": 0.5})])
    with model.graph_surgeon_session(x):
        ForgeExecutor(forge).execute(model, operations, policy)
    assert None not in operations and len(policy.trained) == 2
    assert model.native_model is policy.trained[-1].native_model
    assert _widths(model.native_model) == [(3, 8), (8, 8), (8, 8)]

"""The memo of factorisations a decomposition search runs in: one computation per
tensor, factorisation and parameters, copies handed out, a byte budget, and a
scope that ends with its block; and the Tucker, CP and SVD operators going
through it on a real PyTorch layer."""
import numpy as np
import pytest

from zorvat.core.forge.primitives._factorisation import FactorisationMemo, install_factorisation_memo

from helpers.bsd_doubles import installed_memo


class Computation:
    """A factorisation double: gives `result` (or raises `error`) and counts its calls."""

    def __init__(self, result=None, error=None):
        self.result = (np.ones(3), [np.zeros((2, 2))]) if result is None else result
        self.error = error
        self.calls = 0

    def __call__(self):
        self.calls += 1
        if self.error is not None:
            raise self.error
        return self.result


WEIGHTS = np.arange(24, dtype=np.float32).reshape(2, 3, 2, 2)


def test_a_factorisation_is_computed_once_and_handed_out_as_a_copy():
    memo, compute = FactorisationMemo(), Computation()
    first = memo.factorise("parafac", WEIGHTS, {"rank": 2}, compute)
    assert first is compute.result               # the caller of the computation gets its own result
    first[0][:] = 7.0                             # ... and what it does with it stays its own
    again = memo.factorise("parafac", WEIGHTS.copy(), {"rank": 2}, compute)
    assert compute.calls == 1 and (memo.hits, memo.misses, len(memo)) == (1, 1, 1)
    np.testing.assert_array_equal(again[0], np.ones(3))
    again[1][0][:] = 5.0
    np.testing.assert_array_equal(memo.factorise("parafac", WEIGHTS, {"rank": 2}, compute)[1][0], np.zeros((2, 2)))


@pytest.mark.parametrize("name, tensor, params", [
    ("tucker", WEIGHTS, {"rank": 2}),                           # another factorisation
    ("parafac", WEIGHTS + 1, {"rank": 2}),                      # other weights
    ("parafac", WEIGHTS.astype(np.float64), {"rank": 2}),       # another precision
    ("parafac", WEIGHTS.reshape(3, 2, 2, 2), {"rank": 2}),      # another shape
    ("parafac", WEIGHTS, {"rank": 3}),                          # other parameters
    ("parafac", WEIGHTS, {"rank": 2, "init": "random"}),
])
def test_anything_else_is_another_factorisation(name, tensor, params):
    memo, compute = FactorisationMemo(), Computation()
    memo.factorise("parafac", WEIGHTS, {"rank": 2}, compute)
    memo.factorise(name, tensor, params, compute)
    assert compute.calls == 2 and len(memo) == 2


def test_a_failed_factorisation_is_not_kept():
    memo = FactorisationMemo()
    failing = Computation(error=np.linalg.LinAlgError("singular"))
    with pytest.raises(np.linalg.LinAlgError):
        memo.factorise("parafac", WEIGHTS, {}, failing)
    assert len(memo) == 0
    working = Computation()
    memo.factorise("parafac", WEIGHTS, {}, working)
    assert working.calls == 1 and len(memo) == 1


def test_the_byte_budget_drops_the_results_used_longest_ago():
    result = (np.zeros(10),)   # 80 bytes
    memo = FactorisationMemo(max_bytes=200)
    for rank in (1, 2):
        memo.factorise("svd", WEIGHTS, {"rank": rank}, Computation(result))
    memo.factorise("svd", WEIGHTS, {"rank": 1}, Computation(result))        # rank 1 used again
    memo.factorise("svd", WEIGHTS, {"rank": 3}, Computation(result))        # rank 2 makes room
    kept = Computation(result)
    memo.factorise("svd", WEIGHTS, {"rank": 1}, kept)
    memo.factorise("svd", WEIGHTS, {"rank": 3}, kept)
    assert kept.calls == 0 and len(memo) == 2
    memo.factorise("svd", WEIGHTS, {"rank": 2}, kept)
    assert kept.calls == 1

    too_large = FactorisationMemo(max_bytes=79)
    too_large.factorise("svd", WEIGHTS, {}, Computation(result))
    assert len(too_large) == 0


@pytest.mark.parametrize("max_bytes, error", [(-1, ValueError), ("1", TypeError), (True, TypeError),
                                              (2 ** 70, OverflowError)])
def test_a_bad_budget_is_refused_by_name(max_bytes, error):
    with pytest.raises(error, match="max_bytes"):
        FactorisationMemo(max_bytes)


def test_a_memo_is_in_place_inside_its_block_only_and_forgets_there():
    outer, inner = FactorisationMemo(), FactorisationMemo()
    assert installed_memo() is None
    with outer:
        outer.factorise("svd", WEIGHTS, {}, Computation())
        with inner:
            assert installed_memo() is inner
        assert installed_memo() is outer and len(outer) == 1
        with outer:                       # entered again: the inner exit keeps the entries
            pass
        assert installed_memo() is outer and len(outer) == 1
    assert installed_memo() is None and len(outer) == 0
    with pytest.raises(RuntimeError, match="not entered"):
        outer.__exit__(None, None, None)


def test_an_error_in_the_block_passes_and_still_ends_the_scope():
    memo = FactorisationMemo()
    with pytest.raises(KeyError):
        with memo:
            memo.factorise("svd", WEIGHTS, {}, Computation())
            raise KeyError("inside")
    assert installed_memo() is None and len(memo) == 0


@pytest.mark.parametrize("memo", [1, "memo", object()])
def test_only_a_memo_can_be_installed(memo):
    with pytest.raises(TypeError, match="memo"):
        install_factorisation_memo(memo)
    assert installed_memo() is None


# ------------------------------------------------------------------ the operators


@pytest.fixture(scope="module")
def torch_layers():
    from zorvat.core.forge.forge import Forge
    from zorvat.framework.network import Convolution2D, Linear
    from zorvat_torch.framework import TorchFramework

    from helpers.helper_doubles import digits_cnn

    framework = TorchFramework()
    framework.initialize({"device": "cpu"})
    model = framework.parse_model(digits_cnn(), {"model_name": "memo"})
    convolution = [layer for layer in model.flat_view() if isinstance(layer, Convolution2D)][1]
    linear = [layer for layer in model.flat_view() if isinstance(layer, Linear)][0]
    return Forge(framework), convolution, linear


OPERATORS = [
    ("cp", lambda forge, conv, linear: forge.cp(conv, 4, init_method="random"), True),
    ("tucker", lambda forge, conv, linear: forge.tucker(conv, (4, 6), init_method="random"), True),
    ("tucker, svd init", lambda forge, conv, linear: forge.tucker(conv, (4, 6)), False),
    ("svd", lambda forge, conv, linear: forge.svd_linear(linear, 4), False),
    ("svd2l", lambda forge, conv, linear: forge.execute(forge.make_operator("svd2l", conv, {"rank": 4})), False),
]


def weights_of(layers):
    return [np.array(layer.weights) for layer in layers]


@pytest.mark.parametrize("name, transform, random", OPERATORS, ids=[o[0] for o in OPERATORS])
def test_an_operator_factorises_a_layer_once_within_a_memo(torch_layers, name, transform, random):
    forge, conv, linear = torch_layers
    np.random.seed(0)
    with FactorisationMemo() as memo:
        first, again = weights_of(transform(forge, conv, linear)), weights_of(transform(forge, conv, linear))
    assert (memo.misses, memo.hits) == (1, 1)
    for x, y in zip(first, again, strict=True):
        np.testing.assert_array_equal(x, y)
    if random:  # outside a memo, a random initialisation draws again
        outside = weights_of(transform(forge, conv, linear))
        assert any(not np.array_equal(x, y) for x, y in zip(first, outside))

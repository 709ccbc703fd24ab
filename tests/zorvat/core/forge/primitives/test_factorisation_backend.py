"""How the factorisations run: on torch's tensors through tensorly's pytorch backend
(with this module's SVD and MTTKRP kernels) when torch is loaded and the tensor is
not tiny, Tucker by the module's own HOOI, under bounded thread pools, with the same
results as tensorly's numpy backend and no backend change left behind."""
import os
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest
import tensorly as tl
import torch
from tensorly import tenalg
from tensorly.decomposition import parafac, partial_tucker

from helpers import primitive_doubles as pd

# CP initialised by SVD asks for more singular vectors than a kernel axis has.
pytestmark = pytest.mark.filterwarnings("ignore:Trying to compute SVD with n_eigenvecs")


def decaying_conv(in_channels, out_channels, kernel_size=3, seed=0):
    """A convolution whose output unfolding has well separated, decaying singular values."""
    rng = np.random.default_rng(seed)
    layer = pd.conv(in_channels=in_channels, out_channels=out_channels, kernel_size=kernel_size)
    rows, cols = out_channels, in_channels * kernel_size ** 2
    n = min(rows, cols)
    u, _ = np.linalg.qr(rng.standard_normal((rows, n)))
    v, _ = np.linalg.qr(rng.standard_normal((cols, n)))
    layer.weights = ((u * np.geomspace(1.0, 1e-2, n)) @ v.T).reshape(layer.weights.shape).astype(np.float32)
    return layer


def close(a, b, rtol=1e-4):
    a, b = np.asarray(a), np.asarray(b)
    assert a.shape == b.shape
    assert np.abs(a - b).max() <= rtol * np.abs(b).max(), np.abs(a - b).max() / np.abs(b).max()


# Weights of 48 x 48 x 3 x 3 and more run on torch; smaller ones stay on numpy.

def test_tucker_matches_the_numpy_backend(lt, fw):
    layer = decaying_conv(48, 56)
    first, core, last = lt.Tucker(fw, rank=(24, 16)).transform_layer(layer)[0]
    (ref_core, (ref_out, ref_in)), _ = partial_tucker(layer.weights, modes=[0, 1], rank=(24, 16), init="svd")
    close(first.weights[:, :, 0, 0], ref_in.T)
    close(core.weights, ref_core)
    close(last.weights[:, :, 0, 0], ref_out)


def tucker_pair(lt, fw, weights, rank, ref_rank=None, init="svd"):
    """(block weights as (core, in factor, out factor), partial_tucker's) from one draw
    of numpy's generator each: both draw a random start and complete a factor an
    unfolding cannot fill from it."""
    layer = pd.conv(in_channels=weights.shape[1], out_channels=weights.shape[0], kernel_size=weights.shape[2])
    layer.weights = weights
    np.random.seed(7)
    operator = lt.Tucker(fw, rank=rank, strictly_size_decreasing=False, init_method=init)
    first, core, last = operator.transform_layer(layer)[0]
    np.random.seed(7)
    (ref_core, (ref_out, ref_in)), _ = partial_tucker(weights, modes=[0, 1], rank=ref_rank or rank, init=init)
    return (core.weights, first.weights[:, :, 0, 0].T, last.weights[:, :, 0, 0]), (ref_core, ref_in, ref_out)


def spectrum_weights(shape, spectrum, dtype=np.float32, seed=0):
    """Weights whose output unfolding has the singular values `spectrum` gives for its length."""
    rng = np.random.default_rng(seed)
    rows, cols = shape[0], int(np.prod(shape[1:]))
    n = min(rows, cols)
    u, _ = np.linalg.qr(rng.standard_normal((rows, n)))
    v, _ = np.linalg.qr(rng.standard_normal((cols, n)))
    return ((u * spectrum(n)) @ v.T).reshape(shape).astype(dtype)


def random_weights(shape, dtype=np.float32, seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(dtype)


decaying = lambda n: np.geomspace(1.0, 1e-3, n)  # noqa: E731
# Singular values in pairs: a rank that cuts between equal values has no unique subspace.
clustered_above_cut = lambda n: np.repeat(np.geomspace(1.0, 1e-2, (n + 1) // 2), 2)[:n]  # noqa: E731


# rtol: float32 results agree to tensorly's own float32 rounding, which a flat random
# spectrum (small gaps between singular values) magnifies over the passes.
@pytest.mark.parametrize("weights, rank, rtol", [
    (random_weights((64, 64, 3, 3)), (32, 32), 5e-4),
    (spectrum_weights((56, 48, 3, 3), decaying), (24, 16), 1e-4),
    (spectrum_weights((56, 48, 3, 3), decaying), (55, 47), 1e-4),      # a rank near full
    (random_weights((56, 48, 3, 3)), (56, 48), 5e-4),                   # full rank
    (random_weights((30, 20, 3, 3)), (1, 1), 1e-4),
    (spectrum_weights((8, 300, 3, 3), decaying), (8, 5), 1e-4),       # an out factor of every row
    (random_weights((128, 64, 1, 1)), (64, 32), 1e-4),                  # pointwise, out factor completed
    (spectrum_weights((48, 96, 1, 1), decaying), (40, 48), 1e-4),       # pointwise, in factor completed
    (random_weights((64, 64, 1, 1)), (32, 16), 1e-4),                   # square pointwise
    (spectrum_weights((56, 48, 3, 3), decaying, np.float64), (24, 16), 1e-10),
    (spectrum_weights((56, 48, 3, 3), clustered_above_cut), (24, 16), 1e-4),
], ids=["random", "decaying", "near-full", "full", "rank-1", "short-out", "pointwise-tall", "pointwise-wide",
        "pointwise-square", "float64", "clustered"])
def test_tucker_hooi_matches_tensorly(lt, fw, weights, rank, rtol):
    ours, ref = tucker_pair(lt, fw, weights, rank)
    for got, expected in zip(ours, ref):
        assert got.dtype == weights.dtype
        close(got, expected, rtol)


# The same start drawn from numpy's generator: any other draw, or another order of
# draws, would give other factors altogether.
@pytest.mark.parametrize("weights, rank, rtol", [
    (random_weights((64, 64, 3, 3)), (32, 32), 5e-4),
    (spectrum_weights((56, 48, 3, 3), decaying), (24, 16), 1e-4),
    (random_weights((24, 20, 3, 3)), (6, 5), 5e-4),                     # small: tensorly stays on numpy
    (random_weights((128, 64, 1, 1)), (64, 32), 5e-4),                  # pointwise, out factor completed
    (spectrum_weights((56, 48, 3, 3), decaying, np.float64), (24, 16), 1e-10),
], ids=["random", "decaying", "small", "pointwise-tall", "float64"])
def test_tucker_hooi_from_a_random_start_matches_tensorly(lt, fw, weights, rank, rtol):
    ours, ref = tucker_pair(lt, fw, weights, rank, init="random")
    for got, expected in zip(ours, ref):
        assert got.dtype == weights.dtype
        close(got, expected, rtol)


def test_tucker_hooi_without_torch_matches_tensorly(lt, fw, monkeypatch):
    # The engine only uses torch's kernels when the process has loaded it.
    monkeypatch.delitem(sys.modules, "torch")
    ours, ref = tucker_pair(lt, fw, random_weights((64, 64, 3, 3)), (32, 32))
    for got, expected in zip(ours, ref):
        close(got, expected, 5e-4)


def test_tucker_takes_a_whole_float_rank_as_its_integer(lt, fw):
    weights = random_weights((24, 20, 3, 3))
    ours, ref = tucker_pair(lt, fw, weights, (6.0, 5), ref_rank=(6, 5))
    assert ours[0].shape == (6, 5, 3, 3)
    for got, expected in zip(ours, ref):
        close(got, expected)


def test_tucker_notes_what_tensorly_warns_of_in_the_run_log_not_on_the_console(lt, fw, log):
    # A 64 -> 128 pointwise weight projected on 32 input vectors holds 32 columns, not 64: tensorly warns of
    # it, and the operator keeps that notice, word for word, for the run log.
    weights = random_weights((128, 64, 1, 1))
    notice = r"Trying to compute SVD with n_eigenvecs=64, which is larger than min\(matrix.shape\)=32"
    with pytest.warns(UserWarning, match=notice):
        partial_tucker(weights, modes=[0, 1], rank=(64, 32), init="svd")
    layer = pd.conv(in_channels=64, out_channels=128, kernel_size=1)
    layer.weights = weights
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        lt.Tucker(fw, rank=(64, 32), strictly_size_decreasing=False, init_method="svd").transform_layer(layer)
    assert any(re.match("UserWarning: " + notice, line) for line in log.messages), log.messages


# Small enough to stay on tensorly's numpy backend, whose results are compared.
@pytest.mark.filterwarnings("ignore:invalid value encountered")
@pytest.mark.parametrize("weights, params", [
    (np.zeros((24, 20, 3, 3), np.float32), {}),          # no norm: tensorly's own way through 0 / 0
    (random_weights((24, 20, 3, 3), np.float16), {}),    # a type the kernels do not take
])
def test_tucker_leaves_other_cases_to_tensorly(lt, fw, weights, params):
    layer = pd.conv(in_channels=20, out_channels=24)
    layer.weights = weights
    operator = lt.Tucker(fw, rank=(6, 5), strictly_size_decreasing=False, **params)
    np.random.seed(3)
    try:
        (ref_core, _), _ = partial_tucker(weights, modes=[0, 1], rank=(6, 5), init=params.get("init_method", "svd"))
    except TypeError:  # numpy's linalg refuses float16, for the operator as for tensorly
        with pytest.raises(TypeError, match="unsupported in linalg"):
            operator.transform_layer(layer)
        return
    np.random.seed(3)
    block = operator.transform_layer(layer)[0]
    with np.errstate(all="ignore"):
        np.testing.assert_allclose(block[1].weights, ref_core, rtol=1e-4, atol=1e-6)


# At rank 4 every Khatri-Rao product is formed the tensorly way; at rank 48 the
# kernel-mode ones (48 x 48 x 3 rows) go through the module's own MTTKRP.
@pytest.mark.parametrize("channels, rank", [(48, 4), (48, 48)])
def test_cp_matches_the_numpy_backend(lt, fw, channels, rank):
    layer = decaying_conv(channels, channels)
    # parafac draws the columns a kernel axis cannot fill from numpy's global generator
    np.random.seed(1)
    new = lt.CP(fw, rank=rank, n_iter_max=3, strictly_size_decreasing=False).transform_layer(layer)[0]
    np.random.seed(1)
    _, (ref_out, ref_in, ref_h, ref_w) = parafac(layer.weights, rank=rank, init="svd", n_iter_max=3, tol=1e-6)
    first, along_h, along_w, last = new
    close(first.weights[:, :, 0, 0], ref_in.T, rtol=1e-3)
    close(along_h.weights[:, 0, :, 0], ref_h.T, rtol=1e-3)
    close(along_w.weights[:, 0, 0, :], ref_w.T, rtol=1e-3)
    close(last.weights[:, :, 0, 0], ref_out, rtol=1e-3)


@pytest.mark.parametrize("shape", [(160, 120), (120, 160)])
def test_svd_matches_the_numpy_backend(lt, fw, shape):
    layer = pd.Dense.build(*shape)
    u, s, v = lt.SVDLinear(fw, rank=6).transform_layer(layer)[0]
    ref_u, ref_s, ref_v = tenalg.svd_interface(layer.weights.T, n_eigenvecs=6)
    close(u.weights, ref_u.T)
    close(s.weights, np.diag(ref_s))
    close(v.weights, ref_v.T)


def test_tiny_tensors_stay_on_numpy(lt, fw):
    layer = pd.Dense.build(40, 30)
    u, s, v = lt.SVDLinear(fw, rank=6).transform_layer(layer)[0]
    ref_u, ref_s, ref_v = tenalg.svd_interface(layer.weights.T, n_eigenvecs=6)
    np.testing.assert_array_equal(u.weights, ref_u.T)
    np.testing.assert_array_equal(v.weights, ref_v.T)


def test_nan_weights_fail_as_numpy_does(lt, fw, log):
    # LAPACK refuses them in torch as in numpy, and the error reaches the operators as numpy's.
    layer = pd.conv(in_channels=48, out_channels=48)
    weights = layer.weights.copy()
    weights[0, 0, 0, 0] = np.nan
    layer.weights = weights
    assert lt.CP(fw, rank=3, n_iter_max=5, strictly_size_decreasing=False).transform_layer(layer) == (None, None)
    assert ("WARNING", "SingularMatrix error, cancelling CP on layer") in log.records
    # numpy's LinAlgError is a ValueError: Tucker gives up as on any other refusal
    assert lt.Tucker(fw, rank=(3, 2), strictly_size_decreasing=False).transform_layer(layer) == (None, None)
    assert "failed to converge" in log.messages[-1]


@pytest.mark.parametrize("user_backend", ["numpy", "pytorch"])
def test_backends_are_left_as_found(lt, fw, user_backend):
    layer = pd.conv(in_channels=48, out_channels=48)
    with tl.backend_context(user_backend):
        lt.Tucker(fw, rank=(4, 3)).transform_layer(layer)
        lt.CP(fw, rank=3, n_iter_max=2).transform_layer(layer)
        assert (tl.get_backend(), tenalg.get_backend()) == (user_backend, "core")
        with pytest.raises(ValueError):  # a failure inside the factorisation switches back too
            lt.Tucker(fw, rank=(4, 3), init_method="no-such-init", raise_scipy=True).transform_layer(layer)
        assert (tl.get_backend(), tenalg.get_backend()) == (user_backend, "core")
    assert tl.get_backend() == "numpy"


def run_script(code):
    """The stdout of `code` run in a fresh interpreter that finds the tests' helpers."""
    tests = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(__file__)))))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([tests] + sys.path))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_tucker_from_either_start_needs_no_tensorly():
    # The module's own HOOI serves both starts; tensorly is loaded only for what it computes.
    code = ("import sys\n"
            "import numpy as np\n"
            "from helpers import primitive_doubles as pd\n"
            "from zorvat.core.forge.primitives import _layer_transforms as lt\n"
            "layer = pd.conv(in_channels=48, out_channels=48)\n"
            "for init in ('svd', 'random'):\n"
            "    lt.Tucker(pd.Framework(), rank=(8, 8), init_method=init).transform_layer(layer)\n"
            "print('tensorly' in sys.modules)\n")
    assert run_script(code) == "False"


def test_numpy_backend_when_torch_is_not_loaded():
    # The engine never loads torch itself: without it, tensorly's numpy backend does the work.
    code = ("import sys\n"
            "import numpy as np\n"
            "from helpers.tinyframework import NativeLinear, TinyLinear\n"
            "from zorvat.core.forge.primitives import _layer_transforms as lt\n"
            "layer = TinyLinear(NativeLinear(7, 5))\n"
            "u, s, v = lt.SVDLinear(None, rank=5, strictly_size_decreasing=False).transform_layer(layer)[0]\n"
            "assert np.allclose(v.weights @ s.weights @ u.weights, layer.weights)\n"
            "print('torch' in sys.modules)\n")
    assert run_script(code) == "False"

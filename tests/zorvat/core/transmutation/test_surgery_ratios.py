"""Layers-to-ratio functions: uniform, linear and user ratios, clipped into their
bounds, and the factory that names them."""
import math

import numpy as np
import pytest

from zorvat.core.transmutation.surgery import LambdaRatios, LayersToRatioFunction, LinearRatios, UniformRatios

NAN, INF = math.nan, math.inf


@pytest.mark.parametrize("fn, n, low, high, expected", [
    (UniformRatios(), 3, 0.3, 0.9, [0.3, 0.3, 0.3]),                      # high plays no part
    (LinearRatios(), 5, 0.2, 0.6, [0.2, 0.3, 0.4, 0.5, 0.6]),
    (LinearRatios(), 1, 0.2, 0.6, [0.2]),
    (LinearRatios(), 0, 0.2, 0.6, []),
    (LinearRatios(), 3, 0.4, None, [0.4, 0.4, 0.4]),                      # without high: uniform
    (LinearRatios(), 3, 0.8, 0.2, [0.8, 0.5, 0.2]),                       # falling
    (LinearRatios(lower_bound=0.1, upper_bound=0.5), 5, 0.0, 1.0, [0.1, 0.25, 0.5, 0.5, 0.5]),
    (LinearRatios(0.1, 0.5), 2, 0.1, 0.5, [0.1, 0.5]),                    # a value equal to a bound is the bound
    (UniformRatios(), 2, NAN, None, [-INF, -INF]),                         # NaN is not above the lower bound
    (UniformRatios(lower_bound=0.7, upper_bound=0.3), 3, 0.5, None, [0.3, 0.3, 0.3]),  # inverted bounds
    (LinearRatios(), 3, np.float64(0.2), np.float32(0.6), [0.2, 0.4, 0.6]),
    (UniformRatios(), 2, np.float64(0.3), None, [0.3, 0.3]),
])
def test_ratios(fn, n, low, high, expected):
    ratios = fn(list(range(n)), low, high)
    assert type(ratios) is list and ratios == pytest.approx(expected, abs=1e-7)
    # Plain numbers: they are printed into log lines and operation texts.
    assert all(type(r) in (float, int) for r in ratios)


def test_linear_ratios_match_numpy_linspace_and_end_exactly_on_high():
    ratios = LinearRatios()(list(range(7)), 0.15, 0.85)
    assert ratios == np.linspace(0.15, 0.85, 7).tolist() and ratios[-1] == 0.85


def test_user_function_gets_two_or_three_arguments_and_its_ratios_are_clipped():
    calls = []

    def user(*args):
        calls.append(args)
        return (r for r in np.array([0.05, 0.5, 0.95]))      # any iterable, numpy values included

    fn = LambdaRatios(user, lower_bound=0.1, upper_bound=0.9)
    layers = ["a", "b", "c"]
    assert fn(layers, 0.2) == [0.1, 0.5, 0.9]
    assert fn(layers, 0.2, 0.8) == [0.1, 0.5, 0.9]
    assert calls == [(layers, 0.2), (layers, 0.2, 0.8)] and calls[0][0] is layers
    assert all(type(r) is float for r in fn(layers, 0.2))
    assert fn.function is user and (fn.lower_bound, fn.upper_bound) == (0.1, 0.9)
    with pytest.raises(TypeError):
        LambdaRatios(user, 0.1, 0.9)                           # bounds by keyword only
    with pytest.raises(ZeroDivisionError):
        LambdaRatios(lambda layers, low: 1 / 0)([], 0.1)       # the user's errors pass unchanged


def test_entries_that_cannot_be_ordered_fail_the_call():
    with pytest.raises(TypeError):
        LambdaRatios(lambda layers, low: [0.1, None])([1, 2], 0.1)
    with pytest.raises(TypeError):
        UniformRatios()(5, 0.1)                                # layers without a length


def test_factory():
    given = LinearRatios(lower_bound=0.2)
    assert LayersToRatioFunction.factory(given, lower_bound=0.5, upper_bound=0.6) is given
    uniform = LayersToRatioFunction.factory("uniform", lower_bound=0.1, upper_bound=0.4)
    linear = LayersToRatioFunction.factory("linear")
    assert type(uniform) is UniformRatios and (uniform.lower_bound, uniform.upper_bound) == (0.1, 0.4)
    assert type(linear) is LinearRatios and (linear.lower_bound, linear.upper_bound) == (-INF, INF)
    for arg in ("Uniform", "exp", None, lambda layers, low: [low], 3):
        with pytest.raises(TypeError) as info:
            LayersToRatioFunction.factory(arg)
        assert str(info.value) == ""
    with pytest.raises(TypeError):
        LayersToRatioFunction.factory("linear", lower=0.1)


def test_the_base_is_abstract():
    with pytest.raises(TypeError, match="abstract"):
        LayersToRatioFunction()
    with pytest.raises(NotImplementedError):
        LayersToRatioFunction.compute_ratios(UniformRatios(), [1], 0.1)

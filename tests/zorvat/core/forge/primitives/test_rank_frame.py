"""The rank-based frame: rank resolution, the size check with its one retry, and its log lines."""
import pytest

from helpers import primitive_doubles as pd


def probe_cls(lt, sizes, bounded=True):
    """A frame subclass whose estimates come from ``sizes`` and whose transform reports its ranks."""

    class Probe(lt.RankBasedPrimitive):
        _BOUNDED_RANKS = bounded
        calls = []

        def _estimate_size(self, layer, rank1, rank2):
            self.calls.append((rank1, rank2))
            return sizes[(rank1, rank2)]

        def _rank_transform_layer(self, layer, rank1, rank2):
            return ["block", rank1, rank2]

    Probe.calls = []
    return Probe


@pytest.mark.parametrize("layer, rank, bounded, expected", [
    (lambda: pd.conv(in_channels=8, out_channels=3), 5, True, (3, 5)),
    (lambda: pd.Dense.build(6, 4), (10, 2), True, (4, 2)),
    (lambda: pd.Dense.build(6, 4), (4, 6), True, (4, 6)),
    (lambda: pd.Dense.build(6, 4), [4, 7], True, (4, 6)),
    # transposed: weights (in, out, k, k) bound rank1 by the input count
    (lambda: pd.conv(pd.ConvT2D, in_channels=16, out_channels=64), 32, True, (16, 32)),
    (lambda: pd.Dense.build(6, 4), (10, 20), False, (10, 20)),
])
def test_modify_rank(lt, fw, layer, rank, bounded, expected):
    op = probe_cls(lt, {}, bounded)(fw, rank)
    assert tuple(op._modify_rank(layer())) == expected


@pytest.mark.parametrize("rank, error", [((1, 2, 3), ValueError), ((1,), ValueError), (2.5, TypeError)])
def test_modify_rank_refuses_what_is_not_a_pair(lt, fw, rank, error):
    with pytest.raises(error):
        probe_cls(lt, {})(fw, rank)._modify_rank(pd.Dense.build(6, 4))


def test_ranks_unbounded_in_cp_and_slicing(lt, fw):
    layer = pd.Dense.build(6, 4)
    for cls in (lt.CP, lt.TensorSlicing):
        assert cls._BOUNDED_RANKS is False
        assert tuple(lt.RankBasedPrimitive._modify_rank(cls(fw, rank=50), layer)) == (50, 50)


LAYER_SIZE = 28  # Dense 6 -> 4 with bias


@pytest.mark.parametrize("rank, sizes, result, calls, lines", [
    # equal size passes: only the rank line
    ((4, 2), {(4, 2): LAYER_SIZE}, ["block", 4, 2], [(4, 2)],
     ["<Probe> over <Dense (4, 6)> with ranks (4, 2)"]),
    # too large at (5, 5) twice: abort, no rank line
    ((5, 5), {(4, 5): 40, (4, 4): 29}, None, [(4, 5), (4, 4)],
     ["Op is increasing size and cannot fix: Abort transformation <Probe> over <Dense (4, 6)> with ranks (4, 5)"]),
])
def test_size_check(lt, fw, log, rank, sizes, result, calls, lines):
    cls = probe_cls(lt, sizes)
    op = cls(fw, rank)
    assert op.transform_layer(pd.Dense.build(6, 4)) == (result, None)
    assert cls.calls == calls
    assert log.messages == lines


def test_repair_then_rank_line(lt, fw, log):
    cls = probe_cls(lt, {(4, 2): 29, (2, 2): 10})
    assert cls(fw, (6, 2)).transform_layer(pd.Dense.build(6, 4))[0] == ["block", 2, 2]
    assert cls.calls == [(4, 2), (2, 2)]
    assert log.messages == ["Op is increasing size and fixed it: ranks were clamped to min",
                            "<Probe> over <Dense (4, 6)> with ranks (2, 2)"]


def test_abort_line_shows_bounded_ranks_not_the_retry(lt, fw, log):
    cls = probe_cls(lt, {(3, 2): 99, (2, 2): 99})
    assert cls(fw, (3, 2)).transform_layer(pd.Dense.build(6, 4)) == (None, None)
    assert log.messages == ["Op is increasing size and cannot fix: Abort transformation "
                            "<Probe> over <Dense (4, 6)> with ranks (3, 2)"]


def test_no_size_check_when_not_strictly_decreasing(lt, fw):
    cls = probe_cls(lt, {})  # any estimate would fail with KeyError
    assert cls(fw, (4, 2), strictly_size_decreasing=False).transform_layer(pd.Dense.build(6, 4))[0] == \
        ["block", 4, 2]
    assert cls.calls == []


def test_estimate_size_ignores_the_size_check(lt, fw):
    cls = probe_cls(lt, {(4, 6): 1000})
    assert cls(fw, 9).estimate_size(pd.Dense.build(6, 4)) == 1000


def test_to_str_truncates_ranks(lt, fw):
    text = probe_cls(lt, {})(fw, 1)._to_str(pd.Dense.build(6, 4), 2.7, -1.5)
    assert text == "<Probe> over <Dense (4, 6)> with ranks (2, -1)"


def test_frame_hooks(lt, fw):
    class Bare(lt.RankBasedPrimitive):
        pass

    op = Bare(fw, 3)
    assert op._rank_transform_layer(pd.Dense.build(6, 4), 3, 3) is None
    with pytest.raises(NotImplementedError):
        op.estimate_size(pd.Dense.build(6, 4))

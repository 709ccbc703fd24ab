import copy
import pickle

import pytest

from zorvat.framework.graph.surgeon import GraphSurgeon, GraphSurgeonSession
from helpers.tinyframework import SplitConv, TinyModel, TinySession, TinySurgeon, tiny_native

NOT_STARTED = "^Graph surgeon session was not started$"
NOT_TERMINATED = "^Cannot start a new graph surgeon session as previous one was not terminated$"


@pytest.fixture
def session():
    return TinySession()


def test_scope_that_completes_caches_once_and_releases_once(session):
    with session.make_session("model", "args") as s:
        assert s is session and session.in_session()
        surgeon = s.get_session_surgeon()
        assert surgeon is s.get_session_surgeon()
        assert (surgeon.model, surgeon.model_args) == ("model", "args")
        assert surgeon.calls == ["cache"]
    assert surgeon.calls == ["cache", "release_cache"]
    assert not session.in_session() and session._graph_surgeon is None
    with pytest.raises(RuntimeError, match=NOT_STARTED):
        session.get_session_surgeon()


def test_scope_that_fails_ends_the_session_and_keeps_the_error(session):
    with pytest.raises(KeyError, match="body"):
        with session.make_session("model", "args"):
            surgeon = session.get_session_surgeon()
            raise KeyError("body")
    assert surgeon.calls == ["cache", "release_cache"] and not session.in_session()
    with session.make_session("model", "args"):
        assert session.get_session_surgeon() is not surgeon
    assert not session.in_session()


class _BadRelease(TinySurgeon):
    def release_cache(self):
        raise ValueError("release")


class _BadReleaseSession(GraphSurgeonSession):
    def make_graph_surgeon(self, model, model_args):
        return _BadRelease(model, model_args)


def test_block_error_wins_over_a_failing_end(caplog):
    session = _BadReleaseSession()
    with pytest.raises(KeyError, match="body") as info:
        with session.make_session("model", "args"):
            raise KeyError("body")
    assert info.value.__context__ is None
    assert any("Ending the graph surgeon session after an error failed too: release" in r.getMessage()
               for r in caplog.records)
    session._graph_surgeon = None
    # Without an error in flight, the failing end is the error.
    with pytest.raises(ValueError, match="release"):
        with session.make_session("model", "args"):
            pass


def test_scope_whose_start_fails_half_way_leaves_no_session():
    class BadCache(TinySurgeon):
        def cache(self):
            self.calls.append("cache")
            raise ValueError("cache")

    made = []

    class Session(GraphSurgeonSession):
        def make_graph_surgeon(self, model, model_args):
            made.append(BadCache(model, model_args))
            return made[-1]

    session = Session()
    ran = []
    with pytest.raises(ValueError, match="cache"):
        with session.make_session("model", "args"):
            ran.append(1)
    assert ran == [] and made[0].calls == ["cache", "release_cache"] and not session.in_session()


def test_nested_scope_is_refused_and_outer_survives(session):
    with session.make_session("m", 1):
        outer = session.get_session_surgeon()
        with pytest.raises(RuntimeError, match=NOT_TERMINATED):
            with session.make_session("m", 2):
                pass
        assert session.get_session_surgeon() is outer
    assert outer.calls == ["cache", "release_cache"]


def test_each_session_gets_a_new_surgeon(session):
    session.start("m", 1)
    first = session.get_session_surgeon()
    session.end()
    session.start("m", 2)
    assert session.get_session_surgeon() is not first
    session.end()


@pytest.mark.parametrize("copy_of", [copy.deepcopy, lambda s: pickle.loads(pickle.dumps(s))], ids=["deepcopy", "pickle"])
def test_copy_of_a_running_session_is_idle(session, copy_of):
    session.extra = [1]
    with session.make_session("model", "args"):
        surgeon = session.get_session_surgeon()
        twin = copy_of(session)
        assert type(twin) is TinySession and twin._graph_surgeon is None and not twin.in_session()
        assert twin.extra == [1] and twin.extra is not session.extra
        assert session.get_session_surgeon() is surgeon
        with twin.make_session("twin", "args"):
            assert twin.get_session_surgeon().model == "twin"
    assert surgeon.calls == ["cache", "release_cache"]


def test_structural_changes_inside_a_session_drop_the_surgeons_graph():
    model = TinyModel(tiny_native())
    layer = model.flat_view()[0]
    model.replace_layer(layer, layer)       # no session: nothing to drop
    with model.graph_surgeon_session("args"):
        surgeon = model.get_graph_surgeon()
        model.replace_layer(layer, layer)   # a pruned layer comes back as itself: same modules, same graph
        model.absorb_native(model)
        assert surgeon.calls == ["cache"]
        model.replace_layer(layer, SplitConv().transform_layer(layer)[0])
        assert surgeon.calls == ["cache", "release_cache"]
        model.absorb_native(model.clone())  # what a fine-tuning round gives back
        assert surgeon.calls == ["cache", "release_cache", "release_cache"]
        assert model.get_graph_surgeon() is surgeon
    assert surgeon.calls[-1] == "release_cache" and not model._graph_surgeon_session.in_session()


def test_get_and_end_on_an_idle_session(session):
    with pytest.raises(RuntimeError, match=NOT_STARTED):
        session.get_session_surgeon()
    with pytest.raises(RuntimeError):
        session.end()
    assert not session.in_session()


def test_failing_hooks_leave_the_documented_state():
    class BadCache(TinySurgeon):
        def cache(self):
            raise ValueError("cache")

    class BadRelease(TinySurgeon):
        def release_cache(self):
            raise ValueError("release")

    class Session(GraphSurgeonSession):
        surgeon_cls = BadCache

        def make_graph_surgeon(self, model, model_args):
            if self.surgeon_cls is None:
                raise LookupError("make")
            return self.surgeon_cls(model, model_args)

    s = Session()
    with pytest.raises(ValueError, match="cache"):
        s.start("m", 1)
    assert s.in_session()           # the surgeon was stored before cache ran
    s._graph_surgeon = None
    s.surgeon_cls = None
    with pytest.raises(LookupError):
        s.start("m", 1)
    assert not s.in_session()
    s.surgeon_cls = BadRelease
    s.start("m", 1)
    with pytest.raises(ValueError, match="release"):
        s.end()
    assert s.in_session()


def test_subclass_overrides_are_used():
    class Always(TinySession):
        def in_session(self):
            return True

    with pytest.raises(RuntimeError, match=NOT_TERMINATED):
        Always().start("m", 1)


def test_base_classes():
    with pytest.raises(TypeError):
        GraphSurgeonSession()
    with pytest.raises(TypeError):
        GraphSurgeon("m", "a")

    class Plain(GraphSurgeon):
        def prune_channels(self, layer, idxs):
            return super().prune_channels(layer, idxs)

    s = Plain("m", "a")
    assert (s.model, s.model_args) == ("m", "a")
    assert s.cache() is None and s.release_cache() is None and s.prune_channels(None, []) is None
    assert vars(s) == {"model": "m", "model_args": "a"}

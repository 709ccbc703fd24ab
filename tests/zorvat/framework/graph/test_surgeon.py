import pytest

from zorvat.framework.graph.surgeon import GraphSurgeon, GraphSurgeonSession
from helpers.tinyframework import TinySession, TinySurgeon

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


def test_scope_that_fails_keeps_the_session_open(session):
    with pytest.raises(KeyError, match="body"):
        with session.make_session("model", "args"):
            surgeon = session.get_session_surgeon()
            raise KeyError("body")
    assert session.in_session() and session.get_session_surgeon() is surgeon
    assert surgeon.calls == ["cache"]
    ran = []
    with pytest.raises(RuntimeError, match=NOT_TERMINATED):
        with session.make_session("model", "args"):
            ran.append(1)
    assert ran == [] and session.get_session_surgeon() is surgeon
    session.end()
    assert surgeon.calls == ["cache", "release_cache"] and not session.in_session()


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

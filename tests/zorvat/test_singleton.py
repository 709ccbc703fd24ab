import importlib.metadata
import re

import pytest

from zorvat import singleton
from zorvat.singleton import Singleton


@pytest.fixture
def counted():
    calls = []

    @Singleton
    class Source:
        def __init__(self):
            calls.append(self)

    return Source, calls


def test_instance_is_made_once_lazily(counted):
    source, calls = counted
    assert calls == []
    first = source.instance()
    assert source.instance() is first
    assert calls == [first]


def test_destroy_forgets_the_instance_and_never_fails(counted):
    source, calls = counted
    source.destroy()  # before any instance
    first = source.instance()
    source.destroy()
    source.destroy()
    second = source.instance()
    assert second is not first and len(calls) == 2


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1,), {}), ((), {"x": 1})])
def test_calling_the_decorated_name_is_refused(counted, args, kwargs):
    source, calls = counted
    with pytest.raises(TypeError, match=re.escape("Singletons must be accessed through `instance()`.")):
        source(*args, **kwargs)
    assert calls == []


def test_isinstance_against_the_decorated_name(counted):
    source, _ = counted
    assert isinstance(source.instance(), source)
    assert not isinstance(object(), source)


def test_failing_constructor_stores_nothing_and_is_retried():
    attempts = []

    @Singleton
    class Flaky:
        def __init__(self):
            attempts.append(1)
            if len(attempts) == 1:
                raise RuntimeError("not yet")

    with pytest.raises(RuntimeError, match="not yet"):
        Flaky.instance()
    assert Flaky.instance() is Flaky.instance()
    assert len(attempts) == 2


def test_job_id_is_eight_upper_hex_digits_fixed_for_the_process():
    assert re.fullmatch(r"[0-9A-F]{8}", singleton.JOB_ID)
    from zorvat import console_log
    assert console_log.JOB_ID == singleton.JOB_ID
    assert f"/{singleton.JOB_ID}-" in console_log.LOCAL_FILE_PATH


@pytest.mark.parametrize("name, expected", [
    ("numpy", importlib.metadata.version("numpy")),
    ("surely-not-an-installed-distribution", "unknown"),
])
def test_get_version(name, expected):
    assert singleton.get_version(name) == expected

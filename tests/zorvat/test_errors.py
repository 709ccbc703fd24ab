import pytest

from zorvat import errors

CLASSES = [
    ("NotSupportedError", RuntimeError, "Raise if a certain behaviour is not supported by design."),
    ("CheckpointExtensionLoadError", RuntimeError,
     "Raise if an extension loaded from a checkpoint is trying to find itself in a fresh loop reference."),
    ("UnrecognizedInputError", ValueError,
     "Raise if the user's ForwardPass asked for our default implementation but the format of the output\n"
     "of their data loader does not respect it"),
    ("HorovodImportError", ImportError, "Raise if trying to initialize horovod but it is not installed"),
    ("ZUserError", Exception, "Raise if user error, will be reported back to user"),
    ("GraphParsingError", Exception, "Raise if parsing the model into a graph failed"),
]


@pytest.mark.parametrize("name, base, doc", CLASSES)
def test_error_class_base_doc_and_message(name, base, doc):
    cls = getattr(errors, name)
    assert cls.__bases__ == (base,)
    assert cls.__doc__.startswith(doc)
    assert cls.__module__ == "zorvat.errors"
    with pytest.raises(base) as info:
        raise cls("the message")
    assert str(info.value) == "the message"
    assert info.value.args == ("the message",)


def test_not_supported_doc_tells_it_apart_from_not_implemented():
    doc = errors.NotSupportedError.__doc__
    assert "NotImplementedError" in doc
    assert not issubclass(errors.NotSupportedError, NotImplementedError)
    assert str(errors.NotSupportedError()) == ""


@pytest.mark.parametrize("name, not_caught_by", [
    ("ZUserError", (RuntimeError, ValueError)),
    ("GraphParsingError", (RuntimeError, ValueError)),
    ("UnrecognizedInputError", (RuntimeError, ImportError)),
    ("HorovodImportError", (RuntimeError, ValueError)),
])
def test_handlers_of_other_host_classes_do_not_catch(name, not_caught_by):
    assert not isinstance(getattr(errors, name)("x"), not_caught_by)


def test_errors_pickle_by_name():
    import pickle
    err = pickle.loads(pickle.dumps(errors.ZUserError("bad delta")))
    assert type(err) is errors.ZUserError and str(err) == "bad delta"

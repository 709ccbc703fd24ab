"""A user's script as another process imports it: compiled afresh at every call, with edits made in place."""


def compiled(source, *edits):
    """The namespace of `source` run as the module "user_script", each (old, new) of `edits` replaced first."""
    for old, new in edits:
        assert old in source, old
        source = source.replace(old, new)
    namespace = {"__name__": "user_script"}
    exec(compile(source, "user_script.py", "exec"), namespace)
    return namespace

"""Extensions that take part in loop checkpoints, for the checkpoint tests."""
from zorvat.core.loop.loop_pubsub import SubscriberExtension, TrainingLoopExtension
from zorvat.errors import CheckpointExtensionLoadError


def twin_of(extension, fresh_loop):
    twin = fresh_loop.get_extension(instance_type=type(extension))
    if twin is None:
        raise CheckpointExtensionLoadError(
            "Extension '{}' loaded from checkpoint not in fresh training loop".format(extension))
    return twin


class Saver(SubscriberExtension):
    """Writes its loop through `manager` after epoch number `at` (0-based); the
    manager is not pickled, the restored saver takes its fresh twin's."""

    def __init__(self, manager, at=0, **kwargs):
        super().__init__(after_epoch=True, **kwargs)
        self.manager = manager
        self.at = at
        self.loaded_with = "never"

    def event_do(self, event):
        if event.value == self.at:
            self.manager.save(self.main_loop)

    def __getstate__(self):
        state = super().__getstate__()
        del state["manager"]
        return state

    def __checkpoint_load__(self, fresh_loop, dumped_state):
        self.manager = twin_of(self, fresh_loop).manager
        self.loaded_with = dumped_state


class HalveLr(SubscriberExtension):
    """Halves the learning rate of a torch optimizer after every epoch, ahead of a Saver."""

    def __init__(self, **kwargs):
        super().__init__(after_epoch=True, priority=20, **kwargs)

    def event_do(self, event):
        for group in self.main_loop.optimizer.native_optimizer.param_groups:
            group["lr"] /= 2


class Hashed(TrainingLoopExtension):
    """Contributes `text` to the loop's checkpoint signature."""

    def __init__(self, text, **kwargs):
        super().__init__(**kwargs)
        self.text = text

    def __checkpoint_hash__(self):
        return self.text


class hashed_lower(Hashed):
    pass


class Hooked(TrainingLoopExtension):
    """Checkpointed, with a dump; compares equal to any other Hooked."""

    def __init__(self, tag=None, **kwargs):
        super().__init__(**kwargs)
        self.tag = tag
        self.loads = []

    def __eq__(self, other):
        return isinstance(other, Hooked)

    def __hash__(self):
        return 0

    def __checkpoint_dump__(self):
        return {"tag": self.tag}

    def __checkpoint_load__(self, fresh_loop, dumped_state):
        self.loads.append(dumped_state)


class Unhashable(Hooked):
    __hash__ = None


class NoDump(TrainingLoopExtension):
    def __checkpoint_load__(self, fresh_loop, dumped_state):
        self.loaded_with = dumped_state


class BadDump(TrainingLoopExtension):
    def __checkpoint_load__(self, fresh_loop, dumped_state):
        pass

    def __checkpoint_dump__(self):
        raise TypeError("cannot dump")


class ClassWithHook:
    """A class (not an instance) carrying the hook: written as a class reference."""

    calls = 0

    @classmethod
    def __checkpoint_load__(cls, fresh_loop, dumped_state):
        cls.calls += 1


class HoldsValue(TrainingLoopExtension):
    def __init__(self, value, **kwargs):
        super().__init__(**kwargs)
        self.value = value


class NotCheckpointed:
    pass

"""Small stand-ins for what a training loop is built from, and recording extensions.

Everything here is defined at module level so that loops holding these objects
can be written into loop checkpoints.
"""
from zorvat.core.loop.loop_pubsub import PublisherExtension, SubscriberExtension

EVENT_KEYWORDS = ("before_training", "before_epoch", "before_iteration", "after_iteration", "after_epoch",
                  "after_training", "at_reloading")


class ModelDouble:
    """A `Model` as the loop uses it: a native model, a hash and its native state."""

    def __init__(self, native_model="native", weights=(1.0, 2.0)):
        self.native_model = native_model
        self.weights = list(weights)

    def checkpoint_hash(self):
        return str(self.native_model)

    def dump_native_info(self):
        return {"weights": list(self.weights)}

    def load_native_info(self, native_state):
        self.weights = list(native_state["weights"])
        return self


class LoaderDouble(list):
    """A data loader: iterable once per epoch, with its checkpoint hooks."""

    def checkpoint_hash(self):
        return "Loader{}".format(len(self))

    def dump_native_info(self):
        return {"len": len(self)}

    def load_native_info(self, native_state):
        self.loaded_state = native_state
        return self


class OptimizerDouble:
    """Computes the loss of every step and counts steps."""

    def __init__(self, compute=True, lr=0.1):
        self.compute = compute
        self.lr = lr
        self.steps = 0

    def optimize_step(self, step):
        self.steps += 1
        if self.compute:
            return step.compute()

    def checkpoint_hash(self):
        return "OptimizerDouble"

    def hyperparameters(self):
        return {"lr": self.lr}

    def dump_native_info(self):
        return {"steps": self.steps}

    def load_native_info(self, native_state):
        self.steps = native_state["steps"]
        return self


def constant_loss(native_model, batch):
    return 1.0


class Recorder(SubscriberExtension):
    """Records (key, value) of every event it hears; listens to all loop events by default."""

    def __init__(self, log=None, **kwargs):
        if not any(k in kwargs for k in EVENT_KEYWORDS):
            kwargs.update({k: True for k in EVENT_KEYWORDS})
        super().__init__(**kwargs)
        self.log = [] if log is None else log

    def event_do(self, event):
        self.log.append((self.name, event.key, event.value))


class Stopper(SubscriberExtension):
    """Finishes the loop once `epochs` epochs have run (checked after every epoch)."""

    def __init__(self, epochs, **kwargs):
        super().__init__(after_epoch=True, **kwargs)
        self.stop_at = epochs

    def event_do(self, event):
        if self.epochs >= self.stop_at:
            self.ml_state.finished = True


class FinishOn(SubscriberExtension):
    """Sets `finished` at the first event of the given keyword."""

    def __init__(self, keyword, **kwargs):
        super().__init__(**{keyword: True}, **kwargs)

    def event_do(self, event):
        self.ml_state.finished = True


class MessageSink(SubscriberExtension):
    """Collects the plain messages (and, without event_do, the events) it receives."""

    def __init__(self, log=None, **kwargs):
        super().__init__(**kwargs)
        self.log = [] if log is None else log

    def message_do(self, message):
        self.log.append((self.name, message))


class PubSub(SubscriberExtension, PublisherExtension):
    """Subscriber and publisher in one object, in the order the engine's extensions use."""

    def event_do(self, event):
        self.publish_state_message("seen", event.key, "global")

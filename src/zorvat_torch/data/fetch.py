"""The one read of a map-style dataset's samples by index on the data path, as torch's map-style fetcher reads
them (``dataset[i]`` for each index, in order): the engine's first batches named again, the check of a batch that
holds a NaN, the rerun's check of what a training drew, a loop checkpoint's samples and, with the cache on, a
training's own passes all read through :func:`fetch`, with one policy for a sample the dataset fails to give and
one for the random streams a read draws from. Being one function, it is the one place where what a read fetched
is recorded: a training's passes read through it under a view that records the indexes and a digest of the
samples as read (see zorvat_torch.data.drawn).
"""
from zorvat.errors import ZUserError
from zorvat_torch.data.tensors import fixed_random_streams

__all__ = ["fetch", "SampleFailed", "cause_text"]


def cause_text(error):
    """An error in the words a line of the engine's gives it: its kind and the first line of its text."""
    return "{}: {}".format(type(error).__name__, str(error).strip().split("\n")[0][:200])


class SampleFailed(ZUserError):
    """A sample the dataset failed to give: ``words`` names the split, ``index`` the sample, ``cause`` the error
    the dataset raised. The line says no more than that; a caller that knows why it read says its own."""

    def __init__(self, words, dataset, index, cause):
        self.words, self.index, self.cause = words, index, cause
        super().__init__("{}: its dataset ({}) failed to give sample {} ({})".format(
            words, type(dataset).__name__, index, cause_text(cause)))


def fetch(dataset, indexes, words="the training split", seeded=False):
    """The samples of the map-style ``dataset`` at ``indexes``, in a list, in order. A sample it fails to give
    raises :class:`SampleFailed` (naming ``words``, the index and the cause) at once, from the dataset's error.
    ``seeded``: each sample is read under fixed seeds with the user's random streams put back after it, so that a
    random transform gives the same values each time and the run draws what it would have drawn; otherwise it is
    read as a training reads it (a caller that holds fixed streams over a whole read reads so within them)."""
    samples = []
    for index in indexes:
        try:
            if seeded:
                with fixed_random_streams():
                    sample = dataset[index]
            else:
                sample = dataset[index]
        except Exception as error:
            raise SampleFailed(words, dataset, index, error) from error
        samples.append(sample)
    return samples

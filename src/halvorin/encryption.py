"""Stand-in for the maker's encryption package.

It does NOT encrypt: files hold the serialised object in plain form behind a
small header (format tag, payload length, SHA-256 of the payload). The header
lets :func:`decrypt` tell a damaged or truncated file from a good one; writes go
to a temporary file in the target directory that is renamed into place, so a
reader never sees half a file.
"""
import hashlib
import os
import pickle
import struct
import tempfile

__all__ = ["DamagedFileError", "encrypt", "decrypt"]

_MAGIC = b"HLVENC1\n"
_HEADER = struct.Struct(">8sQ32s")  # tag, payload length, sha256(payload)
_CHUNK = 1 << 20


class DamagedFileError(ValueError):
    """A stored file is damaged or truncated; its content cannot be trusted."""


class _HashingWriter:
    """File wrapper that digests and counts what a pickler writes through it."""

    def __init__(self, file):
        self._file = file
        self.digest = hashlib.sha256()
        self.length = 0

    def write(self, data):
        self.digest.update(data)
        self.length += len(data)
        return self._file.write(data)


def _default_pickler(file):
    return pickle.Pickler(file)


def _default_unpickler(file):
    return pickle.Unpickler(file)


def encrypt(obj, path, pickler_function=None):
    """Store ``obj`` at ``path`` with the pickler that ``pickler_function(file)`` makes."""
    make_pickler = pickler_function or _default_pickler
    path = os.fspath(path)
    directory = os.path.dirname(path) or "."
    fd, tmp_path = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".tmp", dir=directory)
    try:
        with os.fdopen(fd, "wb") as file:
            file.write(_HEADER.pack(_MAGIC, 0, bytes(32)))
            writer = _HashingWriter(file)
            make_pickler(writer).dump(obj)
            file.seek(0)
            file.write(_HEADER.pack(_MAGIC, writer.length, writer.digest.digest()))
            file.flush()
            os.fsync(file.fileno())
        os.replace(tmp_path, path)
    except BaseException:
        try:
            os.unlink(tmp_path)
        except OSError:
            pass
        raise


def decrypt(path, raise_on_miss=True, unpickler_function=None):
    """Read back what :func:`encrypt` stored at ``path``.

    A missing file raises ``FileNotFoundError`` (or gives none when
    ``raise_on_miss`` is false); a damaged or truncated one raises
    :class:`DamagedFileError`.
    """
    make_unpickler = unpickler_function or _default_unpickler
    try:
        file = open(path, "rb")
    except FileNotFoundError:
        if raise_on_miss:
            raise
        return None
    with file:
        header = file.read(_HEADER.size)
        if len(header) != _HEADER.size:
            raise DamagedFileError(f"{path}: truncated header")
        magic, length, expected = _HEADER.unpack(header)
        if magic != _MAGIC:
            raise DamagedFileError(f"{path}: not a file of this format")
        digest = hashlib.sha256()
        remaining = length
        while remaining:
            chunk = file.read(min(remaining, _CHUNK))
            if not chunk:
                raise DamagedFileError(f"{path}: truncated ({length - remaining} of {length} bytes)")
            digest.update(chunk)
            remaining -= len(chunk)
        if file.read(1):
            raise DamagedFileError(f"{path}: unexpected data after the payload")
        if digest.digest() != expected:
            raise DamagedFileError(f"{path}: checksum mismatch")
        file.seek(_HEADER.size)
        return make_unpickler(file).load()

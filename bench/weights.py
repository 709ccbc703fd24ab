"""What benchmarks print to show that a change of speed left a result unchanged."""
import hashlib


def digest(native):
    """A short digest of a native model's weights and buffers, by name."""
    h = hashlib.sha256()
    for name, tensor in native.state_dict().items():
        h.update(name.encode())
        h.update(tensor.detach().cpu().numpy().tobytes())
    return h.hexdigest()[:16]

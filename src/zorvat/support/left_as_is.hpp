// Why the engine leaves a layer as it is, as the framework recorded it on the layer: the text the user reads
// (meta["left_as_is"]: "the forward pass calls it 2 times", "it shares its weights with fc2", "its weight is
// frozen (requires_grad=False)", several joined by "; ") and its causes (meta["left_as_is_causes"]: "shared",
// "frozen"), and what the user can do about each cause. The causes are read as values, never out of the text.
#pragma once

#include "zorvat/support/module.hpp"

#include <string>

namespace zorvat {

struct LeftAsIs {
    bool shared = false;  // used in more than one place: called more than once, or tied to another layer
    bool frozen = false;  // a parameter of its own that takes no gradient
};

/// The causes `layer` is left as it is for. A framework that records a reason without its causes (or with
/// causes the engine does not know) gets both causes, and both remedies.
inline LeftAsIs left_as_is_causes(py::handle layer) {
    LeftAsIs why;
    py::object meta = pyx::getattr_or(py::reinterpret_borrow<py::object>(layer), PYX_ID(meta), Py_None);
    py::object causes = PyDict_Check(meta.ptr()) ? meta.attr("get")("left_as_is_causes") : py::none();
    if (PyTuple_Check(causes.ptr()) || PyList_Check(causes.ptr()) || PyAnySet_Check(causes.ptr()))
        for (py::handle cause : causes) {
            if (!PyUnicode_Check(cause.ptr())) continue;
            const std::string name = text(cause);
            why.shared = why.shared || name == "shared";
            why.frozen = why.frozen || name == "frozen";
        }
    if (!why.shared && !why.frozen) why.shared = why.frozen = true;
    return why;
}

/// Why no rule may change such a layer and what changes that, for the causes `why` holds.
inline std::string left_as_is_remedy(LeftAsIs why) {
    const char *shared = "changing a layer used in more than one place would change its other uses or break the tie";
    const char *frozen = "the engine fine-tunes every layer it changes, which a frozen one cannot be";
    if (why.shared && why.frozen)
        return std::string(shared) + ", and " + frozen + "; give each use a module of its own and unfreeze the layer "
               "(requires_grad_()) to change it";
    if (why.shared) return std::string(shared) + "; give each use a module of its own to change it";
    return std::string(frozen) + "; unfreeze the layer (requires_grad_()) to change it";
}

} // namespace zorvat

// Why the engine leaves a layer as it is, as the framework put it on the layer
// ("the forward pass calls it 2 times", "it shares its weights with fc2", "its
// weight is frozen (requires_grad=False)", several joined by "; "), and what the
// user can do about each cause.
#pragma once

#include <string>

namespace zorvat {

struct LeftAsIs {
    bool shared = false;  // used in more than one place: called more than once, or tied to another layer
    bool frozen = false;  // a parameter of its own that takes no gradient
};

inline LeftAsIs left_as_is(const std::string &reason) {
    LeftAsIs why;
    why.frozen = reason.find("frozen (requires_grad=False)") != std::string::npos;
    why.shared = reason.find("calls it ") != std::string::npos || reason.find("shares its weights") != std::string::npos;
    // A reason in other words (another framework's): both causes, and both remedies, may apply.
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

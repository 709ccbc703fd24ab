// The typed C++ state of an engine object, held in its `_state` attribute by a capsule that owns it: the
// object's arithmetic works on plain fields (counts, times, spans), while the object itself stays a Python
// object whose attributes hold only Python values.
#pragma once
#include "zorvat/support/module.hpp"

#include <memory>
#include <string>

namespace zorvat {

/// Makes `state` the typed state of `self`, under the capsule name `name` (a string that lives as long as the
/// module: the capsule keeps the pointer).
template <class State> void hold_typed_state(py::handle self, std::unique_ptr<State> state, const char *name) {
    py::capsule held(state.get(), name, [](PyObject *capsule) {
        delete static_cast<State *>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
    });
    state.release();  // the capsule owns it
    self.attr(PYX_ID(_state)) = held;
}

/// The typed state of an object, kept alive for as long as this lives: a method holds it for its whole body, so
/// that a callback into Python (a clock, a framework's hook) that drops or replaces the object's `_state` leaves
/// the method working on the state it began with rather than on freed memory. Take it into a named local for the
/// method's duration; `*` on a temporary is refused, as the reference would outlive the hold.
template <class State> class HeldState {
  public:
    HeldState(py::object capsule, State *state) : capsule_(std::move(capsule)), state_(state) {}
    State &operator*() const & { return *state_; }
    State &operator*() const && = delete;
    State *operator->() const { return state_; }

  private:
    py::object capsule_;  // a strong reference: the capsule's destructor frees the state
    State *state_;
};

/// The typed state `hold_typed_state` gave `self`, held (see HeldState); a TypeError naming `made_by` (how such
/// an object is made) where it has none of that name, as an object built without its constructor has.
template <class State>
[[nodiscard]] HeldState<State> typed_state(py::handle self, const char *name, const std::string &made_by) {
    py::object held = pyx::getattr_or(self, PYX_ID(_state), Py_None);
    if (!PyCapsule_IsValid(held.ptr(), name)) pyx::raise(PyExc_TypeError, made_by);
    auto *state = static_cast<State *>(PyCapsule_GetPointer(held.ptr(), name));
    return HeldState<State>(std::move(held), state);
}

} // namespace zorvat

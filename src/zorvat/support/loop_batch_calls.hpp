// The calls made at every batch from one loop module into another, handed over in
// a capsule of the loop_pubsub module: made through Python they would each be an
// attribute look-up and a pass through the binding's dispatcher.
#pragma once
#include <pybind11/pybind11.h>

#include <exception>
#include <new>

namespace zorvat {

/// Each call gives 1 when it did the work, 0 when the object does not use the
/// module's own member (a subclass or the object replaced it: the caller then
/// calls the member through Python), and -1 with a Python error set. Nothing is
/// thrown from one module into another: each module carries its own C++ runtime.
struct LoopBatchCalls {
    using EventBody = int (*)(PyObject *self, PyObject *event);  // 1 done, -1 with a Python error set

    int (*new_batch)(PyObject *state, PyObject *batch);       // state.new_batch(batch)
    int (*publish_event)(PyObject *publisher, PyObject *name);  // publisher.publish(name)
    /// Registers `body` as what the class entry `entry` (a subscriber's event_do, as
    /// its class mapping holds it) does: a subscriber that uses that very entry then
    /// has its events handed to `body` directly. The entry is kept for good.
    void (*add_event_body)(PyObject *entry, EventBody body);
};

inline constexpr const char *kLoopBatchCallsCapsule = "zorvat.core.loop.loop_pubsub._batch_calls";

/// `body()` (true: done, false: not this module's member) as a LoopBatchCalls result.
template <class F> int batch_call_result(F &&body) noexcept {
    try {
        return body() ? 1 : 0;
    } catch (pybind11::error_already_set &e) {
        e.restore();
    } catch (pybind11::builtin_exception &e) {
        e.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return -1;
}

} // namespace zorvat

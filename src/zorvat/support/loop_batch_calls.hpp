// The calls the training loop makes into the loop_pubsub module at every batch,
// handed from one module to the other in a capsule: made through Python they
// would each be an attribute look-up and a pass through the binding's dispatcher.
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
    int (*new_batch)(PyObject *state, PyObject *batch);       // state.new_batch(batch)
    int (*publish_event)(PyObject *publisher, PyObject *name);  // publisher.publish(name)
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

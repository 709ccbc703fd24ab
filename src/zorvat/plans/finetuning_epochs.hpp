// The epochs one fine-tuning of a plan's "finetune_policy" trains: the searches price each fine-tuning a step makes
// between its operations, and the "custom" and "quantization" plans one after each layer they change.
#pragma once
#include "zorvat/support/module.hpp"
#include "zorvat/support/training_epochs.hpp"

#include <optional>

namespace zorvat {

/// The epochs of one fine-tuning of the plan's "finetune_policy" (its "loop_params" epochs, else `training`, the
/// full trainer's), 0 where its size threshold is none (no layer keeps less than none of its size, so it
/// fine-tunes after none); none without a policy.
inline std::optional<double> finetuning_epochs(py::handle config, double training) {
    if (!PyDict_Check(config.ptr())) return std::nullopt;
    PyObject *policy = PyDict_GetItemString(config.ptr(), "finetune_policy");
    if (!policy) return std::nullopt;
    PyObject *loop_params = PyDict_Check(policy) ? PyDict_GetItemString(policy, "loop_params") : nullptr;
    PyObject *kwargs = PyDict_Check(policy) ? PyDict_GetItemString(policy, "kwargs") : nullptr;
    PyObject *threshold = kwargs && PyDict_Check(kwargs) ? PyDict_GetItemString(kwargs, "threshold") : nullptr;
    if (threshold && (PyFloat_Check(threshold) || PyLong_Check(threshold)) && !PyBool_Check(threshold) &&
        PyFloat_AsDouble(threshold) <= 0.0)
        return 0.0;
    if (!loop_params) return training;
    return section_epochs(py::handle(loop_params)).value_or(training);
}

} // namespace zorvat

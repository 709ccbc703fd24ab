// The epochs one fine-tuning of a plan's "finetune_policy" trains: the searches price each fine-tuning a step makes
// between its operations, and the "custom" and "quantization" plans one after each layer they change.
#pragma once
#include "zorvat/support/module.hpp"
#include "zorvat/support/training_epochs.hpp"

#include <optional>
#include <string>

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

/// The name of the configured fine-tuning policy's class ("" where it is none or has no name).
inline std::string policy_name(py::handle config) {
    PyObject *policy = PyDict_Check(config.ptr()) ? PyDict_GetItemString(config.ptr(), "finetune_policy") : nullptr;
    PyObject *type = policy && PyDict_Check(policy) ? PyDict_GetItemString(policy, "type") : nullptr;
    if (!type) return "";
    if (PyUnicode_Check(type)) return text(py::handle(type));
    py::object name = pyx::getattr_or(py::handle(type), py::str("__name__"), Py_None);
    return PyUnicode_Check(name.ptr()) ? text(name) : "";
}

/// Whether the plan's policy fine-tunes after every factorisation it applies, whatever the layer: the standard
/// policy, or the layer-size one at a threshold of at least the whole layer (an applied factorisation never
/// holds more weights than its layer; one that saved none at all is the only one it would not train after). A
/// search's every step must then train once for each layer it factorises, which the low end of its time counts;
/// any other policy decides layer by layer, and may train after none. An operator that declines its layer (a CP
/// block that would grow it) is not trained after either way: the low end counts the layers a step hands over.
inline bool finetunes_every_factorisation(py::handle config) {
    const std::string policy = policy_name(config);
    if (policy == "StandardFineTuner") return true;
    if (policy != "LayerSizeFineTuner") return false;
    PyObject *section = PyDict_GetItemString(config.ptr(), "finetune_policy");
    PyObject *kwargs = section && PyDict_Check(section) ? PyDict_GetItemString(section, "kwargs") : nullptr;
    PyObject *threshold = kwargs && PyDict_Check(kwargs) ? PyDict_GetItemString(kwargs, "threshold") : nullptr;
    if (!threshold || !(PyFloat_Check(threshold) || PyLong_Check(threshold)) || PyBool_Check(threshold)) return false;
    const double share = PyFloat_AsDouble(threshold);
    if (share == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // a whole number beyond a double is above 1 all the same
        return true;
    }
    return share >= 1.0;
}

} // namespace zorvat

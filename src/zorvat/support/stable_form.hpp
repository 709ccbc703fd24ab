// Settings, weights and attributes in forms that digest alike in every
// process, for the keys a rerun finds its earlier work under.
#pragma once
#include "zorvat/support/module.hpp"
#include "zorvat/support/nested_walk.hpp"
#include "zorvat/support/state_digest.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zorvat {

/// The weights of `model` as one digest: two models of one architecture print
/// alike, so the model's text alone would let other weights share an entry.
inline std::string weights_digest(py::handle model) {
    return native_state_digest(pyx::call_method(model, PYX_ID(dump_native_info)), "the model's native info");
}

/// Settings in forms that digest alike in every process: a repr that carries a
/// memory address (a partial function, most user objects) changes from one run
/// to the next, and a signature built on it would never be found again. Plain
/// values, dicts, lists and tuples, code, models and partial functions are
/// held here; every other object (a subclass's container, a set, an object of
/// the user's, an array, a tensor, a generator) by the framework's one walk of a
/// user's object (its object_digest(), which the samples' digest reads too),
/// with the code and models it meets held here again. `framework`: the one
/// asked (see key_framework); with none, such an object is not described.
class StableForm {
public:
    StableForm(std::string what, bool drop_checkpoint, py::object framework)
        : walk_(what), what_(std::move(what)), drop_checkpoint_(drop_checkpoint), framework_(std::move(framework)),
          model_(py::module_::import("zorvat.framework.model").attr("Model")),
          enum_(py::module_::import("enum").attr("Enum")),
          partial_(py::module_::import("functools").attr("partial")) {}

    virtual ~StableForm() = default;
    StableForm(const StableForm &) = delete;
    StableForm &operator=(const StableForm &) = delete;

    py::object of(py::handle value) {
        PyObject *p = value.ptr();
        if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) ||
            PyUnicode_CheckExact(p) || PyBytes_CheckExact(p))
            return py::reinterpret_borrow<py::object>(value);
        if (PyDict_CheckExact(p)) return mapping(value);
        if (PyList_CheckExact(p) || PyTuple_CheckExact(p)) return sequence(value);
        if (!is_container(value))
            if (py::object form = own_form(value)) return form;
        // Numbers and texts of a subclass (not an enum's: held above) by their text.
        if (PyLong_Check(p) || PyFloat_Check(p) || PyUnicode_Check(p)) return py::reinterpret_borrow<py::object>(value);
        return content(value);
    }

protected:
    /// The form of an object a form of its own stands for (a data loader by the data it draws), or a null
    /// object for one walked as any other.
    virtual py::object held(py::handle) { return py::object(); }
    /// A class, a function or a method: here by its qualified name (as the
    /// digest takes it); a form that holds code takes its code too.
    virtual py::object code(py::handle value) { return py::reinterpret_borrow<py::object>(value); }
    /// The form of an object taken by less than its fields (see KeyForm), or a null object for one the walk
    /// takes by its class and fields.
    virtual py::object object(py::handle) { return py::object(); }

    // The objects being walked, each met again inside itself taken by its
    // class or name alone: a walk of user objects always ends.
    struct Leave {
        std::unordered_set<PyObject *> &path;
        PyObject *p;
        ~Leave() { path.erase(p); }
    };

    NestedWalk walk_;
    std::unordered_set<PyObject *> on_path_;

private:
    bool is_simple_key(py::handle key) {
        PyObject *p = key.ptr();
        return p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) ||
               PyUnicode_CheckExact(p);
    }

    // Entries in the order of their keys: the same settings written in another
    // order are the same settings.
    py::object mapping(py::handle value) {
        auto level = walk_.enter(value);
        std::vector<std::pair<std::string, std::pair<py::object, py::object>>> entries;
        for (py::handle key : py::list(py::reinterpret_borrow<py::object>(value))) {
            if (drop_checkpoint_ && PyUnicode_Check(key.ptr()) && text(key) == "checkpoint") continue;
            PyObject *item = PyObject_GetItem(value.ptr(), key.ptr());
            if (!item) throw py::error_already_set();
            py::object key_form = is_simple_key(key) ? py::reinterpret_borrow<py::object>(key)
                                                     : py::object(py::str("k:" + native_state_digest(of(key))));
            entries.push_back({repr_text(key_form), {key_form, of(py::reinterpret_steal<py::object>(item))}});
        }
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        py::dict out;
        for (auto &entry : entries) out[entry.second.first] = entry.second.second;
        return out;
    }

    py::object sequence(py::handle value) {
        auto level = walk_.enter(value);
        py::list items;
        for (py::handle item : py::iter(value)) items.append(of(item));
        PyTypeObject *type = Py_TYPE(value.ptr());
        if (type == &PyList_Type) return items;
        if (type == &PyTuple_Type) return py::tuple(items);
        return py::make_tuple(py::type::of(value), items);  // a named tuple names its kind
    }

    static bool is_container(py::handle value) {
        PyObject *p = value.ptr();
        return PyDict_Check(p) || PyList_Check(p) || PyTuple_Check(p) || PyAnySet_Check(p);
    }

    /// The form of what is held here rather than by the walk: the framework's data, a model by its weights, an
    /// enum by its value, a partial function by its parts, code, an object taken by less than its fields; a
    /// null object for anything else.
    py::object own_form(py::handle value) {
        PyObject *p = value.ptr();
        if (py::object form = held(value)) return form;
        if (is_instance(value, model_)) return py::make_tuple("model", weights_digest(value));
        if (is_instance(value, enum_))
            return py::make_tuple(py::type::of(value), of(py::object(value.attr("value"))));
        if (is_instance(value, partial_)) {
            auto level = walk_.enter(value);
            return py::make_tuple("partial", of(py::object(value.attr("func"))), of(py::object(value.attr("args"))),
                                  of(py::object(value.attr("keywords"))));
        }
        if (PyType_Check(p) || PyFunction_Check(p) || PyMethod_Check(p)) return code(value);
        // Named code digests by its name.
        if (PyCFunction_Check(p) || PyModule_Check(p)) return py::reinterpret_borrow<py::object>(value);
        return object(value);
    }

    /// The digest of the one walk of `value`, with what it meets that is held here held so (see own_form).
    /// What the walk cannot describe raises TypeError, naming it.
    py::object content(py::handle value) {
        // One met again inside itself (through code the walk handed back here) by its class alone.
        if (!on_path_.insert(value.ptr()).second) return py::make_tuple("content", py::type::of(value), "...");
        Leave leave{on_path_, value.ptr()};
        auto level = walk_.enter(value);
        if (framework_.is_none())
            pyx::raise(PyExc_TypeError, "no framework is at hand to describe a " + type_name(value));
        py::cpp_function own([this](py::handle met) -> py::object {
            py::object form = own_form(met);
            if (!form) return py::none();
            return py::str(native_state_digest(form, what_));
        });
        return py::make_tuple("content", framework_.attr("object_digest")(value, own));
    }

    std::string what_;
    bool drop_checkpoint_;
    py::object framework_, model_, enum_, partial_;
};

/// The framework the keys of `holder` (a plan, a trainer, a training loop) ask to describe a user's object:
/// the one it holds, else the engine's Framework class, which asks the framework package the process has
/// loaded (a training loop is handed no framework: see Framework.object_digest).
inline py::object key_framework(py::handle holder) {
    py::object own = pyx::getattr_or(holder, PYX_ID(framework), Py_None);
    if (!own.is_none()) return own;
    return py::module_::import("zorvat.framework.framework").attr("Framework");
}

} // namespace zorvat

// Back-references from a part to what holds it (a layer to its model and its
// group, a graph to its model) are weak links: a model nobody holds is then
// freed at once, with its native weights, instead of waiting as a reference
// cycle for the cycle collector. The link class itself is the network module's
// _WeakLink; these helpers read and write links through it.
#pragma once
#include "zorvat/support/module.hpp"

namespace zorvat {

/// What `value` stands for: the object a link points to (None once it is
/// gone), anything that is no link as it is.
inline py::object link_target(py::handle link_cls, py::handle value) {
    if (PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject *>(link_cls.ptr())))
        return py::reinterpret_borrow<py::object>(value)();
    return py::reinterpret_borrow<py::object>(value);
}

/// A link to `target`; None stays None (nothing to point to) and a link stays
/// itself. An object that takes no weak reference (a plain object() standing
/// for a model) is kept as it is: it is none of ours, whose cycles links break.
inline py::object make_link(py::handle link_cls, py::handle target) {
    if (target.is_none() || PyObject_TypeCheck(target.ptr(), reinterpret_cast<PyTypeObject *>(link_cls.ptr())))
        return py::reinterpret_borrow<py::object>(target);
    PyObject *link = PyObject_CallOneArg(link_cls.ptr(), target.ptr());
    if (link) return py::reinterpret_steal<py::object>(link);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(target);
}

/// Property `name` of the class being built: it keeps a link to what is
/// assigned in the instance entry of the same name (where deep copies and
/// pickles find it) and reads back the object linked to.
inline void def_weak_attribute(pyx::ClassBuilder &b, const char *name, py::object link_cls, const char *doc) {
    py::object key = py::str(name);
    b.def_property(name, [link_cls, key](py::object self) {
        PyObject *value = PyDict_GetItemWithError(instance_dict(self).ptr(), key.ptr());
        if (!value) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%U'", Py_TYPE(self.ptr())->tp_name,
                         key.ptr());
            throw py::error_already_set();
        }
        return link_target(link_cls, value);
    }, [link_cls, key](py::object self, py::object value) {
        if (PyDict_SetItem(instance_dict(self).ptr(), key.ptr(), make_link(link_cls, value).ptr()) != 0)
            throw py::error_already_set();
    }, doc);
}

} // namespace zorvat

// The objects one run() owns and hands down (its context, its thread count): whatever copies the models and
// settings they travel with shares them, and a pickle holds none of them.
#pragma once
#include "zorvat/support/module.hpp"

namespace zorvat {

/// Gives the class being built `builder` the copy and pickle protocol of a run's own object: a copy (shallow or
/// deep) is the object itself, a pickle of it loads as None.
inline pyx::ClassBuilder &owned_by_the_run(pyx::ClassBuilder &builder) {
    return builder.def("__copy__", [](py::object self) { return self; }, "The object itself.")
        .def("__deepcopy__", [](py::object self, py::object) { return self; }, "memo"_a, "The object itself.")
        .def("__reduce__", [](py::object) -> py::object {
            return py::make_tuple(py::type::of(py::none()), py::tuple());
        }, "A pickle of nothing: a loaded copy is None.");
}

} // namespace zorvat

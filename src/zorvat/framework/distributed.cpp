// Process roles of a distributed run. The full manager arrives with the
// framework services; the result cache already needs to know whether this
// process is a child worker.
#include "zorvat/support/module.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;
} // namespace

PYBIND11_MODULE(distributed, m) {
    auto abc = py::module_::import("abc");
    auto enum_mod = py::module_::import("enum");

    py::object ThreadCode = enum_mod.attr("Enum")(
        "HorovodThreadCode",
        py::make_tuple(py::make_tuple("NONE", "none"), py::make_tuple("MASTER", "master"),
                       py::make_tuple("CHILD", "child")),
        "module"_a = m.attr("__name__"), "qualname"_a = "HorovodThreadCode");
    m.attr("HorovodThreadCode") = ThreadCode;

    pyx::ClassBuilder manager(m, "HorovodManager", pyx::bases(abc.attr("ABC")));
    manager.doc("Process-wide manager of a distributed run.")
        .attr("_HorovodManager__current_horovod_manager", py::none())
        .def_property_readonly("initialized", [](py::object self) {
            return pyx::getattr_or(self, PYX_ID(_initialized), Py_False);
        })
        .def_property_readonly("is_master_node", [](py::object self) {
            py::object ranks = pyx::getattr_or(self, PYX_ID(_ranks), Py_None);
            return ranks.equal(py::make_tuple(0, 0));
        })
        .def_staticmethod("current_manager", [manager_ref = manager.ref()]() {
            return py::getattr(*manager_ref, "_HorovodManager__current_horovod_manager");
        });
    py::object Manager = manager.finalize();

    auto thread_code = [ThreadCode, Manager]() -> py::object {
        py::object current = Manager.attr("current_manager")();
        if (current.is_none() || !py::bool_(current.attr("initialized"))) return ThreadCode.attr("NONE");
        return py::bool_(current.attr("is_master_node")) ? ThreadCode.attr("MASTER") : ThreadCode.attr("CHILD");
    };
    m.def("get_horovod_thread_code", thread_code);
    m.def("on_horovod_thread_code", [ThreadCode, thread_code](py::object code) {
        return ThreadCode(code).equal(thread_code());
    }, "code"_a);
}

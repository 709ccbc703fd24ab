// Process-wide services with no dependencies: the singleton holder, the
// installed version of a distribution and the job id of this process.
#include "zorvat/support/module.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

const char *const kSingletonDoc =
    "Holder of one lazily created instance of the decorated class.\n\n"
    "Not thread-safe. Use it as a class decorator, not as a metaclass: the decorated\n"
    "class may define an `__init__` that takes only `self`, is reached through\n"
    "`instance()`, and cannot be inherited from because its name no longer refers\n"
    "to a class.";

/// Bytes as upper-case hexadecimal, two digits per byte, high half first.
std::string upper_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

py::object dist_version(const py::str &pkg_name) {
    py::module_ warnings = py::module_::import("warnings");
    py::object pkg_resources;
    {
        // Importing pkg_resources warns about its own deprecation; that is no
        // business of the user's run.
        py::object guard = warnings.attr("catch_warnings")();
        guard.attr("__enter__")();
        warnings.attr("simplefilter")("ignore");
        try {
            pkg_resources = py::module_::import("pkg_resources");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ImportError)) {
                guard.attr("__exit__")(py::none(), py::none(), py::none());
                throw;
            }
        }
        guard.attr("__exit__")(py::none(), py::none(), py::none());
    }
    if (pkg_resources) return pkg_resources.attr("require")(pkg_name)[py::int_(0)].attr("version");
    return py::module_::import("importlib.metadata").attr("version")(pkg_name);
}
} // namespace

PYBIND11_MODULE(singleton, m) {
    py::bytes raw = py::module_::import("os").attr("urandom")(4);
    m.attr("JOB_ID") = upper_hex(std::string_view(raw));

    pyx::ClassBuilder holder(m, "Singleton");
    holder.doc(kSingletonDoc)
        .def("__init__", [](py::object self, py::object decorated) {
            self.attr(PYX_ID(_decorated)) = decorated;
        }, "decorated"_a)
        .def("instance", [](py::object self) -> py::object {
            py::dict state = self.attr("__dict__");
            if (state.contains(PYX_ID(_instance))) return state[PYX_ID(_instance)];
            py::object made = self.attr(PYX_ID(_decorated))();
            self.attr(PYX_ID(_instance)) = made;
            return made;
        }, "Return the singleton instance. On its first call it creates a new instance of the decorated\n"
           "class (running its `__init__`); on all later calls it returns the instance already created.")
        .def("__call__", [](py::object, py::args, py::kwargs) -> py::object {
            pyx::raise(PyExc_TypeError, "Singletons must be accessed through `instance()`.");
        })
        .def("__instancecheck__", [](py::object self, py::object inst) {
            return py::isinstance(inst, self.attr(PYX_ID(_decorated)));
        }, "inst"_a)
        .def("destroy", [](py::object self) {
            if (PyObject_DelAttr(self.ptr(), PYX_ID(_instance).ptr()) < 0) PyErr_Clear();
        })
        .finalize();

    m.def("get_version", [](py::str pkg_name) -> py::object {
        // A version banner must never end a run: an unknown version is shown as such.
        try {
            return dist_version(pkg_name);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return py::str("unknown");
        }
    }, "pkg_name"_a);
}

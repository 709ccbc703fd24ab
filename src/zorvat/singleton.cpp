// Process-wide services with no dependencies: the singleton holder, the
// installed version of a distribution and the job id of this process.
#include "zorvat/support/module.hpp"

#include <string>
#include <string_view>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load.
struct Deps {
    py::object os;
};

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

/// Eight upper-case hexadecimal digits from the system's random source.
std::string new_job_id(const Deps &d) {
    py::bytes raw = d.os.attr("urandom")(4);
    return upper_hex(std::string_view(raw));
}

py::object singleton_instance(py::object self) {
    py::dict state = self.attr("__dict__");
    if (state.contains(PYX_ID(_instance))) return state[PYX_ID(_instance)];
    // Stored only once made: a constructor that fails is tried again on the next call.
    py::object made = self.attr(PYX_ID(_decorated))();
    self.attr(PYX_ID(_instance)) = made;
    return made;
}

py::object refuse_call(py::object, py::args, py::kwargs) {
    pyx::raise(PyExc_TypeError, "Singletons must be accessed through `instance()`.");
}

void singleton_destroy(py::object self) {
    if (PyObject_DelAttr(self.ptr(), PYX_ID(_instance).ptr()) < 0) PyErr_Clear();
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

py::object get_version(py::str pkg_name) {
    // A version banner must never end a run: an unknown version is shown as such.
    try {
        return dist_version(pkg_name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::str("unknown");
    }
}

void define_singleton(py::module_ &m) {
    pyx::ClassBuilder(m, "Singleton")
        .doc(kSingletonDoc)
        .def("__init__", [](py::object self, py::object decorated) { self.attr(PYX_ID(_decorated)) = decorated; },
             "decorated"_a, "Hold `decorated`; no instance is made before the first `instance()`.")
        .def("instance", &singleton_instance,
             "Return the singleton instance. On its first call it creates a new instance of the decorated\n"
             "class (running its `__init__`); on all later calls it returns the instance already created.")
        .def("__call__", &refuse_call, "Always raises TypeError: the instance is reached through `instance()`.")
        .def("__instancecheck__", [](py::object self, py::object inst) {
            return py::isinstance(inst, self.attr(PYX_ID(_decorated)));
        }, "inst"_a, "isinstance(inst, <decorated class>), so that the decorated name still works as a class test.")
        .def("destroy", &singleton_destroy,
             "Forget the instance, so that the next `instance()` makes a new one; harmless when there is none.")
        .finalize();
}
} // namespace

PYBIND11_MODULE(singleton, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    deps.os = py::module_::import("os");
    m.attr("JOB_ID") = new_job_id(deps);
    define_singleton(m);
    pyx::def_function(m, "get_version", &get_version, "pkg_name"_a,
                      "The installed version of distribution `pkg_name`, or \"unknown\" when it cannot be found.");
}

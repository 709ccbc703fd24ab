// Process roles of a distributed run and the abstract manager a framework
// package implements. Every process runs the whole job; evaluations run on the
// master only and their results are broadcast, so every process takes the same
// decisions.
#include "zorvat/support/module.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char *kCurrent = "_HorovodManager__current_horovod_manager";
constexpr const char *kInstanced = "_HorovodManager__instanced";

// Lazily imported class whose operation is made master-only. A module that is
// not part of this installation has nothing to wrap: no evaluation of its kind
// can run in this process.
py::object load_optional(const py::object &logger, const char *module, const char *name) {
    try {
        return py::module_::import(module).attr(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        py::object missing = py::getattr(e.value(), "name", py::none());
        std::string mod(module), gone = missing.is_none() ? std::string() : missing.cast<std::string>();
        if (gone.empty() || (mod != gone && mod.rfind(gone + ".", 0) != 0)) throw;
        logger.attr("warning")("%s is not available: its evaluations are not shared between processes", module);
        return py::none();
    }
}

} // namespace

PYBIND11_MODULE(distributed, m) {
    auto abc = py::module_::import("abc");
    auto enum_mod = py::module_::import("enum");
    auto logging = py::module_::import("logging");
    py::object console_log = py::module_::import("zorvat.console_log");
    py::object logger = console_log.attr("getLogger")("zorvat.framework.distributed");
    py::object nroot = console_log.attr("getLogger")();
    m.attr("logger") = logger;
    m.attr("nroot") = nroot;
    py::object ERROR = logging.attr("ERROR");

    py::object ThreadCode = enum_mod.attr("Enum")(
        "HorovodThreadCode",
        py::make_tuple(py::make_tuple("NONE", "none"), py::make_tuple("MASTER", "master"),
                       py::make_tuple("CHILD", "child")),
        "module"_a = m.attr("__name__"), "qualname"_a = "HorovodThreadCode");
    m.attr("HorovodThreadCode") = ThreadCode;

    // What the master broadcasts instead of a result when its evaluation raised,
    // so that the other processes raise too instead of waiting for a result.
    pyx::ClassBuilder failure(m, "_MasterEvaluationFailure");
    failure.doc("Marker broadcast by the master when its evaluation failed.")
        .def("__init__", [](py::object self, py::str text) { self.attr(PYX_ID(text)) = text; }, "text"_a);
    py::object Failure = failure.finalize();

    pyx::ClassBuilder manager(m, "HorovodManager", pyx::bases(abc.attr("ABC")));
    pyx::TypeRef ManagerRef = manager.ref();
    manager.doc("Process-wide manager of a distributed run; a framework package implements the set-up, the "
                "broadcast and the training-loop adaptation.")
        .attr(kInstanced, py::bool_(false))
        .attr(kCurrent, py::none())
        .def("__new__", [](py::object cls, py::args, py::kwargs) {
            // The flag is read through the bases: a subclass of an instantiated class is refused too.
            if (py::bool_(py::getattr(cls, kInstanced)))
                pyx::raise(PyExc_TypeError, "Instantiating HorovodManager twice unallowed");
            py::setattr(cls, kInstanced, py::bool_(true));
            py::handle object_type(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
            return object_type.attr("__new__")(cls);
        })
        .def("__init__", [](py::object self) {
            self.attr(PYX_ID(_initialized)) = false;
            self.attr(PYX_ID(_ranks)) = py::none();
            self.attr(PYX_ID(_size)) = py::none();
            self.attr(PYX_ID(device)) = py::none();
        })
        .def_property_readonly("initialized", [](py::object self) -> py::object {
            return self.attr(PYX_ID(_initialized));
        })
        .def_property_readonly("is_master_node", [](py::object self) -> bool {
            py::object ranks = self.attr(PYX_ID(_ranks));
            return ranks.equal(py::make_tuple(0, 0));
        })
        .def("initialize", [logger, nroot, ERROR, ManagerRef](py::object self, py::object device) {
            py::handle Manager = *ManagerRef;
            self.attr(PYX_ID(device)) = device;
            if (py::bool_(self.attr(PYX_ID(_initialized)))) {
                logger.attr("warning")(
                    "Horovod is being initialized again. This could lead to errors and will not be not executed.");
                return;
            }
            logger.attr("info")("--> Initializing Horovod <--");
            // Checked before the set-up, and not against this manager itself: a manager
            // whose initialisation failed part way can be initialised again.
            py::object current = py::getattr(Manager, kCurrent);
            if (!current.is_none() && !current.is(self))
                pyx::raise(PyExc_RuntimeError, "A HorovodManager is already in use!");
            pyx::call_method(self, PYX_ID(_initialize));
            py::setattr(Manager, kCurrent, self);

            logger.attr("debug")("Hacking into SplitEval and EvalMetricEvaluator classes");
            py::object split_eval = load_optional(logger, "zorvat.core.loop.extension", "SplitEval");
            py::object eval_metric = load_optional(logger, "halvorin.profiler.profiler", "ComputeEvalMetric");
            py::object wrap = py::module_::import("zorvat.framework.distributed").attr("hvd_eval_wrap");
            // Both operations are read before either is replaced: a failure leaves neither wrapped.
            py::object get_variables, metric_call;
            if (!split_eval.is_none()) get_variables = split_eval.attr("_get_variables");
            if (!eval_metric.is_none()) metric_call = eval_metric.attr("__call__");
            if (!split_eval.is_none()) py::setattr(split_eval, "_get_variables", wrap(get_variables));
            if (!eval_metric.is_none()) py::setattr(eval_metric, "__call__", wrap(metric_call));

            bool master = py::bool_(self.attr(PYX_ID(is_master_node)));
            if (!master) nroot.attr("setLevel")(ERROR);
            self.attr(PYX_ID(_initialized)) = true;
            if (master) {
                py::object text = py::str("Initialized %d workers").attr("__mod__")(self.attr(PYX_ID(_size)));
                logger.attr("info")(text);
            }
        }, "device"_a)
        .def("_initialize", [](py::object) { return py::none(); }, pyx::abstract)
        .def("broadcast_from_master", [](py::object, py::object, py::object) { return py::none(); }, "obj"_a,
             "name"_a, pyx::abstract)
        .def("mutate_training_loop", [](py::object, py::object, py::object) { return py::none(); }, "loop"_a,
             "scheduler_factory"_a = py::none(), pyx::abstract)
        .def_staticmethod("using_horovod", [ManagerRef]() -> bool {
            py::object current = py::getattr(*ManagerRef, kCurrent);
            if (current.is_none()) return false;
            return bool(py::bool_(current.attr(PYX_ID(initialized))));
        })
        .def_staticmethod("current_manager", [ManagerRef]() -> py::object {
            return py::getattr(*ManagerRef, kCurrent);
        });
    py::object Manager = manager.finalize();

    auto thread_code = [ThreadCode, Manager]() -> py::object {
        py::object current = py::getattr(Manager, kCurrent);
        if (current.is_none() || !py::bool_(current.attr(PYX_ID(initialized)))) return ThreadCode.attr("NONE");
        return py::bool_(current.attr(PYX_ID(is_master_node))) ? ThreadCode.attr("MASTER") : ThreadCode.attr("CHILD");
    };
    m.def("get_horovod_thread_code", thread_code);
    m.def("on_horovod_thread_code", [ThreadCode, thread_code](py::object code) -> bool {
        return ThreadCode(code).equal(thread_code());
    }, "code"_a);

    m.def("hvd_eval_wrap", [Manager, Failure, logger](py::object func) {
        py::cpp_function decorator(
            [Manager, Failure, logger, func](py::args args, py::kwargs kwargs) -> py::object {
                py::object hvd_manager = py::getattr(Manager, kCurrent);
                py::object rval = py::none();
                if (py::bool_(hvd_manager.attr(PYX_ID(is_master_node)))) {
                    try {
                        rval = func(*args, **kwargs);
                    } catch (py::error_already_set &e) {
                        // The others are already waiting in the broadcast: release them, then raise here.
                        py::object marker =
                            Failure(py::str("{}: {}").format(e.type().attr("__name__"), py::str(e.value())));
                        hvd_manager.attr("broadcast_from_master")(marker, "eval_results");
                        throw;
                    }
                }
                logger.attr("debug")("Broadcasting eval results");
                py::object result = hvd_manager.attr("broadcast_from_master")(rval, "eval_results");
                if (py::isinstance(result, Failure))
                    pyx::raise(PyExc_RuntimeError,
                               py::str("Evaluation failed on the master node: {}").format(result.attr("text")));
                return result;
            },
            py::name("hvd_eval_decorator"));
        // An instance method binds like a plain function when stored on a class.
        return py::reinterpret_steal<py::object>(PyInstanceMethod_New(decorator.ptr()));
    }, "func"_a);
}

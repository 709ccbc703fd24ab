// Process roles of a distributed run and the abstract manager a framework
// package implements. Every process runs the whole job; evaluations run on the
// master only and their results are broadcast, so every process takes the same
// decisions.
#include "zorvat/support/module.hpp"

#include <string>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object ABC;
    py::object Enum;
    py::object ERROR;  // logging.ERROR: the root level of every process but the master
    py::object logger;
    py::object nroot;                    // the root logger
    py::object HorovodThreadCode;        // set by define_thread_code
    py::object MasterEvaluationFailure;  // set by define_master_evaluation_failure
    py::object LostPeerError;            // what the others raise when the master's evaluation failed
    py::object HorovodManager;           // set by define_horovod_manager
};

py::object define_thread_code(py::module_ &m, const Deps &d) {
    py::object codes = d.Enum("HorovodThreadCode",
                              py::make_tuple(py::make_tuple("NONE", "none"), py::make_tuple("MASTER", "master"),
                                             py::make_tuple("CHILD", "child")),
                              "module"_a = m.attr("__name__"), "qualname"_a = "HorovodThreadCode");
    codes.attr("__doc__") = "The role of this process in a distributed run: none (no run), master or child.";
    m.attr("HorovodThreadCode") = codes;
    return codes;
}

py::object define_master_evaluation_failure(py::module_ &m) {
    // What the master broadcasts instead of a result when its evaluation raised,
    // so that the other processes raise too instead of waiting for a result.
    return pyx::ClassBuilder(m, "_MasterEvaluationFailure")
        .doc("Marker broadcast by the master when its evaluation failed.")
        .def("__init__", [](py::object self, py::str text) { self.attr(PYX_ID(text)) = text; }, "text"_a,
             "Keeps the text of the master's error.")
        .finalize();
}

// ---- HorovodManager ---------------------------------------------------------------------------

py::object manager_new(py::object cls, py::args, py::kwargs) {
    // The flag is read through the bases: a subclass of an instantiated class is refused too.
    if (truthy(py::getattr(cls, PYX_PRIVATE(HorovodManager, instanced))))
        pyx::raise(PyExc_TypeError, "Instantiating HorovodManager twice unallowed");
    py::setattr(cls, PYX_PRIVATE(HorovodManager, instanced), py::bool_(true));
    py::handle object_type(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    return object_type.attr("__new__")(cls);
}

void manager_init(py::object self) {
    self.attr(PYX_ID(_initialized)) = false;
    self.attr(PYX_ID(_ranks)) = py::none();
    self.attr(PYX_ID(_size)) = py::none();
    self.attr(PYX_ID(device)) = py::none();
}

py::object current_manager(const Deps &d) {
    return py::getattr(d.HorovodManager, PYX_PRIVATE(HorovodManager, current_horovod_manager));
}

py::object initialized(py::object self) { return self.attr(PYX_ID(_initialized)); }

bool is_master_node(py::object self) { return equal(self.attr(PYX_ID(_ranks)), py::make_tuple(0, 0)); }

// Lazily imported class whose operation is made master-only. A module that is
// not part of this installation has nothing to wrap: no evaluation of its kind
// can run in this process.
py::object load_optional(const Deps &d, const char *module, const char *name) {
    try {
        return py::module_::import(module).attr(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        py::object missing = py::getattr(e.value(), "name", py::none());
        std::string mod(module), gone = missing.is_none() ? std::string() : text(missing);
        if (gone.empty() || (mod != gone && mod.rfind(gone + ".", 0) != 0)) throw;
        d.logger.attr("warning")("%s is not available: its evaluations are not shared between processes", module);
        return py::none();
    }
}

py::object hvd_eval_wrap(const Deps &d, py::object func);

void make_evaluations_master_only(const Deps &d) {
    d.logger.attr("debug")("Hacking into SplitEval and EvalMetricEvaluator classes");
    py::object split_eval = load_optional(d, "zorvat.core.loop.extension", "SplitEval");
    py::object eval_metric = load_optional(d, "halvorin.profiler.profiler", "ComputeEvalMetric");
    // A class wrapped by an earlier run of the process keeps its one wrap: wrapped
    // twice, the master would broadcast each result twice and the others take one.
    auto wrapped = [](py::object cls) {
        return !cls.is_none() && truthy(cls.attr("__dict__").attr("get")(PYX_ID(_zorvat_master_only), false));
    };
    if (wrapped(split_eval)) split_eval = py::none();
    if (wrapped(eval_metric)) eval_metric = py::none();
    // Both operations are read before either is replaced: a failure leaves neither wrapped.
    py::object get_variables, metric_call;
    if (!split_eval.is_none()) get_variables = split_eval.attr("_get_variables");
    if (!eval_metric.is_none()) metric_call = eval_metric.attr("__call__");
    if (!split_eval.is_none()) {
        py::setattr(split_eval, "_get_variables", hvd_eval_wrap(d, get_variables));
        py::setattr(split_eval, PYX_ID(_zorvat_master_only), py::bool_(true));
    }
    if (!eval_metric.is_none()) {
        py::setattr(eval_metric, "__call__", hvd_eval_wrap(d, metric_call));
        py::setattr(eval_metric, PYX_ID(_zorvat_master_only), py::bool_(true));
    }
}

void initialize_manager(const Deps &d, py::object self, py::object device) {
    self.attr(PYX_ID(device)) = device;
    if (truthy(self.attr(PYX_ID(_initialized)))) {
        d.logger.attr("warning")(
            "Horovod is being initialized again. This could lead to errors and will not be not executed.");
        return;
    }
    d.logger.attr("info")("--> Initializing Horovod <--");
    // Checked before the set-up, and not against this manager itself: a manager
    // whose initialisation failed part way can be initialised again.
    py::object current = current_manager(d);
    if (!current.is_none() && !current.is(self)) pyx::raise(PyExc_RuntimeError, "A HorovodManager is already in use!");
    pyx::call_method(self, PYX_ID(_initialize));
    py::setattr(d.HorovodManager, PYX_PRIVATE(HorovodManager, current_horovod_manager), self);

    make_evaluations_master_only(d);

    bool master = truthy(self.attr(PYX_ID(is_master_node)));
    if (!master) d.nroot.attr("setLevel")(d.ERROR);
    self.attr(PYX_ID(_initialized)) = true;
    if (master) {
        py::object text = py::str("Initialized %d workers").attr("__mod__")(self.attr(PYX_ID(_size)));
        d.logger.attr("info")(text);
    }
}

// The end of a run: the manager is marked uninitialised first, so that a failure
// while its framework ends the distributed set-up leaves no manager that claims a
// live one; the next run of the process initialises it again.
void shutdown_manager(py::object self) {
    if (!truthy(self.attr(PYX_ID(_initialized)))) return;
    self.attr(PYX_ID(_initialized)) = false;
    pyx::call_method(self, PYX_ID(_shutdown));
}

// Every process takes the master's model, through the manager's own broadcast:
// a structural change may draw random numbers (a factorisation's start), and the
// processes' random streams part as soon as the master alone has evaluated.
void synchronize_model(const Deps &d, py::object self, py::object model) {
    py::object state = pyx::call_method(model, PYX_ID(dump_native_info));
    py::object master_state = pyx::call_method(self, PYX_ID(broadcast_from_master), state, py::str("model_state"));
    if (!truthy(self.attr(PYX_ID(is_master_node)))) pyx::call_method(model, PYX_ID(load_native_info), master_state);
}

bool using_horovod(const Deps &d) {
    py::object current = current_manager(d);
    if (current.is_none()) return false;
    return truthy(current.attr(PYX_ID(initialized)));
}

py::object define_horovod_manager(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "HorovodManager", pyx::bases(d.ABC))
        .doc("Process-wide manager of a distributed run; a framework package implements the set-up, the "
             "broadcast and the training-loop adaptation.")
        // Private class attributes: the once-per-class flag and the manager in use.
        .attr("_HorovodManager__instanced", py::bool_(false))
        .attr("_HorovodManager__current_horovod_manager", py::none())
        .def_staticmethod("__new__", &manager_new, "cls"_a,
                          "Refuses a second instance of a manager class or of any of its bases.")
        .def("__init__", &manager_init, "Starts uninitialised, with no ranks, size or device.")
        .def_property_readonly("initialized", &initialized, "Whether initialize() has completed.")
        .def_property_readonly("is_master_node", &is_master_node,
                               "Whether this process has ranks (0, 0), the one that evaluates.")
        .def("initialize", [&d](py::object self, py::object device) { initialize_manager(d, self, device); },
             "device"_a,
             "Sets the run up on `device` once, makes this the manager in use and makes evaluations "
             "master-only; a process other than the master logs errors only.")
        .def("_initialize", [](py::object) { return py::none(); }, pyx::abstract,
             "Must set up the framework's distributed library and set `_ranks` and `_size`.")
        .def("shutdown", &shutdown_manager,
             "Ends the run's distributed set-up (through `_shutdown`) and marks the manager uninitialised; "
             "does nothing on a manager that is not initialised.")
        .def("_shutdown", [](py::object) { return py::none(); },
             "Ends what `_initialize` set up for the run; nothing by default.")
        .def("broadcast_from_master", [](py::object, py::object, py::object) { return py::none(); }, "obj"_a,
             "name"_a, pyx::abstract,
             "Must send `obj` from the master to every process and return what the master sent.")
        .def("mutate_training_loop", [](py::object, py::object, py::object) { return py::none(); }, "loop"_a,
             "scheduler_factory"_a = py::none(), pyx::abstract,
             "Must adapt `loop` (and its scheduler) to a distributed run: shared optimizer, sharded data.")
        .def("synchronize_model", [&d](py::object self, py::object model) { synchronize_model(d, self, model); },
             "model"_a,
             "Gives `model` the master's weights and buffers on every process; every process must call it at the "
             "same point. A framework package may override it with a faster transfer.")
        .def_staticmethod("using_horovod", [&d]() { return using_horovod(d); },
                          "Whether a manager is in use and initialised.")
        .def_staticmethod("current_manager", [&d]() { return current_manager(d); },
                          "The manager in use, or None.")
        .finalize();
}

// ---- module functions ---------------------------------------------------------------------------

py::object thread_code(const Deps &d) {
    py::object current = current_manager(d);
    if (current.is_none() || !truthy(current.attr(PYX_ID(initialized)))) return d.HorovodThreadCode.attr("NONE");
    return truthy(current.attr(PYX_ID(is_master_node))) ? d.HorovodThreadCode.attr("MASTER")
                                                        : d.HorovodThreadCode.attr("CHILD");
}

bool on_thread_code(const Deps &d, py::object code) {
    py::object wanted = d.HorovodThreadCode(code);  // ValueError for a text that names no role
    return equal(wanted, thread_code(d));
}

/// Runs `func` on the master only and hands its result to every process.
py::object run_master_only(const Deps &d, py::object func, py::args args, py::kwargs kwargs) {
    py::object hvd_manager = current_manager(d);
    py::object rval = py::none();
    if (truthy(hvd_manager.attr(PYX_ID(is_master_node)))) {
        try {
            rval = func(*args, **kwargs);
        } catch (py::error_already_set &e) {
            // The others are already waiting in the broadcast: release them, then raise here.
            py::object marker =
                d.MasterEvaluationFailure(py::str("{}: {}").format(e.type().attr("__name__"), py::str(e.value())));
            hvd_manager.attr("broadcast_from_master")(marker, "eval_results");
            throw;
        }
    }
    d.logger.attr("debug")("Broadcasting eval results");
    py::object result = hvd_manager.attr("broadcast_from_master")(rval, "eval_results");
    // Another process's failure, which the master reports whole: here it ends the run in its one line, not as
    // a fault of the engine with a trace.
    if (is_instance(result, d.MasterEvaluationFailure))
        pyx::raise(d.LostPeerError, py::str("Evaluation failed on the master node: {}").format(result.attr("text")));
    return result;
}

py::object hvd_eval_wrap(const Deps &d, py::object func) {
    py::cpp_function decorator(
        [&d, func](py::args args, py::kwargs kwargs) { return run_master_only(d, func, args, kwargs); },
        py::name("hvd_eval_decorator"));
    // An instance method binds like a plain function when stored on a class.
    return py::reinterpret_steal<py::object>(PyInstanceMethod_New(decorator.ptr()));
}

void define_functions(py::module_ &m, const Deps &d) {
    pyx::def_function(m, "get_horovod_thread_code", [&d]() { return thread_code(d); },
                      "The role of this process: NONE without an initialised manager, else MASTER or CHILD.");
    pyx::def_function(m, "on_horovod_thread_code", [&d](py::object code) { return on_thread_code(d, code); },
                      "code"_a, "Whether this process has the role `code` (a HorovodThreadCode or its value).");
    pyx::def_function(m, "hvd_eval_wrap", [&d](py::object func) { return hvd_eval_wrap(d, func); }, "func"_a,
                      "`func` made master-only: the master evaluates it and broadcasts the result (or its "
                      "failure) to every process.");
}

} // namespace

PYBIND11_MODULE(distributed, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    deps.ABC = py::module_::import("abc").attr("ABC");
    deps.Enum = py::module_::import("enum").attr("Enum");
    deps.ERROR = py::module_::import("logging").attr("ERROR");
    deps.logger = take_logger(m);
    deps.nroot = py::module_::import("zorvat.console_log").attr("getLogger")();
    m.attr("nroot") = deps.nroot;
    deps.HorovodThreadCode = define_thread_code(m, deps);
    deps.MasterEvaluationFailure = define_master_evaluation_failure(m);
    deps.LostPeerError = py::module_::import("zorvat.errors").attr("LostPeerError");
    deps.HorovodManager = define_horovod_manager(m, deps);
    define_functions(m, deps);
}

// Writing whole training loops into the result cache and pouring them back into
// freshly built loops.
//
// Objects that take part in loop checkpoints (the loop, and extensions with a
// __checkpoint_load__) are wrapped in a TLPersistentID record in the stream; the
// native objects they leave out of their pickled state travel as their dump and
// are taken back from their twins in the fresh loop when read.
#include "zorvat/support/module.hpp"

#include <cstdint>
#include <string>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object logger;
    py::object ZorvatCache, Pickler, Unpickler, UnpicklingError;
    py::object TLPersistentID, TrainingLoopPickler, TrainingLoopUnpickler, CheckpointManager;
};

void load_deps(py::module_ &m, Deps &d) {
    py::object result_cache = py::module_::import("zorvat.result_cache");
    py::module_::import("zorvat.console_log");
    py::object pickle = py::module_::import("pickle");
    d.ZorvatCache = result_cache.attr("ZorvatCache");
    d.Pickler = pickle.attr("Pickler");
    d.Unpickler = pickle.attr("Unpickler");
    d.UnpicklingError = pickle.attr("UnpicklingError");
    d.logger = take_logger(m);
}

py::object define_persistent_id(py::module_ &m) {
    return define_named_tuple(m, "TLPersistentID", "TLPersistentID", py::make_tuple("name", "obj", "dump"));
}

// ------------------------------------------------------------------ pickler

py::object persistent_id(const Deps &d, py::object self, py::object obj) {
    // Asked about every object of the stream: keep the common path to one
    // attribute test.
    if (!py::hasattr(obj, "__checkpoint_load__") || PyType_Check(obj.ptr())) return py::none();
    // Visited by identity: two equal extensions are two objects and each needs
    // its own record, and an object that cannot be hashed is visited all the
    // same. The mapping keeps them alive, so their ids stay unique for the whole
    // write. An error of the object's own dump goes to the writer unchanged.
    py::dict visited = self.attr(PYX_PRIVATE(TrainingLoopPickler, visited));
    py::object key = py::int_(reinterpret_cast<uintptr_t>(obj.ptr()));
    if (visited.contains(key)) return py::none();
    visited[key] = obj;
    py::object dump = py::none();
    if (py::hasattr(obj, "__checkpoint_dump__")) dump = obj.attr("__checkpoint_dump__")();
    return d.TLPersistentID(py::str(py::type::of(obj).attr("__name__")), obj, dump);
}

void pickler_dump(const Deps &d, py::object self, py::object obj) {
    py::dict visited = self.attr(PYX_PRIVATE(TrainingLoopPickler, visited));
    visited.clear();
    try {
        pyx::super(d.TrainingLoopPickler, self).attr("dump")(obj);
    } catch (...) {
        visited.clear();
        throw;
    }
    visited.clear();
}

py::object define_training_loop_pickler(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "TrainingLoopPickler", pyx::bases(d.Pickler))
        .doc("Writes a training loop with every checkpointed object wrapped in a TLPersistentID record.")
        .def("__init__", [&d](py::object self, py::object file) {
            pyx::super(d.TrainingLoopPickler, self).attr("__init__")(file);
            self.attr(PYX_PRIVATE(TrainingLoopPickler, visited)) = py::dict();
        }, "file"_a, "A pickler writing into `file`.")
        .def("persistent_id", [&d](py::object self, py::object obj) { return persistent_id(d, self, obj); }, "obj"_a,
             "A TLPersistentID record (name, object, dump) the first time a checkpointed object is met, None "
             "otherwise.")
        .def("dump", [&d](py::object self, py::object obj) { pickler_dump(d, self, obj); }, "obj"_a,
             "Writes `obj`; every checkpointed object in it gets one record per write.")
        .finalize();
}

// ------------------------------------------------------------------ unpickler

py::object persistent_load(const Deps &d, py::object self, py::object pid) {
    if (!py::isinstance(pid, d.TLPersistentID)) pyx::raise(d.UnpicklingError, "Unsupported persistent object");
    py::object obj = pid.attr("obj");
    py::object dump = pid.attr("dump");
    if (!py::hasattr(obj, "__checkpoint_load__"))
        pyx::raise(d.UnpicklingError, "Cannot unpickle " + text(obj) + ", it has no __checkpoint_load__ method");
    obj.attr("__checkpoint_load__")(self.attr(PYX_ID(fresh_loop)), dump);
    return obj;
}

py::object define_training_loop_unpickler(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "TrainingLoopUnpickler", pyx::bases(d.Unpickler))
        .doc("Reads a training loop written by TrainingLoopPickler, restoring it through a fresh loop.")
        .def("__init__", [&d](py::object self, py::object file, py::object fresh_loop) {
            pyx::super(d.TrainingLoopUnpickler, self).attr("__init__")(file);
            self.attr(PYX_ID(fresh_loop)) = fresh_loop;
        }, "file"_a, "fresh_loop"_a,
             "An unpickler reading `file`, restoring checkpointed objects through `fresh_loop`.")
        .def("persistent_load", [&d](py::object self, py::object pid) { return persistent_load(d, self, pid); },
             "pid"_a, "The object of a TLPersistentID record, restored by its __checkpoint_load__ from the fresh loop.")
        .finalize();
}

// ------------------------------------------------------------------ manager

py::object manager_load(const Deps &d, py::object self, py::object training_loop, py::object path,
                        py::object raise_on_miss) {
    self.attr(PYX_ID(_fresh_loop)) = training_loop;
    // A read by path still needs the fresh loop for the hooks, but the base takes
    // either an object or a path: the loop only names the file when no path does.
    py::object obj = path.is_none() ? training_loop : py::none();
    py::object loaded;
    try {
        loaded = pyx::super(d.CheckpointManager, self)
                     .attr("load_agreed")("obj"_a = obj, "path"_a = path, "raise_on_miss"_a = raise_on_miss);
    } catch (...) {
        // A failed read must not leave the fresh loop pinned here.
        self.attr(PYX_ID(_fresh_loop)) = py::none();
        throw;
    }
    self.attr(PYX_ID(_fresh_loop)) = py::none();
    return loaded;
}

py::object define_checkpoint_manager(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "CheckpointManager", pyx::bases(d.ZorvatCache))
        .doc("The result cache for training loops, filed under each loop's checkpoint signature.")
        .def("__init__", [&d](py::object self, py::object signature_prefix) {
            pyx::super(d.CheckpointManager, self).attr("__init__")(signature_prefix, "checkpoint");
            self.attr(PYX_ID(_fresh_loop)) = py::none();
        }, "signature_prefix"_a = "", "A cache of kind 'checkpoint' whose signatures start with `signature_prefix`.")
        .def("get_pickler", [&d](py::object, py::object pklfile) { return d.TrainingLoopPickler(pklfile); },
             "pklfile"_a, "A TrainingLoopPickler writing into `pklfile`.")
        .def("get_unpickler", [&d](py::object self, py::object pklfile) {
            return d.TrainingLoopUnpickler(pklfile, self.attr(PYX_ID(_fresh_loop)));
        }, "pklfile"_a, "A TrainingLoopUnpickler reading `pklfile` through the loop being loaded.")
        .def("_get_signature", [](py::object, py::object training_loop) {
            return pyx::call_method(training_loop, PYX_ID(__checkpoint_hash__));
        }, "training_loop"_a, "The loop's checkpoint signature.")
        .def("load", [&d](py::object self, py::object training_loop, py::object path, py::object raise_on_miss) {
            return manager_load(d, self, training_loop, path, raise_on_miss);
        }, "training_loop"_a = py::none(), "path"_a = py::none(), "raise_on_miss"_a = false,
             "The checkpointed loop of `training_loop`'s signature (or the one at `path`), restored through "
             "`training_loop`; None on a miss unless `raise_on_miss`. In a distributed run every process calls it "
             "at the same point and restores the master's (see ZorvatCache.load_agreed).")
        .finalize();
}

} // namespace

PYBIND11_MODULE(checkpoint, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    deps.TLPersistentID = define_persistent_id(m);
    deps.TrainingLoopPickler = define_training_loop_pickler(m, deps);
    deps.TrainingLoopUnpickler = define_training_loop_unpickler(m, deps);
    deps.CheckpointManager = define_checkpoint_manager(m, deps);
}

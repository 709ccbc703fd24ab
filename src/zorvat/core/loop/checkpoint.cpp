// Writing whole training loops into the result cache and pouring them back into
// freshly built loops.
//
// Objects that take part in loop checkpoints (the loop, and extensions with a
// __checkpoint_load__) are wrapped in a TLPersistentID record in the stream; the
// native objects they leave out of their pickled state travel as their dump and
// are taken back from their twins in the fresh loop when read.
#include "zorvat/support/module.hpp"
#include "zorvat/support/run_context.hpp"
#include "zorvat/support/run_fingerprint.hpp"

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

// What a loop's training draws of its main split is recorded from its start (see draws_opened), held by the
// loop in `_draws` (never written with it), and written in a file of its own beside the loop's, first: a rerun
// takes a loop up only where the samples it drew are as it drew them, and finds that out before anything of
// the loop is read into the fresh one. A loop written without the other (a write cut short) has its older
// record beside it, never a newer loop beside an older record.

/// The file of what the loop stored at `path` drew.
py::object drawn_file(py::handle path) { return py::str(path) + py::str(".drawn"); }

/// The main split's loader of `loop`, or None.
py::object main_split_of(py::handle loop) {
    PyObject *found = PyObject_GetItem(loop.attr(PYX_ID(data_splits)).ptr(), loop.attr(PYX_ID(_main_split)).ptr());
    if (found) return py::reinterpret_steal<py::object>(found);
    if (!PyErr_ExceptionMatches(PyExc_LookupError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

/// Writes `loop` at `path` (its signature's file by default), with what its training drew of its main split
/// since it started in the file beside it; nothing where a draw could not be recorded.
py::object manager_save(const Deps &d, py::object self, py::object loop, py::object path) {
    py::object opened = pyx::getattr_or(loop, PYX_ID(_draws), Py_None);
    if (opened.is_none()) return pyx::super(d.CheckpointManager, self).attr("save")(loop, path);
    py::object drawn = drawn_by(opened, pyx::getattr_or(loop, PYX_ID(_run), Py_None));
    if (drawn.is_none()) return py::none();
    if (path.is_none()) path = self.attr("get_file_path")(loop);
    py::object base = pyx::super(d.CheckpointManager, self);
    base.attr("save")(drawn, drawn_file(path));
    try {
        return base.attr("save")(loop, path);
    } catch (py::error_already_set &) {
        // A full disk takes the record of the draws and not the loop: left alone, it is a file no rerun reads.
        try {
            base.attr("discard")("path"_a = drawn_file(path));
        } catch (py::error_already_set &) {
        }
        throw;
    }
}

py::object manager_load(const Deps &d, py::object self, py::object training_loop, py::object path,
                        py::object raise_on_miss) {
    // What the stored loop drew is checked first: a loop read into the fresh one has set its model and optimizer.
    const py::object run = pyx::getattr_or(training_loop, PYX_ID(_run), Py_None);
    const py::object split = main_split_of(training_loop);
    py::object file = path.is_none() ? py::object(self.attr("get_file_path")(training_loop)) : path;
    py::object drawn = self.attr("load_agreed")("path"_a = drawn_file(file));
    if (!drawn_holds(split, run, drawn)) {
        // Most lookups find nothing stored: only a record that was read and compared is said to differ.
        const std::string why = drawn.is_none() ? "no loop checkpoint is stored at " + text(file)
                                                : "the samples the stored loop at " + text(file) +
                                                      " drew are not as they were";
        d.logger.attr("debug")("Loop checkpoint not taken up: " + why);
        if (truthy(raise_on_miss)) pyx::raise(PyExc_FileNotFoundError, why);
        return py::none();
    }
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
    if (loaded.is_none() || drawn.is_none()) return loaded;
    // It goes on from where the stored loop stopped: what that one drew is this one's too.
    py::object opened = draws_opened(split, run);
    if (!opened.is_none()) py::tuple(opened)[0].attr("drew_before")(py::tuple(opened)[1], drawn);
    loaded.attr(PYX_ID(_draws)) = opened;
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
        .def("save", [&d](py::object self, py::object obj, py::object path) {
            return manager_save(d, self, obj, path);
        }, "obj"_a, "path"_a = py::none(),
             "As ZorvatCache.save of the loop `obj`, with what its training drew of its main split since it "
             "started in a file beside it, written first; nothing where a draw could not be recorded.")
        .def("discard", [&d](py::object self, py::object obj, py::object path) {
            // A loop's record of its draws goes with it: left alone it would be a stored file no rerun reads.
            if (path.is_none()) path = self.attr("get_file_path")(obj);
            py::object base = pyx::super(d.CheckpointManager, self);
            base.attr("discard")("path"_a = path);
            base.attr("discard")("path"_a = drawn_file(path));
        }, "obj"_a = py::none(), "path"_a = py::none(),
             "As ZorvatCache.discard, with the record of what the loop drew beside its file.")
        .def("_get_signature", [](py::object, py::object training_loop) {
            return pyx::call_method(training_loop, PYX_ID(__checkpoint_hash__));
        }, "training_loop"_a, "The loop's checkpoint signature.")
        .def("load", [&d](py::object self, py::object training_loop, py::object path, py::object raise_on_miss) {
            return manager_load(d, self, training_loop, path, raise_on_miss);
        }, "training_loop"_a = py::none(), "path"_a = py::none(), "raise_on_miss"_a = false,
             "The checkpointed loop of `training_loop`'s signature (or the one at `path`), restored through "
             "`training_loop`; None on a miss unless `raise_on_miss`, and where the samples the stored loop drew "
             "are not as they were (read again and compared). In a distributed run every process calls it at the "
             "same point and restores the master's (see ZorvatCache.load_agreed).")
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

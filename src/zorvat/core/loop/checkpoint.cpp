// Writing whole training loops into the result cache and pouring them back into
// freshly built loops.
//
// Objects that take part in loop checkpoints (the loop, and extensions with a
// __checkpoint_load__) are wrapped in a TLPersistentID record in the stream; the
// native objects they leave out of their pickled state travel as their dump and
// are taken back from their twins in the fresh loop when read.
#include "zorvat/support/module.hpp"

#include <string>

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

// Private field of TrainingLoopPickler, under its mangled name.
constexpr const char *kVisited = "_TrainingLoopPickler__visited";

} // namespace

PYBIND11_MODULE(checkpoint, m) {
    py::object result_cache = py::module_::import("zorvat.result_cache");
    py::object console_log = py::module_::import("zorvat.console_log");
    py::object pickle = py::module_::import("pickle");
    py::object ZorvatCache = result_cache.attr("ZorvatCache");
    py::object Pickler = pickle.attr("Pickler");
    py::object Unpickler = pickle.attr("Unpickler");
    py::object UnpicklingError = pickle.attr("UnpicklingError");
    py::object logger = console_log.attr("getLogger")(m.attr("__name__"));
    m.attr("logger") = logger;

    py::object TLPersistentID = py::module_::import("collections").attr("namedtuple")(
        "TLPersistentID", py::make_tuple("name", "obj", "dump"), "module"_a = m.attr("__name__"));
    m.attr("TLPersistentID") = TLPersistentID;

    pyx::ClassBuilder pickler_b(m, "TrainingLoopPickler", pyx::bases(Pickler));
    pyx::TypeRef PicklerRef = pickler_b.ref();
    pickler_b.doc("Writes a training loop with every checkpointed object wrapped in a TLPersistentID record.")
        .def("__init__", [PicklerRef](py::object self, py::object file) {
            pyx::super(*PicklerRef, self).attr("__init__")(file);
            self.attr(kVisited) = py::dict();
        }, "file"_a)
        .def("persistent_id", [TLPersistentID](py::object self, py::object obj) -> py::object {
            // Asked about every object of the stream: keep the common path to
            // one attribute test.
            try {
                if (!py::hasattr(obj, "__checkpoint_load__") || PyType_Check(obj.ptr())) return py::none();
                // Visited by identity: two equal extensions are two objects and
                // each needs its own record. The mapping keeps them alive, so
                // their ids stay unique for the whole write.
                py::dict visited = self.attr(kVisited);
                py::object key = py::int_(reinterpret_cast<uintptr_t>(obj.ptr()));
                if (visited.contains(key)) return py::none();
                visited[key] = obj;
                py::object dump = py::none();
                if (py::hasattr(obj, "__checkpoint_dump__")) dump = obj.attr("__checkpoint_dump__")();
                return TLPersistentID(py::str(py::type::of(obj).attr("__name__")), obj, dump);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_TypeError)) throw;
                py::raise_from(e, PyExc_NotImplementedError, "BUG: TLPickler obj is not hashable");
                throw py::error_already_set();
            }
        }, "obj"_a)
        .def("dump", [PicklerRef](py::object self, py::object obj) {
            py::dict visited = self.attr(kVisited);
            visited.clear();
            try {
                pyx::super(*PicklerRef, self).attr("dump")(obj);
            } catch (...) {
                visited.clear();
                throw;
            }
            visited.clear();
        }, "obj"_a);
    pickler_b.finalize();

    pyx::ClassBuilder unpickler_b(m, "TrainingLoopUnpickler", pyx::bases(Unpickler));
    pyx::TypeRef UnpicklerRef = unpickler_b.ref();
    unpickler_b.doc("Reads a training loop written by TrainingLoopPickler, restoring it through a fresh loop.")
        .def("__init__", [UnpicklerRef](py::object self, py::object file, py::object fresh_loop) {
            pyx::super(*UnpicklerRef, self).attr("__init__")(file);
            self.attr(PYX_ID(fresh_loop)) = fresh_loop;
        }, "file"_a, "fresh_loop"_a)
        .def("persistent_load", [TLPersistentID, UnpicklingError](py::object self, py::object pid) -> py::object {
            if (!py::isinstance(pid, TLPersistentID)) pyx::raise(UnpicklingError, "Unsupported persistent object");
            py::object obj = pid.attr("obj");
            py::object dump = pid.attr("dump");
            if (!py::hasattr(obj, "__checkpoint_load__"))
                pyx::raise(UnpicklingError, "Cannot unpickle " + std::string(py::str(obj)) +
                                                ", it has no __checkpoint_load__ method");
            obj.attr("__checkpoint_load__")(self.attr(PYX_ID(fresh_loop)), dump);
            return obj;
        }, "pid"_a);
    unpickler_b.finalize();

    pyx::ClassBuilder manager_b(m, "CheckpointManager", pyx::bases(ZorvatCache));
    pyx::TypeRef ManagerRef = manager_b.ref();
    manager_b.doc("The result cache for training loops, filed under each loop's checkpoint signature.")
        .def("__init__", [ManagerRef](py::object self, py::object signature_prefix) {
            pyx::super(*ManagerRef, self).attr("__init__")(signature_prefix, "checkpoint");
            self.attr(PYX_ID(_fresh_loop)) = py::none();
        }, "signature_prefix"_a = "")
        .def("get_pickler", [m](py::object, py::object pklfile) {
            return m.attr("TrainingLoopPickler")(pklfile);
        }, "pklfile"_a)
        .def("get_unpickler", [m](py::object self, py::object pklfile) {
            return m.attr("TrainingLoopUnpickler")(pklfile, self.attr(PYX_ID(_fresh_loop)));
        }, "pklfile"_a)
        .def("_get_signature", [](py::object, py::object training_loop) {
            return pyx::call_method(training_loop, PYX_ID(__checkpoint_hash__));
        }, "training_loop"_a)
        .def("load", [ManagerRef](py::object self, py::object training_loop, py::object path,
                                  py::object raise_on_miss) -> py::object {
            self.attr(PYX_ID(_fresh_loop)) = training_loop;
            // A read by path still needs the fresh loop for the hooks, but the
            // base takes either an object or a path: the loop only names the
            // file when no path does.
            py::object obj = path.is_none() ? training_loop : py::none();
            py::object loaded;
            try {
                loaded = pyx::super(*ManagerRef, self)
                             .attr("load")("obj"_a = obj, "path"_a = path, "raise_on_miss"_a = raise_on_miss);
            } catch (...) {
                // A failed read must not leave the fresh loop pinned here.
                self.attr(PYX_ID(_fresh_loop)) = py::none();
                throw;
            }
            self.attr(PYX_ID(_fresh_loop)) = py::none();
            return loaded;
        }, "training_loop"_a = py::none(), "path"_a = py::none(), "raise_on_miss"_a = false);
    manager_b.finalize();
}

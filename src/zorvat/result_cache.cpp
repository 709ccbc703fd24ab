// On-disk store of results keyed by signatures: work done once, in this run or
// an earlier one with the same home directory, is found again by its signature.
#include "zorvat/support/home_dir.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

PYBIND11_MODULE(result_cache, m) {
    py::module_ os = py::module_::import("os");
    py::module_ pickle = py::module_::import("pickle");
    py::module_ hashlib = py::module_::import("hashlib");
    py::module_ encryption = py::module_::import("halvorin.encryption");
    py::object encrypt = encryption.attr("encrypt");
    py::object decrypt = encryption.attr("decrypt");
    py::object DamagedFileError = encryption.attr("DamagedFileError");
    py::object on_thread_code = py::module_::import("zorvat.framework.distributed").attr("on_horovod_thread_code");
    py::module_ console_log = py::module_::import("zorvat.console_log");
    py::object logger = console_log.attr("getLogger")("zorvat.result_cache");

    py::object checkpoints = os.attr("path").attr("join")(console_log.attr("ZORVAT_HOME"), "checkpoints");
    m.attr("CHECKPOINTS_HOME") = checkpoints;
    zorvat::make_home_dir_or_exit(checkpoints);

    pyx::ClassBuilder cache(m, "ZorvatCache");
    cache.doc("File store of objects under the MD5 of their signature, in the checkpoints directory.")
        .def("__init__", [](py::object self, py::object signature_prefix, py::object obj_name) {
            self.attr(PYX_ID(signature_prefix)) = signature_prefix;
            self.attr(PYX_ID(obj_name)) = obj_name;
        }, "signature_prefix"_a = "", "obj_name"_a = "file")
        .def_classmethod("enabled", [os](py::object) {
            py::object value = os.attr("environ").attr("get")("ZORVAT_CACHE", "0");
            return value.equal(py::str("1"));
        })
        .def("get_pickler", [pickle](py::object, py::object pklfile) {
            return pickle.attr("Pickler")(pklfile);
        }, "pklfile"_a)
        .def("get_unpickler", [pickle](py::object, py::object pklfile) {
            return pickle.attr("Unpickler")(pklfile);
        }, "pklfile"_a)
        .def("_get_signature", [](py::object self, py::object obj) -> py::object {
            py::object method;
            try {
                method = obj.attr("get_result_cache_signature");
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            if (!method)
                pyx::raise(PyExc_NotImplementedError, zorvat::text(py::type::of(self)) + " and " + zorvat::text(py::type::of(obj)) +
                                                          " do not have a method to compute the signature");
            return method();
        }, "obj"_a, "Generate the appropriate signature out of the object")
        .def("get_file_path", [hashlib, os, checkpoints](py::object self, py::object obj) {
            py::object prefix = self.attr(PYX_ID(signature_prefix));
            py::object signature = pyx::call_method(self, PYX_ID(_get_signature), obj);
            py::object full = py::bool_(prefix) ? py::str(prefix) + py::str("__") + signature : signature;
            py::object digest = hashlib.attr("md5")(full.attr("encode")("utf-8"), "usedforsecurity"_a = false);
            std::string name = digest.attr("hexdigest")().cast<std::string>().substr(0, 16) + ".pkl";
            return os.attr("path").attr("join")(checkpoints, name);
        }, "obj"_a)
        .def("save", [logger, encrypt, on_thread_code](py::object self, py::object obj, py::object path) -> py::object {
            if (py::bool_(on_thread_code("child"))) {
                logger.attr("debug")("Saving to cache is being silenced on child node");
                return py::none();
            }
            if (path.is_none()) path = pyx::call_method(self, PYX_ID(get_file_path), obj);
            logger.attr("debug")("Saving " + zorvat::text(self.attr(PYX_ID(obj_name))) + " at " + zorvat::text(path));
            // Called back with the file being written: a subclass's pickler is used.
            py::cpp_function pickler([self](py::object file) { return pyx::call_method(self, PYX_ID(get_pickler), file); });
            encrypt(obj, path, "pickler_function"_a = pickler);
            return py::none();
        }, "obj"_a, "path"_a = py::none())
        .def("load", [logger, decrypt, DamagedFileError](py::object self, py::object obj, py::object path,
                                                          py::object raise_on_miss) -> py::object {
            if (obj.is_none() == path.is_none()) pyx::raise(PyExc_AssertionError, "'obj' XOR 'path' should be given");
            if (path.is_none()) path = pyx::call_method(self, PYX_ID(get_file_path), obj);
            logger.attr("debug")("Looking for checkpoint at " + zorvat::text(path));
            py::cpp_function unpickler([self](py::object file) { return pyx::call_method(self, PYX_ID(get_unpickler), file); });
            try {
                return decrypt(path, "raise_on_miss"_a = true, "unpickler_function"_a = unpickler);
            } catch (py::error_already_set &e) {
                bool damaged = e.matches(DamagedFileError);
                if (!damaged && !e.matches(PyExc_OSError)) throw;
                // A damaged or truncated file (an interrupted writer of an older
                // run, a full disk) is as good as no file: recompute, never crash.
                if (damaged) logger.attr("warning")("Damaged cache file treated as a miss: " + zorvat::text(e.value()));
                if (py::bool_(raise_on_miss)) throw;
                logger.attr("debug")("Cache miss at " + zorvat::text(path));
                return py::none();
            }
        }, "obj"_a = py::none(), "path"_a = py::none(), "raise_on_miss"_a = false)
        .finalize();
}

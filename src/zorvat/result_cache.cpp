// On-disk store of results keyed by signatures: work done once, in this run or
// an earlier one with the same home directory, is found again by its signature.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/shown.hpp"
#include "zorvat/support/home_dir.hpp"
#include "zorvat/support/masters_word.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load.
struct Deps {
    py::object os, pickle, hashlib;
    py::object encrypt, decrypt, DamagedFileError;
    py::object on_thread_code;
    py::object logger;
    py::object checkpoints;  // CHECKPOINTS_HOME
    py::object console_log;  // what it says of the home
};

void load_deps(py::module_ &m, Deps &d) {
    d.os = py::module_::import("os");
    d.pickle = py::module_::import("pickle");
    d.hashlib = py::module_::import("hashlib");
    py::module_ encryption = py::module_::import("halvorin.encryption");
    d.encrypt = encryption.attr("encrypt");
    d.decrypt = encryption.attr("decrypt");
    d.DamagedFileError = encryption.attr("DamagedFileError");
    d.on_thread_code = py::module_::import("zorvat.framework.distributed").attr("on_horovod_thread_code");
    d.logger = take_logger(m);
    d.console_log = py::module_::import("zorvat.console_log");
}

/// CHECKPOINTS_HOME under the engine's home directory, as the console log made
/// it (owner-only) when the package loaded.
py::object define_checkpoints_home(py::module_ &m) {
    py::object checkpoints = py::module_::import("zorvat.console_log").attr("CHECKPOINTS_HOME");
    m.attr("CHECKPOINTS_HOME") = checkpoints;
    return checkpoints;
}

/// A callable of one file that asks `self.<hook>(file)` for the (un)pickler:
/// a subclass's serialiser is the one used.
py::cpp_function serialiser_of(py::object self, py::handle hook) {
    return py::cpp_function([self, hook](py::object file) { return pyx::call_method(self, hook, file); });
}

py::object get_signature(py::object self, py::object obj) {
    py::object method;
    try {
        method = obj.attr("get_result_cache_signature");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (!method)
        pyx::raise(PyExc_NotImplementedError, text(py::type::of(self)) + " and " + text(py::type::of(obj)) +
                                                  " do not have a method to compute the signature");
    return method();
}

py::object get_file_path(const Deps &d, py::object self, py::object obj) {
    py::object prefix = self.attr(PYX_ID(signature_prefix));
    py::object signature = pyx::call_method(self, PYX_ID(_get_signature), obj);
    if (!PyUnicode_Check(signature.ptr()))
        pyx::raise(PyExc_TypeError,
                   "the signature of " + type_name(obj) + " must be a str, not " + type_name(signature));
    py::object full = truthy(prefix) ? py::str(prefix) + py::str("__") + signature : signature;
    // A signature may hold a file name that is not UTF-8 (lone surrogates in
    // Python), which strict UTF-8 refuses; every other text hashes as before.
    py::object bytes = full.attr("encode")("utf-8", "surrogatepass");
    py::object digest = d.hashlib.attr("md5")(bytes, "usedforsecurity"_a = false);
    std::string name = digest.attr("hexdigest")().cast<std::string>().substr(0, 16) + ".pkl";
    return d.os.attr("path").attr("join")(d.checkpoints, name);
}

/// The file to use: `path` when given, else the one get_file_path gives for
/// `obj`. Either must be a str or an os.PathLike: an int would be opened as a
/// file descriptor of this process.
py::object file_of(py::object self, py::object obj, py::object path) {
    if (!path.is_none()) return path_arg(path, "path");
    return path_arg(pyx::call_method(self, PYX_ID(get_file_path), obj), "the path get_file_path gives");
}

py::object save(const Deps &d, py::object self, py::object obj, py::object path) {
    if (truthy(d.on_thread_code("child"))) {
        d.logger.attr("debug")("Saving to cache is being silenced on child node");
        return py::none();
    }
    path = file_of(self, obj, path);
    d.logger.attr("debug")("Saving " + text(self.attr(PYX_ID(obj_name))) + " at " + shown(path));
    // A write's error goes to the caller: the caller knows whether the file was
    // a cache entry, which a later run recomputes, or an export the user asked for.
    d.encrypt(obj, path, "pickler_function"_a = serialiser_of(self, PYX_ID(get_pickler)));
    return py::none();
}

/// The stored file at `path`, open for reading, once it is known to be this
/// user's own: opened without following a link at its name (a link planted
/// there would hand another user's pickle to the unpickler) and checked, with
/// its directory, as the home directory is.
py::object open_private(const Deps &d, py::object path) {
    py::object os = d.os;
    py::cpp_function opener([os](py::object name, int flags) {
        return os.attr("open")(name, flags | O_NOFOLLOW | O_CLOEXEC);
    });
    py::object file = py::module_::import("io").attr("open")(path, "rb", "opener"_a = opener);
    try {
        py::object directory = os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(path));
        check_private_file(file.attr("fileno")().cast<int>(), path, directory);
    } catch (...) {
        py::error_scope keep;
        file.attr("close")();
        throw;
    }
    return file;
}

/// What `path` stores, read by `unpickler_function`, or None on a miss (see load).
py::object load_file(const Deps &d, py::object path, py::object raise_on_miss, py::object unpickler_function) {
    d.logger.attr("debug")("Looking for checkpoint at " + shown(path));
    try {
        return d.decrypt(open_private(d, path), "raise_on_miss"_a = true, "unpickler_function"_a = unpickler_function);
    } catch (py::error_already_set &e) {
        bool damaged = e.matches(d.DamagedFileError);
        if (!damaged && !e.matches(PyExc_OSError)) throw;
        // A damaged or truncated file (an interrupted writer of an older
        // run, a full disk) is as good as no file: recompute, never crash.
        // So is one that is not ours: the result is recomputed and the file
        // replaced, never read.
        if (damaged) d.logger.attr("warning")("Damaged cache file treated as a miss: " + text(e.value()));
        else if (!e.matches(PyExc_FileNotFoundError))
            d.logger.attr("warning")("Cache file not read, treated as a miss: " + text(e.value()));
        if (truthy(raise_on_miss)) throw;
        d.logger.attr("debug")("Cache miss at " + shown(path));
        return py::none();
    }
}

py::object load(const Deps &d, py::object self, py::object obj, py::object path, py::object raise_on_miss) {
    if (obj.is_none() == path.is_none()) pyx::raise(PyExc_AssertionError, "'obj' XOR 'path' should be given");
    return load_file(d, file_of(self, obj, path), raise_on_miss, serialiser_of(self, PYX_ID(get_unpickler)));
}

/// Reads a stored file's pickle as it is: what the master sends the other processes.
py::object define_raw_reader(py::module_ &m) {
    return pyx::ClassBuilder(m, "_RawPickle")
        .doc("Stands for an unpickler: gives the pickle it would read, as bytes.")
        .def("__init__", [](py::object self, py::object file) { self.attr(PYX_ID(file)) = file; }, "file"_a,
             "Over the open file `file`.")
        .def("load", [](py::object self) { return self.attr(PYX_ID(file)).attr("read")(); },
             "The rest of the file.")
        .finalize();
}

/// In a distributed run the master alone looks the file up and sends the other processes its pickle, which
/// every process then reads with its own unpickler: all take up the same thing, or none does, though the
/// others' homes hold no such file (only the master writes) or their keys name another (a process's shard
/// of the training split has a name of its own). Outside one, load.
py::object load_agreed(const Deps &d, py::object raw_reader, py::object self, py::object obj, py::object path,
                       py::object raise_on_miss) {
    if (running_distributed_manager().is_none()) return load(d, self, obj, path, raise_on_miss);
    if (obj.is_none() == path.is_none()) pyx::raise(PyExc_AssertionError, "'obj' XOR 'path' should be given");
    // Made on every process: making a key may take part in a collective.
    path = file_of(self, obj, path);
    py::object pickled = py::none();
    if (!truthy(d.on_thread_code("child"))) pickled = load_file(d, path, py::bool_(false), raw_reader);
    pickled = masters_word(pickled, "stored file");
    if (pickled.is_none()) {
        if (truthy(raise_on_miss))
            pyx::raise(PyExc_FileNotFoundError, "the master process has no stored file at " + shown(path));
        return py::none();
    }
    py::object file = py::module_::import("io").attr("BytesIO")(pickled);
    return pyx::call_method(self, PYX_ID(get_unpickler), file).attr("load")();
}

/// Removes the stored file at `path` (by default that of `obj`'s signature), when
/// there is one: through a handle of its directory opened without following a
/// link, and only from a directory that is this user's and writable by nobody
/// else, as the one the cache reads from. Nothing removed is no error.
void discard(const Deps &d, py::object self, py::object obj, py::object path) {
    if (truthy(d.on_thread_code("child"))) return;
    path = file_of(self, obj, path);
    py::object os = d.os;
    auto part = [&](const char *which) {
        return py::bytes(os.attr("fsencode")(os.attr("path").attr(which)(path))).cast<std::string>();
    };
    const std::string folder = part("dirname"), name = part("basename");
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    struct stat st {};
    const bool private_dir = ::fstat(dir, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0022) == 0;
    const bool removed = private_dir && ::unlinkat(dir, name.c_str(), 0) == 0;
    const int error = errno;
    ::close(dir);
    if (removed) d.logger.attr("debug")("Removed " + text(self.attr(PYX_ID(obj_name))) + " at " + shown(path));
    else if (private_dir && error != ENOENT)
        d.logger.attr("warning")("A stored result that must not be reused could not be removed: " + shown(path) +
                                 ": " + std::strerror(error) + "; remove it, or a rerun may take it up");
}

void define_zorvat_cache(py::module_ &m, const Deps &d, py::object raw_reader) {
    pyx::ClassBuilder(m, "ZorvatCache")
        .doc("File store of objects under the MD5 of their signature, in the checkpoints directory.")
        .def("__init__", [](py::object self, py::object signature_prefix, py::object obj_name) {
            self.attr(PYX_ID(signature_prefix)) = signature_prefix;
            self.attr(PYX_ID(obj_name)) = obj_name;
        }, "signature_prefix"_a = "", "obj_name"_a = "file",
             "A store whose file names hash `signature_prefix` with each signature; `obj_name` labels its log lines.")
        .def_classmethod("enabled", [&d](py::object) {
            return equal(d.os.attr("environ").attr("get")("ZORVAT_CACHE", "0"), py::str("1")) &&
                   d.console_log.attr("HOME_FAILURE").is_none();
        }, "Whether caching is on: the ZORVAT_CACHE environment variable is exactly \"1\", and the home has "
           "taken every file written there so far (console_log.HOME_FAILURE is None).")
        .def("get_pickler", [&d](py::object, py::object pklfile) { return d.pickle.attr("Pickler")(pklfile); },
             "pklfile"_a, "The pickler writing to the open file `pklfile`; a subclass may give its own.")
        .def("get_unpickler", [&d](py::object, py::object pklfile) { return d.pickle.attr("Unpickler")(pklfile); },
             "pklfile"_a, "The unpickler reading the open file `pklfile`; a subclass may give its own.")
        .def("_get_signature", &get_signature, "obj"_a, "Generate the appropriate signature out of the object")
        .def("get_file_path", [&d](py::object self, py::object obj) { return get_file_path(d, self, obj); },
             "obj"_a, "The cache file of `obj`: the MD5 of its prefixed signature, under CHECKPOINTS_HOME.")
        .def("save", [&d](py::object self, py::object obj, py::object path) { return save(d, self, obj, path); },
             "obj"_a, "path"_a = py::none(),
             "Write `obj`, encrypted, at `path` (by default its signature's file); a child process writes nothing. "
             "The write's errors (a full disk, a read-only directory) pass to the caller.")
        .def("discard", [&d](py::object self, py::object obj, py::object path) { discard(d, self, obj, path); },
             "obj"_a = py::none(), "path"_a = py::none(),
             "Removes the file at `path` (by default that of `obj`'s signature), if any, from a directory that is "
             "this user's alone; a child process removes nothing.")
        .def("load", [&d](py::object self, py::object obj, py::object path, py::object raise_on_miss) {
            return load(d, self, obj, path, raise_on_miss);
        }, "obj"_a = py::none(), "path"_a = py::none(), "raise_on_miss"_a = false,
             "The object stored for `obj` or at `path` (give exactly one); None on a missing or damaged file, "
             "and on one that is a link or that another user could have written (the file and its directory must "
             "be this user's and writable by nobody else), unless `raise_on_miss`.")
        .def("load_agreed", [&d, raw_reader](py::object self, py::object obj, py::object path,
                                             py::object raise_on_miss) {
            return load_agreed(d, raw_reader, self, obj, path, raise_on_miss);
        }, "obj"_a = py::none(), "path"_a = py::none(), "raise_on_miss"_a = false,
             "As load; in a distributed run, called by every process at the same point: the master reads the file "
             "and every process takes what the master read (FileNotFoundError everywhere on the master's miss, "
             "when `raise_on_miss`).")
        .finalize();
}
} // namespace

PYBIND11_MODULE(result_cache, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    deps.checkpoints = define_checkpoints_home(m);
    define_zorvat_cache(m, deps, define_raw_reader(m));
}

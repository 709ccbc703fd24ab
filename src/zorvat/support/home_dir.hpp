// Directories under the engine's home directory, created when a module loads.
#pragma once
#include "zorvat/support/module.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace zorvat {

/// Print `line` on standard output and end the process with status 1: this is
/// how loading refuses a home directory it cannot trust, when logging may not
/// exist yet. A home that cannot be written (or named) is no refusal.
[[noreturn]] inline void exit_with_home_error(const std::string &line) {
    py::module_::import("builtins").attr("print")(py::str(line));
    py::module_::import("sys").attr("exit")(1);  // raises SystemExit
    PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());  // when sys.exit was replaced and returned
    throw py::error_already_set();
}

/// What makes a place on the way to a private directory untrusted: the
/// place, what it is, its owner and its mode.
struct PathFault {
    std::string path;
    std::string kind;  // "symbolic link", "parent directory", "directory"
    uid_t owner = 0;
    mode_t mode = 0;
    bool foreign = false;   // owned by neither this user nor (for links and parents) root
    bool writable = false;  // writable by group or others (a parent's sticky bit excepted)
};

/// The path as the file system resolves it, and the first place on the way that
/// another user could change. Resolution is done here component by component,
/// as the kernel does it, so that every symbolic link met on the way is seen:
/// a link another user planted redirects the cache into their directory even
/// when the directory it names looks private.
struct ResolvedPath {
    std::string path;
    std::optional<PathFault> fault;
};

inline std::string joined(const std::string &dir, const std::string &name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

inline std::string parent_of(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

inline void push_components(std::deque<std::string> &todo, const std::string &path) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        if (slash > at) parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(*it);
}

[[noreturn]] inline void raise_os_error(int err, const std::string &path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, py::module_::import("os").attr("fsdecode")(py::bytes(path)).ptr());
    throw py::error_already_set();
}

/// `path` (absolute) resolved, with the first link on the way that belongs to
/// neither `user` nor root, or else the first parent of the result that another
/// user could write into (a sticky directory such as /tmp lets nobody replace
/// another's entry, so it is trusted). Links are followed at most 40 times.
inline ResolvedPath resolve_trusted(const std::string &path, uid_t user) {
    ResolvedPath out;
    std::deque<std::string> todo;
    push_components(todo, path);
    std::string done = "/";
    int links = 0;
    while (!todo.empty()) {
        std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            done = parent_of(done);
            continue;
        }
        std::string next = joined(done, name);
        struct stat st;
        if (::lstat(next.c_str(), &st) != 0) raise_os_error(errno, next);
        if (!S_ISLNK(st.st_mode)) {
            done = next;
            continue;
        }
        if (st.st_uid != user && st.st_uid != 0 && !out.fault)
            out.fault = PathFault{next, "symbolic link", st.st_uid, st.st_mode & 07777, true, false};
        if (++links > 40) raise_os_error(ELOOP, path);
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
        ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
        if (n < 0) raise_os_error(errno, next);
        target.resize(static_cast<std::size_t>(n));
        if (!target.empty() && target[0] == '/') done = "/";
        push_components(todo, target);
    }
    out.path = done;
    if (out.fault) return out;
    for (std::string dir = parent_of(done);; dir = parent_of(dir)) {
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0) raise_os_error(errno, dir);
        bool foreign = st.st_uid != user && st.st_uid != 0;
        bool writable = (st.st_mode & 0022) != 0 && (st.st_mode & S_ISVTX) == 0;
        if (foreign || writable) {
            out.fault = PathFault{dir, "parent directory", st.st_uid, st.st_mode & 07777, foreign, writable};
            break;
        }
        if (dir == "/") break;
    }
    return out;
}

/// The check of one place, in the words the refusal uses.
inline std::string fault_text(const PathFault &f, uid_t user) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04lo", static_cast<unsigned long>(f.mode));
    std::string owner = "user id " + std::to_string(f.owner);
    std::string self = "this user (id " + std::to_string(user) + ")";
    if (f.foreign && f.writable)
        return "it is writable by other users (mode " + std::string(mode) + ") and belongs to " + owner +
               ", not to " + self;
    if (f.writable) return "it is writable by other users (mode " + std::string(mode) + ", owner " + owner + ")";
    return "it belongs to " + owner + ", not to " + self + " (mode " + std::string(mode) + ")";
}

/// Why a directory is not trusted as private, or nothing: another user could
/// change it, or a place on the way to it. The result cache unpickles what it
/// finds under the home directory, and unpickling rebuilds any class named in
/// the file. A directory the group or others may write is refused too, the
/// user's own included: its mode is the user's to decide, and a share that
/// others write into is not private however its mode reads afterwards. The text
/// names the place, its owner and mode.
inline std::optional<std::string> not_private(py::handle path) {
    py::object os = py::module_::import("os");
    uid_t user = ::geteuid();
    std::string given = py::bytes(os.attr("fsencode")(os.attr("path").attr("abspath")(path))).cast<std::string>();
    ResolvedPath resolved = resolve_trusted(given, user);
    struct stat st;
    if (::stat(resolved.path.c_str(), &st) != 0) raise_os_error(errno, resolved.path);
    std::string advice = "; make it private to you (chown, chmod 700) or set ZORVAT_HOME to a directory of your own";
    if (resolved.path != given)
        advice = " (the path resolves to " + repr_text(os.attr("fsdecode")(py::bytes(resolved.path))) + ")" + advice;
    if (resolved.fault) {
        const PathFault &f = *resolved.fault;
        return "Error writing to zorvat home directory " + repr_text(path) + ": its path goes through the " + f.kind +
               " " + repr_text(os.attr("fsdecode")(py::bytes(f.path))) + ", and " + fault_text(f, user) + advice;
    }
    const bool writable = (st.st_mode & 0022) != 0;
    if (st.st_uid == user && !writable) return std::nullopt;
    PathFault f{resolved.path, "directory", st.st_uid, st.st_mode & 07777, st.st_uid != user, writable};
    return "Error writing to zorvat home directory " + repr_text(path) + ": " + fault_text(f, user) + advice;
}

/// Refuse to read a stored file that another user could have written: `fd` is
/// the file opened without following a link at its name, in the directory
/// `directory`, which must pass the home directory's checks. Raises
/// PermissionError naming the file, its owner and mode.
inline void check_private_file(int fd, py::handle path, py::handle directory) {
    uid_t user = ::geteuid();
    py::object os = py::module_::import("os");
    std::string dir = py::bytes(os.attr("fsencode")(os.attr("path").attr("abspath")(directory))).cast<std::string>();
    ResolvedPath resolved = resolve_trusted(dir, user);
    struct stat st;
    if (!resolved.fault) {
        if (::stat(resolved.path.c_str(), &st) != 0) raise_os_error(errno, resolved.path);
        if (st.st_uid != user || (st.st_mode & 0022) != 0)
            resolved.fault = PathFault{resolved.path, "directory", st.st_uid, st.st_mode & 07777, st.st_uid != user,
                                       (st.st_mode & 0022) != 0};
    }
    if (resolved.fault) {
        const PathFault &f = *resolved.fault;
        pyx::raise(PyExc_PermissionError, "Not loading " + repr_text(path) + ": its " + f.kind + " " +
                                              repr_text(os.attr("fsdecode")(py::bytes(f.path))) + " is not private, " +
                                              fault_text(f, user));
    }
    if (::fstat(fd, &st) != 0) raise_os_error(errno, py::bytes(os.attr("fsencode")(path)).cast<std::string>());
    if (!S_ISREG(st.st_mode)) pyx::raise(PyExc_PermissionError, "Not loading " + repr_text(path) + ": not a regular file");
    if (st.st_uid != user || (st.st_mode & 0022) != 0) {
        PathFault f{"", "file", st.st_uid, st.st_mode & 07777, st.st_uid != user, (st.st_mode & 0022) != 0};
        pyx::raise(PyExc_PermissionError, "Not loading " + repr_text(path) + ": " + fault_text(f, user));
    }
}

/// Create `path` and each missing parent owner-only: os.makedirs gives the
/// parents it creates the umask's mode, and a parent others may write lets them
/// put a directory of their own in the home's place.
inline void make_private_dirs(py::handle path) {
    py::object os = py::module_::import("os");
    py::object os_path = os.attr("path");
    std::vector<py::object> missing;
    py::object at = os_path.attr("abspath")(path);
    while (!truthy(os_path.attr("lexists")(at))) {
        missing.push_back(at);
        py::object parent = os_path.attr("dirname")(at);
        if (equal(parent, at)) break;
        at = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        try {
            os.attr("mkdir")(*it, 0700);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_FileExistsError)) throw;  // made meanwhile by another process
        }
    }
    if (!truthy(os_path.attr("isdir")(path))) {
        errno = EEXIST;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
}

/// What making one directory of the home found: the OSError that kept it from
/// being made (a read-only or full file system, a file in its place), or why
/// the directory it found or made is not private (see not_private).
struct HomeDirCheck {
    py::object unwritable = py::none();
    std::optional<std::string> not_private;
};

/// Creates `path` with its missing parents, owner-only, and checks that it is private.
inline HomeDirCheck make_home_dir(py::handle path) {
    HomeDirCheck out;
    try {
        make_private_dirs(path);
        out.not_private = not_private(path);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        out.unwritable = e.value();
    }
    return out;
}

} // namespace zorvat

// An export root is a folder the user shares with their own files and, maybe,
// with other runs. The engine keeps a record there of the files it exported
// (name, size, SHA-256), and removes or replaces a file only when the record
// shows that the file on disk is the one it wrote; one run at a time writes a
// root, under an advisory lock that the kernel drops when the process dies.
// Nothing here follows a symbolic link: files are opened with O_NOFOLLOW,
// folders under the root are reached from a handle of the root, one name at a
// time, files are written under a temporary name renamed into place, and a
// file is checked and removed through the handle of one folder, never by a
// path looked up again in between.
#pragma once
#include "zorvat/support/module.hpp"
#include "zorvat/support/shown.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zorvat::export_root {

/// The lock file and the record of the engine's files, hidden in the root.
inline constexpr const char *kLockName = ".zorvat.lock";
inline constexpr const char *kRecordName = ".zorvat_exports.json";

/// A path's bytes as the file system takes them: a name with a byte that is not
/// UTF-8 arrives in Python as a lone surrogate, which os.fsencode turns back.
inline std::string fs_bytes(py::handle path) {
    py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
    return std::string(encoded);
}

inline py::object join(py::handle root, const std::string &name) {
    return py::module_::import("os").attr("path").attr("join")(root, py::str(name));
}

/// What lies at a name, seen without following a link.
struct FileFacts {
    enum class Kind { absent, regular, other } kind = Kind::absent;
    long long size = 0;
    std::string sha256;  // hex, for a regular file only
    dev_t device = 0;    // the file read, for a regular file: what a removal checks it still names
    ino_t inode = 0;
};

/// Opens `path` for reading without following a link or waiting on a pipe; -1 with errno set otherwise.
inline int open_plain(const std::string &path) {
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

/// Reads all of `fd`, handing each chunk to `take`; false on a read error.
template <class Take> bool read_all(int fd, Take &&take) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            continue;
        }
        if (n < 0) return false;
        if (n == 0) return true;
        take(buffer.data(), static_cast<std::size_t>(n));
    }
}

/// A descriptor closed with its owner.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

/// What lies at `name` in the folder open as `dir`.
inline FileFacts file_facts_at(int dir, const std::string &name) {
    FileFacts facts;
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return facts;  // nothing (readable) there
    facts.kind = FileFacts::Kind::other;
    if (!S_ISREG(info.st_mode)) return facts;
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0 || ::fstat(fd.fd, &info) != 0 || !S_ISREG(info.st_mode)) return facts;
    py::object digest = py::module_::import("hashlib").attr("sha256")();
    long long size = 0;
    const bool read = read_all(fd.fd, [&](const char *data, std::size_t n) {
        digest.attr("update")(py::bytes(data, n));
        size += static_cast<long long>(n);
    });
    if (!read) return facts;
    facts.kind = FileFacts::Kind::regular;
    facts.size = size;
    facts.sha256 = text(digest.attr("hexdigest")());
    facts.device = info.st_dev;
    facts.inode = info.st_ino;
    return facts;
}

/// The folder `relative` (names joined by '/', empty for the root itself) under `root`, opened from the root
/// down without following a link at any step: a link swapped in for one of them at any moment is refused,
/// never followed. With `make`, a missing folder is made on the way. -1 with errno set otherwise (ELOOP or
/// ENOTDIR where a link or a file stands in the way).
inline int open_folder(py::handle root, const std::string &relative, bool make) {
    int dir = ::open(fs_bytes(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t start = 0; dir >= 0 && start < relative.size();) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string name = relative.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        int next = make && ::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST
                       ? -1
                       : ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(dir);
        errno = error;
        dir = next;
    }
    return dir;
}

/// The folder part of a name relative to the root ("" for a file of the root itself) and its last part; a
/// folder's own name ("opt_model/", as the record enters a bundle's folder) is the last part of its parent.
inline std::pair<std::string, std::string> split_name(std::string relative) {
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    const std::size_t slash = relative.rfind('/');
    if (slash == std::string::npos) return {"", relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

/// What lies at `relative` under `root`, its folder reached from the root one name at a time: where a link
/// or a file stands in place of a folder on the way, that is what lies there, never what the link names.
inline FileFacts file_facts(py::handle root, const std::string &relative) {
    const auto [folder, name] = split_name(relative);
    Fd dir(open_folder(root, folder, false));
    if (dir.fd < 0) {
        FileFacts blocked;
        if (errno != ENOENT) blocked.kind = FileFacts::Kind::other;
        return blocked;
    }
    return file_facts_at(dir.fd, name);
}

inline bool exists(py::handle root, const std::string &relative) {
    const auto [folder, name] = split_name(relative);
    Fd dir(open_folder(root, folder, false));
    if (dir.fd < 0) return errno != ENOENT;
    struct stat info {};
    return ::fstatat(dir.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

/// The record's entries, {name relative to the root: {"size": n, "sha256": hex}}; empty when there is no
/// record, or one that cannot be read (every file then counts as someone else's, which is the safe side).
inline py::dict read_record(py::handle root, py::handle logger) {
    py::object path = join(root, kRecordName);
    int fd = open_plain(fs_bytes(path));
    if (fd < 0) return py::dict();
    std::string content;
    const bool read = read_all(fd, [&](const char *data, std::size_t n) { content.append(data, n); });
    ::close(fd);
    try {
        if (!read) throw std::runtime_error("unreadable");
        py::object loaded = py::module_::import("json").attr("loads")(py::bytes(content));
        if (PyDict_Check(loaded.ptr())) {
            py::object files = loaded.attr("get")("files");
            if (PyDict_Check(files.ptr())) return py::reinterpret_borrow<py::dict>(files);
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    } catch (const std::runtime_error &) {
    }
    logger.attr("warning")("The record of the engine's exports in " + shown(root, true) + " (" + kRecordName +
                           ") cannot be read: every file there is taken for yours and left as it is");
    return py::dict();
}

/// Whether `facts` are those of the file the record's `entry` holds.
inline bool recorded(py::dict entry, const FileFacts &facts) {
    return facts.kind == FileFacts::Kind::regular && equal(entry.attr("get")("size"), py::int_(facts.size)) &&
           equal(entry.attr("get")("sha256"), py::str(facts.sha256));
}

/// Whether the file at `root`/`name` is the one the record says the engine wrote there.
inline bool is_ours(py::dict files, py::handle root, const std::string &name) {
    py::object entry = files.attr("get")(py::str(name));
    if (!PyDict_Check(entry.ptr())) return false;
    return recorded(py::reinterpret_borrow<py::dict>(entry), file_facts(root, name));
}

/// Enters the file at `root`/`name` in the record as the engine's, as it is on disk now.
inline void note(py::dict files, py::handle root, const std::string &name) {
    FileFacts facts = file_facts(root, name);
    if (facts.kind != FileFacts::Kind::regular) return;
    files[py::str(name)] = py::dict("size"_a = facts.size, "sha256"_a = facts.sha256);
}

/// The mode a plain open() gives a new file.
inline mode_t plain_file_mode() {
    mode_t mask = ::umask(022);
    ::umask(mask);
    return 0666 & ~mask;
}

/// Removes the temporary `tmp` (a name in the folder open as `dir`) of a write that was given up, through the
/// helper every writer of the engine's uses, whatever its language: a stopped run tells from its count
/// whether an interruption (`interrupted`, rather than an error) ended a write.
inline void remove_unfinished(int dir, py::handle tmp, bool interrupted) {
    py::module_::import("halvorin.encryption")
        .attr("remove_unfinished")(tmp, "dir_fd"_a = dir, "interrupted"_a = interrupted);
}

/// Writes the file `name` of the folder open as `dir` through a locked temporary there, renamed into place:
/// a link at `name` is replaced, not followed, and a reader never sees half a file. `fill(fd)` writes the
/// content and returns false to give the file up (the temporary is removed). Returns whether the file was
/// put in place.
template <class Fill> bool write_into_place(int dir, const std::string &name, Fill &&fill) {
    py::module_ os = py::module_::import("os");
    py::object target = os.attr("fsdecode")(py::bytes(name));
    py::tuple made =
        py::module_::import("halvorin.encryption").attr("locked_temporary")(py::none(), target, "dir_fd"_a = dir);
    Fd fd(made[0].cast<int>());
    py::object tmp = made[1];
    try {
        if (fill(fd.fd) && ::fsync(fd.fd) == 0 && ::fchmod(fd.fd, plain_file_mode()) == 0) {
            os.attr("replace")(tmp, target, "src_dir_fd"_a = dir, "dst_dir_fd"_a = dir);
            return true;
        }
    } catch (py::error_already_set &e) {
        remove_unfinished(dir, tmp, !e.matches(PyExc_Exception));
        throw;
    } catch (...) {
        remove_unfinished(dir, tmp, false);
        throw;
    }
    // Why the write failed (a full disk) outlives the removal of the temporary, for the caller to tell.
    const int cause = errno;
    remove_unfinished(dir, tmp, false);
    errno = cause;
    return false;
}

/// The same for a file at `path`, in the folder its path names.
template <class Fill> bool write_into_place(py::handle path, Fill &&fill) {
    py::object os_path = py::module_::import("os").attr("path");
    const std::string folder = fs_bytes(os_path.attr("dirname")(path));
    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, py::object(os_path.attr("dirname")(path)).ptr());
        throw py::error_already_set();
    }
    return write_into_place(dir.fd, fs_bytes(os_path.attr("basename")(path)), fill);
}

inline bool write_fully(int fd, const char *data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w == 0) errno = EIO;  // no progress and no error of the system's: said as one all the same
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

/// Writes the record of `files` into `root`; entries whose file is gone are dropped first.
inline void write_record(py::dict files, py::handle root) {
    py::list gone;
    for (auto item : files)
        if (!exists(root, text(item.first))) gone.append(item.first);
    for (py::handle name : gone) PyDict_DelItem(files.ptr(), name.ptr());
    py::dict record("written_by"_a = "zorvat: the files it exported into this folder, which it may replace",
                    "files"_a = files);
    std::string content = text(py::module_::import("json").attr("dumps")(record, "indent"_a = 1, "sort_keys"_a = true));
    content += "\n";
    errno = 0;
    if (write_into_place(join(root, kRecordName),
                         [&](int fd) { return write_fully(fd, content.data(), content.size()); }))
        return;
    // The system's own cause ("[Errno 28] No space left on device") is what the user can act on.
    if (errno != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    pyx::raise(PyExc_OSError, "the record of the exports in " + shown(root, true) + " could not be written");
}

/// What came of removing a file the record holds.
enum class Removal { absent, not_ours, removed, failed };

/// Removes `relative`, when it is the file the record `files` shows the engine wrote there. Its folder is
/// opened from the root without following a link, the file is checked through that handle, and the name
/// is removed from that same folder: a link swapped in for the folder after the check is never followed,
/// so nothing outside the root goes. `failed` leaves errno set.
inline Removal remove_recorded(py::dict files, py::handle root, const std::string &relative) {
    const auto [folder, name] = split_name(relative);
    Fd dir(open_folder(root, folder, false));
    if (dir.fd < 0) return errno == ENOENT ? Removal::absent : Removal::not_ours;
    const FileFacts facts = file_facts_at(dir.fd, name);
    if (facts.kind == FileFacts::Kind::absent) return Removal::absent;
    py::object entry = files.attr("get")(py::str(relative));
    if (!PyDict_Check(entry.ptr()) || !recorded(py::reinterpret_borrow<py::dict>(entry), facts))
        return Removal::not_ours;
    struct stat named {};
    if (::fstatat(dir.fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Removal::absent : Removal::failed;
    if (named.st_dev != facts.device || named.st_ino != facts.inode) return Removal::not_ours;  // replaced meanwhile
    return ::unlinkat(dir.fd, name.c_str(), 0) == 0 ? Removal::removed : Removal::failed;
}

/// Removes the empty folder `relative` from its parent's handle; a link that stands there instead is left
/// (it is no folder). The error, or 0.
inline int remove_folder(py::handle root, const std::string &relative) {
    const auto [folder, name] = split_name(relative);
    Fd parent(open_folder(root, folder, false));
    if (parent.fd < 0) return errno;
    return ::unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

/// Copies `source`, a file the record shows the engine wrote, to `target` (both relative to `root`), byte
/// for byte, through a temporary renamed into place; neither is reached through a link. False, with `target`
/// as it was, when `source` is gone or no longer the file the record holds, or `target`'s folder is not one.
inline bool copy_recorded(py::dict files, py::handle root, const std::string &source, const std::string &target) {
    py::object entry = files.attr("get")(py::str(source));
    if (!PyDict_Check(entry.ptr())) return false;
    const auto [source_folder, source_name] = split_name(source);
    const auto [target_folder, target_name] = split_name(target);
    Fd from(open_folder(root, source_folder, false)), to(open_folder(root, target_folder, false));
    if (from.fd < 0 || to.fd < 0) return false;
    Fd in(::openat(from.fd, source_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (in.fd < 0 || ::fstat(in.fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return write_into_place(to.fd, target_name, [&](int out) {
        py::object digest = py::module_::import("hashlib").attr("sha256")();
        long long size = 0;
        bool written = true;
        const bool read = read_all(in.fd, [&](const char *data, std::size_t n) {
            digest.attr("update")(py::bytes(data, n));
            size += static_cast<long long>(n);
            written = written && write_fully(out, data, n);
        });
        py::dict e = py::reinterpret_borrow<py::dict>(entry);
        return read && written && equal(e.attr("get")("size"), py::int_(size)) &&
               equal(e.attr("get")("sha256"), digest.attr("hexdigest")());
    });
}

/// Whether others than its owner may write into the directory `root` (its group, or everyone).
inline std::string writable_by_others(py::handle root) {
    struct stat info {};
    if (::stat(fs_bytes(root).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return "";
    if (info.st_mode & S_IWOTH) return "everyone";
    if (info.st_mode & S_IWGRP) return "its group";
    return "";
}

/// The lock file's first words: what tells the engine's lock from a file of someone else's at its name.
inline constexpr const char *kLockMark = "zorvat export lock: ";

/// The lock's calls to the system go through Python's os and fcntl, where a test puts a file system without
/// locks, or a lock file this user may not open, in their place, or looks at the lock file between the
/// writes of a takeover. Each gives its result, or -errno.
inline int through_python(py::handle call, py::tuple args, py::dict kwargs = py::dict()) {
    try {
        py::object result = call(*args, **kwargs);
        return result.is_none() ? 0 : result.cast<int>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::object code = py::getattr(e.value(), "errno", py::none());
        return PyLong_Check(code.ptr()) ? -code.cast<int>() : -EIO;
    }
}
inline int open_at(int dir, const std::string &name, int flags) {
    return through_python(py::module_::import("os").attr("open"), py::make_tuple(py::bytes(name), flags, 0600),
                          py::dict("dir_fd"_a = dir));
}
inline int lock_now(int fd) {
    return through_python(py::module_::import("fcntl").attr("flock"), py::make_tuple(fd, LOCK_EX | LOCK_NB));
}
inline int write_at(int fd, const std::string &content) {
    return through_python(py::module_::import("os").attr("pwrite"), py::make_tuple(fd, py::bytes(content), 0));
}
inline int truncate_to(int fd, std::size_t length) {
    return through_python(py::module_::import("os").attr("ftruncate"), py::make_tuple(fd, length));
}
inline std::string error_text(int error) {
    return "[Errno " + std::to_string(error) + "] " + std::strerror(error);
}

/// The advisory lock one run holds on a root while it writes there, from before anything trains to its
/// end. The kernel drops it when the process ends, however it ends: a killed run leaves its lock file, which
/// the next run takes over. The lock file goes with the lock, so a root holds it only while a run writes
/// there. What stands at the lock's name and is not the engine's lock is left as it stands.
class RootLock {
public:
    RootLock() = default;
    RootLock(const RootLock &) = delete;
    RootLock &operator=(const RootLock &) = delete;
    RootLock(RootLock &&other) noexcept : fd_(other.fd_), dir_(other.dir_), key_(std::move(other.key_)) {
        other.fd_ = other.dir_ = -1;
    }
    RootLock &operator=(RootLock &&other) noexcept {
        if (this != &other) {
            release();
            fd_ = other.fd_;
            dir_ = other.dir_;
            key_ = std::move(other.key_);
            other.fd_ = other.dir_ = -1;
        }
        return *this;
    }
    ~RootLock() { release(); }

    /// Whether this process holds the lock of the root `key` (its real path) already.
    static bool held(const std::string &key) {
        for (const std::string &k : held_keys())
            if (k == key) return true;
        return false;
    }

    enum class Outcome { taken, busy, blocked, unlockable, unwritable };
    /// Takes the lock of `root` without waiting. `busy`: another run holds it (`why` names its process);
    /// `blocked`: something that is not the engine's lock stands at the lock's name (`why` says what);
    /// `unlockable`: the root's file system takes no locks (`why` gives its error); `unwritable`: the root
    /// takes no new file (nothing will be written there either, and the export says so).
    Outcome take(py::handle root, const std::string &key, std::string &why) {
        release();
        Fd dir(::open(fs_bytes(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.fd < 0) return Outcome::unwritable;
        // The lock file may come and go between the steps: each round looks again.
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::optional<Outcome> outcome = place_new(dir.fd, why);
            if (!outcome) outcome = join_existing(dir.fd, why);
            if (!outcome) continue;
            if (*outcome == Outcome::taken) {
                key_ = key;
                std::swap(dir_, dir.fd);  // the root as it was when locked: the lock file goes from there
                held_keys().push_back(key);
            }
            return *outcome;
        }
        why = "the lock file kept changing";
        return Outcome::unlockable;
    }

    void release() {
        if (fd_ < 0) return;
        // Removed while still locked, from the root's handle; unlocked before it is closed, as a forked worker
        // may share the descriptor.
        struct stat held {}, named {};
        if (dir_ >= 0 && ::fstat(fd_, &held) == 0 && ::fstatat(dir_, kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            ::unlinkat(dir_, kLockName, 0);
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
        if (dir_ >= 0) ::close(dir_);
        dir_ = -1;
        auto &keys = held_keys();
        for (auto it = keys.begin(); it != keys.end(); ++it)
            if (*it == key_) {
                keys.erase(it);
                break;
            }
    }

private:
    static std::string record() { return kLockMark + ("process " + std::to_string(::getpid())) + "\n"; }

    /// Puts a new lock file in place whole: written and locked under a temporary name, then linked to the
    /// lock's name, which fails when anything stands there. Nothing: something does.
    std::optional<Outcome> place_new(int dir, std::string &why) {
        std::string tmp;
        int fd = -EEXIST;
        std::random_device random;
        for (int attempt = 0; fd == -EEXIST && attempt < 100; ++attempt) {
            tmp = std::string(".") + kLockName + ".";
            for (int i = 0; i < 8; ++i) tmp += "abcdefghijklmnopqrstuvwxyz0123456789_"[random() % 37];
            tmp += ".tmp";
            fd = open_at(dir, tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) return Outcome::unwritable;
        const int locked = lock_now(fd);
        const std::string content = record();
        int linked = -1;
        if (locked == 0 && write_fully(fd, content.data(), content.size()))
            linked = ::linkat(dir, tmp.c_str(), dir, kLockName, 0) == 0 ? 0 : errno;
        ::unlinkat(dir, tmp.c_str(), 0);
        if (linked == 0) {
            fd_ = fd;
            return Outcome::taken;
        }
        ::close(fd);
        if (linked == EEXIST) return std::nullopt;
        if (locked != 0) return no_locks(-locked, why);
        if (linked < 0) return Outcome::unwritable;  // not even the lock's few bytes could be written
        why = error_text(linked) + ": its file system makes no hard links, which the lock is made with";
        return Outcome::unlockable;
    }

    static Outcome no_locks(int error, std::string &why) {
        why = error_text(error) + ": its file system takes no locks";
        return Outcome::unlockable;
    }

    /// Looks at what stands at the lock's name: a file another process holds locked is another run's lock,
    /// whatever it holds yet, and makes this run `busy`; a lock that no process holds and that a run of the
    /// engine's left behind (of this release or an earlier one) is taken over; anything else is left as it
    /// stands. Nothing: it went meanwhile.
    std::optional<Outcome> join_existing(int dir, std::string &why) {
        struct stat named {};
        if (::fstatat(dir, kLockName, &named, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return std::nullopt;
            why = error_text(errno) + " at " + kLockName;
            return Outcome::blocked;
        }
        if (!S_ISREG(named.st_mode)) {
            why = kind_of(named.st_mode) + " stands at " + kLockName;
            return Outcome::blocked;
        }
        const int opened = open_at(dir, kLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (opened == -ENOENT) return std::nullopt;
        if (opened < 0) {
            why = "a file of " + owner(named.st_uid) + " stands at " + kLockName + ", which this run may not open (" +
                  error_text(-opened) + "): a run of theirs may be writing there, or one that was killed left it";
            return Outcome::blocked;
        }
        Fd fd(opened);
        const int locked = lock_now(fd.fd);
        std::string content(200, '\0');
        const ssize_t n = ::pread(fd.fd, content.data(), content.size(), 0);
        content.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (locked == -EWOULDBLOCK) {
            why = holder(content);
            return Outcome::busy;
        }
        const bool left_by_a_run = content.rfind(kLockMark, 0) == 0 || written_by_an_earlier_release(content);
        if (!left_by_a_run) {
            why = "a file that is not this engine's lock stands at " + std::string(kLockName);
            return Outcome::blocked;  // closed with its descriptor, and so unlocked, as it was
        }
        if (locked != 0) return no_locks(-locked, why);
        // Locked: still the file at the name, or did its holder remove it meanwhile?
        struct stat held {};
        if (::fstat(fd.fd, &held) != 0 || ::fstatat(dir, kLockName, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            held.st_dev != named.st_dev || held.st_ino != named.st_ino)
            return std::nullopt;
        // Written over from its first byte, then cut to length: a run that looks meanwhile finds the mark.
        const std::string mine = record();
        if (write_at(fd.fd, mine) == static_cast<int>(mine.size())) (void)truncate_to(fd.fd, mine.size());
        std::swap(fd_, fd.fd);
        return Outcome::taken;
    }

    /// The holding process as the engine writes it ("process N", whole, with its line's end); "" for
    /// anything else in the file, which is not repeated.
    static std::string holder(const std::string &content) {
        const std::size_t start = std::strlen(kLockMark), end = content.find('\n');
        if (content.rfind(kLockMark, 0) != 0 || end == std::string::npos) return "";
        const std::string line = content.substr(start, end - start);
        const bool named = line.size() > 8 && line.rfind("process ", 0) == 0 &&
                           line.find_first_not_of("0123456789", 8) == std::string::npos;
        return named ? line : "";
    }

    /// Whether `content` is the whole of a lock file as releases before the mark wrote it: "process N" and
    /// its line's end.
    static bool written_by_an_earlier_release(const std::string &content) {
        const std::string prefix = "process ";
        if (content.size() < prefix.size() + 2 || content.rfind(prefix, 0) != 0 || content.back() != '\n')
            return false;
        const std::string number = content.substr(prefix.size(), content.size() - prefix.size() - 1);
        return number[0] != '0' && number.find_first_not_of("0123456789") == std::string::npos;
    }

    static std::string kind_of(mode_t mode) {
        if (S_ISDIR(mode)) return "a directory";
        if (S_ISLNK(mode)) return "a symbolic link";
        if (S_ISFIFO(mode)) return "a FIFO";
        if (S_ISSOCK(mode)) return "a socket";
        return "a device file";
    }

    static std::string owner(uid_t uid) {
        try {
            return "user '" + text(py::module_::import("pwd").attr("getpwuid")(uid).attr("pw_name")) + "'";
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_KeyError)) throw;
            return "user id " + std::to_string(uid);
        }
    }

    static std::vector<std::string> &held_keys() {
        static std::vector<std::string> keys;  // plain text, no Python object: the roots this process holds
        return keys;
    }
    int fd_ = -1, dir_ = -1;
    std::string key_;
};

} // namespace zorvat::export_root

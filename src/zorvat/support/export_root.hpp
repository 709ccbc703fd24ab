// An export root is a folder the user shares with their own files and, maybe,
// with other runs. The engine keeps a record there of the files it exported
// (name, size, SHA-256), and removes or replaces a file only when the record
// shows that the file on disk is the one it wrote; one run at a time writes a
// root, under an advisory lock that the kernel drops when the process dies.
// Nothing here follows a symbolic link: files are opened with O_NOFOLLOW and
// written under a temporary name that is renamed into place.
#pragma once
#include "zorvat/support/module.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <string>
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

/// What lies at a path, seen without following a link.
struct FileFacts {
    enum class Kind { absent, regular, other } kind = Kind::absent;
    long long size = 0;
    std::string sha256;  // hex, for a regular file only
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

inline FileFacts file_facts(py::handle path) {
    FileFacts facts;
    const std::string bytes = fs_bytes(path);
    struct stat info {};
    if (::lstat(bytes.c_str(), &info) != 0) return facts;  // nothing there (or nothing readable)
    facts.kind = FileFacts::Kind::other;
    if (!S_ISREG(info.st_mode)) return facts;
    int fd = open_plain(bytes);
    if (fd < 0) return facts;
    py::object digest = py::module_::import("hashlib").attr("sha256")();
    long long size = 0;
    const bool read = read_all(fd, [&](const char *data, std::size_t n) {
        digest.attr("update")(py::bytes(data, n));
        size += static_cast<long long>(n);
    });
    ::close(fd);
    if (!read) return facts;
    facts.kind = FileFacts::Kind::regular;
    facts.size = size;
    facts.sha256 = text(digest.attr("hexdigest")());
    return facts;
}

inline bool exists(py::handle path) {
    struct stat info {};
    return ::lstat(fs_bytes(path).c_str(), &info) == 0;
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
    logger.attr("warning")("The record of the engine's exports in " + repr_text(root) + " (" + kRecordName +
                           ") cannot be read: every file there is taken for yours and left as it is");
    return py::dict();
}

/// Whether the file at `root`/`name` is the one the record says the engine wrote there.
inline bool is_ours(py::dict files, py::handle root, const std::string &name) {
    py::object entry = files.attr("get")(py::str(name));
    if (!PyDict_Check(entry.ptr())) return false;
    FileFacts facts = file_facts(join(root, name));
    if (facts.kind != FileFacts::Kind::regular) return false;
    py::dict e = py::reinterpret_borrow<py::dict>(entry);
    return equal(e.attr("get")("size"), py::int_(facts.size)) && equal(e.attr("get")("sha256"), py::str(facts.sha256));
}

/// Enters the file at `root`/`name` in the record as the engine's, as it is on disk now.
inline void note(py::dict files, py::handle root, const std::string &name) {
    FileFacts facts = file_facts(join(root, name));
    if (facts.kind != FileFacts::Kind::regular) return;
    files[py::str(name)] = py::dict("size"_a = facts.size, "sha256"_a = facts.sha256);
}

/// The mode a plain open() gives a new file.
inline mode_t plain_file_mode() {
    mode_t mask = ::umask(022);
    ::umask(mask);
    return 0666 & ~mask;
}

/// Writes a file at `path` through a locked temporary in its folder, renamed into place: a link at `path` is
/// replaced, not followed, and a reader never sees half a file. `fill(fd)` writes the content and returns
/// false to give the file up (the temporary is removed). Returns whether the file was put in place.
template <class Fill> bool write_into_place(py::handle path, Fill &&fill) {
    py::module_ os = py::module_::import("os");
    py::object directory = os.attr("path").attr("dirname")(path);
    py::object name = os.attr("path").attr("basename")(path);
    py::tuple made = py::module_::import("halvorin.encryption").attr("locked_temporary")(directory, name);
    const int fd = made[0].cast<int>();
    py::object tmp = made[1];
    bool placed = false;
    try {
        if (fill(fd) && ::fsync(fd) == 0 && ::fchmod(fd, plain_file_mode()) == 0) {
            os.attr("replace")(tmp, path);
            placed = true;
        }
    } catch (...) {
        ::unlink(fs_bytes(tmp).c_str());
        ::close(fd);
        throw;
    }
    if (!placed) ::unlink(fs_bytes(tmp).c_str());
    ::close(fd);
    return placed;
}

inline bool write_fully(int fd, const char *data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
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
        if (!exists(join(root, text(item.first)))) gone.append(item.first);
    for (py::handle name : gone) PyDict_DelItem(files.ptr(), name.ptr());
    py::dict record("written_by"_a = "zorvat: the files it exported into this folder, which it may replace",
                    "files"_a = files);
    std::string content = text(py::module_::import("json").attr("dumps")(record, "indent"_a = 1, "sort_keys"_a = true));
    content += "\n";
    if (!write_into_place(join(root, kRecordName),
                          [&](int fd) { return write_fully(fd, content.data(), content.size()); }))
        pyx::raise(PyExc_OSError, "the record of the exports in " + repr_text(root) + " could not be written");
}

/// Copies `source`, a file the record shows the engine wrote, to `target`, byte for byte, through a
/// temporary renamed into place. False, with `target` as it was, when `source` is gone or no longer the
/// file the record holds.
inline bool copy_recorded(py::dict files, py::handle root, const std::string &source, py::handle target) {
    py::object entry = files.attr("get")(py::str(source));
    if (!PyDict_Check(entry.ptr())) return false;
    int in = open_plain(fs_bytes(join(root, source)));
    if (in < 0) return false;
    struct stat info {};
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(in);
        return false;
    }
    bool placed = false;
    try {
        placed = write_into_place(target, [&](int out) {
            py::object digest = py::module_::import("hashlib").attr("sha256")();
            long long size = 0;
            bool written = true;
            const bool read = read_all(in, [&](const char *data, std::size_t n) {
                digest.attr("update")(py::bytes(data, n));
                size += static_cast<long long>(n);
                written = written && write_fully(out, data, n);
            });
            py::dict e = py::reinterpret_borrow<py::dict>(entry);
            return read && written && equal(e.attr("get")("size"), py::int_(size)) &&
                   equal(e.attr("get")("sha256"), digest.attr("hexdigest")());
        });
    } catch (...) {
        ::close(in);
        throw;
    }
    ::close(in);
    return placed;
}

/// Whether others than its owner may write into the directory `root` (its group, or everyone).
inline std::string writable_by_others(py::handle root) {
    struct stat info {};
    if (::stat(fs_bytes(root).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return "";
    if (info.st_mode & S_IWOTH) return "everyone";
    if (info.st_mode & S_IWGRP) return "its group";
    return "";
}

/// The advisory lock one run holds on a root while it writes there, from before anything trains to its
/// end. The kernel drops it when the process ends, however it ends: a killed run leaves no obstacle. The
/// lock file goes with the lock, so a root holds it only while a run writes there.
class RootLock {
public:
    RootLock() = default;
    RootLock(const RootLock &) = delete;
    RootLock &operator=(const RootLock &) = delete;
    RootLock(RootLock &&other) noexcept : fd_(other.fd_), key_(std::move(other.key_)), path_(std::move(other.path_)) {
        other.fd_ = -1;
    }
    RootLock &operator=(RootLock &&other) noexcept {
        if (this != &other) {
            release();
            fd_ = other.fd_;
            key_ = std::move(other.key_);
            path_ = std::move(other.path_);
            other.fd_ = -1;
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

    enum class Outcome { taken, busy, unlockable };
    /// Takes the lock of `root` without waiting. `busy`: another process holds it (`holder` then says which,
    /// as far as it wrote it); `unlockable`: the root takes no lock file (read-only: nothing will be written
    /// there either) or its file system has no locks.
    Outcome take(py::handle root, const std::string &key, std::string &holder) {
        release();
        const std::string path = fs_bytes(join(root, kLockName));
        // A file locked after its holder removed it locks nothing: then the new one is taken.
        for (int attempt = 0; attempt < 100; ++attempt) {
            Outcome outcome = take_file(path, holder);
            if (outcome != Outcome::taken) return outcome;
            struct stat held {}, named {};
            if (::fstat(fd_, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino) {
                // Who holds it, for the refusal another run gives.
                const std::string who = "process " + std::to_string(::getpid()) + "\n";
                if (::ftruncate(fd_, 0) == 0) write_fully(fd_, who.data(), who.size());
                key_ = key;
                path_ = path;
                held_keys().push_back(key);
                return Outcome::taken;
            }
            ::close(fd_);
            fd_ = -1;
        }
        return Outcome::unlockable;
    }

    void release() {
        if (fd_ < 0) return;
        // Removed while still locked; unlocked before it is closed, as a forked worker may share the descriptor.
        struct stat held {}, named {};
        if (!path_.empty() && ::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            ::unlink(path_.c_str());
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
        auto &keys = held_keys();
        for (auto it = keys.begin(); it != keys.end(); ++it)
            if (*it == key_) {
                keys.erase(it);
                break;
            }
    }

private:
    Outcome take_file(const std::string &path, std::string &holder) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == ELOOP) {
                holder = "a symbolic link stands at " + std::string(kLockName);
                return Outcome::busy;
            }
            return Outcome::unlockable;
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            holder = std::string(kLockName) + " is not a regular file";
            return Outcome::busy;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) {
                std::string content;
                read_all(fd, [&](const char *data, std::size_t n) { content.append(data, n); });
                while (!content.empty() && (content.back() == '\n' || content.back() == ' ')) content.pop_back();
                holder = content.empty() || content.size() > 40 ? "" : content;
                ::close(fd);
                return Outcome::busy;
            }
            ::close(fd);
            return Outcome::unlockable;
        }
        fd_ = fd;
        return Outcome::taken;
    }

    static std::vector<std::string> &held_keys() {
        static std::vector<std::string> keys;  // plain text, no Python object: the roots this process holds
        return keys;
    }
    int fd_ = -1;
    std::string key_, path_;
};

} // namespace zorvat::export_root

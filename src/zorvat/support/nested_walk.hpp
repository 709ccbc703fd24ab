// Walking nested user data (configuration dictionaries, native model states,
// groups of layers) in C++ recursion. Python code doing the same would stop at
// the interpreter's recursion limit; C++ would run off its stack and take the
// process with it, and a container that holds itself would never end. Every
// recursive walk over data that came from Python enters each level through one
// NestedWalk.
#pragma once
#include "zorvat/support/module.hpp"

#include <cstdint>
#include <string>
#include <unordered_set>

namespace zorvat {

class NestedWalk {
public:
    /// `what` names the data in messages ("base", "the model's native info").
    explicit NestedWalk(std::string what) : what_(std::move(what)) {}

    /// One level of the walk, held while `container` is being walked. Refuses a
    /// container already being walked further up (a cycle) with ValueError, and
    /// nesting deeper than the interpreter's recursion limit with RecursionError.
    class Level {
    public:
        Level(NestedWalk &walk, py::handle container) : walk_(walk), key_(container.ptr()) {
            if (!walk_.on_path_.insert(key_).second)
                pyx::raise(PyExc_ValueError, walk_.what_ + " contains itself (a cyclic reference); "
                                             "it must be a tree of values");
            std::string where = " while walking " + walk_.what_;
            if (Py_EnterRecursiveCall(where.c_str()) != 0) {
                walk_.on_path_.erase(key_);
                throw py::error_already_set();
            }
        }
        ~Level() {
            Py_LeaveRecursiveCall();
            walk_.on_path_.erase(key_);
        }
        Level(const Level &) = delete;
        Level &operator=(const Level &) = delete;

    private:
        NestedWalk &walk_;
        PyObject *key_;
    };

    Level enter(py::handle container) { return Level(*this, container); }

private:
    std::string what_;
    std::unordered_set<PyObject *> on_path_;
};

namespace detail {
inline py::object copy_containers(py::handle value, py::dict &memo) {
    if (!PyDict_Check(value.ptr()) && !PyList_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    py::int_ key(reinterpret_cast<std::uintptr_t>(value.ptr()));
    if (memo.contains(key)) return memo[key];
    if (Py_EnterRecursiveCall(" while copying a nested container") != 0) throw py::error_already_set();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    if (PyList_Check(value.ptr())) {
        py::list out;
        memo[key] = out;
        // A snapshot of the items: nothing the copy does may see the list change under it.
        for (py::handle item : py::tuple(py::reinterpret_borrow<py::list>(value))) out.append(copy_containers(item, memo));
        return out;
    }
    py::dict out;
    memo[key] = out;
    for (auto [k, v] : py::dict(py::reinterpret_borrow<py::dict>(value))) out[k] = copy_containers(v, memo);
    return out;
}
} // namespace detail

/// `value` with every dictionary and list in it new (at any depth) and every other value the same object, so
/// that editing the copy never changes what the caller holds. A container held twice is copied once, and one
/// that holds itself is copied as one that holds itself (whoever reads it next says so); a nesting deeper
/// than the interpreter's recursion limit is a RecursionError.
inline py::object copy_containers(py::handle value) {
    py::dict memo;
    return detail::copy_containers(value, memo);
}

} // namespace zorvat

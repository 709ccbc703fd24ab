// Walking nested user data (configuration dictionaries, native model states,
// groups of layers) in C++ recursion. Python code doing the same would stop at
// the interpreter's recursion limit; C++ would run off its stack and take the
// process with it, and a container that holds itself would never end. Every
// recursive walk over data that came from Python enters each level through one
// NestedWalk.
#pragma once
#include "zorvat/support/module.hpp"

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

} // namespace zorvat

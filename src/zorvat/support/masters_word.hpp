// What the master process decides, in a distributed run: every decision that makes a
// process take part in a collective (what it takes up from the cache, whether a step
// is trained or read back) is the master's, or the processes would wait in
// collectives the others never make.
#pragma once

#include "zorvat/support/module.hpp"

namespace zorvat {

/// The distributed manager of the run under way, None outside a distributed run.
inline py::object running_distributed_manager() {
    py::object manager =
        py::module_::import("zorvat.framework.distributed").attr("HorovodManager").attr("current_manager")();
    if (manager.is_none() || !truthy(manager.attr("initialized"))) return py::none();
    return manager;
}

/// `value` as the master has it, in a distributed run (every process calls at the same point and takes the
/// master's); `value` itself in any other. `name` says what it is, in the error of a lost peer.
inline py::object masters_word(py::object value, const char *name) {
    py::object manager = running_distributed_manager();
    if (manager.is_none()) return value;
    return manager.attr("broadcast_from_master")(value, py::str(name));
}

} // namespace zorvat

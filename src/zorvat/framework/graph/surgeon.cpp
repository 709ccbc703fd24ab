// Graph-surgeon sessions: a model talks only to its session, which keeps one
// surgeon (and the surgeon's cached dependency graph) alive for a whole series
// of channel-pruning operators, so the graph is computed once per series.
#include "zorvat/support/module.hpp"

namespace {
using namespace zorvat;

constexpr const char *kNotStarted = "Graph surgeon session was not started";
constexpr const char *kNotTerminated = "Cannot start a new graph surgeon session as previous one was not terminated";

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object ABC;
    py::object logger;
    py::object GraphSurgeonSessionScope;  // set by define_session_scope
};

// The scope handed out by make_session. The session ends however the block
// leaves, so that a failed operation inside it neither leaves a surgeon behind
// (the model could open no other session, and a clone would carry the graph)
// nor hides the failure: the block's own error is what the caller sees, even
// when ending the session fails on top of it.
void scope_exit(const Deps &d, py::object self, py::object exc_type) {
    py::object session = self.attr(PYX_ID(session));
    if (exc_type.is_none()) {
        pyx::call_method(session, PYX_ID(end));
        return;
    }
    try {
        pyx::call_method(session, PYX_ID(end));
    } catch (py::error_already_set &e) {
        d.logger.attr("warning")("Ending the graph surgeon session after an error failed too: %s", e.value());
    }
}

// A start that fails after its surgeon was stored (the graph could not be
// traced from the example inputs) would leave a session that no block ever
// ends. A session that was open before belongs to someone else and stays.
py::object scope_enter(py::object self) {
    py::object session = self.attr(PYX_ID(session));
    const bool was_open = truthy(pyx::call_method(session, PYX_ID(in_session)));
    try {
        pyx::call_method(session, PYX_ID(start), self.attr(PYX_ID(model)), self.attr(PYX_ID(model_args)));
    } catch (...) {
        if (!was_open) {
            py::error_scope keep;  // the start's error is the one that counts
            try {
                if (truthy(pyx::call_method(session, PYX_ID(in_session)))) pyx::call_method(session, PYX_ID(end));
            } catch (py::error_already_set &) {
            }
        }
        throw;
    }
    return session;
}

py::object define_session_scope(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "_GraphSurgeonSessionScope")
        .doc("Scope of one graph surgeon session: starts it on entry, ends it when the block is left.")
        .def("__init__", [](py::object self, py::object session, py::object model, py::object model_args) {
            self.attr(PYX_ID(session)) = session;
            self.attr(PYX_ID(model)) = model;
            self.attr(PYX_ID(model_args)) = model_args;
        }, "session"_a, "model"_a, "model_args"_a, "The scope of `session` over `model` and its example inputs.")
        .def("__enter__", &scope_enter,
             "Starts the session and gives it; a start that fails half-way is ended again before its error passes.")
        .def("__exit__", [&d](py::object self, py::object exc_type, py::object, py::object) {
            scope_exit(d, self, exc_type);
            return false;
        }, "exc_type"_a, "exc_value"_a, "traceback"_a,
             "Ends the session, also when the block raised; the block's error passes through unchanged, even when "
             "ending fails as well.")
        .finalize();
}

void start_session(py::object self, py::object model, py::object model_args) {
    if (truthy(pyx::call_method(self, PYX_ID(in_session)))) pyx::raise(PyExc_RuntimeError, kNotTerminated);
    py::object surgeon = pyx::call_method(self, PYX_ID(make_graph_surgeon), model, model_args);
    self.attr(PYX_ID(_graph_surgeon)) = surgeon;
    pyx::call_method(surgeon, PYX_ID(cache));
}

void end_session(py::object self) {
    py::object surgeon = self.attr(PYX_ID(_graph_surgeon));
    if (surgeon.is_none()) pyx::raise(PyExc_RuntimeError, kNotStarted);
    pyx::call_method(surgeon, PYX_ID(release_cache));
    self.attr(PYX_ID(_graph_surgeon)) = py::none();
}

py::object session_surgeon(py::object self) {
    if (!truthy(pyx::call_method(self, PYX_ID(in_session)))) pyx::raise(PyExc_RuntimeError, kNotStarted);
    return self.attr(PYX_ID(_graph_surgeon));
}

// A copy of a model is a separate model: it must not prune through the
// original's surgeon, whose graph holds the original's layers (and cannot be
// pickled). Deep copies and pickles therefore carry an idle session.
py::dict session_getstate(py::object self) {
    py::dict state = instance_dict(self).attr("copy")();
    if (state.contains("_graph_surgeon")) state["_graph_surgeon"] = py::none();
    return state;
}

void define_session(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder(m, "GraphSurgeonSession", pyx::bases(d.ABC))
        .doc("One run over a model's dependency graph: the session keeps the graph surgeon (and its cached graph) "
             "between start and end, so that a series of pruning operators does not recompute the graph.")
        .def("__init__", [](py::object self) { self.attr(PYX_ID(_graph_surgeon)) = py::none(); },
             "An idle session.")
        .def("__getstate__", &session_getstate,
             "The instance state with no surgeon: a copied or unpickled session is idle.")
        .def("make_graph_surgeon", [](py::object, py::object, py::object) { return py::none(); }, "model"_a,
             "model_args"_a, pyx::abstract,
             "Must return a new GraphSurgeon of the framework for `model` and its example inputs `model_args`.")
        .def("get_session_surgeon", &session_surgeon,
             "The surgeon of the running session; RuntimeError when no session runs.")
        .def("in_session", [](py::object self) { return !self.attr(PYX_ID(_graph_surgeon)).is_none(); },
             "Whether a session runs.")
        .def("start", &start_session, "model"_a, "model_args"_a,
             "Makes the surgeon of `model` and caches its graph; RuntimeError when a session already runs.")
        .def("end", &end_session, "Releases the surgeon's cached graph and the surgeon; RuntimeError when none runs.")
        .def("make_session", [&d](py::object self, py::object model, py::object model_args) {
            return d.GraphSurgeonSessionScope(self, model, model_args);
        }, "model"_a, "model_args"_a, "A `with` scope that starts this session on entry and ends it on completion.")
        .finalize();
}

void define_surgeon(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder(m, "GraphSurgeon", pyx::bases(d.ABC))
        .doc("Operator on a model's dependency graph: computes and caches the graph and re-adjusts every connected "
             "channel after the channels of one layer are pruned.")
        .def("__init__", [](py::object self, py::object model, py::object model_args) {
            self.attr(PYX_ID(model)) = model;
            self.attr(PYX_ID(model_args)) = model_args;
        }, "model"_a, "model_args"_a, "The surgeon of `model`, whose graph is traced with example inputs `model_args`.")
        .def("prune_channels", [](py::object, py::object, py::object) { return py::none(); }, "layer"_a, "idxs"_a,
             pyx::abstract,
             "Must remove the channels `idxs` of `layer` and adjust every connected layer, tracing the graph "
             "anew when it was released; returns a true error flag when the pruning was refused (the reason as a "
             "text, for the console line of the declined rule, or True).")
        .def("tied_channels", [](py::object, py::object) { return py::list(); }, "layer"_a,
             "The output channels of `layer` that the model ties together, so that a pruning of one removes the "
             "others, as lists of their indices (those of two or more); the base knows of none.")
        .def("channel_groups", [](py::object, py::object) { return py::list(); }, "layer"_a,
             "The output channels of `layer` as the groups of the grouped convolutions its pruning reaches split "
             "them, each list of indices bound to lose as many channels as every other; empty where nothing binds "
             "the choice, which the base knows of nowhere.")
        .def("cache", [](py::object) {}, "Builds and keeps the dependency graph; the base keeps nothing.")
        .def("release_cache", [](py::object) {},
             "Drops the kept dependency graph (the session ends, or the model's structure changed under it); the "
             "base keeps nothing.")
        .finalize();
}

} // namespace

PYBIND11_MODULE(surgeon, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    deps.ABC = py::module_::import("abc").attr("ABC");
    deps.logger = take_logger(m);
    deps.GraphSurgeonSessionScope = define_session_scope(m, deps);
    define_session(m, deps);
    define_surgeon(m, deps);
}

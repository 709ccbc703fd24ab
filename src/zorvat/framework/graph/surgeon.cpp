// Graph-surgeon sessions: a model talks only to its session, which keeps one
// surgeon (and the surgeon's cached dependency graph) alive for a whole series
// of channel-pruning operators, so the graph is computed once per series.
#include "zorvat/support/module.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char *kNotStarted = "Graph surgeon session was not started";
constexpr const char *kNotTerminated = "Cannot start a new graph surgeon session as previous one was not terminated";
} // namespace

PYBIND11_MODULE(surgeon, m) {
    auto abc = py::module_::import("abc");
    py::object ABC = abc.attr("ABC");
    m.attr("logger") = zorvat::module_logger("zorvat.framework.graph.surgeon");

    // The scope handed out by make_session. A body that raises leaves the session
    // open on purpose: the caller sees its own error and ends the session itself.
    pyx::ClassBuilder scope(m, "_GraphSurgeonSessionScope", pyx::bases());
    scope.doc("Scope of one graph surgeon session: starts it on entry, ends it when the block completes.")
        .def("__init__", [](py::object self, py::object session, py::object model, py::object model_args) {
            self.attr(PYX_ID(session)) = session;
            self.attr(PYX_ID(model)) = model;
            self.attr(PYX_ID(model_args)) = model_args;
        }, "session"_a, "model"_a, "model_args"_a)
        .def("__enter__", [](py::object self) {
            py::object session = self.attr(PYX_ID(session));
            pyx::call_method(session, PYX_ID(start), self.attr(PYX_ID(model)), self.attr(PYX_ID(model_args)));
            return session;
        })
        .def("__exit__", [](py::object self, py::object exc_type, py::object, py::object) {
            if (exc_type.is_none()) pyx::call_method(self.attr(PYX_ID(session)), PYX_ID(end));
            return false;
        }, "exc_type"_a, "exc_value"_a, "traceback"_a);
    py::object Scope = scope.finalize();

    pyx::ClassBuilder session(m, "GraphSurgeonSession", pyx::bases(ABC));
    session
        .doc("One run over a model's dependency graph: the session keeps the graph surgeon (and its cached graph) "
             "between start and end, so that a series of pruning operators does not recompute the graph.")
        .def("__init__", [](py::object self) { self.attr(PYX_ID(_graph_surgeon)) = py::none(); })
        .def("make_graph_surgeon", [](py::object, py::object, py::object) { return py::none(); }, "model"_a,
             "model_args"_a, pyx::abstract)
        .def("get_session_surgeon", [](py::object self) {
            if (!py::bool_(pyx::call_method(self, PYX_ID(in_session)))) pyx::raise(PyExc_RuntimeError, kNotStarted);
            return self.attr(PYX_ID(_graph_surgeon));
        })
        .def("in_session", [](py::object self) { return !self.attr(PYX_ID(_graph_surgeon)).is_none(); })
        .def("start", [](py::object self, py::object model, py::object model_args) {
            if (py::bool_(pyx::call_method(self, PYX_ID(in_session)))) pyx::raise(PyExc_RuntimeError, kNotTerminated);
            py::object surgeon = pyx::call_method(self, PYX_ID(make_graph_surgeon), model, model_args);
            self.attr(PYX_ID(_graph_surgeon)) = surgeon;
            pyx::call_method(surgeon, PYX_ID(cache));
        }, "model"_a, "model_args"_a)
        .def("end", [](py::object self) {
            py::object surgeon = self.attr(PYX_ID(_graph_surgeon));
            if (surgeon.is_none()) pyx::raise(PyExc_RuntimeError, kNotStarted);
            pyx::call_method(surgeon, PYX_ID(release_cache));
            self.attr(PYX_ID(_graph_surgeon)) = py::none();
        })
        .def("make_session", [Scope](py::object self, py::object model, py::object model_args) {
            return Scope(self, model, model_args);
        }, "model"_a, "model_args"_a);
    session.finalize();

    pyx::ClassBuilder surgeon(m, "GraphSurgeon", pyx::bases(ABC));
    surgeon
        .doc("Operator on a model's dependency graph: computes and caches the graph and re-adjusts every connected "
             "channel after the channels of one layer are pruned.")
        .def("__init__", [](py::object self, py::object model, py::object model_args) {
            self.attr(PYX_ID(model)) = model;
            self.attr(PYX_ID(model_args)) = model_args;
        }, "model"_a, "model_args"_a)
        .def("prune_channels", [](py::object, py::object, py::object) { return py::none(); }, "layer"_a, "idxs"_a,
             pyx::abstract)
        .def("cache", [](py::object) {})
        .def("release_cache", [](py::object) {});
    surgeon.finalize();
}

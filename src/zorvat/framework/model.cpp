// The framework-neutral model: layer tree, graph and graph-surgeon session,
// layer replacement with its change log, replay of a change log, cloning,
// native absorption, export dispatch and the model pickle.
#include "zorvat/support/module.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

std::string type_name(py::handle obj) { return py::str(py::type::of(obj).attr("__name__")).cast<std::string>(); }

// Position of the first entry that is `item` itself; list.index's error otherwise.
// Layers define no equality, so identity is the only sound lookup.
py::ssize_t index_of(const py::list &items, py::handle item) {
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(items.size()); ++i)
        if (py::object(items[i]).ptr() == item.ptr()) return i;
    pyx::raise(PyExc_ValueError, py::str("{!r} is not in list").format(item).cast<std::string>());
}

struct ExportRow {
    const char *format;
    const char *method;
    const char *line;
};
constexpr ExportRow kExports[] = {
    {"onnx", "export_to_onnx", "Exporting to ONNX format"},
    {"jit", "export_to_jit", "Exporting to PyTorch JIT format"},
    {"tflite", "export_to_tflite", "Exporting to TFLite format"},
    {"native", "export_to_native", "Exporting to Native format"},
    {"pkl", "export_to_pkl", "Exporting to pkl format"},
    {"kvorx", "export_to_kvorx", "Exporting to HalvorinRT format"},
};

[[noreturn]] void not_implemented() { pyx::raise(PyExc_NotImplementedError); }
} // namespace

PYBIND11_MODULE(model, m) {
    auto abc = py::module_::import("abc");
    py::object ABC = abc.attr("ABC");
    py::object deepcopy = py::module_::import("copy").attr("deepcopy");
    py::object namedtuple = py::module_::import("collections").attr("namedtuple");
    py::object uuid4 = py::module_::import("uuid").attr("uuid4");
    py::object Device = py::module_::import("halvorin.profiler").attr("Device");
    py::object cast_list = py::module_::import("zorvat.core.tools").attr("cast_list");
    auto network = py::module_::import("zorvat.framework.network");
    py::object isquantized = network.attr("isquantized");
    py::object prepare_layer_export = network.attr("prepare_quantization_export");
    py::object GraphSurgeonSession = py::module_::import("zorvat.framework.graph.surgeon").attr("GraphSurgeonSession");
    py::object ZorvatCache = py::module_::import("zorvat.result_cache").attr("ZorvatCache");
    py::object NotSupportedError = zorvat::error_class("NotSupportedError");
    py::object logger = py::module_::import("zorvat.console_log").attr("getLogger")("zorvat.framework.model");
    m.attr("logger") = logger;

    py::object Entry = namedtuple("ModelChangeLogEntry", py::make_tuple("fview_idx", "name", "params"),
                                  "module"_a = m.attr("__name__"));
    m.attr("ModelChangeLogEntry") = Entry;

    // LayerGroup comes last in the module, but Model's bodies need it.
    pyx::ClassBuilder group(m, "LayerGroup", pyx::bases());
    pyx::TypeRef LayerGroup = group.ref();
    auto is_group = [LayerGroup](py::handle obj) { return py::isinstance(obj, *LayerGroup); };

    // The graph module parses models and so depends on this module; its parser
    // class is therefore looked up when a model first asks for it.
    pyx::ClassBuilder slot(m, "_DefaultGraphParserClass", pyx::bases());
    slot.doc("Class attribute that resolves to the graph module's ModelGraphParser when read.")
        .def("__get__", [](py::object, py::object, py::object) {
            return py::module_::import("zorvat.framework.graph.graph").attr("ModelGraphParser");
        }, "instance"_a, "owner"_a = py::none());
    py::object DefaultParser = slot.finalize();

    py::object cpu = Device.attr("CPU");

    pyx::ClassBuilder model(m, "Model", pyx::bases(ABC));
    model.doc("Framework-neutral model: the native model, its layer tree, graph, graph-surgeon session, profiler "
              "and the change log of the operators applied to it.")
        .attr("backend", py::none())
        .attr("_graph_parsing_cls", DefaultParser())
        .attr("_graph_surgeon_session_cls", GraphSurgeonSession)
        .def("__init__", [LayerGroup, uuid4](py::object self, py::object native_model, py::object name) {
            py::object group = (*LayerGroup)();
            group.attr(PYX_ID(model)) = self;
            self.attr(PYX_ID(layer_group)) = group;
            self.attr(PYX_ID(native_model)) = native_model;
            pyx::call_method(self, PYX_ID(_parse_native));
            if (name.is_none()) name = py::str("Model_") + py::str(uuid4())[py::slice(0, 8, 1)];
            self.attr(PYX_ID(name)) = name;
            self.attr(PYX_ID(profiler)) = py::none();
            self.attr(PYX_ID(graph_parser)) = self.attr(PYX_ID(_graph_parsing_cls))();
            self.attr(PYX_ID(_graph)) = py::none();
            self.attr(PYX_ID(_graph_surgeon_session)) = self.attr(PYX_ID(_graph_surgeon_session_cls))();
            self.attr(PYX_ID(_Model__corrupted_graph)) = false;
            self.attr(PYX_ID(_changelog)) = py::list();
        }, "native_model"_a, "name"_a = py::none())
        .def("__repr__", [](py::object self) {
            return py::str("{}({})").format(type_name(self), pyx::getattr_or(self, PYX_ID(name), Py_None));
        })
        .def_property_readonly("graph", [logger](py::object self) {
            if (py::bool_(self.attr(PYX_ID(_Model__corrupted_graph))))
                logger.attr("warning")(py::str("Graph of model '{}' is corrupted, returning potentially bad graph")
                                           .format(py::repr(self)));
            return self.attr(PYX_ID(_graph));
        })
        .def("get_graph_surgeon", [](py::object self) {
            return pyx::call_method(self.attr(PYX_ID(_graph_surgeon_session)), PYX_ID(get_session_surgeon));
        })
        .def("graph_surgeon_session", [](py::object self, py::object model_args) {
            return pyx::call_method(self.attr(PYX_ID(_graph_surgeon_session)), PYX_ID(make_session), self, model_args);
        }, "model_args"_a)
        .def("register_graph_mutation", [logger](py::object self, py::object mutation) {
            logger.attr("debug")(py::str("Registering graph mutation {} on {}").format(mutation, self));
            self.attr(PYX_ID(graph_parser)).attr(PYX_ID(graph_mutations)).attr("append")(mutation);
        }, "graph_mutation"_a)
        .def("enable_profiler", [](py::object self, py::object data_splits, py::object eval_profiler_function) {
            py::object profiler = pyx::call_method(self, PYX_ID(_make_profiler), data_splits);
            if (py::bool_(eval_profiler_function))
                pyx::call_method(profiler, PYX_ID(register_profiler_function), eval_profiler_function);
            self.attr(PYX_ID(profiler)) = profiler;
            return self.attr(PYX_ID(profiler));
        }, "data_splits"_a, "eval_profiler_function"_a = py::none())
        .def("_make_profiler", [](py::object, py::object) { return py::none(); }, "data_splits"_a, pyx::abstract)
        .def("dump_native_info", [](py::object) { return py::none(); }, pyx::abstract)
        .def("load_native_info", [](py::object self, py::object) { return self; }, "native_state"_a, pyx::abstract)
        .def("checkpoint_hash", [](py::object self) { return py::str(self.attr(PYX_ID(native_model))); })
        .def("_parse_into_graph", [](py::object, py::object) -> py::object { not_implemented(); }, "args"_a,
             pyx::abstract)
        .def("parse_into_graph", [](py::object self, py::object args) {
            if (!self.attr(PYX_ID(_graph)).is_none() && !py::bool_(self.attr(PYX_ID(_Model__corrupted_graph))))
                return py::object(self.attr(PYX_ID(graph)));
            py::object graph = pyx::call_method(self, PYX_ID(_parse_into_graph), args);
            graph.attr(PYX_ID(model)) = self;
            self.attr(PYX_ID(_graph)) = graph;
            self.attr(PYX_ID(_Model__corrupted_graph)) = false;
            return graph;
        }, "args"_a)
        .def("flat_view", [](py::object self) {
            return pyx::call_method(self.attr(PYX_ID(layer_group)), PYX_ID(flat_view));
        })
        .def("_update_changelog", [Entry, is_group](py::object self, py::object layer, py::object operation) {
            py::list fview(pyx::call_method(self, PYX_ID(flat_view)));
            py::object fview_idx;
            if (is_group(layer)) {
                py::list positions;
                for (py::handle child : py::iter(layer)) positions.append(index_of(fview, child));
                fview_idx = py::tuple(positions);
            } else {
                fview_idx = py::int_(index_of(fview, layer));
            }
            self.attr(PYX_ID(_changelog))
                .attr("append")(Entry(fview_idx, operation.attr(PYX_ID(name)), operation.attr(PYX_ID(params))));
        }, "layer"_a, "operation"_a)
        .def("rebuild_arch", [logger, is_group](py::object self, py::object forge, py::object changelog,
                                                py::object model_args, py::object rebuild_from_scratch) {
            logger.attr("debug")("Rebuilding architecture");
            py::object current = self.attr(PYX_ID(_changelog));
            const py::ssize_t n_current = py::len(current);
            const bool scratch = py::bool_(rebuild_from_scratch);
            py::object todo = changelog;
            if (n_current > 0) {
                if (scratch) {
                    logger.attr("warning")(
                        "Rebuilding wipes out the changelog. Current model had %d items in its changelog", n_current);
                } else {
                    const py::ssize_t n_given = py::len(changelog);
                    logger.attr("debug")("Rebuilding arch on top of current changelog (diff in items is " +
                                         std::to_string(n_given) + " (new) - " + std::to_string(n_current) +
                                         " (current))");
                    const char *partial = "model's changelog is not considered a partial version of unpickled changelog";
                    if (n_given < n_current) {
                        pyx::check(false, partial);
                    } else {
                        for (py::ssize_t i = 0; i < n_current; ++i) {
                            py::object mine = current[py::int_(i)].attr(PYX_ID(name));
                            py::object theirs = changelog[py::int_(i)].attr(PYX_ID(name));
                            if (!mine.equal(theirs)) {
                                pyx::check(false, partial);
                                break;
                            }
                        }
                    }
                    todo = changelog[py::slice(n_current, PY_SSIZE_T_MAX, 1)];
                }
            }
            // On top of a current change log its leading entries stay: they still
            // describe how the model got its present architecture.
            if (scratch) self.attr(PYX_ID(_changelog)) = py::list();

            py::object session = self.attr(PYX_ID(_graph_surgeon_session));
            auto in_session = [&session] { return py::bool_(pyx::call_method(session, PYX_ID(in_session))); };
            // The replay ends only a session it opened itself: a session that was
            // already open belongs to the caller (and makes this start fail).
            const bool own_session = !model_args.is_none() && !in_session();
            try {
                if (!model_args.is_none()) pyx::call_method(session, PYX_ID(start), self, model_args);
                py::list entries(todo);
                const auto total = entries.size();
                for (size_t k = 0; k < total; ++k) {
                    py::object entry = entries[k];
                    py::list fview(pyx::call_method(self, PYX_ID(flat_view)));
                    py::object fview_idx = entry.attr(PYX_ID(fview_idx));
                    py::object layer;
                    if (py::isinstance<py::tuple>(fview_idx)) {
                        py::tuple idx(fview_idx);
                        layer = fview[idx[0]].attr(PYX_ID(meta))["parent"];
                        pyx::check(is_group(layer));
                        for (size_t j = 1; j < idx.size(); ++j)
                            pyx::check(py::object(fview[idx[j]].attr(PYX_ID(meta))["parent"]).ptr() == layer.ptr());
                    } else {
                        layer = fview[fview_idx];
                    }
                    py::object operation = pyx::call_method(forge, PYX_ID(make_operator), entry.attr(PYX_ID(name)),
                                                            layer, entry.attr(PYX_ID(params)));
                    logger.attr("debug")("Rebuilding " + std::to_string(k + 1) + "/" + std::to_string(total) +
                                         " with <" + py::str(operation).cast<std::string>() + ">");
                    py::object new_layers = forge.attr("execute")(operation, "model"_a = self);
                    if (new_layers.is_none()) continue;
                    self.attr("replace_layer")(layer, new_layers, "source_operation"_a = operation);
                }
            } catch (...) {
                // Also when the start itself failed half-way (its surgeon's cache()),
                // and keeping the caller's error rather than a cleanup error.
                if (own_session) {
                    py::error_scope keep;
                    try {
                        if (in_session()) pyx::call_method(session, PYX_ID(end));
                    } catch (py::error_already_set &) {
                    }
                }
                throw;
            }
            if (own_session && in_session()) pyx::call_method(session, PYX_ID(end));
        }, "forge"_a, "changelog"_a, "model_args"_a = py::none(), "rebuild_from_scratch"_a = true)
        .def("replace_layer", [is_group, LayerGroup](py::object self, py::object old_layer, py::object new_layer,
                                                     py::object source_operation) {
            if (py::object(old_layer.attr(PYX_ID(model))).ptr() != self.ptr())
                pyx::raise(PyExc_AttributeError, "Cannot replace layer, old_layer doesn't belong to this model");
            if (py::isinstance<py::list>(new_layer) || py::isinstance<py::tuple>(new_layer) || is_group(new_layer))
                new_layer = (*LayerGroup)(new_layer);
            py::list changelog = self.attr(PYX_ID(_changelog));
            const auto history = changelog.size();
            if (py::bool_(source_operation)) {
                new_layer.attr(PYX_ID(meta))["primitive"] = source_operation.attr(PYX_ID(name));
                pyx::call_method(self, PYX_ID(_update_changelog), old_layer, source_operation);
            }
            try {
                py::object old_meta = old_layer.attr(PYX_ID(meta));
                if (old_meta.contains("inheritance"))
                    new_layer.attr(PYX_ID(meta))["inheritance"] = old_meta["inheritance"];
                pyx::call_method(self, PYX_ID(_replace_native_layer), old_layer, new_layer);
                py::object parent = old_meta["parent"];
                py::object position = old_meta["id"];
                parent[position] = new_layer;
                py::object new_meta = new_layer.attr(PYX_ID(meta));
                new_meta["parent"] = parent;
                new_meta["id"] = position;
                py::object owner = old_layer.attr(PYX_ID(model));
                new_layer.attr(PYX_ID(model)) = owner;
                if (is_group(new_layer))
                    for (py::handle child : py::iter(new_layer)) child.attr(PYX_ID(model)) = owner;
            } catch (...) {
                // A replacement that did not happen must not stay in the history.
                py::error_scope keep;
                py::list log = self.attr(PYX_ID(_changelog));
                if (log.size() > history) PySequence_DelSlice(log.ptr(), static_cast<py::ssize_t>(history), PY_SSIZE_T_MAX);
                throw;
            }
            self.attr(PYX_ID(_Model__corrupted_graph)) = true;
        }, "old_layer"_a, "new_layer"_a, "source_operation"_a = py::none())
        .def("_replace_native_layer", [](py::object, py::object, py::object) { return py::none(); }, "old_layer"_a,
             "new_layer"_a, pyx::abstract)
        .def("_parse_native", [](py::object) { return py::none(); }, pyx::abstract)
        .def("flat_native_dict_view", [](py::object) { return py::none(); }, pyx::abstract)
        .def("absorb_native", [](py::object self, py::object other) {
            if (other.is(self)) return self;
            py::list mine(pyx::call_method(self, PYX_ID(flat_view)));
            py::list theirs(pyx::call_method(other, PYX_ID(flat_view)));
            // Every pair is checked before anything moves: a half-absorbed model
            // would mix two models' native layers.
            if (mine.size() != theirs.size())
                pyx::raise(PyExc_AssertionError, "Cannot absorb native, incompatible model flat view");
            for (size_t i = 0; i < mine.size(); ++i) {
                py::handle a = py::type::of(mine[i]), b = py::type::of(theirs[i]);
                if (!a.is(b))
                    pyx::raise(PyExc_AssertionError,
                               "Cannot absorb native, layer " + py::str(a.attr("__name__")).cast<std::string>() +
                                   " should be of same type " + py::str(b.attr("__name__")).cast<std::string>());
                py::object meta = theirs[i].attr(PYX_ID(meta));
                for (const char *key : {"native_parent", "native_id"})
                    if (!meta.contains(key)) {
                        PyErr_SetObject(PyExc_KeyError, py::str(key).ptr());
                        throw py::error_already_set();
                    }
            }
            for (size_t i = 0; i < mine.size(); ++i) pyx::call_method(mine[i], PYX_ID(absorb_native), theirs[i]);
            self.attr(PYX_ID(native_model)) = other.attr(PYX_ID(native_model));
            return self;
        }, "model"_a)
        .def("save_as", [logger, NotSupportedError](py::object self, py::object f, py::kwargs kwargs) -> py::object {
            for (const auto &row : kExports) {
                if (f.equal(py::str(row.format))) {
                    logger.attr("info")(row.line);
                    return self.attr(row.method)(**py::dict(kwargs));
                }
            }
            pyx::raise(NotSupportedError, "Unknown save format '" + py::str(f).cast<std::string>() + "'");
        }, "f"_a)
        .def("clone", [deepcopy, logger](py::object self, py::object retain_profiler) {
            py::object profiler = self.attr(PYX_ID(profiler));
            py::object graph = self.attr(PYX_ID(_graph));
            self.attr(PYX_ID(profiler)) = py::none();
            self.attr(PYX_ID(_graph)) = py::none();
            py::object copy;
            // The source gets its profiler and graph back whatever happens.
            try {
                try {
                    copy = deepcopy(self);
                    if (!profiler.is_none())
                        copy.attr(PYX_ID(profiler)) = profiler.attr("clone")(
                            "model"_a = copy.attr(PYX_ID(native_model)), "retain_status"_a = retain_profiler);
                } catch (...) {
                    py::error_scope keep;
                    self.attr(PYX_ID(profiler)) = profiler;
                    throw;
                }
                self.attr(PYX_ID(profiler)) = profiler;
                if (!graph.is_none() && !py::bool_(self.attr(PYX_ID(_Model__corrupted_graph)))) {
                    try {
                        copy.attr(PYX_ID(_graph)) = graph.attr("clone")(copy, "source_model"_a = self);
                    } catch (py::error_already_set &e) {
                        if (!e.matches(PyExc_AssertionError)) throw;
                        logger.attr("debug")("Unable to clone graph of model");
                    }
                }
            } catch (...) {
                py::error_scope keep;
                self.attr(PYX_ID(_graph)) = graph;
                throw;
            }
            self.attr(PYX_ID(_graph)) = graph;
            return copy;
        }, "retain_profiler"_a = false)
        .def("get_parameters", [](py::object) { return py::none(); }, pyx::abstract)
        .def("export_to_onnx", [](py::object, py::object, py::object, py::object, py::object, py::object,
                                  py::object) -> py::object { not_implemented(); },
             py::doc("Exports model to onnx."), "dataloader"_a, "batch_size"_a = 1, "path"_a = "output.onnx",
             "precision"_a = "fp32", "device"_a = cpu, "dynamic_input"_a = "b")
        .def("export_to_jit", [](py::object, py::object, py::object, py::object, py::object) -> py::object {
            not_implemented();
        }, py::doc("Exports model to JIT."), "dataloader"_a, "batch_size"_a = 1, "path"_a = "output.jit", "device"_a = cpu)
        .def("export_to_tflite", [](py::object, py::object, py::object, py::object, py::object, py::object,
                                    py::object) -> py::object { not_implemented(); },
             py::doc("Exports model to TFlite."), "dataloader"_a, "batch_size"_a = 1, "path"_a = "output.tflite",
             "precision"_a = "fp32", "device"_a = cpu, "dynamic_input"_a = "b")
        .def("export_to_native", [](py::object, py::object, py::object, py::object, py::object) -> py::object {
            not_implemented();
        }, py::doc("Exports model to native."), "path"_a, "overwrite"_a = true, "include_optimizer"_a = true,
             "save_format"_a = "h5")
        .def("export_to_kvorx", [](py::object, py::kwargs) -> py::object { not_implemented(); },
             py::doc("Exports model to kvorx format."))
        .def("dump_pkl_info", [](py::object self, py::object model_args) {
            py::dict info;
            info["changelog"] = self.attr(PYX_ID(_changelog));
            info["native_info"] = pyx::call_method(self, PYX_ID(dump_native_info));
            info["model_args"] = model_args;
            return info;
        }, "model_args"_a = py::none())
        .def("export_to_pkl", [ZorvatCache, logger](py::object self, py::object path, py::object model_args) {
            py::object info = pyx::call_method(self, PYX_ID(dump_pkl_info), model_args);
            ZorvatCache().attr("save")(info, path);
            logger.attr("info")(py::str("Model has been exported to pkl format: {}").format(path));
        }, "path"_a, "model_args"_a = py::none())
        .def("load_pkl_info", [](py::object self, py::object pkl_info, py::object forge,
                                 py::object rebuild_from_scratch) {
            self.attr("rebuild_arch")(forge, pkl_info["changelog"], "model_args"_a = pkl_info.attr("get")("model_args", py::none()),
                                      "rebuild_from_scratch"_a = rebuild_from_scratch);
            pyx::call_method(self, PYX_ID(load_native_info), pkl_info["native_info"]);
            return self;
        }, "pkl_info"_a, "forge"_a, "rebuild_from_scratch"_a = true)
        .def("load_from_pkl", [ZorvatCache, logger](py::object self, py::object path, py::object forge) {
            py::object info = ZorvatCache().attr("load")("path"_a = path, "raise_on_miss"_a = true);
            pyx::call_method(self, PYX_ID(load_pkl_info), info, forge);
            logger.attr("info")("Model reloaded from %s", path);
            return self;
        }, "path"_a, "forge"_a)
        .def("prepare_quantization_export", [logger, isquantized, prepare_layer_export](py::object self) {
            logger.attr("debug")("Processing model for quantization export");
            py::list fview(pyx::call_method(self, PYX_ID(flat_view)));
            for (py::handle layer : fview)
                if (py::bool_(isquantized(layer))) prepare_layer_export(layer);
        });
    model.finalize();

    // ------------------------------------------------------------- LayerGroup
    pyx::TypeRef GroupRef = LayerGroup;
    group.doc("Ordered container of layers and nested groups; every placement records the child's parent, "
              "position and model.")
        .def("__init__", [cast_list, GroupRef](py::object self, py::object iterable) {
            // A group handed in gives its children, not itself as one child.
            if (py::isinstance(iterable, *GroupRef)) iterable = py::list(iterable);
            py::list data(py::list(cast_list(iterable)));
            py::list own;
            for (py::handle child : data) own.append(child);  // never share the caller's list
            self.attr(PYX_ID(_LayerGroup__data)) = own;
            self.attr(PYX_ID(meta)) = py::dict();
            self.attr(PYX_ID(model)) = py::none();
            for (size_t i = 0; i < own.size(); ++i) pyx::call_method(self, PYX_ID(_claim_meta), own[i], py::int_(i));
        }, "iterable"_a = py::none())
        .def("__repr__", [](py::object self) {
            return py::str("<LayerGroup: {}>").format(pyx::getattr_or(self, PYX_ID(_LayerGroup__data), py::list()));
        })
        .def("__iter__", [](py::object self) { return py::iter(self.attr(PYX_ID(_LayerGroup__data))); })
        .def("__len__", [](py::object self) { return py::len(self.attr(PYX_ID(_LayerGroup__data))); })
        .def("__contains__", [](py::object self, py::object item) {
            for (py::handle child : py::iter(self.attr(PYX_ID(_LayerGroup__data))))
                if (child.is(item)) return true;
            return false;
        }, "item"_a)
        .def("__getitem__", [](py::object self, py::object item) -> py::object {
            py::object data = self.attr(PYX_ID(_LayerGroup__data));
            if (py::isinstance<py::slice>(item)) return py::list(data[item]);
            return data[item];
        }, "item"_a)
        .def("__setitem__", [](py::object self, py::object i, py::object layer) {
            py::list data = self.attr(PYX_ID(_LayerGroup__data));
            data[i] = layer;
            // Record the real position, also for a position counted from the end.
            py::object position = i;
            if (py::isinstance<py::int_>(i) && i.cast<py::ssize_t>() < 0)
                position = py::int_(i.cast<py::ssize_t>() + static_cast<py::ssize_t>(data.size()));
            pyx::call_method(self, PYX_ID(_claim_meta), layer, position);
        }, "i"_a, "layer"_a)
        .def("__delitem__", [](py::object self, py::object i) {
            py::list data = self.attr(PYX_ID(_LayerGroup__data));
            if (PyObject_DelItem(data.ptr(), i.ptr()) != 0) throw py::error_already_set();
            for (size_t j = 0; j < data.size(); ++j) pyx::call_method(self, PYX_ID(_claim_meta), data[j], py::int_(j));
        }, "i"_a)
        .def("append", [](py::object self, py::object layer) {
            py::list data = self.attr(PYX_ID(_LayerGroup__data));
            pyx::call_method(self, PYX_ID(_claim_meta), layer, py::int_(data.size()));
            data.append(layer);
        }, "layer"_a)
        .def("_claim_meta", [](py::object self, py::object layer, py::object i) {
            py::object meta = layer.attr(PYX_ID(meta));
            meta["parent"] = self;
            meta["id"] = i;
            layer.attr(PYX_ID(model)) = self.attr(PYX_ID(model));
        }, "layer"_a, "i"_a)
        .def("flat_view", [](py::object self) {
            py::list out;
            for (py::handle child : py::iter(self.attr(PYX_ID(_LayerGroup__data))))
                for (py::handle leaf : py::iter(pyx::call_method(child, PYX_ID(flat_view)))) {
                    const int truth = PyObject_IsTrue(leaf.ptr());
                    if (truth < 0) throw py::error_already_set();
                    if (truth) out.append(leaf);
                }
            return out;
        });
    group.finalize();
}

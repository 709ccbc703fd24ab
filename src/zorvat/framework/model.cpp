// The framework-neutral model: layer tree, graph and graph-surgeon session,
// layer replacement with its change log, replay of a change log, cloning,
// native absorption, export dispatch and the model pickle.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/finite_state.hpp"
#include "zorvat/support/shown.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/weak_link.hpp"

#include <string>
#include <utility>
#include <vector>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object ABC, deepcopy, uuid4, Device, cast_list;
    py::object isquantized, prepare_layer_export;  // from the network module
    py::object WeakLink, LayerMeta;                // from the network module
    py::object GraphSurgeonSession, ZorvatCache, NotSupportedError;
    py::object logger;
    py::object ModelChangeLogEntry;        // set by define_change_log_entry
    py::object DefaultGraphParserClass;    // set by define_default_parser_slot
    py::object LayerGroup;                 // set by define_layer_group
};

void load_deps(py::module_ &m, Deps &d) {
    d.ABC = py::module_::import("abc").attr("ABC");
    d.deepcopy = py::module_::import("copy").attr("deepcopy");
    d.uuid4 = py::module_::import("uuid").attr("uuid4");
    d.Device = py::module_::import("halvorin.profiler").attr("Device");
    d.cast_list = py::module_::import("zorvat.core.tools").attr("cast_list");
    py::module_ network = py::module_::import("zorvat.framework.network");
    d.isquantized = network.attr("isquantized");
    d.prepare_layer_export = network.attr("prepare_quantization_export");
    d.WeakLink = network.attr("_WeakLink");
    d.LayerMeta = network.attr("_LayerMeta");
    d.GraphSurgeonSession = py::module_::import("zorvat.framework.graph.surgeon").attr("GraphSurgeonSession");
    d.ZorvatCache = py::module_::import("zorvat.result_cache").attr("ZorvatCache");
    d.NotSupportedError = error_class("NotSupportedError");
    d.logger = take_logger(m);
}

bool is_group(const Deps &d, py::handle obj) { return is_instance(obj, d.LayerGroup); }

// Position of the first entry that is `item` itself; list.index's error otherwise.
// Layers define no equality, so identity is the only sound lookup.
py::ssize_t index_of(const py::list &items, py::handle item) {
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(items.size()); ++i)
        if (py::object(items[i]).ptr() == item.ptr()) return i;
    pyx::raise(PyExc_ValueError, repr_text(item) + " is not in list");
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

[[noreturn]] void raise_not_implemented() { pyx::raise(PyExc_NotImplementedError); }

// ------------------------------------------------------------------ Model

void model_init(const Deps &d, py::object self, py::object native_model, py::object name) {
    py::object group = d.LayerGroup();
    group.attr(PYX_ID(model)) = self;
    self.attr(PYX_ID(layer_group)) = group;
    self.attr(PYX_ID(native_model)) = native_model;
    pyx::call_method(self, PYX_ID(_parse_native));
    if (name.is_none()) name = py::str("Model_") + py::str(d.uuid4())[py::slice(0, 8, 1)];
    self.attr(PYX_ID(name)) = name;
    self.attr(PYX_ID(profiler)) = py::none();
    self.attr(PYX_ID(graph_parser)) = self.attr(PYX_ID(_graph_parsing_cls))();
    self.attr(PYX_ID(_graph)) = py::none();
    self.attr(PYX_ID(_graph_surgeon_session)) = self.attr(PYX_ID(_graph_surgeon_session_cls))();
    self.attr(PYX_PRIVATE(Model, corrupted_graph)) = false;
    self.attr(PYX_ID(_changelog)) = py::list();
}

py::object model_repr(py::object self) {
    return py::str("{}({})").format(type_name(self), pyx::getattr_or(self, PYX_ID(name), Py_None));
}

py::object model_graph(const Deps &d, py::object self) {
    if (truthy(self.attr(PYX_PRIVATE(Model, corrupted_graph))))
        d.logger.attr("warning")(py::str("Graph of model '{}' is corrupted, returning potentially bad graph")
                                     .format(py::repr(self)));
    return self.attr(PYX_ID(_graph));
}

void register_graph_mutation(const Deps &d, py::object self, py::object mutation) {
    d.logger.attr("debug")(py::str("Registering graph mutation {} on {}").format(mutation, self));
    self.attr(PYX_ID(graph_parser)).attr(PYX_ID(graph_mutations)).attr("append")(mutation);
}

py::object enable_profiler(py::object self, py::object data_splits, py::object eval_profiler_function) {
    py::object profiler = pyx::call_method(self, PYX_ID(_make_profiler), data_splits);
    if (truthy(eval_profiler_function))
        pyx::call_method(profiler, PYX_ID(register_profiler_function), eval_profiler_function);
    self.attr(PYX_ID(profiler)) = profiler;
    return self.attr(PYX_ID(profiler));
}

py::object parse_into_graph(py::object self, py::object args) {
    if (!self.attr(PYX_ID(_graph)).is_none() && !truthy(self.attr(PYX_PRIVATE(Model, corrupted_graph))))
        return self.attr(PYX_ID(graph));
    py::object graph = pyx::call_method(self, PYX_ID(_parse_into_graph), args);
    graph.attr(PYX_ID(model)) = self;
    self.attr(PYX_ID(_graph)) = graph;
    self.attr(PYX_PRIVATE(Model, corrupted_graph)) = false;
    return graph;
}

void update_changelog(const Deps &d, py::object self, py::object layer, py::object operation) {
    py::list fview(pyx::call_method(self, PYX_ID(flat_view)));
    py::object fview_idx;
    if (is_group(d, layer)) {
        py::list positions;
        for (py::handle child : py::iter(layer)) positions.append(index_of(fview, child));
        fview_idx = py::tuple(positions);
    } else {
        fview_idx = py::int_(index_of(fview, layer));
    }
    self.attr(PYX_ID(_changelog))
        .attr("append")(d.ModelChangeLogEntry(fview_idx, operation.attr(PYX_ID(name)), operation.attr(PYX_ID(params))));
}

// The entries a replay on top of the current change log applies: those of
// `changelog` past the current one's end, once the current one is found to be
// its prefix (by operator names).
py::object entries_past_current(const Deps &d, py::object current, py::ssize_t n_current, py::object changelog) {
    const py::ssize_t n_given = py::len(changelog);
    d.logger.attr("debug")("Rebuilding arch on top of current changelog (diff in items is " + std::to_string(n_given) +
                           " (new) - " + std::to_string(n_current) + " (current))");
    const char *partial = "model's changelog is not considered a partial version of unpickled changelog";
    if (n_given < n_current) {
        pyx::check(false, partial);
    } else {
        for (py::ssize_t i = 0; i < n_current; ++i) {
            py::object mine = current[py::int_(i)].attr(PYX_ID(name));
            py::object theirs = changelog[py::int_(i)].attr(PYX_ID(name));
            if (!equal(mine, theirs)) {
                pyx::check(false, partial);
                break;
            }
        }
    }
    return changelog[py::slice(n_current, PY_SSIZE_T_MAX, 1)];
}

// The flat-view entry at a position a change log recorded. The log may come
// from a file: a position counted from the end, or one that is no integer,
// never stood for a layer and must not pick one.
py::object layer_at(const py::list &fview, py::handle position) {
    const auto i = int_arg<py::ssize_t>(position, "change log entry position fview_idx", false);
    const auto n = static_cast<py::ssize_t>(fview.size());
    if (i < 0 || i >= n)
        pyx::raise(PyExc_IndexError, "change log entry position fview_idx " + std::to_string(i) +
                                         " is out of range for a flat view of " + std::to_string(n) + " layers");
    return fview[static_cast<size_t>(i)];
}

// The layer (or the group, for an entry that names several positions) an entry
// was recorded on, found in the present flat view.
py::object entry_layer(const Deps &d, py::list fview, py::object entry) {
    py::object fview_idx = entry.attr(PYX_ID(fview_idx));
    if (!py::isinstance<py::tuple>(fview_idx)) return layer_at(fview, fview_idx);
    py::tuple idx(fview_idx);
    if (idx.empty()) pyx::raise(PyExc_ValueError, "change log entry positions fview_idx must name at least one layer");
    py::object layer = layer_at(fview, idx[0]).attr(PYX_ID(meta))["parent"];
    if (!is_group(d, layer))
        pyx::check(false, "change log entry positions fview_idx " + repr_text(fview_idx) +
                              " must name the layers of one group, but the first layer's parent is no group");
    for (size_t j = 1; j < idx.size(); ++j)
        if (py::object(layer_at(fview, idx[j]).attr(PYX_ID(meta))["parent"]).ptr() != layer.ptr()) {
            pyx::check(false, "change log entry positions fview_idx " + repr_text(fview_idx) +
                                  " must name the layers of one group, but they belong to several");
            break;
        }
    return layer;
}

bool in_session(py::object session) { return truthy(pyx::call_method(session, PYX_ID(in_session))); }

// The open session's surgeon traced its graph on the model as it was: after a
// layer or the native model was swapped, that graph names modules the model no
// longer runs, and a prune through it would change the wrong ones (or none).
// The surgeon traces anew when it next prunes; a prune alone keeps the modules
// and so keeps the graph.
void drop_surgeon_cache(py::object self) {
    py::object session = self.attr(PYX_ID(_graph_surgeon_session));
    if (!in_session(session)) return;
    pyx::call_method(pyx::call_method(session, PYX_ID(get_session_surgeon)), PYX_ID(release_cache));
}

/// Errors by which an entry tells that it was recorded on another architecture:
/// no such position, or a layer its operator does not work on.
bool architecture_error(const py::error_already_set &e) {
    return e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_IndexError) ||
           e.matches(PyExc_AssertionError);
}

/// The attribute a replay sets on an entry's error: what the entry was.
constexpr const char *kReplayedChange = "_zorvat_replayed_change";

/// What a failed entry was: the change, its position and what stands there now.
std::string entry_description(py::object entry, size_t k, size_t total, py::object layer) {
    std::string found = "no layer";
    if (!layer.is_none()) {
        found = "a " + type_name(layer);
        py::object native = pyx::getattr_or(layer, PYX_ID(native_layer), Py_None);
        if (!native.is_none()) found += " (" + type_name(native) + ")";
    }
    return "change " + std::to_string(k + 1) + " of " + std::to_string(total) + " ('" +
           text(entry.attr(PYX_ID(name))) + "') was recorded on flat-view position " +
           repr_text(entry.attr(PYX_ID(fview_idx))) + ", which holds " + found + " in this model";
}

void replay_entries(const Deps &d, py::object self, py::object forge, py::object todo) {
    py::list entries(todo);
    const auto total = entries.size();
    for (size_t k = 0; k < total; ++k) {
        py::object entry = entries[k];
        py::object layer = py::none();
        try {
            py::list fview(pyx::call_method(self, PYX_ID(flat_view)));
            layer = entry_layer(d, fview, entry);
            py::object operation = pyx::call_method(forge, PYX_ID(make_operator), entry.attr(PYX_ID(name)), layer,
                                                    entry.attr(PYX_ID(params)));
            d.logger.attr("debug")("Rebuilding " + std::to_string(k + 1) + "/" + std::to_string(total) + " with <" +
                                   text(operation) + ">");
            py::object new_layers = forge.attr("execute")(operation, "model"_a = self);
            if (new_layers.is_none()) continue;
            self.attr("replace_layer")(layer, new_layers, "source_operation"_a = operation);
        } catch (py::error_already_set &e) {
            // The error stays what it is (text included); a pickle's loader reads from it which change met
            // which layer.
            if (architecture_error(e)) {
                py::error_scope keep;
                if (PyObject_SetAttrString(e.value().ptr(), kReplayedChange,
                                           py::str(entry_description(entry, k, total, layer)).ptr()) < 0)
                    PyErr_Clear();
            }
            throw;
        }
    }
}

void rebuild_arch(const Deps &d, py::object self, py::object forge, py::object changelog, py::object model_args,
                  py::object rebuild_from_scratch) {
    d.logger.attr("debug")("Rebuilding architecture");
    py::object current = self.attr(PYX_ID(_changelog));
    const py::ssize_t n_current = py::len(current);
    const bool scratch = truthy(rebuild_from_scratch);
    py::object todo = changelog;
    if (n_current > 0) {
        if (scratch)
            d.logger.attr("warning")(
                "Rebuilding wipes out the changelog. Current model had %d items in its changelog", n_current);
        else
            todo = entries_past_current(d, current, n_current, changelog);
    }
    // On top of a current change log its leading entries stay: they still
    // describe how the model got its present architecture.
    if (scratch) self.attr(PYX_ID(_changelog)) = py::list();

    py::object session = self.attr(PYX_ID(_graph_surgeon_session));
    // The replay ends only a session it opened itself: a session that was
    // already open belongs to the caller (and makes this start fail).
    const bool own_session = !model_args.is_none() && !in_session(session);
    try {
        if (!model_args.is_none()) pyx::call_method(session, PYX_ID(start), self, model_args);
        replay_entries(d, self, forge, todo);
    } catch (...) {
        // Also when the start itself failed half-way (its surgeon's cache()),
        // and keeping the caller's error rather than a cleanup error.
        if (own_session) {
            py::error_scope keep;
            try {
                if (in_session(session)) pyx::call_method(session, PYX_ID(end));
            } catch (py::error_already_set &) {
            }
        }
        throw;
    }
    if (own_session && in_session(session)) pyx::call_method(session, PYX_ID(end));
}

// What a replacement writes into the new element: its meta entries and its
// model (and a group's children's models), kept to be put back when the
// replacement fails.
struct ElementState {
    py::object element, meta;
    py::dict meta_before;
    std::vector<std::pair<py::object, py::object>> models;

    ElementState(const Deps &d, py::object new_element) : element(new_element) {
        meta = element.attr(PYX_ID(meta));
        // A copy of the entries as stored (links stay links): py::dict(meta) would be the meta itself.
        meta_before = PyDict_Check(meta.ptr()) ? py::reinterpret_steal<py::dict>(PyDict_Copy(meta.ptr())) : py::dict(meta);
        if (!meta_before) throw py::error_already_set();
        models.emplace_back(element, py::getattr(element, PYX_ID(model), py::none()));
        if (is_group(d, element))
            for (py::handle child : py::iter(element))
                models.emplace_back(py::reinterpret_borrow<py::object>(child),
                                    py::getattr(child, PYX_ID(model), py::none()));
    }
    void restore() const {
        meta.attr("clear")();
        meta.attr("update")(meta_before);
        for (const auto &[obj, model] : models) obj.attr(PYX_ID(model)) = model;
    }
};

// Puts new_layer where old_layer stands: at old_layer's position of its parent
// group and under old_layer's model, then in the native model. The native
// model comes last: it is the one change the engine cannot take back, so the
// steps that may still fail (a new element that cannot be placed) run before.
// `placed` tells the caller whether the tree holds new_layer, to undo it.
void put_in_place(const Deps &d, py::object self, py::object old_layer, py::object new_layer, bool &placed) {
    py::object old_meta = old_layer.attr(PYX_ID(meta));
    py::object parent = old_meta["parent"];
    py::object position = old_meta["id"];
    // A layer that an earlier replacement took out still names its old place:
    // replacing it would replace whatever stands there now.
    if (!py::object(parent[position]).is(old_layer))
        pyx::raise(PyExc_ValueError, "Cannot replace layer, old_layer is no longer in this model's layer tree");
    if (old_meta.contains("inheritance")) new_layer.attr(PYX_ID(meta))["inheritance"] = old_meta["inheritance"];
    parent[position] = new_layer;
    placed = true;
    py::object new_meta = new_layer.attr(PYX_ID(meta));
    new_meta["parent"] = parent;
    new_meta["id"] = position;
    py::object owner = old_layer.attr(PYX_ID(model));
    new_layer.attr(PYX_ID(model)) = owner;
    if (is_group(d, new_layer))
        for (py::handle child : py::iter(new_layer)) child.attr(PYX_ID(model)) = owner;
    pyx::call_method(self, PYX_ID(_replace_native_layer), old_layer, new_layer);
}

// Puts old_layer back at the place put_in_place gave new_layer.
void take_out_of_place(py::object old_layer) {
    py::object old_meta = old_layer.attr(PYX_ID(meta));
    py::object owner = old_layer.attr(PYX_ID(model));
    old_meta["parent"][old_meta["id"]] = old_layer;
    old_layer.attr(PYX_ID(model)) = owner;
}

// All or nothing: when a step fails, the change log, the layer tree and the
// new element are as they were, and the native model was not touched.
void replace_layer(const Deps &d, py::object self, py::object old_layer, py::object new_layer,
                   py::object source_operation) {
    if (py::object(old_layer.attr(PYX_ID(model))).ptr() != self.ptr())
        pyx::raise(PyExc_AttributeError, "Cannot replace layer, old_layer doesn't belong to this model");
    if (py::isinstance<py::list>(new_layer) || py::isinstance<py::tuple>(new_layer) || is_group(d, new_layer))
        new_layer = d.LayerGroup(new_layer);
    const ElementState before(d, new_layer);
    py::list changelog = self.attr(PYX_ID(_changelog));
    const auto history = changelog.size();
    bool placed = false;
    try {
        if (truthy(source_operation)) {
            new_layer.attr(PYX_ID(meta))["primitive"] = source_operation.attr(PYX_ID(name));
            pyx::call_method(self, PYX_ID(_update_changelog), old_layer, source_operation);
        }
        put_in_place(d, self, old_layer, new_layer, placed);
    } catch (...) {
        // The caller's error is the one that counts, not one of the undoing.
        py::error_scope keep;
        try {
            if (placed) take_out_of_place(old_layer);
            before.restore();
            py::list log = self.attr(PYX_ID(_changelog));
            if (log.size() > history)
                PySequence_DelSlice(log.ptr(), static_cast<py::ssize_t>(history), PY_SSIZE_T_MAX);
        } catch (py::error_already_set &) {
        }
        throw;
    }
    self.attr(PYX_PRIVATE(Model, corrupted_graph)) = true;
    // A pruned layer comes back as itself: its modules, and the graph, stay.
    if (!new_layer.is(old_layer)) drop_surgeon_cache(self);
}

// Every pair is checked before anything moves: a half-absorbed model would mix
// two models' native layers.
void check_absorbable(const py::list &mine, const py::list &theirs) {
    if (mine.size() != theirs.size())
        pyx::raise(PyExc_AssertionError, "Cannot absorb native, incompatible model flat view");
    for (size_t i = 0; i < mine.size(); ++i) {
        py::handle a = py::type::of(mine[i]), b = py::type::of(theirs[i]);
        if (!a.is(b))
            pyx::raise(PyExc_AssertionError,
                       "Cannot absorb native, layer " + class_name(a) + " should be of same type " + class_name(b));
        py::object meta = theirs[i].attr(PYX_ID(meta));
        for (const char *key : {"native_parent", "native_id"})
            if (!meta.contains(key)) {
                PyErr_SetObject(PyExc_KeyError, py::str(key).ptr());
                throw py::error_already_set();
            }
    }
}

py::object absorb_native(py::object self, py::object other) {
    if (other.is(self)) return self;
    py::list mine(pyx::call_method(self, PYX_ID(flat_view)));
    py::list theirs(pyx::call_method(other, PYX_ID(flat_view)));
    check_absorbable(mine, theirs);
    for (size_t i = 0; i < mine.size(); ++i) pyx::call_method(mine[i], PYX_ID(absorb_native), theirs[i]);
    self.attr(PYX_ID(native_model)) = other.attr(PYX_ID(native_model));
    drop_surgeon_cache(self);
    return self;
}

py::object save_as(const Deps &d, py::object self, py::object f, py::kwargs kwargs) {
    for (const auto &row : kExports) {
        if (equal(f, py::str(row.format))) {
            d.logger.attr("info")(row.line);
            return self.attr(row.method)(**py::dict(kwargs));
        }
    }
    pyx::raise(d.NotSupportedError, "Unknown save format '" + text(f) + "'");
}

py::object clone(const Deps &d, py::object self, py::object retain_profiler) {
    py::object profiler = self.attr(PYX_ID(profiler));
    py::object graph = self.attr(PYX_ID(_graph));
    self.attr(PYX_ID(profiler)) = py::none();
    self.attr(PYX_ID(_graph)) = py::none();
    py::object copy;
    // The source gets its profiler and graph back whatever happens.
    try {
        try {
            copy = d.deepcopy(self);
            if (!profiler.is_none())
                copy.attr(PYX_ID(profiler)) = profiler.attr("clone")("model"_a = copy.attr(PYX_ID(native_model)),
                                                                     "retain_status"_a = retain_profiler);
        } catch (...) {
            py::error_scope keep;
            self.attr(PYX_ID(profiler)) = profiler;
            throw;
        }
        self.attr(PYX_ID(profiler)) = profiler;
        if (!graph.is_none() && !truthy(self.attr(PYX_PRIVATE(Model, corrupted_graph)))) {
            try {
                copy.attr(PYX_ID(_graph)) = graph.attr("clone")(copy, "source_model"_a = self);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_AssertionError)) throw;
                d.logger.attr("debug")("Unable to clone graph of model");
            }
        }
    } catch (...) {
        py::error_scope keep;
        self.attr(PYX_ID(_graph)) = graph;
        throw;
    }
    self.attr(PYX_ID(_graph)) = graph;
    return copy;
}

py::dict dump_pkl_info(py::object self, py::object model_args) {
    py::dict info;
    info["changelog"] = self.attr(PYX_ID(_changelog));
    info["native_info"] = pyx::call_method(self, PYX_ID(dump_native_info));
    info["model_args"] = model_args;
    return info;
}

void export_to_pkl(const Deps &d, py::object self, py::object path, py::object model_args) {
    py::object info = pyx::call_method(self, PYX_ID(dump_pkl_info), model_args);
    d.ZorvatCache().attr("save")(info, path);
    d.logger.attr("info")("Model has been exported to pkl format: " + shown(path));
}

constexpr const char *kPickleMismatch = "The pickle does not match the model: ";

/// The change a replay's error was raised on, or "" when it was raised elsewhere.
std::string replayed_change(const py::error_already_set &e) {
    py::object change = pyx::getattr_or(e.value(), py::str(kReplayedChange), Py_None);
    return PyUnicode_Check(change.ptr()) ? text(change) : "";
}

/// The pickle's architecture rebuilt on this model. Its weights are loaded
/// straight after, so the factorisations the replay runs only need to give
/// their shapes: computing them (seconds per layer on a real network) would be
/// thrown away.
void rebuild_for_load(py::object self, py::object pkl_info, py::object forge, py::object rebuild_from_scratch) {
    py::object set_structure_only =
        py::module_::import("zorvat.core.forge.primitives._factorisation").attr("set_structure_only");
    py::object before = set_structure_only(true);
    try {
        self.attr("rebuild_arch")(forge, pkl_info["changelog"],
                                  "model_args"_a = pkl_info.attr("get")("model_args", py::none()),
                                  "rebuild_from_scratch"_a = rebuild_from_scratch);
    } catch (py::error_already_set &e) {
        {
            py::error_scope keep;
            set_structure_only(before);
        }
        const std::string note = architecture_error(e) ? replayed_change(e) : "";
        if (note.empty()) throw;
        py::raise_from(e, PyExc_ValueError, (kPickleMismatch + note + ": " + text(e.value())).c_str());
        throw py::error_already_set();
    }
    set_structure_only(before);
}

py::object load_pkl_info(py::object self, py::object pkl_info, py::object forge, py::object rebuild_from_scratch) {
    rebuild_for_load(self, pkl_info, forge, rebuild_from_scratch);
    // Looked up before the guard: a pickle without it is a KeyError of its own, not a weight mismatch.
    py::object native_info = pkl_info["native_info"];
    try {
        pyx::call_method(self, PYX_ID(load_native_info), native_info);
    } catch (py::error_already_set &e) {
        // Same changes on layers of the same kinds, but other widths or layers: the weights tell.
        if (!e.matches(PyExc_RuntimeError) && !e.matches(PyExc_KeyError) && !e.matches(PyExc_ValueError)) throw;
        py::raise_from(e, PyExc_ValueError,
                       (std::string(kPickleMismatch) + "its weights do not fit the rebuilt model: " +
                        text(e.value())).c_str());
        throw py::error_already_set();
    }
    return self;
}

py::object load_from_pkl(const Deps &d, py::object self, py::object path, py::object forge) {
    py::object info = d.ZorvatCache().attr("load")("path"_a = path, "raise_on_miss"_a = true);
    pyx::call_method(self, PYX_ID(load_pkl_info), info, forge);
    d.logger.attr("info")("Model reloaded from " + shown(path));
    return self;
}

void prepare_quantization_export(const Deps &d, py::object self) {
    d.logger.attr("debug")("Processing model for quantization export");
    py::list fview(pyx::call_method(self, PYX_ID(flat_view)));
    for (py::handle layer : fview)
        if (truthy(d.isquantized(layer))) d.prepare_layer_export(layer);
}

// ------------------------------------------------------------- LayerGroup

void group_init(const Deps &d, py::object self, py::object iterable) {
    // A group handed in gives its children, not itself as one child.
    if (is_group(d, iterable)) iterable = py::list(iterable);
    py::list data(py::list(d.cast_list(iterable)));
    py::list own;
    for (py::handle child : data) own.append(child);  // never share the caller's list
    self.attr(PYX_PRIVATE(LayerGroup, data)) = own;
    self.attr(PYX_ID(meta)) = d.LayerMeta();
    self.attr(PYX_ID(model)) = py::none();
    for (size_t i = 0; i < own.size(); ++i) pyx::call_method(self, PYX_ID(_claim_meta), own[i], py::int_(i));
}

py::object group_data(py::object self) { return self.attr(PYX_PRIVATE(LayerGroup, data)); }

bool group_contains(py::object self, py::object item) {
    for (py::handle child : py::iter(group_data(self)))
        if (child.is(item)) return true;
    return false;
}

py::object group_getitem(py::object self, py::object item) {
    py::object data = group_data(self);
    if (py::isinstance<py::slice>(item)) return py::list(data[item]);
    return data[item];
}

// A slice takes the layers of an iterable, as a list does. The layers given
// are claimed at their positions, then every child that moved because the
// slice changed the length before it: a layer that cannot be claimed stops the
// assignment before any child already there is touched.
void group_set_slice(py::object self, py::list data, py::object slice, py::object layers) {
    if (!py::hasattr(layers, "__iter__"))
        pyx::raise(PyExc_TypeError,
                   "LayerGroup slice assignment needs an iterable of layers, not " + type_name(layers));
    py::list given(layers);
    py::list before(py::reinterpret_steal<py::object>(PyList_GetSlice(data.ptr(), 0, PY_SSIZE_T_MAX)));
    py::list after(py::reinterpret_steal<py::object>(PyList_GetSlice(data.ptr(), 0, PY_SSIZE_T_MAX)));
    if (PyObject_SetItem(after.ptr(), slice.ptr(), given.ptr()) != 0) throw py::error_already_set();
    py::ssize_t first = 0, stop = 0, step = 1;
    if (PySlice_Unpack(slice.ptr(), &first, &stop, &step) != 0) throw py::error_already_set();
    PySlice_AdjustIndices(static_cast<py::ssize_t>(before.size()), &first, &stop, step);
    std::vector<char> assigned(after.size(), 0);
    for (size_t k = 0; k < given.size(); ++k)
        assigned[static_cast<size_t>(first + static_cast<py::ssize_t>(k) * step)] = 1;
    for (size_t j = 0; j < after.size(); ++j)
        if (assigned[j]) pyx::call_method(self, PYX_ID(_claim_meta), after[j], py::int_(j));
    for (size_t j = 0; j < after.size(); ++j)
        if (!assigned[j] && (j >= before.size() || !after[j].is(before[j])))
            pyx::call_method(self, PYX_ID(_claim_meta), after[j], py::int_(j));
    if (PyList_SetSlice(data.ptr(), 0, PY_SSIZE_T_MAX, after.ptr()) != 0) throw py::error_already_set();
}

// All or nothing: the group holds the layer only once it is claimed, and a
// position counted from the end is recorded as the real one.
void group_setitem(py::object self, py::object i, py::object layer) {
    py::list data = group_data(self);
    if (PySlice_Check(i.ptr())) return group_set_slice(self, data, i, layer);
    const auto size = static_cast<py::ssize_t>(data.size());
    auto position = int_arg<py::ssize_t>(i, "LayerGroup position i");
    if (position < 0) position += size;
    if (position < 0 || position >= size)
        pyx::raise(PyExc_IndexError, "LayerGroup position i " + repr_text(i) + " is out of range for a group of " +
                                         std::to_string(size) + " children");
    pyx::call_method(self, PYX_ID(_claim_meta), layer, py::int_(position));
    data[static_cast<size_t>(position)] = layer;
}

void group_delitem(py::object self, py::object i) {
    py::list data = group_data(self);
    if (PyObject_DelItem(data.ptr(), i.ptr()) != 0) throw py::error_already_set();
    for (size_t j = 0; j < data.size(); ++j) pyx::call_method(self, PYX_ID(_claim_meta), data[j], py::int_(j));
}

void group_append(py::object self, py::object layer) {
    py::list data = group_data(self);
    pyx::call_method(self, PYX_ID(_claim_meta), layer, py::int_(data.size()));
    data.append(layer);
}

void claim_meta(py::object self, py::object layer, py::object i) {
    py::object meta = layer.attr(PYX_ID(meta));
    meta["parent"] = self;
    meta["id"] = i;
    layer.attr(PYX_ID(model)) = self.attr(PYX_ID(model));
}

py::list group_flat_view(py::object self) {
    py::list out;
    for (py::handle child : py::iter(group_data(self)))
        for (py::handle leaf : py::iter(pyx::call_method(child, PYX_ID(flat_view))))
            if (truthy(leaf)) out.append(leaf);
    return out;
}

// ---------------------------------------------------------------- classes

py::object define_change_log_entry(py::module_ &m) {
    return define_named_tuple(m, "ModelChangeLogEntry", "ModelChangeLogEntry",
                              py::make_tuple("fview_idx", "name", "params"));
}

// The graph module parses models and so depends on this module; its parser
// class is therefore looked up when a model first asks for it.
py::object define_default_parser_slot(py::module_ &m) {
    return pyx::ClassBuilder(m, "_DefaultGraphParserClass")
        .doc("Class attribute that resolves to the graph module's ModelGraphParser when read.")
        .def("__get__", [](py::object, py::object, py::object) -> py::object {
            return py::module_::import("zorvat.framework.graph.graph").attr("ModelGraphParser");
        }, "instance"_a, "owner"_a = py::none(), "The graph module's ModelGraphParser, imported on first read.")
        .finalize();
}

void define_model(py::module_ &m, const Deps &d) {
    py::object cpu = d.Device.attr("CPU");
    pyx::ClassBuilder(m, "Model", pyx::bases(d.ABC))
        .doc("Framework-neutral model: the native model, its layer tree, graph, graph-surgeon session, profiler "
             "and the change log of the operators applied to it.")
        .attr("backend", py::none())
        .attr("_graph_parsing_cls", d.DefaultGraphParserClass())
        .attr("_graph_surgeon_session_cls", d.GraphSurgeonSession)
        .def("__init__", [&d](py::object self, py::object native_model, py::object name) {
            model_init(d, self, native_model, name);
        }, "native_model"_a, "name"_a = py::none(),
             "Wraps `native_model`, parses its layer tree and names the model (a generated name when `name` is None).")
        .def("__repr__", &model_repr, "The model's class name and its name: ClassName(name).")
        .def("native_model_in_mode_of",
             [](py::object self, py::object) -> py::object { return self.attr("native_model"); }, "reference"_a,
             "The native model to hand back to the user, in the mode (training or evaluation) that `reference`, "
             "the user's native model, is in. This base hands it back as it is; a framework package with modes "
             "sets them.")
        .def_property_readonly("graph", [&d](py::object self) { return model_graph(d, self); },
                               "The parsed graph or None; a warning is logged when the layer tree changed since.")
        .def("get_graph_surgeon", [](py::object self) {
            return pyx::call_method(self.attr(PYX_ID(_graph_surgeon_session)), PYX_ID(get_session_surgeon));
        }, "The surgeon of the running graph-surgeon session; RuntimeError when none runs.")
        .def("graph_surgeon_session", [](py::object self, py::object model_args) {
            return pyx::call_method(self.attr(PYX_ID(_graph_surgeon_session)), PYX_ID(make_session), self, model_args);
        }, "model_args"_a,
             "A `with` scope that runs a graph-surgeon session on this model and its example inputs, ended however "
             "the block is left.")
        .def("register_graph_mutation", [&d](py::object self, py::object mutation) {
            register_graph_mutation(d, self, mutation);
        }, "graph_mutation"_a, "Adds a mutation that the model's graph parser applies to every graph it parses.")
        .def("enable_profiler", &enable_profiler, "data_splits"_a, "eval_profiler_function"_a = py::none(),
             "Makes, stores and returns a new profiler, with `eval_profiler_function` registered when given.")
        .def("_make_profiler", [](py::object, py::object) { return py::none(); }, "data_splits"_a, pyx::abstract,
             "Must return a profiler of this model for `data_splits`, with the framework's profiling function "
             "registered.")
        .def("dump_native_info", [](py::object) { return py::none(); }, pyx::abstract,
             "Must return the picklable state of the native model.")
        .def("load_native_info", [](py::object self, py::object) { return self; }, "native_state"_a, pyx::abstract,
             "Must reload the native model from a state that dump_native_info gave, and return the model.")
        .def("non_finite_weights", [](py::object self) -> py::object {
            return model_is_finite(self) ? py::object(py::none()) : py::object(py::str("its weights"));
        }, "None when every weight of the native model is finite, else a text naming those that are not; the "
           "framework package names them, the base reads the whole native state and names none.")
        .def("checkpoint_hash", [](py::object self) { return py::str(self.attr(PYX_ID(native_model))); },
             "The text form of the native model, from which checkpoint signatures are computed.")
        .def("_parse_into_graph", [](py::object, py::object) -> py::object { raise_not_implemented(); }, "args"_a,
             pyx::abstract, "Must parse the native model into a graph, with `args` as its example inputs.")
        .def("parse_into_graph", &parse_into_graph, "args"_a,
             "The cached graph while it is sound; otherwise a graph parsed anew from `args`, then cached.")
        .def("flat_view", [](py::object self) {
            return pyx::call_method(self.attr(PYX_ID(layer_group)), PYX_ID(flat_view));
        }, "Every layer of the layer tree, in order.")
        .def("describe_changes", [](py::object, py::object) { return py::list(); }, "reference"_a,
             "One text per layer of `reference` that this model changed, \"<quoted name>: <how>\" (channels kept, "
             "ranks of a factorisation, precision); the framework package describes its own layers, the base "
             "knows of none.")
        .def("leave_shared_layers", [](py::object, py::object) { return py::list(); }, "model_args"_a = py::none(),
             "Marks the layers used in more than one place (sharing a parameter with another layer, or called more "
             "than once on the example inputs `model_args` when given) and the frozen ones as layers no operator "
             "changes, and returns one text per such layer naming it and why; the base knows of no such layer.")
        .def("_update_changelog", [&d](py::object self, py::object layer, py::object operation) {
            update_changelog(d, self, layer, operation);
        }, "layer"_a, "operation"_a, "Appends an entry for `operation` on `layer`, addressed by flat-view position.")
        .def("rebuild_arch", [&d](py::object self, py::object forge, py::object changelog, py::object model_args,
                                  py::object rebuild_from_scratch) {
            rebuild_arch(d, self, forge, changelog, model_args, rebuild_from_scratch);
        }, "forge"_a, "changelog"_a, "model_args"_a = py::none(), "rebuild_from_scratch"_a = true,
             "Replays `changelog` through `forge`, from scratch or past the current change log, in a surgeon "
             "session when `model_args` is given.")
        .def("replace_layer", [&d](py::object self, py::object old_layer, py::object new_layer,
                                   py::object source_operation) {
            replace_layer(d, self, old_layer, new_layer, source_operation);
        }, "old_layer"_a, "new_layer"_a, "source_operation"_a = py::none(),
             "Puts `new_layer` (a layer, or a list or group of them) in place of `old_layer` in the tree and the "
             "native model, logging `source_operation`; an open surgeon session's graph is traced anew.")
        .def("_replace_native_layer", [](py::object, py::object, py::object) { return py::none(); }, "old_layer"_a,
             "new_layer"_a, pyx::abstract,
             "Must replace, inside the native model, the native layer of `old_layer` by that (or those) of "
             "`new_layer`.")
        .def("_parse_native", [](py::object) { return py::none(); }, pyx::abstract,
             "Must fill layer_group from the native model, placing every layer through the group's operations.")
        .def("flat_native_dict_view", [](py::object) { return py::none(); }, pyx::abstract,
             "Must return a dictionary from a unique name to each native layer of the native model.")
        .def("absorb_native", &absorb_native, "model"_a,
             "Takes over the native layers and native model of a structurally identical `model` (an open surgeon "
             "session's graph is traced anew); returns this model.")
        .def("save_as", [&d](py::object self, py::object f, py::kwargs kwargs) { return save_as(d, self, f, kwargs); },
             "f"_a, "Exports the model in format `f` (onnx, jit, tflite, native, pkl or kvorx) with that export's "
             "keyword arguments.")
        .def("clone", [&d](py::object self, py::object retain_profiler) { return clone(d, self, retain_profiler); },
             "retain_profiler"_a = false,
             "A deep copy of the model, with a clone of its profiler and of a sound graph.")
        .def("get_parameters", [](py::object) { return py::none(); }, pyx::abstract,
             "Must return the model's parameters in the framework's form.")
        .def("export_to_onnx", [](py::object, py::object, py::object, py::object, py::object, py::object,
                                  py::object) -> py::object { raise_not_implemented(); },
             "dataloader"_a, "batch_size"_a = 1, "path"_a = "output.onnx", "precision"_a = "fp32", "device"_a = cpu,
             "dynamic_input"_a = "b", "Exports model to onnx.")
        .def("export_to_jit", [](py::object, py::object, py::object, py::object, py::object) -> py::object {
            raise_not_implemented();
        }, "dataloader"_a, "batch_size"_a = 1, "path"_a = "output.jit", "device"_a = cpu, "Exports model to JIT.")
        .def("export_to_tflite", [](py::object, py::object, py::object, py::object, py::object, py::object,
                                    py::object) -> py::object { raise_not_implemented(); },
             "dataloader"_a, "batch_size"_a = 1, "path"_a = "output.tflite", "precision"_a = "fp32", "device"_a = cpu,
             "dynamic_input"_a = "b", "Exports model to TFlite.")
        .def("export_to_native", [](py::object, py::object, py::object, py::object, py::object) -> py::object {
            raise_not_implemented();
        }, "path"_a, "overwrite"_a = true, "include_optimizer"_a = true, "save_format"_a = "h5",
             "Exports model to native.")
        .def("export_to_kvorx", [](py::object, py::kwargs) -> py::object { raise_not_implemented(); },
             "Exports model to kvorx format.")
        .def("dump_pkl_info", &dump_pkl_info, "model_args"_a = py::none(),
             "The picklable record of the model: its change log, native state and `model_args`.")
        .def("export_to_pkl", [&d](py::object self, py::object path, py::object model_args) {
            export_to_pkl(d, self, path, model_args);
        }, "path"_a, "model_args"_a = py::none(),
             "Saves the record of dump_pkl_info to `path` through the result cache.")
        .def("load_pkl_info", &load_pkl_info, "pkl_info"_a, "forge"_a, "rebuild_from_scratch"_a = true,
             "Replays the record's change log through `forge`, then loads its native state; returns the model.")
        .def("load_from_pkl", [&d](py::object self, py::object path, py::object forge) {
            return load_from_pkl(d, self, path, forge);
        }, "path"_a, "forge"_a,
             "Applies the record that export_to_pkl saved at `path`; returns the model. The file is unpickled: "
             "load only files you trust.")
        .def("prepare_quantization_export", [&d](py::object self) { prepare_quantization_export(d, self); },
             "Prepares every quantized layer of the flat view for export.")
        .finalize();
}

py::object define_layer_group(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder group(m, "LayerGroup");
    def_weak_attribute(group, "model", d.WeakLink, "The model whose layer tree holds this group (held weakly), or None.");
    return group
        .doc("Ordered container of layers and nested groups; every placement records the child's parent, "
             "position and model.")
        .def("__init__", [&d](py::object self, py::object iterable) { group_init(d, self, iterable); },
             "iterable"_a = py::none(), "A group of the children of `iterable` (a group gives its children).")
        .def("__repr__", [](py::object self) {
            return py::str("<LayerGroup: {}>").format(pyx::getattr_or(self, PYX_PRIVATE(LayerGroup, data), py::list()));
        }, "<LayerGroup: [children]>.")
        .def("__iter__", [](py::object self) { return py::iter(group_data(self)); }, "Iterates over the children.")
        .def("__len__", [](py::object self) { return py::len(group_data(self)); }, "The number of children.")
        .def("__contains__", &group_contains, "item"_a, "Whether `item` itself is a child (by identity).")
        .def("__getitem__", &group_getitem, "item"_a, "The child at `item`; a slice gives a list.")
        .def("__setitem__", &group_setitem, "i"_a, "layer"_a, "Puts `layer` at position `i` and claims it.")
        .def("__delitem__", &group_delitem, "i"_a, "Removes the child(ren) at `i` and claims the rest anew.")
        .def("append", &group_append, "layer"_a, "Claims `layer` and adds it at the end.")
        .def("_claim_meta", &claim_meta, "layer"_a, "i"_a,
             "Records this group as `layer`'s parent, `i` as its position and the group's model as its model.")
        .def("flat_view", &group_flat_view, "The layers of the tree below this group, in order.")
        .finalize();
}

} // namespace

PYBIND11_MODULE(model, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    deps.ModelChangeLogEntry = define_change_log_entry(m);
    deps.DefaultGraphParserClass = define_default_parser_slot(m);
    define_model(m, deps);
    deps.LayerGroup = define_layer_group(m, deps);
}

// Messages, events, triggers, the loop state tree and the publish/subscribe base
// of the training-loop extensions.
//
// The state records and the message records live here rather than in `loop`
// because the extension bases need them and this module loads first; `loop`
// re-exports them under its own name.
#include "zorvat/support/loop_batch_calls.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/unpack.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object logger;
    py::object OrderedSet, sorted, attrgetter, cast_tuple;
    // POSSIBLE_TRIGGERS is read from the module at call time: rebinding it
    // (a plugin or a test adding keywords) must take effect.
    py::object module;
    py::object StateMessageTuple, EventTuple;  // the namedtuple bases
    py::object StateMessage, TrainingLoopEvent;
    py::object Trigger, ModuloTrigger, ContainsTrigger;
    py::object StateRecord, empty_record, TrainingLoopState;
    py::object TrainingLoopExtension, PublisherExtension, EventPublisher, SubscriberExtension;
    py::object base_event_do;  // SubscriberExtension's own event_do entry, to tell an override from it
    // The members of the module's own classes as their class mappings hold them, to
    // tell at a glance whether an object still uses them (then its C++ body is called
    // directly) or a subclass replaced them.
    py::object own_receive, own_publish, own_subscribers_by_priority, own_current_epoch_nb,
        own_current_iteration_nb, own_current_epoch, own_epoch_records;
    py::object own_triggered, own_modulo_triggered, own_contains_triggered, own_main_loop;
    py::object own_state_epochs, own_state_iterations;
    py::object own_new_batch, own_event_publish;  // what the loop calls directly (see define_batch_calls)
    // The training loop's own counters (its class loads after this module, so they are
    // taken when the first event is numbered): while a loop keeps them, an event's
    // number is counted from the loop's state here (see counted_number).
    mutable py::object own_loop_epochs, own_loop_iterations, own_loop_epoch_nb, own_loop_iteration_nb;
};

const char *const kTriggerKeywords[] = {
    "before_training",    "before_epoch",      "after_epoch", "after_training",  "before_n_epoch",
    "after_n_epoch",      "before_n_iteration", "after_n_iteration", "epochs", "iterations",
    "after_iteration",    "before_iteration",  "at_reloading"};

const char *const kBehaviours[] = {"both_state_sub", "if_no_sub", "only_sub"};

void load_deps(py::module_ &m, Deps &d) {
    d.module = m;
    py::module_::import("zorvat.console_log");
    py::object tools = py::module_::import("zorvat.core.tools");
    d.OrderedSet = py::module_::import("ordered_set").attr("OrderedSet");
    d.sorted = py::module_::import("builtins").attr("sorted");
    d.attrgetter = py::module_::import("operator").attr("attrgetter");
    d.cast_tuple = tools.attr("cast_tuple");
    d.logger = take_logger(m);
}

// ------------------------------------------------------------------ plain text

/// The words of a trigger keyword, as str.split("_") gives them.
std::vector<std::string> split_words(const std::string &s) {
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        size_t pos = s.find('_', start);
        parts.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    return parts;
}

bool is_text(py::handle obj, const char *expected) {
    return PyUnicode_Check(obj.ptr()) && PyUnicode_CompareWithASCIIString(obj.ptr(), expected) == 0;
}

bool known_behaviour(py::handle behaviour) {
    for (const char *b : kBehaviours)
        if (is_text(behaviour, b)) return true;
    return false;
}

// ------------------------------------------------------------------ records

py::object define_state_message_tuple(py::module_ &m) {
    return define_named_tuple(m, "_StateMessageTuple", "StateMessageTuple",
                              py::make_tuple("key", "value", "destination"));
}

py::object define_event_tuple(py::module_ &m) {
    py::kwargs defaults;
    defaults["defaults"] = py::make_tuple(py::none());
    return define_named_tuple(m, "_TrainingLoopEventTuple", "TrainingLoopEventTuple",
                              py::make_tuple("key", "value", "destination"), defaults);
}

py::object define_state_message(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "StateMessage", pyx::bases(d.StateMessageTuple))
        .doc("A value to be written into the loop state at the level named by `destination`.")
        .attr("__slots__", py::tuple())
        .finalize();
}

bool event_eq(py::object self, py::object other) {
    if (PyUnicode_Check(other.ptr())) return equal(self.attr(PYX_ID(key)), other);
    if (PyTuple_Check(other.ptr()) && PyTuple_GET_SIZE(other.ptr()) == 3) {
        PyObject *r = PyTuple_Type.tp_richcompare(self.ptr(), other.ptr(), Py_EQ);
        if (!r) throw py::error_already_set();
        return truthy(py::reinterpret_steal<py::object>(r));
    }
    return false;
}

py::object define_training_loop_event(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "TrainingLoopEvent", pyx::bases(d.EventTuple))
        .doc("A loop event with its epoch or iteration number; equal to the text of its key.")
        .attr("__slots__", py::tuple())
        .def("__eq__", &event_eq, "other"_a, "Equal to its key text, or to a three-field tuple of equal fields.")
        .def("__ne__", [](py::object self, py::object other) -> bool {
            return !truthy(pyx::call_method(self, PYX_ID(__eq__), other));
        }, "other"_a, "The negation of __eq__, which a subclass may override.")
        // Equal to its key text, so it must hash like it.
        .def("__hash__", [](py::object self) { return py::hash(self.attr(PYX_ID(key))); },
             "The hash of the key text.")
        .finalize();
}

// ------------------------------------------------------------------ triggers

void define_possible_triggers(py::module_ &m) {
    py::list possible;
    for (const char *k : kTriggerKeywords) possible.append(k);
    m.attr("POSSIBLE_TRIGGERS") = possible;
}

py::object trigger_new(const Deps &d, py::object cls, py::object key, py::object value, py::object destination) {
    // Values from configuration files arrive as lists; a trigger must stay
    // hashable to live in a subscriber's trigger set.
    if (PyList_Check(value.ptr())) value = py::tuple(value);
    return d.EventTuple.attr("__new__")(cls, key, value, destination);
}

py::object trigger_factory(const Deps &d, py::object cls, py::object key, py::object value) {
    py::object kind;
    if (value.is_none()) kind = cls;
    else if (PyLong_Check(value.ptr())) kind = d.ModuloTrigger;
    else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) kind = d.ContainsTrigger;
    else pyx::raise(PyExc_TypeError, "Base factory only knows how to build three types from type(n)");
    return kind(key, value, py::none());
}

// "epochs"/"iterations" list numbers, "<when>_<subject>" fires every time,
// "<when>_n_<subject>" every n-th time.
py::object trigger_from_keyword(const Deps &d, py::object key, py::object value) {
    py::object keywords = d.module.attr(PYX_ID(POSSIBLE_TRIGGERS));
    int in = PySequence_Contains(keywords.ptr(), key.ptr());
    if (in < 0) throw py::error_already_set();
    if (!in) pyx::raise(PyExc_TypeError, "Does not recognize '" + text(key) + "' to turn into a Trigger");
    py::object factory = d.Trigger.attr("factory");
    std::string keyword = text(key);
    std::vector<std::string> parts = split_words(keyword);
    if (parts.size() == 1) {
        pyx::check(!value.is_none(), "the trigger keyword '" + keyword + "' needs a value: the " + keyword +
                                         " to fire after (a number or a list of numbers), not None");
        return factory("after_" + keyword.substr(0, keyword.size() - 1), d.cast_tuple(value));
    }
    if (parts.size() == 2) {
        py::object n = (parts[1] == "epoch" || parts[1] == "iteration") ? py::object(py::int_(1)) : py::none();
        return factory(key, n);
    }
    if (parts.size() == 3) {
        pyx::check(!value.is_none(), "the trigger keyword '" + keyword + "' needs a value: fire every n-th " +
                                         parts[2] + ", n a number, not None");
        // Every 0-th event would divide by zero at the first event, long after the
        // loop was built: refused here, where the keyword is named.
        // False is 0 here: a subscriber's keywords skip it as "not asked for", and
        // a direct call that gives it is refused alike.
        if (PyLong_Check(value.ptr()) && !greater(value, py::int_(0)))
            pyx::raise(PyExc_ValueError, keyword + " must be 1 or more (fire every n-th " + parts[2] + "), not " +
                                             repr_text(value));
        return factory(parts[0] + "_" + parts[2], value);
    }
    pyx::raise(PyExc_TypeError,
               text(py::str("Trigger creation bad format from key='{}', value='{}'").format(key, value)));
}

bool same_key(py::handle event, py::handle trigger) {
    return equal(event.attr(PYX_ID(key)), trigger.attr(PYX_ID(key)));
}

py::object define_trigger(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "Trigger", pyx::bases(d.EventTuple))
        .doc("Fires on every loop event whose key is the trigger's key.")
        .attr("__slots__", py::tuple())
        .def_staticmethod("__new__", [&d](py::object cls, py::object key, py::object value, py::object destination) {
            return trigger_new(d, cls, key, value, destination);
        }, "cls"_a, "key"_a, "value"_a, "destination"_a = py::none(),
             "A trigger whose list value is kept as a tuple, so that the trigger stays hashable.")
        .def("triggered", [](py::object self, py::object event) -> bool { return same_key(event, self); }, "event"_a,
             "Whether the event fires this trigger: here, whether its key is the trigger's key.")
        .def_classmethod("factory", [&d](py::object cls, py::object key, py::object value) {
            return trigger_factory(d, cls, key, value);
        }, "key"_a, "value"_a = py::none(),
             "A trigger for `key`: this class without a value, a ModuloTrigger for a number, a ContainsTrigger "
             "for a list or tuple of numbers.")
        .def_classmethod("factory_from_keyword", [&d](py::object, py::object key, py::object value) {
            return trigger_from_keyword(d, key, value);
        }, "key"_a, "value"_a = py::none(),
             "The trigger a subscriber keyword asks for (one of POSSIBLE_TRIGGERS) with its value.")
        .finalize();
}

bool modulo_triggered(py::object self, py::object event) {
    if (!same_key(event, self)) return false;
    PyObject *r = PyNumber_Remainder(event.attr(PYX_ID(value)).ptr(), self.attr(PYX_ID(value)).ptr());
    if (!r) throw py::error_already_set();
    return equal(py::reinterpret_steal<py::object>(r), py::int_(0));
}

bool contains_triggered(py::object self, py::object event) {
    if (!same_key(event, self)) return false;
    int r = PySequence_Contains(self.attr(PYX_ID(value)).ptr(), event.attr(PYX_ID(value)).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object define_modulo_trigger(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "ModuloTrigger", pyx::bases(d.Trigger))
        .doc("Fires when, in addition, the event's number is a multiple of the trigger's value.")
        .attr("__slots__", py::tuple())
        .def("triggered", &modulo_triggered, "event"_a,
             "Whether the event has the trigger's key and a number that is a multiple of the trigger's value.")
        .finalize();
}

py::object define_contains_trigger(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "ContainsTrigger", pyx::bases(d.Trigger))
        .doc("Fires when, in addition, the event's number is one of the trigger's values.")
        .attr("__slots__", py::tuple())
        .def("triggered", &contains_triggered, "event"_a,
             "Whether the event has the trigger's key and a number among the trigger's values.")
        .finalize();
}

// ------------------------------------------------------------------ state tree

void record_init(py::object self, py::object restrict, py::kwargs kwargs) {
    self.attr(PYX_ID(_dict)) = py::dict(kwargs);
    self.attr(PYX_ID(iteration_records)) = py::list();
    self.attr(PYX_ID(restricted)) = restrict;
}

void record_setitem(py::object self, py::object key, py::object value) {
    if (truthy(self.attr(PYX_ID(restricted))))
        pyx::raise(PyExc_TypeError, "Restricted access, writing is prohibited from outside the class");
    self.attr(PYX_ID(_dict))[key] = value;
}

// The shared empty record is written as a reference to this module's one, so a
// restored state has the same cheap slots as a live one.
py::object record_reduce_ex(const Deps &d, py::object self, py::object protocol) {
    if (d.empty_record && self.is(d.empty_record)) return py::str("_empty_record");
    return py::module_::import("builtins").attr("object").attr("__reduce_ex__")(self, protocol);
}

py::object define_state_record(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "StateRecord")
        .doc("One node of the loop state tree: an insertion-ordered mapping and its child records.")
        .def("__init__", &record_init, "restrict"_a = false,
             "A record holding the keyword entries; a restricted one refuses item writes.")
        .def("__getitem__", [](py::object self, py::object item) -> py::object {
            return self.attr(PYX_ID(_dict))[item];
        }, "item"_a, "The entry under `item`.")
        .def("__setitem__", &record_setitem, "key"_a, "value"_a,
             "Writes an entry; a restricted record raises TypeError.")
        .def("__len__", [](py::object self) { return py::len(self.attr(PYX_ID(_dict))); }, "The number of entries.")
        .def("keys", [](py::object self) { return self.attr(PYX_ID(_dict)).attr("keys")(); },
             "The entry keys, in insertion order.")
        .def("values", [](py::object self) { return self.attr(PYX_ID(_dict)).attr("values")(); },
             "The entry values, in insertion order.")
        .def("items", [](py::object self) { return self.attr(PYX_ID(_dict)).attr("items")(); },
             "The (key, value) entries, in insertion order.")
        .def_property_readonly("current_iteration", [](py::object self) -> py::object {
            return self.attr(PYX_ID(iteration_records))[py::int_(-1)];
        }, "The last of the child records.")
        .def("__reduce_ex__", [&d](py::object self, py::object protocol) {
            return record_reduce_ex(d, self, protocol);
        }, "protocol"_a, "Pickles the shared empty record by reference, any other record as a plain object.")
        .finalize();
}

py::object define_empty_record(py::module_ &m, const Deps &d) {
    py::object empty = d.StateRecord("restrict"_a = true);
    m.attr("_empty_record") = empty;
    return empty;
}

void state_init(const Deps &d, py::object self, py::kwargs kwargs) {
    pyx::super(d.TrainingLoopState, self).attr("__init__")(**kwargs);
    self.attr(PYX_ID(current_batch)) = py::none();
    self.attr(PYX_ID(loss_dict)) = py::dict();
    self.attr(PYX_ID(finished)) = false;
}

/// The member `name` as the class of `obj` defines it, not looking at the object
/// itself: borrowed, null when the class has none.
PyObject *class_member(py::handle obj, py::handle name) { return _PyType_Lookup(Py_TYPE(obj.ptr()), name.ptr()); }

/// The entry `name` of the object's own mapping: borrowed, null when it has no
/// such entry (or no mapping).
PyObject *own_entry(py::handle obj, py::handle name) {
    PyObject **dict = _PyObject_GetDictPtr(obj.ptr());
    if (!dict || !*dict) return nullptr;
    PyObject *value = PyDict_GetItemWithError(*dict, name.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

/// Whether `obj` uses the member `name` exactly as `own` (a module class's entry):
/// neither its class nor the object itself replaced it.
bool uses_own(py::handle obj, py::handle name, const py::object &own) {
    return class_member(obj, name) == own.ptr() && !own_entry(obj, name);
}

void state_new_batch(const Deps &d, py::object self, py::object batch) {
    self.attr(PYX_ID(current_batch)) = batch;
    self.attr(PYX_ID(loss_dict)) = py::dict();
    // Once per batch: straight to the running epoch's slots while the state's
    // record properties are this module's own.
    if (class_member(self, PYX_ID(current_epoch)) == d.own_current_epoch.ptr() &&
        class_member(self, PYX_ID(epoch_records)) == d.own_epoch_records.ptr()) {
        py::object epochs = self.attr(PYX_ID(iteration_records));
        if (PyList_CheckExact(epochs.ptr()) && PyList_GET_SIZE(epochs.ptr()) > 0) {
            py::handle current = PyList_GET_ITEM(epochs.ptr(), PyList_GET_SIZE(epochs.ptr()) - 1);
            py::object slots = current.attr(PYX_ID(iteration_records));
            if (PyList_CheckExact(slots.ptr())) {
                if (PyList_Append(slots.ptr(), d.empty_record.ptr()) < 0) throw py::error_already_set();
                return;
            }
        }
    }
    self.attr(PYX_ID(current_epoch)).attr(PYX_ID(iteration_records)).attr("append")(d.empty_record);
}

/// The records a nested update writes into: the root alone, the epochs, or the
/// iterations of the current epoch.
py::object records_at_level(py::object self, py::object level) {
    std::string lv = PyUnicode_Check(level.ptr()) ? text(level) : std::string();
    if (lv == "global") return py::make_tuple(self);
    if (lv == "epoch") return self.attr(PYX_ID(epoch_records));
    if (lv == "iteration") return self.attr(PYX_ID(current_epoch)).attr(PYX_ID(iteration_records));
    pyx::raise(PyExc_ValueError, text(py::str("Unknown update level '{}'").format(level)));
}

void state_nested_update(const Deps &d, py::object self, py::object level, py::object key, py::object value,
                         py::object n) {
    py::object records = records_at_level(self, level);
    py::object record = records[n];
    // Iteration slots share the empty record until something is written there.
    if (record.is(d.empty_record)) {
        record = d.StateRecord("restrict"_a = self.attr(PYX_ID(restricted)));
        records[n] = record;
    }
    if (PyObject_SetItem(record.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

size_t state_iterations(const Deps &d, py::object self) {
    // Asked for every numbered event: the epoch list itself rather than its property.
    py::object epochs = class_member(self, PYX_ID(epoch_records)) == d.own_epoch_records.ptr()
                            ? self.attr(PYX_ID(iteration_records)) : self.attr(PYX_ID(epoch_records));
    size_t total = 0;
    for (py::handle rec : epochs) {
        py::object slots = rec.attr(PYX_ID(iteration_records));
        total += PyList_CheckExact(slots.ptr()) ? static_cast<size_t>(PyList_GET_SIZE(slots.ptr())) : py::len(slots);
    }
    return total;
}

py::object define_training_loop_state(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "TrainingLoopState", pyx::bases(d.StateRecord))
        .doc("Root of the loop state tree: the global record, its epoch records and their iteration slots.")
        .def("__init__", [&d](py::object self, py::kwargs kwargs) { state_init(d, self, kwargs); },
             "An empty state with no epoch yet, no current batch and an empty loss mapping.")
        .def("new_epoch", [&d](py::object self) {
            py::object record = d.StateRecord("restrict"_a = self.attr(PYX_ID(restricted)));
            self.attr(PYX_ID(epoch_records)).attr("append")(record);
        }, "Opens the record of a new epoch.")
        .def("new_batch", [&d](py::object self, py::object batch) { state_new_batch(d, self, batch); },
             "batch"_a = py::none(), "Makes `batch` current, clears the losses and opens an iteration slot.")
        .def("nested_update", [&d](py::object self, py::object level, py::object key, py::object value,
                                   py::object n) { state_nested_update(d, self, level, key, value, n); },
             "level"_a, "key"_a, "value"_a, "n"_a = -1,
             "Writes `key` into record `n` of the level ('global', 'epoch' or 'iteration').")
        .def_property_readonly("epoch_records", [](py::object self) -> py::object { return self.attr(PYX_ID(iteration_records)); },
                               "The records of the epochs, oldest first.")
        .def_property_readonly("current_epoch", [](py::object self) -> py::object {
            return self.attr(PYX_ID(epoch_records))[py::int_(-1)];
        }, "The record of the running epoch.")
        .def_property_readonly("current_iteration", [](py::object self) -> py::object {
            return self.attr(PYX_ID(current_epoch)).attr(PYX_ID(iteration_records))[py::int_(-1)];
        }, "The record of the running iteration.")
        .def_property_readonly("epochs", [](py::object self) { return py::len(self.attr(PYX_ID(epoch_records))); },
                               "The number of epochs begun.")
        .def_property_readonly("iterations", [&d](py::object self) { return state_iterations(d, self); },
                               "The number of iterations begun, over all epochs.")
        .finalize();
}

// ------------------------------------------------------------------ extensions

py::dict extension_getstate(py::object self) {
    py::dict state = instance_dict(self).attr("copy")();
    if (state.contains("main_loop")) PyDict_DelItemString(state.ptr(), "main_loop");
    // A publisher's delivery plan is rebuilt from its subscribers when needed.
    if (state.contains(PYX_PRIVATE(PublisherExtension, delivery))) state.attr("pop")(PYX_PRIVATE(PublisherExtension, delivery));
    return state;
}

py::object extension_name(py::object self) {
    py::object name = pyx::getattr_or(self, PYX_ID(_name), Py_None);
    if (truthy(name)) return name;
    return py::type::of(self).attr("__name__");
}

// The field lives in the instance mapping (so that __getstate__ can leave it
// out); reading it unbound is a usage error worth naming.
py::object extension_main_loop(py::object self) {
    py::dict d = instance_dict(self);
    PyObject *loop = PyDict_GetItemWithError(d.ptr(), PYX_ID(main_loop).ptr());
    if (!loop && PyErr_Occurred()) throw py::error_already_set();
    if (!loop || loop == Py_None)
        pyx::raise(PyExc_RuntimeError, text(py::str("Did you forget to add {} to the training loop?").format(self)));
    py::object held = weakly_held(loop);
    if (held.is_none())
        pyx::raise(PyExc_RuntimeError,
                   text(py::str("The training loop {} was added to has finished and is gone").format(self)));
    return held;
}

void extension_set_main_loop(py::object self, py::object loop) { instance_dict(self)[PYX_ID(main_loop)] = loop; }

/// The extension's loop, read directly while `main_loop` is this module's own
/// property: the extensions' numbers and state are read several times a batch.
py::object bound_loop(const Deps &d, py::object self) {
    if (uses_own(self, PYX_ID(main_loop), d.own_main_loop)) return extension_main_loop(self);
    return self.attr(PYX_ID(main_loop));
}

py::object define_training_loop_extension(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "TrainingLoopExtension")
        .doc("Base of everything that plugs into a training loop.")
        .def("__init__", [](py::object self, py::object name) {
            self.attr(PYX_ID(main_loop)) = py::none();
            self.attr(PYX_ID(_name)) = name;
        }, "name"_a = py::none(), "An extension not yet added to a loop; `name` defaults to the class name.")
        .def("__getstate__", &extension_getstate, "The instance fields without the loop, which is not pickled with it.")
        .def("setup", [](py::object) {},
             "Called once when the loop starts (not when it resumes); does nothing here.")
        .def_property_readonly("name", &extension_name, "The name given at construction, else the class name.")
        .def_property_readonly("epochs", [&d](py::object self) -> py::object {
            return bound_loop(d, self).attr(PYX_ID(epochs));
        }, "The loop's number of epochs begun.")
        .def_property_readonly("iterations", [&d](py::object self) -> py::object {
            return bound_loop(d, self).attr(PYX_ID(iterations));
        }, "The loop's number of iterations begun.")
        .def_property_readonly("current_epoch_nb", [&d](py::object self) -> py::object {
            return bound_loop(d, self).attr(PYX_ID(current_epoch_nb));
        }, "The loop's running epoch number, from 0.")
        .def_property_readonly("current_iteration_nb", [&d](py::object self) -> py::object {
            return bound_loop(d, self).attr(PYX_ID(current_iteration_nb));
        }, "The loop's running iteration number, from 0, counted over all epochs.")
        .def("get_timestamp", [&d](py::object self) {
            return pyx::call_method(bound_loop(d, self), PYX_ID(get_timestamp));
        }, "The loop's timestamp text of the running epoch and iteration.")
        .def_property_readonly("data_splits", [&d](py::object self) -> py::object {
            return bound_loop(d, self).attr(PYX_ID(data_splits));
        }, "The loop's data splits by name.")
        .def_property_readonly("ml_state", [&d](py::object self) -> py::object {
            return bound_loop(d, self).attr(PYX_ID(state));
        }, "The loop's state tree.")
        .def("to_log", [](py::object) {}, "Logs what the extension has to report; does nothing here.")
        .def_property("main_loop", &extension_main_loop, &extension_set_main_loop,
                      "The loop the extension is added to; RuntimeError when it was not added to one.")
        .finalize();
}

void publisher_init(const Deps &d, py::object self, py::object publish_behavior, py::kwargs kwargs) {
    pyx::super(d.PublisherExtension, self).attr("__init__")(**kwargs);
    pyx::check(known_behaviour(publish_behavior),
               "publish_behavior must be one of 'both_state_sub', 'if_no_sub' or 'only_sub', not " +
                   repr_text(publish_behavior));
    self.attr(PYX_ID(publish_behavior)) = publish_behavior;
    self.attr(PYX_ID(subscribers)) = d.OrderedSet();
    self.attr(PYX_ID(muted)) = false;
}

py::object subscribers_by_priority(const Deps &d, py::object self, bool decreasing) {
    // sorted() stays stable with reverse=True: equal priorities keep their
    // subscription order in both directions.
    py::list snapshot(self.attr(PYX_ID(subscribers)));
    return py::iter(d.sorted(snapshot, "key"_a = d.attrgetter("priority"), "reverse"_a = decreasing));
}

// ---- delivery plans
//
// Every publication serves the subscribers by decreasing priority, and the loop
// publishes two events per batch to a dozen subscribers of which most wait for
// other events. Sorting them anew and calling each one's receive only for it to
// find that none of its triggers fires was most of what the loop itself cost per
// batch. A publisher therefore keeps its subscribers in order, and for each event
// name the ones that can fire on it, together with what that was worked out from:
// the subscribers in subscription order, their priorities, and the triggers of each
// one that filters events the standard way. Any change of these is seen at the
// next publication, which then works the plan out again; so priorities changed
// between two events, subscriptions and new triggers count from the next
// publication, as they always did.
//
// Whether any of it changed is told by stamps rather than by reading it all
// again: the interpreter stamps every mapping anew at each write and every class
// at each change of it or of a base. A plan keeps the stamps of the publisher, of
// its subscriber set and of every subscriber and trigger set it was worked out
// from; while they are all as kept, nothing the plan depends on can have changed,
// and a publication takes its subscribers from the plan without a look-up. A
// stamp that moved (any write to a subscriber's fields, a class patched) has the
// plan checked in full once: when it still holds, its stamps are taken anew, and
// when it does not, it is worked out again. Only a priority that a class gives
// (an attribute or a property of the class, which may read anything) is read at
// every publication, as before.

// The slots of a plan tuple.
constexpr Py_ssize_t kSubscribers = 0, kPriorities = 1, kTriggers = 2, kOrdered = 3, kOrderedTriggers = 4,
                     kByEvent = 5, kStamps = 6, kPlanSize = 7;

/// Whether `plan` has the shape this module gives a plan (it lives in an instance
/// field that anything may overwrite, and is read without further checks).
bool well_formed_plan(PyObject *plan) {
    if (!plan || !PyTuple_CheckExact(plan) || PyTuple_GET_SIZE(plan) != kPlanSize) return false;
    for (Py_ssize_t slot : {kSubscribers, kPriorities, kTriggers, kOrdered, kOrderedTriggers})
        if (!PyTuple_CheckExact(PyTuple_GET_ITEM(plan, slot))) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(PyTuple_GET_ITEM(plan, kSubscribers));
    for (Py_ssize_t slot : {kPriorities, kTriggers, kOrdered, kOrderedTriggers})
        if (PyTuple_GET_SIZE(PyTuple_GET_ITEM(plan, slot)) != n) return false;
    return PyDict_CheckExact(PyTuple_GET_ITEM(plan, kByEvent)) && PyByteArray_CheckExact(PyTuple_GET_ITEM(plan, kStamps));
}

bool is_ordered_set(const Deps &d, PyObject *obj) {
    return Py_TYPE(obj) == reinterpret_cast<PyTypeObject *>(d.OrderedSet.ptr());
}

/// The live list of an ordered set's members; null when `set` is not a plain OrderedSet.
PyObject *ordered_set_items(const Deps &d, PyObject *set) {
    if (!set || !is_ordered_set(d, set)) return nullptr;
    PyObject *items = own_entry(set, PYX_ID(items));
    return items && PyList_CheckExact(items) ? items : nullptr;
}

/// The live trigger list of a subscriber whose events are filtered by the standard
/// receive; null for any other subscriber, which then gets every event.
PyObject *filtering_triggers(const Deps &d, py::handle sub) {
    if (!uses_own(sub, PYX_ID(receive), d.own_receive)) return nullptr;
    return ordered_set_items(d, own_entry(sub, PYX_ID(_triggers)));
}

bool same_items(PyObject *list, PyObject *tuple) {
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (n != PyTuple_GET_SIZE(tuple)) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyList_GET_ITEM(list, i) != PyTuple_GET_ITEM(tuple, i)) return false;
    return true;
}

/// Whether the subscriber still has the priority the plan holds for it.
bool priority_holds(py::handle sub, PyObject *known) {
    // Checked twice a batch: a priority its class does not define is the object's
    // own entry, and the same object needs no comparison.
    PyObject *own = class_member(sub, PYX_ID(priority)) ? nullptr : own_entry(sub, PYX_ID(priority));
    py::object priority = own ? py::reinterpret_borrow<py::object>(own) : sub.attr(PYX_ID(priority));
    return priority.ptr() == known || equal(priority, py::handle(known));
}

/// Whether the subscriber still filters events as the plan holds (`known`: its
/// triggers, or None for one that does not filter the standard way).
bool filtering_holds(const Deps &d, py::handle sub, PyObject *known) {
    PyObject *live = filtering_triggers(d, sub);
    if ((known == Py_None) != (live == nullptr)) return false;
    return !live || same_items(live, known);
}

/// Whether everything the plan was worked out from still holds.
bool plan_holds(const Deps &d, PyObject *plan, PyObject *members) {
    PyObject *subs = PyTuple_GET_ITEM(plan, kSubscribers);
    if (!same_items(members, subs)) return false;
    PyObject *priorities = PyTuple_GET_ITEM(plan, kPriorities);
    PyObject *triggers = PyTuple_GET_ITEM(plan, kTriggers);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(subs); ++i) {
        py::handle sub = PyTuple_GET_ITEM(subs, i);
        if (!priority_holds(sub, PyTuple_GET_ITEM(priorities, i)) ||
            !filtering_holds(d, sub, PyTuple_GET_ITEM(triggers, i)))
            return false;
    }
    return true;
}

py::tuple make_plan(const Deps &d, PyObject *members) {
    py::tuple subs = py::reinterpret_steal<py::tuple>(PyList_AsTuple(members));
    if (!subs) throw py::error_already_set();
    const Py_ssize_t n = PyTuple_GET_SIZE(subs.ptr());
    py::tuple priorities(n), triggers(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle sub = subs[i];
        priorities[i] = sub.attr(PYX_ID(priority));
        PyObject *live = filtering_triggers(d, sub);
        triggers[i] = live ? pyx::detail::steal_or_throw(PyList_AsTuple(live)) : py::none();
    }
    // The very sort subscribers_by_priority makes, so that ties and odd priorities order alike.
    py::list ordered_list = d.sorted(py::list(subs), "key"_a = d.attrgetter("priority"), "reverse"_a = true);
    py::tuple ordered(n), ordered_triggers(n);
    for (Py_ssize_t k = 0; k < n; ++k) {
        py::handle sub = ordered_list[k];
        ordered[k] = sub;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (subs[i].ptr() == sub.ptr()) ordered_triggers[k] = triggers[i];
    }
    py::tuple plan(kPlanSize);
    plan[kSubscribers] = subs;
    plan[kPriorities] = priorities;
    plan[kTriggers] = triggers;
    plan[kOrdered] = ordered;
    plan[kOrderedTriggers] = ordered_triggers;
    plan[kByEvent] = py::dict();
    plan[kStamps] = pyx::detail::steal_or_throw(PyByteArray_FromStringAndSize(nullptr, 0));  // none taken yet
    return plan;
}

/// Whether a subscriber with these triggers (None: one that does not filter the
/// standard way) can fire on the event named `key`. Only the module's own trigger
/// kinds with a text key are known to fire on their key alone.
bool may_fire(const Deps &d, PyObject *triggers, PyObject *key) {
    if (triggers == Py_None) return true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(triggers); ++i) {
        PyObject *t = PyTuple_GET_ITEM(triggers, i);
        PyTypeObject *type = Py_TYPE(t);
        bool known = type == reinterpret_cast<PyTypeObject *>(d.Trigger.ptr()) ||
                     type == reinterpret_cast<PyTypeObject *>(d.ModuloTrigger.ptr()) ||
                     type == reinterpret_cast<PyTypeObject *>(d.ContainsTrigger.ptr());
        if (!known || PyTuple_GET_SIZE(t) < 1) return true;
        PyObject *trigger_key = PyTuple_GET_ITEM(t, 0);
        if (!PyUnicode_CheckExact(trigger_key)) return true;
        int same = PyUnicode_Compare(trigger_key, key);
        if (same == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (same == 0) return true;
    }
    return false;
}

// The slots of a plan's entry for one event name.
constexpr Py_ssize_t kTargets = 0, kReached = 1;

/// Whether `entry` has the shape event_entry gives an entry of `plan`.
bool well_formed_entry(PyObject *plan, PyObject *entry) {
    if (!PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 2) return false;
    PyObject *targets = PyTuple_GET_ITEM(entry, kTargets), *reached = PyTuple_GET_ITEM(entry, kReached);
    return PyTuple_CheckExact(targets) && PyTuple_CheckExact(reached) &&
           PyTuple_GET_SIZE(reached) == PyTuple_GET_SIZE(PyTuple_GET_ITEM(plan, kSubscribers));
}

/// The plan's entry for the event named `key` (an exact text), worked out from the
/// plan on its first use: the subscribers the event can reach by priority, and
/// whether each one (in subscription order) is among them.
py::object event_entry(const Deps &d, PyObject *plan, PyObject *key) {
    PyObject *by_event = PyTuple_GET_ITEM(plan, kByEvent);
    PyObject *known = PyDict_GetItemWithError(by_event, key);
    if (known) return py::reinterpret_borrow<py::object>(known);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject *subs = PyTuple_GET_ITEM(plan, kSubscribers);
    PyObject *triggers = PyTuple_GET_ITEM(plan, kTriggers);
    PyObject *ordered = PyTuple_GET_ITEM(plan, kOrdered);
    PyObject *ordered_triggers = PyTuple_GET_ITEM(plan, kOrderedTriggers);
    py::list targets;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(ordered); ++k)
        if (may_fire(d, PyTuple_GET_ITEM(ordered_triggers, k), key)) targets.append(PyTuple_GET_ITEM(ordered, k));
    py::tuple reached(PyTuple_GET_SIZE(subs));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(subs); ++i)
        reached[i] = py::bool_(may_fire(d, PyTuple_GET_ITEM(triggers, i), key));
    py::tuple entry = py::make_tuple(py::tuple(targets), reached);
    if (PyDict_SetItem(by_event, key, entry.ptr()) < 0) throw py::error_already_set();
    return entry;
}

// ---- stamps of what a plan was worked out from

/// The stamp of a mapping, which the interpreter renews at every write to it; 0
/// for no mapping, or where the interpreter keeps no stamps (a zero never holds).
uint64_t written_stamp(PyObject *mapping) {
#if PY_VERSION_HEX < 0x030C0000
    if (mapping && PyDict_Check(mapping)) return reinterpret_cast<PyDictObject *>(mapping)->ma_version_tag;
#endif
    (void)mapping;
    return 0;
}

/// The stamp of a class, renewed when the class or one of its bases changes; 0
/// while it has none.
uint64_t class_stamp(PyTypeObject *type) {
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}

/// An object's own mapping (borrowed), null when it has none.
PyObject *mapping_of(PyObject *obj) {
    PyObject **dict = _PyObject_GetDictPtr(obj);
    return dict ? *dict : nullptr;
}

/// Where an object stands: its class and its own mapping, each with its stamp.
/// The object is held elsewhere (by the plan, or by a mapping whose stamp holds).
struct Standing {
    PyObject *obj = nullptr;
    PyTypeObject *type = nullptr;
    uint64_t type_stamp = 0;
    PyObject *mapping = nullptr;
    uint64_t mapping_stamp = 0;

    static Standing of(PyObject *obj) {
        // A look-up through the class gives it a stamp if it has none yet.
        _PyType_Lookup(Py_TYPE(obj), PYX_ID(__dict__).ptr());
        PyObject *mapping = mapping_of(obj);
        return {obj, Py_TYPE(obj), class_stamp(Py_TYPE(obj)), mapping, written_stamp(mapping)};
    }
    bool known() const { return type_stamp != 0 && mapping_stamp != 0; }
    bool holds() const {
        if (Py_TYPE(obj) != type || class_stamp(type) != type_stamp) return false;
        PyObject *now = mapping_of(obj);
        return now == mapping && written_stamp(now) == mapping_stamp;
    }
};

/// The stamps of one subscriber: itself, whether its priority is its own field
/// (else its class gives it, and it is read at every publication), and the
/// trigger set it filters by, with the set's member list.
struct SubscriberStamp {
    Standing subscriber;
    bool own_priority = false;
    Standing triggers;  // obj null: the subscriber does not filter the standard way
    PyObject *trigger_items = nullptr;
};

/// The stamps of the publisher and of its subscriber set, with the set's member list.
struct PublisherStamp {
    Standing publisher, subscribers;
    PyObject *members = nullptr;
};

/// Takes the stamps of everything `plan` was worked out from; leaves none when
/// something is out of their reach (then the plan is checked in full each time).
void take_stamps(const Deps &d, py::handle self, PyObject *plan) {
    PyObject *stamps = PyTuple_GET_ITEM(plan, kStamps);
    if (PyByteArray_Resize(stamps, 0) < 0) throw py::error_already_set();
    PublisherStamp head;
    head.publisher = Standing::of(self.ptr());
    // A class-level subscriber set (a property may give another set each time) has no stamp.
    if (!head.publisher.known() || class_member(self, PYX_ID(subscribers))) return;
    PyObject *set = own_entry(self, PYX_ID(subscribers));
    head.members = ordered_set_items(d, set);
    if (!head.members) return;
    head.subscribers = Standing::of(set);
    if (!head.subscribers.known()) return;
    PyObject *subs = PyTuple_GET_ITEM(plan, kSubscribers);
    const Py_ssize_t n = PyTuple_GET_SIZE(subs);
    std::vector<SubscriberStamp> taken(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *sub = PyTuple_GET_ITEM(subs, i);
        SubscriberStamp &stamp = taken[static_cast<size_t>(i)];
        stamp.subscriber = Standing::of(sub);
        if (!stamp.subscriber.known()) return;
        stamp.own_priority = !class_member(sub, PYX_ID(priority));
        if (PyObject *items = filtering_triggers(d, sub)) {
            PyObject *trigger_set = own_entry(sub, PYX_ID(_triggers));
            stamp.triggers = Standing::of(trigger_set);
            if (!stamp.triggers.known()) return;
            stamp.trigger_items = items;
        }
    }
    std::string bytes(reinterpret_cast<const char *>(&head), sizeof head);
    bytes.append(reinterpret_cast<const char *>(taken.data()), taken.size() * sizeof(SubscriberStamp));
    if (PyByteArray_Resize(stamps, static_cast<Py_ssize_t>(bytes.size())) < 0) throw py::error_already_set();
    std::memcpy(PyByteArray_AS_STRING(stamps), bytes.data(), bytes.size());
}

/// Whether every stamp of `plan` is as it was taken: nothing the plan depends on
/// changed since. Priorities that classes give are read, as plan_holds reads them.
bool stamps_hold(py::handle self, PyObject *plan) {
    PyObject *stamps = PyTuple_GET_ITEM(plan, kStamps);
    PyObject *subs = PyTuple_GET_ITEM(plan, kSubscribers);
    const Py_ssize_t n = PyTuple_GET_SIZE(subs);
    if (PyByteArray_GET_SIZE(stamps) !=
        static_cast<Py_ssize_t>(sizeof(PublisherStamp) + static_cast<size_t>(n) * sizeof(SubscriberStamp)))
        return false;
    const char *bytes = PyByteArray_AS_STRING(stamps);
    PublisherStamp head;
    std::memcpy(&head, bytes, sizeof head);
    // The publisher's mapping holds the subscriber set, whose mapping holds its
    // member list: while both stamps hold, they are the very objects stamped.
    if (head.publisher.obj != self.ptr() || !head.publisher.holds() || !head.subscribers.holds() ||
        !same_items(head.members, subs))
        return false;
    PyObject *priorities = PyTuple_GET_ITEM(plan, kPriorities);
    PyObject *triggers = PyTuple_GET_ITEM(plan, kTriggers);
    for (Py_ssize_t i = 0; i < n; ++i) {
        SubscriberStamp stamp;
        std::memcpy(&stamp, bytes + sizeof head + static_cast<size_t>(i) * sizeof stamp, sizeof stamp);
        PyObject *sub = PyTuple_GET_ITEM(subs, i);
        if (stamp.subscriber.obj != sub || !stamp.subscriber.holds()) return false;
        if (!stamp.own_priority && !priority_holds(sub, PyTuple_GET_ITEM(priorities, i))) return false;
        // Likewise the subscriber's mapping holds its trigger set.
        if (stamp.triggers.obj &&
            (!stamp.triggers.holds() || !same_items(stamp.trigger_items, PyTuple_GET_ITEM(triggers, i))))
            return false;
    }
    return true;
}

/// The subscribers of `plan` that a publication reaches, by priority: those that
/// can fire on the event named `key` (an exact text), or every subscriber for a
/// message (`key` null).
py::object plan_targets(const Deps &d, PyObject *plan, PyObject *key) {
    if (!key) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(plan, kOrdered));
    PyObject *by_event = PyTuple_GET_ITEM(plan, kByEvent);
    PyObject *entry = PyDict_GetItemWithError(by_event, key);
    if (!entry && PyErr_Occurred()) throw py::error_already_set();
    if (entry && !well_formed_entry(plan, entry) && PyDict_DelItem(by_event, key) < 0) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(event_entry(d, plan, key).ptr(), kTargets));
}

/// The subscribers a publication reaches, by priority (see plan_targets). Taken
/// from the publisher's plan, worked out again when what the publication depends
/// on changed; null when the publisher's subscribers are not a plain OrderedSet (a
/// replaced set, a subclass's own ordering), which publication then serves as it
/// stands.
py::object planned_targets(const Deps &d, py::handle self, PyObject *key) {
    PyObject *held = own_entry(self, PYX_PRIVATE(PublisherExtension, delivery));
    py::object plan = py::reinterpret_borrow<py::object>(held);
    bool formed = well_formed_plan(held);
    if (formed && stamps_hold(self, held)) return plan_targets(d, held, key);
    if (!uses_own(self, PYX_ID(subscribers_by_priority), d.own_subscribers_by_priority)) return py::object();
    py::object subscribers = self.attr(PYX_ID(subscribers));
    py::object members = py::reinterpret_borrow<py::object>(ordered_set_items(d, subscribers.ptr()));
    if (!members) return py::object();
    if (formed && plan_holds(d, held, members.ptr())) {
        take_stamps(d, self, held);
        return plan_targets(d, held, key);
    }
    py::tuple fresh = make_plan(d, members.ptr());
    instance_dict(self)[PYX_PRIVATE(PublisherExtension, delivery)] = fresh;
    take_stamps(d, self, fresh.ptr());  // after the write, which renews the publisher's stamp
    return plan_targets(d, fresh.ptr(), key);
}

/// The key of a loop event built by this module, as an exact text; null for any other message.
PyObject *event_key(const Deps &d, py::handle message) {
    if (Py_TYPE(message.ptr()) != reinterpret_cast<PyTypeObject *>(d.TrainingLoopEvent.ptr())) return nullptr;
    if (PyTuple_GET_SIZE(message.ptr()) < 1) return nullptr;
    PyObject *key = PyTuple_GET_ITEM(message.ptr(), 0);
    return PyUnicode_CheckExact(key) ? key : nullptr;
}

void receive(const Deps &d, py::object self, py::object message);

/// The event_do entries of other engine modules' classes with the bodies they
/// registered (see LoopBatchCalls::add_event_body).
std::vector<std::pair<PyObject *, LoopBatchCalls::EventBody>> &event_bodies() {
    static auto *bodies = new std::vector<std::pair<PyObject *, LoopBatchCalls::EventBody>>;
    return *bodies;
}

void add_event_body(PyObject *entry, LoopBatchCalls::EventBody body) {
    Py_INCREF(entry);
    event_bodies().emplace_back(entry, body);
}

/// self.event_do(event), handed straight to a registered body while `member` (the
/// class's entry) is one and the object does not replace it.
void handle_event(py::handle self, PyObject *member, py::handle event) {
    for (const auto &[entry, body] : event_bodies())
        if (entry == member && !own_entry(self, PYX_ID(event_do))) {
            if (body(self.ptr(), event.ptr()) < 0) throw py::error_already_set();
            return;
        }
    pyx::call_method(self, PYX_ID(event_do), event);
}

void deliver(const Deps &d, py::handle sub, py::handle message) {
    py::object subscriber = py::reinterpret_borrow<py::object>(sub);
    if (uses_own(sub, PYX_ID(receive), d.own_receive))
        receive(d, subscriber, py::reinterpret_borrow<py::object>(message));
    else
        pyx::call_method(sub, PYX_ID(receive), message);
}

bool behaviour_writes_state(py::handle self) {
    py::object behaviour = self.attr(PYX_ID(publish_behavior));
    if (is_text(behaviour, "both_state_sub")) return true;
    return is_text(behaviour, "if_no_sub") && py::len(self.attr(PYX_ID(subscribers))) == 0;
}

/// Delivery and state write of a publication whose subscribers are `targets` (a
/// tuple of a plan, held here: a subscriber that publishes in turn may replace the plan).
void serve(const Deps &d, py::handle self, const py::object &targets, py::handle message) {
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(targets.ptr()); ++k)
        deliver(d, PyTuple_GET_ITEM(targets.ptr(), k), message);
    if (behaviour_writes_state(self))
        pyx::call_method(self, PYX_ID(state_update), message.attr(PYX_ID(key)), message.attr(PYX_ID(value)),
                         message.attr(PYX_ID(destination)));
}

void publish(const Deps &d, py::object self, py::object message) {
    if (truthy(self.attr(PYX_ID(muted)))) return;
    if (py::object targets = planned_targets(d, self, event_key(d, message))) {
        serve(d, self, targets, message);
        return;
    }
    py::object ordered = pyx::call_method(self, PYX_ID(subscribers_by_priority));
    for (py::handle sub : ordered) deliver(d, sub, message);
    if (behaviour_writes_state(self))
        pyx::call_method(self, PYX_ID(state_update), message.attr(PYX_ID(key)), message.attr(PYX_ID(value)),
                         message.attr(PYX_ID(destination)));
}

/// A record of one of the module's namedtuple classes (whose __new__ is tuple's),
/// made without the class call's machinery: the extensions make several per batch.
py::object make_record(const py::object &cls, py::handle a, py::handle b, py::handle c) {
    py::tuple args = py::make_tuple(py::make_tuple(a, b, c));
    return pyx::detail::steal_or_throw(PyTuple_Type.tp_new(reinterpret_cast<PyTypeObject *>(cls.ptr()), args.ptr(), nullptr));
}

void publish_state_message(const Deps &d, py::object self, py::object key, py::object value,
                           py::object destination) {
    if (is_text(destination, "training")) destination = py::str("global");
    py::object message = make_record(d.StateMessage, key, value, destination);
    if (uses_own(self, PYX_ID(publish), d.own_publish)) publish(d, self, message);
    else pyx::call_method(self, PYX_ID(publish), message);
}

py::object define_publisher_extension(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "PublisherExtension", pyx::bases(d.TrainingLoopExtension))
        .doc("An extension that hands messages to its subscribers and, as its behaviour says, to the loop state.")
        .def("__init__", [&d](py::object self, py::object publish_behavior, py::kwargs kwargs) {
            publisher_init(d, self, publish_behavior, kwargs);
        }, "publish_behavior"_a = "both_state_sub",
             "A publisher with no subscriber; `publish_behavior` is 'both_state_sub', 'if_no_sub' or 'only_sub'.")
        .def("subscribers_by_priority", [&d](py::object self, bool decreasing) {
            return subscribers_by_priority(d, self, decreasing);
        }, "decreasing"_a = true, "An iterator over the subscribers by priority, ties in subscription order.")
        .def("publish", [&d](py::object self, py::object message) { publish(d, self, message); }, "message"_a,
             "Hands the message to every subscriber by priority, then to the loop state as the behaviour says; "
             "nothing while muted.")
        .def("publish_state_message", [&d](py::object self, py::object key, py::object value, py::object destination) {
            publish_state_message(d, self, key, value, destination);
        }, "key"_a, "value"_a, "destination"_a = py::none(),
             "Publishes a StateMessage; the destination 'training' is the 'global' level.")
        .def("state_update", [](py::object self, py::object key, py::object value, py::object destination) {
            self.attr(PYX_ID(ml_state)).attr("nested_update")(destination, key, value);
        }, "key"_a, "value"_a, "destination"_a, "Writes `key` into the loop state at the level `destination`.")
        .finalize();
}

/// The second word of an event name of exactly two words ("after_epoch" gives
/// "epoch"); null for any other name, which the general path refuses in its words.
/// The loop's own subjects come as the module's one text of each.
py::object event_subject(py::handle name) {
    const Py_ssize_t size = PyUnicode_GET_LENGTH(name.ptr());
    Py_ssize_t first = PyUnicode_FindChar(name.ptr(), '_', 0, size, 1);
    if (first < 0) return py::object();
    if (PyUnicode_FindChar(name.ptr(), '_', first + 1, size, 1) >= 0) return py::object();
    for (py::handle known : {PYX_ID(iteration), PYX_ID(epoch)}) {
        int tail = static_cast<int>(PyUnicode_Tailmatch(name.ptr(), known.ptr(), first + 1, size, 1));
        if (tail < 0) throw py::error_already_set();
        if (tail && size - first - 1 == PyUnicode_GET_LENGTH(known.ptr()))
            return py::reinterpret_borrow<py::object>(known);
    }
    return py::reinterpret_steal<py::object>(PyUnicode_Substring(name.ptr(), first + 1, size));
}

/// Whether the training loop's own counters are known, taking them from its class
/// once the loop module is loaded.
bool loop_counters_known(const Deps &d) {
    if (d.own_loop_iteration_nb) return true;
    static PyObject *loop_module = PyUnicode_InternFromString("zorvat.core.loop.loop");
    PyObject *module = PyImport_GetModule(loop_module);
    if (!module) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object loop_class = pyx::getattr_or(py::reinterpret_steal<py::object>(module), PYX_ID(TrainingLoop), Py_None);
    if (!PyType_Check(loop_class.ptr())) return false;
    py::object entries[4];
    const char *names[4] = {"epochs", "iterations", "current_epoch_nb", "current_iteration_nb"};
    for (int i = 0; i < 4; ++i) {
        PyObject *entry = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(loop_class.ptr()), py::str(names[i]).ptr());
        if (!entry) return false;
        entries[i] = py::reinterpret_borrow<py::object>(entry);
    }
    d.own_loop_epochs = entries[0];
    d.own_loop_iterations = entries[1];
    d.own_loop_epoch_nb = entries[2];
    d.own_loop_iteration_nb = entries[3];
    return true;
}

/// The running epoch (`epoch`) or iteration number of `loop` as the training loop's
/// own current_epoch_nb / current_iteration_nb give it, the count its state has begun
/// less one, counted here while the loop and its state keep their own counters: the
/// loop numbers an event after every batch, and asking it is two calls through
/// Python. Null for any other loop, which is then asked.
py::object counted_number(const Deps &d, py::handle loop, bool epoch) {
    if (!loop_counters_known(d)) return py::object();
    PyObject *nb = class_member(loop, epoch ? PYX_ID(current_epoch_nb) : PYX_ID(current_iteration_nb));
    PyObject *counter = class_member(loop, epoch ? PYX_ID(epochs) : PYX_ID(iterations));
    if (nb != (epoch ? d.own_loop_epoch_nb : d.own_loop_iteration_nb).ptr() ||
        counter != (epoch ? d.own_loop_epochs : d.own_loop_iterations).ptr() || class_member(loop, PYX_ID(state)))
        return py::object();
    py::handle state = own_entry(loop, PYX_ID(state));
    if (!state) return py::object();
    Py_ssize_t begun;
    if (epoch) {
        if (class_member(state, PYX_ID(epochs)) != d.own_state_epochs.ptr() ||
            class_member(state, PYX_ID(epoch_records)) != d.own_epoch_records.ptr())
            return py::object();
        begun = PyObject_Size(py::object(state.attr(PYX_ID(iteration_records))).ptr());
        if (begun < 0) throw py::error_already_set();
    } else {
        if (class_member(state, PYX_ID(iterations)) != d.own_state_iterations.ptr()) return py::object();
        begun = static_cast<Py_ssize_t>(state_iterations(d, py::reinterpret_borrow<py::object>(state)));
    }
    return pyx::detail::steal_or_throw(PyLong_FromSsize_t(begun - 1));
}

/// loop.current_epoch_nb or loop.current_iteration_nb.
py::object loop_number(const Deps &d, py::handle loop, bool epoch) {
    if (py::object counted = counted_number(d, loop, epoch)) return counted;
    return loop.attr(epoch ? PYX_ID(current_epoch_nb) : PYX_ID(current_iteration_nb));
}


/// The loop's event publisher, published to as the loop runs: the event record and
/// its number are made only when a subscriber can fire on the event.
bool publish_event_directly(const Deps &d, py::object self, py::object name) {
    if (Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject *>(d.EventPublisher.ptr()) ||
        !PyUnicode_CheckExact(name.ptr()) || own_entry(self, PYX_ID(publish)))
        return false;
    if (_PyType_Lookup(reinterpret_cast<PyTypeObject *>(d.PublisherExtension.ptr()), PYX_ID(publish).ptr()) !=
        d.own_publish.ptr())
        return false;
    PyObject *entry = own_entry(self, PYX_ID(main_loop));
    if (!entry) return false;
    py::object loop = weakly_held(entry);
    if (loop.is_none()) return false;
    py::object subject = event_subject(name);
    if (!subject) return false;
    if (truthy(self.attr(PYX_ID(muted)))) return true;
    py::object targets = planned_targets(d, self, name.ptr());
    if (!targets) return false;
    if (PyTuple_GET_SIZE(targets.ptr()) == 0 && !behaviour_writes_state(self)) return true;
    py::object number = py::none();
    if (subject.is(PYX_ID(epoch)))
        number = uses_own(self, PYX_ID(current_epoch_nb), d.own_current_epoch_nb)
                     ? loop_number(d, loop, true) : self.attr(PYX_ID(current_epoch_nb));
    else if (subject.is(PYX_ID(iteration)))
        number = uses_own(self, PYX_ID(current_iteration_nb), d.own_current_iteration_nb)
                     ? loop_number(d, loop, false) : self.attr(PYX_ID(current_iteration_nb));
    serve(d, self, targets, make_record(d.TrainingLoopEvent, name, number, subject));
    return true;
}

void event_publish(const Deps &d, py::object self, py::object message) {
    if (publish_event_directly(d, self, message)) return;
    py::list words = message.attr("split")("_");
    // An event name of the wrong shape fails as a two-name unpacking always did;
    // the common path stays free of the tuple that unpacking builds.
    if (words.size() != 2) unpack_pair(words);
    py::object subject = words[1];
    std::string s = text(subject);
    py::object number = py::none();
    if (s == "epoch") number = self.attr(PYX_ID(current_epoch_nb));
    else if (s == "iteration") number = self.attr(PYX_ID(current_iteration_nb));
    py::object event = d.TrainingLoopEvent(message, number, subject);
    pyx::super(d.EventPublisher, self).attr("publish")(event);
}

py::object define_event_publisher(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "EventPublisher", pyx::bases(d.PublisherExtension))
        .doc("The loop's publisher of its own events, numbered with the current epoch or iteration.")
        .def("__init__", [&d](py::object self) {
            pyx::super(d.EventPublisher, self).attr("__init__")("publish_behavior"_a = "only_sub");
        }, "A publisher to subscribers only: events never go into the loop state.")
        .def("publish", [&d](py::object self, py::object message) { event_publish(d, self, message); }, "message"_a,
             "Publishes the event named `message` ('<when>_<subject>') with the running epoch or iteration number.")
        .finalize();
}

void subscriber_init(const Deps &d, py::object self, py::object priority, py::dict trigger_keywords, py::object keys,
                     py::object custom_triggers, py::kwargs kwargs) {
    pyx::super(d.SubscriberExtension, self).attr("__init__")(**kwargs);
    self.attr(PYX_ID(keys)) = d.cast_tuple(keys);
    self.attr(PYX_ID(priority)) = priority;
    self.attr(PYX_ID(muted)) = false;
    self.attr(PYX_ID(_triggers)) = d.OrderedSet();
    self.attr("add_triggers_from_keywords")(**trigger_keywords);
    self.attr(PYX_ID(_triggers)).attr("update")(d.cast_tuple(custom_triggers));
}

void add_triggers_from_keywords(const Deps &d, py::object self, py::kwargs kwargs) {
    py::object triggers = self.attr(PYX_ID(_triggers));
    py::object factory = d.Trigger.attr("factory_from_keyword");
    for (auto item : kwargs) {
        // Only none and false mean "not asked for": 0 and [] are real arguments.
        if (item.second.is_none() || item.second.ptr() == Py_False) continue;
        triggers.attr("add")(factory(item.first, item.second));
    }
}

/// t.triggered(event), calling the module's own bodies directly for its trigger kinds.
bool fires(const Deps &d, py::handle t, py::handle event) {
    PyObject *member = class_member(t, PYX_ID(triggered));
    py::object trigger = py::reinterpret_borrow<py::object>(t);
    py::object ev = py::reinterpret_borrow<py::object>(event);
    if (member == d.own_triggered.ptr()) return same_key(ev, trigger);
    if (member == d.own_modulo_triggered.ptr()) return modulo_triggered(trigger, ev);
    if (member == d.own_contains_triggered.ptr()) return contains_triggered(trigger, ev);
    return truthy(pyx::call_method(t, PYX_ID(triggered), event));
}

void receive(const Deps &d, py::object self, py::object message) {
    if (truthy(self.attr(PYX_ID(muted)))) return;
    if (py::isinstance(message, d.TrainingLoopEvent)) {
        bool fired = false;
        py::object triggers = self.attr(PYX_ID(_triggers));
        if (py::object items = py::reinterpret_borrow<py::object>(ordered_set_items(d, triggers.ptr()))) {
            // The set's own list, walked as its iterator would walk it.
            for (Py_ssize_t i = 0; !fired && i < PyList_GET_SIZE(items.ptr()); ++i)
                fired = fires(d, py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i)), message);
        } else {
            for (py::handle t : triggers)
                if (fires(d, t, message)) {
                    fired = true;
                    break;
                }
        }
        if (!fired) return;
        PyObject *event_do = class_member(self, PYX_ID(event_do));
        if (event_do != d.base_event_do.ptr())
            handle_event(self, event_do, message);
        else
            pyx::call_method(self, PYX_ID(message_do), message);
        return;
    }
    py::object keys = self.attr(PYX_ID(keys));
    if (py::len(keys) > 0) {
        int in = PySequence_Contains(keys.ptr(), message.attr(PYX_ID(key)).ptr());
        if (in < 0) throw py::error_already_set();
        if (!in) return;
    }
    pyx::call_method(self, PYX_ID(message_do), message);
}

py::object define_subscriber_extension(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "SubscriberExtension", pyx::bases(d.TrainingLoopExtension))
        .doc("An extension that reacts to loop events through its triggers and to messages through its keys.")
        .def("__init__", [&d](py::object self, py::object priority, py::object before_iteration,
                              py::object after_iteration, py::object before_n_iteration, py::object after_n_iteration,
                              py::object iterations, py::object before_epoch, py::object after_epoch,
                              py::object before_n_epoch, py::object after_n_epoch, py::object epochs,
                              py::object before_training, py::object after_training, py::object at_reloading,
                              py::object keys, py::object custom_triggers, py::kwargs kwargs) {
            // In the order of POSSIBLE_TRIGGERS.
            py::dict triggers("before_training"_a = before_training, "before_epoch"_a = before_epoch,
                              "after_epoch"_a = after_epoch, "after_training"_a = after_training,
                              "before_n_epoch"_a = before_n_epoch, "after_n_epoch"_a = after_n_epoch,
                              "before_n_iteration"_a = before_n_iteration, "after_n_iteration"_a = after_n_iteration,
                              "epochs"_a = epochs, "iterations"_a = iterations, "after_iteration"_a = after_iteration,
                              "before_iteration"_a = before_iteration, "at_reloading"_a = at_reloading);
            subscriber_init(d, self, priority, triggers, keys, custom_triggers, kwargs);
        },
             "priority"_a = 10, "before_iteration"_a = py::none(), "after_iteration"_a = py::none(),
             "before_n_iteration"_a = py::none(), "after_n_iteration"_a = py::none(), "iterations"_a = py::none(),
             "before_epoch"_a = py::none(), "after_epoch"_a = py::none(), "before_n_epoch"_a = py::none(),
             "after_n_epoch"_a = py::none(), "epochs"_a = py::none(), "before_training"_a = py::none(),
             "after_training"_a = py::none(), "at_reloading"_a = py::none(), "keys"_a = py::none(),
             "custom_triggers"_a = py::none(),
             "A subscriber to the messages of `keys` (all when empty) and to the events its trigger keywords and "
             "`custom_triggers` name.")
        .def_property_readonly("triggers", [](py::object self) { return py::iter(self.attr(PYX_ID(_triggers))); },
                               "An iterator over the subscriber's triggers.")
        .def_property_readonly("event_based", [](py::object self) { return py::len(self.attr(PYX_ID(_triggers))) > 0; },
                               "Whether the subscriber has any trigger.")
        .def("subscribe", [](py::object self, py::object publisher) {
            publisher.attr(PYX_ID(subscribers)).attr("add")(self);
        }, "publisher"_a, "Enters the subscriber among the publisher's subscribers.")
        .def("unsubscribe", [](py::object self, py::object publisher) {
            publisher.attr(PYX_ID(subscribers)).attr("remove")(self);
        }, "publisher"_a, "Removes the subscriber from the publisher's subscribers.")
        .def("add_triggers_from_keywords", [&d](py::object self, py::kwargs kwargs) {
            add_triggers_from_keywords(d, self, kwargs);
        }, "Adds the trigger of every keyword given with a value other than None or False.")
        .def("setup", [](py::object self) {
            if (truthy(self.attr(PYX_ID(event_based))))
                pyx::call_method(self, PYX_ID(subscribe), self.attr(PYX_ID(main_loop)).attr(PYX_ID(event_publisher)));
        }, "Subscribes an event-based subscriber to the loop's events.")
        .def("receive", [&d](py::object self, py::object message) { receive(d, self, message); }, "message"_a,
             "Hands a fired event to event_do (to message_do unless event_do is overridden) and a message of the "
             "subscriber's keys to message_do; nothing while muted.")
        .def("event_do", [](py::object, py::object event) {
            pyx::raise(PyExc_RuntimeError, "Lost event " + repr_text(event));
        }, "event"_a, "Must react to an event that fired one of the triggers; raises RuntimeError here.")
        .def("message_do", [](py::object, py::object message) {
            pyx::raise(PyExc_RuntimeError, "Lost message " + repr_text(message));
        }, "message"_a, "Must react to a message received (or a fired event, unless event_do is overridden); "
                        "raises RuntimeError here.")
        .finalize();
}

py::object return_value_update(py::object self, py::object publisher, py::object val, bool make_as_rval) {
    self.attr(PYX_ID(stack)).attr("append")(py::make_tuple(publisher, val));
    if (make_as_rval) self.attr(PYX_ID(rval)) = val;
    return self;
}

void define_training_loop_return_value(py::module_ &m) {
    pyx::ClassBuilder(m, "TrainingLoopReturnValue")
        .doc("The value a loop run returns, with the chain of publishers that contributed to it.")
        .def("__init__", [](py::object self) {
            self.attr(PYX_ID(rval)) = py::none();
            self.attr(PYX_ID(stack)) = py::list();
        }, "No value yet and an empty chain.")
        .def("update", &return_value_update, "publisher"_a, "val"_a, "make_as_rval"_a = true,
             "Appends (publisher, val) to the chain and, when `make_as_rval`, makes `val` the value; returns self.")
        .finalize();
}

// ---- the loop's per-batch calls

const Deps *batch_deps = nullptr;  // the module's Deps, for the capsule's plain functions

int direct_new_batch(PyObject *state, PyObject *batch) {
    return batch_call_result([&] {
        if (!uses_own(state, PYX_ID(new_batch), batch_deps->own_new_batch)) return false;
        state_new_batch(*batch_deps, py::reinterpret_borrow<py::object>(state), py::reinterpret_borrow<py::object>(batch));
        return true;
    });
}

int direct_publish_event(PyObject *publisher, PyObject *name) {
    return batch_call_result([&] {
        if (!uses_own(publisher, PYX_ID(publish), batch_deps->own_event_publish)) return false;
        event_publish(*batch_deps, py::reinterpret_borrow<py::object>(publisher), py::reinterpret_borrow<py::object>(name));
        return true;
    });
}

/// The state's new_batch and the event publisher's publish, as the loop module
/// calls them at every batch, and the registry of other modules' event bodies
/// (see loop_batch_calls.hpp).
void define_batch_calls(py::module_ &m, const Deps &d) {
    batch_deps = &d;
    static const LoopBatchCalls calls{&direct_new_batch, &direct_publish_event, &add_event_body};
    m.attr("_batch_calls") = py::capsule(&calls, kLoopBatchCallsCapsule);
}

/// The members of the module's classes as their class mappings hold them (see Deps).
void take_own_members(Deps &d) {
    auto own = [](const py::object &cls, const char *name) -> py::object { return cls.attr("__dict__")[name]; };
    d.own_receive = own(d.SubscriberExtension, "receive");
    d.own_publish = own(d.PublisherExtension, "publish");
    d.own_subscribers_by_priority = own(d.PublisherExtension, "subscribers_by_priority");
    d.own_current_epoch_nb = own(d.TrainingLoopExtension, "current_epoch_nb");
    d.own_current_iteration_nb = own(d.TrainingLoopExtension, "current_iteration_nb");
    d.own_current_epoch = own(d.TrainingLoopState, "current_epoch");
    d.own_epoch_records = own(d.TrainingLoopState, "epoch_records");
    d.own_triggered = own(d.Trigger, "triggered");
    d.own_modulo_triggered = own(d.ModuloTrigger, "triggered");
    d.own_contains_triggered = own(d.ContainsTrigger, "triggered");
    d.own_main_loop = own(d.TrainingLoopExtension, "main_loop");
    d.own_state_epochs = own(d.TrainingLoopState, "epochs");
    d.own_state_iterations = own(d.TrainingLoopState, "iterations");
    d.own_new_batch = own(d.TrainingLoopState, "new_batch");
    d.own_event_publish = own(d.EventPublisher, "publish");
}

} // namespace

PYBIND11_MODULE(loop_pubsub, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    deps.StateMessageTuple = define_state_message_tuple(m);
    deps.EventTuple = define_event_tuple(m);
    deps.StateMessage = define_state_message(m, deps);
    deps.TrainingLoopEvent = define_training_loop_event(m, deps);
    define_possible_triggers(m);
    deps.Trigger = define_trigger(m, deps);
    deps.ModuloTrigger = define_modulo_trigger(m, deps);
    deps.ContainsTrigger = define_contains_trigger(m, deps);
    deps.StateRecord = define_state_record(m, deps);
    deps.empty_record = define_empty_record(m, deps);
    deps.TrainingLoopState = define_training_loop_state(m, deps);
    deps.TrainingLoopExtension = define_training_loop_extension(m, deps);
    deps.PublisherExtension = define_publisher_extension(m, deps);
    deps.EventPublisher = define_event_publisher(m, deps);
    deps.SubscriberExtension = define_subscriber_extension(m, deps);
    deps.base_event_do = deps.SubscriberExtension.attr("__dict__")["event_do"];
    take_own_members(deps);
    define_training_loop_return_value(m);
    define_batch_calls(m, deps);
}

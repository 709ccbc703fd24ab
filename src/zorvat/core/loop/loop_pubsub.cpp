// Messages, events, triggers, the loop state tree and the publish/subscribe base
// of the training-loop extensions.
//
// The state records and the message records live here rather than in `loop`
// because the extension bases need them and this module loads first; `loop`
// re-exports them under its own name.
#include "zorvat/support/module.hpp"
#include "zorvat/support/unpack.hpp"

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
    py::object base_event_do;  // SubscriberExtension.event_do, to tell an override from it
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
    return PyUnicode_Check(obj.ptr()) && text(obj) == expected;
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

void state_new_batch(const Deps &d, py::object self, py::object batch) {
    self.attr(PYX_ID(current_batch)) = batch;
    self.attr(PYX_ID(loss_dict)) = py::dict();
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

size_t state_iterations(py::object self) {
    size_t total = 0;
    for (py::handle rec : self.attr(PYX_ID(epoch_records))) total += py::len(rec.attr(PYX_ID(iteration_records)));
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
        .def_property_readonly("epoch_records", [](py::object self) { return self.attr(PYX_ID(iteration_records)); },
                               "The records of the epochs, oldest first.")
        .def_property_readonly("current_epoch", [](py::object self) -> py::object {
            return self.attr(PYX_ID(epoch_records))[py::int_(-1)];
        }, "The record of the running epoch.")
        .def_property_readonly("current_iteration", [](py::object self) -> py::object {
            return self.attr(PYX_ID(current_epoch)).attr(PYX_ID(iteration_records))[py::int_(-1)];
        }, "The record of the running iteration.")
        .def_property_readonly("epochs", [](py::object self) { return py::len(self.attr(PYX_ID(epoch_records))); },
                               "The number of epochs begun.")
        .def_property_readonly("iterations", &state_iterations, "The number of iterations begun, over all epochs.")
        .finalize();
}

// ------------------------------------------------------------------ extensions

py::dict extension_getstate(py::object self) {
    py::dict state = instance_dict(self).attr("copy")();
    if (state.contains("main_loop")) PyDict_DelItemString(state.ptr(), "main_loop");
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
    return py::reinterpret_borrow<py::object>(loop);
}

void extension_set_main_loop(py::object self, py::object loop) { instance_dict(self)[PYX_ID(main_loop)] = loop; }

py::object define_training_loop_extension(py::module_ &m) {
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
        .def_property_readonly("epochs", [](py::object self) {
            return self.attr(PYX_ID(main_loop)).attr(PYX_ID(epochs));
        }, "The loop's number of epochs begun.")
        .def_property_readonly("iterations", [](py::object self) {
            return self.attr(PYX_ID(main_loop)).attr(PYX_ID(iterations));
        }, "The loop's number of iterations begun.")
        .def_property_readonly("current_epoch_nb", [](py::object self) {
            return self.attr(PYX_ID(main_loop)).attr(PYX_ID(current_epoch_nb));
        }, "The loop's running epoch number, from 0.")
        .def_property_readonly("current_iteration_nb", [](py::object self) {
            return self.attr(PYX_ID(main_loop)).attr(PYX_ID(current_iteration_nb));
        }, "The loop's running iteration number, from 0, counted over all epochs.")
        .def("get_timestamp", [](py::object self) {
            return pyx::call_method(self.attr(PYX_ID(main_loop)), PYX_ID(get_timestamp));
        }, "The loop's timestamp text of the running epoch and iteration.")
        .def_property_readonly("data_splits", [](py::object self) {
            return self.attr(PYX_ID(main_loop)).attr(PYX_ID(data_splits));
        }, "The loop's data splits by name.")
        .def_property_readonly("ml_state", [](py::object self) {
            return self.attr(PYX_ID(main_loop)).attr(PYX_ID(state));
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

void publish(py::object self, py::object message) {
    if (truthy(self.attr(PYX_ID(muted)))) return;
    py::object ordered = pyx::call_method(self, PYX_ID(subscribers_by_priority));
    for (py::handle sub : ordered) pyx::call_method(sub, PYX_ID(receive), message);
    std::string behaviour = text(self.attr(PYX_ID(publish_behavior)));
    if (behaviour == "both_state_sub" || (behaviour == "if_no_sub" && py::len(self.attr(PYX_ID(subscribers))) == 0))
        pyx::call_method(self, PYX_ID(state_update), message.attr(PYX_ID(key)), message.attr(PYX_ID(value)),
                         message.attr(PYX_ID(destination)));
}

void publish_state_message(const Deps &d, py::object self, py::object key, py::object value,
                           py::object destination) {
    if (is_text(destination, "training")) destination = py::str("global");
    pyx::call_method(self, PYX_ID(publish), d.StateMessage(key, value, destination));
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
        .def("publish", &publish, "message"_a,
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

void event_publish(const Deps &d, py::object self, py::object message) {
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

void receive(const Deps &d, py::object self, py::object message) {
    if (truthy(self.attr(PYX_ID(muted)))) return;
    if (py::isinstance(message, d.TrainingLoopEvent)) {
        bool fired = false;
        for (py::handle t : self.attr(PYX_ID(_triggers)))
            if (truthy(pyx::call_method(t, PYX_ID(triggered), message))) {
                fired = true;
                break;
            }
        if (!fired) return;
        if (!py::object(py::type::of(self).attr("event_do")).is(d.base_event_do))
            pyx::call_method(self, PYX_ID(event_do), message);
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
    deps.TrainingLoopExtension = define_training_loop_extension(m);
    deps.PublisherExtension = define_publisher_extension(m, deps);
    deps.EventPublisher = define_event_publisher(m, deps);
    deps.SubscriberExtension = define_subscriber_extension(m, deps);
    deps.base_event_do = deps.SubscriberExtension.attr("event_do");
    define_training_loop_return_value(m);
}

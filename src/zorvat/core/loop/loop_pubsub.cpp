// Messages, events, triggers, the loop state tree and the publish/subscribe base
// of the training-loop extensions.
//
// The state records and the message records live here rather than in `loop`
// because the extension bases need them and this module loads first; `loop`
// re-exports them under its own name.
#include "zorvat/support/module.hpp"
#include "zorvat/support/object_access.hpp"

#include <string>
#include <vector>

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

using zorvat::instance_dict;
using zorvat::truthy;

bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Python's own wording for a failed two-name unpacking, which is what an event
// name of the wrong shape has always produced.
[[noreturn]] void raise_unpack_error(size_t got) {
    if (got > 2) pyx::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    pyx::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
}

const char *const kTriggerKeywords[] = {
    "before_training",    "before_epoch",      "after_epoch", "after_training",  "before_n_epoch",
    "after_n_epoch",      "before_n_iteration", "after_n_iteration", "epochs", "iterations",
    "after_iteration",    "before_iteration",  "at_reloading"};

const char *const kBehaviours[] = {"both_state_sub", "if_no_sub", "only_sub"};

} // namespace

PYBIND11_MODULE(loop_pubsub, m) {
    py::object console_log = py::module_::import("zorvat.console_log");
    py::object tools = py::module_::import("zorvat.core.tools");
    py::object OrderedSet = py::module_::import("ordered_set").attr("OrderedSet");
    py::object namedtuple = py::module_::import("collections").attr("namedtuple");
    py::object builtins = py::module_::import("builtins");
    py::object sorted_fn = builtins.attr("sorted");
    py::object attrgetter = py::module_::import("operator").attr("attrgetter");
    py::object cast_tuple = tools.attr("cast_tuple");
    py::object logger = console_log.attr("getLogger")(m.attr("__name__"));
    m.attr("logger") = logger;
    py::object module_name = m.attr("__name__");

    // ------------------------------------------------------------------ records
    py::object StateMessageTuple = namedtuple("StateMessageTuple", py::make_tuple("key", "value", "destination"),
                                              "module"_a = module_name);
    m.attr("_StateMessageTuple") = StateMessageTuple;
    py::object EventTuple = namedtuple("TrainingLoopEventTuple", py::make_tuple("key", "value", "destination"),
                                       "defaults"_a = py::make_tuple(py::none()), "module"_a = module_name);
    m.attr("_TrainingLoopEventTuple") = EventTuple;

    pyx::ClassBuilder(m, "StateMessage", pyx::bases(StateMessageTuple))
        .doc("A value to be written into the loop state at the level named by `destination`.")
        .attr("__slots__", py::tuple())
        .finalize();

    pyx::ClassBuilder event_b(m, "TrainingLoopEvent", pyx::bases(EventTuple));
    event_b.doc("A loop event with its epoch or iteration number; equal to the text of its key.")
        .attr("__slots__", py::tuple())
        .def("__eq__", [](py::object self, py::object other) -> bool {
            if (PyUnicode_Check(other.ptr())) return equal(self.attr(PYX_ID(key)), other);
            if (PyTuple_Check(other.ptr()) && PyTuple_GET_SIZE(other.ptr()) == 3) {
                PyObject *r = PyTuple_Type.tp_richcompare(self.ptr(), other.ptr(), Py_EQ);
                if (!r) throw py::error_already_set();
                return truthy(py::reinterpret_steal<py::object>(r));
            }
            return false;
        }, "other"_a)
        .def("__ne__", [](py::object self, py::object other) -> bool {
            return !truthy(pyx::call_method(self, PYX_ID(__eq__), other));
        }, "other"_a)
        // Equal to its key text, so it must hash like it.
        .def("__hash__", [](py::object self) { return py::hash(self.attr(PYX_ID(key))); });
    py::object TrainingLoopEvent = event_b.finalize();

    // --------------------------------------------------------------- triggers
    py::list possible;
    for (const char *k : kTriggerKeywords) possible.append(k);
    m.attr("POSSIBLE_TRIGGERS") = possible;

    pyx::ClassBuilder trig_b(m, "Trigger", pyx::bases(EventTuple));
    pyx::TypeRef TriggerRef = trig_b.ref();
    auto ModuloRef = std::make_shared<py::handle>();
    auto ContainsRef = std::make_shared<py::handle>();
    trig_b.doc("Fires on every loop event whose key is the trigger's key.")
        .attr("__slots__", py::tuple())
        // Values from configuration files arrive as lists; a trigger must stay
        // hashable to live in a subscriber's trigger set.
        .def_staticmethod("__new__", [EventTuple](py::object cls, py::object key, py::object value,
                                                  py::object destination) {
            if (PyList_Check(value.ptr())) value = py::tuple(value);
            return EventTuple.attr("__new__")(cls, key, value, destination);
        }, "cls"_a, "key"_a, "value"_a, "destination"_a = py::none())
        .def("triggered", [](py::object self, py::object event) -> bool {
            return equal(event.attr(PYX_ID(key)), self.attr(PYX_ID(key)));
        }, "event"_a)
        .def_classmethod("factory", [ModuloRef, ContainsRef](py::object cls, py::object key, py::object value) {
            py::object kind;
            if (value.is_none()) kind = cls;
            else if (PyLong_Check(value.ptr())) kind = py::reinterpret_borrow<py::object>(*ModuloRef);
            else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))
                kind = py::reinterpret_borrow<py::object>(*ContainsRef);
            else pyx::raise(PyExc_TypeError, "Base factory only knows how to build three types from type(n)");
            return kind(key, value, py::none());
        }, "key"_a, "value"_a = py::none())
        .def_classmethod("factory_from_keyword", [m, TriggerRef, cast_tuple](py::object, py::object key,
                                                                             py::object value) {
            py::object keywords = m.attr("POSSIBLE_TRIGGERS");
            int in = PySequence_Contains(keywords.ptr(), key.ptr());
            if (in < 0) throw py::error_already_set();
            if (!in) pyx::raise(PyExc_TypeError, "Does not recognize '" + std::string(py::str(key)) +
                                                     "' to turn into a Trigger");
            py::object factory = py::reinterpret_borrow<py::object>(*TriggerRef).attr("factory");
            std::string text = py::str(key);
            std::vector<std::string> parts;
            for (size_t start = 0;;) {
                size_t pos = text.find('_', start);
                parts.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
                if (pos == std::string::npos) break;
                start = pos + 1;
            }
            if (parts.size() == 1) {
                pyx::check(!value.is_none());
                return factory("after_" + text.substr(0, text.size() - 1), cast_tuple(value));
            }
            if (parts.size() == 2) {
                py::object n = (parts[1] == "epoch" || parts[1] == "iteration") ? py::object(py::int_(1)) : py::none();
                return factory(key, n);
            }
            if (parts.size() == 3) {
                pyx::check(!value.is_none());
                return factory(parts[0] + "_" + parts[2], value);
            }
            pyx::raise(PyExc_TypeError, std::string(py::str("Trigger creation bad format from key='{}', value='{}'")
                                                        .format(key, value)));
        }, "key"_a, "value"_a = py::none());
    py::object Trigger = trig_b.finalize();

    *ModuloRef = pyx::ClassBuilder(m, "ModuloTrigger", pyx::bases(Trigger))
        .doc("Fires when, in addition, the event's number is a multiple of the trigger's value.")
        .attr("__slots__", py::tuple())
        .def("triggered", [](py::object self, py::object event) -> bool {
            if (!equal(event.attr(PYX_ID(key)), self.attr(PYX_ID(key)))) return false;
            PyObject *r = PyNumber_Remainder(event.attr(PYX_ID(value)).ptr(), self.attr(PYX_ID(value)).ptr());
            if (!r) throw py::error_already_set();
            return equal(py::reinterpret_steal<py::object>(r), py::int_(0));
        }, "event"_a)
        .finalize();
    *ContainsRef = pyx::ClassBuilder(m, "ContainsTrigger", pyx::bases(Trigger))
        .doc("Fires when, in addition, the event's number is one of the trigger's values.")
        .attr("__slots__", py::tuple())
        .def("triggered", [](py::object self, py::object event) -> bool {
            if (!equal(event.attr(PYX_ID(key)), self.attr(PYX_ID(key)))) return false;
            int r = PySequence_Contains(self.attr(PYX_ID(value)).ptr(), event.attr(PYX_ID(value)).ptr());
            if (r < 0) throw py::error_already_set();
            return r == 1;
        }, "event"_a)
        .finalize();

    // ------------------------------------------------------------ state tree
    auto EmptyRef = std::make_shared<py::object>();
    pyx::ClassBuilder rec_b(m, "StateRecord");
    pyx::TypeRef StateRecordRef = rec_b.ref();
    rec_b.doc("One node of the loop state tree: an insertion-ordered mapping and its child records.")
        .def("__init__", [](py::object self, py::object restrict, py::kwargs kwargs) {
            self.attr(PYX_ID(_dict)) = py::dict(kwargs);
            self.attr(PYX_ID(iteration_records)) = py::list();
            self.attr(PYX_ID(restricted)) = restrict;
        }, "restrict"_a = false)
        .def("__getitem__", [](py::object self, py::object item) -> py::object {
            return self.attr(PYX_ID(_dict))[item];
        }, "item"_a)
        .def("__setitem__", [](py::object self, py::object key, py::object value) {
            if (truthy(self.attr(PYX_ID(restricted))))
                pyx::raise(PyExc_TypeError, "Restricted access, writing is prohibited from outside the class");
            self.attr(PYX_ID(_dict))[key] = value;
        }, "key"_a, "value"_a)
        .def("__len__", [](py::object self) { return py::len(self.attr(PYX_ID(_dict))); })
        .def("keys", [](py::object self) { return self.attr(PYX_ID(_dict)).attr("keys")(); })
        .def("values", [](py::object self) { return self.attr(PYX_ID(_dict)).attr("values")(); })
        .def("items", [](py::object self) { return self.attr(PYX_ID(_dict)).attr("items")(); })
        .def_property_readonly("current_iteration", [](py::object self) -> py::object {
            return self.attr(PYX_ID(iteration_records))[py::int_(-1)];
        })
        // The shared empty record is written as a reference to this module's
        // one, so a restored state has the same cheap slots as a live one.
        .def("__reduce_ex__", [EmptyRef](py::object self, py::object protocol) -> py::object {
            if (EmptyRef->ptr() && self.is(*EmptyRef)) return py::str("_empty_record");
            return py::module_::import("builtins").attr("object").attr("__reduce_ex__")(self, protocol);
        }, "protocol"_a);
    py::object StateRecord = rec_b.finalize();

    *EmptyRef = StateRecord("restrict"_a = true);
    m.attr("_empty_record") = *EmptyRef;

    pyx::ClassBuilder state_b(m, "TrainingLoopState", pyx::bases(StateRecord));
    pyx::TypeRef StateRef = state_b.ref();
    state_b.doc("Root of the loop state tree: the global record, its epoch records and their iteration slots.")
        .def("__init__", [StateRef](py::object self, py::kwargs kwargs) {
            pyx::super(*StateRef, self).attr("__init__")(**kwargs);
            self.attr(PYX_ID(current_batch)) = py::none();
            self.attr(PYX_ID(loss_dict)) = py::dict();
            self.attr(PYX_ID(finished)) = false;
        })
        .def("new_epoch", [StateRecordRef](py::object self) {
            py::object rec = py::reinterpret_borrow<py::object>(*StateRecordRef)(
                "restrict"_a = self.attr(PYX_ID(restricted)));
            self.attr(PYX_ID(epoch_records)).attr("append")(rec);
        })
        .def("new_batch", [EmptyRef](py::object self, py::object batch) {
            self.attr(PYX_ID(current_batch)) = batch;
            self.attr(PYX_ID(loss_dict)) = py::dict();
            self.attr(PYX_ID(current_epoch)).attr(PYX_ID(iteration_records)).attr("append")(*EmptyRef);
        }, "batch"_a = py::none())
        .def("nested_update", [EmptyRef, StateRecordRef](py::object self, py::object level, py::object key,
                                                          py::object value, py::object n) {
            py::object records;
            std::string lv = PyUnicode_Check(level.ptr()) ? std::string(py::str(level)) : std::string();
            if (lv == "global") records = py::make_tuple(self);
            else if (lv == "epoch") records = self.attr(PYX_ID(epoch_records));
            else if (lv == "iteration") records = self.attr(PYX_ID(current_epoch)).attr(PYX_ID(iteration_records));
            else pyx::raise(PyExc_ValueError, std::string(py::str("Unknown update level '{}'").format(level)));
            py::object record = records[n];
            if (record.is(*EmptyRef)) {
                record = py::reinterpret_borrow<py::object>(*StateRecordRef)("restrict"_a = self.attr(PYX_ID(restricted)));
                records[n] = record;
            }
            if (PyObject_SetItem(record.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
        }, "level"_a, "key"_a, "value"_a, "n"_a = -1)
        .def_property_readonly("epoch_records", [](py::object self) { return self.attr(PYX_ID(iteration_records)); })
        .def_property_readonly("current_epoch", [](py::object self) -> py::object {
            return self.attr(PYX_ID(epoch_records))[py::int_(-1)];
        })
        .def_property_readonly("current_iteration", [](py::object self) -> py::object {
            return self.attr(PYX_ID(current_epoch)).attr(PYX_ID(iteration_records))[py::int_(-1)];
        })
        .def_property_readonly("epochs", [](py::object self) { return py::len(self.attr(PYX_ID(epoch_records))); })
        .def_property_readonly("iterations", [](py::object self) {
            size_t total = 0;
            for (py::handle rec : self.attr(PYX_ID(epoch_records)))
                total += py::len(rec.attr(PYX_ID(iteration_records)));
            return total;
        });
    state_b.finalize();

    // ------------------------------------------------------------- extensions
    pyx::ClassBuilder ext_b(m, "TrainingLoopExtension");
    ext_b.doc("Base of everything that plugs into a training loop.")
        .def("__init__", [](py::object self, py::object name) {
            self.attr(PYX_ID(main_loop)) = py::none();
            self.attr(PYX_ID(_name)) = name;
        }, "name"_a = py::none())
        .def("__getstate__", [](py::object self) {
            py::dict state = instance_dict(self).attr("copy")();
            if (state.contains("main_loop")) PyDict_DelItemString(state.ptr(), "main_loop");
            return state;
        })
        .def("setup", [](py::object) {})
        .def_property_readonly("name", [](py::object self) -> py::object {
            py::object name = pyx::getattr_or(self, PYX_ID(_name), Py_None);
            if (truthy(name)) return name;
            return py::type::of(self).attr("__name__");
        })
        .def_property_readonly("epochs", [](py::object self) {
            return self.attr(PYX_ID(main_loop)).attr(PYX_ID(epochs));
        })
        .def_property_readonly("iterations", [](py::object self) {
            return self.attr(PYX_ID(main_loop)).attr(PYX_ID(iterations));
        })
        .def_property_readonly("current_epoch_nb", [](py::object self) {
            return self.attr(PYX_ID(main_loop)).attr(PYX_ID(current_epoch_nb));
        })
        .def_property_readonly("current_iteration_nb", [](py::object self) {
            return self.attr(PYX_ID(main_loop)).attr(PYX_ID(current_iteration_nb));
        })
        .def("get_timestamp", [](py::object self) {
            return pyx::call_method(self.attr(PYX_ID(main_loop)), PYX_ID(get_timestamp));
        })
        .def_property_readonly("data_splits", [](py::object self) {
            return self.attr(PYX_ID(main_loop)).attr(PYX_ID(data_splits));
        })
        .def_property_readonly("ml_state", [](py::object self) {
            return self.attr(PYX_ID(main_loop)).attr(PYX_ID(state));
        })
        .def("to_log", [](py::object) {})
        // The field lives in the instance mapping (so that __getstate__ can
        // leave it out); reading it unbound is a usage error worth naming.
        .def_property("main_loop", [](py::object self) -> py::object {
            py::dict d = instance_dict(self);
            PyObject *loop = PyDict_GetItemWithError(d.ptr(), PYX_ID(main_loop).ptr());
            if (!loop && PyErr_Occurred()) throw py::error_already_set();
            if (!loop || loop == Py_None)
                pyx::raise(PyExc_RuntimeError,
                           std::string(py::str("Did you forget to add {} to the training loop?").format(self)));
            return py::reinterpret_borrow<py::object>(loop);
        }, [](py::object self, py::object loop) {
            instance_dict(self)[PYX_ID(main_loop)] = loop;
        });
    py::object TrainingLoopExtension = ext_b.finalize();

    pyx::ClassBuilder pub_b(m, "PublisherExtension", pyx::bases(TrainingLoopExtension));
    pyx::TypeRef PubRef = pub_b.ref();
    pub_b.doc("An extension that hands messages to its subscribers and, as its behaviour says, to the loop state.")
        .def("__init__", [PubRef, OrderedSet](py::object self, py::object publish_behavior, py::kwargs kwargs) {
            pyx::super(*PubRef, self).attr("__init__")(**kwargs);
            bool known = false;
            if (PyUnicode_Check(publish_behavior.ptr()))
                for (const char *b : kBehaviours) known = known || std::string(py::str(publish_behavior)) == b;
            pyx::check(known);
            self.attr(PYX_ID(publish_behavior)) = publish_behavior;
            self.attr(PYX_ID(subscribers)) = OrderedSet();
            self.attr(PYX_ID(muted)) = false;
        }, "publish_behavior"_a = "both_state_sub")
        .def("subscribers_by_priority", [sorted_fn, attrgetter](py::object self, bool decreasing) {
            // sorted() stays stable with reverse=True: equal priorities keep
            // their subscription order in both directions.
            py::list snapshot(self.attr(PYX_ID(subscribers)));
            return py::iter(sorted_fn(snapshot, "key"_a = attrgetter("priority"), "reverse"_a = decreasing));
        }, "decreasing"_a = true)
        .def("publish", [](py::object self, py::object message) {
            if (truthy(self.attr(PYX_ID(muted)))) return;
            py::object ordered = pyx::call_method(self, PYX_ID(subscribers_by_priority));
            for (py::handle sub : ordered) pyx::call_method(sub, PYX_ID(receive), message);
            std::string behaviour = py::str(self.attr(PYX_ID(publish_behavior)));
            if (behaviour == "both_state_sub" ||
                (behaviour == "if_no_sub" && py::len(self.attr(PYX_ID(subscribers))) == 0))
                pyx::call_method(self, PYX_ID(state_update), message.attr(PYX_ID(key)), message.attr(PYX_ID(value)),
                                 message.attr(PYX_ID(destination)));
        }, "message"_a)
        .def("publish_state_message", [m](py::object self, py::object key, py::object value, py::object destination) {
            if (PyUnicode_Check(destination.ptr()) && std::string(py::str(destination)) == "training")
                destination = py::str("global");
            pyx::call_method(self, PYX_ID(publish), m.attr("StateMessage")(key, value, destination));
        }, "key"_a, "value"_a, "destination"_a = py::none())
        .def("state_update", [](py::object self, py::object key, py::object value, py::object destination) {
            self.attr(PYX_ID(ml_state)).attr("nested_update")(destination, key, value);
        }, "key"_a, "value"_a, "destination"_a);
    py::object PublisherExtension = pub_b.finalize();

    pyx::ClassBuilder evp_b(m, "EventPublisher", pyx::bases(PublisherExtension));
    pyx::TypeRef EvpRef = evp_b.ref();
    evp_b.doc("The loop's publisher of its own events, numbered with the current epoch or iteration.")
        .def("__init__", [EvpRef](py::object self) {
            pyx::super(*EvpRef, self).attr("__init__")("publish_behavior"_a = "only_sub");
        })
        .def("publish", [EvpRef, TrainingLoopEvent](py::object self, py::object message) {
            py::list words = message.attr("split")("_");
            if (words.size() != 2) raise_unpack_error(words.size());
            py::object subject = words[1];
            std::string s = py::str(subject);
            py::object number = py::none();
            if (s == "epoch") number = self.attr(PYX_ID(current_epoch_nb));
            else if (s == "iteration") number = self.attr(PYX_ID(current_iteration_nb));
            py::object event = TrainingLoopEvent(message, number, subject);
            pyx::super(*EvpRef, self).attr("publish")(event);
        }, "message"_a);
    evp_b.finalize();

    pyx::ClassBuilder sub_b(m, "SubscriberExtension", pyx::bases(TrainingLoopExtension));
    pyx::TypeRef SubRef = sub_b.ref();
    auto base_event_do = std::make_shared<py::object>();
    sub_b.doc("An extension that reacts to loop events through its triggers and to messages through its keys.")
        .def("__init__", [SubRef, OrderedSet, cast_tuple](
                 py::object self, py::object priority, py::object before_iteration, py::object after_iteration,
                 py::object before_n_iteration, py::object after_n_iteration, py::object iterations,
                 py::object before_epoch, py::object after_epoch, py::object before_n_epoch, py::object after_n_epoch,
                 py::object epochs, py::object before_training, py::object after_training, py::object at_reloading,
                 py::object keys, py::object custom_triggers, py::kwargs kwargs) {
            pyx::super(*SubRef, self).attr("__init__")(**kwargs);
            py::dict keywords;  // in the order of POSSIBLE_TRIGGERS
            keywords["before_training"] = before_training;
            keywords["before_epoch"] = before_epoch;
            keywords["after_epoch"] = after_epoch;
            keywords["after_training"] = after_training;
            keywords["before_n_epoch"] = before_n_epoch;
            keywords["after_n_epoch"] = after_n_epoch;
            keywords["before_n_iteration"] = before_n_iteration;
            keywords["after_n_iteration"] = after_n_iteration;
            keywords["epochs"] = epochs;
            keywords["iterations"] = iterations;
            keywords["after_iteration"] = after_iteration;
            keywords["before_iteration"] = before_iteration;
            keywords["at_reloading"] = at_reloading;
            self.attr(PYX_ID(keys)) = cast_tuple(keys);
            self.attr(PYX_ID(priority)) = priority;
            self.attr(PYX_ID(muted)) = false;
            self.attr(PYX_ID(_triggers)) = OrderedSet();
            self.attr("add_triggers_from_keywords")(**keywords);
            self.attr(PYX_ID(_triggers)).attr("update")(cast_tuple(custom_triggers));
        },
             "priority"_a = 10, "before_iteration"_a = py::none(), "after_iteration"_a = py::none(),
             "before_n_iteration"_a = py::none(), "after_n_iteration"_a = py::none(), "iterations"_a = py::none(),
             "before_epoch"_a = py::none(), "after_epoch"_a = py::none(), "before_n_epoch"_a = py::none(),
             "after_n_epoch"_a = py::none(), "epochs"_a = py::none(), "before_training"_a = py::none(),
             "after_training"_a = py::none(), "at_reloading"_a = py::none(), "keys"_a = py::none(),
             "custom_triggers"_a = py::none())
        .def_property_readonly("triggers", [](py::object self) { return py::iter(self.attr(PYX_ID(_triggers))); })
        .def_property_readonly("event_based", [](py::object self) { return py::len(self.attr(PYX_ID(_triggers))) > 0; })
        .def("subscribe", [](py::object self, py::object publisher) {
            publisher.attr(PYX_ID(subscribers)).attr("add")(self);
        }, "publisher"_a)
        .def("unsubscribe", [](py::object self, py::object publisher) {
            publisher.attr(PYX_ID(subscribers)).attr("remove")(self);
        }, "publisher"_a)
        .def("add_triggers_from_keywords", [TriggerRef](py::object self, py::kwargs kwargs) {
            py::object triggers = self.attr(PYX_ID(_triggers));
            py::object factory = py::reinterpret_borrow<py::object>(*TriggerRef).attr("factory_from_keyword");
            for (auto item : kwargs) {
                // Only none and false mean "not asked for": 0 and [] are real arguments.
                if (item.second.is_none() || item.second.ptr() == Py_False) continue;
                triggers.attr("add")(factory(item.first, item.second));
            }
        })
        .def("setup", [](py::object self) {
            if (truthy(self.attr(PYX_ID(event_based))))
                pyx::call_method(self, PYX_ID(subscribe), self.attr(PYX_ID(main_loop)).attr(PYX_ID(event_publisher)));
        })
        .def("receive", [TrainingLoopEvent, base_event_do](py::object self, py::object message) {
            if (truthy(self.attr(PYX_ID(muted)))) return;
            if (py::isinstance(message, TrainingLoopEvent)) {
                bool fired = false;
                for (py::handle t : self.attr(PYX_ID(_triggers)))
                    if (truthy(pyx::call_method(t, PYX_ID(triggered), message))) { fired = true; break; }
                if (!fired) return;
                if (!py::object(py::type::of(self).attr("event_do")).is(*base_event_do))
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
        }, "message"_a)
        .def("event_do", [](py::object, py::object event) {
            pyx::raise(PyExc_RuntimeError, "Lost event " + std::string(py::repr(event)));
        }, "event"_a)
        .def("message_do", [](py::object, py::object message) {
            pyx::raise(PyExc_RuntimeError, "Lost message " + std::string(py::repr(message)));
        }, "message"_a);
    py::object SubscriberExtension = sub_b.finalize();
    *base_event_do = SubscriberExtension.attr("event_do");

    pyx::ClassBuilder(m, "TrainingLoopReturnValue")
        .doc("The value a loop run returns, with the chain of publishers that contributed to it.")
        .def("__init__", [](py::object self) {
            self.attr(PYX_ID(rval)) = py::none();
            self.attr(PYX_ID(stack)) = py::list();
        })
        .def("update", [](py::object self, py::object publisher, py::object val, bool make_as_rval) {
            self.attr(PYX_ID(stack)).attr("append")(py::make_tuple(publisher, val));
            if (make_as_rval) self.attr(PYX_ID(rval)) = val;
            return self;
        }, "publisher"_a, "val"_a, "make_as_rval"_a = true)
        .finalize();
}

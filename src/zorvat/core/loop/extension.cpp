// The concrete extensions of the training loop: what runs beside the optimisation
// step. Monitors and trackers turn losses and evaluations into loop state, value
// flags judge them, stop conditions end the run through the one finisher, and
// the rest logs progress, schedules the learning rate, times the loop, keeps the
// best model or a moving average, and makes the loop restartable.
//
// The loss monitor, its tracker, the step limit and the timers run after every
// batch: their bodies read each attribute once and iterate what they are given
// without copying it.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/cache_write.hpp"
#include "zorvat/support/loop_batch_calls.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/training_failure.hpp"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    // Filled once by load_deps before any class exists. The class entries further down stay empty
    // until the module init stores each class it defines. The own_* entries are filled last, by
    // take_own_members. The class bodies read Deps when they are called, which is only after
    // loading has completed.
    py::object logger;
    py::object SubscriberExtension, PublisherExtension, TrainingLoopReturnValue;
    py::object base_to_log;  // TrainingLoopExtension.to_log, which logs nothing
    py::object CheckpointExtensionLoadError, NotSupportedError;
    py::object cast_tuple, AverageAggregator;
    py::object isnan, isinf, isfinite, np_floating;
    py::object greater_than, less_than;
    py::object time_module;  // its `time` is read at every reading, so that a test can replace the clock
    // Each entry is an empty object until the module init stores the matching class. A define_*
    // function that names a base therefore needs that base stored first: EventPubSub reads PubSub,
    // and SplitEval reads Monitoring.
    py::object PubSub, EventPubSub, EventSubscriber, Tracking, Monitoring, SplitEval, TrainingLossMonitoring,
        FlagPubSub, BestValue, PatienceCounter, MaxSteps, ComparingValue, VanishingValue, MainLoopFinisher,
        Checkpoint, BestModelSelector, PrettyLogging, AbstractLRScheduler, IterateAndBreak, LoopTimer,
        TimeBatchesAndBreak, NaNBreaker, CheckpointLoadCallbacks, EvalModelTrainer;
    // The class entries the loss monitor reads through every batch, to tell them
    // from a subclass's (then the monitor reads the loop state directly).
    py::object own_loss_variables, own_ml_state, own_main_loop;
    // The entries of the publishing path between a monitor and its tracker, and the
    // subscriber set's class: while both ends keep them, a monitor's value goes
    // straight to the tracker's aggregator (see sole_tracker).
    py::object own_publish_state_message, own_publish, own_subscribers_by_priority, own_receive,
        own_tracking_message_do, OrderedSet;
    py::object own_aggregator_update;  // the usual aggregator's update, as its class mapping holds it
};

// The module's public list, in its published order.
const char *const kPublicNames[] = {
    "Monitoring", "Tracking", "SplitEval", "MainLoopFinisher", "TrainingLossMonitoring", "IterateAndBreak",
    "BestValue", "PatienceCounter", "PrettyLogging", "VanishingValue", "MaxSteps", "BestModelSelector",
    "Checkpoint", "LoopTimer", "TimeBatchesAndBreak", "NaNBreaker", "ComparingValue", "CheckpointLoadCallbacks",
    "EvalModelTrainer"};

// Imports every outside name once and stores it in Deps. The console_log module is imported here,
// but nothing of it is kept or read. The logger comes from take_logger on this module.
void load_deps(py::module_ &m, Deps &d) {
    py::object pubsub = py::module_::import("zorvat.core.loop.loop_pubsub");
    py::module_::import("zorvat.console_log");
    py::object errors = py::module_::import("zorvat.errors");
    py::object tools = py::module_::import("zorvat.core.tools");
    py::object numpy = py::module_::import("numpy");
    py::object op = py::module_::import("operator");
    d.SubscriberExtension = pubsub.attr("SubscriberExtension");
    d.PublisherExtension = pubsub.attr("PublisherExtension");
    d.TrainingLoopReturnValue = pubsub.attr("TrainingLoopReturnValue");
    d.base_to_log = pubsub.attr("TrainingLoopExtension").attr("to_log");
    d.CheckpointExtensionLoadError = errors.attr("CheckpointExtensionLoadError");
    d.NotSupportedError = errors.attr("NotSupportedError");
    d.cast_tuple = tools.attr("cast_tuple");
    d.AverageAggregator = py::module_::import("halvorin.profiler").attr("AverageAggregator");
    d.isnan = numpy.attr("isnan");
    d.isinf = numpy.attr("isinf");
    d.isfinite = numpy.attr("isfinite");
    d.np_floating = numpy.attr("floating");
    d.greater_than = op.attr("gt");
    d.less_than = op.attr("lt");
    d.time_module = py::module_::import("time");
    d.OrderedSet = py::module_::import("ordered_set").attr("OrderedSet");
    d.logger = take_logger(m);
}

// Builds __all__ from kPublicNames in that order. A star import therefore takes these nineteen
// classes and nothing else. PubSub, FlagPubSub and the module functions stay importable by name
// only.
void define_public_list(py::module_ &m) {
    py::list names;
    for (const char *name : kPublicNames) names.append(name);
    m.attr("__all__") = names;
}

// ------------------------------------------------------------------ small shared pieces

/// `a + b` with the interpreter's rules (text joins refuse non-text the way Python does).
py::object concat(py::handle a, py::handle b) {
    // PyNumber_Add gives a new reference, or null with the error set. Null is rethrown as a C++
    // exception, and the result is stolen so it is released exactly once. For example,
    // concat("val", "_") gives "val_", and concat(2, 1) gives 3; the counters in this file use the
    // second form.
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

/// `fmt % (value,)`: the text a `%`-format gives for one value.
py::object percent_format(const char *fmt, py::handle value) {
    // Wrapping the value in a one-tuple stops a tuple value from being spread over several
    // %-slots. For example, percent_format("%d", 3) gives "3", and "_%s" with the value "vanished"
    // gives "_vanished".
    PyObject *r = PyUnicode_Format(py::str(fmt).ptr(), py::make_tuple(value).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

/// A comparison result as Python gives it (a bool for numbers, whatever a numpy or user type returns).
py::object rich_compare(py::handle a, py::handle b, int op) {
    // Returns the comparison's own result object, not a C truth value. A message published from it
    // therefore carries whatever the operands give, such as a numpy bool for numpy scalars.
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool is_text(py::handle obj, const char *expected) {
    // Any object that is not text is simply no match and raises nothing, so an event object or
    // None compares false. The match is exact and case-sensitive.
    return PyUnicode_Check(obj.ptr()) && PyUnicode_CompareWithASCIIString(obj.ptr(), expected) == 0;
}

/// The name of a loop event: its key (an event compares equal to it), or the text itself.
py::object event_name(py::handle event) {
    // Text passes through as the same object. Any other event must have a `key` attribute;
    // otherwise the attribute lookup raises.
    if (PyUnicode_Check(event.ptr())) return py::reinterpret_borrow<py::object>(event);
    return event.attr(PYX_ID(key));
}

/// The keywords a class passes to its base on top of a caller's options. A caller
/// giving one of them again is refused as Python refuses a keyword given twice.
py::dict with_fixed(const char *callee, const py::kwargs &given,
                    std::initializer_list<std::pair<const char *, py::object>> fixed) {
    // The fixed entries go in first, so that a caller's repeat of one of them is caught. Example:
    // fixed {publish_behavior: "only_sub"} with given {after_epoch: True} yields both entries.
    // Given {publish_behavior: "if_no_sub"} instead raises TypeError naming `callee`.
    py::dict all;
    for (const auto &entry : fixed) all[entry.first] = entry.second;
    for (auto item : given) {
        if (all.contains(item.first))
            pyx::raise(PyExc_TypeError, std::string(callee) + "() got multiple values for keyword argument '" +
                                            text(item.first) + "'");
        all[item.first] = item.second;
    }
    return all;
}

void publish_message(py::handle self, py::handle key, py::handle value, py::handle destination) {
    // The call goes through attribute lookup, so a subclass's own publish_state_message is the one
    // that runs.
    pyx::call_method(self, PYX_ID(publish_state_message), key, value, destination);
}

py::object main_loop_of(py::handle self) { return self.attr(PYX_ID(main_loop)); }

py::object find_extension(py::handle loop, py::handle cls) {
    // Asks the loop for its extension of class `cls` by keyword. Every caller in this file treats
    // a None result as "absent".
    return loop.attr("get_extension")("instance_type"_a = cls);
}

/// float(value) for what a tracker averages: a loss may come as a one-element
/// tensor that still carries its graph, and summing those would keep every
/// batch's graph alive. Numbers stay as they are; a value without a float form
/// (or whose conversion fails) goes to the aggregator unchanged, to be judged there.
py::object aggregable(py::handle value) {
    // Examples: the float 0.5 and the int 3 come back as the same objects. A one-element tensor
    // offering __float__ becomes a plain Python float. An object whose __float__ raises has its
    // error cleared and is handed on unchanged.
    PyObject *v = value.ptr();
    if (PyFloat_Check(v) || PyLong_Check(v)) return py::reinterpret_borrow<py::object>(value);
    PyNumberMethods *nb = Py_TYPE(v)->tp_as_number;
    // Only types with a C-level nb_float slot are tried, so a value lacking __float__ never raises
    // here.
    if (nb && nb->nb_float) {
        PyObject *f = PyNumber_Float(v);
        if (f) return py::reinterpret_steal<py::object>(f);
        PyErr_Clear();
    }
    return py::reinterpret_borrow<py::object>(value);
}

/// numpy's elementwise test of one value, as a truth value; plain floats skip numpy.
bool numeric_test(const py::object &numpy_test, py::handle value, bool (*fast)(double)) {
    // An exact float uses the C library test directly. Float subclasses, ints, numpy scalars and
    // any other value go through the numpy function, whose result is judged by truthiness.
    if (PyFloat_CheckExact(value.ptr())) return fast(PyFloat_AS_DOUBLE(value.ptr()));
    return truthy(numpy_test(value));
}
// Plain C adapters used as the fast path of numeric_test, one for each numpy test held in Deps.
bool nan_value(double v) { return std::isnan(v); }
bool inf_value(double v) { return std::isinf(v); }
bool finite_value(double v) { return std::isfinite(v); }

// ------------------------------------------------------------------ helpers of the family

py::object str_to_operator(const Deps &d, py::object s) {
    // Anything that is not text is taken as a comparison callable and returned unchecked. It is
    // later called as op(received, reference).
    if (!PyUnicode_Check(s.ptr())) return s;
    // "greater" becomes operator.gt, so op(new, best) means new > best, strictly. "lower" becomes
    // operator.lt. Any other text raises TypeError quoting it.
    if (is_text(s, "greater")) return d.greater_than;
    if (is_text(s, "lower")) return d.less_than;
    pyx::raise(PyExc_TypeError, "Unknown operator as string '" + text(s) + "'");
}

// The twin is looked up by the restored object's own class. When the fresh loop gives None, the
// restore fails with CheckpointExtensionLoadError naming the extension. Otherwise the method
// receives, positionally, the restored extension, its twin, the fresh loop and the dumped state.
py::object restore_through_twin(const Deps &d, py::handle method, py::object self, py::object fresh_loop,
                                py::object dumped_state) {
    py::object twin = find_extension(fresh_loop, py::type::of(self));
    if (twin.is_none())
        pyx::raise(d.CheckpointExtensionLoadError,
                   "Extension '" + text(self) + "' loaded from checkpoint not in fresh training loop");
    return method(self, twin, fresh_loop, dumped_state);
}

/// `method(extension, fresh_extension, fresh_loop, dumped_state)` offered as the
/// checkpoint hook `__checkpoint_load__(fresh_loop, dumped_state)`, which finds the
/// fresh extension itself. The result binds as a method when stored on a class.
py::object wrap_restore(const Deps &d, py::object method, const std::string &what_it_takes) {
    // The caller's text comes first, followed by one space and then the shared sentence. An empty
    // what_it_takes leaves only the shared sentence.
    std::string doc = what_it_takes.empty() ? std::string() : what_it_takes + " ";
    doc += "Restores the extension read back from a checkpoint through its twin in `fresh_loop` (the one "
           "extension of its class); CheckpointExtensionLoadError when the fresh loop has none.";
    const char *doc_text = doc.c_str();
    // The lambda holds its own reference to `method`, which keeps it alive as long as the hook
    // lives. It reads Deps by reference, which stays valid because the module's Deps is never
    // freed.
    py::cpp_function hook = pyx::detail::make_fn<true>(
        "__checkpoint_load__", "__checkpoint_load__", "self",
        [&d, method](py::object self, py::object fresh_loop, py::object dumped_state) {
            return restore_through_twin(d, method, self, fresh_loop, dumped_state);
        },
        py::arg("fresh_loop"), py::arg("dumped_state"), doc_text);
    // PyInstanceMethod_New makes the builtin function bind the instance on attribute lookup, as a
    // Python function does. A bare builtin function stored on a class would be called without
    // `self`.
    return pyx::detail::steal_or_throw(PyInstanceMethod_New(hook.ptr()));
}

// The decorated method's docstring, when it is text, is kept in front of the shared sentence. A
// missing or non-text __doc__ leaves the shared sentence alone.
py::object checkpoint_load_decorator(const Deps &d, py::object method) {
    py::object given_doc = pyx::getattr_or(method, PYX_ID(__doc__), Py_None);
    return wrap_restore(d, method, PyUnicode_Check(given_doc.ptr()) ? text(given_doc) : std::string());
}

/// A class's restore body, written with the fresh twin, wrapped for the hook.
template <class F> py::object restore_hook(const Deps &d, const char *doc, F &&body) {
    // The C++ body is first turned into a Python callable with four named parameters. wrap_restore
    // can then call it positionally as method(self, twin, fresh_loop, dumped_state).
    py::cpp_function fn(std::forward<F>(body), py::name("__checkpoint_load__"), py::arg("extension"),
                        py::arg("fresh_extension"), py::arg("fresh_loop"), py::arg("dumped_state"));
    return wrap_restore(d, fn, doc);
}

/// The base's pickled state without the run-specific fields.
py::dict state_without(py::handle cls, py::handle self, std::initializer_list<const char *> left_out) {
    // Starts from the __getstate__ that follows `cls` in the object's method resolution order. It
    // then pops each listed name with a default, so an absent name raises nothing. Example:
    // {"split": "val", "eval_func": f} without "eval_func" gives {"split": "val"}.
    py::dict state = pyx::super(cls, self).attr("__getstate__")();
    for (const char *key : left_out) state.attr("pop")(key, py::none());
    return state;
}

// ------------------------------------------------------------------ kinds that add nothing

py::object define_pub_sub(py::module_ &m, const Deps &d) {
    // The two bases come in this order, so their methods resolve subscriber-side first. An
    // instance can both subscribe to other extensions and have subscribers of its own.
    return pyx::ClassBuilder(m, "PubSub", pyx::bases(d.SubscriberExtension, d.PublisherExtension))
        .doc("An extension that both receives (events and messages) and publishes messages.")
        .finalize();
}

py::object define_event_pub_sub(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "EventPubSub", pyx::bases(d.PubSub))
        .doc("A PubSub of its own kind, found by a look-up for EventPubSub as well as for PubSub.")
        .finalize();
}

py::object define_event_subscriber(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "EventSubscriber", pyx::bases(d.SubscriberExtension))
        .doc("A pure subscriber of its own kind: it cannot publish.")
        .finalize();
}

// Declared ahead because aggregate, which comes before its definition, uses it.
bool keeps_member(py::handle obj, py::handle name, const py::object &own);  // below, with its kin

/// aggregator.update(value). The loss's aggregator is updated once a batch: where it is the usual mean, whose
/// update is its class's own, its fields are added to here as that update adds to them, without the call.
void aggregate(const Deps &d, py::handle aggregator, py::handle value) {
    // When the shortcut applies, `fields` is the aggregator's own __dict__. When it stays null,
    // the value goes through the method call instead.
    PyObject *fields = nullptr;
    // Only an instance of exactly that class (no subclass) qualifies. Its `update` must still be
    // the class's own entry, replaced neither on the class nor on the instance.
    if (Py_TYPE(aggregator.ptr()) == reinterpret_cast<PyTypeObject *>(d.AverageAggregator.ptr()) &&
        keeps_member(aggregator, PYX_ID(update), d.own_aggregator_update)) {
        PyObject **dict = _PyObject_GetDictPtr(aggregator.ptr());
        if (dict && *dict && PyDict_CheckExact(*dict)) fields = *dict;
    }
    // The fields come in two pairs. The even indices are sums that take the value; the odd ones
    // are counts that take one. Example: _sum 3.0, _count 2 and value 1.5 give 4.5 and 3, and the
    // window pair changes the same way.
    py::handle names[] = {PYX_ID(_sum), PYX_ID(_count), PYX_ID(_window_sum), PYX_ID(_window_count)};
    PyObject *old[4] = {};
    for (int i = 0; fields && i < 4; ++i) {
        old[i] = PyDict_GetItemWithError(fields, names[i].ptr());
        if (!old[i]) {
            if (PyErr_Occurred()) throw py::error_already_set();
            fields = nullptr;  // a field missing: the method says so in its own words
        }
    }
    if (!fields) {
        pyx::call_method(aggregator, PYX_ID(update), value);
        return;
    }
    py::object one = py::int_(1);
    py::object added[4];
    // All four new values are computed before any is stored. A value that cannot be added raises
    // at its sum and leaves the aggregator exactly as it was.
    for (int i = 0; i < 4; ++i) {
        PyObject *sum = (i % 2) ? PyNumber_InPlaceAdd(old[i], one.ptr()) : PyNumber_Add(old[i], value.ptr());
        if (!sum) throw py::error_already_set();
        added[i] = py::reinterpret_steal<py::object>(sum);
    }
    // The stores go straight into the __dict__, with no attribute hooks running. After this the
    // fields match what a call to update would have left.
    for (int i = 0; i < 4; ++i)
        if (PyDict_SetItem(fields, names[i].ptr(), added[i].ptr()) < 0) throw py::error_already_set();
}

// ------------------------------------------------------------------ Tracking

void tracking_init(const Deps &d, py::object self, py::object split, py::object aggregator_cls, py::kwargs kwargs) {
    // The base receives only the further keywords; split and aggregator_cls are kept here.
    pyx::super(d.Tracking, self).attr("__init__")(**kwargs);
    self.attr(PYX_ID(aggregator_cls)) = aggregator_cls;
    // Maps each key to its aggregator, filled lazily by track_value. Each instance starts with an
    // empty mapping of its own.
    self.attr(PYX_ID(tracked_variables)) = py::dict();
    self.attr(PYX_ID(split)) = split;
}

/// Feeds `value` to the tracker's aggregator of `key`, made on the key's first value.
void track_value(const Deps &d, py::handle self, py::handle key, py::handle value) {
    // A plain dict is probed through the C API, so a missing key costs no exception. Any other
    // mapping is asked with `in` and then indexed.
    py::object tracked = self.attr(PYX_ID(tracked_variables));
    py::object aggregator;
    if (PyDict_Check(tracked.ptr())) {
        PyObject *found = PyDict_GetItemWithError(tracked.ptr(), key.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (found) aggregator = py::reinterpret_borrow<py::object>(found);
    } else if (tracked.contains(key)) {
        aggregator = tracked[key];
    }
    // On a key's first value, a new aggregator_cls() is stored and then takes that value. With the
    // default averaging class, a key's first mean is therefore its first value.
    if (!aggregator) {
        aggregator = self.attr(PYX_ID(aggregator_cls))();
        if (PyObject_SetItem(tracked.ptr(), key.ptr(), aggregator.ptr()) < 0) throw py::error_already_set();
    }
    aggregate(d, aggregator, aggregable(value));
}

void tracking_message_do(const Deps &d, py::object self, py::object message) {
    track_value(d, self, message.attr(PYX_ID(key)), message.attr(PYX_ID(value)));
}

void tracking_event_do(py::object self, py::object event) {
    py::object destination = event.attr(PYX_ID(destination));
    py::object split = self.attr(PYX_ID(split));
    // Examples: split "train" and key "loss" publish "train_loss". An empty split publishes the
    // key object itself, unconverted.
    py::object prefix = truthy(split) ? concat(py::str(split), py::str("_")) : py::object();
    // A subscriber may feed this tracker while it publishes: walk what was there.
    py::list entries(self.attr(PYX_ID(tracked_variables)).attr("items")());
    for (py::handle entry : entries) {
        py::object key = entry[py::int_(0)];
        py::object published = prefix ? concat(prefix, py::str(key)) : key;
        // Each aggregator's get() is read at publish time. This method does not reset the
        // aggregators.
        publish_message(self, published, pyx::call_method(entry[py::int_(1)], PYX_ID(get)), destination);
    }
}

// The default aggregator is the averaging class taken at load. aggregate() can update only that
// class, in instances of exactly it, without a method call.
py::object define_tracking(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "Tracking", pyx::bases(d.PubSub))
        .doc("Aggregates the values of the messages it receives, one aggregator per key, and publishes every "
             "aggregate at its trigger events.")
        .def("__init__", [&d](py::object self, py::object split, py::object aggregator_cls, py::kwargs kwargs) {
            tracking_init(d, self, split, aggregator_cls, kwargs);
        }, "split"_a = "", "aggregator_cls"_a = d.AverageAggregator,
             "A tracker of no key yet; published keys carry `split` and '_' in front when `split` is given. "
             "Further keywords go to PubSub.")
        .def("event_do", &tracking_event_do, "event"_a,
             "Publishes the aggregate of every key seen so far under the event's destination.")
        .def("message_do", [&d](py::object self, py::object message) { tracking_message_do(d, self, message); },
             "message"_a,
             "Feeds the message's value (as a float when it has one) to its key's aggregator.")
        .finalize();
}

// ------------------------------------------------------------------ Monitoring

void monitoring_init(const Deps &d, py::object self, py::object tracker_keys, py::object tracker,
                     py::object publish_behavior, py::kwargs kwargs) {
    // publish_behavior is passed on by keyword ("if_no_sub" by default) before any tracker is
    // chosen. The base must be set up first, because triggers and priority are read from it below.
    pyx::super(d.Monitoring, self).attr("__init__")("publish_behavior"_a = publish_behavior, **kwargs);
    // Any false tracker (None, "", False) means no tracker is built, subscribed or added at setup.
    if (!truthy(tracker)) {
        self.attr(PYX_ID(tracker)) = py::none();
        return;
    }
    // "tied" builds a Tracking whose custom triggers are a list copy of the monitor's own. The
    // tracker therefore fires at the same events as the monitor.
    if (is_text(tracker, "tied")) {
        py::list own_triggers(self.attr(PYX_ID(triggers)));
        tracker = d.Tracking("keys"_a = tracker_keys, "custom_triggers"_a = own_triggers);
    } else {
        // Any other value must be a PubSub instance; otherwise the check fails with a message
        // naming its type.
        pyx::check(is_instance(tracker, d.PubSub), "tracker must be 'tied' or a PubSub, not " + type_name(tracker));
    }
    // One below the monitor: on a shared event the monitor hands its values over first.
    PyObject *below = PyNumber_Subtract(self.attr(PYX_ID(priority)).ptr(), py::int_(1).ptr());
    if (!below) throw py::error_already_set();
    // Example: a monitor at priority 0 sets its tracker to -1. A given tracker's own priority is
    // overwritten the same way.
    tracker.attr(PYX_ID(priority)) = py::reinterpret_steal<py::object>(below);
    // The tracker subscribes to the monitor, so the monitor's messages reach it. The monitor keeps
    // the tracker only once that subscription has succeeded.
    pyx::call_method(tracker, PYX_ID(subscribe), self);
    self.attr(PYX_ID(tracker)) = tracker;
}

// Runs the base setup first. It reads main_loop, so the monitor must already be attached to its
// loop. The tracker is added to the loop and set up only here, never at construction.
void monitoring_setup(const Deps &d, py::object self) {
    pyx::super(d.Monitoring, self).attr("setup")();
    py::object tracker = self.attr(PYX_ID(tracker));
    if (tracker.is_none()) return;  // nothing to add: the values go straight into the state
    pyx::call_method(main_loop_of(self), PYX_ID(add_extension), tracker);
    pyx::call_method(tracker, PYX_ID(setup));
}

/// The entry `name` of the object's own mapping: borrowed, null when it has none.
PyObject *instance_entry(py::handle obj, py::handle name) {
    PyObject **dict = _PyObject_GetDictPtr(obj.ptr());
    if (!dict || !*dict) return nullptr;
    PyObject *entry = PyDict_GetItemWithError(*dict, name.ptr());
    if (!entry && PyErr_Occurred()) throw py::error_already_set();
    return entry;
}

/// Whether `obj` uses the class entry `own` for `name`: its class holds that very
/// entry and the object's own mapping does not shadow it.
bool keeps_member(py::handle obj, py::handle name, const py::object &own) {
    // _PyType_Lookup walks the method resolution order without invoking descriptors. Identity with
    // the saved entry catches both a subclass override and an assignment on the class. The
    // instance check catches a per-object replacement.
    return _PyType_Lookup(Py_TYPE(obj.ptr()), name.ptr()) == own.ptr() && !instance_entry(obj, name);
}

/// What `_get_variables` gives: the loss monitor's own body reads the loop state's
/// losses without the two calls through the class (once per batch), while the
/// monitor's loop and state are the base's properties.
py::object monitored_variables(const Deps &d, py::object self) {
    // A monitor whose class overrides _get_variables, such as SplitEval or any user monitor,
    // always takes the call. Only TrainingLossMonitoring and the subclasses that keep its body go
    // further.
    if (!keeps_member(self, PYX_ID(_get_variables), d.own_loss_variables))
        return pyx::call_method(self, PYX_ID(_get_variables));
    if (keeps_member(self, PYX_ID(ml_state), d.own_ml_state) &&
        keeps_member(self, PYX_ID(main_loop), d.own_main_loop)) {
        PyObject *loop = PyDict_GetItemWithError(instance_dict(self).ptr(), PYX_ID(main_loop).ptr());
        if (!loop && PyErr_Occurred()) throw py::error_already_set();
        // Unbound: the property names the mistake.
        if (loop && loop != Py_None) {
            py::object held = weakly_held(loop);
            if (!held.is_none()) return held.attr(PYX_ID(state)).attr(PYX_ID(loss_dict));
        }
    }
    // The general path: ml_state and loss_dict are read through attribute lookup, as any
    // subclass's properties would give them.
    return self.attr(PYX_ID(ml_state)).attr(PYX_ID(loss_dict));
}

/// Whether the object's own field `name` is there and False (a muted flag at its
/// start value); anything else is judged the general way.
bool field_false(py::handle obj, py::handle name) { return instance_entry(obj, name) == Py_False; }

/// The tracker a monitor's message reaches, when publishing it would do no more
/// than hand it to that tracker's aggregator: the monitor publishes, delivers
/// and orders its subscribers with the base's own bodies, is not muted and writes
/// no state with a subscriber (any behaviour but "both_state_sub"), and its one
/// subscriber is a Tracking that receives and takes messages with the base's own
/// bodies and is not muted. Null otherwise, and the message takes the general
/// path. A loss monitor publishes once a batch: the general path is two calls
/// through Python and a message record for one sum. The fields are read from the
/// objects' own mappings, where the bases keep them.
PyObject *sole_tracker(const Deps &d, py::handle self) {
    // Each check guards one step of the base path that the shortcut skips. Any override of these
    // steps, or a muted monitor, keeps the full publish.
    if (!keeps_member(self, PYX_ID(publish_state_message), d.own_publish_state_message) ||
        !keeps_member(self, PYX_ID(publish), d.own_publish) ||
        !keeps_member(self, PYX_ID(subscribers_by_priority), d.own_subscribers_by_priority) ||
        !field_false(self, PYX_ID(muted)))
        return nullptr;
    PyObject *behaviour = instance_entry(self, PYX_ID(publish_behavior));
    if (!behaviour || !PyUnicode_Check(behaviour) || is_text(behaviour, "both_state_sub")) return nullptr;
    PyObject *subscribers = instance_entry(self, PYX_ID(subscribers));
    // The subscriber set must be exactly the ordered-set class taken at load. Its members are read
    // from its own `items` list.
    if (!subscribers || Py_TYPE(subscribers) != reinterpret_cast<PyTypeObject *>(d.OrderedSet.ptr())) return nullptr;
    PyObject *members = instance_entry(subscribers, PYX_ID(items));
    // Exactly one subscriber is required. A second subscriber of any kind sends every message the
    // general way, so that it hears them too.
    if (!members || !PyList_CheckExact(members) || PyList_GET_SIZE(members) != 1) return nullptr;
    // Borrowed from the list. The caller takes its own reference before using it beyond the
    // checks.
    PyObject *tracker = PyList_GET_ITEM(members, 0);
    if (!keeps_member(tracker, PYX_ID(receive), d.own_receive) ||
        !keeps_member(tracker, PYX_ID(message_do), d.own_tracking_message_do) || !field_false(tracker, PYX_ID(muted)))
        return nullptr;
    return tracker;
}

/// What the tracker's receive does with a message of `key`: whether its keys let it through.
bool tracker_takes(py::handle tracker, py::handle key) {
    // An empty keys collection lets every key through; otherwise membership is tested with `in`.
    // Example: keys ["__loss__"] let "__loss__" through and drop "aux".
    py::object keys = tracker.attr(PYX_ID(keys));
    if (py::len(keys) == 0) return true;
    int in = PySequence_Contains(keys.ptr(), key.ptr());
    if (in < 0) throw py::error_already_set();
    return in == 1;
}

// With a sole tracker, an accepted key goes straight to its aggregator and a refused key is
// dropped. No message record is built either way. In every other case the full publish runs, with
// the event's destination.
void publish_monitored(const Deps &d, py::handle self, py::handle key, py::handle value, py::handle destination) {
    if (PyObject *tracker = sole_tracker(d, self)) {
        py::object held = py::reinterpret_borrow<py::object>(tracker);
        if (tracker_takes(held, key)) track_value(d, held, key, value);
        return;
    }
    publish_message(self, key, value, destination);
}

void monitoring_event_do(const Deps &d, py::object self, py::object event) {
    py::object variables = monitored_variables(d, self);
    py::object destination = event.attr(PYX_ID(destination));
    // Any other mapping is copied to a list of items first, so its own iteration rules play no
    // part while the values are published.
    if (!PyDict_Check(variables.ptr())) {
        py::list entries(variables.attr("items")());
        for (py::handle entry : entries)
            publish_monitored(d, self, entry[py::int_(0)], entry[py::int_(1)], destination);
        return;
    }
    // The loss mapping of every batch: walked in place, refusing a change of size
    // under the walk as a dict iterator would.
    Py_ssize_t pos = 0, size = PyDict_Size(variables.ptr());
    PyObject *key = nullptr, *value = nullptr;
    // PyDict_Next lends key and value. Both are turned into owned references before publishing,
    // because a subscriber could remove them from the dict.
    while (PyDict_Next(variables.ptr(), &pos, &key, &value)) {
        py::object k = py::reinterpret_borrow<py::object>(key), v = py::reinterpret_borrow<py::object>(value);
        publish_monitored(d, self, k, v, destination);
        // Checked after each publish, so a subscriber that adds or removes a key raises
        // RuntimeError, as a dict iterator does. A changed value under the same size is not
        // detected.
        if (PyDict_Size(variables.ptr()) != size)
            pyx::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
}

py::object define_monitoring(py::module_ &m, const Deps &d) {
    // The event_do defined here is also registered as a direct batch body by
    // register_event_bodies, which reads it from this class's __dict__. Both routes run
    // monitoring_event_do.
    return pyx::ClassBuilder(m, "Monitoring", pyx::bases(d.PubSub))
        .doc("Produces variables at its trigger events and publishes them; by default a tied Tracking, firing on "
             "the same events, aggregates them into the loop state.")
        .def("__init__", [&d](py::object self, py::object tracker_keys, py::object tracker,
                              py::object publish_behavior, py::kwargs kwargs) {
            monitoring_init(d, self, tracker_keys, tracker, publish_behavior, kwargs);
        }, "tracker_keys"_a = py::none(), "tracker"_a = "tied", "publish_behavior"_a = "if_no_sub",
             "A monitor with a new tied Tracking of `tracker_keys` ('tied'), the given PubSub, or none (a false "
             "value); the tracker runs one priority below. Further keywords go to PubSub.")
        .def("setup", [&d](py::object self) { monitoring_setup(d, self); },
             "Subscribes to the loop's events, then adds the tracker to the loop and sets it up.")
        .def("_get_variables", [](py::object) -> py::object { pyx::raise(PyExc_NotImplementedError); },
             pyx::abstract, "Must return the mapping of variable names to values to publish at this event.")
        .def("event_do", [&d](py::object self, py::object event) { monitoring_event_do(d, self, event); }, "event"_a,
             "Publishes every variable of _get_variables() under the event's destination.")
        .finalize();
}

// ------------------------------------------------------------------ SplitEval

void split_eval_init(const Deps &d, py::object self, py::object eval_func, py::object split, py::object skip_count,
                     py::object eval_key, py::kwargs kwargs) {
    // The base receives only the further keywords: triggers, tracker and publish behaviour.
    pyx::super(d.SplitEval, self).attr("__init__")(**kwargs);
    self.attr(PYX_ID(eval_func)) = eval_func;
    self.attr(PYX_ID(eval_key)) = eval_key;
    self.attr(PYX_ID(split)) = split;
    self.attr(PYX_ID(skip_count)) = skip_count;
    // The skip counter starts at 0. It rises once per skipped trigger event until it reaches
    // skip_count.
    self.attr(PYX_PRIVATE(SplitEval, skip_i)) = py::int_(0);
}

void split_eval_setup(const Deps &d, py::object self) {
    pyx::super(d.SplitEval, self).attr("setup")();
    py::object skip_count = self.attr(PYX_ID(skip_count));
    // Counted in trigger events, whatever the trigger's frequency: the notice says epochs as for every epoch.
    if (greater(skip_count, py::int_(0)))
        d.logger.attr("debug")(
            percent_format("Evaluation will be skipped for %d epochs (w.r.t. a freq=1)", skip_count));
}

void split_eval_event_do(const Deps &d, py::object self, py::object event) {
    // A model whose weights the loop found not finite at this epoch's end is judged by them (its training failed),
    // never by a metric: NaN logits still pick a class, and such a model must not become the best so far.
    if (!pyx::getattr_or(main_loop_of(self), PYX_ID(_failed_weights), Py_None).is_none()) return;
    // Example with skip_count 2: the first two events raise the counter to 1 and then 2 and
    // publish nothing. From the third event on, the counter stays at 2 and every event evaluates.
    py::object skipped = self.attr(PYX_PRIVATE(SplitEval, skip_i));
    if (!less(skipped, self.attr(PYX_ID(skip_count)))) {
        pyx::super(d.SplitEval, self).attr("event_do")(event);
        return;
    }
    self.attr(PYX_PRIVATE(SplitEval, skip_i)) = concat(skipped, py::int_(1));
}

/// A metric the loop judges by (the best-value tracker's keys, all of them when it names none) that is not finite
/// judges nothing: that evaluation failed. Said when it happens, it is taken out of what the trackers see (it is
/// no \"no improvement\" for early stopping), the training ends with this epoch, and the loop notes why it
/// failed for whoever judges its model (support/training_failure.hpp).
void fail_non_finite_metric(const Deps &d, py::handle self, py::handle loop, py::dict variables) {
    // Without a BestValue in the loop, nothing is judged. Non-finite metrics are then published as
    // they come.
    py::object tracker = find_extension(loop, d.BestValue);
    if (tracker.is_none()) return;
    py::object keys = tracker.attr(PYX_ID(keys));
    for (auto item : py::list(variables.attr("items")())) {
        py::object key = item[py::int_(0)], value = item[py::int_(1)];
        // With no keys, every variable is judged; otherwise only the listed ones. Keys are matched
        // against the prefixed names, such as "val_acc".
        if (py::len(keys) > 0 && !truthy(keys.attr("__contains__")(key))) continue;
        // Values that are not numbers are left alone, and so are finite ones. Only a numeric value
        // that the finiteness test rejects goes on.
        if (!PyNumber_Check(value.ptr()) || numeric_test(d.isfinite, value, finite_value)) continue;
        // The epoch shown counts from one: current_epoch_nb 0 is reported as "epoch 1".
        const std::string epoch = text(concat(self.attr(PYX_ID(current_epoch_nb)), py::int_(1)));
        const std::string line =
            "The evaluation after epoch " + epoch + " of this training gave " + text(value) + " for " + text(key) +
            " (the evaluation function on the split " +
            repr_text(self.attr(PYX_ID(split))) + "): a metric that is not finite judges nothing, so the evaluation "
            "failed, the training stops here and its model counts as failed (in a search: the step whose line "
            "follows); make the evaluation function give a finite number for every model";
        d.logger.attr("warning")(line);
        // Deleting is possible here because the loop walks a list copy of the items. The monitor
        // then never publishes this key, so no tracker or BestValue sees it.
        if (PyDict_DelItem(variables.ptr(), key.ptr()) < 0) throw py::error_already_set();
        note_loop_failure(loop, "its evaluation after epoch " + epoch + " gave " + text(value) + " for " + text(key));
        // Set once per failing metric: two non-finite judged metrics give two warnings, two
        // failure notes and the same finished state.
        self.attr(PYX_ID(ml_state)).attr(PYX_ID(finished)) = true;
    }
}

py::object split_eval_get_variables(const Deps &d, py::object self) {
    py::object loop = main_loop_of(self);
    py::object split = self.attr(PYX_ID(split));
    // The loader is taken from the loop's data_splits under the split's name.
    py::object loader = loop.attr(PYX_ID(data_splits))[split];
    py::object averaged = find_extension(loop, d.EvalModelTrainer);
    // With an EvalModelTrainer present, its moving-average model is evaluated. That is also the
    // model BestModelSelector copies.
    py::object model = averaged.is_none() ? loop.attr(PYX_ID(model)) : averaged.attr(PYX_ID(model));
    // eval_func receives the native model and the loader positionally, and the device by keyword.
    py::object result = self.attr(PYX_ID(eval_func))(model.attr(PYX_ID(native_model)), loader,
                                                     "device"_a = loop.attr(PYX_ID(device)));
    py::object prefix = concat(split, py::str("_"));
    py::dict variables;
    if (PyDict_Check(result.ptr())) {
        py::list entries(result.attr("items")());
        // Example: split "val" and result {"acc": 0.9} give {"val_acc": 0.9}. A plain 0.9 with
        // eval_key "acc" gives {"val_acc": 0.9}. With no eval_key it gives {"eval": 0.9}, with no
        // split in front.
        for (py::handle entry : entries) variables[concat(prefix, entry[py::int_(0)])] = entry[py::int_(1)];
    } else {
        py::object eval_key = self.attr(PYX_ID(eval_key));
        py::object key = truthy(eval_key) ? concat(prefix, eval_key) : py::object(py::str("eval"));
        variables[key] = result;
    }
    // Judged after naming, so BestValue's keys are compared with the names as they will be
    // published.
    fail_non_finite_metric(d, self, loop, variables);
    return variables;
}

py::object define_split_eval(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "SplitEval", pyx::bases(d.Monitoring))
        .doc("Runs the evaluation function `eval_func` on the data `split`; evaluation can be skipped for "
             "`skip_count` events, counted in this extension's own trigger events.")
        .def("__init__", [&d](py::object self, py::object eval_func, py::object split, py::object skip_count,
                              py::object eval_key, py::kwargs kwargs) {
            split_eval_init(d, self, eval_func, split, skip_count, eval_key, kwargs);
        }, "eval_func"_a, "split"_a, "skip_count"_a = 0, "eval_key"_a = py::none(),
             "An evaluation of `eval_func` on `split`; a single (non-mapping) result is named `eval_key`. "
             "Further keywords go to Monitoring.")
        .def("__getstate__", [&d](py::object self) { return state_without(d.SplitEval, self, {"eval_func"}); },
             "The extension's state without the evaluation function, which the fresh loop supplies.")
        .attr("__checkpoint_load__", restore_hook(d, "Takes the evaluation function of the fresh extension.",
                                                  [](py::object self, py::object fresh, py::object, py::object) {
                                                      self.attr(PYX_ID(eval_func)) = fresh.attr(PYX_ID(eval_func));
                                                  }))
        .def("setup", [&d](py::object self) { split_eval_setup(d, self); },
             "Sets the monitor up and notes how many evaluations will be skipped.")
        .def("event_do", [&d](py::object self, py::object event) { split_eval_event_do(d, self, event); }, "event"_a,
             "Skips the first `skip_count` trigger events, then evaluates and publishes at every one.")
        .def("_get_variables", [&d](py::object self) { return split_eval_get_variables(d, self); },
             "Evaluates the moving-average model when the loop has one, else the trained model, on the split; "
             "returns the results keyed '<split>_<name>' (a single result: '<split>_<eval_key>', or 'eval'). A "
             "judged metric that is not finite is said as a warning and left out, and the loop ends as failed.")
        .finalize();
}

// ------------------------------------------------------------------ TrainingLossMonitoring

void loss_monitoring_init(const Deps &d, py::object self, py::object tracker_keys) {
    // The tracker is built here with after_epoch, so losses are read after every iteration and
    // their means published once per epoch. The constructor takes no further keywords, so triggers
    // cannot be changed by a caller.
    py::object tracker = d.Tracking("keys"_a = tracker_keys, "after_epoch"_a = true);
    // The prepared Tracking is passed as `tracker`, so monitoring_init skips the "tied" branch and
    // only checks, reprioritises and subscribes it.
    pyx::super(d.TrainingLossMonitoring, self).attr("__init__")("tracker"_a = tracker, "after_iteration"_a = true);
}

py::object define_training_loss_monitoring(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "TrainingLossMonitoring", pyx::bases(d.Monitoring))
        .doc("Monitors the loop's losses after every iteration; its tracker publishes their means after every "
             "epoch.")
        .def("__init__", [&d](py::object self, py::object tracker_keys) {
            loss_monitoring_init(d, self, tracker_keys);
        }, "tracker_keys"_a = py::none(), "A loss monitor whose tracker keeps `tracker_keys` (every loss when None).")
        .def("_get_variables", [](py::object self) -> py::object {
            // Returns the state's mapping object itself. monitoring_event_do walks it in place and
            // raises if a subscriber changes its size.
            return self.attr(PYX_ID(ml_state)).attr(PYX_ID(loss_dict));
        }, "The loop state's loss mapping of the last step, itself.")
        .finalize();
}

// ------------------------------------------------------------------ value flags

void flag_init(const Deps &d, py::object self, py::kwargs kwargs) {
    // "only_sub" is set for every flag class. A caller repeating publish_behavior gets a TypeError
    // naming PubSub.__init__.
    py::dict options = with_fixed("PubSub.__init__", kwargs, {{"publish_behavior", py::str("only_sub")}});
    pyx::super(d.FlagPubSub, self).attr("__init__")(**options);
}

// The subscribers receive the message first, whatever its value; only then is a true flag
// recorded.
void flag_publish(const Deps &d, py::object self, py::object message) {
    pyx::super(d.FlagPubSub, self).attr("publish")(message);
    py::object value = message.attr(PYX_ID(value));
    if (!truthy(value)) return;
    py::object key = message.attr(PYX_ID(key));
    // Example: a true "best_val_acc" at destination "epoch" writes "latest_best_val_acc" with the
    // timestamp under "global", and "best_val_acc" True under "epoch". At destination "global"
    // only the timestamp is written.
    pyx::call_method(self, PYX_ID(state_update), concat(py::str("latest_"), key),
                     pyx::call_method(self, PYX_ID(get_timestamp)), py::str("global"));
    py::object destination = message.attr(PYX_ID(destination));
    if (!equal(destination, py::str("global"))) pyx::call_method(self, PYX_ID(state_update), key, value, destination);
}

py::object define_flag_pub_sub(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "FlagPubSub", pyx::bases(d.PubSub))
        .doc("Publishes boolean flags to its subscribers; the loop state records when each true flag was last "
             "raised.")
        .def("__init__", [&d](py::object self, py::kwargs kwargs) { flag_init(d, self, kwargs); },
             "A publisher to its subscribers only; the keywords go to PubSub (publish_behavior is fixed).")
        .def("publish", [&d](py::object self, py::object message) { flag_publish(d, self, message); }, "message"_a,
             "Hands the flag to the subscribers; a true one also writes its timestamp under 'latest_<key>' and, "
             "unless its destination is 'global', itself at its destination.")
        .finalize();
}

// A value is never compared unless it is finite. Non-finite values leave best_value alone and
// publish False.
void best_value_message_do(const Deps &d, py::object self, py::object message) {
    py::object value = message.attr(PYX_ID(value));
    bool found = false;
    if (numeric_test(d.isfinite, value, finite_value)) {
        py::object best = self.attr(PYX_ID(best_value));
        // The first finite value always wins, because best is None. Example with "greater": 0.8,
        // 0.7, 0.9 publish True, False, True and leave best_value at 0.9. A tie publishes False,
        // because gt and lt are strict.
        if (best.is_none() || truthy(self.attr(PYX_ID(_operator))(value, best))) {
            self.attr(PYX_ID(best_value)) = value;
            found = true;
        }
    }
    publish_message(self, concat(py::str("best_"), message.attr(PYX_ID(key))), py::bool_(found),
                    message.attr(PYX_ID(destination)));
}

py::object define_best_value(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "BestValue", pyx::bases(d.FlagPubSub))
        .doc("Flags a received value that is the best so far by its operator; NaN and infinities never are.")
        .def("__init__", [&d](py::object self, py::object operator_, py::kwargs kwargs) {
            pyx::super(d.BestValue, self).attr("__init__")(**kwargs);
            self.attr(PYX_ID(best_value)) = py::none();
            self.attr(PYX_ID(_operator)) = str_to_operator(d, operator_);
        }, "operator"_a,
             "A flag judging by `operator` ('greater', 'lower' or a two-argument comparison). Further keywords go "
             "to FlagPubSub.")
        .def("message_do", [&d](py::object self, py::object message) { best_value_message_do(d, self, message); },
             "message"_a, "Publishes 'best_<key>': whether the value is finite and beats the best so far.")
        .finalize();
}

void patience_message_do(py::object self, py::object message) {
    // Example with patience 3: False, False, True, False, False, False give counts 1, 2, 0, 1, 2,
    // 3 and publish True only at the last. The count is never reset on reaching patience, so every
    // further False keeps publishing True.
    if (truthy(message.attr(PYX_ID(value)))) self.attr(PYX_ID(_count)) = py::int_(0);
    else self.attr(PYX_ID(_count)) = concat(self.attr(PYX_ID(_count)), py::int_(1));
    // rich_compare keeps the comparison's own result; for int count and patience it is a Python
    // bool.
    py::object exhausted = rich_compare(self.attr(PYX_ID(_count)), self.attr(PYX_ID(patience)), Py_GE);
    publish_message(self, concat(py::str("patience_"), message.attr(PYX_ID(key))), exhausted,
                    message.attr(PYX_ID(destination)));
}

py::object define_patience_counter(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "PatienceCounter", pyx::bases(d.FlagPubSub))
        .doc("Counts the false messages in a row and flags when the count reaches its patience.")
        .def("__init__", [&d](py::object self, py::object patience, py::kwargs kwargs) {
            pyx::super(d.PatienceCounter, self).attr("__init__")(**kwargs);
            self.attr(PYX_ID(patience)) = patience;
            self.attr(PYX_ID(_count)) = py::int_(0);
        }, "patience"_a, "A counter raising its flag at `patience` false messages in a row. Further keywords go "
                         "to FlagPubSub.")
        .def("message_do", &patience_message_do, "message"_a,
             "Resets the count on a true value, counts a false one; publishes 'patience_<key>': count >= patience.")
        .def("to_log", [&d](py::object self) {
            // Reads the base's `name` with the counter and the patience, and logs them through
            // str.format.
            d.logger.attr("debug")(py::str("{} [patience={}/{}]")
                                       .format(self.attr(PYX_ID(name)), self.attr(PYX_ID(_count)),
                                               self.attr(PYX_ID(patience))));
        }, "Logs '<name> [patience=<count>/<patience>]' at debug level.")
        .finalize();
}

// ------------------------------------------------------------------ stop conditions

void max_steps_init(const Deps &d, py::object self, py::object max_value, py::object epoch_based) {
    // One trigger only: after_epoch or after_iteration, never both.
    const char *trigger = truthy(epoch_based) ? "after_epoch" : "after_iteration";
    py::dict options;
    options["publish_behavior"] = "only_sub";
    options[trigger] = true;
    pyx::super(d.MaxSteps, self).attr("__init__")(**options);
    // Stored one lower because the event value is compared with >=. Example: max_value 10 stores
    // 9, so event values from 9 on publish True and values below 9 publish False.
    PyObject *last = PyNumber_Subtract(max_value.ptr(), py::int_(1).ptr());
    if (!last) throw py::error_already_set();
    self.attr(PYX_ID(_max_value)) = py::reinterpret_steal<py::object>(last);
    self.attr(PYX_ID(is_epoch_based)) = epoch_based;
}

void max_steps_event_do(py::object self, py::object event) {
    py::str key(truthy(self.attr(PYX_ID(is_epoch_based))) ? "max_epochs" : "max_iterations");
    py::object reached = rich_compare(event.attr(PYX_ID(value)), self.attr(PYX_ID(_max_value)), Py_GE);
    // Both kinds publish to "global", whichever trigger is set.
    publish_message(self, key, reached, PYX_ID(global));
}

py::object define_max_steps(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "MaxSteps", pyx::bases(d.PubSub))
        .doc("Publishes after every epoch (or iteration) whether the step limit is reached.")
        .def("__init__", [&d](py::object self, py::object max_value, py::object epoch_based) {
            max_steps_init(d, self, max_value, epoch_based);
        }, "max_value"_a, "epoch_based"_a = true,
             "A limit of `max_value` epochs, or iterations when `epoch_based` is false; its flags go to its "
             "subscribers only.")
        .def_property_readonly("max_value", [](py::object self) {
            // Adds the one back: a stored 9 reads as 10, the value given at construction.
            return concat(self.attr(PYX_ID(_max_value)), py::int_(1));
        }, "The step limit given at construction.")
        .def("event_do", &max_steps_event_do, "event"_a,
             "Publishes 'max_epochs' (or 'max_iterations'): whether the step just finished is the limit's last.")
        .finalize();
}

void comparing_init(const Deps &d, py::object self, py::object value, py::object operator_, py::object event_key,
                    py::kwargs kwargs) {
    // "only_sub" is fixed as for the flags. A caller repeating publish_behavior gets a TypeError.
    py::dict options = with_fixed("PubSub.__init__", kwargs, {{"publish_behavior", py::str("only_sub")}});
    pyx::super(d.ComparingValue, self).attr("__init__")(**options);
    self.attr(PYX_ID(value)) = value;
    self.attr(PYX_ID(event_key)) = event_key;
    self.attr(PYX_ID(_operator)) = str_to_operator(d, operator_);
}

void comparing_message_do(py::object self, py::object message) {
    // Example: key "loss" with event_key "happened" gives "loss_happened". The %s form also lets
    // an event_key that is not text become part of the key.
    py::object key = concat(message.attr(PYX_ID(key)), percent_format("_%s", self.attr(PYX_ID(event_key))));
    // The received value is the left operand: with "lower" the flag is value < reference, with
    // "greater" value > reference.
    py::object outcome = self.attr(PYX_ID(_operator))(message.attr(PYX_ID(value)), self.attr(PYX_ID(value)));
    publish_message(self, key, outcome, PYX_ID(global));
}

py::object define_comparing_value(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "ComparingValue", pyx::bases(d.PubSub))
        .doc("Flags the comparison of every received value with a reference value.")
        .def("__init__", [&d](py::object self, py::object value, py::object operator_, py::object event_key,
                              py::kwargs kwargs) { comparing_init(d, self, value, operator_, event_key, kwargs); },
             "value"_a, "operator"_a, "event_key"_a = "happened",
             "A comparison by `operator` ('greater', 'lower' or a two-argument comparison) with `value`, published "
             "as '<key>_<event_key>'. Further keywords go to PubSub (publish_behavior is fixed).")
        .def("message_do", &comparing_message_do, "message"_a,
             "Publishes '<key>_<event_key>' to 'global': the operator applied to the received value and `value`.")
        .finalize();
}

py::object define_vanishing_value(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "VanishingValue", pyx::bases(d.ComparingValue))
        .doc("Flags '<key>_vanished' when a received value falls below a floor.")
        .def("__init__", [&d](py::object self, py::object value) {
            // Positional arguments to ComparingValue: the floor, "lower" and "vanished". Example:
            // a floor of 1e-8 and a received "loss" of 1e-9 publish "loss_vanished" True. A value
            // equal to the floor publishes False.
            pyx::super(d.VanishingValue, self).attr("__init__")(value, "lower", "vanished");
        }, "value"_a, "A flag of the values strictly lower than `value`.")
        .finalize();
}

void finisher_message_do(const Deps &d, py::object self, py::object message) {
    // A false message does nothing. Each true one sets finished again and publishes another
    // "finished_by".
    if (!truthy(message.attr(PYX_ID(value)))) return;
    self.attr(PYX_ID(ml_state)).attr(PYX_ID(finished)) = true;
    py::object key = message.attr(PYX_ID(key));
    d.logger.attr("debug")(percent_format("Training loop finished <%s>", key));
    // finished_by carries the key of the flag that ended the loop, such as "max_epochs" or
    // "loss_is_nan".
    publish_message(self, py::str("finished_by"), key, PYX_ID(global));
}

py::object define_main_loop_finisher(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "MainLoopFinisher", pyx::bases(d.PubSub))
        .doc("Ends the loop when it receives a true message, and publishes which key ended it; one per loop.")
        .def("message_do", [&d](py::object self, py::object message) { finisher_message_do(d, self, message); },
             "message"_a, "On a true value: marks the loop finished and publishes 'finished_by' with the key.")
        .finalize();
}

// ------------------------------------------------------------------ Checkpoint

/// A training that failed leaves nothing a rerun would take up: the loop of the last save goes when it ends.
void drop_failed_training(const Deps &d, py::object self, py::object loop) {
    // The failure note is tested as a truth value. A loop with no failure noted returns here and
    // keeps its checkpoint.
    const TrainingFailure failure = loop_failure(loop);
    if (!failure) return;
    d.logger.attr("debug")("Removing the checkpoint of a training that failed (" + failure.why + ")");
    // The manager is asked to discard this loop's checkpoint. It runs only at after_training, the
    // event drop_failed_training is reached from.
    pyx::call_method(self.attr(PYX_ID(checkpoint_manager)), PYX_ID(discard), loop);
}

void checkpoint_event_do(const Deps &d, py::object self, py::object event) {
    py::object loop = main_loop_of(self);
    // The after_training event only cleans up; it never saves.
    if (is_text(event_name(event), "after_training")) return drop_failed_training(d, self, loop);
    // What failed is not kept: a rerun would resume its failure.
    if (loop_failure(loop)) {
        d.logger.attr("debug")("Not checkpointing a training that failed");
        return;
    }
    // A corrupted loop was changed for a special run (a timing, a replaced loop):
    // resuming from it would continue that run, not the one this cache entry names.
    if (truthy(loop.attr(PYX_ID(corrupted)))) {
        d.logger.attr("debug")("Not checkpointing a loop marked as corrupted");
        return;
    }
    // Nothing stored, nothing to announce.
    if (!kept_in_cache(d.logger, [&] { pyx::call_method(self.attr(PYX_ID(checkpoint_manager)), PYX_ID(save), loop); }))
        return;
    // Published only when the save was kept. The timestamp is read after saving, and the
    // destination is the event's own.
    publish_message(self, py::str("checkpoint_done"), pyx::call_method(self, PYX_ID(get_timestamp)),
                    event.attr(PYX_ID(destination)));
}

py::object define_checkpoint(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "Checkpoint", pyx::bases(d.PubSub))
        .doc("Saves the loop through its checkpoint manager at its triggers (unless the loop is marked corrupted) and "
             "publishes 'checkpoint_done'.")
        .def("__init__", [&d](py::object self, py::object checkpoint_manager, py::kwargs kwargs) {
            // after_training is added unless the caller gave it, even as False. The failed-run
            // cleanup is therefore on by default.
            if (!kwargs.contains("after_training")) kwargs["after_training"] = true;
            pyx::super(d.Checkpoint, self).attr("__init__")(**kwargs);
            self.attr(PYX_ID(checkpoint_manager)) = checkpoint_manager;
        }, "checkpoint_manager"_a,
             "Saves the loop through `checkpoint_manager` at its triggers (PubSub keywords), and looks at the loop "
             "once more after training.")
        .def("event_do", [&d](py::object self, py::object event) { checkpoint_event_do(d, self, event); }, "event"_a,
             "Saves the loop, unless it is marked corrupted or its training failed (a metric, a loss or weights "
             "not finite), then publishes 'checkpoint_done' with the timestamp. After training, removes the "
             "loop's checkpoint when its training failed.")
        .def("__getstate__", [&d](py::object self) {
            return state_without(d.Checkpoint, self, {"checkpoint_manager"});
        }, "The extension's state without the checkpoint manager, which the fresh loop supplies.")
        .attr("__checkpoint_load__",
              restore_hook(d, "Takes the checkpoint manager of the fresh extension.",
                           [](py::object self, py::object fresh, py::object, py::object) {
                               self.attr(PYX_ID(checkpoint_manager)) = fresh.attr(PYX_ID(checkpoint_manager));
                           }))
        .finalize();
}

// ------------------------------------------------------------------ BestModelSelector

py::object best_model(py::object self) {
    // Without a held copy, each read makes a new clone of the loop's current model and stores
    // none. Two reads give two separate objects.
    py::object held = self.attr(PYX_ID(_best_model));
    if (!held.is_none()) return held;
    return pyx::call_method(main_loop_of(self).attr(PYX_ID(model)), PYX_ID(clone));
}

void best_model_restore(py::object self, py::object, py::object fresh_loop, py::object dumped_state) {
    // Nothing dumped: no copy was held when the loop was written.
    if (dumped_state.is_none()) {
        self.attr(PYX_ID(_best_model)) = py::none();
        return;
    }
    // The clone of the fresh loop's model supplies the structure, and the dumped native state
    // fills it. What load_native_info returns is what is held.
    py::object clone = pyx::call_method(fresh_loop.attr(PYX_ID(model)), PYX_ID(clone));
    self.attr(PYX_ID(_best_model)) = pyx::call_method(clone, PYX_ID(load_native_info), dumped_state);
}

void best_model_update(const Deps &d, py::object self) {
    py::object loop = main_loop_of(self);
    py::object averaged = find_extension(loop, d.EvalModelTrainer);
    // The moving-average model is preferred when an EvalModelTrainer is present, so the kept copy
    // is the model SplitEval judged.
    py::object source = averaged.is_none() ? loop.attr(PYX_ID(model)) : averaged.attr(PYX_ID(model));
    self.attr(PYX_ID(_best_model)) = pyx::call_method(source, PYX_ID(clone));
}

void best_model_message_do(const Deps &d, py::object self, py::object message) {
    // The loop's return-value publisher sends a TrainingLoopReturnValue. Its update receives this
    // selector and best_model: the held copy, or a fresh clone of the live model when none is
    // held.
    if (is_instance(message, d.TrainingLoopReturnValue)) {
        pyx::call_method(message, PYX_ID(update), self, self.attr(PYX_ID(best_model)));
        // A return value has no key or value for the flag publication to record.
        d.PublisherExtension.attr("publish")(self, message);
        return;
    }
    py::object value = message.attr(PYX_ID(value));
    // A false flag is ignored and the held copy stays.
    if (!truthy(value)) return;
    // Goes through attribute lookup, so a subclass's _update_best is the one used.
    pyx::call_method(self, PYX_ID(_update_best));
    // The published value is the triggering flag's own value, at its destination.
    publish_message(self, py::str("best_model_saved"), value, message.attr(PYX_ID(destination)));
}

py::object define_best_model_selector(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "BestModelSelector", pyx::bases(d.FlagPubSub))
        .doc("Saves a copy of the model when it receives a true signal, and makes it what the loop returns.")
        .def("__init__", [&d](py::object self) {
            pyx::super(d.BestModelSelector, self).attr("__init__")();
            self.attr(PYX_ID(_best_model)) = py::none();
        }, "A keeper holding no copy yet.")
        .def("setup", [&d](py::object self) {
            pyx::super(d.BestModelSelector, self).attr("setup")();
            // Subscribes to the loop's return-value publisher. This needs main_loop to be set, so
            // it can only happen in setup.
            pyx::call_method(self, PYX_ID(subscribe), main_loop_of(self).attr(PYX_ID(return_value_publisher)));
        }, "Subscribes to the loop's return value.")
        .def_property_readonly("best_model", &best_model,
                               "The held copy; without one, a new clone of the loop's model at every read.")
        .def("__getstate__", [&d](py::object self) {
            return state_without(d.BestModelSelector, self, {"_best_model"});
        }, "The extension's state without the held model, which travels as native state in the dump.")
        .def("__checkpoint_dump__", [](py::object self) -> py::object {
            // The held model is dumped through its native state, while __getstate__ leaves it out.
            py::object held = self.attr(PYX_ID(_best_model));
            // Without a copy, a restored run must return its own final model, not
            // the model as it stood when the loop was written.
            if (held.is_none()) return py::none();
            return pyx::call_method(held, PYX_ID(dump_native_info));
        }, "The native state of the held copy; None when no copy is held.")
        .attr("__checkpoint_load__",
              restore_hook(d, "Rebuilds the held copy from a clone of the fresh loop's model and the dumped native "
                              "state; no copy when nothing was dumped.", &best_model_restore))
        .def("_update_best", [&d](py::object self) { best_model_update(d, self); },
             "Holds a new clone of the moving-average model when the loop has one, else of the loop's model.")
        .def("message_do", [&d](py::object self, py::object message) { best_model_message_do(d, self, message); },
             "message"_a,
             "On a true flag: takes a new copy and publishes 'best_model_saved'; on the loop's return value: makes "
             "the best model the returned value.")
        .finalize();
}

// ------------------------------------------------------------------ PrettyLogging

/// The text a progress line shows for one float: 4 significant digits below 1,
/// else 2 decimals, as Python's "%.4g" and "%.2f" write them ("nan", never "-nan").
std::string format_float_text(double v) {
    // NaN and the infinities are written by hand, because the C library may print a sign on NaN.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Examples: 0.123456 gives "0.1235", -0.5 gives "-0.5", 12.3456 gives "12.35", and exactly 1.0
    // takes %.2f and gives "1.00".
    const char *fmt = std::fabs(v) < 1 ? "%.4g" : "%.2f";
    // The first snprintf, with no buffer, measures the length. The string gets one more byte for
    // the terminator and is then cut back to that length.
    int size = std::snprintf(nullptr, 0, fmt, v);
    std::string out(static_cast<size_t>(size) + 1, '\0');
    std::snprintf(out.data(), out.size(), fmt, v);
    out.resize(static_cast<size_t>(size));
    return out;
}

/// Which quarter marker (1 to 3) step `n` of a limit of `limit` steps writes, if any.
/// Markers fall on the multiples of int(limit / 4); limits of 5 or less have none.
std::optional<int> quarter_marker(long long n, double limit) {
    // The negated test also turns away a NaN limit. A limit above 5 makes limit / 4 at least 1.25,
    // so q is at least 1 and the modulo never divides by zero.
    if (!(limit > 5) || n < 1) return std::nullopt;
    double quarter = std::trunc(limit / 4);
    if (quarter > static_cast<double>(n)) return std::nullopt;  // also keeps a huge limit out of integers
    long long q = static_cast<long long>(quarter);
    // Example: limit 20 gives q 5, so steps 5, 10 and 15 give markers 1, 2 and 3; step 20 gives 4,
    // which is refused. Limit 7 gives q 1, so steps 1, 2 and 3 carry the markers.
    if (n % q != 0) return std::nullopt;
    long long which = n / q;
    if (which < 1 || which > 3) return std::nullopt;
    return static_cast<int>(which);
}

// Python floats and numpy floating scalars are formatted. Ints, tensors and all other values come
// back as they are, for str.format to write.
py::object format_float(const Deps &d, py::object value) {
    if (PyFloat_Check(value.ptr())) return py::str(format_float_text(PyFloat_AS_DOUBLE(value.ptr())));
    if (is_instance(value, d.np_floating)) return py::str(format_float_text(float_arg(value, "value")));
    return value;
}

void pretty_init(const Deps &d, py::object self, py::args args, py::object compact, py::object userinfo,
                 py::object priority, py::object epoch_based) {
    // Positional values would land on the base's first parameter, priority, which is given here.
    if (args.size() > 0)
        pyx::raise(PyExc_TypeError, "SubscriberExtension.__init__() got multiple values for argument 'priority'");
    // Exactly one step trigger is set, by epoch_based. The three training-boundary triggers all
    // take userinfo's value.
    pyx::super(d.PrettyLogging, self)
        .attr("__init__")("priority"_a = priority, "after_epoch"_a = epoch_based,
                          "after_iteration"_a = !truthy(epoch_based), "before_training"_a = userinfo,
                          "after_training"_a = userinfo, "at_reloading"_a = userinfo);
    self.attr(PYX_ID(compact)) = compact;
    self.attr(PYX_ID(userinfo)) = userinfo;
}

/// The limit of the loop's MaxSteps when it counts the steps this line reports.
py::object step_limit(const Deps &d, py::handle loop, py::handle destination) {
    // Example: an epoch-based MaxSteps of 10 gives 10 for an "epoch" line and None for an
    // "iteration" line. A loop without a MaxSteps gives None.
    py::object limit = loop.attr("get_extension")("instance_type"_a = d.MaxSteps, "unfound"_a = py::none());
    if (limit.is_none()) return limit;
    bool counts = truthy(limit.attr(PYX_ID(is_epoch_based))) ? is_text(destination, "epoch")
                                                            : is_text(destination, "iteration");
    return counts ? py::object(limit.attr(PYX_ID(max_value))) : py::object(py::none());
}

void pretty_progress(const Deps &d, py::object self, py::object event) {
    py::object loop = main_loop_of(self);
    py::object destination = event.attr(PYX_ID(destination));
    bool epoch_line = is_text(destination, "epoch");
    py::object state = self.attr(PYX_ID(ml_state));
    py::object n, record;
    if (epoch_line) {
        // The line counts from one: current_epoch_nb 2 is shown as "EPOCH 3".
        n = concat(self.attr(PYX_ID(current_epoch_nb)), py::int_(1));
        record = state.attr(PYX_ID(current_epoch));
    } else {
        n = concat(self.attr(PYX_ID(current_iteration_nb)), py::int_(1));
        record = state.attr(PYX_ID(current_iteration));
    }
    py::object limit = step_limit(d, loop, destination);
    // compact=False is refused with NotSupportedError, after the step and the limit have been read
    // and before anything is logged.
    if (!truthy(self.attr(PYX_ID(compact)))) pyx::raise(d.NotSupportedError);

    // Example: epoch 3 of 10 with record {"loss": 0.12345, "lr": 0.01} gives "EPOCH 3/10 loss:
    // 0.1235 | lr: 0.01 | ". Without a limit it gives "EPOCH 3 loss: ...".
    py::object line = concat(py::str(epoch_line ? "EPOCH " : "ITERATION "), percent_format("%d", n));
    // The limit is tested for truthiness, so a limit of 0 is shown like no limit at all.
    line = concat(line, truthy(limit) ? percent_format("/%d ", limit) : py::object(py::str(" ")));
    py::list entries(record.attr("items")());
    py::str pair_format("{}: {} | ");
    for (py::handle entry : entries)
        line = concat(line, pair_format.format(entry[py::int_(0)], format_float(d, entry[py::int_(1)])));
    d.logger.attr("debug")(line);

    // Only extensions that override the base's silent to_log have anything to say.
    py::list extensions(loop.attr("extensions")());
    // type(ext).to_log on the class is the plain function, so identity with the base's function
    // tells whether it was overridden. Each overriding extension logs once per line, in the loop's
    // order.
    for (py::handle ext : extensions)
        if (!py::object(py::type::of(ext).attr("to_log")).is(d.base_to_log)) pyx::call_method(ext, PYX_ID(to_log));

    // Quarter markers appear only with userinfo and with a limit that counts the steps this line
    // reports.
    if (!truthy(self.attr(PYX_ID(userinfo))) || limit.is_none()) return;
    // n must be an int that fits a long long. Anything else writes no marker and leaves no error
    // set.
    if (!PyLong_Check(n.ptr())) return;
    int overflow = 0;
    long long step = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (overflow != 0 || (step == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return;
    }
    // A limit that is no number has no quarters.
    PyObject *as_float = PyNumber_Float(limit.ptr());
    if (!as_float) {
        PyErr_Clear();
        return;
    }
    double limit_value = PyFloat_AsDouble(as_float);
    Py_DECREF(as_float);
    // Example: limit 20 at n 10 gives marker 2 and logs "Exploring .. [50%]" at the userinfo
    // level.
    if (std::optional<int> quarter = quarter_marker(step, limit_value)) {
        static const char *const kPercent[] = {"25", "50", "75"};
        d.logger.attr("userinfo")(std::string("Exploring .. [") + kPercent[*quarter - 1] + "%]");
    }
}

/// "Starting ... [n%], resumed ..." of a loop that goes on from the checkpoint an earlier run left, its share
/// counted in the epochs that run trained of the loop's limit where the loop has one; a plain start where that
/// run trained none.
std::string resumed_line(const Deps &d, py::object self) {
    py::object loop = main_loop_of(self);
    py::object records = pyx::getattr_or(self.attr(PYX_ID(ml_state)), PYX_ID(epoch_records), Py_None);
    // One record fewer than the list holds counts as trained, never below 0. A missing or
    // non-sequence attribute counts as none. Example: 4 records give 3 trained epochs.
    const Py_ssize_t trained = PySequence_Check(records.ptr()) ? std::max<Py_ssize_t>(py::len(records) - 1, 0) : 0;
    // The checkpoint written as the training started holds none of the earlier run's work: this is a start.
    if (trained == 0) return "Starting ... [0%]";
    py::object limit = step_limit(d, loop, py::str("epoch"));
    std::string share;
    if (!limit.is_none() && PyNumber_Check(limit.ptr())) {
        const double most = py::float_(limit).cast<double>();
        // Example: 3 trained of a limit of 10 give " [30%]". More than the limit is capped at
        // 100%. The share is truncated, so 1 of 3 shows 33%.
        if (most > 0) share = " [" + std::to_string(static_cast<int>(std::min(1.0, trained / most) * 100)) + "%]";
    }
    // Example: "Starting ... [30%], resumed from the checkpoint an earlier run left after 3 epochs
    // of this training". Without an epoch-based limit, the bracket is left out.
    return "Starting ..." + share + ", resumed from the checkpoint an earlier run left after " +
           std::to_string(trained) + (trained == 1 ? " epoch" : " epochs") + " of this training";
}

void pretty_event_do(const Deps &d, py::object self, py::object event) {
    py::object name = event_name(event);
    // Events not named here are ignored. With userinfo off, only the step events reach this
    // method.
    if (is_text(name, "before_training")) d.logger.attr("userinfo")("Starting ... [0%]");
    // A loop resumed from its checkpoint skips its start: its "Done" still needs the start of what it finishes.
    else if (is_text(name, "at_reloading")) d.logger.attr("userinfo")(resumed_line(d, self));
    else if (is_text(name, "after_epoch") || is_text(name, "after_iteration")) pretty_progress(d, self, event);
    else if (is_text(name, "after_training")) d.logger.attr("userinfo")("Done ... [100%]");
}

py::object define_pretty_logging(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "PrettyLogging", pyx::bases(d.SubscriberExtension))
        .doc("Writes the progress line after every epoch (or iteration), with the user-facing markers when asked.")
        .def("__init__", [&d](py::object self, py::args args, py::object compact, py::object userinfo,
                              py::object priority, py::object epoch_based) {
            pretty_init(d, self, args, compact, userinfo, priority, epoch_based);
        }, "compact"_a = true, "userinfo"_a = false, "priority"_a = -10, "epoch_based"_a = true,
             "A progress logger after every epoch (or iteration when `epoch_based` is false); `userinfo` adds the "
             "user-facing markers. Positional values are refused.")
        .def("event_do", [&d](py::object self, py::object event) { pretty_event_do(d, self, event); }, "event"_a,
             "Writes the progress line of the step and lets every extension log; with userinfo, the start, "
             "quarter and end markers.")
        .def_staticmethod("format_float", [&d](py::object value) { return format_float(d, value); }, "value"_a,
                          "A float (numpy's included) as '%.4g' below 1 in size, else '%.2f'; any other value "
                          "unchanged.")
        .finalize();
}

// ------------------------------------------------------------------ AbstractLRScheduler

void step_lr(py::object self, py::object destination, py::args args, py::kwargs kwargs) {
    // Every further argument goes to _step_lr. From message_do, the message's value arrives as the
    // single positional argument.
    py::object new_lr = self.attr(PYX_ID(_step_lr))(*args, **kwargs);
    // The first rate is always published, because _current_lr starts as None. Example: rates 0.1,
    // 0.1, 0.05 publish 0.1 and then 0.05 only.
    if (!truthy(rich_compare(new_lr, self.attr(PYX_ID(_current_lr)), Py_NE))) return;
    self.attr(PYX_ID(_current_lr)) = new_lr;
    publish_message(self, py::str("learning_rate"), new_lr, destination);
}

py::object define_abstract_lr_scheduler(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "AbstractLRScheduler", pyx::bases(d.PubSub))
        .doc("Steps a framework's learning-rate scheduler at its triggers or on evaluation messages; a framework "
             "implements the stepping.")
        .def("__init__", [&d](py::object self, py::object native_scheduler, py::kwargs kwargs) {
            pyx::super(d.AbstractLRScheduler, self).attr("__init__")(**kwargs);
            self.attr(PYX_ID(native_scheduler)) = native_scheduler;
            // None until the first step, so the first rate always differs from it.
            self.attr(PYX_ID(_current_lr)) = py::none();
        }, "native_scheduler"_a,
             "Steps `native_scheduler` at its triggers (event-based) or on the messages of its keys (eval-based); "
             "the keywords go to PubSub.")
        .def("__getstate__", [&d](py::object self) {
            return state_without(d.AbstractLRScheduler, self, {"native_scheduler"});
        }, "The extension's state without the native scheduler, which travels as its dump.")
        .def("step_lr", &step_lr, "destination"_a,
             "One step of _step_lr with the further arguments; a rate other than the last reported is published "
             "as 'learning_rate' at `destination`.")
        .def("_step_lr", [](py::object, py::args, py::kwargs) -> py::object { pyx::raise(PyExc_NotImplementedError); },
             "Must step the native scheduler once (with the evaluation value on a message) and return the rate "
             "now in force.")
        .def("event_do", [](py::object self, py::object event) {
            pyx::call_method(self, PYX_ID(step_lr), event.attr(PYX_ID(destination)));
        }, "event"_a, "Steps without an argument, reporting at the event's level.")
        .def("message_do", [](py::object self, py::object message) {
            pyx::call_method(self, PYX_ID(step_lr), message.attr(PYX_ID(destination)), message.attr(PYX_ID(value)));
        }, "message"_a, "Steps with the message's value, reporting at the message's level.")
        .def("dump_native_info", [](py::object) { return py::none(); }, pyx::abstract,
             "Dumps native info needed for loading it from a checkpoint")
        .def("load_native_info", [](py::object, py::object) { return py::none(); }, "native_state"_a, pyx::abstract,
             "Loads native info needed for loading it from a checkpoint")
        .def("__checkpoint_dump__", [](py::object self) { return pyx::call_method(self, PYX_ID(dump_native_info)); },
             "The native scheduler's state, from dump_native_info().")
        .attr("__checkpoint_load__",
              restore_hook(d, "Takes the native scheduler that the fresh extension's load_native_info gives for the "
                              "dumped state.",
                           [](py::object self, py::object fresh, py::object, py::object dumped_state) {
                               // The fresh extension's load_native_info result becomes the
                               // scheduler. Its default body returns None.
                               self.attr(PYX_ID(native_scheduler)) =
                                   pyx::call_method(fresh, PYX_ID(load_native_info), dumped_state);
                           }))
        .def("__checkpoint_hash__", [](py::object self) -> py::object {
            // Only the type's name, so two schedulers of the same type hash alike whatever their
            // settings.
            return py::type::of(self.attr(PYX_ID(native_scheduler))).attr("__name__");
        }, "The name of the native scheduler's type.")
        .def_classmethod("get_default_scheduler_dict", [](py::object, py::object) -> py::object {
            pyx::raise(PyExc_NotImplementedError);
        }, "task"_a = py::none(), "Must give the default scheduler settings for the task type `task`.")
        .finalize();
}

// ------------------------------------------------------------------ IterateAndBreak

py::object define_iterate_and_break(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "IterateAndBreak", pyx::bases(d.SubscriberExtension))
        .doc("Forces the loop to end after a number of iterations, bypassing the finisher; for short test loops.")
        .def("__init__", [&d](py::object self, py::object nb_iterations) {
            // Only after_iteration is set, so event_do runs once per iteration.
            pyx::super(d.IterateAndBreak, self).attr("__init__")("after_iteration"_a = true);
            self.attr(PYX_ID(nb_iterations)) = nb_iterations;
        }, "nb_iterations"_a = 1, "A forced stop once the run has begun `nb_iterations` iterations.")
        .def("event_do", [&d](py::object self, py::object) {
            // Example: nb_iterations 3 does nothing while iterations is 0, 1 or 2, and finishes
            // from 3 on. The warning repeats at every later event until the loop stops.
            if (!less(self.attr(PYX_ID(iterations)), self.attr(PYX_ID(nb_iterations)))) {
                d.logger.attr("warning")("FORCE FINISHING TRAINING LOOP");
                self.attr(PYX_ID(ml_state)).attr(PYX_ID(finished)) = true;
            }
        }, "event"_a, "Finishes the loop, with a warning, once enough iterations have begun.")
        .finalize();
}

// ------------------------------------------------------------------ timers

py::object clock_now(const Deps &d) { return d.time_module.attr("time")(); }

/// |now - start|: a clock that went back gives the size of its jump.
py::object elapsed_since(const Deps &d, py::handle start) {
    // Example: start 100.0 and now 102.5 give 2.5, and now 99.0 gives 1.0. The start must be a
    // number: the None left after a stop makes the subtraction raise, so every stop needs its
    // start.
    py::object now = clock_now(d);
    PyObject *diff = PyNumber_Subtract(now.ptr(), start.ptr());
    if (!diff) throw py::error_already_set();
    PyObject *size = PyNumber_Absolute(diff);
    Py_DECREF(diff);
    if (!size) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(size);
}

void loop_timer_init(const Deps &d, py::object self, py::object timing_on) {
    // Only these three texts are accepted. Anything else fails at construction with its repr in
    // the message.
    pyx::check(is_text(timing_on, "epoch") || is_text(timing_on, "iteration") || is_text(timing_on, "both"),
               "timing_on must be 'epoch', 'iteration' or 'both', not " + repr_text(timing_on));
    // The timer listens to all four step boundaries. At priority 100 it hears the before-events
    // ahead of lower-priority extensions, so its clocks start before their work.
    pyx::super(d.LoopTimer, self)
        .attr("__init__")("before_iteration"_a = true, "after_iteration"_a = true, "before_epoch"_a = true,
                          "after_epoch"_a = true, "priority"_a = 100);
    // Never reset, so the sum published as iteration_time grows across all epochs so far.
    self.attr(PYX_ID(_iteration_aggregator)) = d.AverageAggregator();
    self.attr(PYX_ID(_e_start)) = py::none();
    self.attr(PYX_ID(_i_start)) = py::none();
    self.attr(PYX_ID(_timing_on)) = timing_on;
}

void loop_timer_event_do(const Deps &d, py::object self, py::object event) {
    py::object name = event_name(event);
    if (is_text(name, "before_iteration")) {
        self.attr(PYX_ID(_i_start)) = clock_now(d);
        // From here to the end of the epoch: after every other extension's work,
        // before the progress line (-10), which then shows the times.
        self.attr(PYX_ID(priority)) = py::int_(-9);
    } else if (is_text(name, "before_epoch")) {
        self.attr(PYX_ID(_e_start)) = clock_now(d);
    } else if (is_text(name, "after_iteration")) {
        pyx::call_method(self.attr(PYX_ID(_iteration_aggregator)), PYX_ID(update),
                         elapsed_since(d, self.attr(PYX_ID(_i_start))));
        // Cleared once used, so a stop with no new start raises instead of timing from an old
        // start.
        self.attr(PYX_ID(_i_start)) = py::none();
    } else if (is_text(name, "after_epoch")) {
        py::object epoch_time = elapsed_since(d, self.attr(PYX_ID(_e_start)));
        self.attr(PYX_ID(_e_start)) = py::none();
        py::object timing_on = self.attr(PYX_ID(_timing_on));
        // With "both", epoch_time and iteration_time are published in that order, both under
        // "epoch".
        if (is_text(timing_on, "epoch") || is_text(timing_on, "both"))
            publish_message(self, py::str("epoch_time"), epoch_time, PYX_ID(epoch));
        if (is_text(timing_on, "iteration") || is_text(timing_on, "both"))
            publish_message(self, py::str("iteration_time"),
                            pyx::call_method(self.attr(PYX_ID(_iteration_aggregator)), PYX_ID(get_sum)),
                            PYX_ID(epoch));
        // Back to 100 for the next epoch, so the next starts are read before the other extensions
        // run.
        self.attr(PYX_ID(priority)) = py::int_(100);
    }
}

py::object define_loop_timer(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "LoopTimer", pyx::bases(d.PubSub))
        .doc("Times epochs and iterations and publishes the durations.")
        .def("__init__", [&d](py::object self, py::object timing_on) { loop_timer_init(d, self, timing_on); },
             "timing_on"_a = "both",
             "A timer of epochs and iterations publishing 'epoch_time', 'iteration_time' or both ('epoch', "
             "'iteration', 'both').")
        .def("event_do", [&d](py::object self, py::object event) { loop_timer_event_do(d, self, event); }, "event"_a,
             "Starts and stops the epoch and iteration clocks; after an epoch publishes its time and the running "
             "total of iteration times.")
        .finalize();
}

void batch_timer_init(const Deps &d, py::object self, py::object nb_batch) {
    // Built as a LoopTimer timing iterations. The training-boundary triggers are added afterwards,
    // on top of the four step triggers.
    pyx::super(d.TimeBatchesAndBreak, self).attr("__init__")("timing_on"_a = "iteration");
    self.attr("add_triggers_from_keywords")("before_training"_a = true, "after_training"_a = true);
    self.attr(PYX_ID(nb_batch)) = nb_batch;
    // _i starts at -1, so the first iteration is the warm-up: it only sets _last_end.
    self.attr(PYX_ID(_i)) = py::int_(-1);
    self.attr(PYX_ID(_last_end)) = py::none();
    self.attr(PYX_ID(_iterate_and_break_present)) = false;
    self.attr("batch_seconds") = py::list();
}

void batch_timer_before_training(const Deps &d, py::object self) {
    py::object loop = main_loop_of(self);
    if (!find_extension(loop, d.IterateAndBreak).is_none()) {
        self.attr(PYX_ID(_iterate_and_break_present)) = true;
        d.logger.attr("debug")(py::str("{} detected an IterateAndBreak, timing could be corrupted").format(self));
    }
    d.logger.attr("debug")(
        percent_format("Timing loop with %d+1 batch, will force break it afterwards", self.attr(PYX_ID(nb_batch))));
    // pop_extension gives None when the loop has no finisher; in that case nothing is muted.
    py::object finisher = loop.attr("pop_extension")("instance_type"_a = d.MainLoopFinisher);
    // Out of the list it still hears the flags it is subscribed to: a step limit
    // shorter than the timing would end the timed run early.
    if (!finisher.is_none()) finisher.attr(PYX_ID(muted)) = true;
    // The loop is marked corrupted, so Checkpoint never saves this timing run.
    loop.attr(PYX_ID(corrupted)) = true;
}

void batch_timer_after_iteration(const Deps &d, py::object self) {
    // An iteration is timed from the end of the one before: the loading of its batch counts with its step, as it
    // does in an epoch of training, whose time the timing stands for.
    py::object timed = self.attr(PYX_ID(_i));
    // Skipped only for the warm-up, whose _i is -1; every later iteration is timed from the end of
    // the one before.
    if (!less(timed, py::int_(0))) {
        py::object seconds = elapsed_since(d, self.attr(PYX_ID(_last_end)));
        pyx::call_method(self.attr(PYX_ID(_iteration_aggregator)), PYX_ID(update), seconds);
        // Each one kept: the estimate's epoch ranges from the quickest to the slowest.
        self.attr("batch_seconds").attr("append")(seconds);
    }
    self.attr(PYX_ID(_last_end)) = clock_now(d);
    timed = concat(timed, py::int_(1));
    self.attr(PYX_ID(_i)) = timed;
    // Example: nb_batch 2 runs three iterations. The warm-up brings _i to 0, then two timed ones
    // bring it to 1 and 2, and 2 finishes the loop.
    if (equal(timed, self.attr(PYX_ID(nb_batch)))) self.attr(PYX_ID(ml_state)).attr(PYX_ID(finished)) = true;
}

/// The mean of the iterations timed so far, 0 when none was.
py::object mean_so_far(py::handle aggregator) {
    // Only a RuntimeError from get() becomes 0; any other error passes on.
    try {
        return pyx::call_method(aggregator, PYX_ID(get));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        return py::int_(0);
    }
}

void batch_timer_after_training(const Deps &d, py::object self) {
    py::object aggregator = self.attr(PYX_ID(_iteration_aggregator));
    py::object mean;
    // With an IterateAndBreak present the run may end early, so whatever mean was reached is
    // accepted.
    if (truthy(self.attr(PYX_ID(_iterate_and_break_present)))) {
        mean = mean_so_far(aggregator);
    } else {
        py::object timed = self.attr(PYX_ID(_i)), wanted = self.attr(PYX_ID(nb_batch));
        // Every requested iteration was timed, so their mean is published.
        if (equal(timed, wanted)) {
            mean = pyx::call_method(aggregator, PYX_ID(get));
        } else if (const TrainingFailure failure = loop_failure(main_loop_of(self))) {
            // The timed training failed (said when it happened) and stopped short: it is judged as any failed
            // training is, and its time is that of the batches it ran, never an error of the timing's own.
            d.logger.attr("debug")("The timed training stopped after " + text(timed) + " of its " + text(wanted) +
                                   " timed iterations (" + failure.why + "): timed on those");
            mean = mean_so_far(aggregator);
        } else {
            // A short run with no failure note is an error. Example: nb_batch 5 with 3 timed
            // raises "Could not time the loop, 5 iterations were requested but only 3 were ran".
            pyx::raise(PyExc_RuntimeError,
                       text(concat(concat(percent_format("Could not time the loop, %d iterations were requested but "
                                                         "only ", wanted),
                                          percent_format("%d", timed)),
                                   py::str(" were ran"))));
        }
    }
    // Published to "global" after training, in every case that does not raise.
    publish_message(self, py::str("mean_iteration_time"), mean, PYX_ID(global));
}

void batch_timer_event_do(const Deps &d, py::object self, py::object event) {
    py::object name = event_name(event);
    if (is_text(name, "before_training")) batch_timer_before_training(d, self);
    // Its clock is read once an iteration, at its end (see batch_timer_after_iteration), after every other
    // extension's work and before the progress line, as the epoch's timer reads its own.
    else if (is_text(name, "before_iteration")) self.attr(PYX_ID(priority)) = py::int_(-9);
    else if (is_text(name, "after_iteration")) batch_timer_after_iteration(d, self);
    else if (is_text(name, "after_training")) batch_timer_after_training(d, self);
}

py::object define_time_batches_and_break(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "TimeBatchesAndBreak", pyx::bases(d.LoopTimer))
        .doc("Times a few iterations after an untimed warm-up one, each from the end of the one before (its "
             "batch's loading included), then ends the loop and publishes 'mean_iteration_time'; `batch_seconds` "
             "holds each timed iteration's seconds.")
        .def("__init__", [&d](py::object self, py::object nb_batch) { batch_timer_init(d, self, nb_batch); },
             "nb_batch"_a = 1, "A timing of `nb_batch` iterations after one warm-up iteration.")
        .def("event_do", [&d](py::object self, py::object event) { batch_timer_event_do(d, self, event); }, "event"_a,
             "Takes the loop's finisher out (muted) and marks the loop corrupted before training, times the "
             "iterations, ends the loop after `nb_batch` timed ones and publishes their mean at the end.")
        .finalize();
}

// ------------------------------------------------------------------ NaNBreaker

void nan_breaker_event_do(const Deps &d, py::object self, py::object event) {
    // Wiring happens only before training; every other event is ignored.
    if (!is_text(event_name(event), "before_training")) return;
    py::object loop = main_loop_of(self);
    py::object finisher = find_extension(loop, d.MainLoopFinisher);
    py::object monitor = find_extension(loop, d.TrainingLossMonitoring);
    // With no finisher or no loss monitor, the breaker stays unwired and never receives a loss.
    if (finisher.is_none() || monitor.is_none()) return;
    pyx::call_method(finisher, PYX_ID(subscribe), self);
    // The breaker listens to the loss monitor's tracker, so it judges per-epoch means. That
    // tracker is built without a split, so keys arrive unprefixed, such as "__loss__".
    pyx::call_method(self, PYX_ID(subscribe), monitor.attr(PYX_ID(tracker)));
}

void nan_breaker_message_do(const Deps &d, py::object self, py::object message) {
    py::object value = message.attr(PYX_ID(value));
    // NaN counts only under "__loss__", while infinity counts under any key. Example: {"__loss__":
    // nan} and {"aux": inf} both break; {"aux": nan} does not.
    bool broken = (equal(message.attr(PYX_ID(key)), py::str("__loss__")) && numeric_test(d.isnan, value, nan_value)) ||
                  numeric_test(d.isinf, value, inf_value);
    if (!broken) return;
    d.logger.attr("debug")("Breaking loop over NaN loss");
    // At debug level alone a diverged training looked like a quiet one: every
    // step of a search failed and the user saw no reason.
    d.logger.attr("warning")("The training stopped: its loss " + text(message.attr(PYX_ID(key))) + " became " +
                             text(value) + " (the training diverged). Lower the learning rate: 'lr' of the "
                             "'optimizer' in 'full_trainer' (or in the 'loop_params' of 'finetune_policy' for "
                             "the fine-tuning)");
    note_loop_failure(main_loop_of(self), "its loss " + text(message.attr(PYX_ID(key))) + " became " + text(value));
    // The finisher receives "loss_is_nan" True, marks the loop finished and publishes the key as
    // finished_by.
    publish_message(self, py::str("loss_is_nan"), py::bool_(true), message.attr(PYX_ID(destination)));
}

py::object define_nan_breaker(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "NaNBreaker", pyx::bases(d.PubSub))
        .doc("Flags a NaN total training loss, or any infinite tracked loss, to the loop's finisher.")
        .def("__init__", [&d](py::object self) {
            pyx::super(d.NaNBreaker, self).attr("__init__")("before_training"_a = true);
        }, "A breaker that wires itself between the loss tracker and the finisher before training.")
        .def("event_do", [&d](py::object self, py::object event) { nan_breaker_event_do(d, self, event); },
             "event"_a,
             "Before training: subscribes the loop's finisher to this breaker and this breaker to the loss "
             "monitor's tracker (nothing when either is missing).")
        .def("message_do", [&d](py::object self, py::object message) { nan_breaker_message_do(d, self, message); },
             "message"_a, "Publishes 'loss_is_nan' when '__loss__' is NaN or any value is infinite.")
        .finalize();
}

// ------------------------------------------------------------------ CheckpointLoadCallbacks

void callbacks_checkpoint_load(const Deps &d, py::object self, py::object fresh_loop, py::object) {
    // The restored extension takes its twin's callables because the dumped state holds none.
    py::object twin = find_extension(fresh_loop, d.CheckpointLoadCallbacks);
    // The checkpoint holds no callables: without a twin there is nothing to run.
    self.attr(PYX_ID(callbacks)) = twin.is_none() ? py::object(py::tuple()) : twin.attr(PYX_ID(callbacks));
}

void callbacks_event_do(const Deps &d, py::object self) {
    py::object callbacks = self.attr(PYX_ID(callbacks));
    if (py::len(callbacks) > 0) d.logger.attr("debug")("Executing checkpoint load callbacks");
    py::object loop = main_loop_of(self);
    // Each callable receives the loop in order; an exception from one stops the rest.
    for (py::handle callback : callbacks) callback(loop);
}

py::object define_checkpoint_load_callbacks(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "CheckpointLoadCallbacks", pyx::bases(d.SubscriberExtension))
        .doc("Calls the given callbacks, in order, with a fresh loop that resumes from a checkpoint.")
        .def("__init__", [&d](py::object self, py::object callbacks) {
            pyx::super(d.CheckpointLoadCallbacks, self).attr("__init__")("at_reloading"_a = true);
            // Stored as a tuple, so the callables are run in the given order and a restored loop
            // with no twin gets an empty tuple.
            self.attr(PYX_ID(callbacks)) = d.cast_tuple(callbacks);
        }, "callbacks"_a, "Calls each of `callbacks` (one callable or a sequence) with a loop restored from a "
                          "checkpoint when it starts.")
        .def("__getstate__", [&d](py::object self) {
            return state_without(d.CheckpointLoadCallbacks, self, {"callbacks"});
        }, "The extension's state without the callables, which the fresh loop supplies.")
        .def("__checkpoint_load__", [&d](py::object self, py::object fresh_loop, py::object dumped_state) {
            callbacks_checkpoint_load(d, self, fresh_loop, dumped_state);
        }, "fresh_loop"_a, "dumped_state"_a,
             "Takes the callables of the fresh loop's CheckpointLoadCallbacks; none when it has none.")
        .def("event_do", [&d](py::object self, py::object) { callbacks_event_do(d, self); }, "event"_a,
             "Calls every callable, in order, with the loop.")
        .finalize();
}

// ------------------------------------------------------------------ EvalModelTrainer

void eval_model_trainer_init(const Deps &d, py::object self, py::object model, py::object native_trainer_cls,
                             py::kwargs native_trainer_kwargs) {
    // Triggers after every iteration and every epoch; event_do ignores anything else.
    pyx::super(d.EvalModelTrainer, self).attr("__init__")("after_iteration"_a = true, "after_epoch"_a = true);
    py::object averaged = pyx::call_method(model, PYX_ID(clone));
    self.attr(PYX_ID(model)) = averaged;
    // The name used in a duplicate-keyword error is the class's __qualname__, or its type name
    // when that is missing.
    py::object callee = pyx::getattr_or(native_trainer_cls, PYX_ID(__qualname__), Py_None);
    std::string callee_name = PyUnicode_Check(callee.ptr()) ? text(callee) : type_name(native_trainer_cls);
    py::dict options =
        with_fixed(callee_name.c_str(), native_trainer_kwargs, {{"model", averaged.attr(PYX_ID(native_model))}});
    // The native trainer gets model= the average's native model plus the caller's keywords. A
    // caller's own "model" keyword raises TypeError.
    self.attr(PYX_ID(native_trainer)) = native_trainer_cls(**options);
}

void eval_model_trainer_event_do(py::object self, py::object event) {
    py::object name = event_name(event);
    const char *interval;
    py::object number;
    if (is_text(name, "after_iteration")) {
        interval = "iteration";
        number = self.attr(PYX_ID(current_iteration_nb));
    } else if (is_text(name, "after_epoch")) {
        interval = "epoch";
        number = self.attr(PYX_ID(current_epoch_nb));
    } else {
        return;
    }
    py::object trained = main_loop_of(self).attr(PYX_ID(model)).attr(PYX_ID(native_model));
    // The trainer's update receives the interval name, that interval's counter and the trained
    // native model, in this order.
    pyx::call_method(self.attr(PYX_ID(native_trainer)), PYX_ID(update), py::str(interval), number, trained);
}

py::dict eval_model_trainer_dump(py::object self) {
    py::object trainer_state = pyx::call_method(self.attr(PYX_ID(native_trainer)), PYX_ID(dump_native_info));
    py::dict dumped;
    // Dumped as two entries; the restore reads back exactly "model" and "trainer".
    dumped["model"] = pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(dump_native_info));
    dumped["trainer"] = trainer_state;
    return dumped;
}

void eval_model_trainer_restore(py::object self, py::object fresh, py::object fresh_loop, py::object dumped_state) {
    py::object clone = pyx::call_method(fresh_loop.attr(PYX_ID(model)), PYX_ID(clone));
    // The model is rebuilt first, so the fresh trainer can be pointed at its native model before
    // the trainer's dumped state is loaded.
    py::object model = pyx::call_method(clone, PYX_ID(load_native_info), dumped_state["model"]);
    self.attr(PYX_ID(model)) = model;
    py::object trainer = fresh.attr(PYX_ID(native_trainer));
    self.attr(PYX_ID(native_trainer)) = trainer;
    trainer.attr(PYX_ID(model)) = model.attr(PYX_ID(native_model));
    pyx::call_method(trainer, PYX_ID(load_native_info), dumped_state["trainer"]);
}

py::object define_eval_model_trainer(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "EvalModelTrainer", pyx::bases(d.SubscriberExtension))
        .doc("Keeps a second model beside the trained one, a moving average that a native trainer updates after "
             "every iteration and epoch; the split evaluation evaluates it and best-model keeping saves it for "
             "return from the training loop.")
        .def("__init__", [&d](py::object self, py::object model, py::object native_trainer_cls,
                              py::kwargs native_trainer_kwargs) {
            eval_model_trainer_init(d, self, model, native_trainer_cls, native_trainer_kwargs);
        }, "model"_a, "native_trainer_cls"_a,
             "A moving average starting from a clone of `model`, updated by `native_trainer_cls(model=<its native "
             "model>, **further keywords)`.")
        .def("event_do", &eval_model_trainer_event_do, "event"_a,
             "Updates the native trainer with the trained native model after an iteration or an epoch.")
        .def("__getstate__", [&d](py::object self) {
            return state_without(d.EvalModelTrainer, self, {"model", "native_trainer"});
        }, "The extension's state without the model and the native trainer, which travel as native state.")
        .def("__checkpoint_dump__", &eval_model_trainer_dump,
             "{'model': the model's native state, 'trainer': the native trainer's}.")
        .attr("__checkpoint_load__",
              restore_hook(d, "Rebuilds the model from a clone of the fresh loop's model and the dumped state, and "
                              "takes the fresh extension's native trainer, pointed at it and loaded.",
                           &eval_model_trainer_restore))
        .finalize();
}

/// The members the per-batch paths compare against, as their class mappings hold them (see Deps).
void take_own_members(Deps &d) {
    // Must run after every class is defined, since Tracking and TrainingLossMonitoring are read
    // from Deps. Entries come from the class __dict__ directly: they are the raw objects
    // _PyType_Lookup returns, which keeps_member compares by identity.
    py::object extension_base = py::module_::import("zorvat.core.loop.loop_pubsub").attr("TrainingLoopExtension");
    d.own_loss_variables = d.TrainingLossMonitoring.attr("__dict__")["_get_variables"];
    d.own_ml_state = extension_base.attr("__dict__")["ml_state"];
    d.own_main_loop = extension_base.attr("__dict__")["main_loop"];
    d.own_publish_state_message = d.PublisherExtension.attr("__dict__")["publish_state_message"];
    d.own_publish = d.PublisherExtension.attr("__dict__")["publish"];
    d.own_subscribers_by_priority = d.PublisherExtension.attr("__dict__")["subscribers_by_priority"];
    d.own_receive = d.SubscriberExtension.attr("__dict__")["receive"];
    d.own_tracking_message_do = d.Tracking.attr("__dict__")["message_do"];
    d.own_aggregator_update = d.AverageAggregator.attr("__dict__")["update"];
}

// Set by register_event_bodies. The plain C function registered there cannot capture Deps, so it
// reads it through this pointer.
const Deps *event_deps = nullptr;  // the module's Deps, for the registered plain functions

int monitoring_event_body(PyObject *self, PyObject *event) {
    // The borrowed arguments become owned objects for the body's duration. The body's outcome goes
    // through batch_call_result.
    return batch_call_result([&] {
        monitoring_event_do(*event_deps, py::reinterpret_borrow<py::object>(self),
                            py::reinterpret_borrow<py::object>(event));
        return true;
    });
}

/// A monitor reports after every batch: the loop's publisher hands it its events
/// directly rather than through Python (see loop_batch_calls.hpp).
void register_event_bodies(const Deps &d) {
    // Set before registration, so the body never runs with a null pointer.
    event_deps = &d;
    py::object capsule = py::module_::import("zorvat.core.loop.loop_pubsub").attr("_batch_calls");
    // PyCapsule_GetPointer checks the capsule's name. On a mismatch it returns null with an error
    // set, which is rethrown here.
    auto *calls = static_cast<const LoopBatchCalls *>(PyCapsule_GetPointer(capsule.ptr(), kLoopBatchCallsCapsule));
    if (!calls) throw py::error_already_set();
    // The body is keyed by the function object in Monitoring's own class dict: the entry defined
    // above.
    py::object entry = d.Monitoring.attr("__dict__")["event_do"];
    calls->add_event_body(entry.ptr(), &monitoring_event_body);
}

} // namespace

PYBIND11_MODULE(extension, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    // Order matters: dependencies first, then each class, because each define_* reads bases
    // already stored in deps. Next come the saved member entries, and last the registration, which
    // needs Monitoring's event_do.
    load_deps(m, deps);
    define_public_list(m);
    pyx::def_function(m, "str_to_operator", [&deps](py::object s) { return str_to_operator(deps, s); }, "s"_a,
                      "The comparison 'greater' (a > b) or 'lower' (a < b) names; anything that is not text "
                      "unchanged; TypeError for other text.");
    pyx::def_function(m, "checkpoint_load_decorator", [&deps](py::object checkpoint_load_method) {
        return checkpoint_load_decorator(deps, checkpoint_load_method);
    }, "checkpoint_load_method"_a,
                      "`checkpoint_load_method(extension, fresh_extension, fresh_loop, dumped_state)` as the hook "
                      "__checkpoint_load__(fresh_loop, dumped_state), which finds the fresh extension (the fresh "
                      "loop's one extension of the restored one's class) itself.");
    deps.PubSub = define_pub_sub(m, deps);
    deps.EventPubSub = define_event_pub_sub(m, deps);
    deps.EventSubscriber = define_event_subscriber(m, deps);
    deps.Tracking = define_tracking(m, deps);
    deps.Monitoring = define_monitoring(m, deps);
    deps.SplitEval = define_split_eval(m, deps);
    deps.TrainingLossMonitoring = define_training_loss_monitoring(m, deps);
    deps.FlagPubSub = define_flag_pub_sub(m, deps);
    deps.BestValue = define_best_value(m, deps);
    deps.PatienceCounter = define_patience_counter(m, deps);
    deps.MaxSteps = define_max_steps(m, deps);
    deps.ComparingValue = define_comparing_value(m, deps);
    deps.VanishingValue = define_vanishing_value(m, deps);
    deps.MainLoopFinisher = define_main_loop_finisher(m, deps);
    deps.Checkpoint = define_checkpoint(m, deps);
    deps.BestModelSelector = define_best_model_selector(m, deps);
    deps.PrettyLogging = define_pretty_logging(m, deps);
    deps.AbstractLRScheduler = define_abstract_lr_scheduler(m, deps);
    deps.IterateAndBreak = define_iterate_and_break(m, deps);
    deps.LoopTimer = define_loop_timer(m, deps);
    deps.TimeBatchesAndBreak = define_time_batches_and_break(m, deps);
    deps.NaNBreaker = define_nan_breaker(m, deps);
    deps.CheckpointLoadCallbacks = define_checkpoint_load_callbacks(m, deps);
    deps.EvalModelTrainer = define_eval_model_trainer(m, deps);
    // Reads Tracking, TrainingLossMonitoring and the loaded bases, so it can only follow the last
    // class definition.
    take_own_members(deps);
    register_event_bodies(deps);
}

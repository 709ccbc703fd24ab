// The trainers: what a trainer accepts is declared as a tree of parameter nodes,
// a user's nested training parameters are parsed against it, and a training loop
// is assembled from the result with its optimizer, its loss and a fixed set of
// extensions wired to each other. A trainer also runs the loop, times a few of its
// batches, and puts a stored checkpoint of the loop in the new loop's place.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/masters_word.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/nested_walk.hpp"
#include "zorvat/support/run_threads.hpp"
#include "zorvat/support/state_digest.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object logger;
    py::object ABCMeta, deepcopy, partial, Callable;
    py::object dict_type, int_type, float_type, str_type;
    py::object cast_list, update_dict, nested_dict_shallow_copy;
    py::object cpu;  // Device.CPU, the default device of every loop
    py::object LossFunction, NativeOptimizerFactory, NativeSchedulerFactory, ZUserError;
    py::object TrainingLoop;
    py::object LoopTimer, TrainingLossMonitoring, SplitEval, BestValue, ComparingValue, PatienceCounter,
        BestModelSelector, EvalModelTrainer, VanishingValue, MaxSteps, MainLoopFinisher, PrettyLogging,
        IterateAndBreak, NaNBreaker, Checkpoint, CheckpointLoadCallbacks, TimeBatchesAndBreak;
    py::object ParamsScope;            // set by define_params_scope
    py::object Trainer;                // set by define_trainer
    py::object PostMakeCallback;       // set by define_post_make_callback
    py::object FixTargetModeCallback;  // set by define_fix_target_mode_callback
    py::object token;                  // _TrueNoneToken, made by define_true_none
    py::object HelperParameter;        // set by define_helper_parameter
    py::object HelperNestedParameter;  // set by define_helper_nested_parameter
};

// Borrows the interpreter's static type object, so the reference count goes up and the returned
// object owns one reference like any other field of Deps.
py::object builtin_type(PyTypeObject *type) { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(type)); }

// Load order: the extensions, the loop, the network interfaces, the loss base,
// the console log (the module's logger) and the errors.
void load_deps(py::module_ &m, Deps &d) {
    // The extension module is imported first; its seventeen classes are read from it at the end of
    // this function, after the other imports.
    py::object extension = py::module_::import("zorvat.core.loop.extension");
    d.TrainingLoop = py::module_::import("zorvat.core.loop.loop").attr("TrainingLoop");
    py::object network = py::module_::import("zorvat.framework.network");
    d.NativeOptimizerFactory = network.attr("NativeOptimizerFactory");
    d.NativeSchedulerFactory = network.attr("NativeSchedulerFactory");
    d.LossFunction = py::module_::import("zorvat.framework.functions").attr("LossFunction");
    d.logger = take_logger(m);
    d.ZUserError = error_class("ZUserError");
    py::object tools = py::module_::import("zorvat.core.tools");
    d.cast_list = tools.attr("cast_list");
    d.update_dict = tools.attr("update_dict");
    d.nested_dict_shallow_copy = tools.attr("nested_dict_shallow_copy");
    d.cpu = py::module_::import("halvorin.profiler").attr("Device").attr("CPU");
    d.ABCMeta = py::module_::import("abc").attr("ABCMeta");
    d.deepcopy = py::module_::import("copy").attr("deepcopy");
    d.partial = py::module_::import("functools").attr("partial");
    d.Callable = py::module_::import("collections.abc").attr("Callable");
    // These built-in types serve as the raw_type of declared leaves, where they appear only in the
    // text form of a node and are never checked against values.
    d.dict_type = builtin_type(&PyDict_Type);
    d.int_type = builtin_type(&PyLong_Type);
    d.float_type = builtin_type(&PyFloat_Type);
    d.str_type = builtin_type(&PyUnicode_Type);
    // Each pair names a Deps field and the class of the same name in the extension module; a name
    // that module lacks makes the attribute read raise, and the import of this module fails.
    for (auto [field, name] : std::initializer_list<std::pair<py::object *, const char *>>{
             {&d.LoopTimer, "LoopTimer"},
             {&d.TrainingLossMonitoring, "TrainingLossMonitoring"},
             {&d.SplitEval, "SplitEval"},
             {&d.BestValue, "BestValue"},
             {&d.ComparingValue, "ComparingValue"},
             {&d.PatienceCounter, "PatienceCounter"},
             {&d.BestModelSelector, "BestModelSelector"},
             {&d.EvalModelTrainer, "EvalModelTrainer"},
             {&d.VanishingValue, "VanishingValue"},
             {&d.MaxSteps, "MaxSteps"},
             {&d.MainLoopFinisher, "MainLoopFinisher"},
             {&d.PrettyLogging, "PrettyLogging"},
             {&d.IterateAndBreak, "IterateAndBreak"},
             {&d.NaNBreaker, "NaNBreaker"},
             {&d.Checkpoint, "Checkpoint"},
             {&d.CheckpointLoadCallbacks, "CheckpointLoadCallbacks"},
             {&d.TimeBatchesAndBreak, "TimeBatchesAndBreak"}})
        *field = extension.attr(name);
}

// Debug-level line through the module's logger, which load_deps set.
void debug(const Deps &d, const std::string &line) { d.logger.attr("debug")(line); }

// ------------------------------------------------------------------ small shared pieces

py::object item(py::handle mapping, const char *key) { return py::reinterpret_borrow<py::object>(mapping)[key]; }

// PySequence_Contains is Python's `key in mapping`, so it works on any container with
// __contains__; its -1 result is turned back into the pending Python error. has_key is used for
// entries that are optional with no default, such as 'best_value', which to_dict leaves out when
// they were not given.
bool has_key(py::handle mapping, const char *key) {
    int r = PySequence_Contains(mapping.ptr(), py::str(key).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Goes through the mapping's own pop, so on a dict a missing key raises KeyError; the second
// overload returns `fallback` instead and removes nothing.
py::object pop(py::handle mapping, const char *key) { return mapping.attr("pop")(key); }
py::object pop(py::handle mapping, const char *key, py::handle fallback) { return mapping.attr("pop")(key, fallback); }
// The mapping's own get: the entry when present, `fallback` otherwise, and the mapping is left
// unchanged.
py::object get(py::handle mapping, const char *key, py::handle fallback) { return mapping.attr("get")(key, fallback); }

// The first argument listens to the second: subscribe(finisher, max_epochs) makes the finisher
// follow the epoch counter. Every wiring in the assembly below keeps this order.
void subscribe(py::handle subscriber, py::handle publisher) { pyx::call_method(subscriber, PYX_ID(subscribe), publisher); }

/// The name a call error gives its callee: a class or function by its qualified
/// name, anything else by its class.
std::string callee_name(py::handle callee) {
    // A class or function has a text __qualname__; an instance or a functools.partial usually has
    // none, so the getattr default of None sends those to the type name instead.
    py::object name = py::getattr(callee, "__qualname__", py::none());
    return PyUnicode_Check(name.ptr()) ? text(name) : type_name(callee);
}

/// `callee(*args, **fixed, **options)` with the interpreter's own refusals: the
/// options must be a mapping with text keys, and none may repeat a fixed keyword.
py::object call_with_options(py::handle callee, py::tuple args, py::dict fixed, py::handle options) {
    // PyMapping_Check alone would also accept lists, tuples and strings, since they define
    // __getitem__; the added PySequence_Check refuses those. For example, a list given as a loss's
    // 'kwargs' gets "LossX() argument after ** must be a mapping, not list".
    if (!PyMapping_Check(options.ptr()) || PySequence_Check(options.ptr()))
        pyx::raise(PyExc_TypeError,
                   callee_name(callee) + "() argument after ** must be a mapping, not " + type_name(options));
    // Copying a py::dict copies the handle, not the dict: `keywords` is the caller's `fixed`
    // object, and the options are written into it. Each caller in this file passes a dict made for
    // that one call.
    py::dict keywords = fixed;
    // A dict is used as it is; any other mapping is passed through dict() first, so its items can
    // be walked in the loop below.
    py::dict given(py::reinterpret_borrow<py::object>(options));
    for (auto entry : given) {
        // The same refusal the interpreter gives for `f(**{1: 2})`.
        if (!PyUnicode_Check(entry.first.ptr())) pyx::raise(PyExc_TypeError, "keywords must be strings");
        // For example, duplicate passes 'run' in `fixed`, so a training parameter that is also
        // called 'run' is refused here instead of silently replacing the run.
        if (keywords.contains(entry.first))
            pyx::raise(PyExc_TypeError, callee_name(callee) + "() got multiple values for keyword argument '" +
                                            text(entry.first) + "'");
        keywords[entry.first] = entry.second;
    }
    // PyObject_Call returns a new reference or NULL with an error set; steal_or_throw takes that
    // result over.
    return pyx::detail::steal_or_throw(PyObject_Call(callee.ptr(), args.ptr(), keywords.ptr()));
}

// ------------------------------------------------------------------ the TrueNone token

py::object define_true_none(py::module_ &m) {
    // `_instance` is a list on the class, shared by every instance, so the singleton check in
    // __init__ sees any earlier construction.
    py::object cls =
        pyx::ClassBuilder(m, "__TrueNone")
            .doc("The marker of a parameter value that was not given, so that None stays an ordinary value. Its "
                 "one instance is the module's _TrueNoneToken; copies and pickles of it are the token itself.")
            .attr("_instance", py::list())
            .def("__init__", [](py::object self) {
                // The class-level list is empty only before the module's first instance; once it
                // holds the token, any further call of the class raises TypeError.
                py::object instances = self.attr(PYX_ID(_instance));
                if (py::len(instances) > 0) pyx::raise(PyExc_TypeError, "TrueNone is a singleton");
                instances.attr("append")(self);
            }, "The first instance only; any further one is refused with TypeError.")
            .def("__copy__", [](py::object self) { return self; }, "The token itself.")
            .def("__deepcopy__", [](py::object self, py::object) { return self; }, "memo"_a, "The token itself.")
            .def("__reduce__", [](py::object) { return py::str("_TrueNoneToken"); },
                 "Pickled as a reference to the module's token, so that reading it back gives the token itself.")
            .def("__repr__", [](py::object) { return py::str("TrueNone"); }, "'TrueNone'.")
            .finalize();
    // The one instance. Token checks across the module use identity (`is`), which copies and deep
    // copies keep because of __copy__ and __deepcopy__.
    py::object token = cls();
    m.attr("_TrueNoneToken") = token;
    return token;
}

// ------------------------------------------------------------------ HelperParameter

/// What a leaf's text form shows for its declared type: the printable form of the
/// type without "class " (<class 'int'> reads <'int'>).
std::string shown_type(std::string printed) {
    // The search goes on from the erased position, because the text after it has shifted left;
    // every occurrence is removed. For example, "<class 'int'>" becomes "<'int'>".
    const std::string word = "class ";
    for (size_t at = printed.find(word); at != std::string::npos; at = printed.find(word, at))
        printed.erase(at, word.size());
    return printed;
}

/// "Required parameter of type <'int'> (default_value=3)": the parsed part, once
/// there is one, stands in place of the default part.
std::string parameter_text(bool required, const std::string &type, const std::string &default_part,
                           const std::string &parsed_part) {
    // When a parsed value exists, the default is not shown. For example, a required int leaf with
    // default 3 that parsed 5 reads "Required parameter of type <'int'> <parsed_value=5>".
    return std::string(required ? "Required" : "Optional") + " parameter of type " + type +
           (parsed_part.empty() ? default_part : parsed_part);
}

std::string parameter_repr(const Deps &d, py::object self) {
    py::object raw_type = self.attr(PYX_ID(raw_type));
    py::object default_value = self.attr(PYX_ID(default_value));
    py::object parsed = self.attr(PYX_ID(parsed_value));
    // A leaf with neither a type nor a default, such as the checkpoint 'manager', is shown as
    // "<Any>".
    std::string type = raw_type.is_none() ? "<Any>" : shown_type(text(raw_type));
    std::string default_part =
        default_value.is(d.token) ? std::string() : text(py::str(" (default_value={})").format(default_value));
    std::string parsed_part = parsed.is(d.token) ? std::string() : text(py::str(" <parsed_value={}>").format(parsed));
    // parsed_value is read through its property, which returns _parsed_value, so an unparsed leaf
    // also leaves out this part.
    return parameter_text(truthy(self.attr(PYX_ID(required))), type, default_part, parsed_part);
}

void parameter_init(const Deps &d, py::object self, py::object raw_type, py::object default_value,
                    py::object required, py::object frozen) {
    // Stored as given and later read through truthy, so any object with a truth value serves as
    // the flag.
    self.attr(PYX_ID(required)) = required;
    self.attr(PYX_ID(default_value)) = default_value;
    // A given type is kept even when the default is of another: it is only shown.
    if (!default_value.is(d.token) && raw_type.is_none()) raw_type = py::type::of(default_value);
    self.attr(PYX_ID(raw_type)) = raw_type;
    // Read only by the parsed_value setter. parse writes _parsed_value directly, and _thaw clears
    // this flag.
    self.attr(PYX_PRIVATE(HelperParameter, frozen)) = frozen;
    // Every leaf starts unparsed; parameter_repr and nested_values recognise this state by
    // identity with the token.
    self.attr(PYX_ID(_parsed_value)) = d.token;
}

// The order is: a given value (even None), else the default, else ValueError if the leaf is
// required. An optional leaf with no default keeps its previous _parsed_value, which is the token
// on a fresh copy.
void parameter_parse(const Deps &d, py::object self, py::object value) {
    // A leaf stores its value whatever its frozen flag: only the property is guarded.
    if (!value.is(d.token)) {
        self.attr(PYX_ID(_parsed_value)) = value;
        return;
    }
    py::object default_value = self.attr(PYX_ID(default_value));
    if (!default_value.is(d.token)) {
        self.attr(PYX_ID(_parsed_value)) = default_value;
        return;
    }
    // The message includes the leaf's text form, e.g. "No value given for Required parameter of
    // type <'int'>"; nested_parse then adds the key in front.
    if (truthy(self.attr(PYX_ID(required)))) pyx::raise(PyExc_ValueError, "No value given for " + text(self));
}

// The property setter. It is the only write that checks the frozen flag, and it is reached through
// `parsed_value =`, which nested_parse also uses for the parsed dict of a nested node.
void set_parsed_value(py::object self, py::object value) {
    if (truthy(self.attr(PYX_PRIVATE(HelperParameter, frozen))))
        pyx::raise(PyExc_AttributeError,
                   "Not allowed to set a parsed value on this object. The correct way would be to go through the "
                   "general 'parse_user_values' method.");
    // The write goes to the same attribute that the getter and parse use.
    self.attr(PYX_ID(_parsed_value)) = value;
}

// The default of `default_value` is evaluated here, when the class is defined, so d.token must
// already be set. The module init creates the token just before this class.
py::object define_helper_parameter(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "HelperParameter")
        .doc("One declared leaf of a trainer's parameter tree: its type, its default and whether a value is required.")
        .def("__init__", [&d](py::object self, py::object raw_type, py::object default_value, py::object required,
                              py::object frozen) { parameter_init(d, self, raw_type, default_value, required, frozen); },
             "raw_type"_a = py::none(), "default_value"_a = d.token, "required"_a = true, "frozen"_a = true,
             "A declared leaf: its type (shown in messages only, never checked; the default's type when none is "
             "given), its default (_TrueNoneToken: none) and whether a value must come from the user or the default.")
        .def_property("parsed_value", [](py::object self) -> py::object { return self.attr(PYX_ID(_parsed_value)); },
                      &set_parsed_value,
                      "The value of the last parse, _TrueNoneToken until one stored something; AttributeError on "
                      "a write while the node is frozen.")
        .def("parse", [&d](py::object self, py::object value) { parameter_parse(d, self, value); },
             "value"_a = d.token,
             "Stores `value` as given (None included), else the default; ValueError 'No value given for ...' "
             "when neither exists and the leaf is required.")
        .def("_thaw", [](py::object self) { self.attr(PYX_PRIVATE(HelperParameter, frozen)) = false; },
             "Lets parsed_value be written from now on.")
        .def("__repr__", [&d](py::object self) { return parameter_repr(d, self); },
             "'<Required|Optional> parameter of type <type>' and the parsed value, or else the default.")
        .finalize();
}

// ------------------------------------------------------------------ HelperNestedParameter

// Trees are walked through their nodes' own methods; a tree that holds itself,
// or is nested past the interpreter's recursion limit, is refused on the way.
constexpr const char *kTree = "a parameter tree";

// nested_init takes a required mapping (a dict of nodes), an optional mapping (a dict of nodes or
// None) and whether the nested node itself is required.
void nested_init(const Deps &d, py::object self, py::object required_mapping, py::object optional_mapping,
                 py::object required) {
    // Both mappings must be real dicts, since their nodes are read through `_mapping` with dict
    // methods.
    if (!PyDict_Check(required_mapping.ptr()))
        pyx::raise(PyExc_TypeError, "required_mapping must be a dict of parameters, not " + type_name(required_mapping));
    if (!optional_mapping.is_none() && !PyDict_Check(optional_mapping.ptr()))
        pyx::raise(PyExc_TypeError,
                   "optional_mapping must be a dict of parameters or None, not " + type_name(optional_mapping));
    // The nested node is itself a leaf of type dict with no default and frozen, so the parent's
    // parse treats it like any other node, and an optional one with no value is skipped.
    pyx::super(d.HelperNestedParameter, self).attr("__init__")("raw_type"_a = d.dict_type, "required"_a = required);
    // The given mapping itself: its order is the order of parsing and of the text form.
    self.attr(PYX_ID(_mapping)) = required_mapping;
    // A missing or empty optional mapping leaves the node as it is.
    if (optional_mapping.is_none() || py::len(optional_mapping) == 0) return;
    // The node objects themselves are changed: a node given as optional becomes optional in every
    // tree that shares it. A key also present in the required mapping keeps its place there, but
    // the optional node replaces the required one.
    for (py::handle node : py::list(optional_mapping.attr("values")())) node.attr(PYX_ID(required)) = false;
    // This update adds the optional entries to the caller's dict itself.
    required_mapping.attr("update")(optional_mapping);
}

// nested_parse fills each declared entry from the user's dict and then stores the entries as the
// parsed value.
void nested_parse(const Deps &d, py::object self, py::object value) {
    // Per the comment on kTree, entering the walk refuses a tree that contains itself or is nested
    // too deep, before any child is parsed.
    NestedWalk walk(kTree);
    auto level = walk.enter(self);
    // No value at all is parsed like an empty dict: required entries with no default raise, and
    // the others take their defaults.
    if (value.is(d.token)) value = py::dict();
    // pyx::check raises AssertionError, which the parse method's help text documents for a value
    // that is not a dict.
    pyx::check(PyDict_Check(value.ptr()), "value must be a dict of the declared entries, not " + type_name(value));
    // This is a shallow copy: it is a new dict, but the node objects are the same as in
    // `_mapping`, so each child's parse result lands on the shared nodes, which is where
    // nested_values reads it. Keys of `value` that are not declared are never looked at.
    py::object entries = self.attr(PYX_ID(_mapping)).attr("copy")();
    for (py::handle key : py::list(entries)) {
        py::object node = entries[key];
        // A key the user left out is passed as the token, so the child falls back on its default,
        // or, if it is a nested node, on an empty dict.
        py::object given = value.attr("get")(key, d.token);
        // An optional entry without a default stays unparsed when nothing was given.
        if (given.is(d.token) && py::object(node.attr(PYX_ID(default_value))).is(d.token) &&
            !truthy(node.attr(PYX_ID(required))))
            continue;
        try {
            // For a nested child this recurses into nested_parse with the user's sub-dict.
            pyx::call_method(node, PYX_ID(parse), given);
        } catch (py::error_already_set &e) {
            // The refusal of a nested entry names the key it was given under.
            PyObject *kind = e.matches(PyExc_ValueError)       ? PyExc_ValueError
                             : e.matches(PyExc_AssertionError) ? PyExc_AssertionError
                                                               : nullptr;
            // Only ValueError and AssertionError are relabelled; any other error keeps its type
            // and message.
            if (!kind) throw;
            // Prefixes build up level by level. For example, a missing loss type reads
            // "'loss_function': 'type': No value given for Required parameter of type ...".
            std::string message = "'" + text(key) + "': " + text(e.value());
            // The original error becomes the __cause__ of the relabelled one.
            py::raise_from(e, kind, message.c_str());
            // raise_from leaves the new error set in the interpreter; throwing error_already_set
            // carries it out to Python.
            throw py::error_already_set();
        }
    }
    // This goes through the property setter, so it raises AttributeError on a frozen node after
    // its children have parsed. parse_user_values thaws the whole copy first for that reason.
    self.attr(PYX_ID(parsed_value)) = entries;
}

// nested_thaw unfreezes this node and every node under it.
void nested_thaw(const Deps &d, py::object self) {
    // The same guard against a self-containing or over-deep tree as in parse.
    NestedWalk walk(kTree);
    auto level = walk.enter(self);
    // Clears this node's own frozen flag through HelperParameter._thaw; the loop below recurses
    // into the entries.
    pyx::super(d.HelperNestedParameter, self).attr("_thaw")();
    for (py::handle node : py::list(self.attr(PYX_ID(_mapping)).attr("values")())) pyx::call_method(node, PYX_ID(_thaw));
}

// nested_repr builds the text form of the tree, indenting each level by `global_spacing` blanks.
py::str nested_repr(const Deps &d, py::object self, py::object global_spacing) {
    NestedWalk walk(kTree);
    auto level = walk.enter(self);
    // `" " * n`, with the interpreter's refusals of what is no count.
    std::string blanks =
        text(pyx::detail::steal_or_throw(PyNumber_Multiply(py::str(" ").ptr(), global_spacing.ptr())));
    // The entries of a child nested node are indented two blanks more: 1, then 3, then 5.
    py::object deeper = pyx::detail::steal_or_throw(PyNumber_Add(global_spacing.ptr(), py::int_(2).ptr()));
    // The header ends with a newline, so the entries start on the next line.
    std::string out =
        std::string(truthy(self.attr(PYX_ID(required))) ? "Required" : "Optional") + " nested parameters:\n";
    // Walked in the mapping's own order: required entries first, then optional ones, then whatever
    // update added.
    py::object mapping = self.attr(PYX_ID(_mapping));
    for (py::handle key : py::list(mapping)) {
        py::object node = mapping[key];
        out += blanks + "'" + text(key) + "': ";
        // The child's header follows the key on the same line, e.g. " 'ema': Optional nested
        // parameters:", and its entries follow indented by three blanks. Its text already ends in
        // a newline.
        if (is_instance(node, d.HelperNestedParameter)) out += text(pyx::call_method(node, PYX_ID(_repr), deeper));
        else out += text(node) + "\n";
    }
    // A leaf entry is one line: key, the leaf's text form, and a newline.
    return py::str(out);
}

// nested_update adds another tree's entries to this one.
void nested_update(const Deps &d, py::object self, py::object helper_nested) {
    // pyx::check raises AssertionError when the argument is not a HelperNestedParameter.
    pyx::check(is_instance(helper_nested, d.HelperNestedParameter),
               "helper_nested must be a HelperNestedParameter, not " + type_name(helper_nested));
    // The nodes are shared: both trees now hold the same objects.
    self.attr(PYX_ID(_mapping)).attr("update")(helper_nested.attr(PYX_ID(_mapping)));
}

/// The given or defaulted values of the tree under their keys; the token when
/// there is none, so that an enclosing level leaves this key out.
py::object nested_values(const Deps &d, py::object self) {
    // nested_values collects the values under this node, or returns the token when there are none.
    NestedWalk walk(kTree);
    auto level = walk.enter(self);
    // The result stays the token until the first value; a dict is created only once there is
    // something to put in it.
    py::object result = d.token;
    py::object mapping = self.attr(PYX_ID(_mapping));
    for (py::handle key : py::list(mapping)) {
        py::object node = mapping[key];
        // A child nested node contributes its own _to_dict, recursively; a leaf contributes its
        // parsed_value, which is still the token when it was skipped or was optional with no
        // default.
        py::object value = is_instance(node, d.HelperNestedParameter) ? pyx::call_method(node, PYX_ID(_to_dict))
                                                                      : py::object(node.attr(PYX_ID(parsed_value)));
        // For example, when 'ema' is not given, nested_parse skips its node, so its leaves stay
        // unparsed, its _to_dict returns the token, and 'ema' is absent from the trainer's dict
        // even though its leaves have defaults.
        if (value.is(d.token)) continue;
        if (result.is(d.token)) result = py::dict();
        // The result may be any mapping here, so the generic set-item call is used, with its
        // failure raised as the pending Python error.
        if (PyObject_SetItem(result.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    // Either the token or a dict with at least one entry.
    return result;
}

// parse_user_values parses a copy of the declared tree against the user's values and returns that
// copy.
py::object parse_user_values(const Deps &d, py::object self, py::object values) {
    // The declared tree stays as it was (frozen, unparsed): it can serve again.
    py::object parsed = d.deepcopy(self);
    // This must come before parse: the last step of nested_parse writes parsed_value through the
    // frozen-guarded setter.
    pyx::call_method(parsed, PYX_ID(_thaw));
    pyx::call_method(parsed, PYX_ID(parse), values);
    // The caller reads the values with to_dict.
    return parsed;
}

// HelperNestedParameter derives from HelperParameter (d.HelperParameter must already be set), so a
// nested node is parsed, thawed and shown as a leaf by its parent.
py::object define_helper_nested_parameter(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "HelperNestedParameter", pyx::bases(d.HelperParameter))
        .doc("A declared dictionary of parameters: keys mapped to leaves or further dictionaries, required ones "
             "first. parse_user_values(values) parses a copy against a user's nested dictionary and to_dict() "
             "gives the plain dictionary of what was given or defaulted; undeclared keys are dropped.")
        .def("__init__", [&d](py::object self, py::object required_mapping, py::object optional_mapping,
                              py::object required) { nested_init(d, self, required_mapping, optional_mapping, required); },
             "required_mapping"_a, "optional_mapping"_a = py::none(), "required"_a = true,
             "A node over `required_mapping` itself, followed by the entries of `optional_mapping`, which are made "
             "optional; frozen, with nothing parsed.")
        .def("parse", [&d](py::object self, py::object value) { nested_parse(d, self, value); }, "value"_a = d.token,
             "Parses every declared entry against the dict `value` in order (an optional entry without default "
             "and without value is skipped), then stores the entries as the parsed value; a missing value's "
             "ValueError gets \"'<key>': \" in front. AssertionError when `value` is not a dict.")
        .def("_thaw", [&d](py::object self) { nested_thaw(d, self); }, "Unfreezes this node and every node under it.")
        .def("_repr", [&d](py::object self, py::object global_spacing) { return nested_repr(d, self, global_spacing); },
             "global_spacing"_a = 1,
             "The header line, then one line per entry indented by `global_spacing` blanks (a dictionary entry's "
             "own lines two more).")
        .def("__repr__", [](py::object self) { return pyx::call_method(self, PYX_ID(_repr), py::int_(1)); },
             "The indented text of the whole tree, from _repr(1).")
        .def("update", [&d](py::object self, py::object helper_nested) { nested_update(d, self, helper_nested); },
             "helper_nested"_a,
             "Adds the entries of another HelperNestedParameter (shared, not copied): a key already here keeps its "
             "place and takes the other's node.")
        .def("to_dict", [&d](py::object self) -> py::object {
            // The public form turns "nothing given" into an empty dict; the private _to_dict keeps
            // the token so that enclosing levels can drop the key.
            py::object values = pyx::call_method(self, PYX_ID(_to_dict));
            return values.is(d.token) ? py::object(py::dict()) : values;
        }, "The plain nested dict of the given or defaulted values; what has no value is absent.")
        .def("_to_dict", [&d](py::object self) { return nested_values(d, self); },
             "The dict of the values under this node, or _TrueNoneToken when no entry has one.")
        .def("parse_user_values", [&d](py::object self, py::object values) { return parse_user_values(d, self, values); },
             "values"_a, "A parsed deep copy of this tree; the tree itself is left frozen and unparsed.")
        .finalize();
}

// ------------------------------------------------------------------ declared trees of the trainers

py::dict entries(std::initializer_list<std::pair<const char *, py::object>> nodes) {
    // Insertion order is kept, and that order becomes the order of parsing and of the text form.
    py::dict out;
    for (const auto &[key, node] : nodes) out[key] = node;
    return out;
}

// A required leaf of that type with no default; declared as optional it is absent from to_dict
// unless the user gives it.
py::object typed(const Deps &d, py::handle raw_type) { return d.HelperParameter(raw_type); }
// The type is the default's type. Although the leaf is marked required, the default always
// satisfies it, so the key is always present after a parse.
py::object defaulted(const Deps &d, py::object value) { return d.HelperParameter("default_value"_a = value); }
// A type given explicitly together with a default, e.g. float with 0.9999.
py::object typed_default(const Deps &d, py::handle raw_type, py::object value) { return d.HelperParameter(raw_type, value); }

// base_trainer_tree builds the base trainer's declared tree anew on each call.
py::object base_trainer_tree(const Deps &d) {
    // A required nested entry: 'type' must be given, and 'kwargs' falls back on an empty dict.
    py::object loss_function = d.HelperNestedParameter(
        entries({{"type", typed(d, d.LossFunction)}, {"kwargs", defaulted(d, py::dict())}}));
    // 'checkpoint' becomes optional, but its 'manager' leaf stays required, so a checkpoint dict
    // without a manager fails with "'checkpoint': 'manager': No value given ...".
    py::object checkpoint = d.HelperNestedParameter(
        entries({{"manager", d.HelperParameter()}, {"frequency", defaulted(d, py::int_(10))}}));
    // main_split defaults to "train" and device to the CPU device, so both are always in the
    // parsed dict.
    return d.HelperNestedParameter(entries({{"main_split", defaulted(d, py::str("train"))},
                                            {"device", defaulted(d, d.cpu)},
                                            {"loss_function", loss_function}}),
                                   entries({{"checkpoint", checkpoint}}));
}

// trainer_tree builds the full trainer's tree: its own keys first, then the base trainer's.
py::object trainer_tree(const Deps &d, py::object self) {
    // The base class's property builds a new base tree on each access, so the update below shares
    // nodes with no other tree.
    py::object base = pyx::super(d.Trainer, self).attr("params_parser");
    // When a scheduler section is given, its 'factory' is required, while triggers, eval_based and
    // vanish_lr take their defaults ({}, False, -1).
    py::object scheduler = d.HelperNestedParameter(entries({{"factory", typed(d, d.dict_type)},
                                                            {"triggers", typed_default(d, d.dict_type, py::dict())},
                                                            {"eval_based", defaulted(d, py::bool_(false))},
                                                            {"vanish_lr", defaulted(d, py::int_(-1))}}));
    // Every entry is optional with a default, so ema={} parses to decay_rate 0.9999 and period
    // 2000, while an absent 'ema' stays absent.
    py::object ema = d.HelperNestedParameter(
        py::dict(), entries({{"decay_rate", typed_default(d, d.float_type, py::float_(0.9999))},
                             {"period", typed_default(d, d.int_type, py::int_(2000))}}));
    // Optional keys with defaults (eval_split 'test', eval_freq 1, eval_skip 0) are always present
    // after parsing. Optional keys that are only typed (eval_func, eval_key, eval_target,
    // best_value, early_stopping_patience, timer) are present only when given, which is why the
    // assembly tests them with has_key, get or pop.
    py::object own = d.HelperNestedParameter(
        entries({{"optimizer", typed(d, d.dict_type)},
                 {"epochs", typed(d, d.int_type)},
                 {"eval_on_loss", defaulted(d, py::bool_(false))}}),
        entries({{"eval_split", defaulted(d, py::str("test"))},
                 {"eval_freq", defaulted(d, py::int_(1))},
                 {"eval_func", typed(d, d.Callable)},
                 {"eval_key", typed(d, d.str_type)},
                 {"eval_target", typed(d, d.float_type)},
                 {"eval_skip", defaulted(d, py::int_(0))},
                 {"best_value", typed(d, d.str_type)},
                 {"early_stopping_patience", typed(d, d.int_type)},
                 {"scheduler", scheduler},
                 {"ema", ema},
                 {"timer", typed(d, d.str_type)}}));
    // The final order is the trainer's required keys, its optional keys, then main_split, device,
    // loss_function and checkpoint.
    pyx::call_method(own, PYX_ID(update), base);
    return own;
}

// ------------------------------------------------------------------ specific_params scope

void scope_init(py::object self, py::object trainer, py::object overrides) {
    // scope_init takes the trainer and a dict of top-level parameter overrides, which must be a
    // real dict.
    if (!PyDict_Check(overrides.ptr()))
        pyx::raise(PyExc_TypeError, "overrides must be a dict of parameters, not " + type_name(overrides));
    self.attr(PYX_ID(trainer)) = trainer;
    self.attr(PYX_ID(overrides)) = overrides;
    // None means no block is active, and __exit__ restores nothing.
    self.attr(PYX_ID(_snapshot)) = py::none();
}

// scope_enter saves the trainer's parameters and puts the overrides in their place.
py::object scope_enter(py::object self) {
    py::object trainer = self.attr(PYX_ID(trainer));
    // A nested copy taken before the overrides are written, so the saved state shares no dict with
    // what the block changes.
    py::object snapshot = pyx::call_method(trainer, PYX_ID(copy_params));
    py::object params = trainer.attr(PYX_ID(params));
    // Assigning to py::dict takes the same dict object; scope_init guaranteed it is one.
    py::dict overrides = self.attr(PYX_ID(overrides));
    self.attr(PYX_ID(_snapshot)) = snapshot;
    // Top-level entries replaced whole: a nested override is not merged.
    for (auto entry : overrides)
        if (PyObject_SetItem(params.ptr(), entry.first.ptr(), entry.second.ptr()) < 0) throw py::error_already_set();
    // The object bound by `with trainer.specific_params(...) as t` is the trainer itself.
    return trainer;
}

py::object define_params_scope(py::module_ &m) {
    return pyx::ClassBuilder(m, "_TrainerParamsScope")
        .doc("The block of BaseTrainer.specific_params: overrides a trainer's parameters inside it.")
        .def("__init__", &scope_init, "trainer"_a, "overrides"_a,
             "A scope that will put `overrides` into the trainer's parameters on entry.")
        .def("__enter__", &scope_enter,
             "Snapshots the trainer's parameters, replaces the overridden top-level entries and gives the trainer.")
        .def("__exit__", [](py::object self, py::object, py::object, py::object) {
            // Also when the block raised: the overrides were meant for the block only.
            py::object snapshot = self.attr(PYX_ID(_snapshot));
            // The trainer's params attribute is replaced by the saved copy rather than restored
            // entry by entry, so references taken to the old params dict during the block no
            // longer reach the trainer.
            if (!snapshot.is_none()) self.attr(PYX_ID(trainer)).attr(PYX_ID(params)) = snapshot;
            self.attr(PYX_ID(_snapshot)) = py::none();
            // Returning False lets any exception raised in the block propagate.
            return false;
        }, "exc_type"_a, "exc_value"_a, "traceback"_a,
             "Gives the trainer back the parameters of before the block, however the block ended; an error passes.")
        .finalize();
}

// ------------------------------------------------------------------ BaseTrainer

void base_trainer_init(const Deps &d, py::object self, py::object data_splits, py::object framework,
                       py::object loop_test, py::object run, py::kwargs params) {
    // data_splits and framework are kept as given, not copied.
    self.attr(PYX_ID(data_splits)) = data_splits;
    self.attr(PYX_ID(framework)) = framework;
    // Every dict level is copied, so later changes to the caller's nested dicts do not reach the
    // trainer.
    self.attr(PYX_ID(params)) = d.nested_dict_shallow_copy(params);
    self.attr(PYX_ID(loop_test)) = loop_test;
    self.attr(PYX_ID(run)) = run;
}

// copy_params returns a nested copy of the parameters, with a new dict at every dict level.
py::object copy_params(const Deps &d, py::object self) {
    py::object params = self.attr(PYX_ID(params));
    // params may have been reassigned by a caller, so its type is checked before copying.
    if (!PyDict_Check(params.ptr()))
        pyx::raise(PyExc_TypeError, "params must be a dict of training parameters, not " + type_name(params));
    return d.nested_dict_shallow_copy(params);
}

// make_loop parses the parameters, assembles the loop with _make, and may put a stored loop in its
// place.
py::object make_loop(py::object self, py::object model, py::object verbosity, py::object with_eval,
                     py::object ignore_checkpoint, py::object disable_horovod_mutation, py::object engine_pass) {
    py::object tree = self.attr(PYX_ID(params_parser));
    // The parameters are parsed anew on every make, from a copy, so that _make's pops and pre-make
    // callbacks change only this make's dict.
    py::object parsed = pyx::call_method(tree, PYX_ID(parse_user_values), pyx::call_method(self, PYX_ID(copy_params)));
    // Only given or defaulted entries remain; undeclared keys have already been dropped.
    py::object params = pyx::call_method(parsed, PYX_ID(to_dict));
    // Handed on only when asked for: an assembly of a subclass's own that knows no engine pass still makes the
    // loops that train on passes.
    py::object loop = engine_pass.is_none()
                          ? pyx::call_method(self, PYX_ID(_make), params, model, verbosity, with_eval,
                                             disable_horovod_mutation)
                          : self.attr(PYX_ID(_make))(params, model, verbosity, with_eval, disable_horovod_mutation,
                                                     "engine_pass"_a = engine_pass);
    // Present only when the user gave a checkpoint section.
    py::object checkpoint = get(params, "checkpoint", py::none());
    if (truthy(ignore_checkpoint) || truthy(self.attr(PYX_ID(loop_test))) || checkpoint.is_none()) return loop;
    // The checkpoint manager leaf is required once the section exists, so this lookup finds it.
    py::object manager = item(checkpoint, "manager");
    // Whether a checkpoint is taken up is the master's word (see ZorvatCache.load_agreed).
    if (!truthy(masters_word(pyx::call_method(manager, PYX_ID(enabled)), "whether the loop's cache is on")))
        return loop;
    // The assembled loop is handed to the manager, and a None result keeps it.
    py::object loaded = pyx::call_method(manager, PYX_ID(load), loop);
    return loaded.is_none() ? loop : loaded;
}

/// The batches of one pass over a loader without a length (a stream): an
/// epoch's time is known only from its count. A stream that never ends would
/// never end an epoch of training either.
Py_ssize_t stream_batches(const Deps &d, py::handle loader) {
    // stream_batches counts the batches of one full pass over a loader that has no length.
    Py_ssize_t count = 0;
    // Every batch is drawn and dropped; only the count is kept, and an empty stream gives 0.
    for (py::handle batch : loader) {
        (void)batch;
        ++count;
    }
    d.logger.attr("info")("The training split has no length (a stream): its " + std::to_string(count) +
                          " batches, counted in one pass, give the time of an epoch");
    // This count multiplies the per-iteration times when an epoch's time is computed.
    return count;
}

// time_loop_iteration makes a short loop, times a few of its batches and returns the per-iteration
// or per-epoch time.
py::object time_loop_iteration(const Deps &d, py::object self, py::object model, py::object time_mode,
                               py::object nb_batch) {
    // The timing ends the loop itself (its finisher is taken out): a count it can
    // never reach would train forever.
    long long batches = int_arg<long long>(nb_batch, "nb_batch", false);
    // For example, nb_batch 0 raises ValueError before any loop is made.
    if (batches < 1) pyx::raise(PyExc_ValueError, "nb_batch must be at least 1, got " + std::to_string(batches));
    // Timed on batches drawn on from the split's first ones, their loading included: no pass of its own.
    // On the clock the batches are timed on, so that the set-up is what the timing spent besides them.
    py::object clock = py::module_::import("time").attr("time");
    // The clock starts before make, so the measured wall time includes building the loop; the
    // setup estimate below relies on this.
    const double began = py::float_(clock()).cast<double>();
    // No logging (verbosity None), no evaluation, no checkpoint load. engine_pass 'timing' passes
    // on to the TrainingLoop.
    py::object loop = self.attr(PYX_ID(make))(model, "verbosity"_a = py::none(), "with_eval"_a = false,
                                              "ignore_checkpoint"_a = true, "engine_pass"_a = "timing");
    // Never written to the cache: a later fine-tune with the same settings would
    // resume this timing loop and report success after its few batches.
    for (py::handle kind : {d.Checkpoint, d.CheckpointLoadCallbacks})
        while (!loop.attr("pop_extension")("instance_type"_a = kind).is_none()) {
        }
    // No more batches than an epoch holds, the warm-up one among them: on a split of a few batches the timing
    // would train more than the epoch it stands for, and the estimate costs the run more than that epoch.
    py::object split = loop.attr(PYX_ID(main_split));
    // PyObject_Size returns -1 with a TypeError for a loader without __len__; any other error is
    // re-raised.
    Py_ssize_t per_epoch = PyObject_Size(split.ptr());
    if (per_epoch < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();  // a stream: counted after the timing, which takes its first batches only
    } else if (per_epoch > 0) {
        // For example, nb_batch 5 on a 3-batch split becomes min(5, 2) = 2; on a 1-batch split
        // min(5, 0) = 0 is raised to 1. An empty split (0) leaves the count unchanged.
        batches = std::max(1LL, std::min(batches, static_cast<long long>(per_epoch) - 1));
    }
    // The timer extension is what stops the loop after `batches` timed iterations.
    py::object timer = d.TimeBatchesAndBreak(py::int_(batches));
    pyx::call_method(loop, PYX_ID(add_extension), timer);
    // The model is trained by these batches.
    pyx::call_method(loop, PYX_ID(loop));
    const double wall = py::float_(clock()).cast<double>() - began;
    // Whatever the timer published as the mean; its type is checked before the setup figure uses
    // it as a float.
    py::object seconds = loop.attr(PYX_ID(state))[py::str("mean_iteration_time")];
    // The quickest and the slowest batch timed, as the same time: what the estimate's epoch ranges over.
    py::object each = pyx::getattr_or(timer, py::str("batch_seconds"), Py_None);
    py::object builtins = py::module_::import("builtins");
    const bool ranged = !each.is_none() && py::len(each) > 0;
    py::object quickest = ranged ? builtins.attr("min")(each) : seconds;
    py::object slowest = ranged ? builtins.attr("max")(each) : seconds;
    // In iteration mode the mean is returned as it is, and last_timing is not updated.
    if (!equal(time_mode, py::str("epoch"))) return seconds;
    // The stream is counted only now, in a second pass, because the timing loop drew from it
    // first.
    if (per_epoch < 0) per_epoch = stream_batches(d, split);
    // PyNumber_Multiply accepts any numeric type for the time, e.g. 0.02 s × 500 batches = 10.0 s.
    auto scaled = [&](py::handle time) {
        return pyx::detail::steal_or_throw(PyNumber_Multiply(time.ptr(), py::int_(per_epoch).ptr()));
    };
    py::object epoch = scaled(seconds);
    // What a training pays besides its batches (building its loop, setting it going): the timing's own wall time
    // less its warm-up batch and the batches it timed, each at their mean. Every training of a search pays it
    // again, which on a small net is a good part of a short fine-tuning.
    double setup = 0.0;
    // bool is a subclass of int, so it is excluded explicitly. A mean of any other type leaves the
    // setup at 0.
    if (PyFloat_Check(seconds.ptr()) || (PyLong_Check(seconds.ptr()) && !PyBool_Check(seconds.ptr()))) {
        const double mean = py::float_(seconds).cast<double>();
        if (std::isfinite(mean) && std::isfinite(wall))
            setup = std::max(0.0, wall - static_cast<double>(batches + 1) * mean);
    }
    // The search's estimate reads it beside the epoch its plan kept, which the same figure pairs with it.
    py::module_::import("zorvat.core.loop.helper").attr("last_timing") =
        py::make_tuple(epoch, scaled(quickest), scaled(slowest), setup);
    return epoch;
}

// duplicate builds a new trainer of the same class with merged parameters.
py::object duplicate(const Deps &d, py::object self, py::kwargs overrides) {
    // The new trainer keeps this one's test mode unless loop_test is overridden.
    if (!overrides.contains("loop_test")) overrides["loop_test"] = self.attr(PYX_ID(loop_test));
    // update_dict merges the overrides into a fresh nested copy, so this trainer's parameters are
    // left unchanged.
    py::object params = d.update_dict(pyx::call_method(self, PYX_ID(copy_params)), overrides);
    py::tuple args = py::make_tuple(self.attr(PYX_ID(data_splits)), self.attr(PYX_ID(framework)));
    // Built through the subclass with the same splits, framework and run. A parameter named 'run'
    // is refused by call_with_options. Callbacks are not among the parameters, so a Trainer copy
    // gets only the framework's default callbacks.
    return call_with_options(py::type::of(self), args, py::dict("run"_a = run_context::run_of(self)), params);
}

py::object define_base_trainer(py::module_ &m, const Deps &d) {
    // BaseTrainer has no assembly of its own: _make raises NotImplementedError, and make relies on
    // a subclass to provide one.
    return pyx::ClassBuilder(m, "BaseTrainer")
        .doc("Turns nested training parameters into a training loop for a model: parses them against the declared "
             "tree of params_parser at every make, assembles the loop with _make, and resumes a stored checkpoint "
             "of it when the result cache holds one.")
        .def("__init__", [&d](py::object self, py::object data_splits, py::object framework, py::object loop_test,
                              py::object run, py::kwargs params) {
            // `params` holds every keyword argument beyond the named ones.
            base_trainer_init(d, self, data_splits, framework, loop_test, run, params);
        }, "data_splits"_a, "framework"_a, "loop_test"_a = false, py::kw_only(), "run"_a,
             "A trainer over `data_splits` (shared) and `framework`; every further keyword is a training parameter, "
             "kept as a nested copy. `loop_test` makes test loops: one iteration, never checkpointed. `run` is the "
             "RunContext its loops train in (their thread count and failure record), None for a builder used on "
             "its own, given as such.")
        .def("copy_params", [&d](py::object self) { return copy_params(d, self); },
             "A copy of the parameters with a new dict at every dict level.")
        .def("_make", [](py::object, py::object, py::object, py::object, py::object, py::object,
                         py::object) -> py::object {
            // The abstract placeholder. It takes every keyword of the real assembly so that its
            // signature matches what make passes.
            pyx::raise(PyExc_NotImplementedError);
        }, "params"_a, "model"_a, "verbosity"_a = "low", "with_eval"_a = true, "disable_horovod_mutation"_a = false,
             py::kw_only(), "engine_pass"_a = py::none(), pyx::abstract,
             "Must assemble and return the training loop of `model` from the parsed dict `params`; `engine_pass`, "
             "given only when not None, is the TrainingLoop's.")
        .def("make", &make_loop, "model"_a, "verbosity"_a = "low", "with_eval"_a = true, "ignore_checkpoint"_a = false,
             "disable_horovod_mutation"_a = false, py::kw_only(), "engine_pass"_a = py::none(),
             "A loop ready to run for `model`: parsed parameters, the assembly, and in its place the loop stored under "
             "its checkpoint signature when the cache is on and holds one (not when `ignore_checkpoint`, nor in a "
             "loop test). `engine_pass` ('check' or 'timing') makes it one of the engine's own short loops (see "
             "TrainingLoop).")
        .def_property_readonly("params_parser", [&d](py::object) { return base_trainer_tree(d); },
                               "A new frozen declared tree of 'main_split', 'device', 'loss_function' and the "
                               "optional 'checkpoint'.")
        .def("specific_params", [&d](py::object self, py::kwargs overrides) { return d.ParamsScope(self, overrides); },
             "A `with` block in which the given top-level parameters replace the trainer's own; the block gets the "
             "trainer, and the former parameters are back when it ends, also by an error.")
        .def("make_and_loop", [](py::object self, py::object model, py::kwargs options) {
            // The options are passed to make as keywords, so make_and_loop accepts every option of
            // make, including engine_pass.
            return pyx::call_method(self.attr(PYX_ID(make))(model, **options), PYX_ID(loop));
        }, "model"_a, "Makes a loop for `model` with the options of make, runs it and returns what it returns (the "
                      "trained model, or the best one when a keeper replaced it).")
        .def("make_and_time_loop_iteration", [&d](py::object self, py::object model, py::object time_mode,
                                                  py::object nb_batch) {
            return time_loop_iteration(d, self, model, time_mode, nb_batch);
        }, "model"_a, "time_mode"_a = "epoch", "nb_batch"_a = 1,
             "Seconds: the time of one epoch of the main split (time_mode 'epoch'), else of one iteration, from the "
             "mean of `nb_batch` timed iterations (at most the epoch's less one) after a warm-up one of a loop made without logging, evaluation or "
             "checkpoints. The model is trained by those batches. An epoch's timing leaves the module's `last_timing` "
             "(epoch, quickest, slowest, setup): the same epoch from the quickest and the slowest of those "
             "iterations, and the seconds the timing spent besides its batches (making and starting its loop).")
        .def("duplicate", [&d](py::object self, py::kwargs overrides) { return duplicate(d, self, overrides); },
             "A new trainer of this class over the same splits and framework, with a copy of the parameters merged "
             "recursively with the overrides ('loop_test' included), in the same run; callbacks are not carried "
             "over.")
        .finalize();
}

// ------------------------------------------------------------------ Trainer: the loop assembly

/// The optimizer factory (or the scheduler factory) a parameter stands for: a dict
/// the network turns into one, or a ready factory.
py::object factory_of(const Deps &d, py::handle value, py::handle factory_cls, py::object network,
                      const char *from_dict, const char *refusal) {
    // A dict goes to the network's converter named by `from_dict`, e.g.
    // native_optimizer_factory_from_dict.
    if (PyDict_Check(value.ptr())) return network.attr(from_dict)(value);
    // A ready factory is used as it is; anything else raises ZUserError with the given message.
    if (is_instance(value, factory_cls)) return py::reinterpret_borrow<py::object>(value);
    pyx::raise(d.ZUserError, refusal);
}

/// What the loop's checkpoint signature knows of the parameters: a copy in which
/// a partial function is its function and arguments (its repr names an address,
/// which changes from one process to the next).
py::object stable_form(const Deps &d, NestedWalk &walk, py::handle value) {
    // stable_form builds a copy of a parameter value that replaces each functools.partial with its
    // function and arguments.
    PyObject *p = value.ptr();
    if (PyDict_Check(p)) {
        // The walk refuses a dict that contains itself, instead of recursing without end.
        auto level = walk.enter(value);
        py::dict out;
        // Keys are kept and values converted. The result is a plain dict even for a dict subclass,
        // and a new one, so that later pops do not touch the caller's dict.
        for (py::handle key : py::list(py::reinterpret_borrow<py::object>(value)))
            out[key] = stable_form(d, walk, py::reinterpret_borrow<py::object>(value)[key]);
        return out;
    }
    if (PyList_Check(p) || PyTuple_Check(p)) {
        auto level = walk.enter(value);
        py::list out;
        for (py::handle element : value) out.append(stable_form(d, walk, element));
        // A list stays a list and a tuple (or tuple subclass) becomes a plain tuple, each element
        // converted.
        if (PyList_Check(p)) return out;
        return py::tuple(out);
    }
    if (is_instance(value, d.partial))
        return stable_form(d, walk, py::make_tuple(value.attr("func"), value.attr("args"), value.attr("keywords")));
    // Any other value is kept as it is.
    return py::reinterpret_borrow<py::object>(value);
}

/// The parameters as the fingerprint takes them, before the assembly removes
/// entries: without the checkpoint manager (the cache that holds the loop) and
/// without the evaluation target, which a resumed run takes from the current
/// make (FixTargetModeCallback).
py::object fingerprinted_params(const Deps &d, py::handle params) {
    // fingerprinted_params returns the converted copy of the parameters with the evaluation target
    // and the checkpoint manager removed.
    NestedWalk walk("the training parameters");
    // A new tree, so the pops below never reach the parameters used for the assembly.
    py::object source = stable_form(d, walk, params);
    // Removed so that runs which differ only in their target still match the same stored loop.
    pop(source, "eval_target", py::none());
    py::object checkpoint = get(source, "checkpoint", py::none());
    // Only the manager is removed; the checkpoint frequency stays in the fingerprint.
    if (PyDict_Check(checkpoint.ptr())) pop(checkpoint, "manager", py::none());
    return source;
}

/// Digest of the parsed parameters and of the assembled extension classes (by
/// qualified name), fixed when the loop is built: a stored loop already holds
/// the companions its extensions added when it started, a fresh one does not.
py::str assembly_fingerprint(py::handle params_source, py::handle extensions) {
    // Types, not instances: two makes with equal parameters and the same kinds of extensions give
    // the same digest input.
    py::list classes;
    for (py::handle ext : extensions) classes.append(py::type::of(ext));
    // The parameters and the class tuple are hashed together as one value.
    return py::str(native_state_digest(py::make_tuple(params_source, py::tuple(classes)), "the training parameters"));
}

// build_loss builds the loss from its section: type(**kwargs).
py::object build_loss(py::handle section) {
    py::object kind = item(section, "type");
    // The class is called with kwargs ({} by default) as keywords; kwargs that are not a mapping
    // get the interpreter's TypeError.
    return call_with_options(kind, py::tuple(), py::dict(), item(section, "kwargs"));
}

/// The evaluation chain of a loop: the split evaluation, and the best-value
/// tracker when one is built.
struct Evaluation {
    // eval_key is the published name "<split>_<key>", and it stays None when no metric key is
    // known. tracker is None without 'best_value'.
    py::object evaluator = py::none(), tracker = py::none(), eval_key = py::none();
};

// add_evaluation adds the evaluation extensions to the list and wires them to the finisher.
Evaluation add_evaluation(const Deps &d, py::object self, py::object params, py::object model,
                          py::object loss_function, py::object finisher, py::list &extensions) {
    Evaluation chain;
    py::object eval_func, raw_key;
    // With eval_on_loss the framework builds the evaluator from the loss, and eval_func and
    // eval_key are ignored.
    if (truthy(item(params, "eval_on_loss"))) {
        eval_func = self.attr(PYX_ID(framework)).attr("get_loss_evaluator_cls")(loss_function);
        raw_key = py::str("eval_loss");
    } else {
        // eval_func is optional with no default, so when neither it nor eval_on_loss is given,
        // this lookup raises KeyError.
        eval_func = item(params, "eval_func");
        raw_key = get(params, "eval_key", py::none());
    }
    py::object split = item(params, "eval_split");
    // eval_split, eval_skip and eval_freq are always present because they have defaults in the
    // declared tree.
    chain.evaluator = d.SplitEval(eval_func, split, "skip_count"_a = item(params, "eval_skip"), "eval_key"_a = raw_key,
                                  "after_n_epoch"_a = item(params, "eval_freq"));
    extensions.append(chain.evaluator);
    // The name under which the evaluation publishes the chosen metric.
    if (!raw_key.is_none()) chain.eval_key = py::str(text(split) + "_" + text(raw_key));

    // 'best_value' is optional and only typed, so it is present only when the user gave it.
    if (has_key(params, "best_value")) {
        // The tracker listens to the evaluator for the chosen metric.
        chain.tracker = d.BestValue(item(params, "best_value"), "keys"_a = chain.eval_key);
        subscribe(chain.tracker, chain.evaluator);
        extensions.append(chain.tracker);
    }
    if (has_key(params, "eval_target")) {
        // A target is compared in the direction of best_value, so it cannot be used without a
        // tracker.
        pyx::check(!chain.tracker.is_none(), "Cannot use target mode if 'best_value' undefined");
        py::object target_mode = d.ComparingValue(item(params, "eval_target"), item(params, "best_value"),
                                                  "target_reached", "keys"_a = chain.eval_key, "name"_a = "TargetMode");
        // A reload takes this make's target (FixTargetModeCallback): the target
        // must not keep a stored loop from being found.
        target_mode.attr(PYX_ID(_unsigned_state)) = py::make_tuple("value");
        subscribe(target_mode, chain.evaluator);
        // When the target is reached, the finisher ends the loop.
        subscribe(finisher, target_mode);
        extensions.append(target_mode);
    }
    // Counted in evaluations, not epochs: the tracker flags once per evaluation.
    py::object patience = pop(params, "early_stopping_patience", py::int_(-1));
    // For example, patience 3 with eval_freq 2 stops after 3 evaluations, that is 6 epochs,
    // without a new best value.
    if (greater(patience, py::int_(0))) {
        pyx::check(!chain.tracker.is_none(), "Cannot use early stopping if 'best_value' undefined");
        py::object early_stopping = d.PatienceCounter(patience, "name"_a = "EarlyStopping");
        subscribe(early_stopping, chain.tracker);
        subscribe(finisher, early_stopping);
        extensions.append(early_stopping);
    }
    // Without a tracker there is no best model to select, and 'ema' is then ignored.
    if (chain.tracker.is_none()) return chain;
    // The selector follows the tracker.
    py::object selector = d.BestModelSelector();
    subscribe(selector, chain.tracker);
    extensions.append(selector);
    // Present only when 'ema' was given; ema={} still gives a dict holding both defaults.
    py::object ema = get(params, "ema", py::none());
    if (PyDict_Check(ema.ptr())) {
        debug(d, "Exponential Model Averaging activated in training loop");
        py::object ema_cls = self.attr(PYX_ID(framework)).attr("ema_cls");
        // The moving-average trainer is called with the model, the framework's EMA class, and
        // decay_rate and period as keywords.
        extensions.append(call_with_options(d.EvalModelTrainer, py::make_tuple(model, ema_cls), py::dict(), ema));
    }
    return chain;
}

/// Adds the learning-rate scheduler (and the stop on a vanished rate) the
/// section asks for; returns the scheduler factory, None without a scheduler.
py::object add_scheduler(const Deps &d, py::object network, py::object params, py::object optimizer,
                         const Evaluation &chain, bool with_eval, py::object finisher, py::list &extensions) {
    // add_scheduler adds the scheduler the 'scheduler' section asks for. The section is removed
    // from params, and it is absent unless the user gave it.
    py::object section = pop(params, "scheduler", py::dict());
    bool eval_based = truthy(get(section, "eval_based", py::bool_(false)));
    // An evaluation-based scheduler has nothing to step on without evaluation.
    if (!truthy(section) || (eval_based && !with_eval)) return py::none();
    // The section's factory: a dict or a ready NativeSchedulerFactory.
    py::object factory = factory_of(d, item(section, "factory"), d.NativeSchedulerFactory, network,
                                    "native_scheduler_factory_from_dict",
                                    "scheduler['factory'] should be a dict parsable into a NativeSchedulerFactory or a "
                                    "NativeSchedulerFactory");
    // The scheduler steps the optimizer that the assembly built for this loop.
    py::object native_scheduler = pyx::call_method(factory, PYX_ID(make), optimizer.attr(PYX_ID(native_optimizer)));
    py::dict keys;
    // An eval-based scheduler reads the evaluation's published metric. With eval_on_loss that
    // metric is "<split>_eval_loss", and with no eval_key it is None.
    keys["keys"] = eval_based ? chain.eval_key : py::none();
    // The triggers become keywords of the network's loop scheduler. A trigger named 'keys' is
    // refused as a repeated keyword.
    py::object scheduler = call_with_options(network.attr("loop_scheduler_cls"), py::make_tuple(native_scheduler), keys,
                                             get(section, "triggers", py::dict()));
    if (eval_based) subscribe(scheduler, chain.evaluator);
    else pyx::check(truthy(scheduler.attr(PYX_ID(event_based))),
                    "A non eval based scheduler should have at least one event trigger");
    extensions.append(scheduler);
    // The parsed section always holds vanish_lr (default -1), so this pop only falls back on -1
    // when the section came from outside the parser.
    py::object vanish_lr = pop(section, "vanish_lr", py::int_(-1));
    // Any value above -1, including 0, adds the vanishing-rate stop.
    if (greater(vanish_lr, py::int_(-1))) {
        py::object lr_vanish = d.VanishingValue(vanish_lr);
        subscribe(lr_vanish, scheduler);
        extensions.append(lr_vanish);
        // The finisher ends the loop when the watched rate has vanished.
        subscribe(finisher, lr_vanish);
    }
    // Returned so that the distributed change of the loop can rebuild the scheduler.
    return factory;
}

// add_progress_logger adds the progress logger that the verbosity asks for.
void add_progress_logger(const Deps &d, py::object verbosity, py::list &extensions) {
    // 'low' gives the compact line, 'high' the full line, and 'userinfo' the compact line in
    // user-info mode.
    bool low = equal(verbosity, py::str("low")), high = !low && equal(verbosity, py::str("high"));
    bool userinfo = !low && !high && equal(verbosity, py::str("userinfo"));
    if (low || high || userinfo) {
        // "high" asks for the full line, which the progress logger refuses when it first writes.
        extensions.append(d.PrettyLogging("compact"_a = !high, "userinfo"_a = userinfo));
        return;
    }
    // None means no progress logger; any other value raises ValueError.
    if (!verbosity.is_none()) pyx::raise(PyExc_ValueError, "Wrong value of verbosity '" + text(verbosity) + "'");
}

// add_checkpointing adds the checkpoint extension when the section is present, the loop is not a
// test, and the manager reports that it is enabled.
void add_checkpointing(const Deps &d, py::object params, bool loop_test, py::list &extensions) {
    py::object section = get(params, "checkpoint", py::none());
    if (loop_test || section.is_none()) return;
    py::object manager = item(section, "manager");
    if (!truthy(pyx::call_method(manager, PYX_ID(enabled)))) return;
    // The extension acts before every `frequency` epochs, 10 by default.
    extensions.append(d.Checkpoint(manager, "before_n_epoch"_a = item(section, "frequency")));
    // A resumed run compares against this make's target, not the stored one.
    if (has_key(params, "eval_target"))
        extensions.append(d.CheckpointLoadCallbacks(d.FixTargetModeCallback(item(params, "eval_target"))));
}

py::object assemble(const Deps &d, py::object self, py::object params, py::object model, py::object verbosity,
                    py::object with_eval_flag, py::object disable_horovod_mutation, py::object engine_pass) {
    if (!PyDict_Check(params.ptr()))
        pyx::raise(PyExc_TypeError, "params must be the dict of parsed training parameters, not " + type_name(params));
    // Each pre-make callback gets this make's dict and may change it before anything reads it; its
    // changes are part of the fingerprint.
    for (py::handle callback : py::list(self.attr(PYX_ID(pre_make_callbacks)))) callback(params, model);
    // This must come before the pops of loss_function, scheduler and early_stopping_patience
    // below, so that the digest sees the complete parsed parameters.
    py::object fingerprint_source = fingerprinted_params(d, params);
    py::object framework = self.attr(PYX_ID(framework));
    py::object network = framework.attr(PYX_ID(network));

    py::object optimizer_factory = factory_of(
        d, item(params, "optimizer"), d.NativeOptimizerFactory, network, "native_optimizer_factory_from_dict",
        "'optimizer' should be a dict parsable into a NativeOptimizerFactory or a NativeOptimizerFactory");
    // The optimizer works on the model's native model.
    py::object native_optimizer = pyx::call_method(optimizer_factory, PYX_ID(make), model.attr(PYX_ID(native_model)));
    py::object optimizer = network.attr("loop_optimizer_cls")(native_optimizer, item(params, "device"));
    // loss_function is required in the declared tree, so this pop without a fallback always finds
    // it after a parse.
    py::object loss_function = build_loss(pop(params, "loss_function"));

    py::list extensions;
    // 'timer' is optional with no default, so the loop timer is added only when the user asked for
    // it.
    if (has_key(params, "timer")) extensions.append(d.LoopTimer(item(params, "timer")));
    extensions.append(d.TrainingLossMonitoring());
    py::object finisher = d.MainLoopFinisher();
    // When with_eval is false, `chain` stays all None, and neither target mode nor early stopping
    // can exist.
    const bool with_eval = truthy(with_eval_flag);
    Evaluation chain;
    // Evaluation, tracking, target, patience, selector and EMA extensions are appended in that
    // order.
    if (with_eval) chain = add_evaluation(d, self, params, model, loss_function, finisher, extensions);
    py::object scheduler_factory =
        add_scheduler(d, network, params, optimizer, chain, with_eval, finisher, extensions);
    // epochs is required, so every loop has an epoch limit wired to the finisher.
    py::object max_epochs = d.MaxSteps(item(params, "epochs"));
    subscribe(finisher, max_epochs);
    extensions.append(max_epochs);
    // The finisher is appended after the extensions it listens to.
    extensions.append(finisher);
    add_progress_logger(d, verbosity, extensions);
    const bool loop_test = truthy(self.attr(PYX_ID(loop_test)));
    // A test loop also gets IterateAndBreak.
    if (loop_test) extensions.append(d.IterateAndBreak());
    extensions.append(d.NaNBreaker());
    add_checkpointing(d, params, loop_test, extensions);

    // Computed after every extension is listed but before the distributed change and the post-make
    // callbacks, so extensions those add later (e.g. by ExtensionsInjection) are not part of it.
    py::str fingerprint = assembly_fingerprint(fingerprint_source, extensions);
    py::object run = run_context::run_of(self);
    // A test loop trains on the first batches the run's checks share (see TrainingLoop's epochs).
    if (engine_pass.is_none() && loop_test) engine_pass = py::str("check");
    py::object loop = d.TrainingLoop(self.attr(PYX_ID(data_splits)), model, loss_function, optimizer,
                                     "device"_a = item(params, "device"), "main_split"_a = item(params, "main_split"),
                                     "extensions"_a = extensions, "run"_a = run, "engine_pass"_a = engine_pass);
    // The distributed change may return a different loop object; every later step uses whichever
    // object it returned.
    if (!truthy(disable_horovod_mutation)) {
        py::object manager = framework.attr("horovod_manager");
        // scheduler_factory is None when the loop has no scheduler.
        if (truthy(pyx::call_method(manager, PYX_ID(using_horovod))))
            loop = manager.attr("mutate_training_loop")(loop, "scheduler_factory"_a = scheduler_factory);
    }
    // Set on the final loop, which is the object the checkpoint manager is later handed in make.
    loop.attr(PYX_ID(_assembly_fingerprint)) = fingerprint;
    // Post-make callbacks run last, so they see every extension, including the checkpoint ones.
    for (py::handle callback : py::list(self.attr(PYX_ID(post_make_callbacks)))) callback(loop);
    return loop;
}

// trainer_init sets up the base trainer and the two lists of make callbacks.
void trainer_init(const Deps &d, py::object self, py::object data_splits, py::object framework, py::object loop_test,
                  py::object run, py::object pre_make_callbacks, py::object post_make_callbacks, py::kwargs params) {
    // The remaining keywords pass on to BaseTrainer as training parameters.
    pyx::super(d.Trainer, self).attr("__init__")(data_splits, framework, loop_test, "run"_a = run, **params);
    // Given first, then the framework's defaults; registrations come after both.
    py::object pre = d.cast_list(pre_make_callbacks);
    pre.attr("extend")(pyx::call_method(framework, PYX_ID(get_default_trainer_pre_make_callbacks)));
    self.attr(PYX_ID(pre_make_callbacks)) = pre;
    py::object post = d.cast_list(post_make_callbacks);
    post.attr("extend")(pyx::call_method(framework, PYX_ID(get_default_trainer_post_make_callbacks)));
    self.attr(PYX_ID(post_make_callbacks)) = post;
}

// The keys a Trainer reads, for the class's help text.
constexpr const char *kTrainerDoc =
    "The full trainer: assembles a loop with an optimizer, a loss, evaluation, best-value tracking, early "
    "stopping, a learning-rate scheduler, a moving-average model, timers and checkpoints from its parameters:\n"
    "  optimizer: dict for the framework's optimizer factory, or a NativeOptimizerFactory (required)\n"
    "  epochs: int, the number of epochs after which the loop stops (required)\n"
    "  eval_on_loss: bool (False), evaluate the loss on eval_split instead of eval_func\n"
    "  eval_split: str ('test'), eval_freq: int (1, evaluate every this many epochs), eval_func: callable "
    "(native_model, loader, device=...), eval_key: str, the metric's key in eval_func's results\n"
    "  eval_target: float, stop once the metric reaches it (needs best_value)\n"
    "  eval_skip: int (0), the first evaluations skipped\n"
    "  best_value: 'greater' or 'lower', keep the model of the best evaluation\n"
    "  early_stopping_patience: int, stop after this many evaluations (not epochs: with eval_freq n, n times as "
    "many epochs) without a new best value; only above 0, needs best_value\n"
    "  scheduler: {factory, triggers ({}), eval_based (False), vanish_lr (-1: stop once the rate falls below it)}\n"
    "  ema: {decay_rate (0.9999), period (2000)}, a moving-average model evaluated and kept (needs best_value)\n"
    "  timer: 'iteration', 'epoch' or 'both', publishes the times in seconds\n"
    "  main_split: str ('train'), device: Device (Device.CPU), loss_function: {type: LossFunction class, "
    "kwargs ({})}, checkpoint: {manager: CheckpointManager, frequency: int (10 epochs)}";

py::object define_trainer(py::module_ &m, const Deps &d, py::object base) {
    return pyx::ClassBuilder(m, "Trainer", pyx::bases(base))
        .doc(kTrainerDoc)
        .def("__init__", [&d](py::object self, py::object data_splits, py::object framework, py::object loop_test,
                              py::object run, py::object pre_make_callbacks, py::object post_make_callbacks,
                              py::kwargs params) {
            trainer_init(d, self, data_splits, framework, loop_test, run, pre_make_callbacks, post_make_callbacks,
                         params);
        }, "data_splits"_a, "framework"_a, "loop_test"_a = false, py::kw_only(), "run"_a,
             "pre_make_callbacks"_a = py::none(), "post_make_callbacks"_a = py::none(),
             "A BaseTrainer (`run`: its RunContext, None outside a run) whose loops run the given pre- and "
             "post-make callbacks, then the framework's default "
             "ones; further keywords are training parameters.")
        .def("register_pre_callback", [](py::object self, py::object pre_callback) {
            // Appended to the same list that assemble walks, so the callback applies to every
            // later make.
            self.attr(PYX_ID(pre_make_callbacks)).attr("append")(pre_callback);
        }, "pre_callback"_a, "Appends a callback called with (params, model) when a loop's assembly starts.")
        .def("register_post_callback", [](py::object self, py::object post_callback) {
            self.attr(PYX_ID(post_make_callbacks)).attr("append")(post_callback);
        }, "post_callback"_a, "Appends a callback called with the loop when its assembly ends.")
        .def_property_readonly("params_parser", [&d](py::object self) { return trainer_tree(d, self); },
                               "A new frozen declared tree: the trainer's own keys (optimizer, epochs, evaluation, "
                               "best value, early stopping, scheduler, ema, timer), then the base's.")
        .def("_make", [&d](py::object self, py::object params, py::object model, py::object verbosity,
                           py::object with_eval, py::object disable_horovod_mutation, py::object engine_pass) {
            // The dict here comes from make_loop's parse, and assemble removes entries from it.
            return assemble(d, self, params, model, verbosity, with_eval, disable_horovod_mutation, engine_pass);
        }, "params"_a, "model"_a, "verbosity"_a = "low", "with_eval"_a = true, "disable_horovod_mutation"_a = false,
             py::kw_only(), "engine_pass"_a = py::none(),
             "The loop of `model` from the parsed dict `params` (whose loss, scheduler and patience entries it "
             "removes): pre-make callbacks, optimizer, loss, the extensions wired to one finisher, the distributed "
             "change of the loop unless disabled, then post-make callbacks. `verbosity`: 'low', 'high', 'userinfo' "
             "or None. `engine_pass`: the TrainingLoop's ('check' for a test loop where none is given).")
        .finalize();
}

void define_simple_loop(py::module_ &m, const Deps &d) {
    // SimpleLoop adds nothing to Trainer, so it needs d.Trainer to be set before this call.
    pyx::ClassBuilder(m, "SimpleLoop", pyx::bases(d.Trainer)).doc("The full Trainer, with nothing added.").finalize();
}

// ------------------------------------------------------------------ make callbacks

py::object define_pre_make_callback(py::module_ &m, const Deps &d) {
    // With ABCMeta and an abstract __call__, the class cannot be instantiated until a subclass
    // defines __call__.
    return pyx::ClassBuilder(m, "PreMakeCallback", py::tuple(), py::dict("metaclass"_a = d.ABCMeta))
        .doc("Called by a Trainer with the parsed parameters and the model before it assembles a loop.")
        .def("__call__", [](py::object, py::object, py::object) { return py::none(); }, "params"_a, "model"_a,
             pyx::abstract,
             "Must do its work on `params` (this make's own dict, safe to change) and `model`; the result is ignored.")
        .finalize();
}

py::object define_post_make_callback(py::module_ &m, const Deps &d) {
    // The same abstract pattern as PreMakeCallback. This class is kept in Deps because two
    // subclasses here derive from it.
    return pyx::ClassBuilder(m, "PostMakeCallback", py::tuple(), py::dict("metaclass"_a = d.ABCMeta))
        .doc("Called by a Trainer with a loop it has just assembled, or with a loop restored from a checkpoint.")
        .def("__call__", [](py::object, py::object) { return py::none(); }, "loop"_a, pyx::abstract,
             "Must do its work on `loop`, which holds every extension of the assembly; the result is ignored.")
        .finalize();
}

void define_extensions_injection(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder(m, "ExtensionsInjection", pyx::bases(d.PostMakeCallback))
        .doc("Adds the same extensions, in order, to every loop it is called with.")
        .def("__init__", [&d](py::object self, py::object extensions) {
            // Kept as a list, and every loop later gets these same objects.
            self.attr(PYX_ID(extensions)) = d.cast_list(extensions);
        }, "extensions"_a, "Keeps `extensions` (one extension, a list of them, or None for none).")
        .def("__call__", [](py::object self, py::object loop) {
            // The same extension instances are added to every loop the callback is called with, so
            // two loops made with it share them. The list is copied first, so changes to it during
            // the call do not affect this pass.
            for (py::handle ext : py::list(self.attr(PYX_ID(extensions)))) pyx::call_method(loop, PYX_ID(add_extension), ext);
        }, "loop"_a, "Adds each extension itself (not a copy) after those already in `loop`.")
        .finalize();
}

void fix_target_mode(const Deps &d, py::object self, py::object loop) {
    // 'TargetMode' is the name add_evaluation gives the target extension, so a loop without
    // eval_target or without evaluation has none.
    py::object target_mode = loop.attr("get_extension")("name"_a = "TargetMode");
    if (target_mode.is_none()) return;
    py::object target = self.attr(PYX_ID(target));
    d.logger.attr("debug")(py::str("Changing target value from {} to {}").format(target_mode.attr(PYX_ID(value)), target));
    // Only the comparison value changes; the extension's wiring stays as it was built.
    target_mode.attr(PYX_ID(value)) = target;
}

py::object define_fix_target_mode_callback(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "FixTargetModeCallback", pyx::bases(d.PostMakeCallback))
        .doc("After a loop is made, sets its target-mode extension to a fixed evaluation target.")
        .def("__init__", [](py::object self, py::object target) { self.attr(PYX_ID(target)) = target; }, "target"_a,
             "Keeps the evaluation target to set, as given.")
        .def("__call__", [&d](py::object self, py::object loop) { fix_target_mode(d, self, loop); }, "loop"_a,
             "Sets the comparison value of the loop's 'TargetMode' extension to the target (logged); a loop without "
             "one is left as it is.")
        .finalize();
}

} // namespace

PYBIND11_MODULE(helper, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    // Every import happens first; a missing dependency fails the module's import before any class
    // is defined.
    load_deps(m, deps);
    // The lambdas read Deps fields when they are called, so ParamsScope and FixTargetModeCallback
    // only need to be set before the first make. The order below still matters where a definition
    // reads a field directly.
    deps.ParamsScope = define_params_scope(m);
    py::object base_trainer = define_base_trainer(m, deps);
    // Trainer derives from the returned BaseTrainer, and SimpleLoop then derives from d.Trainer,
    // so these two must come in this order.
    deps.Trainer = define_trainer(m, deps, base_trainer);
    define_simple_loop(m, deps);
    define_pre_make_callback(m, deps);
    // ExtensionsInjection and FixTargetModeCallback take this class as their base, so it must be
    // set before them.
    deps.PostMakeCallback = define_post_make_callback(m, deps);
    define_extensions_injection(m, deps);
    deps.FixTargetModeCallback = define_fix_target_mode_callback(m, deps);
    // The token must exist before HelperParameter, whose default argument values take d.token at
    // definition time.
    deps.token = define_true_none(m);
    deps.HelperParameter = define_helper_parameter(m, deps);
    // Derives from d.HelperParameter, which was set just before.
    deps.HelperNestedParameter = define_helper_nested_parameter(m, deps);
}

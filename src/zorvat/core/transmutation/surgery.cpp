// Whole-model channel pruning: per-layer pruning ratios (uniform, linear, a user
// function or three bins) turned into channel-pruning operations, run on a
// model inside one graph-surgeon session so that the dependency graph is traced
// once per call.
//
// Every operation list is made in full before the first operation runs, and the
// ratios and channel multiples are checked while it is made: a bad value stops
// the call before the model is touched, never half-way through the list (the
// operators would refuse it only when built, with earlier layers already pruned).
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/with_block.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {
using namespace zorvat;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr const char *kUnequalLengths = "Lists of layers, methods and ratios should be of equal length";

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    // Filled once by load_deps, then by the define_* calls in the module init. Every lambda below
    // captures this object by reference, so the classes are looked up here when a call runs rather
    // than when the lambda is made.
    py::object logger, ABCMeta, np_generic;
    py::object LayerGroup, BaseConvolution, Linear;
    py::object Forge, LayerOperationFactory, ForgeApplicator, ForgeGenerator, ForgeExecutor;
    py::object ABForgeApplicator, NoneOperation, ForgePolicyPivotsGenerator;
    py::dict FORGE_MAP, INVERSE_FORGE_MAP;  // set by define_forge_maps
    py::object LayersToRatioFunction, UniformRatios, LinearRatios, LambdaRatios;  // set by their define_*
    py::object RatioBasedPruningOperation;  // set by define_pruning_operation
    py::object RatioGenerator;              // set by define_ratio_generator
    py::object PrunerRatios;                // set by define_pruner_ratios
    py::object RatioBasedChannelPruner;     // set by define_ratio_based_channel_pruner
    py::object ABRatioBasedPruner;          // set by define_ab_ratio_based_pruner
};

// Load order: the console log (the module's logger), numpy, the model and the
// layers, the operator registry, then the transmutation base.
void load_deps(py::module_ &m, Deps &d) {
    d.logger = take_logger(m);
    // ABCMeta is the metaclass given to LayersToRatioFunction, so that class can declare
    // compute_ratios as abstract.
    d.ABCMeta = py::module_::import("abc").attr("ABCMeta");
    // numpy.generic is the base of every numpy scalar type, so plain() can recognise a float64 or
    // int64 with one isinstance check.
    d.np_generic = py::module_::import("numpy").attr("generic");
    d.LayerGroup = py::module_::import("zorvat.framework.model").attr("LayerGroup");
    py::module_ network = py::module_::import("zorvat.framework.network");
    d.BaseConvolution = network.attr("BaseConvolution");
    d.Linear = network.attr("Linear");
    // The operator registry (Forge.OPERATORS) and the applicator, generator and executor bases
    // that the pruners and the prune function build on.
    py::module_ forge = py::module_::import("zorvat.core.forge.forge");
    d.Forge = forge.attr("Forge");
    d.LayerOperationFactory = forge.attr("LayerOperationFactory");
    d.ForgeApplicator = forge.attr("ForgeApplicator");
    d.ForgeGenerator = forge.attr("ForgeGenerator");
    d.ForgeExecutor = forge.attr("ForgeExecutor");
    py::module_ base = py::module_::import("zorvat.core.transmutation.base");
    d.ABForgeApplicator = base.attr("ABForgeApplicator");
    d.NoneOperation = base.attr("NoneOperation");
    d.ForgePolicyPivotsGenerator = base.attr("ForgePolicyPivotsGenerator");
}

// One debug record through the module's logger. The caller builds the whole line first.
void debug(const Deps &d, const std::string &line) { d.logger.attr("debug")(line); }

// ------------------------------------------------------------ plain values

// Ratios reach log lines, operation texts and change-log signatures: numpy 2
// would write "np.float64(0.3)" into every one of them.
py::object plain(const Deps &d, py::handle value) {
    // item() turns a numpy scalar into the Python number it holds, so np.float64(0.3) becomes 0.3
    // and prints as "0.3".
    if (is_instance(value, d.np_generic)) return value.attr("item")();
    // Any other value is returned as the same object, with a new reference.
    return py::reinterpret_borrow<py::object>(value);
}

/// "[0.2, None, 'random']": each entry by its repr, numpy scalars as the plain values they hold.
std::string list_text(const Deps &d, py::handle values) {
    // A separator goes before every entry except the first. For example, [np.float64(0.2), None,
    // 'random'] gives "[0.2, None, 'random']".
    std::string out = "[";
    bool first = true;
    for (py::handle value : values) {
        out += (first ? "" : ", ") + repr_text(plain(d, value));
        first = false;
    }
    return out + "]";
}

/// A pruning ratio as a plain number in [0, 1]; `what` names it in the error.
py::object checked_ratio(py::handle ratio, const std::string &what) {
    // float_arg converts the value to a C double and uses `what` to name it in its own error when
    // the value is not a number.
    const double r = float_arg(ratio, what);
    // Exact Python floats and ints are kept as the given object, so a ratio of 0 stays the int 0.
    // Subclasses and numpy scalars become a new float holding the converted value.
    const bool exact = PyFloat_CheckExact(ratio.ptr()) || PyLong_CheckExact(ratio.ptr());
    py::object value = exact ? py::reinterpret_borrow<py::object>(ratio) : py::object(py::float_(r));
    // The check is written as a negation so that NaN also fails, because both comparisons are
    // false for NaN. For example, 1.5 fails r <= 1.0 and raises "ratio must lie in [0, 1], got
    // 1.5".
    if (!(r >= 0.0 && r <= 1.0)) pyx::raise(PyExc_ValueError, what + " must lie in [0, 1], got " + repr_text(value));
    return value;
}

/// A channel multiple as a plain integer of at least 1.
py::int_ checked_multiple(py::handle multiple, const std::string &what) {
    // Converted to long long. A value that does not fit, or is not an integer, raises inside
    // int_arg under the name `what`.
    const auto m = int_arg<long long>(multiple, what);
    // Zero and negative values are refused. For example, multiple_of=0 raises "multiple_of must be
    // at least 1, got 0".
    if (m < 1) pyx::raise(PyExc_ValueError, what + " must be at least 1, got " + std::to_string(m));
    // A fresh Python int built from the converted value. The caller's object is never passed on.
    return py::int_(m);
}

/// The entries of a sized sequence; a value without a length is the TypeError
/// the interpreter gives for len().
py::list sized_list(py::handle values) {
    // The result is thrown away. The call exists only so that an unsized iterable, such as a
    // generator, raises the TypeError from len() instead of being consumed by list().
    py::len(values);
    // A new list, so later changes to the caller's sequence do not reach the checked entries.
    return py::list(py::reinterpret_borrow<py::object>(values));
}

py::object surgeon_session(py::object model, py::object model_args) {
    // Calls model.graph_surgeon_session(model_args). The object it returns is entered as a context
    // by with_block, and one traced dependency graph serves every operation run inside it.
    return pyx::call_method(model, PYX_ID(graph_surgeon_session), model_args);
}

// ------------------------------------------------------ ratio functions

py::list clipped_ratios(const Deps &d, py::object self, py::object layers, py::object low, py::object high) {
    // The subclass's unclipped ratios, one per entry of `layers`.
    py::object ratios = pyx::call_method(self, PYX_ID(compute_ratios), layers, low, high);
    // The bounds are read at each call, so changing them on an existing function takes effect at
    // its next call.
    py::object lower = self.attr(PYX_ID(lower_bound)), upper = self.attr(PYX_ID(upper_bound));
    py::list out;
    for (py::handle r : ratios) {
        // Strict "greater" means a ratio equal to lower_bound, or a NaN, is replaced by
        // lower_bound. With the default bounds, NaN becomes -inf, which a later [0, 1] check
        // refuses.
        py::object v = greater(r, lower) ? py::reinterpret_borrow<py::object>(r) : lower;
        // For example, with bounds 0.1 and 0.5, the ratios [0.05, 0.3, 0.9] become [0.1, 0.3,
        // 0.5]. If lower_bound is above upper_bound, every ratio ends as upper_bound: with 0.6 and
        // 0.4, both 0.5 and 0.9 give 0.4.
        if (!less(v, upper)) v = upper;
        // A user function may return numpy scalars. These are stored as plain numbers so that log
        // lines and operation texts show "0.3".
        out.append(plain(d, v));
    }
    return out;
}

py::object ratio_function_factory(const Deps &d, py::object arg, py::kwargs kwargs) {
    // An existing ratio function is returned as it is. Any keyword bounds are ignored in that
    // case.
    if (is_instance(arg, d.LayersToRatioFunction)) return arg;
    // Only str instances are compared with the two names. Any other type falls through to the
    // TypeError.
    if (PyUnicode_Check(arg.ptr()) && equal(arg, py::str("uniform"))) return d.UniformRatios(**kwargs);
    if (PyUnicode_Check(arg.ptr()) && equal(arg, py::str("linear"))) return d.LinearRatios(**kwargs);
    // A TypeError with no message, raised for every other value, including strings other than
    // "uniform" and "linear".
    pyx::raise(PyExc_TypeError);
}

py::object define_layers_to_ratio_function(py::module_ &m, const Deps &d) {
    // No bases. The ABCMeta metaclass is what makes the abstract compute_ratios block direct
    // instantiation of this class.
    return pyx::ClassBuilder(m, "LayersToRatioFunction", py::tuple(), py::dict("metaclass"_a = d.ABCMeta))
        .doc("Turns the ordered layers of one pruning pass and one or two strengths (low, high) into one pruning "
             "ratio per layer, each clipped into [lower_bound, upper_bound].")
        .def_staticmethod("factory", [&d](py::object arg, py::kwargs kwargs) {
            return ratio_function_factory(d, arg, kwargs);
        }, "arg"_a, "A ratio function given as such, or a new one named \"uniform\" or \"linear\" built with the "
                    "keyword bounds; anything else is a TypeError.")
        .def("__init__", [](py::object self, py::object lower_bound, py::object upper_bound) {
            // Both bounds are stored as given. They are compared with each ratio only in __call__,
            // through clipped_ratios.
            self.attr(PYX_ID(lower_bound)) = lower_bound;
            self.attr(PYX_ID(upper_bound)) = upper_bound;
        }, "lower_bound"_a = -kInf, "upper_bound"_a = kInf, "Keeps the two clipping bounds, unchecked.")
        .def("__call__", [&d](py::object self, py::object layers, py::object low, py::object high) {
            // Subclasses override compute_ratios, never this method, so clipping applies to every
            // ratio function.
            return clipped_ratios(d, self, layers, low, high);
        }, "layers"_a, "low"_a, "high"_a = py::none(),
             "The ratios of compute_ratios as a new list, each raised to lower_bound and then lowered to "
             "upper_bound (strict comparisons, so NaN becomes lower_bound).")
        .def("compute_ratios", [](py::object, py::object, py::object, py::object) -> py::object {
            // The base has no rule of its own. Subclasses must supply one.
            pyx::raise(PyExc_NotImplementedError);
        }, "layers"_a, "low"_a, "high"_a = py::none(), pyx::abstract,
             "Must return the unclipped ratios, one per entry of `layers`, in order.")
        .finalize();
}

py::object define_uniform_ratios(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "UniformRatios", pyx::bases(d.LayersToRatioFunction))
        .doc("The same ratio, `low`, for every layer.")
        .def("compute_ratios", [](py::object, py::object layers, py::object low, py::object) {
            // len(layers) must work. For example, four layers and low=0.3 give 0.3 four times. A
            // container entry counts as one layer here.
            return repeated(low, static_cast<Py_ssize_t>(py::len(layers)));
        }, "layers"_a, "low"_a, "high"_a = py::none(), "`low` once per layer; `high` plays no part.")
        .finalize();
}

/// n evenly spaced values from low to high, both included, as numpy's linspace
/// gives them: element i is i * step + low, and the last is exactly high.
std::vector<double> linear_space(double low, double high, Py_ssize_t n) {
    std::vector<double> out;
    // No layers means no ratios, and nothing is computed.
    if (n <= 0) return out;
    out.reserve(static_cast<size_t>(n));
    // div is the number of gaps between n points. For n = 1 it is 0, and only the n == 1 branch
    // runs.
    const double div = static_cast<double>(n - 1), delta = high - low;
    // With a single point there is no spacing, so step is NaN. It is never used, because that case
    // returns low.
    const double step = n > 1 ? delta / div : std::nan("");
    for (Py_ssize_t i = 0; i < n; ++i) {
        const double position = static_cast<double>(i);
        // When step comes out as 0 (equal ends, or a gap too small to represent), the position is
        // scaled through delta instead. For example, low 0.2, high 0.8, n 4 give div 3 and step
        // 0.2, so the values are 0.2, 0.4, 0.6, 0.8.
        out.push_back(n == 1 ? low : step == 0 ? position / div * delta + low : position * step + low);
    }
    // The last value is overwritten with high, so rounding in i * step cannot leave it short of
    // the end point.
    if (n > 1) out.back() = high;
    return out;
}

py::object linear_ratios(const Deps &d, py::object self, py::object layers, py::object low, py::object high) {
    // Without `high`, UniformRatios.compute_ratios gives `low` once per layer.
    if (high.is_none()) return pyx::super(d.LinearRatios, self).attr("compute_ratios")(layers, low);
    const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(layers));
    // Both ends are converted to doubles, so every ratio comes out a Python float. A non-number
    // raises under the name "low" or "high".
    const double from = float_arg(low, "low"), to = float_arg(high, "high");
    // An empty list that the converted values are appended to.
    py::list out(0);
    for (double r : linear_space(from, to, n)) out.append(py::float_(r));
    return out;
}

py::object define_linear_ratios(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "LinearRatios", pyx::bases(d.UniformRatios))
        .doc("Ratios evenly spaced from `low` at the first layer to `high` at the last (uniform without `high`).")
        .def("compute_ratios", [&d](py::object self, py::object layers, py::object low, py::object high) {
            return linear_ratios(d, self, layers, low, high);
        }, "layers"_a, "low"_a, "high"_a = py::none(),
             "n floats from `low` to `high`, both included (one layer: `low`); the uniform ratios when `high` is "
             "None.")
        .finalize();
}

py::object define_lambda_ratios(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "LambdaRatios", pyx::bases(d.LayersToRatioFunction))
        .doc("Ratios from a user's callable taking (layers, low) or (layers, low, high).")
        .def("__init__", [&d](py::object self, py::object function, py::kwargs kwargs) {
            // The base receives only the keywords, so the bounds can be given by keyword only and
            // default to ±inf.
            pyx::super(d.LambdaRatios, self).attr("__init__")(**kwargs);
            self.attr(PYX_ID(function)) = function;
        }, "function"_a, "Keeps `function` (by reference); the bounds are given by keyword only.")
        .def("compute_ratios", [](py::object self, py::object layers, py::object low, py::object high) {
            py::object function = self.attr(PYX_ID(function));
            // The two-argument call lets a function written for (layers, low) work whenever `high`
            // is not given. Its result is clipped afterwards by __call__.
            return high.is_none() ? function(layers, low) : function(layers, low, high);
        }, "layers"_a, "low"_a, "high"_a = py::none(),
             "function(layers, low) when `high` is None, else function(layers, low, high), returned unchanged.")
        .finalize();
}

// ---------------------------------------------------- method name tables

// A pruning request names its method as the user knows it; the operator that
// carries out that method says so itself (its USER_NAME). The four built-in
// methods come first, as users know them, before any other registered one.
void define_forge_maps(py::module_ &m, Deps &d) {
    // Maps each operator's USER_NAME to its key in Forge.OPERATORS.
    py::dict found;
    for (auto [op, cls] : py::dict(d.Forge.attr(PYX_ID(OPERATORS)))) {
        // Operators with no USER_NAME attribute, or with None, are left out and cannot be asked
        // for by name.
        py::object method = pyx::getattr_or(cls, PYX_ID(USER_NAME), Py_None);
        // If two operators share one USER_NAME, the one later in OPERATORS' order replaces the
        // earlier one.
        if (!method.is_none()) found[method] = op;
    }
    d.FORGE_MAP = in_order(found, {"random", "slice", "l1_norm", "l2_norm"});
    // The reverse map, keyed by operator name, lets the logged names and get_op_params("name")
    // show the name the user asked for.
    for (auto [method, op] : d.FORGE_MAP) d.INVERSE_FORGE_MAP[op] = method;
    // Both maps are also module attributes, with a leading underscore.
    m.attr("_FORGE_MAP") = d.FORGE_MAP;
    m.attr("_INVERSE_FORGE_MAP") = d.INVERSE_FORGE_MAP;
}

// ------------------------------------------------ _RatioBasedPruningOperation

// The layer's output size now: the channel-pruning operators refuse a layer that
// has lost channels since (through the propagation of an earlier operation).
void record_ref_size(const Deps &d, py::handle layer) {
    // Convolutions record their out_channels and Linear layers their out_dimensions. Any other
    // layer type gets no "ref_size".
    const char *size = is_instance(layer, d.BaseConvolution) ? "out_channels"
                       : is_instance(layer, d.Linear)        ? "out_dimensions"
                                                             : nullptr;
    // Written into the layer's meta mapping under "ref_size", replacing any earlier value.
    if (size) layer.attr("meta")[py::str("ref_size")] = layer.attr(size);
}

py::tuple pruning_layer_op(const Deps &d, py::object self, py::object layer) {
    py::dict params;
    // Both values are checked before record_ref_size, so a bad ratio or multiple raises before the
    // layer's meta changes.
    params["ratio"] = checked_ratio(self.attr(PYX_ID(ratio)), "ratio");
    params["multiple_of"] = checked_multiple(self.attr(PYX_ID(multiple_of)), "multiple_of");
    record_ref_size(d, layer);
    // The user method name becomes the operator's registry key. A name missing from FORGE_MAP
    // raises KeyError here, after the reference size has already been recorded.
    py::object name = d.FORGE_MAP[self.attr(PYX_ID(method))];
    return py::make_tuple(name, params);
}

py::object define_pruning_operation(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "_RatioBasedPruningOperation", pyx::bases(d.LayerOperationFactory))
        .doc("One channel-pruning request (ratio, method, channel multiple) until the layer is known.")
        .def("__init__", [](py::object self, py::object ratio, py::object method, py::object multiple_of) {
            // Stored unchecked. The ratio and the multiple are checked only when _make_layer_op
            // runs for a layer.
            self.attr(PYX_ID(ratio)) = ratio;
            self.attr(PYX_ID(method)) = method;
            self.attr(PYX_ID(multiple_of)) = multiple_of;
        }, "ratio"_a, "method"_a, "multiple_of"_a = 1,
             "Keeps the ratio, the user method name (\"random\", \"slice\", \"l1_norm\", \"l2_norm\") and the "
             "channel multiple.")
        .def("_make_layer_op", [&d](py::object self, py::object layer) { return pruning_layer_op(d, self, layer); },
             "layer"_a, "(operator name, {\"ratio\", \"multiple_of\"}) after checking both values; records the "
                        "layer's output size as its meta \"ref_size\".")
        .def_staticmethod("make_from_args", [&d](py::object layer, py::object ratio, py::object method,
                                                 py::object multiple_of) {
            // Builds a one-off factory and asks it, through make_layer_op, for its operation on
            // `layer`. The result is that operation, not the factory.
            return pyx::call_method(d.RatioBasedPruningOperation(ratio, method, multiple_of), PYX_ID(make_layer_op),
                                    layer);
        }, "layer"_a, "ratio"_a, "method"_a, "multiple_of"_a, "The pruning operation on `layer` (not a factory).")
        .finalize();
}

// ---------------------------------------------------------- RatioGenerator

bool is_layer_container(const Deps &d, py::handle entry) {
    // Lists, tuples and LayerGroups are containers. Their members each get an operation with the
    // container's ratio, while any other entry is one layer.
    return PyList_Check(entry.ptr()) || PyTuple_Check(entry.ptr()) || is_instance(entry, d.LayerGroup);
}

py::list ratio_generate_operations(const Deps &d, py::object self, py::object layers) {
    // The ratio callable sees `layers` as given, so a container entry receives one ratio like a
    // single layer.
    py::list ratios = sized_list(self.attr(PYX_ID(ratios_fn))(layers));
    py::list entries = sized_list(layers);
    pyx::check(ratios.size() == entries.size());
    debug(d, "Ratios: " + list_text(d, ratios));
    // Every ratio is checked before the first operation records a reference size.
    const size_t n = std::min(ratios.size(), entries.size());
    std::vector<py::object> checked;
    // The error names the index. For example, a ratio of 1.2 at position 2 raises "ratios[2] must
    // lie in [0, 1], got 1.2" before any ref_size is recorded.
    for (size_t i = 0; i < n; ++i) checked.push_back(checked_ratio(ratios[i], "ratios[" + std::to_string(i) + "]"));
    py::object method = self.attr(PYX_ID(method));
    py::list operations;
    for (size_t i = 0; i < n; ++i) {
        // One factory per entry, with the shared method and channel multiple 1.
        py::object factory = d.RatioBasedPruningOperation(checked[i], method);
        py::object entry = entries[i];
        if (!is_layer_container(d, entry)) {
            operations.append(pyx::call_method(factory, PYX_ID(make_layer_op), entry));
            continue;
        }
        // For example, an entry (conv1, conv2) with ratio 0.3 gives two operations at 0.3. This
        // means the list returned can be longer than the list of ratios.
        for (py::handle member : py::list(entry))
            operations.append(pyx::call_method(factory, PYX_ID(make_layer_op), member));
    }
    return operations;
}

py::object define_ratio_generator(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "RatioGenerator", pyx::bases(d.ForgeGenerator))
        .doc("Asks a ratio callable for one ratio per layer entry and makes one pruning operation per layer; a "
             "group, list or tuple entry gives one operation per member, with the entry's ratio.")
        .def("__init__", [&d](py::object self, py::object layer_getter, py::object method, py::object ratios_fn) {
            // The layer getter goes to the ForgeGenerator base. The method and ratio callable are
            // kept here.
            pyx::super(d.RatioGenerator, self).attr("__init__")(layer_getter);
            self.attr(PYX_ID(method)) = method;
            self.attr(PYX_ID(ratios_fn)) = ratios_fn;
        }, "layer_getter"_a, "method"_a, "ratios_fn"_a,
             "Keeps the getter, the user method name of every operation and the callable giving the ratios.")
        .def("generate_operations", [&d](py::object self, py::object layers) {
            return ratio_generate_operations(d, self, layers);
        }, "layers"_a, "The pruning operations of `layers` (channel multiple 1), after checking every ratio is in "
                       "[0, 1].")
        .finalize();
}

// ----------------------------------------------------- log_op and prune

py::list pruner_op_params(const Deps &d, py::object operations, py::object param) {
    // The base's per-operation values for `param`, in operation order.
    py::list values = d.ForgeApplicator.attr("get_op_params")(operations, param);
    // Only "name" is translated. Ratios and other parameters are returned as the base gives them.
    if (!equal(param, py::str("name"))) return values;
    py::list methods;
    // A None name stays None. Any other operator name becomes its user method name, and a name
    // outside INVERSE_FORGE_MAP raises KeyError.
    for (py::handle name : values) methods.append(name.is_none() ? py::none() : py::object(d.INVERSE_FORGE_MAP[name]));
    return methods;
}

void log_op(const Deps &d, py::object operations) {
    // Two separate debug records, methods first, each list printed with plain numbers.
    debug(d, "Methods " + list_text(d, pruner_op_params(d, operations, py::str("name"))));
    debug(d, "Ratios " + list_text(d, pruner_op_params(d, operations, py::str("ratio"))));
}

/// The operations of `prune`, one per layer, every value checked before the first is made.
py::list explicit_operations(const Deps &d, const py::list &layers, const py::list &ratios, const py::list &methods,
                             py::object multiple_of) {
    // Checked once, because the same multiple goes to every operation.
    py::int_ multiple = checked_multiple(multiple_of, "multiple_of");
    std::vector<py::object> checked;
    // A None ratio is passed through unchecked and means "leave this layer alone". Every other
    // ratio must lie in [0, 1], and the error names its index.
    for (size_t i = 0; i < ratios.size(); ++i)
        checked.push_back(ratios[i].is_none() ? py::none()
                                              : checked_ratio(ratios[i], "ratios[" + std::to_string(i) + "]"));
    py::list operations;
    // layers, ratios and methods have the same length here, because prune_model compares them
    // before calling.
    for (size_t i = 0; i < layers.size(); ++i) {
        // A None ratio gives NoneOperation's operation on that layer.
        if (checked[i].is_none())
            operations.append(pyx::call_method(d.NoneOperation(), PYX_ID(make_layer_op), layers[i]));
        else
            operations.append(d.RatioBasedPruningOperation.attr("make_from_args")(layers[i], checked[i], methods[i],
                                                                                  multiple));
    }
    return operations;
}

py::object prune_model(const Deps &d, py::object forge, py::object model, py::object model_args, py::object ratios,
                       py::object methods, py::object layers, py::object layer_select, py::object multiple_of,
                       py::object finetune_policy, py::object verbose) {
    // The executor runs the operations later, inside the session.
    py::object executor = d.ForgeExecutor(forge);
    // layer_select takes precedence over `layers` when both are given.
    if (!layer_select.is_none()) layers = pyx::call_method(layer_select, PYX_ID(get_from_model), model);
    // Neither source gives layers, so nothing can be paired with the ratios.
    if (layers.is_none()) pyx::raise(PyExc_TypeError, "prune needs the layers to prune: give layers or layer_select");
    py::list layer_list = sized_list(layers);
    // A single method, such as "l1_norm" with three layers, becomes three copies of that name.
    // Only lists and tuples count as one method per layer.
    if (!PyList_Check(methods.ptr()) && !PyTuple_Check(methods.ptr()))
        methods = repeated(methods, static_cast<Py_ssize_t>(layer_list.size()));
    py::list ratio_list = sized_list(ratios), method_list = sized_list(methods);
    // For example, three layers with two ratios raise RuntimeError before any operation is built.
    if (layer_list.size() != ratio_list.size() || layer_list.size() != method_list.size())
        pyx::raise(PyExc_RuntimeError, kUnequalLengths);
    py::list operations = explicit_operations(d, layer_list, ratio_list, method_list, multiple_of);
    // Logged from the finished operation list, before the model changes.
    if (truthy(verbose)) log_op(d, operations);
    // Every operation runs in one session on `model`, opened with model_args. The value the
    // session gives on entry is not used.
    return with_block(surgeon_session(model, model_args), "the model's graph surgeon session", model, [&](py::object) {
        return pyx::call_method(executor, PYX_ID(execute), model, operations, finetune_policy);
    });
}

void define_functions(py::module_ &m, const Deps &d) {
    pyx::def_function(m, "log_op", [&d](py::object operations) { log_op(d, operations); }, "operations"_a,
                      "Two debug lines: \"Methods [...]\" (user method names) and \"Ratios [...]\" of the operations.");
    pyx::def_function(m, "prune", [&d](py::object forge, py::object model, py::object model_args, py::object ratios,
                                       py::object methods, py::object layers, py::object layer_select,
                                       py::object multiple_of, py::object finetune_policy, py::object verbose) {
        return prune_model(d, forge, model, model_args, ratios, methods, layers, layer_select, multiple_of,
                           finetune_policy, verbose);
    }, "forge"_a, "model"_a, "model_args"_a, "ratios"_a, "methods"_a = "random", "layers"_a = py::none(),
       "layer_select"_a = py::none(), "multiple_of"_a = 1, "finetune_policy"_a = py::none(), "verbose"_a = false,
       "Prunes each layer (those of layer_select when given) at its ratio with its method (one name, or one per "
       "layer); a None ratio leaves its layer alone. Runs inside one graph surgeon session and returns the model, "
       "pruned in place.");
}

// ----------------------------------------------------- RatioBasedChannelPruner

py::object define_pruner_ratios(py::module_ &m, const Deps &) {
    // A plain class with no bases. An instance holds only its pruner.
    return pyx::ClassBuilder(m, "_PrunerRatios")
        .doc("The ratio callable of a pruner's generator: reads the pruner's ratio function, low and high at "
             "each call, so a pruner changed between steps is seen by generators built before.")
        .def("__init__", [](py::object self, py::object pruner) { self.attr(PYX_ID(pruner)) = pruner; },
             "pruner"_a, "The callable of `pruner`.")
        .def("__call__", [](py::object self, py::object layers) {
            // The pruner is read at call time. If pruner.low is changed from 0.2 to 0.4 after
            // build_generator, the generator's next ratios use 0.4.
            py::object pruner = self.attr(PYX_ID(pruner));
            return pruner.attr(PYX_ID(ratios_fn))(layers, pruner.attr(PYX_ID(low)), pruner.attr(PYX_ID(high)));
        }, "layers"_a, "pruner.ratios_fn(layers, pruner.low, pruner.high).")
        .finalize();
}

void pruner_init(const Deps &d, py::object self, py::object forge, py::object low, py::object high,
                 py::object low_to_high_fn, py::object low_bound, py::object high_bound, py::object method,
                 py::object multiple_of, py::kwargs kwargs) {
    // `forge` and the remaining keywords go to the next base in the method resolution order.
    pyx::super(d.RatioBasedChannelPruner, self).attr("__init__")(forge, **kwargs);
    self.attr(PYX_ID(multiple_of)) = multiple_of;
    self.attr(PYX_ID(method)) = method;
    self.attr(PYX_ID(low)) = low;
    self.attr(PYX_ID(low_bound)) = low_bound;
    self.attr(PYX_ID(high)) = high;
    self.attr(PYX_ID(high_bound)) = high_bound;
    py::object ratios_fn;
    // With no function given, the pruner uses uniform ratios when `high` is None and linear ratios
    // otherwise, clipped to low_bound and high_bound. The choice is made only here, so a `high`
    // set after construction changes nothing for a uniform pruner.
    if (low_to_high_fn.is_none())
        ratios_fn = d.LayersToRatioFunction.attr("factory")(py::str(high.is_none() ? "uniform" : "linear"),
                                                           "lower_bound"_a = low_bound, "upper_bound"_a = high_bound);
    else if (is_instance(low_to_high_fn, d.LayersToRatioFunction))
        ratios_fn = low_to_high_fn;
    else
        ratios_fn = d.LambdaRatios(low_to_high_fn, "lower_bound"_a = low_bound, "upper_bound"_a = high_bound);
    self.attr(PYX_ID(ratios_fn)) = ratios_fn;
}

py::object pruner_prune(py::object self, py::object model, py::object model_args, py::object verbose) {
    // self.apply(model, verbose=verbose) runs inside one graph surgeon session opened with
    // model_args.
    return with_block(surgeon_session(model, model_args), "the model's graph surgeon session", model,
                      [&](py::object) { return self.attr(PYX_ID(apply))(model, "verbose"_a = verbose); });
}

py::object lazy_prune(const Deps &d, py::object self, py::object model, py::object model_args, py::object ratios,
                      py::object methods, py::object layer_select, py::object finetune_policy, py::object verbose) {
    // The selector's layers, or else the pruner's own get_layers result.
    py::object layers = layer_select.is_none() ? pyx::call_method(self, PYX_ID(get_layers), model)
                                               : pyx::call_method(layer_select, PYX_ID(get_from_model), model);
    // The generator is built only when ratios or methods are missing. Its operations serve only to
    // read those values and are never executed.
    if (ratios.is_none() || methods.is_none()) {
        py::object generator = pyx::call_method(self, PYX_ID(build_generator));
        py::object operations = pyx::call_method(generator, PYX_ID(generate_operations), layers);
        if (methods.is_none()) methods = pyx::call_method(self, PYX_ID(get_methods_names), operations);
        if (ratios.is_none()) ratios = pyx::call_method(self, PYX_ID(get_ratios), operations);
    }
    // Without an explicit policy, the pruner's own finetune_policy is used.
    if (finetune_policy.is_none()) finetune_policy = self.attr(PYX_ID(finetune_policy));
    // Layers are already resolved, so no selector is passed on. The pruner's multiple_of applies
    // here, while generator operations use 1.
    return prune_model(d, self.attr(PYX_ID(forge)), model, model_args, ratios, methods, layers, py::none(),
                       self.attr(PYX_ID(multiple_of)), finetune_policy, verbose);
}

void define_pruner_methods(pyx::ClassBuilder &pruner, const Deps &d) {
    pruner
        .def("_log_operations", [&d](py::object, py::object operations) { log_op(d, operations); }, "operations"_a,
             "The two debug lines of log_op.")
        .def_staticmethod("get_op_params", [&d](py::object operations, py::object param) {
            return pruner_op_params(d, operations, param);
        }, "operations"_a, "param"_a,
           "ForgeApplicator.get_op_params, with operator names mapped back to user method names for \"name\".")
        .def("get_ratios", [](py::object self, py::object operations) {
            // Goes through self.get_op_params, so an override in a subclass also changes
            // get_ratios.
            return pyx::call_method(self, PYX_ID(get_op_params), operations, py::str("ratio"));
        }, "operations"_a, "The \"ratio\" of each operation (None for a skipped entry).")
        .def("build_generator", [&d](py::object self) {
            // The generator receives a _PrunerRatios over this pruner rather than ratios_fn
            // itself, so low, high and ratios_fn are read when operations are generated.
            return d.RatioGenerator(self.attr(PYX_ID(layer_getter)), self.attr(PYX_ID(method)), d.PrunerRatios(self));
        }, "A RatioGenerator over the layer getter and method whose ratios are ratios_fn(layers, low, high), read "
           "when it computes.")
        .def("prune", &pruner_prune, "model"_a, "model_args"_a, "verbose"_a = false,
             "Applies the pruner's operations to `model` inside one graph surgeon session; returns the model, pruned "
             "in place.")
        .def("lazy_prune", [&d](py::object self, py::object model, py::object model_args, py::object ratios,
                                py::object methods, py::object layer_select, py::object finetune_policy,
                                py::object verbose) {
            return lazy_prune(d, self, model, model_args, ratios, methods, layer_select, finetune_policy, verbose);
        }, "model"_a, "model_args"_a, "ratios"_a = py::none(), "methods"_a = py::none(), "layer_select"_a = py::none(),
             "finetune_policy"_a = py::none(), "verbose"_a = false,
             "Prunes with explicit per-layer ratios and methods (missing ones taken from the pruner's generator) "
             "through the module function prune, with the pruner's multiple_of.");
}

py::object define_ratio_based_channel_pruner(py::module_ &m, const Deps &d) {
    // Kept as a named builder so that define_pruner_methods can add its methods before finalize.
    pyx::ClassBuilder pruner(m, "RatioBasedChannelPruner", pyx::bases(d.ForgeApplicator));
    pruner
        .doc("Channel pruning of the layers the getter selects. Only `low` is mandatory: `low` alone prunes every "
             "layer by `low`; `low` and `high` prune linearly from `low` to `high` along the getter's list; "
             "`low_to_high_fn` may instead be any callable taking (layers, low, high) and returning the ratios. "
             "The operations of one call share one graph surgeon session.")
        .def("__init__", [&d](py::object self, py::object forge, py::object low, py::object high,
                              py::object low_to_high_fn, py::object low_bound, py::object high_bound, py::object method,
                              py::object multiple_of, py::kwargs kwargs) {
            pruner_init(d, self, forge, low, high, low_to_high_fn, low_bound, high_bound, method, multiple_of, kwargs);
        }, "forge"_a, "low"_a, "high"_a = py::none(), "low_to_high_fn"_a = py::none(), "low_bound"_a = -kInf,
             "high_bound"_a = kInf, "method"_a = "random", "multiple_of"_a = 1,
             "Keeps the settings and chooses the ratio function; `forge` and the other keywords (layer_getter, "
             "finetune_policy, ...) go on to the next base.");
    define_pruner_methods(pruner, d);
    return pruner.finalize();
}

// --------------------------------------------------------- ABRatioBasedPruner

void ab_pruner_init(const Deps &d, py::object self, py::object forge, py::object a, py::object b, py::object low,
                    py::object high, py::object low_method, py::object high_method, py::kwargs kwargs) {
    // a and b are passed as keywords together with low and high. They travel through the
    // ratio-based pruner's keywords to the bases after it in the resolution order.
    pyx::super(d.ABRatioBasedPruner, self)
        .attr("__init__")(forge, "low"_a = low, "high"_a = high, "a"_a = a, "b"_a = b, **kwargs);
    // Read after the base __init__ has stored `method`, so its default "random" is also the
    // default of both bins.
    py::object method = self.attr(PYX_ID(method));
    self.attr(PYX_ID(low_method)) = low_method.is_none() ? method : low_method;
    self.attr(PYX_ID(high_method)) = high_method.is_none() ? method : high_method;
}

py::object ab_build_generator(const Deps &d, py::object self) {
    // The two pivots that split the selected layers into three bins.
    py::tuple pivots = py::make_tuple(self.attr(PYX_ID(a)), self.attr(PYX_ID(b)));
    // One policy per bin, in order. The middle and last bins use channel multiple 1, whatever the
    // pruner's multiple_of.
    py::tuple policies = py::make_tuple(
        d.NoneOperation(), d.RatioBasedPruningOperation(self.attr(PYX_ID(low)), self.attr(PYX_ID(low_method))),
        d.RatioBasedPruningOperation(self.attr(PYX_ID(high)), self.attr(PYX_ID(high_method))));
    // absolute_pivots is taken from the pruner's absolute_ab attribute.
    return d.ForgePolicyPivotsGenerator(self.attr(PYX_ID(layer_getter)), pivots, policies,
                                        "absolute_pivots"_a = self.attr(PYX_ID(absolute_ab)));
}

py::object define_ab_ratio_based_pruner(py::module_ &m, const Deps &d) {
    // Both bases are module-level classes. The first is the ratio-based pruner defined above.
    return pyx::ClassBuilder(m, "ABRatioBasedPruner", pyx::bases(d.RatioBasedChannelPruner, d.ABForgeApplicator))
        .doc("Three-bin channel pruning over the N selected layers: positions 0 to a are left alone, a to b are "
             "pruned by `low` with `low_method`, b to N by `high` with `high_method`. The pruning techniques are "
             "inferred from `method` when not given per bin.")
        .def("__init__", [&d](py::object self, py::object forge, py::object a, py::object b, py::object low,
                              py::object high, py::object low_method, py::object high_method, py::kwargs kwargs) {
            ab_pruner_init(d, self, forge, a, b, low, high, low_method, high_method, kwargs);
        }, "forge"_a, "a"_a = 0.0, "b"_a = 1.0, "low"_a = 0.2, "high"_a = 0.8, "low_method"_a = py::none(),
             "high_method"_a = py::none(),
             "The ratio-based pruner's settings and the three-bin base's pivots (the other keywords: method, "
             "absolute_ab, layer_getter, finetune_policy, ...); each bin method defaults to `method`.")
        .def("build_generator", [&d](py::object self) { return ab_build_generator(d, self); },
             "A pivots generator: no operation in the first bin, pruning by low/low_method in the middle and by "
             "high/high_method in the last (channel multiple 1).")
        .finalize();
}

} // namespace

PYBIND11_MODULE(surgery, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    // Must run first, because every define_* call uses the imported classes.
    load_deps(m, deps);
    // The order matters. Each class must exist before it is used as a base (UniformRatios under
    // LinearRatios, RatioBasedChannelPruner under ABRatioBasedPruner), and the factory and
    // generator need their classes stored in deps before they are called.
    deps.LayersToRatioFunction = define_layers_to_ratio_function(m, deps);
    deps.UniformRatios = define_uniform_ratios(m, deps);
    deps.LinearRatios = define_linear_ratios(m, deps);
    deps.LambdaRatios = define_lambda_ratios(m, deps);
    // The name tables are read by _make_layer_op and get_op_params at call time, so they must be
    // filled while the module loads.
    define_forge_maps(m, deps);
    deps.RatioBasedPruningOperation = define_pruning_operation(m, deps);
    deps.RatioGenerator = define_ratio_generator(m, deps);
    define_functions(m, deps);
    deps.PrunerRatios = define_pruner_ratios(m, deps);
    deps.RatioBasedChannelPruner = define_ratio_based_channel_pruner(m, deps);
    deps.ABRatioBasedPruner = define_ab_ratio_based_pruner(m, deps);
}

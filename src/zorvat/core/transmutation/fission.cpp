// Whole-model factorisation: rank estimators turn a layer into the ranks of its
// low-rank product, decomposition operations turn a layer and its ranks into a
// Tucker, CP or SVD operation, and the three-bin decomposer (or the explicit
// per-layer entry `decompose`) runs those operations on a model.
//
// A rank pair is (rank of the output axis, rank of the input axis). Estimators
// read the weights output first whatever the layer's native layout; every rank
// they hand out is a plain Python int, so that operation texts, log lines and
// result-cache signatures read the same whether numpy computed a rank or not.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/closest_name.hpp"
#include "zorvat/support/module.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object logger;
    // Python's own max and min and the numbers ABCs are kept because ranks stay Python objects;
    // factory tells whole ranks from size ratios through Integral and Real.
    py::object ABCMeta, Integral, Real, np, np_integer, builtin_max, builtin_min;
    // Layer classes tested with isinstance: Linear selects SVD and the linear estimator,
    // BaseConvolution admits AlphaSizeRank, and BaseTransposedConvolution triggers the axis swap
    // of the weights.
    py::object Linear, Convolution2D, BaseConvolution, BaseTransposedConvolution;
    // LayerOperationFactory is the base of _DecompositionOperation, ForgeApplicator lends
    // get_op_params to log_op, and ForgeExecutor runs the operations that decompose builds.
    py::object LayerOperationFactory, ForgeApplicator, ForgeExecutor;
    // ABForgeApplicator is the three-bin base of Decomposer, NoneOperation fills the bins and
    // entries that leave a layer alone, and ForgePolicyPivotsGenerator maps layers to bins.
    py::object ABForgeApplicator, NoneOperation, ForgePolicyPivotsGenerator;
    // Rank helpers: ceil is applied to the mean mix and to the scaled ranks, and multiple_of to
    // every estimator's result with its rank_multiple.
    py::object ceil, multiple_of;
    py::object brest;  // its estimator is looked up at each call
    py::object RankEstimator;           // set by define_rank_estimator
    py::object FixedRank;               // set by define_fixed_rank
    py::object ScaledRank;              // set by define_scaled_rank
    py::object AlphaSizeRank;           // set by define_alpha_size_rank
    py::object EVBMFRank;               // set by define_evbmf_rank
    py::object MaxEVBMFRank;            // set by define_max_evbmf_rank
    py::object GivenRanks;              // set by define_given_ranks
    py::object DecompositionOperation;  // set by define_decomposition_operation
    py::object Decomposer;              // set by define_decomposer
};

// Load order: the layer classes, the operator registry, the console log (the
// module's logger), then the transmutation base, the tools and the rank estimation.
void load_deps(py::module_ &m, Deps &d) {
    py::module_ network = py::module_::import("zorvat.framework.network");
    d.Linear = network.attr("Linear");
    d.Convolution2D = network.attr("Convolution2D");
    d.BaseConvolution = network.attr("BaseConvolution");
    d.BaseTransposedConvolution = network.attr("BaseTransposedConvolution");
    py::module_ forge = py::module_::import("zorvat.core.forge.forge");
    d.LayerOperationFactory = forge.attr("LayerOperationFactory");
    d.ForgeApplicator = forge.attr("ForgeApplicator");
    d.ForgeExecutor = forge.attr("ForgeExecutor");
    d.logger = take_logger(m);
    py::module_ base = py::module_::import("zorvat.core.transmutation.base");
    d.ABForgeApplicator = base.attr("ABForgeApplicator");
    d.NoneOperation = base.attr("NoneOperation");
    d.ForgePolicyPivotsGenerator = base.attr("ForgePolicyPivotsGenerator");
    py::module_ tools = py::module_::import("zorvat.core.tools");
    d.ceil = tools.attr("ceil");
    d.multiple_of = tools.attr("multiple_of");
    d.brest = py::module_::import("zorvat.core.transmutation.brest");
    d.ABCMeta = py::module_::import("abc").attr("ABCMeta");
    py::module_ numbers = py::module_::import("numbers");
    d.Integral = numbers.attr("Integral");
    d.Real = numbers.attr("Real");
    d.np = py::module_::import("numpy");
    // numpy.integer is the abstract base of every numpy integer scalar type, which plain_rank
    // turns into Python ints.
    d.np_integer = d.np.attr("integer");
    py::module_ builtins = py::module_::import("builtins");
    d.builtin_max = builtins.attr("max");
    d.builtin_min = builtins.attr("min");
}

// Sends one line to the module logger at debug level; the text is built by the caller even when
// debug output is disabled.
void debug(const Deps &d, const std::string &line) { d.logger.attr("debug")(line); }

// ------------------------------------------------------------- plain ranks

/// An integer rank as a plain Python int (numpy integers and booleans included);
/// any other value as it is.
py::object plain_rank(const Deps &d, py::handle value) {
    // An exact int is already plain and comes back as the same object; an int subclass that is
    // neither bool nor a numpy integer is returned unchanged by the last step.
    if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (PyBool_Check(value.ptr()) || is_instance(value, d.np_integer)) {
        // PyNumber_Index goes through __index__, so numpy.int64(7) gives the int 7; a null result
        // carries the raised Python error.
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
        if (!index) throw py::error_already_set();
        return index;
    }
    return py::reinterpret_borrow<py::object>(value);
}

/// Ranks (one value, or a list or tuple of them) with every integer made plain;
/// a list stays a list and a tuple a tuple.
py::object plain_ranks(const Deps &d, py::handle ranks) {
    // Only list and tuple count as groups of ranks; a numpy array or any other iterable goes to
    // plain_rank as one value and so comes back unchanged.
    const bool is_list = PyList_Check(ranks.ptr());
    if (!is_list && !PyTuple_Check(ranks.ptr())) return plain_rank(d, ranks);
    py::list out;
    // Only the top level is converted, so a rank nested inside an element stays as it is. Example:
    // (np.int64(16), 8) becomes (16, 8).
    for (py::handle rank : ranks) out.append(plain_rank(d, rank));
    if (is_list) return out;
    return py::tuple(out);
}

// ---------------------------------------------------------- weight shapes

/// The axis sizes of a weight tensor (its `shape`), each a count of at least 0.
std::vector<int64_t> weight_shape(py::handle weights) {
    // Works with any object whose shape iterates over integer sizes, such as a numpy array.
    py::object shape = weights.attr("shape");
    std::vector<int64_t> extents;
    for (py::handle extent : shape) {
        // Each size must be an integer; booleans are refused even though bool is an int subclass.
        const auto v = int_arg<int64_t>(extent, "each axis size of weights.shape", /*allow_bool=*/false);
        if (v < 0) pyx::raise(PyExc_ValueError, "weights.shape cannot hold a negative size, got " + text(shape));
        extents.push_back(v);
    }
    return extents;
}

// Formats a shape like a Python tuple: (64, 32), a one-axis shape with its trailing comma as (5,),
// and an empty shape as ().
std::string shape_text(const std::vector<int64_t> &shape) {
    std::string out = "(";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + (shape.size() == 1 ? ",)" : ")");
}

/// The sizes of the output axis (0) and the input axis (1).
std::pair<int64_t, int64_t> channel_extents(py::handle weights) {
    // Axes past the second (the kernel) are ignored here: (64, 32, 3, 3) gives (64, 32).
    const auto shape = weight_shape(weights);
    // A scalar or one-axis weight has no channel pair and is refused; a (5,) shape is reported as
    // (5,).
    if (shape.size() < 2)
        pyx::raise(PyExc_ValueError, "weights must have an output and an input axis, got shape " + shape_text(shape));
    return {shape[0], shape[1]};
}

/// The layer's weights with the output axis first. A transposed convolution holds
/// its input channels first, except a grouped one, whose axis 0 counts channels
/// in both layouts (one filter per group).
py::object output_first_weights(const Deps &d, py::handle layer) {
    py::object weights = layer.attr(PYX_ID(weights));
    // Only an ungrouped transposed convolution is swapped: weights (16, 32, 3, 3) with 16 input
    // and 32 output channels become (32, 16, 3, 3). Grouped ones, linear layers and ordinary
    // convolutions come back as stored.
    if (is_instance(layer, d.BaseTransposedConvolution) && equal(layer.attr("groups"), py::int_(1)))
        return d.np.attr("swapaxes")(weights, 0, 1);
    return weights;
}

// ------------------------------------------------------------ RankEstimator

enum class Mixing { none, mean, min, max };

// None means no mixing and a str naming a rule picks it; any other value, such as bytes or an
// unknown name like "median", gives nullopt so that each caller raises its own error.
std::optional<Mixing> parse_mixing(py::handle mixing) {
    if (mixing.is_none()) return Mixing::none;
    if (!PyUnicode_Check(mixing.ptr())) return std::nullopt;
    const std::string name = text(mixing);
    if (name == "mean") return Mixing::mean;
    if (name == "min") return Mixing::min;
    if (name == "max") return Mixing::max;
    return std::nullopt;
}

/// One rank for both axes, by the estimator's mixing rule.
py::object mixed_ranks(const Deps &d, py::object ranks, py::handle mixing) {
    // The rule is parsed again at each call because mixing is a plain attribute that may have been
    // reassigned after __init__ checked it.
    const auto rule = parse_mixing(mixing);
    if (!rule) pyx::raise(PyExc_ValueError, "Unknown rank mixing " + text(mixing));
    py::object rank;
    switch (*rule) {
    // Without mixing the estimator's own result, pair or single rank, passes through untouched.
    case Mixing::none: return ranks;
    // np.mean of (12, 30) is the float 21.0, which goes through ceil before being used for both
    // axes.
    case Mixing::mean: rank = d.ceil(d.np.attr("mean")(ranks)); break;
    // The builtins reduce whatever iterable estimate returned: with (12, 30), max gives (30, 30)
    // and min gives (12, 12).
    case Mixing::max: rank = d.builtin_max(ranks); break;
    case Mixing::min: rank = d.builtin_min(ranks); break;
    }
    // Every mixed result is a tuple, even when estimate returned a list.
    return py::make_tuple(rank, rank);
}

// Order: estimate on output-first weights, mix, move to a multiple of rank_multiple, then make
// plain. Making plain last means a numpy integer left by any earlier step reaches callers as an
// int.
py::object estimator_call(const Deps &d, py::object self, py::object layer) {
    // call_method dispatches on the instance, so the subclass's estimate runs, and it sees the
    // output axis first.
    py::object ranks = pyx::call_method(self, PYX_ID(estimate), output_first_weights(d, layer));
    ranks = mixed_ranks(d, ranks, self.attr(PYX_ID(mixing)));
    return plain_ranks(d, d.multiple_of(ranks, self.attr(PYX_ID(rank_multiple))));
}

/// cls(value, **kwargs) with `value` as `param`, refusing a keyword that gives it twice.
py::object build_with(py::handle cls, const char *param, py::handle value, const py::kwargs &kwargs) {
    // Checked before the call so that the error names the class; without it the value would arrive
    // both positionally and through kwargs.
    if (kwargs.contains(param))
        pyx::raise(PyExc_TypeError, class_name(cls) + "() got multiple values for argument '" + param + "'");
    // PyObject_Call with the tuple (value,) and the kwargs dict is the C form of cls(value,
    // **kwargs); a null result carries the raised Python error.
    py::object call = py::reinterpret_steal<py::object>(
        PyObject_Call(cls.ptr(), py::make_tuple(value).ptr(), kwargs.ptr()));
    if (!call) throw py::error_already_set();
    return call;
}

// Tests run in order: an existing estimator first, then Integral before Real because every
// Integral is also Real. So 8 and True give FixedRank, 0.3 and Fraction(1, 3) give AlphaSizeRank,
// and a str is looked up by name.
py::object estimator_factory(const Deps &d, py::object arg, const py::kwargs &kwargs) {
    // An estimator is returned as it is; any keywords passed with it are not applied.
    if (is_instance(arg, d.RankEstimator)) return arg;
    if (is_instance(arg, d.Integral)) return build_with(d.FixedRank, "rank", arg, kwargs);
    // PyFloat_Check is a quick path; numbers.Real also admits other types registered as reals.
    if (PyFloat_Check(arg.ptr()) || is_instance(arg, d.Real)) return build_with(d.AlphaSizeRank, "alpha", arg, kwargs);
    if (PyUnicode_Check(arg.ptr())) {
        const std::string name = text(arg);
        // EVBMFRank takes every keyword as given, so rank_ratio_if_EVMBF_fails, mixing and
        // rank_multiple can all be passed.
        if (name == "evbmf") return d.EVBMFRank(**kwargs);
        // The ratio 0.2 is passed positionally, so a max_rank_ratio keyword is refused by
        // build_with instead of overriding it.
        if (name == "max_evbmf") return build_with(d.MaxEVBMFRank, "max_rank_ratio", py::float_(0.2), kwargs);
        // closest_name may propose one of the two known names; when it proposes none, the message
        // lists both.
        std::optional<std::string> meant = closest_name(name, {"evbmf", "max_evbmf"});
        pyx::raise(PyExc_TypeError, "arg " + repr_text(arg) + " names no rank estimator; " +
                                        (meant ? "did you mean '" + *meant + "'?" : "use 'evbmf' or 'max_evbmf'"));
    }
    // Anything else, such as None or a list, ends here.
    pyx::raise(PyExc_TypeError, "arg must be a RankEstimator, a whole rank, a size ratio, 'evbmf' or 'max_evbmf', "
                                "not " + type_name(arg));
}

// Validates only mixing; rank_multiple is stored unchecked and first used by multiple_of when the
// estimator is called.
void estimator_init(py::object self, py::object mixing, py::object rank_multiple) {
    pyx::check(parse_mixing(mixing).has_value(),
               "mixing must be None, 'mean', 'min' or 'max', not " + repr_text(mixing));
    self.attr(PYX_ID(rank_multiple)) = rank_multiple;
    self.attr(PYX_ID(mixing)) = mixing;
}

// factory reads FixedRank, AlphaSizeRank and the EVBMF classes from Deps when it is called, after
// the module init has set them.
py::object define_rank_estimator(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "RankEstimator", py::tuple(), py::dict("metaclass"_a = d.ABCMeta))
        .doc("Turns a layer into the ranks of its factorisation: (output rank, input rank), optionally mixed into "
             "one rank for both axes, moved to the closest multiple of rank_multiple.")
        .def_staticmethod("factory", [&d](py::object arg, py::kwargs kwargs) {
            return estimator_factory(d, arg, kwargs);
        }, "arg"_a,
           "An estimator from a specification: an estimator as it is, an integer a FixedRank, a float an "
           "AlphaSizeRank, \"evbmf\" an EVBMFRank, \"max_evbmf\" a MaxEVBMFRank of ratio 0.2; the keywords go to "
           "the new estimator.")
        .def("__init__", [](py::object self, py::object mixing, py::object rank_multiple) {
            estimator_init(self, mixing, rank_multiple);
        }, "mixing"_a = py::none(), "rank_multiple"_a = 1,
             "`mixing` is None, \"mean\", \"min\" or \"max\"; ranks are moved to multiples of `rank_multiple`.")
        .def("__call__", [&d](py::object self, py::object layer) { return estimator_call(d, self, layer); },
             "layer"_a, "The layer's ranks: estimate() of its weights (output axis first), mixed, then moved to "
                        "the closest multiple of rank_multiple.")
        .def("estimate", [](py::object, py::object) -> py::object { pyx::raise(PyExc_NotImplementedError); },
             "weights"_a, pyx::abstract,
             "Must estimate two ranks from the layer's weights input and output shapes (output rank first).")
        .finalize();
}

// --------------------------------------------------------------- FixedRank

py::object define_fixed_rank(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "FixedRank", pyx::bases(d.RankEstimator))
        .doc("The same ranks for every layer.")
        .def("__init__", [&d](py::object self, py::object rank, py::kwargs kwargs) {
            // The base __init__ runs first and receives only the keywords, so mixing and
            // rank_multiple are checked and stored before rank, which is kept unchecked.
            pyx::super(d.FixedRank, self).attr("__init__")(**kwargs);
            self.attr(PYX_ID(rank)) = rank;
        }, "rank"_a, "Keeps `rank`; the keywords (mixing, rank_multiple) go to RankEstimator.")
        .def("estimate", [](py::object self, py::object) {
            // FixedRank(8) answers (8, 8) for a layer of any shape; mixing "min" leaves that at
            // (8, 8).
            py::object rank = self.attr(PYX_ID(rank));
            return py::make_tuple(rank, rank);
        }, "weights"_a, "(rank, rank); the weights are not read.")
        .finalize();
}

// -------------------------------------------------------------- ScaledRank

py::tuple scaled_estimate(const Deps &d, py::object self, py::object weights) {
    // Only the channel axes count: a (64, 128, 3, 3) weight is scaled on 64 and 128 and its kernel
    // is ignored.
    auto [out, in] = channel_extents(weights);
    py::object scale = self.attr(PYX_ID(scale));
    float_arg(scale, "scale");  // a number: an int times a text would repeat the text
    // The product is computed in Python with the stored scale object: scale 0.2 and axes (64, 128)
    // give 12.8 and 25.6 before ceil.
    return py::make_tuple(d.ceil(py::int_(out) * scale), d.ceil(py::int_(in) * scale));
}

py::object define_scaled_rank(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "ScaledRank", pyx::bases(d.RankEstimator))
        .doc("A share of each dimension: ranks ceil(output size x scale) and ceil(input size x scale).")
        .def("__init__", [&d](py::object self, py::object scale, py::kwargs kwargs) {
            pyx::super(d.ScaledRank, self).attr("__init__")(**kwargs);
            self.attr(PYX_ID(scale)) = scale;
        }, "scale"_a, "Keeps `scale`; the keywords (mixing, rank_multiple) go to RankEstimator.")
        .def("estimate", [&d](py::object self, py::object weights) { return scaled_estimate(d, self, weights); },
             "weights"_a, "(ceil(axis 0 size x scale), ceil(axis 1 size x scale)), without bounds.")
        .finalize();
}

// ----------------------------------------------------------- AlphaSizeRank

// The budget formulas. A layer of I inputs, O outputs and a K x K kernel becomes,
// at rank r, two layers of r (I K^2 + O) parameters, or three layers of
// I r1 + K^2 r0 r1 + O r0 parameters; each formula solves "= S" for a rank.

/// The common rank r0 = r1 = r of the three-layer form: the positive root of
/// K^2 r^2 + (I + O) r - S = 0.
double common_rank_root(double i, double o, double k, double s) {
    // Worked example: O=64, I=32, K=3 and S=9216 give a=9 and b=96; the root of 96^2 + 4*9*9216 =
    // 340992 is about 583.9, so r is about 27.1, truncated later to 27 (32*27 + 9*27*27 + 64*27 =
    // 9153, under 9216).
    const double a = k * k, b = i + o;
    // With a and s at least 0 the root is never negative; a = 0 (K = 0) gives 0/0, a NaN that
    // budget_rank refuses.
    return (-b + std::sqrt(b * b + 4 * a * s)) / (2 * a);
}

/// The rank of one axis of the three-layer form when the other axis keeps its
/// whole dimension x (the input's when `for_input`); y is the other dimension.
double other_rank_root(double i, double o, double k, double s, bool for_input) {
    // Keeping x whole on its axis turns the three-layer count into x^2 + K^2 x r + y r = S, solved
    // here for the other rank r.
    const double x = for_input ? i : o, y = for_input ? o : i;
    // Example: O=10, I=1000, K=1, S=20000 with the output kept whole gives (20000 - 100) / (10 +
    // 1000), about 19.7, so 19. With S < x^2 the value is negative and budget_rank lifts it to 1;
    // a zero divisor gives an infinity or NaN.
    return (s - x * x) / (k * k * x + y);
}

/// max(truncate(root), 1): ranks truncate so that the block stays within budget.
double budget_rank(double root, const std::string &formula) {
    // Such values come from degenerate inputs, for example k = 0 in solve_for_r; the message names
    // the formula and its arguments.
    if (!std::isfinite(root)) pyx::raise(PyExc_ValueError, formula + " gives no finite rank");
    // The floor of 1 wins for any root below 1, negative roots included: alpha 0 makes S = 0 and
    // still yields rank 1.
    return std::max(std::trunc(root), 1.0);
}

// PyLong_FromDouble converts an integer-valued double exactly, so 27.0 becomes 27; callers pass
// truncated values or channel sizes.
py::int_ int_rank(double rank) {
    py::object value = py::reinterpret_steal<py::object>(PyLong_FromDouble(rank));
    if (!value) throw py::error_already_set();
    return py::reinterpret_borrow<py::int_>(value);
}

// Text for budget_rank's error, such as solve_for_r(i=32.0, o=64.0, k=0.0, s=9216.0).
std::string formula_text(const char *name, double i, double o, double k, double s) {
    auto number = [](double v) { return text(py::float_(v)); };
    return std::string(name) + "(i=" + number(i) + ", o=" + number(o) + ", k=" + number(k) + ", s=" + number(s) + ")";
}

double solve_for_r(double i, double o, double k, double s) {
    return budget_rank(common_rank_root(i, o, k, s), formula_text("solve_for_r", i, o, k, s));
}

double find_other_r(double i, double o, double k, double s, bool for_input) {
    return budget_rank(other_rank_root(i, o, k, s, for_input), formula_text("find_other_r", i, o, k, s));
}

/// The K of the formulas for linear (2 axes) or convolution weights of 1 to 3 kernel axes: K^2 stands for the
/// kernel's taps, so K is their square root. The budget counts parameters, which a 3x1, a 1-D or a 3-D kernel has
/// as surely as a square one; a search given a share of the layer must not fail on them.
double kernel_size(const std::vector<int64_t> &shape) {
    // Examples: (64, 32) gives K = 1, (64, 32, 3, 3) gives K = 3, and both (64, 32, 3, 1) and (64,
    // 32, 3) give K = sqrt(3), so K^2 = 3 taps; one or six axes raise.
    if (shape.size() < 2 || shape.size() > 5) pyx::raise(PyExc_ValueError, "Invalid weight matrix shape size");
    double taps = 1;
    for (size_t axis = 2; axis < shape.size(); ++axis) taps *= static_cast<double>(shape[axis]);
    return std::sqrt(taps);
}

// Checks shape and alpha, sets S = alpha times the parameter count, then solves the two-layer form
// directly, or solves the common three-layer rank and, where it passes a channel count, keeps that
// axis whole and solves for the other.
py::object alpha_size_estimate(py::object self, py::object weights) {
    const auto shape = weight_shape(weights);
    const double k = kernel_size(shape);
    // An empty axis would make the parameter count, and so the budget, zero; it is refused before
    // alpha is read.
    for (int64_t extent : shape)
        if (extent == 0) pyx::raise(PyExc_ValueError, "weights must have no empty axis, got shape " + shape_text(shape));
    const double alpha = float_arg(self.attr(PYX_ID(alpha)), "alpha");
    // The negated comparison also rejects NaN, since every comparison with NaN is false.
    if (!(alpha >= 0) || std::isinf(alpha))
        pyx::raise(PyExc_ValueError, "alpha must be a finite share of at least 0, got " + text(py::float_(alpha)));
    double size = 1;
    for (int64_t extent : shape) size *= static_cast<double>(extent);
    // Worked example: weights (64, 32, 3, 3) at alpha 0.5 give size 18432 and S = 9216, with o =
    // 64 and i = 32.
    const double o = static_cast<double>(shape[0]), i = static_cast<double>(shape[1]), s = alpha * size;
    // Two-layer form r (I K^2 + O) = S: for the example 9216 / (32*9 + 64) = 9216 / 352, about
    // 26.2, so the single int 26 is returned instead of a pair.
    if (truthy(self.attr(PYX_ID(for_two_layers)))) return int_rank(budget_rank(s / (i * k * k + o), "two-layer rank"));
    // For the example r = 27, below both 32 and 64, so the last line returns (27, 27).
    const double r = solve_for_r(i, o, k, s);
    // When r exceeds both channel counts the budget covers full rank on each axis, so the ranks
    // are the dimensions themselves, (o, i).
    if (r > i && r > o) return py::make_tuple(int_rank(o), int_rank(i));
    // The input axis keeps its whole dimension i and the output rank is solved from the rest of
    // the budget.
    if (r > i) return py::make_tuple(int_rank(find_other_r(i, o, k, s, true)), int_rank(i));
    // Example: weights (10, 1000) at alpha 2 give K = 1, S = 20000 and r about 19.4, above o = 10;
    // the output keeps 10 and the input rank is trunc(19900 / 1010) = 19, giving (10, 19).
    if (r > o) return py::make_tuple(int_rank(o), int_rank(find_other_r(i, o, k, s, false)));
    return py::make_tuple(int_rank(r), int_rank(r));
}

void alpha_size_init(const Deps &d, py::object self, py::object alpha, py::object for_two_layers,
                     py::kwargs kwargs) {
    // The base takes the keywords first; mixing is overwritten just below, so a mixing keyword is
    // checked by the base but has no effect.
    pyx::super(d.AlphaSizeRank, self).attr("__init__")(**kwargs);
    self.attr(PYX_ID(for_two_layers)) = for_two_layers;
    self.attr(PYX_ID(alpha)) = alpha;
    self.attr(PYX_ID(mixing)) = py::none();  // the budget already fixes both ranks
}

py::object alpha_size_call(const Deps &d, py::object self, py::object layer) {
    // The type check runs before the base __call__, so a layer of another kind fails before its
    // weights are read or estimate runs.
    pyx::check(is_instance(layer, d.Linear) || is_instance(layer, d.BaseConvolution),
               "Only implemented for convolutions and linear layers");
    // The base __call__ then swaps a transposed convolution's axes, runs estimate, passes the
    // result through unmixed and applies rank_multiple.
    return pyx::super(d.AlphaSizeRank, self).attr("__call__")(layer);
}

py::object define_alpha_size_rank(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "AlphaSizeRank", pyx::bases(d.RankEstimator))
        .doc("Ranks from a size budget: the factorised layers hold at most alpha times the parameters of the "
             "layer's weights (the lower bound of 1 aside). Three-layer form: a pair of ranks; two-layer form "
             "(for_two_layers): one rank. Linear layers and convolutions of any kernel; never mixes.")
        .def("__init__", [&d](py::object self, py::object alpha, py::object for_two_layers, py::kwargs kwargs) {
            alpha_size_init(d, self, alpha, for_two_layers, kwargs);
        }, "alpha"_a = 1.0, "for_two_layers"_a = false,
             "Keeps the budget share and the form; the keywords go to RankEstimator, and mixing is then None.")
        .def("__call__", [&d](py::object self, py::object layer) { return alpha_size_call(d, self, layer); },
             "layer"_a, "The ranks of a Linear or convolution layer (AssertionError for other layers).")
        .def("estimate", &alpha_size_estimate, "weights"_a,
             "(r0, r1) of the three-layer form, or one rank of the two-layer form, for linear (2 axes) or "
             "convolution (3 to 5 axes) weights.")
        .def_staticmethod("solve_for_r", [](py::object i, py::object o, py::object k, py::object s) {
            return int_rank(solve_for_r(float_arg(i, "i"), float_arg(o, "o"), float_arg(k, "k"), float_arg(s, "s")));
        }, "i"_a, "o"_a, "k"_a, "s"_a,
           "The common rank of the three-layer form: max(truncate(positive root of k^2 r^2 + (i + o) r = s), 1).")
        .def_staticmethod("find_other_r", [](py::object i, py::object o, py::object k, py::object s,
                                             py::object for_input) {
            return int_rank(find_other_r(float_arg(i, "i"), float_arg(o, "o"), float_arg(k, "k"), float_arg(s, "s"),
                                         truthy(for_input)));
        }, "i"_a, "o"_a, "k"_a, "s"_a, "for_input"_a,
           "The rank of one axis when the other keeps its whole dimension (the input's when `for_input`): "
           "max(truncate((s - x^2) / (k^2 x + y)), 1).")
        .finalize();
}

// ---------------------------------------------------------- EVBMF estimators

py::object evbmf_estimate(const Deps &d, py::object self, py::object weights) {
    // rank_ratio_if_EVMBF_fails is read at each call and handed to brest as a keyword; whatever
    // brest returns is passed on after conversion.
    py::object ranks = d.brest.attr("evbmf_rank_estimator")(
        weights, "rank_ratio_if_EVBMF_fails"_a = self.attr(PYX_ID(rank_ratio_if_EVMBF_fails)));
    // Converted before logging, so both the debug line and the result show plain ints instead of
    // numpy scalars.
    ranks = plain_ranks(d, ranks);
    debug(d, "Computed EVBMF ranks " + text(ranks));
    return ranks;
}

py::object define_evbmf_rank(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "EVBMFRank", pyx::bases(d.RankEstimator))
        .doc("Ranks by empirical variational Bayesian matrix factorisation of the two channel modes.")
        .def("__init__", [&d](py::object self, py::object rank_ratio_if_EVMBF_fails, py::kwargs kwargs) {
            pyx::super(d.EVBMFRank, self).attr("__init__")(**kwargs);
            self.attr(PYX_ID(rank_ratio_if_EVMBF_fails)) = rank_ratio_if_EVMBF_fails;
        }, "rank_ratio_if_EVMBF_fails"_a = 0.2,
             "Keeps the share of a dimension used where EVBMF finds no rank; the keywords go to RankEstimator.")
        .def("estimate", [&d](py::object self, py::object weights) { return evbmf_estimate(d, self, weights); },
             "weights"_a, "The EVBMF (output rank, input rank) of the weights.")
        .finalize();
}

/// The EVBMF ranks, each raised to the scaled rank of its axis when that is larger.
py::list max_evbmf_estimate(const Deps &d, py::object self, py::object weights) {
    // The EVBMFRank estimate reached through super, so this override does not call itself.
    py::object evbmf = pyx::super(d.MaxEVBMFRank, self).attr("estimate")(weights);
    // The ScaledRank's estimate is called directly, not its __call__, so its own mixing and
    // rank_multiple are bypassed; it reads the same output-first weights.
    py::object floor = pyx::call_method(self.attr(PYX_ID(max_rank_estimator)), PYX_ID(estimate), weights);
    py::list out;
    // Walks both results side by side and stops at the end of the shorter one.
    py::iterator e = py::iter(evbmf), f = py::iter(floor);
    for (; e != py::iterator::sentinel() && f != py::iterator::sentinel(); ++e, ++f) {
        py::handle estimated = *e, scaled = *f;
        // greater is strict, so a tie keeps the EVBMF value: EVBMF (3, 40) against scaled (13, 26)
        // gives [13, 40].
        out.append(greater(scaled, estimated) ? scaled : estimated);
    }
    // The result is a list; a mixing rule other than None still turns it into a tuple in __call__.
    return out;
}

py::object define_max_evbmf_rank(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "MaxEVBMFRank", pyx::bases(d.EVBMFRank))
        .doc("EVBMF ranks raised to at least ceil(max_rank_ratio x dimension) on each axis.")
        .def("__init__", [&d](py::object self, py::object max_rank_ratio, py::kwargs kwargs) {
            pyx::super(d.MaxEVBMFRank, self).attr("__init__")(**kwargs);
            // The ScaledRank is built with its defaults, so only max_rank_ratio shapes the floor.
            self.attr(PYX_ID(max_rank_estimator)) = d.ScaledRank(max_rank_ratio);
        }, "max_rank_ratio"_a,
             "The floor is a ScaledRank of `max_rank_ratio`; the keywords (rank_ratio_if_EVMBF_fails, mixing, "
             "rank_multiple) go to EVBMFRank.")
        .def("estimate", [&d](py::object self, py::object weights) { return max_evbmf_estimate(d, self, weights); },
             "weights"_a, "[max(EVBMF rank, scaled rank) per axis].")
        .finalize();
}

// ------------------------------------------------------------------ _GivenRanks

py::object define_given_ranks(py::module_ &m) {
    // Not a RankEstimator: no mixing, no rank_multiple and no axis swap, so ranks given to
    // make_from_args reach the operation exactly as passed, the same object for every layer.
    return pyx::ClassBuilder(m, "_GivenRanks")
        .doc("An estimator that answers every layer with the ranks it was given, unchanged.")
        .def("__init__", [](py::object self, py::object ranks) { self.attr(PYX_ID(ranks)) = ranks; }, "ranks"_a,
             "Keeps the ranks as given.")
        .def("__call__", [](py::object self, py::object) -> py::object { return self.attr(PYX_ID(ranks)); }, "layer"_a,
             "The given ranks; the layer is not read.")
        .finalize();
}

// -------------------------------------------------------- _DecompositionOperation

bool is_method(py::handle value, const char *name) { return PyUnicode_Check(value.ptr()) && text(value) == name; }

// Only method is validated; the estimators and options are stored as given and read when a layer
// operation is made.
void decomposition_init(py::object self, py::object method, py::object rank_estimator,
                        py::object linear_rank_estimator, py::object init_method, py::object remove_pointwise,
                        py::object strictly_size_decreasing) {
    pyx::check(is_method(method, "cp") || is_method(method, "tucker") || is_method(method, "svd") ||
                   is_method(method, "svd2l"),
               "method must be 'cp', 'tucker', 'svd' or 'svd2l', not " + repr_text(method));
    self.attr(PYX_ID(method)) = method;
    self.attr(PYX_ID(rank_estimator)) = rank_estimator;
    self.attr(PYX_ID(linear_rank_estimator)) = linear_rank_estimator;
    self.attr(PYX_ID(init_method)) = init_method;
    self.attr(PYX_ID(remove_pointwise)) = remove_pointwise;
    self.attr(PYX_ID(strictly_size_decreasing)) = strictly_size_decreasing;
}

// A linear layer always takes "svd", with the linear estimator's ranks.
py::tuple decomposition_layer_op(const Deps &d, py::object self, py::object layer) {
    py::dict params;
    py::object name, ranks;
    // A Linear layer ignores method, rank_estimator, init_method and remove_pointwise.
    if (is_instance(layer, d.Linear)) {
        py::object estimator = self.attr(PYX_ID(linear_rank_estimator));
        // Without a linear estimator no operation can be made for a linear layer; the check fails
        // with the layer in its message.
        pyx::check(!estimator.is_none(), "linear_rank_estimator is None, so the linear layer " + repr_text(layer) +
                                             " has no ranks");
        // The estimator gets the layer itself, so a RankEstimator performs the axis swap, mixing
        // and multiple steps on it.
        ranks = estimator(layer);
        name = py::str("svd");
    } else {
        ranks = self.attr(PYX_ID(rank_estimator))(layer);
        name = self.attr(PYX_ID(method));
        // Options per method: "cp", "tucker" and a non-linear "svd" get init_method, "svd2l" gets
        // none, and only "tucker" gets remove_pointwise.
        if (!is_method(name, "svd2l")) params["init_method"] = self.attr(PYX_ID(init_method));
        if (is_method(name, "tucker")) params["remove_pointwise"] = self.attr(PYX_ID(remove_pointwise));
    }
    // Every operation carries rank and strictly_size_decreasing. Example: a convolution under
    // "tucker" gives ("tucker", {init_method, remove_pointwise, rank, strictly_size_decreasing});
    // a Linear layer gives ("svd", {rank, strictly_size_decreasing}).
    params["rank"] = ranks;
    params["strictly_size_decreasing"] = self.attr(PYX_ID(strictly_size_decreasing));
    return py::make_tuple(name, params);
}

// Builds a one-off operation factory for a single layer and asks it for that layer's operation.
py::object decomposition_from_args(const Deps &d, py::object layer, py::object method, py::object ranks,
                                   py::object init_method, py::object remove_pointwise,
                                   py::object strictly_size_decreasing) {
    // A list or tuple is wrapped in _GivenRanks; anything else goes through RankEstimator.factory
    // without keywords. So (16, 8) stays (16, 8), 8 becomes FixedRank(8) and thus (8, 8), and
    // "evbmf" an EVBMFRank with its defaults.
    py::object estimator = PyList_Check(ranks.ptr()) || PyTuple_Check(ranks.ptr())
                               ? d.GivenRanks(ranks)
                               : d.RankEstimator.attr("factory")(ranks);
    // One estimator serves as both the convolution and the linear estimator, so a Linear layer
    // gets the ranks given for it, under "svd".
    py::object factory =
        d.DecompositionOperation(method, estimator, estimator, init_method, remove_pointwise, strictly_size_decreasing);
    // make_layer_op is not defined in this class, so the LayerOperationFactory base provides it.
    return pyx::call_method(factory, PYX_ID(make_layer_op), layer);
}

py::object define_decomposition_operation(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "_DecompositionOperation", pyx::bases(d.LayerOperationFactory))
        .doc("Represents a LRA operation, tucker / cp or svd (for linear)")
        .def("__init__", [](py::object self, py::object method, py::object rank_estimator,
                            py::object linear_rank_estimator, py::object init_method, py::object remove_pointwise,
                            py::object strictly_size_decreasing) {
            decomposition_init(self, method, rank_estimator, linear_rank_estimator, init_method, remove_pointwise,
                               strictly_size_decreasing);
        }, "method"_a, "rank_estimator"_a, "linear_rank_estimator"_a = py::none(), "init_method"_a = "random",
             "remove_pointwise"_a = false, "strictly_size_decreasing"_a = true,
             "`method` is \"cp\", \"tucker\", \"svd\" or \"svd2l\"; the estimators give the ranks of other and of "
             "linear layers.")
        .def("_make_layer_op", [&d](py::object self, py::object layer) {
            return decomposition_layer_op(d, self, layer);
        }, "layer"_a,
             "(operator name, params): \"svd\" for a linear layer, else the method, with its ranks and options.")
        .def_staticmethod("make_from_args", [&d](py::object layer, py::object method, py::object ranks,
                                                 py::object init_method, py::object remove_pointwise,
                                                 py::object strictly_size_decreasing) {
            return decomposition_from_args(d, layer, method, ranks, init_method, remove_pointwise,
                                           strictly_size_decreasing);
        }, "layer"_a, "method"_a, "ranks"_a, "init_method"_a = "random", "remove_pointwise"_a = false,
           "strictly_size_decreasing"_a = true,
           "The operation on `layer`: a list or tuple of ranks is used as it is, any other value is turned into an "
           "estimator by RankEstimator.factory.")
        .finalize();
}

// ------------------------------------------------------------ model decomposition

void log_op(const Deps &d, py::object operations) {
    // get_op_params is read off the ForgeApplicator class and called with the operations and a
    // parameter name, giving one value per operation.
    py::object get_op_params = d.ForgeApplicator.attr("get_op_params");
    debug(d, "Methods " + text(get_op_params(operations, "name")));
    py::list ranks;
    // Each rank is made plain so numpy integers print as ints; a skipped entry's None passes
    // through unchanged.
    for (py::handle rank : get_op_params(operations, "rank")) ranks.append(plain_ranks(d, rank));
    debug(d, "Ranks " + text(ranks));
}

// PyObject_Size needs len(), so an object without one, such as a generator, raises TypeError here.
Py_ssize_t length_of(py::handle sequence) {
    const Py_ssize_t n = PyObject_Size(sequence.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

/// The per-layer arguments of `decompose`, walked together.
struct PerLayer {
    std::array<py::list, 5> columns;  // layers, methods, ranks, init methods, remove-pointwise flags
};

// Checks that all five sequences have the layers' length, then copies each into a list so that the
// loop can index them by position.
PerLayer per_layer_lists(std::array<py::object, 5> sequences) {
    static constexpr char kUnequal[] = "Lists of layers, ranks, methods and init_methods should be of equal length";
    std::array<Py_ssize_t, 5> lengths{};
    for (size_t c = 0; c < sequences.size(); ++c) lengths[c] = length_of(sequences[c]);
    // Every length is compared with the layers' count; methods and ranks are never spread, so they
    // must be given per layer.
    for (Py_ssize_t n : lengths)
        if (n != lengths[0]) pyx::raise(PyExc_RuntimeError, kUnequal);
    PerLayer walk;
    for (size_t c = 0; c < sequences.size(); ++c) {
        // PySequence_List copies any iterable, so tuples and other sequences become lists, and
        // later changes to the caller's sequences do not reach the loop.
        walk.columns[c] = py::reinterpret_steal<py::list>(PySequence_List(sequences[c].ptr()));
        if (!walk.columns[c]) throw py::error_already_set();
        // A length that does not match what iterating gives is refused the same way.
        if (static_cast<Py_ssize_t>(walk.columns[c].size()) != lengths[0]) pyx::raise(PyExc_RuntimeError, kUnequal);
    }
    return walk;
}

// Flow: pick the layers, spread a single init_method or remove_pointwise value, check and align
// the five per-layer columns, build one operation per layer, optionally log, then run all of them
// in one execute call.
py::object decompose(const Deps &d, py::object forge, py::object model, py::object methods, py::object ranks,
                     py::object init_methods, py::object remove_pointwise, py::object layers, py::object layer_select,
                     py::object finetune_policy, py::object verbose, py::object operator_maker_cls) {
    // The executor is built before the layers are selected or any argument is checked.
    py::object executor = d.ForgeExecutor(forge);
    // layer_select wins over layers when both are given.
    if (!layer_select.is_none()) layers = pyx::call_method(layer_select, PYX_ID(get_from_model), model);
    if (layers.is_none())
        pyx::raise(PyExc_TypeError, "decompose needs the layers to decompose: give layers or layer_select");
    // A single init method is spread to one per layer: "random" with three layers becomes three
    // "random" entries. The count comes from len(layers), so layers must have a length.
    if (PyUnicode_Check(init_methods.ptr())) init_methods = repeated(init_methods, length_of(layers));
    // Only a real bool is spread; a value such as 0 is treated as a per-layer sequence.
    if (PyBool_Check(remove_pointwise.ptr())) remove_pointwise = repeated(remove_pointwise, length_of(layers));
    const PerLayer walk = per_layer_lists({layers, methods, ranks, init_methods, remove_pointwise});
    const auto &[layer_list, method_list, rank_list, init_list, pointwise_list] = walk.columns;
    py::list operations;
    // Example: layers [c1, c2, fc], methods [None, "tucker", "cp"], ranks [None, (16, 8), 4]: c1
    // gets a NoneOperation, c2 Tucker at (16, 8), and fc, a Linear layer, SVD with FixedRank(4),
    // that is (4, 4).
    for (size_t l = 0; l < layer_list.size(); ++l) {
        py::object layer = layer_list[l], method = method_list[l];
        // A None method skips the layer; its rank, init method and flag are not read.
        if (method.is_none()) {
            operations.append(pyx::call_method(d.NoneOperation(), PYX_ID(make_layer_op), layer));
            continue;
        }
        // Five positional arguments, so strictly_size_decreasing keeps the maker's default; a
        // custom operator_maker_cls must accept this call.
        operations.append(operator_maker_cls.attr("make_from_args")(layer, method, rank_list[l], init_list[l],
                                                                    pointwise_list[l]));
    }
    // Logging happens before execution, so the operations are reported even if execute then fails.
    if (truthy(verbose)) log_op(d, operations);
    // Returns whatever execute returns; the function doc describes it as the model.
    return pyx::call_method(executor, PYX_ID(execute), model, operations, finetune_policy);
}

void define_functions(py::module_ &m, const Deps &d) {
    pyx::def_function(m, "log_op", [&d](py::object operations) { log_op(d, operations); }, "operations"_a,
                      "Logs at debug level the operator names (\"Methods {}\") and the ranks (\"Ranks {}\") of the "
                      "operations; None for a skipped entry.");
    // The default operator_maker_cls is read from Deps when the function is defined, so
    // _DecompositionOperation must exist by then.
    pyx::def_function(m, "decompose", [&d](py::object forge, py::object model, py::object methods, py::object ranks,
                                           py::object init_methods, py::object remove_pointwise, py::object layers,
                                           py::object layer_select, py::object finetune_policy, py::object verbose,
                                           py::object operator_maker_cls) {
        return decompose(d, forge, model, methods, ranks, init_methods, remove_pointwise, layers, layer_select,
                         finetune_policy, verbose, operator_maker_cls);
    }, "forge"_a, "model"_a, "methods"_a, "ranks"_a, "init_methods"_a = "random", "remove_pointwise"_a = false,
       "layers"_a = py::none(), "layer_select"_a = py::none(), "finetune_policy"_a = py::none(), "verbose"_a = false,
       "operator_maker_cls"_a = d.DecompositionOperation,
       "Factorises `model` in place from one method (None: leave the layer alone) and one rank entry per layer; "
       "a single init method or remove_pointwise flag serves every layer. Opens no graph-surgeon session; returns "
       "the model.");
}

// -------------------------------------------------------------------- Decomposer

/// The (low, high) linear-layer estimators: one specification serves both bins, a
/// pair (a tuple, or a two-element list as a configuration file writes it) gives
/// one each.
std::pair<py::object, py::object> linear_estimators(const Deps &d, py::object spec, py::object mixing,
                                                    py::object rank_multiple) {
    // None leaves both bins without a linear estimator; a Linear layer in either bin then fails in
    // _make_layer_op.
    if (spec.is_none()) return {py::none(), py::none()};
    auto make = [&](py::handle one) {
        return d.RankEstimator.attr("factory")(one, "mixing"_a = mixing, "rank_multiple"_a = rank_multiple);
    };
    // One specification gives one estimator object, shared by both bins.
    if (!PyTuple_Check(spec.ptr()) && !PyList_Check(spec.ptr())) {
        py::object shared = make(spec);
        return {shared, shared};
    }
    py::list pair(spec);
    if (pair.size() != 2)
        pyx::raise(PyExc_ValueError, "linear_rank_estimator must be one estimator specification or a (low, high) "
                                     "pair, got " + std::to_string(pair.size()) + " elements");
    // Example: (0.3, "evbmf") gives AlphaSizeRank(0.3) for the low bin and an EVBMFRank for the
    // high one; three elements raise ValueError.
    return {make(pair[0]), make(pair[1])};
}

struct DecomposerSettings {
    py::object cp_rank_estimator, tucker_rank_estimator, init_method, linear_rank_estimator, rank_multiple, mixing,
        remove_pointwise, before_b, strictly_size_decreasing;
};

// build_generator and lazy_decompose read a, b, layer_getter, absolute_ab, finetune_policy and
// forge, none of which this method sets itself.
void decomposer_init(const Deps &d, py::object self, py::object forge, py::object a, py::object b,
                     const DecomposerSettings &s, const py::kwargs &kwargs) {
    pyx::super(d.Decomposer, self).attr("__init__")(forge, a, b, **kwargs);
    // before_b is checked after the base init, so a bad value fails only once the base has
    // accepted its own arguments.
    pyx::check(is_method(s.before_b, "tucker") || is_method(s.before_b, "svd"),
               "before_b must be 'tucker' or 'svd', not " + repr_text(s.before_b));
    self.attr(PYX_ID(before_b)) = s.before_b;
    self.attr(PYX_ID(init_method)) = s.init_method;
    self.attr(PYX_ID(strictly_size_decreasing)) = s.strictly_size_decreasing;
    self.attr(PYX_ID(remove_pointwise)) = s.remove_pointwise;
    // Defaults: cp_rank_estimator 8 becomes FixedRank(8) with mixing "min", so (8, 8), and
    // tucker_rank_estimator "evbmf" an EVBMFRank. An estimator object is kept as it is, ignoring
    // mixing and rank_multiple; a float gives AlphaSizeRank, which resets mixing to None.
    py::object factory = d.RankEstimator.attr("factory");
    // The Tucker ranks stay a pair: mixing is for CP and the linear layers only.
    self.attr(PYX_ID(cp_rank_estimator)) =
        factory(s.cp_rank_estimator, "mixing"_a = s.mixing, "rank_multiple"_a = s.rank_multiple);
    self.attr(PYX_ID(tucker_rank_estimator)) = factory(s.tucker_rank_estimator, "rank_multiple"_a = s.rank_multiple);
    // The linear estimators get the same mixing and rank_multiple as CP, in both bins.
    auto [low, high] = linear_estimators(d, s.linear_rank_estimator, s.mixing, s.rank_multiple);
    self.attr(PYX_ID(linear_rank_estimator_low)) = low;
    self.attr(PYX_ID(linear_rank_estimator_high)) = high;
}

py::object decomposer_build_generator(const Deps &d, py::object self) {
    // a and b are read now, so changes made after construction show up in the next generator.
    py::tuple pivots = py::make_tuple(self.attr(PYX_ID(a)), self.attr(PYX_ID(b)));
    py::object init_method = self.attr(PYX_ID(init_method));
    py::object strictly = self.attr(PYX_ID(strictly_size_decreasing));
    // High bin: CP for convolutions and the high linear estimator for Linear layers;
    // remove_pointwise keeps its False default here.
    py::object cp = d.DecompositionOperation(
        "cp", self.attr(PYX_ID(cp_rank_estimator)), "linear_rank_estimator"_a = self.attr(PYX_ID(linear_rank_estimator_high)),
        "init_method"_a = init_method, "strictly_size_decreasing"_a = strictly);
    // before_b was checked to be "tucker" or "svd"; "svd" selects the operator named svd2l, which
    // receives no init_method.
    const char *middle_name = is_method(self.attr(PYX_ID(before_b)), "tucker") ? "tucker" : "svd2l";
    // Middle bin: Tucker or svd2l with the Tucker estimator, and the low linear estimator for
    // Linear layers; remove_pointwise reaches only the "tucker" params.
    py::object middle = d.DecompositionOperation(
        middle_name, self.attr(PYX_ID(tucker_rank_estimator)),
        "linear_rank_estimator"_a = self.attr(PYX_ID(linear_rank_estimator_low)), "init_method"_a = init_method,
        "strictly_size_decreasing"_a = strictly, "remove_pointwise"_a = self.attr(PYX_ID(remove_pointwise)));
    // The three operations follow the bin order of the pivots (a, b): NoneOperation, then the
    // middle operation, then CP.
    return d.ForgePolicyPivotsGenerator(self.attr(PYX_ID(layer_getter)), pivots,
                                        py::make_tuple(d.NoneOperation(), middle, cp),
                                        "absolute_pivots"_a = self.attr(PYX_ID(absolute_ab)));
}

// The estimators run once per layer here, even when methods and ranks are both given.
py::object lazy_decompose(const Deps &d, py::object self, py::object model, py::object methods, py::object ranks,
                          py::object init_methods, py::object remove_pointwise, py::object layer_select,
                          py::object finetune_policy, py::object verbose) {
    // A new generator on each call, so it reflects the current settings.
    py::object generator = pyx::call_method(self, PYX_ID(build_generator));
    py::object layers = layer_select.is_none() ? pyx::call_method(self, PYX_ID(get_layers), model)
                                               : pyx::call_method(layer_select, PYX_ID(get_from_model), model);
    // The generated operations supply only names and ranks; decompose rebuilds each operation from
    // them through the operator maker.
    py::object operations = pyx::call_method(generator, PYX_ID(generate_operations), layers);
    if (methods.is_none()) methods = pyx::call_method(self, PYX_ID(get_methods_names), operations);
    // Ranks come back as stored: a pair goes to _GivenRanks, while a single int, as the two-layer
    // AlphaSizeRank gives, goes through factory to FixedRank and so becomes (r, r).
    if (ranks.is_none()) ranks = pyx::call_method(self, PYX_ID(get_ranks), operations);
    // The stored init_method, when a string, is spread over the layers by decompose.
    if (init_methods.is_none()) init_methods = self.attr(PYX_ID(init_method));
    // The stored remove_pointwise is spread by decompose only if it is a bool.
    if (remove_pointwise.is_none()) remove_pointwise = self.attr(PYX_ID(remove_pointwise));
    if (finetune_policy.is_none()) finetune_policy = self.attr(PYX_ID(finetune_policy));
    // The resolved layers are passed with layer_select None, so decompose does not select again;
    // the maker is read through the instance, so a subclass can replace
    // _lazy_decompose_operator_maker_cls.
    return decompose(d, self.attr(PYX_ID(forge)), model, methods, ranks, init_methods, remove_pointwise, layers,
                     py::none(), finetune_policy, verbose, self.attr(PYX_ID(_lazy_decompose_operator_maker_cls)));
}

py::object define_decomposer(py::module_ &m, const Deps &d) {
    // The class attribute _lazy_decompose_operator_maker_cls names the maker that lazy_decompose
    // hands to decompose; it defaults to _DecompositionOperation.
    return pyx::ClassBuilder(m, "Decomposer", pyx::bases(d.ABForgeApplicator))
        .doc("Three-bin decomposition of the selected layers at pivots a <= b: \"0 < l <= a\" no decomposition, "
             "\"a < l < b\" Tucker with tucker_rank_estimator (default EVBMFRank), or svd2l when before_b is "
             "\"svd\", \"b <= l < N\" CP with cp_rank_estimator (default FixedRank). A Linear layer takes SVD in "
             "either bin, with ranks from linear_rank_estimator, which may be a pair for the low and the high bin.")
        .attr("_lazy_decompose_operator_maker_cls", d.DecompositionOperation)
        .def("__init__", [&d](py::object self, py::object forge, py::object a, py::object b,
                              py::object cp_rank_estimator, py::object tucker_rank_estimator, py::object init_method,
                              py::object linear_rank_estimator, py::object rank_multiple, py::object mixing,
                              py::object remove_pointwise, py::object before_b, py::object strictly_size_decreasing,
                              py::kwargs kwargs) {
            // Aggregate initialisation is positional, so this order must match the fields of
            // DecomposerSettings.
            decomposer_init(d, self, forge, a, b,
                            {cp_rank_estimator, tucker_rank_estimator, init_method, linear_rank_estimator,
                             rank_multiple, mixing, remove_pointwise, before_b, strictly_size_decreasing},
                            kwargs);
        }, "forge"_a, "a"_a = 0.1, "b"_a = 0.5, "cp_rank_estimator"_a = 8, "tucker_rank_estimator"_a = "evbmf",
             "init_method"_a = "random", "linear_rank_estimator"_a = py::none(), "rank_multiple"_a = 1,
             "mixing"_a = "min", "remove_pointwise"_a = false, "before_b"_a = "tucker",
             "strictly_size_decreasing"_a = true,
             "Builds the estimators from their specifications (rank_multiple for all, mixing for CP and linear "
             "only); the keywords (layer_getter, finetune_policy, absolute_ab) go to the three-bin base.")
        .def("build_generator", [&d](py::object self) { return decomposer_build_generator(d, self); },
             "A new pivots generator: no operation, then Tucker (or svd2l), then CP; SVD for linear layers.")
        .def("decompose", [](py::object self, py::object model, py::object verbose) {
            // apply is not defined here, so it comes from the ABForgeApplicator base; this method
            // only forwards model and verbose.
            return pyx::call_method(self, PYX_ID(apply), model, verbose);
        }, "model"_a, "verbose"_a = false,
             "Generates the operations for `model`'s selected layers and executes them on it; returns the model.")
        .def("lazy_decompose", [&d](py::object self, py::object model, py::object methods, py::object ranks,
                                    py::object init_methods, py::object remove_pointwise, py::object layer_select,
                                    py::object finetune_policy, py::object verbose) {
            return lazy_decompose(d, self, model, methods, ranks, init_methods, remove_pointwise, layer_select,
                                  finetune_policy, verbose);
        }, "model"_a, "methods"_a = py::none(), "ranks"_a = py::none(), "init_methods"_a = py::none(),
             "remove_pointwise"_a = py::none(), "layer_select"_a = py::none(), "finetune_policy"_a = py::none(),
             "verbose"_a = false,
             "The decomposer's methods and ranks, any of them replaced by the caller's, run through decompose(); "
             "every operation is strictly size-decreasing. Returns the model.")
        .def("get_ranks", [](py::object self, py::object operations) {
            // get_op_params is reached through self; lazy_decompose calls this method to fill
            // ranks when none are given.
            return pyx::call_method(self, PYX_ID(get_op_params), operations, py::str("rank"));
        }, "operations"_a, "The \"rank\" of each operation, None for a skipped entry.")
        .def("_log_operations", [&d](py::object, py::object operations) { log_op(d, operations); },
             "operations"_a, "The operator names and ranks, as log_op writes them.")
        .finalize();
}

} // namespace

// Classes are defined in dependency order: each needs its base in Deps first, and
// _DecompositionOperation must exist before define_functions uses it as a default argument.
PYBIND11_MODULE(fission, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    // Imports come first, since every class definition reads the classes loaded here.
    load_deps(m, deps);
    // RankEstimator.factory reads the subclasses from Deps only when called, so assigning them
    // after this line is in time.
    deps.RankEstimator = define_rank_estimator(m, deps);
    deps.FixedRank = define_fixed_rank(m, deps);
    deps.ScaledRank = define_scaled_rank(m, deps);
    deps.AlphaSizeRank = define_alpha_size_rank(m, deps);
    deps.EVBMFRank = define_evbmf_rank(m, deps);
    // MaxEVBMFRank derives from EVBMFRank, so it must be defined after it.
    deps.MaxEVBMFRank = define_max_evbmf_rank(m, deps);
    deps.GivenRanks = define_given_ranks(m);
    deps.DecompositionOperation = define_decomposition_operation(m, deps);
    define_functions(m, deps);
    // Decomposer's __init__ reads deps.Decomposer for super only at call time, so assigning it
    // after the definition is in time.
    deps.Decomposer = define_decomposer(m, deps);
}

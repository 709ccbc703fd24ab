// Rank cooking: the inner ranks of the blocks an earlier factorisation left in a
// model are scaled by temperatures, either by slicing the blocks' tensors or by
// factorising the decomposer's layers again at scaled ranks. A temperature scale
// turns the one cooking temperature into one temperature per block.
//
// A rank r at temperature t becomes floor(r x t), never below 1, moved to a
// multiple of the rank multiple. Every rank handed out is a plain Python int and
// every temperature written to a log line a plain number, so that operation
// texts, log lines and cache signatures read the same whether numpy computed a
// value or not.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/array_shapes.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/nested_walk.hpp"
#include "zorvat/support/unpack.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object logger;
    py::object EVBMFRank, PrimitiveGetter, LayerOperation, ForgeApplicator, ForgeGenerator;
    py::object BaseTransposedConvolution, multiple_of, Real, np_generic;
    py::object default_getter;               // the getter shared by every RankCooking built without one
    py::object TemperatureScale;             // set by define_temperature_scale
    py::object FixedTemperatures;            // set by define_fixed_temperatures
    py::object EVBMFScale;                   // set by define_evbmf_scale
    py::object LengthBasedScale;             // set by define_length_based_scale
    py::object UniformScale;                 // set by define_uniform_scale
    py::object LinearScale;                  // set by define_linear_scale
    py::object ExponentialScale;             // set by define_exponential_scale
    py::object SigmoidScale;                 // set by define_sigmoid_scale
    py::object TensorSlicingGenerator;       // set by define_tensor_slicing_generator
    py::object DecompositionBasedGenerator;  // set by define_decomposition_based_generator
    py::object RankCooking;                  // set by define_rank_cooking
};

// Load order: the decomposition transmutation (its EVBMF estimator), layer
// selection (the default getter), the operator registry, then the console log.
void load_deps(py::module_ &m, Deps &d) {
    d.EVBMFRank = py::module_::import("zorvat.core.transmutation.fission").attr("EVBMFRank");
    d.PrimitiveGetter = py::module_::import("zorvat.core.layer_select").attr("PrimitiveGetter");
    py::module_ forge = py::module_::import("zorvat.core.forge.forge");
    d.LayerOperation = forge.attr("LayerOperation");
    d.ForgeApplicator = forge.attr("ForgeApplicator");
    d.ForgeGenerator = forge.attr("ForgeGenerator");
    d.logger = take_logger(m);
    d.BaseTransposedConvolution = py::module_::import("zorvat.framework.network").attr("BaseTransposedConvolution");
    d.multiple_of = py::module_::import("zorvat.core.tools").attr("multiple_of");
    d.Real = py::module_::import("numbers").attr("Real");
    d.np_generic = py::module_::import("numpy").attr("generic");
}

void debug(const Deps &d, const std::string &line) { d.logger.attr("debug")(line); }

// ------------------------------------------------------------------ the rank rule

/// floor(r x t), never below 1, as an exact host integer. A product that is not
/// a number or is infinite fails as the floor of the host would.
py::object floored_rank(double r, double t) {
    const double p = r * t;
    if (std::isnan(p)) pyx::raise(PyExc_ValueError, "cannot convert float NaN to integer (rank x temperature)");
    if (std::isinf(p)) pyx::raise(PyExc_OverflowError, "cannot convert float infinity to integer (rank x temperature)");
    const double f = std::floor(p);
    if (!(f > 1)) return py::int_(1);
    py::object out = py::reinterpret_steal<py::object>(PyLong_FromDouble(f));
    if (!out) throw py::error_already_set();
    return out;
}

/// A rank multiple as read from Python: a whole number of at least 1.
py::int_ multiple_arg(py::handle m, const std::string &what) {
    const auto v = int_arg<int64_t>(m, what, /*allow_bool=*/false);
    if (v < 1) pyx::raise(PyExc_ValueError, what + " must be a whole number of at least 1, got " + std::to_string(v));
    return py::int_(v);
}

/// The rank rule: floor(r x t) kept at 1 at least, then moved to a multiple of m
/// by the package tools (unchanged when m is 1). The lower bound comes first.
py::object scale_rank(const Deps &d, double r, double t, const py::int_ &m) {
    return d.multiple_of(floored_rank(r, t), m);
}

void define_functions(py::module_ &m, const Deps &d) {
    pyx::def_function(m, "scale_rank", [&d](py::object r, py::object t, py::object multiple) {
        const double rank = float_arg(r, "r"), temperature = float_arg(t, "t");
        return scale_rank(d, rank, temperature, multiple_arg(multiple, "m"));
    }, "r"_a, "t"_a, "m"_a = 1,
       "The new size of rank `r` at temperature `t`: floor(r x t), at least 1, then moved to a multiple of `m` "
       "(unchanged when `m` is 1); a plain int.");
}

// ---------------------------------------------------- rank pairs and temperature pairs
//
// The pair contract, shared by both generators (scale_rank_pair is the only place
// where a pair of temperatures meets a pair of ranks):
//
// A temperature pair (t0, t1) scales a rank pair (r0, r1) position by position;
// what a position means comes from where the generator reads its ranks.
//   - Slicing (TensorSlicingGenerator) reads a block's ranks from its layers: r0
//     is axis 0 of the first layer's weights, the width the block's input is
//     projected onto (the input-side rank), and r1 axis 1 of the last layer's
//     weights (the output-side rank). A pair means (input side, output side).
//   - Re-decomposition (DecompositionBasedGenerator) scales the decomposer's
//     ranks, which are output first. A pair means (output side, input side).
// A Tucker block of rank (r_out, r_in) = (12, 6) on a 16 -> 32 convolution holds
// the layers (6, 16, 1, 1), (12, 6, 3, 3) and (32, 12, 1, 1): slicing reads the
// pair (6, 12), the decomposer gives (12, 6). Halving only the input side is the
// pair (0.5, 1) for slicing and (1, 0.5) for re-decomposition. The docstrings of
// RankCooking.lazy_cook and DecompositionBasedGenerator repeat this for callers.

/// (scale_rank(r0, t0, m), scale_rank(r1, t1, m)), the first computed first.
py::tuple scale_rank_pair(const Deps &d, std::array<double, 2> ranks, std::array<double, 2> temperatures,
                          const py::int_ &m) {
    py::object first = scale_rank(d, ranks[0], temperatures[0], m);
    py::object second = scale_rank(d, ranks[1], temperatures[1], m);
    return py::make_tuple(first, second);
}

/// A slicing temperature: only a tuple is split, and it must hold two entries; any
/// other value (a list included) is one temperature for both ranks.
std::array<double, 2> slicing_temperatures(py::handle t) {
    if (!PyTuple_Check(t.ptr())) {
        const double both = float_arg(t, "each block's temperature");
        return {both, both};
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
    if (n != 2)
        pyx::raise(PyExc_ValueError, "a temperature tuple holds one temperature per rank (first, second), got " +
                                         std::to_string(n) + " entries");
    return {float_arg(PyTuple_GET_ITEM(t.ptr(), 0), "the first temperature of a pair"),
            float_arg(PyTuple_GET_ITEM(t.ptr(), 1), "the second temperature of a pair")};
}

/// A re-decomposition rank or temperature entry: a single number serves both
/// positions, a sequence gives its first two elements.
std::array<double, 2> number_or_pair(const Deps &d, py::handle entry, const std::string &what) {
    if (is_instance(entry, d.Real)) {
        const double both = float_arg(entry, what);
        return {both, both};
    }
    const Py_ssize_t n = PyUnicode_Check(entry.ptr()) || !PySequence_Check(entry.ptr())
                             ? -1 : PySequence_Size(entry.ptr());
    if (n < 0) {
        PyErr_Clear();
        pyx::raise(PyExc_TypeError, what + " must be None, a number or a pair of numbers, not " + type_name(entry));
    }
    if (n < 2)
        pyx::raise(PyExc_ValueError, what + " must hold two numbers (first, second), got " + std::to_string(n));
    py::object first = py::reinterpret_steal<py::object>(PySequence_GetItem(entry.ptr(), 0));
    if (!first) throw py::error_already_set();
    py::object second = py::reinterpret_steal<py::object>(PySequence_GetItem(entry.ptr(), 1));
    if (!second) throw py::error_already_set();
    return {float_arg(first, "the first element of " + what), float_arg(second, "the second element of " + what)};
}

/// An axis size of a block layer's weights.
double weights_extent(py::handle layer, int axis, const char *what) {
    py::object shape = layer_weights_shape(layer);
    const Py_ssize_t n = PyObject_Size(shape.ptr());
    if (n < 0) throw py::error_already_set();
    if (n < 2)
        pyx::raise(PyExc_ValueError, std::string(what) + " needs weights with an output and an input axis, got shape " +
                                         text(shape));
    return static_cast<double>(int_arg<int64_t>(shape[py::int_(axis)], std::string("an axis size of ") + what,
                                                /*allow_bool=*/false));
}

/// A block's (first rank, second rank): axis 0 of its first layer's weights and
/// axis 1 of its last layer's.
std::array<double, 2> block_ranks(py::handle block) {
    py::object first = py::reinterpret_steal<py::object>(PyObject_GetItem(block.ptr(), py::int_(0).ptr()));
    if (!first) throw py::error_already_set();
    py::object last = py::reinterpret_steal<py::object>(PyObject_GetItem(block.ptr(), py::int_(-1).ptr()));
    if (!last) throw py::error_already_set();
    return {weights_extent(first, 0, "the first layer of a block"), weights_extent(last, 1, "the last layer of a block")};
}

// --------------------------------------------------------------- plain log values

/// `value` with every numpy scalar, also inside lists and tuples, made the plain
/// number it stands for: a log line shows 0.5, not np.float64(0.5).
py::object plain_numbers(const Deps &d, NestedWalk &walk, py::handle value) {
    if (is_instance(value, d.np_generic)) return value.attr("item")();
    const bool is_list = PyList_CheckExact(value.ptr()), is_tuple = PyTuple_CheckExact(value.ptr());
    if (!is_list && !is_tuple) return py::reinterpret_borrow<py::object>(value);
    auto level = walk.enter(value);
    py::list out;
    for (py::handle item : value) out.append(plain_numbers(d, walk, item));
    if (is_list) return out;
    return py::tuple(out);
}

std::string plain_text(const Deps &d, py::handle value) {
    NestedWalk walk("the temperatures");
    return text(plain_numbers(d, walk, value));
}

// -------------------------------------------------------------- temperature grids

/// n evenly spaced values from start to stop, both included, as numpy's linspace
/// gives them (value i is i x step + start, the last exactly stop; one value is
/// start), in reverse order: the first block takes stop, the last takes start.
std::vector<double> reversed_grid(double start, double stop, size_t n) {
    std::vector<double> out(n);
    if (n == 0) return out;
    const double div = static_cast<double>(n - 1), delta = stop - start;
    const double step = n > 1 ? delta / div : 0;
    for (size_t i = 0; i < n; ++i) {
        const double position = static_cast<double>(i);
        out[n - 1 - i] = n == 1 ? start : step == 0 ? position / div * delta + start : position * step + start;
    }
    if (n > 1) out[0] = stop;
    return out;
}

std::vector<double> linear_temperatures(size_t n, double t, double deviation) {
    return reversed_grid(t * (1 - deviation), t * (1 + deviation), n);
}

struct ExponentialShape {
    double xmin, xmax, a, b, c;
};

/// (b e^(a x) + c) x t over x from xmin to xmax, reversed.
std::vector<double> exponential_temperatures(size_t n, double t, const ExponentialShape &s) {
    std::vector<double> out = reversed_grid(s.xmin, s.xmax, n);
    for (double &x : out) x = (s.b * std::exp(s.a * x) + s.c) * t;
    return out;
}

struct SigmoidShape {
    double scale_x, scale_y, move_x, move_y;
};

/// (scale_y / (1 + e^-(x + move_x)) + move_y) x t over x from -scale_x to scale_x, reversed.
std::vector<double> sigmoid_temperatures(size_t n, double t, const SigmoidShape &s) {
    std::vector<double> out = reversed_grid(-s.scale_x, s.scale_x, n);
    for (double &x : out) x = (s.scale_y / (1 + std::exp(-(x + s.move_x))) + s.move_y) * t;
    return out;
}

/// A block count as read from Python: a whole number of at least 0.
size_t count_arg(py::handle n) {
    const auto v = int_arg<int64_t>(n, "n", /*allow_bool=*/false);
    if (v < 0) pyx::raise(PyExc_ValueError, "n is a number of blocks, at least 0, got " + std::to_string(v));
    return static_cast<size_t>(v);
}

py::array_t<double> float64_array(const std::vector<double> &values) {
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

double field(py::handle self, py::handle name) {
    return float_arg(self.attr(name), text(name));
}

// --------------------------------------------------------------- TemperatureScale

py::object scale_factory(const Deps &d, py::object name, const py::kwargs &kwargs) {
    if (is_instance(name, d.TemperatureScale)) return name;
    if (PyUnicode_Check(name.ptr())) {
        const std::string s = text(name);
        py::object cls;
        if (s == "uniform" || s == "same") cls = d.UniformScale;
        else if (s == "linear") cls = d.LinearScale;
        else if (s == "exp") cls = d.ExponentialScale;
        else if (s == "sigmoid") cls = d.SigmoidScale;
        else if (s == "evbmf") cls = d.EVBMFScale;
        if (cls) return cls(**kwargs);
    }
    pyx::raise(PyExc_TypeError, "Unrecognized str " + text(name) + " for TemperatureScale.factory");
}

py::object define_temperature_scale(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "TemperatureScale")
        .doc("Turns one cooking temperature into one temperature per block, for the ordered blocks a cooking "
             "generator works on.")
        .def("__call__", [](py::object, py::object, py::object) -> py::object {
            pyx::raise(PyExc_NotImplementedError);
        }, "layers"_a, "t"_a,
             "A scale must return one temperature per entry of `layers`, in order, for the cooking temperature "
             "`t`; the base raises NotImplementedError.")
        .def_staticmethod("factory", [&d](py::object name, py::kwargs kwargs) {
            return scale_factory(d, name, kwargs);
        }, "name"_a,
           "A scale: a scale object is returned itself (keywords ignored); \"uniform\" or \"same\", \"linear\", "
           "\"exp\", \"sigmoid\" and \"evbmf\" build that scale with the keywords; anything else is a TypeError.")
        .finalize();
}

// -------------------------------------------------------------- FixedTemperatures

py::object fixed_temperatures(py::object self, py::object layers) {
    py::object temperatures = self.attr(PYX_ID(temperatures));
    pyx::check(py::len(layers) == py::len(temperatures));
    return temperatures;
}

py::object define_fixed_temperatures(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "FixedTemperatures", pyx::bases(d.TemperatureScale))
        .doc("The caller's own per-block temperatures, whatever the cooking temperature.")
        .def("__init__", [](py::object self, py::object temperatures) {
            self.attr(PYX_ID(temperatures)) = temperatures;
        }, "temperatures"_a,
             "Keeps the sequence by reference: a later change to it shows in later results.")
        .def("__call__", [](py::object self, py::object layers, py::object) { return fixed_temperatures(self, layers); },
             "layers"_a, "t"_a,
             "The stored sequence itself, once its length equals the number of blocks (AssertionError otherwise); "
             "`t` plays no part.")
        .finalize();
}

// --------------------------------------------------------------------- EVBMFScale

/// A block's share: the mean over its two channel axes of EVBMF rank / axis size.
double evbmf_share(const Deps &d, py::handle estimator, py::handle block) {
    auto [r0, r1] = unpack_pair(estimator(block));
    py::object shape = layer_weights_shape(block);
    const Py_ssize_t ndim = PyObject_Size(shape.ptr());
    if (ndim < 0) throw py::error_already_set();
    if (ndim < 2)
        pyx::raise(PyExc_ValueError, "a block's weights need an output and an input axis, got shape " + text(shape));
    auto d0 = int_arg<int64_t>(shape[py::int_(0)], "an axis size of a block's weights", false);
    auto d1 = int_arg<int64_t>(shape[py::int_(1)], "an axis size of a block's weights", false);
    // The estimator reads a transposed convolution output first (its weights hold
    // the input axis first, unless grouped): each rank is a share of its own axis.
    if (is_instance(block, d.BaseTransposedConvolution) && equal(block.attr("groups"), py::int_(1))) std::swap(d0, d1);
    if (d0 == 0 || d1 == 0)
        pyx::raise(PyExc_ZeroDivisionError, "a block's weights have an empty channel axis, shape " + text(shape));
    const double share0 = float_arg(r0, "an EVBMF rank") / static_cast<double>(d0);
    const double share1 = float_arg(r1, "an EVBMF rank") / static_cast<double>(d1);
    return (share0 + share1) / 2;
}

py::object evbmf_temperatures(const Deps &d, py::object self, py::object layers, py::object t) {
    const double temperature = float_arg(t, "t");
    py::object estimator = self.attr(PYX_ID(_evbmf_function));
    std::vector<double> out;
    for (py::handle block : layers) out.push_back(evbmf_share(d, estimator, block) * temperature);
    return float64_array(out);
}

py::object define_evbmf_scale(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "EVBMFScale", pyx::bases(d.TemperatureScale))
        .doc("Each block gets t times the share of its channel dimensions that EVBMF would keep.")
        .def("__init__", [&d](py::object self) { self.attr(PYX_ID(_evbmf_function)) = d.EVBMFRank(); },
             "Builds its EVBMFRank estimator with the estimator's defaults (fallback rank ratio 0.2).")
        .def("__call__", [&d](py::object self, py::object layers, py::object t) {
            return evbmf_temperatures(d, self, layers, t);
        }, "layers"_a, "t"_a,
             "A float64 array: per block, (r0 / d0 + r1 / d1) / 2 x t, with (r0, r1) the block's EVBMF ranks and "
             "(d0, d1) its weights' channel sizes; the estimator runs afresh on every block at every call.")
        .finalize();
}

// ------------------------------------------------------------- the length-based scales

py::object define_length_based_scale(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "_LengthBasedScale", pyx::bases(d.TemperatureScale))
        .doc("A scale that looks only at the number of blocks and at each block's position.")
        .def("__call__", [](py::object self, py::object layers, py::object t) {
            return pyx::call_method(self, PYX_ID(_compute), py::int_(py::len(layers)), t);
        }, "layers"_a, "t"_a, "_compute(number of blocks, t), unchanged.")
        .def("_compute", [](py::object, py::object, py::object) -> py::object {
            pyx::raise(PyExc_NotImplementedError);
        }, "n"_a, "t"_a,
             "A length-based scale must return n temperatures, the first block's first; the base raises "
             "NotImplementedError.")
        .finalize();
}

py::object uniform_temperatures(py::object, py::object n, py::object t) {
    const size_t count = count_arg(n);
    py::list one;
    one.append(t);
    // [t] * n: a count too large for memory is a MemoryError, as in the host.
    py::object out = py::reinterpret_steal<py::object>(PySequence_Repeat(one.ptr(), static_cast<Py_ssize_t>(count)));
    if (!out) throw py::error_already_set();
    return out;
}

py::object define_uniform_scale(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "UniformScale", pyx::bases(d.LengthBasedScale))
        .doc("Every block gets the cooking temperature itself.")
        .def("_compute", &uniform_temperatures, "n"_a, "t"_a, "A list holding `t` n times.")
        .finalize();
}

py::object linear_compute(py::object self, py::object n, py::object t) {
    const size_t count = count_arg(n);
    return float64_array(linear_temperatures(count, float_arg(t, "t"), field(self, PYX_ID(deviation))));
}

py::object define_linear_scale(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "LinearScale", pyx::bases(d.LengthBasedScale))
        .doc("Temperatures falling in equal steps from t x (1 + deviation) at the first block to t x (1 - deviation) "
             "at the last.")
        .def("__init__", [](py::object self, py::object deviation) {
            pyx::check(less(deviation, py::int_(1)), "deviation must be below 1, not " + repr_text(deviation));
            self.attr(PYX_ID(deviation)) = deviation;
        }, "deviation"_a = 0.5,
             "`deviation` must be below 1 (AssertionError otherwise); a negative one makes the temperatures rise.")
        .def("_compute", &linear_compute, "n"_a, "t"_a,
             "A float64 array of n values, t x (1 + deviation) first and t x (1 - deviation) last; a lone block "
             "gets t x (1 - deviation).")
        .finalize();
}

py::object exponential_compute(py::object self, py::object n, py::object t) {
    const size_t count = count_arg(n);
    const ExponentialShape shape{field(self, PYX_ID(xmin)), field(self, PYX_ID(xmax)), field(self, PYX_ID(a)),
                                 field(self, PYX_ID(b)), field(self, PYX_ID(c))};
    return float64_array(exponential_temperatures(count, float_arg(t, "t"), shape));
}

py::object define_exponential_scale(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "ExponentialScale", pyx::bases(d.LengthBasedScale))
        .doc("Temperatures (b e^(a x) + c) x t over x from xmax at the first block to xmin at the last: with the "
             "defaults 1.3 x t first, about 0.555 x t last.")
        .def("__init__", [](py::object self, py::object xmin, py::object xmax, py::object a, py::object b,
                            py::object c) {
            self.attr(PYX_ID(xmin)) = xmin;
            self.attr(PYX_ID(xmax)) = xmax;
            self.attr(PYX_ID(a)) = a;
            self.attr(PYX_ID(b)) = b;
            self.attr(PYX_ID(c)) = c;
        }, "xmin"_a = -5, "xmax"_a = 0, "a"_a = 1, "b"_a = 0.75, "c"_a = 0.55, "Keeps the curve's parameters.")
        .def("_compute", &exponential_compute, "n"_a, "t"_a,
             "A float64 array of n values over n evenly spaced x from xmin to xmax, reversed; a lone block takes "
             "xmin.")
        .finalize();
}

py::object sigmoid_compute(py::object self, py::object n, py::object t) {
    const size_t count = count_arg(n);
    const SigmoidShape shape{field(self, PYX_ID(scale_x)), field(self, PYX_ID(scale_y)), field(self, PYX_ID(move_x)),
                             field(self, PYX_ID(move_y))};
    return float64_array(sigmoid_temperatures(count, float_arg(t, "t"), shape));
}

py::object define_sigmoid_scale(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "SigmoidScale", pyx::bases(d.LengthBasedScale))
        .doc("Temperatures (scale_y / (1 + e^-(x + move_x)) + move_y) x t over x from scale_x at the first block to "
             "-scale_x at the last: most blocks stay near t and only the last ones drop towards move_y x t.")
        .def("__init__", [](py::object self, py::object scale_x, py::object scale_y, py::object move_x,
                            py::object move_y) {
            self.attr(PYX_ID(scale_x)) = scale_x;
            self.attr(PYX_ID(scale_y)) = scale_y;
            self.attr(PYX_ID(move_x)) = move_x;
            self.attr(PYX_ID(move_y)) = move_y;
        }, "scale_x"_a = 18, "scale_y"_a = 0.9, "move_x"_a = 10, "move_y"_a = 0.1, "Keeps the curve's parameters.")
        .def("_compute", &sigmoid_compute, "n"_a, "t"_a,
             "A float64 array of n values over n evenly spaced x from -scale_x to scale_x, reversed; a lone block "
             "takes -scale_x.")
        .finalize();
}

// --------------------------------------------------------------- NoSuitableLayerFound

void define_no_suitable_layer_found(py::module_ &m) {
    pyx::ClassBuilder(m, "NoSuitableLayerFound", pyx::bases(py::handle(PyExc_RuntimeError)))
        .doc("A model holds no layer that can be cooked.")
        .finalize();
}

// -------------------------------------------------------------- TensorSlicingGenerator

py::list slicing_operations(const Deps &d, py::object self, py::object layers) {
    py::object temperatures = self.attr(PYX_ID(scaling_function))(layers, self.attr(PYX_ID(temperature)));
    const py::int_ m = multiple_arg(self.attr(PYX_ID(rank_multiple)), "rank_multiple");
    py::list operations;
    py::iterator block = py::iter(layers), t = py::iter(temperatures);
    for (; block != py::iterator::sentinel() && t != py::iterator::sentinel(); ++block, ++t) {
        const auto pair = slicing_temperatures(*t);
        py::dict params;
        params["rank"] = scale_rank_pair(d, block_ranks(*block), pair, m);
        operations.append(d.LayerOperation("slicing", *block, params));
    }
    return operations;
}

void slicing_generator_init(const Deps &d, py::object self, py::object layer_getter, py::object temperature,
                            py::object scaling_function, py::object rank_multiple) {
    pyx::super(d.TensorSlicingGenerator, self).attr("__init__")(layer_getter);
    self.attr(PYX_ID(temperature)) = temperature;
    self.attr(PYX_ID(scaling_function)) = scaling_function;
    self.attr(PYX_ID(rank_multiple)) = rank_multiple;
}

py::object define_tensor_slicing_generator(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "TensorSlicingGenerator", pyx::bases(d.ForgeGenerator))
        .doc("One \"slicing\" operation per block, cutting the block's ranks to their scaled sizes. A block's rank "
             "pair is (axis 0 of its first layer, axis 1 of its last layer): (input side, output side).")
        .def("__init__", [&d](py::object self, py::object layer_getter, py::object temperature,
                              py::object scaling_function, py::object rank_multiple) {
            slicing_generator_init(d, self, layer_getter, temperature, scaling_function, rank_multiple);
        }, "layer_getter"_a, "temperature"_a, "scaling_function"_a, "rank_multiple"_a = 1,
             "Keeps the getter of the blocks, the cooking temperature, the temperature scale and the rank multiple.")
        .def("generate_operations", [&d](py::object self, py::object layers) {
            return slicing_operations(d, self, layers);
        }, "layers"_a,
             "Per block, in order, while the scale's temperatures last: a \"slicing\" operation on the whole block "
             "with \"rank\" = (scale_rank(first rank, t1), scale_rank(second rank, t2)); a tuple temperature is "
             "(t1, t2) = (input side, output side), any other value serves both.")
        .finalize();
}

// -------------------------------------------------------- DecompositionBasedGenerator

py::list redecomposition_operations(const Deps &d, py::object self, py::object layers) {
    py::object temperatures = self.attr(PYX_ID(scaling_function))(layers, self.attr(PYX_ID(temperature)));
    py::object decomposer = self.attr(PYX_ID(_decomposer));
    py::object generator = pyx::call_method(decomposer, PYX_ID(build_generator));
    py::object operations = pyx::call_method(generator, PYX_ID(generate_operations), layers);
    py::object ranks = pyx::call_method(decomposer, PYX_ID(get_ranks), operations);
    const py::int_ m = multiple_arg(self.attr(PYX_ID(rank_multiple)), "rank_multiple");
    py::list out;
    py::iterator r = py::iter(ranks), t = py::iter(temperatures), op = py::iter(operations);
    for (; r != py::iterator::sentinel() && t != py::iterator::sentinel() && op != py::iterator::sentinel();
         ++r, ++t, ++op) {
        if ((*r).is_none() || (*t).is_none()) {
            // A skip operation: the decomposer's operation is dropped, so the layer is not decomposed at all.
            out.append(d.LayerOperation(py::none(), py::none(), py::dict()));
            continue;
        }
        const auto rank_pair = number_or_pair(d, *r, "each decomposer rank");
        const auto temperature_pair = number_or_pair(d, *t, "each layer's temperature");
        py::object operation = py::reinterpret_borrow<py::object>(*op);
        operation.attr(PYX_ID(params))[py::str("rank")] = scale_rank_pair(d, rank_pair, temperature_pair, m);
        out.append(operation);
    }
    return out;
}

void decomposition_generator_init(const Deps &d, py::object self, py::object decomposer, py::object temperature,
                                  py::object scaling_function, py::object rank_multiple) {
    // The base assigns a None layer getter, which the property absorbs silently.
    pyx::super(d.DecompositionBasedGenerator, self)
        .attr("__init__")(py::none(), temperature, scaling_function, rank_multiple);
    self.attr(PYX_ID(_decomposer)) = decomposer;
}

void ignore_layer_getter(const Deps &d, py::object value) {
    if (!value.is_none()) debug(d, "Changing DecompositionBased layer_getter is silenced");
}

py::object define_decomposition_based_generator(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "DecompositionBasedGenerator", pyx::bases(d.TensorSlicingGenerator))
        .doc("Cooks by factorising the decomposer's layers again: the decomposer's own operations, each with its "
             "\"rank\" scaled by the layer's temperature. The decomposer's rank pair is output first, so a "
             "temperature pair here is (output side, input side), the reverse of slicing's (input side, output "
             "side): a Tucker rank (12, 6) on a 16 -> 32 convolution is the slicing pair (6, 12).")
        .def("__init__", [&d](py::object self, py::object decomposer, py::object temperature,
                              py::object scaling_function, py::object rank_multiple) {
            decomposition_generator_init(d, self, decomposer, temperature, scaling_function, rank_multiple);
        }, "decomposer"_a, "temperature"_a, "scaling_function"_a, "rank_multiple"_a = 1,
             "Keeps the Decomposer (shared with the caller); the other arguments go to TensorSlicingGenerator, "
             "with no layer getter.")
        .def_property("layer_getter",
                      [](py::object self) -> py::object { return self.attr(PYX_ID(_decomposer)).attr(PYX_ID(layer_getter)); },
                      [&d](py::object, py::object value) { ignore_layer_getter(d, value); },
                      "The decomposer's layer getter, read afresh; a value written is ignored (and logged unless "
                      "None).")
        .def("generate", [](py::object self, py::object model) {
            py::object layers = pyx::call_method(self.attr(PYX_ID(_decomposer)), PYX_ID(get_layers), model);
            return pyx::call_method(self, PYX_ID(generate_operations), layers);
        }, "model"_a, "The operations for the layers the decomposer selects from `model`.")
        .def("generate_operations", [&d](py::object self, py::object layers) {
            return redecomposition_operations(d, self, layers);
        }, "layers"_a,
             "The decomposer's operations for `layers`, walked with their ranks and the scale's temperatures until "
             "the shortest ends: a None rank or temperature gives a skip operation (name None, layer None, no "
             "params); otherwise the operation itself, its \"rank\" replaced by the scaled pair (a single number "
             "serves both positions; pairs are (output side, input side)).")
        .finalize();
}

// ------------------------------------------------------------------------ RankCooking

void rank_cooking_init(const Deps &d, py::object self, py::object forge, py::object temperature,
                       py::object rank_multiple, py::object scaling, py::object decomposer, py::object layer_getter,
                       py::object finetune_policy) {
    pyx::super(d.RankCooking, self)
        .attr("__init__")(forge, "layer_getter"_a = layer_getter, "finetune_policy"_a = finetune_policy);
    self.attr(PYX_ID(temperature)) = temperature;
    self.attr(PYX_ID(rank_multiple)) = rank_multiple;
    self.attr(PYX_ID(scaling)) = d.TemperatureScale.attr("factory")(scaling);
    self.attr(PYX_ID(_decomposer)) = decomposer;
}

py::object build_cooking_generator(const Deps &d, py::object self) {
    py::object decomposer = self.attr(PYX_ID(_decomposer));
    py::object temperature = self.attr(PYX_ID(temperature)), scaling = self.attr(PYX_ID(scaling));
    py::object rank_multiple = self.attr(PYX_ID(rank_multiple));
    if (decomposer.is_none())
        return d.TensorSlicingGenerator(self.attr(PYX_ID(layer_getter)), temperature, scaling, rank_multiple);
    return d.DecompositionBasedGenerator(decomposer, temperature, scaling, rank_multiple);
}

py::object cook(const Deps &d, py::object self, py::object model, py::object verbose) {
    if (truthy(verbose))
        debug(d, "Channel cooking " + text(self.attr(PYX_ID(backend))) + " at temperature " +
                     plain_text(d, self.attr(PYX_ID(temperature))) + " using scaling " +
                     text(self.attr(PYX_ID(scaling))));
    return pyx::call_method(self, PYX_ID(apply), model, false);
}

py::object lazy_cook(const Deps &d, py::object self, py::object model, py::object temperatures, py::object layers,
                     py::object verbose) {
    py::object generator = pyx::call_method(self, PYX_ID(build_generator));
    if (!temperatures.is_none()) generator.attr(PYX_ID(scaling_function)) = d.FixedTemperatures(temperatures);
    py::object operations = layers.is_none() ? pyx::call_method(generator, PYX_ID(generate), model)
                                             : pyx::call_method(generator, PYX_ID(generate_operations), layers);
    if (truthy(verbose))
        debug(d, "Lazy channel cooking " + text(self.attr(PYX_ID(backend))) + " at temperatures " +
                     plain_text(d, temperatures));
    py::object executor = pyx::call_method(self, PYX_ID(build_executor));
    return pyx::call_method(executor, PYX_ID(execute), model, operations, self.attr(PYX_ID(finetune_policy)));
}

py::object define_rank_cooking(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "RankCooking", pyx::bases(d.ForgeApplicator))
        .doc("Scales the ranks of a model's decomposed blocks by a temperature: by slicing the blocks "
             "(\"tensor_slicing\", without a decomposer) or by factorising the decomposer's layers again "
             "(\"decomposition\"). Changes the model it is given in place.")
        .def("__init__", [&d](py::object self, py::object forge, py::object temperature, py::object rank_multiple,
                              py::object scaling, py::object decomposer, py::object layer_getter,
                              py::object finetune_policy) {
            rank_cooking_init(d, self, forge, temperature, rank_multiple, scaling, decomposer, layer_getter,
                              finetune_policy);
        }, "forge"_a, "temperature"_a, "rank_multiple"_a = 1, "scaling"_a = "uniform", "decomposer"_a = py::none(),
             "layer_getter"_a = d.default_getter, "finetune_policy"_a = py::none(),
             "`scaling` goes through TemperatureScale.factory; the default layer getter, shared by every cooker, "
             "selects the groups that \"tucker\" and \"svd\" operations made.")
        .def_property_readonly("backend", [](py::object self) {
            return py::str(self.attr(PYX_ID(_decomposer)).is_none() ? "tensor_slicing" : "decomposition");
        }, "\"tensor_slicing\" without a decomposer, \"decomposition\" with one.")
        .def("build_generator", [&d](py::object self) { return build_cooking_generator(d, self); },
             "A new generator from the current fields: a TensorSlicingGenerator over the layer getter, or a "
             "DecompositionBasedGenerator over the decomposer.")
        .def("cook", [&d](py::object self, py::object model, py::object verbose) {
            return cook(d, self, model, verbose);
        }, "model"_a, "verbose"_a = false,
             "Cooks `model` in place at the current temperature and returns the executor's model; `verbose` logs "
             "one line of its own, never the operations.")
        .def("lazy_cook", [&d](py::object self, py::object model, py::object temperatures, py::object layers,
                               py::object verbose) {
            return lazy_cook(d, self, model, temperatures, layers, verbose);
        }, "model"_a, "temperatures"_a = py::none(), "layers"_a = py::none(), "verbose"_a = false,
             "Cooks `model` in place: `temperatures` (one per block: a number, a pair, or None to leave a "
             "re-decomposed layer alone) replace the scale for this call, `layers` the getter's selection. A pair "
             "is (input side, output side) when slicing, where a block's ranks are (axis 0 of its first layer, "
             "axis 1 of its last), but (output side, input side) when re-decomposing, where the decomposer's "
             "ranks are output first. Returns the executor's model.")
        .finalize();
}

} // namespace

PYBIND11_MODULE(cooking, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    define_functions(m, deps);
    deps.TemperatureScale = define_temperature_scale(m, deps);
    deps.FixedTemperatures = define_fixed_temperatures(m, deps);
    deps.EVBMFScale = define_evbmf_scale(m, deps);
    deps.LengthBasedScale = define_length_based_scale(m, deps);
    deps.UniformScale = define_uniform_scale(m, deps);
    deps.LinearScale = define_linear_scale(m, deps);
    deps.ExponentialScale = define_exponential_scale(m, deps);
    deps.SigmoidScale = define_sigmoid_scale(m, deps);
    define_no_suitable_layer_found(m);
    deps.TensorSlicingGenerator = define_tensor_slicing_generator(m, deps);
    deps.DecompositionBasedGenerator = define_decomposition_based_generator(m, deps);
    deps.default_getter = deps.PrimitiveGetter(py::make_tuple("tucker", "svd"));
    m.attr("DEFAULT_LAYER_GETTER") = deps.default_getter;
    deps.RankCooking = define_rank_cooking(m, deps);
}

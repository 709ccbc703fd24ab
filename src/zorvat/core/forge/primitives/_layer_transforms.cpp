// Single-layer transforms: Tucker, CP and SVD factorisation (three-layer and
// two-layer), slicing and widening of factorised blocks, alpha-beta scaling and
// identity replacement. Every class is registered under its operator name at load.
// The factorisations themselves, and the thread bound they run under, are the
// module _factorisation's; channel pruning is the module _channel_pruning's, whose
// classes this module loads after its own and still holds.
#include "zorvat/core/forge/primitives/layer_operators.hpp"
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/array_shapes.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/warnings_to_log.hpp"
#include "zorvat/support/with_block.hpp"
#include "zorvat/support/unpack.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {
using namespace zorvat;
using namespace zorvat::layer_ops;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps : LayerKinds {
    py::object random, np, get_layer_size;
    py::object NotSupportedError;
    py::object Primitive, PrimitiveModelSideEffect, Real, LinAlgError;
    // The factorisations and the thread bound they run under (module _factorisation).
    py::object bounded_threads, truncated_svd, parafac, tucker2;
    // Set by the define_ functions below, in load order.
    py::object RankBasedPrimitive, Tucker, CP, SVDLinear, SVDConvolution, TensorSlicing, AlphaBetaScaleLayer;
};

void load_deps(py::module_ &m, Deps &d) {
    d.random = py::module_::import("random");
    d.np = py::module_::import("numpy");
    d.logger = take_logger(m);
    d.get_layer_size = py::module_::import("zorvat.core.tools").attr("get_layer_size");
    py::object network = py::module_::import("zorvat.framework.network");
    d.Linear = network.attr("Linear");
    d.BaseConvolution = network.attr("BaseConvolution");
    d.BaseTransposedConvolution = network.attr("BaseTransposedConvolution");
    d.NotSupportedError = error_class("NotSupportedError");
    py::object base = py::module_::import("zorvat.core.forge.primitives.base");
    d.Primitive = base.attr("Primitive");
    d.PrimitiveModelSideEffect = base.attr("PrimitiveModelSideEffect");
    d.register_operator = base.attr("register");
    d.Integral = py::module_::import("numbers").attr("Integral");
    d.Real = py::module_::import("numbers").attr("Real");
    d.LinAlgError = d.np.attr("linalg").attr("LinAlgError");
    py::module_ factorisation = py::module_::import("zorvat.core.forge.primitives._factorisation");
    d.bounded_threads = factorisation.attr("bounded_threads");
    d.truncated_svd = factorisation.attr("truncated_svd");
    d.parafac = factorisation.attr("parafac");
    d.tucker2 = factorisation.attr("tucker2");
}

// ---------------------------------------------------------------------------
// Codes that operators take as plain Python values.
// ---------------------------------------------------------------------------

/// The layer of a factorised block that one slice cuts (`axis_type` 0, 1, 2): the
/// first layer keeps rank1 outputs, the last rank2 inputs, a middle layer rank2
/// outputs over rank1 inputs.
enum class SliceAxis { first = 0, last = 1, middle = 2 };

SliceAxis slice_axis_from(py::handle axis_type) {
    const int64_t axis = int_arg<int64_t>(axis_type, "axis_type", /*allow_bool=*/false);
    switch (axis) {
    case 0: return SliceAxis::first;
    case 1: return SliceAxis::last;
    case 2: return SliceAxis::middle;
    default:
        pyx::raise(PyExc_ValueError, "axis can be 0, 1 or 2 (axis_type: 0 for the first layer of a block, 1 for the "
                                     "last, 2 for a middle one), got " + std::to_string(axis));
    }
}

/// What fills the entries a slice adds beyond the old extents (`init_type`).
enum class Fill { zeroes, sample };

Fill fill_from(py::handle init_type) {
    if (equal(init_type, py::str("zeroes"))) return Fill::zeroes;
    if (equal(init_type, py::str("sample"))) return Fill::sample;
    pyx::raise(PyExc_ValueError,
               "Invalid init_type: it must be 'zeroes' or 'sample', got " + detail::value_text(init_type));
}

const char *fill_code(Fill fill) { return fill == Fill::zeroes ? "zeroes" : "sample"; }

/// How TensorSlicing treats a rank above a block's width (`expansion_algorithm`):
/// 1 pads with zeros; 3 and 4 widen a layer pair or a Tucker block by replicating
/// units (4 adding noise) and pad other blocks with zeros (3) or samples (4); every
/// other integer pads with samples drawn around the weights.
enum class Expansion { zero_padding, sample_padding, replication, noisy_replication };

Expansion expansion_from(py::handle algorithm) {
    switch (int_arg<int64_t>(algorithm, "expansion_algorithm", /*allow_bool=*/false)) {
    case 1: return Expansion::zero_padding;
    case 3: return Expansion::replication;
    case 4: return Expansion::noisy_replication;
    default: return Expansion::sample_padding;
    }
}

// ---------------------------------------------------------------------------
// Plain arithmetic on shapes and counts.
// ---------------------------------------------------------------------------



int64_t sum_from(const std::vector<int64_t> &v, size_t from) {
    int64_t s = 0;
    for (size_t i = from; i < v.size(); ++i) s += v[i];
    return s;
}

// Block sizes are counted in Python integers: a caller may ask for the size at
// any rank, and a product of large ranks would not fit a C++ integer.
using Count = py::int_;

/// Three-layer Tucker block without bias: in->r2 pointwise, r2->r1 core, r1->out pointwise.
Count tucker_size(const Count &in, const Count &out, const Count &r1, const Count &r2, const Count &kernel_volume) {
    return Count(in * r2 + r1 * r2 * kernel_volume + out * r1);
}

/// CP block without bias: two pointwise layers and one depthwise layer per spatial axis.
Count cp_size(const Count &in, const Count &out, const Count &r1, const Count &r2, const Count &kernel_sum) {
    return Count(in * r2 + kernel_sum * r1 + out * r1);
}

/// SVD block of a linear layer without bias (the middle layer counted as a full matrix).
Count svd_size(const Count &in, const Count &out, const Count &r1, const Count &r2) {
    return Count(out * r1 + in * r2 + r1 * r2);
}


/// Kept (out, in) extents of one block layer when its inner axes are cut to new ranks.
std::pair<int64_t, int64_t> slice_extents(SliceAxis axis, int64_t n_out, int64_t n_in, int64_t rank1, int64_t rank2) {
    switch (axis) {
    case SliceAxis::first: return {rank1, n_in};
    case SliceAxis::last: return {n_out, rank2};
    case SliceAxis::middle: break;
    }
    return {rank2, rank1};
}

/// Replication count of every drawn source unit (units never drawn are absent).
std::map<int64_t, int64_t> replication_counts(const std::vector<int64_t> &sources) {
    std::map<int64_t, int64_t> c;
    for (int64_t i : sources) ++c[i];
    return c;
}

// ---------------------------------------------------------------------------
// Small helpers on Python objects.
// ---------------------------------------------------------------------------



/// (1, 0, 2, ..., ndim - 1): swaps the two channel axes of a weight tensor.
py::tuple swap_channel_axes(size_t ndim) {
    std::vector<int64_t> axes(ndim);
    std::iota(axes.begin(), axes.end(), 0);
    if (ndim >= 2) std::swap(axes[0], axes[1]);
    return int_tuple(axes);
}

/// (2, 3, ..., D + 1): the spatial axes of a pointwise kernel.
py::tuple spatial_axes(int64_t dims) {
    std::vector<int64_t> axes;
    for (int64_t i = 0; i < dims; ++i) axes.push_back(2 + i);
    return int_tuple(axes);
}

/// A 1x1 convolution of `cls` (stride 1, no padding), the outer layers of a factorised block.
py::object build_pointwise(py::handle cls, int64_t in, int64_t out, py::handle dilation, py::handle use_bias) {
    return cls.attr("build")("in_channels"_a = in, "out_channels"_a = out, "kernel_size"_a = 1, "stride"_a = 1,
                             "padding"_a = 0, "dilation"_a = dilation, "use_bias"_a = use_bias);
}

/// Build keywords carrying a transposed layer's output padding (one value per spatial
/// axis), which settles its output size. Zero padding is every framework's default and
/// is left out: a layer without any is built exactly as before, also by a framework
/// whose transposed layers take no such parameter.
py::dict output_padding_kwargs(py::handle values) {
    py::dict kw;
    for (py::handle v : py::iter(values))
        if (int_arg<int64_t>(v, "output_padding") != 0) {
            kw["output_padding"] = values;
            break;
        }
    return kw;
}



bool is_grouped(const Deps &d, py::handle layer) {
    return is_instance(layer, d.BaseConvolution) && !equal(layer.attr("groups"), py::int_(1));
}

// Slicing works on weights laid out output first. A transposed layer holds its
// input axis first, except a grouped one, whose weights hold the channel count
// on axis 0 in both layouts (one filter per group).
bool input_first(const Deps &d, py::handle layer) { return is_transposed(d, layer) && !is_grouped(d, layer); }


/// A convolution's padding mode (how the border its padding adds is filled), or None
/// for a layer that has none: its border is zeros.
py::object padding_mode_of(py::handle layer) {
    try {
        return layer.attr("padding_mode");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return py::none();
    }
}

/// Build keywords `kw` with the padding mode of `layer` added. A reflected, replicated
/// or circular border gives other values at the edges than zeros, so every block
/// layer with a spatial kernel keeps it. Zeros, every framework's default, are left
/// out, as zero output padding is.
py::dict with_padding_mode(py::dict kw, py::handle layer) {
    py::object mode = padding_mode_of(layer);
    if (!mode.is_none() && !equal(mode, py::str("zeros"))) kw["padding_mode"] = mode;
    return kw;
}


// ---------------------------------------------------------------------------
// What the operators accept, checked before anything is read by position.
// ---------------------------------------------------------------------------


/// What Tucker and CP factorise: a convolution of one group. Gives its weight shape.
std::vector<int64_t> require_plain_convolution(const Deps &d, py::handle op, py::handle layer) {
    if (!is_convolution(d, layer))
        pyx::raise(PyExc_TypeError, operator_label(op) + " works on convolution layers, not on " + type_name(layer));
    // The weights of a grouped convolution hold one filter bank per group; factorised
    // as one tensor, they give a block that no longer fits the layer's input.
    if (is_grouped(d, layer))
        pyx::raise(PyExc_ValueError, operator_label(op) + " cannot factorise a grouped convolution: the " +
                                     type_name(layer) + " has groups=" + text(layer.attr("groups")) +
                                     ", it needs groups=1");
    return weight_shape(d, layer);
}

/// What SVD factorises: a linear layer. Gives its weight shape.
std::vector<int64_t> require_linear(const Deps &d, py::handle op, py::handle layer) {
    if (!is_linear(d, layer))
        pyx::raise(PyExc_TypeError, operator_label(op) + " works on linear layers, not on " + type_name(layer));
    return weight_shape(d, layer);
}

bool is_rank_like(const Deps &d, py::handle value) {
    return PyFloat_Check(value.ptr()) || is_integral(d, value) || is_instance(value, d.Real);
}

/// A rank is a whole number of at least 1 (a float that is one counts as its integer):
/// a rank of 0 gives layers of no width, and a negative one would be counted from the
/// end of an axis.
void check_rank(const Deps &d, py::handle value, const std::string &what) {
    if (PyBool_Check(value.ptr()) || !is_rank_like(d, value))
        pyx::raise(PyExc_TypeError, what + " must be an integer, not " + type_name(value));
    if (!is_integral(d, value) && !truthy(py::float_(py::reinterpret_borrow<py::object>(value)).attr("is_integer")()))
        pyx::raise(PyExc_ValueError, what + " must be a whole number, got " + detail::value_text(value));
    if (less(value, py::int_(1)))
        pyx::raise(PyExc_ValueError, what + " must be at least 1, got " + detail::value_text(value));
}

/// A rank as a C++ extent, for the arrays that hold it.
int64_t rank_extent(const Deps &d, py::handle value, const std::string &what) {
    check_rank(d, value, what);
    return int_arg<int64_t>(py::int_(py::reinterpret_borrow<py::object>(value)), what);
}

/// `a, b = value` for a value that must be a pair; `what` must be `expected` otherwise.
std::pair<py::object, py::object> pair_arg(py::handle value, const std::string &what,
                                           const std::string &expected = "a pair of integers") {
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || !PySequence_Check(value.ptr()))
        pyx::raise(PyExc_TypeError, what + " must be " + expected + ", not " + type_name(value));
    if (py::len(value) != 2)
        pyx::raise(PyExc_ValueError, what + " must be " + expected + ", got " + detail::value_text(value));
    return unpack_pair(value);
}

/// A rank as a Python integer, for size arithmetic.
Count rank_count(const Deps &d, py::handle value, const std::string &what) {
    check_rank(d, value, what);
    return Count(py::reinterpret_borrow<py::object>(value));
}

/// An operator's rank setting: one rank for both channel axes, or a pair of them.
void check_rank_setting(const Deps &d, py::handle rank) {
    if (PyBool_Check(rank.ptr()) || is_rank_like(d, rank)) {
        // One rank serving both axes has always had to be an int.
        if (PyBool_Check(rank.ptr()) || !is_integral(d, rank))
            pyx::raise(PyExc_TypeError, "rank must be an integer or a pair of integers, not " + type_name(rank));
        return check_rank(d, rank, "rank");
    }
    auto [first, second] = pair_arg(rank, "rank", "an integer or a pair of integers");
    check_rank(d, first, "rank[0]");
    check_rank(d, second, "rank[1]");
}



// ---------------------------------------------------------------- identity

void define_identity_replace(py::module_ &m, const Deps &d) {
    registered(d, pyx::ClassBuilder(m, "IdentityReplace", pyx::bases(d.Primitive))
        .doc("Puts a pass-through layer in the place of a layer.")
        .attr("NAME", py::str("identity"))
        .def("estimate_size", [](py::object, py::object) { return py::int_(0); }, "layer"_a,
             "Zero: a pass-through layer holds no parameters.")
        .def("_transform_layer", [](py::object self, py::object) {
            return self.attr(PYX_ID(framework)).attr("identity_layer_cls").attr("build")();
        }, "layer"_a, "A new identity layer of the framework.")
        .finalize());
}

// -------------------------------------------------------------- rank frame

void rank_frame_init(const Deps &d, py::object self, py::object framework, py::object rank,
                     py::object strictly_size_decreasing) {
    check_rank_setting(d, rank);
    pyx::super(d.RankBasedPrimitive, self).attr("__init__")(framework);
    self.attr(PYX_ID(rank)) = rank;
    self.attr(PYX_ID(strictly_size_decreasing)) = strictly_size_decreasing;
}

py::object estimate_at_own_ranks(py::object self, py::object layer) {
    auto [r1, r2] = unpack_pair(pyx::call_method(self, PYX_ID(_modify_rank), layer));
    return pyx::call_method(self, PYX_ID(_estimate_size), layer, r1, r2);
}

/// The operator's rank as a pair, cut to the weight extents when ranks are bounded.
py::tuple ranks_for_layer(const Deps &d, py::object self, py::object layer) {
    py::object rank = self.attr(PYX_ID(rank));
    py::object r1, r2;
    if (is_integral(d, rank)) {
        r1 = r2 = rank;
    } else {
        std::tie(r1, r2) = unpack_pair(rank);
    }
    if (truthy(self.attr(PYX_ID(_BOUNDED_RANKS)))) {
        py::object shape = layer_weights_shape(layer);
        py::object d0 = shape[py::int_(0)], d1 = shape[py::int_(1)];
        if (greater(r1, d0)) r1 = d0;
        if (greater(r2, d1)) r2 = d1;
    }
    return py::make_tuple(r1, r2);
}

/// The transform at the operator's ranks; a transform that would grow the layer is
/// retried at the smaller rank twice, and given up when that still grows it.
py::object transform_at_ranks(const Deps &d, py::object self, py::object layer) {
    auto [r1, r2] = unpack_pair(pyx::call_method(self, PYX_ID(_modify_rank), layer));
    if (truthy(self.attr(PYX_ID(strictly_size_decreasing)))) {
        py::object size = d.get_layer_size(layer);
        py::object new_size = pyx::call_method(self, PYX_ID(_estimate_size), layer, r1, r2);
        if (greater(new_size, size)) {
            py::object low = less(r2, r1) ? r2 : r1;
            new_size = pyx::call_method(self, PYX_ID(_estimate_size), layer, low, low);
            if (greater(new_size, size)) {
                auto [b1, b2] = unpack_pair(pyx::call_method(self, PYX_ID(_modify_rank), layer));
                return decline(d, self,
                               "Op is increasing size and cannot fix: Abort transformation " +
                                   text(pyx::call_method(self, PYX_ID(_to_str), layer, b1, b2)),
                               "the factorised layers would hold more weights than the layer, even at the "
                               "smaller rank");
            }
            debug(d, "Op is increasing size and fixed it: ranks were clamped to min");
            r1 = r2 = low;
        }
    }
    debug(d, text(pyx::call_method(self, PYX_ID(_to_str), layer, r1, r2)));
    return pyx::call_method(self, PYX_ID(_rank_transform_layer), layer, r1, r2);
}

/// The transform of a layer with weights runs whole under the factorisation's bound
/// on the thread pools: torch's pool, woken to read the weights and to initialise
/// the new layers, would otherwise fight the others too. tensorly's notices (more
/// singular vectors asked than a kernel axis holds, which the ranks then follow)
/// tell the user nothing to act on: they go to the run log.
py::object rank_frame_transform(const Deps &d, py::object self, py::object layer) {
    return warnings_to_debug_log(d.logger, [&]() {
        py::object weights = py::getattr(layer, PYX_ID(weights), py::none());
        if (weights.is_none()) return transform_at_ranks(d, self, layer);
        return with_block(d.bounded_threads(d.np.attr("size")(weights)), "the thread bound", py::none(),
                          [&](py::object) { return transform_at_ranks(d, self, layer); });
    });
}

std::string ranks_text(py::object self, py::object layer, py::object rank1, py::object rank2) {
    return "<" + type_name(self) + "> over " + repr_text(layer) + " with ranks (" + text(py::int_(rank1)) + ", " +
           text(py::int_(rank2)) + ")";
}

py::object define_rank_based_primitive(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "RankBasedPrimitive", pyx::bases(d.Primitive))
        .doc("Common frame of the primitives steered by two ranks, one per channel axis of a weight tensor.")
        .attr("_BOUNDED_RANKS", py::bool_(true))
        .def("__init__", [&d](py::object self, py::object framework, py::object rank, py::object strictly) {
            rank_frame_init(d, self, framework, rank, strictly);
        }, "framework"_a, "rank"_a, "strictly_size_decreasing"_a = true,
             "An int rank (at least 1) serves both axes, a pair gives one per axis; with strictly_size_decreasing, a "
             "transform that would grow the layer is refused.")
        .def("estimate_size", &estimate_at_own_ranks, "layer"_a,
             "The size of the block the operator's ranks give for `layer`.")
        .def("_estimate_size", [](py::object, py::object, py::object, py::object) -> py::object {
            pyx::raise(PyExc_NotImplementedError);
        }, "layer"_a, "rank1"_a, "rank2"_a, "Must return the size of the block of ranks (rank1, rank2) for `layer`.")
        .def("_modify_rank", [&d](py::object self, py::object layer) { return ranks_for_layer(d, self, layer); },
             "layer"_a, "The (rank1, rank2) pair used on `layer`.")
        .def("_transform_layer", [&d](py::object self, py::object layer) {
            return rank_frame_transform(d, self, layer);
        }, "layer"_a, "The block at the operator's ranks, or None when it cannot make the layer smaller.")
        .def("_rank_transform_layer", [](py::object, py::object, py::object, py::object) { return py::none(); },
             "layer"_a, "rank1"_a, "rank2"_a, "Returns the block of ranks (rank1, rank2) replacing `layer`.")
        .def("_to_str", &ranks_text, "layer"_a, "rank1"_a, "rank2"_a, "The operator, layer and ranks, for logs.")
        .finalize();
}

// A rank handed as a pair to the single-rank factorisations must be one rank twice.
void check_equal_pair(py::object self) {
    py::object rank = self.attr(PYX_ID(rank));
    if (py::isinstance<py::tuple>(rank) || py::isinstance<py::list>(rank)) {
        auto [a, b] = unpack_pair(rank);
        pyx::check(equal(a, b), "Only a tuple of equal ints is allowed");
    }
}

py::tuple smaller_pair(py::object pair) {
    auto [a, b] = unpack_pair(pair);
    py::object r = less(b, a) ? b : a;
    return py::make_tuple(r, r);
}

// ------------------------------------------------------------------ Tucker

void tucker_init(const Deps &d, py::object self, py::args args, py::object init_method, py::object remove_pointwise,
                 py::object raise_scipy, py::kwargs kwargs) {
    pyx::super(d.Tucker, self).attr("__init__")(*args, **kwargs);
    self.attr(PYX_ID(init_method)) = init_method;
    self.attr(PYX_ID(remove_pointwise)) = remove_pointwise;
    self.attr(PYX_ID(raise_scipy)) = raise_scipy;
}

/// The layer's rank pair, once the layer is one that Tucker factorises.
py::object tucker_ranks(const Deps &d, py::object self, py::object layer) {
    require_plain_convolution(d, self, layer);
    return ranks_for_layer(d, self, layer);
}

Count tucker_estimate(const Deps &d, py::object self, py::object layer, py::object rank1, py::object rank2) {
    auto shape = require_plain_convolution(d, self, layer);
    return tucker_size(Count(int_arg<int64_t>(layer.attr("in_channels"), "in_channels")),
                       Count(int_arg<int64_t>(layer.attr("out_channels"), "out_channels")),
                       rank_count(d, rank1, "rank1"), rank_count(d, rank2, "rank2"), Count(product(shape, 2)));
}

/// After partial_tucker refused integer ranks with a ValueError: None to give up,
/// or the transform at the smaller rank twice. No value lets the error through.
std::optional<py::object> tucker_fallback(const Deps &d, py::object self, py::object layer, py::object rank1,
                                          py::object rank2, const py::error_already_set &e) {
    auto integer_value = [&d](py::handle r) {
        return is_integral(d, r) || (PyFloat_Check(r.ptr()) && truthy(r.attr("is_integer")()));
    };
    if (!integer_value(rank1) || !integer_value(rank2)) return std::nullopt;
    debug(d, "ValueError in 'partial_tucker', trying to fix...");
    if (equal(rank1, rank2)) {
        if (truthy(self.attr(PYX_ID(raise_scipy)))) return std::nullopt;
        debug(d, "'raise_scipy' is False. Aborting tucker transformation. Cannot fix:\n" + text(e.value()));
        return py::none();
    }
    py::object low = less(rank2, rank1) ? rank2 : rank1;
    return pyx::call_method(self, PYX_ID(_rank_transform_layer), layer, low, low);
}

/// What a Tucker-2 factorisation gives for the two channel modes: the core, the
/// input factor (in x rank2) and the output factor (out x rank1).
struct TuckerFactors {
    py::object core, first, last;
};

/// The pointwise, core and pointwise layers holding the factors, the core dropped
/// when it is pointwise and the operator removes pointwise cores.
py::list tucker_block(const Deps &d, py::object self, py::object layer, py::object use_bias, TuckerFactors f,
                      size_t ndim, bool transposed) {
    py::object forward_cls = self.attr(PYX_ID(framework)).attr("get_conv_forward_cls")(layer);
    py::object dilation = layer.attr("dilation");
    auto first_shape = shape_of(f.first), last_shape = shape_of(f.last), core_shape = shape_of(f.core);
    py::object first = build_pointwise(forward_cls, first_shape[0], first_shape[1], dilation, py::bool_(false));
    py::dict core_extra =
        with_padding_mode(transposed ? output_padding_kwargs(layer.attr("output_padding")) : py::dict(), layer);
    py::object core = py::type::of(layer).attr("build")(
        "in_channels"_a = core_shape[1], "out_channels"_a = core_shape[0], "kernel_size"_a = layer.attr("kernel_size"),
        "stride"_a = layer.attr("stride"), "padding"_a = layer.attr("padding"), "dilation"_a = dilation,
        "use_bias"_a = false, **core_extra);
    py::object last = build_pointwise(forward_cls, last_shape[1], last_shape[0], dilation, use_bias);
    if (truthy(use_bias)) last.attr(PYX_ID(bias)) = layer.attr(PYX_ID(bias));

    py::tuple expand_axis = spatial_axes(static_cast<int64_t>(ndim) - 2);
    first.attr(PYX_ID(weights)) = d.np.attr("expand_dims")(d.np.attr("transpose")(f.first), expand_axis);
    last.attr(PYX_ID(weights)) = d.np.attr("expand_dims")(f.last, expand_axis);
    core.attr(PYX_ID(weights)) = transposed ? d.np.attr("transpose")(f.core, swap_channel_axes(ndim)) : f.core;

    if (truthy(self.attr(PYX_ID(remove_pointwise))) && equal(last.attr("in_channels"), first.attr("out_channels")) &&
        truthy(core.attr("is_fully_pointwise")()))
        return make_list(first, last);
    return make_list(first, core, last);
}

/// The Tucker-2 factors of `weights` over its channel axes, through the search's memo.
TuckerFactors tucker_factors(const Deps &d, py::object weights, py::object rank1, py::object rank2, py::object init) {
    auto [core, first, last] = unpack_three(d.tucker2(weights, rank1, rank2, init));
    return {core, first, last};
}

py::object tucker_transform(const Deps &d, py::object self, py::object layer, py::object rank1, py::object rank2) {
    require_plain_convolution(d, self, layer);
    check_rank(d, rank1, "rank1");
    check_rank(d, rank2, "rank2");
    py::object W = layer.attr(PYX_ID(weights));
    py::object use_bias = layer.attr("use_bias");
    const size_t ndim = shape_of(W).size();
    const bool transposed = is_transposed(d, layer);
    if (transposed) W = d.np.attr("transpose")(W, swap_channel_axes(ndim));
    py::object init = self.attr(PYX_ID(init_method));
    TuckerFactors factors;
    try {
        // A whole float rank counts as its integer, which is what slices an unfolding.
        factors = tucker_factors(d, d.np.attr("asarray")(W), py::int_(rank1), py::int_(rank2), init);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        if (auto fallback = tucker_fallback(d, self, layer, rank1, rank2, e)) return *fallback;
        throw;
    }
    return tucker_block(d, self, layer, use_bias, factors, ndim, transposed);
}

py::object define_tucker(py::module_ &m, const Deps &d) {
    return registered(d, pyx::ClassBuilder(m, "Tucker", pyx::bases(d.RankBasedPrimitive))
        .doc("Replaces a convolution by a pointwise, core and pointwise block from a Tucker-2 factorisation.")
        .attr("NAME", py::str("tucker"))
        .attr("DEFAULTS", py::dict("rank"_a = 4, "strictly_size_decreasing"_a = true, "init_method"_a = "svd",
                                   "remove_pointwise"_a = false, "raise_scipy"_a = false))
        .def("__init__", [&d](py::object self, py::args args, py::object init_method, py::object remove_pointwise,
                              py::object raise_scipy, py::kwargs kwargs) {
            tucker_init(d, self, args, init_method, remove_pointwise, raise_scipy, kwargs);
        }, "init_method"_a = "svd", "remove_pointwise"_a = false, "raise_scipy"_a = false,
           "init_method is tensorly's; raise_scipy lets a factorisation failure at equal ranks through; the other "
           "arguments go to RankBasedPrimitive.")
        .def("_modify_rank", [&d](py::object self, py::object layer) { return tucker_ranks(d, self, layer); },
             "layer"_a, "The (rank1, rank2) pair used on `layer`, a convolution of one group.")
        .def("_estimate_size", [&d](py::object self, py::object layer, py::object rank1, py::object rank2) {
            return tucker_estimate(d, self, layer, rank1, rank2);
        }, "layer"_a, "rank1"_a, "rank2"_a, "The size of the three-layer block of ranks (rank1, rank2), without bias.")
        .def("_rank_transform_layer", [&d](py::object self, py::object layer, py::object rank1, py::object rank2) {
            return tucker_transform(d, self, layer, rank1, rank2);
        }, "layer"_a, "rank1"_a, "rank2"_a,
             "The factorised block of `layer`, or None when the factorisation failed and cannot be retried.")
        .finalize());
}

// ---------------------------------------------------------------------- CP

void cp_init(const Deps &d, py::object self, py::args args, py::object init_method, py::object n_iter_max,
             py::object tol, py::object remove_pointwise, py::kwargs kwargs) {
    pyx::super(d.CP, self).attr("__init__")(*args, **kwargs);
    check_equal_pair(self);
    self.attr(PYX_ID(init_method)) = init_method;
    self.attr(PYX_ID(n_iter_max)) = n_iter_max;
    self.attr(PYX_ID(tol)) = tol;
    self.attr(PYX_ID(remove_pointwise)) = remove_pointwise;
}

Count cp_estimate(const Deps &d, py::object self, py::object layer, py::object rank1, py::object rank2) {
    auto shape = require_plain_convolution(d, self, layer);
    return cp_size(Count(int_arg<int64_t>(layer.attr("in_channels"), "in_channels")),
                   Count(int_arg<int64_t>(layer.attr("out_channels"), "out_channels")), rank_count(d, rank1, "rank1"),
                   rank_count(d, rank2, "rank2"), Count(sum_from(shape, 2)));
}

/// One depthwise layer per spatial axis, each holding its factor as a kernel along
/// that axis only, with that axis's stride and padding.
py::list cp_depthwise_layers(const Deps &d, py::object framework, py::object layer, py::list factors, int64_t dims,
                             bool transposed) {
    py::object depthwise_cls = framework.attr("get_conv_depthwise_cls")(layer);
    py::object dilation = layer.attr("dilation");
    py::tuple layer_stride(layer.attr("stride")), layer_padding(layer.attr("padding"));
    // Each depthwise layer strides along its own axis only, so it also adds the
    // output padding of that axis only.
    py::tuple layer_output_padding = transposed ? py::tuple(layer.attr("output_padding")) : py::tuple();
    py::list layers;
    for (int64_t i = 0; i < dims; ++i) {
        const size_t axis = static_cast<size_t>(i);
        py::object depthwise_w = factors[axis + 2];
        auto dw_shape = shape_of(depthwise_w);
        std::vector<int64_t> kernel(dims, 1), stride(dims, 1), padding(dims, 0), output_padding(dims, 0);
        kernel[axis] = dw_shape[0];
        stride[axis] = int_arg<int64_t>(layer_stride[axis], "stride");
        padding[axis] = int_arg<int64_t>(layer_padding[axis], "padding");
        if (transposed) output_padding[axis] = int_arg<int64_t>(layer_output_padding[axis], "output_padding");
        // Padding along one axis in a mode that is not zeros, then along the next,
        // gives the border the layer's own padding gives along both at once.
        py::object dw = depthwise_cls.attr("build")(
            "in_channels"_a = dw_shape[1], "out_channels"_a = dw_shape[1], "groups"_a = dw_shape[1],
            "kernel_size"_a = int_tuple(kernel), "stride"_a = int_tuple(stride), "padding"_a = int_tuple(padding),
            "dilation"_a = dilation, "use_bias"_a = false,
            **with_padding_mode(output_padding_kwargs(int_tuple(output_padding)), layer));
        std::vector<int64_t> new_axes;
        for (int64_t a = 1; a <= dims + 1; ++a)
            if (a != i + 2) new_axes.push_back(a);
        dw.attr(PYX_ID(weights)) = d.np.attr("expand_dims")(d.np.attr("transpose")(depthwise_w), int_tuple(new_axes));
        layers.append(dw);
    }
    return layers;
}

bool all_finite(const Deps &d, py::handle array) { return truthy(d.np.attr("isfinite")(array).attr("all")()); }

/// parafac's decomposition of the weights at `rank`, or None when they are singular
/// or the iterations diverged (factors that are not finite).
py::object cp_decomposition(const Deps &d, py::object self, py::object W, py::object rank, int64_t dims) {
    py::object init = self.attr(PYX_ID(init_method));
    if (dims > 2 && !equal(init, py::str("random"))) {
        debug(d, "Forcing 'random' init method for ConvND where N > 2");
        init = py::str("random");
    }
    py::object decomposition;
    try {
        decomposition = d.parafac(W, rank, init, self.attr(PYX_ID(n_iter_max)), self.attr(PYX_ID(tol)));
    } catch (py::error_already_set &e) {
        if (!e.matches(d.LinAlgError)) throw;
        d.logger.attr("warning")("SingularMatrix error, cancelling CP on layer");
        self.attr(PYX_ID(declined)) = py::str("its weights are singular at this rank, so CP cannot factorise them");
        return py::none();
    }
    for (py::handle factor : decomposition[py::int_(1)])
        if (!all_finite(d, factor)) {
            d.logger.attr("warning")("CP gave factors that are not finite, cancelling CP on layer");
            self.attr(PYX_ID(declined)) = py::str("CP's factors of its weights are not finite at this rank");
            return py::none();
        }
    return decomposition;
}

py::object cp_transform(const Deps &d, py::object self, py::object layer, py::object rank1, py::object rank2) {
    require_plain_convolution(d, self, layer);
    check_rank(d, rank1, "rank1");
    check_rank(d, rank2, "rank2");
    pyx::check(equal(rank1, rank2), "CP takes one rank: rank1 and rank2 must be equal, got " + text(rank1) + " and " +
                                        text(rank2));
    py::object W = layer.attr(PYX_ID(weights));
    py::object use_bias = layer.attr("use_bias");
    const bool transposed = is_transposed(d, layer);
    if (transposed) W = d.np.attr("transpose")(W, swap_channel_axes(shape_of(W).size()));
    const int64_t dims = int_arg<int64_t>(layer.attr("DIM"), "DIM");
    py::object decomposition = cp_decomposition(d, self, W, rank1, dims);
    if (decomposition.is_none()) return py::none();
    py::list factors(decomposition[py::int_(1)]);
    pyx::check(static_cast<int64_t>(factors.size()) == dims + 2,
               "parafac must give one factor per axis of the weights (" + std::to_string(dims + 2) + "), gave " +
                   std::to_string(factors.size()));
    py::object w_last = factors[0], w_first = factors[1];
    auto first_shape = shape_of(w_first), last_shape = shape_of(w_last);

    py::object framework = self.attr(PYX_ID(framework));
    py::object forward_cls = framework.attr("get_conv_forward_cls")(layer);
    py::object dilation = layer.attr("dilation");
    py::object s_to_r = build_pointwise(forward_cls, first_shape[0], first_shape[1], dilation, py::bool_(false));
    py::object r_to_t = build_pointwise(forward_cls, last_shape[1], last_shape[0], dilation, use_bias);
    py::list depthwise_layers;
    if (!(truthy(layer.attr("is_fully_pointwise")()) && truthy(self.attr(PYX_ID(remove_pointwise)))))
        depthwise_layers = cp_depthwise_layers(d, framework, layer, factors, dims, transposed);
    if (truthy(use_bias)) r_to_t.attr(PYX_ID(bias)) = layer.attr(PYX_ID(bias));
    py::tuple expand_axis = spatial_axes(dims);
    s_to_r.attr(PYX_ID(weights)) = d.np.attr("expand_dims")(d.np.attr("transpose")(w_first), expand_axis);
    r_to_t.attr(PYX_ID(weights)) = d.np.attr("expand_dims")(w_last, expand_axis);

    py::list result;
    result.append(s_to_r);
    for (py::handle dw : depthwise_layers) result.append(dw);
    result.append(r_to_t);
    return result;
}

py::object define_cp(py::module_ &m, const Deps &d) {
    return registered(d, pyx::ClassBuilder(m, "CP", pyx::bases(d.RankBasedPrimitive))
        .doc("Replaces a convolution by pointwise, per-axis depthwise and pointwise layers from a CP factorisation.")
        .attr("NAME", py::str("cp"))
        .attr("DEFAULTS", py::dict("rank"_a = 4, "strictly_size_decreasing"_a = true, "init_method"_a = "svd",
                                   "n_iter_max"_a = 200, "tol"_a = 1e-06, "remove_pointwise"_a = true))
        .attr("_BOUNDED_RANKS", py::bool_(false))
        .def("__init__", [&d](py::object self, py::args args, py::object init_method, py::object n_iter_max,
                              py::object tol, py::object remove_pointwise, py::kwargs kwargs) {
            cp_init(d, self, args, init_method, n_iter_max, tol, remove_pointwise, kwargs);
        }, "init_method"_a = "svd", "n_iter_max"_a = 200, "tol"_a = 1e-6, "remove_pointwise"_a = true,
           "init_method, n_iter_max and tol are parafac's; remove_pointwise leaves out the depthwise layers of a "
           "pointwise kernel; the other arguments go to RankBasedPrimitive.")
        .def("_modify_rank", [&d](py::object self, py::object layer) {
            return smaller_pair(pyx::super(d.CP, self).attr("_modify_rank")(layer));
        }, "layer"_a, "The smaller of the two ranks, twice.")
        .def("_estimate_size", [&d](py::object self, py::object layer, py::object rank1, py::object rank2) {
            return cp_estimate(d, self, layer, rank1, rank2);
        }, "layer"_a, "rank1"_a, "rank2"_a, "The size of the CP block of rank rank1, without bias.")
        .def("_rank_transform_layer", [&d](py::object self, py::object layer, py::object rank1, py::object rank2) {
            return cp_transform(d, self, layer, rank1, rank2);
        }, "layer"_a, "rank1"_a, "rank2"_a,
             "The CP block of `layer`, or None when its weights are singular or the factors are not finite.")
        .finalize());
}

// --------------------------------------------------------------------- SVD

/// The smaller rank twice, once the layer is one that SVD factorises.
py::tuple svd_ranks(const Deps &d, py::object self, py::object layer) {
    require_linear(d, self, layer);
    return smaller_pair(pyx::super(d.SVDLinear, self).attr("_modify_rank")(layer));
}

Count svd_estimate(const Deps &d, py::object self, py::object layer, py::object rank1, py::object rank2) {
    require_linear(d, self, layer);
    return svd_size(Count(int_arg<int64_t>(layer.attr("in_dimensions"), "in_dimensions")),
                    Count(int_arg<int64_t>(layer.attr("out_dimensions"), "out_dimensions")),
                    rank_count(d, rank1, "rank1"), rank_count(d, rank2, "rank2"));
}

py::list svd_transform(const Deps &d, py::object self, py::object layer, py::object rank1, py::object rank2) {
    require_linear(d, self, layer);
    check_rank(d, rank1, "rank1");
    check_rank(d, rank2, "rank2");
    pyx::check(equal(rank1, rank2), "SVD takes one rank: rank1 and rank2 must be equal, got " + text(rank1) + " and " +
                                        text(rank2));
    py::object W = d.np.attr("transpose")(layer.attr(PYX_ID(weights)));
    py::object use_bias = layer.attr("use_bias");
    py::tuple usv(d.truncated_svd(W, rank1));
    py::object U = usv[0], S = usv[1], V = usv[2];
    py::object cls = py::type::of(layer);
    py::object layer_U =
        cls.attr("build")("in_dimensions"_a = shape_of(U)[0], "out_dimensions"_a = rank1, "use_bias"_a = false);
    py::object layer_S = cls.attr("build")("in_dimensions"_a = rank1, "out_dimensions"_a = rank1, "use_bias"_a = false);
    py::object layer_V =
        cls.attr("build")("in_dimensions"_a = rank1, "out_dimensions"_a = shape_of(V)[1], "use_bias"_a = use_bias);
    layer_U.attr(PYX_ID(weights)) = d.np.attr("transpose")(U);
    layer_S.attr(PYX_ID(weights)) = d.np.attr("diag")(S);
    layer_V.attr(PYX_ID(weights)) = d.np.attr("transpose")(V);
    if (truthy(use_bias)) layer_V.attr(PYX_ID(bias)) = layer.attr(PYX_ID(bias));
    return make_list(layer_U, layer_S, layer_V);
}

py::object define_svd_linear(py::module_ &m, const Deps &d) {
    return registered(d, pyx::ClassBuilder(m, "SVDLinear", pyx::bases(d.RankBasedPrimitive))
        .doc("Replaces a linear layer by three linear layers from a truncated SVD of its weights.")
        .attr("NAME", py::str("svd"))
        .attr("DEFAULTS", py::dict("rank"_a = 4, "strictly_size_decreasing"_a = true))
        .def("__init__", [&d](py::object self, py::args args, py::kwargs kwargs) {
            pyx::super(d.SVDLinear, self).attr("__init__")(*args, **kwargs);
            check_equal_pair(self);
        }, "The arguments of RankBasedPrimitive; a rank pair must hold one rank twice.")
        .def("_modify_rank", [&d](py::object self, py::object layer) { return svd_ranks(d, self, layer); }, "layer"_a,
             "The smaller of the two ranks, twice, for `layer`, a linear layer.")
        .def("_estimate_size", [&d](py::object self, py::object layer, py::object rank1, py::object rank2) {
            return svd_estimate(d, self, layer, rank1, rank2);
        }, "layer"_a, "rank1"_a, "rank2"_a, "The size of the three linear layers of rank rank1, without bias.")
        .def("_rank_transform_layer", [&d](py::object self, py::object layer, py::object rank1, py::object rank2) {
            return svd_transform(d, self, layer, rank1, rank2);
        }, "layer"_a, "rank1"_a, "rank2"_a, "The U, diag(S) and V layers replacing `layer`.")
        .finalize());
}

// ------------------------------------------------------------ SVD, two layers

/// Two-layer SVD block without bias: the kernel of the layer from its inputs to r
/// channels, then a pointwise layer from r to its outputs.
Count svd2l_size(const Count &in, const Count &out, const Count &r, const Count &kernel_volume) {
    return Count(in * kernel_volume * r + r * out);
}

/// The output-side rank twice, cut to what the SVD of the (out, in x kernel)
/// matrix holds.
py::tuple svd2l_ranks(const Deps &d, py::object self, py::object layer) {
    auto shape = require_plain_convolution(d, self, layer);
    py::object r = ranks_for_layer(d, self, layer)[0];
    py::int_ inner(product(shape, 1));
    if (greater(r, inner)) r = inner;
    return py::make_tuple(r, r);
}

Count svd2l_estimate(const Deps &d, py::object self, py::object layer, py::object rank1) {
    auto shape = require_plain_convolution(d, self, layer);
    // A transposed layer is left as it is (see the transform).
    if (is_transposed(d, layer)) return Count(d.get_layer_size(layer));
    return svd2l_size(Count(shape[1]), Count(shape[0]), rank_count(d, rank1, "rank1"), Count(product(shape, 2)));
}

py::object svd2l_transform(const Deps &d, py::object self, py::object layer, py::object rank1) {
    auto shape = require_plain_convolution(d, self, layer);
    const int64_t requested = rank_extent(d, rank1, "rank1");
    // A transposed convolution's kernel acts on its output side: its factors would
    // form a pointwise layer followed by the kernel, not this block.
    if (is_transposed(d, layer)) {
        return decline(d, self,
                       operator_label(self) + " leaves the " + type_name(layer) +
                           " alone: it factorises forward convolutions only",
                       "it factorises forward convolutions only, and this one is transposed");
    }
    const int64_t out = shape[0], in = shape[1], inner = product(shape, 1);
    const int64_t r = std::min({requested, out, inner});
    py::object W = layer.attr(PYX_ID(weights));
    py::tuple usv(d.truncated_svd(W.attr("reshape")(out, inner), py::int_(r)));
    // The singular values are split evenly between the two layers, which keeps
    // their weights on one scale for fine-tuning.
    py::object root = d.np.attr("sqrt")(usv[1]);
    py::object U = usv[0], V = usv[2];
    std::vector<int64_t> kernel_shape{r, in};
    for (size_t i = 2; i < shape.size(); ++i) kernel_shape.push_back(shape[i]);
    py::object first_w = (root.attr("reshape")(-1, 1) * V).attr("reshape")(int_tuple(kernel_shape));
    py::object last_w = d.np.attr("expand_dims")(U * root.attr("reshape")(1, -1),
                                                 spatial_axes(static_cast<int64_t>(shape.size()) - 2));

    py::object use_bias = layer.attr("use_bias");
    py::object dilation = layer.attr("dilation");
    py::object first = py::type::of(layer).attr("build")(
        "in_channels"_a = in, "out_channels"_a = r, "kernel_size"_a = layer.attr("kernel_size"),
        "stride"_a = layer.attr("stride"), "padding"_a = layer.attr("padding"), "dilation"_a = dilation,
        "use_bias"_a = false, **with_padding_mode(py::dict(), layer));
    py::object forward_cls = self.attr(PYX_ID(framework)).attr("get_conv_forward_cls")(layer);
    py::object last = build_pointwise(forward_cls, r, out, dilation, use_bias);
    first.attr(PYX_ID(weights)) = first_w.attr("astype")(W.attr("dtype"));
    last.attr(PYX_ID(weights)) = last_w.attr("astype")(W.attr("dtype"));
    if (truthy(use_bias)) last.attr(PYX_ID(bias)) = layer.attr(PYX_ID(bias));
    return make_list(first, last);
}

py::object define_svd_convolution(py::module_ &m, const Deps &d) {
    return registered(d, pyx::ClassBuilder(m, "SVDConvolution", pyx::bases(d.RankBasedPrimitive))
        .doc("Replaces a convolution by its kernel to r channels and a pointwise layer to its outputs, from a "
             "truncated SVD of its (out, in x kernel) weight matrix.")
        .attr("NAME", py::str("svd2l"))
        .def("_modify_rank", [&d](py::object self, py::object layer) { return svd2l_ranks(d, self, layer); },
             "layer"_a, "The output-side rank twice, at most what the SVD of the layer's weight matrix holds.")
        .def("_estimate_size", [&d](py::object self, py::object layer, py::object rank1, py::object) {
            return svd2l_estimate(d, self, layer, rank1);
        }, "layer"_a, "rank1"_a, "rank2"_a, "The size of the two-layer block of rank rank1, without bias.")
        .def("_rank_transform_layer", [&d](py::object self, py::object layer, py::object rank1, py::object) {
            return svd2l_transform(d, self, layer, rank1);
        }, "layer"_a, "rank1"_a, "rank2"_a,
             "The two layers replacing `layer`, or None for a transposed convolution, which it leaves alone.")
        .finalize());
}

// ----------------------------------------------------------------- slicing

void slicing_init(const Deps &d, py::object self, py::object framework, py::object rank,
                  py::object expansion_algorithm) {
    pyx::super(d.TensorSlicing, self).attr("__init__")(framework, rank, "strictly_size_decreasing"_a = false);
    // Refused here, not at the first transform, when it cannot even be compared.
    expansion_from(expansion_algorithm);
    self.attr(PYX_ID(expansion_algorithm)) = expansion_algorithm;
}

/// What slicing resizes: the inner widths of a block, so at least two layers, given
/// as a sequence (a LayerGroup).
void check_block(py::handle self, py::handle layer_group) {
    if (PyUnicode_Check(layer_group.ptr()) || !PySequence_Check(layer_group.ptr()))
        pyx::raise(PyExc_TypeError, operator_label(self) + " works on a group of layers (a factorised block), not on " +
                                        type_name(layer_group));
    const size_t n = py::len(layer_group);
    if (n < 2)
        pyx::raise(PyExc_ValueError, operator_label(self) + " needs a block of at least two layers, got " +
                                         std::to_string(n));
}

py::tuple slicing_ranks(const Deps &d, py::object self, py::object layer_group) {
    check_block(self, layer_group);
    if (py::len(layer_group) == 3)
        return py::tuple(pyx::super(d.TensorSlicing, self).attr("_modify_rank")(layer_group[py::int_(1)]));
    py::object rank = self.attr(PYX_ID(rank));
    if (is_integral(d, rank)) return py::make_tuple(rank, rank);
    auto [a, b] = unpack_pair(rank);
    pyx::check(equal(a, b), "Ill defined rank " + text(rank) + " for tensor slicing operation over layers " +
                                text(layer_group));
    return py::make_tuple(a, a);
}

/// A new layer of the same class and settings, holding the same arrays.
py::object copy_layer(const Deps &d, py::handle layer) {
    py::object cls = py::type::of(layer);
    py::object copy;
    if (is_instance(layer, d.BaseConvolution)) {
        py::dict extra = with_padding_mode(
            is_transposed(d, layer) ? output_padding_kwargs(layer.attr("output_padding")) : py::dict(), layer);
        copy = cls.attr("build")(
            "in_channels"_a = layer.attr("in_channels"), "out_channels"_a = layer.attr("out_channels"),
            "kernel_size"_a = layer.attr("kernel_size"), "stride"_a = layer.attr("stride"),
            "padding"_a = layer.attr("padding"), "dilation"_a = layer.attr("dilation"),
            "groups"_a = layer.attr("groups"), "use_bias"_a = layer.attr("use_bias"), **extra);
    } else if (is_instance(layer, d.Linear)) {
        copy = cls.attr("build")("in_dimensions"_a = layer.attr("in_dimensions"),
                                 "out_dimensions"_a = layer.attr("out_dimensions"),
                                 "use_bias"_a = layer.attr("use_bias"));
    } else {
        pyx::raise(PyExc_RuntimeError, "slicing only implemented for Linear or Convolution");
    }
    weight_shape(d, layer);
    copy.attr(PYX_ID(weights)) = layer.attr(PYX_ID(weights));
    if (truthy(layer.attr("use_bias"))) copy.attr(PYX_ID(bias)) = layer.attr(PYX_ID(bias));
    return copy;
}

// The transform reaches the static steps through the class, as a Python caller would.
void slice_through_class(const Deps &d, py::handle layer, py::object ranks, SliceAxis axis, Fill fill) {
    d.TensorSlicing.attr("_slice")(layer, ranks, static_cast<int>(axis), fill_code(fill));
}

void widen_through_class(const Deps &d, py::handle layer1, py::handle layer2, py::object dim, bool noise) {
    d.TensorSlicing.attr("_widen_layers")(layer1, layer2, dim, noise);
}

/// Every layer of the block cut (or padded) to the new ranks.
py::list cut_block(const Deps &d, py::list copies, py::tuple new_ranks, Fill fill) {
    const size_t n = copies.size();
    slice_through_class(d, copies[0], new_ranks, SliceAxis::first, fill);
    for (size_t i = 1; i + 1 < n; ++i) slice_through_class(d, copies[i], new_ranks, SliceAxis::middle, fill);
    slice_through_class(d, copies[n - 1], new_ranks, SliceAxis::last, fill);
    return copies;
}

// Extent 0 is the output count and extent 1 the input count, as _slice reads
// them: a transposed Tucker core would otherwise be cut on the wrong axis.
py::object block_extent(const Deps &d, py::handle layer, int axis) {
    py::object shape = layer_weights_shape(layer);
    return shape[py::int_(input_first(d, layer) ? 1 - axis : axis)];
}

/// A Tucker block: each inner width is widened by replication or cut on its own.
py::list resize_tucker_block(const Deps &d, py::list copies, py::object rank1, py::object rank2, bool noise) {
    py::tuple new_ranks = py::make_tuple(rank1, rank2);
    py::object first = copies[0], middle = copies[1], last = copies[2];
    if (greater(rank1, block_extent(d, first, 0))) {
        widen_through_class(d, first, middle, rank1, noise);
    } else {
        slice_through_class(d, first, new_ranks, SliceAxis::first, Fill::zeroes);
        slice_through_class(d, middle, py::make_tuple(rank1, block_extent(d, middle, 0)), SliceAxis::middle,
                            Fill::zeroes);
    }
    if (greater(rank2, block_extent(d, last, 1))) {
        widen_through_class(d, middle, last, rank2, noise);
    } else {
        slice_through_class(d, last, new_ranks, SliceAxis::last, Fill::zeroes);
        slice_through_class(d, middle, py::make_tuple(block_extent(d, middle, 1), rank2), SliceAxis::middle,
                            Fill::zeroes);
    }
    return copies;
}

/// The replicating expansions: a pair of layers or a Tucker block widens by
/// replicating units; any other block is cut and padded.
py::list resize_by_replication(const Deps &d, py::list copies, py::object rank1, py::object rank2, bool noise,
                               bool is_tucker) {
    const Fill fill = noise ? Fill::sample : Fill::zeroes;
    if (copies.size() == 2) {
        py::object r = less(rank1, rank2) ? rank2 : rank1;
        if (greater(r, block_extent(d, copies[0], 0))) {
            widen_through_class(d, copies[0], copies[1], r, noise);
            return copies;
        }
        return cut_block(d, copies, py::make_tuple(rank1, rank2), fill);
    }
    if (copies.size() == 3 && is_tucker) return resize_tucker_block(d, copies, rank1, rank2, noise);
    return cut_block(d, copies, py::make_tuple(rank1, rank2), fill);
}

py::list slicing_transform(const Deps &d, py::object self, py::object layer_group, py::object rank1,
                           py::object rank2) {
    check_block(self, layer_group);
    check_rank(d, rank1, "rank1");
    check_rank(d, rank2, "rank2");
    py::list copies;
    for (py::handle layer : layer_group) copies.append(copy_layer(d, layer));
    py::object meta = py::getattr(layer_group, "meta", py::none());
    py::object primitive = meta.is_none() ? py::none() : meta.attr("get")("primitive");
    const bool is_tucker = equal(primitive, py::str("tucker"));
    switch (expansion_from(self.attr(PYX_ID(expansion_algorithm)))) {
    case Expansion::replication: return resize_by_replication(d, copies, rank1, rank2, false, is_tucker);
    case Expansion::noisy_replication: return resize_by_replication(d, copies, rank1, rank2, true, is_tucker);
    case Expansion::zero_padding: return cut_block(d, copies, py::make_tuple(rank1, rank2), Fill::zeroes);
    case Expansion::sample_padding: break;
    }
    return cut_block(d, copies, py::make_tuple(rank1, rank2), Fill::sample);
}

/// A tensor of `shape` and W's element type filled for the entries W does not cover.
py::object filled_tensor(const Deps &d, py::handle W, const std::vector<int64_t> &shape, Fill fill) {
    py::object dtype = W.attr("dtype");
    if (fill == Fill::zeroes) return d.np.attr("zeros")(int_tuple(shape), "dtype"_a = dtype);
    py::object drawn = d.np.attr("random").attr("normal")(W.attr("mean")(), W.attr("std")(), int_tuple(shape));
    return (drawn / py::int_(10)).attr("astype")(dtype);
}

void slice_layer(const Deps &d, py::object layer, py::object new_ranks, py::object axis_type, py::object init_type) {
    const SliceAxis axis = slice_axis_from(axis_type);
    const size_t ndim = channel_layer_shape(d, d.TensorSlicing, layer).size();
    auto [r0, r1] = pair_arg(new_ranks, "new_ranks");
    // The first layer of a block keeps only rank1 and the last only rank2.
    const int64_t rank1 = axis == SliceAxis::last ? 0 : rank_extent(d, r0, "new_ranks[0]");
    const int64_t rank2 = axis == SliceAxis::first ? 0 : rank_extent(d, r1, "new_ranks[1]");
    py::object W = layer.attr(PYX_ID(weights));
    const bool grouped = is_grouped(d, layer);
    const bool swap = input_first(d, layer);
    py::tuple axes = swap_channel_axes(ndim);
    if (swap) W = d.np.attr("transpose")(W, axes);
    auto shape = shape_of(W);
    auto [e_out, e_in] = slice_extents(axis, shape[0], shape[1], rank1, rank2);
    if (grouped) {
        e_in = 1;
        layer.attr("groups") = py::int_(e_out);
    }
    // An unknown fill is refused only now, after a grouped layer took its new group
    // count: callers have always seen it in that order.
    const Fill fill = fill_from(init_type);
    std::vector<int64_t> new_shape = shape;
    new_shape[0] = e_out;
    new_shape[1] = e_in;
    py::object fresh = filled_tensor(d, W, new_shape, fill);
    const int64_t keep_out = std::min(e_out, shape[0]), keep_in = std::min(e_in, shape[1]);
    py::tuple region = py::make_tuple(slice_to(keep_out), slice_to(keep_in));
    fresh[region] = W[region];
    if (swap) fresh = d.np.attr("transpose")(fresh, axes);
    layer.attr(PYX_ID(weights)) = fresh;
    py::tuple names = sin_sout(d, layer);
    // A grouped layer's input width is its group count times the per-group input.
    const int64_t in_width = grouped ? e_out * e_in : e_in;
    py::setattr(layer, names[0], py::int_(in_width));
    py::setattr(layer, names[1], py::int_(e_out));
}

/// A layer's weights and a zero tensor whose `axis` is `dim` wide, holding them first.
struct Widening {
    py::object old_weights, new_weights;
    std::vector<int64_t> shape;
};

Widening widening_of(const Deps &d, py::handle layer, size_t axis, int64_t dim) {
    auto shape = channel_layer_shape(d, d.TensorSlicing, layer);
    py::object W = layer.attr(PYX_ID(weights));
    pyx::check(shape[axis] < dim, "new_dim must be above the width it widens (" + std::to_string(shape[axis]) +
                                      "), got " + std::to_string(dim));
    std::vector<int64_t> new_shape = shape;
    new_shape[axis] = dim;
    py::object fresh = d.np.attr("zeros")(int_tuple(new_shape), "dtype"_a = W.attr("dtype"));
    fresh[py::make_tuple(slice_to(shape[0]), slice_to(shape[1]))] = W;
    return {W, fresh, shape};
}

// Function-preserving widening: every new unit of layer1 copies a unit drawn at
// random, and layer2 shares that unit's outgoing weights among its copies.
void widen_layers(const Deps &d, py::object layer1, py::object layer2, py::object new_dim, py::object noise) {
    if (is_transposed(d, layer1) || is_transposed(d, layer2))
        pyx::raise(d.NotSupportedError, "widening layers is not supported for ConvTranspose");
    // The new width is a rank of the block, given as the ranks are.
    const int64_t dim = rank_extent(d, new_dim, "new_dim");
    Widening w1 = widening_of(d, layer1, 0, dim), w2 = widening_of(d, layer2, 1, dim);
    pyx::check(w1.shape[0] == w2.shape[1], "layer2 must take the outputs of layer1: it has " +
                                               std::to_string(w2.shape[1]) + " inputs for " +
                                               std::to_string(w1.shape[0]) + " outputs");
    const int64_t s = w1.shape[0], n = dim - s;

    py::object idx = d.np.attr("random").attr("randint")(0, s, "size"_a = n);
    std::vector<int64_t> sources = idx.attr("tolist")().cast<std::vector<int64_t>>();
    auto counts = replication_counts(sources);
    w1.new_weights[slice_from(s)] = w1.old_weights[idx];
    std::vector<double> factors;
    for (int64_t i : sources) factors.push_back(1.0 / static_cast<double>(counts[i] + 1));
    std::vector<int64_t> factor_shape(w2.shape.size(), 1);
    factor_shape[1] = n;
    py::object f = d.np.attr("array")(py::cast(factors)).attr("reshape")(int_tuple(factor_shape));
    py::object columns = py::make_tuple(slice_all(), slice_from(s));
    w2.new_weights[columns] = py::object(w2.old_weights[py::make_tuple(slice_all(), idx)]) * f;
    for (auto [i, c] : counts) {
        py::tuple col = py::make_tuple(slice_all(), py::int_(i));
        w2.new_weights[col] = py::object(w2.new_weights[col]) / py::float_(static_cast<double>(c + 1));
    }
    if (truthy(noise)) {
        py::object z1 = d.np.attr("random").attr("standard_normal")();
        w1.new_weights = w1.new_weights + py::float_(0.0001) * z1;
        py::object z2 = d.np.attr("random").attr("standard_normal")();
        w2.new_weights = w2.new_weights + py::float_(0.0001) * z2;
        w1.new_weights = w1.new_weights.attr("astype")(w1.old_weights.attr("dtype"));
        w2.new_weights = w2.new_weights.attr("astype")(w2.old_weights.attr("dtype"));
    }
    py::tuple names = sin_sout(d, layer1);
    layer1.attr(PYX_ID(weights)) = w1.new_weights;
    py::setattr(layer1, names[1], w1.new_weights.attr("shape")[py::int_(0)]);
    layer2.attr(PYX_ID(weights)) = w2.new_weights;
    py::setattr(layer2, names[0], w2.new_weights.attr("shape")[py::int_(1)]);
}

py::object define_tensor_slicing(py::module_ &m, const Deps &d) {
    return registered(d, pyx::ClassBuilder(m, "TensorSlicing", pyx::bases(d.RankBasedPrimitive))
        .doc("Cuts or widens the inner widths (ranks) of a factorised block.")
        .attr("NAME", py::str("slicing"))
        .attr("DEFAULTS", py::dict("rank"_a = 4, "expansion_algorithm"_a = 1))
        .attr("_BOUNDED_RANKS", py::bool_(false))
        .def("__init__", [&d](py::object self, py::object framework, py::object rank, py::object expansion_algorithm) {
            slicing_init(d, self, framework, rank, expansion_algorithm);
        }, "framework"_a, "rank"_a, "expansion_algorithm"_a = 1,
             "expansion_algorithm: 1 pads a widened rank with zeros, 3 and 4 replicate units of a pair or a Tucker "
             "block (4 with noise), any other value pads with samples drawn around the weights.")
        .def("estimate_size", [&d](py::object self, py::object layer_group) {
            return d.Primitive.attr("estimate_size")(self, layer_group);
        }, "layer_group"_a, "The size of the resized block, counted on the block the transform gives.")
        .def("_estimate_size", [](py::object, py::object, py::object, py::object) -> py::object {
            pyx::raise(PyExc_NotImplementedError, "This private method should not be called");
        }, "layer"_a, "rank1"_a, "rank2"_a, "Not used: the size is counted on the resized block.")
        .def("_modify_rank", [&d](py::object self, py::object layer_group) {
            return slicing_ranks(d, self, layer_group);
        }, "layer_group"_a, "The new (rank1, rank2); a block of two layers takes one rank.")
        .def("_rank_transform_layer", [&d](py::object self, py::object layer_group, py::object rank1,
                                           py::object rank2) {
            return slicing_transform(d, self, layer_group, rank1, rank2);
        }, "layer_group"_a, "rank1"_a, "rank2"_a, "Copies of the block's layers resized to the new ranks.")
        .def_staticmethod("get_sin_sout", [&d](py::object layer) { return sin_sout(d, layer); }, "layer"_a,
                          "The names of a layer's input-size and output-size attributes.")
        .def_staticmethod("_slice", [&d](py::object layer, py::object new_ranks, py::object axis_type,
                                         py::object init_type) {
            slice_layer(d, layer, new_ranks, axis_type, init_type);
        }, "layer"_a, "new_ranks"_a, "axis_type"_a, "init_type"_a = "zeroes",
             "Cuts or pads one layer of a block in place: axis_type 0 first, 1 last, 2 middle layer; "
             "init_type 'zeroes' or 'sample' fills what it gains.")
        .def_staticmethod("_widen_layers", [&d](py::object layer1, py::object layer2, py::object new_dim,
                                                py::object noise) {
            widen_layers(d, layer1, layer2, new_dim, noise);
        }, "layer1"_a, "layer2"_a, "new_dim"_a, "noise"_a = true,
             "Widens the width between two layers to new_dim in place, keeping their function (up to the noise).")
        .finalize());
}

// ----------------------------------------------------------------- abscale

void abscale_init(const Deps &d, py::object self, py::object framework, py::object alpha, py::object beta,
                  py::object axis) {
    pyx::super(d.AlphaBetaScaleLayer, self).attr("__init__")(framework);
    self.attr(PYX_ID(alpha)) = alpha;
    self.attr(PYX_ID(beta)) = beta;
    self.attr(PYX_ID(axis)) = axis;
}

py::object abscale_transform(const Deps &d, py::object self, py::object layer) {
    py::object W = layer.attr(PYX_ID(weights));
    const auto shape = shape_of(W);
    const int64_t ndim = static_cast<int64_t>(shape.size());
    int64_t axis = int_arg<int64_t>(self.attr(PYX_ID(axis)), "axis", /*allow_bool=*/false);
    if (axis < -ndim || axis >= ndim)
        pyx::raise(PyExc_ValueError, "axis must be an axis of the weights of the " + type_name(layer) + " (shape " +
                                         text(int_tuple(shape)) + "), got " + std::to_string(axis));
    if (axis < 0) axis += ndim;
    py::object alpha = d.np.attr("asarray")(self.attr(PYX_ID(alpha)));
    const auto alpha_shape = shape_of(alpha);
    if (alpha_shape.size() != 1 || (alpha_shape[0] != 1 && alpha_shape[0] != shape[static_cast<size_t>(axis)]))
        pyx::raise(PyExc_ValueError, "alpha must hold one factor per entry of axis " + std::to_string(axis) +
                                         " of the weights (" + std::to_string(shape[static_cast<size_t>(axis)]) +
                                         "), got shape " + text(int_tuple(alpha_shape)));
    // The factors run along `axis` and are repeated along every other axis.
    std::vector<int64_t> axes;
    for (int64_t i = 0; i < ndim; ++i)
        if (i != axis) axes.push_back(i);
    alpha = d.np.attr("expand_dims")(alpha, int_tuple(axes));
    layer.attr(PYX_ID(weights)) = d.np.attr("multiply")(W, alpha).attr("astype")(W.attr("dtype"));
    py::object beta = self.attr(PYX_ID(beta));
    if (!beta.is_none()) layer.attr(PYX_ID(bias)) = beta;
    return layer;
}

py::object define_alpha_beta_scale_layer(py::module_ &m, const Deps &d) {
    return registered(d, pyx::ClassBuilder(m, "AlphaBetaScaleLayer", pyx::bases(d.Primitive))
        .doc("Scales a layer's weights along one axis (the output channels of a forward layer by default) by alpha "
             "and optionally sets its bias to beta.")
        .attr("NAME", py::str("abscale"))
        .attr("DEFAULTS", py::dict("alpha"_a = py::none(), "beta"_a = py::none(), "axis"_a = 0))
        .def("__init__", [&d](py::object self, py::object framework, py::object alpha, py::object beta,
                              py::object axis) { abscale_init(d, self, framework, alpha, beta, axis); },
             "framework"_a, "alpha"_a, "beta"_a = py::none(), "axis"_a = 0,
             "alpha: one factor per entry of the weights' axis `axis` (0: the output channels of a forward layer); "
             "beta: the new bias, or None to keep it.")
        .def("estimate_size", [&d](py::object, py::object layer) { return d.get_layer_size(layer); }, "layer"_a,
             "The size of `layer`: scaling keeps it.")
        .def("_transform_layer", [&d](py::object self, py::object layer) {
            return abscale_transform(d, self, layer);
        }, "layer"_a, "The layer itself, scaled in place.")
        .finalize());
}

} // namespace

PYBIND11_MODULE(_layer_transforms, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    define_identity_replace(m, deps);
    deps.RankBasedPrimitive = define_rank_based_primitive(m, deps);
    deps.Tucker = define_tucker(m, deps);
    deps.CP = define_cp(m, deps);
    deps.SVDLinear = define_svd_linear(m, deps);
    deps.SVDConvolution = define_svd_convolution(m, deps);
    deps.TensorSlicing = define_tensor_slicing(m, deps);
    deps.AlphaBetaScaleLayer = define_alpha_beta_scale_layer(m, deps);
    // Channel pruning, registered after the transforms as it always was. Its classes are found here by
    // pickles and by users (their __module__ names this module), and are this module's too.
    py::module_ pruning = py::module_::import("zorvat.core.forge.primitives._channel_pruning");
    for (const char *name : {"ChannelPruning", "ChannelPruningSideEffect", "RatioBasedChannelPrunning", "SlicePruning",
                             "_LnChannelPruning", "RandomChannelPruning", "L1ChannelPruning", "L2ChannelPruning"})
        m.attr(name) = pruning.attr(name);
}

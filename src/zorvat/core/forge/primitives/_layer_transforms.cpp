// Single-layer transforms: Tucker, CP and SVD factorisation, slicing and
// widening of factorised blocks, alpha-beta scaling, identity replacement and
// channel pruning. Every class is registered under its operator name at load.
#include "zorvat/support/module.hpp"
#include "zorvat/support/unpack.hpp"

#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

// ---------------------------------------------------------------------------
// Plain arithmetic on shapes and counts.
// ---------------------------------------------------------------------------

std::vector<int64_t> shape_of(py::handle array) {
    std::vector<int64_t> out;
    for (py::handle d : array.attr("shape")) out.push_back(d.cast<int64_t>());
    return out;
}

int64_t product(const std::vector<int64_t> &v, size_t from) {
    int64_t p = 1;
    for (size_t i = from; i < v.size(); ++i) p *= v[i];
    return p;
}

int64_t sum_from(const std::vector<int64_t> &v, size_t from) {
    int64_t s = 0;
    for (size_t i = from; i < v.size(); ++i) s += v[i];
    return s;
}

/// Three-layer Tucker block without bias: in->r2 pointwise, r2->r1 core, r1->out pointwise.
int64_t tucker_size(int64_t in, int64_t out, int64_t r1, int64_t r2, int64_t kernel_volume) {
    return in * r2 + r1 * r2 * kernel_volume + out * r1;
}

/// CP block without bias: two pointwise layers and one depthwise layer per spatial axis.
int64_t cp_size(int64_t in, int64_t out, int64_t r1, int64_t r2, int64_t kernel_sum) {
    return in * r2 + kernel_sum * r1 + out * r1;
}

/// SVD block of a linear layer without bias (the middle layer counted as a full matrix).
int64_t svd_size(int64_t in, int64_t out, int64_t r1, int64_t r2) { return out * r1 + in * r2 + r1 * r2; }

/// Round to nearest, halves to the even neighbour (the host's round()).
int64_t round_half_even(double x) { return static_cast<int64_t>(std::nearbyint(x)); }

/// (c - n) mod m, taken in [0, m).
int64_t extra_from_multiple(int64_t width, int64_t n_to_prune, int64_t m) {
    if (m < 1) pyx::raise(PyExc_ValueError, "multiple_of must be an integer of at least 1, got " + std::to_string(m));
    int64_t r = (width - n_to_prune) % m;
    return r < 0 ? r + m : r;
}

/// Lower the count so that the remaining width is a multiple of m (never below 0).
int64_t fix_amount_to_prune(int64_t width, int64_t k0, int64_t m) {
    if (m < 2) return k0;
    int64_t extra = extra_from_multiple(width, k0, m);
    int64_t shortfall = (m - extra) % m;
    int64_t k = k0 - shortfall;
    return k < 0 ? 0 : k;
}

/// Kept (out, in) extents of one block layer when its inner axes are cut to new ranks.
std::pair<int64_t, int64_t> slice_extents(int axis_type, int64_t n_out, int64_t n_in, int64_t rank1, int64_t rank2) {
    switch (axis_type) {
    case 0: return {rank1, n_in};
    case 1: return {n_out, rank2};
    case 2: return {rank2, rank1};
    default: pyx::raise(PyExc_ValueError, "axis can be 0, 1 or 2");
    }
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

py::object slice_to(int64_t stop) { return py::reinterpret_steal<py::object>(PySlice_New(nullptr, py::int_(stop).ptr(), nullptr)); }
py::object slice_from(int64_t start) { return py::reinterpret_steal<py::object>(PySlice_New(py::int_(start).ptr(), nullptr, nullptr)); }
py::object slice_all() { return py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr)); }

py::tuple int_tuple(const std::vector<int64_t> &v) {
    py::tuple t(v.size());
    for (size_t i = 0; i < v.size(); ++i) t[i] = py::int_(v[i]);
    return t;
}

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

int64_t as_int(py::handle v) { return py::int_(py::reinterpret_borrow<py::object>(v)).cast<int64_t>(); }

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
        if (as_int(v) != 0) {
            kw["output_padding"] = values;
            break;
        }
    return kw;
}

bool less(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
bool greater(py::handle a, py::handle b) { return less(b, a); }
bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

template <class... T> py::list make_list(T &&...items) {
    py::list l;
    (l.append(std::forward<T>(items)), ...);
    return l;
}

using zorvat::text;
std::string repr_text(py::handle o) { return py::repr(o).cast<std::string>(); }

} // namespace

PYBIND11_MODULE(_layer_transforms, m) {
    // What the module binds, in load order.
    py::object random = py::module_::import("random");
    py::object tensorly = py::module_::import("tensorly");
    py::object tl_decomposition = py::module_::import("tensorly.decomposition");
    py::object parafac = tl_decomposition.attr("parafac");
    py::object partial_tucker = tl_decomposition.attr("partial_tucker");
    // Truncated SVD: tensorly 0.10 keeps `partial_svd` only as a stub that raises,
    // its replacement is `tenalg.svd_interface` (same call, same (U, S, V) result).
    py::object tenalg = py::module_::import("tensorly.tenalg");
    py::object partial_svd = py::hasattr(tenalg, "svd_interface") ? tenalg.attr("svd_interface")
                                                                   : tensorly.attr("partial_svd");
    py::object np = py::module_::import("numpy");
    py::object console_log = py::module_::import("zorvat.console_log");
    py::object get_layer_size = py::module_::import("zorvat.core.tools").attr("get_layer_size");
    py::object network = py::module_::import("zorvat.framework.network");
    py::object Linear = network.attr("Linear");
    py::object BaseConvolution = network.attr("BaseConvolution");
    py::object BaseTransposedConvolution = network.attr("BaseTransposedConvolution");
    py::object NotSupportedError = py::module_::import("zorvat.errors").attr("NotSupportedError");
    py::object base = py::module_::import("zorvat.core.forge.primitives.base");
    py::object Primitive = base.attr("Primitive");
    py::object PrimitiveModelSideEffect = base.attr("PrimitiveModelSideEffect");
    py::object reg = base.attr("register");
    py::object numbers_Integral = py::module_::import("numbers").attr("Integral");
    py::object LinAlgError = np.attr("linalg").attr("LinAlgError");

    py::object logger = console_log.attr("getLogger")("zorvat.core.forge.primitives._layer_transforms");
    m.attr("logger") = logger;
    auto debug = [logger](const std::string &s) { logger.attr("debug")(s); };

    auto is_transposed = [BaseTransposedConvolution](py::handle layer) {
        return py::isinstance(layer, BaseTransposedConvolution);
    };
    auto is_integral = [numbers_Integral](py::handle v) { return py::isinstance(v, numbers_Integral); };
    auto is_grouped = [BaseConvolution](py::handle layer) {
        return py::isinstance(layer, BaseConvolution) && !equal(layer.attr("groups"), py::int_(1));
    };
    // Slicing works on weights laid out output first. A transposed layer holds its
    // input axis first, except a grouped one, whose weights hold the channel count
    // on axis 0 in both layouts (one filter per group).
    auto input_first = [is_transposed, is_grouped](py::handle layer) {
        return is_transposed(layer) && !is_grouped(layer);
    };
    // (input-size name, output-size name) of a layer.
    auto sin_sout = [Linear](py::handle layer) -> py::tuple {
        if (py::isinstance(layer, Linear)) return py::make_tuple("in_dimensions", "out_dimensions");
        return py::make_tuple("in_channels", "out_channels");
    };

    // ------------------------------------------------------------------ identity
    pyx::ClassBuilder identity(m, "IdentityReplace", pyx::bases(Primitive));
    identity.doc("Puts a pass-through layer in the place of a layer.")
        .attr("NAME", py::str("identity"))
        .def("estimate_size", [](py::object, py::object) { return py::int_(0); }, "layer"_a)
        .def("_transform_layer", [](py::object self, py::object) {
            return self.attr(PYX_ID(framework)).attr("identity_layer_cls").attr("build")();
        }, "layer"_a);
    reg(identity.finalize());

    // ------------------------------------------------------------ rank frame
    pyx::ClassBuilder frame(m, "RankBasedPrimitive", pyx::bases(Primitive));
    pyx::TypeRef FrameRef = frame.ref();
    frame.doc("Common frame of the primitives steered by two ranks, one per channel axis of a weight tensor.")
        .attr("_BOUNDED_RANKS", py::bool_(true))
        .def("__init__", [FrameRef](py::object self, py::object framework, py::object rank,
                                    py::object strictly_size_decreasing) {
            pyx::super(*FrameRef, self).attr("__init__")(framework);
            self.attr(PYX_ID(rank)) = rank;
            self.attr(PYX_ID(strictly_size_decreasing)) = strictly_size_decreasing;
        }, "framework"_a, "rank"_a, "strictly_size_decreasing"_a = true)
        .def("estimate_size", [](py::object self, py::object layer) {
            auto [r1, r2] = zorvat::unpack_pair(pyx::call_method(self, PYX_ID(_modify_rank), layer));
            return pyx::call_method(self, PYX_ID(_estimate_size), layer, r1, r2);
        }, "layer"_a)
        .def("_estimate_size", [](py::object, py::object, py::object, py::object) -> py::object {
            pyx::raise(PyExc_NotImplementedError);
        }, "layer"_a, "rank1"_a, "rank2"_a)
        .def("_modify_rank", [is_integral](py::object self, py::object layer) {
            py::object rank = self.attr(PYX_ID(rank));
            py::object r1, r2;
            if (is_integral(rank)) {
                r1 = r2 = rank;
            } else {
                std::tie(r1, r2) = zorvat::unpack_pair(rank);
            }
            if (py::bool_(self.attr(PYX_ID(_BOUNDED_RANKS)))) {
                py::object shape = layer.attr(PYX_ID(weights)).attr("shape");
                py::object d0 = shape[py::int_(0)], d1 = shape[py::int_(1)];
                if (greater(r1, d0)) r1 = d0;
                if (greater(r2, d1)) r2 = d1;
            }
            return py::make_tuple(r1, r2);
        }, "layer"_a)
        .def("_transform_layer", [get_layer_size, debug](py::object self, py::object layer) -> py::object {
            auto [r1, r2] = zorvat::unpack_pair(pyx::call_method(self, PYX_ID(_modify_rank), layer));
            if (py::bool_(self.attr(PYX_ID(strictly_size_decreasing)))) {
                py::object size = get_layer_size(layer);
                py::object new_size = pyx::call_method(self, PYX_ID(_estimate_size), layer, r1, r2);
                if (greater(new_size, size)) {
                    py::object low = less(r2, r1) ? r2 : r1;
                    new_size = pyx::call_method(self, PYX_ID(_estimate_size), layer, low, low);
                    if (greater(new_size, size)) {
                        auto [b1, b2] = zorvat::unpack_pair(pyx::call_method(self, PYX_ID(_modify_rank), layer));
                        debug("Op is increasing size and cannot fix: Abort transformation " +
                              text(pyx::call_method(self, PYX_ID(_to_str), layer, b1, b2)));
                        return py::none();
                    }
                    debug("Op is increasing size and fixed it: ranks were clamped to min");
                    r1 = r2 = low;
                }
            }
            debug(text(pyx::call_method(self, PYX_ID(_to_str), layer, r1, r2)));
            return pyx::call_method(self, PYX_ID(_rank_transform_layer), layer, r1, r2);
        }, "layer"_a)
        .def("_rank_transform_layer", [](py::object, py::object, py::object, py::object) { return py::none(); },
             "layer"_a, "rank1"_a, "rank2"_a)
        .def("_to_str", [](py::object self, py::object layer, py::object rank1, py::object rank2) {
            return "<" + py::type::of(self).attr("__name__").cast<std::string>() + "> over " + repr_text(layer) +
                   " with ranks (" + text(py::int_(rank1)) + ", " + text(py::int_(rank2)) + ")";
        }, "layer"_a, "rank1"_a, "rank2"_a);
    py::object RankBasedPrimitive = frame.finalize();

    // ----------------------------------------------------------------- Tucker
    pyx::ClassBuilder tucker(m, "Tucker", pyx::bases(RankBasedPrimitive));
    pyx::TypeRef TuckerRef = tucker.ref();
    tucker.doc("Replaces a convolution by a pointwise, core and pointwise block from a Tucker-2 factorisation.")
        .attr("NAME", py::str("tucker"))
        .def("__init__", [TuckerRef](py::object self, py::args args, py::object init_method,
                                     py::object remove_pointwise, py::object raise_scipy, py::kwargs kwargs) {
            pyx::super(*TuckerRef, self).attr("__init__")(*args, **kwargs);
            self.attr(PYX_ID(init_method)) = init_method;
            self.attr(PYX_ID(remove_pointwise)) = remove_pointwise;
            self.attr(PYX_ID(raise_scipy)) = raise_scipy;
        }, "init_method"_a = "svd", "remove_pointwise"_a = false, "raise_scipy"_a = false)
        .def("_estimate_size", [](py::object, py::object layer, py::object rank1, py::object rank2) {
            auto shape = shape_of(layer.attr(PYX_ID(weights)));
            return py::int_(tucker_size(as_int(layer.attr("in_channels")), as_int(layer.attr("out_channels")),
                                        as_int(rank1), as_int(rank2), product(shape, 2)));
        }, "layer"_a, "rank1"_a, "rank2"_a)
        .def("_rank_transform_layer", [np, partial_tucker, is_transposed, is_integral, debug](
                                          py::object self, py::object layer, py::object rank1,
                                          py::object rank2) -> py::object {
            py::object W = layer.attr(PYX_ID(weights));
            py::object use_bias = layer.attr("use_bias");
            const size_t ndim = shape_of(W).size();
            const int64_t dims = static_cast<int64_t>(ndim) - 2;
            const bool transposed = is_transposed(layer);
            py::tuple transpose_axis = swap_channel_axes(ndim);
            if (transposed) W = np.attr("transpose")(W, transpose_axis);

            py::object result;
            try {
                result = partial_tucker(W, "modes"_a = make_list(py::int_(0), py::int_(1)), "rank"_a = py::make_tuple(rank1, rank2),
                                        "init"_a = self.attr(PYX_ID(init_method)));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_ValueError)) throw;
                auto integer_value = [&](py::handle r) {
                    if (is_integral(r)) return true;
                    return PyFloat_Check(r.ptr()) && py::bool_(r.attr("is_integer")());
                };
                if (!integer_value(rank1) || !integer_value(rank2)) throw;
                debug("ValueError in 'partial_tucker', trying to fix...");
                if (equal(rank1, rank2)) {
                    if (py::bool_(self.attr(PYX_ID(raise_scipy)))) throw;
                    debug("'raise_scipy' is False. Aborting tucker transformation. Cannot fix:\n" +
                          text(e.value()));
                    return py::none();
                }
                py::object low = less(rank2, rank1) ? rank2 : rank1;
                return pyx::call_method(self, PYX_ID(_rank_transform_layer), layer, low, low);
            }
            // tensorly >= 0.8 gives ((core, factors), errors); older releases (core, factors).
            py::object first_item = py::tuple(result)[0];
            py::object core_and_factors = py::isinstance<py::tuple>(first_item) ? first_item : result;
            auto [w_core, factors] = zorvat::unpack_pair(core_and_factors);
            auto [w_last, w_first] = zorvat::unpack_pair(factors);

            py::object framework = self.attr(PYX_ID(framework));
            py::object forward_cls = framework.attr("get_conv_forward_cls")(layer);
            py::object dilation = layer.attr("dilation");
            auto first_shape = shape_of(w_first), last_shape = shape_of(w_last), core_shape = shape_of(w_core);
            py::object first = build_pointwise(forward_cls, first_shape[0], first_shape[1], dilation, py::bool_(false));
            py::dict core_extra = transposed ? output_padding_kwargs(layer.attr("output_padding")) : py::dict();
            py::object core = py::type::of(layer).attr("build")(
                "in_channels"_a = core_shape[1], "out_channels"_a = core_shape[0],
                "kernel_size"_a = layer.attr("kernel_size"), "stride"_a = layer.attr("stride"),
                "padding"_a = layer.attr("padding"), "dilation"_a = dilation, "use_bias"_a = false, **core_extra);
            py::object last = build_pointwise(forward_cls, last_shape[1], last_shape[0], dilation, use_bias);
            if (py::bool_(use_bias)) last.attr(PYX_ID(bias)) = layer.attr(PYX_ID(bias));

            py::tuple expand_axis = spatial_axes(dims);
            first.attr(PYX_ID(weights)) = np.attr("expand_dims")(np.attr("transpose")(w_first), expand_axis);
            last.attr(PYX_ID(weights)) = np.attr("expand_dims")(w_last, expand_axis);
            if (transposed) w_core = np.attr("transpose")(w_core, transpose_axis);
            core.attr(PYX_ID(weights)) = w_core;

            if (py::bool_(self.attr(PYX_ID(remove_pointwise))) &&
                equal(last.attr("in_channels"), first.attr("out_channels")) &&
                py::bool_(core.attr("is_fully_pointwise")()))
                return make_list(first, last);
            return make_list(first, core, last);
        }, "layer"_a, "rank1"_a, "rank2"_a);
    reg(tucker.finalize());

    // A rank handed as a pair to the single-rank factorisations must be one rank twice.
    auto check_equal_pair = [](py::object self) {
        py::object rank = self.attr(PYX_ID(rank));
        if (py::isinstance<py::tuple>(rank) || py::isinstance<py::list>(rank)) {
            auto [a, b] = zorvat::unpack_pair(rank);
            pyx::check(equal(a, b), "Only a tuple of equal ints is allowed");
        }
    };
    auto smaller_pair = [](py::object pair) {
        auto [a, b] = zorvat::unpack_pair(pair);
        py::object r = less(b, a) ? b : a;
        return py::make_tuple(r, r);
    };

    // --------------------------------------------------------------------- CP
    pyx::ClassBuilder cp(m, "CP", pyx::bases(RankBasedPrimitive));
    pyx::TypeRef CPRef = cp.ref();
    cp.doc("Replaces a convolution by pointwise, per-axis depthwise and pointwise layers from a CP factorisation.")
        .attr("NAME", py::str("cp"))
        .attr("_BOUNDED_RANKS", py::bool_(false))
        .def("__init__", [CPRef, check_equal_pair](py::object self, py::args args, py::object init_method,
                                                   py::object n_iter_max, py::object tol,
                                                   py::object remove_pointwise, py::kwargs kwargs) {
            pyx::super(*CPRef, self).attr("__init__")(*args, **kwargs);
            check_equal_pair(self);
            self.attr(PYX_ID(init_method)) = init_method;
            self.attr(PYX_ID(n_iter_max)) = n_iter_max;
            self.attr(PYX_ID(tol)) = tol;
            self.attr(PYX_ID(remove_pointwise)) = remove_pointwise;
        }, "init_method"_a = "svd", "n_iter_max"_a = 200, "tol"_a = 1e-6, "remove_pointwise"_a = true)
        .def("_modify_rank", [CPRef, smaller_pair](py::object self, py::object layer) {
            return smaller_pair(pyx::super(*CPRef, self).attr("_modify_rank")(layer));
        }, "layer"_a)
        .def("_estimate_size", [](py::object, py::object layer, py::object rank1, py::object rank2) {
            auto shape = shape_of(layer.attr(PYX_ID(weights)));
            return py::int_(cp_size(as_int(layer.attr("in_channels")), as_int(layer.attr("out_channels")),
                                    as_int(rank1), as_int(rank2), sum_from(shape, 2)));
        }, "layer"_a, "rank1"_a, "rank2"_a)
        .def("_rank_transform_layer", [np, parafac, LinAlgError, logger, is_transposed, debug](
                                          py::object self, py::object layer, py::object rank1,
                                          py::object rank2) -> py::object {
            pyx::check(equal(rank1, rank2));
            py::object W = layer.attr(PYX_ID(weights));
            py::object use_bias = layer.attr("use_bias");
            const size_t ndim = shape_of(W).size();
            const bool transposed = is_transposed(layer);
            if (transposed) W = np.attr("transpose")(W, swap_channel_axes(ndim));
            const int64_t dims = as_int(layer.attr("DIM"));

            py::object init = self.attr(PYX_ID(init_method));
            if (dims > 2 && !equal(init, py::str("random"))) {
                debug("Forcing 'random' init method for ConvND where N > 2");
                init = py::str("random");
            }
            py::object decomposition;
            try {
                decomposition = parafac(W, "rank"_a = rank1, "init"_a = init,
                                        "n_iter_max"_a = self.attr(PYX_ID(n_iter_max)),
                                        "tol"_a = self.attr(PYX_ID(tol)));
            } catch (py::error_already_set &e) {
                if (!e.matches(LinAlgError)) throw;
                logger.attr("warning")("SingularMatrix error, cancelling CP on layer");
                return py::none();
            }
            py::list rval(decomposition[py::int_(1)]);
            pyx::check(static_cast<int64_t>(rval.size()) == dims + 2);
            py::object w_last = rval[0], w_first = rval[1];
            auto first_shape = shape_of(w_first), last_shape = shape_of(w_last);

            py::object framework = self.attr(PYX_ID(framework));
            py::object forward_cls = framework.attr("get_conv_forward_cls")(layer);
            py::object dilation = layer.attr("dilation");
            py::object s_to_r = build_pointwise(forward_cls, first_shape[0], first_shape[1], dilation, py::bool_(false));
            py::object r_to_t = build_pointwise(forward_cls, last_shape[1], last_shape[0], dilation, use_bias);

            py::list depthwise_layers;
            if (!(py::bool_(layer.attr("is_fully_pointwise")()) && py::bool_(self.attr(PYX_ID(remove_pointwise))))) {
                py::object depthwise_cls = framework.attr("get_conv_depthwise_cls")(layer);
                py::tuple layer_stride(layer.attr("stride")), layer_padding(layer.attr("padding"));
                // Each depthwise layer strides along its own axis only, so it also adds
                // the output padding of that axis only.
                py::tuple layer_output_padding = transposed ? py::tuple(layer.attr("output_padding")) : py::tuple();
                for (int64_t i = 0; i < dims; ++i) {
                    py::object depthwise_w = rval[static_cast<size_t>(2 + i)];
                    auto dw_shape = shape_of(depthwise_w);
                    std::vector<int64_t> kernel(dims, 1), stride(dims, 1), padding(dims, 0), output_padding(dims, 0);
                    kernel[i] = dw_shape[0];
                    stride[i] = as_int(layer_stride[static_cast<size_t>(i)]);
                    padding[i] = as_int(layer_padding[static_cast<size_t>(i)]);
                    if (transposed) output_padding[i] = as_int(layer_output_padding[static_cast<size_t>(i)]);
                    py::object dw = depthwise_cls.attr("build")(
                        "in_channels"_a = dw_shape[1], "out_channels"_a = dw_shape[1], "groups"_a = dw_shape[1],
                        "kernel_size"_a = int_tuple(kernel), "stride"_a = int_tuple(stride),
                        "padding"_a = int_tuple(padding), "dilation"_a = dilation, "use_bias"_a = false,
                        **output_padding_kwargs(int_tuple(output_padding)));
                    std::vector<int64_t> new_axes;
                    for (int64_t a = 1; a <= dims + 1; ++a)
                        if (a != i + 2) new_axes.push_back(a);
                    dw.attr(PYX_ID(weights)) =
                        np.attr("expand_dims")(np.attr("transpose")(depthwise_w), int_tuple(new_axes));
                    depthwise_layers.append(dw);
                }
            }
            if (py::bool_(use_bias)) r_to_t.attr(PYX_ID(bias)) = layer.attr(PYX_ID(bias));
            py::tuple expand_axis = spatial_axes(dims);
            s_to_r.attr(PYX_ID(weights)) = np.attr("expand_dims")(np.attr("transpose")(w_first), expand_axis);
            r_to_t.attr(PYX_ID(weights)) = np.attr("expand_dims")(w_last, expand_axis);

            py::list result;
            result.append(s_to_r);
            for (py::handle dw : depthwise_layers) result.append(dw);
            result.append(r_to_t);
            return result;
        }, "layer"_a, "rank1"_a, "rank2"_a);
    reg(cp.finalize());

    // -------------------------------------------------------------------- SVD
    pyx::ClassBuilder svd(m, "SVDLinear", pyx::bases(RankBasedPrimitive));
    pyx::TypeRef SVDRef = svd.ref();
    svd.doc("Replaces a linear layer by three linear layers from a truncated SVD of its weights.")
        .attr("NAME", py::str("svd"))
        .def("__init__", [SVDRef, check_equal_pair](py::object self, py::args args, py::kwargs kwargs) {
            pyx::super(*SVDRef, self).attr("__init__")(*args, **kwargs);
            check_equal_pair(self);
        })
        .def("_modify_rank", [SVDRef, smaller_pair](py::object self, py::object layer) {
            return smaller_pair(pyx::super(*SVDRef, self).attr("_modify_rank")(layer));
        }, "layer"_a)
        .def("_estimate_size", [](py::object, py::object layer, py::object rank1, py::object rank2) {
            return py::int_(svd_size(as_int(layer.attr("in_dimensions")), as_int(layer.attr("out_dimensions")),
                                     as_int(rank1), as_int(rank2)));
        }, "layer"_a, "rank1"_a, "rank2"_a)
        .def("_rank_transform_layer", [np, partial_svd](py::object, py::object layer, py::object rank1,
                                                        py::object rank2) {
            pyx::check(equal(rank1, rank2));
            py::object W = np.attr("transpose")(layer.attr(PYX_ID(weights)));
            py::object use_bias = layer.attr("use_bias");
            py::tuple usv(partial_svd(W, "n_eigenvecs"_a = rank1));
            py::object U = usv[0], S = usv[1], V = usv[2];
            py::object cls = py::type::of(layer);
            py::object layer_U = cls.attr("build")("in_dimensions"_a = shape_of(U)[0], "out_dimensions"_a = rank1,
                                                    "use_bias"_a = false);
            py::object layer_S = cls.attr("build")("in_dimensions"_a = rank1, "out_dimensions"_a = rank1,
                                                    "use_bias"_a = false);
            py::object layer_V = cls.attr("build")("in_dimensions"_a = rank1, "out_dimensions"_a = shape_of(V)[1],
                                                    "use_bias"_a = use_bias);
            layer_U.attr(PYX_ID(weights)) = np.attr("transpose")(U);
            layer_S.attr(PYX_ID(weights)) = np.attr("diag")(S);
            layer_V.attr(PYX_ID(weights)) = np.attr("transpose")(V);
            if (py::bool_(use_bias)) layer_V.attr(PYX_ID(bias)) = layer.attr(PYX_ID(bias));
            return make_list(layer_U, layer_S, layer_V);
        }, "layer"_a, "rank1"_a, "rank2"_a);
    reg(svd.finalize());

    // ---------------------------------------------------------------- slicing
    pyx::ClassBuilder slicing(m, "TensorSlicing", pyx::bases(RankBasedPrimitive));
    pyx::TypeRef SlicingRef = slicing.ref();
    slicing.doc("Cuts or widens the inner widths (ranks) of a factorised block.")
        .attr("NAME", py::str("slicing"))
        .attr("_BOUNDED_RANKS", py::bool_(false))
        .def("__init__", [SlicingRef](py::object self, py::object framework, py::object rank,
                                      py::object expansion_algorithm) {
            pyx::super(*SlicingRef, self).attr("__init__")(framework, rank, "strictly_size_decreasing"_a = false);
            self.attr(PYX_ID(expansion_algorithm)) = expansion_algorithm;
        }, "framework"_a, "rank"_a, "expansion_algorithm"_a = 1)
        .def("estimate_size", [Primitive](py::object self, py::object layer_group) {
            return Primitive.attr("estimate_size")(self, layer_group);
        }, "layer_group"_a)
        .def("_estimate_size", [](py::object, py::object, py::object, py::object) -> py::object {
            pyx::raise(PyExc_NotImplementedError, "This private method should not be called");
        }, "layer"_a, "rank1"_a, "rank2"_a)
        .def("_modify_rank", [SlicingRef, is_integral](py::object self, py::object layer_group) -> py::tuple {
            if (py::len(layer_group) == 3)
                return py::tuple(pyx::super(*SlicingRef, self).attr("_modify_rank")(layer_group[py::int_(1)]));
            py::object rank = self.attr(PYX_ID(rank));
            if (is_integral(rank)) return py::make_tuple(rank, rank);
            auto [a, b] = zorvat::unpack_pair(rank);
            pyx::check(equal(a, b), "Ill defined rank " + text(rank) + " for tensor slicing operation over layers " +
                                        text(layer_group));
            return py::make_tuple(a, a);
        }, "layer_group"_a)
        .def("_rank_transform_layer", [BaseConvolution, Linear, SlicingRef, input_first, is_transposed](
                                          py::object self, py::object layer_group, py::object rank1,
                                          py::object rank2) -> py::object {
            py::tuple new_ranks = py::make_tuple(rank1, rank2);
            py::list copies;
            for (py::handle layer : layer_group) {
                py::object cls = py::type::of(layer);
                py::object copy;
                if (py::isinstance(layer, BaseConvolution)) {
                    py::dict extra = is_transposed(layer) ? output_padding_kwargs(layer.attr("output_padding"))
                                                          : py::dict();
                    copy = cls.attr("build")(
                        "in_channels"_a = layer.attr("in_channels"), "out_channels"_a = layer.attr("out_channels"),
                        "kernel_size"_a = layer.attr("kernel_size"), "stride"_a = layer.attr("stride"),
                        "padding"_a = layer.attr("padding"), "dilation"_a = layer.attr("dilation"),
                        "groups"_a = layer.attr("groups"), "use_bias"_a = layer.attr("use_bias"), **extra);
                } else if (py::isinstance(layer, Linear)) {
                    copy = cls.attr("build")("in_dimensions"_a = layer.attr("in_dimensions"),
                                             "out_dimensions"_a = layer.attr("out_dimensions"),
                                             "use_bias"_a = layer.attr("use_bias"));
                } else {
                    pyx::raise(PyExc_RuntimeError, "slicing only implemented for Linear or Convolution");
                }
                copy.attr(PYX_ID(weights)) = layer.attr(PYX_ID(weights));
                if (py::bool_(layer.attr("use_bias"))) copy.attr(PYX_ID(bias)) = layer.attr(PYX_ID(bias));
                copies.append(copy);
            }
            py::object cls = py::reinterpret_borrow<py::object>(*SlicingRef);
            auto slice = [&](py::handle layer, py::object ranks, int axis_type, const char *fill) {
                cls.attr("_slice")(layer, ranks, axis_type, fill);
            };
            auto widen = [&](py::handle l1, py::handle l2, py::object dim, bool noise) {
                cls.attr("_widen_layers")(l1, l2, dim, noise);
            };
            auto plain_cut = [&](const char *fill) {
                const size_t n = copies.size();
                slice(copies[0], new_ranks, 0, fill);
                for (size_t i = 1; i + 1 < n; ++i) slice(copies[i], new_ranks, 2, fill);
                slice(copies[n - 1], new_ranks, 1, fill);
                return copies;
            };

            py::object meta = py::getattr(layer_group, "meta", py::none());
            py::object primitive = meta.is_none() ? py::none() : meta.attr("get")("primitive");
            const bool is_tucker = equal(primitive, py::str("tucker"));
            py::object algorithm = self.attr(PYX_ID(expansion_algorithm));
            const bool alg3 = equal(algorithm, py::int_(3)), alg4 = equal(algorithm, py::int_(4));
            if (alg3 || alg4) {
                const bool noise = alg4;
                const char *fill = alg3 ? "zeroes" : "sample";
                // Extent 0 is the output count and extent 1 the input count, as _slice reads
                // them: a transposed Tucker core would otherwise be cut on the wrong axis.
                auto extent = [&input_first](py::handle layer, int axis) -> py::object {
                    py::object shape = layer.attr(PYX_ID(weights)).attr("shape");
                    return shape[py::int_(input_first(layer) ? 1 - axis : axis)];
                };
                if (copies.size() == 2) {
                    py::object r = less(rank1, rank2) ? rank2 : rank1;
                    if (greater(r, extent(copies[0], 0))) {
                        widen(copies[0], copies[1], r, noise);
                        return copies;
                    }
                    return plain_cut(fill);
                }
                if (copies.size() == 3 && is_tucker) {
                    py::object first = copies[0], middle = copies[1], last = copies[2];
                    if (greater(rank1, extent(first, 0))) {
                        widen(first, middle, rank1, noise);
                    } else {
                        slice(first, new_ranks, 0, "zeroes");
                        slice(middle, py::make_tuple(rank1, extent(middle, 0)), 2, "zeroes");
                    }
                    if (greater(rank2, extent(last, 1))) {
                        widen(middle, last, rank2, noise);
                    } else {
                        slice(last, new_ranks, 1, "zeroes");
                        slice(middle, py::make_tuple(extent(middle, 1), rank2), 2, "zeroes");
                    }
                    return copies;
                }
                return plain_cut(fill);
            }
            return plain_cut(equal(algorithm, py::int_(1)) ? "zeroes" : "sample");
        }, "layer_group"_a, "rank1"_a, "rank2"_a)
        .def_staticmethod("get_sin_sout", [sin_sout](py::object layer) { return sin_sout(layer); }, "layer"_a)
        .def_staticmethod("_slice", [np, is_grouped, input_first, sin_sout](
                                        py::object layer, py::object new_ranks, py::object axis_type,
                                        py::object init_type) {
            py::object W = layer.attr(PYX_ID(weights));
            const size_t ndim = shape_of(W).size();
            const bool grouped = is_grouped(layer);
            const bool swap = input_first(layer);
            py::tuple axes = swap_channel_axes(ndim);
            if (swap) W = np.attr("transpose")(W, axes);
            auto shape = shape_of(W);
            auto [r0, r1] = zorvat::unpack_pair(new_ranks);
            int axis = PyLong_Check(axis_type.ptr()) ? axis_type.cast<int>() : -1;
            auto [e_out, e_in] = slice_extents(axis, shape[0], shape[1], axis == 1 ? 0 : as_int(r0),
                                               axis == 0 ? 0 : as_int(r1));
            if (grouped) {
                e_in = 1;
                layer.attr("groups") = py::int_(e_out);
            }
            std::vector<int64_t> new_shape = shape;
            new_shape[0] = e_out;
            new_shape[1] = e_in;
            py::object dtype = W.attr("dtype");
            py::object fresh;
            if (equal(init_type, py::str("zeroes"))) {
                fresh = np.attr("zeros")(int_tuple(new_shape), "dtype"_a = dtype);
            } else if (equal(init_type, py::str("sample"))) {
                py::object drawn = np.attr("random").attr("normal")(W.attr("mean")(), W.attr("std")(),
                                                                    int_tuple(new_shape));
                fresh = (drawn / py::int_(10)).attr("astype")(dtype);
            } else {
                pyx::raise(PyExc_ValueError, "Invalid init_type");
            }
            const int64_t keep_out = std::min(e_out, shape[0]), keep_in = std::min(e_in, shape[1]);
            py::tuple region = py::make_tuple(slice_to(keep_out), slice_to(keep_in));
            fresh[region] = W[region];
            if (swap) fresh = np.attr("transpose")(fresh, axes);
            layer.attr(PYX_ID(weights)) = fresh;
            py::tuple names = sin_sout(layer);
            // A grouped layer's input width is its group count times the per-group input.
            const int64_t in_width = grouped ? e_out * e_in : e_in;
            py::setattr(layer, names[0], py::int_(in_width));
            py::setattr(layer, names[1], py::int_(e_out));
        }, "layer"_a, "new_ranks"_a, "axis_type"_a, "init_type"_a = "zeroes")
        .def_staticmethod("_widen_layers", [np, is_transposed, NotSupportedError, sin_sout](
                                               py::object layer1, py::object layer2, py::object new_dim,
                                               py::object noise) {
            if (is_transposed(layer1) || is_transposed(layer2))
                pyx::raise(NotSupportedError, "widening layers is not supported for ConvTranspose");
            const int64_t dim = as_int(new_dim);
            auto layer_wise_op = [&](py::object layer, size_t axis) {
                py::object W = layer.attr(PYX_ID(weights));
                auto shape = shape_of(W);
                pyx::check(shape[axis] < dim);
                std::vector<int64_t> new_shape = shape;
                new_shape[axis] = dim;
                py::object fresh = np.attr("zeros")(int_tuple(new_shape), "dtype"_a = W.attr("dtype"));
                fresh[py::make_tuple(slice_to(shape[0]), slice_to(shape[1]))] = W;
                return std::make_tuple(W, fresh, shape);
            };
            auto [W1, new1, shape1] = layer_wise_op(layer1, 0);
            auto [W2, new2, shape2] = layer_wise_op(layer2, 1);
            pyx::check(shape1[0] == shape2[1]);
            const int64_t s = shape1[0], n = dim - s;

            py::object idx = np.attr("random").attr("randint")(0, s, "size"_a = n);
            std::vector<int64_t> sources = idx.attr("tolist")().cast<std::vector<int64_t>>();
            auto counts = replication_counts(sources);
            new1[slice_from(s)] = W1[idx];
            std::vector<double> factors;
            for (int64_t i : sources) factors.push_back(1.0 / static_cast<double>(counts[i] + 1));
            std::vector<int64_t> factor_shape(shape2.size(), 1);
            factor_shape[1] = n;
            py::object f = np.attr("array")(py::cast(factors)).attr("reshape")(int_tuple(factor_shape));
            py::object columns = py::make_tuple(slice_all(), slice_from(s));
            new2[columns] = py::object(W2[py::make_tuple(slice_all(), idx)]) * f;
            for (auto [i, c] : counts) {
                py::tuple col = py::make_tuple(slice_all(), py::int_(i));
                new2[col] = py::object(new2[col]) / py::float_(static_cast<double>(c + 1));
            }
            if (py::bool_(noise)) {
                py::object z1 = np.attr("random").attr("standard_normal")();
                new1 = new1 + py::float_(0.0001) * z1;
                py::object z2 = np.attr("random").attr("standard_normal")();
                new2 = new2 + py::float_(0.0001) * z2;
                new1 = new1.attr("astype")(W1.attr("dtype"));
                new2 = new2.attr("astype")(W2.attr("dtype"));
            }
            py::tuple names = sin_sout(layer1);
            layer1.attr(PYX_ID(weights)) = new1;
            py::setattr(layer1, names[1], new1.attr("shape")[py::int_(0)]);
            layer2.attr(PYX_ID(weights)) = new2;
            py::setattr(layer2, names[0], new2.attr("shape")[py::int_(1)]);
        }, "layer1"_a, "layer2"_a, "new_dim"_a, "noise"_a = true);
    py::object TensorSlicing = slicing.finalize();
    reg(TensorSlicing);

    // --------------------------------------------------------------- abscale
    pyx::ClassBuilder abscale(m, "AlphaBetaScaleLayer", pyx::bases(Primitive));
    pyx::TypeRef ABRef = abscale.ref();
    abscale.doc("Scales a layer's weights per output channel by alpha and optionally sets its bias to beta.")
        .attr("NAME", py::str("abscale"))
        .def("__init__", [ABRef](py::object self, py::object framework, py::object alpha, py::object beta,
                                 py::object axis) {
            pyx::super(*ABRef, self).attr("__init__")(framework);
            self.attr(PYX_ID(alpha)) = alpha;
            self.attr(PYX_ID(beta)) = beta;
            self.attr(PYX_ID(axis)) = axis;
        }, "framework"_a, "alpha"_a, "beta"_a = py::none(), "axis"_a = 0)
        .def("estimate_size", [get_layer_size](py::object, py::object layer) { return get_layer_size(layer); },
             "layer"_a)
        .def("_transform_layer", [np](py::object self, py::object layer) {
            py::object W = layer.attr(PYX_ID(weights));
            const int64_t d = static_cast<int64_t>(shape_of(W).size());
            std::vector<int64_t> axes;
            for (int64_t i = 1; i < d; ++i) axes.push_back(i);
            py::object alpha = np.attr("expand_dims")(self.attr(PYX_ID(alpha)), int_tuple(axes));
            py::object scaled = np.attr("multiply")(W, alpha).attr("astype")(W.attr("dtype"));
            layer.attr(PYX_ID(weights)) = scaled;
            py::object beta = self.attr(PYX_ID(beta));
            if (!beta.is_none()) layer.attr(PYX_ID(bias)) = beta;
            return layer;
        }, "layer"_a);
    reg(abscale.finalize());

    // --------------------------------------------------------- channel pruning
    // Prunable count: the number of output channels the weights hold. A transposed
    // convolution keeps out / groups of them on its second axis, so a grouped one
    // (a depthwise one above all) would otherwise count a single group.
    auto prunable_count = [is_transposed](py::handle layer) {
        auto shape = shape_of(layer.attr(PYX_ID(weights)));
        if (!is_transposed(layer)) return shape[0];
        return shape[1] * as_int(layer.attr("groups"));
    };
    auto output_width = [sin_sout](py::handle layer) {
        return as_int(py::getattr(layer, sin_sout(layer)[1]));
    };

    // The side effect's builder exists before ChannelPruning's transform captures it;
    // the class itself is created after ChannelPruning.
    pyx::ClassBuilder side(m, "ChannelPruningSideEffect", pyx::bases(PrimitiveModelSideEffect));
    pyx::TypeRef SideRef = side.ref();

    pyx::ClassBuilder cprune(m, "ChannelPruning", pyx::bases(Primitive));
    pyx::TypeRef CPruneRef = cprune.ref();
    cprune.doc("Removes output channels of a layer; the model-wide change is left to a side effect.")
        .def("__init__", [CPruneRef, is_integral](py::object self, py::object framework, py::object multiple_of) {
            if (!is_integral(multiple_of) || less(multiple_of, py::int_(1)))
                pyx::raise(PyExc_ValueError, "multiple_of must be an integer of at least 1, got " + repr_text(multiple_of));
            pyx::super(*CPruneRef, self).attr("__init__")(framework);
            self.attr(PYX_ID(multiple_of)) = multiple_of;
        }, "framework"_a, "multiple_of"_a = 1)
        .def("estimate_size", [](py::object, py::object) -> py::object {
            pyx::raise(PyExc_TypeError, "Channel pruning contains side-effect which makes it impossible to estimate "
                                        "the resulting size from one layer operation.");
        }, "layer"_a)
        .def("get_idxs", [](py::object, py::object) -> py::object { pyx::raise(PyExc_NotImplementedError); },
             "layer"_a, pyx::abstract)
        .def("get_prunable_idxs", [prunable_count](py::object, py::object layer) {
            py::list idxs;
            for (int64_t i = 0, n = prunable_count(layer); i < n; ++i) idxs.append(py::int_(i));
            return idxs;
        }, "layer"_a)
        .def("_get_extra_from_multiple", [output_width](py::object self, py::object layer, py::object n_to_prune) {
            return py::int_(extra_from_multiple(output_width(layer), as_int(n_to_prune),
                                                as_int(self.attr(PYX_ID(multiple_of)))));
        }, "layer"_a, "n_to_prune"_a)
        .def("_fix_amount_to_prune_from_multiple", [output_width](py::object self, py::object layer,
                                                                  py::object n_to_prune) {
            return py::int_(fix_amount_to_prune(output_width(layer), as_int(n_to_prune),
                                                as_int(self.attr(PYX_ID(multiple_of)))));
        }, "layer"_a, "n_to_prune"_a)
        .def("_transform_layer", [output_width, debug, SideRef](py::object self, py::object layer) -> py::object {
            const int64_t width = output_width(layer);
            py::object ref_size = layer.attr("meta").attr("get")("ref_size", -1);
            if (greater(ref_size, py::int_(width))) {
                debug("Layer " + text(layer) + " is being over pruned, aborting op");
                return py::none();
            }
            py::object idxs = pyx::call_method(self, PYX_ID(get_idxs), layer);
            py::object extra = pyx::call_method(self, PYX_ID(_get_extra_from_multiple), layer, py::len(idxs));
            // A width that no count can bring to the multiple leaves this layer alone
            // rather than ending the whole pruning run.
            if (as_int(extra) != 0) {
                debug("Layer " + text(layer) + " cannot keep a width that is a multiple of " +
                      text(self.attr(PYX_ID(multiple_of))) + ", aborting op");
                return py::none();
            }
            return py::make_tuple(layer, (*SideRef)(self, layer, idxs));
        }, "layer"_a);
    py::object ChannelPruning = cprune.finalize();

    side.doc("Prunes the chosen output channels through the model's graph surgeon, which adjusts every "
             "connected layer.")
        .def("__init__", [SideRef](py::object self, py::object primitive, py::object layer, py::object idxs) {
            pyx::super(*SideRef, self).attr("__init__")(primitive);
            self.attr(PYX_ID(idxs)) = idxs;
            self.attr(PYX_ID(layer)) = layer;
        }, "primitive"_a, "layer"_a, "idxs"_a)
        .def("resolve", [sin_sout, prunable_count](py::object self, py::object model) {
            py::object layer = self.attr(PYX_ID(layer));
            if (!py::object(layer.attr("model")).is(model))
                pyx::raise(PyExc_RuntimeError, "Trying to prune a layer with an unrelated model");
            py::object error = model.attr("get_graph_surgeon")().attr("prune_channels")(layer, self.attr(PYX_ID(idxs)));
            if (!py::bool_(error)) py::setattr(layer, sin_sout(layer)[1], py::int_(prunable_count(layer)));
            return error;
        }, "model"_a);
    side.finalize();

    pyx::ClassBuilder ratio(m, "RatioBasedChannelPrunning", pyx::bases(ChannelPruning));
    pyx::TypeRef RatioRef = ratio.ref();
    ratio.doc("Channel pruning of a share of a layer's output channels.")
        .def("__init__", [RatioRef](py::object self, py::object framework, py::object ratio, py::kwargs kwargs) {
            const double r = py::float_(ratio).cast<double>();
            if (!(r >= 0.0 && r <= 1.0))
                pyx::raise(PyExc_ValueError, "ratio must lie in [0, 1], got " + repr_text(ratio));
            pyx::super(*RatioRef, self).attr("__init__")(framework, **kwargs);
            self.attr(PYX_ID(ratio)) = ratio;
        }, "framework"_a, "ratio"_a)
        .def("_get_prune_info", [](py::object self, py::object layer) {
            py::object idxs = pyx::call_method(self, PYX_ID(get_prunable_idxs), layer);
            const double raw = static_cast<double>(py::len(idxs)) * py::float_(self.attr(PYX_ID(ratio))).cast<double>();
            py::object k = pyx::call_method(self, PYX_ID(_fix_amount_to_prune_from_multiple), layer,
                                            py::int_(round_half_even(raw)));
            return py::make_tuple(idxs, k);
        }, "layer"_a);
    py::object Ratio = ratio.finalize();

    pyx::ClassBuilder sprune(m, "SlicePruning", pyx::bases(Ratio));
    sprune.doc("Prunes the last output channels, those that tensor slicing would drop.")
        .attr("NAME", py::str("sprune"))
        .def("get_idxs", [](py::object self, py::object layer) {
            auto [idxs, k] = zorvat::unpack_pair(pyx::call_method(self, PYX_ID(_get_prune_info), layer));
            const int64_t n = static_cast<int64_t>(py::len(idxs));
            return py::list(idxs[slice_from(n - as_int(k))]);
        }, "layer"_a);
    reg(sprune.finalize());

    pyx::ClassBuilder ln(m, "_LnChannelPruning", pyx::bases(Ratio));
    ln.doc("Prunes the output channels of smallest weight norm.")
        .attr("N", pyx::not_implemented())
        .def("get_idxs", [np](py::object self, py::object layer) {
            auto [idxs, k] = zorvat::unpack_pair(pyx::call_method(self, PYX_ID(_get_prune_info), layer));
            py::object norms = layer.attr("norm")(self.attr(PYX_ID(N)));
            py::object order = np.attr("argsort")(norms);
            return order[slice_to(as_int(k))].attr("tolist")();
        }, "layer"_a);
    py::object Ln = ln.finalize();

    pyx::ClassBuilder rcprune(m, "RandomChannelPruning", pyx::bases(Ratio));
    rcprune.doc("Prunes output channels drawn at random.")
        .attr("NAME", py::str("rcprune"))
        .def("get_idxs", [random](py::object self, py::object layer) {
            auto [idxs, k] = zorvat::unpack_pair(pyx::call_method(self, PYX_ID(_get_prune_info), layer));
            return random.attr("sample")(idxs, k);
        }, "layer"_a);
    reg(rcprune.finalize());

    reg(pyx::ClassBuilder(m, "L1ChannelPruning", pyx::bases(Ln))
            .doc("Prunes the output channels of smallest L1 norm.")
            .attr("NAME", py::str("l1cprune"))
            .attr("N", py::int_(1))
            .finalize());
    reg(pyx::ClassBuilder(m, "L2ChannelPruning", pyx::bases(Ln))
            .doc("Prunes the output channels of smallest L2 norm.")
            .attr("NAME", py::str("l2cprune"))
            .attr("N", py::int_(2))
            .finalize());
}

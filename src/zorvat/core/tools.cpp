// Small helpers shared by most of the engine: sequence casts, nested
// dictionaries, integer rounding, layer sizes and a scan for values that are
// not finite.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/array_shapes.hpp"
#include "zorvat/support/nested_walk.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <string>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load.
struct Deps {
    py::object nullcontext;
    py::object np;
};

// A record built on a tuple (a named tuple, such as a loop trigger) is one
// value, not a sequence of its fields.
bool is_seq(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_CheckExact(v.ptr()); }

/// getattr(obj, name) that tells a missing attribute (empty result) from any
/// other failure of the lookup, which propagates.
py::object attr_or_empty(py::handle obj, const char *name) {
    try {
        return obj.attr(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return py::object();
    }
}

// ---- integer rounding ---------------------------------------------------------

enum class Round { down, up };

/// floor/ceil of a number as an exact host integer: integers pass unchanged,
/// anything with a float form is rounded (inf and nan fail as in the host).
py::object round_to_int(py::handle x, Round dir) {
    if (PyIndex_Check(x.ptr())) {
        py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(x.ptr()));
        if (!i) throw py::error_already_set();
        return i;
    }
    double v = float_arg(x, "x");
    if (std::isnan(v)) pyx::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(v)) pyx::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    py::object out = py::reinterpret_steal<py::object>(PyLong_FromDouble(dir == Round::down ? std::floor(v) : std::ceil(v)));
    if (!out) throw py::error_already_set();
    return out;
}

/// `x` as an exact host integer; anything else is a TypeError naming `what`.
py::object index_arg(py::handle x, const std::string &what) {
    if (!PyIndex_Check(x.ptr())) pyx::raise(PyExc_TypeError, what + " must be an integer, not " + type_name(x));
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(x.ptr()));
    if (!i) throw py::error_already_set();
    return i;
}

py::object floor_divide(py::handle a, py::handle b) {
    py::object q = py::reinterpret_steal<py::object>(PyNumber_FloorDivide(a.ptr(), b.ptr()));
    if (!q) throw py::error_already_set();
    return q;
}

py::object larger(py::object a, py::object b) { return greater(b, a) ? b : a; }

// Rounding works on host integers: sizes and ranks may be any int, and a
// machine integer would wrap without a word near 2**63.

/// Closest multiple of m (m >= 2), ties upward, never below m.
py::object closest_multiple(py::handle k, const py::object &m) {
    // floor((k + m/2) / m) * m with exact integer arithmetic: floor((2k + m) / 2m).
    py::int_ two(2);
    py::object q = floor_divide(two * py::reinterpret_borrow<py::object>(k) + m, two * m);
    return larger(m, q * m);
}

py::object closest_multiple(double k, const py::object &m) {
    double md = PyLong_AsDouble(m.ptr());
    if (md == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        // m is past any float, so |k| < m / 2: the closest multiple is m itself.
        PyErr_Clear();
        return m;
    }
    py::object q = py::reinterpret_steal<py::object>(PyLong_FromDouble(std::floor(k / md + 0.5)));
    if (!q) throw py::error_already_set();
    return larger(m, q * m);
}

py::object one_multiple(py::handle k, const py::object &m, const std::string &what) {
    if (PyIndex_Check(k.ptr())) return closest_multiple(index_arg(k, what), m);
    double v = float_arg(k, what);
    if (!std::isfinite(v)) pyx::raise(PyExc_ValueError, "multiple_of needs finite values, got " + text(k));
    return closest_multiple(v, m);
}

// ---- nested dictionaries --------------------------------------------------------

// Configuration files can hold cycles (a YAML alias of an enclosing mapping)
// and any depth: each dictionary level is entered through the walk.

py::dict nested_copy(NestedWalk &walk, py::handle source) {
    auto level = walk.enter(source);
    py::dict out;
    for (auto kv : py::reinterpret_borrow<py::dict>(source))
        out[kv.first] = PyDict_Check(kv.second.ptr()) ? py::object(nested_copy(walk, kv.second))
                                                      : py::reinterpret_borrow<py::object>(kv.second);
    return out;
}

/// Recursion follows the override's levels only (a base level without a
/// counterpart in the override is never entered), so its walk is what bounds it.
void merge_into(NestedWalk &walk, py::dict base, py::handle override_) {
    auto level = walk.enter(override_);
    for (auto kv : py::reinterpret_borrow<py::dict>(override_)) {
        py::handle value = kv.second;
        if (PyDict_Check(value.ptr())) {
            py::object current = base.contains(kv.first) ? py::object(base[kv.first]) : py::object();
            if (current && PyDict_Check(current.ptr())) {
                merge_into(walk, py::reinterpret_borrow<py::dict>(current), value);
                continue;
            }
            // The merged dictionary must not alias the override's levels.
            base[kv.first] = nested_copy(walk, value);
        } else {
            base[kv.first] = value;
        }
    }
}

/// How many numbers a layer's weights hold: empty when it has no weights, None when
/// they are None.
py::object weights_count(py::handle layer) {
    py::object shape;
    try {
        shape = layer_weights_shape(layer);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return py::object();
    }
    if (shape.is_none()) return shape;
    py::object count = py::int_(1);
    for (py::handle extent : shape) count = count * py::reinterpret_borrow<py::object>(extent);
    return count;
}

py::object layer_size(const Deps &d, NestedWalk &walk, py::handle layer) {
    py::object weights = weights_count(layer);
    if (!weights) {
        // A group counts what its leaves count; a layer without weights counts 0.
        py::object flat_view = attr_or_empty(layer, "flat_view");
        if (!flat_view) return py::int_(0);
        py::list leaves = flat_view();
        if (leaves.size() == 1 && py::object(leaves[0]).ptr() == layer.ptr()) return py::int_(0);
        // A group listed among its own leaves, at any depth, would be counted forever.
        auto level = walk.enter(layer);
        py::object total = py::int_(0);
        for (auto leaf : leaves) total = total + layer_size(d, walk, leaf);
        return total;
    }
    py::object total = weights.is_none() ? py::object(py::int_(0)) : weights;
    py::object bias = attr_or_empty(layer, "bias");
    if (bias && !bias.is_none()) total = total + py::int_(d.np.attr("size")(bias));
    return total;
}

// ---- the module's functions ----------------------------------------------------------

py::list cast_list(py::object value) {
    if (value.is_none()) return py::list();
    if (is_seq(value)) return py::reinterpret_steal<py::list>(PySequence_List(value.ptr()));
    py::list out;
    out.append(value);
    return out;
}

py::tuple cast_tuple(py::object value) {
    if (value.is_none()) return py::tuple();
    if (is_seq(value)) return py::tuple(value);
    return py::make_tuple(value);
}

py::object int_to_tuple(py::object value, py::object n) {
    if (PyTuple_Check(value.ptr())) return value;
    if (PyList_Check(value.ptr())) return py::tuple(value);
    Py_ssize_t count = std::max<Py_ssize_t>(0, int_arg<Py_ssize_t>(n, "n"));
    // (value,) * n: a count too large for memory is a MemoryError, as in the host.
    py::object out = py::reinterpret_steal<py::object>(PySequence_Repeat(py::make_tuple(value).ptr(), count));
    if (!out) throw py::error_already_set();
    return out;
}

py::dict update_dict(py::dict base, py::dict override_) {
    NestedWalk walk("override");
    merge_into(walk, base, override_);
    return base;
}

py::dict nested_dict_shallow_copy(py::dict dictionary) {
    NestedWalk walk("dictionary");
    return nested_copy(walk, dictionary);
}

py::object get_layer_size(const Deps &d, py::object layer) {
    NestedWalk walk("layer");
    return layer_size(d, walk, layer);
}

py::tuple nested_dict_get(py::object dictionary, py::object keys) {
    // The value is the very object stored at the path: callers edit sections in place.
    py::object node = dictionary;
    py::tuple path = is_seq(keys) ? py::tuple(keys) : py::make_tuple(keys);
    for (auto key : path) {
        if (!PyDict_Check(node.ptr())) return py::make_tuple(py::none(), false);
        PyObject *next = PyDict_GetItemWithError(node.ptr(), key.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::make_tuple(py::none(), false);
        }
        node = py::reinterpret_borrow<py::object>(next);
    }
    return py::make_tuple(node, true);
}

py::object multiple_of(py::object k, py::object multiple) {
    py::object m = index_arg(multiple, "multiple");
    py::int_ one(1);
    if (less(m, one)) pyx::raise(PyExc_ValueError, "multiple must be a positive integer, got " + text(m));
    if (equal(m, one)) return k;
    if (PyList_Check(k.ptr()) || PyTuple_Check(k.ptr())) {
        py::list out;
        for (auto v : k) out.append(one_multiple(v, m, "each value of k"));
        if (PyTuple_Check(k.ptr())) return py::tuple(out);
        return out;
    }
    return one_multiple(k, m, "k");
}

/// Whether none of `n` values of `Bits` width at `data` has its exponent all ones (a NaN or an infinity). In blocks,
/// each read as four vectors a round into four masks, without a branch per value: a load, a mask, a compare and an
/// or per vector, and the four independent. A training batch is scanned every step, and the scan was most of the
/// instructions the engine adds to a small model's batch.
template <typename Bits> struct VectorOf;
template <> struct VectorOf<std::uint32_t> { typedef std::uint32_t type __attribute__((vector_size(32))); };
template <> struct VectorOf<std::uint64_t> { typedef std::uint64_t type __attribute__((vector_size(32))); };

template <typename Bits>
__attribute__((always_inline)) inline bool exponents_finite(const char *data, Py_ssize_t n, Bits exponent) {
    using Vector = typename VectorOf<Bits>::type;
    constexpr Py_ssize_t lanes = 32 / sizeof(Bits), round = 4 * lanes, block = 4096;
    const Vector exponents = Vector{} + exponent;
    for (Py_ssize_t start = 0; start < n; start += block) {
        const Py_ssize_t end = std::min(n, start + block);
        Vector found[4] = {};
        Py_ssize_t i = start;
        for (; i + round <= end; i += round)
            for (int k = 0; k < 4; ++k) {
                Vector bits;
                std::memcpy(&bits, data + (i + k * lanes) * static_cast<Py_ssize_t>(sizeof(Bits)), sizeof bits);
                found[k] |= reinterpret_cast<Vector>((bits & exponents) == exponents);
            }
        Vector any = found[0] | found[1] | found[2] | found[3];
        Bits rest = 0;
        for (Py_ssize_t lane = 0; lane < lanes; ++lane) rest |= any[lane];
        for (; i < end; ++i) {
            Bits bits;
            std::memcpy(&bits, data + i * static_cast<Py_ssize_t>(sizeof(Bits)), sizeof(Bits));
            rest |= (bits & exponent) == exponent;
        }
        if (rest) return false;
    }
    return true;
}

// Made for AVX2 too, which takes twice the values an instruction, and chosen by the processor when the module loads.
__attribute__((target_clones("avx2", "default"))) bool float32_exponents_finite(const char *data, Py_ssize_t n) {
    return exponents_finite<std::uint32_t>(data, n, 0x7f800000u);
}

__attribute__((target_clones("avx2", "default"))) bool float64_exponents_finite(const char *data, Py_ssize_t n) {
    return exponents_finite<std::uint64_t>(data, n, 0x7ff0000000000000ull);
}

/// The vector operations of the products' test (below) on float32 or float64 values.
struct Float32Lanes {
    using Value = float;
    using Vector = __m256;
    static constexpr Py_ssize_t lanes = 8;
    __attribute__((target("avx2,fma"), always_inline)) static Vector zero() { return _mm256_setzero_ps(); }
    __attribute__((target("avx2,fma"), always_inline)) static Vector times_zero_plus(const Value *at, Vector sum) {
        return _mm256_fmadd_ps(_mm256_loadu_ps(at), zero(), sum);
    }
    __attribute__((target("avx2,fma"), always_inline)) static bool any_nan(Vector a, Vector b, Vector c, Vector d) {
        return _mm256_movemask_ps(_mm256_or_ps(_mm256_cmp_ps(a, b, _CMP_UNORD_Q), _mm256_cmp_ps(c, d, _CMP_UNORD_Q)));
    }
    static bool rest_finite(const char *data, Py_ssize_t n) { return float32_exponents_finite(data, n); }
};

struct Float64Lanes {
    using Value = double;
    using Vector = __m256d;
    static constexpr Py_ssize_t lanes = 4;
    __attribute__((target("avx2,fma"), always_inline)) static Vector zero() { return _mm256_setzero_pd(); }
    __attribute__((target("avx2,fma"), always_inline)) static Vector times_zero_plus(const Value *at, Vector sum) {
        return _mm256_fmadd_pd(_mm256_loadu_pd(at), zero(), sum);
    }
    __attribute__((target("avx2,fma"), always_inline)) static bool any_nan(Vector a, Vector b, Vector c, Vector d) {
        return _mm256_movemask_pd(_mm256_or_pd(_mm256_cmp_pd(a, b, _CMP_UNORD_Q), _mm256_cmp_pd(c, d, _CMP_UNORD_Q)));
    }
    static bool rest_finite(const char *data, Py_ssize_t n) { return float64_exponents_finite(data, n); }
};

/// The same test where the processor has fused multiply-adds: each vector is multiplied by zero into one of four
/// running sums, one instruction that reads it from memory, where the exponents' test takes four. Zero times a
/// finite value is a zero, times an infinity or a NaN a NaN, and a NaN stays in the sum: a sum that is unordered
/// with itself at a block's end found one. Exact, as the exponents' test is: no product can overflow. What is left
/// after the last whole round (fewer than four vectors) takes the exponents' test.
template <typename Lanes> __attribute__((target("avx2,fma"))) bool products_finite(const char *data, Py_ssize_t n) {
    constexpr Py_ssize_t lanes = Lanes::lanes, round = 4 * lanes, block = 4096;
    const auto *values = reinterpret_cast<const typename Lanes::Value *>(data);
    Py_ssize_t i = 0;
    for (Py_ssize_t start = 0; start + round <= n; start += block) {
        const Py_ssize_t end = std::min(n, start + block);
        typename Lanes::Vector sums[4] = {Lanes::zero(), Lanes::zero(), Lanes::zero(), Lanes::zero()};
        for (i = start; i + round <= end; i += round)
            for (int k = 0; k < 4; ++k) sums[k] = Lanes::times_zero_plus(values + i + k * lanes, sums[k]);
        if (Lanes::any_nan(sums[0], sums[1], sums[2], sums[3])) return false;
        if (i < end) break;  // the last block, whose rest is shorter than a round
    }
    return Lanes::rest_finite(data + i * static_cast<Py_ssize_t>(sizeof(typename Lanes::Value)), n - i);
}

bool has_fma() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

bool float32_finite(const char *data, Py_ssize_t n) {
    return has_fma() ? products_finite<Float32Lanes>(data, n) : float32_exponents_finite(data, n);
}

bool float64_finite(const char *data, Py_ssize_t n) {
    return has_fma() ? products_finite<Float64Lanes>(data, n) : float64_exponents_finite(data, n);
}

/// The format of a buffer without its native byte-order prefix ("f", "d", ...).
std::string native_format(const Py_buffer &view) {
    std::string format = view.format ? view.format : "B";
    if (!format.empty() && (format[0] == '@' || format[0] == '=' ||
                            (format[0] == '<' && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)))
        format.erase(0, 1);
    return format;
}

/// A buffer's values of native float32 or float64 scanned for a NaN or an infinity: 1 all finite, 0 not,
/// -1 for a buffer of other values or not laid out in one C-contiguous block.
int scanned_finite(const Py_buffer &view, const std::string &format) {
    if (!PyBuffer_IsContiguous(&view, 'C')) return -1;
    if (format == "f" && view.itemsize == 4) return float32_finite(static_cast<const char *>(view.buf), view.len / 4);
    if (format == "d" && view.itemsize == 8) return float64_finite(static_cast<const char *>(view.buf), view.len / 8);
    return -1;
}

/// Releases a buffer view taken with PyObject_GetBuffer.
struct ReleasedView {
    Py_buffer *view;
    ~ReleasedView() { PyBuffer_Release(view); }
};

/// Whether every value of `obj`, a C-contiguous buffer of native float32 or float64 values, is finite; None for
/// any other object or buffer, which the caller judges its own way. Exact, where a sum of large finite values
/// can overflow, and without a tensor library's dispatch for every batch.
py::object buffer_all_finite(py::handle obj) {
    Py_buffer view;
    if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
        PyErr_Clear();
        return py::none();
    }
    ReleasedView released{&view};
    int finite = scanned_finite(view, native_format(view));
    if (finite < 0) return py::none();
    return py::bool_(finite == 1);
}

/// Whether a failed call is one of the refusals that mean "not this way" (another device, a tensor that
/// requires grad, a dtype or view numpy cannot take); anything else (an interrupt, memory) propagates.
bool refused_here() {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_RuntimeError) &&
        !PyErr_ExceptionMatches(PyExc_ValueError))
        return false;
    PyErr_Clear();
    return true;
}

/// True when `batch`, a list or tuple whose every element is exactly of `tensor_type`, is fit for a training
/// step: the values of each element of float32 or float64 are finite and one element at least has a first axis
/// that holds a sample. None where it is not, or cannot be told so here: another form of batch, an element whose
/// numpy() view is refused (another device, one that requires grad) or is strided, half precision, no sample.
/// Every training batch is asked this: one call, each element read in place through its numpy() view, where the
/// caller's own tests cost a call per element and test; a None sends the batch to them.
py::object batch_clear(py::handle batch, py::handle tensor_type) {
    PyObject *b = batch.ptr();
    if (!PyList_CheckExact(b) && !PyTuple_CheckExact(b)) return py::none();
    // A strong reference: the batch is the caller's, and the list may not outlive a call into numpy().
    py::object held = py::reinterpret_borrow<py::object>(batch);
    bool sample = false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(b); ++i) {
        py::object element = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(b, i));
        if (reinterpret_cast<PyObject *>(Py_TYPE(element.ptr())) != tensor_type.ptr()) return py::none();
        PyObject *array = PyObject_CallMethodNoArgs(element.ptr(), PYX_ID(numpy).ptr());
        if (!array) {
            if (refused_here()) return py::none();
            throw py::error_already_set();
        }
        py::object owned = py::reinterpret_steal<py::object>(array);
        Py_buffer view;
        if (PyObject_GetBuffer(array, &view, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
            PyErr_Clear();
            return py::none();
        }
        ReleasedView released{&view};
        const std::string format = native_format(view);
        // Floating values other than these (half precision) are judged by the caller; complex values, like
        // integers and truth values, are no floating tensor's and hold no NaN to refuse.
        if (format == "f" || format == "d") {
            if (scanned_finite(view, format) != 1) return py::none();
        } else if (format == "e") {
            return py::none();
        }
        if (view.ndim > 0 && view.shape[0] > 0) sample = true;
    }
    return sample ? py::object(py::bool_(true)) : py::none();
}

void define_functions(py::module_ &m, const Deps &d) {
    pyx::def_function(m, "cast_list", &cast_list, "value"_a,
                      "A new list: none gives [], a list or tuple its items, any other value [value].");
    pyx::def_function(m, "cast_tuple", &cast_tuple, "value"_a,
                      "A tuple: none gives (), a list or tuple its items, any other value (value,).");
    pyx::def_function(m, "int_to_tuple", &int_to_tuple, "value"_a, "n"_a,
                      "A per-dimension tuple: a single value repeated n times; a tuple or list kept as a tuple.");
    pyx::def_function(m, "update_dict", &update_dict, "base"_a, "override"_a,
                      "Merge override into base recursively (override wins) and return base.");
    pyx::def_function(m, "nested_dict_shallow_copy", &nested_dict_shallow_copy, "dictionary"_a,
                      "A copy with a new dictionary at every dictionary level; other values are shared.");
    pyx::def_function(m, "nested_dict_get", &nested_dict_get, "dictionary"_a, "keys"_a,
                      "(value, found): the value at the path of keys (one key or a sequence) in nested dictionaries "
                      "and whether that path exists; (None, False) when it does not.");
    pyx::def_function(m, "ceil", [](py::object x) { return round_to_int(x, Round::up); }, "x"_a,
                      "The smallest integer not below x.");
    pyx::def_function(m, "floor", [](py::object x) { return round_to_int(x, Round::down); }, "x"_a,
                      "The largest integer not above x.");
    pyx::def_function(m, "multiple_of", &multiple_of, "k"_a, "multiple"_a,
                      "Each value moved to the closest multiple of `multiple` (ties upward, never below it); "
                      "unchanged when `multiple` is 1. Keeps the shape: an int, a tuple or a list.");
    pyx::def_function(m, "buffer_all_finite", &buffer_all_finite, "obj"_a,
                      "Whether every value of `obj`, a C-contiguous buffer of native float32 or float64 values, is "
                      "finite (no NaN, no infinity); None for any other object or buffer.");
    pyx::def_function(m, "batch_clear", &batch_clear, "batch"_a, "tensor_type"_a,
                      "True when `batch`, a list or tuple of objects of exactly `tensor_type` (whose numpy() gives "
                      "their values in place), holds a sample and no NaN or infinity in its float32 or float64 "
                      "elements; None otherwise, or where that cannot be told here (the caller judges it).");
    pyx::def_function(m, "get_layer_size", [&d](py::object layer) { return get_layer_size(d, layer); }, "layer"_a,
                      "Parameter count of a layer (its weights and bias arrays) or of a group (the sum over its leaves).");
}
} // namespace

PYBIND11_MODULE(tools, m) {
    // No logger here: layer classes load this module, and they must not pull in the
    // console log (which creates the home directory) as a side effect.
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    deps.nullcontext = py::module_::import("contextlib").attr("nullcontext");
    deps.np = py::module_::import("numpy");
    define_functions(m, deps);
    m.attr("nullcontext") = deps.nullcontext;
}

// Factorisations of weight tensors, as the operators of this package run them:
// truncated SVD, CP and Tucker-2 (by the module's own HOOI where it can), each
// under a bound on the thread pools, on torch's kernels when torch is loaded, and
// through the memo of a search when one is installed.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/array_shapes.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/nested_walk.hpp"
#include "zorvat/support/state_digest.hpp"
#include "zorvat/support/unpack.hpp"
#include "zorvat/support/with_block.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {
using namespace zorvat;

/// tensorly's pieces that the factorisations call.
struct Tensorly {
    py::object module, parafac, partial_tucker, partial_svd, CPTensor;
};

/// What the module takes from elsewhere at load.
struct Deps {
    py::object np, Integral, LinAlgError, deepcopy;
    py::object os, sys_modules, ThreadpoolController, ExitStack;
    // tensorly, imported at the first factorisation that needs it: it loads scipy,
    // a third of a second of every `import zorvat`, and the Tucker of this module
    // never needs it.
    mutable std::optional<Tensorly> tensorly;
    // The thread pools of the loaded libraries, found once (a scan of every loaded
    // library) and again when torch, whose OpenMP pool counts, has come since.
    mutable py::object pools;
    mutable bool pools_saw_torch = false;
    // tensorly's pytorch and core tensor-algebra backends with this module's faster
    // kernels, made when torch is first seen loaded.
    mutable py::object torch_backend, tenalg_backend, tensorly_mttkrp;
    // The memo every factorisation goes through while a search runs (None outside one).
    mutable py::object memo;
    // While a replay rebuilds a structure whose weights are loaded right after,
    // factorisations give factors of the right shape without computing them.
    mutable bool structure_only = false;
};

void load_deps(py::module_ &m, Deps &d) {
    d.np = py::module_::import("numpy");
    take_logger(m);
    d.Integral = py::module_::import("numbers").attr("Integral");
    d.LinAlgError = d.np.attr("linalg").attr("LinAlgError");
    d.deepcopy = py::module_::import("copy").attr("deepcopy");
    d.os = py::module_::import("os");
    d.sys_modules = py::module_::import("sys").attr("modules");
    d.ThreadpoolController = py::module_::import("threadpoolctl").attr("ThreadpoolController");
    d.ExitStack = py::module_::import("contextlib").attr("ExitStack");
    d.memo = py::none();
}

const Tensorly &tensorly(const Deps &d) {
    if (d.tensorly) return *d.tensorly;
    Tensorly t;
    t.module = py::module_::import("tensorly");
    py::object decomposition = py::module_::import("tensorly.decomposition");
    t.parafac = decomposition.attr("parafac");
    t.partial_tucker = decomposition.attr("partial_tucker");
    // Truncated SVD: tensorly 0.10 keeps `partial_svd` only as a stub that raises,
    // its replacement is `tenalg.svd_interface` (same call, same (U, S, V) result).
    py::object tenalg = py::module_::import("tensorly.tenalg");
    t.partial_svd = py::hasattr(tenalg, "svd_interface") ? tenalg.attr("svd_interface") : t.module.attr("partial_svd");
    t.CPTensor = py::module_::import("tensorly.cp_tensor").attr("CPTensor");
    return d.tensorly.emplace(std::move(t));
}

bool is_integral(const Deps &d, py::handle value) { return is_instance(value, d.Integral); }

// ---------------------------------------------------------------------------
// How factorisations run: bounded thread pools, on the fastest backend.
// ---------------------------------------------------------------------------

// numpy's BLAS pool and torch's OpenMP pool each start one thread per core, and
// their idle threads keep spinning for a while: run one after the other, or next
// to other busy processes, they fight over the same cores (a Tucker factorisation
// of a 256 -> 256 3x3 convolution took 87 s instead of 1 s). Every factorisation
// therefore runs with every pool bounded to the threads that can actually run.

/// Elements of a factorised tensor per thread worth starting: below this, a
/// second thread costs more to wake and join than it saves.
constexpr int64_t kElementsPerThread = int64_t{1} << 17;

/// Threads for one factorisation of `size` elements: no more than the cores the
/// process may use, torch's own setting and one per kElementsPerThread elements,
/// and fewer when the machine is busy (the load average counts the runnable
/// threads of every process, this one's own included).
int64_t factorisation_threads(int64_t size, int64_t allowed, int64_t torch_threads, double load) {
    int64_t n = std::min(allowed, torch_threads);
    if (std::isfinite(load) && load > 1.0) {
        const double idle = static_cast<double>(allowed) - (load - 1.0);
        n = std::min(n, static_cast<int64_t>(std::max(1.0, std::floor(idle))));
    }
    n = std::min(n, size / kElementsPerThread);
    return std::max<int64_t>(1, n);
}

/// torch, when the process has loaded it (the engine never loads it itself).
py::object loaded_torch(const Deps &d) { return d.sys_modules.attr("get")("torch"); }

/// The cores this process may run on.
int64_t allowed_cores(const Deps &d) {
    if (py::hasattr(d.os, "sched_getaffinity")) return static_cast<int64_t>(py::len(d.os.attr("sched_getaffinity")(0)));
    py::object count = d.os.attr("cpu_count")();
    return count.is_none() ? 1 : int_arg<int64_t>(count, "os.cpu_count()");
}

/// The one-minute load average, or 0 where the system has none.
double load_average(const Deps &d) {
    try {
        return float_arg(d.os.attr("getloadavg")()[py::int_(0)], "the load average");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_AttributeError)) throw;
        return 0.0;
    }
}

int64_t threads_for(const Deps &d, int64_t size) {
    const int64_t allowed = std::max<int64_t>(1, allowed_cores(d));
    py::object torch = loaded_torch(d);
    const int64_t torch_threads =
        torch.is_none() ? allowed : int_arg<int64_t>(torch.attr("get_num_threads")(), "torch.get_num_threads()");
    return factorisation_threads(size, allowed, std::max<int64_t>(1, torch_threads), load_average(d));
}

py::object thread_pools(const Deps &d) {
    const bool torch_loaded = !loaded_torch(d).is_none();
    if (!d.pools || (torch_loaded && !d.pools_saw_torch)) {
        d.pools = d.ThreadpoolController();
        d.pools_saw_torch = torch_loaded;
    }
    return d.pools;
}

/// The limits, by library prefix, that hold every pool threadpoolctl sees at or
/// below `n` threads, and the BLAS pools at one thread when `torch_runs` (torch's
/// own pool then does the parallel work); libraries sharing a prefix take the
/// smallest.
py::dict pool_limits(py::handle pools, int64_t n, bool torch_runs) {
    std::map<std::string, int64_t> by_prefix;
    for (py::handle pool : pools.attr("lib_controllers")) {
        const int64_t current = int_arg<int64_t>(pool.attr("num_threads"), "a thread pool's size");
        const bool blas = equal(pool.attr("user_api"), py::str("blas"));
        const int64_t limit = std::max<int64_t>(1, std::min(torch_runs && blas ? 1 : n, current));
        auto [at, fresh] = by_prefix.emplace(text(pool.attr("prefix")), limit);
        if (!fresh) at->second = std::min(at->second, limit);
    }
    py::dict limits;
    for (const auto &[prefix, limit] : by_prefix) limits[py::str(prefix)] = py::int_(limit);
    return limits;
}

/// A context manager holding every pool at or below the threads for `size`
/// elements (a pool already held lower, by the user, stays so), restored on exit.
/// torch's intra-op pool is held by torch itself: its MKL and OpenMP are linked
/// into torch, where threadpoolctl's limits do not reach them, and they run the
/// fast paths of every factorisation. Once torch is loaded it is the one pool
/// that runs wide: numpy's BLAS pool, whose products alternate with torch's
/// decompositions in the same passes, stays at one thread, as two pools of the
/// same width spin on each other's cores while the other works (a Tucker of a
/// 512 -> 512 convolution took twice as long at the default threads as at one).
py::object bounded_threads(const Deps &d, py::handle size) {
    const int64_t elements = int_arg<int64_t>(size, "size", /*allow_bool=*/false);
    if (elements < 0) pyx::raise(PyExc_ValueError, "size must be a count of elements, got " + std::to_string(elements));
    const int64_t n = threads_for(d, elements);
    // torch reports OpenMP's setting as its own: read before the limits lower it,
    // or torch's MKL would keep every thread it was given.
    py::object torch = loaded_torch(d);
    py::object held = torch.is_none() ? py::object(py::none()) : py::object(torch.attr("get_num_threads")());
    py::object pools = thread_pools(d);
    py::object bound = d.ExitStack();
    bound.attr("enter_context")(pools.attr("limit")("limits"_a = pool_limits(pools, n, !torch.is_none())));
    try {
        // threads_for never gives more than torch holds: a lower setting of the user's stays.
        if (!held.is_none() && int_arg<int64_t>(held, "torch.get_num_threads()") > n) {
            torch.attr("set_num_threads")(n);
            bound.attr("callback")(torch.attr("set_num_threads"), held);
        }
    } catch (...) {
        bound.attr("close")();
        throw;
    }
    return bound;
}

/// `with manager: return body()` (None when the manager suppressed an error).
template <class F> py::object run_within(py::object manager, F &&body) {
    return with_block(manager, "the thread bound", py::none(), [&](py::object) -> py::object { return body(); });
}

/// A factorisation's result with its torch tensors as numpy arrays, and a CP
/// tensor as its (weights, factors) pair.
py::object to_numpy_result(const Deps &d, py::handle torch_tensor_cls, py::handle value, NestedWalk &walk) {
    if (is_instance(value, torch_tensor_cls)) return value.attr("detach")().attr("cpu")().attr("numpy")();
    if (is_instance(value, tensorly(d).CPTensor)) {
        auto level = walk.enter(value);
        return py::make_tuple(to_numpy_result(d, torch_tensor_cls, value.attr("weights"), walk),
                              to_numpy_result(d, torch_tensor_cls, value.attr("factors"), walk));
    }
    if (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) {
        auto level = walk.enter(value);
        py::list items;
        for (py::handle item : value) items.append(to_numpy_result(d, torch_tensor_cls, item, walk));
        if (PyList_Check(value.ptr())) return items;
        return py::tuple(items);
    }
    return py::reinterpret_borrow<py::object>(value);
}

/// torch.linalg.svd(matrix, full_matrices) computed on the tall orientation of the
/// matrix: LAPACK factorises a wide matrix two to three times slower than its
/// transpose, and the unfoldings of convolution weights are wide.
py::object tall_svd(const Deps &d, py::object matrix, py::object full_matrices) {
    py::object svd = loaded_torch(d).attr("linalg").attr("svd");
    const auto shape = shape_of(matrix);
    if (shape.size() != 2 || shape[0] >= shape[1]) return svd(matrix, "full_matrices"_a = full_matrices);
    py::tuple usv = svd(matrix.attr("mT"), "full_matrices"_a = full_matrices);
    return py::make_tuple(usv[2].attr("mT"), usv[1], usv[0].attr("mT"));
}

/// Elements of a Khatri-Rao product that tensorly's own MTTKRP may form: below,
/// forming it costs little and its results are tensorly's to the last bit.
constexpr int64_t kKhatriRaoElements = int64_t{1} << 16;

/// unfold(tensor, mode) times the Khatri-Rao product of the other factors (scaled by
/// the weights), without forming that product: the tensor meets the factor of its
/// largest other mode in one matrix product, then each remaining factor in turn.
/// For the kernel modes of a convolution, the product tensorly forms holds in x
/// out x k rows; this never holds more than the tensor over one mode.
py::object mttkrp(const Deps &d, py::object tensor, py::object cp_tensor, py::object mode) {
    py::object torch = loaded_torch(d);
    auto [weights, factor_list] = unpack_pair(cp_tensor);
    py::list factors(factor_list);
    const auto shape = shape_of(tensor);
    const int64_t order = static_cast<int64_t>(shape.size());
    const int64_t n = int_arg<int64_t>(mode, "mode");
    pyx::check(order >= 2 && n >= 0 && n < order && static_cast<int64_t>(factors.size()) == order,
               "mttkrp needs one factor per mode of a tensor of 2 or more modes and a mode among them");
    const int64_t rank = shape_of(factors[0])[1];
    if (product(shape, 0) / shape[static_cast<size_t>(n)] * rank < kKhatriRaoElements)
        return d.tensorly_mttkrp(tensor, cp_tensor, mode);
    int64_t first = -1;
    for (int64_t k = 0; k < order; ++k)
        if (k != n && (first < 0 || shape[static_cast<size_t>(k)] > shape[static_cast<size_t>(first)])) first = k;
    // (rank, every mode but `first`, in order)
    py::object y = torch.attr("tensordot")(factors[static_cast<size_t>(first)], tensor,
                                           "dims"_a = py::make_tuple(make_list(py::int_(0)), make_list(py::int_(first))));
    std::vector<int64_t> kept;
    for (int64_t k = 0; k < order; ++k)
        if (k != first) kept.push_back(k);
    // Last axes first, so that the positions of the others hold.
    for (int64_t at = static_cast<int64_t>(kept.size()) - 1; at >= 0; --at) {
        const int64_t k = kept[static_cast<size_t>(at)];
        if (k == n) continue;
        std::vector<int64_t> view(static_cast<size_t>(int_arg<int64_t>(y.attr("dim")(), "a tensor's order")), 1);
        view[0] = rank;
        view[static_cast<size_t>(at) + 1] = shape[static_cast<size_t>(k)];
        py::object along = factors[static_cast<size_t>(k)].attr("T").attr("reshape")(int_tuple(view));
        y = (y * along).attr("sum")(at + 1);
    }
    py::object result = y.attr("T");
    if (!weights.is_none()) result = result * weights.attr("reshape")(1, -1);
    return result;
}

/// tensorly's backends with the kernels above in place of their own, made once.
void make_fast_backends(const Deps &d) {
    if (d.torch_backend) return;
    py::object backend = py::module_::import("tensorly.backend.pytorch_backend").attr("PyTorchBackend")();
    backend.attr("svd") = py::cpp_function([&d](py::object matrix, py::object full_matrices) {
        return tall_svd(d, matrix, full_matrices);
    }, py::name("svd"), "matrix"_a, "full_matrices"_a = true);
    d.tensorly_mttkrp = py::module_::import("tensorly.tenalg.core_tenalg.mttkrp").attr("unfolding_dot_khatri_rao");
    py::object tenalg = py::module_::import("tensorly.tenalg.core_tenalg").attr("CoreTenalgBackend")();
    tenalg.attr("unfolding_dot_khatri_rao") = py::cpp_function([&d](py::object tensor, py::object cp_tensor,
                                                                    py::object mode) {
        return mttkrp(d, tensor, cp_tensor, mode);
    }, py::name("unfolding_dot_khatri_rao"), "tensor"_a, "cp_tensor"_a, "mode"_a);
    d.tenalg_backend = tenalg;
    d.torch_backend = backend;
}

/// A tensorly backend manager (tensorly.backend or tensorly.tenalg) switched to
/// `backend` on this thread while the switch lives, whatever ends its scope.
class BackendSwitch {
public:
    BackendSwitch(py::object manager, py::handle backend)
        : manager_(std::move(manager)), previous_(manager_.attr("current_backend")()) {
        manager_.attr("set_backend")(backend, "local_threadsafe"_a = true);
    }
    ~BackendSwitch() {
        try {
            manager_.attr("set_backend")(previous_, "local_threadsafe"_a = true);
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("restoring tensorly's backend after a factorisation");
        }
    }
    BackendSwitch(const BackendSwitch &) = delete;
    BackendSwitch &operator=(const BackendSwitch &) = delete;

private:
    py::object manager_, previous_;
};

/// fn(tensor, **kwargs), a tensorly factorisation, on torch's tensors through
/// tensorly's pytorch backend (faster than numpy's on the same LAPACK work) with
/// the kernels above, switched for this thread only and switched back whatever
/// happens. The result comes back in numpy arrays, and LAPACK failures as numpy's
/// LinAlgError, as the numpy backend gives them.
py::object on_torch_backend(const Deps &d, py::object torch, py::handle fn, py::object tensor, py::kwargs kwargs) {
    make_fast_backends(d);
    py::object input = torch.attr("from_numpy")(d.np.attr("ascontiguousarray")(tensor));
    py::object result;
    try {
        BackendSwitch backend(tensorly(d).module.attr("backend"), d.torch_backend);
        BackendSwitch tenalg(tensorly(d).module.attr("tenalg"), d.tenalg_backend);
        result = fn(input, **kwargs);
    } catch (py::error_already_set &e) {
        if (!e.matches(torch.attr("linalg").attr("LinAlgError"))) throw;
        pyx::raise(d.LinAlgError, text(e.value()));
    }
    NestedWalk walk("a factorisation's result");
    return to_numpy_result(d, torch.attr("Tensor"), result, walk);
}

/// Elements from which a factorisation runs faster on torch: below, the work of each
/// step is too small to pay for torch's per-call overhead, and numpy runs it sooner.
constexpr int64_t kTorchBackendElements = int64_t{1} << 14;

/// fn(tensor, **kwargs), a tensorly factorisation of the numpy array `tensor`: the
/// one way every factorisation of this module runs.
py::object factorise(const Deps &d, py::handle fn, py::object tensor, py::kwargs kwargs) {
    py::object array = d.np.attr("asarray")(tensor);
    const int64_t size = int_arg<int64_t>(array.attr("size"), "the size of the tensor to factorise");
    return run_within(bounded_threads(d, array.attr("size")), [&]() -> py::object {
        py::object torch = loaded_torch(d);
        if (torch.is_none() || size < kTorchBackendElements) return fn(array, **kwargs);
        return on_torch_backend(d, torch, fn, array, kwargs);
    });
}

/// A rank argument as a count, or -1 when it is no plain whole number (the
/// factorisation is then computed, and refuses it as it always has).
int64_t plain_rank(py::handle value) {
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) return -1;
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) {
        PyErr_Clear();
        return -1;
    }
    const long long r = PyLong_AsLongLong(index.ptr());
    if (r == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return -1;
    }
    return static_cast<int64_t>(r);
}

py::object zeros(const Deps &d, const std::vector<int64_t> &shape, py::handle dtype) {
    return d.np.attr("zeros")(int_tuple(shape), "dtype"_a = dtype);
}

/// Zero factors shaped as factorisation `name` of `tensor` with `params` gives
/// them, or nothing where the shape is not certain without computing (a rank
/// beyond an extent, where the libraries pad, refuse or fall back): those are
/// computed as usual.
std::optional<py::tuple> placeholder_factors(const Deps &d, const char *name, py::handle tensor, py::dict params) {
    py::object array = d.np.attr("asarray")(tensor);
    const auto shape = shape_of(array);
    py::object dtype = array.attr("dtype");
    const std::string op = name;
    if (op == "tucker" && shape.size() >= 2 && params.contains("rank")) {
        py::object rank = params["rank"];
        if (!py::isinstance<py::tuple>(rank) || py::len(rank) != 2) return std::nullopt;
        const int64_t r1 = plain_rank(py::tuple(rank)[0]), r2 = plain_rank(py::tuple(rank)[1]);
        if (r1 < 1 || r2 < 1 || r1 > shape[0] || r2 > shape[1]) return std::nullopt;
        std::vector<int64_t> core = shape;
        core[0] = r1;
        core[1] = r2;
        return py::make_tuple(zeros(d, core, dtype), zeros(d, {shape[1], r2}, dtype), zeros(d, {shape[0], r1}, dtype));
    }
    if (op == "svd" && shape.size() == 2 && params.contains("n_eigenvecs")) {
        const int64_t r = plain_rank(params["n_eigenvecs"]);
        if (r < 1 || r > std::min(shape[0], shape[1])) return std::nullopt;
        return py::make_tuple(zeros(d, {shape[0], r}, dtype), zeros(d, {r}, dtype), zeros(d, {r, shape[1]}, dtype));
    }
    if (op == "parafac" && params.contains("rank")) {
        const int64_t r = plain_rank(params["rank"]);
        if (r < 1) return std::nullopt;
        py::list factors;
        for (int64_t extent : shape) factors.append(zeros(d, {extent, r}, dtype));
        return py::make_tuple(d.np.attr("ones")(py::make_tuple(r), "dtype"_a = dtype), factors);
    }
    return std::nullopt;
}

/// `compute()`, the factorisation `name` of `tensor` with `params`, through the memo
/// installed for a search when there is one: the steps of a search factorise the
/// same layers at the same ranks again and again, and the memo hands out a copy of
/// the first result. `compute` must give a tuple of the factors.
template <class Compute>
py::tuple memoised(const Deps &d, const char *name, py::object tensor, py::dict params, Compute &&compute) {
    if (d.structure_only)
        if (auto placeholder = placeholder_factors(d, name, tensor, params)) return *placeholder;
    if (d.memo.is_none()) return compute();
    py::cpp_function call(std::forward<Compute>(compute), py::name("compute"));
    return py::tuple(d.memo.attr("factorise")(name, tensor, params, call));
}

/// Makes `memo` the one every factorisation goes through; gives the one it replaces.
py::object install_memo(const Deps &d, py::object memo) {
    if (!memo.is_none() && !PyCallable_Check(py::getattr(memo, "factorise", py::none()).ptr()))
        pyx::raise(PyExc_TypeError, "memo must be None or have a factorise(name, tensor, params, compute) method, "
                                    "not " + type_name(memo));
    return std::exchange(d.memo, memo);
}

/// (U, S, V) of the `rank` leading singular triplets of the matrix `matrix`.
py::tuple truncated_svd(const Deps &d, py::object matrix, py::object rank) {
    py::kwargs options;
    options["n_eigenvecs"] = rank;
    return memoised(d, "svd", matrix, options,
                    [&d, matrix, options]() {
                        return py::tuple(factorise(d, tensorly(d).partial_svd, matrix, options));
                    });
}

// ---------------------------------------------------------------------------
// Tucker-2 of a convolution weight by higher-order orthogonal iteration.
// ---------------------------------------------------------------------------

// tensorly's partial_tucker, as this operator runs it (modes 0 and 1, init "svd"
// or "random", its default iteration cap and tolerance), spends most of its time
// outside the arithmetic HOOI needs: each pass re-forms unfoldings, takes a full SVD
// of a wide matrix to keep half of its left vectors, and computes a core only for
// its norm.
// The same passes are written here on numpy's kernels: the leading left vectors of
// each projected unfolding come from the symmetric eigendecomposition of its Gram
// matrix, formed in float64 (the Gram squares the spread of the singular values) and
// decomposed in float32 only where that spread leaves float32 as accurate as
// tensorly's own SVD; the mode products are one matrix product each over layouts
// made once, and the error of a pass comes from the eigenvalues it already has.
// Results are tensorly's to its own float32 rounding.

/// partial_tucker's defaults, which the operator has always run with.
constexpr int kHooiIterations = 100;
constexpr double kHooiTolerance = 10e-5;

/// Below this share of the largest eigenvalue, U = A V / sigma loses the digits the
/// Gram of the short side would keep: the wide Gram is taken instead.
constexpr double kShortGramFloor = 1e-12;

/// The last `count` columns of a 2-D array, last first (eigh gives its eigenpairs in
/// ascending order, the leading ones are wanted first).
py::object last_columns_reversed(py::object matrix, int64_t count) {
    const int64_t columns = shape_of(matrix)[1];
    py::object stop = count < columns ? py::object(py::int_(columns - 1 - count)) : py::object(py::none());
    py::object reversed = py::reinterpret_steal<py::object>(PySlice_New(nullptr, stop.ptr(), py::int_(-1).ptr()));
    if (!reversed) throw py::error_already_set();
    return matrix[py::make_tuple(slice_all(), reversed)];
}

/// The leading left singular vectors of a matrix with the sum of their squared
/// singular values (the squared norm the matrix keeps when projected on them).
struct LeadingVectors {
    py::object vectors;
    double energy;
};

/// Columns scaled so that each one's entry of largest magnitude is positive, as
/// tensorly's svd_flip leaves the U of an SVD.
py::object flip_signs(const Deps &d, py::object u) {
    py::object at = d.np.attr("abs")(u).attr("argmax")("axis"_a = 0);
    py::object largest = u[py::make_tuple(at, d.np.attr("arange")(shape_of(u)[1]))];
    return u * d.np.attr("sign")(largest);
}

/// `u` with random columns orthogonal to its own up to `rank` columns, drawn from
/// numpy's global generator in the same order as tensorly completes a factor that an
/// SVD could not fill.
py::object complete_factor(const Deps &d, py::object u, int64_t rank) {
    const auto shape = shape_of(u);
    if (shape[1] >= rank) return u;
    py::object extra = d.np.attr("random").attr("random_sample")(py::make_tuple(shape[0], rank - shape[1]));
    py::object matmul = d.np.attr("matmul");
    extra = extra - matmul(u, matmul(u.attr("T"), extra));
    py::object q = py::tuple(d.np.attr("linalg").attr("qr")(extra))[0];
    return d.np.attr("concatenate")(make_list(u, q), "axis"_a = 1);
}

/// tensorly's warning when more singular vectors are asked than a matrix has.
void warn_short_matrix(int64_t asked, int64_t min_dim) {
    const std::string message = "Trying to compute SVD with n_eigenvecs=" + std::to_string(asked) +
                                ", which is larger than min(matrix.shape)=" + std::to_string(min_dim) +
                                ". Setting n_eigenvecs to " + std::to_string(min_dim) + ".";
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

/// (eigenvalues ascending, eigenvectors) of a Gram.
using GramEigen = std::pair<py::object, py::object>;

/// Largest eigenvalue over the smallest kept one below which a float32
/// eigendecomposition of a Gram is kept: its vectors then err by at most twice what
/// tensorly's float32 SVD of the matrix errs by (sigma_1 / (sigma_i + sigma_i+1) <= 2
/// for every kept i). A wider spread, a decaying spectrum's, takes float64.
constexpr double kSingleGramSpread = 16.0;

/// (eigenvalues ascending, eigenvectors) of the float64 Gram `gram`, of which the
/// `kept` largest are wanted. On torch, when loaded (its LAPACK decomposes small
/// matrices sooner than numpy's), in float32 first (nearly twice as fast as float64)
/// unless `needs_double` is set; set once a spread calls for float64, it stays so for
/// the later passes of the same mode, whose spectra differ little.
GramEigen gram_eigh(const Deps &d, py::object gram, int64_t kept, bool &needs_double) {
    py::object torch = loaded_torch(d);
    if (!needs_double && !torch.is_none()) {
        py::object single = torch.attr("from_numpy")(gram.attr("astype")(d.np.attr("float32")));
        py::tuple wv = torch.attr("linalg").attr("eigh")(single);
        py::object values = wv[0].attr("numpy")().attr("astype")(d.np.attr("float64"));
        const int64_t n = shape_of(values)[0];
        const double largest = float_arg(values[py::int_(n - 1)], "an eigenvalue");
        const double smallest = float_arg(values[py::int_(n - kept)], "an eigenvalue");
        if (smallest * kSingleGramSpread >= largest)
            return {values, wv[1].attr("numpy")().attr("astype")(d.np.attr("float64"))};
        needs_double = true;
    }
    if (torch.is_none()) {
        py::tuple wv = d.np.attr("linalg").attr("eigh")(gram);
        return {wv[0], wv[1]};
    }
    py::tuple wv = torch.attr("linalg").attr("eigh")(torch.attr("from_numpy")(gram));
    return {wv[0].attr("numpy")(), wv[1].attr("numpy")()};
}

/// The `rank` leading left singular vectors of `matrix` (m x c, float64, rank <= m),
/// sign-fixed and completed as tensorly's svd_interface and _complete_factor give them.
/// `shared`, when given, is the eigendecomposition of the Gram of the short side of
/// `matrix` (a pointwise weight's two unfoldings share it).
LeadingVectors leading_vectors(const Deps &d, py::object matrix, int64_t rank, bool &needs_double,
                               const GramEigen *shared = nullptr) {
    const auto shape = shape_of(matrix);
    const int64_t m = shape[0], c = shape[1], kept = std::min({rank, m, c});
    if (kept < rank) warn_short_matrix(rank, std::min(m, c));
    py::object matmul = d.np.attr("matmul");
    py::object u;
    double energy = 0.0;
    if (c < m) {
        // Tall: the Gram of the short side is smaller, and U = A V / sigma.
        auto [all_values, vectors] =
            shared ? *shared : gram_eigh(d, matmul(matrix.attr("T"), matrix), kept, needs_double);
        py::object values = all_values[slice_from(c - kept)];
        const double smallest = float_arg(values[py::int_(0)], "an eigenvalue");
        const double largest = float_arg(values[py::int_(kept - 1)], "an eigenvalue");
        if (smallest > kShortGramFloor * largest) {
            energy = float_arg(values.attr("sum")(), "an eigenvalue sum");
            py::object sigma = d.np.attr("sqrt")(d.np.attr("flip")(values));
            u = matmul(matrix, last_columns_reversed(vectors, kept)) / sigma;
        }
    }
    if (!u) {
        auto [values, vectors] =
            shared && m <= c ? *shared : gram_eigh(d, matmul(matrix, matrix.attr("T")), kept, needs_double);
        energy = float_arg(values[slice_from(m - kept)].attr("sum")(), "an eigenvalue sum");
        u = last_columns_reversed(vectors, kept);
    }
    return {complete_factor(d, flip_signs(d, u), rank), energy};
}

/// How HOOI starts: from the leading singular vectors of each unfolding, or from
/// an input factor drawn at random (tensorly's init "svd" and "random").
enum class TuckerInit { svd, random };

/// The start that the operator's init names, when it is one the HOOI below runs.
std::optional<TuckerInit> tucker_init_from(py::handle init) {
    if (!PyUnicode_Check(init.ptr())) return std::nullopt;
    if (equal(init, py::str("svd"))) return TuckerInit::svd;
    if (equal(init, py::str("random"))) return TuckerInit::random;
    return std::nullopt;
}

/// Whether the HOOI above runs this factorisation; anything else goes to tensorly,
/// whose own refusals and fallbacks the operator relies on: another init, ranks that
/// are not whole numbers within their axes, other types than float32 and float64,
/// weights of no norm or not finite.
bool own_hooi_applies(const Deps &d, py::object weights, py::object rank1, py::object rank2, py::object init) {
    if (!tucker_init_from(init)) return false;
    const auto shape = shape_of(weights);
    if (shape.size() < 2) return false;
    const std::pair<py::object, int64_t> ranks[] = {{rank1, shape[0]}, {rank2, shape[1]}};
    for (const auto &[rank, extent] : ranks) {
        if (PyBool_Check(rank.ptr()) || !is_integral(d, rank)) return false;
        py::int_ value(rank);
        if (less(value, py::int_(1)) || greater(value, py::int_(extent))) return false;
    }
    const std::string kind = text(weights.attr("dtype").attr("char"));
    if (kind != "f" && kind != "d") return false;
    const double norm = float_arg(d.np.attr("linalg").attr("norm")(weights.attr("astype")(d.np.attr("float64"))),
                                  "the norm of the weights");
    return std::isfinite(norm) && norm > 0.0;
}

/// What partial_tucker gives for the two channel modes: the core, the input factor
/// (in x rank2) and the output factor (out x rank1).
struct TuckerFactors {
    py::object core, first, last;
};

/// The input factor a random start begins from, drawn from numpy's global generator
/// as tensorly's init "random" draws it: a core and an output factor first, which
/// its first pass replaces before reading them, then the input factor, in the
/// weights' type.
py::object random_input_factor(const Deps &d, int64_t out, int64_t in, int64_t rank1, int64_t rank2,
                               py::handle dtype) {
    py::object draw = d.np.attr("random").attr("random_sample");
    draw(make_list(py::int_(rank1), py::int_(rank2)));
    draw(py::make_tuple(out, rank1));
    py::object first = draw(py::make_tuple(in, rank2)).attr("astype")(dtype);
    return first.attr("astype")(d.np.attr("float64"));
}

/// The Tucker-2 factors of `weights` (out, in, kernel...) over its channel axes at
/// ranks (rank1, rank2): tensorly's partial_tucker(weights, (rank1, rank2), modes=[0, 1],
/// init=init) pass for pass, with the same stopping rule on the same error.
TuckerFactors tucker2_hooi(const Deps &d, py::object weights, int64_t rank1, int64_t rank2, TuckerInit init) {
    const auto shape = shape_of(weights);
    const int64_t out = shape[0], in = shape[1], volume = product(shape, 2);
    py::object np = d.np, matmul = np.attr("matmul");
    py::object w = weights.attr("astype")(np.attr("float64")).attr("reshape")(out, in, volume);
    py::object ascontiguous = np.attr("ascontiguousarray");
    // The two layouts the mode products need, made once: (out * k, in) meets the input
    // factor, (in * k, out) the output one, and each product is one GEMM whose rows
    // regroup into the projected unfolding (its columns in another order, which
    // neither its Gram nor its left vectors see).
    py::object by_input = ascontiguous(w.attr("transpose")(0, 2, 1)).attr("reshape")(out * volume, in);
    py::object by_output = ascontiguous(w.attr("transpose")(1, 2, 0)).attr("reshape")(in * volume, out);
    py::object unfolded = w.attr("reshape")(out, in * volume);
    const double norm2 = float_arg(np.attr("vdot")(unfolded, unfolded), "the squared norm of the weights");
    const double norm = std::sqrt(norm2);

    // float64 weights are factorised in float64 throughout, as tensorly does.
    const bool single = text(weights.attr("dtype").attr("char")) == "f";
    bool out_needs_double = !single, in_needs_double = !single;
    py::object first;  // (in, rank2): the input factor each pass starts from
    if (init == TuckerInit::random) {
        first = random_input_factor(d, out, in, rank1, rank2, weights.attr("dtype"));
    } else {
        std::optional<GramEigen> shared;
        if (volume == 1 && out != in) {
            // A pointwise weight is a matrix whose unfoldings are it and its transpose: the
            // Gram of its short side serves both, decomposed once (a square one has no
            // short side, each unfolding takes the Gram of its own rows).
            const int64_t kept = std::max(std::min(rank1, in), std::min(rank2, out));
            py::object gram = out < in ? py::object(matmul(unfolded, unfolded.attr("T")))
                                       : py::object(matmul(unfolded.attr("T"), unfolded));
            shared = gram_eigh(d, gram, std::min({kept, out, in}), out_needs_double);
            in_needs_double = out_needs_double;
        }
        const GramEigen *given = shared ? &*shared : nullptr;
        // The output factor of the start is replaced before any pass reads it; it is
        // still computed, as tensorly does, for the draws that complete it.
        leading_vectors(d, unfolded, rank1, out_needs_double, given);
        first = leading_vectors(d, by_output.attr("reshape")(in, volume * out), rank2, in_needs_double, given).vectors;
    }
    py::object last, projected;  // projected (in * k, rank1): the weights over the output factor of the pass
    std::vector<double> errors;
    for (int iteration = 0; iteration < kHooiIterations; ++iteration) {
        py::object output_side = matmul(by_input, first).attr("reshape")(out, volume * rank2);
        // A random start projects the weights on a far wider spread than the passes
        // after it see: the precision it calls for is not kept for them.
        bool start_needs_double = out_needs_double;
        bool &needs_double = iteration == 0 && init == TuckerInit::random ? start_needs_double : out_needs_double;
        last = leading_vectors(d, output_side, rank1, needs_double).vectors;
        projected = matmul(by_output, last);
        py::object input_side = projected.attr("reshape")(in, volume * rank1);
        LeadingVectors input = leading_vectors(d, input_side, rank2, in_needs_double);
        first = input.vectors;
        // The factors are orthonormal: the core keeps the energy the input factor keeps.
        errors.push_back(std::sqrt(std::abs(norm2 - input.energy)) / norm);
        const size_t n = errors.size();
        if (iteration > 1 && std::abs(errors[n - 2] - errors[n - 1]) < kHooiTolerance) break;
    }
    // core[r1, r2, k] from (rank2, k, rank1), then the kernel axes back.
    py::object core = matmul(first.attr("T"), projected.attr("reshape")(in, volume * rank1));
    std::vector<int64_t> core_shape = {rank1, rank2};
    core_shape.insert(core_shape.end(), shape.begin() + 2, shape.end());
    core = core.attr("reshape")(rank2, volume, rank1).attr("transpose")(2, 0, 1);
    core = core.attr("reshape")(int_tuple(core_shape));
    py::object dtype = weights.attr("dtype");
    return {ascontiguous(core, "dtype"_a = dtype), ascontiguous(first, "dtype"_a = dtype),
            ascontiguous(last, "dtype"_a = dtype)};
}

// -------------------------------------------------------------- FactorisationMemo

/// Enough for every factorisation of a large network's search; beyond it the
/// entries used longest ago make room.
constexpr long long kMemoBytes = 1LL << 30;

/// The bytes of the arrays in a factorisation's result (tuples and lists of them).
long long bytes_of(py::handle value, NestedWalk &walk) {
    if (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) {
        auto level = walk.enter(value);
        long long total = 0;
        for (py::handle item : py::list(py::reinterpret_borrow<py::object>(value))) total += bytes_of(item, walk);
        return total;
    }
    py::object nbytes = py::getattr(value, "nbytes", py::none());
    if (nbytes.is_none()) return 0;
    const auto n = int_arg<long long>(nbytes, "the nbytes of a factor", /*allow_bool=*/false);
    return n < 0 ? 0 : n;
}

void memo_init(py::object self, py::object max_bytes) {
    const auto limit = int_arg<long long>(max_bytes, "max_bytes", /*allow_bool=*/false);
    if (limit < 0) pyx::raise(PyExc_ValueError, "max_bytes must be at least 0, got " + std::to_string(limit));
    self.attr(PYX_ID(max_bytes)) = py::int_(limit);
    self.attr(PYX_ID(hits)) = py::int_(0);
    self.attr(PYX_ID(misses)) = py::int_(0);
    self.attr(PYX_ID(_entries)) = py::dict();
    self.attr(PYX_ID(_bytes)) = py::int_(0);
    self.attr(PYX_ID(_replaced)) = py::list();
}

py::dict memo_entries(py::handle self) {
    py::object entries = self.attr(PYX_ID(_entries));
    if (!PyDict_Check(entries.ptr())) pyx::raise(PyExc_TypeError, "the memo's entries must be a dict");
    return py::reinterpret_borrow<py::dict>(entries);
}

void add_one(py::handle self, py::handle name) {
    self.attr(name) = pyx::detail::steal_or_throw(PyNumber_Add(self.attr(name).ptr(), py::int_(1).ptr()));
}

/// Keeps a copy of `result`, making room from the entries used longest ago; a
/// result larger than the whole budget is not kept.
void memo_keep(const Deps &d, py::object self, py::str key, py::object result) {
    py::object copy = d.deepcopy(result);
    NestedWalk walk("a factorisation's result");
    const long long size = bytes_of(copy, walk);
    const auto limit = int_arg<long long>(self.attr(PYX_ID(max_bytes)), "max_bytes", /*allow_bool=*/false);
    if (size > limit) return;
    py::dict entries = memo_entries(self);
    auto held = int_arg<long long>(self.attr(PYX_ID(_bytes)), "the memo's byte count", /*allow_bool=*/false);
    while (held + size > limit && py::len(entries) > 0) {
        py::object oldest = py::reinterpret_borrow<py::object>(*py::iter(entries));
        py::tuple entry(entries.attr("pop")(oldest));
        held -= int_arg<long long>(entry[1], "an entry's byte count", /*allow_bool=*/false);
    }
    entries[key] = py::make_tuple(copy, size);
    self.attr(PYX_ID(_bytes)) = py::int_(held + size);
}

py::object memo_factorise(const Deps &d, py::object self, py::object name, py::object tensor, py::object params,
                          py::object compute) {
    py::str key(text(name) + ":" + native_state_digest(py::make_tuple(name, tensor, params), "a factorisation's key"));
    py::dict entries = memo_entries(self);
    PyObject *found = PyDict_GetItemWithError(entries.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    if (found) {
        py::tuple entry(py::reinterpret_borrow<py::object>(found));
        entries.attr("pop")(key);  // re-entered last: the most recently used
        entries[key] = entry;
        add_one(self, PYX_ID(hits));
        return d.deepcopy(entry[0]);
    }
    add_one(self, PYX_ID(misses));
    py::object result = compute();
    memo_keep(d, self, key, result);
    return result;
}

void memo_clear(py::object self) {
    memo_entries(self).clear();
    self.attr(PYX_ID(_bytes)) = py::int_(0);
}

py::object memo_enter(const Deps &d, py::object self) {
    py::object replaced = self.attr(PYX_ID(_replaced));
    replaced.attr("append")(install_memo(d, self));
    return self;
}

// The entries go with the outermost block: nothing of a run is kept for the next.
void memo_exit(const Deps &d, py::object self) {
    py::object replaced = self.attr(PYX_ID(_replaced));
    if (!truthy(replaced)) pyx::raise(PyExc_RuntimeError, "the factorisation memo was not entered");
    install_memo(d, replaced.attr("pop")());
    if (!truthy(replaced)) memo_clear(self);
}

py::object define_factorisation_memo(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "FactorisationMemo")
        .doc("Within its with-block, every Tucker, CP and SVD factorisation of the same tensor with the same "
             "parameters is computed once: later ones get a copy of the first result (with a random "
             "initialisation, the first draw is the one reused). Emptied when the block ends.")
        .def("__init__", [](py::object self, py::object max_bytes) { memo_init(self, max_bytes); },
             "max_bytes"_a = kMemoBytes,
             "An empty memo holding at most `max_bytes` bytes of factors; `hits` and `misses` count lookups.")
        .def("factorise", [&d](py::object self, py::object name, py::object tensor, py::object params,
                               py::object compute) { return memo_factorise(d, self, name, tensor, params, compute); },
             "name"_a, "tensor"_a, "params"_a, "compute"_a,
             "A copy of the result kept for the factorisation `name` of `tensor` (by its digest) with `params`; "
             "else compute()'s result, a copy of which is kept.")
        .def("clear", &memo_clear, "Drops every kept result.")
        .def("__len__", [](py::object self) { return py::len(memo_entries(self)); }, "The number of kept results.")
        .def("__enter__", [&d](py::object self) { return memo_enter(d, self); },
             "Makes this memo the one the factorisations go through; gives the memo.")
        .def("__exit__", [&d](py::object self, py::object, py::object, py::object) {
            memo_exit(d, self);
            return false;
        }, "exc_type"_a, "exc_value"_a, "traceback"_a,
           "Puts back the memo that was in place before; the outermost exit empties the memo. Errors pass through.")
        .finalize();
}

// ---------------------------------------------------------------------------
// The factorisations the operators call.
// ---------------------------------------------------------------------------

/// partial_tucker's factors of `weights` over its channel axes, by the module's own
/// HOOI where it applies and by tensorly otherwise, with bounded threads either way.
TuckerFactors computed_tucker_factors(const Deps &d, py::object weights, py::object rank1, py::object rank2,
                                      py::object init) {
    if (own_hooi_applies(d, weights, rank1, rank2, init)) {
        TuckerFactors f;
        run_within(bounded_threads(d, weights.attr("size")), [&]() -> py::object {
            f = tucker2_hooi(d, weights, int_arg<int64_t>(rank1, "rank1"), int_arg<int64_t>(rank2, "rank2"),
                             *tucker_init_from(init));
            return py::none();
        });
        return f;
    }
    py::kwargs options;
    options["modes"] = make_list(py::int_(0), py::int_(1));
    options["rank"] = py::make_tuple(rank1, rank2);
    options["init"] = init;
    py::object result = factorise(d, tensorly(d).partial_tucker, weights, options);
    // tensorly >= 0.8 gives ((core, factors), errors); older releases (core, factors).
    py::object first_item = py::tuple(result)[0];
    py::object core_and_factors = py::isinstance<py::tuple>(first_item) ? first_item : result;
    auto [core, factors] = unpack_pair(core_and_factors);
    auto [last, first] = unpack_pair(factors);
    return {core, first, last};
}

py::tuple tucker2(const Deps &d, py::object weights, py::object rank1, py::object rank2, py::object init) {
    py::dict params("rank"_a = py::make_tuple(rank1, rank2), "init"_a = init);
    py::tuple f = memoised(d, "tucker", weights, params, [&d, weights, rank1, rank2, init]() {
        TuckerFactors computed = computed_tucker_factors(d, weights, rank1, rank2, init);
        return py::make_tuple(computed.core, computed.first, computed.last);
    });
    if (f.size() != 3) pyx::raise(PyExc_TypeError, "the factorisation memo must give (core, first, last) for Tucker");
    return f;
}

py::tuple parafac(const Deps &d, py::object tensor, py::object rank, py::object init, py::object n_iter_max,
                  py::object tol) {
    py::kwargs options;
    options["rank"] = rank;
    options["init"] = init;
    options["n_iter_max"] = n_iter_max;
    options["tol"] = tol;
    return memoised(d, "parafac", tensor, options, [&d, tensor, options]() {
        py::object cp = factorise(d, tensorly(d).parafac, tensor, options);
        return py::make_tuple(cp[py::int_(0)], cp[py::int_(1)]);  // (weights, factors)
    });
}

void define_thread_budget(py::module_ &m, const Deps &d) {
    pyx::def_function(m, "bounded_threads", [&d](py::object size) { return bounded_threads(d, size); }, "size"_a,
                      "A context manager holding the BLAS and OpenMP thread pools, torch's own among them, for the "
                      "heavy linear algebra of a tensor of `size` elements, to the threads that can run without "
                      "oversubscribing the machine; every pool is put back on exit.");
    pyx::def_function(m, "thread_budget", [](py::object size, py::object allowed, py::object torch_threads,
                                             py::object load) {
        return factorisation_threads(int_arg<int64_t>(size, "size", false), int_arg<int64_t>(allowed, "allowed", false),
                                     int_arg<int64_t>(torch_threads, "torch_threads", false),
                                     float_arg(load, "load"));
    }, "size"_a, "allowed"_a, "torch_threads"_a, "load"_a,
       "The threads bounded_threads gives a tensor of `size` elements when the process may run on `allowed` cores, "
       "torch holds `torch_threads` and the one-minute load average is `load`.");
}

void define_factorisations(py::module_ &m, const Deps &d) {
    pyx::def_function(m, "truncated_svd", [&d](py::object matrix, py::object rank) {
        return truncated_svd(d, matrix, rank);
    }, "matrix"_a, "rank"_a, "(U, S, V) of the `rank` leading singular triplets of the 2-D array `matrix`.");
    pyx::def_function(m, "parafac", [&d](py::object tensor, py::object rank, py::object init, py::object n_iter_max,
                                         py::object tol) { return parafac(d, tensor, rank, init, n_iter_max, tol); },
                      "tensor"_a, "rank"_a, "init"_a, "n_iter_max"_a, "tol"_a,
                      "(weights, factors) of tensorly's parafac of `tensor` with these settings; numpy's LinAlgError "
                      "when it meets a singular matrix.");
    pyx::def_function(m, "tucker2", [&d](py::object weights, py::object rank1, py::object rank2, py::object init) {
        return tucker2(d, weights, rank1, rank2, init);
    }, "weights"_a, "rank1"_a, "rank2"_a, "init"_a,
       "(core, input factor, output factor) of the Tucker-2 factorisation of `weights` (out, in, kernel...) over its "
       "channel axes at ranks (rank1, rank2), from init \"svd\" or \"random\"; tensorly's partial_tucker to its "
       "own rounding, with its refusals.");
    pyx::def_function(m, "install_factorisation_memo", [&d](py::object memo) { return install_memo(d, memo); },
                      "memo"_a,
                      "Makes `memo` (None, or an object whose factorise(name, tensor, params, compute) gives "
                      "compute()'s tuple of factors or a copy of an earlier one) the memo every Tucker, CP and SVD "
                      "factorisation goes through; returns the memo it replaces.");
    pyx::def_function(m, "set_structure_only", [&d](bool on) { return std::exchange(d.structure_only, on); },
                      "on"_a,
                      "With `on`, Tucker, CP and SVD give zero factors of the shapes they would compute, for a "
                      "replay whose weights are loaded afterwards; returns the setting it replaces.");
}

} // namespace

PYBIND11_MODULE(_factorisation, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    define_thread_budget(m, deps);
    define_factorisations(m, deps);
    define_factorisation_memo(m, deps);
}

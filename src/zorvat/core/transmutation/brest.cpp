// Rank estimation by empirical variational Bayesian matrix factorisation (EVBMF).
//
// For an L x M matrix V (L <= M) with singular values g_1 >= ... >= g_L, the EVB
// estimator of V keeps exactly the components whose g_h^2 / (M sigma^2) exceeds a
// threshold x_bar that depends only on alpha = L / M, and the noise variance
// sigma^2 is the minimiser of a one-dimensional objective (Nakajima, Sugiyama,
// Babacan and Tomioka's global analytic solution of fully observed VBMF). The rank
// of a weight tensor's channel mode is the EVB rank of that mode's unfolding.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/module.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load.
struct Deps {
    py::object np, ndarray, LinAlgError, bounded_threads, logger;
};

void load_deps(py::module_ &m, Deps &d) {
    d.np = py::module_::import("numpy");
    d.ndarray = d.np.attr("ndarray");
    d.LinAlgError = d.np.attr("linalg").attr("LinAlgError");
    // The SVDs here are as heavy as a factorisation's and must not oversubscribe the
    // machine either: they run under the primitives' bound on the thread pools.
    d.bounded_threads =
        py::module_::import("zorvat.core.forge.primitives._factorisation").attr("bounded_threads");
    d.logger = take_logger(m);
}

// ---------------------------------------------------------------------------
// The EVB solution of one matrix, from its singular values.
// ---------------------------------------------------------------------------

/// log(1 + t) + alpha log(1 + t / alpha) - t: the free-energy gain of keeping a
/// component whose shrunk value is tau = t, in units of M. It is positive for small
/// t and falls without bound, so it crosses zero once.
double evb_gain(double t, double alpha) { return std::log1p(t) + alpha * std::log1p(t / alpha) - t; }

/// tau(x): the larger root of tau + alpha / tau = x - (1 + alpha), defined from the
/// Marchenko-Pastur edge x = (1 + sqrt(alpha))^2 upwards.
double evb_tau(double x, double alpha) {
    const double b = x - (1.0 + alpha);
    return 0.5 * (b + std::sqrt(std::max(0.0, b * b - 4.0 * alpha)));
}

/// The zero of evb_gain above sqrt(alpha), by bisection (2.5129 when alpha = 1).
double evb_tau_threshold(double alpha) {
    double lo = std::sqrt(alpha), hi = std::max(1.0, 2.0 * lo);
    while (evb_gain(hi, alpha) > 0.0) hi *= 2.0;
    for (int i = 0; i < 200 && hi - lo > 1e-15 * hi; ++i) {
        const double mid = 0.5 * (lo + hi);
        (evb_gain(mid, alpha) > 0.0 ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

/// The one-dimensional objective in sigma^2 over a matrix's (normalised, descending)
/// squared singular values; constant terms left out.
struct EvbObjective {
    const std::vector<double> &g2;  // squared singular values, descending
    double total;                   // their sum
    double L, M, alpha, x_bar;

    double operator()(double sigma2) const {
        double value = total / (M * sigma2) + L * std::log(sigma2);
        for (double g : g2) {
            const double x = g / (M * sigma2);
            if (!(x > x_bar)) break;
            value += evb_gain(evb_tau(x, alpha), alpha);
        }
        return value;
    }
};

/// Brent's bounded minimisation (golden sections with parabolic steps) of f on
/// [a, b]; gives (argmin, min) over the points it evaluated and both ends.
template <class F> std::pair<double, double> minimise_bounded(F f, double a, double b, double xtol) {
    constexpr double golden = 0.3819660112501051;  // (3 - sqrt(5)) / 2
    const double a0 = a, b0 = b;
    double x = a + golden * (b - a), w = x, v = x;
    double fx = f(x), fw = fx, fv = fx;
    double d = 0.0, e = 0.0;
    for (int it = 0; it < 500; ++it) {
        const double mid = 0.5 * (a + b);
        const double tol1 = 1e-12 * std::fabs(x) + xtol / 3.0, tol2 = 2.0 * tol1;
        if (std::fabs(x - mid) <= tol2 - 0.5 * (b - a)) break;
        bool golden_step = true;
        if (std::fabs(e) > tol1) {
            double r = (x - w) * (fx - fv), q = (x - v) * (fx - fw), p = (x - v) * q - (x - w) * r;
            q = 2.0 * (q - r);
            if (q > 0.0) p = -p;
            else q = -q;
            const double previous = e;
            e = d;
            if (std::fabs(p) < std::fabs(0.5 * q * previous) && p > q * (a - x) && p < q * (b - x)) {
                d = p / q;
                const double u = x + d;
                if (u - a < tol2 || b - u < tol2) d = x < mid ? tol1 : -tol1;
                golden_step = false;
            }
        }
        if (golden_step) {
            e = x >= mid ? a - x : b - x;
            d = golden * e;
        }
        const double u = std::fabs(d) >= tol1 ? x + d : x + (d > 0.0 ? tol1 : -tol1);
        const double fu = f(u);
        if (fu <= fx) {
            (u >= x ? a : b) = x;
            v = w, fv = fw, w = x, fw = fx, x = u, fx = fu;
        } else {
            (u < x ? a : b) = u;
            if (fu <= fw || w == x) {
                v = w, fv = fw, w = u, fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u, fv = fu;
            }
        }
    }
    std::pair<double, double> best{x, fx};
    for (double end : {a0, b0}) {
        const double f_end = f(end);
        if (f_end < best.second) best = {end, f_end};
    }
    return best;
}

/// The EVB rank of an L x M matrix (L <= M, L >= 1) from its L singular values, of
/// entries held to `precision` (the machine epsilon of their type). Zero when the
/// matrix holds no component above the noise (all-zero values included).
int64_t evbmf_rank(std::vector<double> singular_values, int64_t rows, int64_t cols, double precision) {
    const int64_t L = std::min(rows, cols), M = std::max(rows, cols);
    if (L < 1 || static_cast<int64_t>(singular_values.size()) != L) return 0;
    std::sort(singular_values.begin(), singular_values.end(), std::greater<>());
    const double top = singular_values.front();
    if (!(top > 0.0) || !std::isfinite(top)) return 0;
    // The rank does not depend on the scale: work on values of order one. Values at
    // the level of rounding are zeros, not noise: those of the SVD itself (LAPACK's
    // precision on this matrix, the line numpy's matrix_rank draws) and those of the
    // entries' own type, whose errors give singular values of at most a few epsilon
    // of the largest. An exact rank-5 product stored in float32 has a tail of them
    // whose decay the EVB noise model would take for components.
    const double zero_below =
        std::max(static_cast<double>(M) * std::numeric_limits<double>::epsilon(), 8.0 * precision);
    std::vector<double> g2(singular_values.size());
    std::transform(singular_values.begin(), singular_values.end(), g2.begin(), [top, zero_below](double g) {
        const double r = g / top;
        return r > zero_below ? r * r : 0.0;
    });

    const double Ld = static_cast<double>(L), Md = static_cast<double>(M), alpha = Ld / Md;
    const double tau_bar = evb_tau_threshold(alpha);
    const double x_bar = (1.0 + tau_bar) * (1.0 + alpha / tau_bar);
    // At most H components can be kept: ceil(L / (1 + alpha)) - 1 = ceil(L M / (L + M)) - 1.
    const int64_t H = (L * M + L + M - 1) / (L + M) - 1;
    double total = 0.0, trailing = 0.0;
    for (int64_t h = 0; h < L; ++h) {
        total += g2[h];
        if (h >= H) trailing += g2[h];
    }
    // The noise variance lies between the one that keeps no component (all the
    // energy is noise) and the larger of: the one that would keep more than H, and
    // the energy of the components beyond H taken as noise.
    const double s_hi = total / (Ld * Md);
    double s_lo = std::max(g2[H] / (Md * x_bar), trailing / (Md * static_cast<double>(L - H)));
    // A matrix of exact low rank has no noise: the objective falls without bound
    // towards zero variance. It stops where every nonzero value, and no zero, is kept.
    s_lo = std::max(s_lo, zero_below * zero_below / (Md * x_bar));

    EvbObjective objective{g2, total, Ld, Md, alpha, x_bar};
    double sigma2 = s_hi;
    if (s_lo < s_hi) {
        // The objective is smooth between the variances at which one more component
        // crosses the threshold: search each of those pieces, in log scale.
        std::vector<double> knots{std::log(s_lo), std::log(s_hi)};
        for (int64_t h = 0; h < H; ++h) {
            const double b = g2[h] / (Md * x_bar);
            if (b > s_lo && b < s_hi) knots.push_back(std::log(b));
        }
        std::sort(knots.begin(), knots.end());
        auto in_log = [&objective](double t) { return objective(std::exp(t)); };
        std::pair<double, double> best{knots.back(), in_log(knots.back())};
        for (size_t i = 0; i + 1 < knots.size(); ++i) {
            if (!(knots[i] < knots[i + 1])) continue;
            auto piece = minimise_bounded(in_log, knots[i], knots[i + 1], 1e-10);
            if (piece.second < best.second) best = piece;
        }
        sigma2 = std::exp(best.first);
    }
    const double threshold = Md * sigma2 * x_bar;
    int64_t rank = 0;
    while (rank < L && g2[rank] > threshold) ++rank;
    return rank;
}

/// max(1, ceil(ratio * dim)), where a product that floating point puts a hair above
/// a whole number counts as that number: 0.3 * 10 gives 3.0000000000000004, and a
/// user asking for 30% of 10 channels means 3.
int64_t fallback_rank(double ratio, int64_t dim) {
    const double p = ratio * static_cast<double>(dim);
    return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(p - std::fabs(p) * 1e-12)));
}

// ---------------------------------------------------------------------------
// The estimator on a weight tensor.
// ---------------------------------------------------------------------------

double ratio_arg(py::handle ratio) {
    const double r = float_arg(ratio, "rank_ratio_if_EVBMF_fails");
    if (!(r > 0.0 && r <= 1.0))
        pyx::raise(PyExc_ValueError,
                   "rank_ratio_if_EVBMF_fails must lie in (0, 1], got " + detail::value_text(ratio));
    return r;
}

/// The weights' shape, once they are an array of real numbers with two channel axes.
std::vector<int64_t> weights_shape(const Deps &d, py::handle weights) {
    if (!is_instance(weights, d.ndarray))
        pyx::raise(PyExc_TypeError, "weights must be a numpy array, not " + type_name(weights));
    const std::string kind = text(weights.attr("dtype").attr("kind"));
    if (kind != "f" && kind != "i" && kind != "u")
        pyx::raise(PyExc_TypeError, "weights must hold real numbers, not " + text(weights.attr("dtype")));
    std::vector<int64_t> shape;
    for (py::handle extent : weights.attr("shape")) shape.push_back(int_arg<int64_t>(extent, "an extent of weights"));
    if (shape.size() < 2)
        pyx::raise(PyExc_ValueError, "weights must have at least 2 dimensions (output and input channels), got "
                                     "shape " + text(weights.attr("shape")));
    for (int64_t extent : shape)
        if (extent < 1)
            pyx::raise(PyExc_ValueError, "weights must have no empty axis, got shape " + text(weights.attr("shape")));
    return shape;
}

/// The singular values of the unfolding of `mode` (that axis against all others),
/// or nothing when LAPACK fails on it.
std::optional<std::vector<double>> unfolding_singular_values(const Deps &d, py::handle W, int mode, int64_t extent,
                                                             int64_t rest) {
    py::object unfolding = d.np.attr("moveaxis")(W, mode, 0).attr("reshape")(extent, rest);
    // The same values, two to three times sooner: LAPACK is faster on a tall matrix.
    if (extent < rest) unfolding = unfolding.attr("T");
    py::object bound = d.bounded_threads(extent * rest);
    bound.attr("__enter__")();
    try {
        py::object values = d.np.attr("linalg").attr("svd")(unfolding, "compute_uv"_a = false);
        bound.attr("__exit__")(py::none(), py::none(), py::none());
        return values.attr("tolist")().cast<std::vector<double>>();
    } catch (py::error_already_set &e) {
        bound.attr("__exit__")(py::none(), py::none(), py::none());
        if (!e.matches(d.LinAlgError)) throw;
        return std::nullopt;
    }
}

py::tuple evbmf_rank_estimator(const Deps &d, py::object weights, py::object rank_ratio_if_EVBMF_fails) {
    const double ratio = ratio_arg(rank_ratio_if_EVBMF_fails);
    const auto shape = weights_shape(d, weights);
    py::object dtype = weights.attr("dtype");
    // Integers are exact: their only rounding is the SVD's own, in float64.
    const double precision = float_arg(
        d.np.attr("finfo")(text(dtype.attr("kind")) == "f" ? dtype : d.np.attr("float64")).attr("eps"), "eps");
    py::object W = d.np.attr("asarray")(weights, "dtype"_a = d.np.attr("float64"));
    const bool finite = truthy(d.np.attr("isfinite")(W).attr("all")());
    int64_t size = 1;
    for (int64_t extent : shape) size *= extent;
    py::tuple ranks(2);
    for (int mode = 0; mode < 2; ++mode) {
        const int64_t extent = shape[static_cast<size_t>(mode)], rest = size / extent;
        int64_t rank = 0;
        if (finite)
            if (auto values = unfolding_singular_values(d, W, mode, extent, rest))
                rank = evbmf_rank(*values, extent, rest, precision);
        if (rank == 0) {
            rank = fallback_rank(ratio, extent);
            d.logger.attr("debug")("EVBMF found no rank for axis " + std::to_string(mode) + " of weights of shape " +
                                   text(weights.attr("shape")) + (finite ? "" : " (values that are not finite)") +
                                   ", using " + std::to_string(rank) + " from rank_ratio_if_EVBMF_fails " +
                                   text(py::float_(ratio)));
        }
        ranks[static_cast<size_t>(mode)] = py::int_(rank);
    }
    return ranks;
}

void define_functions(py::module_ &m, const Deps &d) {
    pyx::def_function(m, "evbmf_rank_estimator", [&d](py::object weights, py::object rank_ratio_if_EVBMF_fails) {
        return evbmf_rank_estimator(d, weights, rank_ratio_if_EVBMF_fails);
    }, "weights"_a, "rank_ratio_if_EVBMF_fails"_a = 0.2,
       "(output rank, input rank) of a weight tensor (output channels first, then input channels, then kernel "
       "axes): the EVBMF ranks of its two channel unfoldings; a mode with no EVBMF rank, weights that are not "
       "finite or a failed SVD give max(1, ceil(rank_ratio_if_EVBMF_fails * extent)).");
}

} // namespace

PYBIND11_MODULE(brest, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    define_functions(m, deps);
}

// The tools the bisection searches of the plans share: the membership test of
// their configurations, the size gate that skips a probe saving too little, the
// interval of positions still to probe, and the evaluation settings every search
// keeps from its trainer's section.
#pragma once
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/module.hpp"

#include <bit>
#include <cmath>

namespace zorvat {

/// `key in container`; an error of the container's own test goes through.
inline bool has_key(py::handle container, py::handle key) {
    const int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool has_key(py::handle container, const char *key) { return has_key(container, py::str(key)); }

/// The assertion a plan's make_specific_config makes on the run configuration it
/// is handed: a dict holding `key`. The message names the argument.
inline void check_config_holds(py::handle config, const char *key) {
    if (pyx::assertions_disabled()) return;
    if (!PyDict_Check(config.ptr()))
        pyx::raise(PyExc_AssertionError, "config must be a dict (the run configuration), not " + type_name(config));
    pyx::check(has_key(config, key), std::string("config has no '") + key + "'");
}

/// The share of the best model's size that a new model saves; negative when it is larger.
inline double compression_rate(double best_size, double new_size) {
    if (best_size == 0.0)
        pyx::raise(PyExc_ZeroDivisionError, "the best model's 'model_size' is 0: no compression rate can be measured");
    return (best_size - new_size) / best_size;
}

/// The "model_size" status of `model` on `device`, measured as the size gate measures it.
inline double model_size(py::handle model, py::handle device, const char *what) {
    py::object size = model.attr(PYX_ID(profiler))
                          .attr("compute_status")(py::str("model_size"), "batch_size"_a = 1, "device"_a = device);
    return float_arg(size, what);
}

/// Whether `model` (`what`, for messages) saves less than `threshold` of `best`'s
/// size: a probe towards more compression that is not worth its training.
inline bool below_threshold(py::handle model, py::handle best, py::handle device, py::handle threshold,
                            const char *what) {
    const double new_size = model_size(model, device, what);
    const double best_size = model_size(best, device, "the best model's model size");
    const double rate = compression_rate(best_size, new_size);
    return rate < float_arg(threshold, "compression_rate_threshold");
}

/// The closed interval [lo, hi] of positions a search still has to probe. Each
/// probe lies `ratio` of the interval's width past lo (0.5: the lower middle, a
/// plain bisection), so it never leaves the interval; a biased search probes lo
/// first. An outcome gives up the probe and every position on one side of it.
///
/// The searches differ only in where they probe: the decomposition search skews
/// its probes by the network's capacity, and the quantization search may probe
/// its first value before bisecting.
class SearchInterval {
public:
    SearchInterval(long long lo, long long hi, double ratio = 0.5, bool biased = false)
        : lo_(lo), hi_(hi), ratio_(ratio), biased_(biased) {}

    bool open() const { return lo_ <= hi_; }

    /// The position of the next probe, counted.
    long long next_probe() {
        ++probes_;
        probed_ = biased_ && probes_ == 1 ? lo_ : lo_ + offset(hi_ - lo_, ratio_);
        return probed_;
    }

    /// Gives up the probed position and every one below it.
    void drop_below() { lo_ = probed_ + 1; }

    /// Gives up the probed position and every one above it.
    void drop_above() { hi_ = probed_ - 1; }

    /// The number of probes so far.
    long long probes() const { return probes_; }

    long long lo() const { return lo_; }
    long long hi() const { return hi_; }
    double ratio() const { return ratio_; }

    /// The offset of a probe past lo in an interval `width` wider than one
    /// position; halving stays exact over the widest spaces a search indexes.
    static long long offset(long long width, double ratio) {
        if (ratio == 0.5) return width / 2;
        return static_cast<long long>(std::trunc(static_cast<double>(width) * ratio));
    }

private:
    long long lo_, hi_, probed_ = -1, probes_ = 0;
    double ratio_;
    bool biased_;
};

/// The most probes a plain bisection of `points` positions makes, whatever each
/// probe gives: floor(log2(points)) + 1, so 2^k - 1 points take exactly k (0 for
/// none). Counted exactly: a floating log2 rounds up just below a power of two.
inline long long bisection_probes(long long points) {
    return points <= 0 ? 0 : static_cast<long long>(std::bit_width(static_cast<unsigned long long>(points)));
}

/// The evaluation settings of a trainer's section, kept as the plan's attributes of
/// the same names.
inline void keep_evaluation_settings(py::handle self, py::handle section) {
    for (const char *key : {"eval_func", "eval_key", "eval_split"}) self.attr(key) = section[py::str(key)];
}

} // namespace zorvat

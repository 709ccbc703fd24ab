// torch's thread count while a run runs. Each thread that waits for a core holds up the others at every layer,
// so a search run on more threads than the machine has free crawls and its times blur, and a small model runs
// slower on many threads than on one even on free cores (its layers are too short to share out). A count the
// user did not choose therefore follows the machine for the whole run: it is read before every phase that runs
// the model and every few seconds within a training, and never exceeds the cores the other processes leave free
// nor what the model can use.
//
// The one path: the job makes a `RunThreads` for each run() and hangs it on the run's framework object
// (`framework.run_threads`) until run() ends; every phase is handed that framework and reaches the count through
// support/run_threads.hpp (`run_threads::before(framework, phase)`, and `TrainingLoop(threads=...)` for the
// readings within a training).
#include "zorvat/support/module.hpp"
#include "zorvat/support/run_fingerprint.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own class once defined.
struct Deps {
    py::object module;  // its clocks are read at call time: a test hands in its own
    py::object logger, side_by_side, formatter;
    py::object monotonic() const { return module.attr("monotonic")(); }
    py::object perf_counter() const { return module.attr("perf_counter")(); }
};

void load_deps(py::module_ &m, Deps &d) {
    d.module = m;
    d.side_by_side = py::module_::import("halvorin.profiler.side_by_side");
    py::module_ time = py::module_::import("time");
    m.attr("monotonic") = time.attr("monotonic");        // when the machine was read
    m.attr("perf_counter") = time.attr("perf_counter");  // a pass of the model
    d.formatter = py::module_::import("zorvat.console_log").attr("console_out_formatter");
    d.logger = take_logger(m);
}

// Seconds between two readings of the machine within a phase: a reading costs about 20 ms (five looks at the
// run queue), and a load that rises takes a few seconds to matter.
constexpr double kReadingInterval = 3.0;
// A model gains from threads when its pass on the free cores' count takes at most this share of its pass on
// one thread: beneath that, the threads cost cores that other processes wait for, for a few percent at best.
constexpr double kGainingShare = 0.8;
// The pass of the model is timed alternately on one thread and on the free cores' count for this many rounds
// at most, and for this many seconds once two rounds are done.
constexpr int kWeighRounds = 5;
constexpr double kWeighBudget = 1.0;
// Passes timed at one count to correct the estimate of the search when the count changes.
constexpr int kEstimatePasses = 3;

double float_of(py::handle value) { return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>(); }
long long int_of(py::handle value) { return value.cast<long long>(); }
std::string plural(long long n) { return n == 1 ? "" : "s"; }

/// The threads `free` cores make room for (a core more than half free counts as one), at least one.
long long room(double free) { return std::max(1LL, std::llround(free)); }

/// The count after a reading that leaves `free` cores: down as soon as the cores free round below the count,
/// up only once whole cores are free beyond it (a neighbour that comes and goes by a fraction of a core does not
/// move the count at every reading), and never above `ceiling` (what torch started with and the model can use).
long long next_count(long long now, long long ceiling, double free) {
    long long next = now;
    if (room(free) < now) next = room(free);
    else if (std::floor(free) > static_cast<double>(now)) next = static_cast<long long>(std::floor(free));
    return std::max(1LL, std::min(next, ceiling));
}

// ------------------------------------------------------------------ the state of one run's count

// Attributes of the instance: `_framework`; `_set` (the framework's setter while the count is the run's to
// choose, else None); `_found` (torch's count when the run started), `_now` (the count now), `_ceiling` (the
// most the model can use: `_found` until the model is weighed); `_taken`; `_probe` (one pass of the model, or
// None) and `_weighed`; `_read_at` (monotonic seconds of the last reading); `_estimate` (None, or the search's
// estimated seconds, when it was said, the count it was timed at and the seconds of one pass at that count).

bool ours(py::handle self) { return !self.attr(PYX_ID(_set)).is_none(); }
long long count_now(py::handle self) { return int_of(self.attr(PYX_ID(_now))); }

void set_count(py::handle self, long long count) {
    self.attr(PYX_ID(_set))(py::int_(count));
    self.attr(PYX_ID(_now)) = py::int_(count);
}

struct Reading {
    double free;
    std::string figures;  // "the threads of other processes running now (about 9.8) leave none of ..."
};

/// The cores free now; no value where the system tells nothing.
std::optional<Reading> read_machine(const Deps &d, py::handle self) {
    self.attr(PYX_ID(_read_at)) = d.monotonic();
    py::tuple crowded = d.side_by_side.attr("crowded_threads")(self.attr(PYX_ID(_found)));
    if (crowded[1].is_none()) return std::nullopt;
    return Reading{float_of(crowded[1]), text(crowded[2].attr("figures")())};
}

std::string capitalised(std::string line) {
    if (!line.empty()) line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
    return line;
}

/// The median seconds of `passes` passes of the probe at `count` threads, after one that is not timed when
/// `warm` (a count's first pass sets up its pools).
double pass_seconds(const Deps &d, py::handle self, long long count, int passes, bool warm = true) {
    set_count(self, count);
    py::object probe = self.attr(PYX_ID(_probe));
    if (warm) probe();
    std::vector<double> times;
    for (int i = 0; i < passes; ++i) {
        const double start = float_of(d.perf_counter());
        probe();
        times.push_back(float_of(d.perf_counter()) - start);
    }
    if (times.empty()) return 0.0;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

/// Runs `body` with the user's random streams put back afterwards: the probe's inputs are drawn at random, and
/// a user who seeded torch gets the same run whatever the machine's load made the run measure.
template <class F> auto streams_kept(F &&body) {
    py::dict states = capture_random_states();
    struct Back {
        py::dict &states;
        ~Back() {
            py::error_scope keep;  // an error on its way out stays the one raised
            try {
                restore_random_states(states);
            } catch (py::error_already_set &) {
            }
        }
    } back{states};
    return body();
}

/// A reading that fails (a system that tells nothing, a framework that refuses) never costs the run: the count
/// stays as it is.
template <class F> void never_fatal(const Deps &d, F &&body) {
    try {
        body();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        d.logger.attr("debug")("The threads could not be weighed against the free cores: " + text(e.value()));
    }
}

// ------------------------------------------------------------------ the estimate said again

/// The seconds of one pass at the count now, kept with the estimate the search was said to take.
void estimate_said(const Deps &d, py::object self, py::object seconds) {
    if (!ours(self) || !PyFloat_Check(seconds.ptr()) || !std::isfinite(float_of(seconds))) return;
    never_fatal(d, [&] {
        py::object pass = py::none();
        if (!self.attr(PYX_ID(_probe)).is_none()) {
            const long long count = count_now(self);
            pass = py::float_(streams_kept([&] { return pass_seconds(d, self, count, kEstimatePasses); }));
        }
        self.attr(PYX_ID(_estimate)) = py::make_tuple(seconds, d.monotonic(), count_now(self), pass);
    });
}

/// After the count changed: the search's steps to come scaled by how much longer (or shorter) a pass of the
/// model takes now at the new count than at the count they ran on until now, said again only when that moves
/// the search's time by more than a factor of two (a few passes timed in a moment scatter, and a line at every
/// change would say little).
void estimate_again(const Deps &d, py::handle self) {
    py::object estimate = self.attr(PYX_ID(_estimate));
    if (estimate.is_none() || estimate[py::int_(3)].is_none()) return;
    const long long count = count_now(self), then_count = int_of(estimate[py::int_(2)]);
    const double then = float_of(estimate[py::int_(3)]);
    const double now = streams_kept([&] { return pass_seconds(d, self, count, kEstimatePasses); });
    const double factor = now / std::max(then, 1e-9);
    // The next change is weighed against this count's pass: the steps from here on run at it.
    self.attr(PYX_ID(_estimate)) = py::make_tuple(estimate[py::int_(0)], estimate[py::int_(1)], count, now);
    py::module_::import("zorvat.search_estimate").attr("rescaled")(
        factor, py::str("now that it runs on {} thread{}").format(count, plural(count)),
        py::str("a pass of the model takes {:.2f} times what it took at {} thread{}")
            .format(factor, then_count, plural(then_count)));
}

// ------------------------------------------------------------------ weighing the model

/// Whether the model gains from threads, timed on the probe at one thread against the count now, in
/// alternate rounds: the medians' share, or nothing when the count now is one (no core to try it on).
void weigh_now(const Deps &d, py::handle self) {
    const long long threads = count_now(self);
    if (threads < 2) return;
    self.attr(PYX_ID(_weighed)) = true;
    std::vector<double> one, many;
    struct CountBack {  // a pass that fails leaves the count as it found it
        const Deps &d;
        py::handle self;
        long long threads;
        bool done = false;
        ~CountBack() {
            if (done) return;
            py::error_scope keep;
            try {
                set_count(self, threads);
            } catch (py::error_already_set &) {
            }
        }
    } back{d, self, threads};
    streams_kept([&] {
        // One untimed pass on one thread sets up the model's first-pass work and what switching counts sets up;
        // none on the count now, where a pass on a crowded machine can take seconds (its first pass is timed,
        // pool start and all, which can only count against the threads).
        pass_seconds(d, self, 1, 0);
        const double start = float_of(d.perf_counter());
        for (int round = 0; round < kWeighRounds; ++round) {
            one.push_back(pass_seconds(d, self, 1, 1, false));
            many.push_back(pass_seconds(d, self, threads, 1, false));
            // A pass that takes twice as long on more threads leaves no doubt, and on a crowded machine each such
            // pass can take hundreds of times the pass on one: no more of them.
            if (many.back() >= 2.0 * one.back()) break;
            if (round >= 1 && float_of(d.perf_counter()) - start > kWeighBudget) break;
        }
        return 0;
    });
    back.done = true;
    std::sort(one.begin(), one.end());
    std::sort(many.begin(), many.end());
    const double share = many[many.size() / 2] / std::max(one[one.size() / 2], 1e-9);
    if (share <= kGainingShare) {
        self.attr(PYX_ID(_ceiling)) = self.attr(PYX_ID(_found));
        set_count(self, threads);
        d.logger.attr("debug")(text(py::str("A pass of the model on {} threads takes {:.2f} times its time on one: "
                                            "the model gains from threads").format(threads, share)));
        return;
    }
    self.attr(PYX_ID(_ceiling)) = py::int_(1);
    set_count(self, 1);
    d.logger.attr("userinfo")(text(py::str(
        "This model does not gain from threads here (a pass of it on {} threads takes {:.2f} times its time on "
        "one): this run trains and measures on 1 thread, and puts torch's {} back when it ends")
        .format(threads, share, self.attr(PYX_ID(_found)))));
}

// ------------------------------------------------------------------ the readings

/// The first reading, once the configuration, the model and the data are accepted (a run refused before
/// computes nothing on any thread): when the framework runs more threads than the free cores, one line says so.
/// A count the user chose (the framework's `threads_chosen`; a framework that cannot say counts as chosen) is
/// theirs to change: the run keeps it. A default count is lowered to the cores free (at least one).
void first_reading(const Deps &d, py::object self) {
    py::object framework = self.attr(PYX_ID(_framework));
    py::object threads_of = pyx::getattr_or(framework, PYX_ID(compute_threads), Py_None);
    if (!PyCallable_Check(threads_of.ptr())) return;
    py::object threads = threads_of();
    if (!PyLong_Check(threads.ptr()) || threads.cast<long long>() < 2) return;
    const long long found = threads.cast<long long>();
    for (py::handle name : {PYX_ID(_found), PYX_ID(_now), PYX_ID(_ceiling)}) self.attr(name) = py::int_(found);
    py::object chosen = pyx::getattr_or(framework, PYX_ID(threads_chosen), Py_None);
    py::object set = pyx::getattr_or(framework, PYX_ID(set_compute_threads), Py_None);
    const bool mine = PyCallable_Check(chosen.ptr()) && PyCallable_Check(set.ptr()) && !truthy(chosen());
    if (mine) self.attr(PYX_ID(_set)) = set;
    const auto free = read_machine(d, self);
    if (!free || room(free->free) >= found) return;
    const long long advised = room(free->free);
    if (mine) {
        set_count(self, advised);
        d.logger.attr("warning")(text(py::str(
            "torch would run {} threads, but {}: this run trains and measures on {} thread{} for now (it reads the "
            "machine again before each phase that runs the model and every few seconds of a training), and puts "
            "torch's {} back when it ends (a count set with OMP_NUM_THREADS or torch.set_num_threads() is kept)")
            .format(found, py::str(free->figures), advised, plural(advised), found)));
        return;
    }
    d.logger.attr("warning")(text(py::str(
        "torch runs {} threads, but {}: threads that wait for a core make the search slow and its time "
        "measurements unsure. To run on fewer, set OMP_NUM_THREADS={} in the environment before Python starts (or "
        "call torch.set_num_threads({})); this run keeps its {} threads")
        .format(found, py::str(free->figures), advised, advised, found)));
}

/// Every later reading moves a default count as the load has moved, up to what torch started with and the
/// model can use, with a line when it changes and the search's estimate said again.
void again(const Deps &d, py::object self) {
    const auto free = read_machine(d, self);
    if (!free) return;
    const long long before = count_now(self);
    const bool unweighed = !truthy(self.attr(PYX_ID(_weighed))) && !self.attr(PYX_ID(_probe)).is_none();
    long long next = next_count(before, int_of(self.attr(PYX_ID(_ceiling))), free->free);
    if (unweighed && next >= 2) {
        // The model was never timed on more than one thread (no core was free then): it is now, at the count
        // the cores free allow. One that does not gain from them is back on one thread, which weigh_now says.
        set_count(self, next);
        weigh_now(d, self);
        if (count_now(self) == 1) {
            if (before != 1) estimate_again(d, self);
            return;
        }
        set_count(self, before);
    }
    if (next == before) return;
    set_count(self, next);
    d.logger.attr("userinfo")(text(py::str("{}: this run now trains and measures on {} thread{}")
                                       .format(py::str(capitalised(free->figures)), next, plural(next))));
    estimate_again(d, self);
}

void run_threads_init(py::object self, py::object framework) {
    self.attr(PYX_ID(_framework)) = framework;
    self.attr(PYX_ID(_set)) = py::none();
    for (py::handle name : {PYX_ID(_found), PYX_ID(_now), PYX_ID(_ceiling)}) self.attr(name) = py::int_(0);
    self.attr(PYX_ID(_taken)) = false;
    self.attr(PYX_ID(_weighed)) = false;
    self.attr(PYX_ID(_probe)) = py::none();
    self.attr(PYX_ID(_estimate)) = py::none();
    self.attr(PYX_ID(_read_at)) = py::float_(0.0);
}

void run_threads_before(const Deps &d, py::object self, py::object phase) {
    d.logger.attr("debug")("Threads read before " + text(phase));
    never_fatal(d, [&] {
        if (!truthy(self.attr(PYX_ID(_taken)))) {
            self.attr(PYX_ID(_taken)) = true;
            first_reading(d, self);
        } else if (ours(self)) {
            again(d, self);
        }
    });
}

void run_threads_during(const Deps &d, py::object self) {
    if (!ours(self) || float_of(d.monotonic()) - float_of(self.attr(PYX_ID(_read_at))) < kReadingInterval) return;
    never_fatal(d, [&] { again(d, self); });
}

void run_threads_weigh(const Deps &d, py::object self, py::object probe) {
    if (!ours(self) || int_of(self.attr(PYX_ID(_found))) < 2) return;
    self.attr(PYX_ID(_probe)) = probe;
    never_fatal(d, [&] { weigh_now(d, self); });
}

void run_threads_restore(py::object self) {
    if (!ours(self)) return;
    py::object set = self.attr(PYX_ID(_set));
    self.attr(PYX_ID(_set)) = py::none();
    self.attr(PYX_ID(_probe)) = py::none();
    self.attr(PYX_ID(_estimate)) = py::none();
    set(self.attr(PYX_ID(_found)));
}

void define_run_threads(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder(m, "RunThreads")
        .doc("torch's thread count for one run: a count the user did not choose follows the free cores and what "
             "the model can use, read before each phase that runs the model and every few seconds of a training. "
             "The job hangs it on the run's framework (`framework.run_threads`) while run() runs.")
        .def("__init__", &run_threads_init, "framework"_a,
             "The count of `framework` (its compute_threads, threads_chosen and set_compute_threads); nothing is "
             "read before the first `before`.")
        .def("before", [&d](py::object self, py::object phase) { run_threads_before(d, self, phase); }, "phase"_a,
             "Reads the machine before `phase` (its name, for the run log) and sets the count it allows; the first "
             "call takes torch's count and says when it is more than the free cores.")
        .def("during", [&d](py::object self) { run_threads_during(d, self); },
             "Within a long phase (between a training's batches): reads the machine again once a few seconds have "
             "passed since the last reading.")
        .def("weigh", [&d](py::object self, py::object probe) { run_threads_weigh(d, self, probe); }, "probe"_a,
             "Keeps `probe` (one pass of the model, no arguments) and times it on one thread against the count "
             "now: a model that does not gain from threads runs on one for the rest of the run. With no core free "
             "now, it is timed at the first reading that finds some.")
        .def("estimate_said", [&d](py::object self, py::object seconds) { estimate_said(d, self, seconds); },
             "seconds"_a,
             "The search was said to take `seconds` at the count now: when the count changes, the estimate is said "
             "again, corrected by a pass of the model timed at the new count.")
        .def_property_readonly("threads", [](py::object self) -> py::object { return self.attr(PYX_ID(_now)); },
                               "The count the run set (0 before the first reading, or where it found no count).")
        .def("restore", &run_threads_restore,
             "Puts torch's count back as the run found it, when the count was the run's; later calls do nothing.")
        // The count belongs to the process and its run: a copy of the framework shares it, a pickle holds none.
        .def("__copy__", [](py::object self) { return self; }, "The object itself.")
        .def("__deepcopy__", [](py::object self, py::object) { return self; }, "memo"_a, "The object itself.")
        .def("__reduce__", [](py::object) -> py::object {
            return py::make_tuple(py::type::of(py::none()), py::tuple());
        }, "A pickle of nothing: a loaded copy is None.")
        .finalize();
}

} // namespace

PYBIND11_MODULE(run_threads, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    define_run_threads(m, deps);
}

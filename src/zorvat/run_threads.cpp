// torch's thread count while a run runs. Each thread that waits for a core holds up the others at every layer,
// so a search run on more threads than the machine has free crawls and its times blur, and a small model runs
// slower on many threads than on one even on free cores (its layers are too short to share out). A count the
// user did not choose therefore follows the machine for the whole run: it is read before every phase that runs
// the model and every few seconds within a training, and never exceeds the cores the other processes leave free
// nor what the model can use. It moves only when the free cores have moved by a clear margin and stayed moved
// (a shared machine's run queue jitters by a few threads from one look to the next), and once nothing a reading
// could find would move it (a model that does not gain from threads) the machine is not read again.
//
// The one path: the job makes a `RunThreads` for each run(), starts it (`start()`) and hands it down in the
// run's context (zorvat/run_context.cpp), which every phase reaches through support/run_threads.hpp
// (`run_threads::refit_threads_before(run, phase)`, and `TrainingLoop(run=...)` for the readings within a
// training). `restore()` ends it.
#include "zorvat/support/module.hpp"
#include "zorvat/support/run_fingerprint.hpp"
#include "zorvat/support/run_owned.hpp"
#include "zorvat/support/typed_state.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own class once defined.
struct Deps {
    py::object module;  // its clocks are read at call time: a test hands in its own
    py::object logger, side_by_side;
    py::object monotonic() const { return module.attr("monotonic")(); }
    py::object perf_counter() const { return module.attr("perf_counter")(); }
};

void load_deps(py::module_ &m, Deps &d) {
    d.module = m;
    d.side_by_side = py::module_::import("halvorin.profiler.side_by_side");
    py::module_ time = py::module_::import("time");
    m.attr("monotonic") = time.attr("monotonic");        // when the machine was read
    m.attr("perf_counter") = time.attr("perf_counter");  // a pass of the model
    m.attr("sleep") = time.attr("sleep");                  // before a reading that confirms an urgent move
    d.logger = take_logger(m);
}

// Seconds between two readings of the machine within a phase: a reading costs about 20 ms (five looks at the
// run queue), and a load that rises takes a few seconds to matter.
constexpr double kReadingInterval = 3.0;
// A count moves only once the free cores have stayed beyond it for this long: two readings this far apart must
// both find it. Down sooner than up: threads that wait for cores slow every pass, spare cores only leave some
// speed unused.
constexpr double kSettleDown = 1.0;
constexpr double kSettleUp = kReadingInterval;
// A move down to half the count or less (at least two threads) is confirmed by a second reading this many
// seconds after the first, taken at once: on a machine that leaves none of eight threads a core, a pass can take
// a hundred times its time on one.
constexpr double kSettleUrgent = 0.25;
// A model gains from threads when its pass on the free cores' count takes at most this share of its pass on
// one thread: beneath that, the threads cost cores that other processes wait for, for a few percent at best.
// The pass is a training step where the framework can make one: a run spends its time training, and a
// backward pass can lose on threads where its forward pass gains (the bench's 1-D convolution net, on 4 threads
// of a loaded machine: its forward pass in half its one-thread time, forward and backward in 1.2 times it).
constexpr double kGainingShare = 0.8;
// The pass of the model is timed alternately on one thread and on the free cores' count for this many rounds
// at most, and for this many seconds once two rounds are done.
constexpr int kWeighRounds = 5;
constexpr double kWeighBudget = 1.0;
// Two rounds whose passes on the threads both take at most this share of their pass on one leave no doubt that
// the model gains: the rounds a run spends on one thread are its slowest, and an MLP 2048 wide spent most of
// a second on five of them before its first training.
constexpr double kClearlyGaining = 0.5;
// Passes timed at one count to correct the estimate of the search when the count changes.
constexpr int kEstimatePasses = 3;
// A batch that takes this many times the usual batch at the count now is read as the machine filling up, and the
// machine is read then rather than at the next interval: a load that arrives while a run is on many threads slows
// every pass many times over, and waiting out the interval costs seconds of the run. Only batches at least this
// long count (the jitter of a millisecond's batch says nothing), and a reading so brought on comes at most once
// per kSettleDown: a batch that stays slow without moving the count becomes the usual one within a few batches.
constexpr double kSlowedBatch = 3.0;
constexpr double kSlowedBatchFloor = 0.05;
// The weight of each batch in the usual batch's time (a moving average).
constexpr double kUsualBatchWeight = 0.2;
// What idle CPUs read busy with the kernel's own work (interrupts, its worker threads): up to about a tenth of a
// core on two idle CPUs. A move up forgives this much, or free cores that never read quite whole would keep a
// count that moved down below what the CPUs give for the rest of the run.
constexpr double kKernelWork = 0.25;

double float_of(py::handle value) { return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>(); }
std::string plural(long long n) { return n == 1 ? "" : "s"; }

// ------------------------------------------------------------------ the rule the count follows (typed)

/// The threads `free` cores make room for (a core more than half free counts as one), at least one.
long long room(double free) { return std::max(1LL, std::llround(free)); }

/// How far the free cores must lie from a count of `now` threads to move it: a whole core, and a quarter of
/// the count (at 8 threads, two cores).
long long margin(long long now) { return std::max(1LL, now / 4); }

/// Whether a move down from `now` to `target` threads cannot wait for the next reading.
bool urgent(long long now, long long target) { return now - target >= std::max(2LL, now / 2); }

/// A move that one reading found and a later one must confirm.
struct Pending {
    int direction = 0;     // -1 down, +1 up, 0 none
    long long target = 0;  // the count nearest to the count now among the readings that found it
    double since = 0.0;    // when the first of them was read
};

/// The typed state of one run's count, held by its RunThreads (attribute `_state`, a capsule).
struct CountState {
    bool taken = false;         // the first reading is done
    std::string crowded;        // its figures where torch's count was more than the cores free, said at the first
                                // phase that runs the model
    long long advised = 0;      // the threads it left room for
    bool held = false;          // torch runs on one thread for the checks of the model: `now` is the count the
                                // readings allow, which the weighing confirms
    bool held_said = false;     // the first phase's warning said so (the count it ends at is said there too)
    bool phased = false;        // that phase has come
    bool ours = false;          // the count is the run's to choose (the user chose none)
    bool weighed = false;       // the model was timed on one thread against more
    bool trains = false;        // the probe is a training step of the model, not a forward pass
    long long found = 0;        // torch's count when the run started
    long long now = 0;          // the count now
    long long ceiling = 0;      // the most the model can use: `found`, 1 once it does not gain from threads
    double read_at = 0.0;       // monotonic seconds of the last reading
    Pending pending;
    struct Batches {                // the batches of the training now, at the count now
        long long count = 0;        // the count they ran at
        double last = 0.0;          // monotonic seconds the last one ended; 0: none yet
        double usual = 0.0;         // the usual batch's seconds; 0: none measured yet
    } batches;
    struct Estimate {               // kept once the search's estimate was said (the module search_estimate says it)
        long long count;            // the count the steps run at, since the estimate or its last rescaling
        std::optional<double> pass; // the seconds of one pass at that count, where the model could be timed
    };
    std::optional<Estimate> estimate;
};

/// The count after a reading at `at` seconds that leaves `free` cores (see the README's threads paragraph):
/// a reading beyond the count by the margin starts a move, which a reading at least kSettleDown (down; an urgent
/// one kSettleUrgent) or kSettleUp (up) seconds later that finds it too confirms; the count then goes to the
/// nearest count any of them allows. A reading within the margin, or beyond it the other way, drops the move.
long long steady_count(CountState &s, double free, double at) {
    const long long now = s.now;
    int direction = 0;
    long long target = now;
    if (room(free) <= now - margin(now)) {
        direction = -1;
        target = room(free);
    } else if (const double whole = std::floor(free + kKernelWork);
               now < s.ceiling && whole >= static_cast<double>(now + margin(now))) {
        direction = 1;
        target = std::min(static_cast<long long>(whole), s.ceiling);
    }
    Pending &p = s.pending;
    if (direction == 0 || direction != p.direction) {
        p = direction == 0 ? Pending{} : Pending{direction, target, at};
        return now;
    }
    p.target = direction < 0 ? std::max(p.target, target) : std::min(p.target, target);
    const double settle = direction > 0 ? kSettleUp : urgent(now, p.target) ? kSettleUrgent : kSettleDown;
    if (at - p.since < settle) return now;
    const long long next = p.target;
    p = Pending{};
    return next;
}

/// Whether a reading could still move the count: not once it is the user's, nor once the model runs on one
/// thread for good.
bool reads(const CountState &s) { return s.ours && s.ceiling > 1; }

/// Seconds from the last reading to the next one within a training: sooner while a move down waits to be
/// confirmed.
double next_reading_after(const CountState &s) {
    return s.pending.direction < 0 ? kSettleDown : kReadingInterval;
}

/// The batch that ended at `at` seconds, against the usual batch at the count now: whether it took so much longer
/// that the machine is read now (never at one thread, which no load can lower).
bool batch_slowed(CountState &s, double at) {
    CountState::Batches &b = s.batches;
    if (b.count != s.now) b = CountState::Batches{s.now, 0.0, 0.0};
    const double last = b.last;
    b.last = at;
    if (last <= 0.0) return false;
    const double gap = at - last;
    const bool slowed = s.now > 1 && b.usual > 0.0 && gap >= kSlowedBatchFloor && gap > kSlowedBatch * b.usual &&
                        at - s.read_at >= kSettleDown;
    b.usual = b.usual > 0.0 ? (1.0 - kUsualBatchWeight) * b.usual + kUsualBatchWeight * gap : gap;
    return slowed;
}

// ------------------------------------------------------------------ the instance's state

constexpr const char *kStateCapsule = "zorvat.run_threads.CountState";

/// Held by each method for its whole body (a named local): the callbacks it makes may drop `_state`.
HeldState<CountState> state_of(py::handle self) {
    return typed_state<CountState>(self, kStateCapsule, "RunThreads: this object was not made by RunThreads(framework)");
}

void set_count(py::handle self, CountState &s, long long count) {
    self.attr(PYX_ID(_set))(py::int_(count));
    s.now = count;
}

struct Reading {
    double free;
    std::string figures;  // "the threads of other processes running now (about 9.8) leave none of ..."
};

/// The cores free now; no value where the system tells nothing. The reading is kept as the instance's
/// `last_reading`: the search's estimate weighs the load by it rather than read the machine once more.
std::optional<Reading> read_machine(const Deps &d, py::handle self, CountState &s) {
    s.read_at = float_of(d.monotonic());
    py::object crowded = d.side_by_side.attr("crowded_threads")(py::int_(s.found));
    self.attr(PYX_ID(_last_reading)) = crowded.attr("reading");
    py::object free = crowded.attr("free");
    if (free.is_none()) return std::nullopt;
    return Reading{float_of(free), text(crowded.attr("reading").attr("figures")())};
}

std::string capitalised(std::string line) {
    if (!line.empty()) line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
    return line;
}

/// What the probe times, in the lines that give its figures.
std::string probe_words(const CountState &s) { return s.trains ? "a training step" : "a pass"; }

/// The probe, run once untimed. The first time, the training step the framework gave (`_step`) becomes the
/// probe when it runs; one that cannot be made (no weight to train, an output that is not a tensor, a
/// backward pass that fails) leaves the forward pass, the nearest to a training the run can time, which only
/// the run log says.
py::object warm_probe(const Deps &d, py::handle self, CountState &s) {
    py::object step = self.attr(PYX_ID(_step));
    if (!step.is_none()) {
        self.attr(PYX_ID(_step)) = py::none();
        try {
            step();
            self.attr(PYX_ID(_probe)) = step;
            s.trains = true;
            return step;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            d.logger.attr("debug")("No training step of the model could be timed (" + text(e.value()) +
                                   "): its threads are weighed on forward passes");
        }
    }
    py::object probe = self.attr(PYX_ID(_probe));
    probe();
    return probe;
}

/// The median seconds of `passes` passes of the probe at `count` threads, after one that is not timed when
/// `warm` (a count's first pass sets up its pools).
double pass_seconds(const Deps &d, py::handle self, CountState &s, long long count, int passes, bool warm = true) {
    set_count(self, s, count);
    py::object probe = warm ? warm_probe(d, self, s) : py::object(self.attr(PYX_ID(_probe)));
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

/// The seconds of one pass at the count now, kept with the estimate (`estimate`, the search's SearchEstimate)
/// the search was said to take.
void estimate_said(const Deps &d, py::object self, py::object seconds, py::object estimate) {
    const auto held = state_of(self);
    CountState &s = *held;
    if (!reads(s) || !PyFloat_Check(seconds.ptr()) || !std::isfinite(float_of(seconds))) return;
    // The search's estimate is the run's (its context ends it with the search): a count that changes after
    // the search says no estimate again.
    self.attr(PYX_ID(_estimate)) = py::weakref(estimate);
    never_fatal(d, [&] {
        std::optional<double> pass;
        if (!self.attr(PYX_ID(_probe)).is_none()) {
            // The probe's inputs are drawn at random: a user who seeded torch gets the same run.
            RandomStreamsKept kept;
            pass = pass_seconds(d, self, s, s.now, kEstimatePasses);
        }
        s.estimate = CountState::Estimate{s.now, pass};
    });
}

/// After the count changed: the search's steps to come scaled by how much longer (or shorter) a pass of the
/// model takes now at the new count than at the count they ran on until now, said again only when that moves
/// the search's time by more than a factor of two (a few passes timed in a moment scatter, and a line at every
/// change would say little).
void estimate_again(const Deps &d, py::handle self, CountState &s) {
    if (!s.estimate || !s.estimate->pass) return;
    CountState::Estimate &said = *s.estimate;
    const long long count = s.now, then_count = said.count;
    double now;
    {
        RandomStreamsKept kept;
        now = pass_seconds(d, self, s, count, kEstimatePasses);
    }
    const double factor = now / std::max(*said.pass, 1e-9);
    // The next change is weighed against this count's pass: the steps from here on run at it.
    said.count = count;
    said.pass = now;
    py::object said_by = pyx::getattr_or(self, PYX_ID(_estimate), Py_None);
    py::object estimate = said_by.is_none() ? said_by : said_by();
    if (estimate.is_none()) return;
    estimate.attr("rescaled")(factor, count, then_count, "probe"_a = probe_words(s));
}

// ------------------------------------------------------------------ weighing the model

/// Whether the model gains from threads, timed on the probe at one thread against the count now, in
/// alternate rounds: the medians' share, or nothing when the count now is one (no core to try it on). `pooled`:
/// the run's passes ran at this count already (the checks' first passes), so its pool of threads is up.
void weigh_now(const Deps &d, py::handle self, CountState &s, bool pooled) {
    const long long threads = s.now;
    if (threads < 2) return;
    s.weighed = true;
    std::vector<double> one, many;
    bool at_least = false;  // the last figure of `many` is a forward pass: the step takes at least as long
    struct CountBack {  // a pass that fails leaves the count as it found it
        py::handle self;
        CountState &s;
        long long threads;
        bool done = false;
        ~CountBack() {
            if (done) return;
            py::error_scope keep;
            try {
                // Held on one thread for the checks, torch stays there until the hold ends with its line.
                set_count(self, s, s.held ? 1 : threads);
                s.now = threads;
            } catch (py::error_already_set &) {
            }
        }
    } back{self, s, threads};
    {
        RandomStreamsKept kept;  // the probe's inputs are drawn at random
        // One untimed pass takes the model's first-pass work (a first backward pass sets up autograd's) on one
        // thread, where it costs least: on a machine whose cores are taken after all, each pass on the threads can
        // cost tens of passes on one.
        pass_seconds(d, self, s, 1, 0);
        py::object forward = pyx::getattr_or(self, PYX_ID(_forward), Py_None);
        const double start = float_of(d.perf_counter());
        double clearest = 0.0;  // the largest share of the rounds so far
        for (int round = 0; round < kWeighRounds; ++round) {
            one.push_back(pass_seconds(d, self, s, 1, 1, false));
            if (round == 0 && (s.trains || !pooled) && !forward.is_none()) {
                // A forward pass on the threads first, a third of a step: one that takes twice a whole step on one
                // thread leaves no doubt without a step on the threads (the pass a crowded machine makes dear).
                // Where the run has not run at this count yet it also starts the threads' pool, untimed otherwise:
                // a first pass that starts it reads several times slower than the count's passes (a CNN that
                // gains threefold on 4 threads read 2.7 times slower).
                set_count(self, s, threads);
                const double begin = float_of(d.perf_counter());
                forward();
                const double seconds = float_of(d.perf_counter()) - begin;
                if (seconds >= 2.0 * one.back()) {
                    many.push_back(seconds);
                    at_least = s.trains;
                    break;
                }
            }
            many.push_back(pass_seconds(d, self, s, threads, 1, false));
            // A pass that takes twice as long on more threads leaves no doubt, and on a crowded machine each such
            // pass can take hundreds of times the pass on one: no more of them.
            if (many.back() >= 2.0 * one.back()) break;
            clearest = std::max(clearest, many.back() / std::max(one.back(), 1e-9));
            if (round >= 1 && clearest <= kClearlyGaining) break;
            if (round >= 1 && float_of(d.perf_counter()) - start > kWeighBudget) break;
        }
    }
    back.done = true;
    std::sort(one.begin(), one.end());
    std::sort(many.begin(), many.end());
    const double share = many[many.size() / 2] / std::max(one[one.size() / 2], 1e-9);
    const std::string timed = text(py::str("{} of the model on {} threads takes {:.2f} times its time on one")
                                       .format(capitalised(probe_words(s)), threads, share));
    if (share <= kGainingShare && s.held) {
        // The checks' one thread ends here. A load that arrived while the weighing ran is read before the count
        // goes up: the reading before it may have caught a crowded machine between bursts.
        s.ceiling = s.found;
        s.held = false;
        const auto after = read_machine(d, self, s);
        const long long count = after ? std::min(threads, room(after->free)) : threads;
        set_count(self, s, count);
        d.logger.attr(s.held_said || count < threads ? "userinfo" : "debug")(text(py::str(
            "{}{}: this run now trains and measures on {} thread{}")
            .format(timed, count < threads ? py::str(", but " + after->figures) : py::str(""), count,
                    plural(count))));
        return;
    }
    if (share <= kGainingShare) {
        s.ceiling = s.found;
        set_count(self, s, threads);
        d.logger.attr("debug")(timed + ": the model gains from threads");
        return;
    }
    s.held = false;
    s.ceiling = 1;
    s.pending = Pending{};
    set_count(self, s, 1);
    d.logger.attr("userinfo")(text(py::str(
        "This model does not gain from threads here ({} of it on {} threads takes {}{:.2f} times its time on "
        "one): this run trains and measures on 1 thread for the rest of the run, without reading the machine "
        "again for its thread count, and puts torch's {} back when it ends")
        .format(probe_words(s), threads, at_least ? "at least " : "", share, s.found)));
}

// ------------------------------------------------------------------ the readings

/// The first reading, when run() starts: before the run computes anything (its data's digest, its copies of the
/// model), so that none of it runs on threads that wait for cores. When the framework runs more threads than the
/// free cores, a line says so, kept for the first phase that runs the model (`crowded`): a run refused before
/// says nothing of threads. A count the user chose (the framework's `threads_chosen`; a framework that cannot say
/// counts as chosen) is theirs to change: the run keeps it and reads the machine no more. A default count is
/// lowered to the cores free (at least one).
void first_reading(const Deps &d, py::object self, CountState &s) {
    s.taken = true;
    py::object framework = self.attr(PYX_ID(_framework));
    py::object threads_of = pyx::getattr_or(framework, PYX_ID(compute_threads), Py_None);
    if (!PyCallable_Check(threads_of.ptr())) return;
    py::object threads = threads_of();
    if (!PyLong_Check(threads.ptr()) || threads.cast<long long>() < 2) return;
    const long long found = threads.cast<long long>();
    s.found = s.now = s.ceiling = found;
    py::object chosen = pyx::getattr_or(framework, PYX_ID(threads_chosen), Py_None);
    py::object set = pyx::getattr_or(framework, PYX_ID(set_compute_threads), Py_None);
    s.ours = PyCallable_Check(chosen.ptr()) && PyCallable_Check(set.ptr()) && !truthy(chosen());
    if (s.ours) self.attr(PYX_ID(_set)) = set;
    const auto free = read_machine(d, self, s);
    if (!free || room(free->free) >= found) return;
    s.crowded = free->figures;
    s.advised = room(free->free);
    if (s.ours) set_count(self, s, s.advised);
}

/// The first phase's line where the first reading found fewer cores free than torch's count: what the run does
/// about it, as it is when said (`checks`: the checks of the model run on one thread until it is weighed).
std::string crowded_line(const CountState &s, bool checks) {
    const long long advised = s.advised;
    const char *ends = "(it reads the machine again before each phase that runs the model and every few seconds of "
                       "a training), and puts torch's {} back when it ends (a count set with OMP_NUM_THREADS or "
                       "torch.set_num_threads() is kept)";
    if (s.ours && checks)
        return text(py::str(std::string("torch would run {} threads, but {}: this run checks the model on 1 thread, "
                                        "then trains and measures on {} threads if the model gains from them, on 1 "
                                        "if not ") + ends)
                        .format(s.found, py::str(s.crowded), advised, s.found));
    if (s.ours)
        return text(py::str(std::string("torch would run {} threads, but {}: this run trains and measures on {} "
                                        "thread{} for now ") + ends)
                        .format(s.found, py::str(s.crowded), advised, plural(advised), s.found));
    return text(py::str(
        "torch runs {} threads, but {}: threads that wait for a core make the search slow and its time "
        "measurements unsure. To run on fewer, set OMP_NUM_THREADS={} in the environment before Python starts (or "
        "call torch.set_num_threads({})); this run keeps its {} threads")
        .format(s.found, py::str(s.crowded), advised, advised, s.found));
}

/// A reading now, and the count it leaves by the steady rule (a move down that cannot wait confirmed at once by a
/// second reading); no value where the system tells nothing.
std::optional<std::pair<long long, Reading>> read_steady(const Deps &d, py::handle self, CountState &s) {
    auto free = read_machine(d, self, s);
    if (!free) return std::nullopt;
    long long next = steady_count(s, free->free, s.read_at);
    if (next == s.now && s.pending.direction < 0 && urgent(s.now, s.pending.target)) {
        d.module.attr("sleep")(kSettleUrgent);
        free = read_machine(d, self, s);
        if (!free) return std::nullopt;
        next = steady_count(s, free->free, s.read_at);
    }
    return std::make_pair(next, std::move(*free));
}

/// Moves the count to `next` threads, said with the figures of the reading that moved it, and the search's
/// estimate said again.
void move_count(const Deps &d, py::handle self, CountState &s, long long next, const Reading &reading) {
    set_count(self, s, next);
    d.logger.attr("userinfo")(text(py::str("{}: this run now trains and measures on {} thread{}")
                                       .format(py::str(capitalised(reading.figures)), next, plural(next))));
    estimate_again(d, self, s);
}

/// Every later reading moves a default count as the load has clearly moved and stayed moved, up to what torch
/// started with and the model can use, with a line when it changes and the search's estimate said again.
void again(const Deps &d, py::object self, CountState &s) {
    const long long before = s.now;
    const bool unweighed = !s.weighed && !self.attr(PYX_ID(_probe)).is_none();
    auto read = read_steady(d, self, s);
    if (!read) return;
    const long long next = read->first;
    if (unweighed && next >= 2) {
        // The model was never timed on more than one thread (no core was free then): it is now, at the count
        // the cores free allow. One that does not gain from them is back on one thread, which weigh_now says.
        set_count(self, s, next);
        weigh_now(d, self, s, next <= before);
        if (s.now == 1) {
            if (before != 1) estimate_again(d, self, s);
            return;
        }
        set_count(self, s, before);
    }
    if (next != before) move_count(d, self, s, next, read->second);
}

void run_threads_init(py::object self, py::object framework) {
    self.attr(PYX_ID(_framework)) = framework;
    self.attr(PYX_ID(_set)) = py::none();
    self.attr(PYX_ID(_probe)) = py::none();
    self.attr(PYX_ID(_forward)) = py::none();  // the forward pass the checks gave, kept once the step is the probe
    self.attr(PYX_ID(_step)) = py::none();
    self.attr(PYX_ID(_estimate)) = py::none();  // the search's estimate, once said
    auto state = std::make_unique<CountState>();
    hold_typed_state(self, std::move(state), kStateCapsule);
}

/// The first reading, taken now unless run() start took it, with its line: the first phase that runs the model
/// is the run's first word on threads. `checks`: that phase is the checks of the model, which run on one thread
/// until the weighing shows a gain from more.
void run_threads_first(const Deps &d, py::object self, CountState &s, const std::string &when, bool checks) {
    if (!s.taken) {
        d.logger.attr("debug")("Threads read " + when);
        never_fatal(d, [&] { first_reading(d, self, s); });
    }
    // Each pass of the checks on threads that wait for cores can cost tens of passes on one, and a reading of
    // the run queue can find a crowded machine quiet between its neighbours' bursts: only the weighing's own
    // timings tell, so nothing runs on more than one thread before it.
    const bool hold = checks && reads(s) && s.now >= 2 && !s.weighed;
    if (!s.crowded.empty()) {
        d.logger.attr("warning")(crowded_line(s, hold));
        s.crowded.clear();
        s.held_said = hold;
    }
    if (!hold) return;
    self.attr(PYX_ID(_set))(py::int_(1));
    s.held = true;
    d.logger.attr("debug")(text(py::str("The checks of the model run on 1 thread until it is timed on {}: this run "
                                        "trains and measures on 1 thread for now").format(s.now)));
}

/// Ends the checks' one thread where no weighing settled the count: the run goes to the count the readings
/// allow, said where the first phase's warning said what it would do.
void release_hold(const Deps &d, py::handle self, CountState &s) {
    if (!s.held) return;
    s.held = false;
    set_count(self, s, s.now);
    d.logger.attr(s.held_said ? "userinfo" : "debug")(text(py::str(
        "The model could not be timed on more than one thread: this run now trains and measures on {} threads")
        .format(s.now)));
}

void run_threads_before(const Deps &d, py::object self, py::object phase, bool checks) {
    const auto held = state_of(self);
    CountState &s = *held;
    // A phase's batches are weighed against one another, not against the gap since the phase before.
    s.batches = CountState::Batches{};
    if (!s.phased) {
        s.phased = true;
        return run_threads_first(d, self, s, "before " + text(phase), checks);
    }
    release_hold(d, self, s);
    if (!reads(s)) return;
    d.logger.attr("debug")("Threads read before " + text(phase));
    never_fatal(d, [&] { again(d, self, s); });
}

void run_threads_during(const Deps &d, py::object self) {
    const auto held = state_of(self);
    CountState &s = *held;
    release_hold(d, self, s);
    if (!reads(s)) return;
    const double at = float_of(d.monotonic());
    if (!batch_slowed(s, at) && at - s.read_at < next_reading_after(s)) return;
    never_fatal(d, [&] { again(d, self, s); });
    // What the reading spent (passes timed at a new count, a confirming reading) is no batch's.
    s.batches.last = float_of(d.monotonic());
}

/// The weighing that ends the checks' one thread: at the count a reading now allows (never more than the first
/// reading did), where it leaves a core free for a second thread; otherwise the run stays on one and the model is
/// weighed at the first move up.
void weigh_held(const Deps &d, py::handle self, CountState &s) {
    const long long allowed = s.now;
    const auto free = read_machine(d, self, s);
    const long long threads = free ? std::min(allowed, room(free->free)) : allowed;
    s.pending = Pending{};
    if (threads >= 2) {
        s.now = threads;  // torch is still on one thread: the weighing sets what it finds
        return weigh_now(d, self, s, false);
    }
    s.held = false;
    set_count(self, s, 1);
    // A count held at one with no reading to blame (the system told nothing) is said without figures.
    d.logger.attr("userinfo")(free ? text(py::str("{}: this run now trains and measures on 1 thread")
                                              .format(py::str(capitalised(free->figures))))
                                   : std::string("This run now trains and measures on 1 thread"));
}

void run_threads_weigh(const Deps &d, py::object self, py::object probe, py::object step) {
    const auto held = state_of(self);
    CountState &s = *held;
    if (!s.ours || s.found < 2) return;
    if (probe.is_none()) return release_hold(d, self, s);
    self.attr(PYX_ID(_probe)) = probe;
    self.attr(PYX_ID(_forward)) = probe;
    self.attr(PYX_ID(_step)) = step;
    never_fatal(d, [&] {
        if (s.held) return weigh_held(d, self, s);
        // The machine read when run() started may have filled since (a load that rises as the run starts): the
        // count is weighed at what a reading now leaves, and not at all where it leaves no core free (the
        // model is then weighed at the first move up).
        const long long before = s.now;
        if (s.ceiling > 1) {
            auto read = read_steady(d, self, s);
            if (read && read->first != before) move_count(d, self, s, read->first, read->second);
        }
        weigh_now(d, self, s, s.now <= before);
    });
    // A weighing that failed leaves the count the readings allow.
    release_hold(d, self, s);
}

void run_threads_start(const Deps &d, py::object self) {
    const auto held = state_of(self);
    CountState &s = *held;
    if (s.taken) return;
    d.logger.attr("debug")("Threads read when run() starts");
    never_fatal(d, [&] { first_reading(d, self, s); });
}

void run_threads_restore(py::object self) {
    const auto held = state_of(self);
    CountState &s = *held;
    self.attr(PYX_ID(_estimate)) = py::none();
    if (!s.ours) return;
    py::object set = self.attr(PYX_ID(_set));
    s.ours = false;
    s.estimate.reset();
    self.attr(PYX_ID(_set)) = py::none();
    self.attr(PYX_ID(_probe)) = py::none();
    self.attr(PYX_ID(_forward)) = py::none();
    self.attr(PYX_ID(_step)) = py::none();
    set(py::int_(s.found));
}

void define_run_threads(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder builder(m, "RunThreads");
    builder
        .doc("torch's thread count for one run: a count the user did not choose follows the free cores and what "
             "the model can use, read before each phase that runs the model and every few seconds of a training, "
             "and moves only when the free cores have moved clearly and stayed moved. The job starts one for "
             "each run() and hands it down in the run's RunContext.")
        .def("__init__", &run_threads_init, "framework"_a,
             "The count of `framework` (its compute_threads, threads_chosen and set_compute_threads); nothing is "
             "read before the first `before`.")
        .def("start", [&d](py::object self) { run_threads_start(d, self); },
             "Takes the first reading, when run() starts: the count is set before the run computes anything, its "
             "line kept for the first `before`.")
        .def("before", [&d](py::object self, py::object phase) { run_threads_before(d, self, phase, false); },
             "phase"_a,
             "Reads the machine before `phase` (its name, for the run log) and sets the count it allows; the first "
             "call says when torch's count is more than the free cores (and takes the first reading, unless "
             "`start` did). Reads nothing once no reading could move the count.")
        .def("before_checks", [&d](py::object self) {
            run_threads_before(d, self, py::str("the checks of the model and the data"), true);
        },
             "Before the checks of the model (the run's first passes of it): as `before`, and a default count of "
             "more than one thread is held at one until `weigh` has timed the model on more (the warning of a "
             "crowded machine says so); a later `before` or `during` ends the hold where no weighing did.")
        .def("during", [&d](py::object self) { run_threads_during(d, self); },
             "Within a long phase (between a training's batches): reads the machine again once a few seconds have "
             "passed since the last reading (a second while a move down waits to be confirmed). It may set "
             "torch's count, time passes of the model and say a line.")
        .def("weigh", [&d](py::object self, py::object probe, py::object step) {
            run_threads_weigh(d, self, probe, step);
        }, "probe"_a, "step"_a = py::none(),
             "Keeps `probe` (one forward pass of the model, no arguments) and `step` (None, or one training step "
             "of it that leaves the model as it was: what a run spends its time on) and times the step, or the "
             "probe where the step fails its first run, on one thread against the count a reading of the machine "
             "now leaves: a model that does not gain from threads runs on one for the rest of the run. With no "
             "core free now, it is timed at the first move up. The estimate's passes time the same. A `probe` of "
             "None (nothing to time) ends the checks' one thread at the count the readings allow.")
        .def("estimate_said", [&d](py::object self, py::object seconds, py::object estimate) {
            estimate_said(d, self, seconds, estimate);
        }, "seconds"_a, "estimate"_a,
             "The search was said to take `seconds` at the count now, by `estimate` (its SearchEstimate, which its "
             "run keeps: this holds it weakly): when the count changes while the estimate lives, it is rescaled "
             "and may be said again, corrected by passes of the model timed at the new count.")
        .def_property_readonly("threads", [](py::object self) {
            const auto held = state_of(self);
            return py::int_(held->held ? 1 : held->now);
        },
                               "The count the run set (0 before the first reading, or where it found no count).")
        .def_property_readonly("last_reading", [](py::object self) -> py::object {
            return pyx::getattr_or(self, PYX_ID(_last_reading), Py_None);
        }, "The machine as the count last read it (side_by_side's OthersRunning), None before a reading.")
        .def_property_readonly("reads", [](py::object self) {
            const auto held = state_of(self);
            return reads(*held);
        },
                               "Whether a reading of the machine could still move the count.")
        .def("restore", [](py::object self) { run_threads_restore(self); },
             "Puts torch's count back as the run found it, when the count was the run's, and lets go of the "
             "search's estimate; later calls do nothing.")
;
    // The count belongs to the process and its run: a copy shares it, a pickle holds none.
    owned_by_the_run(builder).finalize();
}

} // namespace

PYBIND11_MODULE(run_threads, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    define_run_threads(m, deps);
}

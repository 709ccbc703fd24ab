// The object a user's script builds and runs: one optimisation wrapped with the
// remote log, a wall clock, the reporting of whatever escapes the conductor, the
// summary of the run and the three closing lines, and the way back to the
// user's native model.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/metric_direction.hpp"
#include "zorvat/support/shown.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own class once defined.
struct Deps {
    py::object logger;
    // Modules, not their members: `Conductor` and `enable_cloud_log` are read at
    // call time, so that a test (or a user) may substitute them after the load.
    py::object conductor, console_log, singleton;
    py::object NotSupportedError, ZUserError, CloudLoggerConnectionError;
    py::object known_failures;  // a tuple of error classes the job reports in one line
    py::object console_out_formatter, local_file_path;
    py::object time, traceback, sys, abspath;
    py::object HorovodManager;
    py::object on_thread_code;  // this process's role in a distributed run
    py::object installation_id;  // the remote log's `job_id`
    py::object ZorvatCache, checkpoints_home;  // what a rerun finds again
    py::object signal, threading, lexists;
    py::object Terminated;       // set by define_terminated
    py::object Job;              // set by define_job
};

/// The remote log is told which installation runs the job: a digest of where the
/// package is installed, which stays the same from run to run and carries no
/// path or user name.
py::object make_installation_id(py::module_ &m) {
    py::object package = py::module_::import("zorvat");
    py::object where = py::getattr(package, "__file__", py::none());
    std::string place = where.is_none() ? text(m.attr("__name__")) : text(where);
    py::object digest = py::module_::import("hashlib").attr("md5")(py::bytes(place), "usedforsecurity"_a = false);
    return digest.attr("hexdigest")()[py::slice(0, 16, 1)];
}

// Load order: the conductor, the error classes, the job id, the console log, then the result cache (what
// a rerun finds again).
void load_deps(py::module_ &m, Deps &d) {
    d.conductor = py::module_::import("zorvat.conductor");
    py::module_ errors = py::module_::import("zorvat.errors");
    d.NotSupportedError = errors.attr("NotSupportedError");
    d.ZUserError = errors.attr("ZUserError");
    d.known_failures = py::make_tuple(errors.attr("ExportFailedError"), errors.attr("LostPeerError"));
    d.singleton = py::module_::import("zorvat.singleton");
    d.console_log = py::module_::import("zorvat.console_log");
    d.CloudLoggerConnectionError = d.console_log.attr("CloudLoggerConnectionError");
    d.console_out_formatter = d.console_log.attr("console_out_formatter");
    d.local_file_path = d.console_log.attr("LOCAL_FILE_PATH");
    d.logger = take_logger(m);
    d.time = py::module_::import("time").attr("time");
    d.traceback = py::module_::import("traceback");
    d.sys = py::module_::import("sys");
    d.abspath = py::module_::import("os").attr("path").attr("abspath");
    d.HorovodManager = py::module_::import("zorvat.framework.distributed").attr("HorovodManager");
    d.on_thread_code = py::module_::import("zorvat.framework.distributed").attr("on_horovod_thread_code");
    d.installation_id = make_installation_id(m);
    py::module_ cache = py::module_::import("zorvat.result_cache");
    d.ZorvatCache = cache.attr("ZorvatCache");
    d.checkpoints_home = cache.attr("CHECKPOINTS_HOME");
    d.signal = py::module_::import("signal");
    d.threading = py::module_::import("threading");
    d.lexists = py::module_::import("os").attr("path").attr("lexists");
}

// ---------------------------------------------------------------- the trace

/// The path of a trace's frame line (`  File "<path>", line N, in f`), or an
/// empty view when the line is not one.
std::string_view frame_path(std::string_view line) {
    constexpr std::string_view opening = "  File \"";
    if (!line.starts_with(opening)) return {};
    line.remove_prefix(opening.size());
    std::size_t end = line.find('"');
    return end == std::string_view::npos ? std::string_view{} : line.substr(0, end);
}

/// The packages whose frames are the engine's own: a trace is cut below the last of them.
constexpr const char *engine_packages[] = {"zorvat", "zorvat_torch", "halvorin"};

/// A directory as a frame's path continues it: without a closing separator.
std::string directory_prefix(std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
}

/// The directories the engine's code was imported from: every entry of the
/// `__path__` of its packages as loaded now (a package not imported has no frame
/// in any trace), each as the import system wrote it and made absolute. Where the
/// engine lies, not what a folder is called: a user's project, or a clone of the
/// engine, may sit in a folder named "zorvat".
std::vector<std::string> engine_dirs(const Deps &d) {
    std::vector<std::string> dirs;
    py::object modules = d.sys.attr("modules");
    for (const char *name : engine_packages) {
        py::object package = modules.attr("get")(name);
        if (package.is_none()) continue;
        for (py::handle entry : py::getattr(package, "__path__", py::tuple())) {
            if (!py::isinstance<py::str>(entry)) continue;
            for (py::object dir : {py::reinterpret_borrow<py::object>(entry), d.abspath(entry)}) {
                std::string path = directory_prefix(text(dir));
                if (!path.empty() && std::find(dirs.begin(), dirs.end(), path) == dirs.end()) dirs.push_back(path);
            }
        }
    }
    return dirs;
}

/// A frame of the engine: its file lies under one of `dirs` (`engine_dirs`).
/// Only frame lines count: an exception line that prints the package's module
/// path (zorvat.errors.NotSupportedError) is the user's news, not our frame, and
/// a source line or a message that merely quotes the name says nothing of where
/// the error came from.
bool is_package_frame(std::string_view line, const std::vector<std::string> &dirs) {
    std::string_view path = frame_path(line);
    for (const std::string &dir : dirs) {
        if (path.size() > dir.size() && path.starts_with(dir) && (path[dir.size()] == '/' || path[dir.size()] == '\\'))
            return true;
    }
    return false;
}

/// A line that belongs to the frame above it: its source line and the carets
/// under it are indented deeper than the frame line.
bool is_frame_body(std::string_view line) { return line.starts_with("    "); }

std::vector<std::string_view> split_lines(std::string_view tb) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t nl = tb.find('\n'); nl != std::string_view::npos; nl = tb.find('\n', start)) {
        pieces.push_back(tb.substr(start, nl - start));
        start = nl + 1;
    }
    pieces.push_back(tb.substr(start));  // after the final line break: the empty piece
    return pieces;
}

/// What a user needs of a trace: the lines below the engine's last frame (the
/// frame's own source lines left out), joined by a line break and a blank; the
/// whole trace in that form when no frame is the engine's. `dirs`: where the
/// engine's files lie (`engine_dirs`).
std::string production_trace(std::string_view tb, const std::vector<std::string> &dirs) {
    std::vector<std::string_view> pieces = split_lines(tb);
    std::size_t start = 0;
    for (std::size_t i = pieces.size(); i-- > 0;) {
        if (!is_package_frame(pieces[i], dirs)) continue;
        start = i + 1;
        while (start < pieces.size() && is_frame_body(pieces[start])) ++start;
        break;
    }
    std::string out;
    for (std::size_t i = start; i < pieces.size(); ++i) {
        if (i > start) out += "\n ";
        out += pieces[i];
    }
    return out;
}

/// The standard trace text of a caught exception (what `traceback.format_exc()`
/// gives inside its handler), chained causes included.
std::string trace_text(const Deps &d, const py::error_already_set &e) {
    // The trace travels beside the value, which does not carry it yet; an error
    // raised in C++ and caught before reaching any Python frame has none.
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
    py::object lines = d.traceback.attr("format_exception")(e.type(), e.value(), trace);
    return text(py::str("").attr("join")(lines));
}

// ---------------------------------------------------------------------- Job

void job_init(const Deps &d, py::object self, py::object framework, py::object data, py::object model,
              py::object config, py::object ntype, py::object eval_func, py::object custom_profiler_functions,
              py::object loss_function_cls, py::object loss_function_kwargs, py::object forward_pass) {
    self.attr(PYX_ID(id)) = d.singleton.attr("JOB_ID");
    self.attr(PYX_ID(ntype)) = ntype;
    if (!equal(ntype, py::str("optimize")))
        pyx::raise(d.NotSupportedError, "Unsupported job type: " + text(ntype));
    py::tuple arguments = py::make_tuple(framework, data, model, config, eval_func, custom_profiler_functions,
                                         loss_function_cls, loss_function_kwargs, forward_pass);
    self.attr(PYX_ID(conductor)) = d.conductor.attr("Conductor")(*arguments);
    // Kept as given: every run() starts from them, as a new job with the same arguments would.
    self.attr(PYX_ID(_arguments)) = arguments;
    self.attr(PYX_ID(_conductor_ran)) = py::bool_(false);
}

/// The conductor of this run: the one built with the job until a run has used it, then a new one from the
/// job's arguments as given. A conductor keeps what its run made of them (the completed configuration, the
/// evaluation function the task implies, the outcome): a second run on it would start from the first run's
/// end, not from what the user passed.
void take_a_fresh_conductor(const Deps &d, py::object self) {
    if (truthy(pyx::getattr_or(self, PYX_ID(_conductor_ran), Py_False)))
        self.attr(PYX_ID(conductor)) = d.conductor.attr("Conductor")(*self.attr(PYX_ID(_arguments)));
    self.attr(PYX_ID(_conductor_ran)) = py::bool_(true);
}

/// An unreachable remote log is no reason to stop a run.
void attach_remote_log(const Deps &d, py::object self) {
    try {
        d.console_log.attr("enable_cloud_log")("job_id"_a = d.installation_id, "namespace"_a = "PROD",
                                               "task_id"_a = self.attr(PYX_ID(id)));
    } catch (py::error_already_set &e) {
        if (!e.matches(d.CloudLoggerConnectionError)) throw;
    }
}

/// The summary's "Run log:" line: the run log, unless the home could not take it (it is then cut short
/// where it stopped, or holds nothing and is not named).
std::string run_log_line(const Deps &d) {
    py::object failure = d.console_log.attr("HOME_FAILURE");
    if (failure.is_none()) return "Run log: " + shown(d.local_file_path);
    py::object os = py::module_::import("os");
    long long size = 0;
    try {
        size = os.attr("path").attr("getsize")(d.local_file_path).cast<long long>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    if (size > 0)
        return "Run log: " + shown(d.local_file_path) + ", cut short where the zorvat home stopped taking it (" +
               text(failure) + ")";
    return "Run log: none, the zorvat home " + shown(d.console_log.attr("ZORVAT_HOME"), true) +
           " could not be written (" + text(failure) + ")";
}

/// What a rerun of an interrupted search finds again.
std::string rerun_reuse(const Deps &d) {
    const bool asked = equal(py::module_::import("os").attr("environ").attr("get")("ZORVAT_CACHE", "0"), py::str("1"));
    if (asked && !d.console_log.attr("HOME_FAILURE").is_none())
        return "the zorvat home could not be written, so the result cache was turned off and a rerun starts the "
               "search again";
    // Only the master of a distributed run writes the cache: another process's own home may hold none of it
    // (on another machine, it holds nothing).
    if (truthy(d.ZorvatCache.attr("enabled")()))
        return "a rerun with the same model, data and configuration reuses every search step finished so far " +
               (truthy(d.on_thread_code("child"))
                    ? std::string("(kept by the master process, rank 0, under its zorvat home)")
                    : "(kept under " + shown(d.checkpoints_home) + ")");
    return "the result cache is off, so a rerun starts the search again (ZORVAT_CACHE=1 keeps each finished "
           "step for the next run)";
}

/// The signal that stopped the run ("SIGTERM", "SIGHUP"), as its handler named it.
std::string stopping_signal(py::object self) {
    py::object name = pyx::getattr_or(self, PYX_ID(_stopped_by), Py_None);
    return PyUnicode_Check(name.ptr()) ? text(name) : std::string("SIGTERM");
}

/// How many writes of this process an interruption has ended so far (their unfinished files removed).
py::object interrupted_writes() { return py::module_::import("halvorin.encryption").attr("unfinished_removed")(); }

/// Whether the interruption of this run ended a file being written.
bool writes_interrupted(py::object self) {
    py::object before = pyx::getattr_or(self, PYX_ID(_writes_interrupted_before), Py_None);
    return !before.is_none() && !equal(interrupted_writes(), before);
}

/// Where the run was when the user (or SIGTERM, SIGHUP) stopped it, or an error without a trace stopped it:
/// its stage and, in the search, the last step it finished (kept in `run`, the run's RunContext).
std::string where_the_run_was(py::object self, py::object run) {
    py::object conductor = pyx::getattr_or(self, PYX_ID(conductor), Py_None);
    py::object stage = conductor.is_none() ? py::none() : pyx::getattr_or(conductor, PYX_ID(stage), Py_None);
    std::string where = stage.is_none() ? "before the run started" : "during " + text(stage);
    py::object last = run.attr(PYX_ID(last_step));
    if (!last.is_none()) where += " (last step: " + text(last) + ")";
    return where;
}

std::string interrupted_text(const Deps &d, py::object self, bool terminated, py::object run) {
    return (terminated ? "Stopped by " + stopping_signal(self) + " " : "Interrupted by the user ") +
           where_the_run_was(self, run) +
           (writes_interrupted(self) ? "; files being written were removed; " : "; ") + rerun_reuse(d);
}

/// What escapes `showtime`: a user error is reported by its text, a known
/// failure of the run (an export that cannot be written, a lost peer) by its
/// text with its trace in the run log, anything else as an unexpected exception
/// with the useful part of its trace and the whole trace; all let the job close
/// normally. An interrupt is reported with where it came (the caller gets it
/// back once the job has closed); exits and other non-errors pass.
void report_failure(const Deps &d, py::object self, py::error_already_set &e, py::object run) {
    if (e.matches(d.ZUserError)) {
        d.logger.attr("error")(e.value());
        return;
    }
    if (e.matches(PyExc_KeyboardInterrupt)) {
        if (e.matches(d.Terminated)) self.attr(PYX_ID(_stopped_by)) = py::str(e.value());
        d.logger.attr("error")(interrupted_text(d, self, e.matches(d.Terminated), run));
        return;
    }
    if (!e.matches(PyExc_Exception)) throw;
    std::string tb = trace_text(d, e);
    if (e.matches(d.known_failures)) {
        d.logger.attr("error")(text(e.value()));
        d.logger.attr("debug")(tb);
        return;
    }
    d.logger.attr("error")("Ooops something went wrong, job id %s", self.attr(PYX_ID(id)));
    d.logger.attr("error")(production_trace(tb, engine_dirs(d)));
    d.logger.attr("critical")(tb);
    // An error raised in the engine's compiled code and met by no Python frame on its way out has no trace:
    // where the run was is then all there is to find it by.
    if (!e.trace()) d.logger.attr("error")("It was raised by the engine's compiled code, which leaves no trace, " +
                                           where_the_run_was(self, run));
}

// ------------------------------------------------------------------ the summary

/// How a run ended, as its summary tells it.
enum class Closing { finished, stopped, interrupted, terminated };

/// A measurement as text: floats with four decimals (a metric is a fraction or
/// a score, never a percentage here), anything else as it prints.
std::string number_text(py::handle value, const char *pattern = "{:.4f}") {
    if (value.is_none()) return "n/a";
    if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) return text(py::str(pattern).format(value));
    return text(value);
}

/// ", <result/reference as a percentage> of the reference", or nothing when either is no positive number.
std::string share_text(py::handle result, py::handle reference) {
    if (!PyNumber_Check(result.ptr()) || !PyNumber_Check(reference.ptr())) return "";
    const double r = py::float_(py::reinterpret_borrow<py::object>(result)).cast<double>();
    const double ref = py::float_(py::reinterpret_borrow<py::object>(reference)).cast<double>();
    if (!(ref > 0) || !std::isfinite(r)) return "";
    return " (" + text(py::str("{:.1f}").format(100.0 * r / ref)) + "% of the reference)";
}

double float_of(py::handle value) { return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>(); }

/// A status entry, or None when the status lacks it.
py::object status_entry(py::handle status, const char *key) {
    if (!PyDict_Check(status.ptr())) return py::none();
    return py::reinterpret_borrow<py::dict>(status).attr("get")(key);
}

/// Time per sample in milliseconds from the time of one profiler batch.
py::object per_sample(py::handle batch_time, py::handle batch_size) {
    if (!PyNumber_Check(batch_time.ptr()) || !PyLong_Check(batch_size.ptr()) || batch_size.cast<long long>() < 1)
        return py::none();
    return py::reinterpret_borrow<py::object>(batch_time) / py::reinterpret_borrow<py::object>(batch_size);
}

std::string comparison_line(const std::string &label, py::handle ref, py::handle result, const char *pattern,
                            const std::string &unit) {
    std::string line = label + ": reference " + number_text(ref, pattern) + unit;
    if (!result.is_none()) line += ", result " + number_text(result, pattern) + unit + share_text(result, ref);
    return line;
}

/// `<metric> on "<split>"<note>`: which data a figure of the summary was measured on; the metric alone
/// when the outcome does not name the split. With `direction`, a metric where lower is better says so: its
/// target lies above the reference.
std::string metric_label(py::handle outcome, py::handle split, const char *note, bool direction = false) {
    std::string label = text(outcome["eval_key"]);
    if (direction && parse_metric_direction(status_entry(outcome, "best_value")) == MetricDirection::lower)
        label += " (lower is better)";
    if (!PyUnicode_Check(split.ptr())) return label;
    return label + " on \"" + text(split) + "\"" + note;
}

/// Milliseconds with three decimals, or with two significant digits below a hundredth: a pruned small
/// model's time per sample would otherwise print as 0.004 beside a share it cannot show.
std::string ms_text(py::handle ms) {
    if (!PyFloat_Check(ms.ptr()) && !PyLong_Check(ms.ptr())) return number_text(ms);
    const double value = float_of(ms);
    const int decimals = value > 0.0 && std::isfinite(value)
                             ? std::max(3, std::min(9, 1 - static_cast<int>(std::floor(std::log10(value)))))
                             : 3;
    return text(py::str("{:." + std::to_string(decimals) + "f}").format(ms));
}

/// The result's time as a share of the reference's, taken side by side, with the times the share was taken of
/// after it, and in words why the spread could not tell the two apart or how unsure the share is; the two lone
/// figures when no side-by-side time was taken (a user's own timing function).
std::string time_line(py::handle outcome) {
    py::object size = outcome["batch_size"];
    py::object ref = outcome["reference"], result = outcome["result"];
    py::object timing = status_entry(outcome, "time_side_by_side");
    if (!PyDict_Check(timing.ptr()))
        return comparison_line("time per sample", per_sample(status_entry(ref, "execution_time"), size),
                               per_sample(status_entry(result, "execution_time"), size), "{:.3f}", " ms");
    // Counted by the samples the timed batch held where the timing tells: a batch of inputs the data gave as
    // they are (a dict of them) holds the loader's batch, not the size asked for.
    py::object held = status_entry(timing, "samples");
    if (PyLong_Check(held.ptr()) && !PyBool_Check(held.ptr())) size = held;
    // Not the statuses' times: a later comparison (the second best's) may have timed the reference again.
    py::object ref_ms = per_sample(status_entry(timing, "reference_ms"), size);
    py::object result_ms = per_sample(status_entry(timing, "candidate_ms"), size);
    // A share is never below none: where the interval would reach below it, the measurement says in words what
    // kept it from a bound, and the share is said without one.
    py::object unbounded = status_entry(timing, "unbounded");
    const std::string share =
        PyUnicode_Check(unbounded.ptr()) && py::len(unbounded) > 0
            ? text(py::str("{:.1f}%").format(100.0 * float_of(timing["ratio"]))) + " (" + text(unbounded) + ")"
            : text(py::str("{:.1f}% +/- {:.1f}%").format(100.0 * float_of(timing["ratio"]),
                                                         100.0 * float_of(timing["spread"])));
    std::string line = "time per sample: result " + share + " of the reference, measured side by side (" + number_text(timing["rounds"], "{}") +
                       " rounds; reference " + ms_text(ref_ms) + " ms, result " + ms_text(result_ms) + " ms)";
    // Why it could not tell, or that the load may put the share off by more than a third, as the
    // measurement words it.
    py::object note = status_entry(timing, "note");
    if (PyUnicode_Check(note.ptr()) && py::len(note) > 0) line += "; " + text(note);
    return line;
}

/// "layers changed: 'conv2' (8 of 16 channels kept); '7' (factorised into 3 layers, output rank 6, input rank 4);
/// and 5 more, listed in the run log": the first few of the framework's texts ("<quoted layer>: <how>"), the rest
/// in the log. Split at the last ": ", which a quoted name may hold but no description does.
std::string changes_line(py::handle changes) {
    constexpr size_t kShown = 3;
    const size_t n = static_cast<size_t>(py::len(changes));
    if (n == 0) return "layers changed: none";
    std::string line = "layers changed:";
    size_t i = 0;
    for (py::handle change : changes) {
        if (i++ == kShown) break;
        std::string entry = text(change);
        const size_t colon = entry.rfind(": ");
        if (colon != std::string::npos) entry = entry.substr(0, colon) + " (" + entry.substr(colon + 2) + ")";
        line += (i > 1 ? "; " : " ") + entry;
    }
    if (n > kShown) line += "; and " + std::to_string(n - kShown) + " more, listed in the run log";
    return line;
}

/// The block that closes every run: what was found, against what, and what run() hands back.
std::string summary_text(const Deps &d, py::object self, py::object optimized, Closing closing, bool dry,
                         double elapsed) {
    const bool stopped = closing != Closing::finished;
    py::object conductor = self.attr(PYX_ID(conductor));
    py::object outcome = pyx::getattr_or(conductor, PYX_ID(outcome), Py_None);
    py::object exported = pyx::getattr_or(conductor, PYX_ID(exported), Py_None);
    const bool judged = PyDict_Check(outcome.ptr());
    std::string verdict = closing == Closing::interrupted  ? "interrupted by the user"
                          : closing == Closing::terminated ? "stopped by " + stopping_signal(self)
                          : stopped || !judged             ? "stopped by an error"
                                                           : text(outcome["verdict"]);
    std::vector<std::string> lines{"======== Zorvat run summary ========", "Verdict: " + verdict};
    if (dry)
        lines.push_back("Dry run: one-iteration training loops, so the figures say nothing of the model; its "
                        "files are named dryrun_*, beside any real run's");
    if (judged) {
        py::object ref = outcome["reference"], result = outcome["result"];
        const auto direction = parse_metric_direction(status_entry(outcome, "best_value"));
        const auto [shown, target] = figures_against_bound(
            direction.value_or(MetricDirection::greater), status_entry(result, "eval_metric"), outcome["target"],
            truthy(status_entry(outcome, "result_meets_target")), [](py::handle value) { return number_text(value); });
        lines.push_back(metric_label(outcome, status_entry(outcome, "eval_split"),
                                     ", the split the decisions were made on", true) +
                        ": reference " + number_text(status_entry(ref, "eval_metric")) + ", result " + shown +
                        ", target " + target);
        py::object held_out = status_entry(outcome, "held_out");
        if (PyDict_Check(held_out.ptr())) {
            std::string line = metric_label(outcome, status_entry(held_out, "split"), ", held out from the decisions") +
                               ": reference " + number_text(status_entry(held_out, "reference"));
            py::object on_result = status_entry(held_out, "result");
            if (!on_result.is_none()) line += ", result " + number_text(on_result);
            lines.push_back(line);
            py::object warning = status_entry(outcome, "held_out_warning");
            if (PyUnicode_Check(warning.ptr())) lines.push_back(text(warning));
        }
        py::object changes = status_entry(outcome, "changes");
        if (PyList_Check(changes.ptr())) lines.push_back(changes_line(changes));
        lines.push_back(comparison_line("parameters", status_entry(ref, "model_size"),
                                        status_entry(result, "model_size"), "{:,}", ""));
        lines.push_back(time_line(outcome));
    }
    lines.push_back("Wall time: " + text(d.console_out_formatter.attr("format_time_float_seconds")(elapsed)));
    std::string files;
    if (PyList_Check(exported.ptr()))
        for (py::handle path : exported)  // what is on disk now, not what was once written
            if (truthy(d.lexists(path))) files += (files.empty() ? "" : ", ") + shown(path);
    lines.push_back("Exported: " + (files.empty() ? std::string("nothing") : files));
    py::object without = pyx::getattr_or(conductor, PYX_ID(without_model), Py_None);
    if (PyList_Check(without.ptr()) && py::len(without) > 0) {
        std::string names;
        for (py::handle name : without) names += (names.empty() ? "" : ", ") + text(name);
        lines.push_back("No model under: " + names + " (" + (py::len(without) > 1 ? "their" : "its") +
                        " files could not all be written, so none were kept)");
    }
    lines.push_back(run_log_line(d));
    std::string returned;
    if (!optimized.is_none()) returned = judged ? text(outcome["returned"]) : "the model found";
    else if (closing == Closing::interrupted) returned = "nothing: KeyboardInterrupt goes on to the caller";
    else if (closing == Closing::terminated)
        returned = "nothing: " + stopping_signal(self) + " goes on to the process's handler from before the run "
                   "(the default ends the process)";
    else if (stopped || !judged) returned = "None: an error stopped the run (reported above)";
    else returned = truthy(outcome["returns_model"]) ? "None" : text(outcome["returned"]);
    lines.push_back("run() returned " + returned);
    std::string block;
    for (const std::string &line : lines) block += (block.empty() ? "" : "\n") + line;
    return block;
}

/// The summary never costs the user the result: a measurement it cannot read
/// (a user's profiler function may return anything) leaves it out, in the run log.
void log_summary(const Deps &d, py::object self, py::object optimized, Closing closing, bool dry, double elapsed) {
    try {
        d.logger.attr("userinfo")(summary_text(d, self, optimized, closing, dry, elapsed));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        d.logger.attr("debug")("The run summary could not be made: " + text(e.value()));
    } catch (const std::exception &e) {
        d.logger.attr("debug")(std::string("The run summary could not be made: ") + e.what());
    }
}

void log_closing_lines(const Deps &d, py::object self, double started) {
    d.logger.attr("info")("Job with ID %s finished", self.attr(PYX_ID(id)));
    double elapsed = std::abs(d.time().cast<double>() - started);
    py::object duration = d.console_out_formatter.attr("format_time_float_seconds")(elapsed);
    d.logger.attr("info")("Total execution time: " + text(duration));
    if (d.console_log.attr("HOME_FAILURE").is_none())
        d.logger.attr("info")("Log has been exported to: " + shown(d.local_file_path));
}

/// The result's native model, in the mode the user's reference was in: the
/// search leaves its models training, and a model called as returned would
/// otherwise use batch statistics and move its running ones at every call.
py::object handed_back(py::object self, py::object optimized) {
    py::object conductor = self.attr(PYX_ID(conductor));
    // The module the run stands for: the user's model, or the module a device wrapper of it wraps.
    py::object users = pyx::getattr_or(conductor, PYX_ID(users_module), Py_None);
    if (users.is_none()) users = pyx::getattr_or(conductor, PYX_ID(native_model), Py_None);
    py::object own = pyx::getattr_or(conductor, PYX_ID(engine_native_model), Py_None);
    // The reference itself: the user's own module, which the engine never touched, is the model unchanged
    // (the engine's copy may have moved a buffer its forward passes update).
    if (!own.is_none() && py::object(optimized.attr("native_model")).is(own)) return users;
    py::object in_mode = pyx::getattr_or(optimized, PYX_ID(native_model_in_mode_of), Py_None);
    if (in_mode.is_none()) return optimized.attr("native_model");
    return in_mode(own.is_none() ? users : own);
}

/// Ends the distributed set-up of the run once nothing collective is left to do:
/// a process group alive at interpreter exit has threads that release Python
/// objects while the interpreter is gone, and the process aborts after its work
/// is done. A failure to end it costs the user nothing the run found.
void end_distributed_run(const Deps &d) {
    if (!truthy(d.HorovodManager.attr("using_horovod")())) return;
    try {
        d.HorovodManager.attr("current_manager")().attr("shutdown")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        d.logger.attr("warning")("The distributed run could not be ended cleanly: " + type_name(e.value()) + ": " +
                                 text(e.value()));
    }
}

/// SIGTERM (what `kill`, container stops, service managers and batch schedulers
/// send first) and SIGHUP (a closed terminal or session) stop a run as Ctrl-C
/// does: where it stopped is logged, files being written are removed and the
/// summary is given; then the signal goes on to the handler the process had, so
/// that by default the process still ends by it and its parent sees the usual
/// status. The first signal stops the run; one that comes while the run is
/// stopping or closing only waits for the closing lines, so that no stop is cut
/// short into a trace. Only the main thread can take signals; a signal the
/// process ignores (SIGHUP under nohup) stays ignored.
class TermHandling {
public:
    explicit TermHandling(const Deps &d) : d_(d) {
        if (!d.threading.attr("current_thread")().is(d.threading.attr("main_thread")())) return;
        for (const char *name : {"SIGTERM", "SIGHUP"}) {
            py::object number = py::getattr(d.signal, name, py::none());
            if (number.is_none()) continue;  // a system without it
            py::object before = d.signal.attr("getsignal")(number);
            // None: a handler set outside Python, which could not be put back.
            if (before.is_none() || before.is(d.signal.attr("SIG_IGN"))) continue;
            auto state = state_;
            py::object terminated = d.Terminated;
            std::string signal_name = name;
            d.signal.attr("signal")(number, py::cpp_function([state, terminated, signal_name, number](py::object, py::object) {
                if (state->received.is_none()) state->received = number;
                if (state->closing || state->stopping) return;
                state->stopping = true;
                pyx::raise(terminated, signal_name);
            }, "signum"_a, "frame"_a));
            before_.push_back({number, before});
        }
    }
    TermHandling(const TermHandling &) = delete;
    TermHandling &operator=(const TermHandling &) = delete;
    ~TermHandling() {
        if (before_.empty()) return;
        py::error_scope keep;  // an error on its way out of run() stays the one that leaves
        try {
            restore();
        } catch (py::error_already_set &) {
        }
    }
    /// The run is over, or stopping: a signal from now on waits for the closing lines.
    void close() { state_->closing = true; }
    /// Puts the process's own handlers back and hands the first signal that came
    /// during the run to its own: by default, the process ends here.
    void pass_on() {
        if (before_.empty() || state_->received.is_none()) return;
        py::object received = state_->received;
        restore();
        for (const char *stream : {"stdout", "stderr"}) {
            py::object file = py::getattr(d_.sys, stream, py::none());
            if (!file.is_none()) file.attr("flush")();
        }
        d_.signal.attr("raise_signal")(received);
    }

private:
    struct State {
        py::object received = py::none();
        bool stopping = false, closing = false;
    };
    void restore() {
        auto before = std::move(before_);
        before_.clear();
        for (auto &[number, handler] : before) d_.signal.attr("signal")(number, handler);
    }
    const Deps &d_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::vector<std::pair<py::object, py::object>> before_;
};

/// One run() at a time in a process: two runs share torch's random stream (neither would give its seeded
/// model), its thread pools and its exporter, which is not made for two threads at once. A second run() is
/// refused in one line while the first runs, in any thread.
class OneRunAtATime {
public:
    explicit OneRunAtATime(const Deps &d) {
        if (running()) {
            refused_ = true;
            d.logger.attr("error")("run() is refused: another run() is running in this process (in the thread " +
                                   repr_text(py::str(owner())) + "); runs in one process share torch's random "
                                   "stream and exporter, so they would not give their own models. Call it once that "
                                   "one has returned, or run it in a process of its own");
            return;
        }
        running() = true;
        owner() = text(d.threading.attr("current_thread")().attr("name"));
    }
    OneRunAtATime(const OneRunAtATime &) = delete;
    OneRunAtATime &operator=(const OneRunAtATime &) = delete;
    ~OneRunAtATime() {
        if (!refused_) running() = false;
    }
    bool refused() const { return refused_; }

private:
    // Plain values, read and set under the interpreter lock.
    static bool &running() {
        static bool value = false;
        return value;
    }
    static std::string &owner() {
        static std::string name;
        return name;
    }
    bool refused_ = false;
};

/// The run's context (zorvat/run_context.cpp), made when run() starts and handed down to the conductor: torch's
/// thread count for the run (zorvat/run_threads.cpp), made and started first (every phase that runs the model
/// reaches it as the run's count), whether it keys its trainings, the search's estimate, the record of failed
/// trainings and the last step line. When run() ends, however it ends, torch's count is put back. The run owns
/// it: neither the user's framework object nor a module keeps any of it for the next run.
class ContextOfTheRun {
public:
    explicit ContextOfTheRun(py::object self) {
        py::object framework = pyx::getattr_or(self.attr(PYX_ID(conductor)), PYX_ID(framework), Py_None);
        py::object threads = py::none();
        if (!framework.is_none()) threads = py::module_::import("zorvat.run_threads").attr("RunThreads")(framework);
        // Whether the run keys its trainings is the result cache's to say, once: what reads data for a key asks
        // the run.
        py::object keys = py::module_::import("zorvat.result_cache").attr("ZorvatCache").attr("enabled")();
        context_ = py::module_::import("zorvat.run_context").attr("RunContext")("threads"_a = threads,
                                                                                 "keys"_a = keys);
        context_.attr("begin")();
    }
    /// Takes the first reading of the thread count, which may say so: a Ctrl-C there is the run's to report.
    void start() {
        py::object threads = context_.attr(PYX_ID(threads));
        if (!threads.is_none()) threads.attr("start")();
    }
    ContextOfTheRun(const ContextOfTheRun &) = delete;
    ContextOfTheRun &operator=(const ContextOfTheRun &) = delete;
    ~ContextOfTheRun() {
        try {
            end();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("putting torch's thread count back and ending the run's context");
        }
    }
    py::object context() const { return context_; }
    /// Puts torch's count back and takes back what the run registered (its user's loop); what the context
    /// holds stays readable for the summary.
    void end() {
        if (ended_) return;
        ended_ = true;
        py::object threads = context_.attr(PYX_ID(threads));
        try {
            if (!threads.is_none()) threads.attr("restore")();
        } catch (py::error_already_set &) {
            context_.attr("end")();
            throw;
        }
        context_.attr("end")();
    }

private:
    py::object context_;
    bool ended_ = false;
};

py::object job_run(const Deps &d, py::object self, py::object dryrun) {
    OneRunAtATime one_run(d);
    if (one_run.refused()) return py::none();
    take_a_fresh_conductor(d, self);
    // A home an earlier run of the process could not write may take files again (space freed): tried anew.
    d.console_log.attr("home_writable_again")();
    // A configuration's "console_level" holds for every line of its own run only:
    // the next job of the process starts from the console as it was.
    py::object root = d.console_log.attr("getLogger")();
    py::object console_before = d.console_log.attr("get_console_level")(root);
    py::object settle = pyx::getattr_or(self.attr(PYX_ID(conductor)), PYX_ID(settle_console_level), Py_None);
    if (!settle.is_none()) settle();
    attach_remote_log(d, self);
    ContextOfTheRun the_run(self);
    const double started = d.time().cast<double>();
    py::object optimized = py::none();
    bool stopped = false;
    std::optional<py::error_already_set> interrupt;
    bool terminated = false;
    TermHandling term(d);
    self.attr(PYX_ID(_writes_interrupted_before)) = interrupted_writes();
    try {
        // From the run's first record on, a Ctrl-C is said and summed up like one in the set-up.
        d.logger.attr("info")("Starting job with ID: %s", self.attr(PYX_ID(id)));
        the_run.start();
        optimized = self.attr(PYX_ID(conductor)).attr("showtime")("dryrun"_a = dryrun, "run"_a = the_run.context());
    } catch (py::error_already_set &e) {
        term.close();  // the run is stopping: a second signal must not cut its report short
        try {
            report_failure(d, self, e, the_run.context());
        } catch (py::error_already_set &) {
            end_distributed_run(d);  // the process is on its way out (an interrupt, a system exit)
            throw;
        }
        stopped = true;
        if (e.matches(PyExc_KeyboardInterrupt)) {
            terminated = e.matches(d.Terminated);
            interrupt = std::move(e);
        }
    }
    term.close();
    const Closing closing = terminated  ? Closing::terminated
                            : interrupt ? Closing::interrupted
                            : stopped   ? Closing::stopped
                                        : Closing::finished;
    log_summary(d, self, optimized, closing, truthy(dryrun), std::abs(d.time().cast<double>() - started));
    log_closing_lines(d, self, started);
    the_run.end();
    end_distributed_run(d);
    if (!console_before.is_none()) d.console_log.attr("set_console_level")(root, console_before);
    term.pass_on();
    if (terminated) return py::none();  // the process's own handler let it live on
    // The user's own `except KeyboardInterrupt` decides what follows.
    if (interrupt) throw *interrupt;
    if (optimized.is_none()) return py::none();
    return handed_back(self, optimized);
}

py::object job_load_from_pickle(const Deps &d, py::object framework, py::object path, py::object native_model) {
    return d.conductor.attr("Conductor").attr("load_from_pickle")(framework, path, native_model).attr("native_model");
}

py::object define_job(py::module_ &m, const Deps &d, py::object init_signature) {
    return pyx::ClassBuilder(m, "Job")
        .doc("One optimisation of a user's model: build it, then call run().")
        .attr("__signature__", init_signature)
        .def("__init__", [&d](py::object self, py::object framework, py::object data, py::object model,
                              py::object config, py::object ntype, py::object eval_func,
                              py::object custom_profiler_functions, py::object loss_function_cls,
                              py::object loss_function_kwargs, py::object forward_pass) {
            job_init(d, self, framework, data, model, config, ntype, eval_func, custom_profiler_functions,
                     loss_function_cls, loss_function_kwargs, forward_pass);
        }, "framework"_a, "data"_a, "model"_a, "config"_a, "ntype"_a = "optimize", "eval_func"_a = py::none(),
           "custom_profiler_functions"_a = py::none(), "loss_function_cls"_a = py::none(),
           "loss_function_kwargs"_a = py::none(), "forward_pass"_a = py::none(),
           "Takes the process's job id and builds the conductor; a job type other than \"optimize\" raises "
           "NotSupportedError.")
        .def("run", [&d](py::object self, py::object dryrun) { return job_run(d, self, dryrun); },
             "dryrun"_a = false,
             "Runs the optimisation once and ends with a summary on the console; returns the result's native "
             "model, or None when there is no usable result or an error was reported.")
        .def_staticmethod("load_from_pickle", [&d](py::object framework, py::object path, py::object native_model) {
            return job_load_from_pickle(d, framework, path, native_model);
        }, "framework"_a, "path"_a, "native_model"_a,
           "The native model rebuilt from a run's model pickle on `native_model`. The file is unpickled: load "
           "only files you trust.")
        .finalize();
}

/// What inspect.signature shows for `owner(...)`: its __init__'s parameters after
/// `self`. Read per class, so that a subclass with its own __init__ shows its own;
/// instances have none (they are not called).
py::object init_signature(py::object instance, py::object owner) {
    if (!instance.is_none() || owner.is_none()) return py::none();
    py::object signature = py::module_::import("inspect").attr("signature")(owner.attr("__init__"));
    py::list parameters(signature.attr("parameters").attr("values")());
    return signature.attr("replace")("parameters"_a = parameters[py::slice(1, static_cast<py::ssize_t>(py::len(parameters)), 1)]);
}

/// Classes whose __init__ is C++ give inspect.signature nothing to read from the
/// class itself (it refuses builtin types): this descriptor fills that gap.
py::object define_init_signature(py::module_ &m) {
    return pyx::ClassBuilder(m, "_InitSignature")
        .doc("A class's call signature as inspect.signature reads it: its __init__'s, without self.")
        .def("__get__", [](py::object, py::object instance, py::object owner) {
            return init_signature(instance, owner);
        }, "instance"_a, "owner"_a = py::none(), "The owner's call signature, or None when read from an instance.")
        .finalize();
}

/// What the SIGTERM handler of a run raises: a KeyboardInterrupt, so that every
/// place that cleans up after Ctrl-C (half-written files, the loops) does so
/// for SIGTERM too. It never leaves run().
py::object define_terminated(py::module_ &m) {
    return pyx::ClassBuilder(m, "_Terminated", pyx::bases(py::handle(PyExc_KeyboardInterrupt)))
        .doc("A run stopped by SIGTERM.")
        .finalize();
}

void define_zorvat(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder(m, "Zorvat", pyx::bases(d.Job)).doc("Alias job class for end user").finalize();
}
} // namespace

PYBIND11_MODULE(job, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    deps.Terminated = define_terminated(m);
    deps.Job = define_job(m, deps, define_init_signature(m)());
    define_zorvat(m, deps);
    pyx::def_function(m, "_production_trace", [&deps](py::object tb, py::object dirs) {
        std::vector<std::string> where;
        if (dirs.is_none()) {
            where = engine_dirs(deps);
        } else {
            for (py::handle dir : dirs) where.push_back(directory_prefix(str_arg(dir, "dirs")));
        }
        return production_trace(str_arg(tb, "tb"), where);
    }, "tb"_a, "dirs"_a = py::none(),
       "The lines of trace text `tb` below the engine's last frame, as the job logs them; a frame is the engine's "
       "when its file lies under one of `dirs` (default: where the engine's packages were imported from).");
}

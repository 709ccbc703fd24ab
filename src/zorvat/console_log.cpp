// Where the engine writes and how it logs. Loading this module fixes the home
// directory, creates its "logs" directory (a home that takes none is said by the
// first run, which goes on without its run log), names the run log after the job id
// and the date, and configures the package root logger once per process.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/shown.hpp"
#include "zorvat/support/home_dir.hpp"
#include "zorvat/support/unpack.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own class once defined.
struct Deps {
    py::object module;  // this module: the banner reads its get_version at call time, where users replace it
    py::object os, pathlib, sys;
    py::object logging;              // the maker's logging package, offered under this module's name
    py::object set_profiler_logger;  // the profiler logs under the package root logger
    py::object singleton;            // owner of the job id
    py::object ConsoleOutFormatter;  // set by define_console_out_formatter
};

// ---- text helpers -----------------------------------------------------------

/// Number of code points of a UTF-8 text: widths are counted the way the
/// interpreter counts characters, not bytes.
std::size_t text_width(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

/// Fill with blanks on the left up to `width` characters; never cuts.
std::string pad_left(std::string_view s, long long width) {
    long long missing = width - static_cast<long long>(text_width(s));
    std::string out = missing > 0 ? std::string(static_cast<std::size_t>(missing), ' ') : std::string();
    out.append(s);
    return out;
}

/// Fill with blanks on the right up to `width` characters; never cuts.
std::string pad_right(std::string_view s, long long width) {
    std::string out(s);
    long long missing = width - static_cast<long long>(text_width(s));
    if (missing > 0) out.append(static_cast<std::size_t>(missing), ' ');
    return out;
}

long long floor_div(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::string rule(long long line_length) {
    return "+" + std::string(line_length > 0 ? static_cast<std::size_t>(line_length) : 0, '-') + "+";
}

/// "| <left padded right>  <right padded left> |"
std::string banner_row(std::string_view left, std::string_view right, long long width) {
    return "| " + pad_right(left, width) + "  " + pad_left(right, width) + " |";
}

/// "|<label padded left> | <value padded left> |"
std::string table_row(std::string_view label, std::string_view value, long long width) {
    return "|" + pad_left(label, width) + " | " + pad_left(value, width) + " |";
}

std::string local_time_text(const char *pattern) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, pattern, &local);
    return std::string(buf, n);
}

// timedelta's limit: a duration beyond it is an overflow, as for the host.
constexpr long long kMaxDays = 999999999;
constexpr long long kDay = 24 * 3600;

/// Whole seconds as "[D day(s), ]H:MM:SS (d, hh:mm:ss)"; days are floored so
/// the clock part is never negative (-1 s is "-1 day, 23:59:59").
std::string duration_text(long long seconds) {
    long long days = floor_div(seconds, kDay);
    long long rest = seconds - days * kDay;
    char clock[32];
    std::snprintf(clock, sizeof clock, "%lld:%02lld:%02lld", rest / 3600, (rest % 3600) / 60, rest % 60);
    std::string out;
    if (days != 0) out = std::to_string(days) + (days == 1 || days == -1 ? " day, " : " days, ");
    return out + clock + " (d, hh:mm:ss)";
}

/// A metric target: two decimals above magnitude 1, else three significant digits.
std::string target_text(double t) {
    if (std::isnan(t)) return "nan";
    const char *pattern = std::fabs(t) > 1.0 ? "%.2f" : "%.3g";
    // "%.2f" of a large value has hundreds of digits: size the text, never cut it.
    int n = std::snprintf(nullptr, 0, pattern, t);
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), pattern, t);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// ---- home directory and run log ---------------------------------------------------

// Paths stay Python str objects from the environment to the file system: a
// byte that is not UTF-8 reaches Python as a lone surrogate, which os functions
// take back but UTF-8 text cannot hold.

/// An environment variable, or an empty handle when it is unset or empty.
py::object env_value(py::handle os, const char *name) {
    py::object value = os.attr("environ").attr("get")(name);
    return truthy(value) ? value : py::object();
}

/// The user's home in normalised form: HOME when set (empty gives "."),
/// otherwise what the user database records. A container user may have no
/// entry there: then there is no home to name, and `unnamed` says why.
py::object user_home(py::handle os, py::handle pathlib, std::string &unnamed) {
    py::object environ = os.attr("environ");
    py::object home;
    if (environ.contains("HOME")) {
        home = environ["HOME"];
    } else {
        py::object uid = os.attr("getuid")();
        try {
            home = py::module_::import("pwd").attr("getpwuid")(uid).attr("pw_dir");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_KeyError)) throw;
            unnamed = "HOME is not set and user id " + text(uid) +
                      " has no entry in the user database; set ZORVAT_HOME or HOME";
            return py::str("~");
        }
    }
    return os.attr("fspath")(pathlib.attr("PurePath")(home));
}

/// The home directory: ZORVAT_HOME when set and not empty, else ~/.zorvat; a
/// leading ~ is expanded, and a relative path is made absolute now, so that a
/// script that changes directory keeps writing to the same place. Where no
/// home can be named, `unnamed` says why and the path is the text the user
/// would recognise, left as it is: it is shown, never made.
py::object home_path(const Deps &d, std::string &unnamed) {
    py::object os_path = d.os.attr("path");
    py::object home = env_value(d.os, "ZORVAT_HOME");
    if (home) {
        py::object expanded = os_path.attr("expanduser")(home);
        if (equal(expanded, home) && truthy(home.attr("startswith")("~"))) {
            unnamed = "ZORVAT_HOME=" + repr_text(home) +
                      " names a home directory that does not exist; set ZORVAT_HOME to a folder of yours";
            return home;
        }
        home = expanded;
    } else {
        home = user_home(d.os, d.pathlib, unnamed) + py::str("/.zorvat");
        if (!unnamed.empty()) return home;
    }
    return truthy(os_path.attr("isabs")(home)) ? home : os_path.attr("abspath")(home);
}

/// Makes ZORVAT_HOME, LOGS_HOME and CHECKPOINTS_HOME (the result cache's), owner-only; the error that kept one
/// from being made (an OSError: a read-only or full file system, a file in its place, a home that cannot be
/// named), or None. The engine writes there for itself only (the run log, the cache, checkpoints), so a home
/// that takes no folder never stops the user's script: the run goes on without them and says so
/// (home_unwritable). A folder another user could change is refused: `at_load`, the refusal ends the process in
/// one line, before logging exists; later (a run trying the home again) it is taken as a home that cannot be
/// written.
py::object make_home_dirs(const py::module_ &m, bool at_load) {
    py::object unnamed = m.attr("_home_unnamed");
    if (!unnamed.is_none()) return unnamed;
    for (const char *name : {"ZORVAT_HOME", "LOGS_HOME", "CHECKPOINTS_HOME"}) {
        HomeDirCheck check = make_home_dir(m.attr(name));
        if (!check.unwritable.is_none()) return check.unwritable;
        if (!check.not_private) continue;
        if (at_load) exit_with_home_error(*check.not_private);
        return py::handle(PyExc_PermissionError)(py::str(*check.not_private));
    }
    return py::none();
}

/// The paths of the home, fixed when the package loads, and the error that kept its folders from being made
/// then (or None): checked here, so that a refusal is one message, not an import error wrapped again by every
/// module that loads the one refusing.
py::object define_home_dirs(py::module_ &m, const Deps &d) {
    std::string unnamed;
    py::object home = home_path(d, unnamed);
    // A home that cannot be named is one that cannot be written, for every run of the process: never ending the
    // user's script at import, and never tried again (its text is no folder to make).
    m.attr("_home_unnamed") = unnamed.empty() ? py::object(py::none())
                                              : py::object(py::handle(PyExc_FileNotFoundError)(py::str(unnamed)));
    m.attr("ZORVAT_HOME") = home;
    m.attr("LOGS_HOME") = home + py::str("/logs");
    m.attr("CHECKPOINTS_HOME") = d.os.attr("path").attr("join")(home, "checkpoints");
    return make_home_dirs(m, true);
}

/// Takes the home for one that cannot be written, for `error`: HOME_FAILURE keeps its text, and the run log
/// is turned off and the result cache with it (ZorvatCache.enabled() reads HOME_FAILURE).
void turn_home_off(const py::module_ &m, py::handle error) {
    m.attr("HOME_FAILURE") = py::str(type_name(error) + ": " + text(error));
    for (py::handle handler : py::list(m.attr("getLogger")().attr("handlers")))
        if (py::hasattr(handler, "turn_off")) handler.attr("turn_off")(error);
}

/// What the user can do about a home that `error` kept from being written: a full disk wants space, a folder
/// of someone else's or a read-only one the right to write; any other cause (a file where a folder belongs, a
/// home that cannot be named) another home.
std::string home_remedy(py::handle error) {
    constexpr const char *kElsewhere = "set ZORVAT_HOME to a folder that takes files";
    py::object code = pyx::getattr_or(error, PYX_ID(errno), Py_None);
    if (!PyLong_Check(code.ptr())) return kElsewhere;
    switch (code.cast<long>()) {
        case ENOSPC:
        case EDQUOT:
            return std::string("free space there, or ") + kElsewhere;
        case EACCES:
        case EPERM:
        case EROFS:
            return std::string("make it writable for you, or ") + kElsewhere;
        default:
            return kElsewhere;
    }
}

/// Called with the error of anything that could not be written under the home
/// (the run log, a cache entry, its folders): the home is taken for one that
/// cannot be written (a full disk), see turn_home_off, and one warning says so;
/// later calls do nothing. Each record would otherwise fail again, and each entry
/// be written and lost again.
void home_unwritable(const py::module_ &m, py::handle error) {
    if (!m.attr("HOME_FAILURE").is_none()) return;
    turn_home_off(m, error);
    m.attr("_logger").attr("warning")(
        "The zorvat home " + shown(m.attr("ZORVAT_HOME"), true) + " cannot be written (" +
        text(m.attr("HOME_FAILURE")) + "): the run log and the result cache are off from here on, and the run goes "
        "on without them; " + home_remedy(error));
}

/// Takes the home for writable again, as every run does when it starts: HOME_FAILURE is cleared, the run log
/// turned back on (it goes on in its file from its next record), and the home's folders made where they are
/// missing; a home that still takes no folder is said once (home_unwritable).
void home_writable_again(const py::module_ &m) {
    if (m.attr("HOME_FAILURE").is_none()) return;
    m.attr("HOME_FAILURE") = py::none();
    for (py::handle handler : py::list(m.attr("getLogger")().attr("handlers")))
        if (py::hasattr(handler, "turn_on")) handler.attr("turn_on")();
    py::object error = make_home_dirs(m, false);
    if (!error.is_none()) home_unwritable(m, error);
}

/// LOCAL_FILE_PATH (named after the job id and the date) and the package root
/// logger writing to it, configured once per process. The console shows
/// ZORVAT_CONSOLE_LEVEL and above when it is set, the user's progress otherwise.
void define_run_log(py::module_ &m, const Deps &d, const py::object &home_failure) {
    py::object log_path = py::object(m.attr("LOGS_HOME")) + py::str("/") + py::str(m.attr("JOB_ID")) +
                          py::str("-" + local_time_text("%Y-%m-%d") + ".elog");
    m.attr("LOCAL_FILE_PATH") = log_path;
    py::object level = env_value(d.os, "ZORVAT_CONSOLE_LEVEL");
    if (level) level = m.attr("console_level")(level, "ZORVAT_CONSOLE_LEVEL");
    m.attr("HOME_FAILURE") = py::none();
    m.attr("_logger") = m.attr("getLogger")("zorvat.console_log");
    pyx::def_function(m, "home_unwritable", [m](py::handle error) { home_unwritable(m, error); }, "error"_a,
                      "Takes the home for one that cannot be written, for `error` (an OSError of a write under it): "
                      "the first call keeps its text in HOME_FAILURE, turns the run log and the result cache off "
                      "and says so in one warning; later calls do nothing.");
    pyx::def_function(m, "home_writable_again", [m]() { home_writable_again(m); },
                      "Takes the home for writable again, as every run does when it starts: clears HOME_FAILURE, "
                      "which turns the result cache back on, turns the run log back on and makes the home's "
                      "missing folders; a home that still takes none is said once, as home_unwritable says it.");
    py::object root = m.attr("getLogger")();
    m.attr("configure_logger")(root, false, "log_path"_a = log_path, "level"_a = level ? level : py::none(),
                               "on_log_failure"_a = m.attr("home_unwritable"));
    // Said by the first run, which tries the home again: an import says nothing a script cannot act on.
    if (!home_failure.is_none()) turn_home_off(m, home_failure);
    d.set_profiler_logger(root);
}

/// Every public name of the maker's logging package, under this module's name.
void offer_logging_names(py::module_ &m, py::handle hlog) {
    py::object names = py::getattr(hlog, "__all__", py::none());
    if (names.is_none()) {
        py::list public_names;
        for (auto name : hlog.attr("__dict__").cast<py::dict>())
            if (!name.first.cast<std::string>().starts_with("_")) public_names.append(name.first);
        names = public_names;
    }
    for (auto name : names) m.attr(name) = hlog.attr(name);
}

void load_deps(py::module_ &m, Deps &d) {
    d.module = m;
    d.os = py::module_::import("os");
    d.pathlib = py::module_::import("pathlib");
    d.sys = py::module_::import("sys");
    d.logging = py::module_::import("halvorin.logging");
    d.set_profiler_logger = py::module_::import("halvorin.profiler.formatter").attr("setLogger");
    // The job id of this process is made when this module first loads.
    d.singleton = py::module_::import("zorvat.singleton");
}

// ---- console formatter ------------------------------------------------------------

/// The formatter's line_length as a machine integer; a value of another type
/// is refused when the formatter is made and, set afterwards, when it is used.
long long line_length_of(py::handle self) { return int_arg<int>(self.attr(PYX_ID(line_length)), "line_length"); }

void init_formatter(py::object self, py::object line_length) {
    int_arg<int>(line_length, "line_length");
    self.attr(PYX_ID(line_length)) = line_length;
}

py::str make_header(const Deps &d, py::object self) {
    py::object version = d.module.attr(PYX_ID(get_version))("zorvat-engine");
    long long width = floor_div(line_length_of(self) - 3, 2);
    std::string title = "Zorvat " + text(version);
    std::string line = text(pyx::call_method(self, PYX_ID(get_line)));
    std::string row = banner_row(title, local_time_text("%d/%m/%Y %H:%M:%S"), width);
    return py::str("\n" + line + "\n" + row + "\n" + line + "\n");
}

py::str get_line(py::object self) { return py::str(rule(line_length_of(self))); }

py::str get_program_args(const Deps &d) {
    py::list args;
    bool first = true;
    for (auto a : d.sys.attr("argv")) {
        if (!first) args.append(a);
        first = false;
    }
    return py::str("Args: ") + py::str(", ").attr("join")(args);
}

/// int(size) for numbers only: int("12") would accept a text. A number without
/// an integer form (a complex) is refused the same way; nan and inf keep their
/// own errors.
py::object whole_size(py::handle size) {
    if (!PyNumber_Check(size.ptr())) pyx::raise(PyExc_TypeError, "an integer is required");
    py::object whole = py::reinterpret_steal<py::object>(PyNumber_Long(size.ptr()));
    if (!whole) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            pyx::raise(PyExc_TypeError, "an integer is required");
        }
        throw py::error_already_set();
    }
    return whole;
}

py::list make_data_splits_strings(py::object data_splits) {
    std::vector<std::string> lines;
    for (auto item : data_splits.attr("items")()) {
        // A mapping-like object may give its items as any pairs, not only tuples.
        auto [key, loader] = unpack_pair(item);
        std::string name = shown(key.attr("capitalize")());
        py::object size = loader.attr("dataset_size");
        // A stream's loader knows no size until it has been read to its end.
        if (size.is_none()) {
            lines.push_back(name + " dataset size: unknown (a stream without a length)");
            continue;
        }
        lines.push_back(name + " dataset size: " + text(whole_size(size)) + " instances");
    }
    std::sort(lines.begin(), lines.end());  // UTF-8 byte order is code point order
    py::list out;
    for (auto &l : lines) out.append(py::str(l));
    return out;
}

py::str format_time_float_seconds(py::object time) {
    // round() halves to even, as the host does; inf/nan fail there.
    py::object whole = py::module_::import("builtins").attr("round")(time);
    whole = py::reinterpret_steal<py::object>(PyNumber_Long(whole.ptr()));
    if (!whole) throw py::error_already_set();
    int overflow = 0;
    long long seconds = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (overflow != 0 || std::llabs(floor_div(seconds, kDay)) > kMaxDays)
        pyx::raise(PyExc_OverflowError, "duration too large: " + text(time) + " seconds");
    return py::str(duration_text(seconds));
}

py::str make_design_space_table(py::object self, py::object steps, py::object time, py::object target,
                                py::object eval_key) {
    std::string target_str = PyFloat_Check(target.ptr()) ? target_text(target.cast<double>()) : text(target);
    // Through the object: a subclass formats the time its own way.
    std::string time_str = PyFloat_Check(time.ptr())
                               ? text(pyx::call_method(self, PYX_ID(format_time_float_seconds), time))
                               : text(time);
    long long width = floor_div(line_length_of(self) - 4, 2);
    std::string line = text(pyx::call_method(self, PYX_ID(get_line)));
    std::string out = "\n" + line + "\n";
    out += table_row("Target", target_str + " " + text(eval_key), width) + "\n" + line + "\n";
    out += table_row("At most steps", text(steps), width) + "\n" + line + "\n";
    out += table_row("Estimated exploration time", time_str, width) + "\n" + line;
    return py::str(out);
}

py::object define_console_out_formatter(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "ConsoleOutFormatter")
        .doc("Fixed-width text blocks shown around a run: banner, arguments, split sizes, design space.")
        .def("__init__", &init_formatter, "line_length"_a,
             "Blocks whose rules have `line_length` dashes between their corners.")
        .def("make_header", [&d](py::object self) { return make_header(d, self); },
             "The run banner: engine version and local date and time, between two rules.")
        .def("get_line", &get_line, "The rule drawn between rows: '+', line_length dashes, '+'.")
        .def_staticmethod("get_program_args", [&d]() { return get_program_args(d); },
                          "'Args: ' followed by the program's command-line arguments, comma-separated.")
        .def_staticmethod("make_data_splits_strings", &make_data_splits_strings, "data_splits"_a,
                          "One 'Name dataset size: N instances' line per split, from its loader's "
                          "dataset_size ('unknown' for a stream without a length), sorted.")
        .def_staticmethod("format_time_float_seconds", &format_time_float_seconds, "time"_a,
                          "Seconds, rounded to whole ones, as '[D days, ]H:MM:SS (d, hh:mm:ss)'.")
        .def("make_design_space_table", &make_design_space_table, "steps"_a, "time"_a, "target"_a, "eval_key"_a,
             "The table shown before a search: metric target, step budget and estimated exploration time.")
        .finalize();
}
} // namespace

PYBIND11_MODULE(console_log, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    offer_logging_names(m, deps.logging);
    m.attr("JOB_ID") = deps.singleton.attr("JOB_ID");
    m.attr("get_version") = deps.singleton.attr("get_version");
    define_run_log(m, deps, define_home_dirs(m, deps));
    deps.ConsoleOutFormatter = define_console_out_formatter(m, deps);
    m.attr("console_out_formatter") = deps.ConsoleOutFormatter(84);
    pyx::def_function(m, "shown", [](py::handle name) { return py::str(shown(name)); }, "name"_a,
                      "A path or a name from outside as a message shows it: as it is when every character prints, "
                      "else its repr, so that no control character in it starts a line of its own.");
}

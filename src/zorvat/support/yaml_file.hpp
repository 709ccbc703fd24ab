// Reading a user's YAML file into plain data with bounds. YAML's aliases let a
// few hundred bytes stand for a structure of billions of values: the loader
// itself shares them, but whatever walks the data afterwards (the check, the
// merge, the run log's copy) would expand them for good. The file is therefore
// measured as the reader will see it, expanded, before it is built; and any
// error names the file and, where it has one, the line.
#pragma once
#include "zorvat/support/module.hpp"
#include "zorvat/support/shown.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zorvat {

/// Bounds of a configuration file: far above any real one (a per-layer file of
/// a model with thousands of layers stays under a tenth of each).
inline constexpr Py_ssize_t kMaxYamlBytes = 8 << 20;
inline constexpr std::uint64_t kMaxYamlValues = 1'000'000;

namespace detail {

[[noreturn]] inline void refuse_yaml(const std::string &where, const std::string &problem) {
    pyx::raise(error_class("ZUserError"), where + ": " + problem);
}

/// "'path', line N" for a mark of the YAML parser (its lines count from 0).
inline std::string yaml_place(const std::string &file, py::handle mark) {
    if (mark.is_none()) return file;
    return file + ", line " + std::to_string(mark.attr("line").cast<long long>() + 1) + ", column " +
           std::to_string(mark.attr("column").cast<long long>() + 1);
}

/// The children of a composed node: a sequence's items, a mapping's keys and values.
inline std::vector<py::handle> yaml_children(py::handle node, py::handle SequenceNode, py::handle MappingNode) {
    std::vector<py::handle> children;
    if (is_instance(node, SequenceNode)) {
        for (py::handle item : node.attr("value")) children.push_back(item);
    } else if (is_instance(node, MappingNode)) {
        for (py::handle pair : node.attr("value")) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
            children.push_back(kv[0]);
            children.push_back(kv[1]);
        }
    }
    return children;
}

/// Refuses a mapping that gives one key twice: YAML's loader keeps the last
/// value without a word, so an edit that adds a key further down silently
/// overrides the one the user reads at the top. Keys are compared by tag and
/// text; merge keys ("<<") may repeat.
inline void check_unique_keys(py::handle mapping, const std::string &file, py::handle ScalarNode) {
    std::unordered_map<std::string, long long> first_line;
    for (py::handle pair : mapping.attr("value")) {
        py::handle key = py::reinterpret_borrow<py::tuple>(pair)[0];
        if (!is_instance(key, ScalarNode)) continue;
        const std::string tag = text(key.attr("tag")), value = text(key.attr("value"));
        if (tag == "tag:yaml.org,2002:merge") continue;
        const long long line = key.attr("start_mark").attr("line").cast<long long>() + 1;
        auto [seen, added] = first_line.emplace(tag + '\0' + value, line);
        if (!added)
            refuse_yaml(yaml_place(file, key.attr("start_mark")),
                        "the key '" + value + "' is given twice, on line " + std::to_string(seen->second) +
                            " and on line " + std::to_string(line) + "; keep one of them");
    }
}

/// Refuses a composed document whose values, aliases expanded, number more than
/// kMaxYamlValues, that holds itself, or that gives a mapping's key twice. Each
/// node is counted once with what it expands to, so a bomb is measured in the
/// time of its few hundred nodes; the walk keeps its own stack, so no nesting
/// depth can overflow it.
inline void check_yaml_expansion(py::handle root, const std::string &file) {
    py::module_ nodes = py::module_::import("yaml.nodes");
    py::object SequenceNode = nodes.attr("SequenceNode"), MappingNode = nodes.attr("MappingNode");
    py::object ScalarNode = nodes.attr("ScalarNode");
    std::unordered_map<PyObject *, std::uint64_t> size;  // the expanded count of each finished node
    std::unordered_set<PyObject *> open;                  // the nodes on the walk's path
    std::vector<std::pair<py::handle, bool>> stack{{root, false}};
    while (!stack.empty()) {
        auto [node, children_done] = stack.back();
        stack.pop_back();
        if (children_done) {
            std::uint64_t total = 1;
            for (py::handle child : yaml_children(node, SequenceNode, MappingNode)) {
                total += size[child.ptr()];
                if (total > kMaxYamlValues)
                    refuse_yaml(yaml_place(file, node.attr("start_mark")),
                                "its aliases expand to more than " + std::to_string(kMaxYamlValues) +
                                    " values; a configuration is far smaller (is an alias repeated inside itself?)");
            }
            size[node.ptr()] = total;
            open.erase(node.ptr());
            continue;
        }
        if (size.count(node.ptr())) continue;
        if (!open.insert(node.ptr()).second)
            refuse_yaml(yaml_place(file, node.attr("start_mark")), "an alias refers to a value that holds it");
        if (is_instance(node, MappingNode)) check_unique_keys(node, file, ScalarNode);
        stack.emplace_back(node, true);
        for (py::handle child : yaml_children(node, SequenceNode, MappingNode)) {
            if (open.count(child.ptr()))
                refuse_yaml(yaml_place(file, child.attr("start_mark")), "an alias refers to a value that holds it");
            if (!size.count(child.ptr())) stack.emplace_back(child, false);
        }
    }
}

/// The file's bytes as text, refused when it is too large or not UTF-8 (the
/// line of the first bad byte named).
inline py::str yaml_text(py::handle path, const std::string &file) {
    py::object handle;
    py::bytes data;
    try {
        handle = py::module_::import("builtins").attr("open")(path, "rb");
        data = handle.attr("read")(kMaxYamlBytes + 1);
        handle.attr("close")();
    } catch (py::error_already_set &e) {
        if (!handle.is_none() && handle) handle.attr("close")();
        if (!e.matches(PyExc_OSError)) throw;
        py::object error = e.value();
        py::object reason = error.attr("strerror");
        refuse_yaml(file, "cannot be read: " + text(reason.is_none() ? error : reason));
    }
    const Py_ssize_t length = PyBytes_GET_SIZE(data.ptr());
    if (length > kMaxYamlBytes)
        refuse_yaml(file, "larger than " + std::to_string(kMaxYamlBytes >> 20) + " MiB; a configuration is far smaller");
    const char *bytes = PyBytes_AS_STRING(data.ptr());
    PyObject *decoded = PyUnicode_DecodeUTF8(bytes, length, "strict");
    if (decoded) return py::reinterpret_steal<py::str>(decoded);
    py::error_already_set e;
    if (!e.matches(PyExc_UnicodeDecodeError)) throw e;
    const Py_ssize_t at = e.value().attr("start").cast<Py_ssize_t>();
    long long line = 1;
    Py_ssize_t line_start = 0;
    for (Py_ssize_t i = 0; i < at; ++i)
        if (bytes[i] == '\n') ++line, line_start = i + 1;
    char shown[8];
    std::snprintf(shown, sizeof shown, "0x%02x", static_cast<unsigned char>(bytes[at]));
    refuse_yaml(file + ", line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1),
                std::string("byte ") + shown + " is not UTF-8 text; save the file as UTF-8");
}

} // namespace detail

/// The plain data of the YAML file at `path` (the safe loader: no file names
/// code to run). ZUserError naming the file, and the line where there is one,
/// for a file that cannot be read, is too large, is not UTF-8, is no YAML, gives
/// a key twice in one mapping, or whose aliases expand beyond kMaxYamlValues.
inline py::object read_yaml_file(py::handle path) {
    const std::string file = shown(path, true);
    py::str source = detail::yaml_text(path, file);
    py::module_ yaml = py::module_::import("yaml");
    py::object loader = yaml.attr("SafeLoader")(source);
    try {
        py::object document = py::none();
        try {
            py::object node = loader.attr("get_single_node")();
            if (!node.is_none()) {
                detail::check_yaml_expansion(node, file);
                document = loader.attr("construct_document")(node);
            }
        } catch (py::error_already_set &e) {
            if (e.matches(yaml.attr("MarkedYAMLError"))) {
                py::object error = e.value();
                py::object problem = error.attr("problem");
                py::object mark = error.attr("problem_mark");
                std::string what = problem.is_none() ? text(error) : text(problem);
                py::object context = error.attr("context");
                if (!context.is_none() && !problem.is_none()) what = text(context) + ": " + what;
                detail::refuse_yaml(detail::yaml_place(file, mark), what);
            }
            if (e.matches(yaml.attr("YAMLError"))) detail::refuse_yaml(file, text(e.value()));
            if (e.matches(PyExc_RecursionError)) detail::refuse_yaml(file, "nested too deeply to be read");
            throw;
        }
        loader.attr("dispose")();
        return document;
    } catch (...) {
        loader.attr("dispose")();
        throw;
    }
}

} // namespace zorvat

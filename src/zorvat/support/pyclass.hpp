// pyclass.hpp -- build real Python classes (type / ABCMeta / EnumMeta ...) whose
// namespace is filled with pybind11 cpp_function objects.
//
//   pyx::ClassBuilder(m, "Name", pyx::bases(abc.attr("ABC"))).def(...).finalize();
//
// Instances are ordinary Python objects: state lives in the instance __dict__,
// C++ bodies take `py::object self` (or `cls`) first and use self.attr(...).
// Python subclasses, super(), deepcopy, pickle and the cycle collector therefore
// work on engine classes exactly as on classes written in Python.
#pragma once
#include <pybind11/pybind11.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace pyx {
namespace py = pybind11;

// ---- tags understood by the builder (stripped before reaching cpp_function) ----
struct abstract_t {};
inline constexpr abstract_t abstract{};

namespace detail {
using py::detail::argument_record;
using py::detail::function_record;
using py::detail::function_record_ptr_from_PyObject;

template <class T> constexpr bool is_tag = std::is_same_v<std::decay_t<T>, abstract_t>;
template <class T> constexpr bool is_arg = std::is_base_of_v<py::arg, std::decay_t<T>>;
template <class T> auto keep(const T &x) {
    if constexpr (is_tag<T>) return std::tuple<>();
    else return std::tuple<const T &>(x);
}
/// A default value as a text signature can hold it: its repr when that reads
/// back as a literal, `...` otherwise (inspect refuses any other expression).
inline std::string default_text(py::handle value) {
    static PyObject *literal_eval = [] {
        return py::object(py::module_::import("ast").attr("literal_eval")).release().ptr();
    }();
    std::string r = py::repr(value).cast<std::string>();
    PyObject *back = PyObject_CallOneArg(literal_eval, py::str(r).ptr());
    if (!back) {
        PyErr_Clear();
        return "...";
    }
    Py_DECREF(back);
    return r;
}

/// "name(self, a, b=1, *args, **kwargs)\n--\n\n" followed by the docstring: the
/// form CPython reads __text_signature__ from, so that inspect.signature, help()
/// and editors show the declared parameters of a C++ body. `first` names the
/// implicit self/cls when the function was given no names at all.
inline std::string text_signature(const function_record &rec, const char *shown_name, const char *first) {
    std::vector<std::string> params;
    const size_t named = rec.args.size();
    const size_t positional = rec.nargs_pos;
    // pybind11 keeps a name record for *args and **kwargs only in some forms; when
    // it has none, the names after *args sit one place earlier.
    const bool aligned = named == rec.nargs;
    for (size_t i = 0; i < rec.nargs; ++i) {
        const bool star = rec.has_args && i == positional;
        const bool star_star = rec.has_kwargs && i + 1 == rec.nargs;
        const size_t k = aligned ? i : i - (rec.has_args && i > positional ? 1 : 0);
        const argument_record *a = (!star && !star_star && k < named) ? &rec.args[k] : nullptr;
        std::string p;
        if (star) p = "*args";
        else if (star_star) p = "**kwargs";
        else if (a && a->name) p = a->name;
        else if (i == 0 && first) p = first;
        else p = "arg" + std::to_string(i);  // an unnamed parameter: the signature test refuses it
        if (a && a->value) p += "=" + default_text(a->value);
        params.push_back(std::move(p));
    }
    if (!rec.has_args && rec.nargs_pos < rec.nargs - (rec.has_kwargs ? 1 : 0))
        params.insert(params.begin() + rec.nargs_pos, "*");  // keyword-only parameters follow
    if (rec.nargs_pos_only > 0) params.insert(params.begin() + rec.nargs_pos_only, "/");
    std::string sig = std::string(shown_name) + "(";
    for (size_t i = 0; i < params.size(); ++i) sig += (i ? ", " : "") + params[i];
    sig += ")\n--\n\n";
    if (rec.doc) sig += rec.doc;
    return sig;
}

/// Replaces pybind11's generated docstring of `fn` (a builtin function) by the
/// text signature and the docstring. An overload chain keeps a generic signature
/// and the docstrings of every overload.
inline void install_text_signature(py::handle fn, const char *shown_name, const char *first) {
    auto *cfunc = reinterpret_cast<PyCFunctionObject *>(fn.ptr());
    const function_record *rec = function_record_ptr_from_PyObject(PyCFunction_GET_SELF(fn.ptr()));
    std::string doc;
    if (rec->next == nullptr) {
        doc = text_signature(*rec, shown_name, first);
    } else {
        doc = std::string(shown_name) + "(*args, **kwargs)\n--\n\n";
        for (const function_record *it = rec; it; it = it->next)
            if (it->doc && *it->doc) doc += std::string(it->doc) + "\n";
    }
    std::free(const_cast<char *>(cfunc->m_ml->ml_doc));
    cfunc->m_ml->ml_doc = strdup(doc.c_str());
}

// cpp_function(f, name, [py::arg(first)], extra-without-our-tags...).
// `first` names the implicit self/cls parameter: pybind11 wants either no py::arg
// at all or one per parameter, and our functions are not py::is_method.
// The text signature shows `shown_name` (the Python-facing name).
template <bool Prepend, class F, class... Extra>
py::cpp_function make_fn(const char *name, const char *shown_name, const char *first, F &&f, const Extra &...extra) {
    auto call = [&](const auto &...e) { return py::cpp_function(std::forward<F>(f), py::name(name), e...); };
    py::cpp_function fn;
    if constexpr (Prepend && (is_arg<Extra> || ...))
        fn = std::apply(call, std::tuple_cat(std::make_tuple(py::arg(first)), keep(extra)...));
    else
        fn = std::apply(call, std::tuple_cat(keep(extra)...));
    install_text_signature(fn, shown_name, first);
    return fn;
}
inline py::object steal_or_throw(PyObject *p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}
} // namespace detail

/// Interned attribute name, created once per process: self.attr(PYX_ID(meta)).
/// Avoids building a new str for every self.attr("meta") call.
#define PYX_ID(ident) \
    ([]() -> ::pybind11::handle { static PyObject *s_ = PyUnicode_InternFromString(#ident); return s_; }())

/// The name a `__name` attribute of class `Class` has in instances ("_Class__name"),
/// so that Python subclasses and pickles see the attribute a Python class would have.
#define PYX_PRIVATE(Class, ident) PYX_ID(_##Class##__##ident)

/// Mark a callable abstract: a functools.partial carries the attribute (builtin
/// functions cannot), and partial is not a descriptor on 3.9-3.13, so the
/// method/classmethod wrappers below bind it exactly like a plain function.
inline py::object make_abstract(py::object fn) {
    py::object p = py::module_::import("functools").attr("partial")(fn);
    p.attr("__isabstractmethod__") = true;
    p.attr("__name__") = fn.attr("__name__");
    p.attr("__doc__") = fn.attr("__doc__");
    return p;
}

inline py::tuple bases() { return py::tuple(); }
template <class... B> py::tuple bases(B &&...b) { return py::make_tuple(std::forward<B>(b)...); }

/// super(cls, self) without going through builtins lookup.
inline py::object super(py::handle cls, py::handle self) {
    return py::handle(reinterpret_cast<PyObject *>(&PySuper_Type))(cls, self);
}
/// raise <exc_type>(msg) from C++.
[[noreturn]] inline void raise(py::handle exc_type, const std::string &msg) {
    PyErr_SetString(exc_type.ptr(), msg.c_str());
    throw py::error_already_set();
}
/// raise <exc_type>() with no argument at all (prints as the empty text).
[[noreturn]] inline void raise(py::handle exc_type) {
    PyErr_SetNone(exc_type.ptr());
    throw py::error_already_set();
}

/// True under `python -O`: assertions that Python code would write with `assert`
/// disappear there too.
inline bool assertions_disabled() {
    return py::module_::import("sys").attr("flags").attr("optimize").cast<int>() > 0;
}
/// `assert cond, msg` with the interpreter's semantics (skipped under -O).
inline void check(bool cond, const std::string &msg) {
    if (!cond && !assertions_disabled()) raise(PyExc_AssertionError, msg);
}
/// `assert cond` without a message.
inline void check(bool cond) {
    if (!cond && !assertions_disabled()) raise(PyExc_AssertionError);
}

template <class T> py::object to_object(T &&v) {
    if constexpr (py::detail::is_pyobject<std::decay_t<T>>::value) return py::reinterpret_borrow<py::object>(v);
    else return py::cast(std::forward<T>(v));
}
/// self.<name>(args...) through vectorcall: dispatches to Python overrides.
template <class... A> py::object call_method(py::handle self, py::handle name, A &&...a) {
    std::array<py::object, sizeof...(A) + 1> keep{py::reinterpret_borrow<py::object>(self),
                                                  to_object(std::forward<A>(a))...};
    std::array<PyObject *, sizeof...(A) + 1> args;
    for (size_t i = 0; i < keep.size(); ++i) args[i] = keep[i].ptr();
    return detail::steal_or_throw(PyObject_VectorcallMethod(name.ptr(), args.data(), args.size(), nullptr));
}
inline py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

/// getattr(obj, name, default) with an interned name.
inline py::object getattr_or(py::handle obj, py::handle name, py::handle fallback) {
    return py::getattr(obj, name, fallback);
}

/// m.<name> = a module-level function with a text signature; a second
/// definition of the same name becomes an overload.
template <class F, class... E> py::object def_function(py::module_ &m, const char *name, F &&f, const E &...e) {
    py::object previous = py::getattr(m, name, py::none());
    py::object fn = detail::make_fn<false>(name, name, nullptr, std::forward<F>(f), py::scope(m),
                                           py::sibling(previous), e...);
    m.add_object(name, fn, /*overwrite=*/true);
    return fn;
}

class ClassBuilder {
public:
    enum class Kind { method, classmethod, staticmethod };

    ClassBuilder(py::module_ scope, const char *name, py::tuple bases_ = py::tuple(),
                 py::dict kwds = py::dict(), const char *qualname = nullptr)
        : scope_(scope), name_(name), bases_(bases_) {
        // Same metaclass resolution / __prepare__ as a `class` statement.
        py::tuple prep = py::module_::import("types").attr("prepare_class")(name, bases_, kwds);
        meta_ = prep[0];
        ns_ = prep[1];
        kwds_ = prep[2];
        ns_["__module__"] = scope.attr("__name__");        // pickle finds classes by
        ns_["__qualname__"] = qualname ? qualname : name;  // __module__ + __qualname__
    }

    ClassBuilder &doc(const char *d) { ns_["__doc__"] = d; return *this; }
    ClassBuilder &attr(const char *n, py::object v) { ns_[n] = std::move(v); return *this; }

    template <class F, class... E> ClassBuilder &def(const char *n, F &&f, const E &...e) {
        return add<true>(Kind::method, "self", n, std::forward<F>(f), e...);
    }
    template <class F, class... E> ClassBuilder &def_classmethod(const char *n, F &&f, const E &...e) {
        return add<true>(Kind::classmethod, "cls", n, std::forward<F>(f), e...);
    }
    template <class F, class... E> ClassBuilder &def_staticmethod(const char *n, F &&f, const E &...e) {
        return add<false>(Kind::staticmethod, nullptr, n, std::forward<F>(f), e...);
    }
    /// property(getter); getter is (py::object self) -> T. Extras: a docstring,
    /// and pyx::abstract to make the property abstract.
    template <class G, class... E> ClassBuilder &def_property_readonly(const char *n, G &&g, const E &...e) {
        py::object fg = detail::make_fn<false>(n, n, "self", std::forward<G>(g), e...);
        if ((detail::is_tag<E> || ...)) fg = make_abstract(fg);
        ns_[n] = py::module_::import("builtins").attr("property")(fg);
        return *this;
    }
    /// property(getter, setter); getter (self) -> T, setter (self, value) -> void.
    /// Extras as for def_property_readonly; the docstring goes with the getter.
    template <class G, class S, class... E> ClassBuilder &def_property(const char *n, G &&g, S &&s, const E &...e) {
        py::object fg = detail::make_fn<false>(n, n, "self", std::forward<G>(g), e...);
        py::object fs = detail::make_fn<true>(n, n, "self", std::forward<S>(s), py::arg("value"));
        if ((detail::is_tag<E> || ...)) {
            fg = make_abstract(fg);
            fs = make_abstract(fs);
        }
        ns_[n] = py::module_::import("builtins").attr("property")(fg, fs);
        return *this;
    }

    py::object finalize() {
        py::object cls = meta_(name_, bases_, ns_, **kwds_);
        scope_.attr(name_.c_str()) = cls;
        return cls;
    }

private:
    template <bool Self, class F, class... E>
    ClassBuilder &add(Kind k, const char *first, const char *n, F &&f, const E &...e) {
        std::string s(n);
        if (s == "__new__") k = Kind::staticmethod;  // what type() does for plain functions
        if (s == "__init_subclass__" || s == "__class_getitem__") k = Kind::classmethod;
        // pybind11 treats any cpp_function *named* __init__/__setstate__ as a
        // py::class_ constructor (checks self's C++ holder -> crash), so rename.
        std::string fname = (s == "__init__" || s == "__setstate__") ? name_ + "." + s : s;
        py::object fn;
        if (raw_.contains(n))  // overload: chain onto the previous cpp_function
            fn = detail::make_fn<Self>(fname.c_str(), n, first, std::forward<F>(f), e..., py::sibling(raw_[n]));
        else
            fn = detail::make_fn<Self>(fname.c_str(), n, first, std::forward<F>(f), e...);
        raw_[n] = fn;
        if ((detail::is_tag<E> || ...)) fn = make_abstract(fn);
        switch (k) {
        case Kind::method: ns_[n] = detail::steal_or_throw(PyInstanceMethod_New(fn.ptr())); break;
        case Kind::classmethod: ns_[n] = detail::steal_or_throw(PyClassMethod_New(fn.ptr())); break;
        case Kind::staticmethod: ns_[n] = detail::steal_or_throw(PyStaticMethod_New(fn.ptr())); break;
        }
        return *this;
    }

    py::module_ scope_;
    std::string name_;
    py::tuple bases_;
    py::object meta_, ns_;
    py::dict kwds_, raw_;
};

} // namespace pyx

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
template <class T> constexpr bool is_tag = std::is_same_v<std::decay_t<T>, abstract_t>;
template <class T> constexpr bool is_arg = std::is_base_of_v<py::arg, std::decay_t<T>>;
template <class T> auto keep(const T &x) {
    if constexpr (is_tag<T>) return std::tuple<>();
    else return std::tuple<const T &>(x);
}
// cpp_function(f, name, [py::arg(first)], extra-without-our-tags...).
// `first` names the implicit self/cls parameter: pybind11 wants either no py::arg
// at all or one per parameter, and our functions are not py::is_method.
template <bool Prepend, class F, class... Extra>
py::cpp_function make_fn(const char *name, const char *first, F &&f, const Extra &...extra) {
    auto call = [&](const auto &...e) { return py::cpp_function(std::forward<F>(f), py::name(name), e...); };
    if constexpr (Prepend && (is_arg<Extra> || ...))
        return std::apply(call, std::tuple_cat(std::make_tuple(py::arg(first)), keep(extra)...));
    else
        return std::apply(call, std::tuple_cat(keep(extra)...));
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

/// Shared, late-bound handle to the class being built (for super() and isinstance
/// inside method bodies, which are defined before the class exists).
using TypeRef = std::shared_ptr<py::handle>;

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

class ClassBuilder {
public:
    enum class Kind { method, classmethod, staticmethod };

    ClassBuilder(py::module_ scope, const char *name, py::tuple bases_ = py::tuple(),
                 py::dict kwds = py::dict(), const char *qualname = nullptr)
        : scope_(scope), name_(name), bases_(bases_), ref_(std::make_shared<py::handle>()) {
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
    /// property(getter); getter is (py::object self) -> T. Pass pyx::abstract to
    /// make the property abstract.
    template <class G, class... E> ClassBuilder &def_property_readonly(const char *n, G &&g, const E &...) {
        py::object fg = detail::make_fn<false>(n, nullptr, std::forward<G>(g));
        if ((detail::is_tag<E> || ...)) fg = make_abstract(fg);
        ns_[n] = py::module_::import("builtins").attr("property")(fg);
        return *this;
    }
    /// property(getter, setter); getter (self) -> T, setter (self, value) -> void.
    template <class G, class S, class... E> ClassBuilder &def_property(const char *n, G &&g, S &&s, const E &...) {
        py::object fg = detail::make_fn<false>(n, nullptr, std::forward<G>(g));
        py::object fs = detail::make_fn<false>(n, nullptr, std::forward<S>(s));
        if ((detail::is_tag<E> || ...)) {
            fg = make_abstract(fg);
            fs = make_abstract(fs);
        }
        ns_[n] = py::module_::import("builtins").attr("property")(fg, fs);
        return *this;
    }

    /// Late-bound handle to the finished class, capture it in lambdas.
    TypeRef ref() const { return ref_; }

    py::object finalize() {
        py::object cls = meta_(name_, bases_, ns_, **kwds_);
        scope_.attr(name_.c_str()) = cls;
        *ref_ = cls;  // borrowed: the module keeps the class alive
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
            fn = detail::make_fn<Self>(fname.c_str(), first, std::forward<F>(f), e..., py::sibling(raw_[n]));
        else
            fn = detail::make_fn<Self>(fname.c_str(), first, std::forward<F>(f), e...);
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
    TypeRef ref_;
};

} // namespace pyx

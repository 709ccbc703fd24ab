// What the pruning, decomposition and quantization transmutations share: the
// three-bin applicator base with its two pivots, the operation factory that
// changes nothing, and the generators that give each selected layer the
// operation of its bin (by position between two pivots, or by the first
// classifier that accepts the layer).
//
// Three bins over the N selected layers, with pivots a <= b: positions [0, a)
// are left alone (first policy), [a, b) take the second, [b, N) the third.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/unpack.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object LayerOperation, LayerOperationFactory, ForgeApplicator, ForgeGenerator;
    py::object ABForgeApplicator;  // set by define_ab_forge_applicator
    py::object NoneOperation;      // set by define_none_operation
    py::object ForgePolicyPivotsGenerator;  // set by define_pivots_generator
    py::object ForgePolicyBinGenerator;     // set by define_bin_generator
};

void load_deps(Deps &d) {
    py::module_ forge = py::module_::import("zorvat.core.forge.forge");
    d.LayerOperation = forge.attr("LayerOperation");
    d.LayerOperationFactory = forge.attr("LayerOperationFactory");
    d.ForgeApplicator = forge.attr("ForgeApplicator");
    d.ForgeGenerator = forge.attr("ForgeGenerator");
}

// ------------------------------------------------------------------- pivots

/// Two pivots as read from Python: layer positions, or fractions of the layer count.
struct PivotPair {
    bool absolute;
    long long a_position = 0, b_position = 0;  // absolute pivots
    double a_fraction = 0, b_fraction = 0;     // relative pivots
};

double fraction_arg(py::handle value, const char *what) {
    double v = float_arg(value, what);
    if (std::isnan(v)) pyx::raise(PyExc_ValueError, std::string(what) + " must be a number, not nan");
    return v;
}

std::string number_text(double v) { return repr_text(py::float_(v)); }

PivotPair read_pivots(py::handle a, py::handle b, bool absolute) {
    PivotPair p{absolute};
    std::string a_text, b_text;
    bool ordered;
    if (absolute) {
        p.a_position = int_arg<long long>(a, "pivot a", /*allow_bool=*/false);
        p.b_position = int_arg<long long>(b, "pivot b", /*allow_bool=*/false);
        ordered = p.a_position <= p.b_position;
        a_text = std::to_string(p.a_position), b_text = std::to_string(p.b_position);
    } else {
        p.a_fraction = fraction_arg(a, "pivot a");
        p.b_fraction = fraction_arg(b, "pivot b");
        ordered = p.a_fraction <= p.b_fraction;
        a_text = number_text(p.a_fraction), b_text = number_text(p.b_fraction);
    }
    if (!ordered)
        pyx::raise(PyExc_ValueError, "pivot a (" + a_text + ") must not exceed pivot b (" + b_text + ")");
    return p;
}

/// A relative pivot as a position among n layers: floor(fraction * n), within [0, n].
long long relative_position(double fraction, long long n) {
    const double exact = std::clamp(fraction, 0.0, 1.0) * static_cast<double>(n);
    // 0.29 * 100 is 28.999999999999996 in binary; the fraction the user wrote
    // names position 29. The margin is far below one layer for any real model.
    const auto position = static_cast<long long>(std::floor(exact * (1.0 + 1e-12)));
    return std::min(position, n);
}

/// The bin edges [a, b) among n layers, each within [0, n].
std::pair<long long, long long> bin_edges(const PivotPair &p, long long n) {
    if (p.absolute)
        return {std::clamp(p.a_position, 0LL, n), std::clamp(p.b_position, 0LL, n)};
    return {relative_position(p.a_fraction, n), relative_position(p.b_fraction, n)};
}

/// 0, 1 or 2: the bin of the layer at `position`.
int bin_of(long long position, std::pair<long long, long long> edges) {
    if (position < edges.first) return 0;
    if (position < edges.second) return 1;
    return 2;
}

// ------------------------------------------------------- ABForgeApplicator

void ab_init(const Deps &d, py::object self, py::object forge, py::object a, py::object b, py::object absolute_ab,
             py::kwargs kwargs) {
    // Cooperative: the next class in the instance's MRO (the applicator base, or
    // a class placed between) gets `forge` and every keyword not taken here.
    pyx::super(d.ABForgeApplicator, self).attr("__init__")(forge, **kwargs);
    self.attr(PYX_ID(a)) = a;
    self.attr(PYX_ID(b)) = b;
    self.attr(PYX_ID(absolute_ab)) = absolute_ab;
}

py::tuple make_a_b(py::object self, py::object layers) {
    py::object a = self.attr(PYX_ID(a)), b = self.attr(PYX_ID(b));
    const bool absolute = truthy(self.attr(PYX_ID(absolute_ab)));
    PivotPair pivots = read_pivots(a, b, absolute);
    if (absolute) return py::make_tuple(a, b);
    auto [first, second] = bin_edges(pivots, static_cast<long long>(py::len(layers)));
    return py::make_tuple(first, second);
}

py::object define_ab_forge_applicator(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "ABForgeApplicator", pyx::bases(d.ForgeApplicator))
        .doc("An applicator whose selected layers fall into three bins at two pivots a <= b: positions [0, a) "
             "are left alone, [a, b) take the middle policy, [b, N) the last. Relative pivots (absolute_ab false) "
             "are fractions of N, rounded down.")
        .def("__init__", [&d](py::object self, py::object forge, py::object a, py::object b, py::object absolute_ab,
                              py::kwargs kwargs) { ab_init(d, self, forge, a, b, absolute_ab, kwargs); },
             "forge"_a, "a"_a = 0.0, "b"_a = 1.0, py::kw_only(), "absolute_ab"_a = false,
             "Keeps the pivots and whether they are positions; `forge` and the other keywords (layer_getter, "
             "finetune_policy) go on to the next base.")
        .def("make_a_b", &make_a_b, "layers"_a,
             "The pivots as positions in `layers`: unchanged when absolute_ab, else floor(a * N) and floor(b * N) "
             "within [0, N].")
        .finalize();
}

// ----------------------------------------------------------- NoneOperation

py::object define_none_operation(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "NoneOperation", pyx::bases(d.LayerOperationFactory))
        .doc("Makes operations without a name: the executor skips them and the layer stays as it is.")
        .def("_make_layer_op", [](py::object, py::object) { return py::make_tuple(py::none(), py::dict()); },
             "layer"_a, "(None, {}): no operator, no parameters.")
        .def_staticmethod("make_from_args", [&d](py::object layer, py::args, py::kwargs) {
            return pyx::call_method(d.NoneOperation(), PYX_ID(make_layer_op), layer);
        }, "layer"_a, "An operation without a name on `layer`; the further arguments are ignored.")
        .finalize();
}

// --------------------------------------------------------------- generators

/// An operation of `factory` for `layer`; a factory that gives None leaves the
/// layer alone, so that every layer still has exactly one operation.
py::object operation_of(const Deps &d, py::handle factory, py::handle layer) {
    py::object operation = pyx::call_method(factory, PYX_ID(make_layer_op), layer);
    if (operation.is_none()) return d.LayerOperation(py::none(), layer, py::dict());
    return operation;
}

std::array<py::object, 3> three_policies(py::handle policies) {
    PyObject *it = PyObject_GetIter(policies.ptr());
    if (!it) {
        PyErr_Clear();
        pyx::raise(PyExc_TypeError, "policies must be a sequence of three operation factories, not " +
                                        type_name(policies));
    }
    Py_DECREF(it);
    py::tuple all(py::reinterpret_borrow<py::object>(policies));
    if (all.size() != 3)
        pyx::raise(PyExc_ValueError, "policies must hold three operation factories (first, middle and last bin), "
                                     "got " + std::to_string(all.size()));
    return {all[0], all[1], all[2]};
}

py::list pivots_generate_operations(const Deps &d, py::object self, py::object layers) {
    auto [a, b] = unpack_pair(self.attr(PYX_ID(pivots)));
    PivotPair pivots = read_pivots(a, b, truthy(self.attr(PYX_ID(absolute_pivots))));
    std::array<py::object, 3> policies = three_policies(self.attr(PYX_ID(policies)));
    py::list selected(layers);
    const auto edges = bin_edges(pivots, static_cast<long long>(selected.size()));
    py::list operations;
    for (size_t l = 0; l < selected.size(); ++l)
        operations.append(operation_of(d, policies[bin_of(static_cast<long long>(l), edges)], selected[l]));
    return operations;
}

void pivots_generator_init(const Deps &d, py::object self, py::object layer_getter, py::object pivots,
                           py::object policies, py::object absolute_pivots) {
    pyx::super(d.ForgePolicyPivotsGenerator, self).attr("__init__")(layer_getter);
    self.attr(PYX_ID(pivots)) = pivots;
    self.attr(PYX_ID(policies)) = policies;
    self.attr(PYX_ID(absolute_pivots)) = absolute_pivots;
}

py::object define_pivots_generator(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "ForgePolicyPivotsGenerator", pyx::bases(d.ForgeGenerator))
        .doc("Gives each selected layer the operation of its bin: [0, a) the first policy, [a, b) the middle, "
             "[b, N) the last.")
        .def("__init__", [&d](py::object self, py::object layer_getter, py::object pivots, py::object policies,
                              py::object absolute_pivots) {
            pivots_generator_init(d, self, layer_getter, pivots, policies, absolute_pivots);
        }, "layer_getter"_a, "pivots"_a, "policies"_a, "absolute_pivots"_a = false,
             "Keeps the getter, the (a, b) pivots, the three operation factories and whether the pivots are "
             "positions (else fractions of the layer count, rounded down).")
        .def("generate_operations", [&d](py::object self, py::object layers) {
            return pivots_generate_operations(d, self, layers);
        }, "layers"_a, "One operation per layer, in order, made by the factory of the layer's bin.")
        .finalize();
}

// A layer that no bin accepts gets an operation without a name.
py::list bins_generate_operations(const Deps &d, py::object self, py::object layers) {
    std::vector<std::pair<py::object, py::object>> bins;
    for (py::handle policy : self.attr(PYX_ID(policies))) bins.push_back(unpack_pair(policy));
    py::list operations;
    for (py::handle layer : py::list(layers)) {
        py::object operation;
        for (const auto &[classifier, factory] : bins)
            if (truthy(classifier(layer))) {
                operation = operation_of(d, factory, layer);
                break;
            }
        if (!operation) operation = operation_of(d, d.NoneOperation(), layer);
        operations.append(operation);
    }
    return operations;
}

py::object define_bin_generator(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "ForgePolicyBinGenerator", pyx::bases(d.ForgeGenerator))
        .doc("Gives each selected layer the operation of the first (classifier, factory) bin whose classifier "
             "accepts it; a layer no bin accepts is left alone.")
        .def("__init__", [&d](py::object self, py::object layer_getter, py::object policies) {
            pyx::super(d.ForgePolicyBinGenerator, self).attr("__init__")(layer_getter);
            self.attr(PYX_ID(policies)) = policies;
        }, "layer_getter"_a, "policies"_a, "Keeps the getter and the ordered (classifier, factory) bins.")
        .def("generate_operations", [&d](py::object self, py::object layers) {
            return bins_generate_operations(d, self, layers);
        }, "layers"_a, "One operation per layer, in order: that of the first bin accepting it, else one without a "
                       "name.")
        .finalize();
}

} // namespace

PYBIND11_MODULE(base, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(deps);
    deps.ABForgeApplicator = define_ab_forge_applicator(m, deps);
    deps.NoneOperation = define_none_operation(m, deps);
    deps.ForgePolicyPivotsGenerator = define_pivots_generator(m, deps);
    deps.ForgePolicyBinGenerator = define_bin_generator(m, deps);
}

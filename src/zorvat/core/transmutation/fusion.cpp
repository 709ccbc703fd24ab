// Batch-norm folding: a convolution or linear layer directly followed, in a
// layer getter's list, by a batch norm of its width takes the batch norm's
// affine map into its weights and bias, and the batch norm becomes an identity
// layer. The operators "abscale" and "identity" do the work through the
// operator executor; this module pairs the layers and computes the factors.
//
// In inference, bn(W x + b) = alpha * (W x + b) + beta with alpha and beta from
// the batch norm's running statistics, so the layer's weights are scaled per
// output channel by alpha and its bias becomes alpha * b + beta. A pair is
// passed over, whoever offers it, when that identity does not hold for it: a
// transposed convolution (its output channels are not the first weight axis),
// a quantized layer (its learned step size would no longer fit the weights) or
// a batch norm without running statistics.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/module.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object logger, np;
    py::object BaseConvolution, BaseTransposedConvolution, Linear, BaseBatchNorm, isquantized;
    py::object chain_conditions;
    py::object LayerOperation, ForgeExecutor;
    py::object BatchNormCondition;  // set by define_batch_norm_condition
};

// Load order: the layers, layer selection, the operator registry, then the
// console log (the module's logger).
void load_deps(py::module_ &m, Deps &d) {
    d.np = py::module_::import("numpy");
    py::module_ network = py::module_::import("zorvat.framework.network");
    d.BaseConvolution = network.attr("BaseConvolution");
    d.BaseTransposedConvolution = network.attr("BaseTransposedConvolution");
    d.Linear = network.attr("Linear");
    d.BaseBatchNorm = network.attr("BaseBatchNorm");
    d.isquantized = network.attr("isquantized");
    d.chain_conditions = py::module_::import("zorvat.core.layer_select").attr("chain_conditions");
    py::module_ forge = py::module_::import("zorvat.core.forge.forge");
    d.LayerOperation = forge.attr("LayerOperation");
    d.ForgeExecutor = forge.attr("ForgeExecutor");
    d.logger = take_logger(m);
}

// ------------------------------------------------------------ alpha and beta

/// The five members of a batch norm that folding reads, each read once.
struct BatchNormArrays {
    py::object gamma, beta, mean, var, eps;
};

BatchNormArrays read_batch_norm(py::handle bn) {
    return {bn.attr(PYX_ID(weights)), bn.attr(PYX_ID(bias)), bn.attr(PYX_ID(running_mean)),
            bn.attr(PYX_ID(running_var)), bn.attr(PYX_ID(eps))};
}

// alpha = gamma / sqrt(var + eps), beta = -(gamma * mean) / sqrt(var + eps) + beta,
// element by element in the arrays' own floating type.
py::tuple alpha_beta_of(const Deps &d, const BatchNormArrays &a) {
    py::object np = d.np;
    py::object denominator = np.attr("sqrt")(np.attr("add")(a.var, a.eps));
    py::object alpha = np.attr("divide")(a.gamma, denominator);
    py::object shift = np.attr("divide")(np.attr("multiply")(a.gamma, a.mean), denominator);
    py::object beta = np.attr("add")(np.attr("negative")(shift), a.beta);
    return py::make_tuple(alpha, beta);
}

/// The length of a one-dimensional array, or nothing for any other shape.
std::optional<py::ssize_t> vector_length(const Deps &d, py::handle array) {
    py::tuple shape = d.np.attr("shape")(array);
    if (shape.size() != 1) return std::nullopt;
    return int_arg<py::ssize_t>(shape[0], "an array's length");
}

/// The size of the first axis of an array, or nothing for a 0-D one.
std::optional<py::ssize_t> first_axis(const Deps &d, py::handle array) {
    py::tuple shape = d.np.attr("shape")(array);
    if (shape.size() == 0) return std::nullopt;
    return int_arg<py::ssize_t>(shape[0], "an array's first axis");
}

// Why the batch norm's arrays cannot be folded, or nothing when they can: all
// four present (a batch norm without running statistics has none to fold) and
// of one length.
std::optional<std::string> batch_norm_unfoldable(const Deps &d, const BatchNormArrays &a) {
    const std::pair<const char *, py::handle> arrays[] = {
        {"weights", a.gamma}, {"bias", a.beta}, {"running_mean", a.mean}, {"running_var", a.var}};
    std::optional<py::ssize_t> width;
    for (const auto &[name, array] : arrays) {
        if (array.is_none()) return std::string("the batch norm has no ") + name;
        auto length = vector_length(d, array);
        if (!length || (width && *width != *length)) return std::string("the batch norm's arrays differ in shape");
        width = length;
    }
    return std::nullopt;
}

// Why `layer` cannot take a batch norm in, or nothing when it can.
std::optional<std::string> layer_unfoldable(const Deps &d, py::handle layer) {
    if (is_instance(layer, d.BaseTransposedConvolution))
        return std::string("a transposed convolution keeps its output channels on the second weight axis");
    if (truthy(d.isquantized(layer)))
        return std::string("the layer is quantized; scaling its weights would break its step size");
    return std::nullopt;
}

// The layer's new bias: the batch norm's shift when it has none of its own,
// otherwise its own bias carried through the batch norm. Nothing when its bias
// does not hold one entry per output channel.
std::optional<py::object> folded_bias(const Deps &d, py::handle layer, py::object alpha, py::object beta,
                                      py::ssize_t width) {
    py::object bias = layer.attr(PYX_ID(bias));
    if (bias.is_none()) return beta;
    auto length = vector_length(d, bias);
    if (!length || *length != width) return std::nullopt;
    return d.np.attr("add")(d.np.attr("multiply")(alpha, bias), beta);
}

py::tuple compute_alpha_beta(const Deps &d, py::object bn) { return alpha_beta_of(d, read_batch_norm(bn)); }

bool is_pair(const Deps &d, py::handle layer, py::handle bn) {
    return (is_instance(layer, d.BaseConvolution) || is_instance(layer, d.Linear)) && is_instance(bn, d.BaseBatchNorm);
}

/// One (layer, batch norm) pair judged: the "abscale" params of its fold, or why it does not fold.
struct Judgement {
    py::dict params;      // "alpha" and "beta" when the pair folds
    std::string refusal;  // empty when it folds
    bool anomaly = true;  // false for entries that are simply not a pair: other kinds, other widths
};

Judgement refused(std::string why, bool anomaly = true) { return {py::dict(), std::move(why), anomaly}; }

Judgement judge_pair(const Deps &d, py::handle layer, py::handle bn) {
    if (!is_pair(d, layer, bn)) return refused("not a convolution or linear layer and a batch norm", false);
    if (auto why = layer_unfoldable(d, layer)) return refused(*why);
    BatchNormArrays arrays = read_batch_norm(bn);
    if (auto why = batch_norm_unfoldable(d, arrays)) return refused(*why);
    py::tuple ab = alpha_beta_of(d, arrays);
    py::object alpha = ab[0], beta = ab[1];
    const py::ssize_t width = *vector_length(d, alpha);
    auto rows = first_axis(d, layer.attr(PYX_ID(weights)));
    if (!rows || *rows != width) return refused("the batch norm's width is not the layer's output channels", false);
    auto bias = folded_bias(d, layer, alpha, beta, width);
    if (!bias) return refused("the layer's bias does not hold one entry per output channel");
    Judgement folds;
    folds.params["alpha"] = alpha;
    folds.params["beta"] = *bias;
    return folds;
}

py::object fold_refusal(const Deps &d, py::object layer, py::object bn) {
    Judgement j = judge_pair(d, layer, bn);
    return j.refusal.empty() ? py::object(py::none()) : py::object(py::str(j.refusal));
}

// ------------------------------------------------------------------- bn_fuse

struct Fusion {
    const Deps &d;
    bool verbose;
    py::list operations;
    std::unordered_set<PyObject *> folded;  // the layers already paired (kept alive by `operations`)

    void skip(const py::object &layer, const py::object &bn, const std::string &why) const {
        if (verbose) d.logger.attr("debug")("Not folding " + repr_text(bn) + " into " + repr_text(layer) + ": " + why);
    }

    // Appends the two operations of the pair when it folds.
    void consider(const py::object &layer, const py::object &bn) {
        if (!is_pair(d, layer, bn)) return;
        // A getter may list a layer twice: folding the same batch norm again would scale twice.
        if (folded.count(layer.ptr()) || folded.count(bn.ptr())) return skip(layer, bn, "already folded");
        Judgement j = judge_pair(d, layer, bn);
        if (!j.refusal.empty()) {
            if (j.anomaly) skip(layer, bn, j.refusal);
            return;
        }
        operations.append(d.LayerOperation("abscale", layer, j.params));
        operations.append(d.LayerOperation("identity", bn, py::dict()));
        folded.insert(layer.ptr());
        folded.insert(bn.ptr());
    }
};

py::object bn_fuse(const Deps &d, py::object forge, py::object model, py::object layer_select, py::object verbose) {
    py::object executor = d.ForgeExecutor(forge);
    py::list conditions;
    conditions.append(layer_select.attr(PYX_ID(condition)));
    conditions.append(d.BatchNormCondition());
    layer_select.attr(PYX_ID(condition)) = d.chain_conditions(conditions, "and_chain"_a = false);
    // A copy: reading a layer runs framework code, which must not change the list we walk.
    py::object selected = pyx::call_method(layer_select, PYX_ID(get_from_model), model);
    py::list layers = py::reinterpret_steal<py::list>(PySequence_List(selected.ptr()));
    if (!layers) throw py::error_already_set();

    Fusion fusion{d, truthy(verbose), py::list(), {}};
    // Only the entry just before a batch norm may take it.
    for (size_t i = 0; i + 1 < layers.size(); ++i) fusion.consider(layers[i], layers[i + 1]);
    const size_t pairs = fusion.operations.size() / 2;
    if (fusion.verbose) d.logger.attr("debug")("Applying batch norm fusing over %d layers", pairs);
    if (pairs == 0) return model;
    return pyx::call_method(executor, PYX_ID(execute), model, fusion.operations);
}

// ------------------------------------------------------------------- binding

py::object define_batch_norm_condition(py::module_ &m, const Deps &d) {
    // A class rather than a closure: the getter carries it, and getters are copied and pickled.
    return pyx::ClassBuilder(m, "_BatchNormCondition")
        .doc("Holds for the batch-norm layers.")
        .def("__call__", [&d](py::object, py::object layer) { return is_instance(layer, d.BaseBatchNorm); },
             "layer"_a, "Whether `layer` is a batch norm.")
        .def("__repr__", [](py::object) { return py::str("is_batch_norm"); })
        .finalize();
}

void define_functions(py::module_ &m, const Deps &d) {
    pyx::def_function(m, "compute_alpha_beta", [&d](py::object bn) { return compute_alpha_beta(d, bn); }, "bn"_a,
                      "(alpha, beta) of the batch norm `bn`: alpha = gamma / sqrt(var + eps) and "
                      "beta = -(gamma * mean) / sqrt(var + eps) + beta, per channel.");
    pyx::def_function(m, "fold_refusal", [&d](py::object layer, py::object bn) { return fold_refusal(d, layer, bn); },
                      "layer"_a, "bn"_a,
                      "None when the batch norm `bn` can fold into `layer` (a forward convolution or linear layer, "
                      "unquantized, of the batch norm's width; a batch norm with running statistics), else why not.");
    pyx::def_function(m, "bn_fuse", [&d](py::object forge, py::object model, py::object layer_select,
                                         py::object verbose) { return bn_fuse(d, forge, model, layer_select, verbose); },
                      "forge"_a, "model"_a, "layer_select"_a, "verbose"_a = false,
                      "Folds every batch norm that directly follows a convolution or linear layer of its width, in "
                      "the getter's list (whose condition is widened to take batch norms too), into that layer; "
                      "returns the model.");
}

} // namespace

PYBIND11_MODULE(fusion, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    deps.BatchNormCondition = define_batch_norm_condition(m, deps);
    define_functions(m, deps);
}

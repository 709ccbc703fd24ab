// Channel pruning: the operators that choose a layer's output channels to remove
// (the last ones, random ones, those of smallest L1 or L2 norm, a share of the
// width kept to a multiple) and the side effect that removes them through the
// model's graph surgeon, with the channels the model ties together and the groups
// of a grouped convolution chosen whole. Every class is registered under its
// operator name at load; the module _layer_transforms loads this one and holds
// its classes, where they were always found.
#include "zorvat/core/forge/primitives/layer_operators.hpp"
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/array_shapes.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/unpack.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace {
using namespace zorvat;
using namespace zorvat::layer_ops;

/// The module that holds this module's classes and its logger, where they were always found.
constexpr const char *transforms_module = "zorvat.core.forge.primitives._layer_transforms";

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps : LayerKinds {
    py::object random, np;
    py::object Primitive, PrimitiveModelSideEffect;
    // Set by the define_ functions below, in load order.
    py::object ChannelPruning, ChannelPruningSideEffect, RatioBasedChannelPrunning, LnChannelPruning;
};

void load_deps(py::module_ &m, Deps &d) {
    d.random = py::module_::import("random");
    d.np = py::module_::import("numpy");
    // The lines of channel pruning stay on the logger they were always written to, that of _layer_transforms,
    // where a user's filter (or level) for them still finds them.
    d.logger = py::module_::import("zorvat.console_log").attr("getLogger")(transforms_module);
    m.attr("logger") = d.logger;
    py::object network = py::module_::import("zorvat.framework.network");
    d.Linear = network.attr("Linear");
    d.BaseConvolution = network.attr("BaseConvolution");
    d.BaseTransposedConvolution = network.attr("BaseTransposedConvolution");
    py::object base = py::module_::import("zorvat.core.forge.primitives.base");
    d.Primitive = base.attr("Primitive");
    d.PrimitiveModelSideEffect = base.attr("PrimitiveModelSideEffect");
    d.register_operator = base.attr("register");
    d.Integral = py::module_::import("numbers").attr("Integral");
}

/// The class as pickles and users have always named it: a class of _layer_transforms, which holds it.
py::object held_in_transforms(py::object cls) {
    cls.attr("__module__") = py::str(transforms_module);
    return cls;
}

// Prunable count: the number of output channels the weights hold. A transposed
// convolution keeps out / groups of them on its second axis, so a grouped one
// (a depthwise one above all) would otherwise count a single group.
int64_t prunable_count(const Deps &d, py::handle op, py::handle layer) {
    auto shape = channel_layer_shape(d, op, layer);
    if (!is_transposed(d, layer)) return shape[0];
    const int64_t groups = int_arg<int64_t>(layer.attr("groups"), "groups");
    int64_t count = 0;
    if (groups < 1 || __builtin_mul_overflow(shape[1], groups, &count))
        pyx::raise(PyExc_ValueError, "groups of the " + type_name(layer) + " must be a count of at least 1 that "
                                     "fits its weights, got " + std::to_string(groups));
    return count;
}

int64_t output_width(const Deps &d, py::handle op, py::handle layer) {
    channel_layer_shape(d, op, layer);
    py::object name = sin_sout(d, layer)[1];
    return int_arg<int64_t>(py::getattr(layer, name), text(name));
}

void channel_pruning_init(const Deps &d, py::object self, py::object framework, py::object multiple_of) {
    if (!is_integral(d, multiple_of) || less(multiple_of, py::int_(1)))
        pyx::raise(PyExc_ValueError, "multiple_of must be an integer of at least 1, got " + repr_text(multiple_of));
    int_arg<int64_t>(multiple_of, "multiple_of");
    pyx::super(d.ChannelPruning, self).attr("__init__")(framework);
    self.attr(PYX_ID(multiple_of)) = multiple_of;
}

py::list prunable_idxs(const Deps &d, py::object self, py::object layer) {
    py::list idxs;
    for (int64_t i = 0, n = prunable_count(d, self, layer); i < n; ++i) idxs.append(py::int_(i));
    return idxs;
}

/// How far the width left after n_to_prune is above a multiple of the operator's.
py::int_ extra_width(const Deps &d, py::object self, py::object layer, py::object n_to_prune) {
    const int64_t width = output_width(d, self, layer);
    return py::int_(extra_from_multiple(width, int_arg<int64_t>(n_to_prune, "n_to_prune"),
                                        int_arg<int64_t>(self.attr(PYX_ID(multiple_of)), "multiple_of")));
}

/// n_to_prune lowered so that the width left is a multiple of the operator's.
py::int_ amount_to_prune(const Deps &d, py::object self, py::object layer, py::object n_to_prune) {
    const int64_t width = output_width(d, self, layer);
    return py::int_(fix_amount_to_prune(width, int_arg<int64_t>(n_to_prune, "n_to_prune"),
                                        int_arg<int64_t>(self.attr(PYX_ID(multiple_of)), "multiple_of")));
}

py::object channel_pruning_transform(const Deps &d, py::object self, py::object layer) {
    const int64_t width = output_width(d, self, layer);
    py::object ref_size = layer.attr("meta").attr("get")("ref_size", -1);
    if (greater(ref_size, py::int_(width))) {
        return decline(d, self, "Layer " + text(layer) + " is being over pruned, aborting op",
                       "it has already been pruned to its limit");
    }
    self.attr(PYX_ID(declined)) = py::none();
    py::object idxs = pyx::call_method(self, PYX_ID(get_idxs), layer);
    // A choice that no number of channels per group of a grouped convolution fits leaves the layer alone.
    py::object why = pyx::getattr_or(self, PYX_ID(declined), Py_None);
    if (PyUnicode_Check(why.ptr()) && py::len(idxs) == 0)
        return decline(d, self, "Layer " + text(layer) + " is left alone: " + text(why), text(why));
    py::object extra = pyx::call_method(self, PYX_ID(_get_extra_from_multiple), layer, py::len(idxs));
    // A width that no count can bring to the multiple leaves this layer alone
    // rather than ending the whole pruning run.
    if (int_arg<int64_t>(extra, "_get_extra_from_multiple's result") != 0) {
        return decline(d, self,
                       "Layer " + text(layer) + " cannot keep a width that is a multiple of " +
                           text(self.attr(PYX_ID(multiple_of))) + ", aborting op",
                       "no pruning leaves it a width that is a multiple of " + text(self.attr(PYX_ID(multiple_of))));
    }
    return py::make_tuple(layer, d.ChannelPruningSideEffect(self, layer, idxs));
}

py::object define_channel_pruning(py::module_ &m, const Deps &d) {
    return held_in_transforms(pyx::ClassBuilder(m, "ChannelPruning", pyx::bases(d.Primitive))
        .doc("Removes output channels of a layer; the model-wide change is left to a side effect.")
        .attr("REMOVES_CHANNELS", py::bool_(true))
        .def("__init__", [&d](py::object self, py::object framework, py::object multiple_of) {
            channel_pruning_init(d, self, framework, multiple_of);
        }, "framework"_a, "multiple_of"_a = 1, "multiple_of: the kept width must be a multiple of it (an int >= 1).")
        .def("estimate_size", [](py::object, py::object) -> py::object {
            pyx::raise(PyExc_TypeError, "Channel pruning contains side-effect which makes it impossible to estimate "
                                        "the resulting size from one layer operation.");
        }, "layer"_a, "Refused: the size depends on the whole model's change.")
        .def("get_idxs", [](py::object, py::object) -> py::object { pyx::raise(PyExc_NotImplementedError); },
             "layer"_a, pyx::abstract, "Must return the indices of the output channels of `layer` to remove.")
        .def("get_prunable_idxs", [&d](py::object self, py::object layer) { return prunable_idxs(d, self, layer); },
             "layer"_a, "The indices of every output channel of `layer`.")
        .def("_get_extra_from_multiple", [&d](py::object self, py::object layer, py::object n_to_prune) {
            return extra_width(d, self, layer, n_to_prune);
        }, "layer"_a, "n_to_prune"_a, "How far the width left after n_to_prune is above a multiple.")
        .def("_fix_amount_to_prune_from_multiple", [&d](py::object self, py::object layer, py::object n_to_prune) {
            return amount_to_prune(d, self, layer, n_to_prune);
        }, "layer"_a, "n_to_prune"_a, "n_to_prune lowered so that the width left is a multiple.")
        .def("_transform_layer", [&d](py::object self, py::object layer) {
            return channel_pruning_transform(d, self, layer);
        }, "layer"_a, "The layer and its pruning side effect, or None when it must be left alone.")
        .finalize());
}

void side_effect_init(const Deps &d, py::object self, py::object primitive, py::object layer, py::object idxs) {
    pyx::super(d.ChannelPruningSideEffect, self).attr("__init__")(primitive);
    self.attr(PYX_ID(idxs)) = idxs;
    self.attr(PYX_ID(layer)) = layer;
}

py::object resolve_pruning(const Deps &d, py::object self, py::object model) {
    py::object layer = self.attr(PYX_ID(layer));
    if (!py::object(layer.attr("model")).is(model))
        pyx::raise(PyExc_RuntimeError, "Trying to prune a layer with an unrelated model");
    py::object error = model.attr("get_graph_surgeon")().attr("prune_channels")(layer, self.attr(PYX_ID(idxs)));
    if (!truthy(error)) py::setattr(layer, sin_sout(d, layer)[1], py::int_(prunable_count(d, self, layer)));
    return error;
}

py::object define_channel_pruning_side_effect(py::module_ &m, const Deps &d) {
    return held_in_transforms(pyx::ClassBuilder(m, "ChannelPruningSideEffect", pyx::bases(d.PrimitiveModelSideEffect))
        .doc("Prunes the chosen output channels through the model's graph surgeon, which adjusts every "
             "connected layer.")
        .def("__init__", [&d](py::object self, py::object primitive, py::object layer, py::object idxs) {
            side_effect_init(d, self, primitive, layer, idxs);
        }, "primitive"_a, "layer"_a, "idxs"_a, "The channels `idxs` of `layer` that `primitive` removes.")
        .def("resolve", [&d](py::object self, py::object model) { return resolve_pruning(d, self, model); },
             "model"_a, "Prunes the channels in `model`; returns the surgeon's error code.")
        .finalize());
}

void ratio_init(const Deps &d, py::object self, py::object framework, py::object ratio, py::kwargs kwargs) {
    const double r = float_arg(ratio, "ratio");
    if (!(r >= 0.0 && r <= 1.0)) pyx::raise(PyExc_ValueError, "ratio must lie in [0, 1], got " + repr_text(ratio));
    pyx::super(d.RatioBasedChannelPrunning, self).attr("__init__")(framework, **kwargs);
    self.attr(PYX_ID(ratio)) = ratio;
}

/// The prunable indices and how many of them to prune.
py::tuple prune_info(py::object self, py::object layer) {
    py::object idxs = pyx::call_method(self, PYX_ID(get_prunable_idxs), layer);
    const double raw = static_cast<double>(py::len(idxs)) * float_arg(self.attr(PYX_ID(ratio)), "ratio");
    py::object k =
        pyx::call_method(self, PYX_ID(_fix_amount_to_prune_from_multiple), layer, py::int_(round_half_even(raw)));
    return py::make_tuple(idxs, k);
}

py::object define_ratio_based_channel_pruning(py::module_ &m, const Deps &d) {
    return held_in_transforms(pyx::ClassBuilder(m, "RatioBasedChannelPrunning", pyx::bases(d.ChannelPruning))
        .doc("Channel pruning of a share of a layer's output channels.")
        .def("__init__", [&d](py::object self, py::object framework, py::object ratio, py::kwargs kwargs) {
            ratio_init(d, self, framework, ratio, kwargs);
        }, "framework"_a, "ratio"_a, "ratio: the share of channels to prune, in [0, 1]; keywords go to ChannelPruning.")
        .def("_get_prune_info", &prune_info, "layer"_a, "The prunable indices and how many of them to prune.")
        .finalize());
}

/// The count to prune that _get_prune_info gives, checked against the n indices it
/// gives with it: a count outside [0, n] would slice from the wrong end.
int64_t count_to_prune(py::handle k, int64_t n) {
    const int64_t count = int_arg<int64_t>(k, "the count to prune");
    if (count < 0 || count > n)
        pyx::raise(PyExc_ValueError, "the count to prune must lie in [0, " + std::to_string(n) + "], got " +
                                         std::to_string(count));
    return count;
}

/// What the session's graph surgeon tells of `layer` through its method `method` (tied_channels,
/// channel_groups): lists of channel indices, those of fewer than `least` entries left out. Nothing outside a
/// session, or from a surgeon that cannot tell. The lists are checked: a surgeon is Python code, and a wrong
/// index would prune another channel than the one chosen.
std::vector<std::vector<int64_t>> surgeon_lists(py::object layer, int64_t width, py::handle method, size_t least) {
    std::vector<std::vector<int64_t>> lists;
    py::object model = pyx::getattr_or(layer, PYX_ID(model), Py_None);
    py::object session = model.is_none() ? py::object(py::none())
                                         : pyx::getattr_or(model, PYX_ID(_graph_surgeon_session), Py_None);
    if (session.is_none() || !truthy(pyx::call_method(session, PYX_ID(in_session)))) return lists;
    py::object tell = pyx::getattr_or(model.attr("get_graph_surgeon")(), method, Py_None);
    if (tell.is_none()) return lists;
    const std::string name = py::str(method);
    std::vector<bool> seen(static_cast<size_t>(width), false);
    for (py::handle group : py::iter(tell(layer))) {
        std::vector<int64_t> members;
        for (py::handle idx : py::iter(group)) {
            const int64_t i = int_arg<int64_t>(idx, ("a channel index of " + name).c_str());
            if (i < 0 || i >= width || seen[static_cast<size_t>(i)])
                pyx::raise(PyExc_ValueError, name + ": channel " + std::to_string(i) + " is outside [0, " +
                                                 std::to_string(width) + ") or in two groups");
            seen[static_cast<size_t>(i)] = true;
            members.push_back(i);
        }
        if (members.size() >= least) lists.push_back(std::move(members));
    }
    return lists;
}

/// What a choice of channels starts from.
struct PrunePlan {
    py::object idxs;   // the prunable indices
    int64_t n, count;  // how many there are, how many to prune
    // The channels the model ties together (the two halves of a convolution whose output is split and
    // multiplied: a pruning of one removes the other), lists of two or more; empty where none is tied.
    std::vector<std::vector<int64_t>> tied;
    // The channels as the groups of a grouped convolution the pruning reaches split them, each of which must lose
    // as many as the others; empty where no grouped convolution binds the choice.
    std::vector<std::vector<int64_t>> bins;
};

/// The units a choice takes whole: each tied group, and each channel untied as a unit of one.
std::vector<std::vector<int64_t>> choice_units(const PrunePlan &plan) {
    std::vector<std::vector<int64_t>> units = plan.tied;
    std::vector<bool> tied(static_cast<size_t>(plan.n), false);
    for (const auto &g : units)
        for (int64_t i : g) tied[static_cast<size_t>(i)] = true;
    for (int64_t i = 0; i < plan.n; ++i)
        if (!tied[static_cast<size_t>(i)]) units.push_back({i});
    return units;
}

/// `units` ordered by their channels' mean score, lowest first: stable, and by the lowest index on equal scores,
/// the same choice from run to run.
std::vector<size_t> by_mean_score(const std::vector<double> &score, const std::vector<std::vector<int64_t>> &units,
                                  std::vector<size_t> order) {
    std::vector<double> mean(units.size(), 0.0);
    for (size_t u : order) {
        for (int64_t i : units[u]) mean[u] += score[static_cast<size_t>(i)];
        mean[u] /= static_cast<double>(units[u].size());
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return mean[a] < mean[b] || (mean[a] == mean[b] && units[a].front() < units[b].front());
    });
    return order;
}

/// The units of each bin (a channel in no bin is in a bin of its own kind), each unit by its first channel; none
/// empty.
std::vector<std::vector<size_t>> units_by_bin(const PrunePlan &plan, const std::vector<std::vector<int64_t>> &units) {
    std::vector<int64_t> bin_of(static_cast<size_t>(plan.n), static_cast<int64_t>(plan.bins.size()));
    for (size_t b = 0; b < plan.bins.size(); ++b)
        for (int64_t i : plan.bins[b]) bin_of[static_cast<size_t>(i)] = static_cast<int64_t>(b);
    std::vector<std::vector<size_t>> by_bin(plan.bins.size() + 1);
    for (size_t u = 0; u < units.size(); ++u)
        by_bin[static_cast<size_t>(bin_of[static_cast<size_t>(units[u].front())])].push_back(u);
    // A bin whose channels all go with units of other bins (a surgeon's odd answer) binds nothing.
    by_bin.erase(std::remove_if(by_bin.begin(), by_bin.end(), [](const auto &bin) { return bin.empty(); }),
                 by_bin.end());
    return by_bin;
}

/// The channels to prune, `plan.count` of them as near as whole units allow, lowest `score` first. Without
/// bins, a unit is taken while it brings the number removed nearer to the count (a tie keeps the channels): a
/// pruning of one channel of a tied group removes the whole group, and choosing them whole keeps the share asked
/// for. With bins, every bin loses the same number of its units, its lowest: the number that brings the count
/// nearest (a tie keeps the channels), keeping one unit of each bin at least. A count no number per bin comes
/// nearer to than none leaves the layer alone: `self.declined` says why, and no channel is chosen.
py::list lowest_units(py::object self, const PrunePlan &plan, const std::vector<double> &score) {
    const std::vector<std::vector<int64_t>> units = choice_units(plan);
    py::list chosen;
    if (plan.bins.empty()) {
        std::vector<size_t> all(units.size());
        std::iota(all.begin(), all.end(), size_t{0});
        int64_t taken = 0;
        for (size_t u : by_mean_score(score, units, std::move(all))) {
            if (taken >= plan.count) break;
            const int64_t size = static_cast<int64_t>(units[u].size());
            if (taken + size > plan.count && taken + size - plan.count >= plan.count - taken) continue;
            for (int64_t i : units[u]) chosen.append(py::int_(i));
            taken += size;
        }
        return chosen;
    }
    std::vector<std::vector<size_t>> bins = units_by_bin(plan, units);
    size_t fewest = units.size();
    for (auto &bin : bins) {
        bin = by_mean_score(score, units, std::move(bin));
        fewest = std::min(fewest, bin.size());
    }
    // removed[c]: the channels that c units of each bin hold.
    std::vector<int64_t> removed(fewest, 0);
    for (size_t c = 1; c < fewest; ++c) {
        removed[c] = removed[c - 1];
        for (const auto &bin : bins) removed[c] += static_cast<int64_t>(units[bin[c - 1]].size());
    }
    size_t per_bin = 0;
    for (size_t c = 1; c < fewest; ++c)
        if (std::llabs(removed[c] - plan.count) < std::llabs(removed[per_bin] - plan.count)) per_bin = c;
    if (per_bin == 0 && plan.count > 0) {
        const std::string groups = std::to_string(bins.size()) + " groups of a grouped convolution";
        const double share = static_cast<double>(removed[fewest < 2 ? 0 : 1]) / static_cast<double>(plan.n);
        self.attr(PYX_ID(declined)) = py::str(
            fewest < 2 ? "its channels fall into the " + groups + " it reaches with one channel each, and pruning "
                             "any would leave a group empty"
                       : "its channels fall into the " + groups + " it reaches, which lose channels alike: the least "
                             "it can prune is one per group, " + std::to_string(removed[1]) + " of its " +
                             std::to_string(plan.n) + " channels (a share of " +
                             text(py::str("{:.3g}").format(share)) +
                             "), where " + std::to_string(plan.count) + " were asked");
        return chosen;
    }
    for (const auto &bin : bins)
        for (size_t c = 0; c < per_bin; ++c)
            for (int64_t i : units[bin[c]]) chosen.append(py::int_(i));
    return chosen;
}

PrunePlan prune_plan(py::object self, py::object layer) {
    auto [idxs, k] = unpack_pair(pyx::call_method(self, PYX_ID(_get_prune_info), layer));
    const int64_t n = static_cast<int64_t>(py::len(idxs));
    const int64_t count = count_to_prune(k, n);
    PrunePlan plan{idxs, n, count, {}, {}};
    if (count > 0) {
        plan.tied = surgeon_lists(layer, n, PYX_ID(tied_channels), 2);
        plan.bins = surgeon_lists(layer, n, PYX_ID(channel_groups), 1);
    }
    return plan;
}

/// Whether the plan's choice needs more than the lowest `count` of one ranking.
bool bound(const PrunePlan &plan) { return !plan.tied.empty() || !plan.bins.empty(); }

py::list last_idxs(py::object self, py::object layer) {
    PrunePlan plan = prune_plan(self, layer);
    if (!bound(plan)) return py::list(plan.idxs[slice_from(plan.n - plan.count)]);
    std::vector<double> score;   // the last first
    for (int64_t i = 0; i < plan.n; ++i) score.push_back(static_cast<double>(plan.n - i));
    return lowest_units(self, plan, score);
}

void define_slice_pruning(py::module_ &m, const Deps &d) {
    registered(d, held_in_transforms(pyx::ClassBuilder(m, "SlicePruning", pyx::bases(d.RatioBasedChannelPrunning))
        .doc("Prunes the last output channels, those that tensor slicing would drop.")
        .attr("NAME", py::str("sprune"))
        .attr("USER_NAME", py::str("slice"))
        .attr("DEFAULTS", py::dict("ratio"_a = 0.5))
        .def("get_idxs", &last_idxs, "layer"_a, "The last prunable indices.")
        .finalize()));
}

py::object smallest_norm_idxs(const Deps &d, py::object self, py::object layer) {
    PrunePlan plan = prune_plan(self, layer);
    py::object norms = layer.attr("norm")(self.attr(PYX_ID(N)));
    if (!bound(plan)) return d.np.attr("argsort")(norms)[slice_to(plan.count)].attr("tolist")();
    std::vector<double> score;
    for (py::handle v : py::iter(d.np.attr("asarray")(norms, "dtype"_a = "float64").attr("ravel")()))
        score.push_back(v.cast<double>());
    if (static_cast<int64_t>(score.size()) != plan.n)
        pyx::raise(PyExc_ValueError, "the layer's norms give " + std::to_string(score.size()) + " values for its " +
                                         std::to_string(plan.n) + " channels");
    return lowest_units(self, plan, score);
}

py::object define_ln_channel_pruning(py::module_ &m, const Deps &d) {
    return held_in_transforms(pyx::ClassBuilder(m, "_LnChannelPruning", pyx::bases(d.RatioBasedChannelPrunning))
        .doc("Prunes the output channels of smallest weight norm.")
        .attr("N", pyx::not_implemented())
        .def("get_idxs", [&d](py::object self, py::object layer) { return smallest_norm_idxs(d, self, layer); },
             "layer"_a, "The indices of the channels of smallest N-norm.")
        .finalize());
}

void define_random_channel_pruning(py::module_ &m, const Deps &d) {
    registered(d, held_in_transforms(
                      pyx::ClassBuilder(m, "RandomChannelPruning", pyx::bases(d.RatioBasedChannelPrunning))
        .doc("Prunes output channels drawn at random.")
        .attr("NAME", py::str("rcprune"))
        .attr("USER_NAME", py::str("random"))
        .attr("DEFAULTS", py::dict("ratio"_a = 0.5))
        .def("get_idxs", [&d](py::object self, py::object layer) {
            PrunePlan plan = prune_plan(self, layer);
            if (!bound(plan)) return py::object(d.random.attr("sample")(plan.idxs, plan.count));
            std::vector<double> score;
            for (int64_t i = 0; i < plan.n; ++i) score.push_back(d.random.attr("random")().cast<double>());
            return py::object(lowest_units(self, plan, score));
        }, "layer"_a, "Prunable indices drawn at random.")
        .finalize()));
}

/// A norm pruning operator: no body of its own, only the norm order N.
void define_norm_pruning(py::module_ &m, const Deps &d, const char *name, const char *doc, const char *op_name,
                         const char *user_name, int n) {
    registered(d, held_in_transforms(pyx::ClassBuilder(m, name, pyx::bases(d.LnChannelPruning))
                      .doc(doc)
                      .attr("NAME", py::str(op_name))
                      .attr("USER_NAME", py::str(user_name))
                      .attr("DEFAULTS", py::dict("ratio"_a = 0.5))
                      .attr("N", py::int_(n))
                      .finalize()));
}

} // namespace

PYBIND11_MODULE(_channel_pruning, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    deps.ChannelPruning = define_channel_pruning(m, deps);
    deps.ChannelPruningSideEffect = define_channel_pruning_side_effect(m, deps);
    deps.RatioBasedChannelPrunning = define_ratio_based_channel_pruning(m, deps);
    define_slice_pruning(m, deps);
    deps.LnChannelPruning = define_ln_channel_pruning(m, deps);
    define_random_channel_pruning(m, deps);
    define_norm_pruning(m, deps, "L1ChannelPruning", "Prunes the output channels of smallest L1 norm.",
                        "l1cprune", "l1_norm", 1);
    define_norm_pruning(m, deps, "L2ChannelPruning", "Prunes the output channels of smallest L2 norm.",
                        "l2cprune", "l2_norm", 2);
}

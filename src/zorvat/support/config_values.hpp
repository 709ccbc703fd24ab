// Values of the run configuration that more than one module reads: the
// optimisation modes with what each implies, and the per-layer precisions. The
// conductor, the composer and the per-layer reader act on them, the
// configuration check refuses anything else.
#pragma once
#include "zorvat/support/module.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace zorvat {

/// The `optimization` modes of a run.
enum class OptimizationMode { latency, custom, quantization, compression };

/// The plans a mode runs: the user's own plan of each layer, or a bisection
/// search that trades the metric for size (compression) or for time (acceleration).
enum class ModePlans { layerwise, compression, acceleration };

/// What choosing a mode implies for the rest of the run. Each stage reads its
/// own column, so that a mode's meaning is decided here and nowhere else.
struct ModeFacts {
    OptimizationMode mode;
    const char *name;  // the configuration's `optimization` value
    ModePlans plans;
    /// The status the reference profile must hold beside the metric; a search must
    /// lower it for its result to count (the user's own plan is judged on the metric alone).
    const char *cost_key;
    /// What a search result that keeps the target but lowers no cost failed to be, for the console.
    const char *gain;
    /// A search fine-tunes between its steps by layer size and may leave a second-best model to export;
    /// the user's own plan fine-tunes with the policy the user configured and has no second best.
    bool searches;
};

inline constexpr std::array<ModeFacts, 4> kOptimizationModes{{
    {OptimizationMode::latency, "latency", ModePlans::acceleration, "execution_time", "faster", true},
    {OptimizationMode::custom, "custom", ModePlans::layerwise, "execution_time", nullptr, false},
    {OptimizationMode::quantization, "quantization", ModePlans::layerwise, "execution_time", nullptr, false},
    {OptimizationMode::compression, "compression", ModePlans::compression, "model_size", "smaller", true},
}};

/// How a refused device and a refused mode begin, wherever they are refused.
inline constexpr const char *kUnknownDevice = "Only device string value 'cpu' or 'gpu' is recognized";
inline constexpr const char *kUnknownMode = "Unknown 'optimization' value ";

/// The row of `mode` in kOptimizationModes.
inline const ModeFacts &mode_facts(OptimizationMode mode) {
    for (const ModeFacts &facts : kOptimizationModes)
        if (facts.mode == mode) return facts;
    return kOptimizationModes.front();  // not reached: every mode has its row
}

/// The mode whose name equals `value` (by Python's ==), or none for any other value.
inline std::optional<OptimizationMode> parse_optimization_mode(py::handle value) {
    for (const ModeFacts &facts : kOptimizationModes)
        if (equal(value, py::str(facts.name))) return facts.mode;
    return std::nullopt;
}

/// The names of the modes, in the table's order (what the configuration check offers).
inline std::vector<std::string> optimization_mode_names() {
    std::vector<std::string> names;
    for (const ModeFacts &facts : kOptimizationModes) names.emplace_back(facts.name);
    return names;
}

/// The per-layer precisions a "precision" entry may give: 32 keeps the layer.
inline constexpr std::array<int, 3> kLayerPrecisions{32, 2, 8};

/// Whether `precision` is one of kLayerPrecisions, as an integer: 8.0 or "8" read
/// from a file is a mistake to point out, not to guess at.
inline bool supported_precision(py::handle precision) {
    if (!PyLong_Check(precision.ptr()) || PyBool_Check(precision.ptr())) return false;
    for (int bits : kLayerPrecisions)
        if (equal(precision, py::int_(bits))) return true;
    return false;
}

} // namespace zorvat

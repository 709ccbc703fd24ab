// Values of the run configuration that more than one module reads: the
// optimisation modes and the per-layer precisions. The conductor and the
// per-layer reader act on them, the configuration check refuses anything else.
#pragma once
#include "zorvat/support/module.hpp"

#include <array>

namespace zorvat {

/// The `optimization` modes, in the order the conductor compares them.
inline constexpr std::array<const char *, 4> kOptimizationModes{"latency", "custom", "quantization", "compression"};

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

/*
 * Defines the NonFiniteInput failure out of line, so its type information lives once in the core;
 * the message names the row and point.
 */
#include "core/ensemble_view.hpp"

#include <string>

namespace vexlume {

NonFiniteInput::NonFiniteInput(std::uint64_t row, std::size_t point, std::source_location where)
    : InternalFailure("spectra must be finite, but realisation " + std::to_string(row) +
                          " holds a NaN or an infinity at point " + std::to_string(point),
                      where),
      row_(row),
      point_(point) {}

NonFiniteInput::~NonFiniteInput() = default;

}  // namespace vexlume

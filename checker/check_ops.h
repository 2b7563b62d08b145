// The check entry of other model front ends: a list of layers, serialised as a layer-IR archive in
// memory, is checked layer by layer with the checkers of one march family.
#pragma once

#include <cstdint>

#include "qxir/layer.h"

extern "C" {
/// Checks every layer of the binary layer-list archive `bytes` (`size` bytes; copied, the caller
/// keeps it) on its own for `march`, a packed march code ("Q7 ", "Q7A", "V31", "V3E", "V3S").
/// Returns 0 when every layer passes, 1 when one fails, has no checker, or the march is unknown
/// (each layer of an unknown march writes "Unsupported march <code>"). With `verbose` the
/// reports and warnings go to the error stream; without it nothing else is written. A malformed
/// archive throws the archive reader's exception (a std::exception): the caller is C++ and
/// catches it.
int32_t CheckOps(const char* bytes, uint64_t size, int32_t march, bool verbose);
}

namespace qxdk::checker {

/// One layer against the first-generation checkers (`variant`: march "Q7A"); 0 or 1.
int32_t CheckLayerQ7(const std::shared_ptr<qxir::Layer>& layer, bool variant, bool verbose);
/// One layer against the second-generation checkers (`variant`: march "V3E"); 0 or 1.
int32_t CheckLayerV31(const std::shared_ptr<qxir::Layer>& layer, bool verbose, bool variant);

}  // namespace qxdk::checker

// The model description being built while a packed model is written: the parts that the feature
// routines fill so far.
#pragma once

#include <cstdint>
#include <vector>

namespace qxdk {

/// A place in the model description before the layout exists: a zone number and a byte offset
/// from that zone's start.
struct QxDescReference {
  uint32_t zone = 0;
  uint32_t offset = 0;
};

/// The builder of a model's description record. Every offset field of its records holds, while the
/// builder is open, the index of its reference in `references`.
struct QxDesc {
  /// Zone 8: the quantisation value runs, one after another.
  std::vector<std::vector<uint8_t>> value_runs;
  /// The sum of the run lengths, each rounded up to a multiple of 4.
  uint32_t value_bytes = 0;
  std::vector<QxDescReference> references;

  /// Appends the reference (zone, offset); returns its index.
  uint32_t AddReference(uint32_t zone, uint32_t offset);
};

}  // namespace qxdk

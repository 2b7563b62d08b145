// A second-generation simulator with a real march for the unit tests: tensors placed in SRAM from
// their extents, data put in and read back through a helper unit, and a unit made ready to run
// one instruction.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/t4.h"
#include "hwmodel/feature_io.h"
#include "hwmodel/v31_simulator.h"
#include "isa/v31/v31_binst.h"
#include "march/interface/march_code.h"

namespace qxdk::testing {

/// Where one tensor lies: its range and stride registers.
struct Placement {
  isa::V31TensorRange range;
  isa::V31TensorStride stride;
};

class UnitSram {
 public:
  explicit UnitSram(uint32_t march_code = kMarchV31);

  /// Rows of their own from slice 0 for a tensor of `dims` in `series` at `bits` (4 to 32): its
  /// blocks one row apart, channels innermost, then width, height and batch.
  Placement Place(const T4<uint32_t>& dims, uint32_t series, uint32_t bits);

  /// Writes `data` (NHWC over `dims`) at `where`, zero-padding the blocks.
  template <typename T>
  void Put(const Placement& where, const T4<uint32_t>& dims, uint32_t series, const std::vector<FeatureValue<T>>& data);
  /// Reads the NHWC data of `dims` at `where`, recording nothing.
  template <typename T>
  std::vector<FeatureValue<T>> Get(const Placement& where, const T4<uint32_t>& dims, uint32_t series);

  /// Gives `unit` a timing record, a repeat count of 1 and no access records.
  void Prepare(V31ComputingModule& unit);

  V31Simulator simulator;

 private:
  uint32_t next_row_ = 0;
};

/// The values start, start + 1, ... wrapped to T.
template <typename T>
std::vector<T> Ramp(size_t count, int32_t start = 1, int32_t step = 1) {
  std::vector<T> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = static_cast<T>(start + step * static_cast<int32_t>(i));
  return values;
}

}  // namespace qxdk::testing

// The parts of the test SRAM model that its source files share: the block layout it keeps of a
// tensor, the first generation's block rules, and small helpers on elements and regions.
#pragma once

#include <cstdint>
#include <string>

#include "common/t4.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "runtime/base/element_type.h"
#include "testsupport/sram_model.h"

namespace qxdk::testing {

struct SramModel::Geometry {
  T4<uint32_t> block;  ///< the layout block
  T4<uint32_t> steps;  ///< rows from one block to the next, per direction
  T4<int32_t> phase;   ///< where the tensor's first element lies inside its block
  uint32_t element_bytes = 0;
  bool is_signed = false;
  uint32_t row_bytes = 0;  ///< bytes of one row of the tensor's slice group
};

namespace sram_model_detail {

/// Whether the model lays out `layout` with elements of `element_bytes` on the first generation;
/// when not, `why` says so.
bool FirstGenerationKnows(uint32_t layout, uint32_t element_bytes, std::string* why);

inline bool IsSignedType(uint32_t element_type) {
  return element_type == ELEMENT_TYPE_INT8 || element_type == ELEMENT_TYPE_INT16 ||
         element_type == ELEMENT_TYPE_INT32 || element_type == ELEMENT_TYPE_INT64;
}

inline uint32_t ElementBits(uint32_t element_type) {
  uint32_t bits = 0;
  if (qxrtGetElementBitSize(&bits, element_type) != 0) return 0;
  return bits;
}

/// `value` cut to `bits` bits and read back as the element type gives it.
inline int64_t WrapToBits(int64_t value, uint32_t bits, bool is_signed) {
  if (bits >= 64) return value;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  uint64_t v = static_cast<uint64_t>(value) & mask;
  if (is_signed && (v >> (bits - 1)) != 0) v |= ~mask;
  return static_cast<int64_t>(v);
}

inline int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}

inline std::string Describe(const Inst& inst) { return inst.GetTypeName() + " " + inst.name; }

inline std::string Coord(const T4<int32_t>& c) { return "(" + c.ToString(true) + ")"; }

using testing::ForEachCoord;

inline bool InsideRoot(const Tensor& tensor, const T4<int32_t>& root_coord) {
  const T4<uint32_t> extent = tensor.GetParentOrSelf()->GetAlignedDim();
  for (uint32_t d = 0; d < 4; ++d) {
    if (root_coord.dim(d) < 0 || static_cast<uint32_t>(root_coord.dim(d)) >= extent.dim(d)) return false;
  }
  return true;
}

/// The region an instruction writes in root coordinates: its written region, or the whole output.
inline Roi WrittenRootRegion(const Inst& inst) {
  if (!inst.written_roi.Empty()) return inst.written_roi;
  const Tensor& out = *inst.outputs.at(0);
  return Roi(out.root_offset, out.GetRealDim());
}

}  // namespace sram_model_detail
}  // namespace qxdk::testing

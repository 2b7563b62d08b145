// What the first-generation instruction generators share: the family traits that tell the two
// chips' instruction classes and field widths apart, the SRAM address group of an operand, the
// layout-table lookups with their fatal check, the slice-code tables and the report forms.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "common/sram_range.h"
#include "common/t4.h"
#include "isa/q7/q7_instructions.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

class Inst;
class Q7Q7AConfig;
class Tensor;

/// The first chip's ("Q7 ") classes and widths.
struct Q7Family {
  static constexpr bool kSecondRevision = false;
  using SetDdrAddr = isa::Q7SetDdrAddr;
  using SetFeatureAddr = isa::Q7SetFeatureAddr;
  using SetFeature = isa::Q7SetFeature;
  using SetConvAddr = isa::Q7SetConvAddr;
  using SetOutput = isa::Q7SetOutput;
  using SetFetchRoi = isa::Q7SetFetchRoi;
  using FetchResizedImage = isa::Q7FetchResizedImage;
  using Check = isa::Q7Check;
  using SetPostProcessBlock = isa::Q7SetPostProcessBlock;
  using SetPostProcessParam = isa::Q7SetPostProcessParam;
  using Load = isa::Q7Load;
  using LoadPyramid = isa::Q7LoadPyramid;
  using Store = isa::Q7Store;
  using Reorder = isa::Q7Reorder;
  using FetchRoi = isa::Q7FetchRoi;
  using Conv = isa::Q7Conv;
  using Pooling = isa::Q7Pooling;
  using RoiResize = isa::Q7RoiResize;
  using PostProcess = isa::Q7PostProcess;
  /// Bits of an SRAM row field.
  static constexpr uint32_t kRowBits = 10;
  /// Bits of the DDR byte count of SetDdrAddr.
  static constexpr uint32_t kByteCountBits = 20;
  /// Bytes of one unit of a load's or store's line length and line stride.
  static constexpr uint32_t kDdrLengthUnit = 1;
  /// Largest fc_h x fc_w x fc_c of a fully connected convolution, by output element type, and the
  /// bound its message names.
  static constexpr uint32_t kFcInt8Max = 16384;
  static constexpr uint32_t kFcInt8Named = 16384;
  static constexpr uint32_t kFcInt32Max = 32767;
  static constexpr uint32_t kFcInt32Named = 32768;
  /// Input widths above this are cut by the large-output splitting before a RoiResize reaches the
  /// generator; 0: no limit of its own.
  static constexpr uint32_t kRoiResizeMaxWidth = 2043;
};

/// The second revision's ("Q7A") classes and widths.
struct Q7AFamily {
  static constexpr bool kSecondRevision = true;
  using SetDdrAddr = isa::Q7ASetDdrAddr;
  using SetFeatureAddr = isa::Q7ASetFeatureAddr;
  using SetFeature = isa::Q7ASetFeature;
  using SetConvAddr = isa::Q7ASetConvAddr;
  using SetOutput = isa::Q7ASetOutput;
  using SetFetchRoi = isa::Q7ASetFetchRoi;
  using FetchResizedImage = isa::Q7AFetchResizedImage;
  using Check = isa::Q7ACheck;
  using SetPostProcessBlock = isa::Q7ASetPostProcessBlock;
  using SetPostProcessParam = isa::Q7ASetPostProcessParam;
  using Load = isa::Q7ALoad;
  using LoadPyramid = isa::Q7ALoadPyramid;
  using Store = isa::Q7AStore;
  using Reorder = isa::Q7AReorder;
  using FetchRoi = isa::Q7AFetchRoi;
  using Conv = isa::Q7AConv;
  using Pooling = isa::Q7APooling;
  using RoiResize = isa::Q7ARoiResize;
  using PostProcess = isa::Q7APostProcess;
  static constexpr uint32_t kRowBits = 11;
  static constexpr uint32_t kByteCountBits = 21;
  static constexpr uint32_t kDdrLengthUnit = 16;
  static constexpr uint32_t kFcInt8Max = 32768;
  static constexpr uint32_t kFcInt8Named = 32768;
  static constexpr uint32_t kFcInt32Max = 65535;
  static constexpr uint32_t kFcInt32Named = 65536;
  static constexpr uint32_t kRoiResizeMaxWidth = 0;
};

namespace q7_generators {

/// The layout-table row of `layout`; an id the table does not know ends in the runtime's fatal
/// check (status name, `source_id`, `line`, abort).
const qxrt_layout_info_t& LayoutInfoOrDie(uint32_t layout, const char* source_id, int line);
/// The table name of `layout` (ids the table does not know end as in LayoutInfoOrDie).
const char* LayoutName(uint32_t layout);

/// The internal-error form of the assembler proper that ends with exit status 2: the report line,
/// a line end after the message, the contact line and a line end.
[[noreturn]] void ReportInternalErrorAndExit(const char* source_id, int line, const std::string& message);

/// The four values an instruction carries for one operand's place in SRAM.
struct SramAddressGroup {
  uint32_t base = 0;        ///< the range's first slice / 4
  uint32_t last_slice = 0;  ///< the range's slice groups minus one
  uint32_t row = 0;         ///< the row of the region's first position
  uint32_t slice = 0;       ///< the slice group of that position inside the range
};

/// Slice groups minus one of `range`: (first-row offset + size) over the slice height, rounded up.
uint32_t LastSliceIndex(const SramRange& range);

/// The checks of an operand's placement, each an internal error with an empty message at
/// `line` .. `line + 2`: its position valid for the march, `range` valid for it, its position
/// inside its own range.
void CheckOperandPlacement(const Q7Q7AConfig& march, const Tensor& tensor, const SramRange& range,
                           const char* source_id, int line);

/// The address group of `coord` (in the tensor's own coordinates) of `tensor` inside `range`: the
/// checks of CheckOperandPlacement, then the coordinate's position, which must lie inside `range`
/// (an internal error with an empty message at `line + 3`).
SramAddressGroup GetSramAddressGroup(const Q7Q7AConfig& march, const Tensor& tensor, const SramRange& range,
                                     const T4<int32_t>& coord, const char* source_id, int line);

/// The SRAM position of `coord` (the tensor's own coordinates) for a caller that holds the
/// tensor's layout `block` and SRAM byte `steps` and has made the checks of CheckOperandPlacement
/// with `range`: the rest of the checks GetSramPositionOfCoordEx makes ("'s sram range is
/// invalid." for the tensor's own range when it is not `range`, "'s sram group width is
/// incorrect.", the coordinate's alignment to `block`), then the tensor's first position advanced
/// by the coordinate's rows inside its own range.
SramPosition PositionOfBlockCoord(const Q7Q7AConfig& march, const Tensor& tensor, const SramRange& range,
                                  const T4<int32_t>& coord, const T4<uint32_t>& block, const T4<uint32_t>& steps);

/// The region of `tensor` that `requested` (in root coordinates) asks for, in the tensor's own
/// coordinates and clipped to its real extent; `own` receives the unclipped form.
Roi ClipToTensor(const Tensor& tensor, const Roi& requested, Roi* own = nullptr);

/// The block of the tensor's layout (PE count applied), after checking that its minimum
/// alignment is a whole number of blocks (FailTensorAlignmentDim otherwise).
T4<uint32_t> CheckedLayoutBlock(const Tensor& tensor);

/// The code of `slices` SRAM slices per layout block in a load's slice-code field (4 -> 0,
/// 8 -> 1, 64 -> 2); -1 for a count without one.
int32_t LoadSliceCode(uint32_t slices);
/// The same for a store, which also has 16 -> 3.
int32_t StoreSliceCode(uint32_t slices);

}  // namespace q7_generators
}  // namespace qxdk

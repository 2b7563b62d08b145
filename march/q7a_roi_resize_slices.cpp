// The output ranges of the second revision's RoiResize instructions chosen so that the block the
// resizer touches at the previous resize's slice group is never the input's first block.
#include "march/q7a_roi_resize_slices.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

// Field positions of the settings a RoiResize reads.
constexpr size_t kOutputSlice = 0, kInputSlice = 1, kOutputLastSlice = 2, kOutputBase = 4, kOutputRow = 5,
                 kInputBase = 6;
constexpr size_t kInputGroupsM1 = 4;
constexpr size_t kSpaceToDepth = 3, kFamily = 5, kRowStride = 6, kGroupStride = 7, kHeightM1 = 8, kWidthM1 = 9;

// The output layout of a RoiResize by its layout family and space-to-depth selector; 0 when the
// fields name none.
uint32_t OutputLayout(uint32_t family, uint32_t selector) {
  static const std::array<std::array<uint32_t, 2>, 3> kLayouts = {{
      {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D},
      {LAYOUT_NCHW_32C, LAYOUT_NCHW_32C},
      {LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W16C_S2D},
  }};
  if (family > 2 || selector > 1) return 0;
  return kLayouts[family][selector];
}

bool BlocksOverlap(uint32_t a, uint32_t a_size, uint32_t b, uint32_t b_size) {
  return a < b + b_size && b < a + a_size;
}

bool Fits(const isa::Q7FamilyBInst& inst, size_t index, uint32_t value) {
  return value <= inst.GetFields()[index].Max();
}

// One RoiResize with the three settings before it.
void KeepClear(const MarchConfig& march, isa::Q7FamilyBInst& addr, const isa::Q7FamilyBInst& feature,
               const isa::Q7FamilyBInst& output, uint32_t& left_slice) {
  const uint32_t layout = OutputLayout(output.GetFieldValue(kFamily), output.GetFieldValue(kSpaceToDepth));
  if (layout == 0) return;
  const uint32_t in_step = march.GetBlockSizeInWords(LAYOUT_NHCW_8W4C, 8);
  const uint32_t out_step = march.GetBlockSizeInWords(layout, 8);
  const uint32_t height = march.slice_height;
  const uint32_t in_x = 4 * addr.GetFieldValue(kInputBase) + in_step * addr.GetFieldValue(kInputSlice);

  // The rows the output's write walks past its first one: its channel blocks, its rows and the
  // rows of one line of blocks.
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  const T4<uint32_t> shape(1, output.GetFieldValue(kHeightM1) + 1, output.GetFieldValue(kWidthM1) + 1,
                           4 * (feature.GetFieldValue(kInputGroupsM1) + 1));
  const T4<uint32_t> aligned = shape.AlignCeil(block);
  const uint64_t line_rows =
      uint64_t{block.reduceMultiply()} * aligned.w / block.w / (uint64_t{out_step} * march.slice_word);
  if (line_rows == 0) QXDK_INTERNAL_ERROR();
  const uint64_t walked = uint64_t{aligned.c / block.c - 1} * output.GetFieldValue(kGroupStride) +
                          uint64_t{aligned.h - 1} * output.GetFieldValue(kRowStride) + line_rows - 1;

  uint32_t start = 4 * addr.GetFieldValue(kOutputBase);
  uint32_t groups = addr.GetFieldValue(kOutputLastSlice) + 1;
  uint32_t slice = addr.GetFieldValue(kOutputSlice);
  const uint32_t first_x = start + out_step * slice;
  const uint64_t first_row = uint64_t{slice} * height + addr.GetFieldValue(kOutputRow);
  const bool wraps = first_row + walked >= uint64_t{groups} * height;
  if (BlocksOverlap(start + out_step * left_slice, out_step, in_x, in_step) && !wraps &&
      first_x >= out_step * left_slice) {
    const uint32_t moved_start = first_x - out_step * left_slice;
    const uint32_t moved_groups = groups - slice + left_slice;
    if (moved_start % 4 == 0 && Fits(addr, kOutputBase, moved_start / 4) &&
        Fits(addr, kOutputLastSlice, moved_groups - 1) && Fits(addr, kOutputSlice, left_slice)) {
      addr.SetFieldValue(kOutputBase, moved_start / 4);
      addr.SetFieldValue(kOutputLastSlice, moved_groups - 1);
      addr.SetFieldValue(kOutputSlice, left_slice);
      start = moved_start;
      groups = moved_groups;
      slice = left_slice;
    }
  }
  const uint64_t last_row =
      (uint64_t{slice} * height + addr.GetFieldValue(kOutputRow) + walked) % (uint64_t{groups} * height);
  left_slice = static_cast<uint32_t>(last_row / height);
}

}  // namespace

void KeepResizeInputsClearOfLeftSlice(const MarchConfig& march, BInstList& insts, uint32_t& left_slice) {
  isa::Q7FamilyBInst* addr = nullptr;
  const isa::Q7FamilyBInst* feature = nullptr;
  const isa::Q7FamilyBInst* output = nullptr;
  for (const std::shared_ptr<BInst>& inst : insts) {
    auto* q7 = dynamic_cast<isa::Q7FamilyBInst*>(inst.get());
    if (q7 == nullptr || !q7->IsSecondRevision()) continue;
    switch (static_cast<isa::Q7Opcode>(q7->GetOpcode())) {
      case isa::Q7Opcode::kSetFeatureAddr:
        addr = q7;
        break;
      case isa::Q7Opcode::kSetFeature:
        feature = q7;
        break;
      case isa::Q7Opcode::kSetOutput:
        output = q7;
        break;
      case isa::Q7Opcode::kRoiResize:
        if (addr == nullptr || feature == nullptr || output == nullptr)
          QXDK_INTERNAL_ERROR("RoiResize without its settings");
        KeepClear(march, *addr, *feature, *output, left_slice);
        break;
      default:
        break;
    }
  }
}

}  // namespace qxdk

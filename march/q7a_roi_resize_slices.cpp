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

// One RoiResize with the three settings before it, and the slice group left before it.
struct Resize {
  isa::Q7FamilyBInst* addr = nullptr;
  const isa::Q7FamilyBInst* feature = nullptr;
  const isa::Q7FamilyBInst* output = nullptr;
  uint32_t left_before = 0;
};

// What a resize's place depends on beyond its output range: the block sizes of its input and
// output, its input's first slice, and the rows its output's write walks past its first one.
struct Walk {
  uint32_t in_step = 0;
  uint32_t out_step = 0;
  uint32_t in_x = 0;
  uint64_t walked = 0;
};

// False when the output fields name no layout.
bool WalkOf(const MarchConfig& march, const Resize& r, Walk& walk) {
  const uint32_t layout = OutputLayout(r.output->GetFieldValue(kFamily), r.output->GetFieldValue(kSpaceToDepth));
  if (layout == 0) return false;
  walk.in_step = march.GetBlockSizeInWords(LAYOUT_NHCW_8W4C, 8);
  walk.out_step = march.GetBlockSizeInWords(layout, 8);
  walk.in_x = 4 * r.addr->GetFieldValue(kInputBase) + walk.in_step * r.addr->GetFieldValue(kInputSlice);

  // Its channel blocks, its rows and the rows of one line of blocks.
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  const T4<uint32_t> shape(1, r.output->GetFieldValue(kHeightM1) + 1, r.output->GetFieldValue(kWidthM1) + 1,
                           4 * (r.feature->GetFieldValue(kInputGroupsM1) + 1));
  const T4<uint32_t> aligned = shape.AlignCeil(block);
  const uint64_t line_rows =
      uint64_t{block.reduceMultiply()} * aligned.w / block.w / (uint64_t{walk.out_step} * march.slice_word);
  if (line_rows == 0) QXDK_INTERNAL_ERROR();
  walk.walked = uint64_t{aligned.c / block.c - 1} * r.output->GetFieldValue(kGroupStride) +
                uint64_t{aligned.h - 1} * r.output->GetFieldValue(kRowStride) + line_rows - 1;
  return true;
}

uint32_t RangeStart(const isa::Q7FamilyBInst& addr) { return 4 * addr.GetFieldValue(kOutputBase); }

uint64_t FirstRow(const MarchConfig& march, const isa::Q7FamilyBInst& addr) {
  return uint64_t{addr.GetFieldValue(kOutputSlice)} * march.slice_height + addr.GetFieldValue(kOutputRow);
}

uint64_t RangeRows(const MarchConfig& march, const isa::Q7FamilyBInst& addr) {
  return uint64_t{addr.GetFieldValue(kOutputLastSlice) + 1} * march.slice_height;
}

bool Wraps(const MarchConfig& march, const Resize& r, const Walk& walk) {
  return FirstRow(march, *r.addr) + walk.walked >= RangeRows(march, *r.addr);
}

// Whether the block the resizer touches at group `left` of the output range is the input's first.
bool TouchesInput(const Resize& r, const Walk& walk, uint32_t left) {
  return BlocksOverlap(RangeStart(*r.addr) + walk.out_step * left, walk.out_step, walk.in_x, walk.in_step);
}

// The slice group of the range where the output's last row lies.
uint32_t LeftAfter(const MarchConfig& march, const Resize& r, const Walk& walk) {
  const uint64_t last_row = (FirstRow(march, *r.addr) + walk.walked) % RangeRows(march, *r.addr);
  return static_cast<uint32_t>(last_row / march.slice_height);
}

// Describes the output range with its first block at group `slice` of it and the same end; false,
// with nothing changed, when that range would start before the first slice or the fields cannot
// describe it.
bool DescribeFrom(isa::Q7FamilyBInst& addr, uint32_t out_step, uint32_t slice) {
  const uint32_t old_slice = addr.GetFieldValue(kOutputSlice);
  const uint32_t first_x = RangeStart(addr) + out_step * old_slice;
  const uint32_t groups = addr.GetFieldValue(kOutputLastSlice) + 1;
  if (first_x < out_step * slice || groups + slice <= old_slice) return false;
  const uint32_t start = first_x - out_step * slice;
  const uint32_t moved_groups = groups - old_slice + slice;
  if (start % 4 != 0 || !Fits(addr, kOutputBase, start / 4) || !Fits(addr, kOutputLastSlice, moved_groups - 1) ||
      !Fits(addr, kOutputSlice, slice)) {
    return false;
  }
  addr.SetFieldValue(kOutputBase, start / 4);
  addr.SetFieldValue(kOutputLastSlice, moved_groups - 1);
  addr.SetFieldValue(kOutputSlice, slice);
  return true;
}

// Keeps one resize clear of the group `left` left before it where its range can be described from
// its first block back by that many groups (an output that wraps is kept: its wrapped rows would
// move); `left` ends as the group it leaves. False when its input's first block stays touched.
bool KeepClear(const MarchConfig& march, const Resize& r, uint32_t& left) {
  Walk walk;
  if (!WalkOf(march, r, walk)) return true;
  const uint32_t before = left;
  if (TouchesInput(r, walk, before) && !Wraps(march, r, walk)) DescribeFrom(*r.addr, walk.out_step, before);
  left = LeftAfter(march, r, walk);
  return !TouchesInput(r, walk, before);
}

// The output field values DescribeFrom changes, to put back.
struct OutputRange {
  uint32_t base;
  uint32_t last_slice;
  uint32_t slice;
};

OutputRange RangeOf(const isa::Q7FamilyBInst& addr) {
  return {addr.GetFieldValue(kOutputBase), addr.GetFieldValue(kOutputLastSlice), addr.GetFieldValue(kOutputSlice)};
}

void Restore(isa::Q7FamilyBInst& addr, const OutputRange& range) {
  addr.SetFieldValue(kOutputBase, range.base);
  addr.SetFieldValue(kOutputLastSlice, range.last_slice);
  addr.SetFieldValue(kOutputSlice, range.slice);
}

// A resize whose range cannot start far enough back (its output's first block lies in the range's
// first groups) has the group it is left changed instead: the resize before it in the call gets
// its range described from its first block back by one group more at a time, so that it ends at a
// group further on, until the block the current resize touches there is no longer its input's
// first. The earlier resize must stay clear of its own input, and its output must not wrap, so
// that no row it writes moves. Nothing changes when no such range is found; `current.left_before`
// becomes the group the earlier resize now leaves.
bool ClearThroughPrevious(const MarchConfig& march, const Resize& previous, Resize& current, uint32_t& left) {
  Walk walk;
  if (!WalkOf(march, previous, walk) || Wraps(march, previous, walk)) return false;
  const OutputRange kept = RangeOf(*previous.addr);
  const OutputRange kept_current = RangeOf(*current.addr);
  for (uint32_t back = 1; DescribeFrom(*previous.addr, walk.out_step, kept.slice + back); ++back) {
    const uint32_t moved_before = LeftAfter(march, previous, walk);
    uint32_t moved_left = moved_before;
    if (!TouchesInput(previous, walk, previous.left_before) && KeepClear(march, current, moved_left)) {
      current.left_before = moved_before;
      left = moved_left;
      return true;
    }
    Restore(*current.addr, kept_current);
    Restore(*previous.addr, kept);
  }
  Restore(*previous.addr, kept);
  return false;
}

}  // namespace

void KeepResizeInputsClearOfLeftSlice(const MarchConfig& march, BInstList& insts, uint32_t& left_slice) {
  isa::Q7FamilyBInst* addr = nullptr;
  const isa::Q7FamilyBInst* feature = nullptr;
  const isa::Q7FamilyBInst* output = nullptr;
  Resize previous;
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
      case isa::Q7Opcode::kRoiResize: {
        if (addr == nullptr || feature == nullptr || output == nullptr)
          QXDK_INTERNAL_ERROR("RoiResize without its settings");
        Resize current{addr, feature, output, left_slice};
        uint32_t left = left_slice;
        if (!KeepClear(march, current, left) && previous.addr != nullptr && previous.addr != addr) {
          ClearThroughPrevious(march, previous, current, left);
        }
        left_slice = left;
        previous = current;
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace qxdk

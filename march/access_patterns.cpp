// The access patterns of a tensor's region: its SRAM walk, the first generation's DDR walk, the
// directions a transfer must be cut along, and the SRAM row steps an Inst spends on each tensor.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/load_store_inst.h"
#include "inst/tensor.h"
#include "march/interface/access_pattern.h"
#include "march/march_config_common.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

void CheckDirection(int32_t direction) {
  if (direction < 0 || direction > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", direction);
}

// An unset alignment (zero) constrains nothing.
T4<uint32_t> NoZeroDims(T4<uint32_t> a) {
  for (uint32_t d = 0; d < 4; ++d) a.dim(d) = std::max(a.dim(d), 1u);
  return a;
}

}  // namespace

namespace {

// The merged SRAM walk of a region held without heap storage: the unit and at most one level per
// direction. A transfer's cost asks for its cut directions once per tile instruction, and a
// vector per level made that question a dozen allocations.
struct SramWalk {
  struct Level {
    std::array<uint32_t, 4> directions{};
    uint32_t direction_count = 0;
    uint32_t count = 0;
    uint32_t stride = 0;
  };
  std::array<Level, 5> levels;
  size_t size = 0;

  // MergeAccessPattern applied level by level as the walk is built: a level of count 1 after the
  // unit is dropped, one that continues the last kept level is folded into it.
  void Add(uint32_t direction, uint32_t count, uint32_t stride) {
    if (count == 1) return;
    Level& last = levels[size - 1];
    if (static_cast<uint64_t>(last.count) * last.stride == stride) {
      last.directions[last.direction_count++] = direction;
      last.count *= count;
      return;
    }
    levels[size++] = Level{{direction, 0, 0, 0}, 1, count, stride};
  }
};

SramWalk MakeSramWalk(const MarchConfig& march, const Tensor& tensor, const Roi& region) {
  const T4<uint32_t> aligned = tensor.GetAlignedDim();
  for (uint32_t d = 0; d < 4; ++d) {
    // The region is in root coordinates; a child's aligned extent starts at its offset.
    const int64_t begin = int64_t{region.coord.dim(d)} - tensor.root_offset.dim(d);
    if (begin + region.size.dim(d) > aligned.dim(d)) {
      QXDK_INTERNAL_ERROR(
          "accessed ROI may exceed real dim in SRAM, but not aligned dim in SRAM (accessing other tensors' data)");
    }
  }
  const T4<uint32_t> block = tensor.GetAlignmentDim();
  if (!region.size.IsAligned(NoZeroDims(tensor.attributes->min_loadstore_alignment))) {
    QXDK_INTERNAL_ERROR("aligned sram roi size is not aligned load/store alignment");
  }
  const uint32_t block_rows = tensor.GetSramBlockBytes(march);
  const T4<uint32_t> blocks = region.size.DivExactly(block);
  const T4<uint32_t> steps = tensor.GetSramByteSteps(march);
  SramWalk walk;
  walk.levels[0] = SramWalk::Level{{}, 0, block_rows, 1};
  walk.size = 1;
  for (int32_t axis : GetLayoutDimOrder(tensor.GetLayout())) {
    CheckDirection(axis);
    const auto a = static_cast<uint32_t>(axis);
    walk.Add(a, blocks.dim(a), steps.dim(a));
  }
  return walk;
}

}  // namespace

AccessPattern GetSramAccessPattern(const MarchConfig& march, const Tensor& tensor, const Roi& region) {
  const SramWalk walk = MakeSramWalk(march, tensor, region);
  AccessPattern pattern(walk.size);
  for (size_t i = 0; i < walk.size; ++i) {
    const SramWalk::Level& level = walk.levels[i];
    pattern[i].directions.assign(level.directions.begin(), level.directions.begin() + level.direction_count);
    pattern[i].count = level.count;
    pattern[i].stride = level.stride;
  }
  return pattern;
}

AccessPattern GetDdrAccessPattern(const MarchConfig& march, const Tensor& root, const Roi& region) {
  if (march.march != kMarchQ7 && march.march != kMarchQ7A) {
    QXDK_INTERNAL_ERROR("get ddr access pattern is not implemented for Vorlek");
  }
  if (!root.IsRoot()) QXDK_INTERNAL_ERROR("invalid root tensor");
  const TensorAttributes& a = *root.attributes;
  const bool native_inside = a.alternate_reduced_alignment && a.reduced_alignment_layout == LAYOUT_NHWC_NATIVE;
  if (a.input_source != kInputFromResizer && !native_inside) {
    for (uint32_t d = 0; d < 4; ++d) {
      if (static_cast<int64_t>(region.coord.dim(d)) + region.size.dim(d) > static_cast<int64_t>(a.ddr_dim.dim(d))) {
        QXDK_INTERNAL_ERROR(
            "access can exceed real dim, but should not exceed aligned dim to avoid illegal memory access (except "
            "resizer and software transposed)");
      }
    }
  }
  const T4<uint32_t> block = root.GetDdrBlockDim();
  const T4<uint32_t> counts = region.size.DivExactly(block);
  const T4<uint32_t> strides = march.GetTensorByteStrides(root, true);
  const std::array<int32_t, 4> order = GetLayoutDimOrder(root.GetLayout());
  const uint32_t unit = block.reduceMultiply() * root.GetElementByteSize();
  if (!native_inside) return MergeAccessPattern(MakeAccessPattern(unit, counts, strides, order));
  // The elements of each DDR block lie in plain NHWC order.
  const T4<uint32_t> element_strides =
      GetLayoutByteStrides(/*NHWC order=*/0, {1, 1, 1, 1}, a.ddr_dim, root.GetElementBitSize());
  AccessPattern pattern{{{}, root.GetElementByteSize(), 1}};
  for (uint32_t d : {3u, 2u, 1u, 0u}) {
    if (block.dim(d) > 1) pattern.push_back({{}, block.dim(d), element_strides.dim(d)});
  }
  for (int32_t axis : order) {
    CheckDirection(axis);
    const auto d = static_cast<uint32_t>(axis);
    pattern.push_back({{d}, counts.dim(d), strides.dim(d)});
  }
  return MergeAccessPattern(pattern);
}

std::vector<uint32_t> MarchConfigCommon::GetTensorAccessBlocks(const Tensor& tensor, const Roi& region) const {
  // ReduceAccessPattern without overlap over the merged walk (merging it again changes nothing):
  // each level after the unit takes the next hardware level whose limit exceeds its stride, or
  // is cut along its directions when none is left.
  const SramWalk walk = MakeSramWalk(*this, tensor, region);
  std::vector<uint32_t> cuts;
  size_t level = 0;
  for (size_t i = 1; i < walk.size; ++i) {
    const SramWalk::Level& e = walk.levels[i];
    while (level < sram_stride_limits.size() && e.stride >= sram_stride_limits[level]) ++level;
    if (level < sram_stride_limits.size()) {
      ++level;
    } else {
      cuts.insert(cuts.end(), e.directions.begin(), e.directions.begin() + e.direction_count);
    }
  }
  return cuts;
}

bool MarchConfigCommon::SramAccessWrapsAround(bool is_load, const Inst& inst, const Tensor& tensor,
                                              const Roi& region) const {
  std::array<uint8_t, 4> end_flags{0, 0, 0, 0};
  if (const auto* load_store = dynamic_cast<const LoadStoreInst*>(&inst)) end_flags = load_store->direction_flags;
  const Roi root_region(region.coord + tensor.root_offset, region.size);
  const Roi sram = Inst::GetClippedSramRoi(is_load, end_flags, tensor, root_region, this);
  const T4<uint32_t> steps = tensor.GetSramByteSteps(*this);
  auto check_consecutive = [&] {
    if (!GetTensorAccessBlocks(tensor, sram).empty()) {
      QXDK_INTERNAL_ERROR("the accessed ROI is not consecutive in SRAM");
    }
  };
  check_consecutive();
  const SramRange& range = tensor.sram_range;
  if (!range.IsValid(this)) QXDK_INTERNAL_ERROR("tensor ", tensor.name, " sram range is invalid");
  const SramPosition first = GetSramPositionOfCoord(tensor, *this, region.coord.ToUnsigned(), nullptr);
  if (first.byte_offset != 0) QXDK_INTERNAL_ERROR("tensor ", tensor.name, " first sram position is invalid");
  // The rows from the first position to the end of the range's last slice group.
  const uint32_t groups = static_cast<uint32_t>(
      (static_cast<uint64_t>(range.slice_offset) + range.size + range.slice_height - 1) / range.slice_height);
  const uint32_t room =
      (groups - range.GetSliceIndex(first)) * slice_height - static_cast<uint32_t>(first.GetSliceOffset());
  check_consecutive();
  const T4<uint32_t> block = GetLayoutBlockShape(tensor.GetLayout());
  uint64_t needed = tensor.GetSramBlockBytes(*this);
  for (uint32_t d = 0; d < 4; ++d) {
    needed += ((static_cast<uint64_t>(region.size.dim(d)) + block.dim(d) - 1) / block.dim(d) - 1) * steps.dim(d);
  }
  return needed > room;
}

std::vector<uint64_t> MarchConfigCommon::GetTensorBlockSteps(const Inst& inst, bool with_direction,
                                                             uint32_t direction) const {
  const size_t count = inst.inputs.size() + inst.outputs.size();
  std::vector<uint64_t> steps(count, 0);
  if (GetExecutionTarget(inst) != 1 || inst.outputs.empty()) return steps;
  const Tensor& out_root = *inst.outputs.at(0)->GetParentOrSelf();
  const T4<uint32_t>& out_real = out_root.GetRealDim();
  const Roi written = inst.GetOutputWrittenRoi();
  std::vector<Roi> regions;
  if (written.size == out_real) {
    for (size_t i = 0; i < count; ++i)
      regions.emplace_back(T4<int32_t>(0, 0, 0, 0), inst.GetInputOutput(i)->GetRealDim());
  } else {
    if (inst.outputs.size() != 1) QXDK_NOT_IMPLEMENTED("do not know how to infer ROI");
    RoiInferOptions options;
    options.march_config = this;
    options.split_count = inst.split_count;
    options.split_index = inst.split_index;
    regions = inst.InferAllRoisBackward({written}, options);
  }
  for (size_t i = 0; i < count; ++i) {
    const Tensor& t = *inst.GetInputOutput(static_cast<uint32_t>(i));
    if (!t.IsFeature() || !t.IsSramNeeded()) continue;
    T4<uint32_t> block;
    uint64_t offsets = 1;
    if (t.GetLayout() != LAYOUT_NHWC_NATIVE) {
      block = t.GetAlignmentDim();
      offsets = GetBlockOffsetCount(t.GetLayout(), t.GetElementBitSize());
      QXDK_ASSERT(block.reduceMultiply() != 0);
      QXDK_ASSERT(offsets != 0);
    } else {
      if (!with_direction) continue;
      CheckDirection(static_cast<int32_t>(direction));
      block = {1, 1, 1, 1};
      block.dim(direction) = std::min<uint32_t>(inst.pe_number, pe_num);
      block = block * block_shape_by_bits.at(t.GetElementBitSize());
      QXDK_ASSERT(block.reduceMultiply() != 0);
    }
    const Roi& r = regions.at(i);
    if (r.size.reduceMultiply() == 0) continue;
    const Roi own(r.coord - t.root_offset, r.size);
    const Roi clipped = own.Intersect(Roi(T4<int32_t>(0, 0, 0, 0), t.GetRealDim()));
    const Roi aligned = clipped.AlignOutward(block);
    steps[i] = static_cast<uint64_t>(aligned.size.DivExactly(block).reduceMultiply()) * offsets;
  }
  if (inst.GetType() == SLICE_FILL && !steps.empty()) {
    const uint64_t smallest = *std::min_element(steps.begin(), steps.end());
    std::fill(steps.begin(), steps.end(), smallest);
  }
  return steps;
}

}  // namespace qxdk

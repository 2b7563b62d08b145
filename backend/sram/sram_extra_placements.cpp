// The second generation's special SRAM placements: shared-convolution tensors in two halves and
// the allocation of a single broadcast convolution, every tensor alone in two or four buffers.
#include "backend/sram/sram_extra_placements.h"

#include <algorithm>
#include <string>

#include "backend/layer_group/layer_group.h"
#include "backend/sram/sram_layer_group_fields.h"
#include "backend/sram/sram_requests.h"
#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// A slice is counted as 64 row blocks, so a block is slice_height / 64 rows. Both placement paths
// round block counts up to multiples of 64 to get whole slice groups.
constexpr uint32_t kRowBlocksPerGroup = 64;

// Sets the circular flag of a placement: features and SRAM buffers get it, while weights, biases
// and other kinds do not unless one of these two tests also matches.
bool IsCircular(const Tensor& tensor) { return tensor.IsFeature() || tensor.IsSramBuffer(); }

// Copies over the per-tensor fields but leaves sram_ranges and sram_positions empty for the caller
// to fill in step with each other. first_h_offset must stay zero, as AllocateSpecialTensors checks
// before returning.
TensorSramAllocation EntryOf(const TensorSramInfo& info) {
  TensorSramAllocation entry;
  entry.allocated_dim = info.allocated_dim;
  entry.w_bloat_size = info.w_bloat_size;
  entry.roi_h_speed = info.roi_h_speed;
  entry.first_h_offset = 0;
  entry.is_group_tensor = info.is_group_tensor;
  return entry;
}

// The broadcast convolution's preconditions, checked again before every buffer is placed.
const ConvInst& CheckBroadcastConv(const LayerGroup& group, const layer_group_choices_t& choices) {
  if ((group.flags2_ & kLgFlag2BroadcastEligible) == 0 || choices.share_conv_fin == 0) {
    QXDK_INTERNAL_ERROR("invalid choice for this try");
  }
  // A group of the wrong size, another instruction type and a failed cast all end up as nullptr,
  // so the one check below covers them. The returned reference points into the group, which must
  // outlive it.
  const auto* conv = group.insts_.size() == 1 && group.insts_[0]->GetType() == CONV
                         ? dynamic_cast<const ConvInst*>(group.insts_[0].get())
                         : nullptr;
  if (conv == nullptr) QXDK_INTERNAL_ERROR("invalid inst for broadcast conv");
  const T4<uint32_t>& sn = choices.sn;
  // The work has to be split along c and along no other dimension, so c = 1 is refused just like
  // n, h or w above 1.
  if (sn.n != 1 || sn.h != 1 || sn.w != 1 || sn.c == 1) QXDK_INTERNAL_ERROR("invalid splitting number");
  return *conv;
}

bool HasCopies(const TensorSramAllocation& entry, size_t count) {
  return entry.sram_ranges.size() == count && entry.sram_positions.size() == count;
}

}  // namespace

// Searches from the last input to the first, so with several padded inputs the last one wins.
// Returns nullptr when there is none, which callers treat as a convolution without a mask. The
// instruction's input list keeps the tensor; the caller gets a plain pointer.
Tensor* GetWeightMaskInput(const Inst& inst) {
  for (size_t i = inst.inputs.size(); i-- > 0;) {
    if (inst.inputs[i]->GetTensorType() == kTensorPadded) return inst.inputs[i].get();
  }
  return nullptr;
}

// Tells whether the data covers an even number of slice groups with its midpoint exactly on a
// slice boundary. With a slice height of 256, offset 61 and size 390 pass: the end at 451 needs 2
// groups, and 61 + 195 = 256. Offset 0 and size 256 fail, having 1 group. The allocation must hold
// exactly one range and one position, otherwise this is an internal error rather than false.
bool IsHalvedAllocation(const SramAllocator& allocator, const TensorSramAllocation& allocation) {
  if (allocation.sram_ranges.size() != 1 || allocation.sram_positions.size() != 1) {
    QXDK_INTERNAL_ERROR("invalid allocate result size.");
  }
  const SramRange& range = allocation.sram_ranges[0];
  const uint32_t h = allocator.march_config->slice_height;
  const uint32_t groups = AlignCeil<uint32_t>(range.size + range.slice_offset, range.slice_height) / range.slice_height;
  return groups % 2 == 0 && (range.slice_offset + range.size / 2) % h == 0 &&
         allocation.sram_positions[0].slice_offset == range.slice_offset;
}

// Places one tensor so that its two equal halves meet at a slice boundary, the layout
// IsHalvedAllocation tests for. An empty map means that it does not fit; broken preconditions
// raise an internal error instead. The caller must have set is_shared_conv_output on the tensor's
// info.
TensorSramAllocationMap PlaceSharedConvTensor(SramAllocator& allocator, const SramTensorList& group,
                                              const TensorSramInfoMap& infos, bool from_bottom, int32_t spare_rows) {
  if (group.size() != 1) QXDK_INTERNAL_ERROR("Only one tensor used by shared conv can be allocated sram at a time");
  const Tensor* t = group.front();
  const TensorSramInfo& info = infos.at(t);
  if (!info.is_shared_conv_output) QXDK_INTERNAL_ERROR("here should be tensor used by shared conv");
  const MarchConfig& march = *allocator.march_config;

  const uint32_t w = TensorBlockUnits(*t, march);
  const T4<uint32_t>& align = t->attributes->stage_dim_a;
  const bool constant = t->IsWeight() || t->IsBias();
  // Rounding to twice the stage alignment keeps each half aligned by itself. Constants are halved
  // along n, other tensors along c.
  const T4<uint32_t> unit = constant ? T4<uint32_t>(2 * align.n, 1, 1, 1) : T4<uint32_t>(1, 1, 1, 2 * align.c);
  const T4<uint32_t> a = info.allocated_dim.AlignCeil(unit);
  // Gives up when rounding would double the channels or worse. With align.c = 16 the unit is 32,
  // so c = 16 grows to 32 and is refused, while c = 48 grows to 64 and is accepted.
  if (a.c >= 2 * info.allocated_dim.c) return {};
  if (info.power_of_two_rows) QXDK_INTERNAL_ERROR("The sharing mode range size is accurately calculated");

  // An even block count lets both halves get the same number of blocks.
  const uint32_t e = AlignCeil<uint32_t>(allocator.ComputeRowBlocks(t, a, false, info.extra_rows, false).need, 2);
  const uint32_t half = e / 2;
  // Spare groups are granted just to tensors narrower than a third of the slices, and a negative
  // request counts as zero.
  const uint32_t g = w < march.slice_num / 3 ? static_cast<uint32_t>(std::max(spare_rows, 0)) : 0;
  // Each half is rounded up to whole groups separately, since the halves lie on opposite sides of
  // a boundary. For e = 100, half is 50 and each side takes one group, so r = 2 without spare
  // groups.
  const uint32_t r = g + 2 * (AlignCeil<uint32_t>(half, kRowBlocksPerGroup) / kRowBlocksPerGroup);
  if (t->IsFeature() && r > SramAllocator::kMaxPartialGroupRows) return {};
  const uint32_t n = w * r;
  // Ping-pong needs two copies of n slices, searched for as one contiguous run so that the second
  // can start right after the first.
  const uint32_t count = info.ping_pong ? 2 * n : n;
  const uint32_t alignment = march.slice_group_map.at(w);
  const uint32_t s = constant ? allocator.FindFreeSlicesForWeights(count, alignment, from_bottom)
                              : allocator.FindFreeSlices(count, alignment, from_bottom);
  if (s == SramAllocator::kNoFreeSlices) return {};

  const uint64_t bits = uint64_t{a.reduceMultiply()} * t->GetElementBitSize();
  const uint64_t bytes = DivExactly<uint64_t>(bits, 8);
  const uint64_t row_bytes = uint64_t{march.slice_word} * w * GetLayoutPeNumber(t->GetLayout());
  // The row count is rounded up to an even number so that it splits into equal halves; this also
  // keeps the leftover computed below even.
  const uint32_t size =
      AlignCeil<uint32_t>(CheckedCast<uint32_t>(AlignCeil<uint64_t>(bytes, row_bytes) / row_bytes), 2);
  const uint32_t rpb = march.slice_height / kRowBlocksPerGroup;
  // Blocks left empty ahead of the first half so that it ends at the group boundary: half = 50
  // gives pad = 14, and 14 + 50 = 64.
  const uint32_t pad = AlignCeil<uint32_t>(half, kRowBlocksPerGroup) - half;
  // The data sits in the middle of its row blocks: half of what is left over on either side.
  const int64_t spare_rows_of_blocks = int64_t{e} * rpb - size;
  if (spare_rows_of_blocks % 2 != 0) QXDK_INTERNAL_ERROR(spare_rows_of_blocks, " cannot be divisible by ", 2);
  const int64_t j = spare_rows_of_blocks / 2;

  // The data begins after the spare groups. AllocateSpecialTensors passes no spare rows, so there
  // x equals s.
  const uint32_t x = g * w + s;
  // Puts the midpoint on a slice boundary. With slice height 256, rpb = 4, e = 100 and size = 390,
  // j is (400 - 390) / 2 = 5 and y is 4 * 14 + 5 = 61, so the middle row is 61 + 195 = 256.
  const int64_t y = int64_t{rpb} * pad + j;
  const SramRange range(w, march.slice_height, x, CheckedCast<uint32_t>(y), size);
  SramGroupPlacement placement(&march, ToVectorOrSingle(info), info.allocated_dim);
  // The placement must cover t alone, because the entry returned below is written for t and for no
  // other tensor.
  if (placement.tensors.size() != 1 || placement.tensors.front() != t) QXDK_INTERNAL_ERROR("v31 no inplace tensor");
  placement.start_slice = CheckedCast<int32_t>(x);
  placement.slice_offset = CheckedCast<int32_t>(y);
  placement.size = CheckedCast<int32_t>(size);
  placement.group_count = CheckedCast<int32_t>(r);
  placement.first_slice = CheckedCast<int32_t>(x);
  placement.row_block_begin = CheckedCast<int32_t>(pad);
  placement.row_block_count = CheckedCast<int32_t>(e);
  placement.circular = IsCircular(*t);
  placement.ping_pong_index = 0;

  TensorSramAllocationMap result;
  TensorSramAllocation entry = EntryOf(info);
  entry.sram_ranges.push_back(range);
  entry.sram_positions.emplace_back(CheckedCast<int32_t>(x), CheckedCast<int32_t>(y));
  result[t] = std::move(entry);

  // The copy has to be taken before the first placement is moved into the allocator.
  SramGroupPlacement second = placement;
  if (!allocator.CommitPlacement(std::move(placement))) return {};
  // The second copy is committed to the allocator but not added to the entry, which keeps its
  // single range as IsHalvedAllocation requires.
  if (info.ping_pong) {
    second.start_slice += CheckedCast<int32_t>(n);
    second.first_slice += CheckedCast<int32_t>(n);
    second.ping_pong_index = 1;
    if (!allocator.CommitPlacement(std::move(second))) return {};
  }
  return result;
}

// Allocates the tensors of a group made of one broadcast convolution. It first checks what the
// previous group left behind, then builds the tensor infos, places the tensors one at a time and
// finally verifies the number of copies. four_buffers selects four buffers instead of two for the
// tensors that are duplicated. An empty map reports that this choice does not fit, whereas
// inconsistent input raises an internal error.
TensorSramAllocationMap V31SramAllocator::AllocateSpecialTensors(const LayerGroup& group,
                                                                 const layer_group_choices_t& choices,
                                                                 MinAllocatedDimMap& min_dims,
                                                                 const RoiHSpeedMap& speeds, bool four_buffers,
                                                                 bool verbose) {
  const ConvInst& conv = CheckBroadcastConv(group, choices);
  const Tensor* fin = conv.GetFeatureInput();
  const Tensor* weight = conv.GetWeightInput();
  const Tensor* mask = GetWeightMaskInput(conv);
  const Tensor* sumin = conv.GetSuminInputAndKind().first;
  const Tensor* out = conv.GetOutput(0);
  const bool depthwise = conv.conv_type == ConvKind::DEPTHWISE;
  const auto prefreed = [&](const Tensor* t) {
    return std::find(group.prefree_tensors_.begin(), group.prefree_tensors_.end(), t) != group.prefree_tensors_.end();
  };
  const auto kept = [&](const Tensor* t) { return group.complete_in_sram_.count(t) != 0; };

  // What the previous group left where this one reads it must be split in halves already.
  const bool anything_held =
      std::any_of(group.begin_allocation_->placements.begin(), group.begin_allocation_->placements.end(),
                  [](const SramGroupPlacement& p) { return !p.tensors.empty(); });
  const TensorSramAllocationMap begin =
      anything_held ? group.begin_allocation_->ComputeAllocatedDims() : TensorSramAllocationMap{};
  // The feature input matters here just for depthwise convolutions, as otherwise it is placed as a
  // single buffer. Tensors freed before the group starts are skipped, since their old layout is no
  // longer read.
  for (const Tensor* t : {depthwise ? fin : nullptr, sumin}) {
    if (t == nullptr || prefreed(t)) continue;
    const auto held = begin.find(t);
    if (held != begin.end() && !IsHalvedAllocation(*this, held->second)) return {};
  }

  // A copy, because dropping the placeholders must not alter the group's own list.
  SramTensorList tensors = group.repr_tensors_;
  if (choices.load_store_buffer == 0) DropBufferPlaceholders(tensors, group);
  TensorSramInfoMap infos;
  if (!BuildTensorSramInfos(infos, group, tensors, choices, min_dims, speeds)) return {};
  const bool output_kept = group.ContainsTensor(out);
  if (output_kept) {
    const auto info = infos.find(out);
    if (info == infos.end()) QXDK_INTERNAL_ERROR("conv output is not repr tensor ?");
    // This flag sends the output through PlaceSharedConvTensor in the loop below, so it has to be
    // set before the groups are allocated.
    info->second.is_shared_conv_output = true;
  }

  const bool first_fit = TakesFirstFit(group);
  const uint32_t rpb = RowsPerBlock();
  TensorSramAllocationMap result;
  for (const SramTensorList& final_group : AllocateGroups(group, choices, tensors, infos, verbose)) {
    if (final_group.size() != 1) QXDK_INTERNAL_ERROR("invalid tensor group size.");
    const Tensor* t = final_group.front();
    const TensorSramInfo& info = infos.at(t);
    TensorSramAllocationMap placed;
    if (info.is_shared_conv_output) {
      placed = PlaceSharedConvTensor(*this, final_group, infos, first_fit, 0);
      if (placed.empty()) return {};
    } else {
      CheckBroadcastConv(group, choices);
      // One buffer is the default and applies, for example, to the feature input of a convolution
      // that is not depthwise.
      uint32_t buffers = 1;
      if (depthwise && t == fin) {
        if (kept(t)) QXDK_INTERNAL_ERROR("depthwise input feature is to be completely allocated.");
        buffers = four_buffers ? 4 : 2;
      } else if (t == weight || t == mask || t == sumin || t->IsWeight() || t->IsBias() ||
                 t->GetTensorType() == kTensorPadded) {
        // Tensors kept completely in SRAM stay at two buffers even in four-buffer mode.
        buffers = kept(t) || !four_buffers ? 2 : 4;
      } else if (t == out) {
        if (kept(t) || (t->IsFeature() && output_kept)) {
          QXDK_INTERNAL_ERROR("To be kept in sram output should not be allocated here.");
        }
        buffers = four_buffers ? 4 : 2;
      }
      // Takes the larger of the two estimates so that a buffer satisfies both the computed need
      // and the aligned size.
      const uint32_t rows = std::max(ComputeTensorRowBlocks(t, infos, nullptr).need, ComputeAlignedRowBlocks(t, infos));
      const uint32_t groups_per_buffer = AlignCeil<uint32_t>(rows, kRowBlocksPerGroup) / kRowBlocksPerGroup;
      if (t->IsFeature() && groups_per_buffer > kMaxPartialGroupRows) return {};
      const MarchConfig& march = *march_config;
      const uint32_t w = TensorBlockUnits(*t, march);
      // Every buffer occupies whole slice groups: 100 rows of blocks take 2 groups, so k = 2 * w
      // and four buffers ask for 8 * w contiguous slices.
      const uint32_t k = groups_per_buffer * w;
      const uint32_t alignment = march.slice_group_map.at(w);
      const uint32_t s = t->IsWeight() || t->IsBias() ? FindFreeSlicesForWeights(buffers * k, alignment, first_fit)
                                                      : FindFreeSlices(buffers * k, alignment, first_fit);
      if (s == kNoFreeSlices) return {};
      for (uint32_t i = 0; i < buffers; ++i) {
        // Buffers follow one another at a distance of k slices, each starting at row 0 of its
        // first slice.
        const uint32_t c = s + i * k;
        const uint32_t size = rows * rpb;
        const SramRange range(w, march.slice_height, c, 0, size);
        SramGroupPlacement placement(&march, ToVectorOrSingle(info), info.allocated_dim);
        placement.start_slice = CheckedCast<int32_t>(c);
        placement.slice_offset = 0;
        placement.size = CheckedCast<int32_t>(size);
        placement.group_count =
            CheckedCast<int32_t>(AlignCeil<uint32_t>(size, march.slice_height) / march.slice_height);
        placement.first_slice = CheckedCast<int32_t>(c);
        placement.row_block_begin = 0;
        placement.row_block_count = CheckedCast<int32_t>(rows);
        placement.circular = IsCircular(*t);
        // In four-buffer mode the indices run 0, 1, 0, 1, so buffers 0 and 2 share one ping-pong
        // side and 1 and 3 the other. Two-buffer mode and kept tensors use index 0 throughout.
        placement.ping_pong_index = four_buffers && !kept(t) ? static_cast<int32_t>(i % 2) : 0;
        // All tensors of the placement share the same range. The first buffer creates a tensor's
        // entry and later ones append to it, so the number of ranges ends up equal to the number
        // of buffers, which HasCopies checks later.
        for (const Tensor* member : placement.tensors) {
          auto [entry, created] = placed.try_emplace(member);
          if (created) entry->second = EntryOf(infos.at(member));
          entry->second.sram_ranges.push_back(range);
          entry->second.sram_positions.emplace_back(CheckedCast<int32_t>(c), 0);
        }
        if (!CommitPlacement(std::move(placement))) return {};
      }
    }
    for (auto& [tensor, entry] : placed) result.try_emplace(tensor, std::move(entry));
  }

  // The copy count expected of the duplicated tensors in the checks below.
  const size_t o = four_buffers ? 4 : 2;
  const auto fail = [](const char* role) {
    QXDK_INTERNAL_ERROR(std::string("invalid allocation result for broadcast conv ") + role);
  };
  // A tensor missing from the result is acceptable if the previous group left it in SRAM and it
  // was not freed beforehand. Used for both the feature input and the sum input.
  const auto check_resident = [&](const Tensor* t) {
    if (begin.count(t) == 0 || prefreed(t)) QXDK_INTERNAL_ERROR("sum in should be kept in sram by last layer group");
  };
  if (const auto it = result.find(fin); it == result.end()) {
    check_resident(fin);
  } else if (!HasCopies(it->second, depthwise ? o : 1)) {
    fail("feature in.");
  }
  // Unlike the feature and sum inputs, the weight cannot be taken over from the previous group: it
  // must have been placed here.
  if (const auto it = result.find(weight); it == result.end() || !HasCopies(it->second, o)) fail("weight.");
  if (mask != nullptr) {
    if (const auto it = result.find(mask); it == result.end() || !HasCopies(it->second, o)) fail("weight mask.");
  }
  if (sumin != nullptr) {
    if (const auto it = result.find(sumin); it == result.end()) {
      check_resident(sumin);
    } else if (!HasCopies(it->second, o)) {
      fail("sum in.");
    }
  }
  const auto output = result.find(out);
  if (output == result.end()) QXDK_INTERNAL_ERROR("output of broadcast conv must be allocated.");
  // A kept output has one range split in halves, so its layout is tested instead of its number of
  // copies.
  if (output_kept) {
    if (!IsHalvedAllocation(*this, output->second)) QXDK_INTERNAL_ERROR("invalid corner range for broadcast conv.");
  } else if (!HasCopies(output->second, o)) {
    fail("output");
  }
  for (const auto& [tensor, entry] : result) {
    if (entry.first_h_offset != 0) QXDK_INTERNAL_ERROR("this field should be left zero at this time");
  }
  return result;
}

}  // namespace qxdk

// SRAM windows of ring-buffer tensors, the used slots of the first generation, and ordering pairs.
#include "march/sram_spans.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <tuple>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/all_insts.h"
#include "inst/sram_regions.h"
#include "march/interface/march_config.h"
#include "march/march_config_common.h"
#include "march/q7q7a_config.h"
#include "march/sram_slots.h"

namespace qxdk {

namespace {

// The region of `tensor` the Inst touches; all zeros for a tensor that is not one of the Inst's.
Roi TouchedRegion(const Inst& inst, const Tensor& tensor) {
  if (!inst.HasTensor(&tensor)) return Roi();
  if (inst.GetType() == STORE) return inst.GetOutputWrittenRoi();
  if (inst.GetType() == BUNDLE) {
    Roi region;
    for (const std::shared_ptr<Inst>& member : inst.inner_insts) {
      if (!member->HasTensor(&tensor)) continue;
      const Roi part = TouchedRegion(*member, tensor);
      region = region.Empty() ? part : region.Union(part);
    }
    return region;
  }
  return inst.InferTensorRoi(&tensor);
}

bool Touches(const Inst& inst, const Tensor& tensor) { return !TouchedRegion(inst, tensor).Empty(); }

bool NotAfter(const SramPosition& a, const SramPosition& b) { return !SramPositionLess(b, a); }

}  // namespace

bool SramPositionLess(const SramPosition& a, const SramPosition& b) {
  return std::make_tuple(static_cast<uint32_t>(a.pe_id), static_cast<uint32_t>(a.slice_id),
                         static_cast<uint32_t>(a.slice_offset), a.byte_offset) <
         std::make_tuple(static_cast<uint32_t>(b.pe_id), static_cast<uint32_t>(b.slice_id),
                         static_cast<uint32_t>(b.slice_offset), b.byte_offset);
}

T4<uint32_t> GetTensorFirstCoord(const MarchConfig& march, const Inst& inst, const Tensor& tensor) {
  if (!inst.HasTensor(&tensor)) QXDK_INTERNAL_ERROR("");
  if (!tensor.IsSramNeeded()) QXDK_INTERNAL_ERROR("");
  const Roi region = TensorSramRoiOf(inst, &tensor, &march);
  const T4<uint32_t> block = tensor.GetAlignmentDim();
  return region.coord.AlignFloor(block).ToUnsigned();
}

std::vector<SramSpan> SpansOfWindow(const MarchConfig& march, const SramRange& range, const SramPosition& first,
                                    int32_t first_wraps, const SramPosition& last, int32_t last_wraps) {
  if (first_wraps > last_wraps) QXDK_INTERNAL_ERROR("loop count should always increase");
  if (last_wraps - first_wraps > 1) QXDK_INTERNAL_ERROR("cannot loop 2 times");
  if (last_wraps == first_wraps) {
    if (!NotAfter(first, last)) QXDK_INTERNAL_ERROR("SRAM position should be advanced if not wrapped around");
    return {{first, last}};
  }
  const uint32_t height = range.slice_height;
  const SramPosition start(range.slice_id, range.slice_offset);
  const SramPosition end(static_cast<int32_t>(range.GetLastGroupSliceId()),
                         static_cast<int32_t>((range.slice_offset + range.size - 1) % height));
  const SramPosition after_last = last.Advance(&march, 1, range);
  // A window that comes back round to its own start covers the whole range.
  if (NotAfter(first, after_last)) return {{start, end}};
  return {{first, end}, {start, last}};
}

int64_t RowsOfWindow(const SramRange& range, const SramPosition& first, int32_t first_wraps, const SramPosition& last,
                     int32_t last_wraps) {
  if (range.slice_width == 0 || range.slice_height == 0) QXDK_INTERNAL_ERROR("the range has no slice group");
  // Rows counted from the range's start, slice group by slice group.
  const auto row_in_range = [&range](const SramPosition& position) {
    const int64_t group = (static_cast<int64_t>(position.slice_id) - range.slice_id) / range.slice_width;
    return group * range.slice_height + position.slice_offset - range.slice_offset;
  };
  return static_cast<int64_t>(last_wraps - first_wraps) * range.size + row_in_range(last) - row_in_range(first) + 1;
}

namespace {

// IsTensorSramWindowLongerThanRange; a window that fits and was walked is kept in `known`.
bool WindowLongerThanRange(const MarchConfig& march, const Inst& inst, const Tensor& tensor, KnownSramWindows* known) {
  if (!inst.HasTensor(&tensor)) QXDK_INTERNAL_ERROR("");
  if (!tensor.IsSramNeeded() || !Touches(inst, tensor)) return false;
  // A piece that reads rows an earlier piece of its tensor's root held (the second copy of a map
  // tiled along H reads the rows the first piece made) finds them gone from the ring: the tiling
  // does not fit.
  if (SramRegionEndsBeforeTensor(inst, tensor, march)) return true;
  const T4<uint32_t> first_coord = GetTensorFirstCoord(march, inst, tensor);
  // The window's first and last rows are positions of one placement, checked once.
  const SramPlacementScope placement(tensor, march);
  int32_t first_wraps = 0;
  const SramPosition first = GetSramPositionOfCoord(tensor, march, first_coord, &first_wraps);
  // An input read in steps wider than its region (a first-generation convolution takes its input
  // channels a kernel-dependent number at a time) is read past the region's end; those rows add
  // nothing to the result, so they may come round onto the ring's first rows: only the region
  // itself must fit.
  const TensorLastSramPositions last = GetTensorLastSramPositions(march, inst, tensor);
  // A window that wraps more than once is longer than its ring too.
  if (last.used_wraps - first_wraps > 1) return true;
  if (RowsOfWindow(tensor.sram_range, first, first_wraps, last.region, last.region_wraps) > tensor.sram_range.size) {
    return true;
  }
  if (known != nullptr) known->Keep({&inst, &tensor, first, first_wraps, last.used, last.used_wraps});
  return false;
}

bool FitTheirRings(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts, KnownSramWindows* known) {
  // Every position of a tensor, three per operand, walks the same layout block and SRAM steps, in
  // every Inst of the list that names the tensor.
  SramGeometryMemo geometry;
  // Every window of an Inst starts from the same widened regions of its operands.
  SramRoiMemo regions;
  if (known != nullptr) {
    size_t operands = 0;
    for (const std::shared_ptr<Inst>& inst : insts) operands += inst->GetInputOutputNumber();
    known->Reserve(operands);
  }
  for (const std::shared_ptr<Inst>& inst : insts) {
    regions.Forget();
    for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
      if (WindowLongerThanRange(march, *inst, *inst->GetInputOutput(i), known)) return false;
    }
  }
  return true;
}

thread_local const KnownSramWindows* active_known_windows = nullptr;

}  // namespace

bool IsTensorSramWindowLongerThanRange(const MarchConfig& march, const Inst& inst, const Tensor& tensor) {
  return WindowLongerThanRange(march, inst, tensor, nullptr);
}

bool WindowsFitTheirRings(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts) {
  return FitTheirRings(march, insts, nullptr);
}

bool WindowsFitTheirRings(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts,
                          KnownSramWindows& known) {
  return FitTheirRings(march, insts, &known);
}

namespace {

bool WindowKeyLess(const KnownSramWindows::Window& a, const KnownSramWindows::Window& b) {
  return std::less<const void*>()(a.inst, b.inst) || (a.inst == b.inst && std::less<const void*>()(a.tensor, b.tensor));
}

}  // namespace

const KnownSramWindows::Window* KnownSramWindows::Find(const Inst* inst, const Tensor* tensor) const {
  constexpr size_t kLookAhead = 16;
  asked_ = true;
  const size_t end = std::min(windows_.size(), next_ + kLookAhead);
  for (size_t i = next_; i < end; ++i) {
    if (windows_[i].inst != inst) continue;
    size_t first = i;
    while (first > 0 && windows_[first - 1].inst == inst) --first;
    for (size_t j = first; j < windows_.size() && windows_[j].inst == inst; ++j) {
      if (windows_[j].tensor == tensor) {
        next_ = first;
        return &windows_[j];
      }
    }
    break;
  }
  if (!sorted_) {
    by_key_.resize(windows_.size());
    for (size_t i = 0; i < windows_.size(); ++i) by_key_[i] = static_cast<uint32_t>(i);
    std::sort(by_key_.begin(), by_key_.end(),
              [this](uint32_t a, uint32_t b) { return WindowKeyLess(windows_[a], windows_[b]); });
    sorted_ = true;
  }
  const Window key{inst, tensor, SramPosition(), 0, SramPosition(), 0};
  const auto it = std::lower_bound(by_key_.begin(), by_key_.end(), key,
                                   [this](uint32_t a, const Window& b) { return WindowKeyLess(windows_[a], b); });
  if (it == by_key_.end() || windows_[*it].inst != inst || windows_[*it].tensor != tensor) return nullptr;
  return &windows_[*it];
}

void KnownSramWindows::Reserve(size_t count) { windows_.reserve(windows_.size() + count); }

void KnownSramWindows::Keep(const Window& window) {
  if (asked_) QXDK_INTERNAL_ERROR("a window kept after the first question");
  windows_.push_back(window);
}

KnownSramWindowsScope::KnownSramWindowsScope(const KnownSramWindows* known) : outer_(active_known_windows) {
  active_known_windows = known;
}

KnownSramWindowsScope::~KnownSramWindowsScope() { active_known_windows = outer_; }

namespace {

thread_local SramSpanMemo* active_span_memo = nullptr;

std::vector<SramSpan> ComputeTensorSramSpans(const MarchConfig& march, const Inst& inst, const Tensor& tensor);

}  // namespace

SramSpanMemo::SramSpanMemo() : outer_(active_span_memo) { active_span_memo = this; }

SramSpanMemo::~SramSpanMemo() { active_span_memo = outer_; }

bool TouchesTensorSramRows(const Inst& inst, const Tensor& tensor) {
  if (!inst.HasTensor(&tensor)) QXDK_INTERNAL_ERROR("");
  if (!tensor.IsSramNeeded()) return false;
  // A kept window was walked because the Inst touches the tensor.
  if (active_known_windows != nullptr && active_known_windows->Find(&inst, &tensor) != nullptr) return true;
  return Touches(inst, tensor);
}

std::vector<SramSpan> GetTensorSramSpans(const MarchConfig& march, const Inst& inst, const Tensor& tensor) {
  SramSpanMemo* memo = active_span_memo;
  if (memo == nullptr) return ComputeTensorSramSpans(march, inst, tensor);
  for (const SramSpanMemo::Entry& entry : memo->entries) {
    if (entry.inst == &inst && entry.tensor == &tensor) return entry.spans;
  }
  std::vector<SramSpan> spans = ComputeTensorSramSpans(march, inst, tensor);
  memo->entries.push_back({&inst, &tensor, spans});
  return spans;
}

namespace {

std::vector<SramSpan> ComputeTensorSramSpans(const MarchConfig& march, const Inst& inst, const Tensor& tensor) {
  if (!inst.HasTensor(&tensor)) QXDK_INTERNAL_ERROR("");
  // A window is kept only for a tensor in SRAM.
  if (!tensor.IsSramNeeded()) return {};
  const KnownSramWindows::Window* known =
      active_known_windows != nullptr ? active_known_windows->Find(&inst, &tensor) : nullptr;
  if (known == nullptr && !Touches(inst, tensor)) return {};
  int32_t first_wraps = 0;
  int32_t last_wraps = 0;
  SramPosition first;
  SramPosition last;
  if (known != nullptr) {
    first = known->first;
    first_wraps = known->first_wraps;
    last = known->last;
    last_wraps = known->last_wraps;
  } else {
    first = GetSramPositionOfCoord(tensor, march, GetTensorFirstCoord(march, inst, tensor), &first_wraps);
    last = march.GetTensorLastSramPosition(inst, tensor, &last_wraps);
  }
  // An input that a first-generation convolution reads past its region, a number of channels at
  // a time, may go round its ring more than once; the rows past the region add nothing to the
  // result, and the window touches every row of the ring. So may the output of an Inst whose
  // step is wider than the tensor's aligned extent (a region fetch takes 16 channels at a time,
  // a depth-to-space view holds 8): the rows it reaches past that extent are no rows of the
  // tensor, and every row of the ring is the bound that stays true.
  if (first_wraps <= last_wraps && last_wraps - first_wraps > 1) {
    const SramRange& range = tensor.sram_range;
    return {{SramPosition(range.slice_id, range.slice_offset),
             SramPosition(static_cast<int32_t>(range.GetLastGroupSliceId()),
                          static_cast<int32_t>((range.slice_offset + range.size - 1) % range.slice_height))}};
  }
  return SpansOfWindow(march, tensor.sram_range, first, first_wraps, last, last_wraps);
}

}  // namespace

std::vector<SramRange> RangesOfSpans(const MarchConfig& march, const SramRange& whole,
                                     const std::vector<SramSpan>& spans) {
  const int64_t height = whole.slice_height;
  const uint32_t group = whole.slice_width;
  std::vector<SramRange> ranges;
  for (const auto& [first, last] : spans) {
    if (last.slice_id < first.slice_id) QXDK_INTERNAL_ERROR("Invalid sram zone.");
    int64_t size = 0;
    if (last.slice_id == first.slice_id) {
      if (last.slice_offset < first.slice_offset) QXDK_INTERNAL_ERROR("Invalid sram zone.");
      size = last.slice_offset - first.slice_offset + 1;
    } else {
      const auto groups = DivExactly<uint32_t>(static_cast<uint32_t>(last.slice_id - first.slice_id), group);
      size = static_cast<int64_t>(groups) * height + last.slice_offset - first.slice_offset + 1;
    }
    if (size < 0 || size > whole.size) QXDK_INTERNAL_ERROR("Invalid sram size.");
    const SramRange range(group, static_cast<uint32_t>(height), static_cast<uint32_t>(first.slice_id),
                          static_cast<uint32_t>(first.slice_offset), static_cast<uint32_t>(size));
    if (!range.IsValid(&march)) QXDK_INTERNAL_ERROR("Invalid sram range.");
    ranges.push_back(range);
  }
  return ranges;
}

std::vector<SramRange> GetTensorSramRanges(const MarchConfig& march, const Inst& inst, const Tensor& tensor) {
  if (!inst.HasTensor(&tensor)) QXDK_INTERNAL_ERROR("");
  if (!tensor.IsSramNeeded()) return {};
  return RangesOfSpans(march, tensor.sram_range, GetTensorSramSpans(march, inst, tensor));
}

SramRange NarrowRangeToSpans(const MarchConfig& march, SramRange range, const std::vector<SramSpan>& spans) {
  if (spans.empty()) QXDK_INTERNAL_ERROR("");
  SramPosition first = spans.front().first;
  SramPosition last = spans.front().second;
  for (const auto& [a, b] : spans) {
    if (SramPositionLess(a, first)) first = a;
    if (SramPositionLess(last, b)) last = b;
  }
  const uint32_t height = range.slice_height;
  const uint32_t group = range.slice_width;
  if (static_cast<uint32_t>(first.slice_id) > range.slice_id) {
    const uint32_t index = range.GetSliceIndex(first);
    const uint32_t start = range.slice_id + index * group;
    QXDK_ASSERT(start <= 0xFFFF && "the narrowed start slice equals the original");
    range.slice_id = static_cast<uint16_t>(start);
    const uint32_t groups = AlignCeil<uint32_t>(range.slice_offset + range.size, height) / height;
    if (index > groups) QXDK_INTERNAL_ERROR("");
    range.size = (groups - index) * march.slice_height;
  }
  if (range.GetLastGroupSliceId() > static_cast<uint32_t>(last.slice_id)) {
    const uint32_t back = range.GetLastSlice();
    if (back < static_cast<uint32_t>(last.slice_id)) QXDK_INTERNAL_ERROR("");
    const uint32_t cut = (back - static_cast<uint32_t>(last.slice_id)) / group;
    const uint32_t groups = AlignCeil<uint32_t>(range.slice_offset + range.size, height) / height;
    if (cut > groups) QXDK_INTERNAL_ERROR("");
    range.size = (groups - cut) * march.slice_height;
  }
  return range;
}

SramRange GetTouchedSramRange(const MarchConfig& march, const Inst& inst, const Tensor& tensor) {
  const SramRange& range = tensor.sram_range;
  if (!tensor.IsSramNeeded() || range.circular == 0) return range;
  // A kept window was walked because the Inst touches the tensor: its regions need not be
  // inferred again to say so.
  const bool known = active_known_windows != nullptr && active_known_windows->Find(&inst, &tensor) != nullptr;
  if (!known && !Touches(inst, tensor)) return range;
  return NarrowRangeToSpans(march, range, GetTensorSramSpans(march, inst, tensor));
}

void Q7Q7AConfig::MarkUsedSlots(const Inst& inst, std::vector<bool>* slots, uint32_t slot_count,
                                uint32_t slices_per_slot) const {
  std::vector<uint64_t> words((slot_count + 63) / 64, 0);
  const auto mark_range = [&](const SramRange& range) {
    for (uint64_t s = range.slice_id; s <= range.GetLastSlice(); s += slices_per_slot) {
      SetUsedSlot(static_cast<int64_t>(s), &words, slot_count, slices_per_slot);
    }
  };
  for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) {
    const Tensor* tensor = inst.GetInputOutput(i);
    if (!tensor->IsSramNeeded()) continue;
    const SramRange range = GetTouchedSramRange(*this, inst, *tensor);
    if (range.circular != 0) mark_range(range);
  }
  switch (inst.GetType()) {
    case POOLING: {
      const auto& pooling = static_cast<const PoolingInst&>(inst);
      // The first chip's 3 x 3 pooling with top padding reads rows of every slot.
      if (march == kMarchQ7 && pooling.kernel[0] == 3 && pooling.kernel[1] == 3 && pooling.padding[0] > 0) {
        SetUsedSlot(-1, &words, slot_count, slices_per_slot);
      } else {
        mark_range(GetTouchedSramRange(*this, inst, *inst.GetInput(0)));
      }
      break;
    }
    case REORDER:
      mark_range(GetTouchedSramRange(*this, inst, *inst.GetInput(0)));
      break;
    default:
      break;
  }
  if (slots->size() < slot_count) slots->resize(slot_count, false);
  for (uint32_t i = 0; i < slot_count; ++i) {
    if ((words[i / 64] >> (i % 64)) & 1) (*slots)[i] = true;
  }
}

std::map<size_t, size_t> CollectOrderingPairs(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts,
                                              bool special_regions) {
  // Per core, per root tensor (in creation order), the positions of its writers and readers.
  using Positions = std::map<const Tensor*, std::vector<size_t>, TensorIdLess>;
  std::array<Positions, 2> writers;
  std::array<Positions, 2> readers;
  for (size_t q = 0; q < insts.size(); ++q) {
    const Inst& inst = *insts[q];
    if (inst.core_id > 1) throw std::out_of_range("core index of an instruction");
    for (const auto& out : inst.outputs) writers[inst.core_id][out->GetParentOrSelf()].push_back(q);
    for (const auto& in : inst.inputs) readers[inst.core_id][in->GetParentOrSelf()].push_back(q);
  }
  std::map<size_t, size_t> pairs;
  if (special_regions) {
    for (size_t core = 0; core < 2; ++core) {
      for (const auto& [root, written] : writers[core]) {
        if (root->attributes->special_region_id == 255) continue;
        const auto read = readers[core].find(root);
        if (read == readers[core].end()) continue;
        for (size_t w : written) {
          for (size_t r : read->second) {
            if (r > w) pairs[w] = r;
          }
        }
      }
    }
  }
  const auto chain = [&](auto is_member, auto ends_chain) {
    bool has_prev = false;
    size_t prev = 0;
    for (size_t q = 0; q < insts.size(); ++q) {
      const Inst& inst = *insts[q];
      if (!is_member(inst)) continue;
      if (has_prev) {
        const auto it = pairs.find(prev);
        if (it != pairs.end()) {
          if (it->second != q) QXDK_INTERNAL_ERROR("");
        } else {
          pairs[prev] = q;
        }
      }
      has_prev = !ends_chain(inst);
      prev = q;
    }
  };
  const auto is_store_of = [](const Inst& inst, bool TensorAttributes::*flag) {
    return inst.GetType() == STORE && !inst.inputs.empty() && inst.inputs[0]->attributes.get()->*flag;
  };
  chain(
      [&](const Inst& inst) {
        return inst.GetType() == DETECTION_POST_PROCESS || is_store_of(inst, &TensorAttributes::is_dpp_output);
      },
      [](const Inst& inst) { return inst.GetType() == STORE; });
  if (!march.IsV31Family()) {
    chain(
        [&](const Inst& inst) {
          return inst.GetType() == FILTER || is_store_of(inst, &TensorAttributes::is_filter_output);
        },
        [](const Inst& inst) {
          return inst.GetType() == STORE && static_cast<const StoreInst&>(inst).store_flag != 0;
        });
  }
  return pairs;
}

}  // namespace qxdk

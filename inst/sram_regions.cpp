// SRAM regions of interest: the region of an input an instruction reads, the region each tensor
// of an instruction occupies in SRAM, and the SRAM region of a load or store.
#include "inst/sram_regions.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "common/thread_spare.h"
#include "inst/inst.h"
#include "inst/load_store_inst.h"
#include "inst/roi_inference.h"
#include "inst/stencil2d_inst.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {
namespace {

uint32_t IndexOfTensorOrUnreachable(const Inst& inst, const Tensor* tensor) {
  for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) {
    if (inst.GetInputOutput(i) == tensor) return i;
  }
  QXDK_UNREACHABLE("tensor in the argument is not one of input or output tensor of the instruction");
}

// The SRAM region of a transfer's SRAM-side tensor for its own written region, in root
// coordinates.
Roi SramRoiOf(const LoadStoreInst& inst, const MarchConfig* march) {
  const Tensor& tensor = *inst.GetSramTensor();
  if (!tensor.IsSramNeeded()) return inst.written_roi.AlignOutward(tensor.GetMinAlignment());
  return ComputeSramRoi(inst.GetType() == LOAD, inst.direction_flags, tensor, inst.written_roi, march);
}

}  // namespace

Roi Inst::GetInputRoiForTensor(const Tensor* tensor) const {
  Roi roi = GetClippedInputRoi(tensor);
  const int32_t type = GetType();
  if ((type == CONV || type == POOLING) && inputs.at(0).get() == tensor) {
    const T4<uint32_t> block = tensor->GetAlignmentDim();
    if (roi.coord.w % static_cast<int32_t>(block.w) != 0) {
      // The window's left padding columns are made by the hardware: the read starts pw later.
      const auto* stencil2d_inst = dynamic_cast<const Stencil2DInst*>(this);
      QXDK_ASSERT(stencil2d_inst);
      const int32_t pad_w = stencil2d_inst->padding[1];
      QXDK_ASSERT(pad_w >= 0 && roi.size.w >= static_cast<uint32_t>(pad_w));
      roi.coord.w += pad_w;
      roi.size.w -= static_cast<uint32_t>(pad_w);
      if (roi.coord.w % static_cast<int32_t>(block.w) != 0) QXDK_INTERNAL_ERROR();
    }
  }
  return roi;
}

namespace {

thread_local SramRoiMemo* active_roi_memo = nullptr;

}  // namespace

// The answers of a scope, the first `used` of each list. An answer forgotten keeps its room, its
// list of regions included, for the next one kept: a scope is opened for each Inst whose slices
// are collected, and one per Inst made each of its answers take its regions from the heap.
struct SramRoiMemo::Storage {
  struct Entry {
    const Inst* inst = nullptr;
    const MarchConfig* march = nullptr;  ///< null for the touched regions
    T4<uint32_t> split_count;
    T4<uint32_t> split_index;
    std::vector<Roi> rois;
  };
  struct SramEntry {
    const Inst* inst = nullptr;
    const Tensor* tensor = nullptr;
    const MarchConfig* march = nullptr;
    T4<uint32_t> split_count;
    T4<uint32_t> split_index;
    Roi roi;
  };
  std::vector<Entry> entries;
  size_t entries_used = 0;
  std::vector<Entry> touched;
  size_t touched_used = 0;
  std::vector<SramEntry> sram;
  size_t sram_used = 0;

  void Forget() { entries_used = touched_used = sram_used = 0; }
  static void Add(std::vector<Entry>& list, size_t& used, const Inst& inst, const MarchConfig* march,
                  const std::vector<Roi>& rois) {
    if (used == list.size()) list.emplace_back();
    Entry& entry = list[used++];
    entry.inst = &inst;
    entry.march = march;
    entry.split_count = inst.split_count;
    entry.split_index = inst.split_index;
    entry.rois.assign(rois.begin(), rois.end());
  }
};

SramRoiMemo::SramRoiMemo()
    : storage_(ThreadSpare<Storage>::Take([](Storage& storage) { storage.Forget(); })), outer_(active_roi_memo) {
  active_roi_memo = this;
}

SramRoiMemo::~SramRoiMemo() {
  active_roi_memo = outer_;
  ThreadSpare<Storage>::Give(std::move(storage_));
}

void SramRoiMemo::Forget() { storage_->Forget(); }

const std::vector<Roi>* SramRoiMemo::Find(const Inst& inst, const MarchConfig* march) {
  if (active_roi_memo == nullptr) return nullptr;
  const Storage& kept = *active_roi_memo->storage_;
  for (size_t i = 0; i < kept.entries_used; ++i) {
    const Storage::Entry& entry = kept.entries[i];
    if (entry.inst == &inst && entry.march == march && entry.split_count == inst.split_count &&
        entry.split_index == inst.split_index) {
      return &entry.rois;
    }
  }
  return nullptr;
}

void SramRoiMemo::Keep(const Inst& inst, const MarchConfig* march, const std::vector<Roi>& rois) {
  if (active_roi_memo == nullptr) return;
  Storage& kept = *active_roi_memo->storage_;
  Storage::Add(kept.entries, kept.entries_used, inst, march, rois);
}

const std::vector<Roi>* SramRoiMemo::FindTouched(const Inst& inst) {
  if (active_roi_memo == nullptr) return nullptr;
  const Storage& kept = *active_roi_memo->storage_;
  for (size_t i = 0; i < kept.touched_used; ++i) {
    const Storage::Entry& entry = kept.touched[i];
    if (entry.inst == &inst && entry.split_count == inst.split_count && entry.split_index == inst.split_index) {
      return &entry.rois;
    }
  }
  return nullptr;
}

void SramRoiMemo::KeepTouched(const Inst& inst, const std::vector<Roi>& rois) {
  if (active_roi_memo == nullptr) return;
  Storage& kept = *active_roi_memo->storage_;
  Storage::Add(kept.touched, kept.touched_used, inst, nullptr, rois);
}

const Roi* SramRoiMemo::FindSram(const Inst& inst, const Tensor* tensor, const MarchConfig* march) {
  if (active_roi_memo == nullptr) return nullptr;
  const Storage& kept = *active_roi_memo->storage_;
  for (size_t i = 0; i < kept.sram_used; ++i) {
    const Storage::SramEntry& entry = kept.sram[i];
    if (entry.inst == &inst && entry.tensor == tensor && entry.march == march &&
        entry.split_count == inst.split_count && entry.split_index == inst.split_index) {
      return &entry.roi;
    }
  }
  return nullptr;
}

void SramRoiMemo::KeepSram(const Inst& inst, const Tensor* tensor, const MarchConfig* march, const Roi& roi) {
  if (active_roi_memo == nullptr) return;
  Storage& kept = *active_roi_memo->storage_;
  if (kept.sram_used == kept.sram.size()) kept.sram.emplace_back();
  kept.sram[kept.sram_used++] = {&inst, tensor, march, inst.split_count, inst.split_index, roi};
}

Roi TensorSramRoiOf(const Inst& inst, const Tensor* tensor, const MarchConfig* march) {
  if (const Roi* known = SramRoiMemo::FindSram(inst, tensor, march)) return *known;
  const Roi roi = inst.GetTensorSramRoi(tensor, march);
  SramRoiMemo::KeepSram(inst, tensor, march, roi);
  return roi;
}

namespace {

// The aligned region of `tensor` that `inst` needs, in the tensor's own coordinates, before any
// cut: widened from the Inst's written region once per Inst while a memo scope is open.
Roi NeededRegion(const Inst& inst, const Tensor* tensor, const MarchConfig* march) {
  // The kept answer is read where it is, not copied.
  if (const std::vector<Roi>* known = SramRoiMemo::Find(inst, march)) {
    return tensor->RoiFromParent(known->at(IndexOfTensorOrUnreachable(inst, tensor)));
  }
  RoiInferOptions options;
  options.march_config = march;
  options.split_count = inst.split_count;
  options.split_index = inst.split_index;
  const std::vector<Roi> rois = BloatRoisToAlignment(inst, {inst.GetOutputWrittenRoi()}, options);
  SramRoiMemo::Keep(inst, march, rois);
  return tensor->RoiFromParent(rois.at(IndexOfTensorOrUnreachable(inst, tensor)));
}

}  // namespace

bool SramRegionEndsBeforeTensor(const Inst& inst, const Tensor& tensor, const MarchConfig& march) {
  // Transfers and bundles have SRAM regions of their own making. Only a load or a store is a
  // transfer, and the type answers for the others without a cast.
  if ((inst.IsLoadStore() && dynamic_cast<const LoadStoreInst*>(&inst) != nullptr) || inst.GetType() == BUNDLE) {
    return false;
  }
  if (!tensor.IsSramNeeded()) return false;
  const Roi needed = NeededRegion(inst, &tensor, &march);
  const T4<int32_t> end = needed.OuterEndCoord();
  for (uint32_t d = 0; d < 4; ++d) {
    if (needed.size.dim(d) != 0 && end.dim(d) <= 0) return true;
  }
  return false;
}

Roi Inst::GetTensorSramRoi(const Tensor* tensor, const MarchConfig* march) const {
  if (!tensor->IsSramNeeded()) return Roi();
  const Roi own = NeededRegion(*this, tensor, march);
  // Padding before the tensor's start takes no SRAM.
  T4<int32_t> start;
  for (uint32_t d = 0; d < 4; ++d) start.dim(d) = std::max(own.coord.dim(d), 0);
  const Roi cut(start, (own.OuterEndCoord() - start).ToUnsigned());
  return cut.AlignOutward(GetTensorRoi(march, tensor));
}

Roi LoadStoreInst::GetSramRoi(const MarchConfig& march) const { return SramRoiOf(*this, &march); }

Roi LoadStoreInst::GetTensorSramRoi(const Tensor* tensor, const MarchConfig* march) const {
  if (!tensor->IsSramNeeded()) return Roi();
  if (!HasTensor(tensor)) {
    QXDK_UNREACHABLE("tensor in the argument is not one of input or output tensor of the instruction");
  }
  return tensor->RoiFromParent(SramRoiOf(*this, march));
}

Roi ComputeSramRoi(bool is_load, const std::array<uint8_t, 4>& end_flags, const Tensor& tensor, const Roi& root_region,
                   const MarchConfig* march) {
  const T4<uint32_t> unit = tensor.attributes->min_loadstore_alignment;
  if (!IsFirstGenerationMarch(march)) return root_region.AlignOutward(unit);
  if (!tensor.IsSramNeeded()) {
    QXDK_INTERNAL_ERROR("invalid child tensor ", tensor.GetDescription(), ", is_sram_needed flag is not set");
  }
  const Roi own = tensor.RoiFromParent(root_region);
  if (!root_region.coord.IsAligned(unit)) QXDK_INTERNAL_ERROR("root roi coord should align to load/store alignment");
  if (!own.coord.IsAligned(unit)) QXDK_INTERNAL_ERROR("child roi cord should align to load/store alignment");
  const T4<uint32_t> aligned = tensor.GetAlignedDim();
  T4<uint32_t> size = own.size.AlignCeil(unit);
  const uint32_t d = static_cast<uint32_t>(GetLayoutDimOrder(tensor.GetLayout())[0]);
  if (d > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", d);
  if (T4<uint32_t>::EqualExceptDirection(size, d, unit)) return Roi(root_region.coord, size);
  // A transfer from the tensor's first position along its innermost axis may take the whole
  // aligned extent there: one longer burst instead of a second, short one.
  if (own.size.dim(d) == aligned.dim(d) || own.coord.dim(d) != 0) return Roi(root_region.coord, size);
  const bool from_resizer = is_load && tensor.attributes->input_source == kInputFromResizer;
  if (from_resizer) {
    size.dim(d) = aligned.dim(d);
    return Roi(root_region.coord, size);
  }
  if (!is_load && end_flags[d] != 0) {
    const bool ends_at_tensor = static_cast<int64_t>(own.coord.dim(d)) + own.size.dim(d) == tensor.GetRealDim().dim(d);
    const bool ends_at_ddr = static_cast<int64_t>(root_region.coord.dim(d)) + root_region.size.dim(d) ==
                             tensor.GetParentOrSelf()->attributes->ddr_dim.dim(d);
    if (!ends_at_tensor || !ends_at_ddr) return Roi(root_region.coord, size);
  }
  const bool fits_ddr =
      static_cast<int64_t>(root_region.coord.dim(d)) + aligned.dim(d) <= tensor.attributes->ddr_dim.dim(d);
  // A region already past the aligned extent is never shrunk.
  if (fits_ddr && aligned.dim(d) >= size.dim(d) && (aligned.dim(d) - size.dim(d)) / unit.dim(d) <= 3) {
    size.dim(d) = aligned.dim(d);
  }
  return Roi(root_region.coord, size);
}

Roi Inst::GetClippedSramRoi(bool is_load, const std::array<uint8_t, 4>& end_flags, const Tensor& tensor,
                            const Roi& root_region, const MarchConfig* march) {
  return tensor.RoiFromParent(ComputeSramRoi(is_load, end_flags, tensor, root_region, march));
}

}  // namespace qxdk

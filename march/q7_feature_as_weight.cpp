// The first generation's SRAM views over storage that other tensors hold, and the transfer of a
// feature from its 8-slice groups into the 4-slice groups that the convolution unit reads
// weights from, by store/load pairs through DDR.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "common/sram_range.h"
#include "common/t4.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"
#include "march/q7_lowering_helpers.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

const T4<uint32_t> kWeightBlock(16, 1, 1, 1);
constexpr uint32_t kFeatureSliceStep = 8;
constexpr uint32_t kUnitBytes = 16;
// The DDR region class of the transfer's image: the heap.
constexpr int32_t kHeapRegion = 4;

TensorAttributes& RootAttributes(Tensor& tensor, const char* message) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR(message);
  return *tensor.attributes;
}

// Both minimum alignments, the raised minimum and the layout block record.
void SetAllAlignments(Tensor& tensor, const T4<uint32_t>& alignment) {
  TensorAttributes& a = RootAttributes(tensor, "attributes must be set from root tensors");
  a.min_sram_layout_alignment = alignment;
  a.min_loadstore_alignment = alignment;
  a.stage_dim_a = alignment;
  a.inplace_alignment = alignment;
}

void SetFixedLayout(Tensor& tensor, uint32_t layout) {
  TensorAttributes& a = RootAttributes(tensor, "attributes must be set from root tensors");
  a.layout = layout;
  a.stage_flags[kLayoutDetermined] = true;
}

std::shared_ptr<Tensor> RootCopy(Tensor& tensor) {
  std::shared_ptr<Tensor> copy = tensor.Clone();
  copy->DetachFromParent();
  return copy;
}

SramPosition MovedTo(const SramPosition& position, int64_t slice, int64_t row) {
  SramPosition moved = position;
  moved.slice_id = CheckedCast<int32_t>(slice);
  moved.slice_offset = CheckedCast<int32_t>(row);
  return moved;
}

}  // namespace

std::shared_ptr<Tensor> MakeSramFeatureTensor(std::string name, const T4<uint32_t>& dims, const SramPosition& position,
                                              const SramRange& range, const T4<uint32_t>& alignment, uint32_t layout) {
  std::shared_ptr<Tensor> t = Tensor::CreateDefaultFeature(std::move(name));
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDim(dims);
  const T4<uint32_t> aligned = dims.AlignCeil(alignment);
  t->SetAlignedDim(aligned);
  t->SetDdrDim(aligned);
  SetFixedLayout(*t, layout);
  SetAllAlignments(*t, alignment);
  t->sram_position = position;
  t->sram_range = range;
  t->ResetFeatureType();
  t->SetTensorType(kTensorFeature);
  return t;
}

std::shared_ptr<Tensor> MakeRegionClone(const MarchConfig& march, const std::string& text, const Roi& region,
                                        const std::shared_ptr<Tensor>& source) {
  std::shared_ptr<Tensor> t = RootCopy(*source->GetParentOrSelf());
  // Against an extent of zeros the text is never "CompleteROI".
  t->name = "Clone_" + text + "_" + region.ToString(T4<uint32_t>(0, 0, 0, 0));
  t->ResetRealDim(region.size);
  t->SetAlignedDim(source->GetAlignedDim());
  t->SetDdrDim(t->GetAlignedDim());
  t->sram_range = source->sram_range;
  t->sram_position = source->GetSramPositionOfRootCoord(march, region.coord);
  t->ResetFeatureType();
  if (!source->IsFeature()) {
    // A weight or bias region is read as working storage; its constant data stays with the source.
    t->SetTensorType(kTensorSramBuffer);
    t->ResetTypedData(t->GetElementType());
  } else if (source->GetTensorType() == kTensorLiteralFeature) {
    // So is a constant's region: the source's load fills it, and only the source has a DDR image.
    t->SetTensorType(kTensorFeature);
    t->ResetTypedData(t->GetElementType());
  }
  return t;
}

std::shared_ptr<Tensor> MakeCurrentView(const MarchConfig& march, const std::shared_ptr<Tensor>& source,
                                        const Roi& region) {
  std::shared_ptr<Tensor> t = RootCopy(*source);
  t->name = "CURRENT_" + source->name;
  t->ResetFeatureType();
  t->ResetRealDim(region.size);
  t->SetAlignedDim(source->GetAlignedDim());
  t->sram_position = source->GetSramPositionOfRootCoord(march, region.coord);
  return t;
}

std::shared_ptr<Tensor> MoveFeatureToWeight(const MarchConfig& march, const std::shared_ptr<Tensor>& source,
                                            const T4<uint32_t>& dims, std::vector<std::shared_ptr<Inst>>* result) {
  // An SRAM buffer, not a feature: it re-describes SRAM that the copies below and the source's
  // writers fill, and the convolutions that read it take it as their weight.
  std::shared_ptr<Tensor> weight = Tensor::CreateBuffer("WEIGHT", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDim(dims);
  SetFixedLayout(*weight, LAYOUT_NCHW_16N);
  if (weight->attributes->real_dim_mapper.empty()) QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
  weight->SetAlignedDim(dims.AlignCeil(kWeightBlock));
  SetAllAlignments(*weight, kWeightBlock);

  const SramRange& range = source->sram_range;
  if (range.slice_width != kFeatureSliceStep) QXDK_INTERNAL_ERROR();
  const uint32_t groups = AlignCeil<uint32_t>(range.slice_offset + range.size, range.slice_height) / range.slice_height;
  // The feature's 8-slice groups read as twice as many 4-slice groups.
  weight->sram_range = SramRange::WidthFour(march.slice_height, range.slice_id, 2 * groups);
  const SramPosition& start = source->sram_position;
  if (groups <= 1) {
    weight->sram_position = start;
    return weight;
  }

  const uint64_t units = AlignCeil<uint64_t>(weight->GetBypeSizeInSram(), kUnitBytes) / kUnitBytes;
  const int64_t x0 = start.slice_id;
  const int64_t y0 = start.slice_offset;
  const int64_t height = march.slice_height;
  if (y0 >= height) QXDK_INTERNAL_ERROR();

  // Group 0's first four slices go next to themselves, from the feature's row on.
  uint64_t k = static_cast<uint64_t>(std::min<int64_t>(y0 + static_cast<int64_t>(units), height) - y0);
  for (auto& inst : MakeFeatureAsWeightCopy(weight, start, MovedTo(start, x0 + 4, y0), CheckedCast<uint32_t>(k))) {
    result->push_back(std::move(inst));
  }
  uint64_t remaining = units - k;
  // Group 1's lie where the weight reads them; those of groups 2, 3, ... move down next to them.
  for (int64_t i = 2; i < groups && remaining > 0; ++i) {
    k = std::min<uint64_t>(remaining, static_cast<uint64_t>(height));
    for (auto& inst : MakeFeatureAsWeightCopy(weight, MovedTo(start, x0 + 8 * i, 0), MovedTo(start, x0 + 4 * i + 4, 0),
                                              CheckedCast<uint32_t>(k))) {
      result->push_back(std::move(inst));
    }
    remaining -= k;
  }
  weight->sram_position = MovedTo(start, x0 + 4, y0);
  return weight;
}

std::vector<std::shared_ptr<Inst>> MakeFeatureAsWeightCopy(const std::shared_ptr<Tensor>& weight,
                                                           const SramPosition& from, const SramPosition& to,
                                                           uint32_t count) {
  if (count == 0) QXDK_INTERNAL_ERROR();
  std::shared_ptr<Tensor> image = RootCopy(*weight);
  image->ResetFeatureType();
  image->SetTensorType(kTensorFeature);
  RootAttributes(*image, "attributes must be set from root tensors").located_region = kHeapRegion;
  const uint64_t bytes = uint64_t{kUnitBytes} * count;
  if (bytes > std::numeric_limits<uint32_t>::max()) {
    QXDK_INTERNAL_ERROR(bytes, " causes overflow for data range ", std::numeric_limits<uint32_t>::min(), "~",
                        std::numeric_limits<uint32_t>::max());
  }
  const T4<uint32_t> dims(static_cast<uint32_t>(bytes), 1, 1, 1);
  image->SetRealDim(dims);
  image->SetAlignedDim(dims);
  image->sram_position = from;
  image->SetDdrDim(image->GetAlignedDim());
  image->ResetReducedAlignment();

  // A view of the same root reads the same DDR image back.
  std::shared_ptr<Tensor> target = image->Clone();
  target->sram_position = to;

  const T4<int32_t> origin(0, 0, 0, 0);
  auto store = std::make_shared<StoreInst>("for_feature_as_weight", image);
  store->SetOutputWrittenRoi(Roi(origin, image->GetRealDim()));
  auto load = std::make_shared<LoadInst>("for_feature_as_weight", target);
  load->SetOutputWrittenRoi(Roi(origin, target->GetRealDim()));
  return {store, load};
}

}  // namespace qxdk

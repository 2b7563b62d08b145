// Tensor sizes shared by both generations: SRAM bytes, the bytes one load or store moves,
// compressibility, and the last coordinate and last SRAM row an instruction touches.
#include <algorithm>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/load_store_inst.h"
#include "inst/sram_regions.h"
#include "inst/tensor.h"
#include "march/march_config_common.h"

namespace qxdk {

uint32_t MarchConfigCommon::GetTensorSramByteSize(const Tensor& tensor, bool compressed) const {
  const TensorAttributes& a = *tensor.attributes;
  if (a.sram_byte_size != 0) return a.sram_byte_size;
  const uint64_t plain =
      DivExactly<uint64_t>(static_cast<uint64_t>(a.ddr_dim.reduceMultiply()) * tensor.GetElementBitSize(), 8);
  uint64_t data = plain;
  if (compressed && a.compressed) {
    switch (compression_mode) {
      case 2: {
        if (a.compression_direction < 0 || a.compression_direction > 3) {
          QXDK_INTERNAL_ERROR("invalid index for direction ", a.compression_direction);
        }
        const uint64_t s = GetTensorByteStrides(tensor, true).dim(static_cast<uint32_t>(a.compression_direction));
        data = (s + GetCompressionMaskByteSize(static_cast<uint32_t>(s))) * plain / s;
        break;
      }
      case 4: {
        const uint64_t units = GetCompressedUnitSize(tensor);
        data = (units >> 32) * plain / (units & 0xFFFFFFFFu);
        break;
      }
      case 1: {
        const T4<uint32_t> strides = GetTensorByteStrides(tensor, true);
        const T4<uint32_t> block = tensor.GetDdrBlockDim();
        const auto outer = static_cast<uint32_t>(GetLayoutDimOrder(tensor.GetLayout())[3]);
        data = AlignCeil<uint64_t>(a.ddr_dim.dim(outer), block.dim(outer)) / block.dim(outer) * strides.dim(outer);
        break;
      }
      default:
        QXDK_UNREACHABLE("march does not support this compression mode");
    }
  } else if (a.has_variable_output) {
    const T4<uint32_t> root_aligned = tensor.GetParentOrSelf()->GetAlignedDim();
    data = std::max<uint64_t>(plain, GetVariableOutputByteSize(root_aligned, tensor.GetElementByteSize()));
  } else if (a.is_filter_output) {
    if (a.header_size != 16) QXDK_INTERNAL_ERROR("The header size of filter's output data should be 16.");
  } else if (a.reduced_alignment_set) {
    data = std::max<uint64_t>(
        plain, static_cast<uint64_t>(tensor.GetAlignedDim().reduceMultiply()) * tensor.GetElementByteSize());
  }
  // Most tensors have no header: their aligned extent is not needed.
  const uint64_t headers =
      a.header_size == 0 ? 0 : static_cast<uint64_t>(a.header_size) * tensor.GetParentOrSelf()->GetAlignedDim().n;
  return CheckedCast<uint32_t, uint64_t>(data + headers);
}

uint32_t MarchConfigCommon::GetLoadStoreByteSize(const Inst& inst) const {
  const auto* load_store = dynamic_cast<const LoadStoreInst*>(&inst);
  if (load_store == nullptr) QXDK_INTERNAL_ERROR();
  const Tensor& sram_tensor = *load_store->GetSramTensor();
  const Roi whole{{0, 0, 0, 0}, sram_tensor.attributes->ddr_dim};
  const Roi region = load_store->GetSramRoi(*this).Intersect(whole);
  const uint64_t bytes =
      DivExactly<uint64_t>(static_cast<uint64_t>(region.size.reduceMultiply()) * sram_tensor.GetElementBitSize(), 8);
  if (!sram_tensor.GetParentOrSelf()->attributes->compressed) return CheckedCast<uint32_t, uint64_t>(bytes);
  // The worst case of that many bytes compressed, with one bus word of header.
  const uint64_t groups = DivExactly<uint64_t>(bytes, compression_lane_bytes);
  return CheckedCast<uint32_t, uint64_t>(AlignCeil<uint64_t>(groups * CompressedGroupBytes(), bus_width) + bus_width);
}

bool MarchConfigCommon::IsCompressible(const Tensor& tensor, bool honour_ratio, bool /*explain*/) const {
  const TensorAttributes& a = *tensor.attributes;
  const bool plain_feature = a.tensor_type == kTensorFeature && !tensor.IsModelInput() && !tensor.IsModelOutput();
  switch (compression_mode) {
    case 3:
    case 4:
      if (tensor.IsWeight() ? !compress_weights_enabled : !plain_feature) return false;
      break;
    case 1:
    case 2:
      if (!plain_feature || !(a.compression_ratio_low > 0.2)) return false;
      break;
    default:
      return false;
  }
  const uint64_t bits = tensor.GetElementBitSize();
  if (bits < 8 || static_cast<uint64_t>(tensor.GetRealDim().reduceMultiply()) * bits < 1024) return false;
  if (honour_ratio && a.compression_ratio_high > 0.95) return false;
  if (a.external_data != nullptr || a.shared_data.lock() != nullptr) return false;
  if (a.reduced_alignment_set || a.alternate_reduced_alignment) return false;
  return a.storage_kind != 5 && !a.has_variable_output && !a.is_filter_output;
}

namespace {

// The last coordinates of `tensor`'s region in `inst`, with and without the alignment the tensor
// is used with: one region and one Inst alignment for both.
struct LastCoords {
  T4<uint32_t> used;
  T4<uint32_t> region;
};

LastCoords ComputeLastCoords(const MarchConfig& march, const Inst& inst, const Tensor& tensor) {
  if (!inst.HasTensor(&tensor)) QXDK_INTERNAL_ERROR();
  if (!tensor.IsSramNeeded()) QXDK_INTERNAL_ERROR();
  const Roi region = TensorSramRoiOf(inst, &tensor, &march);
  T4<uint32_t> start(static_cast<uint32_t>(region.coord.n), static_cast<uint32_t>(region.coord.h),
                     static_cast<uint32_t>(region.coord.w), static_cast<uint32_t>(region.coord.c));
  const T4<uint32_t> size = region.size;
  const T4<uint32_t> one(1, 1, 1, 1);
  if (inst.IsLoadStore()) {
    const T4<uint32_t> last = start + size - one;
    return {last, last};
  }
  const T4<uint32_t> inst_alignment = inst.GetTensorRoi(&march, &tensor);
  const T4<uint32_t> region_last = (start + size).AlignCeil(inst_alignment) - one;
  if (!inst.TensorIsInput(&tensor)) return {region_last, region_last};
  // Rounded up to the alignment the tensor is used with, when one is known.
  T4<uint32_t> using_alignment = tensor.alignment_override;
  if (using_alignment.reduceMultiply() == 0) using_alignment = march.GetExtraTensorAlignment(inst, tensor);
  // A unit that reads the input past its region in wider blocks reads it to the end of the wider one.
  const TensorAlignmentMap read_past = march.GetReadPastRegionAlignments(inst);
  if (const auto it = read_past.find(&tensor); it != read_past.end()) {
    const T4<uint32_t>& wider = it->second;
    using_alignment = using_alignment.reduceMultiply() == 0
                          ? wider
                          : T4<uint32_t>(std::max(using_alignment.n, wider.n), std::max(using_alignment.h, wider.h),
                                         std::max(using_alignment.w, wider.w), std::max(using_alignment.c, wider.c));
  }
  if (using_alignment.reduceMultiply() == 0) return {region_last, region_last};
  return {(start + size.AlignCeil(using_alignment)).AlignCeil(inst_alignment) - one, region_last};
}

// The SRAM position of the last row of the block at `last` (aligned down to the block), past the
// workaround rows the region overruns.
SramPosition LastSramPositionAt(const MarchConfig& march, const Inst& inst, const Tensor& tensor,
                                const T4<uint32_t>& last, int32_t* wraps) {
  const SramPosition first_row = GetSramPositionOfCoord(tensor, march, last, wraps);
  const auto block_rows = static_cast<int32_t>(tensor.GetSramBlockBytes(march));
  SramPosition position = first_row.Advance(&march, block_rows - 1, tensor.sram_range, wraps);
  // Each workaround record of the tensor stands for one further row that the region overruns.
  for (const std::shared_ptr<Tensor>& listed : march.GetRoiWorkaroundTensors(inst)) {
    if (listed.get() == &tensor) position = position.Advance(&march, 1, tensor.sram_range, wraps);
  }
  return position;
}

}  // namespace

T4<uint32_t> GetTensorLastCoord(const MarchConfig& march, const Inst& inst, const Tensor& tensor,
                                bool with_using_alignment) {
  const LastCoords last = ComputeLastCoords(march, inst, tensor);
  return with_using_alignment ? last.used : last.region;
}

SramPosition GetTensorLastSramPositionOf(const MarchConfig& march, const Inst& inst, const Tensor& tensor,
                                         bool with_using_alignment, int32_t* wraps) {
  if (!inst.HasTensor(&tensor)) QXDK_INTERNAL_ERROR();
  if (!tensor.IsSramNeeded()) QXDK_INTERNAL_ERROR();
  const T4<uint32_t> block = tensor.GetAlignmentDim();
  const LastCoords last = ComputeLastCoords(march, inst, tensor);
  return LastSramPositionAt(march, inst, tensor, (with_using_alignment ? last.used : last.region).AlignFloor(block),
                            wraps);
}

TensorLastSramPositions GetTensorLastSramPositionsOf(const MarchConfig& march, const Inst& inst, const Tensor& tensor) {
  if (!inst.HasTensor(&tensor)) QXDK_INTERNAL_ERROR();
  if (!tensor.IsSramNeeded()) QXDK_INTERNAL_ERROR();
  const T4<uint32_t> block = tensor.GetAlignmentDim();
  const LastCoords last = ComputeLastCoords(march, inst, tensor);
  const T4<uint32_t> used = last.used.AlignFloor(block);
  const T4<uint32_t> region = last.region.AlignFloor(block);
  TensorLastSramPositions positions;
  positions.used = LastSramPositionAt(march, inst, tensor, used, &positions.used_wraps);
  // The same block is the same walk.
  if (region == used) {
    positions.region = positions.used;
    positions.region_wraps = positions.used_wraps;
  } else {
    positions.region = LastSramPositionAt(march, inst, tensor, region, &positions.region_wraps);
  }
  return positions;
}

namespace {

// The region's last position that GetTensorLastSramPositions asks for along with the march's own
// answer. Only the common body answers it, and only for the march, Inst and tensor it was opened
// for: a march that answers the last position itself leaves it open, and the region is then
// worked out on its own.
struct RegionLastRequest {
  const MarchConfig* march;
  const Inst* inst;
  const Tensor* tensor;
  bool answered = false;
  SramPosition region;
  int32_t region_wraps = 0;
};

thread_local RegionLastRequest* open_region_request = nullptr;

// Opens `request` for the march's answer and closes it again, also when the question throws.
class RegionLastRequestScope {
 public:
  explicit RegionLastRequestScope(RegionLastRequest* request) : outer_(open_region_request) {
    open_region_request = request;
  }
  ~RegionLastRequestScope() { open_region_request = outer_; }
  RegionLastRequestScope(const RegionLastRequestScope&) = delete;
  RegionLastRequestScope& operator=(const RegionLastRequestScope&) = delete;

 private:
  RegionLastRequest* outer_;
};

}  // namespace

SramPosition MarchConfigCommon::GetTensorLastSramPosition(const Inst& inst, const Tensor& tensor,
                                                          int32_t* wraps) const {
  RegionLastRequest* request = open_region_request;
  if (request == nullptr || request->answered || request->march != this || request->inst != &inst ||
      request->tensor != &tensor) {
    return GetTensorLastSramPositionOf(*this, inst, tensor, true, wraps);
  }
  const TensorLastSramPositions both = GetTensorLastSramPositionsOf(*this, inst, tensor);
  request->answered = true;
  request->region = both.region;
  request->region_wraps = both.region_wraps;
  *wraps = both.used_wraps;
  return both.used;
}

TensorLastSramPositions GetTensorLastSramPositions(const MarchConfig& march, const Inst& inst, const Tensor& tensor) {
  RegionLastRequest request{&march, &inst, &tensor, false, SramPosition(), 0};
  TensorLastSramPositions positions;
  {
    const RegionLastRequestScope scope(&request);
    positions.used = march.GetTensorLastSramPosition(inst, tensor, &positions.used_wraps);
  }
  if (request.answered) {
    positions.region = request.region;
    positions.region_wraps = request.region_wraps;
  } else {
    positions.region = GetTensorLastSramPositionOf(march, inst, tensor, false, &positions.region_wraps);
  }
  return positions;
}

}  // namespace qxdk

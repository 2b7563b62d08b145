// Compression estimates over parameter data and their propagation through data-preserving Insts.
#include "compiler/memory/compression_estimates.h"

#include <algorithm>

#include "common/report.h"
#include "common/weight_packet_compression.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"
#include "runtime/base/element_type.h"

namespace qxdk {

namespace {

constexpr uint32_t kInitialScratchBytes = 2048;

TensorAttributes& EstimateTarget(Tensor& tensor) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  return *tensor.attributes;
}

// The bytes of the data vector of the tensor's element type, or null when that vector is empty.
const int8_t* ParameterBytes(const Tensor& t) {
  auto bytes = [](const auto& v) { return v.empty() ? nullptr : reinterpret_cast<const int8_t*>(v.data()); };
  switch (t.GetElementType()) {
    case ELEMENT_TYPE_INT4:
      return bytes(t.GetData<int4>());
    case ELEMENT_TYPE_UINT4:
      return bytes(t.GetData<uint4>());
    case ELEMENT_TYPE_INT8:
      return bytes(t.GetData<int8_t>());
    case ELEMENT_TYPE_UINT8:
      return bytes(t.GetData<uint8_t>());
    case ELEMENT_TYPE_INT16:
      return bytes(t.GetData<int16_t>());
    case ELEMENT_TYPE_UINT16:
      return bytes(t.GetData<uint16_t>());
    case ELEMENT_TYPE_INT32:
      return bytes(t.GetData<int32_t>());
    case ELEMENT_TYPE_UINT32:
      return bytes(t.GetData<uint32_t>());
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", t.GetElementType());
  }
}

void MeasureParameter(const MarchConfig& march, Tensor& t, std::vector<uint8_t>& scratch) {
  if (t.attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  const uint64_t elements = t.GetRealDim().reduceMultiply();
  const uint32_t bits = t.GetElementBitSize();
  if (t.GetTensorType() == kTensorFeature) return;
  const uint64_t byte_size = elements * bits / 8;
  if (byte_size < march.bus_width || bits > 32) return;
  const int8_t* data = ParameterBytes(t);
  if (data == nullptr) return;
  TensorAttributes& a = EstimateTarget(t);
  if (bits < 8) {
    // Sub-byte values are not measured: a fixed estimate.
    a.compression_ratio_low = 0.01;
    a.compression_ratio_high = 1.5;
    return;
  }
  const uint32_t measured = static_cast<uint32_t>(byte_size / march.bus_width * march.bus_width);
  const auto zeros = std::count(data, data + measured, 0);
  if (scratch.size() < 2ull * measured) scratch.resize(2ull * measured);
  const uint32_t compressed = CompressWeightPackets(data, measured, march.compression_lane_bytes,
                                                    march.compression_header_lanes, scratch.data());
  a.compression_ratio_low = static_cast<double>(zeros) / measured;
  a.compression_ratio_high = static_cast<double>(compressed) / measured;
}

}  // namespace

void EstimateCompression(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts,
                         std::set<int>& finished_stages) {
  if (finished_stages.count(kDataLayoutsAppliedStage) != 0) {
    QXDK_INTERNAL_ERROR("should do this before inserting reorder, so that sparsity can be propagated");
  }
  finished_stages.insert(kCompressionEstimatesStage);
  if (march.compression_mode == 0) return;

  std::vector<uint8_t> scratch(kInitialScratchBytes);
  for (const auto& inst : insts) {
    for (const auto& input : inst->inputs) MeasureParameter(march, *input, scratch);
  }

  // In list order, so a sparsity travels down a chain of data-preserving Insts in one sweep.
  for (const auto& inst : insts) {
    const int32_t type = inst->GetType();
    if (type == CONV) {
      const auto& conv = static_cast<const ConvInst&>(*inst);
      Tensor& out = *conv.OutputAt();
      if (conv.has_relu && out.GetElementBitSize() >= 8) EstimateTarget(out).compression_ratio_low = 0.5;
    } else if (type == REORDER || type == ELEMENT_TYPE_CONVERSION || type == RESHAPE) {
      if (inst->inputs.size() != 1) QXDK_INTERNAL_ERROR();
      const double sparsity = inst->inputs[0]->attributes->compression_ratio_low;
      if (sparsity > 0) EstimateTarget(*inst->OutputAt()).compression_ratio_low = sparsity;
    }
    for (const auto& output : inst->outputs) {
      TensorAttributes& a = EstimateTarget(*output);
      a.compression_ratio_high = a.compression_ratio_low > 0.2 ? 0.375 : 0.875;
    }
  }
}

}  // namespace qxdk

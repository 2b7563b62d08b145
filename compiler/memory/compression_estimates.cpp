// Compression estimates over parameter data and their propagation through data-preserving Insts.
#include "compiler/memory/compression_estimates.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "common/parallel_indices.h"
#include "common/report.h"
#include "common/weight_packet_compression.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"
#include "runtime/base/element_type.h"

namespace qxdk {

namespace {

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

// A parameter whose bytes are measured: its leading whole bus words, the part the estimate reads.
struct Measurement {
  Tensor* tensor = nullptr;
  const int8_t* data = nullptr;
  uint32_t bytes = 0;
};

// Sets the fixed estimate of a sub-byte parameter, or returns the measurement of a parameter of
// whole bytes; checks the tensor on the calling thread, so that a refusal is reported there.
std::optional<Measurement> PrepareMeasurement(const MarchConfig& march, Tensor& t) {
  if (t.attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  const uint64_t elements = t.GetRealDim().reduceMultiply();
  const uint32_t bits = t.GetElementBitSize();
  if (t.GetTensorType() == kTensorFeature) return std::nullopt;
  const uint64_t byte_size = elements * bits / 8;
  if (byte_size < march.bus_width || bits > 32) return std::nullopt;
  const int8_t* data = ParameterBytes(t);
  if (data == nullptr) return std::nullopt;
  TensorAttributes& a = EstimateTarget(t);
  if (bits < 8) {
    // Sub-byte values are not measured: a fixed estimate.
    a.compression_ratio_low = 0.01;
    a.compression_ratio_high = 1.5;
    return std::nullopt;
  }
  return Measurement{&t, data, static_cast<uint32_t>(byte_size / march.bus_width * march.bus_width)};
}

// Writes the estimates of one measured parameter; `scratch` is the caller's own.
void Measure(const MarchConfig& march, const Measurement& m, std::vector<uint8_t>& scratch) {
  const auto zeros = std::count(m.data, m.data + m.bytes, 0);
  if (scratch.size() < 2ull * m.bytes) scratch.resize(2ull * m.bytes);
  const uint32_t compressed = CompressWeightPackets(m.data, m.bytes, march.compression_lane_bytes,
                                                    march.compression_header_lanes, scratch.data());
  TensorAttributes& a = *m.tensor->attributes;
  a.compression_ratio_low = static_cast<double>(zeros) / m.bytes;
  a.compression_ratio_high = static_cast<double>(compressed) / m.bytes;
}

// The parameters read by `insts`, each once, in the order of their first reading; the checks and
// the fixed estimates are made on the way.
std::vector<Measurement> PrepareMeasurements(const MarchConfig& march,
                                             const std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<Measurement> measurements;
  std::unordered_set<const Tensor*> seen;
  for (const auto& inst : insts) {
    for (const auto& input : inst->inputs) {
      std::optional<Measurement> m = PrepareMeasurement(march, *input);
      if (m && seen.insert(m->tensor).second) measurements.push_back(*m);
    }
  }
  return measurements;
}

// Measures every parameter on up to `threads` threads. Each parameter's estimates are its own
// bytes' alone, so they do not depend on the thread count; the parameters are taken largest
// first, so that the last to end is a small one.
void MeasureAll(const MarchConfig& march, std::vector<Measurement> measurements, uint32_t threads) {
  std::stable_sort(measurements.begin(), measurements.end(),
                   [](const Measurement& a, const Measurement& b) { return a.bytes > b.bytes; });
  uint64_t bytes = 0;
  for (const Measurement& m : measurements) bytes += m.bytes;
  // Below this many bytes in all a thread costs more than it saves.
  constexpr uint64_t kBytesPerThread = uint64_t{1} << 20;
  const auto count = static_cast<uint32_t>(std::min<uint64_t>(threads, std::max<uint64_t>(bytes / kBytesPerThread, 1)));
  RunIndicesInParallel(measurements.size(), count, [&](size_t i) {
    std::vector<uint8_t> scratch;
    Measure(march, measurements[i], scratch);
  });
}

}  // namespace

void EstimateCompression(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts,
                         std::set<int>& finished_stages, uint32_t threads) {
  if (finished_stages.count(kDataLayoutsAppliedStage) != 0) {
    QXDK_INTERNAL_ERROR("should do this before inserting reorder, so that sparsity can be propagated");
  }
  finished_stages.insert(kCompressionEstimatesStage);
  if (march.compression_mode == 0) return;

  MeasureAll(march, PrepareMeasurements(march, insts), std::max<uint32_t>(threads, 1));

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

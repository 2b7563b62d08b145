// The bound of a layer-IR network: its MACs, the bytes every run moves, and the feature bytes the
// SRAM cannot hold between two layers of the model's order.
#include "hwmodel/network_bound.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "common/weight_packet_compression.h"
#include "march/interface/march_config.h"
#include "qxir/all_layers.h"

namespace qxdk {

namespace {

using qxir::Layer;
using qxir::Tensor;

uint64_t ElementBits(Tensor::element_type_t type) {
  switch (type) {
    case Tensor::INT1:
    case Tensor::UINT1:
      return 1;
    case Tensor::INT2:
    case Tensor::UINT2:
      return 2;
    case Tensor::INT4:
    case Tensor::UINT4:
      return 4;
    case Tensor::INT16:
    case Tensor::UINT16:
      return 16;
    case Tensor::INT32:
    case Tensor::UINT32:
    case Tensor::F32:
      return 32;
    case Tensor::INT64:
    case Tensor::UINT64:
    case Tensor::F64:
      return 64;
    default:
      return 8;
  }
}

uint64_t Count(const Tensor& t) {
  uint64_t count = 1;
  for (const uint32_t d : t.shape) count *= d;
  return count;
}

// Narrow types count their own bits, not the byte the layer IR keeps each value in: the hardware
// packs them, and a bound must not count bytes a schedule need not move.
uint64_t Bytes(const Tensor& t) { return (Count(t) * ElementBits(t.element_type) + 7) / 8; }

// The bytes a load of constant `t` reads: its packet-compressed size when that is smaller. The
// compressor is the one the compiler's estimate and the march's images use; it runs on whole
// multiples of the bus width, and the tail is counted plain. The compiler compresses a weight in
// its hardware order, whose packets hold other neighbours, so this is the estimate of what the
// load reads rather than its exact bytes.
uint64_t ConstantReadBytes(const Tensor& t, const BoundMarch& march) {
  const uint64_t bytes = Bytes(t);
  const uint64_t bits = ElementBits(t.element_type);
  if (!march.compresses || bits < 8 || bits > 32 || march.bus_width == 0 || bytes < march.bus_width ||
      bytes > t.data.size() || bytes > UINT32_MAX / 2) {
    return bytes;
  }
  const uint64_t measured = bytes / march.bus_width * march.bus_width;
  if (march.compression_packet_bytes == 0 || measured % march.compression_packet_bytes != 0) return bytes;
  // A packet's worst case is its header and its bytes in full: twice the input is room enough.
  std::vector<uint8_t> out(2 * measured + 64);
  const uint64_t compressed =
      CompressWeightPackets(t.data.data(), static_cast<uint32_t>(measured), march.compression_packet_bytes,
                            march.compression_zero_threshold, out.data()) +
      (bytes - measured);
  return std::min(bytes, compressed);
}

// The MACs of one layer: every output element of a convolution sums the products of one weight
// kernel (the weight's elements over its output channels); a transposed convolution spreads every
// input element over one kernel; a matrix product sums its inner dimension.
uint64_t LayerMacs(const Layer& layer) {
  const auto input = [&](size_t i) -> const Tensor* {
    return i < layer.input_tensors.size() ? layer.input_tensors[i].get() : nullptr;
  };
  const Tensor* output = layer.output_tensors.empty() ? nullptr : layer.output_tensors[0].get();
  const Tensor* weight = input(1);
  switch (layer.GetLayerType()) {
    case Layer::Convolution:
    case Layer::SConvolution:
      if (output == nullptr || weight == nullptr || weight->shape.empty() || weight->shape[0] == 0) return 0;
      return Count(*output) * (Count(*weight) / weight->shape[0]);
    case Layer::Deconvolution:
    case Layer::SDeconvolution:
      if (input(0) == nullptr || weight == nullptr || weight->shape.empty() || weight->shape[0] == 0) return 0;
      return Count(*input(0)) * (Count(*weight) / weight->shape[0]);
    case Layer::GEMM:
    case Layer::SGemm: {
      const Tensor* a = input(0);
      if (output == nullptr || a == nullptr || a->shape.empty()) return 0;
      const auto& gemm = static_cast<const qxir::GemmLayer&>(layer);
      const size_t rank = a->shape.size();
      const uint64_t inner = gemm.is_transa_ && rank >= 2 ? a->shape[rank - 2] : a->shape[rank - 1];
      return Count(*output) * inner;
    }
    default:
      return 0;
  }
}

// Layers whose outputs are their inputs' bytes seen another way: a schedule can keep one copy, so
// the inputs stay live as long as the outputs are read, and the outputs own no bytes of their own.
// A concatenation's inputs are the disjoint pieces of its output, so it is one of them.
bool IsSameBytesView(const Layer& layer) {
  switch (layer.GetLayerType()) {
    case Layer::Concat:
    case Layer::Reshape:
    case Layer::QuantiFlatten:
    case Layer::View:
    case Layer::QuantiInput:
    case Layer::SQuantiInput:
      return true;
    default:
      return false;
  }
}

// Layers whose outputs are parts of their input: a schedule may read them in place from the input
// while it is live, so they are not counted at all (counting them could exceed what a schedule
// holds, and the bound would no longer be one).
bool IsPartView(const Layer& layer) {
  return layer.GetLayerType() == Layer::Split || layer.GetLayerType() == Layer::Slice;
}

struct FeatureFacts {
  int64_t producer = -1;   // the layer that writes it; -1 for a model input
  int64_t last_use = -1;   // the last layer that reads it or a view of it
  bool owns_bytes = true;  // false for a view's output
  bool model_io = false;   // a model input or output, or seen through a view as one
};

}  // namespace

BoundMarch BoundMarchOf(const MarchConfig& config) {
  BoundMarch m;
  m.macs_per_cycle =
      uint64_t{config.macs_per_cycle} * std::max(1u, config.conv_config.module_num) * std::max(1u, config.pe_num);
  m.clock_hz = static_cast<double>(config.frequency_mhz) * 1e6;
  m.ddr_bytes_per_second = config.is_second_generation ? static_cast<double>(config.ddr_bytes_per_cycle) * m.clock_hz
                                                       : static_cast<double>(uint64_t{config.ddr_bandwidth_gib} << 30);
  m.sram_bytes = config.GetSramByteSize();
  m.compresses = config.compression_mode != 0;
  m.compression_packet_bytes = config.compression_lane_bytes;
  m.compression_zero_threshold = config.compression_header_lanes;
  m.bus_width = config.bus_width;
  return m;
}

// What the feature traffic counts. The points are the gaps between two consecutive layers of the
// model's order: at the gap after layer i, every layer up to i has run whole and none after it has
// started, so every intermediate feature written at or before i and read after i exists in full,
// in the SRAM or in DDR. At most the SRAM's bytes of them are in the SRAM; every byte beyond that
// is in DDR, where only a store can have put it (it is no model input), and its reader after the
// gap must load it back. So each gap's excess of live intermediate bytes over the SRAM is stored
// and loaded at least once, and the largest excess over the gaps, twice, is traffic that no
// schedule running the layers in this order avoids. It is a floor: it gives the SRAM wholly to
// features (weights and working buffers need room too), takes the largest gap alone (the excesses
// of different gaps may be different bytes), and leaves out model inputs and outputs, whose one
// read or write the bound already counts. A schedule that runs a group of layers together tile by
// tile across a gap holds only tiles of the features inside the group there, so for a network the
// compiler fuses so, the figure is what the order costs without such fusion across that gap.
NetworkBound ComputeNetworkBound(const std::vector<std::shared_ptr<qxir::Layer>>& layers, const BoundMarch& march) {
  NetworkBound b;
  std::map<const qxir::Tensor*, FeatureFacts> features;
  std::map<const qxir::Tensor*, bool> constants;
  for (size_t i = 0; i < layers.size(); ++i) {
    const qxir::Layer& layer = *layers[i];
    b.macs += LayerMacs(layer);
    for (const auto& t : layer.input_tensors) {
      if (t == nullptr) continue;
      if (!t->data.empty()) {
        constants.emplace(t.get(), true);
        continue;
      }
      FeatureFacts& f = features[t.get()];
      f.last_use = static_cast<int64_t>(i);
    }
    for (const auto& t : layer.output_tensors) {
      if (t == nullptr) continue;
      FeatureFacts& f = features[t.get()];
      f.producer = static_cast<int64_t>(i);
      f.owns_bytes = !IsSameBytesView(layer) && !IsPartView(layer);
    }
  }
  for (const auto& [t, unused] : constants) {
    b.parameter_bytes += Bytes(*t);
    b.parameter_read_bytes += ConstantReadBytes(*t, march);
  }
  for (auto& [t, f] : features) {
    const bool input = f.producer < 0;
    const bool output = t->is_model_output || f.last_use < 0;
    f.model_io = input || output;
    if (input) b.input_bytes += Bytes(*t);
    if (output) b.output_bytes += Bytes(*t);
  }
  // Backwards, so that a view's output has its final last use (and model-output mark) before
  // its inputs take them over.
  for (size_t i = layers.size(); i-- > 0;) {
    const qxir::Layer& layer = *layers[i];
    if (!IsSameBytesView(layer)) continue;
    int64_t last = -1;
    bool io = false;
    for (const auto& t : layer.output_tensors) {
      if (t == nullptr) continue;
      const FeatureFacts& out = features.at(t.get());
      last = std::max(last, out.last_use);
      io = io || out.model_io;
    }
    for (const auto& t : layer.input_tensors) {
      if (t == nullptr || !t->data.empty()) continue;
      FeatureFacts& in = features.at(t.get());
      in.last_use = std::max(in.last_use, last);
      in.model_io = in.model_io || io;
    }
  }
  // live[g]: the intermediate bytes live at the gap after layer g.
  std::vector<uint64_t> live(layers.size(), 0);
  for (const auto& [t, f] : features) {
    if (!f.owns_bytes || f.model_io) continue;
    const uint64_t bytes = Bytes(*t);
    for (int64_t g = f.producer; g < f.last_use; ++g) live[static_cast<size_t>(g)] += bytes;
  }
  for (size_t g = 0; g < live.size(); ++g) {
    if (live[g] > b.peak_live_feature_bytes) {
      b.peak_live_feature_bytes = live[g];
      b.peak_after_layer = layers[g]->name;
    }
  }
  b.spilled_feature_bytes =
      b.peak_live_feature_bytes > march.sram_bytes ? b.peak_live_feature_bytes - march.sram_bytes : 0;
  b.feature_traffic_bytes = 2 * b.spilled_feature_bytes;
  b.sram_bytes = march.sram_bytes;

  const uint64_t moved = b.parameter_read_bytes + b.input_bytes + b.output_bytes;
  if (march.macs_per_cycle != 0 && march.clock_hz > 0) {
    b.compute_us = static_cast<double>(b.macs) / static_cast<double>(march.macs_per_cycle) / march.clock_hz * 1e6;
  }
  if (march.ddr_bytes_per_second > 0) {
    b.transfer_us = static_cast<double>(moved) / march.ddr_bytes_per_second * 1e6;
    b.transfer_with_features_us =
        static_cast<double>(moved + b.feature_traffic_bytes) / march.ddr_bytes_per_second * 1e6;
  }
  b.bound_us = std::max(b.compute_us, b.transfer_us);
  b.bound_with_features_us = std::max(b.compute_us, b.transfer_with_features_us);
  return b;
}

}  // namespace qxdk

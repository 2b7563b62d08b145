// The time below which no schedule of a layer-IR network runs on a march: the larger of the
// multiply-accumulate time and the DDR time of the bytes every run must move, with and without the
// feature bytes that the model's order forces out of the SRAM and back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qxir/layer.h"

namespace qxdk {

class MarchConfig;

/// The march figures the bound reads.
struct BoundMarch {
  uint64_t macs_per_cycle = 0;      ///< of all convolution modules and processing elements together
  double clock_hz = 0;              ///< the accelerator's clock
  double ddr_bytes_per_second = 0;  ///< reads and writes together
  uint64_t sram_bytes = 0;          ///< the whole SRAM
  /// The packet compression of the load unit, when the march has one: constants may be read at
  /// the size it gives them.
  bool compresses = false;
  uint32_t compression_packet_bytes = 16;
  uint32_t compression_zero_threshold = 3;
  uint32_t bus_width = 16;  ///< compressed data is whole multiples of it; a shorter tail is read plain
};

/// The figures of `config`: the second generation moves `ddr_bytes_per_cycle` a cycle, the first
/// `ddr_bandwidth_gib` GiB a second (the rates its estimates price transfers with); a march with a
/// compression mode compresses constants.
BoundMarch BoundMarchOf(const MarchConfig& config);

/// A network's bound on one march and the counts it is made of.
struct NetworkBound {
  uint64_t macs = 0;             ///< of the convolutions, transposed convolutions and matrix products
  uint64_t parameter_bytes = 0;  ///< constant tensors (weights, biases, tables)
  /// What reading each constant once moves: on a march that compresses, each 8- to 32-bit constant
  /// counts the smaller of its bytes and the size the packet compression gives its data.
  uint64_t parameter_read_bytes = 0;
  uint64_t input_bytes = 0;   ///< model inputs, each read once
  uint64_t output_bytes = 0;  ///< model outputs, each written once
  /// The most bytes of intermediate features live at once between two layers, and the layer
  /// after which that is (empty when no intermediate feature is live between layers).
  uint64_t peak_live_feature_bytes = 0;
  std::string peak_after_layer;
  /// Bytes of intermediate features that do not fit the SRAM at the worst point; each is stored
  /// and loaded again, so the feature traffic is twice as many.
  uint64_t spilled_feature_bytes = 0;
  uint64_t sram_bytes = 0;  ///< the march's, which the features were measured against
  uint64_t feature_traffic_bytes = 0;
  double compute_us = 0;                 ///< macs at the march's rate
  double transfer_us = 0;                ///< constants read, inputs and outputs at the DDR rate
  double transfer_with_features_us = 0;  ///< the same and the feature traffic
  double bound_us = 0;                   ///< max(compute, transfer)
  double bound_with_features_us = 0;     ///< max(compute, transfer with features)
};

/// The bound of `layers` (a model in an order in which every input is written first) on `march`.
/// A layer kind outside the multiply-accumulate kinds counts no MACs: the bound is that of the
/// MAC array and the DDR, which every other unit's work only adds to.
NetworkBound ComputeNetworkBound(const std::vector<std::shared_ptr<qxir::Layer>>& layers, const BoundMarch& march);

}  // namespace qxdk

// Bookkeeping of the layer-group search: run-independent keys of the tensors a candidate group
// touches or finds in SRAM, and the report line of an unordered tensor set.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "inst/tensor.h"
#include "inst/tensor_attributes.h"
#include "inst/tensor_residency_report.h"

namespace qxdk {

/// Mixes a tensor's content hash with a number (a recorded value or a position) into a key, in
/// wrap-around 64-bit arithmetic. Addresses never enter it, so keys agree between runs.
uint64_t CombineTensorKey(uint64_t hash, uint64_t value);

/// The key of `tensor` in a group's touched-tensor map: its content hash with the value the map
/// holds for it. A tensor missing from the map is the unreachable-code report
/// "tensor not found in touched tensor!".
uint64_t TouchedTensorKey(const Tensor& tensor, const std::map<const Tensor*, uint64_t>& touched);

/// The key of `tensor` among the tensors in SRAM when a group begins: its content hash with its
/// first position in the concatenation of `beginning_sram`, in list order. A tensor missing
/// from them is the unreachable-code report "tensor not found in beginning sram!".
uint64_t BeginningSramTensorKey(const Tensor& tensor, const std::vector<std::vector<const Tensor*>>& beginning_sram);

/// Prints `tensors` in the short form of PrintTensorResidency, sorted by id, under `label`
/// followed directly by "(unordered)". An empty set prints nothing.
void PrintUnorderedTensorSet(LayerGroupReportWriter& writer, const TensorSet& tensors, const std::string& label);

}  // namespace qxdk

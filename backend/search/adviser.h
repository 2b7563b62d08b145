// The adviser exchange of the layer-group search: the request that describes one candidate group
// (its tensors' features, its data-flow edges and the SRAM ranges placed at its beginning), and
// the advice read back from the answer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "backend/adviser_exchange.h"
#include "backend/layer_group/layer_group.h"
#include "backend/search/search_records.h"

namespace qxdk {

class Inst;

/// One request: 22 normalised features per tensor, the edges (all sources, then all
/// destinations), 32 normalised SRAM range records of 4 values, and the number of tensors.
struct AdviserRequest {
  const LayerGroup* group = nullptr;
  std::vector<float> node_features;
  std::vector<uint64_t> edges;
  std::vector<float> sram_ranges;
  uint64_t tensor_count = 0;
  const ipc::Socket* socket = nullptr;
};

/// Fills `request` for `group` of the segment `insts`. More than 32 tensors placed at the group's
/// beginning is the internal error "ml support up to 16 meminfo right now!".
void BuildAdviserRequest(AdviserRequest& request, const LayerGroup& group, const ipc::Socket* socket,
                         const std::vector<std::shared_ptr<Inst>>& insts);

/// The advice of the 17 words of an answer.
MLTileAdvice DecodeAdvice(const AdviceReply& answer);

/// Builds the request for `group`, exchanges it over `socket` and decodes the answer.
MLTileAdvice RequestTileAdvice(const SearchSettings& settings, const LayerGroup& group,
                               const std::vector<std::shared_ptr<Inst>>& insts, const ipc::Socket* socket);

}  // namespace qxdk

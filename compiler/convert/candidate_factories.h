// The candidate factories of the conversion search: a per-layer converter wrapped into a search
// node, alone (+100) or with the ReLU layer it absorbs (+150), and the reverse form over
// instructions.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/report.h"
#include "compiler/convert/convert_qxir.h"
#include "qxir/elementwise_layers.h"

namespace qxdk {

using LayerNode = NodeT<qxir::Layer, Inst>;
using InstList = std::vector<std::shared_ptr<Inst>>;

inline constexpr uint64_t kSingleCandidateCost = 100;
inline constexpr uint64_t kFusedCandidateCost = 150;

/// A covered set of the given nodes, sized for them (load factor at most 1).
template <typename Node>
std::unordered_set<const Node*> MakeCoveredSetOf(std::initializer_list<const Node*> nodes) {
  std::unordered_set<const Node*> covered;
  covered.max_load_factor(1.0f);
  covered.reserve(nodes.size());
  covered.insert(nodes.begin(), nodes.end());
  return covered;
}

inline std::unordered_set<const qxir::Layer*> MakeCoveredSet(std::initializer_list<const qxir::Layer*> layers) {
  return MakeCoveredSetOf<qxir::Layer>(layers);
}

/// A new search node; `covered` is moved in, `insts` copied.
template <typename Src, typename Dst>
std::shared_ptr<NodeT<Src, Dst>> MakeNode(uint64_t cost, uint64_t position, std::unordered_set<const Src*>& covered,
                                          const std::shared_ptr<NodeT<Src, Dst>>& parent,
                                          const std::vector<std::shared_ptr<Dst>>& produced) {
  auto node = std::make_shared<NodeT<Src, Dst>>();
  node->cost = cost;
  node->position = position;
  node->covered = std::move(covered);
  node->parent = parent;
  node->produced = produced;
  return node;
}

inline std::shared_ptr<LayerNode> MakeCandidateNode(uint64_t cost, uint64_t position,
                                                    std::unordered_set<const qxir::Layer*>& covered,
                                                    const std::shared_ptr<LayerNode>& parent, const InstList& insts) {
  return MakeNode<qxir::Layer, Inst>(cost, position, covered, parent, insts);
}

/// The layer at `position` as `Class` when its kind is Class's, else null; a layer of the kind
/// that is not of the class is an internal error.
template <typename Class>
const Class* LayerOfKind(const ConvertQXIR& converter, uint64_t position) {
  const std::shared_ptr<qxir::Layer>& layer = converter.source()[position];
  if (layer == nullptr) QXDK_INTERNAL_ERROR();
  if (layer->GetLayerType() != Class::kLayerType) return nullptr;
  const auto* down = dynamic_cast<const Class*>(layer.get());
  if (down == nullptr) QXDK_INTERNAL_ERROR();
  return down;
}

/// The single candidate of a layer of `Class` at `position`, or null for another kind.
template <typename Class, typename Convert>
std::shared_ptr<LayerNode> TryConvertLayer(ConvertQXIR& converter, uint64_t position,
                                           const std::shared_ptr<LayerNode>& parent, Convert convert) {
  const Class* layer = LayerOfKind<Class>(converter, position);
  if (layer == nullptr) return nullptr;
  const InstList insts = convert(converter, *layer);
  auto covered = MakeCoveredSet({layer});
  return MakeCandidateNode(parent->cost + kSingleCandidateCost, position, covered, parent, insts);
}

/// The ReLU layer that is the only consumer of `layer`'s first output, or null.
const qxir::ReluLayer* SingleReluConsumer(const ConvertQXIR& converter, const qxir::Layer& layer);

/// The fused candidate of a layer of `Class` at `position` with the ReLU layer that is the only
/// consumer of its first output, or null.
template <typename Class, typename Convert>
std::shared_ptr<LayerNode> TryConvertLayerWithRelu(ConvertQXIR& converter, uint64_t position,
                                                   const std::shared_ptr<LayerNode>& parent, Convert convert) {
  const Class* layer = LayerOfKind<Class>(converter, position);
  if (layer == nullptr) return nullptr;
  const qxir::ReluLayer* relu = SingleReluConsumer(converter, *layer);
  if (relu == nullptr) return nullptr;
  const InstList insts = convert(converter, *layer, relu);
  auto covered = MakeCoveredSet({layer, relu});
  return MakeCandidateNode(parent->cost + kFusedCandidateCost, position, covered, parent, insts);
}

}  // namespace qxdk

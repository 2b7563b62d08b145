// The check run before the first code-generation step and after every one: segment and core
// numbers of every Inst, and the heap-or-intermediate placement of the tensors they use.
#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "backend/ddr_layer_tensor_check.h"
#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/inst.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

constexpr int32_t kIntermediateRegion = 3;
constexpr int32_t kHeapRegion = 4;
constexpr int32_t kIntermediateFeature = 3;

void PlaceAsIntermediate(Tensor& tensor) {
  tensor.attributes->region = kIntermediateFeature;
  tensor.attributes->located_region = kIntermediateRegion;
}

}  // namespace

void Compiler::CheckCodegenState() { RefreshSegmentInfo(); }

void Compiler::RefreshSegmentInfo() {
  // The index lives in 16 bits; more segments cannot be told apart.
  if (segments.size() > 65536) QXDK_INTERNAL_ERROR("more than 65536 segments");
  for (size_t i = 0; i < segments.size(); ++i) {
    const auto index = static_cast<int16_t>(static_cast<uint16_t>(i));
    for (const auto& inst : segments[i].insts) inst->segment_id = index;
    for (const FunccallRecord& call : segments[i].funccalls) {
      if (call.core > 1) QXDK_INTERNAL_ERROR("Bad core index");
      for (const auto& inst : call.insts) {
        inst->segment_id = index;
        inst->core_id = call.core;
      }
    }
  }

  DdrLayerTensorCheck links(*march_config);
  for (const CodegenState& segment : segments) {
    for (const auto& inst : segment.insts) links.CheckDdrLayerTensors(*inst);
    for (const FunccallRecord& call : segment.funccalls) {
      for (const auto& inst : call.insts) links.CheckDdrLayerTensors(*inst);
    }
  }

  // Each root of the heap or intermediate region with the first segment using it and whether
  // another segment uses it too; walked in tensor-id order.
  struct Use {
    uint32_t id;  // the root's, kept here so that sorting reads no tensor
    Tensor* root;
    int16_t first_segment;
    bool shared;
  };
  std::vector<Use> uses;
  std::unordered_map<const Tensor*, size_t> use_of;  // looked up only, never walked
  size_t inst_count = 0;
  for (const CodegenState& segment : segments) {
    inst_count += segment.insts.size();
    for (const FunccallRecord& call : segment.funccalls) inst_count += call.insts.size();
  }
  use_of.reserve(2 * inst_count);
  uses.reserve(2 * inst_count);
  auto collect = [&](const Inst& inst) {
    auto note = [&](const std::shared_ptr<Tensor>& tensor) {
      Tensor* root = tensor->GetParentOrSelf();
      const int32_t where = root->attributes->located_region;
      if (where != kIntermediateRegion && where != kHeapRegion) return;
      auto [it, added] = use_of.try_emplace(root, uses.size());
      if (added) {
        uses.push_back({root->id, root, inst.segment_id, false});
      } else if (uses[it->second].first_segment != inst.segment_id) {
        uses[it->second].shared = true;
      }
    };
    for (const auto& in : inst.inputs) note(in);
    for (const auto& out : inst.outputs) note(out);
  };
  for (const CodegenState& segment : segments) {
    for (const auto& inst : segment.insts) collect(*inst);
    for (const FunccallRecord& call : segment.funccalls) {
      for (const auto& inst : call.insts) collect(*inst);
    }
  }
  // Tensors are mostly met in the order they were made: then there is nothing to sort.
  auto by_id = [](const Use& a, const Use& b) { return a.id < b.id; };
  if (!std::is_sorted(uses.begin(), uses.end(), by_id)) std::sort(uses.begin(), uses.end(), by_id);

  for (const Use& use : uses) {
    if (use.shared) {
      PlaceAsIntermediate(*use.root);
    } else {
      use.root->attributes->region = 0;
      use.root->attributes->located_region = kHeapRegion;
    }
  }
  // After every root has its own placement: a part or whole of an intermediate feature shares its
  // DDR, so it is intermediate too even when one segment alone uses it.
  for (const Use& use : uses) {
    if (!use.shared) continue;
    auto it = links.links().find(use.root);
    if (it == links.links().end()) continue;
    for (Tensor* linked : it->second) {
      if (!linked->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
      PlaceAsIntermediate(*linked);
    }
  }
}

}  // namespace qxdk

// The check run before the first code-generation step and after every one: segment and core
// numbers of every Inst, and the heap-or-intermediate placement of the tensors they use.
#include <algorithm>
#include <memory>
#include <unordered_set>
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

// A tensor an Inst reads or writes, with the Inst's segment.
struct TensorRef {
  Tensor* tensor;
  int16_t segment;
};

struct Use {
  uint32_t id;  // the root's, kept here so that sorting reads no tensor
  Tensor* root;
  TensorAttributes* attributes;
  int16_t first_segment;
  bool shared;
};

// Open-addressed index from a root to its entry in the uses, hashed by the root's id: no
// allocation per root, and no order taken from addresses (the uses keep the order of first use).
class UseIndex {
 public:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;

  /// Room for `count` roots at a load of at most one half.
  explicit UseIndex(size_t count) {
    size_t size = 16;
    while (size < 2 * count) size *= 2;
    slots_.assign(size, kEmpty);
    mask_ = size - 1;
  }

  /// The slot of `root`: its entry in `uses`, or kEmpty for the caller to fill.
  uint32_t& Find(const Tensor* root, const std::vector<Use>& uses) {
    size_t i = (static_cast<uint64_t>(root->id) * 0x9E3779B97F4A7C15ull >> 32) & mask_;
    while (slots_[i] != kEmpty && uses[slots_[i]].root != root) i = (i + 1) & mask_;
    return slots_[i];
  }

 private:
  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
};

}  // namespace

void Compiler::CheckCodegenState() { RefreshSegmentInfo(); }

void Compiler::RefreshSegmentInfo() {
  // The index lives in 16 bits; more segments cannot be told apart.
  if (segments.size() > 65536) QXDK_INTERNAL_ERROR("more than 65536 segments");
  size_t ref_count = 0;
  for (const CodegenState& segment : segments) {
    for (const FunccallRecord& call : segment.funccalls) {
      if (call.core > 1) QXDK_INTERNAL_ERROR("Bad core index");
    }
  }

  // One walk over the Insts numbers them, links the DDR layers and lists every tensor they use;
  // the tensors themselves are read afterwards, from the flat list, where they can be fetched ahead.
  DdrLayerTensorCheck links(*march_config);
  std::vector<TensorRef> refs;
  for (const CodegenState& segment : segments) {
    ref_count += segment.insts.size() * 2;
    for (const FunccallRecord& call : segment.funccalls) ref_count += call.insts.size() * 2;
  }
  refs.reserve(ref_count);
  auto walk = [&](Inst& inst, int16_t index) {
    inst.segment_id = index;
    links.CheckDdrLayerTensors(inst);
    for (const auto& in : inst.inputs) refs.push_back({in.get(), index});
    for (const auto& out : inst.outputs) refs.push_back({out.get(), index});
  };
  for (size_t i = 0; i < segments.size(); ++i) {
    const auto index = static_cast<int16_t>(static_cast<uint16_t>(i));
    for (const auto& inst : segments[i].insts) walk(*inst, index);
    for (const FunccallRecord& call : segments[i].funccalls) {
      for (const auto& inst : call.insts) {
        walk(*inst, index);
        inst->core_id = call.core;
      }
    }
  }

  // Each root of the heap or intermediate region with the first segment using it and whether
  // another segment uses it too; walked in tensor-id order.
  std::vector<Use> uses;
  uses.reserve(refs.size());
  UseIndex use_of(refs.size());
  constexpr size_t kAhead = 8;
  for (size_t j = 0; j < refs.size(); ++j) {
    if (j + 2 * kAhead < refs.size()) __builtin_prefetch(refs[j + 2 * kAhead].tensor);
    if (j + kAhead < refs.size()) {
      __builtin_prefetch(&refs[j + kAhead].tensor->GetParentOrSelf()->attributes->located_region);
    }
    Tensor* root = refs[j].tensor->GetParentOrSelf();
    TensorAttributes* a = root->attributes.get();
    if (a->located_region != kIntermediateRegion && a->located_region != kHeapRegion) continue;
    uint32_t& slot = use_of.Find(root, uses);
    if (slot == UseIndex::kEmpty) {
      slot = static_cast<uint32_t>(uses.size());
      uses.push_back({root->id, root, a, refs[j].segment, false});
    } else if (uses[slot].first_segment != refs[j].segment) {
      uses[slot].shared = true;
    }
  }
  // Tensors are mostly met in the order they were made: then there is nothing to sort.
  auto by_id = [](const Use& a, const Use& b) { return a.id < b.id; };
  if (!std::is_sorted(uses.begin(), uses.end(), by_id)) std::sort(uses.begin(), uses.end(), by_id);

  for (size_t j = 0; j < uses.size(); ++j) {
    if (j + kAhead < uses.size()) {
      __builtin_prefetch(&uses[j + kAhead].attributes->region, 1);
      __builtin_prefetch(&uses[j + kAhead].attributes->located_region, 1);
    }
    TensorAttributes& a = *uses[j].attributes;
    if (uses[j].shared) {
      a.region = kIntermediateFeature;
      a.located_region = kIntermediateRegion;
    } else {
      a.region = 0;
      a.located_region = kHeapRegion;
    }
  }
  // After every root has its own placement: a part or whole of an intermediate feature shares its
  // DDR, so it is intermediate too even when one segment alone uses it, and so are the other parts
  // of that whole (a join of a feature two segments use with one only the join's segment uses).
  if (links.links().empty()) return;
  std::vector<Tensor*> work;
  std::unordered_set<const Tensor*> placed;
  for (const Use& use : uses) {
    if (use.shared && placed.insert(use.root).second) work.push_back(use.root);
  }
  while (!work.empty()) {
    Tensor* root = work.back();
    work.pop_back();
    auto it = links.links().find(root);
    if (it == links.links().end()) continue;
    for (Tensor* linked : it->second) {
      if (!linked->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
      PlaceAsIntermediate(*linked);
      if (placed.insert(linked).second) work.push_back(linked);
    }
  }
}

}  // namespace qxdk

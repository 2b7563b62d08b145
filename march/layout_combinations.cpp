// The layout machinery shared by both generations: the enumeration of valid layout combinations
// of an Inst, the SRAM slices a tensor takes in a layout, and the SRAM-size cost of a reorder.
#include <algorithm>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/march_config_common.h"

namespace qxdk {
namespace {

using LayoutCombinationSet = std::set<std::vector<uint32_t>, LCCompare>;

// Walks depth first through the inputs and outputs of an Inst, trying each candidate layout in
// turn. A full assignment is checked against the march's conditional layouts and, for a REORDER,
// against moves within one block description; survivors enter an ordered set, which drops
// duplicates. The candidate sets are held by pointer, so the map passed in must outlive the walk.
// Run moves the result out, so an enumerator serves one call.
class CombinationEnumerator {
 public:
  CombinationEnumerator(const MarchConfig& march, const Inst& inst, const TensorLayoutMap& candidates)
      : march_(march), inst_(inst) {
    const uint32_t count = inst.GetInputOutputNumber();
    tensors_.reserve(count);
    candidates_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      const Tensor* t = inst.GetInputOutput(i);
      tensors_.push_back(t);
      candidates_.push_back(&candidates.at(t));
    }
    combination_.resize(count);
  }

  LayoutCombinationSet Run() {
    Visit(0);
    return std::move(result_);
  }

 private:
  void Visit(size_t position) {
    if (position == tensors_.size()) {
      Complete();
      return;
    }
    const Tensor* tensor = tensors_[position];
    for (uint32_t layout : *candidates_[position]) {
      // A tensor listed at two positions shares one entry, so the deeper choice replaces the
      // earlier one and Complete reads the same layout for both.
      fixed_[tensor] = {layout};
      Visit(position + 1);
      fixed_.erase(tensor);
    }
  }

  void Complete() {
    const TensorLayoutMap conditional = march_.GetConditionalLayouts(inst_, fixed_);
    for (size_t i = 0; i < tensors_.size(); ++i) {
      const std::set<uint32_t>& chosen = fixed_.at(tensors_[i]);
      QXDK_ASSERT(chosen.size() == 1);  // exactly one layout per load or store
      const uint32_t layout = *chosen.begin();
      // An empty map restricts nothing, and a tensor absent from a filled map is free too; only a
      // listed tensor can reject the combination.
      if (!conditional.empty()) {
        const auto allowed = conditional.find(tensors_[i]);
        if (allowed != conditional.end() && allowed->second.count(layout) == 0) return;
      }
      combination_[i] = layout;
    }
    // A reorder that keeps its block description moves nothing.
    if (inst_.GetType() == REORDER && IsSameLayoutBlock(combination_.front(), combination_.back())) return;
    result_.insert(combination_);
  }

  const MarchConfig& march_;
  const Inst& inst_;
  std::vector<const Tensor*> tensors_;
  std::vector<const std::set<uint32_t>*> candidates_;
  TensorLayoutMap fixed_;
  std::vector<uint32_t> combination_;
  LayoutCombinationSet result_;
};

}  // namespace

LayoutCombinationSet MarchConfigCommon::GetValidLayoutCombinations(
    const Inst& inst, const std::vector<std::shared_ptr<Inst>>& insts) const {
  const TensorLayoutMap candidates = GetCandidateLayouts(inst, inst.is_batched ? 1 : 0, {}, insts);
  return CombinationEnumerator(*this, inst, candidates).Run();
}

uint32_t MarchConfigCommon::CountSramSlices(uint32_t layout, const T4<uint32_t>& dims) const {
  const uint64_t words = GetBlockSizeInWords(layout, 8);
  const uint64_t volume = dims.reduceMultiply();
  // One unit is a full-height group of `words` slices, and a part-filled unit counts whole. With
  // height 1024, slice_word 8 and words 2, the unit is 16384; a volume of 20000 takes two units,
  // hence 4 slices.
  const uint64_t unit = static_cast<uint64_t>(slice_height) * slice_word * words;
  return CheckedCast<uint32_t>(words * (AlignCeil(volume, unit) / unit));
}

ReorderCostCallback MarchConfigCommon::QueryReorderMap(uint32_t from_layout, uint32_t to_layout,
                                                       uint32_t element_bit_size) const {
  // The cost of a reorder is the SRAM it needs: the larger of the two layouts' footprints.
  const std::vector<uint32_t> layouts{from_layout, to_layout};
  // The callback keeps `this`, so the configuration must outlive it. Layouts are looked up on each
  // call, so an unusable one asserts there and not in the query.
  return [this, layouts, element_bit_size](const T4<uint32_t>& dims) -> uint64_t {
    uint64_t largest = 0;
    for (uint32_t layout : layouts) {
      const T4<uint32_t> block = GetLayoutBlockShape(layout);
      QXDK_ASSERT(block.reduceMultiply() != 0);
      const uint64_t offsets = GetBlockOffsetCount(layout, element_bit_size);
      QXDK_ASSERT(offsets != 0);
      const uint64_t blocks = dims.DivExactly(block).reduceMultiply();
      largest = std::max(largest, blocks * offsets);
    }
    return largest;
  };
}

}  // namespace qxdk

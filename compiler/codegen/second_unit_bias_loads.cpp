// The merge of a bias's two loads for the two convolution units into one load of both places.
#include "compiler/codegen/second_unit_bias_loads.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>
#include <utility>

#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

// A bias region one layer group loads: the group, the bias's tensor id and the written region.
using RegionKey = std::tuple<int64_t, uint32_t, std::array<int32_t, 4>, std::array<uint32_t, 4>>;

RegionKey KeyOf(const LoadInst& load) {
  const Roi written = load.GetOutputWrittenRoi();
  return {load.layer_group_id,
          load.GetSramTensor()->GetParentOrSelf()->id,
          {written.coord.n, written.coord.h, written.coord.w, written.coord.c},
          {written.size.n, written.size.h, written.size.w, written.size.c}};
}

// The loads of one region: the first unit's and the second unit's, by their place in the list.
struct RegionLoads {
  size_t first = SIZE_MAX;
  size_t second = SIZE_MAX;
  size_t count = 0;
};

}  // namespace

uint32_t MergeSecondUnitBiasLoads(std::vector<std::shared_ptr<Inst>>& insts) {
  std::map<RegionKey, RegionLoads> regions;
  for (size_t i = 0; i < insts.size(); ++i) {
    const auto* load = dynamic_cast<const LoadInst*>(insts[i].get());
    if (load == nullptr) continue;
    const Tensor& root = *load->GetSramTensor()->GetParentOrSelf();
    if (!root.IsBias() || load->second_copy != nullptr) continue;
    RegionLoads& loads = regions[KeyOf(*load)];
    ++loads.count;
    (load->copies_for_second_unit ? loads.second : loads.first) = i;
  }
  std::vector<bool> removed(insts.size(), false);
  uint32_t count = 0;
  for (const auto& [key, loads] : regions) {
    if (loads.count != 2 || loads.first == SIZE_MAX || loads.second == SIZE_MAX) continue;
    // The merged load takes the later one's place, so it must follow the earlier one at once: an
    // instruction between them could read the first place before it is written, or write the
    // second place after it. The code generation makes the two loads one after the other.
    if (std::max(loads.first, loads.second) - std::min(loads.first, loads.second) != 1) continue;
    const std::shared_ptr<Inst> kept = insts[loads.first];
    auto& first = static_cast<LoadInst&>(*kept);
    const auto& second = static_cast<const LoadInst&>(*insts[loads.second]);
    const std::shared_ptr<Tensor> copy = second.outputs.at(0);
    if (MovesPacketCompressed(*copy) || first.SlicesToSecondCopy(*copy) == 0) continue;
    first.second_copy = copy;
    const size_t later = std::max(loads.first, loads.second);
    const size_t earlier = std::min(loads.first, loads.second);
    insts[later] = kept;
    removed[earlier] = true;
    ++count;
  }
  if (count == 0) return 0;
  size_t at = 0;
  for (size_t i = 0; i < insts.size(); ++i) {
    if (!removed[i]) insts[at++] = std::move(insts[i]);
  }
  insts.resize(at);
  return count;
}

}  // namespace qxdk

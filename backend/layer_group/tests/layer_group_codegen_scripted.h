// A first-generation group whose tile requirements a code-generation test scripts region by
// region, trialled with the real allocator, so that its code is generated from known regions.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/layer_group/tests/layer_group_codegen_fixture.h"

namespace qxdk::testing {

/// Per tensor name its touching and using region in one tile.
using RegionScript = std::function<std::map<std::string, Roi>(const T4<uint32_t>& tile)>;

/// Element-wise instructions over features laid out as the first generation keeps them; the
/// requirements of each tile come from `regions` (touching and using alike, the SRAM extent the
/// region's, aligned to the load/store alignment), every operand region its tensor's.
struct ScriptedCodegenModel : LgModel {
  ScriptedCodegenModel() : LgModel(kMarchQ7A), log(std::make_shared<AllocatorLog>()) {
    allocator = std::make_shared<RecordingAllocator>(march.get(), log);
  }
  /// Appends `name` reading `in` and writing `out`.
  std::shared_ptr<AnalysisInst> Op(const std::string& name, const std::vector<std::string>& in,
                                   const std::vector<std::string>& out, int32_t type = ELEMENTWISE) {
    return AddAnalysisInst(*this, type, name, in, out);
  }
  /// The group of instructions first to last, prepared after the layouts are set.
  std::unique_ptr<ScriptedTileGroup> Group(uint32_t first, uint32_t last, RegionScript regions) {
    for (const auto& inst : insts) {
      for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
        Tensor& t = *inst->GetInputOutput(i);
        if (t.attributes->min_loadstore_alignment == T4<uint32_t>(0, 0, 0, 0)) LayOutForQ7(t);
      }
      inst->pe_number = 1;
    }
    auto group = std::make_unique<ScriptedTileGroup>(*this, first, last, allocator);
    std::map<std::string, const Tensor*> by_name;
    for (const auto& [name, t] : tensors) by_name[name] = t.get();
    group->tiles = [insts = group->insts_, regions, by_name](const layer_group_choices_t& c, const T4<uint32_t>& tile) {
      TileRequirements r;
      r.sn = c.sn;
      r.tile_index = tile;
      const std::map<std::string, Roi> given = regions(tile);
      const auto region = [&](const Tensor* t) {
        const auto it = given.find(t->name);
        return it != given.end() ? it->second : Roi(T4<int32_t>(0, 0, 0, 0), t->GetRealDim());
      };
      for (const auto& inst : insts) {
        std::vector<Roi> operands;
        for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
          const Tensor* t = inst->GetInputOutput(i);
          const Roi roi = region(t);
          operands.push_back(roi);
          r.touching_rois[t] = roi;
          r.using_rois[t] = roi;
          r.sram_dims[t] = roi.Empty() ? roi.size : roi.AlignOutward(t->attributes->min_loadstore_alignment).size;
        }
        r.operand_rois.push_back(std::move(operands));
      }
      return r;
    };
    return group;
  }
  const Tensor* F(const std::string& name) { return Feature(name).get(); }

  std::shared_ptr<AllocatorLog> log;
};

/// The instructions of `insts` whose name starts with `prefix`.
inline std::vector<std::shared_ptr<Inst>> Starting(const std::vector<std::shared_ptr<Inst>>& insts,
                                                   const std::string& prefix) {
  std::vector<std::shared_ptr<Inst>> found;
  for (const auto& inst : insts) {
    if (inst->name.rfind(prefix, 0) == 0) found.push_back(inst);
  }
  return found;
}

/// "begin-end" of the H rows `roi` covers.
inline std::string HRows(const Roi& roi) {
  return std::to_string(roi.coord.h) + "-" + std::to_string(roi.coord.h + static_cast<int32_t>(roi.size.h));
}

}  // namespace qxdk::testing

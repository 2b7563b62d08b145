// Tiles become DDR concatenations of copies of their input; tiles that repeat nothing are bypassed,
// or copy their input when they make a model output.
#include "common/numeric.h"
#include "common/report.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"

namespace qxdk::pass {

void PassTransformTile::Run(PassManager& pm) {
  InstList result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != TILE) {
      result.push_back(inst);
      continue;
    }
    const auto& tile = static_cast<const TileInst&>(*inst);
    const std::shared_ptr<Tensor> in = tile.inputs.at(0);
    const std::shared_ptr<Tensor> out = tile.outputs.at(0);
    const T4<uint32_t>& in_dim = in->GetRealDim();
    const T4<uint32_t>& out_dim = out->GetRealDim();
    if (in_dim == out_dim) {
      // The readers take the input itself. A model output is still made: by a copy of the input,
      // as a tile of one copy is. Otherwise the tile stays unread, and the removal of unused
      // instructions drops it.
      for (const auto& reader : pm.insts_) {
        for (uint32_t i = 0; i < reader->inputs.size(); ++i) {
          if (reader->inputs[i] == out) reader->SetInput(i, in);
        }
      }
      if (out->IsModelOutput()) {
        auto move = std::make_shared<MoveTensorInst>(tile.name, in, out);
        LinkToOriginalOf(*move, *inst);
        result.push_back(std::move(move));
        ++pm.num_changes_;
        continue;
      }
      result.push_back(inst);
      continue;
    }
    const uint32_t d = tile.GetTileDirection();
    if (d > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", d);
    const uint32_t copies = DivExactly(out_dim.dim(d), in_dim.dim(d));
    auto concat = MakeConcatSplitInst("CS_" + tile.name, static_cast<int32_t>(d),
                                      std::vector<std::shared_ptr<Tensor>>(copies, in), {out}, {0});
    LinkToOriginalOf(*concat, *inst);
    result.push_back(std::move(concat));
    ++pm.num_changes_;
  }
  pm.insts_ = std::move(result);
}

}  // namespace qxdk::pass

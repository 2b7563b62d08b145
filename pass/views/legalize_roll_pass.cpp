// Rolls over five or more dimensions become, per rolled dimension, a four-axis roll between two
// reinterpreting views whose mapper gives that dimension an axis of its own.
#include <string>

#include "common/report.h"
#include "inst/shape_insts.h"
#include "pass/legalize/view_services.h"
#include "pass/lowering/inst_factories.h"
#include "pass/passes.h"
#include "pass/views/dim_vector_pieces.h"
#include "pass/views/dim_vector_splitter.h"

namespace qxdk::pass {

namespace {

constexpr int32_t kReinterpretViewMode = 7;

std::shared_ptr<Tensor> NormalClone(Tensor& source, std::string name) {
  std::shared_ptr<Tensor> clone = source.Clone();
  clone->DetachFromParent();
  clone->ResetFeatureType();
  clone->name = std::move(name);
  return clone;
}

// Takes the vote from the roll's own inputs and outputs, not from the tensors made between steps.
// The limit [d, d + 1) keeps dimension d a piece by itself; the winner of the vote is used only if
// it respects that, otherwise the highest score decides. For rank 5 and d = 3 the candidates are
// {0, 0, 1, 2, 3} and {0, 1, 1, 2, 3}, and the first wins with 2111 against 1211.
DimMapper ChooseRollMapper(const RollInst& roll, uint32_t d) {
  std::vector<DimMapper> mappers;
  for (uint32_t i = 0; i < roll.GetInputOutputNumber(); ++i) {
    mappers.push_back(roll.GetInputOutput(i)->attributes->real_dim_mapper);
  }
  const DimMapper preferred = MostCommonMapper(mappers);
  DimVectorSplitter splitter(roll.outputs.at(0)->GetRealDimVector(), {{d, d + 1}});
  if (splitter.getAvailablePieces().count(preferred)) return preferred;
  return splitter.ChooseBestMapper();
}

std::shared_ptr<RollInst> MarkedRoll(const std::string& name, const std::shared_ptr<Tensor>& in,
                                     const std::shared_ptr<Tensor>& out, int32_t shift, uint32_t axis) {
  auto roll = std::make_shared<RollInst>(name, std::vector<std::shared_ptr<Tensor>>{in},
                                         std::vector<std::shared_ptr<Tensor>>{out}, std::vector<int32_t>{shift},
                                         std::vector<uint32_t>{axis});
  // Run passes marked rolls through unchanged, so running the pass again does not split them a
  // second time.
  roll->legalized_ = true;
  return roll;
}

}  // namespace

// Replaces a roll over n dimensions by 3n - 1 instructions: view, roll and view back for each
// dimension but the last, which needs no view back. Axes {1, 4} thus give five instructions,
// applied in the order of axes_, each with the shift at the same index.
void PassLegalizeRollInst::Run(PassManager& pm) {
  InstList result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != ROLL) {
      result.push_back(inst);
      continue;
    }
    auto& roll = static_cast<RollInst&>(*inst);
    const std::shared_ptr<Tensor>& first = roll.inputs.at(0);
    // A roll over no dimension stays whole for the roll lowering to turn into a move.
    if (roll.legalized_ || first->GetRealDimVector().size() < 5 || roll.axes_.empty()) {
      result.push_back(inst);
      continue;
    }
    auto append = [&](std::shared_ptr<Inst> made) {
      LinkToOriginalOf(*made, roll);
      result.push_back(std::move(made));
    };
    // The data with the dimensions handled so far already rolled; it has the first input's mapper
    // at the start of each step.
    std::shared_ptr<Tensor> x = first;
    for (size_t i = 0; i < roll.axes_.size(); ++i) {
      const uint32_t d = roll.axes_[i];
      const int32_t s = roll.shifts_.at(i);
      const bool last = i + 1 == roll.axes_.size();
      const std::vector<uint32_t> dims = x->GetRealDimVector();
      const DimMapper x_mapper = x->attributes->real_dim_mapper;
      const DimMapper m = ChooseRollMapper(roll, d);
      const int32_t md = m.at(d);
      // The roll works on hardware axes, so the dimension index is translated through the chosen
      // mapper: d = 3 under {0, 0, 1, 2, 3} becomes axis 2.
      const uint32_t axis = md >= 0 && md <= 3 ? static_cast<uint32_t>(md) : 4;
      const std::string index = std::to_string(d);
      auto view_in = NormalClone(*x, "change_view_" + index);
      view_in->SetRealDimMapper(m);
      view_in->SetRealDimVector(dims);
      append(MakeChangeViewInst("change_view_" + index, x, view_in, kReinterpretViewMode));
      // The last roll writes the original output tensor itself, so its existing readers stay
      // connected. That output takes over mapper m, since no view follows to restore the earlier
      // one.
      if (last) {
        const std::shared_ptr<Tensor>& out = roll.outputs.at(0);
        out->SetRealDimMapper(m);
        out->SetRealDimVector(dims);
        append(MarkedRoll("roll_" + index, view_in, out, s, axis));
        break;
      }
      auto rolled = NormalClone(*view_in, "roll_" + index);
      append(MarkedRoll("roll_" + index, view_in, rolled, s, axis));
      // Returns to the mapper x had before this step, so the next dimension starts from the same
      // layout and not from one chosen for d.
      auto view_out = NormalClone(*rolled, "post_change_view_" + index);
      view_out->SetRealDimMapper(x_mapper);
      view_out->SetRealDimVector(dims);
      append(MakeChangeViewInst("change_view_post_" + index, rolled, view_out, kReinterpretViewMode));
      x = result.back()->outputs.at(0);
    }
  }
  pm.insts_ = std::move(result);
}

}  // namespace qxdk::pass

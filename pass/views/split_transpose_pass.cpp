// Splitting of transposes into chains of fake-swap views, one per exchange of two axes.
#include "common/report.h"
#include "inst/shape_insts.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"
#include "pass/views/fake_swap_view.h"
#include "pass/views/whole_tensor_move.h"

namespace qxdk::pass {

namespace {

bool IsIdentity(const std::vector<uint32_t>& perm) {
  for (size_t i = 0; i < perm.size(); ++i) {
    if (perm[i] != i) return false;
  }
  return true;
}

// The swaps that make up `transpose`, lowest fixed position first; the last writes its output.
InstList SplitIntoSwaps(TransposeInst& transpose) {
  std::vector<uint32_t> perm = transpose.GetPerm();
  const std::shared_ptr<Tensor> input = transpose.inputs.at(0);
  const std::shared_ptr<Tensor> output = transpose.outputs.at(0);
  InstList chain;
  if (IsIdentity(perm)) {
    // Nothing to swap, yet the readers of the output need a writer: a plain move keeps them fed.
    chain.push_back(MakeWholeTensorMove(transpose, input, output));
    return chain;
  }
  std::shared_ptr<Tensor> current = input;
  for (size_t i = 0; i < perm.size(); ++i) {
    while (perm[i] != i) {
      std::vector<uint32_t> swap(perm.size());
      for (size_t k = 0; k < swap.size(); ++k) swap[k] = static_cast<uint32_t>(k);
      std::swap(swap[i], swap.at(perm[i]));
      auto view = MakeFakeSwapView(current, swap);
      LinkToOriginalOf(*view, transpose);
      chain.push_back(view);
      current = view->outputs.at(0);
      std::vector<uint32_t> rest(perm.size());
      if (swap.size() != perm.size()) QXDK_INTERNAL_ERROR("");
      for (size_t k = 0; k < perm.size(); ++k) rest[k] = swap.at(perm[k]);
      perm = std::move(rest);
    }
  }
  chain.back()->ReplaceOutput(chain.back()->outputs.at(0).get(), output);
  return chain;
}

}  // namespace

void PassSplitTransposeInst::Run(PassManager& pm) {
  if (pm.march_->march == kMarchV31) return;
  InstList result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != TRANSPOSE) {
      result.push_back(inst);
      continue;
    }
    for (auto& made : SplitIntoSwaps(static_cast<TransposeInst&>(*inst))) result.push_back(std::move(made));
    ++pm.num_changes_;
  }
  pm.insts_ = std::move(result);
}

}  // namespace qxdk::pass

// PassMergeConcatArgmaxAmax: a model output that concatenates the index and the value of two
// channel maxima over one input becomes the output of one channel maximum returning both.
#include <map>
#include <memory>
#include <vector>

#include "common/report.h"
#include "inst/pool_insts.h"
#include "march/interface/compiler_options.h"
#include "march/interface/lowering_march_facts.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

bool IsModelOutput(const Tensor& t) { return t.attributes->region == kFeatureModelOutput; }

// Whether any Inst of `insts` other than `except` reads `t`.
bool ReadByOther(const std::vector<std::shared_ptr<Inst>>& insts, const Tensor* t, const Inst* except) {
  for (const auto& inst : insts) {
    if (inst == nullptr || inst.get() == except) continue;
    for (const auto& in : inst->inputs) {
      if (in.get() == t) return true;
    }
  }
  return false;
}

const Tensor& OnlyInput(const ChannelMaxInst& inst) {
  if (inst.GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
  return *inst.inputs[0];
}

}  // namespace

void PassMergeConcatArgmaxAmax::Run(PassManager& pm) {
  if (!IsSecondGenerationMarch(pm.march_config_->march)) return;
  std::vector<std::shared_ptr<Inst>>& insts = pm.insts_;
  // Lookups only: the order of the map never reaches the graph.
  std::map<const Tensor*, size_t> writer;
  for (size_t i = 0; i < insts.size(); ++i) {
    if (insts[i]->GetType() == CHANNEL_MAX) writer[insts[i]->OutputAt()] = i;
  }
  if (writer.empty()) return;

  bool merged = false;
  for (size_t i = 0; i < insts.size(); ++i) {
    Inst* concat = insts[i].get();
    if (concat == nullptr || concat->GetType() != CONCAT_SPLIT || concat->GetInputNumber() != 2) continue;
    const Tensor* x = concat->inputs[0].get();
    const Tensor* y = concat->inputs[1].get();
    const std::shared_ptr<Tensor> z = concat->outputs.at(0);
    const T4<uint32_t>& xd = x->GetRealDim();
    const T4<uint32_t>& yd = y->GetRealDim();
    if (xd.n != yd.n || xd.h != yd.h || xd.w != yd.w) continue;
    if (z->GetRealDim().c != 2) continue;
    if (IsModelOutput(*x) || IsModelOutput(*y) || !IsModelOutput(*z)) continue;
    if (z->GetOutputIndex() == -1) {
      // The output index is set by a later pass of the list; try again in the next sweep.
      ++pm.num_postponed_changes_;
      continue;
    }
    // The unit writes an index and its value as two-channel blocks, which an output asked for as
    // NCHW planes or NHWC pixels cannot hold: the preprocessing of the channel max would split
    // the merged form again.
    const uint32_t mode = pm.compiler_options_->output_native_mode.at(z->GetOutputIndex());
    if (mode == NCHW || mode == NHWC) continue;
    if (ReadByOther(insts, z.get(), nullptr)) continue;
    // Once merged, nothing writes X and Y: another reader would read a tensor that is never written.
    if (ReadByOther(insts, x, concat) || ReadByOther(insts, y, concat)) continue;
    const auto wx = writer.find(x);
    const auto wy = writer.find(y);
    if (wx == writer.end() || wy == writer.end()) continue;
    auto* a = dynamic_cast<ChannelMaxInst*>(insts[wx->second].get());
    auto* b = dynamic_cast<ChannelMaxInst*>(insts[wy->second].get());
    if (a == nullptr || b == nullptr) continue;
    if (&OnlyInput(*a) != &OnlyInput(*b)) continue;
    if (a->return_choice != ChannelMaxInst::INDEX_ONLY || b->return_choice != ChannelMaxInst::VALUE_ONLY) continue;
    a->return_choice = ChannelMaxInst::INDEX_AND_VALUE;
    a->SetOutput(z);
    insts[wy->second].reset();
    insts[i].reset();
    merged = true;
  }
  if (!merged) return;
  std::vector<std::shared_ptr<Inst>> kept;
  kept.reserve(insts.size());
  for (auto& inst : insts) {
    if (inst != nullptr) kept.push_back(std::move(inst));
  }
  insts = std::move(kept);
  ++pm.num_changes_;
}

}  // namespace qxdk::pass

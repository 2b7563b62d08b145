// PassPreprocessFilter: filter results get their 16-byte header; on the first generation a CPU
// post-process turns the raw results into the final int32 tensor, on the second the filter gets a
// one-word buffer input.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"
#include "inst/detection_insts.h"
#include "inst/tensor.h"
#include "inst/tensor_attributes.h"
#include "march/derived_tensor_copy.h"
#include "march/interface/lowering_march_facts.h"
#include "pass/graph/lowering_services.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

constexpr uint32_t kFilterHeaderBytes = 16;

void MarkHeader(FilterInst& filter, uint8_t keep_order) {
  if (filter.option_d == 0) filter.option_d = keep_order;
  filter.OutputAt();
  Tensor& out = *filter.outputs[0];
  if (!out.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  if (out.attributes->fold_partner != nullptr) QXDK_INTERNAL_ERROR("fold twice?");
  out.attributes->has_header = true;
  out.attributes->header_size = kFilterHeaderBytes;
  // The filter writes its results itself: the group code stores no piece of them.
  out.attributes->is_filter_output = true;
}

std::shared_ptr<Inst> MakeResultPostProcess(FilterInst& filter) {
  const std::shared_ptr<Tensor>& o = filter.outputs.at(0);
  std::shared_ptr<Tensor> r = o->Clone();
  r->DetachFromParent();
  o->ResetFeatureType();
  r->name = o->name + "0";
  const uint32_t n = filter.inputs.at(0)->GetRealDim().n;
  r->SetRealDim({n, 1, static_cast<uint32_t>(filter.max_output_num), static_cast<uint32_t>(filter.anchor_dim + 3)});
  std::vector<int8_t> shifts = o->GetShifts();
  shifts.resize(r->GetShiftScaleSize(), 0);
  r->SetShifts(std::move(shifts));
  SetRootElementType(*r, ELEMENT_TYPE_INT32);
  auto post = std::make_shared<FilterPostProcess>(o->name + "_filter_result", std::vector<std::shared_ptr<Tensor>>{o},
                                                  std::vector<std::shared_ptr<Tensor>>{r});
  post->param = 3;
  post->filter_type = 0;
  post->anchor_dim = filter.anchor_dim;
  post->max_output_num = filter.max_output_num;
  post->SetOriginalInst(OriginOf(filter));
  return post;
}

void AddFilterBuffer(FilterInst& filter) {
  const Tensor& i0 = *filter.inputs[0];
  const Tensor& i1 = *filter.inputs[1];
  const T4<uint32_t> a = i0.GetRealDim();
  const T4<uint32_t> b = i1.GetRealDim();
  if (a.n != b.n || a.h != b.h || a.w != b.w) QXDK_INTERNAL_ERROR();
  if (a.c != 2) QXDK_INTERNAL_ERROR();
  if (i0.GetElementType() != ELEMENT_TYPE_INT16) QXDK_INTERNAL_ERROR();
  const uint32_t out_type = filter.outputs.at(0)->GetElementType();
  if (out_type != ELEMENT_TYPE_INT8 && out_type != ELEMENT_TYPE_INT16) {
    QXDK_INTERNAL_ERROR("filter element type should be int8 or int16");
  }
  auto buffer = Tensor::CreateFeature("Buf_for_" + filter.name, ELEMENT_TYPE_UINT32);
  buffer->SetDefaultDimVectorMapper(false);
  buffer->SetRealDimVector({1, 1, 1, 1});
  // A count the filter keeps for itself, not a quantised value of the model: one shift 0.
  buffer->SetShift(0);
  filter.inputs.insert(filter.inputs.begin() + 2, std::move(buffer));
}

}  // namespace

void PassPreprocessFilter::Run(PassManager& pm) {
  for (const std::shared_ptr<Inst>& inst : pm.insts_) {
    if (inst->GetType() == FILTER)
      MarkHeader(dynamic_cast<FilterInst&>(*inst), pm.compiler_options_->keep_filter_order);
  }
  const bool second = IsSecondGenerationMarch(pm.march_config_->march);
  // Raw filter results that a post-process already reads: their filter was rewritten on an
  // earlier sweep and must not get a second post-process.
  std::set<const Tensor*> post_processed;
  for (const std::shared_ptr<Inst>& inst : pm.insts_) {
    if (inst->GetType() == FILTER_POST_PROCESS && !inst->inputs.empty()) post_processed.insert(inst->inputs[0].get());
  }
  for (size_t i = 0; i < pm.insts_.size(); ++i) {
    if (pm.insts_[i]->GetType() != FILTER) continue;
    auto& filter = dynamic_cast<FilterInst&>(*pm.insts_[i]);
    if (second) {
      if (filter.inputs.size() == 2) AddFilterBuffer(filter);
      continue;
    }
    const uint32_t mode = filter.post_process_mode;
    if (mode == 3) continue;
    if (mode != 0) {
      QXDK_WARN("this filter post process mode:", mode, " is not implement now");
      continue;
    }
    if (post_processed.count(filter.outputs.at(0).get()) != 0) continue;
    ++pm.num_changes_;
    pm.insts_.insert(pm.insts_.begin() + static_cast<std::ptrdiff_t>(i) + 1, MakeResultPostProcess(filter));
    ++i;
  }
}

}  // namespace qxdk::pass

// The graph rewrites around the layout search.
#include "compiler/data_layout_steps.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "common/report.h"
#include "inst/ddr_inst.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "pass/views/fake_swap_view.h"

namespace qxdk {

namespace {

Inst* OriginOf(Inst& inst) { return inst.original_inst != nullptr ? inst.original_inst.get() : &inst; }

Tensor& RootForMarks(Tensor& tensor) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  return tensor;
}

}  // namespace

int32_t GetCpuOperatorCode(int32_t inst_type) {
  static const std::map<int32_t, int32_t> kCpuOperatorCodes = {
      {SOFTMAX_OUTPUT, 1},
      {ELEMENTWISE, 2},
      {POST_PROCESS_DPP_RESULT, 3},
      {ROI_ALIGN, 4},
      {FILTER_POST_PROCESS, 5},
      {RCNN_POST_PROCESS, 6},
      {DPP_STABLE_SORT, 7},
      {CPU_COPY_FILL, 8},
      {CHANNEL_MAX_POST_PROCESS, 9},
      {STEPWISE_FIT, 10},
      {POOLING, 11},
      {SOFTMAX_DIV_SUM, 12},
      {HEATMAP_POST_PROCESS, 13},
      {RESIZE_INPUT, 14},
      {SCATTER, 15},
      {DETECTION_POST_PROCESS, 16},
      {GATHER, 17},
      {ONNX_GATHER, 18},
      {GATHER_ELEMENTS, 19},
      {TOP_K, 20},
  };
  // A CPU Inst of a type without a code (a CPU transpose, say) has no CPU operator to mark.
  auto found = kCpuOperatorCodes.find(inst_type);
  return found == kCpuOperatorCodes.end() ? 0 : found->second;
}

void MarkTensorUsers(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts) {
  for (const auto& inst : insts) {
    const bool on_accelerator = march.GetExecutionTarget(*inst) == 1;
    const int32_t code = on_accelerator ? 0 : GetCpuOperatorCode(inst->GetType());
    for (const auto* list : {&inst->inputs, &inst->outputs}) {
      for (const auto& tensor : *list) {
        Tensor& root = RootForMarks(*tensor);
        if (on_accelerator) {
          root.attributes->tnx_op_flag = true;
        } else {
          root.attributes->cpu_op_flag = code != 0;
          root.attributes->cpu_op_code = code;
        }
      }
    }
  }
}

void CopySharedModelOutputs(const MarchConfig& march, std::vector<std::shared_ptr<Inst>>& insts) {
  // The CPU operators that touch each tensor now, marked as MarkTensorUsers marks them. The marks
  // themselves outlive the Insts that set them: when the layouts are chosen again after the
  // channel alignment of a join, a model output that the CPU wrote before it is now written by the
  // reorder into its DDR layout, which no CPU operator reads, and a copy of it would be a move from
  // a layout that moves do not take.
  std::unordered_map<const Tensor*, bool> cpu_operator_touches;
  for (const auto& inst : insts) {
    if (march.GetExecutionTarget(*inst) == 1) continue;
    const bool coded = GetCpuOperatorCode(inst->GetType()) != 0;
    for (const auto* list : {&inst->inputs, &inst->outputs}) {
      for (const auto& tensor : *list) cpu_operator_touches[&RootForMarks(*tensor)] = coded;
    }
  }
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(insts.size());
  for (const auto& inst : insts) {
    rebuilt.push_back(inst);
    if (march.GetExecutionTarget(*inst) != 1) continue;
    for (const auto& t : inst->outputs) {
      const TensorAttributes& a = *t->attributes;
      const auto touched = cpu_operator_touches.find(t.get());
      if (!t->IsModelOutput() || !a.tnx_op_flag || touched == cpu_operator_touches.end() || !touched->second) continue;
      if (a.special_output || a.channel_max_output || a.channel_max_split_output) continue;
      std::shared_ptr<Tensor> copy = t->Clone();
      copy->DetachFromParent();
      if (!copy->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
      copy->attributes->cpu_op_flag = false;
      copy->attributes->cpu_op_code = 0;
      std::shared_ptr<MoveTensorInst> move = MakeMoveTensorInst("COPY_" + inst->name, t, copy);
      move->SetOriginalInst(OriginOf(*inst));
      move->pe_number = inst->pe_number;
      rebuilt.push_back(std::move(move));
      // The copy is the delivered output under the old name; the producer and the CPU operator
      // keep the original tensor.
      t->ResetFeatureType();
      t->name = "COPY_" + t->name;
    }
  }
  insts = std::move(rebuilt);
}

void SplitChannelTransposes(std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(insts.size());
  for (const auto& inst : insts) {
    if (inst->GetType() != TRANSPOSE) {
      rebuilt.push_back(inst);
      continue;
    }
    auto& transpose = dynamic_cast<TransposeInst&>(*inst);
    if (transpose.inputs.size() != 1) QXDK_INTERNAL_ERROR("a transpose has exactly one input");
    const std::vector<uint32_t> p = transpose.GetPerm();
    if (p.size() != 4) QXDK_INTERNAL_ERROR("the transpose's permutation must have four entries");
    if (p[3] == 3) {
      rebuilt.push_back(inst);
      continue;
    }
    std::vector<uint32_t> q = {0, 1, 2, 3};
    std::swap(q[p[3]], q[3]);
    // The views stand for the transpose: the layer they belong to is its layer.
    Inst* origin = OriginOf(transpose);
    if (q == p) {
      auto view = pass::MakeFakeSwapViewInst(transpose.inputs[0], transpose.outputs.at(0), q);
      view->SetOriginalInst(origin);
      rebuilt.push_back(std::move(view));
      continue;
    }
    if (p[0] == 0 && p[2] == 3) q = {0, 1, 3, 2};
    auto view = pass::MakeFakeSwapView(transpose.inputs[0], q);
    view->SetOriginalInst(origin);
    std::vector<uint32_t> r(4);
    for (size_t i = 0; i < 4; ++i) r[i] = q[p[i]];
    transpose.SetPerm(r);
    transpose.inputs[0] = view->outputs.at(0);
    rebuilt.push_back(std::move(view));
    rebuilt.push_back(inst);
  }
  insts = std::move(rebuilt);
}

void InsertMovesBetweenViews(std::vector<std::shared_ptr<Inst>>& insts) {
  for (size_t i = 0; i < insts.size(); ++i) {
    Inst& view = *insts[i];
    if (!view.GetViewMode()) continue;
    if (dynamic_cast<DdrInst*>(&view) == nullptr) QXDK_INTERNAL_ERROR(view.name, " is a view but no DDR Inst");
    if (view.outputs.size() != 1) {
      QXDK_INTERNAL_ERROR(view.name, " has ", view.outputs.size(), " outputs; a view has one");
    }
    const std::shared_ptr<Tensor> o = view.outputs[0];
    std::vector<Inst*> view_readers;
    for (const auto& reader : insts) {
      if (!reader->GetViewMode()) continue;
      if (std::find(reader->inputs.begin(), reader->inputs.end(), o) != reader->inputs.end()) {
        view_readers.push_back(reader.get());
      }
    }
    if (view_readers.empty()) continue;
    Tensor* root = o->GetParentOrSelf();
    std::shared_ptr<Tensor> copy = root->Clone();
    copy->DetachFromParent();
    copy->name = root->name + "_copy";
    copy->ResetFeatureType();
    std::shared_ptr<MoveTensorInst> move = MakeMoveTensorInst("Inserted_Move_" + view.name, o, copy);
    move->SetOriginalInst(OriginOf(view));
    for (Inst* reader : view_readers) {
      for (auto& in : reader->inputs) {
        if (in == o) in = copy;
      }
    }
    insts.insert(insts.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(move));
    ++i;
  }
}

void CopyPiecesSharedByViews(const MarchConfig& march, std::vector<std::shared_ptr<Inst>>& insts) {
  // Membership alone: the walk follows the Insts' order, never the set's.
  std::set<const Tensor*> bound;
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(insts.size());
  for (const auto& inst : insts) {
    auto* view = inst->GetViewMode() ? dynamic_cast<DdrInst*>(inst.get()) : nullptr;
    if (view == nullptr || view->TouchesModelIo(march)) {
      rebuilt.push_back(inst);
      continue;
    }
    if (!view->IsJoining()) {
      for (const auto& out : inst->outputs) bound.insert(out.get());
      rebuilt.push_back(inst);
      continue;
    }
    for (auto& in : inst->inputs) {
      if (in->GetTensorType() != kTensorFeature || !in->IsRoot()) continue;
      // A model output owns its DDR area and lends it to no whole: the view joins a copy of it.
      if (!in->IsModelOutput() && bound.insert(in.get()).second) continue;
      std::shared_ptr<Tensor> copy = in->Clone();
      copy->DetachFromParent();
      copy->name = in->name + "_copy_for_" + inst->name;
      copy->ResetFeatureType();
      std::shared_ptr<MoveTensorInst> move = MakeMoveTensorInst("Inserted_Move_" + copy->name, in, copy);
      move->SetOriginalInst(OriginOf(*inst));
      move->pe_number = inst->pe_number;
      rebuilt.push_back(std::move(move));
      in = copy;
      bound.insert(copy.get());
    }
    rebuilt.push_back(inst);
  }
  insts = std::move(rebuilt);
}

}  // namespace qxdk

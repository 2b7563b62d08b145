// Batch source ids: every feature tensor labelled with the group of tensors whose N varies
// together, from the model inputs through the instructions.
#include "pass/graph/batch_groups.h"

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/model_io_tensors.h"
#include "inst/pool_insts.h"
#include "inst/scratch_inputs.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

// Finds which feature tensors share a varying N by union-find over a parent table. Model inputs
// seed the table, either as roots of their own or under a helper tensor that stands for fixed N,
// and one walk over the instructions then joins their tensors to the groups of their inputs.
// Because an input normally needs a group by the time it is visited, producers must stand before
// consumers in the list. A second walk turns each root into an id kept in batch_mark, and the pass
// counts the tensors whose id differs from before.
constexpr int32_t kUnsetId = -1;
// Differs from kUnsetId so that a tensor known to have a fixed N is not taken for one still to be
// labelled; varying groups count up from 0 and meet neither value.
constexpr int32_t kFixedNId = -2;
// The input, the two buffers, and the weights and biases of the two steps.
constexpr uint32_t kTwoStepShuffleInputs = 7;

bool IsKind(const Tensor& t, int32_t kind) { return t.GetTensorType() == kind; }
bool IsFeatureKind(const Tensor& t) { return IsKind(t, kTensorFeature); }
bool IsFeatureOrLiteralFeature(const Tensor& t) {
  return IsKind(t, kTensorFeature) || IsKind(t, kTensorLiteralFeature);
}

int32_t& BatchId(Tensor& t) { return t.attributes->batch_mark; }

// InFixedN compares a root with the helper, so the helper must stay its own parent; hung below
// another tensor, its whole group would read as varying.
void RequireOwnParent(TensorParentTable& parents, Tensor* fixed_n) {
  if (parents[fixed_n] != fixed_n) QXDK_INTERNAL_ERROR();
}

template <typename T>
const T& As(const Inst& inst) {
  const auto* cast = dynamic_cast<const T*>(&inst);
  if (cast == nullptr) QXDK_INTERNAL_ERROR("inst ", inst.name, " is not of its kind's class");
  return *cast;
}

// The one walk over the instruction list that joins the tensors into groups.
class Grouping {
 public:
  Grouping(PassManager& pm, Tensor* fixed_n) : pm_(pm), fixed_n_(fixed_n) {}

  TensorParentTable& parents() { return parents_; }

  // A case that returns has settled the groups of its instruction; one that breaks goes on to
  // PassGroupOn, which carries the group of the inputs to the outputs. SHUFFLE breaks on purpose,
  // as its buffers need a group before PassGroupOn looks at them.
  void Visit(const Inst& inst) {
    switch (inst.GetType()) {
      case SUM:
        if (As<SumInst>(inst).reduce_direction == 0) return MixBatches(inst);
        break;
      case CONCAT_SPLIT:
        if (As<ConcatSplitInst>(inst).direction == 0) return MixBatches(inst);
        break;
      case RCNN_POST_PROCESS:
      case DETECTION_POST_PROCESS:
        return VisitPostProcess(inst);
      case DPP_STABLE_SORT:
        return VisitStableSort(inst);
      case ROI_ALIGN:
        return VisitRoiAlign(inst);
      case TRANSPOSE: {
        const auto& transpose = As<TransposeInst>(inst);
        const std::vector<uint32_t>& perm = !transpose.perm_.empty() ? transpose.perm_ : transpose.perm_vector_;
        if (perm.empty()) QXDK_INTERNAL_ERROR("SetPermVector or SetPerm first");
        // A permutation such as (0, 3, 1, 2) leaves axis 0 in place and passes the group on, while
        // (1, 0, 2, 3) moves it and fixes N.
        if (perm[0] != 0) return AllToFixedN(inst, false);
        break;
      }
      case CONV: {
        const HwPair<uint32_t>& dilation = As<ConvInst>(inst).dilation;
        if (dilation[0] > 1 || dilation[1] > 1) return AllToFixedN(inst, false);
        break;
      }
      case SHUFFLE:
        VisitShuffle(inst);
        break;
      case SPACE_TO_BATCH:
      case BATCH_TO_SPACE:
      case ONNX_GATHER:
      case GATHER_ELEMENTS:
        return AllToFixedN(inst, false);
      case CHANGE_VIEW:
      case RESHAPE:
        // A view from 4x1x1x100 to 4x1x10x10 keeps its group; one from 4x1x1x100 to 1x1x4x100 ends
        // in fixed N.
        if (inst.InputAt(0)->GetRealDim().n != inst.OutputAt()->GetRealDim().n) return AllToFixedN(inst, false);
        break;
      default:
        break;
    }
    PassGroupOn(inst);
  }

  void Unite(Tensor* p, Tensor* q) { UniteNGroups(parents_, fixed_n_, p, q); }

 private:
  Tensor* Root(Tensor* t) { return FindGroupRoot(parents_, t); }
  bool InFixedN(Tensor* t) { return Root(t) == fixed_n_; }
  void SetBatchMixingFound() { pm_.compiler_options_->batch_mixing_found = true; }

  // Overwrites the entry of the tensor itself, not of its root: tensors hanging below it follow
  // into fixed N, but the rest of a group whose root lies elsewhere keeps varying.
  void AllToFixedN(const Inst& inst, bool features_only) {
    for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) {
      Tensor* t = inst.GetInputOutput(i);
      if (!features_only || IsFeatureKind(*t)) parents_[t] = fixed_n_;
    }
  }

  void MixBatches(const Inst& inst) {
    SetBatchMixingFound();
    AllToFixedN(inst, true);
  }

  // Output 0 starts a group of its own when a ROI align reads it: each of its boxes then stands
  // for one item of the ROI align's batch.
  void VisitPostProcess(const Inst& inst) {
    SetBatchMixingFound();
    Tensor* first = inst.OutputAt(0);
    bool read_by_roi_align = false;
    for (const auto& other : pm_.insts_) {
      if (other->GetType() != ROI_ALIGN) continue;
      for (const auto& in : other->inputs) read_by_roi_align = read_by_roi_align || in.get() == first;
    }
    parents_[first] = read_by_roi_align ? first : fixed_n_;
    for (uint32_t k = 1; k < inst.GetOutputNumber(); ++k) {
      Tensor* out = inst.OutputAt(k);
      // An output already in fixed N is skipped because UniteNGroups fails on it; the others
      // follow output 0, whichever of the two groups it was given.
      if (!InFixedN(out)) Unite(out, first);
    }
  }

  // A shuffle in two convolution steps spreads its input over two buffers that no instruction
  // writes: they hold the input's items, in its group.
  void VisitShuffle(const Inst& inst) {
    if (inst.GetInputNumber() != kTwoStepShuffleInputs) return;
    Tensor* x = inst.InputAt(0);
    for (const uint32_t buffer : {1u, 2u}) {
      Tensor* t = inst.InputAt(buffer);
      if (IsFeatureKind(*t) && Root(t) == nullptr && Root(x) != nullptr) Unite(t, x);
    }
  }

  // Only input 0 decides the group, and literal feature outputs join it too, which PassGroupOn
  // would leave out.
  void VisitStableSort(const Inst& inst) {
    Tensor* sorted = inst.InputAt(0);
    if (Root(sorted) == nullptr) QXDK_INTERNAL_ERROR();
    for (const auto& out : inst.outputs) {
      if (IsFeatureOrLiteralFeature(*out) && !InFixedN(out.get())) Unite(out.get(), sorted);
    }
  }

  void VisitRoiAlign(const Inst& inst) {
    SetBatchMixingFound();
    Tensor* rois = inst.InputAt(inst.GetInputNumber() - 1);
    Tensor* root = Root(rois);
    if (root == nullptr) QXDK_INTERNAL_ERROR();
    // Boxes with a fixed N are made the root of a new group, so the outputs united with them below
    // vary with the boxes instead of falling into fixed N.
    if (root == fixed_n_) parents_[rois] = rois;
    for (const auto& out : inst.outputs) {
      if (IsFeatureOrLiteralFeature(*out) && !InFixedN(out.get())) Unite(out.get(), rois);
    }
  }

  // Whether some instruction of the list writes `t`.
  bool Written(const Tensor* t) {
    // Filled on the first question and kept for the whole walk, so the instruction list must not
    // change while a Grouping is in use.
    if (written_.empty()) {
      for (const auto& inst : pm_.insts_) {
        for (const auto& out : inst->outputs) written_.insert(out.get());
      }
    }
    return written_.count(t) != 0;
  }

  // A scratch buffer that a lowering attached to its instruction (a correlation's work buffers,
  // the count buffer of a second-generation filter) is written by no instruction: it holds the
  // instruction's own items and takes the instruction's group below.
  void PassGroupOn(const Inst& inst) {
    if (inst.GetType() == FILTER) SetBatchMixingFound();
    std::vector<Tensor*> varying;
    for (const auto& in : inst.inputs) {
      if (!IsFeatureKind(*in)) continue;
      Tensor* root = Root(in.get());
      if (root == nullptr) {
        // A feature input without a group is accepted only as such a scratch buffer; a model
        // input, or a tensor that some instruction writes, should have had its group by now.
        if (!FillsItsOwnScratchInputs(inst) || in->IsModelInput() || Written(in.get())) QXDK_INTERNAL_ERROR();
        continue;
      }
      if (root != fixed_n_) varying.push_back(in.get());
    }
    SortTensorsByGroupRoot(varying, parents_);
    // With no varying input, all feature tensors of the instruction become fixed, including
    // scratch buffers and the outputs of an instruction that has no feature inputs.
    if (varying.empty()) return AllToFixedN(inst, true);
    for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) {
      Tensor* t = inst.GetInputOutput(i);
      // Merges all varying groups that meet here: with inputs a and b in different groups and c in
      // fixed N, a, b and a new output end in one group while c stays fixed.
      if (IsFeatureKind(*t) && !InFixedN(t)) Unite(t, varying.front());
    }
  }

  PassManager& pm_;
  Tensor* fixed_n_;
  TensorParentTable parents_;
  std::set<const Tensor*> written_;
};

// Gives `t` the id of its group, numbering a group on its first tensor.
void AssignId(TensorParentTable& parents, Tensor* fixed_n, Tensor* t, int32_t& counter) {
  Tensor* current = t;
  for (;;) {
    // Climbs to the root, the tensor that is its own parent. A missing parent means that no group
    // was recorded, which passes only if the tensor already carries an id.
    Tensor* parent = parents[current];
    if (parent == nullptr) {
      if (BatchId(*t) == kUnsetId) QXDK_INTERNAL_ERROR();
      return;
    }
    if (parent == current) break;
    current = parent;
  }
  if (BatchId(*t) != kUnsetId) return;
  if (current == fixed_n) {
    BatchId(*t) = kFixedNId;
  } else if (BatchId(*current) != kUnsetId) {
    BatchId(*t) = BatchId(*current);
  } else {
    if (counter == kUnsetId) QXDK_INTERNAL_ERROR();
    // The number is stored on the root as well, so later members find it there: the first varying
    // group gets 0, its other members copy 0, and the next group gets 1.
    BatchId(*current) = counter;
    BatchId(*t) = counter;
    ++counter;
  }
}

}  // namespace

// Hangs the root of p, or p itself if it has none, below the root of q, so the whole group of p
// moves along. q may be in fixed N but p may not. The callers here make sure that q has a root,
// since a null one would be stored as the parent and leave p without a group.
void UniteNGroups(TensorParentTable& parents, Tensor* fixed_n, Tensor* p, Tensor* q) {
  RequireOwnParent(parents, fixed_n);
  Tensor* p_root = FindGroupRoot(parents, p);
  if (p_root == fixed_n) QXDK_INTERNAL_ERROR("Assigning N to tensor with fixed N?");
  parents[p_root != nullptr ? p_root : p] = FindGroupRoot(parents, q);
  RequireOwnParent(parents, fixed_n);
}

void PassInitializeDynamicNSourceFeatureId::Run(PassManager& pm) {
  const std::vector<std::shared_ptr<Inst>>& insts = pm.insts_;
  std::map<const Tensor*, int32_t, TensorIdLess> old_ids;
  // Taken before any id is touched, so the count at the end can compare old with new.
  for (Tensor* t : CollectUniqueTensors(insts.begin(), insts.end())) old_ids[t] = BatchId(*t);

  // The table holds bare pointers, so this owner must live until the ids are assigned.
  const std::shared_ptr<Tensor> fixed_n_tensor = Tensor::CreateDefaultFeature("fix_n_helper");
  Tensor* fixed_n = fixed_n_tensor.get();
  if (!fixed_n->IsRoot()) QXDK_INTERNAL_ERROR("dynamic n index should be set from root");
  BatchId(*fixed_n) = kFixedNId;
  Grouping grouping(pm, fixed_n);
  TensorParentTable& parents = grouping.parents();
  parents[fixed_n] = fixed_n;

  // An input of 4x224x224x3 starts a group of its own, while one with N of 1 counts as fixed.
  for (Tensor* input : GetModelInputTensors(insts)) parents[input] = input->GetRealDim().n > 1 ? input : fixed_n;
  for (const auto& inst : insts) {
    if (inst->GetOutputNumber() != 0) grouping.Visit(*inst);
  }

  for (Tensor* t : CollectUniqueTensors(insts.begin(), insts.end())) {
    if (!t->IsRoot()) QXDK_INTERNAL_ERROR("dynamic n index should be set from root");
    // AssignId leaves a tensor that already has an id alone, so ids from an earlier run must be
    // cleared first.
    BatchId(*t) = kUnsetId;
  }
  RequireOwnParent(parents, fixed_n);

  int32_t counter = 0;
  for (const auto& inst : insts) {
    for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
      Tensor* t = inst->GetInputOutput(i);
      if (IsFeatureKind(*t)) AssignId(parents, fixed_n, t, counter);
    }
  }
  for (const auto& inst : insts) {
    for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
      const Tensor* t = inst->GetInputOutput(i);
      if (IsFeatureKind(*t) && t->attributes->batch_mark == kUnsetId) QXDK_INTERNAL_ERROR();
    }
  }

  for (Tensor* t : CollectUniqueTensors(insts.begin(), insts.end())) {
    // A tensor that gets its old id back is not counted as a change, although its id was cleared
    // in between.
    if (old_ids.at(t) != BatchId(*t)) ++pm.num_changes_;
  }
}

}  // namespace qxdk::pass

// The dim-vector mapper assignment pass and its check: on the second-generation marches every
// instruction gets mappers it can execute, with reshaping views where a tensor's four-axis shape
// must change for one instruction.
#include <string>

#include "common/report.h"
#include "common/t4.h"
#include "march/interface/lowering_march_facts.h"
#include "pass/legalize/view_services.h"
#include "pass/lowering/inst_factories.h"
#include "pass/passes.h"
#include "pass/views/mapper_rules.h"

namespace qxdk::pass {

namespace {

constexpr int32_t kUnhandledReinterpret = 7;
const char kReshapePrefix[] = "Reshape_for_different_mapper_";

std::string MapperLetters(const DimMapper& mapper) {
  std::string letters;
  for (const int32_t axis : mapper) letters += DirectionLetter(static_cast<uint32_t>(axis));
  return letters;
}

void RequireRoot(const Tensor& tensor) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
}

// Whether `mapper` lays `tensor`'s dim vector onto the same four-axis shape as its own mapper.
bool SameFold(const Tensor& tensor, const DimMapper& mapper) {
  const std::vector<uint32_t>& dims = tensor.attributes->real_dim_vector;
  const DimMapper& own = tensor.attributes->real_dim_mapper;
  if (mapper.size() != dims.size() || own.size() != dims.size()) {
    QXDK_INTERNAL_ERROR("different dim vector and mapper size");
  }
  return FoldByMapper(mapper, dims) == FoldByMapper(own, dims);
}

// Per-channel values laid from `from` entries onto `to`: a fold that adds outer entries (a depth)
// to the channel axis repeats the values for each of them; one that takes them off keeps one
// period. Values of one entry stand for every channel and stay as they are.
template <typename T>
std::vector<T> RefoldedChannelValues(const std::vector<T>& values, uint32_t from, uint32_t to,
                                     const std::string& name) {
  if (values.size() <= 1 || from == to) return values;
  if (values.size() != from) QXDK_INTERNAL_ERROR();
  std::vector<T> refolded;
  refolded.reserve(to);
  if (to % from == 0) {
    for (uint32_t i = 0; i < to; ++i) refolded.push_back(values[i % from]);
    return refolded;
  }
  if (from % to == 0) {
    for (uint32_t i = 0; i < from; ++i) {
      if (!(values[i] == values[i % to])) {
        QXDK_INTERNAL_ERROR("the per-channel values of ", name, " do not repeat over the ", to,
                            " channels of its new fold");
      }
    }
    refolded.assign(values.begin(), values.begin() + to);
    return refolded;
  }
  QXDK_INTERNAL_ERROR("the per-channel values of ", name, " do not fit the ", to, " channels of its new fold");
}

// A copy of `tensor` with its own attributes that lays the same dims out by `mapper`.
std::shared_ptr<Tensor> RemappedCopy(Tensor& tensor, const DimMapper& mapper) {
  std::shared_ptr<Tensor> copy = tensor.Clone();
  copy->DetachFromParent();
  copy->SetRealDimMapper(mapper);
  copy->SetRealDimVector(tensor.attributes->real_dim_vector);
  const uint32_t from = tensor.GetShiftScaleSize();
  const uint32_t to = copy->GetShiftScaleSize();
  copy->attributes->shifts = RefoldedChannelValues(tensor.attributes->shifts, from, to, tensor.name);
  copy->attributes->scales = RefoldedChannelValues(tensor.attributes->scales, from, to, tensor.name);
  copy->name = tensor.name + "_" + MapperLetters(mapper);
  copy->ResetFeatureType();
  return copy;
}

std::vector<DimMapper> DesiredMappers(Inst& inst) {
  std::vector<DimMapper> desired = inst.GetPreferredDimVectorMappers();
  if (!desired.empty()) return desired;
  std::optional<std::vector<DimMapper>> ruled = ApplyMapperRule(inst);
  if (!ruled.has_value()) {
    ReportErrorAndExit(
        "Please overload GetSpecificInputOutputDimVectorMapper or set input and output dim vector mappers for ",
        inst.GetTypeName());
  }
  if (ruled->size() != inst.GetInputOutputNumber()) QXDK_INTERNAL_ERROR();
  return std::move(*ruled);
}

// The views and `inst` that replace `inst`, in execution order.
InstList AssignMappers(const std::shared_ptr<Inst>& inst) {
  const std::vector<DimMapper> desired = DesiredMappers(*inst);
  InstList made;
  const uint32_t input_count = inst->GetInputNumber();
  for (uint32_t i = 0; i < input_count; ++i) {
    const std::shared_ptr<Tensor> t = inst->inputs[i];
    const DimMapper& d = desired.at(i);
    RequireRoot(*t);
    if (d == t->attributes->real_dim_mapper || SameFold(*t, d)) {
      t->SetRealDimMapper(d);
      continue;
    }
    if (t->IsLiteral()) {
      // A constant is laid out anew at no cost: its four-axis dims follow the new mapper.
      t->SetRealDimMapper(d);
      t->SetRealDimVector(t->attributes->real_dim_vector);
      continue;
    }
    std::shared_ptr<Tensor> copy = RemappedCopy(*t, d);
    auto view = MakeChangeViewInst(kReshapePrefix + copy->name, t, copy, kUnhandledReinterpret);
    inst->ReplaceInput(t.get(), std::weak_ptr<Tensor>(copy));
    made.push_back(view);
  }
  made.push_back(inst);
  for (uint32_t j = 0; j < inst->GetOutputNumber(); ++j) {
    const std::shared_ptr<Tensor> o = inst->outputs[j];
    const DimMapper& d = desired.at(input_count + j);
    RequireRoot(*o);
    if (d == o->attributes->real_dim_mapper || SameFold(*o, d)) {
      o->SetRealDimMapper(d);
      continue;
    }
    if (o->IsLiteral()) QXDK_INTERNAL_ERROR("A literal tensor doesn't need to insert reshape inst");
    std::shared_ptr<Tensor> copy = RemappedCopy(*o, d);
    if (o->IsModelInput()) o->ResetFeatureType();
    // Readers of o keep reading o, which the view now writes with o's old mapper.
    auto view = MakeChangeViewInst(kReshapePrefix + o->name, copy, o, kUnhandledReinterpret);
    if (view->GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
    inst->ReplaceOutputLocked(o.get(), std::weak_ptr<Tensor>(copy));
    made.push_back(view);
  }
  for (const auto& x : made) {
    LinkToOriginalOf(*x, *inst);
    x->core_id = inst->core_id;
    if (x->GetType() == TRANSPOSE) {
      auto& transpose = static_cast<TransposeInst&>(*x);
      // The four-axis permutation follows the new input mapper.
      transpose.SetPermVector(std::vector<uint32_t>(transpose.GetPermVector()), true);
    }
  }
  return made;
}

bool AllZero(const T4<int32_t>& v) { return v == T4<int32_t>(0, 0, 0, 0); }

}  // namespace

void PassDetermineDimVectorMapper::Run(PassManager& pm) {
  if (!IsSecondGenerationMarch(pm.march_->march)) return;
  InstList result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->CheckDimConsistency()) {
      result.push_back(inst);
      continue;
    }
    for (auto& made : AssignMappers(inst)) result.push_back(std::move(made));
  }
  for (const auto& inst : result) {
    if (inst->GetType() != SLICE_FILL) continue;
    if (!inst->CheckDimConsistency()) {
      QXDK_INTERNAL_ERROR("After multi-dimension to four-dimension, input and output mapper should be legalized.");
    }
    auto& slice = static_cast<SliceFillInst&>(*inst);
    if (AllZero(slice.begin_) && AllZero(slice.end_) && AllZero(slice.step_) && AllZero(slice.output_begin_) &&
        AllZero(slice.output_end_) && AllZero(slice.output_step_)) {
      slice.DeriveFourAxisParams();
    }
  }
  pm.insts_ = std::move(result);
}

void PassCheckRealDimVectorMapper::Run(PassManager& pm) {
  // The answers do not matter: an instruction whose check fails stops the compilation inside it.
  for (const auto& inst : pm.insts_) static_cast<void>(inst->CheckDimConsistency());
}

}  // namespace qxdk::pass

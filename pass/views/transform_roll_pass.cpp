// Rolls become pairs of slice-fills per rolled axis: the front part moves behind the shift, then
// the tail part moves to the front in place over it.
#include <string>

#include "common/report.h"
#include "inst/shape_insts.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

T4<int32_t> Signed(const T4<uint32_t>& v) {
  return T4<int32_t>(static_cast<int32_t>(v.n), static_cast<int32_t>(v.h), static_cast<int32_t>(v.w),
                     static_cast<int32_t>(v.c));
}

T4<int32_t> With(T4<int32_t> v, uint32_t axis, int32_t value) {
  v.dim(axis) = value;
  return v;
}

std::shared_ptr<Tensor> NamedClone(Tensor& source, std::string name) {
  std::shared_ptr<Tensor> clone = source.Clone();
  clone->DetachFromParent();
  clone->name = std::move(name);
  if (!clone->IsRoot()) QXDK_INTERNAL_ERROR("feature type should be set from root");
  clone->ResetFeatureType();
  return clone;
}

}  // namespace

void PassTransformRoll::Run(PassManager& pm) {
  InstList result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != ROLL) {
      result.push_back(inst);
      continue;
    }
    const auto& roll = static_cast<const RollInst&>(*inst);
    const std::shared_ptr<Tensor> x0 = roll.inputs.at(0);
    const std::shared_ptr<Tensor> y = roll.outputs.at(0);
    if (roll.shifts_.size() != roll.axes_.size()) QXDK_INTERNAL_ERROR("roll's shifts.size == dims.size");
    RequireRealDimMapper(*x0);
    const T4<int32_t> ones(1, 1, 1, 1);
    const T4<int32_t> origin(0, 0, 0, 0);
    const size_t first_made = result.size();
    std::shared_ptr<Tensor> cur = x0;
    for (size_t i = 0; i < roll.axes_.size(); ++i) {
      const uint32_t d = roll.axes_[i];
      if (d > 3) QXDK_INTERNAL_ERROR("invalid dim for roll inst, expect dim < 4, but get ", d);
      RequireRealDimMapper(*cur);
      const T4<int32_t> extent = Signed(cur->GetRealDim());
      const int32_t length = extent.dim(d);
      int32_t s = roll.shifts_[i];
      // A whole turn moves nothing; a negative shift stays for the unsigned check below.
      if (s > 0 && length > 0) s %= length;
      if (s == 0) continue;
      const std::string axis = std::to_string(d);
      auto filled_a = NamedClone(*cur, "FilledA" + axis + "_of_" + roll.name);
      y->LinkTempTensor(filled_a);
      (void)With(origin, d, s).ToUnsigned();
      auto a = MakeSliceFillInst("RollA" + axis, {cur}, {filled_a}, origin, With(extent, d, length - s), ones,
                                 With(origin, d, s), extent, ones);
      LinkToOriginalOf(*a, *inst);
      result.push_back(a);
      auto filled_b = NamedClone(*filled_a, "FilledB" + axis + "_of_" + roll.name);
      (void)With(extent, d, s).ToUnsigned();
      auto b = MakeSliceFillInst("RollB" + axis, {cur, filled_a}, {filled_b}, With(origin, d, length - s), extent, ones,
                                 origin, With(extent, d, s), ones);
      LinkToOriginalOf(*b, *inst);
      result.push_back(b);
      cur = b->outputs.at(0);
    }
    if (result.size() == first_made) {
      // Nothing rolls: a whole-tensor move keeps Y written by its own instruction.
      RequireRealDimMapper(*y);
      auto move = MakeSliceFillInst("Inserted_Move_" + x0->name, {x0}, {y}, origin, Signed(x0->GetRealDim()), ones,
                                    origin, Signed(y->GetRealDim()), ones);
      LinkToOriginalOf(*move, *inst);
      result.push_back(std::move(move));
    } else {
      result.back()->SetOutput(y);
    }
    ++pm.num_changes_;
  }
  pm.insts_ = std::move(result);
}

}  // namespace qxdk::pass

// Rolls become pairs of slice-fills per rolled axis: the front part moves behind the shift, then
// the tail part moves to the front in place over it. The first generation's slice-fills write
// only from the start of their output and never in place, so there the two parts are cut out
// each into a tensor of its own and joined again, tail first.
#include <string>

#include "common/report.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_config.h"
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

// Per-element quantisation values (one per element of the tensor's shift/scale axes, row-major
// over them in their listed order) after the tensor along axis `d` becomes `to` dims long, entry
// p on `d` taken from entry `from(p)` of the `source` dims. A single value serves every element.
template <typename T, typename F>
std::vector<T> Remapped(const std::vector<T>& values, const std::vector<int32_t>& axes, const T4<uint32_t>& source,
                        const T4<uint32_t>& to, uint32_t d, const F& from) {
  if (values.size() <= 1) return values;
  size_t count = 1;
  for (int32_t a : axes) count *= to.dim(static_cast<uint32_t>(a));
  std::vector<T> result(count);
  for (size_t i = 0; i < count; ++i) {
    size_t rest = i;
    size_t index = 0;
    size_t stride = 1;
    for (size_t k = axes.size(); k-- > 0;) {
      const auto a = static_cast<uint32_t>(axes[k]);
      size_t p = rest % to.dim(a);
      rest /= to.dim(a);
      if (a == d) p = from(p);
      index += p * stride;
      stride *= source.dim(a);
    }
    result[i] = values.at(index);
  }
  return result;
}

// A copy of `source` of real dims `dims` (the plain four-axis mapper) whose position p on axis `d`
// holds position `from(p)` of `source`: its per-element shifts and scales follow.
template <typename F>
std::shared_ptr<Tensor> MovedClone(Tensor& source, std::string name, uint32_t d, const T4<int32_t>& dims,
                                   const F& from) {
  std::shared_ptr<Tensor> clone = NamedClone(source, std::move(name));
  const T4<uint32_t> before = source.GetRealDim();
  const T4<uint32_t> extent = dims.ToUnsigned();
  clone->ResetRealDimAndVectorAndMapper();
  clone->SetDefaultDimVectorMapper(false);
  clone->SetRealDimVector({extent.n, extent.h, extent.w, extent.c});
  clone->extra_alignment = T4<uint32_t>(0, 0, 0, 0);
  TensorAttributes& a = *clone->attributes;
  a.shifts = Remapped(a.shifts, a.shift_scale_axes, before, extent, d, from);
  a.scales = Remapped(a.scales, a.shift_scale_axes, before, extent, d, from);
  return clone;
}

// The first generation's form of one roll: per rolled axis, the last `s` positions and the first
// L - s positions each copied into a tensor of their own, then joined along the axis in that
// order; the last join writes Y. A shift is taken modulo the axis length, a negative one too.
void RollByJoins(const RollInst& roll, Inst& replaced, InstList& result) {
  const std::shared_ptr<Tensor>& x0 = roll.inputs.at(0);
  const std::shared_ptr<Tensor>& y = roll.outputs.at(0);
  const T4<int32_t> ones(1, 1, 1, 1);
  const T4<int32_t> origin(0, 0, 0, 0);
  const size_t first_made = result.size();
  std::shared_ptr<Tensor> cur = x0;
  for (size_t i = 0; i < roll.axes_.size(); ++i) {
    const uint32_t d = roll.axes_[i];
    if (d > 3) QXDK_INTERNAL_ERROR("invalid dim for roll inst, expect dim < 4, but get ", d);
    RequireRealDimMapper(*cur);
    const T4<int32_t> extent = Signed(cur->GetRealDim());
    const int64_t length = extent.dim(d);
    if (length == 0) continue;
    const auto s = static_cast<int32_t>(((int64_t{roll.shifts_[i]} % length) + length) % length);
    if (s == 0) continue;
    const auto kept = static_cast<int32_t>(length - s);
    const std::string axis = std::to_string(d);
    const auto length_u = static_cast<size_t>(length);
    const auto s_u = static_cast<size_t>(s);
    const auto kept_u = static_cast<size_t>(kept);
    auto tail = MovedClone(*cur, "RollTail" + axis + "_of_" + roll.name, d, With(extent, d, s),
                           [&](size_t p) { return p + kept_u; });
    auto cut_tail = MakeSliceFillInst("RollTail" + axis, {cur}, {tail}, With(origin, d, kept), extent, ones, origin,
                                      With(extent, d, s), ones);
    LinkToOriginalOf(*cut_tail, replaced);
    result.push_back(cut_tail);
    auto head =
        MovedClone(*cur, "RollHead" + axis + "_of_" + roll.name, d, With(extent, d, kept), [](size_t p) { return p; });
    auto cut_head = MakeSliceFillInst("RollHead" + axis, {cur}, {head}, origin, With(extent, d, kept), ones, origin,
                                      With(extent, d, kept), ones);
    LinkToOriginalOf(*cut_head, replaced);
    result.push_back(cut_head);
    auto joined = MovedClone(*cur, "Rolled" + axis + "_of_" + roll.name, d, extent,
                             [&](size_t p) { return (p + length_u - s_u) % length_u; });
    auto join = MakeConcatSplitInst("RollJoin" + axis, static_cast<int32_t>(d), {tail, head}, {joined}, {0});
    LinkToOriginalOf(*join, replaced);
    result.push_back(join);
    cur = joined;
  }
  if (result.size() == first_made) {
    // Nothing rolls: a whole-tensor move keeps Y written by its own instruction.
    RequireRealDimMapper(*y);
    auto move = MakeSliceFillInst("Inserted_Move_" + x0->name, {x0}, {y}, origin, Signed(x0->GetRealDim()), ones,
                                  origin, Signed(y->GetRealDim()), ones);
    LinkToOriginalOf(*move, replaced);
    result.push_back(std::move(move));
  } else {
    result.back()->SetOutput(y);
  }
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
    if (IsFirstGenerationMarch(pm.march_config_->march)) {
      RollByJoins(roll, *inst, result);
      ++pm.num_changes_;
      continue;
    }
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

// What the tiling tests share: an instruction whose region inference, compute extent, window and
// global-pooling answers a test chooses, the split units of a model's features, and the choices of
// a trial.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_tiling.h"
#include "backend/layer_group/tests/layer_group_analysis_double.h"
#include "inst/stencil2d_inst.h"

namespace qxdk {

// Readable values in the test failures.
inline void PrintTo(const T4<uint32_t>& value, std::ostream* out) { *out << value.ToString(false); }
inline void PrintTo(const Roi& value, std::ostream* out) {
  *out << value.size.ToShapeString() << "@[" << value.coord.ToString(true) << "]";
}

}  // namespace qxdk

namespace qxdk::testing {

/// An analysis instruction that can also stand for a window instruction (its kernel is the
/// Stencil2DInst's), compute a chosen extent, and be a large global pooling.
class TileInst : public AnalysisInst, public Stencil2DInst {
 public:
  TileInst(int32_t type, std::string name, std::vector<std::shared_ptr<Tensor>> in,
           std::vector<std::shared_ptr<Tensor>> out)
      : AnalysisInst(type, std::move(name), std::move(in), std::move(out)) {}
  TileInst(const TileInst&) = default;

  std::shared_ptr<Inst> Clone() const override { return CloneAs<TileInst>(); }
  void GetWindowParams(WindowParams&) const override {}
  T4<uint32_t> GetComputeDim() const override { return compute_dim ? *compute_dim : Inst::GetComputeDim(); }
  bool IsLargeGlobalPooling() const override { return large_global_pooling; }

  std::optional<T4<uint32_t>> compute_dim;
  bool large_global_pooling = false;
};

/// Appends a TileInst of `type` over the named features of `model`.
inline std::shared_ptr<TileInst> AddTileInst(LgModel& model, int32_t type, const std::string& name,
                                             const std::vector<std::string>& in, const std::vector<std::string>& out) {
  std::vector<std::shared_ptr<Tensor>> inputs, outputs;
  for (const std::string& n : in) inputs.push_back(model.Feature(n));
  for (const std::string& n : out) outputs.push_back(model.Feature(n));
  auto inst = std::make_shared<TileInst>(type, name, std::move(inputs), std::move(outputs));
  model.Append(inst);
  return inst;
}

/// Gives `tensor` the minimum alignment `alignment` (both kinds) and the split unit `unit`.
inline void SetUnits(Tensor& tensor, const T4<uint32_t>& unit, const T4<uint32_t>& alignment = {1, 1, 1, 1}) {
  tensor.attributes->min_loadstore_alignment = alignment;
  tensor.attributes->min_sram_layout_alignment = alignment;
  tensor.attributes->stage_dim_a = unit;
}

/// SetUnits on every tensor `model` holds so far.
inline void SetUnits(LgModel& model, const T4<uint32_t>& unit, const T4<uint32_t>& alignment = {1, 1, 1, 1}) {
  for (auto& entry : model.tensors) SetUnits(*entry.second, unit, alignment);
}

/// Choices with the splitting numbers `sn` and the rest as a new record has them.
inline layer_group_choices_t Choices(const T4<uint32_t>& sn) {
  layer_group_choices_t choices;
  choices.sn = sn;
  return choices;
}

/// The internal-error report with an empty message.
inline constexpr char kEmptyInternalError[] = "internal error: \nPlease contact QXDK team";

}  // namespace qxdk::testing

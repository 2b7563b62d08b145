// The first generation's 3 x 3 max pooling of stride 1 as element-wise maxima of shifted reads:
// a maximum over three columns, then over three rows, of a map padded with the int8 minimum; and,
// over a map of even sides, as the four phases of stride-2 poolings that the pooling unit runs,
// unfolded into the output's 2 x 2 neighbourhoods.
#include "pass/graph/shifted_max_pooling.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/t4.h"
#include "inst/elementwise_insts.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/derived_tensor_copy.h"
#include "march/interface/lowering_march_facts.h"
#include "pass/graph/lowering_services.h"

namespace qxdk::pass {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

constexpr int32_t kMaxMode = 0;
constexpr int32_t kIsMax = 1;
// The padding never wins a maximum.
constexpr int32_t kInt8Minimum = -128;
constexpr uint32_t kMaximaChannelGroup = 16;
// The reshape that unfolds four channel quarters into 2 x 2 neighbourhoods, quarter 2 dy + dx at
// row 2 y + dy and column 2 x + dx (FROM_1x1x4C_TO_2x2xC_CONSECUTIVE).
constexpr int32_t kUnfoldQuarters = 2;
// The phases' padded maps are one column wider than the map, and the pooling unit's tiles read
// at most 2,048 columns; the sides are kept well inside.
constexpr uint32_t kMaxPhaseSide = 1024;

T4<int32_t> Signed(const T4<uint32_t>& d) {
  return {static_cast<int32_t>(d.n), static_cast<int32_t>(d.h), static_cast<int32_t>(d.w), static_cast<int32_t>(d.c)};
}

// The window of `source` that starts `rows` rows and `cols` columns in and has extent `dims`.
std::shared_ptr<Inst> ShiftedRead(const std::string& name, const std::shared_ptr<Tensor>& source,
                                  const std::shared_ptr<Tensor>& read, uint32_t rows, uint32_t cols) {
  const T4<uint32_t> d = read->GetRealDim();
  const T4<int32_t> begin(0, static_cast<int32_t>(rows), static_cast<int32_t>(cols), 0);
  const T4<int32_t> end(static_cast<int32_t>(d.n), static_cast<int32_t>(rows + d.h), static_cast<int32_t>(cols + d.w),
                        static_cast<int32_t>(d.c));
  return MakeSliceFillInst(name, {source}, {read}, begin, end, T4<int32_t>(1, 1, 1, 1), T4<int32_t>(0, 0, 0, 0),
                           Signed(d), T4<int32_t>(1, 1, 1, 1));
}

}  // namespace

bool TakesShiftedMaxima(const MarchConfig& march, const PoolingInst& pooling) {
  if (!IsFirstGenerationMarch(march.march) || pooling.pooling_mode_ != kMaxMode || pooling.pooling_flag_b_)
    return false;
  if (pooling.inputs.size() != 1 || pooling.outputs.size() != 1) return false;
  if (pooling.kernel[0] != 3 || pooling.kernel[1] != 3 || pooling.stride[0] != 1 || pooling.stride[1] != 1 ||
      pooling.padding[0] != 1 || pooling.padding[1] != 1) {
    return false;
  }
  const Tensor& x = *pooling.inputs[0];
  const Tensor& y = *pooling.outputs[0];
  if (x.GetElementType() != ELEMENT_TYPE_INT8 || y.GetElementType() != ELEMENT_TYPE_INT8) return false;
  const T4<uint32_t> xd = x.GetRealDim();
  const T4<uint32_t> yd = y.GetRealDim();
  // An output as large as the input pads one row and column after the map as well as before.
  if (!(xd == yd) || xd.h < 2 || xd.w < 2) return false;
  // The maxima run as convolutions of 16-channel groups; other channel counts take one group of
  // all channels, which costs more than the upscaled windows.
  if (xd.c % kMaximaChannelGroup != 0) return false;
  // The maxima compare stored values: they stand for the same numbers only at one shift.
  return x.GetShifts() == y.GetShifts();
}

bool TakesPoolingPhases(const MarchConfig& march, const PoolingInst& pooling) {
  if (!TakesShiftedMaxima(march, pooling)) return false;
  const T4<uint32_t> d = pooling.inputs[0]->GetRealDim();
  // Over an odd side the read of the output from the unfolded map, one row or column larger,
  // and the pads that the poolings' last windows need cost as much as the phases save (a 7 x 7
  // map of 832 channels and a pooling convolution: 421 us on velna instead of 383).
  return d.h % 2 == 0 && d.w % 2 == 0 && d.h >= 4 && d.w >= 4 && d.h <= kMaxPhaseSide && d.w <= kMaxPhaseSide;
}

InstList LowerToPoolingPhases(PoolingInst& pooling) {
  const std::shared_ptr<Tensor> x = pooling.inputs.at(0);
  const std::shared_ptr<Tensor> y = pooling.outputs.at(0);
  const T4<uint32_t> d = x->GetRealDim();
  const std::string& name = pooling.name;
  InstList made;

  // The pooling unit pads a window of 3 by one row or none before the map, and by one column
  // alone: a column of the int8 minimum before the map moves the windows of stride 2 by one
  // column, so that output (i, j) of the padded map is the window centred on column 2 j - 1 of
  // the map, and its first output column is dropped. Rows of one parity take the padding of
  // their windows: none for the odd rows, whose last window ends at the map's end.
  // Over an odd side the phases of the even extent one larger are made, and the output is the
  // top left of what they unfold into.
  const T4<uint32_t> phase_dims{d.n, (d.h + 1) / 2, (d.w + 1) / 2, d.c};
  std::shared_ptr<Tensor> shifted =
      MakeDerivedCopy(*x, "column_before_" + x->name + "_for_" + name, {d.n, d.h, d.w + 1, d.c});
  made.push_back(MakeConstantPad("pad_column_before_" + x->name + "_for_" + name, x, shifted, kInt8Minimum,
                                 {0, 0, 1, 0}, {0, 0, 0, 0}));

  std::vector<std::shared_ptr<Tensor>> phases;
  for (uint32_t dy = 0; dy < 2; ++dy) {
    for (uint32_t dx = 0; dx < 2; ++dx) {
      const std::string suffix = "_" + std::to_string(dy) + std::to_string(dx) + "_of_" + name;
      std::shared_ptr<Tensor> phase = MakeDerivedCopy(*x, "phase" + suffix, phase_dims);
      std::shared_ptr<Tensor> pooled =
          dx == 0 ? phase
                  : MakeDerivedCopy(*x, "pooled_phase" + suffix,
                                    {phase_dims.n, phase_dims.h, phase_dims.w + 1, phase_dims.c});
      made.push_back(std::make_shared<PoolingInst>("pool_phase" + suffix, dx == 0 ? x : shifted, pooled,
                                                   HwPair<uint32_t>{3, 3}, HwPair<int32_t>{dy == 0 ? 1 : 0, 1},
                                                   HwPair<uint32_t>{2, 2}, kMaxMode));
      if (dx != 0) made.push_back(ShiftedRead("crop_phase" + suffix, pooled, phase, 0, 1));
      phases.push_back(phase);
    }
  }

  // The phases joined along C, quarter 2 dy + dx, at the map's shifts four times over.
  std::shared_ptr<Tensor> joined =
      MakeDerivedCopy(*x, "phases_of_" + name, {phase_dims.n, phase_dims.h, phase_dims.w, 4 * d.c});
  const std::vector<int8_t> shifts = x->GetShifts();
  if (shifts.size() == d.c) {
    std::vector<int8_t> four;
    for (uint32_t k = 0; k < 4; ++k) four.insert(four.end(), shifts.begin(), shifts.end());
    joined->SetShifts(four);
  }
  auto join = std::make_shared<ConcatSplitInst>("join_phases_of_" + name, 3, phases,
                                                std::vector<std::shared_ptr<Tensor>>{joined},
                                                std::vector<int32_t>{static_cast<int32_t>(4 * d.c)});
  join->dim_index = 3;
  made.push_back(join);
  const bool cropped = d.h % 2 != 0 || d.w % 2 != 0;
  std::shared_ptr<Tensor> unfolded =
      cropped ? MakeDerivedCopy(*x, "unfolded_phases_of_" + name, {d.n, 2 * phase_dims.h, 2 * phase_dims.w, d.c}) : y;
  auto unfold = MakeReshapeInst(cropped ? "unfold_phases_of_" + name : name, joined, unfolded);
  unfold->reshape_mode_ = kUnfoldQuarters;
  unfold->factor_h_ = 2;
  unfold->factor_w_ = 2;
  made.push_back(unfold);
  if (cropped) made.push_back(ShiftedRead(name, unfolded, y, 0, 0));

  for (const auto& inst : made) inst->SetOriginalInst(OriginOf(pooling));
  return made;
}

InstList LowerToShiftedMaxima(PoolingInst& pooling) {
  const std::shared_ptr<Tensor> x = pooling.inputs.at(0);
  const std::shared_ptr<Tensor> y = pooling.outputs.at(0);
  const T4<uint32_t> d = x->GetRealDim();
  const std::string& name = pooling.name;
  InstList made;

  std::shared_ptr<Tensor> padded =
      MakeDerivedCopy(*x, "padded_" + x->name + "_for_" + name, {d.n, d.h + 2, d.w + 2, d.c});
  made.push_back(
      MakeConstantPad("pad_" + x->name + "_for_" + name, x, padded, kInt8Minimum, {0, 1, 1, 0}, {0, 1, 1, 0}));

  // Over three columns first: the padded rows above and below the map come along, so the rows'
  // maximum then needs no padding of its own.
  const T4<uint32_t> column_dims{d.n, d.h + 2, d.w, d.c};
  std::vector<std::shared_ptr<Tensor>> columns;
  for (uint32_t k = 0; k < 3; ++k) {
    const std::string suffix = "_columns_" + std::to_string(k) + "_of_" + name;
    columns.push_back(MakeDerivedCopy(*padded, "read" + suffix, column_dims));
    made.push_back(ShiftedRead("shift" + suffix, padded, columns.back(), 0, k));
  }
  std::shared_ptr<Tensor> column_max = MakeDerivedCopy(*padded, "column_max_of_" + name, column_dims);
  made.push_back(std::make_shared<MinMaxInst>("column_max_of_" + name, columns,
                                              std::vector<std::shared_ptr<Tensor>>{column_max}, kIsMax));

  std::vector<std::shared_ptr<Tensor>> rows;
  for (uint32_t k = 0; k < 3; ++k) {
    const std::string suffix = "_rows_" + std::to_string(k) + "_of_" + name;
    rows.push_back(MakeDerivedCopy(*padded, "read" + suffix, d));
    made.push_back(ShiftedRead("shift" + suffix, column_max, rows.back(), k, 0));
  }
  made.push_back(std::make_shared<MinMaxInst>(name, rows, std::vector<std::shared_ptr<Tensor>>{y}, kIsMax));

  for (const auto& inst : made) inst->SetOriginalInst(OriginOf(pooling));
  return made;
}

}  // namespace qxdk::pass

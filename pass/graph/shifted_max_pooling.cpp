// The first generation's 3 x 3 max pooling of stride 1 as element-wise maxima of shifted reads:
// a maximum over three columns, then over three rows, of a map padded with the int8 minimum.
#include "pass/graph/shifted_max_pooling.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/t4.h"
#include "inst/elementwise_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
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

InstList LowerToShiftedMaxima(PoolingInst& pooling) {
  const std::shared_ptr<Tensor> x = pooling.inputs.at(0);
  const std::shared_ptr<Tensor> y = pooling.outputs.at(0);
  const T4<uint32_t> d = x->GetRealDim();
  const std::string& name = pooling.name;
  InstList made;

  std::shared_ptr<Tensor> padded =
      MakeDerivedCopy(*x, "padded_" + x->name + "_for_" + name, {d.n, d.h + 2, d.w + 2, d.c});
  auto pad = MakePadInst("pad_" + x->name + "_for_" + name, x, padded);
  pad->pad_mode_ = 0;
  pad->pad_value_ = kInt8Minimum;
  pad->pad_before_ = {0, 1, 1, 0};
  pad->pad_after_ = {0, 1, 1, 0};
  made.push_back(pad);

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

// The pooling both first-generation chips share: decoding and the read, pool and write.
#include "sim/q7_pooling.h"

#include <vector>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "hwmodel/v31_unit_support.h"
#include "isa/q7/q7_instructions.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"
#include "sim/q7_handlers.h"
#include "sim/q7q7a_simulator.h"

namespace qxdk {

namespace feature_addr = q7_fields::feature_addr;
namespace feature = q7_fields::feature;
namespace pooling = q7_fields::pooling;

uint32_t Q7FieldOf(const BInst& inst, size_t index) {
  const auto* family = dynamic_cast<const isa::Q7FamilyBInst*>(&inst);
  QXDK_CHECK(family != nullptr, "");
  return family->GetFieldValue(index);
}

Q7PoolingJob DecodeQ7Pooling(const BInst& inst, const BInst& addr, const BInst& shape) {
  Q7PoolingJob decoded;
  decoded.kernel_code = Q7FieldOf(inst, pooling::kKernel);
  decoded.pad_left = Q7FieldOf(inst, pooling::kPadLeft) != 0;
  decoded.pad_top = Q7FieldOf(inst, pooling::kPadTop) != 0;
  const uint32_t kernel_code = decoded.kernel_code;
  if (kernel_code == 0 && (decoded.pad_left || decoded.pad_top)) {
    ReportErrorAndExit("Pooling instruction does not support padding for kernel size 2.");
  }
  if (kernel_code == 1 && !decoded.pad_left)
    ReportErrorAndExit("Pooling instruction must have left padding for kernel size 3.");
  if (kernel_code > 1) ReportErrorAndExit("Unexpected kernel size", kernel_code + 2);

  const uint32_t h = decoded.height = Q7FieldOf(shape, feature::kHeightM1) + 1;
  const uint32_t w = decoded.width = Q7FieldOf(shape, feature::kWidthM1) + 1;
  const uint32_t c = decoded.channels = 4 * (Q7FieldOf(shape, feature::kGroupsM1) + 1);
  decoded.out_layout = Q7FieldOf(inst, pooling::kOutLayout) != 0 ? LAYOUT_NHCW_16W16C : LAYOUT_NHCW_8W4C;
  PoolComputeData& data = decoded.data;
  data.fin_dim = T4<uint32_t>(1, h, w, c);
  data.fin_aligned_dim = data.fin_dim.AlignCeil(GetLayoutBlockShape(LAYOUT_NHCW_8W4C));
  const uint32_t out_h = kernel_code == 1 && decoded.pad_top ? (h + 1) / 2 : h / 2;
  const uint32_t out_w = kernel_code == 1 && decoded.pad_left ? (w + 1) / 2 : w / 2;
  data.fout_dim = T4<uint32_t>(1, out_h, out_w, c);
  data.fout_aligned_dim = data.fout_dim.AlignCeil(GetLayoutBlockShape(decoded.out_layout));
  data.is_max = Q7FieldOf(inst, pooling::kMode) == 0;
  data.kernel_h = data.kernel_w = kernel_code + 2;
  data.stride_h = data.stride_w = 2;
  data.pad_top = decoded.pad_top ? 1 : 0;
  data.pad_left = decoded.pad_left ? 1 : 0;
  data.pad_value = data.is_max ? int8_t{-128} : int8_t{0};
  data.clamp_to_edge = false;
  data.enable_requant = !data.is_max;
  data.accu_rshift = {0};
  data.multiplier = {static_cast<int16_t>((1.0f / static_cast<float>(data.kernel_h * data.kernel_w)) * 512.0f)};
  data.out_rshift = {9};
  data.round_mode = 0;
  data.output_argmax = false;
  data.saturate = true;

  Q7FeaturePlace& in = decoded.in;
  in.layout = LAYOUT_NHCW_8W4C;
  in.aligned = data.fin_aligned_dim;
  in.start_group = Q7FieldOf(addr, feature_addr::kInputGroup);
  in.group_count = Q7FieldOf(addr, feature_addr::kInputCountM1) + 1;
  in.block_offset = Q7FieldOf(addr, feature_addr::kInputOffset);
  in.row = Q7FieldOf(addr, feature_addr::kInputRow);
  in.group_stride = Q7FieldOf(shape, feature::kGroupStride);
  in.row_stride = Q7FieldOf(shape, feature::kRowStride);

  Q7FeaturePlace& out = decoded.out;
  out.layout = decoded.out_layout;
  out.aligned = data.fout_aligned_dim;
  out.start_group = Q7FieldOf(addr, feature_addr::kOutputGroup);
  out.group_count = Q7FieldOf(addr, feature_addr::kOutputCountM1) + 1;
  out.block_offset = Q7FieldOf(addr, feature_addr::kOutputOffset);
  out.row = Q7FieldOf(addr, feature_addr::kOutputRow);
  out.group_stride = Q7FieldOf(inst, pooling::kOutGroupStride);
  out.row_stride = Q7FieldOf(inst, pooling::kOutRowStride);
  return decoded;
}

Q7PoolingAccesses RunQ7PoolingData(Q7Q7ASimulator& simulator, const Q7PoolingJob& job, Q7FeatureAccess access) {
  const Q7FeaturePlace& in = job.in;
  PoolComputeData data = job.data;
  Q7PoolingAccesses accesses;
  CheckQ7OperandFitsSram(simulator, "Pooling", "input", "SetFeature", in.aligned);
  CheckQ7OperandFitsSram(simulator, "Pooling", "output", "SetFeature", data.fout_aligned_dim);
  std::vector<uint8_t> in_bytes(in.aligned.reduceMultiply());
  accesses.input = access(simulator, in, in_bytes.data(), true);
  ReportSramAccessError(simulator, accesses.input, "input");
  data.fin_data.resize(in_bytes.size());
  if (SimConvertLayoutToNative(data.fin_data.data(), in_bytes.data(), in.layout, ELEMENT_TYPE_INT8, in.aligned) != 0) {
    QXDK_INTERNAL_ERROR("");
  }

  const std::vector<int8_t> result = ComputePool(data, Roi(T4<int32_t>(0, 0, 0, 0), data.fout_dim));
  std::vector<uint8_t> out_bytes(result.size());
  if (SimConvertLayout(out_bytes.data(), job.out_layout, result.data(), ELEMENT_TYPE_INT8, data.fout_aligned_dim) !=
      0) {
    QXDK_INTERNAL_ERROR("");
  }
  accesses.output = access(simulator, job.out, out_bytes.data(), false);
  ReportSramAccessError(simulator, accesses.output, "output");
  CheckSramAccessConflicts(simulator, {&accesses.input, &accesses.output}, {"input", "output"}, {});
  return accesses;
}

}  // namespace qxdk

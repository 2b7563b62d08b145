// The second generation's encoded detection post-process table: 16-bit anchor values, exp values
// from entry 4 x dpp_config.dpp_value_e on, then one signed threshold byte per class; and its decoder.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/report.h"
#include "inst/detection_insts.h"
#include "inst/tensor.h"
#include "march/v31_config.h"

namespace qxdk {

namespace {

uint16_t CheckedCastToU16(int32_t value) {
  const auto narrowed = static_cast<uint16_t>(value);
  QXDK_ASSERT(static_cast<int32_t>(narrowed) == value);
  return narrowed;
}

int8_t CheckedCastToI8(int32_t value) {
  const auto narrowed = static_cast<int8_t>(value);
  QXDK_ASSERT(static_cast<int32_t>(narrowed) == value);
  return narrowed;
}

// The int32 values of a table input that the post-process must read whole.
const std::vector<int32_t>& WholeTableValues(const DetectionPostProcessInst& dpp, const Tensor& table) {
  const Roi read = dpp.GetClippedInputRoi(&table);
  if (!(read.coord == T4<int32_t>(0, 0, 0, 0) && read.size == table.GetRealDim())) {
    QXDK_INTERNAL_ERROR("The entire table must be used");
  }
  if (table.GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR();
  const std::vector<int32_t>& values = table.GetData<int32_t>();
  if (values.empty()) QXDK_INTERNAL_ERROR();
  return values;
}

}  // namespace

void V31Config::EncodeDppTable(Inst& inst) const {
  auto* dpp = dynamic_cast<DetectionPostProcessInst*>(&inst);
  if (dpp == nullptr || dpp->flag_d != 0 || dpp_config.dpp_value_d != 8) QXDK_INTERNAL_ERROR();
  const uint32_t entries = dpp_config.dpp_table_bytes / 2;
  const uint32_t e = dpp_config.dpp_value_e;

  std::shared_ptr<Tensor> table = Tensor::CreateLiteral(dpp->name + "_" + "encoded_table", ELEMENT_TYPE_UINT16);
  table->SetDimVectorMapper({3});
  table->SetRealDimVector({entries});
  std::vector<uint16_t> data(entries, 0);

  const std::vector<int32_t>& anchors = WholeTableValues(*dpp, *dpp->aux_tensor_a);
  if (2 * anchors.size() > 8 * static_cast<size_t>(e)) QXDK_INTERNAL_ERROR();
  for (size_t k = 0; k < anchors.size(); ++k) data[k] = CheckedCastToU16(anchors[k]);

  const std::vector<int32_t>& exps = WholeTableValues(*dpp, *dpp->aux_tensor_b);
  if (2 * exps.size() > 512) QXDK_INTERNAL_ERROR();
  for (size_t k = 0; k < exps.size(); ++k) data[4 * e + k] = CheckedCastToU16(exps[k]);

  // One signed threshold byte per class, two classes to an entry, the even class low.
  const DetectionPostProcessAttr& attr = dpp->attributes;
  std::vector<int8_t> thresholds(dpp_config.max_class_num, CheckedCastToI8(attr.box_filter_threshold));
  for (size_t i = 0; i < attr.class_threshold_indexes.size(); ++i) {
    const int32_t value = attr.class_threshold_values.at(i);
    thresholds.at(static_cast<size_t>(attr.class_threshold_indexes[i])) = CheckedCastToI8(value);
  }
  const size_t class_base = (8 * static_cast<size_t>(e) + 512) / 2;
  for (size_t j = 0; j < thresholds.size(); ++j) {
    const auto byte = static_cast<uint16_t>(static_cast<uint8_t>(thresholds[j]));
    data.at(class_base + j / 2) |= static_cast<uint16_t>(j % 2 == 0 ? byte : byte << 8);
  }

  table->SetData(std::move(data));
  table->SetShift(0);
  table->SetEndianness(dpp_config.dpp_table_big_endian ? 1 : 0);

  if (!attr.image_size_fixed) QXDK_NOT_IMPLEMENTED("Dpp im_info for V31");
  const size_t removed = 2 + (dpp->flag_a == 0 ? 1 : 0);
  if (dpp->inputs.size() < removed) QXDK_INTERNAL_ERROR();
  dpp->inputs.resize(dpp->inputs.size() - removed);
  dpp->inputs.push_back(table);
  dpp->flag_d = 1;
}

std::pair<TableData, TableData> V31Config::DecodeDppTable(const std::vector<uint16_t>& table,
                                                          const T4<uint32_t>& anchor_dims, const T4<uint32_t>& exp_dims,
                                                          DetectionPostProcessAttr*, std::vector<int32_t>*) const {
  // This generation's table has no tail of scalar parameters: nothing fills the attribute record
  // or the image size.
  if (table.size() * 2 != dpp_config.dpp_table_bytes) QXDK_INTERNAL_ERROR();
  const uint64_t anchor_count = static_cast<uint64_t>(anchor_dims.n) * anchor_dims.h * anchor_dims.w * anchor_dims.c;
  if (anchor_count / 4 > dpp_config.dpp_value_e) QXDK_INTERNAL_ERROR();
  const uint64_t exp_count = static_cast<uint64_t>(exp_dims.n) * exp_dims.h * exp_dims.w * exp_dims.c;
  const uint64_t exp_start = 4 * static_cast<uint64_t>(dpp_config.dpp_value_e);
  if (anchor_count > table.size() || exp_start + exp_count > table.size()) QXDK_INTERNAL_ERROR();
  std::vector<int32_t> anchors(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(anchor_count));
  std::vector<int32_t> exps(table.begin() + static_cast<std::ptrdiff_t>(exp_start),
                            table.begin() + static_cast<std::ptrdiff_t>(exp_start + exp_count));
  return {TableData(anchor_dims, std::move(anchors)), TableData(exp_dims, std::move(exps))};
}

}  // namespace qxdk

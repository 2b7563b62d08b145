// The encoded detection post-process table of the first generation: anchors, exp values and the
// scalar parameters in one table of 16-bit entries, and its decoding.
#include <string>

#include "common/detection_post_process_attr.h"
#include "common/report.h"
#include "inst/detection_insts.h"
#include "inst/tensor.h"
#include "march/q7_tables.h"
#include "march/q7q7a_config.h"
#include "runtime/base/element_type.h"

namespace qxdk {
namespace {

// The tail of the table: its last eight entries.
enum TailEntry : uint32_t {
  kImageH = 8,
  kImageW = 7,
  kNmsMargin = 6,
  kNmsThreshold = 5,
  kExpShift = 4,
  kScoreShift = 3,
  kBoxFilterThreshold = 2,
};

// Writes the values of a table that `dpp` reads whole from entry `start` on.
void WriteTablePart(const DetectionPostProcessInst& dpp, const Tensor& part, uint32_t capacity, uint32_t start,
                    std::vector<uint16_t>* table) {
  const Roi read = dpp.GetClippedInputRoi(&part);
  if (read.coord != T4<int32_t>(0, 0, 0, 0) || read.size != part.GetRealDim()) {
    QXDK_INTERNAL_ERROR("The entire table must be used");
  }
  if (part.GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR();
  const std::vector<int32_t>& values = part.GetData<int32_t>();
  if (values.empty()) QXDK_INTERNAL_ERROR();
  if (values.size() > capacity) QXDK_INTERNAL_ERROR();
  for (size_t k = 0; k < values.size(); ++k) (*table)[start + k] = CheckedCastToU16(values[k]);
}

}  // namespace

void Q7Q7AConfig::EncodeDppTable(Inst& inst) const {
  auto* dpp = dynamic_cast<DetectionPostProcessInst*>(&inst);
  if (dpp == nullptr || dpp->flag_d != 0) QXDK_INTERNAL_ERROR();
  if (dpp_config.dpp_value_d != 8) QXDK_INTERNAL_ERROR();
  const uint32_t n = dpp_config.dpp_table_bytes / 2;
  const uint32_t part_capacity = slice_word * 64;

  auto encoded = Tensor::CreateLiteral(dpp->name + "_" + "encoded_table", ELEMENT_TYPE_UINT16);
  encoded->SetChannelDimVectorMapper();
  encoded->SetRealDimVector({n});
  std::vector<uint16_t> table(n, 0);
  WriteTablePart(*dpp, *dpp->aux_tensor_a, part_capacity, 0, &table);
  WriteTablePart(*dpp, *dpp->aux_tensor_b, part_capacity, part_capacity, &table);

  const DetectionPostProcessAttr& a = dpp->attributes;
  const std::vector<int8_t> exp_shifts = dpp->aux_tensor_b->GetShifts();
  table[n - kImageH] = static_cast<uint16_t>(a.image_h - 1);
  table[n - kImageW] = static_cast<uint16_t>(a.image_w - 1);
  table[n - kNmsMargin] = static_cast<uint16_t>(a.nms_margin);
  table[n - kNmsThreshold] = static_cast<uint16_t>(a.nms_threshold);
  table[n - kExpShift] = static_cast<uint16_t>(exp_shifts.empty() ? 0 : exp_shifts.front());
  table[n - kScoreShift] = static_cast<uint16_t>(a.score_shift);
  table[n - kBoxFilterThreshold] = static_cast<uint16_t>(a.box_filter_threshold);
  table[n - 1] = 0;
  encoded->SetData(std::move(table));
  encoded->SetShift(0);
  encoded->SetEndianness(dpp_config.dpp_table_big_endian ? 1 : 0);

  const size_t trailing = 2 + (a.image_size_fixed ? 0 : 1) + (dpp->flag_a == 0 ? 1 : 0);
  if (dpp->inputs.size() < trailing) QXDK_INTERNAL_ERROR();
  dpp->inputs.resize(dpp->inputs.size() - trailing);
  dpp->inputs.push_back(encoded);
  dpp->flag_d = 1;
}

std::pair<TableData, TableData> Q7Q7AConfig::DecodeDppTable(const std::vector<uint16_t>& table,
                                                            const T4<uint32_t>& anchor_dims,
                                                            const T4<uint32_t>& exp_dims,
                                                            DetectionPostProcessAttr* attr,
                                                            std::vector<int32_t>* image_size) const {
  if (table.size() * 2 != dpp_config.dpp_table_bytes) QXDK_INTERNAL_ERROR();
  const uint64_t anchor_count = anchor_dims.reduceMultiply();
  if (anchor_count / 4 > dpp_config.dpp_value_e) QXDK_INTERNAL_ERROR();
  const uint64_t exp_start = static_cast<uint64_t>(slice_word) * 64;
  const uint64_t exp_count = exp_dims.reduceMultiply();
  if (anchor_count > table.size() || exp_start + exp_count > table.size()) QXDK_INTERNAL_ERROR();

  TableData anchors(anchor_dims, std::vector<int32_t>(table.begin(), table.begin() + anchor_count));
  TableData exps(exp_dims, std::vector<int32_t>(table.begin() + exp_start, table.begin() + exp_start + exp_count));

  const size_t n = table.size();
  if (attr != nullptr) {
    const int32_t margin = table[n - kNmsMargin];
    const int32_t threshold = table[n - kNmsThreshold];
    const int32_t score_shift = table[n - kScoreShift];
    if (margin >= 256) ReportErrorAndExit("Invalid nms margin ", margin, " which is not within [0, 255]");
    if (threshold >= 256) ReportErrorAndExit("Invalid nms threshold ", threshold, " which is not within [0, 255]");
    if (score_shift >= 8) ReportErrorAndExit("Invalid score shift ", score_shift, " which is not within [0, 7]");
    attr->image_h = table[n - kImageH] + 1;
    attr->image_w = table[n - kImageW] + 1;
    attr->nms_margin = margin;
    attr->nms_threshold = threshold;
    attr->score_shift = score_shift;
  }
  if (image_size != nullptr) *image_size = {table[n - kImageH] + 1, table[n - kImageW] + 1};
  return {std::move(anchors), std::move(exps)};
}

}  // namespace qxdk

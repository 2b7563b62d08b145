// The first-generation SRAM initialisation: all-zero loads, a table-sized block of the pattern and
// the pattern loads over every SRAM part.
#include <cstdio>
#include <cstring>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "march/q7_tables.h"
#include "march/q7q7a_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

constexpr int32_t kInitLocatedRegion = 6;

// `count` bytes of `pattern` repeated from its start, the last copy cut short.
std::vector<uint8_t> RepeatPattern(const std::vector<uint8_t>& pattern, size_t count) {
  // The pattern must not be empty, because the index is taken modulo its size. With a 3-byte
  // pattern and a count of 7, the source indices run 0, 1, 2, 0, 1, 2, 0.
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = pattern[i % pattern.size()];
  return bytes;
}

std::string HexText(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (uint8_t b : bytes) {
    // Two hex digits and the terminating null; a byte never needs more.
    char digits[3];
    std::snprintf(digits, sizeof(digits), "%02x", b);
    text += digits;
  }
  return text;
}

void SetDeterminedLayout(Tensor& tensor, uint32_t layout) {
  tensor.attributes->layout = layout;
  tensor.attributes->stage_flags[kLayoutDetermined] = true;
}

uint32_t SramPartCount(const Q7Q7AConfig& march) { return march.march == kMarchQ7A ? 4 : 2; }

// A remainder is reported as an error instead of being rounded away, since a truncated quotient
// would leave slices or bytes outside the parts. The divisor must be nonzero, which the constants
// passed here guarantee.
uint32_t DivideExactly(uint64_t dividend, uint64_t divisor) {
  if (dividend % divisor != 0) QXDK_INTERNAL_ERROR(dividend, " cannot be divisible by ", divisor);
  return CheckedCast<uint32_t>(dividend / divisor);
}

// The written region is taken from the tensor's real dims, so those must be set before this is
// called.
void AppendLoadOfWholeTensor(const std::shared_ptr<Tensor>& tensor, std::vector<std::shared_ptr<Inst>>* result) {
  auto load = MakeLoadInst("load_" + tensor->name, tensor);
  load->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), tensor->GetRealDim()));
  load->ClearOriginalInst();
  result->push_back(load);
}

}  // namespace

uint16_t CheckedCastToU16(int32_t value) { return CheckedCast<uint16_t>(value); }

// Appends one load per SRAM part, in rising slice order. The pattern must be non-empty and
// restarts at the first byte of each part, so a length that does not divide the part size is cut
// short at the part's end.
void AppendSramFillLoads(const Q7Q7AConfig& march, const std::string& prefix, const std::vector<uint8_t>& pattern,
                         int32_t pe_count, std::vector<std::shared_ptr<Inst>>* result) {
  if (pe_count != 1) QXDK_INTERNAL_ERROR();
  if (march.pe_num != 1) QXDK_INTERNAL_ERROR();
  const uint32_t parts = SramPartCount(march);
  const uint32_t part_bytes =
      DivideExactly(static_cast<uint64_t>(march.slice_num) * march.slice_height * march.slice_word, parts);
  // A part's range holds slice_num / G groups of 8 slices, G being the slices a group spans in
  // the hardware's addressing of the whole SRAM.
  const uint32_t groups = DivideExactly(march.slice_num, march.march == kMarchQ7A ? 32 : 16);
  // The parts together cover every slice once. With 64 slices on kMarchQ7A there are 4 parts of 64
  // / 32 = 2 groups, starting at slices 0, 16, 32 and 48, and each part takes 2 x 8 slices.
  for (uint32_t i = 0; i < parts; ++i) {
    auto tensor = Tensor::Create(prefix + std::to_string(i), kTensorWeight, ELEMENT_TYPE_INT8);
    std::vector<uint8_t> bytes = RepeatPattern(pattern, part_bytes);
    tensor->SetData(std::vector<int8_t>(bytes.begin(), bytes.end()));

    SramRange range;
    range.slice_id = CheckedCast<uint16_t>(DivideExactly(static_cast<uint64_t>(i) * march.slice_num, parts));
    range.slice_offset = 0;
    range.slice_height = CheckedCast<uint16_t>(march.slice_height);
    range.slice_width = 8;
    range.circular = 1;
    // The size counts rows over all groups, not bytes.
    range.size = groups * march.slice_height;
    QXDK_ASSERT(range.IsValid(&march));
    tensor->sram_range = range;
    tensor->sram_position = SramPosition(range.slice_id, 0);

    tensor->SetDefaultDimVectorMapper(true);
    SetDeterminedLayout(*tensor, LAYOUT_NHCW_8W4C);
    // One 8 x 4 block is 32 bytes, so H is the part's size in blocks and the dims describe exactly
    // part_bytes, with no padding.
    const T4<uint32_t> dims(1, DivideExactly(part_bytes, 32), 8, 4);
    tensor->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
    tensor->attributes->min_loadstore_alignment = dims;
    tensor->SetDdrDim(dims);
    tensor->attributes->located_region = kInitLocatedRegion;
    tensor->SetShift(0);
    AppendLoadOfWholeTensor(tensor, result);
  }
}

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::CreateInitInsts(const std::vector<uint8_t>& pattern,
                                                                int32_t pe_count) const {
  // Must precede the calls below, which repeat the pattern by modulo of its size.
  if (pattern.empty()) QXDK_INTERNAL_ERROR();
  std::vector<std::shared_ptr<Inst>> result;
  // The order of the list matters: the zero fill and the pattern fill target the same slices, so
  // the pattern has to come last to be what remains.
  AppendSramFillLoads(*this, "init_inst_all_zero", {0}, pe_count, &result);

  const std::string hex = HexText(pattern);
  const uint32_t entries = dpp_config.dpp_table_bytes / 2;
  auto table = Tensor::CreateLiteral("init_inst_dpp_" + hex, ELEMENT_TYPE_INT8);
  table->attributes->element_type = ELEMENT_TYPE_INT16;
  // Sized from the entry count, so the copy below fills the values exactly even if the table's
  // byte size is odd: 5 bytes give 2 entries and 4 bytes.
  const std::vector<uint8_t> bytes = RepeatPattern(pattern, static_cast<size_t>(entries) * 2);
  std::vector<int16_t> values(entries);
  // Copies raw bytes, so each entry takes two consecutive pattern bytes in the host's byte order.
  std::memcpy(values.data(), bytes.data(), bytes.size());
  table->SetData(std::move(values));
  SetDeterminedLayout(*table, LAYOUT_NHWC_32C);
  table->SetChannelDimVectorMapper();
  table->SetRealDimVector({entries});
  // The entries lie along C and are padded to whole 32-entry blocks, so 40 entries would occupy
  // 64; the DDR dims take the padded shape.
  table->SetAlignedDim(T4<uint32_t>(1, 1, 1, AlignCeil(entries, 32)));
  table->attributes->min_loadstore_alignment = T4<uint32_t>(1, 1, 1, 32);
  table->SetDdrDim(table->GetAlignedDim());
  table->attributes->located_region = kInitLocatedRegion;
  table->SetShift(0);
  // The block is loaded straight from DDR into place: it takes no SRAM of its own.
  table->attributes->is_sram_needed = false;
  table->attributes->in_sram = false;
  AppendLoadOfWholeTensor(table, &result);

  AppendSramFillLoads(*this, "init_inst_" + hex, pattern, pe_count, &result);
  const uint8_t pe = CheckedCast<uint8_t>(pe_count);
  for (const auto& inst : result) inst->pe_number = pe;
  return result;
}

}  // namespace qxdk

// The second generation's lookup tables: the attribute of a LutInst (built from its piecewise
// parameters, or pseudo-random for int16 data), its encoding into 16-bit table entries appended
// as the Inst's last input, and the decoding back.
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/lut_attr.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/lut_insts.h"
#include "inst/tensor.h"
#include "march/interface/support_rules.h"
#include "march/v31_config.h"
#include "march/zone_lut.h"

namespace qxdk {

namespace {

using lut::LutAttrForTnx;
using lut::LutAttrForZ9;
using lut::LutAttrV31ConvLut;
using lut::LutAttrV31ForInt16;
using lut::LutAttrV31ForInt8;

// ---- Pseudo-random int16 tables ----

// The generator of the placeholder int16 tables: its state runs on from table to table for the
// whole process, so two tables differ.
class PseudoRandom {
 public:
  uint16_t Next() {
    const std::lock_guard<std::mutex> lock(mutex_);
    state_ = state_ * 16807 % 2147483647;
    return static_cast<uint16_t>(state_);
  }

 private:
  std::mutex mutex_;
  uint64_t state_ = 101;
};

PseudoRandom& Generator() {
  static PseudoRandom generator;
  return generator;
}

std::shared_ptr<LutAttrV31ForInt16> MakePseudoRandomInt16() {
  QXDK_WARN(
      "TNX2.5 currently does not actually support TNX 2.2. Just a hack to make it compilable for power/performance "
      "analysis purpose. Will not give correct result. Pseudo-random LUT parameter used currently");
  auto attr = LutAttrV31ForInt16::Create();
  attr->enable_saturate = true;
  attr->left_line_range = {3, 2, 1, 1, -10000};
  attr->right_line_range = {4, 3, 2, 2, 10000};
  for (int16_t z = 0; z < 6; ++z) {
    attr->table_zone_ranges[static_cast<size_t>(z)] = {static_cast<int16_t>(3 + z), static_cast<int16_t>(2 + z),
                                                       static_cast<int8_t>(z + 1), static_cast<int8_t>(z + 1),
                                                       static_cast<int16_t>(58869)};
  }
  for (auto& table : attr->tables) {
    for (int16_t& entry : table) entry = static_cast<int16_t>(Generator().Next());
  }
  return attr;
}

// ---- The zoned attribute of int8 tables ----

int16_t Narrow16(int32_t v) { return static_cast<int16_t>(v); }

// b halved toward zero until it fits 16 bits; each halving raises the left shift from `lsh`.
void FitBeta(int32_t beta, int32_t lsh, int16_t* b, int16_t* out_lsh) {
  int64_t value = beta;
  while (value < -32768 || value > 32767) {
    value /= 2;
    ++lsh;
  }
  *b = static_cast<int16_t>(value);
  *out_lsh = Narrow16(lsh);
}

std::vector<int16_t> CopyTable(const std::vector<int32_t>& values, const char* which) {
  std::vector<int16_t> table;
  table.reserve(values.size());
  for (int32_t v : values) {
    if (v < -32768 || v > 32767) ReportErrorAndExit(which, " table value ", v, " is out of int16 range");
    table.push_back(static_cast<int16_t>(v));
  }
  return table;
}

void Check(bool holds, const char* expression) {
  if (!holds) FailAssertion(expression, QXDK_SOURCE_ID, __LINE__);
}

bool InShiftRange(int16_t v) { return v >= 0 && v <= 31; }

void CheckZ9(const LutAttrForZ9& a, bool symmetric) {
  Check(InShiftRange(a.sparse_lsh), "sparse_lsh >= 0 && sparse_lsh <= 31");
  Check(InShiftRange(a.sparse_rsh), "sparse_rsh >= 0 && sparse_rsh <= 31");
  Check(InShiftRange(a.dense_lsh), "dense_lsh >= 0 && dense_lsh <= 31");
  Check(InShiftRange(a.dense_rsh), "dense_rsh >= 0 && dense_rsh <= 31");
  Check(InShiftRange(a.left_lsh), "left_lsh >= 0 && left_lsh <= 31");
  Check(InShiftRange(a.left_rsh), "left_rsh >= 0 && left_rsh <= 31");
  Check(InShiftRange(a.right_rsh), "right_rsh >= 0 && right_rsh <= 31");
  bool valid = InShiftRange(a.right_lsh) && InShiftRange(a.xmin_lsh) && InShiftRange(a.xmin_rsh) &&
               InShiftRange(a.xmax_lsh) && InShiftRange(a.xmax_rsh);
  valid = valid && a.xmin_min <= a.xmin_max && a.xmin_max <= a.left_min && a.left_min <= a.left_max &&
          a.left_max <= a.right_min && a.right_min <= a.right_max && a.right_max <= a.xmax_min &&
          a.xmax_min <= a.xmax_max;
  valid = valid && a.xmin_min == (symmetric ? 0 : -32768) && a.xmax_max == 32767 && a.xmin_max == a.left_min &&
          a.right_max == a.xmax_min;
  const int t = symmetric ? -1 : 1;
  const auto same = [t](int16_t neg, int16_t field) { return neg == static_cast<int16_t>(t * field); };
  valid = valid && same(a.dense_neg_min, a.dense_min) && same(a.dense_neg_max, a.dense_max) &&
          same(a.dense_neg_k, a.dense_k) && same(a.sparse_neg_min, a.sparse_min) &&
          same(a.sparse_neg_max, a.sparse_max) && same(a.sparse_neg_k, a.sparse_k) &&
          same(a.left_neg_min, a.left_min) && same(a.left_neg_max, a.left_max) && same(a.left_neg_k, a.left_k) &&
          same(a.right_neg_min, a.right_min) && same(a.right_neg_max, a.right_max) && same(a.right_neg_k, a.right_k) &&
          same(a.xmin_neg_max, a.xmin_max) && same(a.xmax_neg_min, a.xmax_min);
  valid = valid && (a.xmax_neg_max == a.xmax_max || a.xmax_neg_max == static_cast<int16_t>(~a.xmax_max));
  Check(valid, "IsTnxAttrValid(a_shared)");
}

std::shared_ptr<LutAttrForZ9> BuildZ9(const LutParams& p, int32_t s_in, int32_t s_out) {
  const bool symmetric = p.enable_symmetry != 0;
  const int32_t t = symmetric ? -1 : 1;
  auto bound = [&](int32_t integer, float value) {
    return p.use_float_min_max != 0 ? static_cast<int32_t>(std::lround(std::ldexp(value, s_in))) : integer;
  };
  const int32_t dense_min = bound(p.dense_min, p.dense_min_float);
  const int32_t dense_max = bound(p.dense_max, p.dense_max_float);
  const int32_t sparse_min = bound(p.sparse_min, p.sparse_min_float);
  const int32_t sparse_max = bound(p.sparse_max, p.sparse_max_float);
  const int32_t x_min = bound(p.x_min, p.x_min_float);
  const int32_t x_max = bound(p.x_max, p.x_max_float);

  auto a = LutAttrForZ9::Create();
  a->dense_k = Narrow16(p.dense_scale);
  FitBeta(p.dense_beta, s_in, &a->dense_b, &a->dense_lsh);
  a->dense_rsh = Narrow16(s_in + p.dense_shift - p.pointwise_shift);
  a->dense_min = Narrow16(dense_min);
  a->dense_max = Narrow16(dense_max);
  a->sparse_k = Narrow16(p.sparse_scale);
  FitBeta(p.sparse_beta, s_in, &a->sparse_b, &a->sparse_lsh);
  a->sparse_rsh = Narrow16(s_in + p.sparse_shift - p.pointwise_shift);
  a->sparse_min = Narrow16(sparse_min);
  a->sparse_max = Narrow16(sparse_max);
  a->dense_table = CopyTable(p.dense_table, "Dense");
  a->sparse_table = CopyTable(p.sparse_table, "Sparse");

  // The remainders are taken on 16-bit values with truncation: a negative one stays negative
  // and fails the checks below.
  const auto rem32 = [](int32_t v) { return static_cast<int16_t>(static_cast<int16_t>(v) % 32); };
  a->left_k = Narrow16(p.left_scale);
  FitBeta(p.left_beta, s_in, &a->left_b, &a->left_lsh);
  a->left_lsh = rem32(a->left_lsh);
  a->left_rsh = rem32(s_in + p.left_shift - s_out);
  a->left_min = Narrow16(x_min);
  a->left_max = Narrow16(std::min(dense_min, sparse_min));
  a->right_k = Narrow16(p.right_scale);
  FitBeta(p.right_beta, s_in, &a->right_b, &a->right_lsh);
  a->right_lsh = rem32(a->right_lsh);
  a->right_rsh = rem32(s_in + p.right_shift - s_out);
  a->right_min = Narrow16(std::max(sparse_max, dense_max));
  a->right_max = Narrow16(x_max);

  const uint32_t mode = p.symmetry_flag != 0 ? 1 : 0;
  const auto end_value = [&](int32_t x, int32_t scale, int32_t beta, int16_t rsh) {
    const int64_t v = static_cast<int64_t>(x) * scale + (static_cast<int64_t>(beta) << (s_in & 31));
    return Narrow16(static_cast<int32_t>(ShiftRightRounded(static_cast<int32_t>(v), rsh & 31, mode)));
  };
  a->xmin_min = Narrow16(symmetric ? 0 : -32768);
  a->xmin_max = Narrow16(x_min);
  a->xmin_b = end_value(x_min, p.left_scale, p.left_beta, a->left_rsh);
  a->xmax_min = Narrow16(x_max);
  a->xmax_max = 32767;
  a->xmax_b = end_value(x_max, p.right_scale, p.right_beta, a->right_rsh);

  const auto negate = [t](int16_t v) { return static_cast<int16_t>(t * v); };
  a->dense_neg_min = negate(a->dense_min);
  a->dense_neg_max = negate(a->dense_max);
  a->dense_neg_k = negate(a->dense_k);
  a->sparse_neg_min = negate(a->sparse_min);
  a->sparse_neg_max = negate(a->sparse_max);
  a->sparse_neg_k = negate(a->sparse_k);
  a->left_neg_min = negate(a->left_min);
  a->left_neg_max = negate(a->left_max);
  a->left_neg_k = negate(a->left_k);
  a->right_neg_min = negate(a->right_min);
  a->right_neg_max = negate(a->right_max);
  a->right_neg_k = negate(a->right_k);
  // Mirrored, xmin serves -x_min..0 and xmax everything below -x_max.
  a->xmin_neg_min = Narrow16(symmetric ? 0 : -32768);
  a->xmin_neg_max = negate(a->xmin_max);
  a->xmax_neg_min = negate(a->xmax_min);
  a->xmax_neg_max = Narrow16(symmetric ? -32768 : 32767);
  // A negative input is served by the mirrored zones, and the layer's factor and offset turn the
  // value there into its own: y(-x) = y(x) for an even table (symmetry_k 1, whose offset the range
  // check leaves unlimited and is not used), y(-x) = symmetry_b - y(x) for an odd one.
  a->enable_symmetry = symmetric;
  a->symmetry_k = Narrow16(symmetric ? p.lut_kind : 0);
  a->symmetry_b = Narrow16(symmetric && p.lut_kind == -1 ? p.symmetry_value : 0);
  CheckZ9(*a, symmetric);
  return a;
}

std::shared_ptr<LutAttrV31ForInt8> BuildInt8(const LutAttrForZ9& zoned) {
  std::vector<int32_t> inputs(256);
  for (int32_t v = -128; v <= 127; ++v) inputs[static_cast<size_t>(v + 128)] = v;
  const std::vector<int32_t> outputs =
      lut::EvaluateZoneLut(inputs, {1, 1, 1, 256}, zoned, ELEMENT_TYPE_INT8, Roi({0, 0, 0, 0}, {0, 0, 0, 0}));
  auto attr = LutAttrV31ForInt8::Create();
  for (int32_t v = -128; v <= 127; ++v) {
    const int32_t out = outputs[static_cast<size_t>(v + 128)];
    if (out < -128 || out > 127) QXDK_INTERNAL_ERROR();
    const auto index = static_cast<uint8_t>(v);
    attr->even_channel_table[index] = static_cast<int8_t>(out);
    attr->odd_channel_table[index] = static_cast<int8_t>(out);
  }
  return attr;
}

// ---- Encoding ----

uint16_t ShiftCode(int32_t shift) {
  switch (shift) {
    case 3:
      return 0;
    case 7:
      return 1;
    case 11:
      return 2;
    case 15:
      return 3;
    default:
      QXDK_UNREACHABLE("invalid shift of a fused lookup table");
  }
}

int32_t ShiftOfCode(uint16_t code) { return 3 + 4 * static_cast<int32_t>(code & 3); }

void PutRange(const qxir::Lut2Range& r, std::vector<int16_t>* entries, size_t at) {
  (*entries)[at] = r.b;
  (*entries)[at + 1] = r.k;
  (*entries)[at + 2] = static_cast<int16_t>(static_cast<uint8_t>(r.sum_rsh) | (static_cast<uint8_t>(r.add_lsh) << 8));
  (*entries)[at + 3] = r.max;
}

qxir::Lut2Range GetRange(const std::vector<int16_t>& entries, size_t at) {
  qxir::Lut2Range r;
  r.b = entries[at];
  r.k = entries[at + 1];
  const auto packed = static_cast<uint16_t>(entries[at + 2]);
  r.sum_rsh = static_cast<int8_t>(packed & 0xFF);
  r.add_lsh = static_cast<int8_t>(packed >> 8);
  r.max = entries[at + 3];
  return r;
}

void Put32(int32_t v, std::vector<int16_t>* entries, size_t at) {
  (*entries)[at] = static_cast<int16_t>(static_cast<uint32_t>(v) & 0xFFFF);
  (*entries)[at + 1] = static_cast<int16_t>(static_cast<uint32_t>(v) >> 16);
}

int32_t Get32(const std::vector<int16_t>& entries, size_t at) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(entries[at])) |
                              (static_cast<uint32_t>(static_cast<uint16_t>(entries[at + 1])) << 16));
}

}  // namespace

uint32_t V31Config::GetLutTableEntryCount() const { return march == kMarchV31 ? 512 : 448; }
uint32_t V31Config::GetLutParameterBlockEntry() const { return march == kMarchV31 ? 448 : 416; }

std::vector<int16_t> V31Config::EncodeLutAttr(const lut::LutAttrForTnx& attr) const {
  const uint32_t n = GetLutTableEntryCount();
  switch (attr.GetKind()) {
    case 1: {
      const auto& a = static_cast<const LutAttrV31ForInt8&>(attr);
      std::vector<int16_t> entries(n, 0);
      for (size_t i = 0; i < 256; ++i) {
        entries[i] = static_cast<int16_t>((static_cast<uint8_t>(a.odd_channel_table[i]) << 8) |
                                          static_cast<uint8_t>(a.even_channel_table[i]));
      }
      return entries;
    }
    case 2: {
      const auto& a = static_cast<const LutAttrV31ForInt16&>(attr);
      std::vector<int16_t> entries(n, 0);
      for (size_t z = 0; z < 6; ++z) {
        for (size_t i = 0; i < 64; ++i) entries[64 * z + i] = a.tables[z][i];
      }
      const size_t p = GetLutParameterBlockEntry();
      PutRange(a.left_line_range, &entries, p);
      for (size_t z = 0; z < 6; ++z) PutRange(a.table_zone_ranges[z], &entries, p + 4 * (z + 1));
      PutRange(a.right_line_range, &entries, p + 28);
      return entries;
    }
    case 3: {
      const auto& a = static_cast<const LutAttrV31ConvLut&>(attr);
      if (a.boundary_left > a.boundary_right) {
        RefuseByRule(SupportRuleId::kLutBoundaries, "Bad Lut attribute, boundary_left(", a.boundary_left,
                     ") should be <= boundary_right(", a.boundary_right, ")");
      }
      std::vector<int16_t> entries(76, 0);
      for (size_t i = 0; i < 64; ++i) entries[i] = a.params_list[i];
      Put32(a.left_ploy_b, &entries, 64);
      entries[66] = a.left_ploy_k;
      entries[67] = a.boundary_left;
      Put32(a.mapping_b, &entries, 68);
      entries[70] = a.mapping_k;
      entries[71] = a.boundary_right;
      Put32(a.right_ploy_b, &entries, 72);
      entries[74] = a.right_ploy_k;
      entries[75] = static_cast<int16_t>(ShiftCode(a.left_ploy_shift) | (ShiftCode(a.mapping_shift) << 2) |
                                         (ShiftCode(a.right_ploy_shift) << 4));
      return entries;
    }
    default:
      QXDK_UNREACHABLE("this lookup-table attribute cannot be encoded");
  }
}

std::shared_ptr<lut::LutAttrForTnx> V31Config::DecodeLutEntries(const std::vector<int16_t>& entries,
                                                                const lut::LutAttrForTnx& templ) const {
  const uint32_t n = GetLutTableEntryCount();
  std::shared_ptr<LutAttrForTnx> copy = templ.Clone();
  switch (templ.GetKind()) {
    case 1: {
      if (entries.size() != n) QXDK_INTERNAL_ERROR();
      auto& a = static_cast<LutAttrV31ForInt8&>(*copy);
      for (size_t i = 0; i < 256; ++i) {
        const auto e = static_cast<uint16_t>(entries[i]);
        a.even_channel_table[i] = static_cast<int8_t>(e & 0xFF);
        a.odd_channel_table[i] = static_cast<int8_t>(e >> 8);
      }
      return copy;
    }
    case 2: {
      if (entries.size() != n) QXDK_INTERNAL_ERROR();
      auto& a = static_cast<LutAttrV31ForInt16&>(*copy);
      for (size_t z = 0; z < 6; ++z) {
        for (size_t i = 0; i < 64; ++i) a.tables[z][i] = entries[64 * z + i];
      }
      const size_t p = GetLutParameterBlockEntry();
      a.left_line_range = GetRange(entries, p);
      for (size_t z = 0; z < 6; ++z) a.table_zone_ranges[z] = GetRange(entries, p + 4 * (z + 1));
      a.right_line_range = GetRange(entries, p + 28);
      return copy;
    }
    case 3: {
      if (entries.size() != 76) QXDK_INTERNAL_ERROR();
      auto& a = static_cast<LutAttrV31ConvLut&>(*copy);
      for (size_t i = 0; i < 64; ++i) a.params_list[i] = entries[i];
      a.left_ploy_b = Get32(entries, 64);
      a.left_ploy_k = entries[66];
      a.boundary_left = entries[67];
      a.mapping_b = Get32(entries, 68);
      a.mapping_k = entries[70];
      a.boundary_right = entries[71];
      a.right_ploy_b = Get32(entries, 72);
      a.right_ploy_k = entries[74];
      const auto codes = static_cast<uint16_t>(entries[75]);
      a.left_ploy_shift = ShiftOfCode(codes);
      a.mapping_shift = ShiftOfCode(static_cast<uint16_t>(codes >> 2));
      a.right_ploy_shift = ShiftOfCode(static_cast<uint16_t>(codes >> 4));
      return copy;
    }
    default:
      QXDK_UNREACHABLE("this lookup-table attribute cannot be decoded");
  }
}

std::shared_ptr<lut::LutAttrForTnx> V31Config::DecodeLutTable(const Tensor& table, uint32_t lut_kind) const {
  std::shared_ptr<LutAttrForTnx> templ;
  switch (lut_kind) {
    case 1:
      templ = LutAttrV31ForInt8::Create();
      break;
    case 2:
      templ = LutAttrV31ForInt16::Create();
      break;
    case 3:
      templ = LutAttrV31ConvLut::Create();
      break;
    default:
      QXDK_UNREACHABLE("this lookup-table attribute cannot be decoded");
  }
  return DecodeLutEntries(table.GetData<int16_t>(), *templ);
}

void V31Config::InitLut(Inst& inst) const {
  auto& lut_inst = static_cast<LutInst&>(inst);
  if (!lut_inst.inputs.empty() && lut_inst.IsLastInputEncoded()) QXDK_INTERNAL_ERROR();
  if (lut_inst.inputs.size() != 1) QXDK_INTERNAL_ERROR();
  const Tensor& input = *lut_inst.inputs[0]->GetParentOrSelf();
  const Tensor& output = *lut_inst.outputs.at(0)->GetParentOrSelf();
  const std::vector<int8_t> in_shifts = input.GetShifts();
  const std::vector<int8_t> out_shifts = output.GetShifts();
  const int32_t s_in = in_shifts.at(0);
  const int32_t s_out = out_shifts.at(0) + (output.GetElementType() == ELEMENT_TYPE_INT8 ? 8 : 0);

  std::shared_ptr<LutAttrForTnx> attr = lut_inst.lut_attr;
  if (attr == nullptr) {
    if (!IsV31Family()) QXDK_NOT_IMPLEMENTED("Generate attr for this march");
    if (input.GetElementType() == ELEMENT_TYPE_INT8) {
      if (output.GetElementType() != ELEMENT_TYPE_INT8) {
        QXDK_INTERNAL_ERROR("For int8 input, currently only support int8 output");
      }
      attr = BuildInt8(*BuildZ9(lut_inst.params, s_in, s_out));
    } else {
      attr = MakePseudoRandomInt16();
    }
  }
  lut_inst.lut_attr = attr;
  if (attr->GetKind() == 0) QXDK_UNREACHABLE("a zoned lookup-table attribute cannot be encoded");
  std::vector<int16_t> entries = EncodeLutAttr(*attr);

  std::shared_ptr<Tensor> table = Tensor::CreateLiteral(lut_inst.name + "_lut", ELEMENT_TYPE_INT16);
  uint32_t channels = 76;
  if (attr->GetKind() == 3) {
    table->SetDimVectorMapper({3});
    table->SetRealDimVector({76});
  } else {
    table->SetDimVectorMapper({1, 2, 3});
    if (march == kMarchV31) {
      table->SetRealDimVector({8, 16, 4});
    } else {
      table->SetRealDimVector({14, 8, 4});
    }
    channels = 4;
  }
  table->SetData(std::move(entries));
  table->attributes->shift_scale_axes = {3};
  table->SetShifts(std::vector<int8_t>(channels, 0));
  table->SetEncoded();
  lut_inst.inputs.push_back(table);
}

}  // namespace qxdk

// The second-generation element-wise unit: its go words' dispatch over the function-operation
// table, the lookup-table load and evaluation, the channel reductions, the correlation and the
// pooling.
#include "hwmodel/v31_eltwise_unit.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "common/lut_attr.h"
#include "common/numeric.h"
#include "common/report.h"
#include "hwmodel/dsu_compute.h"
#include "hwmodel/eltwise_compute.h"
#include "hwmodel/feature_io.h"
#include "hwmodel/lut_compute.h"
#include "hwmodel/simulator.h"
#include "hwmodel/sram_access.h"
#include "hwmodel/v31_modules.h"
#include "hwmodel/v31_unit_support.h"
#include "inst/tensor.h"
#include "inst/tensor_data.h"
#include "isa/v31/eltwise_func_op_mode.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "runtime/base/element_type.h"

namespace qxdk {

// Runs one element-wise go word against SRAM. Execute turns the function codes and mode into an
// operation number, which selects table load, table lookup, arithmetic, reduction, correlation or
// pooling. The free functions do arithmetic on plain vectors, while the module's methods read the
// registers, check ranges and widths, and move regions in and out of SRAM. LoadLutTable leaves its
// words in lut_table, so it has to run before an ApplyLutTable that relies on them. The channel
// maximum, channel sum and correlation all finish in WriteReduceOutput, which narrows 32-bit
// results to the output width.
uint32_t EltwiseLutTableBytes(uint32_t march_code) { return march_code == kMarchV31 ? 1024 : 896; }

// Any output type other than 1 is handled as int16. For example, 200 narrowed to int8 is 127 with
// saturate and -56 without.
int32_t NarrowLutResult(int32_t value, uint32_t output_type, bool saturate) {
  if (output_type == 1) {
    return saturate ? std::clamp(value, -128, 127) : static_cast<int8_t>(value);
  }
  return saturate ? std::clamp(value, -32768, 32767) : static_cast<int16_t>(value);
}

void SplitChannelMaxInit(const std::vector<int32_t>& words, bool int16_input, std::vector<int32_t>* values,
                         std::vector<int32_t>* indices) {
  values->clear();
  indices->clear();
  for (const int32_t word : words) {
    // The unsigned copy makes the shifts below bring in zeros; the narrowing casts then restore
    // the sign of the value.
    const auto bits = static_cast<uint32_t>(word);
    indices->push_back(static_cast<int32_t>(bits & 0xFFFFU));
    // For int8 input bits 16 to 23 are ignored. The word 0xFE000005 gives index 5 and value -2 for
    // int8 input, but value -512 for int16 input.
    values->push_back(int16_input ? static_cast<int16_t>(bits >> 16) : static_cast<int8_t>(bits >> 24));
  }
}

// Walks the packed input one pixel of dim.c values at a time. With channels {3, 7, 7} and
// index_base 10 the result is value 7 at index 11; with an initial value of 7 at index 2 nothing
// is strictly greater, so index 2 stays.
ChannelMaxResult ComputeChannelMax(const std::vector<int32_t>& input, const T4<uint32_t>& dim, uint32_t index_base,
                                   const std::vector<int32_t>& init_values, const std::vector<int32_t>& init_indices) {
  QXDK_CHECK(input.size() == dim.reduceMultiply());
  QXDK_CHECK(init_values.size() == init_indices.size(), "channel max must provide init value and index in pair.");
  const T4<uint32_t> init_dim(dim.n, dim.h, dim.w, 1);
  // The initial values are all or nothing: either none, or exactly one per (n, h, w) position,
  // since they are indexed by p below.
  QXDK_ASSERT(init_values.empty() || (init_values.size() == init_dim.reduceMultiply()));
  // pixel[0] is read for every position before the channel loop, so a region without channels must
  // be refused here.
  QXDK_CHECK(dim.c >= 1);
  ChannelMaxResult result;
  const size_t positions = init_dim.reduceMultiply();
  result.indices.resize(positions);
  result.values.resize(positions);
  for (size_t p = 0; p < positions; ++p) {
    const int32_t* pixel = input.data() + p * dim.c;
    int32_t value = pixel[0];
    auto index = static_cast<int32_t>(index_base);
    if (!init_values.empty()) {
      value = init_values[p];
      index = init_indices[p];
    }
    // The scan starts at channel 0 again because an initial value may have replaced pixel[0].
    // Without one, the first comparison is of a value with itself and changes nothing.
    for (uint32_t c = 0; c < dim.c; ++c) {
      if (pixel[c] > value) {
        value = pixel[c];
        index = static_cast<int32_t>(index_base + c);
      }
    }
    result.indices[p] = index;
    result.values[p] = value;
  }
  return result;
}

bool IsValidCorrelationDisplacement(uint32_t displacement) {
  return displacement <= 16 || displacement == 32 || displacement == 64 || displacement == 128;
}

// Computing in 32 bits avoids int8 overflow, and each result fits the 16-bit term: the largest
// product is -128 x -128 = 16384 and the largest difference is |-128 - 127| = 255.
std::vector<int16_t> CorrelationTerms(const std::vector<int8_t>& fa, const std::vector<int8_t>& fb, bool product) {
  QXDK_CHECK(fa.size() == fb.size());
  std::vector<int16_t> terms(fa.size());
  for (size_t i = 0; i < fa.size(); ++i) {
    const int32_t a = fa[i];
    const int32_t b = fb[i];
    terms[i] = static_cast<int16_t>(product ? a * b : std::abs(a - b));
  }
  return terms;
}

std::vector<int32_t> NarrowReduceResults(const std::vector<int32_t>& values, uint32_t element_type, bool saturate,
                                         uint32_t shift, uint32_t round_mode) {
  // The limits are used only when saturating, but the switch runs in both cases and so also
  // rejects an unknown element type before any value is converted.
  int64_t low = 0;
  int64_t high = 0;
  switch (element_type) {
    case 1:
      low = std::numeric_limits<int8_t>::min();
      high = std::numeric_limits<int8_t>::max();
      break;
    case 2:
      low = std::numeric_limits<int16_t>::min();
      high = std::numeric_limits<int16_t>::max();
      break;
    case 3:
      low = std::numeric_limits<int32_t>::min();
      high = std::numeric_limits<int32_t>::max();
      break;
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", element_type);
  }
  std::vector<int32_t> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // The shift has to come before the narrowing: 1000 shifted right by 3 is 125 and fits int8,
    // whereas clamping first would leave 127 and then 15. Without a shift, 300 becomes 127 when
    // saturated and 44 when cut to its low 8 bits.
    const int64_t r = ShiftRightRounded(values[i], static_cast<int32_t>(shift), round_mode);
    if (saturate) {
      out[i] = static_cast<int32_t>(std::clamp(r, low, high));
    } else if (element_type == 1) {
      out[i] = static_cast<int8_t>(r);
    } else if (element_type == 2) {
      out[i] = static_cast<int16_t>(r);
    } else {
      out[i] = static_cast<int32_t>(r);
    }
  }
  return out;
}

void CheckPoolingInputReach(const PoolingParams& params) {
  // The last input row or column, counted from the start of the input, that the final window
  // touches. Ten outputs with stride 2, kernel 3 and pad 1 reach 9 x 2 + 3 - 1 = 20. The signed
  // 64-bit arithmetic keeps a pad larger than the rest from wrapping to a huge value.
  const auto reach = [](uint32_t out, uint32_t stride, uint32_t kernel, uint32_t pad) {
    return (int64_t{out} - 1) * stride + kernel - int64_t{pad};
  };
  // The limit is inclusive, so a reach of exactly 4096 is accepted.
  if (reach(params.output_dim.h, params.stride_h, params.kernel_h, params.pad_top) > 4096 ||
      reach(params.output_dim.w, params.stride_w, params.kernel_w, params.pad_left) > 4096) {
    QXDK_INTERNAL_ERROR("Hardware limitations require that the input h/w plus pad bottom/right should not exceed 4096");
  }
}

PoolComputeData ToPoolComputeData(const PoolingParams& params) {
  PoolComputeData data;
  data.fout_dim = params.output_dim;
  // The aligned dimensions repeat the plain ones because Pool reads its input packed over exactly
  // input_dim and writes over exactly output_dim, with the channels already rounded up.
  data.fout_aligned_dim = params.output_dim;
  data.fin_data = params.input;
  data.fin_dim = params.input_dim;
  data.fin_aligned_dim = params.input_dim;
  data.is_max = params.is_max;
  data.kernel_h = params.kernel_h;
  data.kernel_w = params.kernel_w;
  data.stride_h = params.stride_h;
  data.stride_w = params.stride_w;
  data.pad_top = params.pad_top;
  data.pad_left = params.pad_left;
  // The pad register's third field is the value every tap outside the input reads: -128 keeps a
  // max pooling's padding out of the maximum.
  data.pad_value = static_cast<int8_t>(params.pad_third);
  data.enable_requant = params.has_extra_params;
  // Pool leaves the three vectors empty for a maximum, so they are taken over only together with
  // the requantisation flag that makes them meaningful.
  if (params.has_extra_params) {
    data.multiplier = params.pool_value;
    data.accu_rshift = params.pool_param_a;
    data.out_rshift = params.pool_param_b;
  }
  data.round_mode = params.round_mode;
  data.saturate = params.saturate;
  return data;
}

// ---- The unit ----

namespace {

// The element-wise unit writes whole regions in N and keeps SRAM contents in the rest of a block.
const T4<uint32_t> kEltwiseAlignModes{0, 2, 2, 2};

// The reductions compare these codes by order to refuse an output narrower than the input, and
// Correlate compares them for equality.
uint32_t WidthCode(const isa::V31TensorRange& range) { return static_cast<uint32_t>(range.GetElementType()); }

// Sign-extends each element, so that the lookup and channel maximum need only one 32-bit path for
// int8 and int16 input.
template <typename T>
std::vector<int32_t> Widen(const std::vector<T>& values) {
  return std::vector<int32_t>(values.begin(), values.end());
}

// The (func, op) pair's operation; "Instruction error detected" for none or a mode too large.
int32_t CurrentFuncOp(const isa::V31Eltwise& eltwise) {
  const auto [func_op, mode] =
      isa::EltwiseFuncOpMode::FindFuncOp(eltwise.GetFuncCodeA(), eltwise.GetFuncCodeB(), eltwise.GetModeValue());
  // INT_MAX is the lookup's answer for no matching pair; it is tested first, so that IsValidMode
  // is asked only about real operations.
  if (func_op == INT_MAX || !isa::EltwiseFuncOpMode::IsValidMode(func_op, static_cast<uint32_t>(mode))) {
    AbortInstructionError();
  }
  return func_op;
}

// The round mode of the reductions: 0 to 2, else the instruction error.
uint32_t ReduceRoundMode(const isa::V31Eltwise& eltwise) {
  const auto mode = static_cast<uint32_t>(eltwise.GetSquantiMode());
  if (mode > 2) AbortInstructionError();
  return mode;
}

// The count field acts as the saturation flag here: any non-zero value clamps results, zero keeps
// their low bits.
bool Saturates(const isa::V31Eltwise& eltwise) { return eltwise.GetEltwiseCount() != 0; }

}  // namespace

void V31EltwiseModule::Execute() {
  // A zero repeat count ends the word before its function codes are looked at, so even an invalid
  // pair raises no error in that case.
  if (GetRepeatCount() == 0) return;
  const int32_t func_op = CurrentFuncOp(eltwise);
  const uint32_t mode = eltwise.GetModeValue();
  switch (func_op) {
    case 0:
      LoadLutTable();
      return;
    // Operation 1 is accepted as valid but touches neither SRAM nor the unit's state.
    case 1:
      return;
    case 2:
    case 3:
    case 4:
    case 5:
      ComputeEltwiseArithmetic(*this, 2, true);
      return;
    case 6:
      // Unlike its neighbours, operation 6 lets the mode decide the last argument: modes 0 and 1
      // pass true, higher ones false.
      ComputeEltwiseArithmetic(*this, 1, mode < 2);
      return;
    case 7:
      ComputeEltwiseArithmetic(*this, 1, true);
      return;
    case 10:
      ComputeEltwiseArithmetic(*this, 3, false);
      return;
    case 18:
      ApplyLutTable();
      return;
    case 25:
    case 26:
      Pool();
      return;
    default:
      // Operations 19 to 24 are the reductions and correlations. What remains, such as 8, 9 and 11
      // to 17, is plain arithmetic.
      if (func_op >= 19 && func_op <= 24) {
        ReduceOrCorrelate();
      } else {
        ComputeEltwiseArithmetic(*this, 2, false);
      }
      return;
  }
}

// Reads the table as one block-aligned region of int8 or int16 elements, flattens it to bytes and
// stores it as 16-bit words. The repeat register is changed for the duration of the read, so code
// added between the two SetRepeatRegister calls sees the temporary value.
void V31EltwiseModule::LoadLutTable() {
  const uint32_t table_bytes = EltwiseLutTableBytes(owner->march_config().march);
  if (a_range.GetRangeSize() == 0) AbortInstructionError();
  AddSramReadRecords({"lut_table"});
  // The table is read once whatever the repeat count.
  const uint32_t repeat_register = repeat.GetRepeatRegister();
  repeat.SetRepeatRegister(15);
  const uint32_t type = GetHardwareBitWidthIndex(*this, a_range, {4, 8, 16});
  const T4<uint32_t> block = GetBlockShape(0, type);
  const T4<uint32_t> region =
      T4<uint32_t>(GetRepeatCount(), a_size.GetSizeH() + 1, a_size.GetSizeW() + 1, a_size.GetSizeC() + 1)
          .AlignCeil(block);
  std::vector<uint8_t> bytes;
  if (type == 1) {
    const std::vector<int8_t> values =
        V31ReadFeatureUnaligned<int8_t>(*this, "lut_table", region, 0, a_range, a_stride, {0, 0, 0, 0});
    bytes.assign(values.begin(), values.end());
  } else if (type == 2) {
    const std::vector<int16_t> values =
        V31ReadFeatureUnaligned<int16_t>(*this, "lut_table", region, 0, a_range, a_stride, {0, 0, 0, 0});
    bytes.resize(values.size() * 2);
    // Copying memory rather than converting elements keeps both bytes of each entry, so int8 and
    // int16 sources end up with the same byte layout.
    std::memcpy(bytes.data(), values.data(), bytes.size());
  } else {
    QXDK_INTERNAL_ERROR("Unexpected element_type ", type);
  }
  // Restored ahead of the length check, so an abort for a wrong length leaves the register as
  // programmed.
  repeat.SetRepeatRegister(repeat_register);
  // The length is that of the aligned region, so the size fields must round up to exactly 1024
  // bytes on V31 or 896 elsewhere. The check precedes the assignment, which keeps the previous
  // table when the new one is refused.
  if (bytes.size() != table_bytes) AbortInstructionError();
  // Halving gives the number of 16-bit words: 512 for a 1024-byte table and 448 for an 896-byte
  // one.
  lut_table.assign(table_bytes / 2, 0);
  std::memcpy(lut_table.data(), bytes.data(), table_bytes);
}

// Decodes the stored table for the input width, evaluates it over the region in 32 bits, then
// narrows and writes the result. The table is decoded anew at each call, because the same words
// are interpreted differently for int8 and int16 input.
void V31EltwiseModule::ApplyLutTable() {
  if (a_range.GetRangeSize() == 0 || fout_range.GetRangeSize() == 0) AbortInstructionError();
  AddSramReadRecords({"a"});
  AddSramAccessRecords({"fout"}, false);
  const uint32_t in_type = GetHardwareBitWidthIndex(*this, a_range, {8, 16});
  const uint32_t out_type = GetHardwareBitWidthIndex(*this, fout_range, {8, 16});
  // The block comes from the output type, and the input is read over that same region, so result i
  // belongs to input i.
  const T4<uint32_t> block = GetBlockShape(0, out_type);
  const T4<uint32_t> region =
      T4<uint32_t>(GetRepeatCount(), a_size.GetSizeH() + 1, a_size.GetSizeW() + 1, a_size.GetSizeC() + 1)
          .AlignCeil(block);
  const MarchConfig& config = owner->march_config();
  // Catches a table that is empty or was loaded under a march with another length: 512 entries
  // pass on V31 and 448 on the others.
  if (lut_table.size() * 2 != EltwiseLutTableBytes(config.march)) AbortInstructionError();
  const std::shared_ptr<Tensor> table = Tensor::CreateLiteral("lut_table", ELEMENT_TYPE_INT16);
  table->SetData(lut_table);
  std::shared_ptr<lut::LutAttrForTnx> attr;
  std::vector<int32_t> input;
  if (in_type == 1) {
    // An int8 input allows only int8 output; an int16 input may produce either width.
    if (out_type == 2) AbortInstructionError();
    attr = config.DecodeLutTable(*table, 1);
    input = Widen(V31ReadFeatureUnaligned<int8_t>(*this, "a", region, 0, a_range, a_stride, {0, 0, 0, 0}));
  } else if (in_type == 2) {
    attr = config.DecodeLutTable(*table, 2);
    auto* int16_attr = dynamic_cast<lut::LutAttrV31ForInt16*>(attr.get());
    QXDK_CHECK(int16_attr != nullptr, "the decoded int16 lookup table is of another class");
    // A line's or zone's sum is shifted right by 0 to 31 bits; the table's byte holds any value.
    const auto shift_fits = [](const qxir::Lut2Range& r) { return r.sum_rsh >= 0 && r.sum_rsh <= 31; };
    if (!shift_fits(int16_attr->left_line_range) || !shift_fits(int16_attr->right_line_range) ||
        !std::all_of(int16_attr->table_zone_ranges.begin(), int16_attr->table_zone_ranges.end(), shift_fits)) {
      AbortInstructionError();
    }
    // Translates the go word's mode to the evaluator's symmetry mode: 0 and 1 stay, 3 becomes 2.
    // Mode 2 has no entry and aborts.
    static const std::map<uint32_t, int32_t> kTableModes = {{0, 0}, {1, 1}, {3, 2}};
    const auto table_mode = kTableModes.find(eltwise.GetModeValue());
    if (table_mode == kTableModes.end()) AbortInstructionError();
    // Symmetry, rounding and saturation belong to the go word, not to the table, so they are
    // filled in after decoding and before the evaluation.
    int16_attr->symmetry_mode = table_mode->second;
    int16_attr->round_mode = static_cast<int32_t>(ReduceRoundMode(eltwise));
    int16_attr->enable_saturate = Saturates(eltwise);
    input = Widen(V31ReadFeatureUnaligned<int16_t>(*this, "a", region, 0, a_range, a_stride, {0, 0, 0, 0}));
  } else {
    QXDK_INTERNAL_ERROR("Unexpected element_type ", in_type);
  }
  const std::vector<int32_t> results = EvaluateV31Lut(input, region, *attr, in_type, out_type, Roi());
  const bool saturate = Saturates(eltwise);
  // Int16 output is possible only with int16 input, since the other combination has aborted above;
  // the else branch therefore covers int8 output from both input widths.
  if (in_type == 2 && out_type == 2) {
    std::vector<int16_t> out(results.size());
    for (size_t i = 0; i < results.size(); ++i) out[i] = static_cast<int16_t>(NarrowLutResult(results[i], 2, saturate));
    WriteFeatureToSram<int16_t>(*this, "fout", region, 0, fout_range, fout_stride, out, kEltwiseAlignModes,
                                {0, 0, 0, 0});
  } else {
    std::vector<int8_t> out(results.size());
    for (size_t i = 0; i < results.size(); ++i) out[i] = static_cast<int8_t>(NarrowLutResult(results[i], 1, saturate));
    WriteFeatureToSram<int8_t>(*this, "fout", region, 0, fout_range, fout_stride, out, kEltwiseAlignModes,
                               {0, 0, 0, 0});
  }
}

// Makes the checks its three paths share before any of them reads data: non-empty a and fout
// ranges, the output width and the round mode. The b range is left to Correlate, which alone uses
// it.
void V31EltwiseModule::ReduceOrCorrelate() {
  const int32_t func_op = CurrentFuncOp(eltwise);
  AddSramReadRecords({"fa"});
  AddSramAccessRecords({"fout"}, false);
  if (a_range.GetRangeSize() == 0 || fout_range.GetRangeSize() == 0) AbortInstructionError();
  (void)GetHardwareBitWidthIndex(*this, fout_range, {8, 16, 32});
  (void)ReduceRoundMode(eltwise);
  switch (func_op) {
    case 19:
    case 20:
      // Operation 19 multiplies the operands, operation 20 takes their absolute difference.
      Correlate(func_op == 19);
      return;
    case 21:
    case 22:
    case 23:
      ChannelMax(func_op);
      return;
    case 24:
      ChannelReduce();
      return;
    default:
      QXDK_INTERNAL_ERROR("not reduce/correlation mode");
  }
}

namespace {

// The reduction's input and output regions in their series, both at the smaller width.
std::pair<T4<uint32_t>, T4<uint32_t>> ReduceRegions(const V31EltwiseModule& unit, uint32_t in_type, uint32_t out_type,
                                                    uint32_t out_channels, uint32_t out_series) {
  const T4<uint32_t> dims(unit.GetRepeatCount(), unit.a_size.GetSizeH() + 1, unit.a_size.GetSizeW() + 1,
                          unit.a_size.GetSizeC() + 1);
  // Input and output are each rounded up to the block of their own series and type, so the same
  // width can come out differently on the two sides.
  T4<uint32_t> in_region = dims.AlignCeil(unit.GetBlockShape(4, in_type));
  T4<uint32_t> out_region =
      T4<uint32_t>(dims.n, dims.h, dims.w, out_channels).AlignCeil(unit.GetBlockShape(out_series, out_type));
  // Both sides must describe the same positions. If the width rounds to 8 for the input and to 4
  // for the output, 4 columns are processed.
  in_region.w = out_region.w = std::min(in_region.w, out_region.w);
  return {in_region, out_region};
}

// Reads from the a range in series 4. Every type other than 1 is read as int16, so callers must
// have limited the input to 8 or 16 bits first.
std::vector<int32_t> ReadWidened(V31EltwiseModule& unit, const char* stream, uint32_t type, const T4<uint32_t>& dims) {
  if (type == 1) {
    return Widen(V31ReadFeatureUnaligned<int8_t>(unit, stream, dims, 4, unit.a_range, unit.a_stride, {0, 0, 0, 0}));
  }
  return Widen(V31ReadFeatureUnaligned<int16_t>(unit, stream, dims, 4, unit.a_range, unit.a_stride, {0, 0, 0, 0}));
}

}  // namespace

// Finds the maximum per position, then stores the values (21), the indices (22) or both (23). All
// three run the same computation and differ only in what is written.
void V31EltwiseModule::ChannelMax(int32_t func_op) {
  // Values are written without shift or saturation, so an output narrower than the input could cut
  // them; such a word is refused.
  if (WidthCode(fout_range) < WidthCode(a_range)) AbortInstructionError();
  const uint32_t in_type = GetHardwareBitWidthIndex(*this, a_range, {8, 16});
  const uint32_t out_type = GetHardwareBitWidthIndex(*this, fout_range, {8, 16, 32});
  // Only operation 23 writes two channels per position, and it uses series 6 for them; the
  // single-channel results stay in series 4.
  const uint32_t out_series = func_op == 23 ? 6 : 4;
  const auto [in_region, out_region] = ReduceRegions(*this, in_type, out_type, 2, out_series);
  std::vector<int32_t> init_values;
  std::vector<int32_t> init_indices;
  // The words read here hold a packed index and value rather than a sum. If none are returned,
  // both vectors stay empty and the maximum starts from channel 0.
  SplitChannelMaxInit(ReadCorrInitSums(*this, {in_region.n, in_region.h, in_region.w, 1}), in_type == 2, &init_values,
                      &init_indices);
  const std::vector<int32_t> input = ReadWidened(*this, "fa", in_type, in_region);
  QXDK_CHECK(input.size() == in_region.reduceMultiply());
  QXDK_CHECK(in_region.n == out_region.n && in_region.h == out_region.h && in_region.w == out_region.w);
  QXDK_CHECK(out_region.c >= 2);
  QXDK_CHECK(in_region.c >= 1);
  // Value B of a channel max word is the index base: the index of the maximum counts from it.
  const ChannelMaxResult result =
      ComputeChannelMax(input, in_region, eltwise.GetEltwiseValueB(), init_values, init_indices);
  const T4<uint32_t> positions(out_region.n, out_region.h, out_region.w, 1);
  // Operation 21 stores no index, so it is exempt from this check on the element width.
  if (func_op != 21) CheckSecondSizeFitsElementWidth(*this);
  if (func_op == 21) {
    WriteReduceOutput(result.values, positions, out_series, false, 0);
  } else if (func_op == 22) {
    WriteReduceOutput(result.indices, positions, out_series, false, 0);
  } else {
    std::vector<int32_t> both(result.values.size() * 2);
    for (size_t p = 0; p < result.values.size(); ++p) {
      // The index goes to channel 0 and the value to channel 1. Maxima of 9 at index 3 and 5 at
      // index 0 are laid out as 3, 9, 0, 5.
      both[2 * p] = result.indices[p];
      both[2 * p + 1] = result.values[p];
    }
    WriteReduceOutput(both, {out_region.n, out_region.h, out_region.w, 2}, out_series, false, 0);
  }
}

// Adds up the channels of each position on top of its initial sum. Keeping the sums in 32 bits
// lets the shift, rounding and saturation be applied once, at the end, in WriteReduceOutput.
void V31EltwiseModule::ChannelReduce() {
  if (WidthCode(fout_range) < WidthCode(a_range)) AbortInstructionError();
  const uint32_t in_type = GetHardwareBitWidthIndex(*this, a_range, {8, 16});
  const uint32_t out_type = GetHardwareBitWidthIndex(*this, fout_range, {8, 16, 32});
  const auto [in_region, out_region] = ReduceRegions(*this, in_type, out_type, 1, 4);
  const std::vector<int32_t> init = ReadCorrInitSums(*this, {in_region.n, in_region.h, in_region.w, 1});
  Roi roi;
  std::vector<int32_t> sums;
  if (in_type == 1) {
    sums = ChannelSum(V31ReadFeatureUnaligned<int8_t>(*this, "fa", in_region, 4, a_range, a_stride, {0, 0, 0, 0}),
                      in_region, roi, init);
  } else {
    sums = ChannelSum(V31ReadFeatureUnaligned<int16_t>(*this, "fa", in_region, 4, a_range, a_stride, {0, 0, 0, 0}),
                      in_region, roi, init);
  }
  // in_region already carries the smaller of the two widths, so its positions serve for the
  // output; the sum leaves one channel.
  WriteReduceOutput(sums, {in_region.n, in_region.h, in_region.w, 1}, 4, Saturates(eltwise),
                    pool_size.GetOutputShift());
}

// Pairs column w of fa with column w + displacement of fb, forms one term per element and sums the
// terms over the channels. The equal width codes required here let both operands be read as int8.
void V31EltwiseModule::Correlate(bool product) {
  if (WidthCode(a_range) != WidthCode(b_range)) AbortInstructionError();
  const uint32_t displacement = pool_size.GetPoolSizeReserved();
  if (!IsValidCorrelationDisplacement(displacement)) AbortInstructionError();
  const uint32_t in_type = GetHardwareBitWidthIndex(*this, a_range, {8});
  const uint32_t out_type = GetHardwareBitWidthIndex(*this, fout_range, {8, 16, 32});
  const auto [in_region, out_region] = ReduceRegions(*this, in_type, out_type, 1, 4);
  const std::vector<int8_t> fa =
      V31ReadFeatureUnaligned<int8_t>(*this, "fa", in_region, 4, a_range, a_stride, {0, 0, 0, 0});
  AddSramReadRecords({"fb"});
  if (b_range.GetRangeSize() == 0) AbortInstructionError();
  // fb is read wider by the displacement, so that the last columns of fa still have a partner.
  const T4<uint32_t> fb_dim(in_region.n, in_region.h, in_region.w + displacement, in_region.c);
  const std::vector<int8_t> fb_all =
      V31ReadFeatureUnaligned<int8_t>(*this, "fb", fb_dim, 4, b_range, b_stride, {0, 0, 0, 0});
  // Drops the first columns of fb to line it up with fa. With width 32 and displacement 4, 36
  // columns are read, column 0 of fa meets column 4 of fb and column 31 meets column 35.
  const std::vector<int8_t> fb =
      GetRoiData<int8_t>(fb_all, fb_dim, Roi({0, 0, static_cast<int32_t>(displacement), 0}, in_region));
  const std::vector<int16_t> terms = CorrelationTerms(fa, fb, product);
  const T4<uint32_t> sums_dim(in_region.n, in_region.h, in_region.w, 1);
  const std::vector<int32_t> init = ReadCorrInitSums(*this, sums_dim);
  Roi roi;
  const std::vector<int32_t> sums = ChannelSum(terms, in_region, roi, init);
  WriteReduceOutput(sums, sums_dim, 4, Saturates(eltwise), pool_size.GetOutputShift());
}

// The common exit of the reductions: values must hold one entry per element of dims in NHWC order.
// Shift and rounding are applied before the results are clamped or cut.
void V31EltwiseModule::WriteReduceOutput(const std::vector<int32_t>& values, const T4<uint32_t>& dims, uint32_t series,
                                         bool saturate, uint32_t shift) {
  const uint32_t out_type = GetHardwareBitWidthIndex(*this, fout_range, {8, 16, 32});
  const std::vector<int32_t> narrowed =
      NarrowReduceResults(values, out_type, saturate, shift, ReduceRoundMode(eltwise));
  // Every value already lies in the range of the output type, so building the narrower vectors
  // below loses nothing.
  switch (out_type) {
    case 1:
      WriteFeatureToSram<int8_t>(*this, "fout", dims, series, fout_range, fout_stride,
                                 std::vector<int8_t>(narrowed.begin(), narrowed.end()), kEltwiseAlignModes,
                                 {0, 0, 0, 0});
      break;
    case 2:
      WriteFeatureToSram<int16_t>(*this, "fout", dims, series, fout_range, fout_stride,
                                  std::vector<int16_t>(narrowed.begin(), narrowed.end()), kEltwiseAlignModes,
                                  {0, 0, 0, 0});
      break;
    case 3:
      WriteFeatureToSram<int32_t>(*this, "fout", dims, series, fout_range, fout_stride, narrowed, kEltwiseAlignModes,
                                  {0, 0, 0, 0});
      break;
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", out_type);
  }
}

// Collects the registers into PoolingParams, converts them to the pooling kernel's record and
// writes the int8 result. The repeat count serves as the batch dimension of both input and output.
void V31EltwiseModule::Pool() {
  const int32_t func_op = CurrentFuncOp(eltwise);
  AddSramReadRecords({"fin"});
  AddSramAccessRecords({"fout"}, false);
  if (a_range.GetRangeSize() == 0 || fout_range.GetRangeSize() == 0) AbortInstructionError();
  const uint32_t repeat_count = GetRepeatCount();
  (void)GetHardwareBitWidthIndex(*this, a_range, {8});
  (void)GetHardwareBitWidthIndex(*this, fout_range, {8});
  const uint32_t channel_block = owner->march_config().march == kMarchV31 ? 256 : 128;
  // The channel count is rounded up to a whole block: 100 channels become 256 on V31 and 128 on
  // the other marches.
  const uint32_t channels = T4<uint32_t>(1, 1, 1, fout_size.GetSizeC() + 1).AlignCeil({1, 1, 1, channel_block}).c;
  PoolingParams params;
  // The input takes its channel count from the output size, because pooling works within each
  // channel and both sides must agree.
  params.input_dim = {repeat_count, a_size.GetSizeH() + 1, a_size.GetSizeW() + 1, channels};
  params.output_dim = {repeat_count, fout_size.GetSizeH() + 1, fout_size.GetSizeW() + 1, channels};
  params.input = V31ReadFeatureUnaligned<int8_t>(*this, "fin", params.input_dim, 3, a_range, a_stride, {0, 0, 0, 0});
  // Kernel and stride registers hold the value minus one, so a zero field means 1 and neither can
  // be zero.
  params.kernel_h = pool_size.GetKernelHMinus1() + 1;
  params.kernel_w = pool_size.GetKernelWMinus1() + 1;
  params.stride_h = pool_size.GetStrideHMinus1() + 1;
  params.stride_w = pool_size.GetStrideWMinus1() + 1;
  params.pad_top = pool_pad.GetPadH();
  params.pad_left = pool_pad.GetPadW();
  params.pad_third = pool_pad.GetPadValue();
  params.is_max = func_op == 25;
  params.has_extra_params = func_op == 26;
  static const std::map<uint32_t, uint32_t> kRoundModes = {{0, 0}, {1, 1}, {2, 2}};
  // Modes 0 to 2 map to themselves; at() throws for any other value.
  params.round_mode = kRoundModes.at(static_cast<uint32_t>(eltwise.GetSquantiMode()));
  params.saturate = Saturates(eltwise);
  if (!params.is_max) {
    // One multiplier and one pair of shifts are supplied for the whole pooling, hence vectors with
    // a single element.
    params.pool_value = {static_cast<int16_t>(pool_pad.GetSquantiValue())};
    params.pool_param_a = {static_cast<uint8_t>(pool_pad.GetSquantiA())};
    params.pool_param_b = {static_cast<uint8_t>(pool_pad.GetSquantiShift())};
  }
  // Checked before the kernel runs, so a refused pooling writes nothing to SRAM.
  CheckPoolingInputReach(params);
  const PoolComputeData data = ToPoolComputeData(params);
  WriteFeatureToSram<int8_t>(*this, "fout", params.output_dim, 3, fout_range, fout_stride,
                             ComputePool(data, Roi({0, 0, 0, 0}, params.output_dim)), kEltwiseAlignModes, {0, 0, 0, 0});
}

}  // namespace qxdk

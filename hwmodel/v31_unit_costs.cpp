// The cost records of the second-generation computing units, from their registers alone: the
// convolution unit asks the march's convolution cost model, the DSU, element-wise and transform
// units count the SRAM words they stream, and the load and store units estimate their DDR
// transfer (EstimateLoadStoreDdrCost) when the analyzer hands them their record.
#include "hwmodel/v31_unit_costs.h"

#include <algorithm>
#include <cstdint>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "hwmodel/simulator.h"
#include "hwmodel/tqf_records.h"
#include "hwmodel/v31_load_store_units.h"
#include "hwmodel/v31_modules.h"
#include "isa/v31/eltwise_func_op_mode.h"
#include "isa/v31/v31_encoder_checks.h"
#include "march/interface/conv_unit_records.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

using isa::element_type_t;

// The flag decides the record class, which matters later: TransferRecord accepts a TQFForPerf for
// loads and stores and raises an internal error on a TQFForSim.
std::unique_ptr<TQFBase> MakeRecord(bool for_performance, std::shared_ptr<const BInst> inst) {
  return for_performance ? MakeTQFForPerf(std::move(inst)) : MakeTQFForSim(std::move(inst));
}

// Names the record, clears its timing value and starts it at the two cursors; a simulation
// record is also flagged as made by a unit.
void FinishRecord(TQFBase& record, const char* name, bool for_performance, uint64_t start, uint64_t worst_start) {
  record.name = name;
  record.time_value = 0;
  record.SetFirstOffset(start);
  record.SetSecondOffset(worst_start);
  if (!for_performance) record.SetFlag4();
}

// A unit must be attached to its owner before it can be priced; with a null owner the check fails
// before the pointer is used.
const MarchConfig& UnitConfig(const V31Module& unit) {
  QXDK_CHECK(unit.owner != nullptr, "");
  return unit.owner->march_config();
}

// ceil(v / a): v rounded up to a multiple of a, divided by a; 32-bit as the units count.
uint32_t Ceil(uint32_t v, uint32_t a) { return AlignCeil<uint32_t>(v, a) / a; }

uint32_t Bits(element_type_t code) { return isa::GetElementBitWidth(static_cast<uint32_t>(code)); }

// The extents of a size register, each stored minus one.
struct Extent {
  uint32_t h = 0;
  uint32_t w = 0;
  uint32_t c = 0;
};
// A stored 0 reads as an extent of 1, so a cleared size register still describes one element and
// Ceil of that extent is 1, not 0.
Extent SizeOf(const isa::V31TensorSize& size) {
  return {size.GetSizeH() + 1, size.GetSizeW() + 1, size.GetSizeC() + 1};
}

// Cycles the repeat register adds to every repetition.
uint32_t ExtraCycles(const isa::V31Repeat& repeat) { return repeat.GetRepeatReserved(); }

// (x - L - d) in 64 bits, never below 0: a repeat count of 0 would otherwise wrap the 32-bit
// formulas to some four thousand million cycles.
uint64_t LessExtra(uint64_t x, int64_t minus) {
  // `minus` is signed because the transform formulas pass values such as L + 4 - 40, which are
  // usually negative and so add cycles. With x = 100 and L = 0 the result is 100 + 36 = 136; with
  // x = 0 and L = 50 the difference is -14 and the result is 0.
  const int64_t v = static_cast<int64_t>(x) - minus;
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

}  // namespace

// ---- Convolution ----

std::unique_ptr<TQFBase> V31ConvModule::CreateTQF(bool for_performance, const isa::Funccall*, uint64_t start,
                                                  uint64_t worst_start, std::shared_ptr<const BInst> inst) {
  std::unique_ptr<TQFBase> record = MakeRecord(for_performance, std::move(inst));
  const MarchConfig& config = UnitConfig(*this);
  const uint32_t repeat_count = GetRepeatCountFor(for_performance);
  const uint32_t mode = conv.GetConvPass();
  // Passes 0 and 1 are real convolutions and go to the cost model; from 2 up the time is fixed.
  // Mode 3 with 5 repetitions costs 60 cycles, mode 2 costs 12 whatever the repeat count.
  if (mode >= 2) {
    // Loading the lookup table (mode 2) takes a fixed time; the other passes one per repetition.
    record->cost = mode == 2 ? 12 : uint64_t{12} * repeat_count;
    record->first_quantity = 0;
    // The traffic follows from the cost just set, at 40 slice words a cycle: a mode 2 load counts
    // 480 x slice_word. The first factor is widened so that the product is formed in 64 bits.
    record->first_word = uint64_t{config.slice_word} * 40 * record->cost;
  } else {
    // The estimate is a separate record, and its figures are copied field by field: assigning it
    // whole could disturb what `record` already holds, such as its instruction.
    const TQFBase estimate = config.EstimateConvCycles(MakeConvCostQuery(*this, config, repeat_count));
    record->cost = estimate.cost;
    record->first_quantity = estimate.first_quantity;
    record->second_quantity = estimate.second_quantity;
    record->time_value = estimate.time_value;
    record->record_id = estimate.record_id;
    record->first_word = estimate.first_word;
    record->second_word = estimate.second_word;
    record->second_cost = estimate.second_cost;
  }
  FinishRecord(*record, "conv", for_performance, start, worst_start);
  return record;
}

// Translates the unit's registers into the query of the cost model. The query keeps the address of
// `config`, so the configuration must outlive it.
ConvPerfContext MakeConvCostQuery(const V31ConvModule& unit, const MarchConfig& config, uint32_t repeat_count) {
  const isa::V31Conv& conv = unit.conv;
  ConvPerfContext query;
  query.config = &config;
  query.stride2 = conv.GetConvFlag2();
  query.depthwise = conv.GetConvFlag0();
  query.reserved = conv.GetConvPass() == 1;  // run with the lookup table
  query.input_wide = conv.GetFinFullBlockW();
  query.output_wide = conv.GetFoutFullBlockW();
  query.sparse = conv.GetConvFlag3();
  query.double_k = conv.GetConvFlag1();
  query.plain_output = conv.GetConvFlag12();  // the big-kernel flag
  const Extent fin = SizeOf(unit.fin_size);
  const Extent fout = SizeOf(unit.fout_size);
  // The repeat count takes the first axis of both shapes, so the model sees the repetitions as
  // part of the shape; CreateTQF therefore does not multiply the estimate by them again.
  query.fin = T4<uint32_t>(repeat_count, fin.h, fin.w, fin.c);
  query.fout = T4<uint32_t>(repeat_count, fout.h, fout.w, fout.c);
  // The sub-kernel count is stored minus one, hence `<=`: a register of 0 still yields one piece.
  // `sub_kernels` must hold at least one entry more than the register says.
  for (uint32_t k = 0; k <= conv.GetSubKernelCount(); ++k) {
    const isa::V31ConvSubKernel& piece = unit.sub_kernels[k];
    query.kernel_pieces.emplace_back(piece.GetKernelHMinus1() + 1, piece.GetKernelWMinus1() + 1);
    // Pushed in step with the piece above, so index k means the same sub-kernel in both lists.
    // Just the low bit of the offset counts: 3 gives 1, 4 gives 0.
    query.parities.push_back(piece.GetOffsetW() & 1u);
  }
  query.in_bits = Bits(unit.fin_range.GetElementType());
  query.out_bits = Bits(unit.fout_range.GetElementType());
  query.sumin_bits = 0;
  // The convolution is described as a single group, which is why the group's channels below are
  // the full input and output channels.
  query.group_num = 1;
  query.group_input_channel = fin.c;
  query.group_output_channel = fout.c;
  return query;
}

// ---- DSU ----

std::unique_ptr<TQFBase> V31DsuModule::CreateTQF(bool for_performance, const isa::Funccall*, uint64_t start,
                                                 uint64_t worst_start, std::shared_ptr<const BInst> inst) {
  std::unique_ptr<TQFBase> record = MakeRecord(for_performance, std::move(inst));
  const MarchConfig& config = UnitConfig(*this);
  const uint32_t n = GetRepeatCountFor(for_performance);
  const bool v31 = config.march == kMarchV31;
  // The grouping widths of the formulas: columns (p, q, s) and channels (t). "V31" has twice the
  // width of the other case, so the same extent takes about half the groups there.
  const uint32_t p = v31 ? 8 : 4;
  const uint32_t q = v31 ? 16 : 8;
  const uint32_t s = v31 ? 4 : 2;
  const uint32_t t = v31 ? 64 : 32;
  const Extent out = SizeOf(fout_size);
  const uint32_t h = out.h;
  const uint32_t w = out.w;
  const uint32_t c = out.c;
  const char* name = "dsu_";
  uint32_t m = static_cast<uint32_t>(record->cost);
  switch (dsu.GetDsuFlagA()) {
    case isa::dsu_flag_t::ON: {  // resizing
      name = "dsu_resizing";
      // The layout decides how channels are grouped: by 4 for any layout but NHWC_2H2W32C, and by
      // t (64 or 32) for that one.
      const bool by_layout = dsu.GetResizingLayout() != isa::resizing_layout_t::NHWC_2H2W32C;
      const bool motion = dsu.GetDsuFlagB();
      if (by_layout && motion) {
        // The first product covers blocks of 2 lines by q columns, the second visits each output
        // position once per 4 channels. On "V31" an output of 4 x 32 x 16 gives 2 x 2 + 4 x 32 x 4
        // + 55 = 571.
        m = Ceil(h, 2) * Ceil(w, q) + h * w * Ceil(c, 4) + 55;
      } else if (by_layout) {
        // Without motion, p columns are handled together: the same 4 x 32 x 16 output on "V31"
        // takes 4 x 4 x 4 + 42 = 106.
        m = Ceil(w, p) * Ceil(c, 4) * h + 42;
      } else if (motion) {
        // The same block term as in the other motion case, but with channels in groups of t, so up
        // to 64 channels on "V31" cost one step per position.
        m = Ceil(h, 2) * Ceil(w, q) + Ceil(c, t) * h * w + 55;
      } else {
        m = Ceil(c, t) * h * w + 42;
      }
      break;
    }
    case isa::dsu_flag_t::OFF: {  // pooling
      name = "dsu_pooling";
      if (pool.GetPoolMode() == isa::pool_mode_t::GLOBAL_AVERAGE) {
        // Global averaging is priced from the input, since the work lies in the positions read. A
        // 7 x 7 x 64 input on "V31" gives 8 x (4 x 1 + 1) + 37 = 77.
        const Extent in = SizeOf(fin_size);
        m = Ceil(in.c, 8) * (Ceil(in.h, 2) * Ceil(in.w, q) + 1) + 37;
      } else if (pool.GetPoolKernel() == 0) {
        m = Ceil(w, p) * Ceil(c, 8) * h + 37;
      } else if (pool.GetPoolKernel() == 1) {
        // A stride of 2 halves the columns handled together: 16 output columns on "V31" make 4
        // groups instead of 2.
        const uint32_t columns = pool.GetPoolStride2() ? Ceil(w, s) : Ceil(w, p);
        // One line more than the output height is counted. On "V31" an 8 x 16 x 32 output without
        // stride 2 takes 9 x 2 x 4 + 37 = 109.
        m = (h + 1) * columns * Ceil(c, 8) + 37;
      } else {
        QXDK_UNREACHABLE("Invalid pooling parameters");
      }
      break;
    }
    case isa::dsu_flag_t::INVALID:
      QXDK_UNREACHABLE("Invalid DSU mode");
  }
  // The fixed part inside m is paid again in each repetition, unlike in most element-wise
  // formulas, where it is added once. With m = 109, 3 extra cycles and 2 repetitions the cost is
  // 224.
  record->cost = uint64_t{n} * (m + ExtraCycles(repeat));
  FinishRecord(*record, name, for_performance, start, worst_start);
  return record;
}

// ---- Element-wise ----

int32_t LookupEltwiseFuncOp(uint32_t func, uint32_t op) {
  // A linear search for the entry whose two codes match; its key is the operation number that
  // V31EltwiseModule::CreateTQF switches on. A pair absent from the table is an internal error,
  // not a default operation.
  for (const auto& [func_op, info] : isa::EltwiseFuncOpMode::GetInfos()) {
    if (info.func == func && info.op == op) return func_op;
  }
  QXDK_INTERNAL_ERROR("Invalid Eltwise Opmode");
}

std::unique_ptr<TQFBase> V31EltwiseModule::CreateTQF(bool for_performance, const isa::Funccall*, uint64_t start,
                                                     uint64_t worst_start, std::shared_ptr<const BInst> inst) {
  std::unique_ptr<TQFBase> record = MakeRecord(for_performance, std::move(inst));
  const MarchConfig& config = UnitConfig(*this);
  const uint32_t r = GetRepeatCountFor(for_performance);
  const uint32_t l = ExtraCycles(repeat);
  const bool v31 = config.march == kMarchV31;
  const uint32_t lanes = v31 ? 256 : 128;
  const uint32_t g = v31 ? 16 : 8;
  const Extent a = SizeOf(a_size);
  const Extent out = SizeOf(fout_size);
  const element_type_t ta = a_range.GetElementType();
  const element_type_t tb = b_range.GetElementType();
  const element_type_t to = fout_range.GetElementType();
  const uint32_t mode = eltwise.GetModeValue();
  const int32_t func_op = LookupEltwiseFuncOp(eltwise.GetFuncCodeA(), eltwise.GetFuncCodeB());
  // Output columns of one pass of the lanes, and the output words per input word, of the
  // reductions and correlations.
  const auto lane_columns = [&] { return lanes * 8 / Bits(ta); };
  // Kept as a lambda so that the exact division runs just for the operations that use it: others
  // may have an output narrower than the input, and 16 bits to 8 has no whole ratio.
  const auto widening = [&] { return DivExactly<uint32_t>(Bits(to), Bits(ta)); };
  // Blocks of 2 lines by g columns in the first input, partial blocks counting as whole ones: 5 x
  // 20 on "V31" gives 3 x 2 = 6.
  const uint32_t rows = Ceil(a.h, 2) * Ceil(a.w, g);
  uint32_t cost = 0;
  switch (func_op) {
    case 0:
      cost = (l + 45) * r;
      break;
    case 1:
      if ((mode & 2u) != 0) {
        // With this mode bit the two size registers form one count: the width register as stored
        // goes above bit 12, the height plus one below. Registers 1 and 99 give 4096 | 100 = 4196,
        // which adds 2098 cycles per repetition.
        const uint32_t n = (a_size.GetSizeW() << 12) | (a_size.GetSizeH() + 1);
        cost = (l + n / 2 + 212) * r;
      } else {
        cost = (l + 180) * r;
      }
      break;
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7: {
      uint32_t words = 0;
      const bool all16 =
          ta == element_type_t::BITS_16 && tb == element_type_t::BITS_16 && to == element_type_t::BITS_16;
      const bool all8 = ta == element_type_t::BITS_8 && tb == element_type_t::BITS_8 && to == element_type_t::BITS_8;
      // The faster path needs both inputs and the output at the same width; any mix of 8 and 16
      // bits, or another width, takes the second formula.
      if (all16 || all8) {
        const uint32_t per_row = all16 ? Ceil(a.c, 4) : Ceil(a.c, 8);
        // One row of channel words is counted on top of the blocks. With 6 blocks and 32 channels
        // of 8 bits this is 4 + 4 x 6 = 28 words.
        words = per_row + per_row * rows;
      } else {
        const uint32_t c8 = AlignCeil<uint32_t>(a.c, 8);
        // Mixed widths stream the channels in groups of 4 after rounding them up to 8, so the same
        // 6 blocks and 32 channels take 4 + 6 x 8 = 52 words.
        words = c8 / 8 + rows * (c8 / 4);
      }
      // The extra cycles are paid per repetition, but the 50 cycles once for the whole run.
      cost = (words + l) * r + 50;
      break;
    }
    case 8:
    case 9:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17: {
      uint32_t k = 0;
      // Only the first input's width sets the words per block: 8 channels of 8 bits or 4 of 16
      // bits fill one 64-bit word. Other widths are refused, as no word count is defined for them.
      if (ta == element_type_t::BITS_8) {
        k = Ceil(a.c, 8);
      } else if (ta == element_type_t::BITS_16) {
        k = Ceil(a.c, 4);
      } else {
        QXDK_INTERNAL_ERROR("Invalid Input ElementType for Cmp/Minmax/Logic Opmode");
      }
      cost = (rows * k + l) * r + 48;
      break;
    }
    case 10: {
      uint32_t m = 0;
      if (ta == element_type_t::BITS_8 && tb == element_type_t::BITS_8) {
        // Both inputs must share their width here. For 6 blocks and 32 channels, 8-bit data takes
        // 6 x 2 x 4 = 48 words.
        m = rows * 2 * Ceil(a.c, 8);
      } else if (ta == element_type_t::BITS_16 && tb == element_type_t::BITS_16) {
        // At 16 bits the two terms differ: 6 blocks of 32 channels take 6 x (8 + 4) = 72 words.
        // They are rounded separately, so 4 channels still count 1 + 1.
        m = rows * (Ceil(a.c, 4) + Ceil(a.c, 8));
      } else {
        QXDK_INTERNAL_ERROR("Invalid Input ElementType for Select Opmode");
      }
      cost = (m + l) * r + 48;
      break;
    }
    case 18: {
      uint32_t k = 0;
      uint32_t fixed = 0;
      if (ta == element_type_t::BITS_8) {
        k = Ceil(a.c, 8);
        fixed = 50;
      } else if (ta == element_type_t::BITS_16) {
        k = Ceil(a.c, 4);
        fixed = 58;
      } else {
        QXDK_INTERNAL_ERROR("Invalid Input ElementType for LUT Opmode");
      }
      // The words are counted twice, and the width changes both k and the fixed part: 6 blocks of
      // 32 channels take 48 + 50 cycles at 8 bits and 96 + 58 at 16 bits, for one repetition
      // without extra cycles.
      cost = (k * rows * 2 + l) * r + fixed;
      break;
    }
    case 19:
    case 20:
      // Lines are counted singly here, not in pairs, and columns in passes of the lanes. On "V31",
      // a 2 x 300 x 10 input of 8 bits with a 32-bit output takes 2 passes per line: 2 x 2 x (4 +
      // 4 + 20 + 1) + 50 = 166.
      cost = (a.h * Ceil(a.w, lane_columns()) * (widening() + 32 / Bits(ta) + 2 * a.c + 1) + l) * r + 50;
      break;
    case 21:
    case 22:
    case 23:
      // Channels after the first cost one cycle each instead of two. The same 2 x 300 x 10 example
      // gives 2 x (4 + 9 + 5) x 2 + 48 = 120.
      cost = (l + Ceil(a.w, lane_columns()) * (widening() + (a.c - 1) + 5) * a.h) * r + 48;
      break;
    case 24:
      cost = (a.h * Ceil(a.w, lane_columns()) * (widening() + 32 / Bits(ta) + (a.c - 1) + 2) + l) * r + 50;
      break;
    case 25:
    case 26: {
      // The kernel positions, from sides stored minus one: registers of 2 and 2 give 9.
      const uint32_t k = (pool_size.GetKernelHMinus1() + 1) * (pool_size.GetKernelWMinus1() + 1);
      const bool average = func_op == 26;
      // These two operations are priced from the output, with channels grouped by the lane count.
      // A 4 x 4 x 64 output of a 3 x 3 kernel on "V31" takes 16 x 17 + 55 = 327 cycles when
      // averaging, 16 x 13 + 48 = 256 otherwise.
      cost = (out.h * out.w * (k + (average ? 8 : 4)) * Ceil(out.c, lanes) + l) * r + (average ? 55 : 48);
      break;
    }
    default:
      QXDK_INTERNAL_ERROR("Invalid Eltwise Opmode");
  }
  record->cost = cost;
  FinishRecord(*record, "element_wise", for_performance, start, worst_start);
  return record;
}

// ---- Transform ----

std::unique_ptr<TQFBase> V31TransformModule::CreateTQF(bool for_performance, const isa::Funccall*, uint64_t start,
                                                       uint64_t worst_start, std::shared_ptr<const BInst> inst) {
  std::unique_ptr<TQFBase> record = MakeRecord(for_performance, std::move(inst));
  const MarchConfig& config = UnitConfig(*this);
  const uint32_t r = GetRepeatCountFor(for_performance);
  const uint32_t l = ExtraCycles(repeat);
  const bool v31 = config.march == kMarchV31;
  // The march as a signed 0 or 1, so that the constants passed to LessExtra can differ by march
  // without a branch.
  const int64_t v = v31 ? 1 : 0;
  // A signed copy of the extra cycles: subtracting 40 from the unsigned `l` would wrap instead of
  // going negative.
  const int64_t lx = l;
  const Extent out = SizeOf(fout_size);
  const uint32_t ho = out.h;
  const uint32_t wo = out.w;
  const uint32_t co = out.c;
  // Used as a factor f + 1, which doubles the streamed cycles of the modes that apply it; the fill
  // and several reorders leave it out.
  const uint32_t f = transform.GetInPlace() ? 1 : 0;
  const element_type_t code = fout_range.GetElementType();
  const auto eo = [&] { return 64 / Bits(code); };
  const uint32_t d1 = v31 ? 32 : 16;
  const uint32_t d3 = v31 ? 16 : 8;
  const uint32_t dt = v31 ? 128 : 64;
  const uint32_t du = v31 ? 64 : 32;
  // The shift takes the raw element type code, so each step up in the code halves the columns per
  // pass. The formula depends on the enumerator values, not on the width in bits.
  const auto dn = [&] { return (v31 ? 1024u : 512u) >> static_cast<uint32_t>(code); };
  // The strided copies stream w words per channel word, once more when input and output overlap.
  const auto copy_cost = [&](uint32_t w) {
    // The extra cycles are paid between repetitions, so one L is taken back, and a fixed 36 cycles
    // on "V31" or 40 otherwise are added. On "V31" with L = 5, 3 repetitions, 16 channels of 8
    // bits and w = 10: (5 + 20) x 3 + 31 = 106.
    return LessExtra(uint64_t{(l + Ceil(co, eo()) * w) * r * (f + 1)}, lx + 4 * v - 40);
  };
  uint64_t cost = 0;
  switch (transform.GetTransformMode()) {
    case isa::transform_mode_t::COPY_2H_16W_8C: {
      // Two lines are streamed together unless either side steps by 2 in height; the output
      // register holds the step minus one. A height of 6 then counts 6 lines instead of 3.
      const bool keep_h = transform.GetFinStepH() == 2 || transform.GetFoutStepHMinus1() == 1;
      const uint32_t height = keep_h ? ho : Ceil(ho, 2);
      // A width step of 2 on either side cuts the columns per word group from 16 to 8, and "V3E"
      // has 8 in any case: 32 columns make 4 groups instead of 2.
      const bool narrow =
          transform.GetFinStepW() == 2 || transform.GetFoutStepWMinus1() == 1 || config.march == kMarchV3E;
      cost = copy_cost(Ceil(wo, narrow ? 8 : 16) * height);
      break;
    }
    case isa::transform_mode_t::COPY_2H_32W_4C:
      cost = copy_cost(Ceil(ho, 2) * Ceil(wo, d1));
      break;
    case isa::transform_mode_t::COPY_ALL_W:
      // copy_cost does not fit this layout: the width is what gets packed into words, so lines and
      // channels are counted one by one.
      cost = LessExtra(uint64_t{(l + Ceil(wo, dn()) * co * ho) * r * (f + 1)}, lx + 4 * v - 40);
      break;
    case isa::transform_mode_t::SET_CONSTANT:
      // The fill has no in-place factor, as it reads no input. Filling 2 x 16 x 8 at 8 bits on
      // "V31" once takes 1 word + 36 = 37 cycles.
      cost = LessExtra(uint64_t{(l + Ceil(ho, 2) * Ceil(wo, d3) * Ceil(co, eo())) * r}, lx - 12 * v - 24);
      break;
    case isa::transform_mode_t::REORDER_2H_16W_8C_TO_ALL_C:
    case isa::transform_mode_t::REORDER_ALL_C_TO_2H_16W_8C:
      if (v31) {
        // Channels are rounded twice, to words and then to groups of 16 words: 100 channels of 8
        // bits are 13 words, one group. With 4 lines of 16 columns, one repetition costs 32 x 4 +
        // 36 = 164.
        cost = LessExtra(uint64_t{(l + 32 * Ceil(wo, 16) * ho * Ceil(Ceil(co, eo()), 16)) * r}, lx - 36);
      } else {
        cost = LessExtra(uint64_t{(l + 24 * Ceil(Ceil(co, dn()), 128) * Ceil(wo, 8) * ho) * r}, lx - 39);
      }
      break;
    case isa::transform_mode_t::REORDER_2H_16W_8C_TO_ALL_W:
    case isa::transform_mode_t::REORDER_ALL_W_TO_2H_16W_8C:
      // The output width picks the formula: the factor per block, the columns grouped (dt or du)
      // and the fixed part all change, and of the three just the 32-bit case doubles in place.
      switch (code) {
        case element_type_t::BITS_8:
          cost = LessExtra(uint64_t{(l + 24 * Ceil(co, 8) * Ceil(ho, 2) * Ceil(wo, dt)) * r}, lx + 3 * v - 39);
          break;
        case element_type_t::BITS_16:
          cost = LessExtra(uint64_t{(l + 16 * Ceil(ho, 2) * Ceil(wo, dt) * Ceil(co, 4)) * r}, lx + 3 * v - 59);
          break;
        case element_type_t::BITS_32:
          cost = LessExtra(uint64_t{(l + 4 * Ceil(ho, 2) * Ceil(wo, du) * Ceil(co, 2)) * r * (f + 1)}, lx + 3 * v - 43);
          break;
        default:
          break;  // no cost is set for 4-bit outputs
      }
      break;
    case isa::transform_mode_t::REORDER_2H_16W_8C_TO_2H_32W_4C:
    case isa::transform_mode_t::REORDER_2H_32W_4C_TO_2H_16W_8C:
      cost = LessExtra(uint64_t{(l + 2 * Ceil(ho, 2) * Ceil(wo, d1) * Ceil(co, eo())) * r * (f + 1)}, lx + 5 * v - 41);
      break;
    case isa::transform_mode_t::REORDER_2H_16W_8C_TO_2H_2W_64C:
    case isa::transform_mode_t::REORDER_2H_2W_64C_TO_2H_16W_8C:
      // A block of 2 lines, 16 columns and 64 channels takes d3 cycles: one such block on "V31"
      // costs 16 + 36 = 52 in a single repetition.
      cost = LessExtra(uint64_t{(l + Ceil(ho, 2) * Ceil(wo, 16) * d3 * Ceil(co, 64)) * r}, lx + 3 * v - 39);
      break;
    case isa::transform_mode_t::INVALID:
      QXDK_INTERNAL_ERROR("Invalid transform mode");
    default:
      break;  // modes 7, 8, 10 and 11 have no cost
  }
  record->cost = cost;
  FinishRecord(*record, "transform", for_performance, start, worst_start);
  return record;
}

// ---- Load and store ----

LoadStoreCost EstimateLoadStoreDdrCost(const isa::V31BInst& go, const isa::V31LoadStoreDdrSize& ddr_size,
                                       const isa::V31LoadStoreDdrStride& ddr_stride, const MarchConfig& config,
                                       bool run_length, uint32_t repeat_count) {
  const auto* load = dynamic_cast<const isa::V31Load*>(&go);
  const auto* store = dynamic_cast<const isa::V31Store*>(&go);
  // Exactly one of the two casts must succeed; an instruction that is neither a load nor a store
  // has no mode to read below.
  if ((load == nullptr) == (store == nullptr)) QXDK_INTERNAL_ERROR();
  // The innermost extent counts 16-byte units stored minus one, so a register of 3 is a chunk of
  // 64 bytes. The strides below use the same unit but are stored as they are.
  const uint32_t chunk = 16 * (ddr_size.GetDdrSize2() + 1);
  const std::vector<int32_t> counts = {static_cast<int32_t>(ddr_size.GetDdrSize0() + 1),
                                       static_cast<int32_t>(ddr_size.GetDdrSize1() + 1)};
  const std::vector<uint32_t> strides = {16 * ddr_stride.GetDdrStride0(), 16 * ddr_stride.GetDdrStride1()};
  const bool compressed = load != nullptr ? load->GetLoadMode() == isa::load_mode_t::COMPRESSED
                                          : store->GetStoreMode() == isa::store_mode_t::PACKET_COMPRESSED;
  uint32_t access_type = load != nullptr ? 1 : 0;
  uint32_t bytes = chunk;
  // Compression shrinks the DDR side of the chunk: 64 bytes become 24 when marked sparse and 56
  // otherwise. A compressed load also changes its access type, while a compressed store keeps 0.
  if (compressed) {
    if (load != nullptr) access_type = 3;
    // Code generation marks the transfers whose data it expects to compress well.
    bytes = go.sparse != 0 ? chunk * 3 / 8 : chunk * 7 / 8;
  }
  // A tenth of the chunk, rounded up so that it cannot reach 0: 64 bytes become 7.
  if (run_length) bytes = AlignCeil<uint32_t>(bytes, 10) / 10;
  // The SRAM side is computed from the full `chunk`, not the reduced `bytes`, because compression
  // and run-length coding apply to the DDR side alone.
  const uint64_t sram_bytes = config.GetDdrAccessCyclesAndBytes(chunk, counts, strides, access_type).second;
  if (compressed && load != nullptr && go.recorded_ddr_bytes != 0) {
    // The packed model holds the compressed data: the load moves those bytes over all its repeats.
    return {sram_bytes * repeat_count, go.recorded_ddr_bytes, TransferCost(config, go.recorded_ddr_bytes)};
  }
  // The unit moves all chunks of all repeats in one transfer, priced as the hardware model prices it.
  const uint64_t ddr_bytes =
      uint64_t{config.GetDdrAccessCyclesAndBytes(bytes, counts, strides, access_type).second} * repeat_count;
  return {sram_bytes * repeat_count, ddr_bytes, TransferCost(config, ddr_bytes)};
}

namespace {

// The analyzer's record of a load or store unit: a TQFForPerf, named, its timing value cleared.
TQFBase& TransferRecord(std::vector<std::unique_ptr<TQFBase>>* records, size_t index, const std::string& name) {
  // The vector keeps ownership and the caller gets a reference into it. at() throws on an index
  // past the end, so the unit's tqf_index must name an existing record.
  TQFBase* record = records->at(index).get();
  // Both record classes are final: their types are exact.
  if (typeid(*record) == typeid(TQFForSim)) {
    QXDK_INTERNAL_ERROR("doraq load/store runtime perf analyse should not come into static analyse function.");
  }
  if (typeid(*record) != typeid(TQFForPerf)) QXDK_INTERNAL_ERROR("Invalid perf info");
  record->name = name;
  record->time_value = 0;
  return *record;
}

constexpr const char* kCompressionWarning =
    "Load/Store with compression is used in your model. Actual latency depends on the data it processed.";

}  // namespace

// Fills in the record that already stands at tqf_index rather than making one. The cursors and the
// waited units have no influence on the result.
void V31LoadModule::AccessMemory(std::vector<std::unique_ptr<TQFBase>>* records, uint64_t, uint64_t,
                                 const isa::Funccall*, const V31WaitedUnits&, uint32_t repeat_count) {
  const MarchConfig& config = UnitConfig(*this);
  std::string name = "load";
  const isa::load_mode_t mode = load.GetLoadMode();
  switch (mode) {
    case isa::load_mode_t::PLAIN:
      break;
    case isa::load_mode_t::COMPRESSED:
      name += "_compressed";
      // The bytes of constants compressed by the compiler are known: nothing depends on the data.
      if (load.recorded_ddr_bytes == 0) QXDK_WARN(kCompressionWarning);
      break;
    case isa::load_mode_t::PYRAMID_WITH_CHROMA:
    case isa::load_mode_t::PYRAMID_LUMA_OR_NATIVE:
      name += "_pyramid";
      break;
    default:
      QXDK_INTERNAL_ERROR("Invalid load mode");
  }
  TQFBase& record = TransferRecord(records, tqf_index, name);
  LoadStoreCost cost;
  if (mode == isa::load_mode_t::PLAIN || mode == isa::load_mode_t::COMPRESSED) {
    cost = EstimateLoadStoreDdrCost(load, ddr_size, ddr_stride, config, false, repeat_count);
  } else {
    const Extent tensor = SizeOf(tensor_size);
    // Rows are padded to 16: a width of 1000 counts as 1008.
    const uint64_t width = AlignCeil<uint64_t>(tensor.w, 16);
    uint64_t bytes = width * tensor.h;
    // The channel count enters here alone. With chroma the second plane is added below instead:
    // 500 rows of width 1000 give 504000 + 252000 = 756000 bytes.
    if (mode == isa::load_mode_t::PYRAMID_LUMA_OR_NATIVE) bytes *= tensor.c;
    const bool with_chroma = mode == isa::load_mode_t::PYRAMID_WITH_CHROMA;
    // The chroma plane of half the height follows the luma plane.
    if (with_chroma) bytes += width * Ceil(tensor.h, 2);
    // Every plane of the image crosses the bus, in rows padded to 64 bytes, at the rate the
    // hardware model gives such rows: the time is the one the device takes, not that of one plane.
    const uint64_t cycles = PyramidLoadCost(config, static_cast<uint32_t>(width), tensor.h, tensor.c, with_chroma);
    cost.ddr_bytes = bytes * repeat_count;
    cost.cycles = cycles * repeat_count;
    cost.sram_bytes = cost.ddr_bytes;
  }
  // The SRAM figure is added to what the record holds while the DDR bytes and the cost replace it,
  // so running this twice on one record would count the SRAM traffic twice.
  record.second_word += cost.sram_bytes;
  record.second_quantity = cost.ddr_bytes;
  // A transfer that takes no time is refused. A pyramid load with a repeat count of 0 ends here,
  // as its cycles are multiplied by that count.
  if (cost.cycles == 0) QXDK_INTERNAL_ERROR();
  record.cost = cost.cycles;
}

void V31StoreModule::AccessMemory(std::vector<std::unique_ptr<TQFBase>>* records, uint64_t, uint64_t,
                                  const isa::Funccall*, const V31WaitedUnits&, uint32_t repeat_count) {
  const MarchConfig& config = UnitConfig(*this);
  // The record is fetched under the plain name because the mode is not examined yet; the final
  // name with its suffix is set after the switch.
  TQFBase& record = TransferRecord(records, tqf_index, "store");
  std::string suffix;
  LoadStoreCost cost;
  switch (store.GetStoreMode()) {
    case isa::store_mode_t::PLAIN:
      cost = EstimateLoadStoreDdrCost(store, ddr_size, ddr_stride, config, false, repeat_count);
      break;
    case isa::store_mode_t::PACKET_COMPRESSED:
      suffix = "_compressed";
      QXDK_WARN(kCompressionWarning);
      cost = EstimateLoadStoreDdrCost(store, ddr_size, ddr_stride, config, false, repeat_count);
      break;
    case isa::store_mode_t::RUN_LENGTH_ENCODED:
      suffix = "_rle";
      QXDK_WARN(
          "RLE store is used in your model. Actual latency depends on the data it processed. It is assumed that 10% "
          "of data is actually stored.");
      // The `true` asks for the run-length estimate, which prices a tenth of each chunk, in line
      // with the warning above.
      cost = EstimateLoadStoreDdrCost(store, ddr_size, ddr_stride, config, true, repeat_count);
      break;
    case isa::store_mode_t::MODE_3: {
      suffix = "_filter";
      QXDK_WARN(
          "Filter store is used in your model. Actual latency depends on the data it processed. It is assumed that "
          "10% of data is actually stored.");
      // The extents come from second_size, not from the DDR size registers that the other
      // data-moving modes use.
      cost = EstimateFilterStoreCost(SizeOf(second_size).h, SizeOf(second_size).w, SizeOf(second_size).c);
      break;
    }
    case isa::store_mode_t::MODE_4:
      cost.cycles = 24;
      break;
    case isa::store_mode_t::MODE_5:
      cost.cycles = 8;
      break;
    case isa::store_mode_t::INVALID:
      QXDK_INTERNAL_ERROR("Invalid store mode");
    default:
      break;  // mode 7 moves nothing in no time, refused below
  }
  record.second_quantity = cost.ddr_bytes;
  // Stores add their SRAM traffic to first_word, where loads add it to second_word; swapping the
  // two would count reads as writes.
  record.first_word += cost.sram_bytes;
  record.name = "store" + suffix;
  if (cost.cycles == 0) QXDK_INTERNAL_ERROR();
  record.cost = cost.cycles;
}

// For 10 x 20 positions of 32 channels, 20 are kept: the cycles are 20.5 x 20 + 1600 + 93 = 2103,
// the DDR bytes 20 x 48 = 960 and the SRAM bytes 800 + 20 x 256 = 5920.
LoadStoreCost EstimateFilterStoreCost(uint32_t h, uint32_t w, uint32_t c) {
  // A tenth of the positions, rounded to nearest, is assumed to pass the filter.
  const uint64_t kept = (uint64_t{h} * w + 5) / 10;
  LoadStoreCost cost;
  // Computed in floating point for the half cycle and then truncated. The constant keeps the
  // result above 0 even if nothing is kept: 4 positions give 0 kept and 125 cycles, which passes
  // the caller's zero check.
  cost.cycles = static_cast<uint64_t>((Ceil(c, 16) + 18.5) * static_cast<double>(kept) + 8.0 * w * h + 93);
  // Eight is added to the channels before rounding up to 16, so 8 channels still fit 16 bytes
  // while 9 need 32.
  cost.ddr_bytes = kept * AlignCeil<uint64_t>(uint64_t{c} + 8, 16);
  cost.sram_bytes = 4 * uint64_t{h} * w + kept * AlignCeil<uint64_t>(c, 256);
  return cost;
}

}  // namespace qxdk

// The generators of the element-wise unit: element-wise operations, correlation, lookup tables
// and the channel reductions (channel sum and channel argmax).
#include <algorithm>
#include <map>
#include <string>

#include "backend/assembler/v31_generators.h"
#include "common/lut_attr.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/lut_insts.h"
#include "inst/pool_insts.h"
#include "inst/tensor.h"
#include "march/v31_config.h"

namespace qxdk::v31 {
namespace {

using isa::module_selector_t;
using isa::V31Eltwise;

// The unit id in the integer form that GetTnxModule returns, so a generator can assert that the
// configuration really assigns its instruction to this unit.
constexpr uint32_t kEltwise = static_cast<uint32_t>(module_selector_t::ELTWISE);

// Fills the fields that every operation word needs and leaves the operation itself open. The
// caller must choose it afterwards with one of the setters such as SetReduceCorrFuncOp,
// SetBroadcastFuncOp, SetShiftFuncOp or SetLutFuncOp. The word is shared and still mutable, and
// assemble_elementwise later replaces its count and value A in some cases.
std::shared_ptr<V31Eltwise> MakeEltwise(int32_t value_a, uint32_t value_b, isa::squanti_mode_t squanti,
                                        uint32_t count) {
  auto e = std::make_shared<V31Eltwise>();
  e->SetEltwiseValueA(value_a);
  e->SetEltwiseValueB(value_b);
  e->SetSquantiMode(squanti);
  e->SetEltwiseCount(count);
  return e;
}

// Accepts just 0, 1 and 2; any other selector ends in the unreachable report instead of falling
// back to a default. It serves both the parameter of an element-wise instruction and the rounding
// mode of an int16 lookup.
isa::squanti_mode_t SquantiMode(int32_t selector) {
  switch (selector) {
    case 0:
      return isa::squanti_mode_t::MODE_0;
    case 1:
      return isa::squanti_mode_t::MODE_1;
    case 2:
      return isa::squanti_mode_t::MODE_2;
    default:
      QXDK_UNREACHABLE(nullptr);
  }
}

/// The largest right shift the unit applies to a reduction or correlation result.
constexpr int32_t kMaxCorrelationShift = 24;

/// The first shift of `tensor`, read from its root for a child.
int32_t FirstShift(const Tensor& tensor) {
  const std::vector<int8_t> shifts = tensor.GetParentOrSelf()->GetShifts();
  // An empty list has to be refused here, since front() on an empty vector is undefined.
  QXDK_CHECK(!shifts.empty(), "Tensor ", tensor.name, " has no shift");
  return shifts.front();
}

// Compares each shift with the first one: {5, 5, 5} passes and {5, 5, 4} does not. An empty list
// also passes, because the loop body never runs, so callers that go on to read the shift rely on
// FirstShift to refuse it.
bool AllShiftsEqual(const Tensor& tensor) {
  const std::vector<int8_t> shifts = tensor.GetParentOrSelf()->GetShifts();
  for (int8_t s : shifts) {
    if (s != shifts.front()) return false;
  }
  return true;
}

// True when the start offset is zero in all four dimensions. The element-wise generator has no way
// to express an offset start and refuses such inputs, while the correlation generator tolerates
// one.
bool StartsOnBlock(const tinfo& info) { return info.StartOffset() == T4<int32_t>(0, 0, 0, 0); }

/// The one value of a scalar constant, read by its element type.
int32_t ScalarValue(const Tensor& tensor) {
  // The data comes from the root's attributes but the type from the tensor itself. An empty data
  // vector reads as 0 rather than failing, and the caller is expected to have checked IsScalar, as
  // only the first element is looked at.
  const TensorAttributes& a = *tensor.GetParentOrSelf()->attributes;
  switch (tensor.GetElementType()) {
    case ELEMENT_TYPE_INT4:
      return a.int4_data.empty() ? 0 : a.int4_data.front().value;
    case ELEMENT_TYPE_INT8:
      return a.int8_data.empty() ? 0 : a.int8_data.front();
    case ELEMENT_TYPE_INT16:
      return a.int16_data.empty() ? 0 : a.int16_data.front();
    case ELEMENT_TYPE_INT32: {
      const int32_t v = a.int32_data.empty() ? 0 : a.int32_data.front();
      // An int32 constant is accepted only if it fits 16 signed bits: 32767 passes, 32768 ends the
      // compile.
      if (v < -32768 || v > 32767) QXDK_INTERNAL_ERROR("scale value must be 0 for eltwise");
      return v;
    }
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", tensor.GetElementType());
  }
}

// Uses the real dimensions, not the aligned ones, so {1, 1, 1, 1} counts as scalar even if its
// storage is padded to a wider block.
bool IsScalar(const Tensor& tensor) { return tensor.GetRealDim().reduceMultiply() == 1; }

/// The element-wise operation of each element-wise mode.
const std::map<int32_t, int32_t>& GetModeOperations() {
  // The key is the mode of the instruction, the value the first argument of SetBroadcastFuncOp.
  // Several modes share an operation, such as 33 and 39 on 2, or 36 and 37 on 6. A mode must be
  // listed to be accepted at all, although the value is read only when there are two or more
  // operands.
  static const std::map<int32_t, int32_t> kOperations = {
      {16, 8}, {17, 9}, {18, 15}, {19, 16}, {20, 17}, {21, 12}, {22, 14}, {23, 11}, {27, 10},
      {31, 4}, {32, 3}, {33, 2},  {39, 2},  {36, 6},  {37, 6},  {38, 5},  {40, 7},  {26, 13},
  };
  return kOperations;
}

/// The internal-error report of an element-wise mode the unit cannot run; the run ends with
/// status 2 instead of terminating.
[[noreturn]] void FailUnhandledMode(int line) {
  // The line is a parameter so that the message names the place that refused the mode, not this
  // helper.
  RaiseUserError(std::string(QXDK_SOURCE_ID) + ":" + std::to_string(line) + ", in <>, internal error: ",
                 "Cannot handle this elementwise mode\nPlease contact QXDK team", 2);
}

}  // namespace

// Reduces one input along its channels. The instruction type selects the operation word and how
// the right shift is found; the shift then travels in a separate pool-size word, whose kernel and
// stride stay neutral. Input and output tensor words are common to both types.
V31BInstList assemble_channel_reduce(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers) {
  QXDK_ASSERT(config.GetTnxModule(inst) == kEltwise);
  if (inst.GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
  const Tensor& fout = *inst.GetOutput(0);
  const Tensor& fin = *inst.GetInput(0);
  const tinfo y = MakeTensorInfo(config, inst, fout);
  const tinfo x = MakeTensorInfo(config, inst, fin);
  QXDK_ASSERT(config.GetFeatureLayoutSeries(fin.GetLayout()) == V31Config::layout_series::L_ALL_W);

  std::shared_ptr<V31Eltwise> eltwise;
  int32_t shift = 0;
  if (inst.GetType() == CHANNELSUM) {
    eltwise = MakeEltwise(0, 0, isa::squanti_mode_t::MODE_0, 1);
    eltwise->SetReduceCorrFuncOp(24, 0);
    QXDK_ASSERT(config.GetFeatureLayoutSeries(fout.GetLayout()) == V31Config::layout_series::L_ALL_W);
    const auto& sum = static_cast<const ChannelSumInst&>(inst);
    // All bits set means that no shift was given, and it is then derived from the tensors. A given
    // value is used as it is and meets its range check only when the pool-size word is filled.
    if (sum.param != 0xFFFFFFFFu) {
      shift = static_cast<int32_t>(sum.param);
    } else {
      // One word carries a single output shift, so channels with differing shifts could not be
      // summed correctly; both sides must be uniform before FirstShift may stand for the whole
      // tensor.
      if (!AllShiftsEqual(fin))
        QXDK_INTERNAL_ERROR("Layer ", inst.name, " , invalid shifts, input should have the same shift");
      if (!AllShiftsEqual(fout)) {
        QXDK_INTERNAL_ERROR("Layer ", inst.name, " , invalid shifts, output should have the same shift");
      }
      // With an input shift of 7 and an output shift of 3 the sum is shifted right by 4. Equal
      // shifts give 0, and an output shift above the input's would need a left shift, which is
      // refused.
      shift = FirstShift(fin) - FirstShift(fout);
      if (shift < 0)
        QXDK_INTERNAL_ERROR("Layer ", inst.name, " , invalid shift, input shift should be greater than output");
    }
  } else if (inst.GetType() == CHANNEL_MAX) {
    const auto* channelmax_inst = dynamic_cast<const ChannelMaxInst*>(&inst);
    QXDK_ASSERT(channelmax_inst);
    const int32_t mode = channelmax_inst->return_choice;
    // The unit counts the index of the maximum from its value B: the class offset, which the
    // second generation adds itself (the channel count would shift every index by it).
    const int32_t index_base = channelmax_inst->class_offset;
    // Checked while still signed: a negative offset would turn into a huge unsigned value in the
    // cast below.
    if (index_base < 0 || index_base > 0xFFFF) {
      QXDK_INTERNAL_ERROR("Layer ", inst.name, " , class offset ", index_base, " does not fit the index base");
    }
    eltwise = MakeEltwise(0, static_cast<uint32_t>(index_base), isa::squanti_mode_t::MODE_0, 1);
    // Return choice 1 maps to operation 22, 2 to 21 and 3 to 23, so the numbers do not run in
    // parallel. Choice 3 also expects a different output layout series, checked next; a change to
    // one mapping must keep the other in step.
    eltwise->SetReduceCorrFuncOp(mode == 1 ? 22 : mode == 2 ? 21 : 23, 0);
    if (mode == 3) {
      QXDK_ASSERT(config.GetFeatureLayoutSeries(fout.GetLayout()) == V31Config::layout_series::L_128W_2C);
    } else {
      QXDK_ASSERT(config.GetFeatureLayoutSeries(fout.GetLayout()) == V31Config::layout_series::L_ALL_W);
    }
    // There is no separate sign test in this branch. A negative difference is caught by the
    // unsigned bound check further down.
    shift = FirstShift(fin) - FirstShift(fout);
  } else {
    QXDK_INTERNAL_ERROR("reduce mode other than channel sum and channel argmax is not supported.");
  }

  auto pool_size = std::make_shared<isa::V31EltwisePoolSize>();
  // The fields hold the size less one, so zeros describe a 1x1 kernel that moves one element at a
  // time.
  pool_size->SetKernelHMinus1(0);
  pool_size->SetKernelWMinus1(0);
  pool_size->SetStrideHMinus1(0);
  pool_size->SetStrideWMinus1(0);
  pool_size->SetPoolSizeReserved(0);
  {
    // The cast folds both bounds into one comparison: a shift of -2 becomes 4294967294 and fails
    // the check against 24 just as 25 does.
    const uint32_t v = static_cast<uint32_t>(shift);
    QXDK_ASSERT(v <= 24);
    pool_size->SetOutputShift(v);
  }
  return {MakeRepeat(y, registers), MakeTensorRange(y),  MakeTensorStride(y), MakeTensorRange(x),
          MakeTensorSize(x),        MakeTensorStride(x), pool_size,           eltwise};
}

// Works in two passes. The first validates the operands and settles the operation, the broadcast
// form and the optional shift input; the second walks the inputs again and emits a range and
// stride word for each one in SRAM, or folds a scalar constant into the operation word. That word
// is appended last, when nothing changes it any more.
V31BInstList assemble_elementwise(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers) {
  QXDK_ASSERT(config.GetTnxModule(inst) == kEltwise);
  const auto* e = dynamic_cast<const ElementwiseInst*>(&inst);
  // A MIN_MAX is rewritten before code generation; none should reach here.
  if (e == nullptr) QXDK_INTERNAL_ERROR("elementwise generator given a ", inst.GetTypeName());
  const Tensor& a = *inst.GetInput(0);
  const Tensor& fout = *inst.GetOutput(0);
  // Applied to input A and the output only; int32 is left out, and B is constrained later
  // according to the mode.
  const auto supported = [](const Tensor& t) {
    const uint32_t type = t.GetElementType();
    return type == ELEMENT_TYPE_INT8 || type == ELEMENT_TYPE_INT16 || type == ELEMENT_TYPE_INT4;
  };
  if (!supported(a)) QXDK_INTERNAL_ERROR("eltwise input A element type not supported");
  if (!supported(fout)) QXDK_INTERNAL_ERROR("eltwise output element type not supported");

  const tinfo y = MakeTensorInfo(config, inst, fout);
  V31BInstList list = {MakeRepeat(y, registers), MakeTensorRange(y), MakeTensorStride(y)};
  auto eltwise = MakeEltwise(0, 0, SquantiMode(e->param), e->flag);

  const tinfo a_info = MakeTensorInfo(config, inst, a);
  if (!a.IsSramNeeded()) QXDK_INTERNAL_ERROR("eltwise input A must be in SRAM");
  if (config.GetFeatureLayoutSeries(a.GetLayout()) != V31Config::L_2H_16W_8C) {
    QXDK_INTERNAL_ERROR("eltwise input A layout series must be L_2H_16W_8C");
  }
  if (!StartsOnBlock(a_info)) QXDK_INTERNAL_ERROR("Unaligned coord not supported");
  const auto op = GetModeOperations().find(e->mode);
  if (op == GetModeOperations().end()) FailUnhandledMode(__LINE__);
  // Mode 36 drops the count that was just taken from the instruction's flag.
  if (e->mode == 36) eltwise->SetEltwiseCount(0);

  // This is the number of operands of the operation, not of inputs: a trailing shift tensor is not
  // counted and is recognised further down by the difference.
  const int32_t operands = e->GetOperandNumber();
  // Remembered because the second pass places the streams of these two modes differently and
  // stores their scalar in another way.
  const bool shift_op = e->mode == 36 || e->mode == 37;
  if (operands < 1 || operands > 3) QXDK_INTERNAL_ERROR("more than 3 operands");
  if (operands == 1) {
    switch (e->mode) {
      case 36:
        eltwise->SetShiftFuncOp(1);
        break;
      case 37:
        eltwise->SetShiftFuncOp(0);
        break;
      case 39:
        // The same operation number as mode 33, with 3 in the place of the broadcast form because
        // there is no second operand.
        eltwise->SetBroadcastFuncOp(2, 3);
        break;
      case 40:
        eltwise->SetFuncOp(7);
        break;
      default:
        // Reached by a mode that is in the table but needs a second operand, for example 16 with
        // one operand.
        QXDK_UNREACHABLE(nullptr);
    }
  } else {
    const Tensor& b = *inst.GetInput(1);
    // How B is spread over A: 0 for a tensor in SRAM of matching extent, 1 for a tensor in SRAM
    // with height and width 1, 2 for a scalar constant. If A is 1x16x16x8, a B of 1x16x16x8 gives
    // 0 and a B of 1x1x1x8 gives 1.
    uint32_t broadcast = 0;
    if (b.IsSramNeeded()) {
      const tinfo b_info = MakeTensorInfo(config, inst, b);
      if (!StartsOnBlock(b_info)) QXDK_INTERNAL_ERROR("Unaligned coord not supported");
      if (b_info.roi.size.h == 1 && b_info.roi.size.w == 1) {
        broadcast = 1;
      } else {
        if (config.GetFeatureLayoutSeries(b.GetLayout()) != V31Config::L_2H_16W_8C) {
          QXDK_INTERNAL_ERROR("eltwise input B layout series must be L_2H_16W_8C");
        }
        // Extents must agree in each dimension unless either tensor flags that dimension as
        // broadcast.
        for (uint32_t d = 0; d < 4; ++d) {
          const bool broadcasted =
              a.attributes->broadcast_flags.dim(d) == 1 || b.attributes->broadcast_flags.dim(d) == 1;
          if (!broadcasted && a_info.roi.size.dim(d) != b_info.roi.size.dim(d)) {
            QXDK_INTERNAL_ERROR("eltwise inputs A and B cover different extents");
          }
        }
      }
    } else {
      // The operation word has room for one constant value, so a constant with more elements has
      // to be in SRAM.
      if (!IsScalar(b)) QXDK_INTERNAL_ERROR("const value of eltwise must be scalar");
      broadcast = 2;
    }
    eltwise->SetBroadcastFuncOp(op->second, broadcast);
    const int32_t m = e->mode;
    // These four modes demand matching input types and an int8 output, while modes 16 to 20 below
    // demand only the matching types.
    if ((m == 21 || m == 22 || m == 23 || m == 26)) {
      if (a.GetElementType() != b.GetElementType()) QXDK_INTERNAL_ERROR("A and B should have same type");
      if (fout.GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR("output must be int8");
    }
    if (m >= 16 && m <= 20 && a.GetElementType() != b.GetElementType()) {
      QXDK_INTERNAL_ERROR("A and B should have same type");
    }
    if (operands == 3) {
      if (m != 27) QXDK_INTERNAL_ERROR("three operands only for mode 27");
      const Tensor& c = *inst.GetInput(2);
      if (!c.IsSramNeeded() || config.GetFeatureLayoutSeries(c.GetLayout()) != V31Config::L_2H_16W_8C ||
          c.GetElementType() != ELEMENT_TYPE_INT8) {
        QXDK_INTERNAL_ERROR("eltwise third input must be an int8 L_2H_16W_8C tensor in SRAM");
      }
      // Unlike B, the third input gets no broadcast exception: its region must equal A's in every
      // dimension.
      if (MakeTensorInfo(config, inst, c).roi.size != a_info.roi.size) {
        QXDK_INTERNAL_ERROR("eltwise third input covers another extent");
      }
    }
  }

  const uint32_t inputs = inst.GetInputNumber();
  // One input more than the operation has operands means that the last input is the shift: two
  // operands with three inputs make input 2 the shift. Any other surplus or a shortage is refused.
  const bool has_shift_input = inputs == static_cast<uint32_t>(operands) + 1;
  if (!has_shift_input && inputs != static_cast<uint32_t>(operands)) QXDK_INTERNAL_ERROR("unexpected input count");
  if (has_shift_input) {
    const Tensor& shift = *inst.GetInput(inputs - 1);
    if (shift.IsSramNeeded()) {
      // A shift tensor in SRAM needs as many channels as the output; outside SRAM it must be a
      // single value.
      if (MakeTensorInfo(config, inst, shift).roi.size.c != y.roi.size.c) {
        QXDK_INTERNAL_ERROR("shift channel which is not constant must be equal to output's");
      }
    } else if (!IsScalar(shift)) {
      QXDK_INTERNAL_ERROR("const value of eltwise must be scalar");
    }
    // A parameter: the encoded shift is a literal of the feature kind, so IsFeature holds for it too.
    if (!shift.IsLiteral() || shift.GetElementType() != ELEMENT_TYPE_INT32 ||
        (shift.IsSramNeeded() && config.GetFeatureLayoutSeries(shift.GetLayout()) != V31Config::L_8W_8C)) {
      QXDK_INTERNAL_ERROR("eltwise shift must be an int32 parameter in layout series 5");
    }
  }

  // The first input's size word is built from the output's extents and then relabelled, so no size
  // word is made from A itself.
  auto size = MakeTensorSize(y);
  size->SetTensorSelector(isa::tensor_selector_t::INPUT_1);
  list.push_back(size);
  // Stream selectors for positions 0, 1 and 2; the array below records which positions are in use.
  static constexpr uint32_t kStreams[] = {1, 2, 3};
  bool taken[3] = {false, false, false};
  for (uint32_t i = 0; i < inputs; ++i) {
    const Tensor& t = *inst.GetInput(i);
    const bool is_shift_input = has_shift_input && i == inputs - 1;
    if (t.IsSramNeeded()) {
      // Input i normally takes position i, but modes 36 and 37 leave position 0 empty and start at
      // 1. A shift tensor goes to position 2 however many operands precede it. Two operands plus a
      // shift therefore use 0, 1 and 2, and mode 36 with one operand plus a shift uses 1 and 2.
      uint32_t position = shift_op ? i + 1 : i;
      if (is_shift_input && t.IsLiteral()) position = 2;
      // The bound is tested first, so the array is never read past its end. A third operand
      // together with a shift tensor in SRAM would both claim position 2 and is refused here.
      if (position > 2 || taken[position]) QXDK_INTERNAL_ERROR("can only be used once ", position);
      taken[position] = true;
      const tinfo info = MakeTensorInfo(config, inst, t, {0, 0, 0, 0}, kStreams[position]);
      list.push_back(MakeTensorRange(info));
      list.push_back(MakeTensorStride(info));
      continue;
    }
    if (i == 0) QXDK_INTERNAL_ERROR("first input must be need sram");
    if (!IsScalar(t)) QXDK_INTERNAL_ERROR("const value of eltwise must be scalar");
    // The constant goes into value A even though it is never the first input.
    eltwise->SetEltwiseValueA(ScalarValue(t));
    if (shift_op) {
      // For the shift modes a constant is signalled by raising the mode value by 2, with no range
      // word. It builds on the value the word already holds, so it has to stay after the operation
      // setters above.
      eltwise->SetModeValue(eltwise->GetModeValue() + 2);
    } else {
      // A constant has no tensor info to build a range from, so the second input gets a hand-made
      // range of size zero at address zero; the element type is the one property it takes from the
      // constant.
      auto range = std::make_shared<isa::V31TensorRange>();
      range->SetModule(module_selector_t::ELTWISE);
      range->SetTensorSelector(isa::tensor_selector_t::INPUT_2);
      range->SetRangeSliceId(0);
      range->SetRangeSliceOffset(0);
      range->SetRangeSize(0);
      range->SetRangeSizePow2(false);
      range->SetRangeStart(0);
      const uint32_t bits = t.GetElementBitSize();
      // Only 8 and 16 bits have a counterpart here; an int4 or int32 constant is marked INVALID.
      const isa::element_type_t v = bits == 8    ? isa::element_type_t::BITS_8
                                    : bits == 16 ? isa::element_type_t::BITS_16
                                                 : isa::element_type_t::INVALID;
      range->SetElementType(v);
      list.push_back(range);
    }
  }
  list.push_back(eltwise);
  return list;
}

// Correlates two inputs, with an optional third, by product or by difference. As in the channel
// reductions, the result's right shift sits in a pool-size word next to the operation word.
V31BInstList assemble_correlation(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers) {
  const auto* cor_inst = dynamic_cast<const CorrelationInst*>(&inst);
  QXDK_ASSERT(cor_inst);
  const Tensor& fout = *inst.GetOutput(0);
  const tinfo y = MakeTensorInfo(config, inst, fout);
  // The tolerance lets an input begin inside a layout block, where the element-wise generator
  // insists on a zero offset.
  const tinfo a = MakeTensorInfo(config, inst, *inst.GetInput(0), OneBlockTolerance(*inst.GetInput(0)));
  const tinfo b = MakeTensorInfo(config, inst, *inst.GetInput(1), OneBlockTolerance(*inst.GetInput(1)));
  // Both conditions matter: a third tensor is ignored when the flag is zero, and the flag alone is
  // not enough without the tensor.
  const bool third = cor_inst->flag != 0 && inst.GetInputNumber() > 2;
  auto eltwise = MakeEltwise(0, 0, isa::squanti_mode_t::MODE_0, 1);
  // 19 is the product and 20 the difference; the second argument tells the unit whether the third
  // input's words follow.
  eltwise->SetReduceCorrFuncOp(cor_inst->is_multiply ? 19 : 20, third ? 1 : 0);
  auto pool_size = std::make_shared<isa::V31EltwisePoolSize>();
  pool_size->SetKernelHMinus1(0);
  pool_size->SetKernelWMinus1(0);
  pool_size->SetStrideHMinus1(0);
  pool_size->SetStrideWMinus1(0);
  // The offset of the second input along W within its block travels in this field, which the
  // channel reductions leave at 0.
  pool_size->SetPoolSizeReserved(static_cast<uint32_t>(b.StartOffset().w));
  // The output right shift: a scale-quantised correlation keeps the intermediate shift its layer
  // gives; otherwise the inputs' shifts summed for a product (the larger one for a difference),
  // less the output's.
  int32_t shift = 0;
  if (cor_inst->sq_param != nullptr && cor_inst->index_value != 0xFFFFFFFFu) {
    // Values with the top bit set turn negative in this cast and fail the lower bound.
    shift = static_cast<int32_t>(cor_inst->index_value);
    QXDK_CHECK(shift >= 0 && shift <= kMaxCorrelationShift, "Layer ", inst.name, " , intermediate right shift ", shift,
               " is outside 0 to ", kMaxCorrelationShift);
  } else {
    const int32_t s0 = FirstShift(*inst.GetInput(0));
    const int32_t s1 = FirstShift(*inst.GetInput(1));
    // With input shifts 6 and 5 and an output shift of 4, a product gives 6 + 5 - 4 = 7 and a
    // difference gives 6 - 4 = 2.
    shift = (cor_inst->is_multiply ? s0 + s1 : std::max(s0, s1)) - FirstShift(fout);
    QXDK_CHECK(shift >= 0, "Layer ", inst.name, " , invalid shift, input shift should be greater than output");
  }
  pool_size->SetOutputShift(static_cast<uint32_t>(shift));
  V31BInstList list = {MakeRepeat(y, registers), MakeTensorRange(y), MakeTensorSize(y),
                       MakeTensorStride(y),      MakeTensorRange(a), MakeTensorSize(a),
                       MakeTensorStride(a),      MakeTensorRange(b), MakeTensorStride(b)};
  if (third) {
    const tinfo c = MakeTensorInfo(config, inst, *inst.GetInput(2), OneBlockTolerance(*inst.GetInput(2)));
    list.push_back(MakeTensorRange(c));
    list.push_back(MakeTensorStride(c));
  }
  list.push_back(eltwise);
  list.push_back(pool_size);
  return list;
}

// Emits two runs of the same unit in one list: the first loads the table, the second looks the
// input up in it. Each run has its own repeat, size, range and stride words, the first taken from
// the table and the second from the input and output.
V31BInstList assemble_lut(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers) {
  QXDK_ASSERT(config.GetTnxModule(inst) == kEltwise);
  const auto* lut_inst = dynamic_cast<const LutInst*>(&inst);
  if (lut_inst == nullptr || inst.GetInputNumber() != 2) QXDK_INTERNAL_ERROR();
  const Tensor& table = *inst.GetInput(1);
  if (table.IsFeature()) QXDK_INTERNAL_ERROR();
  const auto& attr = lut_inst->lut_attr;
  // Null is tested before the kind is read. Only kinds 1 and 2 get past this line, which is why
  // the default of the later switch is unreachable.
  if (attr == nullptr || (attr->GetKind() != 1 && attr->GetKind() != 2)) QXDK_INTERNAL_ERROR();

  // The table is addressed as stream 1, the selector that the first input uses in the element-wise
  // generator, because it is the sole input of the loading run.
  const tinfo t = MakeTensorInfo(config, inst, table, {0, 0, 0, 0}, 1);
  auto load_table = MakeEltwise(0, 0, isa::squanti_mode_t::MODE_0, 1);
  load_table->SetFuncOp(0);
  V31BInstList list = {MakeRepeat(t, registers), MakeTensorSize(t), MakeTensorRange(t), MakeTensorStride(t),
                       load_table};
  // Separates the two runs: the lookup depends on the table that the previous word loads, so this
  // must stay between them.
  list.push_back(MakeWaitCheck(module_selector_t::ELTWISE));

  const Tensor& in = *inst.GetInput(0);
  if (in.GetElementType() != ELEMENT_TYPE_INT8 && in.GetElementType() != ELEMENT_TYPE_INT16) QXDK_INTERNAL_ERROR();
  const tinfo y = MakeTensorInfo(config, inst, *inst.GetOutput(0));
  const tinfo x = MakeTensorInfo(config, inst, in);
  std::shared_ptr<V31Eltwise> lookup;
  switch (attr->GetKind()) {
    case 1:
      lookup = MakeEltwise(0, 0, isa::squanti_mode_t::MODE_0, 1);
      lookup->SetLutFuncOp(0);
      break;
    case 2: {
      // The static cast relies on kind 2 belonging to this attribute class alone; nothing checks
      // the type at run time.
      const auto& int16 = static_cast<const lut::LutAttrV31ForInt16&>(*attr);
      lookup = MakeEltwise(0, 0, SquantiMode(int16.round_mode), 1);
      // The symmetry modes 0, 1 and 2 become lookup operations 0, 1 and 3, so the mode cannot be
      // passed through directly.
      switch (int16.symmetry_mode) {
        case 0:
          lookup->SetLutFuncOp(0);
          break;
        case 1:
          lookup->SetLutFuncOp(1);
          break;
        case 2:
          lookup->SetLutFuncOp(3);
          break;
        default:
          QXDK_UNREACHABLE(nullptr);
      }
      break;
    }
    default:
      QXDK_UNREACHABLE("Invalid tnx attr type");
  }
  // The repeat now follows the output, not the table, while the size word comes from the input.
  list.push_back(MakeRepeat(y, registers));
  list.push_back(MakeTensorRange(y));
  list.push_back(MakeTensorStride(y));
  list.push_back(MakeTensorSize(x));
  list.push_back(MakeTensorRange(x));
  list.push_back(MakeTensorStride(x));
  list.push_back(lookup);
  return list;
}

}  // namespace qxdk::v31

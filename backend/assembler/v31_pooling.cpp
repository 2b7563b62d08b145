// The pooling generators of the second generation: 2 x 2, 3 x 3 and global average pooling on the
// DSU, any other window on the element-wise unit.
#include <utility>

#include "backend/assembler/v31_generators.h"
#include "common/report.h"
#include "inst/pool_insts.h"
#include "inst/squanti_inst.h"
#include "march/interface/support_rules.h"
#include "march/v31_config.h"

namespace qxdk::v31 {
namespace {

using isa::module_selector_t;

/// The widest output right shift of the units' requantisation fields.
constexpr int32_t kMaxPoolingOutputShift = 24;

/// The three requantisation values of a pooling: first shift, second shift and multiplier.
struct SQuantiValues {
  int32_t first_shift;
  int32_t second_shift;
  int32_t multiplier;
};

// Returns the values in the order first shift, second shift, multiplier, which both generators
// below unpack by name. Without a requantisation record they come straight from the instruction's
// own fields; with one they come from the front entries of its lists, once those are known to hold
// a single value each.
SQuantiValues GetSQuantiValues(const PoolingInst& pooling) {
  if (pooling.sq_param == nullptr) {
    return {static_cast<int32_t>(pooling.avg_shift_), static_cast<int32_t>(pooling.pooling_option_b_),
            static_cast<int32_t>(pooling.avg_multiplier_)};
  }
  const kernel::SQuantiParam& p = *pooling.sq_param;
  // A global average with an int32 output keeps its sum: its unit applies no requantisation, and
  // the record holds no scale stage.
  if (pooling.IsGlobalPooling() && pooling.outputs.at(0)->GetElementType() == ELEMENT_TYPE_INT32 &&
      p.output_scale.empty() && p.accu_right_shift.empty()) {
    // This has to return before the uniformity check, because the empty scale list of such a
    // record would fail it.
    return {0, 0, 0};
  }
  // An empty list counts as not uniform, so the front() calls further down have an element to
  // read. For example {7, 7, 7} passes, while {7, 8} and {} do not.
  const auto uniform = [](const auto& values) {
    for (const auto& v : values) {
      if (v != values.front()) return false;
    }
    return !values.empty();
  };
  // The pooling words have room for one shift pair and one multiplier per instruction, so a record
  // whose values differ between channels cannot be expressed and stops the compile here.
  if (!uniform(p.output_right_shift) || !uniform(p.accu_right_shift) || !uniform(p.output_scale)) {
    QXDK_INTERNAL_ERROR("EltPool SQuantized Parameter does not support per channel");
  }
  // The model check refuses a larger shift; a compile that skips those checks must not reach the
  // field with one.
  const int32_t shift = p.output_right_shift.front();
  // Both ends are inclusive: a shift of 0 or 24 goes through, and -1 or 25 is refused. The sign
  // test matters because the callers cast the value to unsigned before writing it.
  if (shift < 0 || shift > kMaxPoolingOutputShift) {
    RefuseByRuleAsError(SupportRuleId::kSecondGenerationPoolingUnitOutputShift, "Layer ", pooling.GetLayerName(),
                        ": output_right_shift ", shift, " is outside 0 .. ", kMaxPoolingOutputShift,
                        ", the largest output right shift of the second generation's pooling units");
  }
  // The record's output shift becomes the first shift and its accumulator shift the second.
  // Swapping them would still compile, as all three members are int32_t.
  return {shift, p.accu_right_shift.front(), p.output_scale.front()};
}

}  // namespace

// The unit is not chosen here: the configuration has already mapped the instruction to a module,
// and this turns that answer into the matching generator. A module other than these two is treated
// as unreachable.
V31BInstList assemble_pooling(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers) {
  switch (static_cast<module_selector_t>(config.GetTnxModule(inst))) {
    case module_selector_t::DSU:
      return assemble_dsu_pooling(config, inst, registers);
    case module_selector_t::ELTWISE:
      return assemble_eltwise_pooling(config, inst, registers);
    default:
      QXDK_UNREACHABLE("invalid pooling module");
  }
}

V31BInstList assemble_dsu_pooling(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers) {
  const auto* pooling_inst = dynamic_cast<const PoolingInst*>(&inst);
  QXDK_ASSERT(pooling_inst);
  const PoolingInst& pooling = *pooling_inst;
  const tinfo y = MakeTensorInfo(config, inst, *inst.GetOutput(0));
  // The input region may begin one row inside its first SRAM block but must begin on a block
  // boundary in the other axes; MakeTensorInfo stops on anything further in.
  const tinfo x = MakeTensorInfo(config, inst, *inst.GetInput(0), {0, 1, 0, 0});

  auto pool = std::make_shared<isa::V31DsuPool>();
  isa::pool_mode_t mode = isa::pool_mode_t::INVALID;
  switch (pooling.pooling_mode_) {
    case 0:
      mode = isa::pool_mode_t::MAX;
      break;
    case 1:
      mode = isa::pool_mode_t::AVERAGE;
      break;
    case 2:
      mode = isa::pool_mode_t::GLOBAL_AVERAGE;
      break;
    default:
      QXDK_INTERNAL_ERROR("new pooling mode, need to check the code below");
  }
  pool->SetPoolMode(mode);
  const T4<int32_t> start = x.StartOffset();
  // MakeTensorSize leaves the distance into the first block out of a pooling's size, so the pool
  // word has to carry it. A region starting at row 5 in blocks of two rows is read from row 4 with
  // an offset of 1.
  pool->SetFinOffsetH(static_cast<uint32_t>(start.h));
  pool->SetFinOffsetW(static_cast<uint32_t>(start.w));
  const auto kernel = std::make_pair(pooling.kernel[0], pooling.kernel[1]);
  const auto stride = std::make_pair(pooling.stride[0], pooling.stride[1]);
  if (mode == isa::pool_mode_t::GLOBAL_AVERAGE) {
    const uint32_t inputs = inst.GetInputNumber();
    if (inputs != 1 && inputs != 2 && inputs != 4) QXDK_INTERNAL_ERROR("global average pooling of ", inputs, " inputs");
    // Four inputs share the single-input setting with one input; two inputs clear the flag and
    // need the extra tensor words appended near the end of this function.
    pool->SetGlobalSingleInput(inputs != 2);
    // With four inputs the flag is set whatever the output type is; with one or two it follows the
    // output's element type.
    pool->SetGlobalOutputNotInt32(inputs == 4 || inst.GetOutput(0)->GetElementType() != ELEMENT_TYPE_INT32);
    const SQuantiValues q = GetSQuantiValues(pooling);
    pool->SetGlobalParamA(static_cast<uint32_t>(q.second_shift));
    pool->SetGlobalParamB(q.multiplier);
    pool->SetGlobalShift(static_cast<uint32_t>(q.first_shift));
    // Kernel and stride are fixed values in this mode, and the instruction's own kernel and stride
    // are not consulted.
    pool->SetPoolKernel(0);
    pool->SetPoolStride2(true);
    if (pooling.padding[0] != 0 || pooling.padding[1] != 0) {
      QXDK_INTERNAL_ERROR("Global average pooling does not support padding");
    }
    pool->SetPoolPadH(false);
    pool->SetPoolPadW(false);
  } else {
    QXDK_ASSERT((kernel == std::make_pair(2U, 2U)) || (kernel == std::make_pair(3U, 3U)));
    // The field stores the kernel size less two, so 2 x 2 is written as 0 and 3 x 3 as 1. The
    // assertion above keeps the subtraction from wrapping.
    pool->SetPoolKernel(kernel.first - 2);
    QXDK_ASSERT((stride == std::make_pair(1U, 1U)) || (stride == std::make_pair(2U, 2U)));
    pool->SetPoolStride2(stride.first == 2);
    const HwPair<int32_t>& padding = pooling.padding;
    QXDK_ASSERT((padding[0] == 0) || (padding[0] == 1));
    QXDK_ASSERT((padding[1] == 0) || (padding[1] == 1));
    // The flags pad the rows and columns before the region read: a tile below the top (or right of
    // the left edge) of the map reads its first window's rows from the input itself.
    const T4<int32_t> cut = inst.GetInputRoiOffset(inst.GetInput(0));
    // Together with the padding assertions this limits the cut to 0 or 1, which is why one flag
    // per axis is enough. With padding 1, a tile at the top has a cut of 1 and sets the flag; a
    // lower tile has a cut of 0 and clears it.
    QXDK_ASSERT(cut.h >= 0 && cut.h <= padding[0] && cut.w >= 0 && cut.w <= padding[1]);
    pool->SetPoolPadH(cut.h == 1);
    pool->SetPoolPadW(cut.w == 1);
    // The fields of the global mode are written with neutral values so that both branches set the
    // same fields of the word.
    pool->SetGlobalSingleInput(false);
    pool->SetGlobalOutputNotInt32(false);
    pool->SetGlobalParamA(0);
    pool->SetGlobalParamB(0);
    pool->SetGlobalShift(0);
  }

  auto dsu = std::make_shared<isa::V31Dsu>();
  // -128 is the smallest int8 value, so a padded cell cannot exceed a real one in a maximum. An
  // average pads with 0, which adds nothing to the sum.
  dsu->SetPaddingValue(mode == isa::pool_mode_t::MAX ? -128 : 0);
  dsu->SetPaddingValueUv(0);
  dsu->SetPadMode(isa::pad_mode_t::MODE_0);
  dsu->SetDsuFlagA(isa::dsu_flag_t::OFF);
  dsu->SetDsuFlagB(false);
  dsu->SetDsuFlagC(false);
  dsu->SetDsuFlagD(false);
  dsu->SetResizingLayout(isa::resizing_layout_t::NHWC_2H2W32C);
  dsu->SetInterpolationMode(isa::interpolation_mode_t::MODE_0);
  dsu->SetDsuFlagE(pooling.pooling_flag_a_);
  dsu->SetMvShift(0);
  dsu->SetDsuFlagF(false);
  dsu->SetDsuFlagG(false);
  dsu->SetStrideMinus1(0);

  V31BInstList list = {MakeRepeat(y, registers), MakeTensorRange(y), MakeTensorSize(y),  MakeTensorStride(y),
                       MakeTensorRange(x),       MakeTensorSize(x),  MakeTensorStride(x)};
  // The second input contributes a range and a stride but no size word. It also gets no start
  // tolerance of its own here, unlike the first input.
  if (mode == isa::pool_mode_t::GLOBAL_AVERAGE && inst.GetInputNumber() == 2) {
    const tinfo second = MakeTensorInfo(config, inst, *inst.GetInput(1));
    list.push_back(MakeTensorRange(second));
    list.push_back(MakeTensorStride(second));
  }
  list.push_back(dsu);
  list.push_back(pool);
  return list;
}

V31BInstList assemble_eltwise_pooling(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers) {
  const auto* pooling_inst = dynamic_cast<const PoolingInst*>(&inst);
  QXDK_ASSERT(pooling_inst);
  const PoolingInst& pooling = *pooling_inst;
  const tinfo y = MakeTensorInfo(config, inst, *inst.GetOutput(0));
  const tinfo x = MakeTensorInfo(config, inst, *inst.GetInput(0), {0, 1, 0, 0});

  // Modes 0 and 1 are the same maximum and average that the DSU generator maps. Global average has
  // no operation on this path and ends in the error.
  int32_t func_op = 0;
  if (pooling.pooling_mode_ == 0) {
    func_op = 25;
  } else if (pooling.pooling_mode_ == 1) {
    func_op = 26;
  } else {
    QXDK_INTERNAL_ERROR("Invalid pooling mode, need to check the code below");
  }
  auto eltwise = std::make_shared<isa::V31Eltwise>();
  eltwise->SetFuncOp(func_op);
  eltwise->SetEltwiseValueA(0);
  eltwise->SetEltwiseValueB(0);
  // The mode follows the same null test that GetSQuantiValues uses to choose its source, so the
  // two must change together.
  eltwise->SetSquantiMode(pooling.sq_param != nullptr ? isa::squanti_mode_t::MODE_1 : isa::squanti_mode_t::MODE_0);
  eltwise->SetEltwiseCount(1);

  if (pooling.kernel[0] == 1 && pooling.kernel[1] == 1) {
    QXDK_INTERNAL_ERROR("Invalid eltwise pooling kernel: kernel=1x1");
  }
  auto size = std::make_shared<isa::V31EltwisePoolSize>();
  // Kernel and stride fields hold the value less one: a 5 x 5 window with stride 2 is written as
  // 4, 4, 1, 1.
  size->SetKernelHMinus1(pooling.kernel[0] - 1);
  size->SetKernelWMinus1(pooling.kernel[1] - 1);
  size->SetStrideHMinus1(pooling.stride[0] - 1);
  size->SetStrideWMinus1(pooling.stride[1] - 1);
  size->SetPoolSizeReserved(0);
  // This stays zero because the requantisation shifts travel in the pad word below.
  size->SetOutputShift(0);

  const SQuantiValues q = GetSQuantiValues(pooling);
  // A tile below the top (or right of the left edge) of the map reads the rows (columns) of its
  // first window's padding from the input itself: the unit pads what its region read lacks.
  const T4<int32_t> cut = inst.GetInputRoiOffset(inst.GetInput(0));
  // The pad fields hold counts rather than flags, so the cut may be as large as the padding. With
  // padding 2, a tile at the top writes 2 and one whose rows above exist in the input writes 0.
  QXDK_ASSERT(cut.h >= 0 && cut.h <= pooling.padding[0] && cut.w >= 0 && cut.w <= pooling.padding[1]);
  auto pad = std::make_shared<isa::V31EltwisePoolPad>();
  pad->SetPadH(static_cast<uint32_t>(cut.h));
  pad->SetPadW(static_cast<uint32_t>(cut.w));
  pad->SetPadValue(pooling.pooling_mode_ == 0 ? -128 : 0);
  pad->SetSquantiA(static_cast<uint32_t>(q.second_shift));
  pad->SetSquantiShift(static_cast<uint32_t>(q.first_shift));
  pad->SetSquantiValue(q.multiplier);

  // The tensor words come first, output before input, and the unit's own three words close the
  // list.
  return {MakeRepeat(y, registers),
          MakeTensorRange(y),
          MakeTensorSize(y),
          MakeTensorStride(y),
          MakeTensorRange(x),
          MakeTensorSize(x),
          MakeTensorStride(x),
          eltwise,
          size,
          pad};
}

}  // namespace qxdk::v31

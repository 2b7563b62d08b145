// The per-instruction dispatch of the first generation: one table of Inst types for both chips
// that builds no-operations and returns itself, hands every other kind to its generator, lets
// views vanish and refuses the kinds that never reach this assembler; every list it returns is
// checked for complete instructions.
#include <memory>
#include <string>
#include <utility>

#include "backend/assembler/q7_assembler.h"
#include "backend/assembler/q7_generators.h"
#include "common/report.h"
#include "inst/all_insts.h"
#include "isa/q7/q7_instructions.h"
#include "march/q7q7a_config.h"

namespace qxdk {
namespace {

// Each row checks its own list at its own line, so a report tells which Inst type produced the
// incomplete instruction.
BInstList Complete(BInstList list, int line) { return RequireCompleteInsts(std::move(list), line); }

// The pointer form of dynamic_cast gives null on a mismatch instead of throwing. The generators
// receive the result as it is, so each case label must be paired with the class whose GetType()
// returns that label.
template <typename T>
const T* As(const Inst& inst) {
  return dynamic_cast<const T*>(&inst);
}

// Selects the row by the Inst's type code and the chip by `second_revision`, then passes the
// generator's list through Complete with the row's own line. A new Inst kind needs a row here and
// a generator for each chip; without a row it ends in the default branch.
BInstList Dispatch(bool second_revision, const MarchConfig& march_config, const CompilerOptions& options,
                   const RegisterIndexMap& registers, const Inst& inst) {
  // Also a pointer cast, so the caller has to pass a Q7Q7AConfig; any other MarchConfig would
  // become a null `march` for the generators.
  const auto* march = dynamic_cast<const Q7Q7AConfig*>(&march_config);
  const bool a = second_revision;
  const int32_t type = inst.GetType();
  switch (type) {
    case NOP:
      // The two make_shared results are unrelated pointer types, so one is converted to the base
      // pointer explicitly to give the conditional operator a common type. The braces then make a
      // list of one.
      return Complete({a ? std::shared_ptr<BInst>(std::make_shared<isa::Q7ANop>()) : std::make_shared<isa::Q7Nop>()},
                      __LINE__);
    case RETURN:
      return Complete(
          {a ? std::shared_ptr<BInst>(std::make_shared<isa::Q7AReturn>()) : std::make_shared<isa::Q7Return>()},
          __LINE__);
    // Listed explicitly so that these kinds stop with a message of their own rather than the
    // general one of the default branch.
    case QUANTI_INPUT:
    case SOFTMAX_OUTPUT:
      QXDK_UNREACHABLE("cannot assemble INST_CPU");
    case CONV: {
      const auto* conv = As<ConvInst>(inst);
      return Complete(a ? AssembleConvQ7A(march, conv) : AssembleConvQ7(march, conv), __LINE__);
    }
    case POOLING: {
      const auto* pooling = As<PoolingInst>(inst);
      return Complete(a ? AssemblePoolingQ7A(march, pooling) : AssemblePoolingQ7(march, pooling), __LINE__);
    }
    case ROI_RESIZE: {
      const auto* resize = As<RoiResizeInst>(inst);
      return Complete(a ? AssembleRoiResizeQ7A(march, resize) : AssembleRoiResizeQ7(march, resize), __LINE__);
    }
    case DETECTION_POST_PROCESS: {
      const auto* dpp = As<DetectionPostProcessInst>(inst);
      return Complete(a ? AssembleDetectionPostProcessQ7A(march, dpp) : AssembleDetectionPostProcessQ7(march, dpp),
                      __LINE__);
    }
    case LOAD: {
      const auto* load = As<LoadInst>(inst);
      // Loads are the only kind that needs the compiler options; the register map goes to loads
      // and stores alone.
      return Complete(
          a ? AssembleLoadQ7A(march, options, registers, load) : AssembleLoadQ7(march, options, registers, load),
          __LINE__);
    }
    case STORE: {
      const auto* store = As<StoreInst>(inst);
      return Complete(a ? AssembleStoreQ7A(march, registers, store) : AssembleStoreQ7(march, registers, store),
                      __LINE__);
    }
    case FETCH_ROI: {
      const auto* fetch = As<FetchRoiInst>(inst);
      return Complete(a ? AssembleFetchRoiQ7A(march, fetch) : AssembleFetchRoiQ7(march, fetch), __LINE__);
    }
    case CHECK: {
      const auto* check = As<CheckInst>(inst);
      // The check generators take no march, unlike the others.
      return Complete(a ? AssembleCheckQ7A(check) : AssembleCheckQ7(check), __LINE__);
    }
    case REORDER: {
      const auto* reorder = As<ReorderInst>(inst);
      // The reorder generators return a single instruction instead of a list, so the braces wrap
      // it for Complete.
      return Complete({a ? AssembleReorderQ7A(march, reorder) : AssembleReorderQ7(march, reorder)}, __LINE__);
    }
    case CHANNEL_MAX: {
      const auto* channel_max = As<ChannelMaxInst>(inst);
      return Complete(a ? AssembleChannelMaxQ7A(march, channel_max) : AssembleChannelMaxQ7(march, channel_max),
                      __LINE__);
    }
    case CONCAT_SPLIT:
    case RESHAPE:
      // Only the view form may arrive here. It yields an empty list, so the Inst adds no hardware
      // instruction; a form that really moves data must stop, or its work would be dropped
      // silently.
      if (!inst.GetViewMode()) QXDK_INTERNAL_ERROR("Come here, the instruction should be ddr layer");
      return Complete({}, __LINE__);
    case MOVE_TENSOR: {
      const auto* move = As<MoveTensorInst>(inst);
      return Complete(a ? AssembleMoveQ7A(march, move) : AssembleMoveQ7(march, move), __LINE__);
    }
    case CHANGE_VIEW:
      // The same rule as for the views above, but reported without a message, so the line
      // identifies the case.
      if (!inst.GetViewMode()) QXDK_INTERNAL_ERROR();
      return Complete({}, __LINE__);
    case SLICE_FILL: {
      const auto* fill = As<SliceFillInst>(inst);
      return Complete(a ? AssembleSliceFillQ7A(march, fill) : AssembleSliceFillQ7(march, fill), __LINE__);
    }
    // Reaching this row means the transformation named in the message did not replace the Inst
    // beforehand.
    case PAD_TENSOR:
    case SHUFFLE:
      QXDK_UNREACHABLE("should be converted to other instructions in Q7Q7AConfig::TransformInsts");
    default: {
      // Held in a named string so that the pointer from c_str() stays valid while the report uses
      // it.
      const std::string message = "inst type " + GetInstTypeName(type);
      QXDK_NOT_IMPLEMENTED(message.c_str());
    }
  }
}

}  // namespace

// Stops at the first instruction with an unset field; otherwise the list comes back unchanged and
// in the same order. An empty list passes, which the view rows rely on, but a null entry is not
// allowed because each one is dereferenced. Only the line comes from the caller, while the source
// id is the one used here.
BInstList RequireCompleteInsts(BInstList list, int line) {
  for (const std::shared_ptr<BInst>& inst : list) {
    if (!inst->AllFieldsAreSet()) ReportInternalError(QXDK_SOURCE_ID, line);
  }
  return list;
}

// Entry point for the first chip. The flag given to Dispatch, not the contents of `march`, decides
// which chip's generators run, so the caller must pick the entry that matches its march.
BInstList AssembleInstQ7(const MarchConfig& march, const CompilerOptions& options, const RegisterIndexMap& registers,
                         const Inst& inst) {
  return Dispatch(false, march, options, registers, inst);
}

// The second revision's counterpart, which shares the same table and so accepts and refuses the
// same Inst types.
BInstList AssembleInstQ7A(const MarchConfig& march, const CompilerOptions& options, const RegisterIndexMap& registers,
                          const Inst& inst) {
  return Dispatch(true, march, options, registers, inst);
}

}  // namespace qxdk

// First-generation check instructions: the check that waits for the units of a CheckInst's
// checked Insts, the hoisting of a single-unit check ahead of a run that needs its unit, and the
// wrapped second segment of a store with the check that waits for it.
#include <algorithm>
#include <map>
#include <vector>

#include "backend/assembler/q7_generator_support.h"
#include "backend/assembler/q7_generators.h"
#include "inst/detection_insts.h"
#include "inst/in_place_input.h"
#include "inst/shape_insts.h"
#include "inst/structure_insts.h"
#include "march/q7q7a_config.h"

namespace qxdk {
namespace {

// The unit fields of a check instruction, one bit each.
constexpr uint32_t kPostProcessStage2 = isa::q7_check::kPostProcessStage2;
constexpr uint32_t kPostProcessStage1 = isa::q7_check::kPostProcessStage1;
constexpr uint32_t kFetchRoiUnit = isa::q7_check::kFetchRoi;
constexpr uint32_t kStoreUnit = isa::q7_check::kStore;
constexpr uint32_t kLoadPyramidUnit = isa::q7_check::kLoadPyramid;
constexpr uint32_t kLoadUnit = isa::q7_check::kLoad;
constexpr uint32_t kUnitCount = isa::q7_check::kFieldCount;
constexpr int32_t kSliceFillCopyMode = 3;

// Per checkable Inst type, the fields its checkee sets, in order.
const std::map<int32_t, std::vector<uint32_t>>& CheckeeTable() {
  // CHANNEL_MAX occupies both post-process stages and so sets two fields. Types whose fields
  // depend on the Inst itself, such as LOAD, are handled in AssembleCheck's switch.
  static const std::map<int32_t, std::vector<uint32_t>> kTable = {
      {CONV, {isa::q7_check::kConv}},
      {POOLING, {isa::q7_check::kPooling}},
      {ROI_RESIZE, {isa::q7_check::kRoiResize}},
      {STORE, {isa::q7_check::kStore}},
      {FETCH_ROI, {isa::q7_check::kFetchRoi}},
      {REORDER, {isa::q7_check::kReorder}},
      {CHANNEL_MAX, {isa::q7_check::kPostProcessStage1, isa::q7_check::kPostProcessStage2}},
      {MOVE_TENSOR, {isa::q7_check::kFetchRoi}},
  };
  return kTable;
}

// Builds a check for a single unit in the chip family F. The other fields are set to 0 explicitly,
// not left unset.
template <typename F>
std::shared_ptr<typename F::Check> MakeCheckOf(uint32_t unit) {
  auto check = std::make_shared<typename F::Check>();
  for (uint32_t i = 0; i < kUnitCount; ++i) check->SetFieldValue(i, i == unit ? 1 : 0);
  return check;
}

// Merges the units of all checked Insts into one check instruction. A field can stand for just one
// instruction of its unit, so in most cases a field found already set is reported as an error.
template <typename F>
BInstList AssembleCheck(const CheckInst* inst) {
  if (inst == nullptr) QXDK_INTERNAL_ERROR();
  if (FindInPlaceInput(*inst) != nullptr) QXDK_INTERNAL_ERROR();
  if (inst->checked_insts.empty()) QXDK_INTERNAL_ERROR();
  auto check = std::make_shared<typename F::Check>();
  // The zeros are needed before the loop, which reads fields back to find a unit that is already
  // taken.
  for (uint32_t i = 0; i < kUnitCount; ++i) check->SetFieldValue(i, 0);
  // The FetchRoi unit is shared by fetches, moves and copy-mode slice fills. Slice fills may share
  // it among themselves; any other pair waits for two instructions of the unit at once, whichever
  // comes first.
  int32_t fetch_unit_user = -1;
  for (const std::shared_ptr<Inst>& checkee : inst->checked_insts) {
    const int32_t type = checkee->GetType();
    switch (type) {
      case LOAD: {
        // The source decides the unit: DDR and pyramid loads have a field each, so one of each may
        // share a check, while a load from the resizer adds nothing.
        const int32_t source = checkee->OutputAt()->attributes->input_source;
        if (source == kInputFromDdr) {
          if (check->GetFieldValue(kLoadUnit) == 1) QXDK_INTERNAL_ERROR("check two Load instructions at the same time");
          check->SetFieldValue(kLoadUnit, 1);
        } else if (source == kInputFromPyramid) {
          if (check->GetFieldValue(kLoadPyramidUnit) == 1) {
            QXDK_INTERNAL_ERROR("check two LoadPyramid instructions at the same time");
          }
          check->SetFieldValue(kLoadPyramidUnit, 1);
        } else if (source != kInputFromResizer) {
          QXDK_UNREACHABLE(nullptr);
        }
        break;
      }
      case DETECTION_POST_PROCESS: {
        const auto& dpp = dynamic_cast<const DetectionPostProcessInst&>(*checkee);
        // Stage 1 is waited for in any case, stage 2 just when flag_c is not zero.
        if (dpp.flag_c != 0) check->SetFieldValue(kPostProcessStage2, 1);
        check->SetFieldValue(kPostProcessStage1, 1);
        break;
      }
      case SLICE_FILL: {
        const auto& slice_fill = dynamic_cast<const SliceFillInst&>(*checkee);
        if (slice_fill.work_mode_ != kSliceFillCopyMode) {
          QXDK_UNREACHABLE("fix here when you implement new slice_fill work mode");
        }
        // Two slice fills pass, but a FETCH_ROI followed by a slice fill stops here. In the
        // reverse order the FETCH_ROI finds the field already set and stops in the default case.
        if (fetch_unit_user != -1 && fetch_unit_user != SLICE_FILL) {
          QXDK_INTERNAL_ERROR("check two ", GetInstTypeName(fetch_unit_user), " at the same time");
        }
        fetch_unit_user = SLICE_FILL;
        check->SetFieldValue(kFetchRoiUnit, 1);
        break;
      }
      default: {
        const auto row = CheckeeTable().find(type);
        if (row == CheckeeTable().end()) QXDK_INTERNAL_ERROR(GetInstTypeName(type), " should not be checked");
        for (const uint32_t field : row->second) {
          if (check->GetFieldValue(field) == 1) {
            QXDK_INTERNAL_ERROR("check two ", GetInstTypeName(type), " at the same time");
          }
          check->SetFieldValue(field, 1);
        }
        // Remembered for the slice fill test above, which cannot tell from the field alone who set
        // it.
        if (type == FETCH_ROI || type == MOVE_TENSOR) fetch_unit_user = type;
        break;
      }
    }
  }
  return {check};
}

// The check field of the unit that runs instructions of `opcode`; the post-process unit answers
// stage 1 (its stage 2 is never waited for alone). -1 for an opcode of no unit.
int32_t UnitFieldOfOpcode(uint32_t opcode) {
  // From 38 down the field is 41 - opcode, so 34 gives 7 and 32 gives 9. Opcode 39 has no unit and
  // 40 breaks the pattern, hence the explicit cases. The numbers must agree with the fields that
  // VminRebuild's Consume reads.
  switch (opcode) {
    case 41:
      return kPostProcessStage1;
    case 40:
      return 2;
    case 38:
      return 3;
    case 37:
      return 4;
    case 36:
      return 5;
    case 35:
      return 6;
    case 34:
      return 7;
    case 33:
      return 8;
    case 32:
      return 9;
    default:
      return -1;
  }
}

constexpr uint32_t kCheckOpcode = 8;

// Emits the part of a store that lies behind the wrap: a new DDR address, a second Store that
// takes over most fields of the first, and a check for the store unit.
template <typename F>
void EmitWrappedStoreSegment(Q7StoreSegmentState& state, uint32_t address, uint32_t bytes) {
  // The state must hold the first segment's two instructions in the same family F; otherwise these
  // reference casts throw std::bad_cast.
  const auto& first_set_up = dynamic_cast<const typename F::SetDdrAddr&>(*state.set_ddr_addr);
  const auto& store = dynamic_cast<const typename F::Store&>(*state.store);
  auto set_up = std::make_shared<typename F::SetDdrAddr>();
  set_up->SetParam3(address);
  set_up->SetParam2(bytes);
  set_up->SetParam0(0);
  set_up->SetParam1(first_set_up.GetParam1());
  auto segment = std::make_shared<typename F::Store>();
  segment->SetParam7(store.GetParam7());
  segment->SetParam4(store.GetParam4());
  segment->SetParam3(store.GetParam3());
  segment->SetParam0(store.GetParam0());
  segment->SetParam5(store.GetParam5());
  segment->SetParam6(store.GetParam6());
  segment->SetParam1(0);
  // The second segment begins where the first total - bytes bytes end.
  const int32_t rows = static_cast<int32_t>((state.total_bytes - bytes) / state.row_bytes);
  const SramPosition wrapped = state.start.Advance(state.march, rows, state.source->sram_range);
  // The field counts in groups of four slices: slice 64 becomes 16.
  segment->SetParam2(static_cast<uint32_t>(wrapped.slice_id) / 4u);
  state.output->push_back(set_up);
  state.output->push_back(segment);
  state.output->push_back(MakeCheckOf<F>(kStoreUnit));
}

}  // namespace

BInstList AssembleCheckQ7(const CheckInst* inst) { return AssembleCheck<Q7Family>(inst); }
BInstList AssembleCheckQ7A(const CheckInst* inst) { return AssembleCheck<Q7AFamily>(inst); }

void EmitWrappedStoreSegmentQ7(Q7StoreSegmentState& state, uint32_t address, uint32_t bytes) {
  EmitWrappedStoreSegment<Q7Family>(state, address, bytes);
}
void EmitWrappedStoreSegmentQ7A(Q7StoreSegmentState& state, uint32_t address, uint32_t bytes) {
  EmitWrappedStoreSegment<Q7AFamily>(state, address, bytes);
}

// Appends run to the output, after making sure that no instruction of the given opcode is still
// outstanding. If one is, the check that waits for it is taken from its later place in input and
// emitted before run.
void HoistSingleUnitCheck(Q7AssemblyState& state, uint32_t opcode, const BInstList& run, const BInstList& input,
                          size_t position) {
  const auto busy = std::find_if(state.outstanding.begin(), state.outstanding.end(),
                                 [&](const std::shared_ptr<BInst>& b) { return b->GetOpcode() == opcode; });
  if (busy == state.outstanding.end()) {
    state.output.insert(state.output.end(), run.begin(), run.end());
    return;
  }
  // A copy, not a reference: std::remove below shifts the list's elements while it compares them
  // with this value.
  const std::shared_ptr<BInst> waited = *busy;
  // The run uses the unit itself and is not entered as outstanding, so it must end with its own
  // check.
  if (run.empty() || run.back()->GetOpcode() != kCheckOpcode) QXDK_INTERNAL_ERROR();
  const int32_t waited_unit = UnitFieldOfOpcode(waited->GetOpcode());
  std::shared_ptr<BInst> hoisted;
  // Starts at the caller's current position and stops at the first check for the awaited unit.
  for (size_t i = position; i < input.size() && hoisted == nullptr; ++i) {
    const auto* check = dynamic_cast<const isa::Q7FamilyBInst*>(input[i].get());
    if (check == nullptr || check->GetOpcode() != kCheckOpcode) continue;
    uint32_t units = 0;
    int32_t unit = -1;
    // Fields 0 and 1 are the two post-process stages, counted together below so that a check with
    // both set still counts as one unit.
    for (uint32_t field = 2; field < kUnitCount; ++field) {
      if (check->GetFieldValue(field) == 1) {
        ++units;
        unit = static_cast<int32_t>(field);
      }
    }
    if (check->GetFieldValue(kPostProcessStage1) == 1 || check->GetFieldValue(kPostProcessStage2) == 1) {
      ++units;
      unit = kPostProcessStage1;
    }
    // Both rules apply to each check passed on the way, not just to the one wanted: a check for
    // two units ends the search with an error even when neither is the awaited one.
    if (units == 0) q7_generators::ReportInternalErrorAndExit(QXDK_SOURCE_ID, __LINE__, "No checkee");
    if (units > 1) q7_generators::ReportInternalErrorAndExit(QXDK_SOURCE_ID, __LINE__, "Multi checkee not implemented");
    if (unit == waited_unit) hoisted = input[i];
  }
  if (hoisted == nullptr) q7_generators::ReportInternalErrorAndExit(QXDK_SOURCE_ID, __LINE__, "Check not found");
  state.output.push_back(hoisted);
  // Lets the rebuild recognise the check by its address when it reaches the old place, and leave
  // it out there.
  state.hoisted_checks.insert(hoisted.get());
  // The instruction is now checked, so it must no longer be open for a later check to take.
  state.outstanding.erase(std::remove(state.outstanding.begin(), state.outstanding.end(), waited),
                          state.outstanding.end());
  state.output.insert(state.output.end(), run.begin(), run.end());
}

}  // namespace qxdk

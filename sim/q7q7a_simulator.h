// Q7Q7ASimulator, the instruction-level simulator of the first generation ("Q7 " and "Q7A"): its
// state, the table of per-instruction handlers, the protocol every handler follows (units,
// outstanding instructions, settings, timing records), the hazard test, the Check instruction and
// the resizer set-up of a function call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

#include "hwmodel/simulator.h"
#include "isa/binst.h"

namespace qxdk {

class Q7Q7AConfig;

/// The units a first-generation data instruction occupies until a Check waits for it.
enum class InstUnit : int32_t {
  kLoad = 0,  ///< Load and LoadPyramid
  kStore = 1,
  kReorder = 2,
  kFetchRoi = 3,
  kConv = 4,
  kPooling = 5,
  kRoiResize = 6,
  kPostProcessStage1 = 7,  ///< PostProcess occupies both stages
  kPostProcessStage2 = 8,
};

class Q7Q7ASimulator;

/// One instruction's handler: the simulator and the instruction (of the Q7 classes in the Q7
/// table, of the Q7A classes in the Q7A table).
using Q7Handler = void (*)(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst);

/// The handlers by opcode: 7, 32-38, 40 and 41. The Check (8) is run by the executor itself.
const std::map<uint32_t, Q7Handler>& Q7HandlerTable(bool second_revision);

class Q7Q7ASimulator : public Simulator {
 public:
  /// Takes the configuration its creator made for "Q7 " or "Q7A" (a Q7Q7AConfig, or, in tests,
  /// any configuration of such a march).
  Q7Q7ASimulator(std::unique_ptr<MarchConfig> march_config, int32_t core_index);
  ~Q7Q7ASimulator() override;

  /// Runs one call: ExecuteQ7AFunccall on "Q7A", ExecuteQ7Funccall on any other march.
  void RunFunccall(const FunccallRunContext& context) override;
  /// The instruction front end of each chip: the call's registers, the resizer fill, the pairing
  /// of every asynchronous instruction with a Check (before anything runs), each instruction in
  /// order through its handler with the two clocks advanced, then the end-of-call rules.
  void ExecuteQ7Funccall(const FunccallRunContext& context);
  void ExecuteQ7AFunccall(const FunccallRunContext& context);
  /// A Q7Funccall for "Q7 ", a Q7AFunccall for "Q7A".
  std::shared_ptr<isa::Funccall> DecodeFunccall(const uint8_t* descriptor) const override;
  void FillResizerBuffer(const ResizerFillRequest& request) override;
  /// Checks the resizer fields of the running call ("Funccall error deteced" and abort when one
  /// is outside the resizer's limits) and fills the resizer buffer from them, unless the call
  /// disables the resizer.
  void FillResizerBufferForFunccall(const FunccallRunContext& context) override;
  void DumpPmuRecordLog(const std::string&, const uint8_t*, uint32_t) override {}

  /// Appends a timing record for `inst` (empty name, zero offsets and bases) to `tqf_records`;
  /// its index there.
  size_t MakeTQFForSim(const std::shared_ptr<const BInst>& inst);
  /// Removes every pending setting of `opcode` that `skip` (when given) does not skip, and returns
  /// it when there was exactly one; none or several abort with "Instruction error detected" (the
  /// settings taken have left the pending list by then).
  std::shared_ptr<const BInst> TakeSetting(uint32_t opcode, const std::function<bool(const BInst&)>& skip = {});
  /// The outstanding entry of `inst`, made when absent, with its units set to `units`.
  AccessRecord& StartOutstanding(const std::shared_ptr<const BInst>& inst, const std::vector<InstUnit>& units);
  /// Aborts with "Instruction errors detected" when two outstanding instructions share a unit,
  /// an SRAM slice or a device-memory range.
  void CheckHazards() const;
  /// The Check instruction: the hazard test, its timing record, the instructions it waits for
  /// leave `outstanding`, and its record finishes no earlier than four cycles after each clock
  /// nor earlier than any of them. The executor advances the clocks by the record's two bases.
  void RunCheck(const std::shared_ptr<const BInst>& check);

  // ---- Members, in declaration order ----
  uint16_t pp_output_count = 0;
  bool pp_sequence_open = false;
  bool pp_sequence_done = false;
  uint32_t roi_resize_slice = 0;
  bool load_seen = false;
  /// The configuration as the first generation's; null when it is not one.
  const Q7Q7AConfig* config = nullptr;
  /// The asynchronous instructions that were outstanding together with another one (the front
  /// end's pairing pass fills it; the transfer handlers add their overlap penalty for them).
  std::unordered_set<const BInst*> async_insts;

  // ---- Members of the front end and its handlers ----
  /// The handlers by opcode, from Q7HandlerTable of the chip; tests may replace entries.
  std::map<uint32_t, Q7Handler> handlers;
  /// Set by a load into the extra SRAM area past the last slice; cleared at the start of a call.
  bool extra_area_loaded = false;
  /// The block index of the last ROI-resize output while it is pending (set by the ROI-resize
  /// handlers with `roi_resize_slice`); non-zero at the end of the second revision's last call
  /// fails the call.
  int32_t roi_resize_pending = 0;
  /// The entry flag of a call; the constructor clears it.
  bool in_funccall = false;

  /// The part of a call after its instructions are decoded (and the instruction index filled):
  /// the pairing pass, every instruction in order, the end-of-call rules.
  void RunDecodedInstructions(const BInstList& insts, bool second_revision);

 private:
  void ExecuteFunccall(const FunccallRunContext& context, bool second_revision);
};

}  // namespace qxdk

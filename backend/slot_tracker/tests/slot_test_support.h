// What the slot-tracker tests share: a small second-generation march whose per-Inst answers the
// tests choose, an Inst of a chosen kind that touches its whole tensors, tensors placed in SRAM
// slots or kept outside SRAM, and an assembler that checks every Inst.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/slot_tracker/schedule_result.h"
#include "common/sram_range.h"
#include "inst/inst.h"
#include "isa/assembler.h"
#include "testsupport/fake_march_config.h"

namespace qxdk::slot_test {

/// Slices per slot in every test march.
inline constexpr uint32_t kSliceUnit = 4;
/// Lines per slice in every test march.
inline constexpr uint32_t kLines = 64;

/// A second-generation march of `slots` slots of four slices of 64 lines, with `conv_modules`
/// convolution modules. Cycles, modules, registers and added slots are looked up by Inst id (an
/// Inst without facts costs 1 cycle and needs nothing); the last SRAM position of a tensor is the
/// one given when it was placed.
class SlotTestMarch : public testing::FakeMarchConfig {
 public:
  struct Facts {
    uint64_t cycles = 1;
    std::vector<uint32_t> modules;
    std::vector<uint32_t> registers;
    std::vector<uint32_t> extra_registers;
    std::vector<uint32_t> used_slots;  ///< slots the march adds to the touched ones
  };

  explicit SlotTestMarch(uint32_t slots, uint32_t conv_modules = 1, uint32_t code = kMarchV31);

  std::vector<uint32_t> GetTnxModuleId(const Inst& inst) const override;
  std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst& inst) const override;
  std::vector<uint32_t> GetUsedRegisters(const Inst& inst) const override;
  std::vector<uint32_t> GetExtraRegisters(const Inst& inst) const override;
  void MarkUsedSlots(const Inst& inst, std::vector<bool>* slots, uint32_t slot_count,
                     uint32_t slices_per_slot) const override;
  SramPosition GetTensorLastSramPosition(const Inst& inst, const Tensor& tensor, int32_t* wraps) const override;
  bool IsSimpleLoadStore(const Inst& inst) const override;

  Facts& Of(const Inst& inst) { return facts[inst.id]; }

  std::map<int32_t, Facts> facts;
  std::map<const Tensor*, SramPosition> last_positions;
};

/// An Inst of kind `type` that reads and writes the whole of each of its tensors.
class TestInst : public Inst {
 public:
  TestInst(std::string name, int32_t type, std::vector<std::shared_ptr<Tensor>> in,
           std::vector<std::shared_ptr<Tensor>> out, bool view = false);
  TestInst(const TestInst&) = default;

  std::shared_ptr<Inst> Clone() const override { return CloneAs<TestInst>(); }
  void Accept(InstVisitor&, void*) override {}
  int32_t GetType() const override { return type_; }
  bool GetViewMode() const override { return view_; }
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                        const RoiInferOptions& options) const override;
  Roi GetTensorSramRoi(const Tensor* tensor, const MarchConfig* march) const override;
  bool IsEqual(const Inst& other) const override { return other.GetType() == type_; }
  uint64_t Hash() const override { return static_cast<uint64_t>(type_); }

 private:
  int32_t type_;
  bool view_;
};

/// A feature that takes no part in SRAM allocation (its range unset).
std::shared_ptr<Tensor> OffChip(const std::string& name, int32_t kind = 0);

/// A tensor of kind `kind` in SRAM: `rows` rows of slice groups of one slot from the first slice
/// of `slot`, its accesses running from line `first_line` of the first row to line `last_line` of
/// the last row (registered in `march` as its last position).
std::shared_ptr<Tensor> InSlots(SlotTestMarch& march, const std::string& name, uint32_t slot, uint32_t rows = 1,
                                uint32_t first_line = 0, uint32_t last_line = kLines - 1, int32_t kind = 0);

/// An Inst of an ordinary kind (MOVE_TENSOR) with one output; without tensors given it reads and
/// writes tensors outside SRAM.
std::shared_ptr<Inst> Op(const std::string& name, std::vector<std::shared_ptr<Tensor>> in = {},
                         std::shared_ptr<Tensor> out = nullptr);

/// An assembler whose check of an Inst is a CheckInst named after it with "_check" appended; with
/// `checks` false it makes none.
class CheckingAssembler : public Assembler {
 public:
  explicit CheckingAssembler(bool checks = true) : checks_(checks) {}
  std::shared_ptr<CheckInst> MakeCheck(const std::shared_ptr<Inst>& inst) const override;
  std::shared_ptr<BInst> MakeNop() const override;
  std::shared_ptr<BInst> MakeReturn() const override;
  BInstList AssembleInst(const MarchConfig& march, const CompilerOptions& options, const RegisterIndexMap& registers,
                         const Inst& inst) const override;
  BInstList AssembleInsts(const MarchConfig& march, const BInstList& insts, const WorkaroundBuffers& buffers,
                          const RegisterIndexMap& registers) const override;
  WorkaroundBuffers GetWorkaroundBuffers(const MarchConfig& march, const CompilerOptions& options) const override;

 private:
  bool checks_;
};

/// The names of `result`'s Insts in order.
std::vector<std::string> Names(const ScheduleResult& result);

}  // namespace qxdk::slot_test

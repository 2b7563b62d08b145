// The slot-tracker tests' march, Inst, tensors and assembler.
#include "backend/slot_tracker/tests/slot_test_support.h"

#include "common/report.h"
#include "common/tqf_base.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"
#include "runtime/layout/layout_table.h"

namespace qxdk::slot_test {

// Sizes come in slots but are stored in slices: SlotTestMarch(16) gets slice_num = 16 * 4 = 64.
// Both the base class and min_slice_group_width receive kSliceUnit, the same factor InSlots uses
// to turn a slot into its first slice.
SlotTestMarch::SlotTestMarch(uint32_t slots, uint32_t conv_modules, uint32_t code)
    : FakeMarchConfig(code, 8, kSliceUnit) {
  slice_num = slots * kSliceUnit;
  slice_height = kLines;
  min_slice_group_width = kSliceUnit;
  conv_config.module_num = conv_modules;
}

std::vector<uint32_t> SlotTestMarch::GetTnxModuleId(const Inst& inst) const {
  // Looks up with find because the method is const and operator[] would insert; an Inst no test
  // has described gets an empty list.
  const auto it = facts.find(inst.id);
  return it == facts.end() ? std::vector<uint32_t>{} : it->second.modules;
}

std::shared_ptr<TQFBase> SlotTestMarch::EvaluateInstPerformance(const Inst& inst) const {
  auto record = std::make_shared<TQFBase>();
  const auto it = facts.find(inst.id);
  // The fallback of 1 equals the default of Facts::cycles, so calling Of to set some other fact
  // leaves the cost unchanged.
  record->cost = it == facts.end() ? 1 : it->second.cycles;
  return record;
}

std::vector<uint32_t> SlotTestMarch::GetUsedRegisters(const Inst& inst) const {
  const auto it = facts.find(inst.id);
  return it == facts.end() ? std::vector<uint32_t>{} : it->second.registers;
}

std::vector<uint32_t> SlotTestMarch::GetExtraRegisters(const Inst& inst) const {
  const auto it = facts.find(inst.id);
  return it == facts.end() ? std::vector<uint32_t>{} : it->second.extra_registers;
}

void SlotTestMarch::MarkUsedSlots(const Inst& inst, std::vector<bool>* slots, uint32_t slot_count, uint32_t) const {
  const auto it = facts.find(inst.id);
  // With nothing to add, the caller's vector keeps its size as well as its contents.
  if (it == facts.end() || it->second.used_slots.empty()) return;
  // Only grows the vector, so marks already set by the caller survive. A slot beyond the end then
  // makes at() throw std::out_of_range instead of writing outside it.
  if (slots->size() < slot_count) slots->resize(slot_count, false);
  for (const uint32_t slot : it->second.used_slots) slots->at(slot) = true;
}

SramPosition SlotTestMarch::GetTensorLastSramPosition(const Inst&, const Tensor& tensor, int32_t* wraps) const {
  *wraps = 0;
  // The key is the tensor object itself, not its name, and the Inst plays no part. A tensor that
  // InSlots did not place has no entry, and at() throws std::out_of_range.
  return last_positions.at(&tensor);
}

bool SlotTestMarch::IsSimpleLoadStore(const Inst& inst) const { return inst.IsLoadStore(); }

TestInst::TestInst(std::string name, int32_t type, std::vector<std::shared_ptr<Tensor>> in,
                   std::vector<std::shared_ptr<Tensor>> out, bool view)
    : Inst(std::move(name), std::move(in), std::move(out)), type_(type), view_(view) {}

// Ignores the requested output regions and returns one Roi per tensor, inputs and outputs alike,
// running from offset 0 over the real dimensions.
std::vector<Roi> TestInst::InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const {
  std::vector<Roi> rois;
  for (uint32_t i = 0; i < GetInputOutputNumber(); ++i) {
    rois.emplace_back(T4<int32_t>(0, 0, 0, 0), GetInputOutput(i)->GetRealDim());
  }
  return rois;
}

Roi TestInst::GetTensorSramRoi(const Tensor* tensor, const MarchConfig*) const {
  // A tensor that needs no SRAM has no region there and gets a default Roi; the others are covered
  // whole.
  if (!tensor->IsSramNeeded()) return Roi();
  return Roi(T4<int32_t>(0, 0, 0, 0), tensor->GetRealDim());
}

namespace {

// Two 32-channel blocks: 64 bytes, two SRAM words of a four-slice group.
std::shared_ptr<Tensor> Block(const std::string& name, int32_t kind) {
  auto t = Tensor::Create(name, kind, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({2, 1, 1, 32});
  t->attributes->layout = LAYOUT_NCHW_2N32C;
  return t;
}

}  // namespace

std::shared_ptr<Tensor> OffChip(const std::string& name, int32_t kind) {
  auto t = Block(name, kind);
  // No last position is registered here, so asking SlotTestMarch for one throws.
  t->attributes->is_sram_needed = false;
  return t;
}

std::shared_ptr<Tensor> InSlots(SlotTestMarch& march, const std::string& name, uint32_t slot, uint32_t rows,
                                uint32_t first_line, uint32_t last_line, int32_t kind) {
  auto t = Block(name, kind);
  t->attributes->is_sram_needed = true;
  // Rows are one slot wide and therefore fill consecutive slots: slot 3 with 2 rows starts at
  // slice 12, and its last row starts at slice (3 + 2 - 1) * 4 = 16, which is slot 4.
  t->sram_range = SramRange(kSliceUnit, kLines, slot * kSliceUnit, rows);
  t->sram_position = SramPosition(static_cast<int32_t>(slot * kSliceUnit), static_cast<int32_t>(first_line));
  // The map holds a plain pointer and does not keep the tensor alive; assignment replaces an entry
  // left by an earlier tensor at the same address. rows must be at least 1, since slot 0 with 0
  // rows would wrap the unsigned subtraction.
  march.last_positions[t.get()] =
      SramPosition(static_cast<int32_t>((slot + rows - 1) * kSliceUnit), static_cast<int32_t>(last_line));
  return t;
}

std::shared_ptr<Inst> Op(const std::string& name, std::vector<std::shared_ptr<Tensor>> in,
                         std::shared_ptr<Tensor> out) {
  // Gives each Inst an output of its own, "a" writing "a_out", so Insts built without tensors have
  // none in common.
  if (out == nullptr) out = OffChip(name + "_out");
  return std::make_shared<TestInst>(name, MOVE_TENSOR, std::move(in), std::vector<std::shared_ptr<Tensor>>{out});
}

std::shared_ptr<CheckInst> CheckingAssembler::MakeCheck(const std::shared_ptr<Inst>& inst) const {
  // Null stands for no check: a schedule of Op("a") is then just "a" instead of "a", "a_check".
  if (!checks_) return nullptr;
  return std::make_shared<CheckInst>(inst->name + "_check", inst);
}
// This override and the ones below yield no value, so the class serves scheduling tests and cannot
// assemble anything.
std::shared_ptr<BInst> CheckingAssembler::MakeNop() const { QXDK_NOT_IMPLEMENTED("test"); }
std::shared_ptr<BInst> CheckingAssembler::MakeReturn() const { QXDK_NOT_IMPLEMENTED("test"); }
BInstList CheckingAssembler::AssembleInst(const MarchConfig&, const CompilerOptions&, const RegisterIndexMap&,
                                          const Inst&) const {
  QXDK_NOT_IMPLEMENTED("test");
}
BInstList CheckingAssembler::AssembleInsts(const MarchConfig&, const BInstList&, const WorkaroundBuffers&,
                                           const RegisterIndexMap&) const {
  QXDK_NOT_IMPLEMENTED("test");
}
WorkaroundBuffers CheckingAssembler::GetWorkaroundBuffers(const MarchConfig&, const CompilerOptions&) const {
  QXDK_NOT_IMPLEMENTED("test");
}

// Checks are elements of result.insts too, so their "_check" names appear at the places where they
// were scheduled.
std::vector<std::string> Names(const ScheduleResult& result) {
  std::vector<std::string> names;
  for (const auto& inst : result.insts) names.push_back(inst->name);
  return names;
}

}  // namespace qxdk::slot_test

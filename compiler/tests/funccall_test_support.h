// What the tests of the function-call steps share: a march whose registers and cycles per Inst
// the tests choose, and a Compiler holding hand-built accelerator segments.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/tqf_base.h"
#include "compiler/compiler.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/structure_insts.h"
#include "isa/assembler.h"
#include "march/interface/march_types.h"
#include "testsupport/fake_march_config.h"

namespace qxdk::testing {

/// A march of the chosen generation whose register requirements and cycles are looked up by
/// Inst id; an Inst without facts costs 1 cycle and needs no register.
class FunccallTestMarch : public FakeMarchConfig {
 public:
  explicit FunccallTestMarch(uint32_t code = kMarchV31, bool second_generation = true) : FakeMarchConfig(code, 4, 8) {
    is_second_generation = second_generation;
    register_num = second_generation ? 12 : 6;
    frequency_mhz = 600;
  }
  std::set<RegisterRequirement> GetRequiredRegisters(const Inst& inst) const override {
    const auto it = registers.find(inst.id);
    return it == registers.end() ? std::set<RegisterRequirement>{} : it->second;
  }
  std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst& inst) const override {
    auto record = std::make_shared<TQFBase>();
    const auto it = cycles.find(inst.id);
    record->cost = it == cycles.end() ? 1 : it->second;
    return record;
  }

  bool CheckBInstSequence(uint32_t, const std::vector<std::shared_ptr<BInst>>&, uint32_t) const override {
    return preemptible;
  }

  std::map<int32_t, std::set<RegisterRequirement>> registers;
  std::map<int32_t, uint64_t> cycles;
  bool preemptible = true;
};

/// A hardware instruction of a chosen kind whose encoded word is its kind and its tag.
class TestBInst : public BInst {
 public:
  explicit TestBInst(uint32_t kind, uint32_t tag = 0) : kind_(kind), tag_(tag) {}
  uint32_t GetInstKind() const override { return kind_; }
  uint32_t GetOpcode() const override { return kind_; }
  std::string GetName() const override { return "T" + std::to_string(kind_); }
  uint32_t GetEncodedSize() const override { return 8; }
  void Encode(uint8_t* out) const override {
    std::memcpy(out, &kind_, 4);
    std::memcpy(out + 4, &tag_, 4);
  }
  bool AllFieldsAreSet() const override { return true; }
  std::shared_ptr<BInst> Clone() const override { return std::make_shared<TestBInst>(*this); }
  uint32_t tag() const { return tag_; }

 private:
  uint32_t kind_;
  uint32_t tag_;
};

/// An assembler that checks the Insts of the kinds in `checked`, makes the hardware instructions
/// given per Inst id (none for the others) and leaves a call's list as it is.
class TestAssembler : public Assembler {
 public:
  explicit TestAssembler(std::set<int32_t> checked_kinds = {}) : checked(std::move(checked_kinds)) {}
  std::shared_ptr<CheckInst> MakeCheck(const std::shared_ptr<Inst>& inst) const override {
    if (!checked.contains(inst->GetType())) return nullptr;
    return std::make_shared<CheckInst>(inst->name + "_check", inst);
  }
  std::shared_ptr<BInst> MakeNop() const override { return std::make_shared<TestBInst>(1); }
  std::shared_ptr<BInst> MakeReturn() const override { return std::make_shared<TestBInst>(2); }
  BInstList AssembleInst(const MarchConfig&, const CompilerOptions&, const RegisterIndexMap& numbering,
                         const Inst& inst) const override {
    registers_seen.push_back(numbering);
    const auto it = made.find(inst.id);
    if (it == made.end()) return {};
    BInstList copies;
    for (const auto& binst : it->second) copies.push_back(binst->Clone());
    return copies;
  }
  BInstList AssembleInsts(const MarchConfig&, const BInstList& insts, const WorkaroundBuffers&,
                          const RegisterIndexMap&) const override {
    return insts;
  }
  WorkaroundBuffers GetWorkaroundBuffers(const MarchConfig&, const CompilerOptions&) const override { return {}; }

  std::set<int32_t> checked;
  std::map<int32_t, BInstList> made;
  mutable std::vector<RegisterIndexMap> registers_seen;
};

/// A register requirement of kind 1 told apart by its first value.
inline RegisterRequirement Register(uint32_t value, int32_t kind = 1) {
  RegisterRequirement r;
  r.kind = kind;
  r.values[0] = value;
  return r;
}

/// A Compiler with a FunccallTestMarch and the segments the test adds.
struct FunccallFixture {
  explicit FunccallFixture(uint32_t code = kMarchV31, bool second_generation = true)
      : compiler(OptionsFor(code), MakeChain({POOLING}), RecordingSteps(log)) {
    auto owned = std::make_unique<FunccallTestMarch>(code, second_generation);
    march = owned.get();
    compiler.march_config = std::move(owned);
    auto test_assembler = std::make_unique<TestAssembler>();
    assembler = test_assembler.get();
    compiler.assembler = std::move(test_assembler);
  }
  CodegenState& AddSegment(std::vector<std::shared_ptr<Inst>> insts, uint32_t cpu_operator = 0) {
    CodegenState segment;
    segment.index = static_cast<uint32_t>(compiler.segments.size());
    segment.insts = std::move(insts);
    segment.cpu_operator = cpu_operator;
    compiler.segments.push_back(std::move(segment));
    return compiler.segments.back();
  }

  std::vector<std::string> log;
  Compiler compiler;
  FunccallTestMarch* march = nullptr;
  TestAssembler* assembler = nullptr;
};

/// The bytes of a function call's entry as the writer copies them.
inline std::vector<uint8_t> EntryBytes(const FunccallRecord& call) {
  const FunccallInfo info = call.InfoImage();
  std::vector<uint8_t> bytes(sizeof(info));
  std::memcpy(bytes.data(), &info, sizeof(info));
  return bytes;
}

template <typename T>
T ReadAt(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

/// The names of the Insts of each function call of `segment`.
inline std::vector<std::vector<std::string>> CallNames(const CodegenState& segment) {
  std::vector<std::vector<std::string>> names;
  for (const FunccallRecord& call : segment.funccalls) {
    names.emplace_back();
    for (const auto& inst : call.insts) names.back().push_back(inst->name);
  }
  return names;
}

}  // namespace qxdk::testing

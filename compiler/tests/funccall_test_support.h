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

  std::map<int32_t, std::set<RegisterRequirement>> registers;
  std::map<int32_t, uint64_t> cycles;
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

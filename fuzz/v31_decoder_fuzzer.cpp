// Fuzz target: arbitrary words as a second-generation instruction block, decoded by
// DecodeBinaryInstructions from simulated device memory. A decoded block must hold every word
// as an instruction whose word decodes to itself again, with its index and offset mapped; a
// refused word must be one of the decoder's user errors with status 2.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "fuzz/fuzz_support.h"
#include "hwmodel/v31_decoder.h"
#include "hwmodel/v31_simulator.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"

namespace {

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A check or interrupt selector with a non-zero register id fails the decoder's assertion by
// design; such words are left out of the block.
bool HasAssertedKey(uint64_t word) {
  const uint64_t selector = word & 0xF;
  return (selector == 0 || selector == 15) && ((word >> 4) & 0x7F) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxdk::fuzz::PrepareFuzzProcess();
  static qxdk::V31Simulator simulator(qxdk::MakeMarchConfig(qxdk::kMarchV31));
  std::vector<uint8_t> memory;
  for (size_t at = 0; at + 8 <= size && memory.size() < 8 * 256; at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, data + at, 8);
    if (HasAssertedKey(word)) continue;
    memory.insert(memory.end(), data + at, data + at + 8);
  }
  const uint32_t count = static_cast<uint32_t>(memory.size() / 8);
  memory.resize(memory.size() + 8);
  simulator.tnx_memory_base = memory.data();
  simulator.tnx_memory_size = static_cast<uint32_t>(memory.size());
  try {
    const qxdk::BInstList insts = qxdk::DecodeBinaryInstructions(simulator, 0, count);
    if (insts.size() != count || simulator.inst_index.size() != count) std::abort();
    for (uint32_t i = 0; i < count; ++i) {
      const auto* inst = dynamic_cast<const qxdk::isa::V31BInst*>(insts[i].get());
      if (inst == nullptr || simulator.inst_index.at(inst) != i || simulator.inst_offset.at(inst) != 8 * i) {
        std::abort();
      }
      uint64_t word = 0;
      std::memcpy(&word, memory.data() + 8 * i, 8);
      if (inst->GetGo() != (((word >> 11) & 1) != 0)) std::abort();
      if (qxdk::GetV31DecodingKey(inst->EncodeWord()) != qxdk::GetV31DecodingKey(word)) std::abort();
      const std::shared_ptr<qxdk::isa::V31BInst> again = qxdk::DecodeV31Word(inst->EncodeWord());
      if (again == nullptr || again->GetName() != inst->GetName() || again->EncodeWord() != inst->EncodeWord()) {
        std::abort();
      }
    }
  } catch (const qxdk::UserError& error) {
    if (error.status() != 2) std::abort();
    if (!StartsWith(error.text(), "ERROR: unrecognized V31 opcode ") &&
        !StartsWith(error.text(), "ERROR: invalid V31 instruction word 0x")) {
      std::abort();
    }
  }
  simulator.tnx_memory_base = nullptr;
  simulator.tnx_memory_size = 0;
  return 0;
}

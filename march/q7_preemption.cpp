// Whether a first-generation function call may be pre-empted, read from its hardware instructions.
#include <memory>
#include <vector>

#include "common/report.h"
#include "isa/q7_decoding.h"
#include "isa/q7_instructions.h"
#include "march/q7q7a_config.h"

namespace qxdk {

namespace {

// The walk over one chip's classes. A Load whose first slice lies at or above `slice_num` fills
// the special storage region above the ordinary slices; after it a PostProcess without its
// leading flag makes the call unsafe to pre-empt until a Store with its leading flag follows. The
// same PostProcess before any such Load makes it unsafe at once.
template <bool kSecondRevision>
bool WalkForPreemption(const std::vector<std::shared_ptr<const isa::Q7BInst>>& instructions, uint32_t slice_num) {
  bool result = true;
  bool armed = false;
  for (const auto& inst : instructions) {
    if (inst == nullptr) continue;
    if (inst->IsSecondRevision() != kSecondRevision) {
      QXDK_INTERNAL_ERROR("a hardware instruction of the other chip in a function call of ",
                          kSecondRevision ? MarchDisplayName(kMarchQ7A) : MarchDisplayName(kMarchQ7));
    }
    if (const auto* load = isa::AsQ7<isa::Q7LoadT<kSecondRevision>>(inst.get())) {
      if (static_cast<uint64_t>(load->sram_start.Get()) * 4 >= slice_num) armed = true;
    } else if (const auto* post_process = isa::AsQ7<isa::Q7PostProcessT<kSecondRevision>>(inst.get())) {
      if (post_process->leading_flag.Get() == 1) continue;
      if (!armed) return false;
      result = false;
    } else if (const auto* store = isa::AsQ7<isa::Q7StoreT<kSecondRevision>>(inst.get())) {
      if (store->leading_flag.Get() != 0) result = true;
    }
  }
  return result;
}

// A hardware instruction back from its 8-byte word, through the instruction set's decoder of the
// march's chip.
std::shared_ptr<const isa::Q7BInst> DecodeInstructionWord(uint32_t march, const std::vector<uint8_t>& word) {
  if (word.size() != 8) QXDK_INTERNAL_ERROR("a first-generation instruction word of ", word.size(), " bytes");
  if (march == kMarchQ7A) return isa::DecodeQ7AInst(word.data());
  return isa::DecodeQ7Inst(word.data());
}

}  // namespace

bool Q7Q7AConfig::CanEnablePreemption(const std::vector<std::shared_ptr<const isa::Q7BInst>>& instructions) const {
  if (march == kMarchQ7A) return WalkForPreemption<true>(instructions, slice_num);
  return WalkForPreemption<false>(instructions, slice_num);
}

bool Q7Q7AConfig::CanEnablePreemption(uint32_t /*mask*/, const std::vector<std::vector<uint8_t>>& instructions,
                                      uint32_t /*bit*/) const {
  std::vector<std::shared_ptr<const isa::Q7BInst>> decoded;
  decoded.reserve(instructions.size());
  for (const auto& word : instructions) decoded.push_back(word.empty() ? nullptr : DecodeInstructionWord(march, word));
  return CanEnablePreemption(decoded);
}

}  // namespace qxdk

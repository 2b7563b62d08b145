// Whether a first-generation function call may be pre-empted, read from its hardware instructions.
#include <memory>
#include <type_traits>
#include <vector>

#include "common/report.h"
#include "isa/q7/q7_decoding.h"
#include "isa/q7/q7_instructions.h"
#include "march/q7q7a_config.h"

namespace qxdk {

namespace {

// The walk over one chip's classes. A Load whose first slice lies at or above `slice_num` fills
// the special storage region above the ordinary slices; after it a PostProcess without its
// leading flag makes the call unsafe to pre-empt until a Store with its leading flag follows. The
// same PostProcess before any such Load makes it unsafe at once.
template <bool kSecondRevision>
bool WalkForPreemption(const std::vector<std::shared_ptr<const BInst>>& instructions, uint32_t slice_num) {
  using Family = std::conditional_t<kSecondRevision, isa::Q7ABInst, isa::Q7BInst>;
  using Load = std::conditional_t<kSecondRevision, isa::Q7ALoad, isa::Q7Load>;
  using PostProcess = std::conditional_t<kSecondRevision, isa::Q7APostProcess, isa::Q7PostProcess>;
  using Store = std::conditional_t<kSecondRevision, isa::Q7AStore, isa::Q7Store>;
  bool result = true;
  bool armed = false;
  for (const auto& inst : instructions) {
    if (inst == nullptr) continue;
    // The assembler pads and ends the calls of either chip with the first chip's Nop and Return,
    // whose words both chips share.
    if (isa::AsQ7<isa::Q7Nop>(inst.get()) != nullptr || isa::AsQ7<isa::Q7Return>(inst.get()) != nullptr) continue;
    if (isa::AsQ7<Family>(inst.get()) == nullptr) {
      QXDK_INTERNAL_ERROR("a hardware instruction of the other chip in a function call of ",
                          kSecondRevision ? MarchDisplayName(kMarchQ7A) : MarchDisplayName(kMarchQ7));
    }
    // Load param1: the destination slice / 4. PostProcess param0: the channel-maximum mode.
    // Store param0: the data is a detection post-process output.
    if (const auto* load = isa::AsQ7<Load>(inst.get())) {
      if (static_cast<uint64_t>(load->GetParam1()) * 4 >= slice_num) armed = true;
    } else if (const auto* post_process = isa::AsQ7<PostProcess>(inst.get())) {
      if (post_process->GetParam0() == 1) continue;
      if (!armed) return false;
      result = false;
    } else if (const auto* store = isa::AsQ7<Store>(inst.get())) {
      if (store->GetParam0() != 0) result = true;
    }
  }
  return result;
}

// A hardware instruction back from its 8-byte word, through the instruction set's decoder of the
// march's chip.
std::shared_ptr<const BInst> DecodeInstructionWord(uint32_t march, const std::vector<uint8_t>& word) {
  if (word.size() != 8) QXDK_INTERNAL_ERROR("a first-generation instruction word of ", word.size(), " bytes");
  if (march == kMarchQ7A) return isa::DecodeQ7AInst(word.data());
  return isa::DecodeQ7Inst(word.data());
}

}  // namespace

bool Q7Q7AConfig::CanEnablePreemption(const std::vector<std::shared_ptr<const BInst>>& instructions) const {
  if (march == kMarchQ7A) return WalkForPreemption<true>(instructions, slice_num);
  return WalkForPreemption<false>(instructions, slice_num);
}

bool Q7Q7AConfig::CanEnablePreemption(uint32_t /*mask*/, const std::vector<std::vector<uint8_t>>& instructions,
                                      uint32_t /*bit*/) const {
  std::vector<std::shared_ptr<const BInst>> decoded;
  decoded.reserve(instructions.size());
  for (const auto& word : instructions) decoded.push_back(word.empty() ? nullptr : DecodeInstructionWord(march, word));
  return CanEnablePreemption(decoded);
}

bool Q7Q7AConfig::CheckBInstSequence(uint32_t /*pe_mask*/, const std::vector<std::shared_ptr<BInst>>& binsts,
                                     uint32_t /*pe*/) const {
  return CanEnablePreemption(std::vector<std::shared_ptr<const BInst>>(binsts.begin(), binsts.end()));
}

}  // namespace qxdk

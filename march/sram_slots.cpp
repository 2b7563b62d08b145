// The used-slot bitset and the DDR region kind of a tensor.
#include "march/sram_slots.h"

#include <stdexcept>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/tensor.h"

namespace qxdk {

void SetUsedSlot(int64_t slice, std::vector<uint64_t>* words, uint32_t slot_count, uint32_t slices_per_slot) {
  uint32_t word_count = 0;
  switch (slot_count) {
    case 32:
    case 48:
    case 64:
      word_count = 1;
      break;
    case 96:
    case 128:
      word_count = 2;
      break;
    case 192:
      word_count = 3;
      break;
    default:
      QXDK_UNREACHABLE("invalid slot num, search NOTE-slot-num");
  }
  // Only ever grows, so marks from earlier calls survive and a longer vector keeps its extra
  // words.
  if (words->size() < word_count) words->resize(word_count, 0);
  if (slice == -1) {
    for (uint32_t w = 0; w < word_count; ++w) {
      // With 96 slots, word 0 takes 64 bits and word 1 takes 32; a full word is set apart below
      // because shifting by 64 is undefined.
      const uint32_t bits = slot_count - 64 * w >= 64 ? 64 : slot_count - 64 * w;
      (*words)[w] = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    }
    return;
  }
  const auto slot = DivExactly<uint64_t>(static_cast<uint64_t>(slice), slices_per_slot);
  // Word bounds alone would not catch this: with 48 slots, slot 50 still fits word 0.
  if (slot >= slot_count) throw std::out_of_range("bitset set argument out of range");
  (*words)[slot / 64] |= uint64_t{1} << (slot % 64);
}

int32_t DdrRegionKind(const Tensor& tensor) {
  const int32_t region = tensor.attributes->located_region;
  // The comparison is signed, so negative regions stop here as well as 0.
  if (region < 1 || region > 6) QXDK_UNREACHABLE("");
  return region;
}

}  // namespace qxdk

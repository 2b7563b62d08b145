// Word access to the 64-byte second-generation function-call record.
#include "isa/v31_instruction_record.h"

#include <cstring>
#include <stdexcept>

namespace qxdk::isa {

namespace {
// Turns a word index into a byte offset for both accessors, throwing before the record is touched;
// the last word, 15, starts at byte 60.
size_t WordOffset(size_t index) {
  if (index >= V31InstructionRecord::kWords) throw std::out_of_range("instruction record word index");
  return 4 * index;
}
}  // namespace

uint32_t V31InstructionRecord::GetWord(size_t index) const {
  uint32_t word = 0;
  // The byte array guarantees no 4-byte alignment, so the word is copied instead of read through a
  // cast pointer.
  std::memcpy(&word, bytes.data() + WordOffset(index), sizeof(word));
  return word;
}

void V31InstructionRecord::SetWord(size_t index, uint32_t word) {
  std::memcpy(bytes.data() + WordOffset(index), &word, sizeof(word));
}

}  // namespace qxdk::isa

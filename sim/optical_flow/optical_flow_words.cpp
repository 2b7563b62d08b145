// The 128-bit word helpers of the optical-flow unit model.
#include <iomanip>

#include "sim/optical_flow/optical_flow_unit.h"

namespace qxsim_of {

unsigned __int128 ToU128(const Word128& word) {
  unsigned __int128 v = 0;
  // Starts with the highest word so that w[0] ends up in the low 32 bits, the order FromU128 takes
  // apart again.
  for (int i = 3; i >= 0; --i) v = (v << 32) | word.w[i];
  return v;
}

Word128 FromU128(unsigned __int128 value) {
  Word128 word;
  for (int i = 0; i < 4; ++i) {
    word.w[i] = static_cast<uint32_t>(value);
    value >>= 32;
  }
  return word;
}

namespace {
// Shifting a 128-bit value by 128 or more is undefined in C++, so those positions return 0
// explicitly.
unsigned __int128 Shifted(const Word128& word, uint32_t p) { return p >= 128 ? 0 : ToU128(word) >> p; }
}  // namespace

uint32_t ReadBits32(const Word128& word, uint32_t p) { return static_cast<uint32_t>(Shifted(word, p)); }
uint64_t ReadBits64(const Word128& word, uint32_t p) { return static_cast<uint64_t>(Shifted(word, p)); }
uint64_t ReadWords64(const Word128& word, uint32_t p) {
  // Rounds p down to a word boundary, unlike ReadBits64: p = 40 reads from bit 32. Words past the
  // fourth count as 0.
  const uint32_t i = p / 32;
  const uint64_t lo = i < 4 ? word.w[i] : 0;
  const uint64_t hi = i + 1 < 4 ? word.w[i + 1] : 0;
  return lo | hi << 32;
}
uint32_t ReadBit(const Word128& word, uint32_t p) { return ReadBits32(word, p) & 1u; }
uint32_t ReadField11(const Word128& word, uint32_t p) { return ReadBits32(word, p) & 0x7ffu; }
uint32_t ReadField5(const Word128& word, uint32_t p) { return ReadBits32(word, p) & 31u; }
uint32_t ReadField(const Word128& word, uint32_t p, uint32_t width) {
  // The result is 32 bits wide, so wider fields would lose their upper part.
  return static_cast<uint32_t>(ReadBits64(word, p) & ((uint64_t{1} << width) - 1));
}

void WriteField(Word128& word, uint32_t p, uint32_t width, uint64_t value) {
  // p must stay below 128 for the shift to be defined. Masking the value as well keeps its excess
  // bits out of neighbouring fields.
  const unsigned __int128 mask = ((static_cast<unsigned __int128>(1) << width) - 1) << p;
  unsigned __int128 v = ToU128(word) & ~mask;
  v |= (static_cast<unsigned __int128>(value) << p) & mask;
  word = FromU128(v);
}

void SetStatusBit(uint16_t& status, uint32_t b, uint32_t flag) {
  status = static_cast<uint16_t>((status & ~(1u << b)) | ((flag & 1u) << b));
}

int32_t ShiftRightSigned32(int32_t v, uint32_t n) {
  if (n >= 32) return v < 0 ? -1 : 0;
  return v >> n;
}

int32_t ScaleDownFixed(int32_t a, uint32_t n) {
  if (n < 9 || n > 12) n = 8;
  const uint32_t scaled = static_cast<uint32_t>(a) << (12 - n);
  // The signed shift rounds towards minus infinity: -256 with n = 9 becomes -2048 >> 12 = -1. For
  // n = 8 the top four bits of a are shifted out, which sign-extended 20-bit coordinates can
  // spare.
  return static_cast<int32_t>(scaled) >> 12;
}

uint32_t CeilShift13(int32_t a, uint32_t n) {
  // The 64-bit sum cannot overflow for the small shifts used here. For a = 150 and n = 2 it is
  // 153, and 153 >> 2 = 38.
  const int64_t sum = static_cast<int64_t>(a) + (int64_t{1} << n) - 1;
  return static_cast<uint32_t>(sum >> n) & 0x1fffu;
}

void WriteWordHex(std::ostream& out, const Word128& word) {
  unsigned __int128 v = ToU128(word);
  std::string digits;
  // The body runs at least once, so zero prints as 0x0.
  do {
    digits.insert(digits.begin(), "0123456789ABCDEF"[static_cast<unsigned>(v & 15)]);
    v >>= 4;
  } while (v != 0);
  out << "0x" << digits;
}

}  // namespace qxsim_of

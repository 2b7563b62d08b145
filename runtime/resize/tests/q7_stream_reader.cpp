// Reads a first-generation run-time stream back for the tests.
#include "runtime/resize/tests/q7_stream_reader.h"

#include <cstring>

namespace qxdk {

// Turns raw 64-bit instruction words into values that tests can compare. DecodeQ7Stream runs
// first, and the other two functions work on its word list. is_q7a must match the chip the stream
// was generated for, because it selects the field positions and masks.
std::vector<Q7Word> DecodeQ7Stream(const qxrt_vector_t& buffer, bool is_q7a) {
  std::vector<Q7Word> words;
  for (uint32_t i = 0; i < buffer.count; ++i) {
    uint64_t word = 0;
    std::memcpy(&word, static_cast<const uint8_t*>(buffer.data) + 8 * i, 8);
    Q7Word w;
    w.opcode = static_cast<uint32_t>(word >> 58);
    // An opcode that matches no kind leaves w.kind at kQ7KindCount, which Q7Letters relies on.
    for (uint32_t kind = 0; kind < kQ7KindCount; ++kind) {
      if (Q7KindOpcode(kind) == w.opcode) w.kind = kind;
    }
    for (uint32_t f = 0; f < Q7KindFieldCount(w.kind); ++f) {
      const QxrtQ7FieldPlace place = Q7FieldPlace(w.kind, f, is_q7a);
      // The field's maximum doubles as its mask, so it must be all ones in its low bits.
      w.fields.push_back(static_cast<uint32_t>((word >> place.first_bit) & Q7FieldMax(w.kind, f, is_q7a)));
    }
    words.push_back(w);
  }
  return words;
}

std::vector<Q7Resize> Q7Resizes(const std::vector<Q7Word>& words) {
  std::vector<Q7Resize> runs;
  // Adding to i avoids the unsigned wrap of size() - 3 on short streams. In ALCFSOZCATC the match
  // is at i = 3.
  for (size_t i = 0; i + 3 < words.size(); ++i) {
    if (words[i].kind != kQ7SetFeatureAddr || words[i + 1].kind != kQ7SetFeature || words[i + 2].kind != kQ7SetOutput ||
        words[i + 3].kind != kQ7RoiResize) {
      continue;
    }
    const auto& a = words[i].fields;
    const auto& f = words[i + 1].fields;
    const auto& o = words[i + 2].fields;
    const auto& r = words[i + 3].fields;
    Q7Resize run;
    run.in = {a[kInSliceId], a[kInSliceOffset], 8, a[kInSliceWidthM1] + 1, a[kInSliceWrap]};
    run.out = {a[kOutSliceId], a[kOutSliceOffset], 8, a[kOutSliceWidthM1] + 1, a[kOutSliceWrap]};
    // The 14 here, like the 8 above, is filled in, not decoded.
    run.in_shape = {f[kInPlanesM1] + 1, f[kInPlanePitch], f[kInRowPitch], f[kInWidthM1] + 1, f[kInHeightM1] + 1, 14};
    run.out_shape = {1, o[kOutPlanePitch], o[kOutRowPitch], o[kOutWidthM1] + 1, o[kOutHeightM1] + 1, 14};
    run.step_w = r[kResizeStepW];
    run.step_h = r[kResizeStepH];
    run.x_frac = r[kResizeXFrac];
    run.mode_flag = r[kResizeModeFlag];
    runs.push_back(run);
  }
  return runs;
}

std::string Q7Letters(const std::vector<Q7Word>& words) {
  // Indexed by kind, so the letters must keep the order of the kind values.
  static const char kLetters[] = "AFSOGCLPTRXMZ";
  std::string s;
  for (const Q7Word& w : words) {
    if (w.kind < kQ7KindCount) {
      s += kLetters[w.kind];
    } else {
      s += w.opcode == kQ7ReturnOpcode ? 'E' : 'N';
    }
  }
  return s;
}

}  // namespace qxdk

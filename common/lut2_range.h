// The five-value line or zone record of a second-generation int16 lookup table, shared by the
// layer IR's lookup-table layers and the per-march lookup-table records.
#pragma once

#include <cstdint>

namespace qxdk::qxir {

/// A line's mapping is (x * k + (b << add_lsh)) >> sum_rsh; a zone's mapping is a table position
/// with 8 fraction bits. `max` is the highest input this line or zone serves.
struct Lut2Range {
  int16_t b = 0;
  int16_t k = 0;
  int8_t sum_rsh = 0;
  int8_t add_lsh = 0;
  int16_t max = 0;

  bool operator==(const Lut2Range&) const = default;
};

}  // namespace qxdk::qxir

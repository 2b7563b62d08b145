// The reference evaluation of a zoned lookup table (the form of LutAttrForZ9) over a tensor, bit
// exact with the accelerator: every rounding and clamp here is part of the contract.
#pragma once

#include <cstdint>
#include <vector>

#include "common/t4.h"

namespace qxdk::lut {

class LutAttrForZ9;

/// One table position: g = (x * k + (b << lsh)) >> rsh (rounded by `round_mode`), whose upper
/// bits index `table` and whose lower `interpolation_bits` interpolate towards the next entry
/// (their difference clamped to 16 bits). Below the table the first entry, past it the last.
int32_t InterpolateLutTable(int32_t x, int32_t lsh, uint32_t interpolation_bits, int32_t k, int32_t b, int32_t rsh,
                            const int16_t* table, uint32_t table_size, uint32_t round_mode);

/// The table applied to `input` (laid out over `input_dims`, n-major) inside `roi` (all of the
/// input when one of its dims is 0); elements outside keep 0. `out_type` 1 (int8) takes the
/// 16-bit result down by 8 bits, 2 (int16) keeps it.
std::vector<int32_t> EvaluateZoneLut(const std::vector<int32_t>& input, const T4<uint32_t>& input_dims,
                                     const LutAttrForZ9& attr, uint32_t out_type, const Roi& roi);

}  // namespace qxdk::lut

// The SRAM range-conflict rule of the two convolutions of a bundle, on doraq's slice height.
#include <gtest/gtest.h>

#include "isa/v31/v31_encoder_checks.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using isa::V31TensorRange;

V31TensorRange Range(uint32_t slice, uint32_t offset, uint32_t size, uint32_t start,
                     isa::element_type_t type = isa::element_type_t::BITS_8) {
  V31TensorRange r;
  r.SetModule(isa::module_selector_t::CONV_A);
  r.SetTensorSelector(isa::tensor_selector_t::INPUT_1);
  r.SetRangeSliceId(slice);
  r.SetRangeSliceOffset(offset);
  r.SetRangeSize(size);
  r.SetRangeSizePow2((size & (size - 1)) == 0);
  r.SetRangeStart(start);
  r.SetElementType(type);
  return r;
}

TEST(CheckSramRangeConflictTest, SeparateSlicesAndHalvesOfOneCircularRange) {
  const V31Config doraq(kMarchV31);
  const uint32_t h = doraq.slice_height;
  ASSERT_GE(h, 4u);
  // Slices 0..3 and 4..7, each within one row of slices.
  isa::CheckSramRangeConflict(doraq, Range(0, 0, h / 2, 0), Range(4, 0, h / 2, 0), 4);
  // Touching slice intervals do not overlap.
  isa::CheckSramRangeConflict(doraq, Range(0, 0, 2 * h, 0), Range(8, 0, h, 0), 4);
  // The two halves of one range of two slice rows, half the range apart and in different rows.
  isa::CheckSramRangeConflict(doraq, Range(0, 0, 2 * h, 0), Range(0, 0, 2 * h, h), 4);
  // Half the range apart but in the same slice row.
  EXPECT_DEATH(isa::CheckSramRangeConflict(doraq, Range(0, 0, h, 0), Range(0, 0, h, h / 2), 4), "internal error: \n");
  EXPECT_DEATH(isa::CheckSramRangeConflict(doraq, Range(0, 0, 2 * h, 0), Range(0, 0, 2 * h, 1), 4),
               "internal error: \n");
  EXPECT_DEATH(
      isa::CheckSramRangeConflict(doraq, Range(0, 0, h, 0), Range(8, 0, h, 0, isa::element_type_t::BITS_16), 4),
      "internal error: \n");
  EXPECT_DEATH(isa::CheckSramRangeConflict(doraq, Range(0, 0, h, 0), Range(0, 1, h, 0), 4), "internal error: \n");
}

}  // namespace
}  // namespace qxdk

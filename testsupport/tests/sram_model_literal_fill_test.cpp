// The test SRAM model's ROI resize from a literal: the written region of its output gets the
// literal's one value, every other byte stays, and literals it cannot read are refused.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "inst/roi_insts.h"
#include "inst/tensor.h"
#include "march/make_march_config.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/sram_model.h"

namespace qxdk::testing {
namespace {

// The literal has the shape 1 x 1 x 1 x N, so Literal({-3}) is a single element and Literal({1,
// 2}) has two along c. The dims take the vector's size before SetData moves the vector away; after
// the move the size could no longer be relied on.
std::shared_ptr<Tensor> Literal(std::vector<int8_t> values) {
  auto literal = Tensor::CreateLiteral<ELEMENT_TYPE_INT8>("value");
  literal->SetDefaultDimVectorMapper(false);
  literal->SetRealDimVector({1, 1, 1, static_cast<uint32_t>(values.size())});
  literal->SetData<int8_t>(std::move(values));
  return literal;
}

TEST(SramModelLiteralFillTest, WritesTheLiteralOverTheWrittenRegionOnly) {
  const std::unique_ptr<MarchConfig> march = MakeMarchConfig(kMarchQ7);
  SramModel model(*march, 0xA5);
  auto out = MakeSramTensor("out", {2, 2, 16, 8}, LAYOUT_NHCW_8W4C);
  model.Place(*out);
  // Nothing has been written to the output yet, so this is the baseline that elements outside the
  // region must still match.
  const std::vector<int64_t> before = model.Read(*out);
  auto fill = std::make_shared<RoiResizeInst>("fill", Literal({-3}), out, HwPair<int32_t>{0, 0}, HwPair<int32_t>{1, 1},
                                              HwPair<int32_t>{0, 0}, HwPair<int32_t>{8, 8}, 1, 1);
  // Start and size: n 1, h 0 to 1, w 3 to 11, c 2 to 6. Both w and c start and end inside a block
  // of 8 columns by 4 channels and cross into the next, so filling whole blocks would fail the
  // check.
  const Roi region({1, 0, 3, 2}, {1, 2, 9, 5});
  fill->SetOutputWrittenRoi(region);
  const std::vector<uint8_t> bytes = model.bytes();
  model.Run(*fill);
  const std::vector<int64_t> got = model.Read(*out);
  const T4<int32_t> end = region.OuterEndCoord();
  size_t i = 0;
  for (int32_t n = 0; n < 2; ++n)
    for (int32_t h = 0; h < 2; ++h)
      for (int32_t w = 0; w < 16; ++w)
        for (int32_t c = 0; c < 8; ++c, ++i) {
          // The region starts at row 0, so h needs no lower bound here; a region starting lower
          // down would.
          const bool inside = n >= region.coord.n && n < end.n && h < end.h && w >= region.coord.w && w < end.w &&
                              c >= region.coord.c && c < end.c;
          ASSERT_EQ(got[i], inside ? -3 : before[i]) << T4<int32_t>(n, h, w, c).ToString(true);
        }
  // Read shows only the tensor's own elements, so the raw bytes are compared too. The binary
  // search needs these addresses in ascending order.
  const std::vector<uint64_t> allowed = model.RegionAddresses(*out, region);
  for (uint64_t address : model.ChangedSince(bytes)) {
    EXPECT_TRUE(std::binary_search(allowed.begin(), allowed.end(), address)) << address;
  }
}

TEST(SramModelLiteralFillTest, RefusesLiteralsItCannotRead) {
  const std::unique_ptr<MarchConfig> march = MakeMarchConfig(kMarchQ7);
  SramModel model(*march);
  auto out = MakeSramTensor("out", {1, 1, 8, 4}, LAYOUT_NHCW_8W4C);
  model.Place(*out);
  const std::vector<uint8_t> bytes = model.bytes();
  auto two = std::make_shared<RoiResizeInst>("fill", Literal({1, 2}), out, HwPair<int32_t>{0, 0}, HwPair<int32_t>{1, 1},
                                             HwPair<int32_t>{0, 0}, HwPair<int32_t>{8, 8}, 1, 1);
  // The macro passes only on exactly one non-fatal failure whose text contains this message.
  EXPECT_NONFATAL_FAILURE(model.Run(*two), "its literal input value does not hold exactly one value");
  auto wide = Tensor::CreateLiteral<ELEMENT_TYPE_INT16>("wide");
  wide->SetDefaultDimVectorMapper(false);
  wide->SetRealDimVector({1, 1, 1, 1});
  // 300 fits the literal's int16 but not the output's int8, which ends at 127.
  wide->SetData<int16_t>({300});
  auto too_big = std::make_shared<RoiResizeInst>("fill", wide, out, HwPair<int32_t>{0, 0}, HwPair<int32_t>{1, 1},
                                                 HwPair<int32_t>{0, 0}, HwPair<int32_t>{8, 8}, 1, 1);
  EXPECT_NONFATAL_FAILURE(model.Run(*too_big), "the literal's value 300 does not fit the output's element type");
  // The snapshot predates both runs, so neither may have changed a byte.
  EXPECT_TRUE(model.ChangedSince(bytes).empty());
}

}  // namespace
}  // namespace qxdk::testing

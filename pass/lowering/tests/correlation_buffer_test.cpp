// The scratch buffers of a correlation: names, sizes over several layouts, and replacement.
#include "pass/lowering/correlation_buffer.h"

#include <gtest/gtest.h>

#include "testsupport/pass/pass_test_support.h"

namespace qxdk::pass {
namespace {

using qxdk::testing::MakeFeature;

// Series 7 is NHCW_64W (block 1, 1, 64, 1), series 8 NHCW_32W2C (block 1, 1, 32, 2).
class SeriesMarch : public qxdk::testing::TestV31March {
 public:
  SeriesMarch() : TestV31March(kMarchV31) {}
  // Series 7 and 8 get their layouts here because the expected sizes below rest on these two block
  // shapes; other series go on to the base class.
  uint32_t GetLayoutBySeries(uint32_t series, uint32_t bits) const override {
    if (series == 7) return LAYOUT_NHCW_64W;
    if (series == 8) return LAYOUT_NHCW_32W2C;
    return TestV31March::GetLayoutBySeries(series, bits);
  }
};

std::shared_ptr<CorrelationInst> MakeCorrelation() {
  return MakeCorrelationInst("corr", MakeFeature("a", {1, 8, 8, 16}), MakeFeature("b", {1, 8, 8, 16}),
                             MakeFeature("out", {1, 8, 8, 81}), CorrelationParams{});
}

TEST(AddCorrelationBufferTest, SizeOverSeveralLayouts) {
  struct Case {
    const char* name;
    T4<uint32_t> dims;
    std::vector<uint32_t> series;
    // A size taken over several series comes back as rows of 16 x 8 = 128 elements, so 6528
    // elements become 51 rows.
    T4<uint32_t> want;
  };
  const Case kCases[] = {
      // (1, 1, 70, 51): 128 x 51 = 6528 in blocks of 64 W, 96 x 52 = 4992 in blocks of 32 W x 2 C.
      {"the larger rounded size wins", {1, 1, 70, 51}, {7, 8}, {1, 51, 16, 8}},
      {"order of the series does not matter", {1, 1, 70, 51}, {8, 7}, {1, 51, 16, 8}},
      // (1, 1, 30, 33): 64 x 33 = 2112 against 32 x 34 = 1088; 2112 rounds up to 2176 = 17 x 128.
      {"rounded to 128", {1, 1, 30, 33}, {8, 7}, {1, 17, 16, 8}},
      // (1, 1, 40, 65): 4160 and 4224 elements; 4224 = 33 x 128.
      {"33 rows of 128", {1, 1, 40, 65}, {7, 8}, {1, 33, 16, 8}},
      {"one series keeps the dims", {1, 3, 5, 7}, {8}, {1, 3, 5, 7}},
  };
  for (const auto& c : kCases) {
    SeriesMarch march;
    auto corr = MakeCorrelation();
    // The call writes the new size back through dims, so it works on a copy of the constant case.
    T4<uint32_t> dims = c.dims;
    AddCorrelationBuffer(*corr, march, 1, dims, c.series);
    EXPECT_EQ(dims, c.want) << c.name;
    ASSERT_EQ(corr->inputs.size(), 3U) << c.name;
    const std::shared_ptr<Tensor>& buffer = corr->inputs[2];
    EXPECT_EQ(buffer->name, "corr_BUFFER_1") << c.name;
    EXPECT_EQ(buffer->GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT16)) << c.name;
    EXPECT_EQ(buffer->GetRealDim(), c.want) << c.name;
    // The two features hold slots 0 and 1, so the first buffer lands in slot 2.
    EXPECT_EQ(corr->aux_slot_map.at(1), 2U) << c.name;
    // The recorded layout follows the first series of the list: swapping 7 and 8 keeps the size
    // but changes the series looked up here.
    EXPECT_EQ(corr->tensor_values.at(buffer), march.GetLayoutBySeriesAndElementType(c.series[0], ELEMENT_TYPE_INT16, 1))
        << c.name;
  }
}

TEST(AddCorrelationBufferTest, TheSameNumberReplacesItsBufferInPlace) {
  SeriesMarch march;
  auto corr = MakeCorrelation();
  T4<uint32_t> dims{1, 2, 2, 8};
  // Slots follow the order of attachment and not the buffer number: 3 is attached first and takes
  // slot 2, then 0 takes slot 3.
  AddCorrelationBuffer(*corr, march, 3, dims, {7});
  AddCorrelationBuffer(*corr, march, 0, dims, {7});
  // Holding the old tensor keeps it alive, so its address cannot be reused and the comparison
  // below really tells two tensors apart.
  const std::shared_ptr<Tensor> first = corr->inputs[2];
  AddCorrelationBuffer(*corr, march, 3, dims, {7});
  ASSERT_EQ(corr->inputs.size(), 4U);
  EXPECT_NE(corr->inputs[2], first);
  EXPECT_EQ(corr->inputs[2]->name, "corr_BUFFER_3");
  EXPECT_EQ(corr->inputs[3]->name, "corr_BUFFER_0");
  EXPECT_EQ(corr->aux_slot_map.at(3), 2U);
  EXPECT_EQ(corr->aux_slot_map.at(0), 3U);
  // An empty series list throws, here under number 4, which has no buffer yet.
  EXPECT_THROW(AddCorrelationBuffer(*corr, march, 4, dims, {}), std::out_of_range);
}

}  // namespace
}  // namespace qxdk::pass

// The transfer length of a load or store along one axis.
#include "march/load_store_transfer.h"

#include <gtest/gtest.h>

#include "inst/tensor.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

// The length along the axis includes the DDR padding on both sides before it is rounded up: W is
// 290 + 5 + 5 = 300, which gives 320, and H is 8 + 1 + 1 = 10, which gives 16.
TEST(LoadStoreTransferElementsTest, RoundsToTheTransferBlock) {
  struct Case {
    const char* name;
    uint32_t march;
    T4<uint32_t> dims;
    std::vector<uint32_t> padding;  // W before, H before, W after, H after
    uint32_t axis;
    uint32_t want;
  };
  // The result need not be a multiple of a whole block. With V3E blocks of 128, 300 is two blocks
  // plus 44, and the rest grows to 64, giving 320; 200 is one block plus 72, which grows to a full
  // block, giving 256.
  const Case cases[] = {
      {"300 bytes give 320", kMarchV31, {1, 1, 1, 300}, {0, 0, 0, 0}, 3, 320},
      {"10 bytes give 16", kMarchV31, {1, 1, 1, 10}, {0, 0, 0, 0}, 3, 16},
      {"a whole block", kMarchV31, {1, 1, 1, 512}, {0, 0, 0, 0}, 3, 512},
      {"W with its paddings", kMarchV31, {1, 1, 290, 8}, {5, 0, 5, 0}, 2, 320},
      {"H with its paddings", kMarchV31, {1, 8, 1, 8}, {0, 1, 0, 1}, 1, 16},
      {"V3E blocks of 128", kMarchV3E, {1, 1, 1, 300}, {0, 0, 0, 0}, 3, 320},
      {"V3E 200 bytes", kMarchV3E, {1, 1, 1, 200}, {0, 0, 0, 0}, 3, 256},
  };
  for (const Case& c : cases) {
    auto march = MakeMarchConfig(c.march);
    auto tensor = Tensor::CreateFeature("t", ELEMENT_TYPE_INT8);
    tensor->SetDefaultDimVectorMapper(false);
    tensor->SetRealDimVector({c.dims.n, c.dims.h, c.dims.w, c.dims.c});
    tensor->attributes->ddr_padding = c.padding;
    EXPECT_EQ(LoadStoreTransferElements(*march, *tensor, c.axis), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qxdk

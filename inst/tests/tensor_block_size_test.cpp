// A tensor's block size in machine words: the march is asked with the tensor's layout and
// element width, and the answer is cut to its low byte.
#include <gtest/gtest.h>

#include "inst/tensor.h"
#include "inst/tests/test_doubles.h"
#include "march/interface/march_config.h"

namespace qxdk {
namespace {

// Answers `words` and remembers what it was asked.
class RecordingMarchConfig : public testing::FakeMarchConfig {
 public:
  // The answer is kept at its full 32 bits. Cutting it to a byte is left to the tensor, which is
  // the step under test.
  explicit RecordingMarchConfig(uint32_t words) : FakeMarchConfig(kMarchV31, 8, 0), words_(words) {}
  // The call is const, so what was asked goes into mutable members.
  uint32_t GetBlockSizeInWords(uint32_t layout, uint32_t element_bit_size) const override {
    asked_layout = layout;
    asked_bits = element_bit_size;
    return words_;
  }
  mutable uint32_t asked_layout = 0;
  mutable uint32_t asked_bits = 0;

 private:
  uint32_t words_;
};

TEST(TensorBlockSizeTest, AsksTheMarchWithLayoutAndElementWidth) {
  struct Case {
    const char* name;
    uint32_t element_type;
    uint32_t layout;
    uint32_t march_words;
    uint32_t want_bits;
    uint8_t want;
  };
  // 255 is the largest answer that survives the cut. 256 is 0x100, whose low byte is 0, and 0x1234
  // keeps 0x34.
  const Case kCases[] = {
      {"int8 native", ELEMENT_TYPE_INT8, LAYOUT_NHWC_NATIVE, 1, 8, 1},
      {"int16 blocked", ELEMENT_TYPE_INT16, LAYOUT_NHCW_8W4C, 8, 16, 8},
      {"float32", ELEMENT_TYPE_FLOAT32, LAYOUT_NCHW_8W, 255, 32, 255},
      {"256 words wrap to 0", ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C, 256, 8, 0},
      {"only the low byte is kept", ELEMENT_TYPE_INT32, LAYOUT_NHCW_8W4C, 0x1234, 32, 0x34},
  };
  for (const auto& c : kCases) {
    // A new march for each case starts with both records at 0, so an earlier case cannot satisfy
    // the checks.
    RecordingMarchConfig march(c.march_words);
    auto t = Tensor::CreateFeature("t", c.element_type);
    t->attributes->layout = c.layout;
    EXPECT_EQ(t->GetBlockSizeInWords(march), c.want) << c.name;
    EXPECT_EQ(march.asked_layout, c.layout) << c.name;
    EXPECT_EQ(march.asked_bits, c.want_bits) << c.name;
  }
}

TEST(TensorBlockSizeTest, ChildAnswersForItsRootsLayout) {
  RecordingMarchConfig march(4);
  auto root = testing::MakeFeature("root", {1, 4, 16, 8}, ELEMENT_TYPE_INT16);
  root->attributes->layout = LAYOUT_NHCW_8W4C;
  // The layout is set on the root alone. The child covers half of H, yet the march is asked with
  // the root's layout and 16 bits, so the smaller region does not change the answer.
  auto child = root->CreateChild(Roi({0, 0, 0, 0}, {1, 2, 16, 8}));
  EXPECT_EQ(child->GetBlockSizeInWords(march), 4u);
  EXPECT_EQ(march.asked_layout, static_cast<uint32_t>(LAYOUT_NHCW_8W4C));
  EXPECT_EQ(march.asked_bits, 16u);
}

}  // namespace
}  // namespace qxdk

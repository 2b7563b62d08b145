// The shared constructor's slice-height bounds: SRAM positions give the row two bytes.
#include <gtest/gtest.h>

#include <memory>

#include "common/report.h"
#include "march/march_config_common.h"

namespace qxdk {
namespace {

// A configuration of a chosen slice height; every march-specific operation stops.
class HeightConfig : public MarchConfigCommon {
 public:
  // Everything but the height is fixed to small valid values, so a failing construction can be put
  // down to the height. The slice number of 16 has to stay the same as the one the test passes to
  // ComputeSramIndexBytes.
  explicit HeightConfig(uint32_t slice_height)
      : MarchConfigCommon(kMarchV31, /*slice_num=*/16, slice_height, /*slice_word=*/8, /*pe_num=*/1,
                          /*macs_per_cycle=*/1, /*frequency_mhz=*/1, /*register_num=*/1,
                          /*is_second_generation=*/true) {}

  // The base constructor cannot reach these overrides, because the object is still a
  // MarchConfigCommon while it runs. The height check can therefore be tested without giving them
  // results.
  uint32_t GetBlockSizeInWords(uint32_t, uint32_t) const override { QXDK_NOT_IMPLEMENTED("test"); }
  std::shared_ptr<conv_kernel::PostProcess> GetConvPostProcess(const Inst&) const override {
    QXDK_NOT_IMPLEMENTED("test");
  }
  std::shared_ptr<conv_kernel::PostProcess> GetConvPostProcess(const Inst*,
                                                               const std::vector<uint64_t>&) const override {
    QXDK_NOT_IMPLEMENTED("test");
  }
  std::shared_ptr<conv_kernel::PostProcess> GetConvPostProcess(const Inst*,
                                                               const std::vector<uint32_t>&) const override {
    QXDK_NOT_IMPLEMENTED("test");
  }
  bool EnableSuminScale(const Inst&) const override { QXDK_NOT_IMPLEMENTED("test"); }
  bool EnableOutputScale(const Inst&) const override { QXDK_NOT_IMPLEMENTED("test"); }
  uint64_t EstimateDdrAccessCycles(uint64_t, uint64_t, uint32_t) const override { QXDK_NOT_IMPLEMENTED("test"); }
  TensorLayoutMap GetCandidateLayouts(const Inst&, uint8_t, const TensorLayoutMap&,
                                      const std::vector<std::shared_ptr<Inst>>&) const override {
    QXDK_NOT_IMPLEMENTED("test");
  }
  TensorLayoutMap GetConditionalLayouts(const Inst&, const TensorLayoutMap&) const override {
    QXDK_NOT_IMPLEMENTED("test");
  }
  bool IsLegalReorder(const Inst&) const override { QXDK_NOT_IMPLEMENTED("test"); }
  std::vector<uint32_t> GetTnxModuleId(const Inst&) const override { QXDK_NOT_IMPLEMENTED("test"); }
  std::set<int32_t> GetConvKernelAlignment(ConvKind, int32_t, uint32_t, bool) const override {
    QXDK_NOT_IMPLEMENTED("test");
  }
  bool EncodeBiasValue(int64_t, int32_t, int64_t*, int32_t*) const override { QXDK_NOT_IMPLEMENTED("test"); }
  bool DecomposeBiasIntoSumin(int64_t, int32_t, int64_t*, int32_t*, int64_t*, int32_t*) const override {
    QXDK_NOT_IMPLEMENTED("test");
  }
  bool CanSplitInst(const Inst&) const override { QXDK_NOT_IMPLEMENTED("test"); }
};

// Rows are numbered from 0, so 256 of them end at 255 and fit one byte, while 257 need a second.
// At the other end 65536 rows end at 65535, the largest two-byte number, and 65537 would need a
// third byte.
TEST(MarchGeometryTest, SliceHeightNeedsTwoRowBytes) {
  for (uint32_t height : {257u, 1024u, 65536u}) {
    const HeightConfig config(height);
    EXPECT_EQ(config.slice_height, height);
    // The stored width has to agree with the helper for the same slice number and height, so that
    // addresses are encoded and sized by one rule.
    EXPECT_EQ(config.sram_index_bytes, ComputeSramIndexBytes(16, height)) << height;
  }
  // The nearest heights outside the range on either side: each is one step away from a height
  // accepted above.
  for (uint32_t height : {256u, 65537u}) {
    // The constructor itself has to stop, so creating a temporary is the whole statement.
    EXPECT_DEATH(HeightConfig{height}, "internal error") << height;
  }
}

}  // namespace
}  // namespace qxdk

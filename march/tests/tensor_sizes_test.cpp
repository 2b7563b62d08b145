// Tensor sizes: SRAM bytes of plain, compressed, variable-length, filter and reduced tensors, and
// which tensors may be compressed.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "common/layout_helpers.h"
#include "march/make_march_config.h"
#include "march/march_config_common.h"
#include "march/tests/march_test_graph.h"

namespace qxdk {
namespace {

using march_test::MakeFeature;
using march_test::MakeTensor;

// Gives each case a fresh two-batch feature, lets it change the attributes and compares the size
// the config reports. The table shows which rule wins: an explicit size replaces the computed one
// even for a compressed tensor, the variable-length size counts only when it exceeds the plain
// one, and a header is added once per batch element.
TEST(TensorSramByteSizeTest, PlainAndMarkedTensors) {
  std::unique_ptr<MarchConfig> velna = MakeMarchConfig(kMarchQ7);
  struct Case {
    const char* name;
    std::function<void(Tensor&)> mark;
    uint32_t want;
  };
  // 2 x 4 x 8 x 32 int8 in the native layout: 2048 plain bytes.
  const Case kCases[] = {
      {"plain", [](Tensor&) {}, 2048},
      {"explicit size", [](Tensor& t) { t.attributes->sram_byte_size = 100; }, 100},
      {"explicit size beats compression",
       [](Tensor& t) {
         t.attributes->sram_byte_size = 100;
         // The check below asks for the compressed size, so a result of 100 shows that the
         // explicit size wins over compression too.
         t.attributes->compressed = true;
       },
       100},
      // Two values per element plus a bus word per batch element: 2 x (16 + 2 x 32) = 160.
      {"variable output keeps the larger", [](Tensor& t) { t.attributes->has_variable_output = true; }, 2048},
      {"filter output with its header",
       [](Tensor& t) {
         t.attributes->is_filter_output = true;
         // With two batch elements the 16 header bytes count twice: 2048 + 32 = 2080.
         t.attributes->header_size = 16;
       },
       2048 + 2 * 16},
      {"header without filter", [](Tensor& t) { t.attributes->header_size = 4; }, 2048 + 2 * 4},
  };
  for (const Case& c : kCases) {
    auto t = MakeFeature("t", {2, 4, 8, 32});
    // The tensor is rebuilt for each case, so attributes set by one mark cannot leak into the
    // next.
    c.mark(*t);
    EXPECT_EQ(velna->GetTensorSramByteSize(*t, true), c.want) << c.name;
  }
  // A small variable-length output takes the room of two values per element.
  auto small = MakeFeature("small", {2, 1, 4, 1});
  // 2 x (16 + 8) = 48 bytes, more than the tensor's 8 int8 elements, so here the variable-length
  // size wins where it lost in the table above.
  small->attributes->has_variable_output = true;
  EXPECT_EQ(velna->GetTensorSramByteSize(*small, false), 2u * (16 + 2 * 4));
  // A reduced alignment takes the larger of the DDR bytes and its own aligned bytes.
  auto reduced = MakeFeature("reduced", {1, 2, 2, 2});
  reduced->attributes->reduced_alignment_set = true;
  // The DDR shape holds 4 bytes and the tensor itself 2 x 2 x 2 = 8, so the tensor's own size is
  // the larger.
  reduced->attributes->ddr_dim = {1, 1, 1, 4};
  EXPECT_EQ(velna->GetTensorSramByteSize(*reduced, false), 8u);
}

TEST(TensorSramByteSizeTest, FilterOutputNeedsItsHeader) {
  std::unique_ptr<MarchConfig> velna = MakeMarchConfig(kMarchQ7);
  auto t = MakeFeature("t", {1, 4, 8, 32});
  t->attributes->is_filter_output = true;
  // The table above accepts a filter output with a 16-byte header; 8 bytes must stop the size
  // computation instead of giving a smaller size.
  t->attributes->header_size = 8;
  EXPECT_DEATH(velna->GetTensorSramByteSize(*t, false), "The header size of filter's output data should be 16\\.");
}

// One tensor is measured under several compression modes. The mode is state of the config, so each
// assignment governs the checks that follow it until the next one.
TEST(TensorSramByteSizeTest, CompressedByMode) {
  std::unique_ptr<MarchConfig> config = MakeMarchConfig(kMarchQ7);
  // 1 x 4 x 8 x 32 int8, block 1x1x1x32: strides N 1024, H 256, W 32, C 32.
  auto t = MakeFeature("t", {1, 4, 8, 32}, ELEMENT_TYPE_INT8, LAYOUT_NHWC_32C);
  t->attributes->compressed = true;
  t->attributes->compression_direction = 1;  // H: each row carries its mask
  t->attributes->min_sram_layout_alignment = GetLayoutBlockShape(LAYOUT_NHWC_32C);
  config->compression_mode = 2;
  // Each 256-byte H slice gains its 32-byte mask: 1024 x (256 + 32) / 256.
  EXPECT_EQ(config->GetTensorSramByteSize(*t, true), 1152u);
  // Without the compressed request the plain size.
  EXPECT_EQ(config->GetTensorSramByteSize(*t, false), 1024u);
  config->compression_mode = 1;
  // The outermost axis N: one block of 1024 data bytes plus H's masks of 4 x 32.
  EXPECT_EQ(config->GetTensorSramByteSize(*t, true), 1024u + 4 * 32);
  config->compression_mode = 3;
  EXPECT_DEATH(config->GetTensorSramByteSize(*t, true), "march does not support this compression mode");
}

// Each row names a mode, a tensor factory, whether the compression ratio counts, and the expected
// answer. Most rows start from a feature that mode 3 accepts and change one attribute, so a
// refusal can be traced to that attribute.
TEST(IsCompressibleTest, Cases) {
  struct Case {
    const char* name;
    uint32_t mode;
    std::function<std::shared_ptr<Tensor>()> make;
    bool honour_ratio;
    bool want;
  };
  // 128 int8 elements: the smallest compressible feature.
  auto feature = [](double ratio) {
    return [ratio] {
      auto t = MakeFeature("f", {1, 1, 4, 32});
      t->attributes->compression_ratio_high = ratio;
      return t;
    };
  };
  auto marked = [](std::function<void(Tensor&)> mark) {
    return [mark] {
      auto t = MakeFeature("f", {1, 1, 4, 32});
      // Both ratios are set before mark runs, so a case can override them, as the one with 20
      // percent zeros does with 0.2.
      t->attributes->compression_ratio_high = 0.9;
      t->attributes->compression_ratio_low = 0.5;
      mark(*t);
      return t;
    };
  };
  // Static, so the captureless lambdas below can name it, and so the tensor stays alive while the
  // cases run.
  static std::shared_ptr<Tensor> live = MakeFeature("live", {1, 1, 1, 1});
  const Case kCases[] = {
      {"128-byte feature in mode 3", 3, feature(0.9), false, true},
      {"ratio 0.9 honoured", 3, feature(0.9), true, true},
      {"ratio 0.96 honoured", 3, feature(0.96), true, false},
      {"ratio 0.96 not honoured", 3, feature(0.96), false, true},
      {"127-byte feature", 3,
       [] {
         // One element below the 128 of the accepted feature.
         return MakeFeature("f", {1, 1, 1, 127});
       },
       false, false},
      {"4-bit feature", 3,
       [] {
         // 256 elements of 4 bits are 128 bytes, so the size is not what rules this feature out;
         // the element type is.
         return MakeFeature("f", {1, 1, 8, 32}, ELEMENT_TYPE_INT4);
       },
       false, false},
      {"mode 0", 0, feature(0.1), false, false},
      {"model input", 4, marked([](Tensor& t) { t.attributes->region = kFeatureModelInput; }), false, false},
      {"model output", 3, marked([](Tensor& t) { t.attributes->region = kFeatureModelOutput; }), false, false},
      {"weight with parameters compressed", 3,
       [] {
         return MakeTensor("w", kTensorWeight, {1, 1, 4, 32});
       },
       false, true},
      {"bias", 3,
       [] {
         return MakeTensor("b", kTensorBias, {1, 1, 4, 32});
       },
       false, false},
      {"mode 1 sparse", 1, marked([](Tensor&) {}), false, true},
      {"mode 2 at 20 percent zeros", 2, marked([](Tensor& t) { t.attributes->compression_ratio_low = 0.2; }), false,
       false},
      {"weight in mode 1", 1,
       [] {
         return MakeTensor("w", kTensorWeight, {1, 1, 4, 32});
       },
       false, false},
      {"external data", 3, marked([](Tensor& t) { t.attributes->external_data = std::make_shared<int>(1); }), false,
       false},
      {"shares a live tensor", 3, marked([](Tensor& t) { t.attributes->shared_data = live; }), false, false},
      {"shares an expired tensor", 3, marked([](Tensor& t) {
         // The temporary is the tensor's only owner and dies with this statement, so the attribute
         // no longer leads to a live tensor and does not block compression.
         t.attributes->shared_data = MakeFeature("gone", {1, 1, 1, 1});
       }),
       false, true},
      {"reduced alignment", 3, marked([](Tensor& t) { t.attributes->reduced_alignment_set = true; }), false, false},
      {"alternate reduced alignment", 3, marked([](Tensor& t) { t.attributes->alternate_reduced_alignment = true; }),
       false, false},
      {"kept by the layer groups", 3, marked([](Tensor& t) { t.attributes->storage_kind = 5; }), false, false},
      {"variable output", 3, marked([](Tensor& t) { t.attributes->has_variable_output = true; }), false, false},
      {"filter output", 3, marked([](Tensor& t) { t.attributes->is_filter_output = true; }), false, false},
  };
  std::unique_ptr<MarchConfig> config = MakeMarchConfig(kMarchQ7);
  // A reference to the same object, so the mode written through config in the loop is the one the
  // common rules read.
  const auto& common = dynamic_cast<const MarchConfigCommon&>(*config);
  for (const Case& c : kCases) {
    config->compression_mode = c.mode;
    // The qualified name bypasses virtual dispatch, so the common rules are tested even where the
    // concrete config overrides them. The last argument allows weights to be compressed.
    EXPECT_EQ(common.MarchConfigCommon::IsCompressible(*c.make(), c.honour_ratio, true), c.want) << c.name;
  }
  // Without the compress-parameters switch a weight stays plain.
  config->compression_mode = 3;
  // Both the switch and the last argument are off here, and the call goes through the virtual
  // method, unlike in the table.
  config->compress_weights_enabled = false;
  EXPECT_FALSE(config->IsCompressible(*MakeTensor("w", kTensorWeight, {1, 1, 4, 32}), false, false));
}

}  // namespace
}  // namespace qxdk

// The march hook that takes tensors of an instruction out of ordinary SRAM.
#include <gtest/gtest.h>

#include "inst/detection_insts.h"
#include "inst/elementwise_insts.h"
#include "march/make_march_config.h"
#include "march/tests/march_test_graph.h"

namespace qxdk::march_test {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Both lists run the same expectations over each of their marches. The two generations react to
// different instructions: this one changes a detection post-process and leaves a filter alone,
// while the second does the reverse and also looks at elementwise instructions.
const uint32_t kFirstGeneration[] = {kMarchQ7, kMarchQ7A};
const uint32_t kSecondGeneration[] = {kMarchV31, kMarchV3E, kMarchV3S};

// Either attribute counts as being in SRAM, so a false result proves that the hook left both of
// them cleared.
bool InSram(const Tensor& t) { return t.attributes->is_sram_needed || t.attributes->in_sram; }

// A detection post-process over one feature with a fixed image size: two trailing tables, or
// the one encoded table when `encoded`.
std::shared_ptr<DetectionPostProcessInst> MakeDpp(bool encoded, std::shared_ptr<Tensor> last) {
  // `last` ends up as the final input in both forms: boxes and table when encoded, boxes, anchors
  // and table when not.
  Tensors ins = {MakeFeature("boxes", {1, 8, 8, 16})};
  if (!encoded) ins.push_back(MakeFeature("anchors", {1, 1, 1, 64}));
  ins.push_back(std::move(last));
  auto dpp = MakeInst<DetectionPostProcessInst>("dpp", ins, Tensors{MakeFeature("dets", {1, 1, 1, 64})},
                                                DetectionPostProcessAttr{});
  // The flag and the number of inputs describe the same form, so they have to change together.
  dpp->flag_d = encoded ? 1 : 0;
  return dpp;
}

// The hook works on attributes in place, so the test reads its result from the tensors it passed
// in. Of the encoded instruction only the table leaves SRAM; the other input and the output must
// still need it.
TEST(MarkNoSramTensorsTest, FirstGenerationKeepsTheEncodedTableOutOfSram) {
  for (uint32_t code : kFirstGeneration) {
    SCOPED_TRACE(code);
    std::unique_ptr<MarchConfig> march = MakeMarchConfig(code);
    auto table = MakeFeature("table", {1, 1, 1, 64});
    auto dpp = MakeDpp(true, table);
    march->MarkNoSramTensors(*dpp);
    EXPECT_FALSE(InSram(*table));
    // The region id changes together with the SRAM attributes. The filter output below, which the
    // hook does not touch, still holds 255.
    EXPECT_EQ(table->attributes->special_region_id, 0);
    for (const auto& t : dpp->inputs) {
      // Compares shared pointers, so the table is recognised by identity and not by name or shape.
      if (t != table) {
        EXPECT_TRUE(t->IsSramNeeded()) << t->name;
      }
    }
    EXPECT_TRUE(dpp->OutputAt(0)->IsSramNeeded());

    // Other instructions are left alone, a filter among them.
    auto filter_out = MakeFeature("kept", {1, 1, 1, 16});
    auto filter = MakeFilterInst("filter", MakeFeature("x", {1, 1, 1, 16}), filter_out, false);
    march->MarkNoSramTensors(*filter);
    EXPECT_TRUE(InSram(*filter_out));
    EXPECT_EQ(filter_out->attributes->special_region_id, 255);

    auto plain = MakeDpp(false, MakeFeature("t1", {1, 1, 1, 64}));
    // The plain form is refused here, not skipped. EXPECT_DEATH runs the call in a child process,
    // so `march` stays usable for the next check.
    EXPECT_DEATH(march->MarkNoSramTensors(*plain), "internal error: \nPlease contact QXDK team");
    auto root = MakeFeature("root", {1, 1, 1, 128});
    // The child covers the first 64 of the root's 128 channels. Its shape equals that of the
    // accepted table above, so what differs is that it is not a root tensor.
    auto child = MakeDpp(true, root->CreateChild(Roi({0, 0, 0, 0}, {1, 1, 1, 64})));
    EXPECT_DEATH(march->MarkNoSramTensors(*child), "attributes must be set from root tensors");
  }
}

struct ElementwiseCase {
  const char* name;
  int32_t mode;
  int32_t kind;
  T4<uint32_t> dims;
  bool want_in_sram;
};

// A second operand leaves SRAM when three things hold together: the mode is in the accepted set,
// the tensor is a literal or a literal feature, and its dims multiply to one value.
TEST(MarkNoSramTensorsTest, SecondGenerationCarriesASingleLiteralInTheInstruction) {
  // The last three rows each break one condition and keep the other two. {1, 1, 1, 2} holds two
  // values, so it stays in SRAM although its mode and kind are accepted.
  const ElementwiseCase kCases[] = {
      {"add of one literal value", 0, kTensorLiteral, {1, 1, 1, 1}, false},
      {"maximum of one literal-feature value", 16, kTensorLiteralFeature, {1, 1, 1, 1}, false},
      {"arithmetic shift by one value", 37, kTensorLiteral, {1, 1, 1, 1}, false},
      {"two literal values", 0, kTensorLiteral, {1, 1, 1, 2}, true},
      {"a feature of one value", 0, kTensorFeature, {1, 1, 1, 1}, true},
      {"a mode outside the set", 12, kTensorLiteral, {1, 1, 1, 1}, true},
  };
  for (uint32_t code : kSecondGeneration) {
    std::unique_ptr<MarchConfig> march = MakeMarchConfig(code);
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      auto first = MakeFeature("a", {1, 4, 4, 16});
      auto second = MakeTensor("b", c.kind, c.dims);
      auto out = MakeFeature("out", {1, 4, 4, 16});
      auto add = MakeElementwiseInst("ew", c.mode, {first, second}, out);
      march->MarkNoSramTensors(*add);
      EXPECT_EQ(InSram(*second), c.want_in_sram);
      // The first operand and the output stay in SRAM in every row, whatever happens to the second
      // operand.
      EXPECT_TRUE(InSram(*first));
      EXPECT_TRUE(InSram(*out));
    }
  }
}

// Here the same call that leaves the filter output in SRAM on the first generation takes it out,
// while the filter's input stays.
TEST(MarkNoSramTensorsTest, SecondGenerationKeepsTheFilterOutputOutOfSram) {
  for (uint32_t code : kSecondGeneration) {
    SCOPED_TRACE(code);
    std::unique_ptr<MarchConfig> march = MakeMarchConfig(code);
    auto in = MakeFeature("x", {1, 1, 1, 16});
    auto out = MakeFeature("kept", {1, 1, 1, 16});
    auto filter = MakeFilterInst("filter", in, out, false);
    march->MarkNoSramTensors(*filter);
    EXPECT_FALSE(InSram(*out));
    EXPECT_TRUE(InSram(*in));

    // A detection post-process is left alone, encoded or not.
    auto table = MakeFeature("table", {1, 1, 1, 64});
    // The plain form, which ends the process on the first generation, passes through here without
    // any effect on its table.
    march->MarkNoSramTensors(*MakeDpp(false, table));
    EXPECT_TRUE(InSram(*table));
  }
}

TEST(MarkNoSramTensorsTest, SecondGenerationRefusesChildrenAndMissingDims) {
  std::unique_ptr<MarchConfig> march = MakeMarchConfig(kMarchV31);
  auto root = MakeFeature("root", {1, 1, 1, 32});
  auto filter = MakeFilterInst("filter", MakeFeature("x", {1, 1, 1, 16}), MakeFeature("y", {1, 1, 1, 16}), false);
  // Swaps the output after construction, so that the hook meets a child where it would otherwise
  // change a root's attributes.
  filter->outputs[0] = root->CreateChild(Roi({0, 0, 0, 0}, {1, 1, 1, 16}));
  EXPECT_DEATH(march->MarkNoSramTensors(*filter), "attributes must be set from root tensors");

  auto literal_root = MakeTensor("lit", kTensorLiteral, {1, 1, 1, 4});
  // One value cut from a literal of four. Mode, kind and size all meet the conditions for leaving
  // SRAM, so the call gets as far as the root check and dies there.
  auto one = literal_root->CreateChild(Roi({0, 0, 0, 0}, {1, 1, 1, 1}));
  auto add = MakeElementwiseInst("ew", 0, {MakeFeature("a", {1, 4, 4, 16}), one}, MakeFeature("o", {1, 4, 4, 16}));
  EXPECT_DEATH(march->MarkNoSramTensors(*add), "attributes must be set from root tensors");

  // Created without dims. The hook has to know the real dims to tell whether the literal holds a
  // single value, so it dies instead of assuming a size.
  auto no_dims = Tensor::Create("nodims", kTensorLiteral, ELEMENT_TYPE_INT8);
  auto bare = MakeElementwiseInst("ew", 0, {MakeFeature("a", {1, 4, 4, 16}), no_dims}, MakeFeature("o", {1, 4, 4, 16}));
  EXPECT_DEATH(march->MarkNoSramTensors(*bare), "should SetRealDimVectorAndMapper first");
}

}  // namespace
}  // namespace qxdk::march_test

// PassPreProcessLut and PassMergeConvAndLut: tables built once by the march, and 16-bit
// convolution results fused with their table into a copy of the convolution.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/lut_attr.h"
#include "inst/conv_insts.h"
#include "inst/lut_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using Names = std::vector<std::string>;

// A second-generation march whose table building only counts and marks the table encoded.
class CountingLutMarch : public TestV31March {
 public:
  CountingLutMarch() : TestV31March(kMarchV31) {}
  void InitLut(Inst& lut) const override {
    ++calls;
    // Marking the table is what lets the pass skip it on its next run. Without the mark the second
    // sweep would build it again and count another change.
    lut.inputs.back()->SetEncoded();
  }
  // InitLut is const, so the counter has to be mutable to be raised there.
  mutable int calls = 0;
};

std::shared_ptr<ConvInst> MakeConv(const std::string& name, const std::shared_ptr<Tensor>& out) {
  auto w = MakeFeature(name + "_w", {4, 1, 1, 4});
  w->SetTensorType(kTensorWeight);
  auto b = MakeFeature(name + "_b", {1, 1, 1, 4}, ELEMENT_TYPE_INT32);
  b->SetTensorType(kTensorBias);
  // The null argument adds no input, so the convolution holds x, w and b. A merged copy can
  // therefore be told by its fourth input, the table.
  return MakeConvInst(name, MakeFeature(name + "_x"), w, b, nullptr, out, {1, 1}, {0, 0}, {1, 1}, 1);
}

std::shared_ptr<Tensor> MakeTable(const std::string& name, bool encoded, int32_t kind = kTensorLiteral) {
  auto t = MakeFeature(name, {1, 1, 1, 64}, ELEMENT_TYPE_INT16);
  t->SetTensorType(kind);
  if (encoded) t->SetEncoded();
  return t;
}

// A LUT from `in` to a new output; the table is its last input.
std::shared_ptr<LutInst> MakeLut(const std::string& name, const std::shared_ptr<Tensor>& in,
                                 std::shared_ptr<lut::LutAttrForTnx> attr, bool encoded = true) {
  auto lut = std::make_shared<LutInst>(name, in, MakeFeature(name + "_out"), std::move(attr));
  // The table must be pushed last: the stub march and the tests both reach it through
  // inputs.back().
  lut->inputs.push_back(MakeTable(name + "_table", encoded));
  return lut;
}

uint64_t RunMerge(PassFixture& f) {
  f.pm->num_changes_ = 0;
  pass::PassMergeConvAndLut().Run(*f.pm);
  return f.pm->num_changes_;
}

TEST(PassPreProcessLutTest, TablesAreBuiltOnceAndTensorsMarked) {
  // Both LUTs read the same x and differ only in whether their table is already encoded.
  auto x = MakeFeature("x");
  auto fresh = MakeLut("fresh", x, nullptr, false);
  auto built = MakeLut("built", x, nullptr, true);
  PassFixture f(kMarchV31, {fresh, built});
  CountingLutMarch march;
  f.pm->march_config_ = &march;
  pass::PassPreProcessLut pass;
  pass.Run(*f.pm);
  // Only building a table counts as a change. Both LUTs have their tensors marked in this run, yet
  // the count stays at 1.
  EXPECT_EQ(f.pm->num_changes_, 1u);
  EXPECT_EQ(march.calls, 1) << "an encoded table is not rebuilt";
  for (const auto& lut : {fresh, built}) {
    // The loop covers the table as well as x, since the table is an input of the LUT like the
    // feature.
    for (const auto& in : lut->inputs) EXPECT_TRUE(in->attributes->is_lut_input) << in->name;
    EXPECT_TRUE(lut->outputs[0]->attributes->is_lut_output) << lut->name;
    EXPECT_FALSE(lut->outputs[0]->attributes->is_lut_input) << lut->name;
  }
  f.pm->num_changes_ = 0;
  pass.Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 0u) << "the second sweep is quiet";
  EXPECT_EQ(march.calls, 1);
}

TEST(PassPreProcessLutDeathTest, ChildTensorsAndFirstGenerationTables) {
  auto root = MakeFeature("root", {1, 4, 4, 16});
  // The clone is a child of root, and marks may be set on root tensors only. The table is already
  // encoded, so the failure comes from the marking and not from building a table.
  auto child = root->Clone();
  auto lut = MakeLut("l", child, nullptr, true);
  PassFixture f(kMarchV31, {lut});
  EXPECT_DEATH(pass::PassPreProcessLut().Run(*f.pm), "attributes must be set from root tensors");
  // Here the input is a root tensor and the table is unbuilt, so this march is asked to build it
  // and stops. The expected text must match the message letter for letter.
  auto unbuilt = MakeLut("l", MakeFeature("x"), nullptr, false);
  PassFixture first(kMarchQ7A, {unbuilt});
  EXPECT_DEATH(pass::PassPreProcessLut().Run(*first.pm), "Should not reach here, need specializatoin");
}

TEST(PassMergeConvAndLutTest, SixteenBitConvolutionResultTakesTheTable) {
  auto mid = MakeFeature("mid", {1, 4, 4, 16}, ELEMENT_TYPE_INT16);
  auto conv = MakeConv("conv", mid);
  auto a = MakeLut("a", mid, lut::LutAttrV31ConvLut::Create());
  auto b = MakeLut("b", mid, lut::LutAttrV31ConvLut::Create());
  PassFixture f(kMarchV31, {conv, a, b});
  ASSERT_EQ(RunMerge(f), 2u);
  // Each LUT is replaced in its own place by a copy of the convolution. Both copies take their
  // name from the convolution, so the two names are equal.
  ASSERT_EQ(InstNames(f.pm->insts_), (Names{"conv", "conv_lut", "conv_lut"}));
  EXPECT_EQ(f.pm->insts_[0], conv);
  EXPECT_EQ(conv->outputs[0], mid) << "the source convolution keeps its output";
  EXPECT_EQ(conv->inputs.size(), 3u);
  EXPECT_EQ(conv->lut_attr, nullptr);
  for (size_t i = 1; i < 3; ++i) {
    const auto& lut = i == 1 ? a : b;
    auto& merged = dynamic_cast<ConvInst&>(*f.pm->insts_[i]);
    EXPECT_NE(f.pm->insts_[i], conv);
    ASSERT_EQ(merged.inputs.size(), 4u);
    // The copy reads the very same feature tensor. Its table, output and attribute record come
    // from the LUT, so readers of the LUT's output need no change.
    EXPECT_EQ(merged.inputs[0], conv->inputs[0]);
    EXPECT_EQ(merged.inputs[3], lut->inputs.back());
    EXPECT_EQ(merged.outputs[0], lut->outputs[0]);
    EXPECT_EQ(merged.lut_attr, lut->lut_attr);
    EXPECT_EQ(merged.original_inst, conv);
    EXPECT_EQ(merged.FindLastKind45Input(), lut->inputs.back().get());
  }
  EXPECT_EQ(RunMerge(f), 0u) << "no LUT left";
}

TEST(PassMergeConvAndLutTest, LutsThatStayAsTheyAre) {
  struct Case {
    const char* name;
    uint32_t input_type;
    std::shared_ptr<lut::LutAttrForTnx> attr;
    bool encoded;
    bool lut_first;
  };
  // The merge needs an int16 input, a ConvLut attribute record, an encoded table and a convolution
  // earlier in the list. Each row breaks one of these conditions and keeps the others.
  const Case kCases[] = {
      {"int8 input", ELEMENT_TYPE_INT8, lut::LutAttrV31ConvLut::Create(), true, false},
      {"int8 table kind", ELEMENT_TYPE_INT16, lut::LutAttrV31ForInt8::Create(), true, false},
      {"int16 table kind", ELEMENT_TYPE_INT16, lut::LutAttrV31ForInt16::Create(), true, false},
      {"no attribute record", ELEMENT_TYPE_INT16, nullptr, true, false},
      {"table not encoded", ELEMENT_TYPE_INT16, lut::LutAttrV31ConvLut::Create(), false, false},
      {"LUT before its convolution", ELEMENT_TYPE_INT16, lut::LutAttrV31ConvLut::Create(), true, true},
  };
  for (const Case& c : kCases) {
    auto mid = MakeFeature("mid", {1, 4, 4, 16}, c.input_type);
    auto conv = MakeConv("conv", mid);
    auto lut = MakeLut("l", mid, c.attr, c.encoded);
    // Only the order differs between the two lists. A convolution that stands after the LUT must
    // not be picked.
    const std::vector<std::shared_ptr<Inst>> list =
        c.lut_first ? std::vector<std::shared_ptr<Inst>>{lut, conv} : std::vector<std::shared_ptr<Inst>>{conv, lut};
    PassFixture f(kMarchV31, list);
    EXPECT_EQ(RunMerge(f), 0u) << c.name;
    EXPECT_EQ(f.pm->insts_, list) << c.name;
  }
}

TEST(PassMergeConvAndLutTest, TheFirstMatchingConvolutionIsTaken) {
  auto mid = MakeFeature("mid", {1, 4, 4, 16}, ELEMENT_TYPE_INT16);
  auto first = MakeConv("first", mid);
  auto other = MakeTestInst(POOLING, "other", {MakeFeature("p")}, {mid});
  auto second = MakeConv("second", mid);
  auto lut = MakeLut("l", mid, lut::LutAttrV31ConvLut::Create());
  PassFixture f(kMarchV31, {first, other, second, lut});
  // Three instructions write mid in this list, which is no proper graph, so the graph check is
  // turned off.
  f.pm->check_graph_after_each_pass_ = false;
  ASSERT_EQ(RunMerge(f), 1u);
  // The search takes the convolution nearest the start of the list, not the one nearest the LUT.
  // The copy still goes to the LUT's place at the end, behind all three writers of mid.
  EXPECT_EQ(InstNames(f.pm->insts_), (Names{"first", "other", "second", "first_lut"}));
}

TEST(PassMergeConvAndLutDeathTest, TableOfTheWrongKindIsAnInternalError) {
  auto mid = MakeFeature("mid", {1, 4, 4, 16}, ELEMENT_TYPE_INT16);
  auto conv = MakeConv("conv", mid);
  auto lut = MakeLut("l", mid, lut::LutAttrV31ConvLut::Create());
  // All conditions for a merge hold, so the pass goes on to use the table and only then meets a
  // tensor kind other than the literal that MakeTable sets by default.
  lut->inputs.back()->SetTensorType(kTensorWeight);
  PassFixture f(kMarchV31, {conv, lut});
  EXPECT_DEATH(RunMerge(f), "internal error");
}

}  // namespace
}  // namespace qxdk::testing

// The records of the model inputs that no result reads.
#include "compiler/unread_model_inputs.h"

#include <gtest/gtest.h>

#include "compiler/memory/ddr_allocation.h"
#include "compiler/splitting/tests/lowering_fixtures.h"
#include "inst/tensor.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

using lowering_testing::MakeFeatureTensor;

// These tests drive DescribeUnreadModelInputs over three hand-made model inputs, of which a list
// of DDR tensors holds only some. The helper here builds one input with a zero ddr_dim, the state
// the function takes to mean that no layout was decided yet; a fixture then combines three of
// them, and each test changes that fixture before the call. The function edits the tensors in
// place, so the tests check the attributes of the same objects they passed in.
std::shared_ptr<Tensor> Input(const std::string& name, int32_t index, const T4<uint32_t>& dims) {
  std::shared_ptr<Tensor> t = MakeFeatureTensor(name, dims);
  t->SetFeatureType(kFeatureModelInput);
  t->SetInputIndex(index);
  t->attributes->ddr_dim = T4<uint32_t>(0, 0, 0, 0);
  return t;
}

// `all` is keyed by input index and `ddr` stands for the tensors the instructions still hold. Both
// share ownership of the same tensors, so a change through one is seen through the other.
struct Inputs {
  std::map<int32_t, std::shared_ptr<Tensor>> all;
  std::vector<std::shared_ptr<Tensor>> ddr;
};

// Inputs 0 and 2 are read (DDR tensors); input 1, of 1 x 6 x 1 x 3, is not.
Inputs ThreeInputsOneUnread() {
  Inputs in;
  for (int32_t i = 0; i < 3; ++i) in.all[i] = Input("in" + std::to_string(i), i, T4<uint32_t>(1, 6, i == 1 ? 1 : 3, 3));
  // Listed out of index order, so a match by position instead of by input index would pick the
  // wrong tensor.
  in.ddr = {in.all[2], in.all[0]};
  // A mark other than -1, so that the check for -1 after the call proves a reset and not a value
  // left as it was.
  in.all[1]->attributes->batch_mark = 4;
  return in;
}

TEST(UnreadModelInputsTest, AnUnreadInputGetsANativeRecordInItsOwnRegion) {
  struct Case {
    uint32_t march;
    std::vector<uint32_t> modes;
    uint32_t layout;
  };
  const Case kCases[] = {
      {kMarchQ7, {1}, LAYOUT_NHWC_NATIVE},
      {kMarchQ7A, {0}, LAYOUT_NHWC_NATIVE},
      {kMarchV31, {2}, LAYOUT_NCHW_NATIVE},
      {kMarchV3E, {1}, LAYOUT_NHWC_NATIVE},
  };
  for (const Case& c : kCases) {
    // Built anew for each march: the call fills in ddr_dim, and a second call on the same tensor
    // would skip the choice of layout.
    Inputs in = ThreeInputsOneUnread();
    CompilerOptions options;
    options.input_native_mode = c.modes;
    const auto march = MakeMarchConfig(c.march);
    const std::vector<std::shared_ptr<Tensor>> unread = DescribeUnreadModelInputs(in.all, in.ddr, *march, options);
    ASSERT_EQ(unread.size(), 1u);
    const TensorAttributes& a = *unread[0]->attributes;
    EXPECT_EQ(unread[0]->name, "in1");
    EXPECT_EQ(a.layout, c.layout) << "march " << std::hex << c.march;
    EXPECT_EQ(a.ddr_dim, T4<uint32_t>(1, 6, 1, 3));
    EXPECT_EQ(a.located_region, kInputRegions);
    EXPECT_EQ(a.ddr_index, 0);
    EXPECT_EQ(a.batch_mark, -1);
    // The read inputs keep what the compile gave them.
    EXPECT_EQ(in.all[0]->attributes->located_region, 0);
  }
}

// The nonzero ddr_dim marks the layout as decided. Mode 1 would give NHWC if the layout were
// chosen again, and the real dims would give a width of 1 instead of 16, so both checks fail if
// the call overwrites either one.
TEST(UnreadModelInputsTest, AnInputLeftOutAfterItsLayoutKeepsIt) {
  Inputs in = ThreeInputsOneUnread();
  in.all[1]->attributes->layout = LAYOUT_NCHW_NATIVE;
  in.all[1]->attributes->ddr_dim = T4<uint32_t>(1, 6, 16, 3);
  CompilerOptions options;
  options.input_native_mode = {1};
  const auto march = MakeMarchConfig(kMarchV31);
  const auto unread = DescribeUnreadModelInputs(in.all, in.ddr, *march, options);
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(unread[0]->attributes->layout, LAYOUT_NCHW_NATIVE);
  EXPECT_EQ(unread[0]->attributes->ddr_dim, T4<uint32_t>(1, 6, 16, 3));
}

TEST(UnreadModelInputsTest, EveryInputReadGivesNone) {
  Inputs in = ThreeInputsOneUnread();
  // With input 1 added, the indices read are 0, 1 and 2, and nothing remains to describe.
  in.ddr.push_back(in.all[1]);
  const auto march = MakeMarchConfig(kMarchQ7);
  EXPECT_TRUE(DescribeUnreadModelInputs(in.all, in.ddr, *march, CompilerOptions()).empty());
}

TEST(UnreadModelInputsTest, AnUnreadResizerOrPyramidInputIsUnsupported) {
  for (const auto& [source, word] :
       {std::pair{kInputFromResizer, "resizer"}, std::pair{kInputFromPyramid, "pyramid"}}) {
    Inputs in = ThreeInputsOneUnread();
    in.all[1]->attributes->input_source = source;
    const auto march = MakeMarchConfig(kMarchQ7);
    // The pattern is anchored at both ends, so the message must be the whole standard error text,
    // and the process must exit with code 1 instead of aborting.
    EXPECT_EXIT(DescribeUnreadModelInputs(in.all, in.ddr, *march, CompilerOptions()), ::testing::ExitedWithCode(1),
                std::string("^unsupported model: model input \"in1\" comes from the ") + word +
                    ", but no result of the model reads it\n$");
  }
}

}  // namespace
}  // namespace qxdk

// PassPreprocessFilter: the result header, the first generation's post-process and the second
// generation's buffer input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "inst/detection_insts.h"
#include "inst/tensor_attributes.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using D = T4<uint32_t>;
using Names = std::vector<std::string>;

// Builds the one-output filter that the tests vary by inputs, mode and output type. The anchor_dim
// of 6 and max_output_num of 100 are fixed here because later checks look for them again in the
// post-process instruction, and the 100 also in its result's dims.
std::shared_ptr<FilterInst> MakeFilter(const std::string& name, std::vector<std::shared_ptr<Tensor>> ins, uint32_t mode,
                                       uint32_t out_type = ELEMENT_TYPE_INT8) {
  auto out = MakeFeature(name + "_out", {1, 1, 1, 16}, out_type);
  out->SetShift(4);
  auto f = std::make_shared<FilterInst>(name, std::move(ins), out, false);
  f->post_process_mode = mode;
  f->anchor_dim = 6;
  f->max_output_num = 100;
  return f;
}

// Runs the pass directly, not through RunPasses, and clears the counter first, so the result
// covers this run alone. Zero does not mean an untouched filter: the header attributes and the
// added buffer input are not counted.
uint64_t RunOnce(PassFixture& f) {
  f.pm->num_changes_ = 0;
  pass::PassPreprocessFilter().Run(*f.pm);
  return f.pm->num_changes_;
}

TEST(PassPreprocessFilterTest, FirstGenerationModeZeroGetsAnInt32Result) {
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    auto filter = MakeFilter("f", {MakeFeature("x", {1, 8, 8, 18})}, 0);
    const std::shared_ptr<Tensor> o = filter->outputs[0];
    o->SetAsModelOutput();
    // An unrelated instruction behind the filter, so that the name check can tell insertion right
    // after the filter from appending at the end of the list.
    auto after = MakeTestInst(POOLING, "after", {MakeFeature("p")}, {MakeFeature("q")});
    PassFixture f(march, {filter, after});
    // Has to be set before the run, which carries it into the filter's option_d.
    f.options.keep_filter_order = 1;
    ASSERT_EQ(RunOnce(f), 1u) << march;
    ASSERT_EQ(InstNames(f.pm->insts_), (Names{"f", "f_out_filter_result", "after"})) << march;
    EXPECT_EQ(filter->option_d, 1) << march << ": the keep-order option";
    EXPECT_TRUE(o->attributes->has_header) << march;
    EXPECT_EQ(o->attributes->header_size, 16u) << march;
    EXPECT_TRUE(o->attributes->is_filter_output) << march;
    // The model output role moves: the filter's own output loses it and the post-process result,
    // checked below, gains it.
    EXPECT_FALSE(o->IsModelOutput()) << march;

    auto& post = dynamic_cast<FilterPostProcess&>(*f.pm->insts_[1]);
    EXPECT_EQ(post.inputs, (std::vector<std::shared_ptr<Tensor>>{o})) << march;
    EXPECT_EQ(post.param, 3u) << march;
    EXPECT_EQ(post.filter_type, 0) << march;
    EXPECT_EQ(post.anchor_dim, 6) << march;
    EXPECT_EQ(post.max_output_num, 100) << march;
    EXPECT_EQ(post.original_inst, filter) << march;
    const Tensor& r = *post.outputs.at(0);
    EXPECT_EQ(r.name, "f_out0") << march;
    // The 100 is the filter's max_output_num, so the result's dims are not those of the filter's
    // {1, 1, 1, 16} output.
    EXPECT_EQ(r.GetRealDim(), (D{1, 1, 100, 9})) << march;
    EXPECT_EQ(r.GetElementType(), ELEMENT_TYPE_INT32) << march;
    EXPECT_TRUE(r.IsModelOutput()) << march;
    EXPECT_TRUE(r.IsRoot()) << march;

    EXPECT_EQ(RunOnce(f), 0u) << march << ": a filter already post-processed is skipped";
    EXPECT_EQ(f.pm->insts_.size(), 3u) << march;
  }
}

// Mode 3 sets the header on the existing output but inserts no instruction, so the count stays 0.
TEST(PassPreprocessFilterTest, FirstGenerationModeThreeOnlyGetsTheHeader) {
  auto filter = MakeFilter("f", {MakeFeature("x")}, 3);
  PassFixture f(kMarchQ7, {filter});
  EXPECT_EQ(RunOnce(f), 0u);
  EXPECT_EQ(f.pm->insts_.size(), 1u);
  EXPECT_TRUE(filter->outputs[0]->attributes->has_header);
  EXPECT_EQ(filter->option_d, 0) << "the option is off";
}

TEST(PassPreprocessFilterDeathTest, OtherModesWarnOnce) {
  // Two filters share the unsupported mode, and the pattern is anchored at both ends, so a second
  // warning would fail the match. The child exits with 0 only if nothing was counted and both
  // filters are still the whole list; otherwise it exits with 3.
  EXPECT_EXIT(
      {
        PassFixture f(kMarchQ7A, {MakeFilter("a", {MakeFeature("x")}, 2), MakeFilter("b", {MakeFeature("y")}, 2)});
        if (RunOnce(f) == 0 && f.pm->insts_.size() == 2) std::exit(0);
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "^WARNING: this filter post process mode:2 is not implement now\n$");
}

TEST(PassPreprocessFilterTest, SecondGenerationTwoInputFiltersGetABuffer) {
  struct Case {
    const char* name;
    size_t inputs;
    size_t want_inputs;
  };
  // Only the two-input filter grows, from 2 to 3. One that already has three inputs keeps them, so
  // a filter given its buffer would not get another.
  const Case kCases[] = {{"one input", 1, 1}, {"two inputs", 2, 3}, {"three inputs", 3, 3}};
  for (uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    for (const Case& c : kCases) {
      std::vector<std::shared_ptr<Tensor>> ins = {MakeFeature("max", {1, 4, 4, 2}, ELEMENT_TYPE_INT16),
                                                  MakeFeature("x", {1, 4, 4, 18}), MakeFeature("z", {1, 1, 1, 1})};
      // Keeps the first inputs of the list, so the int16 tensor always leads. A case above three
      // would append null tensors.
      ins.resize(c.inputs);
      auto filter = MakeFilter("f", ins, 0, ELEMENT_TYPE_INT16);
      PassFixture f(march, {filter});
      EXPECT_EQ(RunOnce(f), 0u) << c.name << ": not counted";
      ASSERT_EQ(filter->inputs.size(), c.want_inputs) << c.name;
      EXPECT_TRUE(filter->outputs[0]->attributes->is_filter_output) << c.name << ": the filter writes it itself";
      EXPECT_EQ(f.pm->insts_.size(), 1u) << c.name;
      if (c.inputs == 2) {
        const Tensor& buffer = *filter->inputs[2];
        EXPECT_EQ(buffer.name, "Buf_for_f") << c.name;
        EXPECT_EQ(buffer.GetElementType(), ELEMENT_TYPE_UINT32) << c.name;
        EXPECT_EQ(buffer.GetRealDim(), (D{1, 1, 1, 1})) << c.name;
        EXPECT_TRUE(buffer.IsFeature()) << c.name;
        EXPECT_EQ(buffer.attributes->shifts, (std::vector<int8_t>{0})) << c.name;
      }
    }
  }
}

TEST(PassPreprocessFilterDeathTest, BrokenFilters) {
  auto root = MakeFeature("root", {1, 1, 1, 16});
  auto filter = MakeFilter("f", {MakeFeature("x")}, 3);
  // Swaps the root output for a clone, so the pass meets an output that is not a root when it sets
  // the attributes.
  filter->outputs[0] = root->Clone();
  PassFixture child(kMarchQ7, {filter});
  EXPECT_DEATH(RunOnce(child), "attributes must be set from root tensors");

  // Same inputs as the accepted two-input case; only the int32 output type differs.
  auto wide = MakeFilter("f", {MakeFeature("max", {1, 4, 4, 2}, ELEMENT_TYPE_INT16), MakeFeature("x", {1, 4, 4, 18})},
                         0, ELEMENT_TYPE_INT32);
  PassFixture second(kMarchV31, {wide});
  EXPECT_DEATH(RunOnce(second), "filter element type should be int8 or int16");
  // The output is the default int8, which the type check admits; what differs here is the first
  // input's 3 channels instead of 2.
  auto three =
      MakeFilter("f", {MakeFeature("max", {1, 4, 4, 3}, ELEMENT_TYPE_INT16), MakeFeature("x", {1, 4, 4, 18})}, 0);
  PassFixture channels(kMarchV31, {three});
  EXPECT_DEATH(RunOnce(channels), "internal error");
}

}  // namespace
}  // namespace qxdk::testing

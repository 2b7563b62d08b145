// Tests of the model-input passes: sources and native modes, resizer inputs and the removal of
// quantised-input instructions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/movement_insts.h"
#include "inst/structure_insts.h"
#include "pass/passes.h"
#include "testsupport/child_process.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;

// A model input as the driver leaves it: its index given, its source not set yet (3).
std::shared_ptr<Tensor> MakeInput(const std::string& name, int32_t index, const T4<uint32_t>& dims = {1, 8, 8, 3},
                                  uint32_t element_type = ELEMENT_TYPE_INT8) {
  auto t = MakeFeature(name, dims, element_type);
  t->attributes->region = kFeatureModelInput;
  t->attributes->input_index = index;
  t->attributes->input_source = 3;
  // Every input in these tests starts from this state, so a source read later was set either by
  // the pass or by the test itself.
  return t;
}

std::shared_ptr<Inst> Reader(const std::string& name, Tensors ins) {
  // The output is a new tensor named after the reader, so several readers can share a list without
  // writing the same tensor.
  return MakeTestInst(ELEMENTWISE, name, std::move(ins), {MakeFeature(name + "_out")});
}

template <typename P>
void RunOnce(PassFixture& f) {
  // The change counter is not cleared here, so a test that runs a pass again and checks the count
  // must set num_changes_ to 0 itself.
  P().Run(*f.pm);
}

// Runs the pass twice in one sweep list: the runner requires the second run to change nothing.
template <typename P>
void RunToFixedPoint(PassFixture& f) {
  pass::PassList list{std::make_shared<P>()};
  f.pm->RunPasses(pass::kPassRunTwice, list, nullptr, nullptr);
}

// Builds one reader over as many inputs as there are sources, named a, b, c and so on with indices
// from 0. The tensors are kept in inputs, where the tests read what the pass wrote into them.
struct SourceFixture {
  explicit SourceFixture(std::vector<std::string> sources, uint32_t march = kMarchV31) {
    Tensors ins;
    for (size_t i = 0; i < sources.size(); ++i) {
      ins.push_back(MakeInput(std::string(1, static_cast<char>('a' + i)), static_cast<int32_t>(i)));
    }
    inputs = ins;
    f = std::make_unique<PassFixture>(march, std::vector<std::shared_ptr<Inst>>{Reader("r", ins)});
    // From here on sources is moved from, so the stride list below takes its length from inputs. A
    // stride of 0 means that none was given.
    f->options.input_sources = std::move(sources);
    f->options.pyramid_strides.assign(inputs.size(), 0);
  }
  Tensors inputs;
  std::unique_ptr<PassFixture> f;
};

TEST(PassSetInputSourceTest, CopiesSourcesAndPrintsEachInfoLineOnceOverTwoSweeps) {
  // The info lines are checked as the output of a child process. Checks inside it call std::abort,
  // because a failed EXPECT there would not reach the parent, while an abort changes the exit
  // code.
  const ChildResult child = RunInChild([] {
    SourceFixture s({"ddr", "pyramid"});
    RunOnce<pass::PassSetInputSource>(*s.f);
    // Two sources set, two "not set" inputs and one default stride.
    if (s.f->pm->num_changes_ != 5) std::abort();
    if (s.inputs[0]->attributes->input_source != kInputFromDdr) std::abort();
    if (s.inputs[1]->attributes->input_source != kInputFromPyramid) std::abort();
    // The sources are set by now, so these further runs must not print the info lines again. The
    // expected output holds each line once.
    RunToFixedPoint<pass::PassSetInputSource>(*s.f);
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child.output,
            "INFO: input[0] (\"a\") type is set as [ddr].\n"
            "INFO: input[1] (\"b\") type is set as [pyramid].\n");
}

TEST(PassSetInputSourceTest, OneInputPrintsNoInfoLine) {
  const ChildResult child = RunInChild([] {
    // The info lines appear with two inputs but not with one, although the source is still copied.
    SourceFixture s({"resizer"});
    RunToFixedPoint<pass::PassSetInputSource>(*s.f);
    if (s.inputs[0]->attributes->input_source != kInputFromResizer) std::abort();
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child.output, "");
}

TEST(PassSetInputSourceTest, DefaultPyramidStrideIsTheWidthAlignedTo16) {
  struct Case {
    const char* name;
    uint32_t width;
    uint32_t given;
    uint32_t want;
    uint64_t changes;
  };
  // Width 100 is rounded up to 7 * 16 = 112, and 112 is already a multiple of 16 and stays. A
  // given stride is kept as it is, even 200, which is no multiple of 16. The default stride counts
  // as one change more, hence 3 against 2.
  const Case kCases[] = {
      {"width 100, none given", 100, 0, 112, 3},
      {"width 112, none given", 112, 0, 112, 3},
      {"stride 200 given", 100, 200, 200, 2},
  };
  for (const Case& c : kCases) {
    auto in = MakeInput("img", 0, {1, 4, c.width, 1});
    PassFixture f(kMarchQ7A, {Reader("r", {in})});
    f.options.input_sources = {"pyramid"};
    f.options.pyramid_strides = {c.given};
    RunOnce<pass::PassSetInputSource>(f);
    EXPECT_EQ(f.options.pyramid_strides[0], c.want) << c.name;
    EXPECT_EQ(f.pm->num_changes_, c.changes) << c.name;
    // The first run stored its stride in the options and its source in the tensor, so the second
    // run finds both set and changes nothing.
    f.pm->num_changes_ = 0;
    RunOnce<pass::PassSetInputSource>(f);
    EXPECT_EQ(f.pm->num_changes_, 0u) << c.name;
  }
}

std::shared_ptr<Tensor> ScaledPyramidInput(const std::vector<float>& scales) {
  // The channel count equals the number of scales, because the scales belong to axis 3, one per
  // channel.
  auto in = MakeInput("img", 0, {1, 4, 16, static_cast<uint32_t>(scales.size())});
  in->attributes->use_scale = true;
  in->attributes->per_channel_quanti = true;
  in->attributes->shift_scale_axes = {3};
  in->SetScales(scales);
  return in;
}

void RunPyramidSource(const std::shared_ptr<Tensor>& in) {
  PassFixture f(kMarchV3E, {Reader("r", {in})});
  f.options.input_sources = {"pyramid"};
  f.options.pyramid_strides = {0};
  RunOnce<pass::PassSetInputSource>(f);
}

TEST(PassSetInputSourceTest, PyramidScalesMustBePositivePowersOfTwo) {
  // 0.25 is 2^-2 and 0.5 is 2^-1. The channels may have different scales as long as each one is a
  // power of two.
  RunPyramidSource(ScaledPyramidInput({0.25f, 0.5f}));
  // Without scales nothing is checked.
  auto unscaled = ScaledPyramidInput({0.3f});
  // 0.3 is no power of two, so this run gets through only because use_scale is off.
  unscaled->attributes->use_scale = false;
  RunPyramidSource(unscaled);

  EXPECT_EXIT(RunPyramidSource(ScaledPyramidInput({0.25f, 0.3f})), ::testing::ExitedWithCode(1),
              "unsupported model: input\\[0\\] \\(\"img\"\\) type is set as \\[pyramid\\], but scale is not power "
              "of two \\(0.25\\)\\.");
  // The size 0.5 is a power of two, so it is the sign that gets this scale refused. Zero is
  // refused in the same way below.
  EXPECT_EXIT(RunPyramidSource(ScaledPyramidInput({-0.5f})), ::testing::ExitedWithCode(1),
              "but scale is not power of two \\(-0.5\\)\\.");
  EXPECT_EXIT(RunPyramidSource(ScaledPyramidInput({0.0f})), ::testing::ExitedWithCode(1),
              "but scale is not power of two \\(0\\)\\.");
}

TEST(PassSetInputSourceTest, SubByteInputStopsWhateverItsSource) {
  // The element type is refused for ddr as well as for pyramid, so this check does not depend on
  // the pyramid rules.
  for (const char* source : {"ddr", "pyramid"}) {
    EXPECT_EXIT(
        {
          auto in = MakeInput("data", 0, {1, 4, 16, 1}, ELEMENT_TYPE_INT4);
          PassFixture f(kMarchQ7, {Reader("r", {in})});
          f.options.input_sources = {source};
          f.options.pyramid_strides = {0};
          RunOnce<pass::PassSetInputSource>(f);
        },
        ::testing::ExitedWithCode(1), "unsupported model: Model input \"data\" cannot be int4")
        << source;
  }
}

TEST(PassSetInputIndexTest, NativeModeListTakesTheInputCount) {
  struct Case {
    const char* name;
    std::vector<uint32_t> modes;
    int inputs;
    std::vector<uint32_t> want;
  };
  // A single mode is repeated for each input, and a list longer than the input count is cut at its
  // end: {1, 2, 0} keeps {1, 2} for two inputs.
  const Case kCases[] = {
      {"one mode for three inputs", {1}, 3, {1, 1, 1}},
      {"three modes for two inputs", {1, 2, 0}, 2, {1, 2}},
  };
  for (const Case& c : kCases) {
    Tensors ins;
    for (int i = 0; i < c.inputs; ++i) ins.push_back(MakeInput("in" + std::to_string(i), i));
    PassFixture f(kMarchV31, {Reader("r", ins)});
    f.options.input_native_mode = c.modes;
    RunToFixedPoint<pass::PassSetInputIndex>(f);
    EXPECT_EQ(f.options.input_native_mode, c.want) << c.name;
  }
}

// ---- Resizer inputs ----

TEST(PassHandleResizerInputTest, OneResizeBeforeTheFirstReaderFeedsEveryReader) {
  auto in = MakeInput("cam", 0);
  in->attributes->input_source = kInputFromResizer;
  auto other = MakeInput("other", 1);
  other->attributes->input_source = kInputFromDdr;
  // cam is the second input here, which shows that the replacement keeps input positions and
  // leaves other alone.
  auto first = Reader("first", {other, in});
  auto twice = Reader("twice", {in, in});
  auto last = Reader("last", {in});
  PassFixture f(kMarchV31, {first, twice, last});
  RunOnce<pass::PassHandleResizerInput>(f);
  // Four input slots change in three readers, yet the whole rewrite counts as one change.
  EXPECT_EQ(f.pm->num_changes_, 1u);
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"resize_cam", "first", "twice", "last"}));
  const Inst& resize = *f.pm->insts_[0];
  EXPECT_EQ(resize.GetType(), RESIZE_INPUT);
  EXPECT_EQ(resize.inputs, (Tensors{in}));
  const std::shared_ptr<Tensor> resized = resize.outputs.at(0);
  EXPECT_EQ(resized->name, "resized_cam");
  EXPECT_TRUE(resized->IsRoot());
  EXPECT_NE(resized->attributes, in->attributes);
  EXPECT_EQ(resized->attributes->region, kFeatureNormal);
  // The resized tensor is an ordinary feature with no input index. If it had copied the resizer
  // source and the model input region, it would look like another input to resize.
  EXPECT_EQ(resized->attributes->input_source, kInputFromDdr);
  EXPECT_EQ(resized->GetInputIndex(), -1);
  // The new instruction stands right before the first reader and is traced back to it.
  EXPECT_EQ(resize.original_inst, first);
  EXPECT_EQ(first->inputs, (Tensors{other, resized}));
  EXPECT_EQ(twice->inputs, (Tensors{resized, resized}));
  EXPECT_EQ(last->inputs, (Tensors{resized}));
  // The camera tensor stays a model input fed by the resizer, so later runs still meet it. Its
  // only reader is now the resize instruction, which they must not wrap in a second one.
  EXPECT_EQ(in->attributes->input_source, kInputFromResizer);
  EXPECT_TRUE(in->IsModelInput());

  RunToFixedPoint<pass::PassHandleResizerInput>(f);
  EXPECT_EQ(f.pm->insts_.size(), 4u);
}

TEST(PassHandleResizerInputTest, ListStaysWhenTheMarchHasAResizerOrNoInputIsFedByIt) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t source;
  };
  const Case kCases[] = {
      {"velna resizer input", kMarchQ7, kInputFromResizer},
      {"velna2 resizer input", kMarchQ7A, kInputFromResizer},
      {"doraq ddr input", kMarchV31, kInputFromDdr},
      {"doraq pyramid input", kMarchV31, kInputFromPyramid},
  };
  for (const Case& c : kCases) {
    auto in = MakeInput("cam", 0);
    in->attributes->input_source = c.source;
    PassFixture f(c.march, {Reader("r", {in})});
    // The address of the list's storage is kept to show that the pass leaves the list itself in
    // place, and does not swap in a rebuilt one with equal contents.
    const std::shared_ptr<Inst>* before = f.pm->insts_.data();
    RunOnce<pass::PassHandleResizerInput>(f);
    EXPECT_EQ(f.pm->num_changes_, 0u) << c.name;
    EXPECT_EQ(f.pm->insts_.data(), before) << c.name;
    EXPECT_EQ(f.pm->insts_[0]->inputs[0], in) << c.name;
  }
}

// ---- Quantised inputs ----

// The MXNet form: the raw input and a second input dropped with the instruction.
std::shared_ptr<Inst> Quantise(const std::shared_ptr<Tensor>& raw, const std::shared_ptr<Tensor>& out) {
  return std::make_shared<QuantiInputInst>("quanti_" + raw->name, Tensors{raw, MakeFeature(raw->name + "_param")},
                                           Tensors{out});
}

TEST(PassRemoveQuantiInputTest, QuantisedFeatureTakesOverTheModelInputRole) {
  // The instruction may carry one input or two. The result must be the same, so the role is taken
  // from the first input and a second one has no influence.
  for (bool layer_ir_form : {true, false}) {
    const char* form = layer_ir_form ? "one input, as the layer IR converts it" : "two inputs";
    auto data = MakeInput("data", 0);
    data->attributes->input_source = kInputFromPyramid;
    auto data_q = MakeFeature("data_q", {1, 8, 8, 3});
    // The reader already uses data_q. Since the input role moves onto that tensor, the reader
    // needs no rewiring when the instruction goes away.
    auto reader = Reader("conv", {data_q});
    auto quanti = layer_ir_form ? std::make_shared<QuantiInputInst>("quanti", Tensors{data}, Tensors{data_q})
                                : Quantise(data, data_q);
    PassFixture f(kMarchQ7, {quanti, reader});
    RunOnce<pass::PassRemoveQuantiInput>(f);
    EXPECT_EQ(f.pm->num_changes_, 1u) << form;
    EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"conv"})) << form;
    EXPECT_TRUE(data_q->IsModelInput()) << form;
    EXPECT_EQ(data_q->GetInputIndex(), 0) << form;
    EXPECT_EQ(data_q->GetOutputIndex(), -1) << form;
    EXPECT_EQ(data_q->attributes->input_source, kInputFromPyramid) << form;
    // The raw input has to give up its region and index, or two tensors would claim model input 0.
    EXPECT_EQ(data->attributes->region, kFeatureNormal) << form;
    EXPECT_EQ(data->GetInputIndex(), -1) << form;
  }
}

TEST(PassRemoveQuantiInputTest, QuantisedModelOutputKeepsItsRoleThroughACopy) {
  auto data = MakeInput("data", 0);
  data->attributes->input_source = kInputFromDdr;
  auto data_q = MakeFeature("data_q", {1, 8, 8, 3});
  // A tensor has one region, so data_q cannot be model input and model output at once. The pass
  // makes data_q the input and adds a copy that writes the output.
  data_q->attributes->region = kFeatureModelOutput;
  data_q->attributes->output_index = 2;
  auto quanti = Quantise(data, data_q);
  // The leading reader shows that the copy takes the place of the removed instruction.
  PassFixture f(kMarchV31, {Reader("before", {MakeInput("other", 1)}), quanti});
  RunOnce<pass::PassRemoveQuantiInput>(f);
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"before", "copy_data_q"}));
  const Inst& copy = *f.pm->insts_[1];
  EXPECT_EQ(copy.GetType(), MOVE_TENSOR);
  EXPECT_EQ(copy.original_inst, quanti);
  EXPECT_EQ(copy.inputs, (Tensors{data_q}));
  const std::shared_ptr<Tensor> out = copy.outputs.at(0);
  // The new output tensor takes over the name data_q and output index 2, so the model's output
  // keeps both, while the old data_q loses its output index.
  EXPECT_EQ(out->name, "data_q");
  EXPECT_TRUE(out->IsModelOutput());
  EXPECT_EQ(out->GetOutputIndex(), 2);
  EXPECT_TRUE(data_q->IsModelInput());
  EXPECT_EQ(data_q->GetInputIndex(), 0);
  EXPECT_EQ(data_q->GetOutputIndex(), -1);
}

TEST(PassRemoveQuantiInputTest, EachRemovalCountsOnceAndAnInnerOneLeavesItsOutput) {
  auto a = MakeInput("a", 0);
  auto b = MakeInput("b", 1);
  auto a_q = MakeFeature("a_q");
  auto b_q = MakeFeature("b_q");
  auto inner = MakeFeature("inner");
  auto inner_q = MakeFeature("inner_q");
  // Two of the instructions read model inputs, and the third reads a feature that make_inner
  // computes.
  PassFixture f(kMarchQ7A, {Quantise(a, a_q), Quantise(b, b_q), Reader("mix", {a_q, b_q}),
                            MakeTestInst(ELEMENTWISE, "make_inner", {a_q}, {inner}), Quantise(inner, inner_q),
                            Reader("use", {inner_q})});
  RunOnce<pass::PassRemoveQuantiInput>(f);
  EXPECT_EQ(f.pm->num_changes_, 3u);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"mix", "make_inner", "use"}));
  // inner is no model input, so there is no role to pass on and inner_q stays a normal feature.
  EXPECT_EQ(inner_q->attributes->region, kFeatureNormal);
  // Each output takes the index of its own raw input: b_q gets 1 from b, whatever was removed
  // before it.
  EXPECT_EQ(b_q->GetInputIndex(), 1);
  f.pm->num_changes_ = 0;
  RunOnce<pass::PassRemoveQuantiInput>(f);
  EXPECT_EQ(f.pm->num_changes_, 0u);
}

}  // namespace
}  // namespace qxdk::testing

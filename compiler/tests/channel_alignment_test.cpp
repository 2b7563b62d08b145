// The channel alignment of the first generation (Compiler::LowerConcatLayers) and its tools:
// tensors expanded so that their parts start at aligned channels, the decision for an alignment
// convolution and the convolution itself, on hand-built graphs over the test marches.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "compiler/codegen/channel_parts.h"
#include "compiler/compiler.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/conv_insts.h"
#include "inst/lut_insts.h"
#include "inst/pool_insts.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "testsupport/child_process.h"
#include "testsupport/fake_march_config.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// A feature in a layout of 8-channel blocks.
std::shared_ptr<Tensor> Feature(const std::string& name, const T4<uint32_t>& dims) {
  auto tensor = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  // The mapper comes before the extents; a tensor without one is refused by ExpandTensor, as
  // BrokenRequestsAreInternalErrors shows.
  tensor->SetDefaultDimVectorMapper(false);
  tensor->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  // The eight-channel block sets the padded sizes used in the tests below: a part of 5 channels
  // takes 8, and parts of 5 and 8 take 16.
  tensor->attributes->layout = LAYOUT_NHWC_4W8C;
  tensor->SetShift(3);
  return tensor;
}

// An int8 weight (or another kind) of `dims` whose element i holds i + 1.
std::shared_ptr<Tensor> Counting(const std::string& name, const T4<uint32_t>& dims, int32_t kind = kTensorWeight) {
  auto tensor = Tensor::Create(name, kind, ELEMENT_TYPE_INT8);
  tensor->SetDefaultDimVectorMapper(false);
  tensor->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  std::vector<int8_t> data(dims.reduceMultiply());
  // The cast wraps above 127, so element 127 holds -128. Tests that compare the values use small
  // tensors, where each value names its source element.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int8_t>(i + 1);
  tensor->SetData(std::move(data));
  tensor->SetShift(2);
  return tensor;
}

std::shared_ptr<Tensor> Bias(const std::string& name, uint32_t channels) {
  auto bias = Tensor::Create(name, kTensorBias, ELEMENT_TYPE_INT32);
  // The single axis maps to N, which is why a bias is expanded along direction 0 while features
  // grow along direction 3.
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({channels});
  std::vector<int32_t> values(channels);
  // Starting at 100 keeps real values apart from the zeros that fill the gaps when the bias is
  // expanded.
  for (uint32_t i = 0; i < channels; ++i) values[i] = static_cast<int32_t>(100 + i);
  bias->SetData(std::move(values));
  bias->SetShift(1);
  return bias;
}

// A 1x1 convolution from `in` to `out`, ungrouped unless `group` says otherwise.
std::shared_ptr<ConvInst> Conv(const std::string& name, const std::shared_ptr<Tensor>& in,
                               const std::shared_ptr<Tensor>& out, uint32_t group = 1,
                               const std::shared_ptr<Tensor>& sumin = nullptr) {
  // A weight sees the input channels of one group: 8 channels in 2 groups give a weight of 4 input
  // channels. The channel count has to be a multiple of `group`, since the division drops a
  // remainder.
  const uint32_t in_c = in->GetRealDim().c / group;
  const uint32_t out_c = out->GetRealDim().c;
  // The output channels are the N axis of the weight, so widening a convolution's output grows its
  // weight along N and its bias with it.
  auto conv = MakeConvInst(name, in, Counting(name + "_w", {out_c, 1, 1, in_c}), Bias(name + "_b", out_c), sumin, out,
                           {1, 1}, {0, 0}, {1, 1}, group);
  conv->conv_type = NORMAL;
  return conv;
}

std::vector<std::string> Names(const InstList& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

std::vector<int8_t> Int8Data(const Tensor& tensor) { return tensor.GetData<int8_t>(); }

// A first-generation Compiler (or one of the march given) whose graph the test sets.
struct Fixture {
  // The options know two marches here, so any code other than kMarchV31 is built as kMarchQ7. The
  // chain with one pooling merely gives the constructor a graph; tests replace `insts`.
  explicit Fixture(uint32_t march = kMarchQ7)
      : compiler(testing::OptionsFor(march == kMarchV31 ? kMarchV31 : kMarchQ7), testing::MakeChain({POOLING}),
                 testing::RecordingSteps(log)) {
    // Replaces the config made from the options by the test one, which must happen before a test
    // runs a step on the compiler.
    compiler.march_config = std::make_unique<testing::FakeMarchConfig>(march, 4, 8);
    // LowerConcatLayers refuses to run unless step 6 is recorded, so the fixture starts with it
    // done.
    compiler.completed_steps = {6};
    // Drops whatever construction recorded, so that a test sees just the steps triggered by its
    // own call.
    log.clear();
  }
  // Must stay declared before `compiler`: members are built in declaration order, and the
  // compiler's initializer already hands this list to RecordingSteps.
  std::vector<std::string> log;
  Compiler compiler;
};

// ---- ExpandTensor ----

TEST(ExpandTensorTest, AFeatureTakesNewDimsAndItsShiftsFollowTheChannels) {
  auto feature = Feature("x", {1, 2, 2, 8});
  feature->SetShifts({1, 2, 3, 4, 5, 6, 7, 8});
  // The extra alignment of 3 along C is expected to become 0, because the new extent of 11
  // replaces it, while the 2 along W has to survive.
  feature->extra_alignment = T4<uint32_t>(0, 0, 2, 3);
  feature->SetFeatureType(kFeatureModelOutput);
  // Parts are pairs of start and size in the expanded tensor, and the source is consumed in order:
  // channels 0 to 4 stay in place and channels 5 to 7 move to 8 to 10. Channels 5 to 7 of the
  // result are a gap.
  ExpandTensor(feature, 3, 11, {{0, 5}, {8, 3}});
  EXPECT_EQ(feature->name, "Expanded_x");
  EXPECT_EQ(feature->GetRealDim(), T4<uint32_t>(1, 2, 2, 11));
  EXPECT_EQ(feature->extra_alignment, T4<uint32_t>(0, 0, 2, 0));
  // An expanded tensor is an internal one, so it gives up the model output role.
  EXPECT_EQ(feature->GetFeatureType(), kFeatureNormal);
  EXPECT_TRUE(feature->GetData<int8_t>().empty());
  // The three gap channels get shift 1, and the old shifts 6, 7 and 8 follow their channels to
  // positions 8 to 10.
  EXPECT_EQ(feature->GetShifts(), (std::vector<int8_t>{1, 2, 3, 4, 5, 1, 1, 1, 6, 7, 8}));
}

TEST(ExpandTensorTest, LiteralDataMovesByPartAndTheGapsHoldThePaddingValue) {
  // Two rows of eight channels, 1..16; parts (0, 5), (8, 3) along C to 11.
  auto weight = Counting("w", {2, 1, 1, 8});
  // An int8 element takes one byte of the padding value, here 0x7F, which shows up as 127 in the
  // gaps.
  weight->SetPaddingValue({0x7F, 0, 0, 0, 0, 0, 0, 0});
  ExpandTensor(weight, 3, 11, {{0, 5}, {8, 3}});
  EXPECT_EQ(weight->GetRealDim(), T4<uint32_t>(2, 1, 1, 11));
  // Both rows are spread separately: the second starts again at channel 0 with value 9 instead of
  // continuing after the first row's 8.
  EXPECT_EQ(Int8Data(*weight), (std::vector<int8_t>{1, 2,  3,  4,  5,  127, 127, 127, 6,  7,  8,  //
                                                    9, 10, 11, 12, 13, 127, 127, 127, 14, 15, 16}));
  // A bias along its output channels, its shifts with it; 64-bit and unsigned data the same way.
  auto bias = Bias("b", 4);
  bias->SetShifts({1, 2, 3, 4});
  // Parts of two channels at 0 and 4 leave channels 2 and 3 empty. No padding value was set on the
  // bias, so they read 0, and their shifts read 1.
  ExpandTensor(bias, 0, 6, {{0, 2}, {4, 2}});
  EXPECT_EQ(bias->GetData<int32_t>(), (std::vector<int32_t>{100, 101, 0, 0, 102, 103}));
  EXPECT_EQ(bias->GetShifts(), (std::vector<int8_t>{1, 2, 1, 1, 3, 4}));
  auto wide = Tensor::Create("wide", kTensorWeight, ELEMENT_TYPE_INT64);
  wide->SetPaddingValue({0x70, 0x70, 0x70, 0x70, 0x70, 0x70, 0x70, 0x70});
  wide->SetDefaultDimVectorMapper(false);
  wide->SetRealDimVector({1, 1, 1, 3});
  // A value above 32 bits would reveal a copy that goes through a narrower type, and -1 one that
  // loses the sign.
  wide->SetData(std::vector<int64_t>{-1, 1LL << 40, 7});
  ExpandTensor(wide, 3, 5, {{0, 1}, {3, 2}});
  constexpr int64_t kPad = 0x7070707070707070LL;  // all eight bytes of the padding value
  EXPECT_EQ(wide->GetData<int64_t>(), (std::vector<int64_t>{-1, kPad, kPad, 1LL << 40, 7}));
  auto words = Tensor::Create("words", kTensorWeight, ELEMENT_TYPE_UINT32);
  words->SetDefaultDimVectorMapper(false);
  words->SetRealDimVector({1, 1, 1, 2});
  words->SetData(std::vector<uint32_t>{5, 6});
  ExpandTensor(words, 3, 4, {{0, 1}, {2, 1}});
  EXPECT_EQ(words->GetData<uint32_t>(), (std::vector<uint32_t>{5, 0, 6, 0}));
}

TEST(ExpandTensorTest, BrokenRequestsAreInternalErrors) {
  struct Case {
    const char* name;
    // The body runs in a child process, since an internal error ends the process that meets it.
    std::function<void()> body;
    const char* message;
  };
  const Case cases[] = {
      {"a 16-bit weight",
       [] {
         // No data is given: the element type by itself has to be enough for the refusal.
         auto weight = Tensor::Create("w16", kTensorWeight, ELEMENT_TYPE_INT16);
         weight->SetDefaultDimVectorMapper(false);
         weight->SetRealDimVector({1, 1, 1, 2});
         ExpandTensor(weight, 3, 4, {{0, 2}});
       },
       "Unexpected element_type 2"},
      {"no mapper",
       [] {
         ExpandTensor(Tensor::CreateDefaultFeature("bare"), 3, 4, {{0, 2}});
       },
       "should SetRealDimVectorAndMapper first"},
      {"a fifth axis",
       [] {
         // Directions run from 0 to 3 for N, H, W and C, so 4 is the first one out of range.
         ExpandTensor(Feature("x", {1, 1, 1, 2}), 4, 4, {{0, 2}});
       },
       "invalid index for direction 4"},
      {"shifts along N of a feature",
       [] {
         auto feature = Feature("x", {2, 1, 1, 2});
         // Two axes of two entries make four shifts. Expanding along N would have to spread them
         // over N and C at once, which is refused rather than attempted.
         feature->attributes->shift_scale_axes = {0, 3};
         feature->SetShifts({1, 2, 3, 4});
         ExpandTensor(feature, 0, 4, {{0, 2}});
       },
       "if failed, check the following code"},
  };
  for (const Case& c : cases) {
    const ChildResult result = RunInChild(c.body);
    // Looks for the message anywhere in the child's output, so text printed around it does not
    // matter.
    EXPECT_NE(result.output.find(std::string("internal error: ") + c.message), std::string::npos) << c.name << "\n"
                                                                                                  << result.output;
  }
}

// ---- MakeAlignConv ----

TEST(MakeAlignConvTest, TheWeightSpreadsTheIdentityOverTheExpandedChannels) {
  struct Case {
    const char* name;
    uint32_t source_c, destination_c;
    ChannelParts parts;
    T4<uint32_t> weight_dims;
    // For each output channel of the convolution, the input channel it copies; -1: none.
    std::vector<int32_t> copies;
  };
  // The parts describe the expanded side whichever way the copy goes, so each list serves a pair
  // of cases. With parts (0, 3) and (4, 2), expanded channel 3 is a gap: as an output it copies
  // nothing, as an input it is skipped and output 3 reads channel 4.
  const Case cases[] = {
      {"5 compact to 8 expanded", 5, 8, {{0, 5}}, {8, 1, 1, 5}, {0, 1, 2, 3, 4, -1, -1, -1}},
      {"8 expanded to 5 compact", 8, 5, {{0, 5}}, {5, 1, 1, 8}, {0, 1, 2, 3, 4}},
      {"5 compact to 6 in two parts", 5, 6, {{0, 3}, {4, 2}}, {6, 1, 1, 5}, {0, 1, 2, -1, 3, 4}},
      {"6 in two parts to 5 compact", 6, 5, {{0, 3}, {4, 2}}, {5, 1, 1, 6}, {0, 1, 2, 4, 5}},
  };
  for (const Case& c : cases) {
    auto source = Feature("s", {1, 2, 2, c.source_c});
    auto destination = Feature("d", {1, 2, 2, c.destination_c});
    auto reference = Conv("ref", Feature("i", {1, 2, 2, 8}), Feature("o", {1, 2, 2, 8}));
    // The placement values are set on the reference so that the checks below can tell that the new
    // convolution inherits them.
    reference->pe_number = 1;
    reference->segment_id = 4;
    reference->core_id = 0;
    auto conv = MakeAlignConv(source, destination, c.parts, *reference);
    EXPECT_EQ(conv->name, "pws_for_align") << c.name;
    EXPECT_EQ(conv->conv_type, NORMAL) << c.name;
    EXPECT_EQ(conv->GetInput(0), source.get()) << c.name;
    EXPECT_EQ(conv->GetOutput(), destination.get()) << c.name;
    // The written region covers the full destination, gap channels included.
    EXPECT_EQ(conv->written_roi, Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, 2, 2, c.destination_c))) << c.name;
    EXPECT_EQ(conv->original_inst, reference) << c.name;
    EXPECT_EQ(conv->pe_number, 1) << c.name;
    EXPECT_EQ(conv->segment_id, 4) << c.name;
    EXPECT_EQ(conv->core_id, 0) << c.name;
    const Tensor& weight = *conv->GetWeightInputStrict();
    EXPECT_EQ(weight.GetRealDim(), c.weight_dims) << c.name;
    // Starts from zeros, so a gap row without a source channel stays zero and its output channel
    // carries no input data.
    std::vector<int8_t> want(c.weight_dims.reduceMultiply(), 0);
    for (size_t n = 0; n < c.copies.size(); ++n) {
      // The weight is 1 x 1 in space, so row n begins at n times the input channels. In the third
      // case output 4 copies input 3, which puts a 1 at 4 * 5 + 3 = 23.
      if (c.copies[n] >= 0) want[n * c.weight_dims.c + static_cast<size_t>(c.copies[n])] = 1;
    }
    EXPECT_EQ(Int8Data(weight), want) << c.name;
    const Tensor& bias = *conv->GetBiasInputStrict();
    EXPECT_EQ(bias.name, "insert_a_conv_to_align_bias") << c.name;
    EXPECT_EQ(bias.GetRealDim(), T4<uint32_t>(c.destination_c, 1, 1, 1)) << c.name;
    // A zero bias leaves the copied values as they are.
    EXPECT_EQ(bias.GetData<int32_t>(), std::vector<int32_t>(c.destination_c, 0)) << c.name;
  }
}

TEST(MakeAlignConvTest, AModelInputDestinationLosesItsRoleAndUnequalExtentsFail) {
  auto destination = Feature("d", {1, 2, 2, 8});
  // The convolution now writes the tensor, so it can no longer be something the model receives
  // from outside.
  destination->SetFeatureType(kFeatureModelInput);
  auto reference = Conv("ref", Feature("i", {1, 2, 2, 8}), Feature("o", {1, 2, 2, 8}));
  (void)MakeAlignConv(Feature("s", {1, 2, 2, 5}), destination, {{0, 5}}, *reference);
  EXPECT_EQ(destination->GetFeatureType(), kFeatureNormal);
  // The source is 3 wide and the destination 2. Channels may differ between the two, but the other
  // extents must match.
  const ChildResult result = RunInChild([&] {
    (void)MakeAlignConv(Feature("s", {1, 2, 3, 5}), Feature("d", {1, 2, 2, 8}), {{0, 5}}, *reference);
  });
  EXPECT_NE(result.output.find(", in <>, internal error: \n"), std::string::npos) << result.output;
}

// ---- NeedsAlignConv ----

TEST(NeedsAlignConvTest, NeighboursThatTakeTheExpandedLayoutNeedNoConvolution) {
  struct Case {
    const char* name;
    std::function<bool()> ask;
    bool want;
  };
  // Wraps a graph builder into a question that runs later on a fixture of its own, so no case sees
  // the instructions of another. The last argument picks the side: true asks about the readers of
  // the tensor, false about its writer.
  const auto ask = [](const std::function<void(Fixture&, std::shared_ptr<Tensor>&, std::shared_ptr<Inst>&)>& build,
                      bool output_side) {
    // Copies `build` into the returned function, which outlives the reference it was passed as.
    return [=] {
      Fixture f;
      std::shared_ptr<Tensor> tensor;
      std::shared_ptr<Inst> reference;
      build(f, tensor, reference);
      return NeedsAlignConv(f.compiler, *tensor, *reference, output_side);
    };
  };
  const auto in = [] { return Feature("in", {1, 2, 2, 8}); };
  const Case cases[] = {
      {"a model output",
       ask(
           [&](Fixture& f, std::shared_ptr<Tensor>& t, std::shared_ptr<Inst>& r) {
             t = Feature("t", {1, 2, 2, 8});
             // The model output role decides here: the next case has the same graph without it and
             // gives the opposite answer.
             t->SetFeatureType(kFeatureModelOutput);
             r = Conv("r", in(), t);
             f.compiler.insts = {r};
           },
           true),
       true},
      {"no reader on the output side",
       ask(
           [&](Fixture& f, std::shared_ptr<Tensor>& t, std::shared_ptr<Inst>& r) {
             t = Feature("t", {1, 2, 2, 8});
             r = Conv("r", in(), t);
             f.compiler.insts = {r};
           },
           true),
       false},
      {"read by a plain convolution of the same layer",
       ask(
           [&](Fixture& f, std::shared_ptr<Tensor>& t, std::shared_ptr<Inst>& r) {
             t = Feature("t", {1, 2, 2, 8});
             r = Conv("r", in(), t);
             auto reader = Conv("reader", t, Feature("u", {1, 2, 2, 8}));
             // Being derived from the reference is what makes the reader part of the same layer.
             // The next case leaves this link out and then needs the convolution.
             reader->original_inst = r;
             f.compiler.insts = {r, reader};
           },
           true),
       false},
      {"read by a convolution of another layer",
       ask(
           [&](Fixture& f, std::shared_ptr<Tensor>& t, std::shared_ptr<Inst>& r) {
             t = Feature("t", {1, 2, 2, 8});
             r = Conv("r", in(), t);
             f.compiler.insts = {r, Conv("reader", t, Feature("u", {1, 2, 2, 8}))};
           },
           true),
       true},
      {"read by a grouped convolution",
       ask(
           [&](Fixture& f, std::shared_ptr<Tensor>& t, std::shared_ptr<Inst>& r) {
             t = Feature("t", {1, 2, 2, 8});
             r = Conv("r", in(), t);
             // Differs from the accepted reader in its two groups alone.
             auto reader = Conv("reader", t, Feature("u", {1, 2, 2, 8}), 2);
             reader->original_inst = r;
             f.compiler.insts = {r, reader};
           },
           true),
       true},
      {"read by a convolution with a sum-in",
       ask(
           [&](Fixture& f, std::shared_ptr<Tensor>& t, std::shared_ptr<Inst>& r) {
             t = Feature("t", {1, 2, 2, 8});
             r = Conv("r", in(), t);
             // Again the accepted reader, now with one group and a third feature input.
             auto reader = Conv("reader", t, Feature("u", {1, 2, 2, 8}), 1, Feature("sum", {1, 2, 2, 8}));
             reader->original_inst = r;
             f.compiler.insts = {r, reader};
           },
           true),
       true},
      {"no writer on the input side",
       ask(
           [&](Fixture& f, std::shared_ptr<Tensor>& t, std::shared_ptr<Inst>& r) {
             // The tensor is now an input of the reference, and nothing in the list produces it.
             t = Feature("t", {1, 2, 2, 8});
             r = Conv("r", t, Feature("u", {1, 2, 2, 8}));
             f.compiler.insts = {r};
           },
           false),
       false},
      {"written by a plain convolution",
       ask(
           [&](Fixture& f, std::shared_ptr<Tensor>& t, std::shared_ptr<Inst>& r) {
             t = Feature("t", {1, 2, 2, 8});
             r = Conv("r", t, Feature("u", {1, 2, 2, 8}));
             // The writer has no link to the reference's layer, yet no convolution is needed,
             // unlike for a reader on the output side.
             f.compiler.insts = {Conv("writer", in(), t), r};
           },
           false),
       false},
      {"written by a pooling",
       ask(
           [&](Fixture& f, std::shared_ptr<Tensor>& t, std::shared_ptr<Inst>& r) {
             t = Feature("t", {1, 2, 2, 8});
             r = Conv("r", t, Feature("u", {1, 2, 2, 8}));
             f.compiler.insts = {testing::MakeKindInst(POOLING, "writer"), r};
             // The pooling is made without this tensor, so its output is attached by hand to make
             // it the writer.
             f.compiler.insts[0]->outputs = {t};
           },
           false),
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ask(), c.want) << c.name;
}

// ---- Compiler::LowerConcatLayers ----

// conv0 -> a (C 5), conv1 -> b (C `b_channels`), concat (a, b) -> out, conv2 reads out.
struct ConcatGraph {
  std::shared_ptr<Tensor> a, b, out;
  std::shared_ptr<ConcatSplitInst> concat;
  InstList insts;
  // The default gives 5 + 8 = 13 channels. The first part ends at channel 5, inside a block, so
  // the second cannot start aligned until the first is padded.
  explicit ConcatGraph(uint32_t b_channels = 8) {
    auto image = Feature("image", {1, 4, 4, 8});
    image->SetFeatureType(kFeatureModelInput);
    a = Feature("a", {1, 4, 4, 5});
    b = Feature("b", {1, 4, 4, b_channels});
    out = Feature("out", {1, 4, 4, 5 + b_channels});
    // Direction 3 joins along C, the axis that this step aligns.
    concat = MakeConcatSplitInst("concat", 3, {a, b}, {out}, {0});
    auto result = Feature("result", {1, 4, 4, 8});
    result->SetFeatureType(kFeatureModelOutput);
    insts = {Conv("conv0", image, a), Conv("conv1", image, b), concat, Conv("conv2", out, result)};
  }
};

TEST(LowerConcatLayersTest, AnUnalignedConcatWritesAnExpandedTensorThroughAnAlignmentConvolution) {
  Fixture f;
  ConcatGraph g;
  f.compiler.insts = g.insts;
  f.compiler.LowerConcatLayers();
  // The alignment convolution stands between the concat that writes the expanded tensor and the
  // reader that still expects the compact one.
  EXPECT_EQ(Names(f.compiler.insts), (std::vector<std::string>{"conv0", "conv1", "concat", "pws_for_align", "conv2"}));
  EXPECT_TRUE(g.concat->aligned_parts);
  const Tensor& expanded = *g.concat->GetOutput();
  EXPECT_EQ(expanded.name, "Expanded_out");
  EXPECT_EQ(expanded.GetRealDim(), T4<uint32_t>(1, 4, 4, 16));
  // The region written grows with the tensor: left at 13 channels, it would miss the last three of
  // the second part, which now ends at 16.
  EXPECT_EQ(g.concat->written_roi, Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, 4, 4, 16)));
  const Inst& align = *f.compiler.insts[3];
  EXPECT_EQ(align.GetInput(0), &expanded);
  EXPECT_EQ(align.GetOutput(), g.out.get());
  // Output channel n of the 13 takes expanded channel n (the first part) or n + 3 (the second).
  const Tensor& weight = *align.GetWeightInputStrict();
  ASSERT_EQ(weight.GetRealDim(), T4<uint32_t>(13, 1, 1, 16));
  // Checks the whole matrix, zeros included. Outputs 0 to 4 read the same channel, output 5 reads
  // expanded channel 8 and output 12 reads channel 15, so the padding in 5 to 7 is never copied.
  for (uint32_t n = 0; n < 13; ++n) {
    for (uint32_t c = 0; c < 16; ++c) {
      EXPECT_EQ(Int8Data(weight)[n * 16 + c], c == (n < 5 ? n : n + 3) ? 1 : 0) << n << ", " << c;
    }
  }
  // The reader keeps its input tensor, because the convolution writes to that same tensor.
  EXPECT_EQ(f.compiler.insts[4]->GetInput(0), g.out.get());
  // Anything changed: the layouts are fixed again, and the step records its id.
  EXPECT_EQ(f.log, std::vector<std::string>{"ApplyDataLayouts"});
  // The fixture's step 6 stays and 32 is added, the id of this step.
  EXPECT_EQ(f.compiler.completed_steps, (std::set<int>{6, 32}));
}

TEST(LowerConcatLayersTest, AlignedPartsAndTheSecondGenerationLeaveTheGraphAlone) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t a_channels, b_channels;
    std::set<int> want_steps;
  };
  const Case cases[] = {
      // Only the parts before the last must be aligned.
      {"aligned first part, unaligned last", kMarchQ7, 8, 3, {6, 32}},
      {"second generation", kMarchV31, 5, 8, {6}},
  };
  for (const Case& c : cases) {
    Fixture f(c.march);
    auto image = Feature("image", {1, 4, 4, 8});
    image->SetFeatureType(kFeatureModelInput);
    auto a = Feature("a", {1, 4, 4, c.a_channels}), b = Feature("b", {1, 4, 4, c.b_channels});
    auto out = Feature("out", {1, 4, 4, c.a_channels + c.b_channels});
    out->SetFeatureType(kFeatureModelOutput);
    auto concat = MakeConcatSplitInst("concat", 3, {a, b}, {out}, {0});
    f.compiler.insts = {Conv("conv0", image, a), Conv("conv1", image, b), concat};
    // The copy holds the same pointers, so the comparison fails if an instruction is added,
    // removed or replaced. Changes inside the concat are covered by the checks after it.
    const InstList before = f.compiler.insts;
    f.compiler.LowerConcatLayers();
    EXPECT_EQ(f.compiler.insts, before) << c.name;
    EXPECT_EQ(concat->GetOutput(), out.get()) << c.name;
    EXPECT_FALSE(concat->aligned_parts) << c.name;
    EXPECT_TRUE(f.log.empty()) << c.name;  // the layouts are not fixed again
    EXPECT_EQ(f.compiler.completed_steps, c.want_steps) << c.name;
  }
}

TEST(LowerConcatLayersTest, AConcatOfMoreThan2048AlignedChannelsIsAUserError) {
  // The limit applies after padding. With 2041 channels the plain sum is 2046, but 5 takes 8 and
  // 2041 takes 2048, which makes 2056 and is refused.
  for (const uint32_t b_channels : {2040u, 2041u}) {
    Fixture f;
    ConcatGraph g(b_channels);
    // The error must name the layer the concat came from, not the concat instruction itself, so
    // the two get different names.
    g.concat->original_inst = std::make_shared<NopInst>("layer_concat", std::vector<std::shared_ptr<Tensor>>{},
                                                        std::vector<std::shared_ptr<Tensor>>{});
    f.compiler.insts = g.insts;
    if (b_channels == 2040) {
      f.compiler.LowerConcatLayers();  // 8 + 2040 = 2048 channels are taken
      EXPECT_EQ(g.concat->GetOutput()->GetRealDim().c, 2048u);
      continue;
    }
    // Exit code 2 with an anchored message marks this as a limit reported to the user, as opposed
    // to the internal errors tested elsewhere.
    EXPECT_EXIT(f.compiler.LowerConcatLayers(), ::testing::ExitedWithCode(2),
                "^ERROR: Concat output channel too big. Compiler cannot handle this layer. Layer name: "
                "layer_concat\n$");
  }
}

TEST(LowerConcatLayersTest, SlicesOfOneSplitShareOneExpandedInput) {
  Fixture f;
  auto image = Feature("image", {1, 4, 4, 8});
  image->SetFeatureType(kFeatureModelInput);
  auto whole = Feature("whole", {1, 4, 4, 13});
  auto producer = Conv("producer", image, whole);
  // Does no work; it is the common origin through which the two slices are recognised as one
  // split.
  auto split = std::make_shared<NopInst>("split", std::vector<std::shared_ptr<Tensor>>{},
                                         std::vector<std::shared_ptr<Tensor>>{});
  // The slices made from one split, the second first in the list.
  const auto slice = [&](const std::string& name, uint32_t c, int32_t offset) {
    auto s = MakeConcatSplitInst(name, 3, {whole}, {Feature(name + "_out", {1, 4, 4, c})}, {0});
    // Both slices carry the full list of sizes and differ in their offset: 0 for the 5 channels
    // and 5 for the 8 after them.
    s->split_size_ = {5, 8};
    s->fixed_offset = offset;
    s->original_inst = split;
    return s;
  };
  auto second = slice("second", 8, 5);
  auto first = slice("first", 5, 0);
  first->GetOutput()->SetFeatureType(kFeatureModelOutput);
  // With the larger offset first, a result that assigned aligned offsets in list order would give
  // the wrong slice 0.
  f.compiler.insts = {producer, second, first};
  f.compiler.LowerConcatLayers();

  // No alignment convolution appears, because the producer can write the expanded layout by
  // itself.
  EXPECT_EQ(Names(f.compiler.insts), (std::vector<std::string>{"producer", "second", "first"}));
  const std::shared_ptr<Tensor> expanded = second->inputs[0];
  EXPECT_EQ(expanded->name, "Expanded_whole");
  EXPECT_EQ(expanded->GetRealDim(), T4<uint32_t>(1, 4, 4, 16));
  // Compares pointers: the slices must read one common tensor, not two expanded copies of equal
  // shape.
  EXPECT_EQ(first->inputs[0], expanded);
  // The smallest offset gets 0, the next the first size rounded up to the block.
  EXPECT_EQ(first->fixed_offset, 0);
  // The first part of 5 channels takes one block of 8, so the old offset 5 becomes 8.
  EXPECT_EQ(second->fixed_offset, 8);
  // The writer, an ungrouped convolution, writes the expanded layout itself: its weight and bias
  // grow along the output channels.
  EXPECT_EQ(producer->GetOutput(), expanded.get());
  // The output channels go from 13 to 16, while the 8 input channels are those of the image and do
  // not change.
  EXPECT_EQ(producer->GetWeightInputStrict()->GetRealDim(), T4<uint32_t>(16, 1, 1, 8));
  // The first five values stay, the gap at 5 to 7 holds zeros, and the value of old channel 5
  // moves to channel 8.
  EXPECT_EQ(producer->GetBiasInputStrict()->GetData<int32_t>(),
            (std::vector<int32_t>{100, 101, 102, 103, 104, 0, 0, 0, 105, 106, 107, 108, 109, 110, 111, 112}));
  EXPECT_EQ(f.log, std::vector<std::string>{"ApplyDataLayouts"});
}

TEST(LowerConcatLayersTest, ChannelGroupsAndSpaceToDepthPartsStartAtAlignedChannels) {
  {
    // Four groups of five channels in blocks of four: each group is padded to 8, not 4.
    Fixture f;
    auto in = Feature("in", {1, 4, 4, 20});
    in->SetFeatureType(kFeatureModelInput);
    in->attributes->layout = LAYOUT_NHCW_8W4C;
    in->attributes->min_loadstore_alignment = T4<uint32_t>(1, 1, 8, 4);
    auto cm = MakeChannelMaxInst("cm", in, Feature("cm_out", {1, 4, 4, 8}));
    cm->GetOutput()->SetFeatureType(kFeatureModelOutput);
    // 20 channels in 4 groups give 5 per group, so groups after the first would start inside a
    // block.
    cm->group_number = 4;
    f.compiler.insts = {cm};
    f.compiler.LowerConcatLayers();
    // The input is a model input and keeps its compact 20 channels, so a convolution in front of
    // the channel max fills the expanded tensor of 4 * 8 = 32.
    ASSERT_EQ(Names(f.compiler.insts), (std::vector<std::string>{"pws_for_align", "cm"}));
    EXPECT_EQ(cm->GetInput()->GetRealDim(), T4<uint32_t>(1, 4, 4, 32));
    EXPECT_EQ(f.compiler.insts[0]->GetOutput(), cm->GetInput());
    EXPECT_EQ(f.compiler.insts[0]->GetInput(0), in.get());
  }
  for (const uint32_t groups : {1u, 5u}) {
    // One group, or groups of four channels (a multiple of the alignment): left alone.
    Fixture f;
    auto in = Feature("in", {1, 4, 4, 20});
    in->SetFeatureType(kFeatureModelInput);
    in->attributes->layout = LAYOUT_NHCW_8W4C;
    in->attributes->min_loadstore_alignment = T4<uint32_t>(1, 1, 8, 4);
    auto cm = MakeChannelMaxInst("cm", in, Feature("cm_out", {1, 4, 4, 8}));
    cm->GetOutput()->SetFeatureType(kFeatureModelOutput);
    cm->group_number = groups;
    f.compiler.insts = {cm};
    f.compiler.LowerConcatLayers();
    // The untouched input pointer shows that no expanded tensor was made, and the empty log that
    // the layouts were not applied again.
    EXPECT_EQ(cm->GetInput(), in.get()) << groups;
    EXPECT_TRUE(f.log.empty()) << groups;
  }
  {
    // A space-to-depth reshape of five channels by 2 x 2 writes four parts of eight channels; its
    // output is a model output, which keeps its compact form behind an alignment convolution.
    Fixture f;
    auto in = Feature("in", {1, 4, 4, 5});
    in->SetFeatureType(kFeatureModelInput);
    auto out = Feature("s2d", {1, 2, 2, 20});
    out->SetFeatureType(kFeatureModelOutput);
    // The reshape gets just its two tensors. Halving H and W while C goes from 5 to 20 is what
    // makes it a space-to-depth one with 2 * 2 = 4 parts.
    auto reshape = MakeReshapeInst("reshape", in, out);
    f.compiler.insts = {reshape};
    f.compiler.LowerConcatLayers();
    EXPECT_EQ(Names(f.compiler.insts), (std::vector<std::string>{"reshape", "pws_for_align"}));
    EXPECT_EQ(f.compiler.insts[1]->GetOutput(), out.get());
    // The reshape writes the new tensor, and the convolution after it brings the data back to the
    // 20 channels that the model returns.
    EXPECT_EQ(reshape->GetOutput()->name, "Expanded_s2d");
    EXPECT_EQ(reshape->GetOutput()->GetRealDim(), T4<uint32_t>(1, 2, 2, 32));
    EXPECT_EQ(reshape->written_roi, Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, 2, 2, 32)));
  }
}

TEST(LowerConcatLayersTest, AnIdentityFitTakesTheDimsOfItsInput) {
  Fixture f;
  auto in = Feature("in", {1, 4, 4, 5});
  in->SetFeatureType(kFeatureModelInput);
  // The extra 3 channels round the 5 up to 8 on the input alone. The output starts without them,
  // so the aligned size checked below must come from this step.
  in->extra_alignment = T4<uint32_t>(0, 0, 0, 3);
  in->SetDdrDim({1, 4, 4, 8});
  auto out = Feature("out", {1, 4, 4, 5});
  out->SetFeatureType(kFeatureModelOutput);
  // With one input and one output in the same layout, the fit has nothing to join or cut, so the
  // step just copies the input's padded sizes.
  auto fit = MakeStepwiseFitInst("fit", {in}, {out});
  f.compiler.insts = {fit};
  f.compiler.LowerConcatLayers();
  EXPECT_EQ(out->GetAlignedDim(), T4<uint32_t>(1, 4, 4, 8));
  EXPECT_EQ(out->attributes->ddr_dim, T4<uint32_t>(1, 4, 4, 8));
  // Taking over the sizes does not count as a change that needs the layouts applied again.
  EXPECT_TRUE(f.log.empty());

  out->attributes->layout = LAYOUT_NHWC_NATIVE;
  const ChildResult result = RunInChild([&] { f.compiler.LowerConcatLayers(); });
  EXPECT_NE(result.output.find(", in <>, internal error: \n"), std::string::npos) << result.output;
}

TEST(LowerConcatLayersTest, TheStepRunsOnlyBetweenTheLayoutsAndTheLayerGroups) {
  // The first set lacks step 6, which must have run before. The other two hold it together with
  // step 1 or 0, and either of those makes it too late for this step.
  for (const std::set<int>& steps : {std::set<int>{}, std::set<int>{6, 1}, std::set<int>{6, 0}}) {
    Fixture f;
    f.compiler.completed_steps = steps;
    // The graph object is temporary, but the instruction list shares ownership of the tensors, so
    // they outlive it.
    f.compiler.insts = ConcatGraph().insts;
    const ChildResult result = RunInChild([&] { f.compiler.LowerConcatLayers(); });
    EXPECT_NE(result.output.find(", in <>, internal error: \n"), std::string::npos) << result.output;
  }
}

}  // namespace
}  // namespace qxdk

// The services of the convolution lowering steps: padding needs, group chunks and kernel parts.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "pass/lowering/conv_kernel_part.h"
#include "pass/lowering/conv_padding_needs.h"
#include "pass/lowering/group_conv_chunks.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using pass::ConvPaddingNeeds;

std::shared_ptr<Tensor> MakeConstant(const std::string& name, int32_t kind, uint32_t element_type,
                                     const T4<uint32_t>& dims) {
  auto t = Tensor::Create(name, kind, element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  return t;
}

// The defaults describe a convolution that keeps its size: 8 rows with a padding of 1 on both
// sides and a kernel of 3 give 8 + 2 - 3 + 1 = 8. A test overrides the fields it is about.
struct ConvParams {
  T4<uint32_t> in{1, 8, 8, 16};
  T4<uint32_t> out{1, 8, 8, 16};
  HwPair<uint32_t> kernel{3, 3};
  HwPair<int32_t> padding{1, 1};
  HwPair<uint32_t> stride{1, 1};
  uint32_t group = 1;
  int32_t kind = NORMAL;
};

std::shared_ptr<ConvInst> MakeConv(const ConvParams& s, const std::string& name = "c") {
  // Weight dimensions run output channels, height, width, input channels per group. A depthwise
  // case with 16 channels in 16 groups therefore gets a last dimension of 1, and in.c has to be
  // divisible by the group count.
  auto weight =
      MakeConstant("k1", kTensorWeight, ELEMENT_TYPE_INT8, {s.out.c, s.kernel[0], s.kernel[1], s.in.c / s.group});
  auto bias = MakeConstant("b1", kTensorBias, ELEMENT_TYPE_INT32, {1, 1, 1, s.out.c});
  auto conv = MakeConvInst(name, MakeFeature("x", s.in), weight, bias, nullptr, MakeFeature("y", s.out), s.kernel,
                           s.padding, s.stride, s.group);
  conv->conv_type = s.kind;
  return conv;
}

// ---- Padding needs ----

TEST(ConvPaddingNeedsTest, AcceptedPaddingsNeedNothing) {
  auto march = MakeTestMarch(kMarchV31);
  EXPECT_EQ(pass::GetConvPaddingNeeds(*march, *MakeConv(ConvParams{}), false), ConvPaddingNeeds{});
}

TEST(ConvPaddingNeedsTest, APaddingAfterAsLargeAsTheKernelNeedsThatSide) {
  struct Case {
    const char* name;
    T4<uint32_t> out;
    bool bottom;
    bool right;
  };
  // Kernel 3, padding before 0: an output of 9 from 8 leaves 3 rows (columns) after the input.
  const Case kCases[] = {{"bottom", {1, 9, 8, 16}, true, false}, {"right", {1, 8, 9, 16}, false, true}};
  for (uint32_t march_code : {kMarchV31, kMarchQ7}) {
    auto march = MakeTestMarch(march_code);
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      ConvParams s;
      s.padding = {0, 0};
      s.out = c.out;
      const ConvPaddingNeeds needs = pass::GetConvPaddingNeeds(*march, *MakeConv(s), false);
      // These are implications: a case asserts the side it names and leaves the answer for the
      // other side open.
      EXPECT_TRUE(!c.bottom || needs.needs_bottom);
      EXPECT_TRUE(!c.right || needs.needs_right);
    }
  }
}

// A second-generation march whose kernel pieces and limits a test chooses.
class KernelLimitMarch : public TestV31March {
 public:
  KernelLimitMarch() : TestV31March(kMarchV31) {}
  // Size 9 gets a fixed cut into 5 and 4, so the refusal of the 9x9 kernel below does not depend
  // on how the base march would split it.
  std::vector<uint32_t> SplitKernelSize(uint32_t kernel_size) const override {
    if (kernel_size == 9) return {5, 4};
    return TestV31March::SplitKernelSize(kernel_size);
  }
};

TEST(ConvPaddingNeedsTest, RefusesKernelsTheMarchCannotRun) {
  KernelLimitMarch march;
  march.conv_config.conv_flag_d = false;
  ConvParams nine;
  nine.kernel = {9, 9};
  nine.padding = {4, 4};
  // A model the hardware cannot run ends the process with exit code 1 and a message for the user.
  // Broken internal assumptions are tested with EXPECT_DEATH instead.
  EXPECT_EXIT(pass::GetConvPaddingNeeds(march, *MakeConv(nine), false), ::testing::ExitedWithCode(1),
              "unsupported model: too larger kernel \\(9x9\\) for convolution \"c\"\n");

  KernelLimitMarch limited;
  // A side of 5 is below 16 but the 5 * 5 = 25 taps are above it, so the case exceeds the limit by
  // kernel area, not by side length.
  limited.conv_config.conv_limit = 16;
  ConvParams depthwise;
  depthwise.kernel = {5, 5};
  depthwise.padding = {2, 2};
  depthwise.group = 16;
  depthwise.kind = DEPTHWISE;
  EXPECT_EXIT(pass::GetConvPaddingNeeds(limited, *MakeConv(depthwise, "dw"), false), ::testing::ExitedWithCode(1),
              "unsupported model: stride 1 depthwise conv does not support too large kernel \\(max 16\\), but \"dw\" "
              "has 5x5\n");
  // Without a limit of its own the march takes any depthwise kernel.
  auto plain = MakeTestMarch(kMarchV31);
  // The call has no expectation around it: a refusal would end the test process, so returning at
  // all is the result being tested.
  pass::GetConvPaddingNeeds(*plain, *MakeConv(depthwise, "dw"), false);
}

// The first generation cuts no kernel: a side above 7 is refused by the name of the layer the
// convolution came from, whichever side it is.
TEST(ConvPaddingNeedsTest, FirstGenerationRefusesKernelsAboveSevenByTheLayersName) {
  struct Case {
    uint32_t march;
    HwPair<uint32_t> kernel;
    const char* want;
  };
  const Case kCases[] = {
      {kMarchQ7,
       {11, 11},
       "layer \"user_conv\": a kernel of 11 x 11 is not supported on VELNA, whose "
       "convolution unit takes kernels of at most 7 x 7"},
      {kMarchQ7A,
       {1, 8},
       "layer \"user_conv\": a kernel of 1 x 8 is not supported on VELNA2, whose "
       "convolution unit takes kernels of at most 7 x 7"},
  };
  for (const Case& c : kCases) {
    auto march = MakeTestMarch(c.march);
    ConvParams s;
    s.kernel = c.kernel;
    s.padding = {0, 0};
    s.in = {1, 16, 16, 16};
    // The two names differ so that the message shows which one it uses. The pattern is anchored at
    // both ends, so the name with the suffix, or any additional output, would fail the match.
    auto conv = MakeConv(s, "user_conv_dense");
    conv->original_inst = MakeConv(s, "user_conv");
    EXPECT_EXIT(pass::GetConvPaddingNeeds(*march, *conv, false), ::testing::ExitedWithCode(1),
                std::string("^unsupported model: ") + c.want + "\n$");
  }
  // Seven is the largest kernel side the first generation takes; the second generation cuts larger ones.
  ConvParams seven;
  seven.kernel = {7, 7};
  seven.padding = {3, 3};
  pass::GetConvPaddingNeeds(*MakeTestMarch(kMarchQ7), *MakeConv(seven), false);
  ConvParams eleven;
  eleven.kernel = {11, 11};
  eleven.padding = {0, 0};
  // The larger input keeps the trailing padding small: 11 + (8 - 1) - 16 = 2 rows and columns, so
  // the kernel size is what this call exercises.
  eleven.in = {1, 16, 16, 16};
  pass::GetConvPaddingNeeds(*MakeTestMarch(kMarchV31), *MakeConv(eleven), false);
}

TEST(ConvPaddingNeedsTest, StrideTwoBecomesStrideOne) {
  WindowParams w;
  w.input_h = 10;
  w.input_w = 9;
  w.output_h = 5;
  w.output_w = 9;
  w.kernel_h = 3;
  w.kernel_w = 3;
  w.stride_h = 2;
  w.stride_w = 1;
  w.pad_top = 1;
  w.pad_left = 1;
  // Height has stride 2, so its kernel, padding and input are halved, rounding up: 3 to 2, 1 to 1
  // and 10 to 5. The trailing paddings are not set in w; they are derived as kernel + stride *
  // (output - 1) - input - leading padding, which gives 0 at the bottom and 1 at the right.
  const WindowParams r = pass::RewriteStrideTwoAsStrideOne(w);
  EXPECT_EQ(r.kernel_h, 2);
  EXPECT_EQ(r.pad_top, 1);
  EXPECT_EQ(r.input_h, 5);
  EXPECT_EQ(r.stride_h, 1);
  EXPECT_EQ(r.pad_bottom, 2 + 1 * (5 - 1) - 5 - 1);
  EXPECT_EQ(r.kernel_w, 3) << "stride 1 stays";
  EXPECT_EQ(r.input_w, 9);
  EXPECT_EQ(r.pad_right, 3 + 8 - 9 - 1);
  // Strides 1 and 2 are the accepted values; a 3 on either axis aborts instead of being passed
  // through.
  w.stride_w = 3;
  EXPECT_DEATH(pass::RewriteStrideTwoAsStrideOne(w), "stride.dim\\(i\\) == 2");
}

// ---- Group chunks ----

class GroupByHwMarch : public TestV31March {
 public:
  GroupByHwMarch() : TestV31March(kMarchV31) {}
  bool SupportsGroupByHw(const Inst&) const override { return true; }
};

TEST(SplitWrittenChannelsByGroupTest, PiecesBetweenGroupBoundaries) {
  struct Case {
    const char* name;
    uint32_t out_c;
    uint32_t group;
    int32_t start;
    uint32_t len;
    uint32_t layout;
    std::vector<int32_t> want;
  };
  // Every case has 16 output channels per group. Channels 8 to 23 are cut at 16 into 8 and 8,
  // while a range starting right on 16 yields no empty first piece. In the last case the 30
  // written channels are first rounded up to the layout's block of 4, so the second piece is 16
  // and not 14.
  const Case kCases[] = {
      {"two whole groups", 32, 2, 0, 32, LAYOUT_NHWC_NATIVE, {16, 16}},
      {"across one boundary", 32, 2, 8, 16, LAYOUT_NHWC_NATIVE, {8, 8}},
      {"inside one group", 32, 2, 16, 8, LAYOUT_NHWC_NATIVE, {8}},
      {"30 channels aligned to 4", 64, 4, 0, 30, LAYOUT_NHCW_8W4C, {16, 16}},
  };
  auto march = MakeTestMarch(kMarchV31);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ConvParams s;
    s.in = {1, 8, 8, c.out_c};
    s.out = {1, 8, 8, c.out_c};
    s.group = c.group;
    s.kind = GROUP_BY_SW;
    auto conv = MakeConv(s);
    conv->OutputAt(0)->attributes->layout = c.layout;
    // The written region covers the full height and width, so the channel range alone decides the
    // pieces.
    conv->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, c.start), T4<uint32_t>(1, 8, 8, c.len)));
    EXPECT_EQ(pass::SplitWrittenChannelsByGroup(*march, *conv), c.want);
  }
}

TEST(SplitWrittenChannelsByGroupTest, RefusesHardwareGroupsAndChannelPadding) {
  ConvParams s;
  s.in = {1, 8, 8, 32};
  s.out = {1, 8, 8, 32};
  s.group = 2;
  GroupByHwMarch hw;
  // The kind is still NORMAL here although the march handles groups in hardware. The split is
  // meant for groups handled in software, so it aborts on such a convolution.
  EXPECT_DEATH(pass::SplitWrittenChannelsByGroup(hw, *MakeConv(s)),
               "internal error: group conv supported by hardware should be correctly set as GROUP_BY_HW");
  auto padded = MakeConv(s);
  padded->written_margin_end.c = 4;
  auto march = MakeTestMarch(kMarchV31);
  EXPECT_DEATH(pass::SplitWrittenChannelsByGroup(*march, *padded), "internal error: \n");
}

// ---- Kernel parts ----

// The int64 accumulator of a stride-1 convolution over n, h, w, c data, zero outside the input.
std::vector<int64_t> Accumulate(const std::vector<int8_t>& in, const T4<uint32_t>& in_dims,
                                const std::vector<int8_t>& weight, const T4<uint32_t>& w_dims, int32_t top,
                                int32_t left, const T4<uint32_t>& out_dims) {
  std::vector<int64_t> acc(out_dims.reduceMultiply(), 0);
  for (uint32_t oh = 0; oh < out_dims.h; ++oh) {
    for (uint32_t ow = 0; ow < out_dims.w; ++ow) {
      for (uint32_t oc = 0; oc < out_dims.c; ++oc) {
        int64_t sum = 0;
        for (uint32_t kh = 0; kh < w_dims.h; ++kh) {
          for (uint32_t kw = 0; kw < w_dims.w; ++kw) {
            // Signed positions let the padding be negative: a top of -1 moves the window one row
            // down. Trailing padding needs no parameter, since the output shape sets how far the
            // window travels and positions past the input count as zero.
            const int64_t ih = int64_t{oh} + kh - top;
            const int64_t iw = int64_t{ow} + kw - left;
            if (ih < 0 || iw < 0 || ih >= in_dims.h || iw >= in_dims.w) continue;
            for (uint32_t ic = 0; ic < w_dims.c; ++ic) {
              sum += int64_t{in[(ih * in_dims.w + iw) * in_dims.c + ic]} *
                     weight[((oc * w_dims.h + kh) * w_dims.w + kw) * w_dims.c + ic];
            }
          }
        }
        acc[(oh * out_dims.w + ow) * out_dims.c + oc] = sum;
      }
    }
  }
  return acc;
}

struct FiveByFive {
  FiveByFive() {
    ConvParams s;
    s.in = {1, 8, 8, 3};
    s.out = {1, 8, 8, 4};
    s.kernel = {5, 5};
    s.padding = {2, 2};
    conv = MakeConv(s, "conv1");
    conv->has_relu = true;
    kernel::SQuantiParam q;
    // The lists have one entry per output channel and each field has its own value, so a field
    // copied into the wrong place shows up in the checks on the parts.
    q.accu_right_shift = {3, 3, 3, 3};
    q.output_scale = {7, 7, 7, 7};
    q.output_right_shift = {5, 5, 5, 5};
    q.sumin_scale = {2, 2, 2, 2};
    q.sumin_left_shift = {1, 1, 1, 1};
    conv->SetSQuantiParam(q);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> value(-128, 127);
    for (int i = 0; i < 8 * 8 * 3; ++i) input.push_back(static_cast<int8_t>(value(random)));
    for (int i = 0; i < 4 * 5 * 5 * 3; ++i) weights.push_back(static_cast<int8_t>(value(random)));
    Tensor& w = *conv->GetWeightInputStrict();
    w.SetData<int8_t>(weights);
    // The weight shifts differ by channel while the input has a single shift of 2. Their sums, 3
    // to 6, are the shifts expected on the partial sums.
    w.SetShifts({1, 2, 3, 4});
    conv->InputAt(0)->SetShift(2);
    bias_template = MakeConstant("zero_bias", kTensorBias, ELEMENT_TYPE_INT32, {1, 1, 1, 4});
  }

  std::shared_ptr<ConvInst> conv;
  std::vector<int8_t> input;
  std::vector<int8_t> weights;
  std::shared_ptr<Tensor> bias_template;
};

TEST(MakeConvKernelPartTest, FourPartsChainToTheWholeAccumulator) {
  FiveByFive f;
  const std::shared_ptr<Tensor> x = f.conv->inputs[0];
  // The 5x5 kernel is cut into 3 + 2 rows and 3 + 2 columns, so the regions hold 9 + 6 + 6 + 4 =
  // 25 taps with no overlap. The weight names give inclusive ranges, columns first.
  const struct {
    int32_t h, w;
    uint32_t size_h, size_w;
    const char* weight_name;
  } kRegions[] = {{0, 0, 3, 3, "k1_w0~2_h0~2"},
                  {0, 3, 3, 2, "k1_w3~4_h0~2"},
                  {3, 0, 2, 3, "k1_w0~2_h3~4"},
                  {3, 3, 2, 2, "k1_w3~4_h3~4"}};
  const T4<uint32_t> out_dims(1, 8, 8, 4);
  std::vector<int64_t> chained(out_dims.reduceMultiply(), 0);
  std::shared_ptr<Tensor> previous;
  for (size_t i = 0; i < 4; ++i) {
    const auto& r = kRegions[i];
    SCOPED_TRACE(r.weight_name);
    const bool first = i == 0;
    const bool last = i == 3;
    // A part is cut in height and width only; it keeps all 4 output and all 3 input channels, so
    // partial sums can be added channel by channel.
    const Roi kroi(T4<int32_t>(0, r.h, r.w, 0), T4<uint32_t>(4, r.size_h, r.size_w, 3));
    std::shared_ptr<Tensor> slot;
    auto part = pass::MakeConvKernelPart(pass::KernelPartKind::kSmallKernel, *f.conv, kroi, x, 0, slot, previous,
                                         *f.bias_template, first, last);
    const std::string suffix = "_small_kernel@h" + std::to_string(r.h) + "w" + std::to_string(r.w);
    EXPECT_EQ(part->name, "conv1" + suffix);
    EXPECT_EQ(part->original_inst, f.conv);
    EXPECT_EQ(part->kernel, (HwPair<uint32_t>{r.size_h, r.size_w}));
    // The padding shrinks by the part's position so that its taps meet the same input as in the
    // whole kernel. For the part at row 3 it is 2 - 3 = -1: its first tap reads row 0 + 0 + 1 = 1
    // for output row 0, just as tap 3 of the full kernel does with 0 + 3 - 2.
    EXPECT_EQ(part->padding, (HwPair<int32_t>{2 - r.h, 2 - r.w}));
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->name, r.weight_name);
    EXPECT_EQ(slot->GetRealDim(), T4<uint32_t>(4, r.size_h, r.size_w, 3));
    EXPECT_EQ(part->InputAt(0), x.get());
    EXPECT_EQ(part->InputAt(1), slot.get());
    // Inputs are the feature, the weight part and the bias; from the second part on, the partial
    // sum of the part before is the fourth.
    ASSERT_EQ(part->GetInputNumber(), first ? 3u : 4u);
    if (!first) {
      EXPECT_EQ(part->InputAt(3), previous.get());
    }
    const kernel::SQuantiParam& q = *part->sq_param;
    EXPECT_NE(part->sq_param, f.conv->sq_param) << "each part has its own record";
    if (last) {
      // The last part writes the convolution's own output, and it alone has the relu, the output
      // scaling and the real bias. They have to act once, on the complete sum.
      EXPECT_EQ(part->OutputAt(), f.conv->OutputAt());
      EXPECT_TRUE(part->has_relu);
      EXPECT_EQ(q.output_scale, std::vector<int32_t>(4, 7));
      EXPECT_EQ(q.accu_right_shift, std::vector<int8_t>(4, 3));
      EXPECT_EQ(q.output_right_shift, std::vector<int8_t>(4, 5));
      EXPECT_EQ(part->InputAt(2)->name, "b1");
    } else {
      const Tensor& sum = *part->OutputAt();
      EXPECT_EQ(sum.name, "y_partial_sum" + suffix);
      EXPECT_EQ(sum.GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT32));
      EXPECT_TRUE(sum.IsRoot());
      EXPECT_EQ(sum.GetShifts(), (std::vector<int8_t>{3, 4, 5, 6}));
      // A relu on a partial sum would clip negative values that later parts still have to balance.
      EXPECT_FALSE(part->has_relu);
      EXPECT_TRUE(q.output_scale.empty());
      // Zeros, not an empty list: the bias word takes an empty list for an output shift of 1,
      // which would halve the partial sum.
      EXPECT_EQ(q.output_right_shift, std::vector<int8_t>(4, 0));
      EXPECT_EQ(q.accu_right_shift, std::vector<int8_t>(4, 0));
      EXPECT_EQ(part->InputAt(2)->name, "zero_bias");
    }
    // The sum-in scale and shift stay with the first part. Later parts, which take the running
    // partial sum as their fourth input, have both lists empty.
    EXPECT_EQ(q.sumin_scale.empty(), !first);
    EXPECT_EQ(q.sumin_left_shift.empty(), !first);

    // The accumulator uses the part's own weight data and padding, so a wrong cut and a wrong
    // padding would both break the final comparison.
    const std::vector<int64_t> acc = Accumulate(f.input, {1, 8, 8, 3}, slot->GetData<int8_t>(), slot->GetRealDim(),
                                                part->padding[0], part->padding[1], out_dims);
    for (size_t k = 0; k < acc.size(); ++k) chained[k] += acc[k];
    previous = part->outputs[0];

    // The slot filled once is taken as it is.
    std::shared_ptr<Tensor> kept = slot;
    // This call asks for the other part kind with the slot already filled. The name changes with
    // the kind, but the weight tensor has to be the same object, so several parts can share one
    // cut weight.
    auto again = pass::MakeConvKernelPart(pass::KernelPartKind::kSparseKernel, *f.conv, kroi, x, 0, slot, previous,
                                          *f.bias_template, false, last);
    EXPECT_EQ(slot, kept);
    EXPECT_EQ(again->InputAt(1), kept.get());
    EXPECT_EQ(again->name, "conv1_sparse_kernel@h" + std::to_string(r.h) + "w" + std::to_string(r.w));
  }
  // Accumulators are compared before any bias or scaling, and in 64 bits, so the four parts must
  // add up to the 5x5 result exactly.
  EXPECT_EQ(chained, Accumulate(f.input, {1, 8, 8, 3}, f.weights, {4, 5, 5, 3}, 2, 2, out_dims));
  // The parts clear lists in their quantization records. Had they shared the convolution's record,
  // its scales would be gone by now.
  EXPECT_EQ(f.conv->sq_param->output_scale, std::vector<int32_t>(4, 7)) << "the convolution keeps its record";
}

TEST(MakeConvKernelPartTest, ColumnOffsetAndRefusals) {
  FiveByFive f;
  std::shared_ptr<Tensor> slot;
  const Roi kroi(T4<int32_t>(0, 3, 3, 0), T4<uint32_t>(4, 2, 2, 3));
  // An input that starts 2 columns into the convolution's input moves the left padding back by 2.
  auto part = pass::MakeConvKernelPart(pass::KernelPartKind::kSmallKernel, *f.conv, kroi, f.conv->inputs[0], 2, slot,
                                       nullptr, *f.bias_template, true, false);
  // The top padding is 2 - 3 = -1, and the left one is 2 - 3 + 2 = 1 because of the column offset.
  EXPECT_EQ(part->padding, (HwPair<int32_t>{-1, 1}));
  // A part that is not the first needs the partial sum of the one before it; passing nullptr there
  // aborts.
  EXPECT_DEATH(pass::MakeConvKernelPart(pass::KernelPartKind::kSmallKernel, *f.conv, kroi, f.conv->inputs[0], 0, slot,
                                        nullptr, *f.bias_template, false, true),
               "internal error: \n");
  std::shared_ptr<Tensor> empty;
  // This region starts at input channel 1 and takes 2 of the 3 channels. A small-kernel part has
  // to take all of them, starting at channel 0.
  const Roi shifted_c(T4<int32_t>(0, 0, 0, 1), T4<uint32_t>(4, 2, 2, 2));
  EXPECT_DEATH(pass::MakeConvKernelPart(pass::KernelPartKind::kSmallKernel, *f.conv, shifted_c, f.conv->inputs[0], 0,
                                        empty, nullptr, *f.bias_template, true, false),
               "all_channels \\? kroi.coord.c == 0 : input != nullptr && kroi.size.c == input->GetRealDim\\(\\).c");
  // One accumulator adds products over all input channels, so the feature needs a single shift;
  // three different ones are refused. The change stays on the fixture's input, which is why this
  // check comes last.
  f.conv->InputAt(0)->SetShifts({1, 2, 3});
  std::shared_ptr<Tensor> fresh;
  EXPECT_DEATH(pass::MakeConvKernelPart(pass::KernelPartKind::kSmallKernel, *f.conv, kroi, f.conv->inputs[0], 0, fresh,
                                        nullptr, *f.bias_template, true, false),
               "internal error: VectorQuanti Feature should not be the feature of conv");
}

}  // namespace
}  // namespace qxdk::testing

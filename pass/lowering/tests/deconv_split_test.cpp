// PassSplitDeconvolution: the phase kernels of the Part's tap tables, the names, and on random
// int8 data the split against a direct transposed convolution in 64-bit integers.
#include "pass/lowering/deconv_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inst/shape_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/int_evaluator.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// Row-major index with the channel innermost. With dims (1, 2, 3, 4), element (0, 1, 2, 3) is ((0
// + 1) * 3 + 2) * 4 + 3 = 23, the last of 24. Weights use it too, with the output channel as n. A
// negative index would wrap to a huge one, so callers drop those first.
size_t At(const T4<uint32_t>& d, int64_t n, int64_t h, int64_t w, int64_t c) {
  return ((static_cast<size_t>(n) * d.h + h) * d.w + w) * d.c + c;
}

// Clamps to the int8 range. Both the evaluator and the reference sum in 64 bits and clamp once at
// the end, so clipping cannot make them differ by itself.
int64_t Saturate(int64_t v) { return std::clamp<int64_t>(v, -128, 127); }

// The 64-bit reference of the instructions the split makes (all shifts 0): convolution with
// padding, stride 1, groups and sumin; strided slice-fill; interleaving composite.
class SplitEvaluator {
 public:
  // Values are keyed by the tensor's address, so the tensors must outlive the evaluator.
  void Set(const Tensor& t, std::vector<int64_t> v) { values_[&t] = std::move(v); }
  const std::vector<int64_t>& Get(const Tensor& t) {
    // A tensor without a value yet, such as a weight or bias, is filled from its own data on first
    // use. Map entries do not move when others are added, so Run can hold several of these
    // references at once.
    if (values_.count(&t) == 0) values_[&t] = DataOf(t);
    return values_[&t];
  }
  // The list must be in execution order: an instruction finds its inputs among the results stored
  // by earlier ones.
  void Run(const InstList& insts) {
    for (const auto& inst : insts) {
      const Tensor& y = *inst->outputs.at(0);
      const T4<uint32_t> dy = y.GetRealDim();
      std::vector<int64_t> out(dy.reduceMultiply(), 0);
      if (inst->GetType() == CONV) {
        const auto& conv = static_cast<const ConvInst&>(*inst);
        const Tensor& x = *conv.inputs[0];
        const T4<uint32_t> dx = x.GetRealDim();
        const T4<uint32_t> dw = conv.inputs[1]->GetRealDim();
        const auto& xv = Get(x);
        const auto& wv = Get(*conv.inputs[1]);
        const auto& bv = Get(*conv.inputs[2]);
        // The sumin is the optional fourth input, after the feature, weight and bias.
        const std::vector<int64_t>* sv = conv.inputs.size() > 3 ? &Get(*conv.inputs[3]) : nullptr;
        // Dividing an output channel by this gives its group. With 4 channels in 2 groups, output
        // 3 is in group 1 and reads input channels 2 and 3.
        const uint32_t out_per_group = dy.c / conv.group_number;
        for (uint32_t n = 0; n < dy.n; ++n)
          for (uint32_t h = 0; h < dy.h; ++h)
            for (uint32_t w = 0; w < dy.w; ++w)
              for (uint32_t o = 0; o < dy.c; ++o) {
                int64_t sum = bv.at(o);
                for (uint32_t r = 0; r < dw.h; ++r)
                  for (uint32_t q = 0; q < dw.w; ++q) {
                    // Signed, because padding 1 puts the first tap of output 0 at input row -1.
                    const int64_t ih = int64_t{h} * conv.stride[0] - conv.padding[0] + r;
                    const int64_t iw = int64_t{w} * conv.stride[1] - conv.padding[1] + q;
                    // Skipping a position outside the input is the same as reading a zero pad. It
                    // also covers the trailing side, so the output dims alone decide how far the
                    // kernel runs.
                    if (ih < 0 || iw < 0 || ih >= dx.h || iw >= dx.w) continue;
                    for (uint32_t ch = 0; ch < dw.c; ++ch) {
                      sum += xv[At(dx, n, ih, iw, o / out_per_group * dw.c + ch)] * wv[At(dw, o, r, q, ch)];
                    }
                  }
                if (sv != nullptr) sum += (*sv)[At(dy, n, h, w, o)];
                // The ReLU acts on the full sum, including bias and sumin, before the clamp.
                out[At(dy, n, h, w, o)] = Saturate(conv.has_relu ? std::max<int64_t>(sum, 0) : sum);
              }
      } else if (inst->GetType() == SLICE_FILL) {
        const auto& s = static_cast<const SliceFillInst&>(*inst);
        const Tensor& x = *s.inputs[0];
        const auto& xv = Get(x);
        for (uint32_t n = 0; n < dy.n; ++n)
          for (uint32_t h = 0; h < dy.h; ++h)
            for (uint32_t w = 0; w < dy.w; ++w)
              for (uint32_t c = 0; c < dy.c; ++c) {
                // The output dims set how many elements are taken, and at() throws if a step leads
                // past the input's data.
                out[At(dy, n, h, w, c)] =
                    xv.at(At(x.GetRealDim(), s.begin_.n + n * s.step_.n, s.begin_.h + h * s.step_.h,
                             s.begin_.w + w * s.step_.w, s.begin_.c + c * s.step_.c));
              }
      } else if (inst->GetType() == COMPOSITE) {
        const auto& comp = static_cast<const CompositeInst&>(*inst);
        EXPECT_EQ(comp.mode, 0);
        for (uint32_t i = 0; i < static_cast<uint32_t>(comp.factor_h); ++i)
          for (uint32_t j = 0; j < static_cast<uint32_t>(comp.factor_w); ++j) {
            // The segments come in row-major phase order, so with factors 2 x 2 segment 2 holds
            // the odd rows and even columns.
            const Tensor& seg = *comp.inputs.at(i * comp.factor_w + j);
            const T4<uint32_t> ds = seg.GetRealDim();
            const auto& sv = Get(seg);
            for (uint32_t n = 0; n < ds.n; ++n)
              for (uint32_t h = 0; h < ds.h; ++h)
                for (uint32_t w = 0; w < ds.w; ++w)
                  for (uint32_t c = 0; c < ds.c; ++c) {
                    // Element (h, w) of segment (i, j) goes to (i + factor_h * h, j + factor_w *
                    // w): with factor 2, element (2, 0) of segment (1, 1) lands on (5, 1).
                    const uint32_t oh = i + comp.factor_h * h;
                    const uint32_t ow = j + comp.factor_w * w;
                    // A segment may reach past an output that the factor does not divide. With 15
                    // rows, row 7 of phase 1 would land on row 15, so it is dropped.
                    if (oh < dy.h && ow < dy.w) out[At(dy, n, oh, ow, c)] = sv[At(ds, n, h, w, c)];
                  }
          }
      } else {
        // The failure does not stop the run; the output of such an instruction is stored as zeros.
        ADD_FAILURE() << "not evaluated: " << inst->name;
      }
      values_[&y] = std::move(out);
    }
  }

 private:
  std::map<const Tensor*, std::vector<int64_t>> values_;
};

// Transposed convolution: input t and tap k reach output t * s + k - p.
std::vector<int64_t> ReferenceDeconv(const std::vector<int64_t>& xv, const T4<uint32_t>& dx,
                                     const std::vector<int64_t>& wv, const T4<uint32_t>& dw,
                                     const std::vector<int64_t>& bv, const std::vector<int64_t>* sumin,
                                     const T4<uint32_t>& dy, const DeconvInst& d) {
  std::vector<int64_t> out(dy.reduceMultiply(), 0);
  const uint32_t out_per_group = dy.c / d.group_number;
  for (uint32_t n = 0; n < dy.n; ++n)
    for (uint32_t h = 0; h < dy.h; ++h)
      for (uint32_t w = 0; w < dy.w; ++w)
        for (uint32_t o = 0; o < dy.c; ++o) {
          int64_t sum = bv.at(o);
          for (uint32_t th = 0; th < dx.h; ++th)
            for (uint32_t tw = 0; tw < dx.w; ++tw) {
              // The tap follows from solving the relation for k. With stride 2 and padding 1,
              // output 3 takes tap 3 + 1 - 2 = 2 from input 1 and tap 0 from input 2; input 0
              // would need tap 4, which a kernel of 4 does not have.
              const int64_t kh = int64_t{h} + d.padding[0] - int64_t{th} * d.stride[0];
              const int64_t kw = int64_t{w} + d.padding[1] - int64_t{tw} * d.stride[1];
              if (kh < 0 || kw < 0 || kh >= d.kernel[0] || kw >= d.kernel[1]) continue;
              for (uint32_t ch = 0; ch < dw.c; ++ch) {
                sum += xv[At(dx, n, th, tw, o / out_per_group * dw.c + ch)] * wv[At(dw, o, kh, kw, ch)];
              }
            }
          if (sumin != nullptr) sum += (*sumin)[At(dy, n, h, w, o)];
          out[At(dy, n, h, w, o)] = Saturate(sum);
        }
  return out;
}

struct Deconv {
  // Taps numbered by value: weight element (o, row, column, ch) holds row * kw + column + 1 when
  // `tap_numbers`, else small random values.
  Deconv(uint32_t k, uint32_t s, int32_t p, uint32_t in, uint32_t channels = 1, uint32_t groups = 1,
         bool with_sumin = false, bool tap_numbers = true, uint32_t bias_type = ELEMENT_TYPE_INT32) {
    // The usual transposed size: 5 inputs with kernel 4, stride 2 and padding 1 give 4 * 2 + 4 - 2
    // = 10. The arguments must keep this above zero, since the result is unsigned.
    const uint32_t out = (in - 1) * s + k - 2 * p;
    x = MakeFeature("x", {1, in, in, channels});
    x->SetShift(0);
    y = MakeFeature("y", {1, out, out, channels});
    y->SetShift(0);
    weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
    weight->SetDefaultDimVectorMapper(false);
    const uint32_t per_group = channels / groups;
    weight->SetRealDimVector({channels, k, k, per_group});
    std::vector<int8_t> data;
    const std::vector<int64_t> random = RandomInt8(static_cast<size_t>(channels) * k * k * per_group, 21);
    for (size_t e = 0; e < random.size(); ++e) {
      // Dividing by the channels per group drops the innermost index, and the remainder drops the
      // output channel, which leaves row * k + column.
      const size_t tap = e / per_group % (k * k);
      // Numbered taps start at 1, so a 0 can only be a weight the split filled in. Random weights
      // are cut to -4..3, which lets fewer sums reach the int8 limits, where different sums would
      // look equal.
      data.push_back(static_cast<int8_t>(tap_numbers ? tap + 1 : random[e] / 32));
    }
    weight->SetData(std::move(data));
    weight->SetShifts(std::vector<int8_t>(channels, 0));
    bias = Tensor::CreateBias("b", bias_type);
    bias->SetDimVectorMapper({0});
    bias->SetRealDimVector({channels});
    if (bias_type == ELEMENT_TYPE_INT16) {
      // Negative on purpose for the check: widening without the sign would turn -300 into 65236.
      bias->SetData(std::vector<int16_t>(channels, -300));
    } else {
      bias->SetData(std::vector<int32_t>(channels, 3));
    }
    bias->SetShifts(std::vector<int8_t>(channels, 0));
    if (with_sumin) {
      // The sumin is added element by element to the result, so it has the output's dims. Without
      // it the pointer stays null.
      sumin = MakeFeature("s", {1, out, out, channels});
      sumin->SetShift(0);
    }
    deconv =
        std::make_shared<DeconvInst>("dc", x, weight, bias, sumin, y, HwPair<uint32_t>{k, k}, HwPair<int32_t>{p, p},
                                     HwPair<int32_t>{0, 0}, HwPair<uint32_t>{s, s}, channels, groups, false);
  }
  std::shared_ptr<Tensor> x, y, weight, bias, sumin;
  std::shared_ptr<DeconvInst> deconv;
};

TEST(SplitDeconvolutionTest, PhaseKernelsTakeTheReversedTaps) {
  struct Phase {
    std::vector<uint32_t> size;
    HwPair<int32_t> padding;
    // Example for kernel 3, padding 2, stride 2: output 1 needs tap 3 from input 0, which does not
    // exist, and tap 1 from input 1. The phase keeps a zero weight in the first place.
    std::vector<int32_t> taps;  // -1: a zero weight
  };
  struct Case {
    const char* name;
    uint32_t k, s;
    int32_t p;
    std::vector<Phase> phases;
  };
  // Traced for kernel 4, padding 1: output 0 takes tap 1 from input 0 and tap 3 from input -1, so
  // even rows use taps 3 and 1 with padding 1. Over both axes that is 3 * 4 + 3 = 15, then 13, 7
  // and 5. Taps fall as the input index rises, hence the reversed order. Phases are listed as h0
  // w0, h0 w1, h1 w0, h1 w1.
  const Case kCases[] = {
      {"kernel 4 padding 1 stride 2",
       4,
       2,
       1,
       {{{2, 2}, {1, 1}, {15, 13, 7, 5}},
        {{2, 2}, {1, 0}, {14, 12, 6, 4}},
        {{2, 2}, {0, 1}, {11, 9, 3, 1}},
        {{2, 2}, {0, 0}, {10, 8, 2, 0}}}},
      {"kernel 3 padding 1 stride 2",
       3,
       2,
       1,
       {{{1, 1}, {0, 0}, {4}}, {{1, 2}, {0, 0}, {5, 3}}, {{2, 1}, {0, 0}, {7, 1}}, {{2, 2}, {0, 0}, {8, 6, 2, 0}}}},
      {"kernel 3 padding 0 stride 2",
       3,
       2,
       0,
       {{{2, 2}, {1, 1}, {8, 6, 2, 0}}, {{2, 1}, {1, 0}, {7, 1}}, {{1, 2}, {0, 1}, {5, 3}}, {{1, 1}, {0, 0}, {4}}}},
      // The limits are 0: the leading empty rows and columns stay as zero weights.
      {"kernel 3 padding 2 stride 2",
       3,
       2,
       2,
       {{{2, 2}, {0, 0}, {8, 6, 2, 0}},
        {{2, 2}, {0, 0}, {-1, 7, -1, 1}},
        {{2, 2}, {0, 0}, {-1, -1, 5, 3}},
        {{2, 2}, {0, 0}, {-1, -1, -1, 4}}}},
      {"kernel 2 stride 2",
       2,
       2,
       0,
       {{{1, 1}, {0, 0}, {0}}, {{1, 1}, {0, 0}, {1}}, {{1, 1}, {0, 0}, {2}}, {{1, 1}, {0, 0}, {3}}}},
  };
  for (const Case& c : kCases) {
    Deconv d(c.k, c.s, c.p, 5);
    PassFixture f(kMarchV31, {d.deconv});
    pass::PassSplitDeconvolution pass;
    pass.Run(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 1u) << c.name;
    ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"dc_seg_h0_w0", "dc_seg_h0_w1", "dc_seg_h1_w0",
                                                                 "dc_seg_h1_w1", "joint_y_segs"}))
        << c.name;
    for (size_t i = 0; i < 4; ++i) {
      const auto& conv = dynamic_cast<const ConvInst&>(*f.pm->insts_[i]);
      const Phase& want = c.phases[i];
      // Height comes first. The sizes may differ by axis: with kernel 3 and padding 1, phase h0 w1
      // uses row tap 1 but column taps 2 and 0, so it is 1 x 2.
      EXPECT_EQ(conv.kernel, (HwPair<uint32_t>{want.size[0], want.size[1]})) << c.name << " phase " << i;
      EXPECT_EQ(conv.padding, want.padding) << c.name << " phase " << i;
      EXPECT_EQ(conv.stride, (HwPair<uint32_t>{1, 1})) << c.name;
      std::vector<int32_t> taps;
      // Undoes the numbering from 1, which turns a filled-in zero into -1.
      for (int8_t v : conv.inputs[1]->GetData<int8_t>()) taps.push_back(v - 1);
      EXPECT_EQ(taps, want.taps) << c.name << " phase " << i;
      // Cutting the two letters of "dc" leaves the suffix "_seg_h0_w0", which the phase's weight
      // and output share.
      EXPECT_EQ(conv.inputs[1]->name, "w" + conv.name.substr(2)) << c.name;
      EXPECT_EQ(conv.outputs[0]->name, "y" + conv.name.substr(2)) << c.name;
      EXPECT_EQ(conv.original_inst.get(), d.deconv.get()) << c.name;
    }
    const auto& joint = dynamic_cast<const CompositeInst&>(*f.pm->insts_[4]);
    EXPECT_EQ(joint.factor_h, 2) << c.name;
    EXPECT_EQ(joint.factor_w, 2) << c.name;
    // The interleave writes the deconvolution's own output tensor, so its readers stay connected.
    EXPECT_EQ(joint.outputs[0], d.y) << c.name;
  }
}

TEST(SplitDeconvolutionTest, EveryPhaseTakesTheReluAndTheRounding) {
  struct Case {
    const char* name;
    uint8_t relu;
    bool rounding;        // as the layer converters set it
    uint8_t second_byte;  // the deconvolution's second option byte
    bool want_rounding;
  };
  // Rounding is carried over from enable_rounding or from option_b. The last row shows that a ReLU
  // by itself does not switch it on.
  const Case kCases[] = {
      {"neither", 0, false, 0, false},
      {"the converters' rounding flag", 0, true, 0, true},
      {"the second option byte", 1, false, 1, true},
      {"a ReLU alone", 1, false, 0, false},
  };
  for (const Case& c : kCases) {
    Deconv d(2, 2, 0, 5);
    // The options must be set before the pass runs, since the split copies them into the new
    // convolutions.
    d.deconv->option_a = c.relu;
    d.deconv->enable_rounding = c.rounding;
    d.deconv->option_b = c.second_byte;
    PassFixture f(kMarchQ7, {d.deconv});
    pass::PassSplitDeconvolution pass;
    pass.Run(*f.pm);
    ASSERT_EQ(f.pm->insts_.size(), 5u) << c.name;
    for (size_t i = 0; i < 4; ++i) {
      const auto& conv = dynamic_cast<const ConvInst&>(*f.pm->insts_[i]);
      EXPECT_EQ(conv.has_relu, c.relu != 0) << c.name << " phase " << i;
      EXPECT_EQ(conv.enable_rounding, c.want_rounding) << c.name << " phase " << i;
    }
  }
}

TEST(SplitDeconvolutionTest, TheSplitEqualsTheTransposedConvolution) {
  struct Case {
    const char* name;
    uint32_t k, s;
    int32_t p;
    uint32_t in, channels, groups;
    bool sumin;
  };
  const Case kCases[] = {
      {"4x4 p1 s2", 4, 2, 1, 5, 4, 1, false},           {"3x3 p1 s2, 15 output rows", 3, 2, 1, 8, 4, 1, false},
      {"3x3 p0 s2", 3, 2, 0, 5, 4, 1, false},           {"3x3 p2 s2", 3, 2, 2, 6, 4, 1, false},
      {"2x2 p0 s2", 2, 2, 0, 4, 4, 1, false},           {"4x4 p1 s2 with sumin", 4, 2, 1, 5, 4, 1, true},
      {"4x4 p1 s2, 2 groups", 4, 2, 1, 5, 4, 2, false}, {"3x3 p0 s3", 3, 3, 0, 4, 2, 1, false},
      {"5x5 p3 s3", 5, 3, 3, 6, 2, 1, false},           {"3x3 p1 s1", 3, 1, 1, 5, 2, 1, true},
      {"2x2 p0 s1", 2, 1, 0, 4, 4, 1, false},
  };
  for (const Case& c : kCases) {
    // Random weights here, unlike the numbered taps above: they differ between channels, so a
    // mix-up of channels or groups can show in the result.
    Deconv d(c.k, c.s, c.p, c.in, c.channels, c.groups, c.sumin, false);
    const T4<uint32_t> dx = d.x->GetRealDim();
    const T4<uint32_t> dy = d.y->GetRealDim();
    std::vector<int64_t> xv;
    // Scaled down to -16..15 for the same reason as the weights: fewer outputs hit the clamp.
    for (int64_t v : RandomInt8(dx.reduceMultiply(), 13)) xv.push_back(v / 8);
    std::vector<int64_t> sv;
    if (c.sumin) sv = RandomInt8(dy.reduceMultiply(), 14);
    // Computed before the pass runs, because the pass may alter the tensors of the deconvolution.
    const std::vector<int64_t> want = ReferenceDeconv(xv, dx, DataOf(*d.weight), d.weight->GetRealDim(),
                                                      DataOf(*d.bias), c.sumin ? &sv : nullptr, dy, *d.deconv);
    PassFixture f(kMarchQ7, {d.deconv});
    pass::PassSplitDeconvolution pass;
    pass.Run(*f.pm);
    pass::PassList passes{std::make_shared<pass::PassSplitDeconvolution>()};
    // Taken as a difference, so runs counted before this point do not enter the check on the
    // second sweep.
    const uint64_t runs = f.pm->num_runs_;
    f.pm->RunPasses(0x20, passes, nullptr, nullptr);
    EXPECT_EQ(f.pm->num_runs_ - runs, 2u) << c.name;
    if (c.s == 1) {
      // One phase: its convolution writes the output and reads the sumin itself, with no
      // interleave or slice around it.
      ASSERT_EQ(f.pm->insts_.size(), 1u) << c.name;
      EXPECT_EQ(f.pm->insts_[0]->outputs.at(0), d.y) << c.name;
      if (c.sumin) {
        EXPECT_EQ(f.pm->insts_[0]->inputs.at(3), d.sumin) << c.name;
      }
    } else if (c.sumin) {
      // Each phase needs the sumin elements at its own output positions, so a strided slice comes
      // right before the convolution that reads it as fourth input.
      EXPECT_EQ(f.pm->insts_[0]->name, "strided_slice_s_seg_h0_w0") << c.name;
      EXPECT_EQ(f.pm->insts_[1]->inputs.at(3), f.pm->insts_[0]->outputs[0]) << c.name;
    }
    SplitEvaluator eval;
    // The input has to be set before Run; the weights and bias are picked up from their tensors.
    eval.Set(*d.x, xv);
    if (c.sumin) eval.Set(*d.sumin, sv);
    eval.Run(f.pm->insts_);
    EXPECT_EQ(eval.Get(*d.y), want) << c.name;
    // The check is bound to the case by its name, so renaming that case would silently drop it.
    // Phase 0 holds output rows 0, 2 up to 14, which are 8 rows.
    if (std::string(c.name).find("15 output rows") != std::string::npos) {
      EXPECT_EQ(f.pm->insts_[0]->outputs[0]->GetRealDim().h, 8u) << c.name;
    }
  }
}

TEST(SplitDeconvolutionTest, AnInt16BiasIsWidened) {
  Deconv d(4, 2, 1, 5, 1, 1, false, true, ELEMENT_TYPE_INT16);
  PassFixture f(kMarchV31, {d.deconv});
  pass::PassSplitDeconvolution pass;
  pass.Run(*f.pm);
  // The widening happens in the bias tensor itself, and the phase convolution takes that same
  // tensor as its third input.
  EXPECT_EQ(d.bias->GetElementType(), ELEMENT_TYPE_INT32);
  EXPECT_EQ(d.bias->GetData<int32_t>(), std::vector<int32_t>{-300});
  EXPECT_EQ(f.pm->insts_[0]->inputs[2], d.bias);
}

TEST(SplitDeconvolutionTest, RefusesWhatTheSplitCannotRun) {
  struct Case {
    const char* name;
    uint32_t k, s;
    int32_t p;
    const char* message;
  };
  // With stride 3 and kernel 2, output 2 would get no tap at all. In the second case twice the
  // padding is 2, which 3 does not divide; the 5x5 case above with padding 3 passes because 6 is
  // divisible by 3.
  const Case kCases[] = {
      {"stride above the kernel", 2, 3, 0,
       "unsupported model: deconv layerdc stride size 3x3 can not exceed kernel size 2x2\n"},
      {"stride 3 does not divide twice padding 1", 3, 3, 1,
       "unsupported model: unsupported deconv ir dc:  kernel \\(3x3\\)  stride \\(3x3\\)  padding \\(1x1\\)\n"},
  };
  for (const Case& c : kCases) {
    Deconv d(c.k, c.s, c.p, 5);
    PassFixture f(kMarchV31, {d.deconv});
    pass::PassSplitDeconvolution pass;
    // The pass ends the process with code 1, so it runs in a child; the parentheses in the message
    // are escaped because it is matched as a pattern.
    EXPECT_EXIT(pass.Run(*f.pm), ::testing::ExitedWithCode(1), c.message) << c.name;
  }
}

}  // namespace
}  // namespace qxdk::testing

// PassSplitDilatedConv: per phase on the first generation, through space-to-batch on the second;
// names and shapes of the Part's cases, and on random int8 data the rewrites against a direct
// dilated convolution in 64-bit integers.
#include "pass/lowering/dilated_conv_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "march/interface/march_code.h"
#include "pass/passes.h"
#include "testsupport/pass/int_evaluator.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

size_t At(const T4<uint32_t>& d, int64_t n, int64_t h, int64_t w, int64_t c) {
  return ((static_cast<size_t>(n) * d.h + h) * d.w + w) * d.c + c;
}

// Convolution with stride, padding, dilation, groups and sumin; zero outside the input. An int8
// output saturates, a 32-bit partial sum keeps the sum.
std::vector<int64_t> Convolve(const ConvInst& conv, const std::vector<int64_t>& xv, const std::vector<int64_t>* sv,
                              const T4<uint32_t>& dx, const T4<uint32_t>& dy) {
  const bool saturates = conv.outputs.at(0)->GetElementType() == ELEMENT_TYPE_INT8;
  const T4<uint32_t> dw = conv.inputs[1]->GetRealDim();
  const std::vector<int64_t> wv = DataOf(*conv.inputs[1]);
  const std::vector<int64_t> bv = DataOf(*conv.inputs[2]);
  const uint32_t out_per_group = dy.c / conv.group_number;
  std::vector<int64_t> out(dy.reduceMultiply());
  for (uint32_t n = 0; n < dy.n; ++n)
    for (uint32_t h = 0; h < dy.h; ++h)
      for (uint32_t w = 0; w < dy.w; ++w)
        for (uint32_t o = 0; o < dy.c; ++o) {
          int64_t sum = bv.at(o);
          for (uint32_t r = 0; r < dw.h; ++r)
            for (uint32_t q = 0; q < dw.w; ++q) {
              const int64_t ih = int64_t{h} * conv.stride[0] - conv.padding[0] + int64_t{r} * conv.dilation[0];
              const int64_t iw = int64_t{w} * conv.stride[1] - conv.padding[1] + int64_t{q} * conv.dilation[1];
              if (ih < 0 || iw < 0 || ih >= dx.h || iw >= dx.w) continue;
              for (uint32_t ch = 0; ch < dw.c; ++ch) {
                sum += xv[At(dx, n, ih, iw, o / out_per_group * dw.c + ch)] * wv[At(dw, o, r, q, ch)];
              }
            }
          if (sv != nullptr) sum += (*sv)[At(dy, n, h, w, o)];
          out[At(dy, n, h, w, o)] = saturates ? std::clamp<int64_t>(sum, -128, 127) : sum;
        }
  return out;
}

// The instructions the rewrites emit. Space-to-batch puts block (bh, bw) at batch
// (bh * block_w + bw) * n + b; batch-to-space undoes it.
class DilatedEvaluator {
 public:
  void Set(const Tensor& t, std::vector<int64_t> v) { values_[&t] = std::move(v); }
  const std::vector<int64_t>& Get(const Tensor& t) { return values_.at(&t); }
  void Run(const InstList& insts) {
    for (const auto& inst : insts) {
      if (inst->GetType() == CONCAT_SPLIT && inst->outputs.size() > 1) {
        Split(*inst);
        continue;
      }
      const Tensor& x = *inst->inputs.at(0);
      const Tensor& y = *inst->outputs.at(0);
      const T4<uint32_t> dx = x.GetRealDim();
      const T4<uint32_t> dy = y.GetRealDim();
      const std::vector<int64_t>& xv = values_.at(&x);
      std::vector<int64_t> out(dy.reduceMultiply(), 0);
      auto each = [&](auto f) {
        for (uint32_t n = 0; n < dy.n; ++n)
          for (uint32_t h = 0; h < dy.h; ++h)
            for (uint32_t w = 0; w < dy.w; ++w)
              for (uint32_t c = 0; c < dy.c; ++c) out[At(dy, n, h, w, c)] = f(n, h, w, c);
      };
      auto read = [&](int64_t n, int64_t h, int64_t w, int64_t c) -> int64_t {
        if (h < 0 || w < 0 || h >= dx.h || w >= dx.w) return 0;
        return xv[At(dx, n, h, w, c)];
      };
      switch (inst->GetType()) {
        case CONV: {
          const auto& conv = static_cast<const ConvInst&>(*inst);
          const std::vector<int64_t>* sv = conv.inputs.size() > 3 ? &values_.at(conv.inputs[3].get()) : nullptr;
          out = Convolve(conv, xv, sv, dx, dy);
          break;
        }
        case ROI_RESIZE: {
          const auto& r = static_cast<const RoiResizeInst&>(*inst);
          const int32_t bh = r.step_decimal_bit_num_[0];
          const int32_t bw = r.step_decimal_bit_num_[1];
          each([&](uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
            const int64_t sh = (r.resizing_roi_coord_with_decimal_[0] + int64_t{h} * r.step_with_decimal_[0]) >> bh;
            const int64_t sw = (r.resizing_roi_coord_with_decimal_[1] + int64_t{w} * r.step_with_decimal_[1]) >> bw;
            return read(n, sh, sw, c);
          });
          break;
        }
        case COMPOSITE: {
          const auto& comp = static_cast<const CompositeInst&>(*inst);
          const auto fh = static_cast<uint32_t>(comp.factor_h);
          const auto fw = static_cast<uint32_t>(comp.factor_w);
          each([&](uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
            const Tensor& seg = *comp.inputs.at((h % fh) * fw + w % fw);
            const T4<uint32_t> ds = seg.GetRealDim();
            if (h / fh >= ds.h || w / fw >= ds.w) return int64_t{-1000};
            return values_.at(&seg)[At(ds, n, h / fh, w / fw, c)];
          });
          break;
        }
        case PAD_TENSOR: {
          const auto& pad = static_cast<const PadInst&>(*inst);
          each([&](uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
            return read(n, int64_t{h} - pad.pad_before_[1], int64_t{w} - pad.pad_before_[2], c);
          });
          break;
        }
        case SPACE_TO_BATCH: {
          const auto& s = static_cast<const SpaceToBatchInst&>(*inst);
          each([&](uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
            const uint32_t block = n / dx.n;
            return read(n % dx.n, int64_t{h} * s.block_h_ + block / s.block_w_,
                        int64_t{w} * s.block_w_ + block % s.block_w_, c);
          });
          break;
        }
        case BATCH_TO_SPACE: {
          const auto& s = static_cast<const BatchToSpaceInst&>(*inst);
          each([&](uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
            const uint32_t block = (h % s.block_h_) * s.block_w_ + w % s.block_w_;
            return read(block * dy.n + n, h / s.block_h_, w / s.block_w_, c);
          });
          break;
        }
        case CONCAT_SPLIT: {
          // A join along H, W or the channels, its inputs one after another.
          const int32_t axis = static_cast<const ConcatSplitInst&>(*inst).direction;
          each([&](uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
            std::array<uint32_t, 4> at{n, h, w, c};
            for (const auto& part : inst->inputs) {
              const T4<uint32_t> dp = part->GetRealDim();
              const uint32_t extent = axis == 1 ? dp.h : axis == 2 ? dp.w : dp.c;
              if (at[axis] < extent) return values_.at(part.get())[At(dp, at[0], at[1], at[2], at[3])];
              at[axis] -= extent;
            }
            return int64_t{-1000};
          });
          break;
        }
        case SLICE_FILL: {
          // A window of the input from its begin on, written from the output's first element.
          const auto& slice = static_cast<const SliceFillInst&>(*inst);
          EXPECT_EQ(slice.output_begin_, (T4<int32_t>(0, 0, 0, 0))) << slice.name;
          EXPECT_EQ(slice.step_, (T4<int32_t>(1, 1, 1, 1))) << slice.name;
          each([&](uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
            return read(n + slice.begin_.n, h + slice.begin_.h, w + slice.begin_.w, c + slice.begin_.c);
          });
          break;
        }
        default:
          ADD_FAILURE() << "not evaluated: " << inst->name;
      }
      values_[&y] = std::move(out);
    }
  }

 private:
  // A cut along the channels, its outputs one after another.
  void Split(const Inst& inst) {
    const Tensor& x = *inst.inputs.at(0);
    const T4<uint32_t> dx = x.GetRealDim();
    const std::vector<int64_t>& xv = values_.at(&x);
    uint32_t first = 0;
    for (const auto& part : inst.outputs) {
      const T4<uint32_t> dp = part->GetRealDim();
      std::vector<int64_t> out(dp.reduceMultiply());
      for (uint32_t n = 0; n < dp.n; ++n)
        for (uint32_t h = 0; h < dp.h; ++h)
          for (uint32_t w = 0; w < dp.w; ++w)
            for (uint32_t c = 0; c < dp.c; ++c) out[At(dp, n, h, w, c)] = xv[At(dx, n, h, w, first + c)];
      values_[part.get()] = std::move(out);
      first += dp.c;
    }
  }

  std::map<const Tensor*, std::vector<int64_t>> values_;
};

struct Dilated {
  Dilated(uint32_t in, HwPair<uint32_t> kernel, HwPair<uint32_t> dilation, HwPair<uint32_t> stride,
          HwPair<int32_t> padding, bool with_sumin = false, uint32_t c = 4) {
    const uint32_t oh = (in + 2 * padding[0] - dilation[0] * (kernel[0] - 1) - 1) / stride[0] + 1;
    const uint32_t ow = (in + 2 * padding[1] - dilation[1] * (kernel[1] - 1) - 1) / stride[1] + 1;
    x = MakeFeature("x", {1, in, in, c});
    x->SetShift(0);
    x->attributes->batch_mark = -2;
    y = MakeFeature("y", {1, oh, ow, c});
    y->SetShift(0);
    y->attributes->batch_mark = -2;
    auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
    weight->SetDefaultDimVectorMapper(false);
    weight->SetRealDimVector({c, kernel[0], kernel[1], c});
    std::vector<int8_t> data;
    for (int64_t v : RandomInt8(static_cast<size_t>(c) * kernel[0] * kernel[1] * c, 31)) {
      data.push_back(static_cast<int8_t>(v / 32));
    }
    weight->SetData(std::move(data));
    weight->SetShifts(std::vector<int8_t>(c, 0));
    auto bias = Tensor::CreateBias("b", ELEMENT_TYPE_INT32);
    bias->SetDimVectorMapper({0});
    bias->SetRealDimVector({c});
    bias->SetData(std::vector<int32_t>(c, 2));
    bias->SetShifts(std::vector<int8_t>(c, 0));
    if (with_sumin) {
      z = MakeFeature("z", {1, oh, ow, c});
      z->SetShift(0);
      z->attributes->batch_mark = -2;
    }
    conv = MakeConvInst("conv", x, weight, bias, z, y, kernel, padding, stride, 1);
    conv->dilation = dilation;
  }
  std::shared_ptr<Tensor> x, y, z;
  std::shared_ptr<ConvInst> conv;
};

TEST(PassSplitDilatedConvTest, BothRewritesEqualTheDilatedConvolution) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t in;
    HwPair<uint32_t> kernel, dilation, stride;
    HwPair<int32_t> padding;
    bool sumin;
  };
  const Case kCases[] = {
      {"velna 3x3 d2 p2", kMarchQ7, 16, {3, 3}, {2, 2}, {1, 1}, {2, 2}, false},
      {"velna 3x3 d4 s2", kMarchQ7, 17, {3, 3}, {4, 4}, {2, 2}, {4, 4}, false},
      {"velna 3x3 d2 s2", kMarchQ7A, 12, {3, 3}, {2, 2}, {2, 2}, {2, 2}, true},
      {"velna 3x3 d2 with sumin", kMarchQ7, 10, {3, 3}, {2, 2}, {1, 1}, {2, 2}, true},
      {"velna 3x3 d4 s2 with sumin", kMarchQ7, 17, {3, 3}, {4, 4}, {2, 2}, {4, 4}, true},
      {"velna 1x3 d2", kMarchQ7, 9, {1, 3}, {2, 2}, {1, 1}, {0, 2}, false},
      {"velna2 3x1 d3 s1", kMarchQ7A, 9, {3, 1}, {3, 3}, {1, 1}, {3, 0}, false},
      // The odd part of a dilation spread into the kernel, with and without phases.
      {"velna 3x3 d3 p3", kMarchQ7, 13, {3, 3}, {3, 3}, {1, 1}, {3, 3}, false},
      {"velna 3x3 d3 p1", kMarchQ7, 13, {3, 3}, {3, 3}, {1, 1}, {1, 1}, false},
      {"velna 3x3 d3 p5", kMarchQ7, 9, {3, 3}, {3, 3}, {1, 1}, {5, 5}, false},
      {"velna2 3x3 d6 p6 with sumin", kMarchQ7A, 17, {3, 3}, {6, 6}, {1, 1}, {6, 6}, true},
      {"velna 3x3 d12 p12", kMarchQ7, 27, {3, 3}, {12, 12}, {1, 1}, {12, 12}, false},
      {"velna 3x3 d1x6 p1x6", kMarchQ7, 14, {3, 3}, {1, 6}, {1, 1}, {1, 6}, false},
      {"velna 3x3 d4x2 p4x2", kMarchQ7, 14, {3, 3}, {4, 2}, {1, 1}, {4, 2}, false},
      {"velna 3x3 d3 s2", kMarchQ7, 15, {3, 3}, {3, 3}, {2, 2}, {3, 3}, false},
      {"velna2 3x3 d6 s2 with sumin", kMarchQ7A, 19, {3, 3}, {6, 6}, {2, 2}, {6, 6}, true},
      // Spread kernels larger than the unit's: the taps gathered along the channels.
      {"velna 3x3 d18 p18, 21", kMarchQ7, 21, {3, 3}, {18, 18}, {1, 1}, {18, 18}, false},
      {"velna2 3x3 d9 p9 with sumin", kMarchQ7A, 13, {3, 3}, {9, 9}, {1, 1}, {9, 9}, true},
      {"velna 3x3 d5 s3 p5", kMarchQ7, 17, {3, 3}, {5, 5}, {3, 3}, {5, 5}, false},
      {"velna 3x3 d20 p20, a tap row past every input row", kMarchQ7, 9, {3, 3}, {20, 20}, {1, 1}, {20, 20}, false},
      {"doraq 3x3 d2 p2, 16", kMarchV31, 16, {3, 3}, {2, 2}, {1, 1}, {2, 2}, false},
      {"doraq 3x3 d2 p1, 10", kMarchV31, 10, {3, 3}, {2, 2}, {1, 1}, {1, 1}, false},
      {"doraq 3x3 d2 p2, 15", kMarchV3E, 15, {3, 3}, {2, 2}, {1, 1}, {2, 2}, false},
      {"doraq 3x1 d2 p1", kMarchV31, 10, {3, 1}, {2, 2}, {1, 1}, {1, 1}, false},
      {"doraq with sumin", kMarchV31, 16, {3, 3}, {2, 2}, {1, 1}, {2, 2}, true},
      {"doraq with sumin and explicit padding", kMarchV31, 10, {3, 3}, {2, 2}, {1, 1}, {1, 1}, true},
      // Factors above 2: the moves between space and batch of any factor.
      {"doraq 3x3 d3 p3, 13", kMarchV31, 13, {3, 3}, {3, 3}, {1, 1}, {3, 3}, false},
      {"doraq-e 3x3 d4 p4 with sumin", kMarchV3E, 14, {3, 3}, {4, 4}, {1, 1}, {4, 4}, true},
      {"doraq-k317-03 3x3 d6 p6, 17", kMarchV3S, 17, {3, 3}, {6, 6}, {1, 1}, {6, 6}, false},
      {"doraq 3x3 d1x5 p1x5", kMarchV31, 11, {3, 3}, {1, 5}, {1, 1}, {1, 5}, false},
      {"doraq 3x3 d18 p18, 20", kMarchV31, 20, {3, 3}, {18, 18}, {1, 1}, {18, 18}, true},
  };
  for (const Case& c : kCases) {
    Dilated d(c.in, c.kernel, c.dilation, c.stride, c.padding, c.sumin);
    const std::vector<int64_t> xv = RandomInt8(d.x->GetRealDim().reduceMultiply(), 41);
    std::vector<int64_t> zv;
    if (c.sumin) zv = RandomInt8(d.z->GetRealDim().reduceMultiply(), 42);
    const std::vector<int64_t> want =
        Convolve(*d.conv, xv, c.sumin ? &zv : nullptr, d.x->GetRealDim(), d.y->GetRealDim());
    PassFixture f(c.march, {d.conv});
    pass::PassSplitDilatedConv pass;
    pass.Run(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 1u) << c.name;
    pass::PassList passes{std::make_shared<pass::PassSplitDilatedConv>()};
    const uint64_t runs = f.pm->num_runs_;
    f.pm->RunPasses(0x20, passes, nullptr, nullptr);
    EXPECT_EQ(f.pm->num_runs_ - runs, 2u) << c.name;
    for (const auto& inst : f.pm->insts_) EXPECT_EQ(inst->original_inst.get(), d.conv.get()) << c.name;
    DilatedEvaluator eval;
    eval.Set(*d.x, xv);
    if (c.sumin) eval.Set(*d.z, zv);
    eval.Run(f.pm->insts_);
    EXPECT_EQ(eval.Get(*d.y), want) << c.name;
  }
}

// Both forms of the second generation, each run directly whatever the form the shape chooses,
// give the values of the dilated convolution.
TEST(PassSplitDilatedConvTest, SecondGenerationFormsEqualTheDilatedConvolution) {
  struct Case {
    const char* name;
    uint32_t in;
    HwPair<uint32_t> kernel, dilation;
    HwPair<int32_t> padding;
    bool sumin;
    uint32_t channels;
  };
  const Case kCases[] = {
      {"3x3 d2 p2, 16", 16, {3, 3}, {2, 2}, {2, 2}, false, 4},
      {"3x3 d2 p1, 11, explicit padding", 11, {3, 3}, {2, 2}, {1, 1}, true, 4},
      {"3x3 d6 p6, 17, 5 channels", 17, {3, 3}, {6, 6}, {6, 6}, true, 5},
      {"3x3 d12 p12, 25", 25, {3, 3}, {12, 12}, {12, 12}, false, 3},
      {"3x3 d18 p18, 20, taps past the input", 20, {3, 3}, {18, 18}, {18, 18}, true, 4},
      {"3x3 d9 p4, 13, uneven reach", 13, {3, 3}, {9, 9}, {4, 4}, false, 4},
      {"3x1 d4 p4, 9", 9, {3, 1}, {4, 4}, {4, 0}, true, 4},
      {"3x3 d3x5 p3x5, 12", 12, {3, 3}, {3, 5}, {3, 5}, false, 4},
      {"3x3 d10 p10, 9, the centre tap alone", 9, {3, 3}, {10, 10}, {10, 10}, true, 4},
      {"3x3 d10 p15, 9, outputs that no tap reaches", 9, {3, 3}, {10, 10}, {15, 15}, true, 4},
      {"3x3 d12 p12, 33", 33, {3, 3}, {12, 12}, {12, 12}, false, 3},
      // DeepLab's other two rates on its 33 x 33 map: at 18 the outer taps reach 15 of the 33
      // outputs of a side, and the 3 outputs between them take the centre tap alone.
      {"3x3 d6 p6, 33", 33, {3, 3}, {6, 6}, {6, 6}, false, 3},
      {"3x3 d18 p18, 33, a band of the centre tap alone", 33, {3, 3}, {18, 18}, {18, 18}, false, 3},
      {"5x5 d5 p10, 17, five bands a side", 17, {5, 5}, {5, 5}, {10, 10}, true, 3},
      {"3x3 d7x2 p7x2, 9", 9, {3, 3}, {7, 2}, {7, 2}, true, 4},
      // Rows in whole blocks of the dilation and not, a side column past the input, a kernel
      // whose rows are undilated, five columns.
      {"3x3 d6 p6, 17, 5 channels, no sumin", 17, {3, 3}, {6, 6}, {6, 6}, false, 5},
      {"3x3 d6 p6, 18", 18, {3, 3}, {6, 6}, {6, 6}, false, 4},
      {"3x3 d18 p18, 20, no sumin", 20, {3, 3}, {18, 18}, {18, 18}, false, 4},
      {"3x3 d1x6 p1x6, 13", 13, {3, 3}, {1, 6}, {1, 6}, false, 4},
      {"5x5 d3 p6, 14", 14, {5, 5}, {3, 3}, {6, 6}, false, 3},
  };
  using pass::DilatedConvForm;
  for (const Case& c : kCases) {
    for (const DilatedConvForm form :
         {DilatedConvForm::kSpaceToBatch, DilatedConvForm::kTaps, DilatedConvForm::kBands, DilatedConvForm::kRowFold}) {
      const std::string name = std::string(c.name) + (form == DilatedConvForm::kTaps      ? ", taps"
                                                      : form == DilatedConvForm::kBands   ? ", bands"
                                                      : form == DilatedConvForm::kRowFold ? ", row fold"
                                                                                          : ", space to batch");
      Dilated d(c.in, c.kernel, c.dilation, {1, 1}, c.padding, c.sumin, c.channels);
      if (form == DilatedConvForm::kBands && pass::DilatedConvBandProducts(*d.conv) == 0) continue;
      // The row fold takes a centred kernel without a sumin.
      const bool centred = c.padding[0] == static_cast<int32_t>(c.kernel[0] / 2 * c.dilation[0]) &&
                           c.padding[1] == static_cast<int32_t>(c.kernel[1] / 2 * c.dilation[1]);
      if (form == DilatedConvForm::kRowFold && (!centred || c.sumin)) continue;
      const std::vector<int64_t> xv = RandomInt8(d.x->GetRealDim().reduceMultiply(), 44);
      std::vector<int64_t> zv;
      if (c.sumin) zv = RandomInt8(d.z->GetRealDim().reduceMultiply(), 45);
      const std::vector<int64_t> want =
          Convolve(*d.conv, xv, c.sumin ? &zv : nullptr, d.x->GetRealDim(), d.y->GetRealDim());
      const InstList insts = form == DilatedConvForm::kTaps      ? pass::SplitDilatedConvByTaps(*d.conv)
                             : form == DilatedConvForm::kBands   ? pass::SplitDilatedConvByBands(*d.conv)
                             : form == DilatedConvForm::kRowFold ? pass::SplitDilatedConvByRowFold(*d.conv)
                                                                 : pass::SplitDilatedConvBySpaceToBatch(*d.conv);
      DilatedEvaluator eval;
      eval.Set(*d.x, xv);
      if (c.sumin) eval.Set(*d.z, zv);
      eval.Run(insts);
      EXPECT_EQ(eval.Get(*d.y), want) << name;
    }
    // The bands with the taps of a region gathered into one convolution: those of regions of at
    // most two taps, and those of every region.
    if (pass::DilatedConvBandProducts(
            *Dilated(c.in, c.kernel, c.dilation, {1, 1}, c.padding, c.sumin, c.channels).conv) == 0) {
      continue;
    }
    for (const uint32_t bound : {2 * c.channels, pass::kGatheredTapChannels}) {
      Dilated d(c.in, c.kernel, c.dilation, {1, 1}, c.padding, c.sumin, c.channels);
      const std::vector<int64_t> xv = RandomInt8(d.x->GetRealDim().reduceMultiply(), 46);
      std::vector<int64_t> zv;
      if (c.sumin) zv = RandomInt8(d.z->GetRealDim().reduceMultiply(), 47);
      const std::vector<int64_t> want =
          Convolve(*d.conv, xv, c.sumin ? &zv : nullptr, d.x->GetRealDim(), d.y->GetRealDim());
      DilatedEvaluator eval;
      eval.Set(*d.x, xv);
      if (c.sumin) eval.Set(*d.z, zv);
      eval.Run(pass::SplitDilatedConvByBands(*d.conv, bound));
      EXPECT_EQ(eval.Get(*d.y), want) << c.name << ", bands gathered up to " << bound << " channels";
    }
  }
}

// Space-to-batch where its folds are wider than 6 columns; where they are at most 3 columns wide
// the taps' bands when they compute at most half of the taps' products (45% where the row fold
// could be taken, on doraq-e) and every output is reached by some tap; else the row fold where the kernel is centred on
// each output and no sumin is added, else the taps up to folds of 3 columns and space-to-batch above; forms the taps do
// not take stay with space-to-batch.
TEST(PassSplitDilatedConvTest, SecondGenerationFormByShape) {
  const std::unique_ptr<MarchConfig> march = MakeTestMarch(kMarchV3E);
  using pass::DilatedConvForm;
  struct Case {
    const char* name;
    uint32_t in;
    HwPair<uint32_t> dilation;
    HwPair<int32_t> padding;
    DilatedConvForm want;
    bool sumin = false;
  };
  const Case kCases[] = {
      {"33, d6: folds of 6 columns", 33, {6, 6}, {6, 6}, DilatedConvForm::kRowFold},
      {"33, d6 with a sumin", 33, {6, 6}, {6, 6}, DilatedConvForm::kSpaceToBatch, true},
      {"33, d5: folds of 7 columns", 33, {5, 5}, {5, 5}, DilatedConvForm::kSpaceToBatch},
      {"33, d9: folds of 4 columns", 33, {9, 9}, {9, 9}, DilatedConvForm::kRowFold},
      {"33, d11: folds of 3 columns", 33, {11, 11}, {11, 11}, DilatedConvForm::kRowFold},
      {"33, d12: folds of 3 columns", 33, {12, 12}, {12, 12}, DilatedConvForm::kRowFold},
      {"33, d12 with a sumin", 33, {12, 12}, {12, 12}, DilatedConvForm::kTaps, true},
      // The bands where they compute at most 45% of the taps' products (d18 over 33: 40%, over 20:
      // 16%), or at most half where the row fold cannot be taken (d16 over 33: 46%).
      {"33, d18: folds of 2 columns, bands", 33, {18, 18}, {18, 18}, DilatedConvForm::kBands},
      {"33, d16: folds of 3 columns, row fold", 33, {16, 16}, {16, 16}, DilatedConvForm::kRowFold},
      {"33, d16 with a sumin, bands", 33, {16, 16}, {16, 16}, DilatedConvForm::kBands, true},
      {"17, d8: folds of 3 columns, row fold", 17, {8, 8}, {8, 8}, DilatedConvForm::kRowFold},
      {"20, d18: folds of 2 columns, bands", 20, {18, 18}, {18, 18}, DilatedConvForm::kBands},
      {"33, d2: folds of 17 columns", 33, {2, 2}, {2, 2}, DilatedConvForm::kSpaceToBatch},
      {"7, d2: folds of 4 columns", 7, {2, 2}, {2, 2}, DilatedConvForm::kRowFold},
      {"5, d2: folds of 3 columns", 5, {2, 2}, {2, 2}, DilatedConvForm::kRowFold},
      {"10, d4 p1: explicit padding to 12, 3 columns", 10, {4, 4}, {1, 1}, DilatedConvForm::kTaps},
      {"11, d4 p1: explicit padding to 12, 3 columns", 11, {4, 4}, {1, 1}, DilatedConvForm::kTaps},
      {"12, d4 p1: explicit padding to 16, 4 columns", 12, {4, 4}, {1, 1}, DilatedConvForm::kSpaceToBatch},
      {"64, d2x32: folds of 2 columns", 64, {2, 32}, {2, 32}, DilatedConvForm::kRowFold},
      {"64, d32x2: folds of 32 columns", 64, {32, 2}, {32, 2}, DilatedConvForm::kSpaceToBatch},
      // Rows that no tap reaches take the bias alone: the taps' zeros give them, whatever the
      // bands would leave out.
      {"9, d10 p15: outputs that no tap reaches", 9, {10, 10}, {15, 15}, DilatedConvForm::kTaps},
  };
  for (const Case& c : kCases) {
    Dilated d(c.in, {3, 3}, c.dilation, {1, 1}, c.padding, c.sumin);
    EXPECT_EQ(pass::ChooseDilatedConvForm(*d.conv, *march), c.want) << c.name;
  }
  // What the taps do not take: a stride, no bias, groups, a wider element type.
  Dilated strided(33, {3, 3}, {18, 18}, {2, 2}, {18, 18});
  EXPECT_EQ(pass::ChooseDilatedConvForm(*strided.conv, *march), DilatedConvForm::kSpaceToBatch);
  Dilated unbiased(33, {3, 3}, {18, 18}, {1, 1}, {18, 18});
  unbiased.conv->inputs.resize(2);
  EXPECT_EQ(pass::ChooseDilatedConvForm(*unbiased.conv, *march), DilatedConvForm::kSpaceToBatch);
  Dilated grouped(33, {3, 3}, {18, 18}, {1, 1}, {18, 18}, false, 8);
  grouped.conv->inputs[1]->SetRealDimVector({8, 3, 3, 4});
  ASSERT_TRUE(grouped.conv->SetGroupNumber(2));
  EXPECT_EQ(pass::ChooseDilatedConvForm(*grouped.conv, *march), DilatedConvForm::kSpaceToBatch);
  Dilated wide(33, {3, 3}, {18, 18}, {1, 1}, {18, 18});
  wide.y->attributes->element_type = ELEMENT_TYPE_INT16;
  EXPECT_EQ(pass::ChooseDilatedConvForm(*wide.conv, *march), DilatedConvForm::kSpaceToBatch);
}

// On the marches whose convolution modules compute many products per DDR byte (doraq and
// doraq-k317-03) the bands are taken against the row fold only where they compute at most a
// quarter of the taps' products, and at most half where the row fold cannot be taken; doraq-e keeps
// them up to 45%.
TEST(PassSplitDilatedConvTest, SecondGenerationBandsAgainstRowFoldByMarch) {
  using pass::DilatedConvForm;
  struct Case {
    const char* name;
    uint32_t in;
    uint32_t dilation;
    bool sumin;
    DilatedConvForm many;  // doraq, doraq-k317-03
    DilatedConvForm few;   // doraq-e
  };
  const Case kCases[] = {
      {"33, d18: bands at 40%", 33, 18, false, DilatedConvForm::kRowFold, DilatedConvForm::kBands},
      {"20, d18: bands at 16%", 20, 18, false, DilatedConvForm::kBands, DilatedConvForm::kBands},
      {"33, d16: bands at 46%", 33, 16, false, DilatedConvForm::kRowFold, DilatedConvForm::kRowFold},
      {"33, d16 with a sumin: no row fold", 33, 16, true, DilatedConvForm::kBands, DilatedConvForm::kBands},
      {"33, d12: bands at 57%", 33, 12, false, DilatedConvForm::kRowFold, DilatedConvForm::kRowFold},
  };
  for (const uint32_t code : {kMarchV31, kMarchV3S, kMarchV3E}) {
    const std::unique_ptr<MarchConfig> march = MakeTestMarch(code);
    for (const Case& c : kCases) {
      Dilated d(c.in, {3, 3}, {c.dilation, c.dilation}, {1, 1},
                {static_cast<int32_t>(c.dilation), static_cast<int32_t>(c.dilation)}, c.sumin);
      EXPECT_EQ(pass::ChooseDilatedConvForm(*d.conv, *march), code == kMarchV3E ? c.few : c.many)
          << c.name << " on " << MarchDisplayName(code);
    }
  }
}

// The taps of a 3 x 3 kernel of dilation 7 over a 9 x 9 map padded by 7: each a 1 x 1 convolution
// without padding over a map of the output's size, the window of the input its offset reaches
// (a slice where that is not the whole input) with the zeros it reaches around it (a pad); all
// but the last write a 32-bit partial sum that the next one adds, the last writes the output with
// the bias.
TEST(PassSplitDilatedConvTest, TapShapes) {
  using Pads = std::vector<uint32_t>;
  struct Tap {
    const char* conv;
    const char* slice;  // "" when the tap reads the input whole
    T4<int32_t> begin;
    T4<uint32_t> window;
    Pads before, after;  // empty without a pad
  };
  const Tap kTaps[] = {
      {"conv_dilated_tap@h0w0", "slice_conv_tap_input_h0_w0", {0, 0, 0, 0}, {1, 2, 2, 4}, {0, 7, 7, 0}, {0, 0, 0, 0}},
      {"conv_dilated_tap@h0w1", "slice_conv_tap_input_h0_w1", {0, 0, 0, 0}, {1, 2, 9, 4}, {0, 7, 0, 0}, {0, 0, 0, 0}},
      {"conv_dilated_tap@h0w2", "slice_conv_tap_input_h0_w2", {0, 0, 7, 0}, {1, 2, 2, 4}, {0, 7, 0, 0}, {0, 0, 7, 0}},
      {"conv_dilated_tap@h1w0", "slice_conv_tap_input_h1_w0", {0, 0, 0, 0}, {1, 9, 2, 4}, {0, 0, 7, 0}, {0, 0, 0, 0}},
      {"conv_dilated_tap@h1w1", "", {0, 0, 0, 0}, {1, 9, 9, 4}, {}, {}},
      {"conv_dilated_tap@h1w2", "slice_conv_tap_input_h1_w2", {0, 0, 7, 0}, {1, 9, 2, 4}, {0, 0, 0, 0}, {0, 0, 7, 0}},
      {"conv_dilated_tap@h2w0", "slice_conv_tap_input_h2_w0", {0, 7, 0, 0}, {1, 2, 2, 4}, {0, 0, 7, 0}, {0, 7, 0, 0}},
      {"conv_dilated_tap@h2w1", "slice_conv_tap_input_h2_w1", {0, 7, 0, 0}, {1, 2, 9, 4}, {0, 0, 0, 0}, {0, 7, 0, 0}},
      {"conv_dilated_tap@h2w2", "slice_conv_tap_input_h2_w2", {0, 7, 7, 0}, {1, 2, 2, 4}, {0, 0, 0, 0}, {0, 7, 7, 0}},
  };
  Dilated d(9, {3, 3}, {7, 7}, {1, 1}, {7, 7}, true);
  const InstList insts = pass::SplitDilatedConvByTaps(*d.conv);
  size_t at = 0;
  std::shared_ptr<Tensor> partial_sum;
  for (const Tap& tap : kTaps) {
    std::shared_ptr<Tensor> input = d.x;
    if (*tap.slice != '\0') {
      ASSERT_LT(at, insts.size());
      const auto* slice = dynamic_cast<const SliceFillInst*>(insts[at++].get());
      ASSERT_NE(slice, nullptr) << tap.slice;
      EXPECT_EQ(slice->name, tap.slice);
      EXPECT_EQ(slice->inputs.at(0), d.x) << tap.slice;
      EXPECT_EQ(slice->begin_, tap.begin) << tap.slice;
      EXPECT_EQ(slice->outputs.at(0)->GetRealDim(), tap.window) << tap.slice;
      input = slice->outputs.at(0);
      ASSERT_LT(at, insts.size());
      const auto* pad = dynamic_cast<const PadInst*>(insts[at++].get());
      ASSERT_NE(pad, nullptr) << tap.conv;
      EXPECT_EQ(pad->inputs.at(0), input) << tap.conv;
      EXPECT_EQ(pad->pad_before_, tap.before) << tap.conv;
      EXPECT_EQ(pad->pad_after_, tap.after) << tap.conv;
      EXPECT_EQ(pad->outputs.at(0)->GetRealDim(), (T4<uint32_t>{1, 9, 9, 4})) << tap.conv;
      input = pad->outputs.at(0);
    }
    ASSERT_LT(at, insts.size());
    const auto* conv = dynamic_cast<const ConvInst*>(insts[at++].get());
    ASSERT_NE(conv, nullptr) << tap.conv;
    EXPECT_EQ(conv->name, tap.conv);
    EXPECT_EQ(conv->inputs.at(0), input) << tap.conv;
    EXPECT_EQ(conv->kernel, (HwPair<uint32_t>{1, 1})) << tap.conv;
    EXPECT_EQ(conv->dilation, (HwPair<uint32_t>{1, 1})) << tap.conv;
    EXPECT_EQ(conv->stride, (HwPair<uint32_t>{1, 1})) << tap.conv;
    EXPECT_EQ(conv->padding, (HwPair<int32_t>{0, 0})) << tap.conv;
    EXPECT_EQ(conv->inputs.at(1)->GetRealDim(), (T4<uint32_t>{4, 1, 1, 4})) << tap.conv;
    // The first adds the sumin, every later one the partial sum before it.
    EXPECT_EQ(conv->inputs.at(3), partial_sum == nullptr ? d.z : partial_sum) << tap.conv;
    const bool last = &tap == &kTaps[std::size(kTaps) - 1];
    const std::shared_ptr<Tensor>& out = conv->outputs.at(0);
    if (last) {
      EXPECT_EQ(out, d.y);
      EXPECT_EQ(DataOf(*conv->inputs.at(2)), DataOf(*d.conv->inputs.at(2)));
    } else {
      EXPECT_EQ(out->GetElementType(), ELEMENT_TYPE_INT32) << tap.conv;
      EXPECT_EQ(out->GetRealDim(), (T4<uint32_t>{1, 9, 9, 4})) << tap.conv;
      EXPECT_EQ(DataOf(*conv->inputs.at(2)), std::vector<int64_t>(4, 0)) << tap.conv;
    }
    partial_sum = out;
  }
  EXPECT_EQ(at, insts.size());

  // Taps that read only padding are left out: with dilation 10 only the centre reads a 9 x 9 map.
  Dilated centre(9, {3, 3}, {10, 10}, {1, 1}, {10, 10});
  const InstList alone = pass::SplitDilatedConvByTaps(*centre.conv);
  ASSERT_EQ(InstNames(alone), std::vector<std::string>{"conv_dilated_tap@h1w1"});
  EXPECT_EQ(alone[0]->inputs.at(0), centre.x);
  EXPECT_EQ(alone[0]->outputs.at(0), centre.y);
  EXPECT_EQ(DataOf(*alone[0]->inputs.at(2)), DataOf(*centre.conv->inputs.at(2)));
}

// The bands of a 3 x 3 kernel of dilation 7 over a 9 x 9 map padded by 7 (BandShapes says why),
// with the kernel rows, and columns, whose taps reach each.
struct Band {
  uint32_t begin, end;
};
const Band kBands[] = {{0, 2}, {2, 7}, {7, 9}};
const std::vector<uint32_t> kTapsOf[] = {{1, 2}, {1}, {0, 1}};

// The index of the band that begins at `begin`, 3 for none.
std::ptrdiff_t BandAt(unsigned begin) {
  return std::find_if(std::begin(kBands), std::end(kBands), [&](const Band& b) { return b.begin == begin; }) -
         std::begin(kBands);
}

// The bands of a 3 x 3 kernel of dilation 7 over a 9 x 9 map padded by 7: the taps of kernel row
// 0 reach output rows 7 and 8, those of row 2 rows 0 and 1, so the rows fall into the bands
// [0, 2) (kernel rows 1 and 2), [2, 7) (row 1) and [7, 9) (rows 0 and 1), the columns alike. Each
// of the 9 regions chains the parts of its taps, 25 in all against the 81 output positions of
// the 9 taps over the whole map; no copy is padded, and each part reads the window of the input
// its tap reads for its region. The parts go tap by tap, those of one tap on one weight slice.
// (The pass gathers the taps of regions of so few channels: GatheredBandShapes.)
TEST(PassSplitDilatedConvTest, BandShapes) {
  Dilated d(9, {3, 3}, {7, 7}, {1, 1}, {7, 7}, true);
  const InstList insts = pass::SplitDilatedConvByBands(*d.conv);
  std::map<std::string, const Tensor*> sums;       // region name: its sumin window
  std::map<std::string, size_t> parts;             // region name: parts so far
  std::map<std::string, const Tensor*> weight_of;  // tap: its weight slice
  int last_tap = -1;
  size_t convs = 0;
  std::vector<const ConcatSplitInst*> joins;
  for (size_t i = 0; i < insts.size(); ++i) {
    const Inst& inst = *insts[i];
    ASSERT_NE(inst.GetType(), PAD_TENSOR) << inst.name;
    if (const auto* join = dynamic_cast<const ConcatSplitInst*>(&inst)) {
      joins.push_back(join);
      continue;
    }
    if (const auto* slice = dynamic_cast<const SliceFillInst*>(&inst)) {
      if (slice->inputs.at(0) == d.z) sums[slice->outputs.at(0)->name] = slice->outputs.at(0).get();
      continue;
    }
    const auto* conv = dynamic_cast<const ConvInst*>(&inst);
    ASSERT_NE(conv, nullptr) << inst.name;
    ++convs;
    // "conv_band_h<row>_w<column>_dilated_tap@h<r>w<q>"
    unsigned row = 0, column = 0, r = 0, q = 0;
    ASSERT_EQ(std::sscanf(conv->name.c_str(), "conv_band_h%u_w%u_dilated_tap@h%uw%u", &row, &column, &r, &q), 4)
        << conv->name;
    const int tap = static_cast<int>(r * 3 + q);
    EXPECT_GE(tap, last_tap) << conv->name << ": the parts go tap by tap";
    last_tap = tap;
    const auto bi = BandAt(row);
    const auto bj = BandAt(column);
    ASSERT_LT(bi, 3) << conv->name;
    ASSERT_LT(bj, 3) << conv->name;
    const std::vector<uint32_t>& rt = kTapsOf[bi];
    const std::vector<uint32_t>& ct = kTapsOf[bj];
    EXPECT_NE(std::find(rt.begin(), rt.end(), r), rt.end()) << conv->name << ": a kernel row that does not reach";
    EXPECT_NE(std::find(ct.begin(), ct.end(), q), ct.end()) << conv->name << ": a kernel column that does not reach";
    const T4<uint32_t> region{1, kBands[bi].end - kBands[bi].begin, kBands[bj].end - kBands[bj].begin, 4};
    EXPECT_EQ(conv->kernel, (HwPair<uint32_t>{1, 1})) << conv->name;
    EXPECT_EQ(conv->padding, (HwPair<int32_t>{0, 0})) << conv->name;
    EXPECT_EQ(conv->outputs.at(0)->GetRealDim(), region) << conv->name;
    // The input: the window the tap reads for the region, copied by the slice just before.
    const std::shared_ptr<Tensor>& input = conv->inputs.at(0);
    EXPECT_EQ(input->GetRealDim(), region) << conv->name;
    const auto* slice = dynamic_cast<const SliceFillInst*>(insts.at(i - 1).get());
    ASSERT_NE(slice, nullptr) << conv->name;
    EXPECT_EQ(slice->outputs.at(0), input) << conv->name;
    EXPECT_EQ(slice->inputs.at(0), d.x) << conv->name;
    EXPECT_EQ(slice->begin_, T4<int32_t>(0, static_cast<int32_t>(kBands[bi].begin + 7 * r) - 7,
                                         static_cast<int32_t>(kBands[bj].begin + 7 * q) - 7, 0))
        << conv->name;
    const std::string key = std::to_string(r) + "," + std::to_string(q);
    if (weight_of.count(key) == 0) weight_of[key] = conv->inputs.at(1).get();
    EXPECT_EQ(conv->inputs.at(1).get(), weight_of[key]) << conv->name << ": the tap's weight slice";
    // The first part of a region adds the region's window of the sumin, the last one writes the
    // region's output with the bias.
    const std::string region_name = "conv_band_h" + std::to_string(row) + "_w" + std::to_string(column);
    const size_t done = ++parts[region_name];
    if (done == 1) {
      ASSERT_EQ(sums.count("z_band_h" + std::to_string(row) + "_w" + std::to_string(column)), 1u) << conv->name;
      EXPECT_EQ(conv->inputs.at(3).get(), sums["z_band_h" + std::to_string(row) + "_w" + std::to_string(column)])
          << conv->name;
    }
    const bool last = done == rt.size() * ct.size();
    EXPECT_EQ(conv->outputs.at(0)->GetElementType(), last ? ELEMENT_TYPE_INT8 : ELEMENT_TYPE_INT32) << conv->name;
    if (last) {
      EXPECT_EQ(conv->outputs.at(0)->name, region_name) << conv->name;
    }
  }
  EXPECT_EQ(convs, 25u);
  EXPECT_EQ(parts.size(), 9u);
  EXPECT_EQ(sums.size(), 9u);
  // Three joins along W, one per row band, then one along H into the output.
  ASSERT_EQ(joins.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(joins[i]->direction, 2) << joins[i]->name;
    EXPECT_EQ(joins[i]->inputs.size(), 3u) << joins[i]->name;
    EXPECT_EQ(joins[i]->outputs.at(0)->GetRealDim(), (T4<uint32_t>{1, kBands[i].end - kBands[i].begin, 9, 4}));
  }
  EXPECT_EQ(joins[3]->direction, 1);
  EXPECT_EQ(joins[3]->outputs.at(0), d.y);
  EXPECT_EQ(joins[3], insts.back().get());

  // A map the centre tap alone reaches is one region: its part reads the input and writes the
  // output as they are.
  Dilated centre(9, {3, 3}, {10, 10}, {1, 1}, {10, 10});
  const InstList alone = pass::SplitDilatedConvByBands(*centre.conv);
  ASSERT_EQ(InstNames(alone), std::vector<std::string>{"conv_dilated_tap@h1w1"});
  EXPECT_EQ(alone[0]->inputs.at(0), centre.x);
  EXPECT_EQ(alone[0]->outputs.at(0), centre.y);
}

// The bands of BandShapes as the pass makes them on the second generation, 4 channels a tap:
// each region of more than one tap is one 1 x 1 convolution over its taps' windows of the input
// joined along C in kernel order (4 x 4 taps = 16 channels in a corner, 8 on an edge), whose
// weight holds each filter's weights of those taps one after another; it adds the bias and the
// region's window of the sumin and writes the region's int8 output, with no partial sum. The
// centre region, of one tap, stays one part. Above the bound of channels a region keeps its chain.
TEST(PassSplitDilatedConvTest, GatheredBandShapes) {
  const uint32_t kMarches[] = {kMarchV31, kMarchV3E, kMarchV3S};
  for (const uint32_t march : kMarches) {
    Dilated d(9, {3, 3}, {7, 7}, {1, 1}, {7, 7}, true);
    const std::vector<int64_t> weights = DataOf(*d.conv->inputs.at(1));
    PassFixture f(march, {d.conv});
    pass::PassSplitDilatedConv pass;
    pass.Run(*f.pm);
    const InstList& insts = f.pm->insts_;
    std::map<const Tensor*, const Inst*> writer;
    size_t convs = 0;
    for (const auto& inst : insts) {
      for (const auto& out : inst->outputs) writer[out.get()] = inst.get();
      EXPECT_NE(inst->outputs.at(0)->GetElementType(), ELEMENT_TYPE_INT32) << inst->name << ": a partial sum";
      const auto* conv = dynamic_cast<const ConvInst*>(inst.get());
      if (conv == nullptr) continue;
      ++convs;
      unsigned row = 0, column = 0;
      ASSERT_EQ(std::sscanf(conv->name.c_str(), "conv_band_h%u_w%u", &row, &column), 2) << conv->name;
      const auto bi = BandAt(row);
      const auto bj = BandAt(column);
      ASSERT_LT(bi, 3) << conv->name;
      ASSERT_LT(bj, 3) << conv->name;
      const uint32_t bh = kBands[bi].end - kBands[bi].begin;
      const uint32_t bw = kBands[bj].end - kBands[bj].begin;
      const std::string region = "conv_band_h" + std::to_string(row) + "_w" + std::to_string(column);
      EXPECT_EQ(conv->kernel, (HwPair<uint32_t>{1, 1})) << conv->name;
      EXPECT_EQ(conv->padding, (HwPair<int32_t>{0, 0})) << conv->name;
      EXPECT_EQ(conv->outputs.at(0)->name, region) << conv->name;
      EXPECT_EQ(conv->outputs.at(0)->GetRealDim(), (T4<uint32_t>{1, bh, bw, 4})) << conv->name;
      EXPECT_EQ(DataOf(*conv->inputs.at(2)), DataOf(*d.conv->inputs.at(2))) << conv->name << ": the bias";
      ASSERT_EQ(conv->inputs.size(), 4u) << conv->name;
      EXPECT_EQ(conv->inputs.at(3)->name, "z_band_h" + std::to_string(row) + "_w" + std::to_string(column))
          << conv->name;
      // The taps of the region in kernel order, and the windows they read.
      std::vector<std::array<uint32_t, 2>> taps;
      for (const uint32_t r : kTapsOf[bi]) {
        for (const uint32_t q : kTapsOf[bj]) taps.push_back({r, q});
      }
      const auto window_at = [&](const Tensor& t, const std::array<uint32_t, 2>& tap) {
        const auto* slice = dynamic_cast<const SliceFillInst*>(writer.at(&t));
        ASSERT_NE(slice, nullptr) << conv->name;
        EXPECT_EQ(slice->inputs.at(0), d.x) << conv->name;
        EXPECT_EQ(t.GetRealDim(), (T4<uint32_t>{1, bh, bw, 4})) << conv->name;
        EXPECT_EQ(slice->begin_, T4<int32_t>(0, static_cast<int32_t>(kBands[bi].begin + 7 * tap[0]) - 7,
                                             static_cast<int32_t>(kBands[bj].begin + 7 * tap[1]) - 7, 0))
            << conv->name;
      };
      const Tensor& input = *conv->inputs.at(0);
      if (taps.size() == 1) {
        EXPECT_EQ(conv->name, region + "_dilated_tap@h1w1");
        window_at(input, taps[0]);
        continue;
      }
      EXPECT_EQ(conv->name, region);
      EXPECT_EQ(input.GetRealDim(), (T4<uint32_t>{1, bh, bw, static_cast<uint32_t>(4 * taps.size())})) << conv->name;
      const auto* join = dynamic_cast<const ConcatSplitInst*>(writer.at(&input));
      ASSERT_NE(join, nullptr) << conv->name;
      EXPECT_EQ(join->direction, 3) << conv->name;
      ASSERT_EQ(join->inputs.size(), taps.size()) << conv->name;
      for (size_t k = 0; k < taps.size(); ++k) window_at(*join->inputs[k], taps[k]);
      // Filter o, tap k, channel ch at ((o x taps + k) x 4 + ch).
      const Tensor& weight = *conv->inputs.at(1);
      EXPECT_EQ(weight.GetRealDim(), (T4<uint32_t>{4, 1, 1, static_cast<uint32_t>(4 * taps.size())})) << conv->name;
      std::vector<int64_t> want;
      for (uint32_t o = 0; o < 4; ++o) {
        for (const auto& tap : taps) {
          for (uint32_t ch = 0; ch < 4; ++ch) want.push_back(weights.at(At({4, 3, 3, 4}, o, tap[0], tap[1], ch)));
        }
      }
      EXPECT_EQ(DataOf(weight), want) << conv->name;
    }
    EXPECT_EQ(convs, 9u) << march;
    EXPECT_EQ(insts.back()->outputs.at(0), d.y) << march;
  }

  // Regions of 4 taps of 100 channels read more than 256 together and keep their chains of parts;
  // those of 2 taps are gathered.
  Dilated wide(9, {3, 3}, {7, 7}, {1, 1}, {7, 7}, false, 100);
  const InstList insts = pass::SplitDilatedConvByBands(*wide.conv, pass::kGatheredTapChannels);
  size_t parts = 0;
  std::vector<std::string> gathered;
  for (const auto& inst : insts) {
    if (inst->GetType() != CONV) continue;
    if (inst->name.find("_dilated_tap@") != std::string::npos) {
      ++parts;
    } else {
      gathered.push_back(inst->name);
    }
  }
  EXPECT_EQ(parts, 4u * 4 + 1);
  EXPECT_EQ(gathered,
            (std::vector<std::string>{"conv_band_h0_w2", "conv_band_h2_w0", "conv_band_h2_w7", "conv_band_h7_w2"}));
}

TEST(PassSplitDilatedConvTest, FirstGenerationPhases) {
  Dilated d(16, {3, 3}, {2, 2}, {1, 1}, {2, 2});
  PassFixture f(kMarchQ7, {d.conv});
  pass::PassSplitDilatedConv pass;
  pass.Run(*f.pm);
  ASSERT_EQ(InstNames(f.pm->insts_),
            (std::vector<std::string>{"strided_slice_x_seg_h0_w0", "conv_seg_h0_w0", "strided_slice_x_seg_h0_w1",
                                      "conv_seg_h0_w1", "strided_slice_x_seg_h1_w0", "conv_seg_h1_w0",
                                      "strided_slice_x_seg_h1_w1", "conv_seg_h1_w1", "joint_y_segs"}));
  const auto& slice = dynamic_cast<const RoiResizeInst&>(*f.pm->insts_[2]);
  EXPECT_EQ(slice.outputs[0]->GetRealDim(), (T4<uint32_t>{1, 10, 10, 4}));
  EXPECT_EQ(slice.resizing_roi_coord_with_decimal_, (HwPair<int32_t>{-2 << 8, -1 << 8}));
  EXPECT_EQ(slice.step_with_decimal_, (HwPair<int32_t>{2 << 8, 2 << 8}));
  const auto& phase = dynamic_cast<const ConvInst&>(*f.pm->insts_[1]);
  EXPECT_EQ(phase.padding, (HwPair<int32_t>{0, 0}));
  EXPECT_EQ(phase.dilation, (HwPair<uint32_t>{1, 1}));
  EXPECT_EQ(phase.outputs[0]->GetRealDim(), (T4<uint32_t>{1, 8, 8, 4}));
  const auto& joint = dynamic_cast<const CompositeInst&>(*f.pm->insts_[8]);
  EXPECT_EQ(joint.factor_h, 2);
  EXPECT_EQ(joint.factor_w, 2);
}

TEST(PassSplitDilatedConvTest, DilationEqualToTheStrideOrAUnitKernel) {
  Dilated equal(12, {3, 3}, {2, 2}, {2, 2}, {2, 2}, true);
  PassFixture f(kMarchQ7, {equal.conv});
  pass::PassSplitDilatedConv pass;
  pass.Run(*f.pm);
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"strided_slice_x_seg_h0_w0", "conv_seg_h0_w0"}));
  EXPECT_EQ(f.pm->insts_[1]->outputs[0], equal.y);
  EXPECT_EQ(f.pm->insts_[1]->inputs.at(3), equal.z);

  Dilated unit(8, {1, 1}, {3, 3}, {1, 1}, {0, 0});
  PassFixture g(kMarchQ7, {unit.conv});
  pass.Run(*g.pm);
  EXPECT_EQ(g.pm->insts_, InstList{unit.conv});
  EXPECT_EQ(unit.conv->dilation, (HwPair<uint32_t>{1, 1}));
  EXPECT_EQ(g.pm->num_changes_, 0u);
}

// The row fold of a 3 x 3 kernel of dilation 4 over a 10 x 10 map: the rows padded to 12 and
// folded into 4 images of 3 rows, every column kept; the output columns in bands of 4, 2 and 4,
// reached by kernel columns {1, 2}, {0, 1, 2} and {0, 1}; column by column, each band's part a
// 3 x 1 undilated convolution padded by one row over the window of the fold it reads (no padded
// copy), chained through 32-bit partial sums per band; the bands joined along W, the phases back
// in their rows and the 2 padded rows cut off.
TEST(PassSplitDilatedConvTest, RowFoldShapes) {
  Dilated d(10, {3, 3}, {4, 4}, {1, 1}, {4, 4});
  const InstList insts = pass::SplitDilatedConvByRowFold(*d.conv);
  ASSERT_GE(insts.size(), 2u);
  EXPECT_EQ(insts[0]->name, "pad_x_padded_rows");
  const auto& s2b = dynamic_cast<const SpaceToBatchInst&>(*insts[1]);
  EXPECT_EQ(s2b.block_h_, 4u);
  EXPECT_EQ(s2b.block_w_, 1u);
  const std::shared_ptr<Tensor> fold = s2b.outputs.at(0);
  EXPECT_EQ(fold->GetRealDim(), (T4<uint32_t>{4, 3, 10, 4}));
  struct Part {
    const char* conv;
    uint32_t band;   // its first output column
    int32_t begin;   // of its window, in columns of the fold
    uint32_t width;  // of its band
    bool last;       // of its band's chain
  };
  const Part kParts[] = {
      {"conv_band_w4_dilated_tap@h0w0", 4, 0, 2, false}, {"conv_band_w6_dilated_tap@h0w0", 6, 2, 4, false},
      {"conv_band_w0_dilated_tap@h0w1", 0, 0, 4, false}, {"conv_band_w4_dilated_tap@h0w1", 4, 4, 2, false},
      {"conv_band_w6_dilated_tap@h0w1", 6, 6, 4, true},  {"conv_band_w0_dilated_tap@h0w2", 0, 4, 4, true},
      {"conv_band_w4_dilated_tap@h0w2", 4, 8, 2, true},
  };
  std::map<uint32_t, std::shared_ptr<Tensor>> partial_sums;
  size_t at = 2;
  for (const Part& c : kParts) {
    ASSERT_LT(at + 1, insts.size());
    const auto& slice = dynamic_cast<const SliceFillInst&>(*insts[at++]);
    EXPECT_EQ(slice.inputs.at(0), fold) << c.conv;
    EXPECT_EQ(slice.begin_, (T4<int32_t>{0, 0, c.begin, 0})) << c.conv;
    EXPECT_EQ(slice.outputs.at(0)->GetRealDim(), (T4<uint32_t>{4, 3, c.width, 4})) << c.conv;
    const auto& conv = dynamic_cast<const ConvInst&>(*insts[at++]);
    EXPECT_EQ(conv.name, c.conv);
    EXPECT_EQ(conv.inputs.at(0), slice.outputs.at(0)) << c.conv;
    EXPECT_EQ(conv.kernel, (HwPair<uint32_t>{3, 1})) << c.conv;
    EXPECT_EQ(conv.dilation, (HwPair<uint32_t>{1, 1})) << c.conv;
    EXPECT_EQ(conv.padding, (HwPair<int32_t>{1, 0})) << c.conv;
    EXPECT_EQ(conv.inputs.at(1)->GetRealDim(), (T4<uint32_t>{4, 3, 1, 4})) << c.conv;
    // The first part of a band adds nothing, every later one the band's partial sum before it.
    std::shared_ptr<Tensor>& partial_sum = partial_sums[c.band];
    if (partial_sum == nullptr) {
      EXPECT_EQ(conv.inputs.size(), 3u) << c.conv;
    } else {
      EXPECT_EQ(conv.inputs.at(3), partial_sum) << c.conv;
    }
    partial_sum = conv.outputs.at(0);
    EXPECT_EQ(partial_sum->GetRealDim(), (T4<uint32_t>{4, 3, c.width, 4})) << c.conv;
    EXPECT_EQ(partial_sum->GetElementType(), c.last ? ELEMENT_TYPE_INT8 : ELEMENT_TYPE_INT32) << c.conv;
  }
  ASSERT_EQ(InstNames({insts.begin() + static_cast<std::ptrdiff_t>(at), insts.end()}),
            (std::vector<std::string>{"concat_conv_output_row_folded_w", "b2s_transform_conv_output_row_folded",
                                      "crop_conv_output_padded_rows"}));
  EXPECT_EQ(insts[at]->inputs,
            (std::vector<std::shared_ptr<Tensor>>{partial_sums[0], partial_sums[4], partial_sums[6]}));
  EXPECT_EQ(insts[at]->outputs.at(0)->GetRealDim(), (T4<uint32_t>{4, 3, 10, 4}));
  EXPECT_EQ(insts[at + 1]->inputs.at(0), insts[at]->outputs.at(0));
  EXPECT_EQ(insts[at + 1]->outputs.at(0)->GetRealDim(), (T4<uint32_t>{1, 12, 10, 4}));
  EXPECT_EQ(insts[at + 2]->outputs.at(0), d.y);
}

// The row fold with its input channels in parts: every window of the fold and every weight slice
// holds one part's channels, each band's chain runs through the parts of every kernel column
// (one 32-bit partial sum from the first part to the last), and the values stay those of the
// dilated convolution; parts of 5 channels in 2, 2 and 1, a part of one channel at DeepLab's rate
// 6, undilated rows (no fold), and a part as large as the input, which keeps the windows whole.
TEST(PassSplitDilatedConvTest, RowFoldInChannelParts) {
  struct Case {
    const char* name;
    uint32_t in;
    HwPair<uint32_t> dilation;
    uint32_t channels;
    uint32_t part;
  };
  const Case kCases[] = {
      {"17, d6, 5 channels in parts of 2", 17, {6, 6}, 5, 2}, {"33, d6, 3 channels in parts of 1", 33, {6, 6}, 3, 1},
      {"10, d4, 4 channels in parts of 3", 10, {4, 4}, 4, 3}, {"13, d1x6, 4 channels in parts of 2", 13, {1, 6}, 4, 2},
      {"10, d4, 4 channels in one part", 10, {4, 4}, 4, 4},
  };
  for (const Case& c : kCases) {
    Dilated d(c.in, {3, 3}, c.dilation, {1, 1},
              {static_cast<int32_t>(c.dilation[0]), static_cast<int32_t>(c.dilation[1])}, false, c.channels);
    const std::vector<int64_t> xv = RandomInt8(d.x->GetRealDim().reduceMultiply(), 46);
    const std::vector<int64_t> want = Convolve(*d.conv, xv, nullptr, d.x->GetRealDim(), d.y->GetRealDim());
    const InstList whole = pass::SplitDilatedConvByRowFold(*d.conv);
    const InstList insts = pass::SplitDilatedConvByRowFold(*d.conv, c.part);
    const uint32_t parts = (c.channels + c.part - 1) / c.part;
    const uint32_t rest = c.channels % c.part;
    // The length of each band's chain, by the name of its first convolution.
    const auto chains = [&c, rest](const InstList& list, uint32_t per_part) {
      std::map<std::string, size_t> lengths;
      std::map<const Tensor*, std::string> band_of;
      for (const auto& inst : list) {
        if (inst->GetType() != CONV) continue;
        const auto& part = dynamic_cast<const ConvInst&>(*inst);
        const uint32_t channels = part.inputs.at(0)->GetRealDim().c;
        EXPECT_EQ(part.inputs.at(1)->GetRealDim().c, channels) << c.name << ": " << part.name;
        EXPECT_TRUE(channels == std::min(per_part, c.channels) ||
                    (per_part < c.channels && rest != 0 && channels == rest))
            << c.name << ": " << part.name << " reads " << channels << " channels";
        const std::string band = part.inputs.size() >= 4 ? band_of.at(part.inputs[3].get()) : part.name;
        band_of[part.outputs.at(0).get()] = band;
        ++lengths[band];
      }
      return lengths;
    };
    const std::map<std::string, size_t> whole_chains = chains(whole, c.channels);
    const std::map<std::string, size_t> part_chains = chains(insts, c.part);
    ASSERT_EQ(part_chains.size(), whole_chains.size()) << c.name;
    for (const auto& [band, length] : whole_chains) {
      ASSERT_EQ(part_chains.count(band), 1u) << c.name << ": " << band;
      EXPECT_EQ(part_chains.at(band), length * parts) << c.name << ": " << band;
    }
    DilatedEvaluator eval;
    eval.Set(*d.x, xv);
    eval.Run(insts);
    EXPECT_EQ(eval.Get(*d.y), want) << c.name;
  }
}

// The row fold cuts its input channels into parts of a multiple of 128 where the fold and the
// kernel's weights take more than twice the SRAM: the fewest parts of at most twice of it each.
TEST(PassSplitDilatedConvTest, RowFoldChannelPartBySram) {
  struct Case {
    uint32_t in, dilation, channels, filters;
    uint64_t sram;
    uint32_t part;
  };
  // 10 x 10 rows padded to 12 for dilation 4: 120 fold bytes and 9 x channels weight bytes a
  // channel, 620,544 bytes at 256 channels and 846,000 at 300. DeepLab-v3's 33 x 33 map of 2,048
  // channels at rate 6 (36 rows) into 256: 7,151,616 bytes, whole in doraq's 6 MiB and
  // doraq-k317-03's 4 MiB, two parts in doraq-e's 2 MiB.
  const Case kCases[] = {
      {10, 4, 256, 256, 200000, 128},    {10, 4, 256, 256, 310272, 256},    {10, 4, 256, 256, 310271, 128},
      {10, 4, 256, 256, 0, 256},         {10, 4, 300, 300, 125000, 128},    {10, 4, 128, 128, 1000, 128},
      {33, 6, 2048, 256, 6291456, 2048}, {33, 6, 2048, 256, 4194304, 2048}, {33, 6, 2048, 256, 2097152, 1024},
  };
  for (const Case& c : kCases) {
    // The rule reads the shapes alone: the input's channels and a weight of their filters.
    Dilated d(c.in, {3, 3}, {c.dilation, c.dilation}, {1, 1},
              {static_cast<int32_t>(c.dilation), static_cast<int32_t>(c.dilation)});
    d.x->SetRealDim({1, c.in, c.in, c.channels});
    auto weight = Tensor::CreateWeight("w_shape", ELEMENT_TYPE_INT8);
    weight->SetDefaultDimVectorMapper(false);
    weight->SetRealDimVector({c.filters, 3, 3, c.channels});
    d.conv->inputs[1] = weight;
    EXPECT_EQ(pass::RowFoldChannelPart(*d.conv, c.sram), c.part) << c.channels << " channels, " << c.sram << " bytes";
  }
}

// The pass takes the row fold's channel parts at -O3 alone: a 19 x 19 map of 256 channels at
// dilation 6 (fold and weights of 706,560 bytes) on doraq-e cut down to 128 KiB of SRAM runs in
// parts of 128 channels there and in one part at -O0 to -O2, with the same values.
TEST(PassSplitDilatedConvTest, RowFoldChannelPartsAtO3) {
  for (const uint8_t level : {0, 1, 2, 3}) {
    Dilated d(19, {3, 3}, {6, 6}, {1, 1}, {6, 6}, false, 256);
    const std::vector<int64_t> xv = RandomInt8(d.x->GetRealDim().reduceMultiply(), 47);
    const std::vector<int64_t> want = Convolve(*d.conv, xv, nullptr, d.x->GetRealDim(), d.y->GetRealDim());
    PassFixture f(kMarchV3E, {d.conv});
    f.march->slice_num = 16;
    f.march->slice_height = 1024;
    ASSERT_EQ(f.march->GetSramByteSize(), 131072u);
    f.options.opt_level = level;
    ASSERT_EQ(pass::ChooseDilatedConvForm(*d.conv, *f.march), pass::DilatedConvForm::kRowFold);
    pass::PassSplitDilatedConv().Run(*f.pm);
    std::vector<uint32_t> channels;
    for (const auto& inst : f.pm->insts_) {
      if (inst->GetType() == CONV) channels.push_back(inst->inputs.at(0)->GetRealDim().c);
    }
    ASSERT_FALSE(channels.empty());
    const uint32_t part = level >= 3 ? 128 : 256;
    EXPECT_TRUE(std::all_of(channels.begin(), channels.end(), [part](uint32_t c) { return c == part; }))
        << "-O" << int{level};
    DilatedEvaluator eval;
    eval.Set(*d.x, xv);
    eval.Run(f.pm->insts_);
    EXPECT_EQ(eval.Get(*d.y), want) << "-O" << int{level};
  }
}

TEST(PassSplitDilatedConvTest, SpaceToBatchShapes) {
  struct Case {
    const char* name;
    uint32_t in;
    HwPair<int32_t> padding;
    std::vector<std::string> names;
    T4<uint32_t> folded_out;
  };
  const Case kCases[] = {
      {"16, padding 2",
       16,
       {2, 2},
       {"s2b_transform_x", "conv_s2b_transformed", "b2s_transform_conv_output_s2bed"},
       {4, 8, 8, 4}},
      {"10, padding 1",
       10,
       {1, 1},
       {"pad_x", "s2b_transform_x_padded", "conv_s2b_transformed", "b2s_transform_conv_output_s2bed",
        "crop_conv_output_padded"},
       {4, 5, 5, 4}},
      {"15, padding 2",
       15,
       {2, 2},
       {"pad_x", "s2b_transform_x_padded", "conv_s2b_transformed", "b2s_transform_conv_output_s2bed",
        "crop_conv_output_padded"},
       {4, 8, 8, 4}},
  };
  for (const Case& c : kCases) {
    Dilated d(c.in, {3, 3}, {2, 2}, {1, 1}, c.padding);
    PassFixture f(kMarchV31, {d.conv});
    pass::PassSplitDilatedConv pass;
    pass.Run(*f.pm);
    ASSERT_EQ(InstNames(f.pm->insts_), c.names) << c.name;
    const auto& folded = dynamic_cast<const ConvInst&>(*f.pm->insts_[c.names.size() == 3 ? 1 : 2]);
    EXPECT_EQ(folded.outputs[0]->GetRealDim(), c.folded_out) << c.name;
    EXPECT_EQ(folded.outputs[0]->name, "conv_output_s2bed") << c.name;
  }
}

// A padded input and its folded copy that take more than the SRAM fold in parts of a multiple of
// 128 channels: a cut along C, one space-to-batch per part, a join of the folded parts; the
// values stay those of the dilated convolution.
TEST(PassSplitDilatedConvTest, FoldBeyondTheSramInChannelParts) {
  struct Case {
    uint32_t channels;
    uint64_t sram;
    std::vector<int32_t> parts;
  };
  // 10 x 10 padded to 12 x 12 for the factor 4: the smallest tile takes 8 x 4 input and 16 x 2
  // folded bytes a channel.
  const Case kCases[] = {
      {256, 10000, {128, 128}}, {256, 16384, {}}, {300, 12000, {256, 44}}, {300, 0, {}}, {128, 1000, {}}};
  for (const Case& c : kCases) {
    Dilated d(10, {3, 3}, {4, 4}, {1, 1}, {4, 4}, false, c.channels);
    const std::vector<int64_t> xv = RandomInt8(d.x->GetRealDim().reduceMultiply(), 43);
    const std::vector<int64_t> want = Convolve(*d.conv, xv, nullptr, d.x->GetRealDim(), d.y->GetRealDim());
    const InstList insts = pass::SplitDilatedConvBySpaceToBatch(*d.conv, c.sram);
    std::vector<std::string> names = {"pad_x"};
    if (c.parts.empty()) {
      names.push_back("s2b_transform_x_padded");
    } else {
      names.push_back("split_x_padded");
      for (size_t i = 0; i < c.parts.size(); ++i) names.push_back("s2b_transform_x_padded_split_" + std::to_string(i));
      names.push_back("concat_x_padded_s2bed");
    }
    for (const char* name : {"conv_s2b_transformed", "b2s_transform_conv_output_s2bed", "crop_conv_output_padded"}) {
      names.push_back(name);
    }
    ASSERT_EQ(InstNames(insts), names) << c.channels << " channels";
    if (!c.parts.empty()) {
      const auto& cut = dynamic_cast<const ConcatSplitInst&>(*insts[1]);
      EXPECT_EQ(cut.split_size_, c.parts);
      for (size_t i = 0; i < c.parts.size(); ++i) {
        const auto k = static_cast<uint32_t>(c.parts[i]);
        EXPECT_EQ(cut.outputs[i]->GetRealDim(), (T4<uint32_t>{1, 12, 12, k})) << i;
        EXPECT_EQ(insts[2 + i]->outputs[0]->GetRealDim(), (T4<uint32_t>{16, 3, 3, k})) << i;
      }
    }
    DilatedEvaluator eval;
    eval.Set(*d.x, xv);
    eval.Run(insts);
    EXPECT_EQ(eval.Get(*d.y), want) << c.channels << " channels";
  }
}

// The first generation gathers the taps of a dilated kernel past its 7 along the channels for one
// 1 x 1 convolution: more channels than a convolution reads are refused by the layer's name.
TEST(PassSplitDilatedConvTest, FirstGenerationRefusesMoreGatheredChannelsThanAConvolutionReads) {
  Dilated d(24, {11, 11}, {2, 2}, {1, 1}, {10, 10}, false, 32);
  d.conv->original_inst =
      MakeConvInst("user_conv", d.x, d.conv->inputs[1], d.conv->inputs[2], nullptr, d.y, {11, 11}, {10, 10}, {1, 1}, 1);
  PassFixture f(kMarchQ7A, {d.conv});
  pass::PassSplitDilatedConv pass;
  EXPECT_EXIT(pass.Run(*f.pm), ::testing::ExitedWithCode(1),
              "^unsupported model: layer \"user_conv\": a dilated kernel of 11 x 11 reads 121 taps of 32 channels, "
              "3872 channels in all, above the 2048 that a convolution of VELNA2 reads\n$");
}

TEST(PassSplitDilatedConvTest, SecondGenerationRefusals) {
  struct Case {
    const char* name;
    HwPair<uint32_t> dilation, stride;
    const char* message;
  };
  const Case kCases[] = {
      {"stride 2", {2, 2}, {2, 2}, "dilated conv not support stride larger than 1"},
      {"dilation 3, stride 2", {3, 3}, {2, 2}, "dilation rate must be divisible by stride"},
  };
  for (const Case& c : kCases) {
    Dilated d(16, {3, 3}, c.dilation, c.stride, {2, 2});
    PassFixture f(kMarchV31, {d.conv});
    pass::PassSplitDilatedConv pass;
    EXPECT_DEATH(pass.Run(*f.pm), c.message) << c.name;
  }
}

}  // namespace
}  // namespace qxdk::testing

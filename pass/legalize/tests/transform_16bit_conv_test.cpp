// PassTransform16bitConv: the first-generation four-product split, the second-generation byte
// cuts with their two accumulation orders, the convolutions left alone, the refusals, and equal
// accumulators against the plain 16-bit convolution on random data.
#include "pass/legalize/transform_16bit_conv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/lut_attr.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/lut_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor_attributes.h"
#include "march/interface/march_code.h"
#include "pass/passes.h"
#include "testsupport/pass/int_evaluator.h"
#include "testsupport/pass/pass_test_support.h"
#include "testsupport/regex_escape.h"

namespace qxdk::pass {
namespace {

using testing::MakeFeature;
using testing::PassFixture;
using testsupport::RegexEscape;
using Values = std::vector<int64_t>;

// ---- A reference of the accumulator arithmetic --------------------------------------------
//
// Convolutions accumulate sum x w, add the bias shifted left by its bias shift and the sumin
// shifted left by its sumin shift (negative: arithmetic right) times its scale; that accumulator is
// shifted right by the accumulator shift, scaled, shifted right by the output shift, and
// saturated to the output type. A convolution without a quantisation record aligns its bias to
// the products' shift and its result to the output's shift. All in 64 bits.

int64_t ShiftLeft(int64_t v, int32_t s) { return s >= 0 ? v * (int64_t{1} << s) : v >> -s; }

// An empty list stands for no entry and yields `none`, which is 0 unless the caller passes another
// value, and 0 does nothing as a shift. A list of one applies to every channel. Longer lists are
// read with at(), so a list shorter than the channel count throws instead of reading past its end.
int32_t Entry(const std::vector<int8_t>& list, uint32_t c, int32_t none = 0) {
  if (list.empty()) return none;
  return list.size() == 1 ? list[0] : list.at(c);
}
// The int32 overload serves scales, so an empty list yields 1, the factor that changes nothing,
// where the shift overload yields 0. The element type of the list picks the overload, so passing a
// shift list as int32 would silently turn "no shift" into a shift of 1.
int64_t Entry(const std::vector<int32_t>& list, uint32_t c) {
  if (list.empty()) return 1;
  return list.size() == 1 ? list[0] : list.at(c);
}

// Types other than int8 and int16 pass through unclamped. An int32 partial sum is therefore
// carried at full 64-bit width from one piece to the next.
int64_t Saturate(int64_t v, uint32_t type) {
  if (type == ELEMENT_TYPE_INT8) return std::clamp<int64_t>(v, -128, 127);
  if (type == ELEMENT_TYPE_INT16) return std::clamp<int64_t>(v, -32768, 32767);
  return v;
}

// Flat index into n, h, w, c order with the channel innermost. The LUT and elementwise code depend
// on this order when they take i % channels as the channel of element i.
size_t At(const T4<uint32_t>& d, uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
  return ((static_cast<size_t>(n) * d.h + h) * d.w + w) * d.c + c;
}

// Interprets a list of insts on plain 64-bit integers, so that the same code can run a convolution
// before the pass and its pieces after it. Values are keyed by tensor address, so the tensors must
// outlive the evaluator, and a tensor shared by several insts has one set of values.
class AccumulatorEvaluator {
 public:
  void Set(const Tensor& t, Values v) { values_[&t] = std::move(v); }
  // Tensors without values fall back on their literal data, which is then cached: a weight or bias
  // changed after its first read here is not seen again. The returned reference stays valid while
  // later calls insert, because std::map does not move its nodes; Conv relies on this when it
  // holds several at once.
  const Values& Get(const Tensor& t) {
    auto it = values_.find(&t);
    if (it != values_.end()) return it->second;
    Values data = testing::DataOf(t);
    // ADD_FAILURE only records the failure and goes on with an empty vector. The usual cause is an
    // inst placed ahead of the one that writes its input.
    if (data.empty()) ADD_FAILURE() << t.name << " is read before it has values";
    return values_[&t] = std::move(data);
  }
  /// The accumulators of the convolution that wrote `t`.
  const Values& Accumulators(const Tensor& t) { return accumulators_.at(&t); }

  // Insts are evaluated strictly in list order, so a run also checks that each piece comes after
  // the pieces whose results it reads.
  void Run(const std::vector<std::shared_ptr<Inst>>& insts) {
    for (const auto& inst : insts) {
      switch (inst->GetType()) {
        case CONV:
          Conv(static_cast<const ConvInst&>(*inst));
          break;
        case ELEMENTWISE:
          Elementwise(static_cast<const ElementwiseInst&>(*inst));
          break;
        case ELEMENT_TYPE_CONVERSION: {
          const auto& cast = static_cast<const ElementTypeConversionInst&>(*inst);
          const Tensor& y = *cast.outputs.at(0);
          Values out;
          for (int64_t v : Get(*cast.inputs.at(0))) {
            // Flag 0 keeps the low bits, flag 1 saturates.
            out.push_back(cast.conversion_flag == 0 ? static_cast<int8_t>(v & 0xFF) : Saturate(v, y.GetElementType()));
          }
          values_[&y] = std::move(out);
          break;
        }
        case LUT: {
          const auto& lut = static_cast<const LutInst&>(*inst);
          const auto& table = dynamic_cast<const lut::LutAttrV31ForInt8&>(*lut.lut_attr);
          const Tensor& y = *lut.outputs.at(0);
          const uint32_t channels = y.GetRealDim().c;
          Values out;
          const Values& x = Get(*lut.inputs.at(0));
          for (size_t i = 0; i < x.size(); ++i) {
            // The parity of the channel selects the table, and the value's bit pattern is the
            // index: -1 reads entry 255 and -128 reads entry 128. Without the cast to uint8_t,
            // negative values would index before the table.
            const auto& entries = (i % channels) % 2 == 0 ? table.even_channel_table : table.odd_channel_table;
            out.push_back(entries[static_cast<uint8_t>(x[i])]);
          }
          values_[&y] = std::move(out);
          break;
        }
        case PAD_TENSOR:
          Pad(static_cast<const PadInst&>(*inst));
          break;
        default:
          // FAIL returns from Run at once, so the insts after an unknown one leave no values
          // behind.
          FAIL() << "the reference does not know " << inst->name;
      }
    }
  }

 private:
  // Computes each output element by direct summation. The accumulator is stored before any output
  // shift, scale, ReLU or saturation, so a difference that the narrowing to the output type would
  // hide still shows in a comparison of accumulators.
  void Conv(const ConvInst& conv) {
    const Tensor& x = *conv.inputs.at(0);
    const Tensor& w = *conv.inputs.at(1);
    const Tensor& b = *conv.inputs.at(2);
    // The sumin is optional and recognised by a fourth input.
    const Tensor* sumin = conv.inputs.size() > 3 ? conv.inputs[3].get() : nullptr;
    const Tensor& y = *conv.outputs.at(0);
    const T4<uint32_t> dx = x.GetRealDim();
    const T4<uint32_t> dy = y.GetRealDim();
    const T4<uint32_t> dw = w.GetRealDim();
    const uint32_t groups = conv.group_number;
    const uint32_t out_per_group = dy.c / groups;
    const Values& xv = Get(x);
    const Values& wv = Get(w);
    const Values& bv = Get(b);
    const Values* sv = sumin != nullptr ? &Get(*sumin) : nullptr;
    const kernel::SQuantiParam* q = conv.sq_param.get();
    const int32_t sx = x.GetShifts().at(0);
    Values out(dy.reduceMultiply());
    Values acc(out.size());
    for (uint32_t n = 0; n < dy.n; ++n) {
      for (uint32_t oh = 0; oh < dy.h; ++oh) {
        for (uint32_t ow = 0; ow < dy.w; ++ow) {
          for (uint32_t o = 0; o < dy.c; ++o) {
            // First input channel of the group that output o belongs to; dw.c counts the input
            // channels of one group. With 4 outputs, 2 groups and dw.c = 4, output 3 gives 3 / 2 *
            // 4 = 4 and so reads channels 4 to 7. The division has to come before the
            // multiplication.
            const uint32_t first = o / out_per_group * dw.c;
            int64_t total = 0;
            for (uint32_t i = 0; i < dw.h; ++i) {
              for (uint32_t j = 0; j < dw.w; ++j) {
                // The coordinates are 64-bit signed because the padding can take them below zero,
                // where unsigned arithmetic would wrap to a large index.
                const int64_t ih = int64_t{oh} * conv.stride[0] - conv.padding[0] + int64_t{i} * conv.dilation[0];
                const int64_t iw = int64_t{ow} * conv.stride[1] - conv.padding[1] + int64_t{j} * conv.dilation[1];
                // Skipping a position outside the feature is the same as padding with zeros.
                if (ih < 0 || iw < 0 || ih >= dx.h || iw >= dx.w) continue;
                for (uint32_t c = 0; c < dw.c; ++c) {
                  total += xv.at(At(dx, n, static_cast<uint32_t>(ih), static_cast<uint32_t>(iw), first + c)) *
                           wv.at(((static_cast<size_t>(o) * dw.h + i) * dw.w + j) * dw.c + c);
                }
              }
            }
            const int32_t sw = Entry(w.GetShifts(), o);
            // With a record, its shift is used as given. Without one, the bias moves from its own
            // shift to that of the products: feature shift 3, weight shift 2 and bias shift 1 give
            // a left shift of 3 + 2 - 1 = 4.
            const int32_t bias_shift = q != nullptr ? Entry(q->bias_left_shift, o) : sx + sw - Entry(b.GetShifts(), o);
            // A bias of one element serves every output channel.
            total += ShiftLeft(bv.at(bv.size() == 1 ? 0 : o), bias_shift);
            const size_t at = At(dy, n, oh, ow, o);
            if (sv != nullptr) {
              // The sumin has one value per output element, not per channel, and without a record
              // it is added unshifted and unscaled.
              const int32_t s = q != nullptr ? Entry(q->sumin_left_shift, o) : 0;
              total += ShiftLeft(sv->at(at), s) * (q != nullptr ? Entry(q->sumin_scale, o) : 1);
            }
            acc[at] = total;
            int64_t v = total;
            if (q != nullptr) {
              // ShiftLeft with a negated count shifts right arithmetically, which rounds towards
              // minus infinity. The convolution's rounding flag plays no part in this reference.
              // The scale lies between the two shifts, so they cannot be merged into one when it
              // is not 1.
              v = ShiftLeft(v, -Entry(q->accu_right_shift, o)) * Entry(q->output_scale, o);
              v = ShiftLeft(v, -Entry(q->output_right_shift, o));
            } else {
              v = ShiftLeft(v, -(sx + sw - Entry(y.GetShifts(), o)));
            }
            // The ReLU acts on the shifted result, just before saturation. A piece that hands a
            // partial sum onwards must not have it, since a negative partial sum would be lost.
            if (conv.has_relu) v = std::max<int64_t>(v, 0);
            out[at] = Saturate(v, y.GetElementType());
          }
        }
      }
    }
    values_[&y] = std::move(out);
    accumulators_[&y] = std::move(acc);
  }

  void Elementwise(const ElementwiseInst& e) {
    const Tensor& a = *e.inputs.at(0);
    const Tensor& b = *e.inputs.at(1);
    const Tensor& y = *e.outputs.at(0);
    const uint32_t channels = y.GetRealDim().c;
    const Values& av = Get(a);
    const Values& bv = Get(b);
    // The second operand is taken element by element when the sizes agree, else as one value for
    // all or as one value per channel. The size test comes first, so a feature that holds exactly
    // one pixel is read correctly either way.
    auto second = [&](size_t i) { return bv.size() == av.size() ? bv[i] : bv.at(bv.size() == 1 ? 0 : i % channels); };
    Values out;
    for (size_t i = 0; i < av.size(); ++i) {
      const auto c = static_cast<uint32_t>(i % channels);
      int64_t v = 0;
      if (e.mode == ElementwiseInst::MUL) {
        // The product in the output's fixed point; param 1 rounds half up.
        const int32_t s = a.GetShifts().at(0) + b.GetShifts().at(0) - y.GetShifts().at(0);
        const int64_t p = av[i] * second(i);
        // Adding half of the divisor before the shift rounds to the nearest value. For s = 8 and p
        // = 384 this is (384 + 128) >> 8 = 2, where a plain shift would give 1. No half is added
        // when s is 0 or negative, as 1 << (s - 1) would then be undefined.
        v = e.param == 1 && s > 0 ? (p + (int64_t{1} << (s - 1))) >> s : ShiftLeft(p, -s);
      } else if (e.mode == ElementwiseInst::S_ADD) {
        const kernel::SQuantiParam& q = *e.sq_param;
        // Only the second operand has a scale of its own. Both operands are aligned by their
        // shifts before the sum, and the output stage then applies to the sum as it does for a
        // convolution.
        v = ShiftLeft(av[i], Entry(q.input_left_shift, c)) +
            ShiftLeft(second(i), Entry(q.sumin_left_shift, c)) * Entry(q.sumin_scale, c);
        v = ShiftLeft(ShiftLeft(v, -Entry(q.accu_right_shift, c)) * Entry(q.output_scale, c),
                      -Entry(q.output_right_shift, c));
      } else if (e.mode == 36) {
        // Shifts right by the second operand, then keeps the low byte reread as signed. For 0x1234
        // a shift of 8 gives 0x12 and a shift of 0 gives 0x34. A low byte of 0xFF comes out as -1,
        // so its readers have to reinterpret it as unsigned.
        v = static_cast<int8_t>((av[i] >> second(i)) & 0xFF);
      } else {
        ADD_FAILURE() << "mode " << e.mode << " of " << e.name;
      }
      out.push_back(Saturate(v, y.GetElementType()));
    }
    values_[&y] = std::move(out);
  }

  void Pad(const PadInst& pad) {
    const Tensor& x = *pad.inputs.at(0);
    const Tensor& y = *pad.outputs.at(0);
    const T4<uint32_t> dx = x.GetRealDim();
    const T4<uint32_t> dy = y.GetRealDim();
    const Values& xv = Get(x);
    // The whole output starts as the pad value and the input is copied over it at the offset
    // pad_before_. The padding behind the data needs no code, as it is whatever the output's
    // extents leave over.
    Values out(dy.reduceMultiply(), pad.pad_value_);
    const auto& b = pad.pad_before_;
    for (uint32_t n = 0; n < dx.n; ++n)
      for (uint32_t h = 0; h < dx.h; ++h)
        for (uint32_t w = 0; w < dx.w; ++w)
          for (uint32_t c = 0; c < dx.c; ++c) {
            out.at(At(dy, n + b.at(0), h + b.at(1), w + b.at(2), c + b.at(3))) = xv.at(At(dx, n, h, w, c));
          }
    values_[&y] = std::move(out);
  }

  std::map<const Tensor*, Values> values_;
  // Filled by Conv alone, so asking for the accumulators of a tensor written by another kind of
  // inst throws.
  std::map<const Tensor*, Values> accumulators_;
};

// Both bounds are included. The seed is fixed by the caller, so a failing case repeats with the
// same values.
Values Random(size_t count, int64_t low, int64_t high, uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_int_distribution<int64_t> dist(low, high);
  Values v(count);
  for (int64_t& e : v) e = dist(engine);
  return v;
}

// ---- Graphs -------------------------------------------------------------------------------

struct ConvParams {
  // Extents in n, h, w, c order. The defaults as a whole describe a 16-bit feature with 16-bit
  // weights, the case that only the first generation splits.
  T4<uint32_t> in{1, 6, 7, 8};
  uint32_t out_c = 4;
  uint32_t kernel = 3;
  int32_t padding = 1;
  uint32_t stride = 1;
  uint32_t groups = 1;
  uint32_t feature_type = ELEMENT_TYPE_INT16;
  uint32_t weight_type = ELEMENT_TYPE_INT16;
  uint32_t out_type = ELEMENT_TYPE_INT16;
  bool sumin = false;
  // The warning about int32 outputs is given once per name, so tests that build int32 outputs for
  // the first generation choose a name of their own.
  std::string name = "c";
};

struct Graph {
  // `s` stays null unless the parameters ask for a sumin.
  std::shared_ptr<Tensor> x, w, b, y, s;
  std::shared_ptr<ConvInst> conv;
};

// Rounds down when the stride does not fit evenly: for extent 9, padding 2, kernel 3 and stride 2
// this is (9 + 4 - 3) / 2 + 1 = 6. The arithmetic is unsigned, so the kernel must not exceed the
// padded extent. Dilation is not considered.
uint32_t OutExtent(uint32_t in, const ConvParams& params) {
  return (in + 2 * static_cast<uint32_t>(params.padding) - params.kernel) / params.stride + 1;
}

// Feature shift 3, weight shifts 2 + n % 3, bias shifts 1 + n % 2, output shifts 4: every bias
// shift lies below the products' and every output shift not above it.
Graph MakeGraph(const ConvParams& params, const std::vector<int32_t>& weights) {
  Graph g;
  g.x = MakeFeature("x", params.in, params.feature_type);
  g.x->SetShift(3);
  const T4<uint32_t> out{params.in.n, OutExtent(params.in.h, params), OutExtent(params.in.w, params), params.out_c};
  g.y = MakeFeature("y", out, params.out_type);
  g.y->SetShift(4);
  if (params.sumin) g.s = MakeFeature("s", out, ELEMENT_TYPE_INT8);
  // Each kernel covers only the channels of its group, so the group count must divide in.c.
  const uint32_t ci = params.in.c / params.groups;
  g.w = Tensor::CreateWeight("w", params.weight_type);
  g.w->SetDefaultDimVectorMapper(false);
  g.w->SetRealDimVector({params.out_c, params.kernel, params.kernel, ci});
  std::vector<int8_t> w_shifts;
  // The shifts differ between neighbouring channels, so code that applied channel 0's shift to all
  // of them would give wrong results.
  for (uint32_t n = 0; n < params.out_c; ++n) w_shifts.push_back(static_cast<int8_t>(2 + n % 3));
  g.w->SetShifts(w_shifts);
  if (params.weight_type == ELEMENT_TYPE_INT16) {
    // The values are narrowed to the weight type here without a check, so the caller must pass a
    // range that fits it.
    g.w->SetData(std::vector<int16_t>(weights.begin(), weights.end()));
  } else {
    g.w->SetData(std::vector<int8_t>(weights.begin(), weights.end()));
  }
  g.b = Tensor::CreateBias("b", ELEMENT_TYPE_INT32);
  g.b->SetDefaultDimVectorMapper(false);
  g.b->SetRealDimVector({params.out_c, 1, 1, 1});
  std::vector<int32_t> bias;
  std::vector<int8_t> b_shifts;
  for (uint32_t n = 0; n < params.out_c; ++n) {
    // Gives -4000, -999, 2002 and 5003 for four channels, so both signs occur and no two channels
    // share a bias.
    bias.push_back(static_cast<int32_t>(n * 3001) - 4000);
    b_shifts.push_back(static_cast<int8_t>(1 + n % 2));
  }
  g.b->SetData(std::move(bias));
  g.b->SetShifts(b_shifts);
  // Replaces the single shift set above with one entry per output channel.
  g.y->SetShifts(std::vector<int8_t>(params.out_c, 4));
  g.conv = std::make_shared<ConvInst>(
      params.name, g.x, g.w, g.b, g.s, g.y, HwPair<uint32_t>{params.kernel, params.kernel},
      HwPair<int32_t>{params.padding, params.padding}, HwPair<uint32_t>{params.stride, params.stride}, params.groups);
  return g;
}

// Must match the dimensions MakeGraph gives the weight: 4 x 3 x 3 x 8 = 288 for the defaults, and
// half of that with two groups.
size_t WeightCount(const ConvParams& params) {
  return static_cast<size_t>(params.out_c) * params.kernel * params.kernel * (params.in.c / params.groups);
}

Graph MakeRandomGraph(const ConvParams& params, int64_t low, int64_t high, uint32_t seed) {
  std::vector<int32_t> weights;
  for (int64_t v : Random(WeightCount(params), low, high, seed)) weights.push_back(static_cast<int32_t>(v));
  return MakeGraph(params, weights);
}

// Returns the changes of this run alone, as the difference of a counter that may already have
// counted earlier runs. Tests call it a second time to show that the pass does not split its own
// pieces again.
uint64_t RunOnce(PassFixture& f) {
  const uint64_t before = f.pm->num_changes_;
  PassTransform16bitConv().Run(*f.pm);
  return f.pm->num_changes_ - before;
}

// A dynamic_cast to a reference throws std::bad_cast for the wrong kind of inst, so a changed
// order of pieces fails the test instead of reading unrelated memory.
template <typename T>
const T& As(const std::shared_ptr<Inst>& inst) {
  return dynamic_cast<const T&>(*inst);
}

// The accumulators and outputs of `insts` for the feature values `x`.
struct Result {
  Values accumulators;
  Values outputs;
};
// Works for the original convolution and for its pieces alike, because the last piece still writes
// g.y. A fresh evaluator on every call makes it read the weights and biases as they are at that
// moment. As the pass may rewrite the bias in place, the expected result has to be evaluated
// before the pass runs.
Result Evaluate(const std::vector<std::shared_ptr<Inst>>& insts, const Graph& g, const Values& x) {
  AccumulatorEvaluator ev;
  ev.Set(*g.x, x);
  ev.Run(insts);
  return {ev.Accumulators(*g.y), ev.Get(*g.y)};
}

// ---- First generation -----------------------------------------------------------------------

TEST(Transform16bitConvTest, KeepsEightBitConvolutionsAndOtherInstsInPlace) {
  for (uint32_t code : {kMarchQ7, kMarchQ7A, kMarchV31, kMarchV3E}) {
    SCOPED_TRACE(code);
    ConvParams params;
    params.feature_type = ELEMENT_TYPE_INT8;
    params.weight_type = ELEMENT_TYPE_INT8;
    params.out_type = ELEMENT_TYPE_INT8;
    Graph g = MakeRandomGraph(params, -128, 127, 1);
    // The pooling reads the convolution's output, so the test also covers an inst that is no
    // convolution.
    auto other = testing::MakeTestInst(POOLING, "p", {g.y}, {MakeFeature("z", g.y->GetRealDim())});
    PassFixture f(code, {g.conv, other});
    EXPECT_EQ(RunOnce(f), 0u);
    EXPECT_EQ(f.pm->insts_, (std::vector<std::shared_ptr<Inst>>{g.conv, other}));
  }
}

TEST(Transform16bitConvTest, FirstGenerationBuildsTheFourProductsInOrder) {
  ConvParams params;
  params.name = "c_order";
  // 0x7F7F is the largest weight that can be split: 127 * 256 + 127. One more would need a high
  // byte of 128.
  Graph g = MakeRandomGraph(params, -32768, 0x7F7F, 2);
  g.conv->has_relu = true;
  g.conv->enable_rounding = true;
  // Stands ahead of the convolution to show that the pieces take the convolution's place in the
  // list and leave its neighbours alone.
  auto before = testing::MakeTestInst(POOLING, "before", {MakeFeature("u")}, {g.x});
  PassFixture f(kMarchQ7, {before, g.conv});
  EXPECT_EQ(RunOnce(f), 1u);
  const auto& insts = f.pm->insts_;
  // The order follows the data: fl_wh adds the output of fh_wl, the partial sum needs fh_wh and
  // fl_wh, and fl_wl adds that sum and writes the output.
  EXPECT_EQ(testing::InstNames(insts),
            (std::vector<std::string>{"before", "cast_x_from_16bit_to_8bit",
                                      "right_shift_with_rounding_and_cast_x_from_16bit_to_8bit", "c_order_fh_wh",
                                      "c_order_fh_wl", "c_order_fl_wh", "c_order_partial_sum", "c_order_fl_wl"}));
  ASSERT_EQ(insts.size(), 8u);
  EXPECT_EQ(insts[0], before);
  for (size_t i = 1; i < insts.size(); ++i) EXPECT_EQ(insts[i]->original_inst.get(), g.conv.get()) << insts[i]->name;

  const auto& cast = As<ElementTypeConversionInst>(insts[1]);
  EXPECT_EQ(cast.inputs.at(0), g.x);
  EXPECT_EQ(cast.conversion_flag, 0);
  const std::shared_ptr<Tensor> xl = cast.outputs.at(0);
  EXPECT_EQ(xl->name, "x_low_8bit");
  EXPECT_EQ(xl->GetElementType(), ELEMENT_TYPE_INT8);
  EXPECT_EQ(xl->attributes->shifts, std::vector<int8_t>{3});

  const auto& high = As<ElementwiseInst>(insts[2]);
  EXPECT_EQ(high.mode, ElementwiseInst::MUL);
  EXPECT_EQ(high.param, 1);
  // Multiplying by 1 with a shift of 8 divides by 256, and param 1 rounds the quotient. The
  // rounding is needed because the low byte is signed: 0x0180 has the low byte -128, so its high
  // byte must be 2, as 2 * 256 - 128 = 384.
  const std::shared_ptr<Tensor> one = high.inputs.at(1);
  EXPECT_EQ(one->name, "Right_shift_const1_get_high_8bit_x");
  EXPECT_TRUE(one->IsLiteral());
  EXPECT_EQ(one->GetData<int8_t>(), std::vector<int8_t>{1});
  EXPECT_EQ(one->attributes->shifts, std::vector<int8_t>{8});
  const std::shared_ptr<Tensor> xh = high.outputs.at(0);
  EXPECT_EQ(xh->name, "x_high_8bit");

  const auto& k1 = As<ConvInst>(insts[3]);
  const auto& k2 = As<ConvInst>(insts[4]);
  const auto& k3 = As<ConvInst>(insts[5]);
  const auto& sum = As<ElementwiseInst>(insts[6]);
  const auto& k4 = As<ConvInst>(insts[7]);
  const std::shared_ptr<Tensor> wh = k1.inputs.at(1);
  const std::shared_ptr<Tensor> wl = k2.inputs.at(1);
  EXPECT_EQ(wh->name, "w_high_8bit");
  EXPECT_EQ(wh->attributes->shifts, std::vector<int8_t>{2});
  EXPECT_EQ(wl->name, "w_low_8bit");
  EXPECT_EQ(wl->GetShifts(), g.w->GetShifts());
  EXPECT_EQ(g.w->GetElementType(), ELEMENT_TYPE_INT16) << "the original weight is left as it was";
  EXPECT_EQ((std::vector<Tensor*>{k1.inputs[0].get(), k2.inputs[0].get(), k3.inputs[0].get(), k4.inputs[0].get()}),
            (std::vector<Tensor*>{xh.get(), xh.get(), xl.get(), xl.get()}));
  EXPECT_EQ(k3.inputs.at(1), wh);
  EXPECT_EQ(k4.inputs.at(1), wl);
  // Three of the four pieces get a zero bias and only the last one the real bias, so it enters the
  // sum once.
  const std::shared_ptr<Tensor> zero = k1.inputs.at(2);
  EXPECT_EQ(zero->name, "Zero_bias");
  EXPECT_EQ(zero->GetRealDim(), (T4<uint32_t>{4, 1, 1, 1}));
  EXPECT_EQ(zero->GetData<int32_t>(), std::vector<int32_t>(4, 0));
  EXPECT_EQ(k2.inputs.at(2), zero);
  EXPECT_EQ(k3.inputs.at(2), zero);
  EXPECT_EQ(k4.inputs.at(2), g.b);
  EXPECT_EQ(k1.inputs.size(), 3u);
  EXPECT_EQ(k2.inputs.size(), 3u);
  // This makes the output of fl_wh the whole middle term, xh * wl + xl * wh, which needs a single
  // shift by 8.
  EXPECT_EQ(k3.inputs.at(3), k2.outputs.at(0)) << "fl wh takes fh wl as its sumin";
  EXPECT_EQ(k1.outputs.at(0)->name, "c_order_fh_wh_output_i32");
  EXPECT_EQ(k2.outputs.at(0)->name, "c_order_fh_wl_output_i32");
  EXPECT_EQ(k3.outputs.at(0)->name, "c_order_fl_wh_output_i32");
  EXPECT_EQ(k1.outputs.at(0)->GetElementType(), ELEMENT_TYPE_INT32);
  EXPECT_EQ(sum.mode, ElementwiseInst::S_ADD);
  EXPECT_EQ(sum.inputs, (std::vector<std::shared_ptr<Tensor>>{k1.outputs.at(0), k3.outputs.at(0)}));
  EXPECT_EQ(sum.outputs.at(0)->name, "c_order_ls_sum_i32");
  // The product is 65536 * xh * wh + 256 * (xh * wl + xl * wh) + xl * wl, hence the shifts 16 and
  // 8. For 384 * 383 the halves are (2, -128) and (1, 127), which gives 131072 + 256 * 126 - 16256
  // = 147072, the exact product.
  EXPECT_EQ(sum.sq_param->input_left_shift, std::vector<int8_t>(4, 16));
  EXPECT_EQ(sum.sq_param->sumin_left_shift, std::vector<int8_t>(4, 8));
  EXPECT_EQ(sum.sq_param->output_scale, std::vector<int32_t>(4, 1));
  EXPECT_EQ(k4.inputs.at(3), sum.outputs.at(0));
  EXPECT_EQ(k4.outputs.at(0), g.y);
  // The products' shift less the output's: 3 + (2, 3, 4, 2) - 4.
  EXPECT_EQ(k4.sq_param->output_right_shift, (std::vector<int8_t>{1, 2, 3, 1}));
  // The intermediate pieces must not shift their results, or the low bits would be gone before the
  // sums are joined.
  EXPECT_EQ(k1.sq_param->output_right_shift, std::vector<int8_t>(4, 0));
  EXPECT_TRUE(k1.sq_param->accu_right_shift.empty());
  for (const ConvInst* k : {&k1, &k2, &k3, &k4}) {
    EXPECT_EQ(k->kernel, g.conv->kernel) << k->name;
    EXPECT_EQ(k->padding, g.conv->padding) << k->name;
  }
  // Each partial product may be negative although the full sum is positive, so a ReLU on an early
  // piece would change the result.
  EXPECT_FALSE(k1.has_relu);
  EXPECT_TRUE(k4.has_relu) << "the piece that writes the output applies the ReLU";
  EXPECT_TRUE(k4.enable_rounding);

  // A second sweep finds only 8-bit convolutions.
  EXPECT_EQ(RunOnce(f), 0u);
  EXPECT_EQ(f.pm->insts_.size(), 8u);
}

TEST(Transform16bitConvTest, FirstGenerationCutsWeightsIntoSignedBytes) {
  struct Case {
    const char* name;
    int32_t weight;
    int8_t high;
    int8_t low;
  };
  // The high byte is (weight + 128) >> 8 and the low byte is what remains. 0x017F gives 511 >> 8 =
  // 1 and 127, while 0x0180 gives 512 >> 8 = 2 and -128. For -1 it is 127 >> 8 = 0 and -1.
  const Case kCases[] = {{"0x0180", 0x0180, 2, -128},  {"0x017F", 0x017F, 1, 127},  {"-1", -1, 0, -1},
                         {"0x7F7F", 0x7F7F, 127, 127}, {"-32768", -32768, -128, 0}, {"0x0080", 0x80, 1, -128}};
  for (const Case& c : kCases) {
    ConvParams params;
    params.kernel = 1;
    params.padding = 0;
    params.out_c = 1;
    params.in.c = 1;
    Graph g = MakeGraph(params, {c.weight});
    PassFixture f(kMarchQ7A, {g.conv});
    RunOnce(f);
    // Seven insts: the two that cut the feature, four convolutions and the partial sum. Indices 2
    // and 3 are fh_wh and fh_wl, whose weights are the high and the low half.
    ASSERT_EQ(f.pm->insts_.size(), 7u);
    EXPECT_EQ(f.pm->insts_[2]->inputs.at(1)->GetData<int8_t>(), std::vector<int8_t>{c.high}) << c.name;
    EXPECT_EQ(f.pm->insts_[3]->inputs.at(1)->GetData<int8_t>(), std::vector<int8_t>{c.low}) << c.name;
    // Checks the table's own rows: the two halves must add up to the weight again.
    EXPECT_EQ(256 * c.high + c.low, c.weight) << c.name;
  }
}

TEST(Transform16bitConvTest, FirstGenerationGivesThePlainAccumulators) {
  struct Case {
    const char* name;
    ConvParams params;
  };
  ConvParams strided;
  strided.stride = 2;
  strided.padding = 2;
  strided.in = {1, 9, 8, 8};
  ConvParams grouped;
  grouped.groups = 2;
  grouped.padding = 0;
  grouped.out_type = ELEMENT_TYPE_INT32;
  grouped.name = "c_grouped";
  const Case kCases[] = {{"3x3 padding 1", ConvParams{}}, {"stride 2 padding 2", strided}, {"two groups", grouped}};
  uint32_t seed = 10;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Graph g = MakeRandomGraph(c.params, -32768, 0x7F7F, seed++);
    // The high byte rounds and saturates: features from 0x7F80 would need 128.
    const Values x = Random(g.x->GetRealDim().reduceMultiply(), -32768, 0x7F7F, seed++);
    // Evaluated before the pass runs, since the pass may refit the bias of g in place.
    const Result want = Evaluate({g.conv}, g, x);
    PassFixture f(kMarchQ7, {g.conv});
    EXPECT_EQ(RunOnce(f), 1u);
    const Result got = Evaluate(f.pm->insts_, g, x);
    // The accumulators must agree exactly, not just the saturated outputs, which could hide a
    // wrong sum.
    EXPECT_EQ(got.accumulators, want.accumulators);
    EXPECT_EQ(got.outputs, want.outputs);
  }
}

TEST(Transform16bitConvTest, FirstGenerationRefitsTheBiasInPlace) {
  Graph g = MakeRandomGraph({}, -32768, 0x7F7F, 8);
  // Products' shifts 5, 6, 7, 5: only a value above int16 moves, and only by exact halving.
  g.b->SetData(std::vector<int32_t>{70000, 300, -40000, 70001});
  g.b->SetShifts({1, 2, 1, 1});
  const Values x = Random(g.x->GetRealDim().reduceMultiply(), -32768, 0x7F7F, 9);
  const Result want = Evaluate({g.conv}, g, x);
  PassFixture f(kMarchQ7, {g.conv});
  RunOnce(f);
  // 70000 is halved to 35000, which is still above 32767, and again to 17500; its shift drops from
  // 1 to -1 with it. 70001 is odd and stays, and so does the negative -40000.
  EXPECT_EQ(g.b->GetData<int32_t>(), (std::vector<int32_t>{17500, 300, -40000, 70001}));
  EXPECT_EQ(g.b->GetShifts(), (std::vector<int8_t>{-1, 2, 1, 1}));
  const auto& last = As<ConvInst>(f.pm->insts_.back());
  EXPECT_EQ(last.inputs.at(2), g.b);
  // Products' shift less the bias shift: 5 + 1, 6 - 2, 7 - 1 and 5 - 1. The refitted channel keeps
  // its value, as 17500 << 6 and 70000 << 4 are both 1120000.
  EXPECT_EQ(last.sq_param->bias_left_shift, (std::vector<int8_t>{6, 4, 6, 4}));
  EXPECT_EQ(Evaluate(f.pm->insts_, g, x).accumulators, want.accumulators);
}

TEST(Transform16bitConvTest, FirstGenerationWarnsOncePerConvolutionOfInt32Output) {
  const std::string warning = "WARNING: c_warned: the result of 16bit convolution may be a lose of precision.\n";
  // The second round builds a new convolution with the same name and expects silence, so the
  // record of what was warned about outlives the graph and the pass object. No other test here
  // uses this name, as an earlier warning under it would make round 0 fail.
  for (int round = 0; round < 2; ++round) {
    ConvParams params;
    params.name = "c_warned";
    params.out_type = ELEMENT_TYPE_INT32;
    Graph g = MakeRandomGraph(params, -1000, 1000, 3);
    PassFixture f(kMarchQ7, {g.conv});
    ::testing::internal::CaptureStderr();
    RunOnce(f);
    RunOnce(f);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), round == 0 ? warning : "") << "round " << round;
  }
  ConvParams quiet;
  quiet.name = "c_quiet";
  Graph g = MakeRandomGraph(quiet, -1000, 1000, 4);
  PassFixture f(kMarchQ7, {g.conv});
  ::testing::internal::CaptureStderr();
  RunOnce(f);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "an int16 output";
}

TEST(Transform16bitConvDeathTest, FirstGenerationRefusals) {
  {
    Graph g = MakeRandomGraph({}, -100, 100, 5);
    g.conv->dilation = {2, 2};
    PassFixture f(kMarchQ7, {g.conv});
    EXPECT_DEATH(RunOnce(f), "not implemented: .*: int16 convolution do not support dilated conv\\.");
  }
  // Element types the first generation cannot split. A type changed after the graph is built
  // keeps the data of the type it was built with; the pass refuses before it reads them.
  struct Refusal {
    const char* name;
    uint32_t march;
    uint32_t feature_type;
    uint32_t weight_type;
    uint32_t retyped_feature;
    uint32_t retyped_weight;
    const char* text;
  };
  // ELEMENT_TYPE_NUM serves as the mark for "leave the type as built".
  constexpr uint32_t kKeep = ELEMENT_TYPE_NUM;
  const Refusal kRefusals[] = {
      {"int16 feature, int8 weight", kMarchQ7, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8, kKeep, kKeep,
       "convolution \"c\": int16 feature with int8 weight on VELNA"},
      {"int8 feature, int16 weight", kMarchQ7A, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, kKeep, kKeep,
       "convolution \"c\": int8 feature with int16 weight on VELNA2"},
      {"int32 weight", kMarchQ7, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8, kKeep, ELEMENT_TYPE_INT32,
       "convolution \"c\": weight of element type int32"},
      {"int32 feature", kMarchQ7, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT32, kKeep,
       "convolution \"c\": feature of element type int32"},
  };
  for (const Refusal& r : kRefusals) {
    ConvParams params;
    params.feature_type = r.feature_type;
    params.weight_type = r.weight_type;
    Graph g = MakeRandomGraph(params, -100, 100, 6);
    // Changes only the recorded element type, after MakeGraph has stored data that suits the
    // original one.
    if (r.retyped_feature != kKeep) g.x->attributes->element_type = r.retyped_feature;
    if (r.retyped_weight != kKeep) g.w->attributes->element_type = r.retyped_weight;
    PassFixture f(r.march, {g.conv});
    EXPECT_DEATH(RunOnce(f),
                 "not implemented: .*:[0-9]+: " + RegexEscape(std::string("PassTransform16bitConv: ") + r.text))
        << r.name;
  }
  // 0x7F80 is the smallest weight whose rounded high byte is 128, as (32640 + 128) >> 8 = 128. The
  // 5 ahead of it can be split, so the pass has to look beyond the first weight.
  for (int32_t weight : {0x7F80, 0x7FFF}) {
    ConvParams params;
    params.kernel = 1;
    params.padding = 0;
    params.out_c = 1;
    params.in.c = 2;
    Graph g = MakeGraph(params, {5, weight});
    PassFixture f(kMarchQ7, {g.conv});
    EXPECT_EXIT(RunOnce(f), ::testing::ExitedWithCode(1),
                RegexEscape("unsupported model: Layer \"c\" (CONV): 16bit weight " + std::to_string(weight) +
                            " cannot be split into 8-bit halves"));
  }
}

// ---- Second generation ----------------------------------------------------------------------

ConvParams V31Params() {
  // An int16 feature with int8 weights is the combination the second generation splits; only the
  // feature has to be cut.
  ConvParams params;
  params.weight_type = ELEMENT_TYPE_INT8;
  return params;
}

// A scale-quantised record with the accumulator shifts `accu` and zero output shifts.
kernel::SQuantiParam AccuShifts(std::vector<int8_t> accu, int8_t bias_shift) {
  kernel::SQuantiParam q;
  q.output_right_shift.assign(accu.size(), 0);
  q.bias_left_shift.assign(accu.size(), bias_shift);
  // The move comes last because the assignments above still need the size of `accu`.
  q.accu_right_shift = std::move(accu);
  return q;
}

TEST(Transform16bitConvTest, SecondGenerationCutsThePaddedFeature) {
  ConvParams params = V31Params();
  params.name = "c";
  Graph g = MakeRandomGraph(params, -128, 127, 20);
  g.conv->has_relu = true;
  g.conv->enable_rounding = true;
  PassFixture f(kMarchV3E, {g.conv});
  EXPECT_EQ(RunOnce(f), 1u);
  const auto& insts = f.pm->insts_;
  EXPECT_EQ(testing::InstNames(insts),
            (std::vector<std::string>{"c_pad", "right_shift_and_cast_high_x_from_16bit_to_8bit",
                                      "right_shift_and_cast_low_x_from_16bit_to_8bit", "convert_unsigned_to_signed",
                                      "c_fh", "c_fl"}));
  ASSERT_EQ(insts.size(), 6u);
  for (const auto& inst : insts) EXPECT_EQ(inst->original_inst.get(), g.conv.get()) << inst->name;

  const auto& pad = As<PadInst>(insts[0]);
  EXPECT_EQ(pad.inputs.at(0), g.x);
  const std::shared_ptr<Tensor> xp = pad.outputs.at(0);
  EXPECT_EQ(xp->name, "x_padded");
  EXPECT_EQ(xp->GetElementType(), ELEMENT_TYPE_INT16);
  EXPECT_EQ(xp->GetRealDim(), (T4<uint32_t>{1, 8, 9, 8}));
  EXPECT_EQ(pad.pad_before_, (std::vector<uint32_t>{0, 1, 1, 0}));
  EXPECT_EQ(pad.pad_after_, (std::vector<uint32_t>{0, 1, 1, 0}));

  const auto& high = As<ElementwiseInst>(insts[1]);
  const auto& low = As<ElementwiseInst>(insts[2]);
  EXPECT_EQ(high.mode, 36);
  EXPECT_EQ(low.mode, 36);
  EXPECT_EQ(high.inputs.at(0), xp);
  EXPECT_EQ(low.inputs.at(0), xp);
  const Tensor& hs = *high.inputs.at(1);
  EXPECT_EQ(hs.name, "x_hshifts");
  // One shift per feature channel. The shift by 8 rounds down, which suits a low byte read as
  // unsigned: the feature is 256 * high + low with low from 0 to 255.
  EXPECT_EQ(hs.GetData<int8_t>(), std::vector<int8_t>(8, 8));
  EXPECT_EQ(hs.GetRealDimVector(), std::vector<uint32_t>{8});
  EXPECT_FALSE(hs.IsSramNeeded());
  EXPECT_EQ(low.inputs.at(1)->name, "x_lshifts");
  EXPECT_EQ(low.inputs.at(1)->GetData<int8_t>(), std::vector<int8_t>(8, 0));
  EXPECT_EQ(high.outputs.at(0)->name, "x_high_8bit");
  EXPECT_EQ(low.outputs.at(0)->name, "x_low_8bit");

  const auto& lut = As<LutInst>(insts[3]);
  EXPECT_EQ(lut.inputs.at(0), low.outputs.at(0));
  EXPECT_EQ(lut.outputs.at(0)->name, "x_high_8bit_signed");
  const auto& table = dynamic_cast<const lut::LutAttrV31ForInt8&>(*lut.lut_attr);
  // Each entry is the unsigned index less 128: 0x34 is 52 and gives -76, 255 gives 127 and 0 gives
  // -128. This brings the low byte into the int8 range.
  EXPECT_EQ(table.even_channel_table[0x34], -76);
  EXPECT_EQ(table.even_channel_table[255], 127);
  EXPECT_EQ(table.odd_channel_table[0], -128);

  const auto& k1 = As<ConvInst>(insts[4]);
  const auto& k2 = As<ConvInst>(insts[5]);
  EXPECT_EQ(k1.inputs.at(0), high.outputs.at(0));
  EXPECT_EQ(k1.inputs.at(1), g.w);
  EXPECT_EQ(k1.inputs.at(2)->name, "Zero_bias");
  EXPECT_EQ(k1.inputs.size(), 3u);
  EXPECT_EQ(k1.outputs.at(0)->name, "c_fh_output_i32");
  EXPECT_EQ(k2.inputs.at(0), lut.outputs.at(0));
  // The low piece carries the bias, and the pass adds the compensation for the 128 taken off the
  // low byte to that tensor in place.
  EXPECT_EQ(k2.inputs.at(2), g.b);
  EXPECT_EQ(k2.inputs.at(3), k1.outputs.at(0));
  EXPECT_EQ(k2.outputs.at(0), g.y);
  EXPECT_EQ(k2.sq_param->sumin_left_shift, std::vector<int8_t>(4, 8));
  EXPECT_EQ(k2.sq_param->sumin_scale, std::vector<int32_t>(4, 1));
  EXPECT_EQ(k2.sq_param->output_right_shift, (std::vector<int8_t>{1, 2, 3, 1}));
  for (const ConvInst* k : {&k1, &k2}) {
    // The padding is already part of the feature, so padding again in the pieces would enlarge the
    // output.
    EXPECT_EQ(k->padding, (HwPair<int32_t>{0, 0})) << k->name;
    EXPECT_EQ(k->kernel, g.conv->kernel) << k->name;
  }
  EXPECT_FALSE(k1.has_relu);
  EXPECT_TRUE(k2.has_relu);
  EXPECT_TRUE(k2.enable_rounding);
  EXPECT_EQ(RunOnce(f), 0u);
}

TEST(Transform16bitConvTest, SecondGenerationCutValues) {
  ConvParams params = V31Params();
  params.in = {1, 1, 2, 1};
  params.kernel = 1;
  params.padding = 0;
  params.out_c = 1;
  Graph g = MakeGraph(params, {1});
  // A convolution derived from another: its pieces link to that one.
  auto layer = testing::MakeTestInst(CONV, "layer", {MakeFeature("u")}, {MakeFeature("v")});
  // With this link set, the pieces must point to `layer` and not to g.conv, so a chain of derived
  // insts still leads to the one it started from.
  g.conv->SetOriginalInst(layer.get());
  PassFixture f(kMarchV31, {g.conv});
  RunOnce(f);
  const auto& insts = f.pm->insts_;
  for (const auto& inst : insts) EXPECT_EQ(inst->original_inst, layer) << inst->name;
  ASSERT_EQ(testing::InstNames(insts), (std::vector<std::string>{"right_shift_and_cast_high_x_from_16bit_to_8bit",
                                                                 "right_shift_and_cast_low_x_from_16bit_to_8bit",
                                                                 "convert_unsigned_to_signed", "c_fh", "c_fl"}))
      << "no pad without padding";
  EXPECT_EQ(insts[0]->inputs.at(0), g.x);
  AccumulatorEvaluator ev;
  // 0x1234 is 18 * 256 + 52, and -1 is -1 * 256 + 255. After the table the low values are 52 - 128
  // = -76 and 255 - 128 = 127.
  ev.Set(*g.x, {0x1234, -1});
  ev.Run(insts);
  EXPECT_EQ(ev.Get(*insts[0]->outputs.at(0)), (Values{0x12, -1}));
  const Values& low = ev.Get(*insts[1]->outputs.at(0));
  ASSERT_EQ(low.size(), 2u);
  // The evaluator holds the low byte as a signed value, so 255 is stored as -1 until it is cast
  // back.
  EXPECT_EQ(static_cast<uint8_t>(low[0]), 52);
  EXPECT_EQ(static_cast<uint8_t>(low[1]), 255);
  EXPECT_EQ(ev.Get(*insts[2]->outputs.at(0)), (Values{-76, 127}));
}

// One output channel over 300 input channels with `non_zero` weights of 1 and the rest 0.
Graph MakeDenseGraph(size_t non_zero, const char* name = "c") {
  ConvParams params = V31Params();
  params.in = {1, 2, 2, 300};
  params.kernel = 1;
  params.padding = 0;
  params.out_c = 2;
  params.name = name;
  std::vector<int32_t> weights(600, 0);
  // Output channel 0 keeps only zero weights and channel 1 gets the ones, so the pass has to look
  // for the densest channel and cannot go by the first. `non_zero` must not exceed 300, or the
  // fill runs past the vector.
  std::fill(weights.begin() + 300, weights.begin() + 300 + static_cast<std::ptrdiff_t>(non_zero), 1);
  return MakeGraph(params, weights);
}

TEST(Transform16bitConvTest, SecondGenerationOrderFollowsTheDensestChannel) {
  struct Case {
    const char* name;
    size_t non_zero;
    bool with_shifts;
    std::vector<std::string> pieces;
  };
  const Case kCases[] = {{"256 non-zero", 256, true, {"c_fh", "c_fl"}},
                         {"257 non-zero", 257, true, {"c_fl", "c_fh"}},
                         {"257 non-zero, no shifts at all", 257, false, {"c_fh", "c_fl"}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Graph g = MakeDenseGraph(c.non_zero);
    if (c.with_shifts) {
      // Both shifts are at least 8, which the low-first order requires.
      g.conv->SetSQuantiParam(AccuShifts({8, 9}, 0));
    } else {
      // An int32 output and a record with nothing but bias shifts leave the pass without output
      // shifts. The high-first order is then kept even above 256 non-zero weights.
      g.y->attributes->element_type = ELEMENT_TYPE_INT32;
      kernel::SQuantiParam q;
      q.bias_left_shift = {0, 0};
      g.conv->SetSQuantiParam(q);
    }
    PassFixture f(kMarchV31, {g.conv});
    EXPECT_EQ(RunOnce(f), 1u);
    const auto& insts = f.pm->insts_;
    // Without padding there is no pad inst, so the three insts that cut the feature come first and
    // the two convolutions are at 3 and 4.
    ASSERT_EQ(insts.size(), 5u);
    EXPECT_EQ((std::vector<std::string>{insts[3]->name, insts[4]->name}), c.pieces);
  }
}

TEST(Transform16bitConvDeathTest, SecondGenerationRefusesAShiftBelow8WhenSplit) {
  Graph g = MakeDenseGraph(257, "dense");
  // The low-first order shifts the low sum right by 8 between the pieces and leaves the rest of
  // the shift to the last piece. For a shift of 7 that rest would be -1.
  g.conv->SetSQuantiParam(AccuShifts({9, 7}, 0));
  PassFixture f(kMarchV3S, {g.conv});
  EXPECT_EXIT(RunOnce(f), ::testing::ExitedWithCode(2), "^ERROR: dense 16bit conv shift value 7 not supported \n$");
}

TEST(Transform16bitConvDeathTest, SecondGenerationSplitNeedsAShiftPerOutputShift) {
  Graph g = MakeDenseGraph(257, "short");
  // One accumulator shift for two output channels; this list is not spread over the channels but
  // ends in an internal error.
  g.conv->SetSQuantiParam(AccuShifts({9}, 0));
  PassFixture f(kMarchV31, {g.conv});
  EXPECT_DEATH(RunOnce(f), "internal error: conv short has 1 shifts for 2 output shifts");
}

// A grouped convolution whose groups were merged into 16-channel groups before its split: 24
// output channels, and kernels for 32, the last group's 8 empty ones included.
TEST(Transform16bitConvDeathTest, SecondGenerationNamesMoreKernelsThanOutputShifts) {
  ConvParams params = V31Params();
  params.in = {1, 4, 4, 16};
  params.kernel = 2;
  params.padding = 0;
  params.stride = 2;
  params.out_c = 24;
  params.name = "merged";
  Graph g = MakeGraph(params, std::vector<int32_t>(WeightCount(params), 1));
  // Dimensions, data and shifts are replaced together so that the weight itself is consistent with
  // 32 kernels. Only the output, with its 24 shifts, disagrees with it.
  g.w->SetRealDimVector({32, 2, 2, 16});
  g.w->SetData(std::vector<int8_t>(size_t{32} * 2 * 2 * 16, 1));
  g.w->SetShifts(std::vector<int8_t>(32, 2));
  PassFixture f(kMarchV31, {g.conv});
  EXPECT_DEATH(RunOnce(f), "internal error: conv merged has 32 kernels for 24 output shifts");
}

TEST(Transform16bitConvTest, SecondGenerationFoldsTheCompensationIntoTheBias) {
  struct Case {
    const char* name;
    size_t ones;
    size_t minus_ones;
    int32_t bias;
    int32_t compensation;
  };
  // Bias 1000 shifted left by 2, channel weight sum 3: 128 x 3 = 384.
  const Case kCases[] = {{"direct", 3, 0, 4000 + 384, 384}, {"split", 130, 127, 384 + 160, 15}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ConvParams params = V31Params();
    params.in = {1, 1, 1, 300};
    params.kernel = 1;
    params.padding = 0;
    params.out_c = 1;
    std::vector<int32_t> weights(300, 0);
    std::fill_n(weights.begin(), c.ones, 1);
    std::fill_n(weights.begin() + static_cast<std::ptrdiff_t>(c.ones), c.minus_ones, -1);
    Graph g = MakeGraph(params, weights);
    g.b->SetData(std::vector<int32_t>{1000});
    g.conv->SetSQuantiParam(AccuShifts({8}, 2));
    PassFixture f(kMarchV31, {g.conv});
    RunOnce(f);
    EXPECT_EQ(g.b->GetData<int32_t>(), std::vector<int32_t>{c.bias});
    const auto& last = As<ConvInst>(f.pm->insts_.back());
    // The same limit of 256 non-zero weights that selects the order in the pass.
    if (c.ones + c.minus_ones > 256) {
      const Tensor& t = *last.inputs.at(2);
      EXPECT_EQ(t.name, "c_compensation");
      EXPECT_EQ(t.GetData<int32_t>(), std::vector<int32_t>{c.compensation});
      EXPECT_EQ(t.attributes->shifts, std::vector<int8_t>{5});
      // A negative left shift is a right shift: the low piece's sum loses its low 8 bits as it
      // enters the high piece. Of the accumulator shift of 8 nothing then remains.
      EXPECT_EQ(last.sq_param->sumin_left_shift, std::vector<int8_t>{-8});
      EXPECT_EQ(last.sq_param->accu_right_shift, std::vector<int8_t>{0});
      EXPECT_EQ(f.pm->insts_[3]->outputs.at(0)->name, "c_fl_output_i32");
    } else {
      EXPECT_EQ(last.inputs.at(2), g.b);
      EXPECT_EQ(last.sq_param->accu_right_shift, std::vector<int8_t>{8});
    }
  }
}

// In the split order the high piece takes the low one's sum shifted right by 8 and shifts by
// V - 8; where V is 8 it rounds nothing, so the low piece's bias carries the rounding's half.
TEST(Transform16bitConvTest, SecondGenerationSplitRoundsAnOutputShiftOf8InTheLowBias) {
  // Returns the bias as the pass left it in g.b, which in this order is the bias of the low piece.
  // The two calls differ only in the rounding flag, so a difference between their results comes
  // from rounding alone.
  auto low_bias = [](bool rounding) {
    ConvParams params = V31Params();
    params.in = {1, 1, 1, 300};
    params.kernel = 1;
    params.padding = 0;
    params.out_c = 3;
    Graph g = MakeGraph(params, std::vector<int32_t>(900, 1));
    g.conv->enable_rounding = rounding;
    // Feature shift 3, weight shifts 2, 3, 4: V is 8, 9 and 10.
    g.y->SetShifts({-3, -3, -3});
    PassFixture f(kMarchV31, {g.conv});
    EXPECT_EQ(RunOnce(f), 1u);
    EXPECT_EQ(f.pm->insts_.back()->name, "c_fh");
    return g.b->GetData<int32_t>();
  };
  const std::vector<int32_t> plain = low_bias(false);
  const std::vector<int32_t> rounded = low_bias(true);
  ASSERT_EQ(plain.size(), 3u);
  ASSERT_EQ(rounded.size(), 3u);
  // 128 is half of 256, the divisor of a shift by 8. Channels 1 and 2 still have 1 and 2 bits left
  // for the high piece to shift, and it can round there, so their bias stays the same.
  EXPECT_EQ(rounded[0] - plain[0], 128);
  EXPECT_EQ(rounded[1], plain[1]);
  EXPECT_EQ(rounded[2], plain[2]);
}

TEST(Transform16bitConvTest, SecondGenerationGivesThePlainAccumulators) {
  struct Case {
    const char* name;
    ConvParams params;
    bool quantised;
    bool split;
  };
  ConvParams plain = V31Params();
  ConvParams strided = V31Params();
  strided.stride = 2;
  strided.padding = 2;
  strided.in = {1, 9, 8, 8};
  strided.groups = 2;
  ConvParams dense = V31Params();
  dense.in = {1, 5, 5, 32};
  dense.out_type = ELEMENT_TYPE_INT32;
  const Case kCases[] = {{"direct", plain, false, false},
                         {"direct, stride 2, two groups", strided, false, false},
                         {"direct, accumulator shifts", plain, true, false},
                         {"split", dense, false, true},
                         {"split, accumulator shifts", dense, true, true}};
  uint32_t seed = 40;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The split cases have no zero weight at all: 3 x 3 x 32 = 288 non-zero in every channel.
    const size_t count = WeightCount(c.params);
    // Drawn from 1 upwards in the split cases so that no weight is zero. The signs come from a
    // second draw, which gives weights from -127 to 127.
    const Values magnitudes = Random(count, c.split ? 1 : 0, 127, seed++);
    const Values signs = Random(count, 0, 1, seed++);
    std::vector<int32_t> weights;
    for (size_t i = 0; i < count; ++i)
      weights.push_back(static_cast<int32_t>(signs[i] == 0 ? magnitudes[i] : -magnitudes[i]));
    Graph g = MakeGraph(c.params, weights);
    if (c.quantised) {
      g.conv->SetSQuantiParam(AccuShifts(std::vector<int8_t>(c.params.out_c, 9), 2));
    } else if (c.split) {
      g.y->SetShifts(std::vector<int8_t>(c.params.out_c, -6));  // products' shift - output's: 11 to 13
    }
    // The full int16 range is allowed here, unlike in the first generation: the high byte rounds
    // down, so 32767 gives 127 and does not overflow.
    const Values x = Random(g.x->GetRealDim().reduceMultiply(), -32768, 32767, seed++);
    const Result want = Evaluate({g.conv}, g, x);
    PassFixture f(kMarchV31, {g.conv});
    EXPECT_EQ(RunOnce(f), 1u);
    EXPECT_EQ(f.pm->insts_.back()->name, c.split ? "c_fh" : "c_fl");
    const Result got = Evaluate(f.pm->insts_, g, x);
    Values expected = want.accumulators;
    if (c.split) {
      // The last piece accumulates the high sum plus the low sum shifted right by 8, which equals
      // the full accumulator shifted by 8. With a high sum of 3 and a low sum of -100, (768 - 100)
      // >> 8 is 2, and 3 + (-100 >> 8) is 3 - 1 = 2.
      for (int64_t& a : expected) a >>= 8;
    }
    EXPECT_EQ(got.accumulators, expected);
    // Shifting by 8 and then by V - 8 rounds down just as one shift by V does, so the outputs
    // agree without any tolerance.
    EXPECT_EQ(got.outputs, want.outputs);
  }
}

TEST(Transform16bitConvTest, SecondGenerationLeavesOtherConvolutions) {
  struct Case {
    const char* name;
    ConvParams params;
  };
  ConvParams sumin = V31Params();
  // The last piece takes the other piece's sum as its sumin, and here the convolution already has
  // one.
  sumin.sumin = true;
  ConvParams wide_weight;
  const Case kCases[] = {{"16-bit feature with a sumin", sumin}, {"16-bit weight", wide_weight}};
  for (const Case& c : kCases) {
    Graph g = MakeRandomGraph(c.params, -100, 100, 60);
    PassFixture f(kMarchV31, {g.conv});
    EXPECT_EQ(RunOnce(f), 0u) << c.name;
    EXPECT_EQ(f.pm->insts_, std::vector<std::shared_ptr<Inst>>{g.conv}) << c.name;
  }
}

// ---- Both generations under the runner ----------------------------------------------------

TEST(Transform16bitConvTest, SettlesWhenEveryPassRunsTwice) {
  struct Case {
    const char* name;
    uint32_t code;
    ConvParams params;
    size_t insts;
  };
  // First generation: two insts to cut the feature, four convolutions and one sum make 7. Second
  // generation: the default padding of 1 adds a pad to the three cutting insts and two
  // convolutions, which makes 6. Higher counts would mean that a later sweep split the pieces
  // again.
  const Case kCases[] = {{"velna", kMarchQ7, ConvParams{}, 7},
                         {"velna2", kMarchQ7A, ConvParams{}, 7},
                         {"doraq", kMarchV31, V31Params(), 6},
                         {"doraq-e", kMarchV3E, V31Params(), 6}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Graph g = MakeRandomGraph(c.params, -100, 100, 70);
    PassFixture f(c.code, {g.conv});
    PassList passes{std::make_shared<PassTransform16bitConv>()};
    f.pm->RunPasses(kPassRunTwice, passes, nullptr, nullptr);
    EXPECT_EQ(f.pm->insts_.size(), c.insts);
    // The last inst must still write the original output tensor, as later readers hold on to it.
    EXPECT_EQ(f.pm->insts_.back()->outputs.at(0), g.y);
    EXPECT_EQ(RunOnce(f), 0u);
  }
}

}  // namespace
}  // namespace qxdk::pass

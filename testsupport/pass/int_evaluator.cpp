// The test-only integer evaluator.
#include "testsupport/pass/int_evaluator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "common/lut_attr.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/lut_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor_attributes.h"
#include "inst/view_insts.h"

namespace qxdk::testing {
namespace {

// Fixed-point exponent of the convolution arithmetic: every term is exact in 2^-kPoint units.
constexpr int32_t kPoint = 32;

// Only int8 and int16 saturate, for example 200 becomes 127 in int8. Other element types, int32
// among them, pass through unchanged, so a wider result keeps its full 64-bit value.
int64_t Clamp(int64_t v, uint32_t element_type) {
  if (element_type == ELEMENT_TYPE_INT8) return std::clamp<int64_t>(v, -128, 127);
  if (element_type == ELEMENT_TYPE_INT16) return std::clamp<int64_t>(v, -32768, 32767);
  return v;
}

// The shifts are read from the parent of a view. An empty list means shift 0, a single entry holds
// for every channel, and a longer list is indexed by channel, where at() throws if c is past its
// end.
int32_t ShiftOf(const Tensor& t, uint32_t c) {
  const std::vector<int8_t>& shifts = t.GetParentOrSelf()->attributes->shifts;
  if (shifts.empty()) return 0;
  return shifts.size() == 1 ? shifts[0] : shifts.at(c);
}

// Brings a value with its own shift to the common unit of 2^-32: 3 at shift 4 becomes 3 * 2^28.
// The two checks accept shifts from -8 to 32. Multiplying instead of shifting left keeps negative
// values well defined.
int64_t Scaled(int64_t value, int32_t shift) {
  const int32_t e = kPoint - shift;
  EXPECT_GE(e, 0);
  EXPECT_LE(e, 40);
  return value * (int64_t{1} << e);
}

// Flat NHWC offset with channels fastest. In a 1x2x3x4 tensor, (0, 1, 2, 3) gives ((0 * 2 + 1) * 3
// + 2) * 4 + 3 = 23, the last of 24 elements. The cast comes first so that the products are formed
// in size_t and not in 32 bits.
size_t Index(const T4<uint32_t>& d, uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
  return ((static_cast<size_t>(n) * d.h + h) * d.w + w) * d.c + c;
}

}  // namespace

// Widens the stored constants to int64. For a view this returns the elements of the whole parent,
// in the parent's order. An unsupported element type records a test failure and returns an empty
// vector.
std::vector<int64_t> DataOf(const Tensor& t) {
  std::vector<int64_t> out;
  const Tensor& root = *t.GetParentOrSelf();
  switch (root.GetElementType()) {
    case ELEMENT_TYPE_INT8:
      for (int8_t v : root.GetData<int8_t>()) out.push_back(v);
      break;
    case ELEMENT_TYPE_INT16:
      for (int16_t v : root.GetData<int16_t>()) out.push_back(v);
      break;
    case ELEMENT_TYPE_INT32:
      for (int32_t v : root.GetData<int32_t>()) out.push_back(v);
      break;
    default:
      ADD_FAILURE() << "no data of element type " << root.GetElementType() << " in " << t.name;
  }
  return out;
}

// Values are keyed by the tensor's address. Constants are loaded on their first read, while a
// feature must have been given or computed before. RunConv holds several of the returned
// references across further calls, so inserting into values_ must not move the vectors already
// there.
const std::vector<int64_t>& IntEvaluator::Get(const Tensor& tensor) {
  auto it = values_.find(&tensor);
  if (it != values_.end()) return it->second;
  if (tensor.IsWeight() || tensor.IsBias() || tensor.IsLiteral()) return values_[&tensor] = DataOf(tensor);
  ADD_FAILURE() << "tensor " << tensor.name << " is read before it has values";
  // The zeros have the tensor's real size, so evaluation can go on after the failure, and storing
  // them means that the same tensor is reported only once.
  return values_[&tensor] = std::vector<int64_t>(tensor.GetRealDim().reduceMultiply(), 0);
}

// Evaluates the instructions in list order, so producers must come before their consumers. A fatal
// assertion in a helper such as RunConv leaves only that helper: the loop continues, and the
// output left unwritten shows up as a second failure when a later instruction reads it.
void IntEvaluator::Run(const std::vector<std::shared_ptr<Inst>>& insts) {
  for (const auto& p : insts) {
    const Inst& inst = *p;
    const Tensor& y = *inst.outputs.at(0);
    const size_t count = y.GetRealDim().reduceMultiply();
    switch (inst.GetType()) {
      case CONV:
        RunConv(inst);
        break;
      case SLICE_FILL:
        RunSliceFill(inst);
        break;
      case RESHAPE:
        RunReshape(inst);
        break;
      case CONCAT_SPLIT:
        RunConcatSplit(inst);
        break;
      case SUM:
        RunSum(inst);
        break;
      case CHANNELSUM:
        RunChannelSum(inst);
        break;
      case TRANSPOSE:
        RunTranspose(inst);
        break;
      case ELEMENTWISE:
      case MIN_MAX: {
        bool is_max = false;
        if (inst.GetType() == ELEMENTWISE) {
          const int32_t mode = static_cast<const ElementwiseInst&>(inst).mode;
          if (mode == ElementwiseInst::MUL || mode == ElementwiseInst::ARITH_SHIFT_WITH_SHIFTS) {
            RunProductOrCast(inst);
            break;
          }
          // Of the remaining elementwise modes, 16 takes the maximum and 17 the minimum. Another
          // mode ends the whole run here, because the assertion returns from Run itself.
          ASSERT_TRUE(mode == 16 || mode == 17) << inst.name;
          is_max = mode == 16;
        } else {
          is_max = static_cast<const MinMaxInst&>(inst).min_max_mode_ == 1;
        }
        // The first input is copied as the running result and then folded with the others, so it
        // must already have the output's full size; only the later inputs may be per-channel
        // constants.
        std::vector<int64_t> out = Get(*inst.inputs.at(0));
        for (size_t k = 1; k < inst.inputs.size(); ++k) {
          const std::vector<int64_t>& v = Get(*inst.inputs[k]);
          // A per-channel constant (1x1x1xC) repeats along the NHWC order, channels fastest.
          const bool per_channel = v.size() != count && v.size() != 0 && count % v.size() == 0;
          for (size_t i = 0; i < count; ++i) {
            // With 12 output elements and 3 constants, element 7 uses constant 7 % 3 = 1, its
            // channel. A shorter input whose size does not divide the count makes at() throw.
            const int64_t b = v.at(per_channel ? i % v.size() : i);
            out[i] = is_max ? std::max(out[i], b) : std::min(out[i], b);
          }
        }
        values_[&y] = std::move(out);
        break;
      }
      case LUT: {
        // The cast is to a reference, so an attribute of another table kind throws std::bad_cast
        // instead of being misread.
        const auto& attr = dynamic_cast<const lut::LutAttrV31ForInt8&>(*static_cast<const LutInst&>(inst).lut_attr);
        std::vector<int64_t> out;
        // The table is indexed by the byte pattern of the int8 value: 0 to 127 use the first half,
        // -128 maps to entry 128 and -1 to entry 255. The even-channel table serves odd channels
        // too.
        for (int64_t v : Get(*inst.inputs.at(0))) out.push_back(attr.even_channel_table[static_cast<uint8_t>(v)]);
        values_[&y] = std::move(out);
        break;
      }
      case SCALE_RELU: {
        // The exact result in 2^-kScaleReluFractionBits units, before any rounding or saturation.
        const auto& relu = static_cast<const ScaleRelu&>(inst);
        const uint32_t ch = y.GetRealDim().c;
        std::vector<int64_t> out;
        const std::vector<int64_t>& x = Get(*inst.inputs.at(0));
        for (size_t i = 0; i < count; ++i) {
          const size_t c = relu.scale_values_.size() == 1 ? 0 : i % ch;
          const int64_t k = relu.scale_values_.at(c);
          const int32_t s = relu.scale_shifts_.at(relu.scale_shifts_.size() == 1 ? 0 : c);
          const int64_t v = x[i] * (int64_t{1} << kScaleReluFractionBits);
          // Negative inputs are multiplied by k / 2^s: with k = 3 and s = 2, -4 becomes -3, stored
          // as -3 * 2^kScaleReluFractionBits. The division is exact while s is at most
          // kScaleReluFractionBits; beyond that it truncates toward zero. Whoever reads y must
          // allow for the extra fraction bits.
          out.push_back(x[i] >= 0 ? v : v * k / (int64_t{1} << s));
        }
        values_[&y] = std::move(out);
        break;
      }
      default:
        FAIL() << "the evaluator does not know " << inst.name << " (type " << inst.GetType() << ")";
    }
  }
}

// Sums the products, the bias and the optional fourth input exactly, and rounds once at the end.
// Rounding the parts separately could change the last bit, which would hide or invent differences
// between two instruction sequences.
void IntEvaluator::RunConv(const Inst& inst) {
  const auto& conv = static_cast<const ConvInst&>(inst);
  // Windows of stride 1 over zero padding: the unit convolutions and small windows of the passes.
  ASSERT_EQ(conv.stride, (HwPair<uint32_t>{1, 1})) << conv.name;
  const uint32_t kh = conv.kernel[0];
  const uint32_t kw = conv.kernel[1];
  const Tensor& x = *conv.inputs.at(0);
  const Tensor& w = *conv.inputs.at(1);
  const Tensor& b = *conv.inputs.at(2);
  const Tensor* sumin = conv.inputs.size() > 3 ? conv.inputs[3].get() : nullptr;
  const Tensor& y = *conv.outputs.at(0);
  const T4<uint32_t> dx = x.GetRealDim();
  const T4<uint32_t> dy = y.GetRealDim();
  const uint32_t groups = conv.group_number;
  const uint32_t in_per_group = dx.c / groups;
  const uint32_t out_per_group = dy.c / groups;
  const std::vector<int64_t>& xv = Get(x);
  const std::vector<int64_t>& wv = Get(w);
  const std::vector<int64_t>& bv = Get(b);
  const std::vector<int64_t>* sv = sumin != nullptr ? &Get(*sumin) : nullptr;
  // The weights are laid out by output channel, kernel row, kernel column, then input channel
  // within the group. This size check protects the unchecked wv[tap] below.
  ASSERT_EQ(wv.size(), static_cast<size_t>(dy.c) * kh * kw * in_per_group) << conv.name;
  std::vector<int64_t> out(dy.reduceMultiply());
  for (uint32_t n = 0; n < dy.n; ++n) {
    for (uint32_t h = 0; h < dy.h; ++h) {
      for (uint32_t ww = 0; ww < dy.w; ++ww) {
        for (uint32_t o = 0; o < dy.c; ++o) {
          // First input channel of the group that o belongs to. With 8 inputs, 4 outputs and 2
          // groups, o = 3 gives 3 / 2 * 4 = 4, so it reads channels 4 to 7.
          const uint32_t first = o / out_per_group * in_per_group;
          // The total is in units of 2^-32. The later right shift rounds toward minus infinity: a
          // sum of about -0.1 at output shift 4 is -1.6 steps and becomes -2, not -1.
          int64_t total = 0;
          for (uint32_t r = 0; r < kh; ++r) {
            for (uint32_t s = 0; s < kw; ++s) {
              // Signed arithmetic lets positions in the padding go negative: with padding 1, h = 0
              // and r = 0 give -1. Such taps are skipped, which equals multiplying by zero.
              const int64_t ih = static_cast<int64_t>(h) + r - conv.padding[0];
              const int64_t iw = static_cast<int64_t>(ww) + s - conv.padding[1];
              if (ih < 0 || iw < 0 || ih >= dx.h || iw >= dx.w) continue;
              for (uint32_t j = 0; j < in_per_group; ++j) {
                const size_t tap = ((static_cast<size_t>(o) * kh + r) * kw + s) * in_per_group + j;
                const int64_t product =
                    xv[Index(dx, n, static_cast<uint32_t>(ih), static_cast<uint32_t>(iw), first + j)] * wv[tap];
                // The shifts of the factors add up in a product: 4 and 7 give 11, hence a scale of
                // 2^21. Both may differ by channel, so each term is scaled before it is added.
                total += Scaled(product, ShiftOf(x, first + j) + ShiftOf(w, o));
              }
            }
          }
          total += Scaled(bv.at(bv.size() == 1 ? 0 : o), ShiftOf(b, o));
          const size_t at = Index(dy, n, h, ww, o);
          // The fourth input is read at the output's own offset, so it must have the output's
          // shape. Its shift may differ from the output's, as it is aligned here.
          if (sv != nullptr) total += Scaled(sv->at(at), ShiftOf(*sumin, o));
          // Floor into the output's fixed point, then ReLU and saturation.
          int64_t v = total >> (kPoint - ShiftOf(y, o));
          if (conv.has_relu) v = std::max<int64_t>(v, 0);
          out[at] = Clamp(v, y.GetElementType());
        }
      }
    }
  }
  values_[&y] = std::move(out);
}

void IntEvaluator::RunSliceFill(const Inst& inst) {
  const auto& s = static_cast<const SliceFillInst&>(inst);
  const Tensor& x = *s.inputs.at(0);
  const Tensor& y = *s.outputs.at(0);
  const T4<uint32_t> dx = x.GetRealDim();
  const T4<uint32_t> dy = y.GetRealDim();
  // The optional second input is the background that the slice overwrites; without it, positions
  // not written stay 0.
  std::vector<int64_t> out = s.inputs.size() > 1 ? Get(*s.inputs[1]) : std::vector<int64_t>(dy.reduceMultiply(), 0);
  const std::vector<int64_t>& xv = Get(x);
  const auto& b = s.begin_;
  const auto& e = s.end_;
  const auto& st = s.step_;
  const auto& ob = s.output_begin_;
  const auto& os = s.output_step_;
  for (int32_t n = b.n, on = ob.n; n < e.n; n += st.n, on += os.n) {
    for (int32_t h = b.h, oh = ob.h; h < e.h; h += st.h, oh += os.h) {
      for (int32_t w = b.w, ow = ob.w; w < e.w; w += st.w, ow += os.w) {
        // Source and destination advance together, each by its own step, and the end is exclusive.
        // With begin 0, end 4, step 2, output begin 1 and output step 1, channels 0 and 2 of x go
        // to channels 1 and 2 of y.
        for (int32_t c = b.c, oc = ob.c; c < e.c; c += st.c, oc += os.c) {
          out.at(Index(dy, on, oh, ow, oc)) = xv.at(Index(dx, n, h, w, c));
        }
      }
    }
  }
  values_[&y] = std::move(out);
}

void IntEvaluator::RunReshape(const Inst& inst) {
  const auto& r = static_cast<const ReshapeInst&>(inst);
  const Tensor& x = *r.inputs.at(0);
  const Tensor& y = *r.outputs.at(0);
  const T4<uint32_t> dx = x.GetRealDim();
  const T4<uint32_t> dy = y.GetRealDim();
  const uint32_t fh = r.factor_h_;
  const uint32_t fw = r.factor_w_;
  const uint32_t blocks = fh * fw;
  const std::vector<int64_t>& xv = Get(x);
  std::vector<int64_t> out(dy.reduceMultiply());
  const int32_t mode = r.reshape_mode_;
  ASSERT_TRUE(mode == 0 || mode == 1 || mode == 2 || mode == 4) << r.name;
  // Modes 0 and 1 fold a block of positions of x into channels of y, 2 and 4 unfold; the
  // consecutive modes put block b at channels [b C, (b + 1) C), the interleaved ones at c * blocks + b.
  const bool fold = mode == 0 || mode == 1;
  const bool interleaved = mode == 1 || mode == 4;
  // The small side has fewer positions and blocks times the channels. Looping over it gives
  // folding and unfolding one index mapping, so for equal factors mode 2 undoes mode 0 and mode 4
  // undoes mode 1.
  const T4<uint32_t>& small = fold ? dy : dx;
  const T4<uint32_t>& big = fold ? dx : dy;
  const uint32_t c_big = big.c;
  for (uint32_t n = 0; n < small.n; ++n) {
    for (uint32_t h = 0; h < small.h; ++h) {
      for (uint32_t w = 0; w < small.w; ++w) {
        for (uint32_t bh = 0; bh < fh; ++bh) {
          for (uint32_t bw = 0; bw < fw; ++bw) {
            const uint32_t b = bh * fw + bw;
            for (uint32_t c = 0; c < c_big; ++c) {
              // For 2 x 2 blocks and 3 channels, block 2 (bh = 1, bw = 0) and c = 1 give channel 2
              // * 3 + 1 = 7 when consecutive and 1 * 4 + 2 = 6 when interleaved.
              const uint32_t cs = interleaved ? c * blocks + b : b * c_big + c;
              const size_t at_big = Index(big, n, h * fh + bh, w * fw + bw, c);
              const size_t at_small = Index(small, n, h, w, cs);
              if (fold) {
                out.at(at_small) = xv.at(at_big);
              } else {
                out.at(at_big) = xv.at(at_small);
              }
            }
          }
        }
      }
    }
  }
  values_[&y] = std::move(out);
}

// The same seed repeats the same values with a given standard library. They cover the full int8
// range, -128 included, but are drawn as int32_t because the standard distribution does not
// support 8-bit types.
std::vector<int64_t> RandomInt8(size_t count, uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_int_distribution<int32_t> dist(-128, 127);
  std::vector<int64_t> v(count);
  for (int64_t& x : v) x = dist(engine);
  return v;
}

// Inputs laid end to end along the direction form one whole; each output is the piece of that
// whole starting at its single-output offset (unset: 0), or the outputs cut it in order.
void IntEvaluator::RunConcatSplit(const Inst& inst) {
  const auto& cs = static_cast<const ConcatSplitInst&>(inst);
  const auto d = static_cast<uint32_t>(cs.direction);
  T4<uint32_t> whole = inst.inputs.at(0)->GetRealDim();
  // Only the extent along the direction is summed; the other three come from the first input, so
  // the remaining inputs must agree with it there.
  whole.dim(d) = 0;
  for (const auto& in : inst.inputs) whole.dim(d) += in->GetRealDim().dim(d);
  auto index = [](const T4<uint32_t>& e, uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
    return ((static_cast<size_t>(n) * e.h + h) * e.w + w) * e.c + c;
  };
  std::vector<int64_t> all(whole.reduceMultiply(), 0);
  uint32_t at = 0;
  for (const auto& in : inst.inputs) {
    const T4<uint32_t> e = in->GetRealDim();
    const std::vector<int64_t>& v = Get(*in);
    for (uint32_t n = 0; n < e.n; ++n)
      for (uint32_t h = 0; h < e.h; ++h)
        for (uint32_t w = 0; w < e.w; ++w)
          for (uint32_t c = 0; c < e.c; ++c) {
            T4<uint32_t> p{n, h, w, c};
            // For inputs of 4 and 6 channels joined by channel, channel 2 of the second lands at 4
            // + 2 = 6.
            p.dim(d) += at;
            all[index(whole, p.n, p.h, p.w, p.c)] = v[index(e, n, h, w, c)];
          }
    at += e.dim(d);
  }
  uint32_t offset = 0;
  // The largest int32 marks an unset offset. With several outputs the field is ignored.
  if (inst.outputs.size() == 1 && cs.fixed_offset != std::numeric_limits<int32_t>::max()) {
    offset = static_cast<uint32_t>(cs.fixed_offset);
  }
  for (const auto& out : inst.outputs) {
    const T4<uint32_t> e = out->GetRealDim();
    std::vector<int64_t> v(e.reduceMultiply(), 0);
    for (uint32_t n = 0; n < e.n; ++n)
      for (uint32_t h = 0; h < e.h; ++h)
        for (uint32_t w = 0; w < e.w; ++w)
          for (uint32_t c = 0; c < e.c; ++c) {
            T4<uint32_t> p{n, h, w, c};
            p.dim(d) += offset;
            v[index(e, n, h, w, c)] = all.at(index(whole, p.n, p.h, p.w, p.c));
          }
    values_[out.get()] = std::move(v);
    // The next output starts where this one ends: outputs of 4 and 6 channels read from offsets 0
    // and 4.
    offset += e.dim(d);
  }
}

}  // namespace qxdk::testing

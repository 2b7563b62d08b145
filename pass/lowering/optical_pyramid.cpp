// The optical pyramid lowering: PassOpticalPyramid replaces every pyramid by int8 conversions and
// per-level chains of convolutions, border instructions and gradient conversions.
#include "pass/lowering/optical_pyramid.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/elementwise_insts.h"
#include "inst/layer_group_predicates.h"
#include "inst/shape_insts.h"
#include "inst/tensor_attributes.h"
#include "inst/view_insts.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/support_rules.h"
#include "pass/graph/constant_tensor_factories.h"
#include "pass/graph/lowering_services.h"
#include "pass/lowering/clone_tensor_with_dims.h"
#include "pass/lowering/inst_factories.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

using D = T4<uint32_t>;
using I4 = T4<int32_t>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// The row sums to 16, so its outer product with itself sums to 256, which MakePyrDownConv cancels
// with eight extra bits of weight shift. The largest product is 6 * 6 = 36, well inside int8.
constexpr int32_t kBinomial[5] = {1, 4, 6, 4, 1};
// Rows are H offsets -1, 0, +1, columns W offsets -1, 0, +1.
constexpr int32_t kScharrW[3][3] = {{-3, 0, 3}, {-10, 0, 10}, {-3, 0, 3}};
// This is the transpose of kScharrW. The entries of either kernel sum to zero, so the constant
// offset between uint8 pixels and their int8 image drops out of the gradients.
constexpr int32_t kScharrH[3][3] = {{-3, -10, -3}, {0, 0, 0}, {3, 10, 3}};
// The int8 image of the uint8 value 0: the constant border of mode 4.
constexpr int32_t kPadValue = -128;

// Row-major position with c running fastest. For dims {2, 5, 3, 4}, element (1, 0, 0, 0) lies at
// ((1 * 5 + 0) * 3 + 0) * 4 + 0 = 60.
size_t At(const D& dims, uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
  return ((static_cast<size_t>(n) * dims.h + h) * dims.w + w) * dims.c + c;
}

I4 Signed(const D& d) {
  return {static_cast<int32_t>(d.n), static_cast<int32_t>(d.h), static_cast<int32_t>(d.w), static_cast<int32_t>(d.c)};
}

std::string Decimal(int64_t v) { return std::to_string(v); }

std::string List(const std::vector<uint32_t>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) text += (i == 0 ? "" : ",") + std::to_string(values[i]);
  return text + "]";
}

// The W of the block of the folded layout: the border unit works on whole blocks.
uint32_t FoldedBlockW() { return GetLayoutBlockShape(LAYOUT_NHCW_8W4C).w; }

// A root copy of `source` (its attributes, its first shift only, no model role) with new dims.
std::shared_ptr<Tensor> RootCopy(const std::string& name, Tensor& source, const D& dims) {
  return CloneTensorWithDims(name, source, dims);
}

// Makes a scratch int8 tensor that is passed to an instruction as one of its inputs. It takes the
// shift given by the caller, so values held in it keep the scale of the data they come from.
std::shared_ptr<Tensor> WorkBuffer(const std::string& name, const D& dims, int8_t shift) {
  auto buffer = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  buffer->SetDefaultDimVectorMapper(false);
  buffer->SetRealDim(dims);
  buffer->attributes->is_channel_vector = false;
  buffer->SetShift(shift);
  return buffer;
}

// Guards writes to attributes: changing them through a tensor that is not a root is refused with
// an error.
TensorAttributes& RootAttributesOf(Tensor& t) {
  if (!t.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  return *t.attributes;
}

// The pyramid's output at index v; a negative index is a broken level numbering.
std::shared_ptr<Tensor>& GradientOutput(OpticalPyramidInst& pyramid, int32_t level) {
  // A level without an entry makes at() throw. The result refers to the slot in pyramid.outputs,
  // not to a copy of the pointer, so it follows later changes of that slot.
  const int32_t v = pyramid.grad_output_index.at(level);
  QXDK_ASSERT(v >= 0);
  return pyramid.outputs.at(static_cast<size_t>(v));
}

// The output range runs from zero to the real dims of `out`, so end minus begin must equal those
// dims along each axis.
std::shared_ptr<SliceFillInst> MakeWholeOutputSlice(const std::string& name, const std::shared_ptr<Tensor>& in,
                                                    const std::shared_ptr<Tensor>& out, const I4& begin,
                                                    const I4& end) {
  return MakeSliceFillInst(name, {in}, {out}, begin, end, I4{1, 1, 1, 1}, I4{0, 0, 0, 0}, Signed(out->GetRealDim()),
                           I4{1, 1, 1, 1});
}

std::shared_ptr<PadInst> MakeOnePixelPad(const std::string& name, const std::shared_ptr<Tensor>& in,
                                         const std::shared_ptr<Tensor>& out) {
  auto pad = MakePadInst(name, in, out);
  pad->pad_mode_ = 0;
  pad->pad_value_ = kPadValue;
  // The order is n, h, w, c. On a folded tensor one W step is a group of four pixels, so this pads
  // four pixels per side there, of which the 3x3 gradient uses the nearest one.
  pad->pad_before_ = {0, 1, 1, 0};
  pad->pad_after_ = {0, 1, 1, 0};
  return pad;
}

// A whole-pixel region read of the resizer: origin, size and step (h, w), no fractional bits.
std::shared_ptr<RoiResizeInst> MakeStripRead(const std::string& name, const std::shared_ptr<Tensor>& in,
                                             const std::shared_ptr<Tensor>& out, const HwPair<int32_t>& origin,
                                             const HwPair<int32_t>& size, const HwPair<int32_t>& step) {
  auto read = MakeInst<RoiResizeInst>(name, in, out, origin, size, step, HwPair<int32_t>{0, 0}, 0, 2);
  read->interpolate_with_rounding_ = false;
  return read;
}

}  // namespace

// ---- Constant tables ----

std::vector<int8_t> PyramidBinomialKernel() {
  // Gives 25 weights, H outer and W inner, from 1 in the corners to 36 in the centre.
  std::vector<int8_t> k;
  for (int32_t r : kBinomial) {
    for (int32_t s : kBinomial) k.push_back(static_cast<int8_t>(r * s));
  }
  return k;
}

// Builds the 5x5 binomial for input whose channels are four neighbouring pixels. A window of three
// groups spans twelve pixels, and each of the two output channels is one kept pixel of the middle
// group, two input pixels apart.
std::vector<int8_t> FoldedPyrDownWeight() {
  const D dims{2, 5, 3, 4};
  std::vector<int8_t> w(dims.reduceMultiply(), 0);
  for (uint32_t k = 0; k < 2; ++k) {
    for (uint32_t r = 0; r < 5; ++r) {
      for (uint32_t j = 0; j < 3; ++j) {
        for (uint32_t c = 0; c < 4; ++c) {
          // s is the tap that pixel c of group j meets for output k. For k = 1 the centre tap s =
          // 2 needs 4 * j + c = 6, which is j = 1, c = 2: the third pixel of the middle group.
          // Pixels outside taps 0 to 4 keep weight zero.
          const int32_t s = static_cast<int32_t>(4 * j + c) - 2 - 2 * static_cast<int32_t>(k);
          if (s >= 0 && s <= 4) w[At(dims, k, r, j, c)] = static_cast<int8_t>(kBinomial[r] * kBinomial[s]);
        }
      }
    }
  }
  return w;
}

std::vector<int8_t> SqueezePaddingWeight() {
  const D dims{4, 1, 2, 2};
  std::vector<int8_t> w(dims.reduceMultiply(), 0);
  // Output o copies channel o % 2 of window position o / 2, so two neighbouring groups of two
  // pixels become one group of four in pixel order. For o = 3 that is channel 1 of the second
  // group.
  for (uint32_t o = 0; o < 4; ++o) w[At(dims, o, 0, o / 2, o % 2)] = 1;
  return w;
}

namespace {

// Makes a 16x16 selection that permutes channels inside each run of four and never across runs.
// With the order {0, 3, 2, 1}, output 5 takes input 4 + 3 = 7.
std::vector<int8_t> BorderSelection(const uint32_t (&order)[4]) {
  const D dims{16, 1, 1, 16};
  std::vector<int8_t> w(dims.reduceMultiply(), 0);
  for (uint32_t o = 0; o < 16; ++o) w[At(dims, o, 0, 0, o / 4 * 4 + order[o % 4])] = 1;
  return w;
}

}  // namespace

// Mirrors about pixel 0: positions -3, -2 and -1 take pixels 3, 2 and 1. Position -4 would need
// pixel 4 from the next group, so its entry is a filler; the kernels here reach at most two pixels
// past the edge.
std::vector<int8_t> BorderInterpolateLeftWeight() { return BorderSelection({0, 3, 2, 1}); }
// Mirrors about the last pixel of a group: the three positions after it take channels 2, 1 and 0.
// The fourth would need a pixel of the previous group and holds a filler that the kernels do not
// reach.
std::vector<int8_t> BorderInterpolateRightWeight() { return BorderSelection({2, 1, 0, 3}); }

// Computes both Scharr gradients for four pixels at once: channel 2p is the W gradient of pixel p
// and channel 2p + 1 its H gradient. The order of these channels is what ConvertGradientWeight
// works on afterwards.
std::vector<int8_t> FoldedGradientWeight() {
  const D dims{8, 3, 3, 4};
  std::vector<int8_t> w(dims.reduceMultiply(), 0);
  for (uint32_t p = 0; p < 4; ++p) {
    for (uint32_t r = 0; r < 3; ++r) {
      for (uint32_t j = 0; j < 3; ++j) {
        for (uint32_t c = 0; c < 4; ++c) {
          // t is the kernel column that pixel c of group j meets for pixel p. For p = 3 the last
          // column t = 2 needs 4 * j + c = 8, so j = 2, c = 0: the first pixel of the next group,
          // which is why the window spans three groups.
          const int32_t t = static_cast<int32_t>(4 * j + c) - 3 - static_cast<int32_t>(p);
          if (t < 0 || t > 2) continue;
          w[At(dims, 2 * p, r, j, c)] = static_cast<int8_t>(kScharrW[r][t]);
          w[At(dims, 2 * p + 1, r, j, c)] = static_cast<int8_t>(kScharrH[r][t]);
        }
      }
    }
  }
  return w;
}

std::vector<int8_t> ConvertGradientWeight() {
  const D dims{4, 1, 3, 4};
  std::vector<int8_t> w(dims.reduceMultiply(), 0);
  // Each pair is the W position and the channel that one output copies. Outputs 0 and 1 read
  // position 0, outputs 2 and 3 read position 1, with channel 3 before channel 2 in both; position
  // 2 of the window has weight zero throughout.
  const uint32_t picks[4][2] = {{0, 3}, {0, 2}, {1, 3}, {1, 2}};
  for (uint32_t o = 0; o < 4; ++o) w[At(dims, o, 0, picks[o][0], picks[o][1])] = 1;
  return w;
}

// The W kernel comes first, so output channel 0 is the W gradient and channel 1 the H gradient,
// matching the order in the folded chain.
std::vector<int8_t> NativeScharrWeight() {
  std::vector<int8_t> w;
  for (const auto* kernel : {&kScharrW, &kScharrH}) {
    for (const auto& row : *kernel) {
      for (int32_t v : row) w.push_back(static_cast<int8_t>(v));
    }
  }
  return w;
}

// ---- Descriptions of model outputs ----

void DescribePyramidOutput(const OpticalPyramidInst& pyramid, bool folded, bool gradient, int32_t level,
                           Tensor& output) {
  // The four-entry lists alternate W and H sides. For a padding of 20, a is 32 and q is 20. A
  // folded scalar level then gets pixels {32, 32, 32, 32} but dims {8, 32, 8, 32}, since one W
  // step holds four pixels.
  const uint32_t p = static_cast<uint32_t>(pyramid.padding_pixel);
  const uint32_t a = AlignCeil(p, 16);
  const uint32_t q = AlignCeil(p, 4);
  std::vector<uint32_t> pixels, dim, bytes, padding;
  if (folded && !gradient) {
    pixels = {a, a, a, a};
    dim = {a / 4, a, a / 4, a};
    bytes = pixels;
    padding = dim;
  } else if (folded) {
    // A folded gradient has one W position of four int8 elements per pixel, so its dims equal its
    // pixels while the bytes along W are four times larger: a padding of 20 gives bytes {80, 20,
    // 80, 20}.
    pixels = {q, q, q, q};
    dim = pixels;
    bytes = {4 * q, q, 4 * q, q};
    padding = pixels;
  } else {
    pixels = {p, p, p, p};
    dim = {a, p, a, p};
    bytes = gradient ? std::vector<uint32_t>{2 * a, p, 2 * a, p} : pixels;
    padding = dim;
  }
  std::string line = "{\"task\": \"optical_pyramid\", \"output_padding_pixels\": " + List(pixels) +
                     ", \"output_type\": \"" + (gradient ? "gradient" : "scalar") +
                     "\", \"output_layer\": " + Decimal(level);
  if (!gradient) line += std::string(", \"element_type\": \"") + (pyramid.scalar_unsigned ? "uint8" : "int8") + "\"";
  line += ", \"output_padding_dim\": " + List(dim) + ", \"output_padding_bytes\": " + List(bytes) + "}\n";
  RootAttributesOf(output).annotation = line;
  // The padding set on the tensor is the same list as output_padding_dim in the annotation; a
  // change to one has to reach the other.
  output.SetDdrPadding(padding);
}

// ---- Shared building blocks ----

std::shared_ptr<ConvInst> MakePyrDownConv(const std::string& name, const std::shared_ptr<Tensor>& input,
                                          const std::shared_ptr<Tensor>& output, const std::vector<int8_t>& weight_data,
                                          const T4<uint32_t>& weight_dims, const HwPair<uint32_t>& kernel,
                                          const HwPair<int32_t>& padding, const HwPair<uint32_t>& stride) {
  // The product has the input shift plus the weight shift, which is eight more than the output
  // shift whatever the input shift is. With both feature shifts 0, a weighted sum of 384 stands
  // for 1.5, and the bias of 1 at shift 1 adds 0.5.
  const int32_t out_shift = output->GetShifts().at(0);
  const int32_t in_shift = input->GetShifts().at(0);
  // The weight shift divides the sum by 256; the bias of 1 at one more bit rounds half up.
  auto weight = MakeWeightTensor("pyrdown_" + name, weight_dims, weight_data, out_shift + 8 - in_shift);
  auto bias = MakeBiasTensor("pyrdown_" + name, {weight_dims.n, 1, 1, 1}, std::vector<int32_t>(weight_dims.n, 1),
                             out_shift + 1);
  return MakeConvInst(name + "_conv_for_pyrdown", input, weight, bias, nullptr, output, kernel, padding, stride, 1);
}

// Collects the inputs of a border instruction in the order both folded chains pass them: feature,
// left weight, shared zero bias, right weight, then two scratch buffers one and two blocks wide.
std::vector<std::shared_ptr<Tensor>> MakeBorderInterpolateInputs(uint32_t block_w,
                                                                 const std::shared_ptr<Tensor>& feature,
                                                                 const T4<uint32_t>& extended_dims) {
  const D weight_dims{16, 1, 1, 16};
  const int8_t shift = feature->GetShifts().at(0);
  const std::string buffer_name = "Buffer_left_for_border_interpolate_" + feature->name;
  const D& e = extended_dims;
  return {feature,
          MakeWeightTensor("border_interpolate_left", weight_dims, BorderInterpolateLeftWeight(), 0),
          MakeBiasTensor("border_interpolate", {16, 1, 1, 1}, std::vector<int32_t>(16, 0), 0),
          MakeWeightTensor("border_interpolate_right", weight_dims, BorderInterpolateRightWeight(), 0),
          WorkBuffer(buffer_name, {e.n, e.h, block_w, e.c}, shift),
          WorkBuffer(buffer_name, {e.n, e.h, 2 * block_w, e.c}, shift)};
}

// ---- Folded chains ----

void AppendFoldedPyramidLevel(const OpticalPyramidInst& pyramid, int32_t level, const std::shared_ptr<Tensor>& prev,
                              const std::shared_ptr<Tensor>& cur, PyramidInsts& created) {
  // The W dims count groups of four pixels. A previous level 64 pixels wide has in.w = 16 and
  // gives out.w = 8; the intermediate then holds 16 groups of two pixels.
  const D in = prev->GetRealDim();
  const D out = cur->GetRealDim();
  const std::string s = pyramid.name + "_scalar_" + Decimal(level);
  const uint32_t b = FoldedBlockW();
  // The convolution makes two pixels per group; the regrouping below packs them by four.
  auto two = RootCopy(cur->name + "_with_padding", *cur, {out.n, out.h, 2 * out.w, 2});
  // The intermediate is derived from cur, which may already carry the padding of a model output,
  // so that padding is cleared.
  two->SetDdrPadding({0, 0, 0, 0});
  const D weight_dims{2, 5, 3, 4};
  if (pyramid.border_mode == 4) {
    // The stride halves H only, because W is already halved by making two output pixels per group
    // of four. One padded group on either side covers the two pixels the kernel reaches beyond the
    // edge.
    created.push_back(MakePyrDownConv(s, prev, two, FoldedPyrDownWeight(), weight_dims, {5, 3}, {2, 1}, {2, 1}));
  } else if (pyramid.border_mode == 2) {
    // The left border is one full block and the right border fills up to a block boundary. For b =
    // 8 and in.w = 20 the width is 16 + 16 = 32, that is 8 left, 20 data and 4 right. When in.w is
    // a multiple of b, the right border is a whole block, so it is never empty.
    const D ext_dims{in.n, in.h + 4, AlignFloor(in.w, b) + 2 * b, 4};
    auto ext = RootCopy("Border_interpolate_" + prev->name, *prev, ext_dims);
    auto border = MakeInst<BorderInterpolateInst>("border_interpolate_" + s,
                                                  MakeBorderInterpolateInputs(b, prev, ext_dims), Tensors{ext});
    border->values = {b, 2, b - in.w % b, 2};
    // One group of mirrored pixels on each side and two mirrored rows above and below.
    const std::string slice_name = "Slice_after_border_interpolate_" + s;
    auto sliced = RootCopy(slice_name, *prev, {in.n, in.h + 4, in.w + 2, 4});
    // The data starts at W position b, so starting at b - 1 keeps exactly one mirrored group on
    // the left. The range of in.w + 2 positions then also ends one group past the data.
    const int32_t first = static_cast<int32_t>(b) - 1;
    auto slice = MakeWholeOutputSlice(
        slice_name, ext, sliced, I4{0, 0, first, 0},
        I4{static_cast<int32_t>(in.n), static_cast<int32_t>(in.h + 4), first + static_cast<int32_t>(in.w + 2), 4});
    slice->work_mode_ = 3;
    // The border is already part of the sliced tensor, so the convolution pads nothing. Its W size
    // is in.w + 2 - 3 + 1 = in.w, the width of the intermediate.
    auto conv = MakePyrDownConv(s, sliced, two, FoldedPyrDownWeight(), weight_dims, {5, 3}, {0, 0}, {2, 1});
    created.push_back(border);
    created.push_back(slice);
    created.push_back(conv);
  } else {
    const std::string message = FormatToString("PassOpticalPyramid: \"", pyramid.name, "\" level ", level,
                                               ": border mode ", pyramid.border_mode, " of a folded pyramid");
    QXDK_NOT_IMPLEMENTED(message.c_str());
  }
  const D squeeze_dims{4, 1, 2, 2};
  auto weight = MakeWeightTensor("squeeze_padding", squeeze_dims, SqueezePaddingWeight(), 0);
  auto bias = MakeBiasTensor("squeeze_padding", {4, 1, 1, 1}, std::vector<int32_t>(4, 0), 0);
  // A window and stride of two along W halve the positions while the channels go from two to four.
  // Weight shift 0 and a zero bias leave the values unchanged. This instruction writes cur and
  // must stay last in the chain, since the caller redirects the output of created.back().
  created.push_back(MakeInst<ConvInst>("conv_to_squeeze_output_padding_scalar_" + Decimal(level), two, weight, bias,
                                       nullptr, cur, HwPair<uint32_t>{1, 2}, HwPair<int32_t>{0, 0},
                                       HwPair<uint32_t>{1, 2}, 1u));
}

// Runs in three steps: extend the level by one row and one group on each side, compute both
// gradients in int32, then convert them to the pyramid's gradient output. The level tensor has to
// be the int8 version.
void AppendFoldedPyramidGradient(OpticalPyramidInst& pyramid, int32_t level,
                                 const std::shared_ptr<Tensor>& level_tensor, PyramidInsts& created) {
  const std::shared_ptr<Tensor>& s = level_tensor;
  const std::shared_ptr<Tensor> g = GradientOutput(pyramid, level);
  const std::string name = pyramid.name + "_calculate_grad_" + Decimal(level);
  const uint32_t b = FoldedBlockW();
  PyramidInsts made;
  if (g->IsModelOutput()) DescribePyramidOutput(pyramid, true, true, level, *g);
  const D d = s->GetRealDim();
  const D weight_dims{8, 3, 3, 4};
  // The weight table is laid out for four pixels per group, so another channel count would mix up
  // pixels.
  if (d.c != weight_dims.c) QXDK_INTERNAL_ERROR();
  auto padded = RootCopy("Padded_" + s->name, *s, {d.n, d.h + 2, d.w + 2, 4});
  if (pyramid.border_mode == 4) {
    made.push_back(MakeOnePixelPad("Pad_for_" + name, s, padded));
  } else if (pyramid.border_mode == 2) {
    // Same block arithmetic as for the scalar levels, but with one mirrored row above and below,
    // which is as far as a 3x3 kernel reaches.
    const D ext_dims{d.n, d.h + 2, AlignFloor(d.w, b) + 2 * b, 4};
    auto ext = RootCopy("Border_interpolate_" + s->name, *s, ext_dims);
    auto border = MakeInst<BorderInterpolateInst>("Border_interpolate_" + name,
                                                  MakeBorderInterpolateInputs(b, s, ext_dims), Tensors{ext});
    border->values = {b, 1, b - d.w % b, 1};
    const int32_t first = static_cast<int32_t>(b) - 1;
    auto slice = MakeWholeOutputSlice(
        padded->name, ext, padded, I4{0, 0, first, 0},
        I4{static_cast<int32_t>(d.n), static_cast<int32_t>(d.h + 2), first + static_cast<int32_t>(d.w + 2), 4});
    slice->work_mode_ = 3;
    made.push_back(border);
    made.push_back(slice);
  } else {
    QXDK_NOT_IMPLEMENTED("Not implement this border_mode");
  }
  // Eight int32 channels per group: the W and the H gradient of each of its four pixels.
  auto wide = RootCopy(g->name + "_int32", *s, {d.n, d.h, d.w, 8});
  wide->ResetFeatureType();
  // Int8 could not hold the result: the positive weights of a kernel sum to 16, so pixels spanning
  // 255 steps can produce 16 * 255 = 4080 in either direction.
  RootAttributesOf(*wide).element_type = ELEMENT_TYPE_INT32;
  auto weight = MakeWeightTensor(name, weight_dims, FoldedGradientWeight(), 0);
  auto bias = MakeBiasTensor(name, {8, 1, 1, 1}, std::vector<int32_t>(8, 0), 0);
  made.push_back(MakeConvInst("Conv_for_" + name, padded, weight, bias, nullptr, wide, {3, 3}, {0, 0}, {1, 1}, 1));

  const D narrow_dims{4, 1, 3, 4};
  auto narrow_weight = MakeWeightTensor("convert_gradient", narrow_dims, ConvertGradientWeight(), 0);
  auto narrow_bias = MakeBiasTensor("convert_gradient", {4, 1, 1, 1}, std::vector<int32_t>(4, 0), 0);
  // A group holds eight int32 channels, and the scratch row is rounded up to 16. For d.w = 5 that
  // is 40, rounded to 48.
  const uint32_t wide_row = d.w * AlignCeil(8u, 8);
  auto buffer = WorkBuffer("Buffer_convert_gradient_" + wide->name, D{d.n, d.h, AlignCeil(wide_row, 16), 4},
                           wide->GetShifts().at(0));
  // Each pixel's two gradients take four int8 elements, whatever the gradient type says.
  RootAttributesOf(*g).element_type = ELEMENT_TYPE_INT8;
  // The factor comes to 4, so the output has one W position per pixel: five groups give 20
  // positions of four int8 elements.
  g->SetRealDim({d.n, d.h, AlignCeil(8u, 8) / 8 * 4 * d.w, 4});
  // The gradient weights have shift 0, so the gradients keep the scale of the level they are
  // computed from.
  g->SetShift(s->GetShifts().at(0));
  g->SetEndianness(0);
  made.push_back(MakeInst<ConvertGradientInst>(name, Tensors{wide, narrow_weight, narrow_bias, buffer}, Tensors{g}));
  created.insert(created.end(), made.begin(), made.end());
}

// ---- Native chains ----

void AppendNativePyramidLevel(const OpticalPyramidInst& pyramid, int32_t level, const std::shared_ptr<Tensor>& prev,
                              const std::shared_ptr<Tensor>& cur, PyramidInsts& created) {
  // In this chain a W position is a single pixel and C is 1, so the plain 5x5 kernel applies and
  // stride two halves H and W together.
  const std::string& i = pyramid.name;
  const std::string s = i + "_scalar_" + Decimal(level);
  const D kernel_dims{1, 5, 5, 1};
  if (pyramid.border_mode == 4) {
    // For this border mode the convolution pads two pixels on each side itself, so no instruction
    // comes before it.
    created.push_back(MakePyrDownConv(s, prev, cur, PyramidBinomialKernel(), kernel_dims, {5, 5}, {2, 2}, {2, 2}));
    return;
  }
  if (pyramid.border_mode != 2) {
    const std::string message = FormatToString("PassOpticalPyramid: \"", pyramid.name, "\" level ", level,
                                               ": border mode ", pyramid.border_mode, " of a native pyramid");
    QXDK_NOT_IMPLEMENTED(message.c_str());
  }
  // A mirror without repeating the edge: two-pixel strips read backwards by the resizer.
  const D d = prev->GetRealDim();
  // Signed copies are needed because the strip reads take signed origins and negative steps.
  const int32_t h = static_cast<int32_t>(d.h);
  const int32_t w = static_cast<int32_t>(d.w);
  auto top = RootCopy(i + "_top_tesor", *prev, {d.n, 2, d.w, 1});
  // The region covers rows 1 and 2 and is read backwards, so rows 2, 1 stand above row 0 and the
  // edge row is not repeated.
  created.push_back(MakeStripRead(i + "_roiresize_top", prev, top, {1, 0}, {2, w}, {-1, 1}));
  auto bottom = RootCopy(i + "_bottom_tesor", *prev, {d.n, 2, d.w, 1});
  // For h = 8 the region starts at row 5 and covers rows 5 and 6; read backwards they follow row 7
  // as 6, 5.
  created.push_back(MakeStripRead(i + "_roiresize_bottom", prev, bottom, {h - 3, 0}, {2, w}, {-1, 1}));
  auto column = RootCopy(i + "_tensor_top_bottom_concat_tesor", *prev, {d.n, d.h + 4, d.w, 1});
  created.push_back(MakeConcatSplitInst(i + "_concat_top_bottom", 1, {top, prev, bottom}, {column}, {h + 4}));
  auto left = RootCopy(i + "_left_tesor", *prev, {d.n, d.h + 4, 2, 1});
  // The side strips are cut from the column that already has its mirrored rows, not from prev.
  // That fills the corners too, so the top and bottom have to be concatenated first.
  created.push_back(MakeStripRead(i + "_roiresize_left", column, left, {0, 1}, {h + 4, 2}, {1, -1}));
  auto right = RootCopy(i + "_right_tesor", *prev, {d.n, d.h + 4, 2, 1});
  created.push_back(MakeStripRead(i + "_roiresize_right", column, right, {0, w - 3}, {h + 4, 2}, {1, -1}));
  auto ext = RootCopy("Border_interpolate_" + prev->name, *prev, {d.n, d.h + 4, d.w + 4, 1});
  created.push_back(MakeConcatSplitInst(i + "concat", 2, {left, column, right}, {ext}, {w + 4}));
  // The mirrored pixels are part of ext, so the padding is zero. For w = 8, ext is 12 wide and the
  // output (12 - 5) / 2 + 1 = 4.
  created.push_back(MakePyrDownConv(s, ext, cur, PyramidBinomialKernel(), kernel_dims, {5, 5}, {0, 0}, {2, 2}));
}

// Swaps the pyramid's gradient output for an int16 tensor and lets one convolution write it
// directly. No int32 stage is needed as in the folded chain, because magnitudes up to 4080 fit
// int16.
void AppendNativePyramidGradient(OpticalPyramidInst& pyramid, int32_t level,
                                 const std::shared_ptr<Tensor>& level_tensor, PyramidInsts& created) {
  const std::string& i = pyramid.name;
  const std::shared_ptr<Tensor>& s = level_tensor;
  std::shared_ptr<Tensor>& slot = GradientOutput(pyramid, level);
  // `slot` refers to the pyramid's own pointer, which the replacement below changes. This copy
  // keeps the old tensor alive for reading its name, dims and shift.
  const std::shared_ptr<Tensor> g0 = slot;
  std::shared_ptr<Tensor> g = g0->Clone();
  // The clone has to be detached before its element type is set, because RootAttributesOf accepts
  // root tensors only.
  g->DetachFromParent();
  g->name = g0->name;
  RootAttributesOf(*g).element_type = ELEMENT_TYPE_INT16;
  g->SetRealDim(g0->GetRealDim());
  g->SetShift(g0->GetShifts().at(0));
  pyramid.ReplaceOutput(g0.get(), g);
  // The tensor is fetched again from the pyramid, so the description and the convolution use what
  // the output slot now holds.
  g = GradientOutput(pyramid, level);
  if (g->IsModelOutput()) DescribePyramidOutput(pyramid, false, true, level, *g);

  const D d = s->GetRealDim();
  const int32_t n = static_cast<int32_t>(d.n);
  const int32_t h = static_cast<int32_t>(d.h);
  const int32_t w = static_cast<int32_t>(d.w);
  std::shared_ptr<Tensor> input;
  if (pyramid.border_mode == 4) {
    input = RootCopy("Padded_" + s->name, *s, {d.n, d.h + 2, d.w + 2, 1});
    created.push_back(MakeOnePixelPad("Pad_for_" + s->name, s, input));
  } else if (pyramid.border_mode == 2) {
    // A one-pixel mirror without repeating the edge: row 1 above, row H - 2 below, then columns.
    auto top = RootCopy(i + "_top_tesor", *s, {d.n, 1, d.w, 1});
    // A single row needs no reversal, so plain slices replace the backward strip reads used for
    // the levels. The range [1, 2) takes row 1.
    created.push_back(MakeWholeOutputSlice(i + "_slice_top", s, top, I4{0, 1, 0, 0}, I4{n, 2, w, 1}));
    auto bottom = RootCopy(i + "_bottom_tesor", *s, {d.n, 1, d.w, 1});
    // For h = 8 this is the range [6, 7), row 6, placed below row 7.
    created.push_back(MakeWholeOutputSlice(i + "_slice_bottom", s, bottom, I4{0, h - 2, 0, 0}, I4{n, h - 1, w, 1}));
    auto column = RootCopy(i + "_tensor_top_bottom_concat_tesor", *s, {d.n, d.h + 2, d.w, 1});
    created.push_back(MakeConcatSplitInst(i + "_concat_top_bottom", 1, {top, s, bottom}, {column}, {h + 2}));
    auto left = RootCopy(i + "_left_tesor", *s, {d.n, d.h + 2, 1, 1});
    // As with the levels, the side columns come from the already extended column, so the four
    // corner pixels are mirrored in both directions.
    created.push_back(MakeWholeOutputSlice(i + "_slice_left", column, left, I4{0, 0, 1, 0}, I4{n, h + 2, 2, 1}));
    auto right = RootCopy(i + "_right_tesor", *s, {d.n, d.h + 2, 1, 1});
    created.push_back(
        MakeWholeOutputSlice(i + "_slice_right", column, right, I4{0, 0, w - 2, 0}, I4{n, h + 2, w - 1, 1}));
    input = RootCopy("Border_interpolate_" + s->name, *s, {d.n, d.h + 2, d.w + 2, 1});
    created.push_back(MakeConcatSplitInst(i + "concat", 2, {left, column, right}, {input}, {w + 2}));
  } else {
    RefuseByRule(SupportRuleId::kOpticalPyramidBorderMode, "Not implement this border_mode");
  }
  auto weight = MakeWeightTensor(g->name + "weight", {2, 3, 3, 1}, NativeScharrWeight(), 0);
  auto bias = MakeBiasTensor(g->name + "bias", {2, 1, 1, 1}, {0, 0}, 0);
  // The input is one pixel larger on each side, so an unpadded 3x3 window gives back the size of
  // the level, with one channel per gradient.
  created.push_back(MakeInst<ConvInst>("Conv_for_" + g->name, input, weight, bias, nullptr, g, HwPair<uint32_t>{3, 3},
                                       HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 1u));
}

// ---- The pass ----

namespace {

// The chains of one pyramid, in creation order; the pyramid's checks first.
PyramidInsts LowerOpticalPyramid(PassManager& pm, OpticalPyramidInst& p) {
  // The march decides which of the two layouts is allowed: folding by four is refused on the
  // second generation, and the native layout is refused everywhere else.
  const bool second_generation = IsSecondGenerationMarch(pm.march_config_->march);
  const int32_t top = p.pyramid_level;
  bool folded = false;
  if (p.fold_channels == 1) {
    if (second_generation) QXDK_INTERNAL_ERROR("V31Family not support the InputMode::FOLD_W_TO_C_4");
    if (p.inputs.size() != 1) QXDK_INTERNAL_ERROR(p.name, ": should have and only have a input");
    if (top < 1) QXDK_INTERNAL_ERROR();
    folded = true;
  } else if (p.fold_channels == 0) {
    if (!second_generation) QXDK_INTERNAL_ERROR("only V31Family support the InputMode::NATIVE");
    if (p.grad_type != "int16") QXDK_INTERNAL_ERROR("InputMode::NATIVE only support int16 for gradient");
    if (p.inputs.size() != 1) QXDK_INTERNAL_ERROR(p.name, ": should have and only have a input");
    if (p.inputs[0]->GetRealDim().c != 1) {
      QXDK_INTERNAL_ERROR(p.name, ":for NATIVE input_mode, input channel num should be 1.");
    }
    if (top < 1) QXDK_INTERNAL_ERROR();
  } else {
    RefuseByRule(SupportRuleId::kOpticalPyramidInputMode, "input_mode is unknown");
  }

  const std::shared_ptr<Tensor> input = p.inputs[0];
  // The index into `levels` is the pyramid level. A level that is an output uses the pyramid's own
  // output tensor, so the chain writes it directly; the others get a fresh copy of the input's
  // description with the level's dims.
  Tensors levels{input};
  for (int32_t l = 1; l <= top; ++l) {
    auto index = p.scalar_output_index.find(l);
    if (index != p.scalar_output_index.end()) {
      levels.push_back(p.outputs.at(static_cast<size_t>(index->second)));
    } else {
      levels.push_back(RootCopy(p.name + "_scalar_" + Decimal(l), *input, p.level_dims.at(static_cast<size_t>(l))));
    }
  }
  if (levels.size() != static_cast<size_t>(top) + 1) QXDK_INTERNAL_ERROR();

  PyramidInsts created;
  for (int32_t l = 0; l <= top; ++l) {
    // Stopping at level 0 leaves the list empty, and the pyramid then disappears without a
    // replacement.
    if (OpticalPyramidLevelsWithoutOutputs(p, l, top)) break;
    if (l == 0) {
      // The chains work in int8 whatever the output types are.
      auto copy = RootCopy(input->name + "_int8", *input, input->GetRealDim());
      created.push_back(MakeConvertBetweenInt8AndUint8("convert_uint8_to_int8_" + input->name, {input}, {copy}));
      // From here on level 0 means the int8 copy, so both the first level and a gradient of level
      // 0 read int8.
      levels[0] = copy;
    } else {
      const std::shared_ptr<Tensor> prev = levels[static_cast<size_t>(l) - 1];
      const std::shared_ptr<Tensor> cur = levels[static_cast<size_t>(l)];
      // Halving needs an even W. In the folded layout W counts groups, and two of them are packed
      // into one group of the next level.
      if (prev->GetRealDim().w % 2 != 0) {
        if (folded) {
          QXDK_INTERNAL_ERROR("If the the input mode is 'FOLD_W_TO_C_4', the input w size must be even number");
        }
        QXDK_INTERNAL_ERROR();
      }
      if (cur->IsModelOutput()) DescribePyramidOutput(p, folded, false, l, *cur);
      if (folded) {
        AppendFoldedPyramidLevel(p, l, prev, cur, created);
      } else {
        AppendNativePyramidLevel(p, l, prev, cur, created);
      }
      if (p.scalar_unsigned && p.scalar_output_levels.count(l) != 0) {
        auto copy = RootCopy(cur->name + "_int8", *cur, cur->GetRealDim());
        copy->SetDdrPadding({0, 0, 0, 0});
        // This works because the last instruction appended for a level is the one that writes cur.
        // It has to happen before a gradient chain is appended, which would put another
        // instruction at the back.
        created.back()->ReplaceOutput(cur.get(), copy);
        created.push_back(MakeConvertBetweenInt8AndUint8("convert_int8_to_uint8_" + cur->name, {copy}, {cur}));
        // The next level and this level's gradient read the int8 copy; the uint8 tensor serves
        // only as the pyramid's output.
        levels[static_cast<size_t>(l)] = copy;
      }
    }
    // The gradient chain comes after the level chain, so the tensor it reads has been written, and
    // level 0 is allowed here as well.
    if (p.grad_output_levels.count(l) != 0) {
      if (folded) {
        AppendFoldedPyramidGradient(p, l, levels[static_cast<size_t>(l)], created);
      } else {
        AppendNativePyramidGradient(p, l, levels[static_cast<size_t>(l)], created);
      }
    }
  }
  // New instructions point to the pyramid's origin and stay in its segment, so the chain can still
  // be traced back to the layer it came from.
  Inst* origin = OriginOf(p);
  for (const std::shared_ptr<Inst>& inst : created) {
    inst->SetOriginalInst(origin);
    inst->segment_id = p.segment_id;
  }
  return created;
}

}  // namespace

// Every pyramid of the list is rewritten in one sweep, also one that follows a pyramid without
// outputs (which leaves nothing in its place), so a second run finds nothing left to do.
void PassOpticalPyramid::Run(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> rewritten;
  rewritten.reserve(pm.insts_.size());
  bool changed = false;
  for (const std::shared_ptr<Inst>& inst : pm.insts_) {
    if (inst->GetType() != OPTICAL_PYRAMID) {
      rewritten.push_back(inst);
      continue;
    }
    // The reference stays valid for the whole step because the old list keeps owning the pyramid
    // until the swap at the end.
    auto& pyramid = static_cast<OpticalPyramidInst&>(*inst);
    if (pyramid.inputs.size() != 1) QXDK_INTERNAL_ERROR();
    const D dims = pyramid.inputs[0]->GetRealDim();
    // The batch check comes before any instruction is created or change counted for this pyramid.
    if (dims.n > 1) {
      RefuseByRule(SupportRuleId::kOpticalPyramidBatch, "Optical pyramid layer \"", pyramid.name,
                   "\" does not support batch input. (", dims.n, ")");
    }
    ++pm.num_changes_;
    changed = true;
    PyramidInsts created = LowerOpticalPyramid(pm, pyramid);
    // The chain takes the pyramid's place in the list, so its instructions run after the producers
    // of the input and before later readers of the outputs.
    rewritten.insert(rewritten.end(), created.begin(), created.end());
  }
  // Without a pyramid the list is left untouched and the rebuilt copy is dropped.
  if (changed) pm.insts_ = std::move(rewritten);
}

}  // namespace qxdk::pass

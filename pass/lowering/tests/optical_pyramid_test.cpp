// PassOpticalPyramid and its chains: the folded form of the first generation and the native form
// of the second, checked on the graph they build and, through a small evaluator of the plain
// instructions, on the sums they compute over random images.
#include "pass/lowering/optical_pyramid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor_attributes.h"
#include "inst/view_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"
#include "testsupport/regex_escape.h"

namespace qxdk::testing {
namespace {

using D = T4<uint32_t>;
using I4 = T4<int32_t>;
using Names = std::vector<std::string>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;
using Image = std::vector<std::vector<int64_t>>;

// Death tests match a regular expression, so the message is escaped; otherwise its dots and
// brackets would act as operators.
std::string InternalError(const std::string& message) { return "internal error: " + testsupport::RegexEscape(message); }

// The members of a description line in their order, with their values as JSON text.
std::vector<std::pair<std::string, std::string>> Members(const std::string& line) {
  // The annotation is a line of text, and its final newline is part of the format.
  EXPECT_EQ(line.back(), '\n');
  std::vector<std::pair<std::string, std::string>> members;
  // The ordered variant keeps the members as they were written. Plain nlohmann::json sorts its
  // keys, which would hide a change of order.
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(line);
  // dump() returns JSON text, so strings keep their quotes: the expected value is "\"scalar\"",
  // not "scalar".
  for (const auto& [key, value] : parsed.items()) members.emplace_back(key, value.dump());
  return members;
}

using MemberList = std::vector<std::pair<std::string, std::string>>;

// Describes one pyramid to build. Tests fill it with designated initialisers, which have to follow
// the declaration order, so moving a field breaks them. The defaults give a folded pyramid with a
// constant border and no outputs.
struct PyramidParams {
  D input{};  // in tensor units: groups of four pixels along W in the folded form
  int32_t level = 1;
  std::vector<int32_t> scalars{};
  std::vector<int32_t> grads{};
  // 4 is the constant border and 2 the mirrored one. The error tests pass 3, which the pass
  // refuses.
  int32_t border = 4;
  int32_t mode = 1;  // 1 folded, 0 native
  std::string scalar_type = "uint8";
  std::string grad_type = "int16";
  int32_t padding = 10;
};

struct PyramidGraph {
  std::shared_ptr<Tensor> img;
  std::map<int32_t, std::shared_ptr<Tensor>> scalar_out, grad_out;
  std::shared_ptr<OpticalPyramidInst> p;
};

// Builds the tensors of all requested levels and the pyramid instruction that writes them, without
// running anything. The returned maps find the output tensors by level, not by slot.
PyramidGraph MakePyramid(const PyramidParams& s, const std::string& name = "pyr", const std::string& img = "img") {
  PyramidGraph g;
  g.img = MakeFeature(img, s.input);
  g.img->SetShift(0);
  std::vector<D> dims{s.input};
  // Levels halve and round up, so a height of 5 would become 3. In the folded form W counts
  // groups: {1, 8, 10, 4} gives {1, 4, 5, 4} at level 1, which is 20 pixels wide.
  for (int32_t l = 1; l <= s.level; ++l) {
    const D& r = dims.back();
    dims.push_back({r.n, (r.h + 1) / 2, (r.w + 1) / 2, r.c});
  }
  Tensors outs;
  // Scalars take the first output slots and gradients follow. Tests that read outputs by position
  // rely on this, for example slot 2 + l behind two scalars.
  for (int32_t l : s.scalars) {
    auto t = MakeFeature("s" + std::to_string(l), dims.at(l));
    t->SetShift(0);
    t->SetAsModelOutput();
    g.scalar_out[l] = t;
    outs.push_back(t);
  }
  for (int32_t l : s.grads) {
    D d = dims.at(l);
    // A native gradient has two int16 channels per pixel. The folded one is declared with the W of
    // its level, and the pass widens it later: 5 groups become 20, one per pixel with four bytes.
    d.c = s.mode == 1 ? 4 : 2;
    auto t = MakeFeature("g" + std::to_string(l), d, s.mode == 1 ? ELEMENT_TYPE_INT8 : ELEMENT_TYPE_INT16);
    t->SetShift(0);
    t->SetAsModelOutput();
    g.grad_out[l] = t;
    outs.push_back(t);
  }
  g.p = std::make_shared<OpticalPyramidInst>(name, Tensors{g.img}, outs, s.scalars, s.grads, s.level, s.padding,
                                             s.border, s.scalar_type, s.grad_type);
  // The constructor has no argument for the form, so it is set afterwards and must be in place
  // before the pass runs. The value is passed on unchecked, which lets an error test use 3.
  g.p->fold_channels = s.mode;
  return g;
}

// Runs one sweep and returns its change count. The counters are cleared first because tests sweep
// the same fixture twice and expect 0 from the second sweep, not the sum.
uint64_t RunOnce(PassFixture& f) {
  f.pm->num_changes_ = 0;
  f.pm->num_postponed_changes_ = 0;
  pass::PassOpticalPyramid().Run(*f.pm);
  return f.pm->num_changes_;
}

// The cast to a reference throws std::bad_cast when the instruction has another type, so a wrong
// type ends the test instead of giving a null pointer.
template <typename T>
T& As(const std::shared_ptr<Inst>& inst) {
  return dynamic_cast<T&>(*inst);
}

// Finds the first instruction with this name; later ones with the same name are not reached, which
// matters for native chains that reuse strip names. A miss records a failure and returns a null
// pointer held in a static, so the reference stays valid.
const std::shared_ptr<Inst>& Named(const std::vector<std::shared_ptr<Inst>>& insts, const std::string& name) {
  for (const auto& inst : insts) {
    if (inst->name == name) return inst;
  }
  static const std::shared_ptr<Inst> kNone;
  ADD_FAILURE() << "no instruction " << name;
  return kNone;
}

// Input 1 holds the weight for convolutions and for the gradient narrowing alike.
std::vector<int8_t> WeightOf(const Inst& inst) { return inst.inputs.at(1)->GetData<int8_t>(); }

// ---- A small evaluator of the plain instructions the chains make ----

size_t Index(const D& d, uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
  // Row-major NHWC with the channel running fastest. In {1, 4, 5, 8}, position (0, 1, 2, 3) is (1
  // * 5 + 2) * 8 + 3 = 59. The first cast makes the whole computation size_t.
  return ((static_cast<size_t>(n) * d.h + h) * d.w + w) * d.c + c;
}

// Raw integer results: the convolutions sum without their shifts and biases, so that the sums
// can be compared exactly with the reference filters.
class Evaluator {
 public:
  // Contents of the tensors seen so far. The key is the tensor, not its name, since two tensors of
  // one graph can share a name. A test stores the image here before calling Run and reads results
  // from here afterwards.
  std::map<const Tensor*, std::vector<int64_t>> values;

  // Runs the list in order; the border unit and the gradient narrowing are not evaluated.
  void Run(const std::vector<std::shared_ptr<Inst>>& insts) {
    // The list must be ordered so that writers come before readers; In reports a tensor without
    // values. Skipped types leave their outputs unset, so a graph using the border unit cannot be
    // evaluated past it, while the narrowing ends its chain and can be left out.
    for (const auto& inst : insts) {
      switch (inst->GetType()) {
        case CONVERT_BETWEEN_INT8_AND_UINT8:
          Convert(*inst);
          break;
        case PAD_TENSOR:
          Pad(As<PadInst>(inst));
          break;
        case SLICE_FILL:
          Slice(As<SliceFillInst>(inst));
          break;
        case CONCAT_SPLIT:
          Concat(As<ConcatSplitInst>(inst));
          break;
        case ROI_RESIZE:
          Resize(As<RoiResizeInst>(inst));
          break;
        case CONV:
          Conv(As<ConvInst>(inst));
          break;
        default:
          break;
      }
    }
  }

 private:
  std::vector<int64_t>& Out(const Inst& inst) {
    // A std::map keeps references to its elements valid when others are added, so callers can hold
    // the input and output vectors together.
    auto& v = values[inst.outputs.at(0).get()];
    // Sizes the result and clears it, which the slice and concat loops need for places they do not
    // write.
    v.assign(inst.outputs.at(0)->GetRealDim().reduceMultiply(), 0);
    return v;
  }
  const std::vector<int64_t>& In(const Inst& inst, size_t i = 0) {
    auto it = values.find(inst.inputs.at(i).get());
    // Reported without stopping the run, so the message names the instruction that came too early
    // or whose input was skipped.
    if (it == values.end()) ADD_FAILURE() << inst.name << " reads a tensor nothing wrote";
    return values[inst.inputs.at(i).get()];
  }
  void Convert(const Inst& inst) {
    // Both directions share one instruction type, so the name prefix tells them apart. A pixel of
    // 200 becomes 72 on the way in, and 128 is added on the way out. Nothing is clamped, so
    // unscaled sums pass through whole.
    const int64_t delta = inst.name.rfind("convert_uint8_to_int8_", 0) == 0 ? -128 : 128;
    const auto& in = In(inst);
    auto& out = Out(inst);
    for (size_t i = 0; i < out.size(); ++i) out[i] = in.at(i) + delta;
  }
  void Pad(const PadInst& pad) {
    const D id = pad.inputs[0]->GetRealDim();
    const D od = pad.outputs[0]->GetRealDim();
    const auto& in = In(pad);
    auto& out = Out(pad);
    // Fills the whole output first, then copies the input to its shifted place. The padding behind
    // the input needs no code of its own: it is whatever the copy leaves untouched.
    for (auto& v : out) v = pad.pad_value_;
    for (uint32_t n = 0; n < id.n; ++n)
      for (uint32_t h = 0; h < id.h; ++h)
        for (uint32_t w = 0; w < id.w; ++w)
          for (uint32_t c = 0; c < id.c; ++c)
            out[Index(od, n + pad.pad_before_[0], h + pad.pad_before_[1], w + pad.pad_before_[2],
                      c + pad.pad_before_[3])] = in[Index(id, n, h, w, c)];
  }
  void Slice(const SliceFillInst& s) {
    const D id = s.inputs[0]->GetRealDim();
    const D od = s.outputs[0]->GetRealDim();
    const auto& in = In(s);
    auto& out = Out(s);
    // Begin is inclusive and end exclusive. The part read lands at output_begin_, so source
    // position b goes to position o in the output.
    const I4 b = s.begin_;
    const I4 e = s.end_;
    const I4 o = s.output_begin_;
    for (int32_t n = b.n; n < e.n; ++n)
      for (int32_t h = b.h; h < e.h; ++h)
        for (int32_t w = b.w; w < e.w; ++w)
          for (int32_t c = b.c; c < e.c; ++c)
            out[Index(od, o.n + n - b.n, o.h + h - b.h, o.w + w - b.w, o.c + c - b.c)] = in[Index(id, n, h, w, c)];
  }
  void Concat(const ConcatSplitInst& cs) {
    const D od = cs.outputs[0]->GetRealDim();
    auto& out = Out(cs);
    // Start of the current input along the joined axis. Direction 1 stacks rows and 2 joins
    // columns: strips of 2, 12 and 2 rows start at 0, 2 and 14.
    uint32_t offset = 0;
    for (size_t i = 0; i < cs.inputs.size(); ++i) {
      const D id = cs.inputs[i]->GetRealDim();
      const auto& in = In(cs, i);
      for (uint32_t n = 0; n < id.n; ++n)
        for (uint32_t h = 0; h < id.h; ++h)
          for (uint32_t w = 0; w < id.w; ++w)
            for (uint32_t c = 0; c < id.c; ++c) {
              const uint32_t oh = cs.direction == 1 ? h + offset : h;
              const uint32_t ow = cs.direction == 2 ? w + offset : w;
              out[Index(od, n, oh, ow, c)] = in[Index(id, n, h, w, c)];
            }
      offset += cs.direction == 1 ? id.h : id.w;
    }
  }
  // Whole-pixel region reads; a negative step starts at the far end of the region.
  void Resize(const RoiResizeInst& r) {
    // With no fractional bits the coordinates and steps are whole pixels and can be used as
    // indices directly; other values would need interpolation, which this function does not do.
    EXPECT_EQ(r.step_decimal_bit_num_, (HwPair<int32_t>{0, 0})) << r.name;
    const D id = r.inputs[0]->GetRealDim();
    const D od = r.outputs[0]->GetRealDim();
    const auto& in = In(r);
    auto& out = Out(r);
    // Gives the source row or column of output i. A region at 1 with size 2 and step -1 reads 2,
    // then 1, which are the mirrored rows for -2 and -1. With step 1 it would read 1, then 2.
    auto source = [](uint32_t i, int32_t origin, int32_t size, int32_t step) {
      return step > 0 ? origin + static_cast<int32_t>(i) * step : origin + size - 1 + static_cast<int32_t>(i) * step;
    };
    for (uint32_t n = 0; n < od.n; ++n)
      for (uint32_t h = 0; h < od.h; ++h)
        for (uint32_t w = 0; w < od.w; ++w)
          for (uint32_t c = 0; c < od.c; ++c) {
            const int32_t sh =
                source(h, r.resizing_roi_coord_with_decimal_[0], r.resizing_roi_size_[0], r.step_with_decimal_[0]);
            const int32_t sw =
                source(w, r.resizing_roi_coord_with_decimal_[1], r.resizing_roi_size_[1], r.step_with_decimal_[1]);
            // Mirrored strips lie close to the edge, so an error of one in origin or size would
            // leave the image. The failure names the instruction.
            EXPECT_TRUE(sh >= 0 && sh < static_cast<int32_t>(id.h) && sw >= 0 && sw < static_cast<int32_t>(id.w))
                << r.name;
            out[Index(od, n, h, w, c)] = in[Index(id, n, static_cast<uint32_t>(sh), static_cast<uint32_t>(sw), c)];
          }
  }
  void Conv(const ConvInst& conv) {
    const D id = conv.inputs[0]->GetRealDim();
    const D wd = conv.inputs[1]->GetRealDim();
    const D od = conv.outputs[0]->GetRealDim();
    const auto& weight = conv.inputs[1]->GetData<int8_t>();
    const auto& in = In(conv);
    auto& out = Out(conv);
    // The weight is stored as output channel, height, width, input channel. Requiring all input
    // channels in the weight means that grouped convolutions are not covered.
    EXPECT_EQ(wd.c, id.c) << conv.name;
    EXPECT_EQ(wd.n, od.c) << conv.name;
    for (uint32_t n = 0; n < od.n; ++n)
      for (uint32_t y = 0; y < od.h; ++y)
        for (uint32_t x = 0; x < od.w; ++x)
          for (uint32_t o = 0; o < od.c; ++o) {
            int64_t sum = 0;
            for (uint32_t r = 0; r < wd.h; ++r)
              for (uint32_t s = 0; s < wd.w; ++s) {
                // The unsigned position is widened to a signed type before the padding is taken
                // off. For row 0, kernel row 0 and padding 2 it gives -2, which the next test
                // drops; unsigned arithmetic would wrap to a huge index.
                const int64_t h = static_cast<int64_t>(y * conv.stride[0] + r) - conv.padding[0];
                const int64_t w = static_cast<int64_t>(x * conv.stride[1] + s) - conv.padding[1];
                // Skipping a pixel equals reading 0. The chains convolve int8 data, so this 0
                // stands for 128 in the uint8 image, not for black.
                if (h < 0 || w < 0 || h >= id.h || w >= id.w) continue;  // zero padding
                for (uint32_t c = 0; c < wd.c; ++c) {
                  sum += weight[Index(wd, o, r, s, c)] *
                         in[Index(id, n, static_cast<uint32_t>(h), static_cast<uint32_t>(w), c)];
                }
              }
            out[Index(od, n, y, x, o)] = sum;
          }
  }
};

// ---- Reference filters on a pixel image ----

enum class Border { kReflect101, kZero, kMinus128 };

int64_t Pixel(const Image& img, int64_t y, int64_t x, Border border) {
  const int64_t h = static_cast<int64_t>(img.size());
  const int64_t w = static_cast<int64_t>(img[0].size());
  // Mirrors around the edge pixel without repeating it: with h = 12, row -1 reads 1 and row 12
  // reads 10. One reflection is applied, so the distance outside must stay below the image size;
  // the filters reach at most 2.
  if (border == Border::kReflect101) {
    y = y < 0 ? -y : (y >= h ? 2 * h - 2 - y : y);
    x = x < 0 ? -x : (x >= w ? 2 * w - 2 - x : x);
  } else if (y < 0 || x < 0 || y >= h || x >= w) {
    // The two constants match two ways of padding in the graph: zeros added inside a convolution,
    // and -128, the int8 form of a uint8 0, written by a pad instruction.
    return border == Border::kZero ? 0 : -128;
  }
  return img[static_cast<size_t>(y)][static_cast<size_t>(x)];
}

// Binomial reduction to half size, left as raw sums. The weights add up to 16 * 16 = 256, and
// dividing is omitted here because the evaluator ignores shifts as well; that keeps the comparison
// exact.
Image PyrDown(const Image& img, Border border) {
  const int64_t b[5] = {1, 4, 6, 4, 1};
  Image out((img.size() + 1) / 2, std::vector<int64_t>((img[0].size() + 1) / 2));
  for (int64_t y = 0; y < static_cast<int64_t>(out.size()); ++y)
    for (int64_t x = 0; x < static_cast<int64_t>(out[0].size()); ++x) {
      int64_t sum = 0;
      // The 5 x 5 window is centred on pixel (2y, 2x). For output row 0 it covers rows -2 to 2, so
      // the border rule already matters for the first output.
      for (int64_t r = 0; r < 5; ++r)
        for (int64_t s = 0; s < 5; ++s) sum += b[r] * b[s] * Pixel(img, 2 * y + r - 2, 2 * x + s - 2, border);
      out[static_cast<size_t>(y)][static_cast<size_t>(x)] = sum;
    }
  return out;
}

// Channel 0 along W, channel 1 along H.
std::array<Image, 2> Scharr(const Image& img, Border border) {
  // Both kernels subtract the lower side from the higher one, so brightness that rises to the
  // right or downwards gives positive values. Their weights add up to 0, so a flat area gives 0.
  const int64_t sw[3][3] = {{-3, 0, 3}, {-10, 0, 10}, {-3, 0, 3}};
  const int64_t sh[3][3] = {{-3, -10, -3}, {0, 0, 0}, {3, 10, 3}};
  std::array<Image, 2> out{Image(img.size(), std::vector<int64_t>(img[0].size())),
                           Image(img.size(), std::vector<int64_t>(img[0].size()))};
  for (size_t y = 0; y < img.size(); ++y)
    for (size_t x = 0; x < img[0].size(); ++x)
      for (int64_t r = 0; r < 3; ++r)
        for (int64_t t = 0; t < 3; ++t) {
          const int64_t v = Pixel(img, static_cast<int64_t>(y) + r - 1, static_cast<int64_t>(x) + t - 1, border);
          // The images start at zero, so the products can be added straight into the results.
          out[0][y][x] += sw[r][t] * v;
          out[1][y][x] += sh[r][t] * v;
        }
  return out;
}

// The seed is fixed, so a failure repeats from run to run with the same library. How the standard
// distribution maps random bits is up to the library, which does no harm because the expected sums
// come from the same image.
Image RandomImage(uint32_t h, uint32_t w, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(0, 255);
  Image img(h, std::vector<int64_t>(w));
  for (auto& row : img)
    for (auto& v : row) v = dist(rng);
  return img;
}

// Takes the image by value, so the caller's copy stays as it was and can still serve as the
// reference.
Image Offset(Image img, int64_t delta) {
  for (auto& row : img)
    for (auto& v : row) v += delta;
  return img;
}

// Pixel (y, x) lives at group x / 4, channel x % 4 of a folded tensor, at (y, x) of a native one.
std::vector<int64_t> ToTensor(const Image& img, bool folded) {
  // Pixel 9 of a row is channel 1 of group 2 in the folded form, stored at 2 * 4 + 1 = 9, the same
  // place as in the native form. One plain copy therefore serves both.
  std::vector<int64_t> v;
  for (const auto& row : img)
    for (int64_t p : row) v.push_back(p);
  (void)folded;  // NHWC with C = 4 is the same row-major order
  return v;
}

// Here w counts pixels, also for a folded tensor: 3 groups are read back as 12. The checked access
// stops the test if the tensor is smaller than asked for.
Image FromTensor(const std::vector<int64_t>& v, uint32_t h, uint32_t w) {
  Image img(h, std::vector<int64_t>(w));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) img[y][x] = v.at(static_cast<size_t>(y) * w + x);
  return img;
}

// ---- Tables ----

TEST(OpticalPyramidTablesTest, BorderAndRegroupingWeightsSelectTheMirroredPixels) {
  // Applies a (Nw, 1, kw, C) selection weight to one row of groups: out[o] = sum w[o][j][c] * in[j][c].
  auto apply = [](const std::vector<int8_t>& weight, const D& dims, const std::vector<int64_t>& in) {
    std::vector<int64_t> out(dims.n, 0);
    for (uint32_t o = 0; o < dims.n; ++o)
      for (uint32_t j = 0; j < dims.w; ++j)
        for (uint32_t c = 0; c < dims.c; ++c) out[o] += weight[Index(dims, o, 0, j, c)] * in[j * dims.c + c];
    return out;
  };
  std::vector<int64_t> pixels(16);
  // Distinct values let the result show which pixel each weight row picked.
  for (int i = 0; i < 16; ++i) pixels[i] = 100 + i;
  const auto left = apply(pass::BorderInterpolateLeftWeight(), {16, 1, 1, 16}, pixels);
  const auto right = apply(pass::BorderInterpolateRightWeight(), {16, 1, 1, 16}, pixels);
  // Four groups of four pixels pass through independently. For block 1, p is 104: left gives 104,
  // 107, 106, 105 and right gives 106, 105, 104, 107. Full mirroring would need a pixel of the
  // neighbouring group for left channel 0 and right channel 3, so these keep their own value. The
  // filters reach two pixels and do not need them.
  for (int b = 0; b < 4; ++b) {
    const int64_t p = 100 + 4 * b;
    EXPECT_EQ((std::vector<int64_t>(left.begin() + 4 * b, left.begin() + 4 * b + 4)),
              (std::vector<int64_t>{p, p + 3, p + 2, p + 1}))
        << "left block " << b;
    EXPECT_EQ((std::vector<int64_t>(right.begin() + 4 * b, right.begin() + 4 * b + 4)),
              (std::vector<int64_t>{p + 2, p + 1, p, p + 3}))
        << "right block " << b;
  }
  // Two neighbouring groups with two channels become one group of four in the same pixel order.
  EXPECT_EQ(apply(pass::SqueezePaddingWeight(), {4, 1, 2, 2}, {1, 2, 3, 4}), (std::vector<int64_t>{1, 2, 3, 4}));
  // The narrowing picks channels 3, 2 of group 0 and 3, 2 of group 1.
  std::vector<int64_t> groups(12);
  for (int i = 0; i < 12; ++i) groups[i] = i;
  // With values 0 to 11 in three groups of four, the result 3, 2, 7, 6 also shows that group 2
  // does not contribute.
  EXPECT_EQ(apply(pass::ConvertGradientWeight(), {4, 1, 3, 4}, groups), (std::vector<int64_t>{3, 2, 7, 6}));
  // Outer product of 1, 4, 6, 4, 1 with itself, so the centre is 36. The sum of 256 is what the
  // shift of the reduction convolution divides by.
  const std::vector<int8_t> binomial = pass::PyramidBinomialKernel();
  EXPECT_EQ(binomial,
            (std::vector<int8_t>{1, 4, 6, 4, 1, 4, 16, 24, 16, 4, 6, 24, 36, 24, 6, 4, 16, 24, 16, 4, 1, 4, 6, 4, 1}));
  // Two 3 x 3 filters one after the other, the W gradient first. This is the channel order the
  // reference Scharr uses.
  EXPECT_EQ(pass::NativeScharrWeight(),
            (std::vector<int8_t>{-3, 0, 3, -10, 0, 10, -3, 0, 3, -3, -10, -3, 0, 0, 0, 3, 10, 3}));
}

// ---- Descriptions ----

TEST(PassOpticalPyramidTest, FoldedOutputsCarryTheirDescriptionLines) {
  // The requested padding of 10 pixels comes out as 16 for the scalar and 12 for the gradient.
  // Along W the scalar's 16 pixels are 4 groups, hence [4,16,4,16]. The gradient has a group of
  // four bytes per pixel, so 12 pixels are 12 groups and 48 bytes.
  PyramidGraph g = MakePyramid({.input = {1, 16, 16, 4}, .level = 2, .scalars = {2}, .grads = {1}});
  PassFixture f(kMarchQ7, {g.p});
  EXPECT_EQ(RunOnce(f), 1u);
  EXPECT_EQ(g.scalar_out[2]->attributes->annotation,
            "{\"task\": \"optical_pyramid\", \"output_padding_pixels\": [16,16,16,16], \"output_type\": \"scalar\", "
            "\"output_layer\": 2, \"element_type\": \"uint8\", \"output_padding_dim\": [4,16,4,16], "
            "\"output_padding_bytes\": [16,16,16,16]}\n");
  EXPECT_EQ(g.grad_out[1]->attributes->annotation,
            "{\"task\": \"optical_pyramid\", \"output_padding_pixels\": [12,12,12,12], \"output_type\": \"gradient\", "
            "\"output_layer\": 1, \"output_padding_dim\": [12,12,12,12], \"output_padding_bytes\": [48,12,48,12]}\n");
  // The text comparison above fixes the spelling; parsing the same line shows in addition that it
  // is valid JSON with its members in this order.
  EXPECT_EQ(Members(g.scalar_out[2]->attributes->annotation), (MemberList{{"task", "\"optical_pyramid\""},
                                                                          {"output_padding_pixels", "[16,16,16,16]"},
                                                                          {"output_type", "\"scalar\""},
                                                                          {"output_layer", "2"},
                                                                          {"element_type", "\"uint8\""},
                                                                          {"output_padding_dim", "[4,16,4,16]"},
                                                                          {"output_padding_bytes", "[16,16,16,16]"}}));
  EXPECT_EQ(Members(g.grad_out[1]->attributes->annotation), (MemberList{{"task", "\"optical_pyramid\""},
                                                                        {"output_padding_pixels", "[12,12,12,12]"},
                                                                        {"output_type", "\"gradient\""},
                                                                        {"output_layer", "1"},
                                                                        {"output_padding_dim", "[12,12,12,12]"},
                                                                        {"output_padding_bytes", "[48,12,48,12]"}}));
  EXPECT_EQ(g.scalar_out[2]->attributes->ddr_padding, (std::vector<uint32_t>{4, 16, 4, 16}));
  EXPECT_EQ(g.grad_out[1]->attributes->ddr_padding, (std::vector<uint32_t>{12, 12, 12, 12}));
  // The int8 copy that the chain writes before the conversion has no padding.
  auto& convert = Named(f.pm->insts_, "convert_int8_to_uint8_s2");
  ASSERT_NE(convert, nullptr);
  EXPECT_EQ(convert->inputs[0]->name, "s2_int8");
  EXPECT_EQ(convert->inputs[0]->attributes->ddr_padding, (std::vector<uint32_t>{0, 0, 0, 0}));
  EXPECT_FALSE(convert->inputs[0]->IsModelOutput());
}

TEST(PassOpticalPyramidTest, NativeOutputsCarryTheirDescriptionLines) {
  // One row per padding and scalar type. W padding grows to 16 for 10 and to 32 for 17, while H
  // keeps the requested size. The gradient byte counts along W are twice the padded W, 32 and 64;
  // those of the scalars stay at 10 and 17.
  struct Case {
    const char* name;
    int32_t padding;
    std::string scalar_type;
    std::string scalar_line;
    std::string grad_line;
    std::vector<uint32_t> scalar_padding;
  };
  const Case kCases[] = {
      {"p 10, int8 scalars",
       10,
       "int8",
       "{\"task\": \"optical_pyramid\", \"output_padding_pixels\": [10,10,10,10], \"output_type\": \"scalar\", "
       "\"output_layer\": 1, \"element_type\": \"int8\", \"output_padding_dim\": [16,10,16,10], "
       "\"output_padding_bytes\": [10,10,10,10]}\n",
       "{\"task\": \"optical_pyramid\", \"output_padding_pixels\": [10,10,10,10], \"output_type\": \"gradient\", "
       "\"output_layer\": 1, \"output_padding_dim\": [16,10,16,10], \"output_padding_bytes\": [32,10,32,10]}\n",
       {16, 10, 16, 10}},
      {"p 17, uint8 scalars",
       17,
       "uint8",
       "{\"task\": \"optical_pyramid\", \"output_padding_pixels\": [17,17,17,17], \"output_type\": \"scalar\", "
       "\"output_layer\": 1, \"element_type\": \"uint8\", \"output_padding_dim\": [32,17,32,17], "
       "\"output_padding_bytes\": [17,17,17,17]}\n",
       "{\"task\": \"optical_pyramid\", \"output_padding_pixels\": [17,17,17,17], \"output_type\": \"gradient\", "
       "\"output_layer\": 1, \"output_padding_dim\": [32,17,32,17], \"output_padding_bytes\": [64,17,64,17]}\n",
       {32, 17, 32, 17}},
  };
  for (const Case& c : kCases) {
    PyramidGraph g = MakePyramid({.input = {1, 12, 16, 1},
                                  .level = 1,
                                  .scalars = {1},
                                  .grads = {1},
                                  .mode = 0,
                                  .scalar_type = c.scalar_type,
                                  .padding = c.padding});
    PassFixture f(kMarchV31, {g.p});
    EXPECT_EQ(RunOnce(f), 1u) << c.name;
    EXPECT_EQ(g.scalar_out[1]->attributes->annotation, c.scalar_line) << c.name;
    EXPECT_EQ(g.scalar_out[1]->attributes->ddr_padding, c.scalar_padding) << c.name;
    // The gradient output is the int16 replacement of the slot, under the same name.
    Tensor* grad = g.p->outputs.at(1).get();
    EXPECT_NE(grad, g.grad_out[1].get()) << c.name;
    EXPECT_EQ(grad->name, "g1") << c.name;
    EXPECT_TRUE(grad->IsModelOutput()) << c.name;
    EXPECT_EQ(grad->GetElementType(), ELEMENT_TYPE_INT16) << c.name;
    EXPECT_EQ(grad->attributes->annotation, c.grad_line) << c.name;
    // Scalars and gradients of the native form share the padded dims.
    EXPECT_EQ(Members(grad->attributes->annotation).at(4), Members(c.scalar_line).at(5)) << c.name;
    // One member fewer than a scalar line, because gradients carry no element_type. This is why
    // output_padding_dim sits at position 4 here and at 5 in the scalar line.
    EXPECT_EQ(Members(grad->attributes->annotation).size(), 6u) << c.name;
    EXPECT_EQ(grad->attributes->ddr_padding, c.scalar_padding) << c.name;
    // The last instruction must write the replacement tensor. If it still wrote the old one, the
    // pyramid's slot and the list would disagree.
    EXPECT_EQ(f.pm->insts_.back()->outputs.at(0).get(), grad) << c.name;
  }
}

// ---- Folded graphs ----

TEST(PassOpticalPyramidTest, FoldedChainsOnBothFirstGenerationMarches) {
  // Rows list the complete chain by name. With a constant border the reduction pads inside its
  // convolution, so a pad instruction appears just for the gradient; the mirrored border needs the
  // border unit and a slice before both.
  struct Case {
    const char* name;
    uint32_t march;
    int32_t border;
    Names insts;
  };
  const Case kCases[] = {
      {"velna, constant border",
       kMarchQ7,
       4,
       {"convert_uint8_to_int8_img", "pyr_scalar_1_conv_for_pyrdown", "conv_to_squeeze_output_padding_scalar_1",
        "convert_int8_to_uint8_s1", "Pad_for_pyr_calculate_grad_1", "Conv_for_pyr_calculate_grad_1",
        "pyr_calculate_grad_1"}},
      {"velna2, mirrored border",
       kMarchQ7A,
       2,
       {"convert_uint8_to_int8_img", "border_interpolate_pyr_scalar_1", "Slice_after_border_interpolate_pyr_scalar_1",
        "pyr_scalar_1_conv_for_pyrdown", "conv_to_squeeze_output_padding_scalar_1", "convert_int8_to_uint8_s1",
        "Border_interpolate_pyr_calculate_grad_1", "Padded_s1_int8", "Conv_for_pyr_calculate_grad_1",
        "pyr_calculate_grad_1"}},
  };
  for (const Case& c : kCases) {
    // W = 10 groups: the border block of 8 leaves 2, so the right border is 6 groups.
    PyramidGraph g =
        MakePyramid({.input = {1, 8, 10, 4}, .level = 1, .scalars = {1}, .grads = {1}, .border = c.border});
    // Neighbours on both sides show that the chain takes the exact place of the pyramid in the
    // list.
    auto before = MakeTestInst(NOP, "before", {MakeFeature("a")}, {MakeFeature("b")});
    auto after = MakeTestInst(NOP, "after", {MakeFeature("c")}, {MakeFeature("d")});
    // A value other than the default, so the loop below can tell that new instructions inherit it.
    g.p->segment_id = 3;
    PassFixture f(c.march, {before, g.p, after});
    EXPECT_EQ(RunOnce(f), 1u) << c.name;
    Names want{"before"};
    want.insert(want.end(), c.insts.begin(), c.insts.end());
    want.push_back("after");
    ASSERT_EQ(InstNames(f.pm->insts_), want) << c.name;
    // Drops the two neighbours, leaving the instructions the pass made.
    const auto created = std::vector<std::shared_ptr<Inst>>(f.pm->insts_.begin() + 1, f.pm->insts_.end() - 1);
    for (const auto& inst : created) {
      EXPECT_EQ(inst->original_inst, g.p) << c.name << " " << inst->name;
      EXPECT_EQ(inst->segment_id, 3) << c.name << " " << inst->name;
    }

    // Level 0 is converted to int8 first.
    auto& to_int8 = created[0];
    EXPECT_EQ(to_int8->inputs, Tensors{g.img}) << c.name;
    EXPECT_EQ(to_int8->outputs[0]->name, "img_int8") << c.name;
    EXPECT_EQ(to_int8->outputs[0]->GetRealDim(), (D{1, 8, 10, 4})) << c.name;

    auto& down = As<ConvInst>(Named(created, "pyr_scalar_1_conv_for_pyrdown"));
    // The kernel spans 5 rows and 3 groups, that is 12 pixels, enough for a reach of two pixels
    // around any pixel of the middle group. The W stride is 1 because halving along W happens in
    // the channels: a group of four pixels yields two, so 10 groups stay 10 with C = 2.
    EXPECT_EQ(down.kernel, (std::array<uint32_t, 2>{5, 3})) << c.name;
    EXPECT_EQ(down.stride, (std::array<uint32_t, 2>{2, 1})) << c.name;
    // In the mirrored case the border is already part of the input, so padding again would enlarge
    // the output. Otherwise 2 rows and 1 group of zeros are added per side.
    EXPECT_EQ(down.padding, (std::array<int32_t, 2>{c.border == 4 ? 2 : 0, c.border == 4 ? 1 : 0})) << c.name;
    EXPECT_EQ(down.inputs[1]->GetRealDim(), (D{2, 5, 3, 4})) << c.name;
    EXPECT_EQ(WeightOf(down), pass::FoldedPyrDownWeight()) << c.name;
    EXPECT_EQ(down.outputs[0]->name, "s1_with_padding") << c.name;
    EXPECT_EQ(down.outputs[0]->GetRealDim(), (D{1, 4, 10, 2})) << c.name;
    EXPECT_EQ(down.outputs[0]->attributes->ddr_padding, (std::vector<uint32_t>{0, 0, 0, 0})) << c.name;

    auto& squeeze = As<ConvInst>(Named(created, "conv_to_squeeze_output_padding_scalar_1"));
    // Kernel and stride of 2 along W join pairs of half-filled groups, turning 10 groups of two
    // channels into 5 full ones.
    EXPECT_EQ(squeeze.kernel, (std::array<uint32_t, 2>{1, 2})) << c.name;
    EXPECT_EQ(squeeze.stride, (std::array<uint32_t, 2>{1, 2})) << c.name;
    EXPECT_EQ(squeeze.inputs[1]->name, ("Weight_for_squeeze_padding" + D{4, 1, 2, 2}.ToShapeString())) << c.name;
    EXPECT_EQ(squeeze.outputs[0]->name, "s1_int8") << c.name;
    auto& to_uint8 = Named(created, "convert_int8_to_uint8_s1");
    EXPECT_EQ(to_uint8->inputs[0], squeeze.outputs[0]) << c.name;
    EXPECT_EQ(to_uint8->outputs[0], g.scalar_out[1]) << c.name;

    // The gradient works on the int8 level; its output becomes four int8 per pixel.
    auto& grad_conv = As<ConvInst>(Named(created, "Conv_for_pyr_calculate_grad_1"));
    EXPECT_EQ(grad_conv.inputs[0]->name, "Padded_s1_int8") << c.name;
    // Level 1 is 4 rows by 5 groups; one row and one group on every side make 6 by 7. Both border
    // forms deliver this shape under the same tensor name, so the checks are shared.
    EXPECT_EQ(grad_conv.inputs[0]->GetRealDim(), (D{1, 6, 7, 4})) << c.name;
    EXPECT_EQ(WeightOf(grad_conv), pass::FoldedGradientWeight()) << c.name;
    EXPECT_EQ(grad_conv.outputs[0]->name, "g1_int32") << c.name;
    // Eight channels per group: four pixels with a W and an H gradient each. The sums are kept in
    // 32 bits until the narrowing step.
    EXPECT_EQ(grad_conv.outputs[0]->GetRealDim(), (D{1, 4, 5, 8})) << c.name;
    EXPECT_EQ(grad_conv.outputs[0]->GetElementType(), ELEMENT_TYPE_INT32) << c.name;
    auto& narrow = Named(created, "pyr_calculate_grad_1");
    EXPECT_EQ(narrow->GetType(), CONVERT_GRADIENT) << c.name;
    ASSERT_EQ(narrow->inputs.size(), 4u) << c.name;
    EXPECT_EQ(WeightOf(*narrow), pass::ConvertGradientWeight()) << c.name;
    // An odd W of 5 groups: the buffer is 8W + 8 wide.
    EXPECT_EQ(narrow->inputs[3]->name, "Buffer_convert_gradient_g1_int32") << c.name;
    EXPECT_EQ(narrow->inputs[3]->GetRealDim(), (D{1, 4, 48, 4})) << c.name;
    EXPECT_EQ(narrow->outputs[0], g.grad_out[1]) << c.name;
    // 5 groups hold 20 pixels, and two 16-bit gradients are four bytes, so the output has 20
    // groups of four int8. The tensor was declared with W = 5 and is reshaped by the pass.
    EXPECT_EQ(g.grad_out[1]->GetRealDim(), (D{1, 4, 20, 4})) << c.name;
    EXPECT_EQ(g.grad_out[1]->GetElementType(), ELEMENT_TYPE_INT8) << c.name;

    if (c.border == 4) {
      auto& pad = As<PadInst>(Named(created, "Pad_for_pyr_calculate_grad_1"));
      // The level is int8 at this point, where -128 stands for a uint8 0. This differs from the
      // zeros that the reduction convolution pads with.
      EXPECT_EQ(pad.pad_value_, -128) << c.name;
      EXPECT_EQ(pad.pad_before_, (std::vector<uint32_t>{0, 1, 1, 0})) << c.name;
      EXPECT_EQ(pad.pad_after_, (std::vector<uint32_t>{0, 1, 1, 0})) << c.name;
    } else {
      auto& border = As<BorderInterpolateInst>(Named(created, "border_interpolate_pyr_scalar_1"));
      // Entries 0 and 2 are the groups added left and right, entries 1 and 3 the rows. The width
      // becomes 8 + 10 + 6 = 24 and the height 2 + 8 + 2 = 12. The right side is chosen so that
      // the total is a multiple of 8.
      EXPECT_EQ(border.values, (std::vector<uint32_t>{8, 2, 6, 2})) << c.name;
      EXPECT_EQ(border.border_mode, 2) << c.name;
      EXPECT_EQ(border.outputs[0]->name, "Border_interpolate_img_int8") << c.name;
      EXPECT_EQ(border.outputs[0]->GetRealDim(), (D{1, 12, 24, 4})) << c.name;
      ASSERT_EQ(border.inputs.size(), 6u) << c.name;
      EXPECT_EQ(border.inputs[1]->GetData<int8_t>(), pass::BorderInterpolateLeftWeight()) << c.name;
      EXPECT_EQ(border.inputs[3]->GetData<int8_t>(), pass::BorderInterpolateRightWeight()) << c.name;
      EXPECT_EQ(border.inputs[4]->name, "Buffer_left_for_border_interpolate_img_int8") << c.name;
      EXPECT_EQ(border.inputs[4]->GetRealDim(), (D{1, 12, 8, 4})) << c.name;
      EXPECT_EQ(border.inputs[5]->GetRealDim(), (D{1, 12, 16, 4})) << c.name;
      auto& slice = As<SliceFillInst>(Named(created, "Slice_after_border_interpolate_pyr_scalar_1"));
      // The unit added 8 groups on the left, but the convolution needs one per side. Group 7 is
      // the last left border group, 8 to 17 are the image and 18 is the first right one; with the
      // end exclusive this leaves 12 groups.
      EXPECT_EQ(slice.begin_, (I4{0, 0, 7, 0})) << c.name;
      EXPECT_EQ(slice.end_, (I4{1, 12, 19, 4})) << c.name;
      EXPECT_EQ(slice.work_mode_, 3) << c.name;
      EXPECT_EQ(slice.outputs[0]->GetRealDim(), (D{1, 12, 12, 4})) << c.name;
      auto& grad_border = As<BorderInterpolateInst>(Named(created, "Border_interpolate_pyr_calculate_grad_1"));
      // Level 1 has 5 groups, so the right side gets 3 and the width is 8 + 5 + 3 = 16. A 3 x 3
      // filter needs one row above and below, not two.
      EXPECT_EQ(grad_border.values, (std::vector<uint32_t>{8, 1, 3, 1})) << c.name;
      EXPECT_EQ(grad_border.outputs[0]->GetRealDim(), (D{1, 6, 16, 4})) << c.name;
      auto& grad_slice = As<SliceFillInst>(Named(created, "Padded_s1_int8"));
      // Groups 7 to 13 are kept: the 5 of the level and one on each side.
      EXPECT_EQ(grad_slice.end_, (I4{1, 6, 14, 4})) << c.name;
    }

    // The pyramid is gone: the next sweep changes nothing.
    EXPECT_EQ(RunOnce(f), 0u) << c.name;
    EXPECT_EQ(InstNames(f.pm->insts_), want) << c.name;
  }
}

TEST(PassOpticalPyramidTest, MirroredBorderOfAWholeBlockWidth) {
  // 16 groups leave no remainder against the block of 8. The right border must then be a full
  // block and not 0, giving 8 + 16 + 8 = 32.
  PyramidGraph g = MakePyramid({.input = {1, 8, 16, 4}, .level = 1, .scalars = {1}, .border = 2});
  PassFixture f(kMarchQ7, {g.p});
  EXPECT_EQ(RunOnce(f), 1u);
  auto& border = As<BorderInterpolateInst>(Named(f.pm->insts_, "border_interpolate_pyr_scalar_1"));
  EXPECT_EQ(border.values, (std::vector<uint32_t>{8, 2, 8, 2}));
  EXPECT_EQ(border.outputs[0]->GetRealDim(), (D{1, 12, 32, 4}));
}

TEST(PassOpticalPyramidTest, PyrDownConvDividesBy256WithRounding) {
  auto in = MakeFeature("in", {1, 8, 8, 1});
  // Input and output get different shifts so that the weight shift has to take both into account;
  // with equal shifts a mistake in either would go unnoticed.
  in->SetShift(1);
  auto out = MakeFeature("out", {1, 4, 4, 1});
  out->SetShift(3);
  auto conv =
      pass::MakePyrDownConv("lvl", in, out, pass::PyramidBinomialKernel(), {1, 5, 5, 1}, {5, 5}, {2, 2}, {2, 2});
  EXPECT_EQ(conv->name, "lvl_conv_for_pyrdown");
  ASSERT_EQ(conv->inputs.size(), 3u);
  EXPECT_EQ(conv->inputs[1]->name, ("Weight_for_pyrdown_lvl" + D{1, 5, 5, 1}.ToShapeString()));
  // Raw sums carry shift 1 + 10 = 11 and the output has 3, so they are divided by 2 to the power 8
  // = 256, the sum of the kernel.
  EXPECT_EQ(conv->inputs[1]->GetShifts(), (std::vector<int8_t>{10}));
  EXPECT_EQ(conv->inputs[2]->name, ("Bias_for_pyrdown_lvl" + D{1, 1, 1, 1}.ToShapeString()));
  EXPECT_EQ(conv->inputs[2]->GetData<int32_t>(), (std::vector<int32_t>{1}));
  // A bias of 1 at shift 4 is 1/16, half of the output's step of 1/8. Adding it before the
  // division rounds to nearest.
  EXPECT_EQ(conv->inputs[2]->GetShifts(), (std::vector<int8_t>{4}));
  EXPECT_EQ(conv->group_number, 1u);
  EXPECT_EQ(conv->outputs[0], out);
}

TEST(PassOpticalPyramidTest, FoldedSumsAreBinomialAndScharrOnRandomImages) {
  // 8 rows of 24 pixels; level 1 is 4 rows of 12.
  PyramidGraph g = MakePyramid({.input = {1, 8, 6, 4}, .level = 1, .scalars = {1}, .grads = {0, 1}});
  // The default constant border is used on purpose: the evaluator skips the border unit that a
  // mirrored folded graph would contain.
  PassFixture f(kMarchQ7, {g.p});
  ASSERT_EQ(RunOnce(f), 1u);
  const Image img = RandomImage(8, 24, 7);
  Evaluator e;
  e.values[g.img.get()] = ToTensor(img, true);
  e.Run(f.pm->insts_);
  // The chain filters int8 data, so the reference starts from the shifted image too. Filtering
  // uint8 values would give other sums near a zero border.
  const Image level0 = Offset(img, -128);
  const Image level1 = PyrDown(level0, Border::kZero);
  // The graph's last conversion adds 128 to the unscaled sum, and the reference does the same.
  EXPECT_EQ(FromTensor(e.values[g.scalar_out[1].get()], 4, 12), Offset(level1, 128));
  // The 32-bit gradients: channel 2p of group w is the W gradient of pixel 4w + p, 2p + 1 the H one.
  for (int32_t l : {0, 1}) {
    const Image& level = l == 0 ? level0 : level1;
    // Gradients see -128 outside the image even at level 1, whose values here are raw sums,
    // because the pad instruction writes that constant at either level.
    const auto want = Scharr(level, Border::kMinus128);
    auto& conv = Named(f.pm->insts_, "Conv_for_pyr_calculate_grad_" + std::to_string(l));
    ASSERT_NE(conv, nullptr);
    // Reads the 32-bit convolution result, since the narrowing that follows is not evaluated and
    // the model output has no values.
    const auto& got = e.values[conv->outputs[0].get()];
    const uint32_t w = static_cast<uint32_t>(level[0].size());
    for (uint32_t y = 0; y < level.size(); ++y)
      for (uint32_t x = 0; x < w; ++x) {
        // For w = 12, pixel (1, 5) lies in group 1 * 3 + 1 = 4 as pixel 1 of that group, so its W
        // gradient is at 4 * 8 + 2 = 34 and its H gradient at 35.
        const size_t at = (static_cast<size_t>(y) * (w / 4) + x / 4) * 8 + 2 * (x % 4);
        ASSERT_EQ(got.at(at), want[0][y][x]) << "level " << l << " W gradient at " << y << ", " << x;
        ASSERT_EQ(got.at(at + 1), want[1][y][x]) << "level " << l << " H gradient at " << y << ", " << x;
      }
  }
}

// ---- Native graphs ----

TEST(PassOpticalPyramidTest, NativeSumsAreBinomialAndScharrOnRandomImages) {
  // The borders of levels and gradients are separate fields because the constant form uses two
  // different values: zeros when reducing and -128 when taking gradients.
  struct Case {
    const char* name;
    uint32_t march;
    int32_t border;
    Border level_border;
    Border grad_border;
  };
  const Case kCases[] = {
      {"doraq, mirrored border", kMarchV31, 2, Border::kReflect101, Border::kReflect101},
      {"doraq-e, constant border", kMarchV3E, 4, Border::kZero, Border::kMinus128},
  };
  for (const Case& c : kCases) {
    PyramidGraph g = MakePyramid(
        {.input = {1, 12, 16, 1}, .level = 2, .scalars = {1, 2}, .grads = {0, 1, 2}, .border = c.border, .mode = 0});
    PassFixture f(c.march, {g.p});
    ASSERT_EQ(RunOnce(f), 1u) << c.name;
    const Image img = RandomImage(12, 16, 11);
    Evaluator e;
    e.values[g.img.get()] = ToTensor(img, false);
    e.Run(f.pm->insts_);
    // Level 2 is built from the unscaled sums of level 1, as the evaluator does, so the factor of
    // 256 accumulates on both sides alike.
    std::vector<Image> levels{Offset(img, -128)};
    levels.push_back(PyrDown(levels[0], c.level_border));
    levels.push_back(PyrDown(levels[1], c.level_border));
    // 12 x 16 becomes 6 x 8 and then 3 x 4.
    EXPECT_EQ(FromTensor(e.values[g.scalar_out[1].get()], 6, 8), Offset(levels[1], 128)) << c.name;
    EXPECT_EQ(FromTensor(e.values[g.scalar_out[2].get()], 3, 4), Offset(levels[2], 128)) << c.name;
    for (int32_t l = 0; l <= 2; ++l) {
      const Image& level = levels[static_cast<size_t>(l)];
      const auto want = Scharr(level, c.grad_border);
      // The slots of the pyramid are read, not g.grad_out, because the pass puts new tensors in
      // the gradient slots and the old ones receive no values. Two scalars come first, so level l
      // is at slot 2 + l.
      const auto& got = e.values[g.p->outputs.at(static_cast<size_t>(2 + l)).get()];
      const uint32_t w = static_cast<uint32_t>(level[0].size());
      ASSERT_EQ(got.size(), level.size() * w * 2) << c.name << " level " << l;
      for (uint32_t y = 0; y < level.size(); ++y)
        for (uint32_t x = 0; x < w; ++x) {
          // The two gradients of a pixel are neighbours in C, W first. The size check above must
          // stop the test before this unchecked access if the tensor is too small.
          ASSERT_EQ(got[(y * w + x) * 2], want[0][y][x]) << c.name << " level " << l << " at " << y << ", " << x;
          ASSERT_EQ(got[(y * w + x) * 2 + 1], want[1][y][x]) << c.name << " level " << l << " at " << y << ", " << x;
        }
    }
  }
}

TEST(PassOpticalPyramidTest, NativeMirroredChainsReuseTheStripNames) {
  // Covers both ways of building a mirrored border. The gradient needs one pixel per side, which a
  // slice can copy as it is; the reduction needs two, whose order must be reversed by a resize
  // with step -1. The joining steps have the same names in both.
  PyramidGraph g =
      MakePyramid({.input = {1, 12, 16, 1}, .level = 1, .scalars = {1}, .grads = {0}, .border = 2, .mode = 0});
  PassFixture f(kMarchV3E, {g.p});
  EXPECT_EQ(RunOnce(f), 1u);
  EXPECT_EQ(InstNames(f.pm->insts_),
            (Names{"convert_uint8_to_int8_img", "pyr_slice_top", "pyr_slice_bottom", "pyr_concat_top_bottom",
                   "pyr_slice_left", "pyr_slice_right", "pyrconcat", "Conv_for_g0", "pyr_roiresize_top",
                   "pyr_roiresize_bottom", "pyr_concat_top_bottom", "pyr_roiresize_left", "pyr_roiresize_right",
                   "pyrconcat", "pyr_scalar_1_conv_for_pyrdown", "convert_int8_to_uint8_s1"}));
  auto& top = As<RoiResizeInst>(Named(f.pm->insts_, "pyr_roiresize_top"));
  EXPECT_EQ(top.outputs[0]->name, "pyr_top_tesor");
  // Starts at row 1, is 2 rows high and is read backwards, giving rows 2 and 1 as the mirror of -2
  // and -1. W runs forwards over all 16 columns.
  EXPECT_EQ(top.resizing_roi_coord_with_decimal_, (HwPair<int32_t>{1, 0}));
  EXPECT_EQ(top.resizing_roi_size_, (HwPair<int32_t>{2, 16}));
  EXPECT_EQ(top.step_with_decimal_, (HwPair<int32_t>{-1, 1}));
  EXPECT_EQ(top.intermediate_result_type_, 2);
  EXPECT_FALSE(top.interpolate_with_rounding_);
  auto& right = As<RoiResizeInst>(Named(f.pm->insts_, "pyr_roiresize_right"));
  // A region two columns wide from 13, read backwards, gives columns 14 and 13. These are the
  // mirror of columns 16 and 17 for a width of 16.
  EXPECT_EQ(right.resizing_roi_coord_with_decimal_, (HwPair<int32_t>{0, 13}));
  EXPECT_EQ(right.step_with_decimal_, (HwPair<int32_t>{1, -1}));
  auto& down = As<ConvInst>(Named(f.pm->insts_, "pyr_scalar_1_conv_for_pyrdown"));
  EXPECT_EQ(down.inputs[0]->name, "Border_interpolate_img_int8");
  // Two pixels on every side of 12 x 16. The gradient's input below has the same name but one
  // pixel per side, so 14 x 18; a lookup by tensor name could confuse the two.
  EXPECT_EQ(down.inputs[0]->GetRealDim(), (D{1, 16, 20, 1}));
  // The border is part of the input, so a 5 x 5 kernel at stride 2 over 16 x 20 gives exactly the
  // 6 x 8 of level 1.
  EXPECT_EQ(down.padding, (std::array<int32_t, 2>{0, 0}));
  EXPECT_EQ(down.stride, (std::array<uint32_t, 2>{2, 2}));
  auto& grad = As<ConvInst>(Named(f.pm->insts_, "Conv_for_g0"));
  EXPECT_EQ(grad.inputs[0]->name, "Border_interpolate_img_int8");
  EXPECT_EQ(grad.inputs[0]->GetRealDim(), (D{1, 14, 18, 1}));
  EXPECT_EQ(grad.inputs[1]->name, ("Weight_for_g0weight" + D{2, 3, 3, 1}.ToShapeString()));
  EXPECT_EQ(WeightOf(grad), pass::NativeScharrWeight());
  EXPECT_EQ(grad.inputs.size(), 3u);
}

// ---- The walk ----

TEST(PassOpticalPyramidTest, LevelsAboveTheHighestOutputAreNotComputed) {
  // Three levels are declared but the highest output is at level 1, so the walk should stop there.
  PyramidGraph g = MakePyramid({.input = {1, 32, 8, 4}, .level = 3, .scalars = {1}, .scalar_type = "int8"});
  PassFixture f(kMarchQ7, {g.p});
  EXPECT_EQ(RunOnce(f), 1u);
  // int8 scalars are written by the chain itself, with no conversion back.
  EXPECT_EQ(InstNames(f.pm->insts_), (Names{"convert_uint8_to_int8_img", "pyr_scalar_1_conv_for_pyrdown",
                                            "conv_to_squeeze_output_padding_scalar_1"}));
  EXPECT_EQ(f.pm->insts_.back()->outputs[0], g.scalar_out[1]);
  for (const auto& inst : f.pm->insts_) {
    // Looks at the names of inputs and outputs alike, so leftovers of levels 2 and 3 would show up
    // even as a mere operand.
    for (uint32_t i = 0; i < inst->GetInputNumber() + inst->GetOutputNumber(); ++i) {
      const std::string& name = inst->GetInputOutput(i)->name;
      EXPECT_EQ(name.find("pyr_scalar_2"), std::string::npos) << inst->name;
      EXPECT_EQ(name.find("pyr_scalar_3"), std::string::npos) << inst->name;
    }
  }
}

TEST(PassOpticalPyramidTest, AScalarOutputAtLevelZeroIsWrittenByNoInstruction) {
  // The scalar of level 0 would be the input image itself, so no chain is made for it. Level 1 is
  // requested too, which shows that the walk carries on afterwards.
  PyramidGraph g = MakePyramid({.input = {1, 8, 8, 4}, .level = 1, .scalars = {0, 1}});
  PassFixture f(kMarchQ7, {g.p});
  EXPECT_EQ(RunOnce(f), 1u);
  for (const auto& inst : f.pm->insts_) {
    EXPECT_NE(inst->outputs.at(0), g.scalar_out[0]) << inst->name;
    // The tensor must not be read either: level 1 starts from the converted image.
    EXPECT_NE(inst->inputs.at(0), g.scalar_out[0]) << inst->name;
  }
  EXPECT_EQ(f.pm->insts_.back()->outputs.at(0), g.scalar_out[1]);
}

TEST(PassOpticalPyramidTest, FoldedGradientsAreFourBytesPerPixelWhateverTheirType) {
  std::vector<Names> names;
  // Both type names must lead to the same list and shape. Level 1 has 4 groups, or 16 pixels, and
  // four int8 per pixel give {1, 4, 16, 4} in either case.
  for (const char* type : {"int8", "int16"}) {
    PyramidGraph g = MakePyramid({.input = {1, 8, 8, 4}, .level = 1, .grads = {1}, .grad_type = type});
    PassFixture f(kMarchQ7A, {g.p});
    EXPECT_EQ(RunOnce(f), 1u) << type;
    names.push_back(InstNames(f.pm->insts_));
    EXPECT_EQ(g.grad_out[1]->GetRealDim(), (D{1, 4, 16, 4})) << type;
    EXPECT_EQ(g.grad_out[1]->GetElementType(), ELEMENT_TYPE_INT8) << type;
  }
  EXPECT_EQ(names[0], names[1]);
}

TEST(PassOpticalPyramidTest, EveryPyramidOfTheListIsRewrittenInOneSweep) {
  // The pyramid without outputs stands first, so removing it without a replacement shifts the
  // others while the pass is walking the list. It still counts as a change, hence 3.
  PyramidGraph a = MakePyramid({.input = {1, 8, 8, 4}, .level = 1}, "empty", "img_a");
  PyramidGraph b = MakePyramid({.input = {1, 8, 8, 4}, .level = 1, .grads = {0}}, "second", "img_b");
  PyramidGraph c = MakePyramid({.input = {1, 8, 8, 4}, .level = 1, .scalars = {1}}, "third", "img_c");
  PassFixture f(kMarchQ7A, {a.p, b.p, c.p});
  EXPECT_EQ(RunOnce(f), 3u);
  // A pyramid without outputs is removed; the one after it is still examined in the same sweep.
  EXPECT_EQ(InstNames(f.pm->insts_),
            (Names{"convert_uint8_to_int8_img_b", "Pad_for_second_calculate_grad_0", "Conv_for_second_calculate_grad_0",
                   "second_calculate_grad_0", "convert_uint8_to_int8_img_c", "third_scalar_1_conv_for_pyrdown",
                   "conv_to_squeeze_output_padding_scalar_1", "convert_int8_to_uint8_s1"}));
}

TEST(PassOpticalPyramidTest, TheRunnerFindsAFixedPoint) {
  PyramidGraph g = MakePyramid({.input = {1, 8, 8, 4}, .level = 1, .scalars = {1}, .grads = {1}, .border = 2});
  PassFixture f(kMarchQ7, {g.p});
  pass::PassList passes{std::make_shared<pass::PassOpticalPyramid>()};
  f.pm->RunPasses(0x20, passes, nullptr, nullptr);
  // Six instructions for the mirrored scalar chain, the conversion at its start included, and four
  // for the gradient. More would mean that a later sweep had repeated the rewrite.
  EXPECT_EQ(f.pm->insts_.size(), 10u);
  for (const auto& inst : f.pm->insts_) EXPECT_NE(inst->GetType(), OPTICAL_PYRAMID) << inst->name;
}

// ---- Errors ----

TEST(PassOpticalPyramidDeathTest, ModelErrorsEndWithStatusOne) {
  // These cases must end with exit status 1, which EXPECT_EXIT checks together with the text. The
  // texts are regular expressions, so literal brackets are escaped by hand.
  struct Case {
    const char* name;
    uint32_t march;
    PyramidParams params;
    std::string text;
  };
  const Case kCases[] = {
      {"batch of 2",
       kMarchQ7,
       {.input = {2, 8, 8, 4}, .level = 1, .scalars = {1}},
       "unsupported model: Optical pyramid layer \"pyr\" does not support batch input. \\(2\\)"},
      {"unknown input mode",
       kMarchQ7,
       {.input = {1, 8, 8, 4}, .level = 1, .scalars = {1}, .mode = 3},
       "unsupported model: input_mode is unknown"},
      {"native gradient with border mode 3",
       kMarchV31,
       {.input = {1, 8, 8, 1}, .level = 1, .grads = {0}, .border = 3, .mode = 0},
       "unsupported model: Not implement this border_mode"},
  };
  for (const Case& c : kCases) {
    PyramidGraph g = MakePyramid(c.params);
    PassFixture f(c.march, {g.p});
    EXPECT_EXIT(RunOnce(f), ::testing::ExitedWithCode(1), c.text) << c.name;
  }
}

TEST(PassOpticalPyramidDeathTest, BrokenPyramidsAreInternalErrors) {
  // Here the process just has to die with the given text; the exit status is not fixed. The text
  // "internal error: \n" stands for a check without a message, where the line ends straight after
  // the prefix.
  struct Case {
    const char* name;
    uint32_t march;
    PyramidParams params;
    // Alters the instruction after it is built, for states the parameters cannot express, such as
    // a second input or a negative gradient index.
    std::function<void(OpticalPyramidInst&)> change;
    std::string text;
  };
  auto none = [](OpticalPyramidInst&) {};
  // Border mode 3 appears for folded levels, folded gradients and native levels. A native gradient
  // with that mode belongs to the test above, since it ends as an unsupported model and not as
  // "not implemented". The pattern ".*:[0-9]+:" accepts any source position in the message, so
  // moving code in the pass does not break these cases.
  const Case kCases[] = {
      {"folded on doraq",
       kMarchV31,
       {.input = {1, 8, 8, 4}, .level = 1, .scalars = {1}},
       none,
       InternalError("V31Family not support the InputMode::FOLD_W_TO_C_4")},
      {"native on velna",
       kMarchQ7,
       {.input = {1, 8, 8, 1}, .level = 1, .scalars = {1}, .mode = 0},
       none,
       InternalError("only V31Family support the InputMode::NATIVE")},
      {"native with int8 gradients",
       kMarchV3E,
       {.input = {1, 8, 8, 1}, .level = 1, .grads = {1}, .mode = 0, .grad_type = "int8"},
       none,
       InternalError("InputMode::NATIVE only support int16 for gradient")},
      {"native with 4 channels",
       kMarchV31,
       {.input = {1, 8, 8, 4}, .level = 1, .scalars = {1}, .mode = 0},
       none,
       InternalError("pyr:for NATIVE input_mode, input channel num should be 1.")},
      {"level 0 only", kMarchQ7, {.input = {1, 8, 8, 4}, .level = 0, .grads = {0}}, none, "internal error: \n"},
      {"two inputs",
       kMarchQ7,
       {.input = {1, 8, 8, 4}, .level = 1, .scalars = {1}},
       [](OpticalPyramidInst& p) { p.inputs.push_back(p.inputs[0]); },
       "internal error: \n"},
      // W of 6 groups gives a level 1 of 3, which cannot be halved for level 2.
      {"folded odd W",
       kMarchQ7,
       {.input = {1, 16, 6, 4}, .level = 2, .grads = {2}},
       none,
       InternalError("If the the input mode is 'FOLD_W_TO_C_4', the input w size must be even number")},
      {"native odd W",
       kMarchV31,
       {.input = {1, 16, 6, 1}, .level = 2, .grads = {2}, .mode = 0},
       none,
       "internal error: \n"},
      {"folded gradient of a one-channel image",
       kMarchQ7,
       {.input = {1, 8, 8, 1}, .level = 1, .grads = {0}},
       none,
       "internal error: \n"},
      {"negative gradient index",
       kMarchQ7,
       {.input = {1, 8, 8, 4}, .level = 1, .grads = {1}},
       [](OpticalPyramidInst& p) { p.grad_output_index[1] = -1; },
       "v >= 0"},
      {"folded border mode 3",
       kMarchQ7,
       {.input = {1, 8, 8, 4}, .level = 1, .scalars = {1}, .border = 3},
       none,
       "not implemented: .*:[0-9]+: PassOpticalPyramid: \"pyr\" level 1: border mode 3 of a folded pyramid"},
      {"folded gradient with border mode 3",
       kMarchQ7,
       {.input = {1, 8, 8, 4}, .level = 1, .grads = {0}, .border = 3},
       none,
       "not implemented: .*:[0-9]+: Not implement this border_mode"},
      {"native level with border mode 3",
       kMarchV31,
       {.input = {1, 8, 8, 1}, .level = 1, .scalars = {1}, .border = 3, .mode = 0},
       none,
       "not implemented: .*:[0-9]+: PassOpticalPyramid: \"pyr\" level 1: border mode 3 of a native pyramid"},
  };
  for (const Case& c : kCases) {
    PyramidGraph g = MakePyramid(c.params);
    // Has to come before the sweep, which is the first to look at the altered fields.
    c.change(*g.p);
    PassFixture f(c.march, {g.p});
    EXPECT_DEATH(RunOnce(f), c.text) << c.name;
  }
}

}  // namespace
}  // namespace qxdk::testing

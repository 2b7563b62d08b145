// A GraphDef has no addition, no ReLU of its own, no leaky ReLU and no nearest upsampling: a model
// writes each as convolutions of small weights, which cost the accelerator a pass over the feature
// each. Where such convolutions give the layer's values for every input, the front end turns them
// back into the layer, which the compiler fuses with the layers around it:
// - an addition: a depthwise 1 x 1 convolution of weights 1 over one operand that reads the other
//   as its sum-in, all at one shift, adds the two and saturates once;
// - a ReLU: a depthwise 1 x 1 convolution that gives back its input, under a Relu;
// - a leaky ReLU: (relu(x), relu(-x)) under a Relu, then (relu(x), -k relu(-x) / 2^s rounded),
//   then the sum of the two, each over the channel's own pair;
// - a nearest upsampling by 2: a depthwise 2 x 2 deconvolution of stride 2 and weights 1, which
//   writes each input value once to each place of its 2 x 2 block.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "frontend/tensorflow/tf_front_end_context.h"
#include "qxir/conv_layers.h"
#include "qxir/elementwise_layers.h"
#include "qxir/shape_layers.h"

namespace qxdk::tf {
namespace {

using qxir::Tensor;

// Entry `c` of a list of one entry for all or one entry each.
int32_t EntryOf(const std::vector<int32_t>& list, uint32_t c) { return list[list.size() == 1 ? 0 : c]; }

bool OneOrEach(const std::vector<int32_t>& list, uint32_t count) { return list.size() == 1 || list.size() == count; }

// A 1 x 1 convolution of stride 1 without padding, rounding or alignment, from int8 features of
// one shift to int8 features, whose weights (and bias, if any) are held: output channel o of a
// pixel is sat8(floor((sum of w[o][i] x[i] over its group's inputs + bias term) / 2^r)), the
// bias term and r from the shifts, as the layer defines them.
struct PointwiseConv {
  uint32_t in_per_group = 0;
  uint32_t out_per_group = 0;
  uint32_t out_channels = 0;
  const int8_t* weights = nullptr;
  std::vector<int64_t> bias_term;  // at the accumulator's shift
  std::vector<int> right_shift;    // from the accumulator's shift to the output's

  /// The output of channel `o` for the values `in` of its group's input channels.
  int64_t Value(uint32_t o, const int64_t* in) const {
    int64_t v = bias_term[o];
    for (uint32_t i = 0; i < in_per_group; ++i) v += int64_t{weights[o * in_per_group + i]} * in[i];
    return std::clamp<int64_t>(v >> right_shift[o], -128, 127);
  }
};

// Whether `layer` is such a convolution; its sum-in, if any, is not read here.
bool ReadPointwise(const qxir::Layer& layer, PointwiseConv& p) {
  const qxir::ConvolutionLayer* conv = PlainUnitConvolution(layer);
  if (conv == nullptr) return false;
  const Tensor* x = conv->input_tensors[0].get();
  const Tensor* w = conv->input_tensors[1].get();
  const Tensor* b = conv->input_tensors[2].get();
  const Tensor* y = conv->output_tensors[0].get();
  if (x == nullptr || w == nullptr || y == nullptr) return false;
  if (x->element_type != Tensor::INT8 || y->element_type != Tensor::INT8 || x->shape.size() != 4 ||
      y->shape.size() != 4 || x->shift.size() != 1 ||
      !std::equal(x->shape.begin(), x->shape.begin() + 3, y->shape.begin())) {
    return false;
  }
  const uint32_t in_channels = x->shape[3];
  const uint32_t out_channels = y->shape[3];
  if (w->element_type != Tensor::INT8 || w->shape.size() != 4 || w->shape[0] != out_channels || w->shape[1] != 1 ||
      w->shape[2] != 1 || w->shape[3] == 0 || in_channels % w->shape[3] != 0) {
    return false;
  }
  p.in_per_group = w->shape[3];
  const uint32_t groups = in_channels / p.in_per_group;
  if (groups == 0 || out_channels % groups != 0 || w->data.size() != size_t{out_channels} * p.in_per_group ||
      !OneOrEach(w->shift, out_channels) || !OneOrEach(y->shift, out_channels)) {
    return false;
  }
  if (b != nullptr && (b->element_type != Tensor::INT32 || b->GetDataSize<int32_t>() != out_channels ||
                       !OneOrEach(b->shift, out_channels))) {
    return false;
  }
  p.out_per_group = out_channels / groups;
  p.out_channels = out_channels;
  p.weights = reinterpret_cast<const int8_t*>(w->data.data());
  p.bias_term.assign(out_channels, 0);
  p.right_shift.assign(out_channels, 0);
  for (uint32_t o = 0; o < out_channels; ++o) {
    const int64_t product = int64_t{x->shift[0]} + EntryOf(w->shift, o);
    const int64_t right = product - EntryOf(y->shift, o);
    if (right < 0 || right > 31) return false;
    p.right_shift[o] = static_cast<int>(right);
    if (b == nullptr) continue;
    const int64_t bias = b->GetData<int32_t>()[o];
    const int64_t left = product - EntryOf(b->shift, o);
    if (left < -31 || left > 31) return false;
    // As the accumulator takes it: shifted in 32 bits, an arithmetic shift to the right.
    p.bias_term[o] = left >= 0 ? static_cast<int32_t>(static_cast<uint32_t>(bias) << left) : bias >> -left;
  }
  return true;
}

// Whether `layer` gives back its input: a depthwise one whose every channel maps every int8 value
// to itself, at the input's shift.
bool IsIdentity(const qxir::Layer& layer) {
  PointwiseConv p;
  if (!ReadPointwise(layer, p) || p.in_per_group != 1 || p.out_per_group != 1) return false;
  if (layer.input_tensors[3] != nullptr || layer.output_tensors[0]->shift != layer.input_tensors[0]->shift) {
    return false;
  }
  for (uint32_t o = 0; o < p.out_channels; ++o) {
    for (int64_t v = -128; v < 128; ++v) {
      if (p.Value(o, &v) != v) return false;
    }
  }
  return true;
}

// The readers of every tensor, by layer position, and the one reader of a tensor read once.
class Readers {
 public:
  explicit Readers(const std::vector<std::shared_ptr<qxir::Layer>>& layers) : count_(layers.size()) {
    for (size_t k = 0; k < layers.size(); ++k) {
      for (const auto& t : layers[k]->input_tensors) {
        if (t != nullptr) readers_[t.get()].push_back(k);
      }
    }
  }
  /// The position of the one layer that reads `t`, once, or none() (a model output has none).
  size_t OnlyReader(const Tensor& t) const {
    const auto found = readers_.find(&t);
    if (t.is_model_output || found == readers_.end() || found->second.size() != 1) return count_;
    return found->second[0];
  }
  size_t none() const { return count_; }

 private:
  size_t count_;
  std::map<const Tensor*, std::vector<size_t>> readers_;
};

// The Relu at `r` with one input `t` and one output at `t`'s shift, or null.
const qxir::ReluLayer* ReluOf(const std::vector<std::shared_ptr<qxir::Layer>>& layers, size_t r, const Tensor& t) {
  if (r == layers.size()) return nullptr;
  const auto* relu = dynamic_cast<const qxir::ReluLayer*>(layers[r].get());
  if (relu == nullptr || relu->input_tensors.size() != 1 || relu->output_tensors.size() != 1 ||
      relu->input_tensors[0].get() != &t || relu->output_tensors[0]->shift != t.shift ||
      relu->output_tensors[0]->shape != t.shape) {
    return nullptr;
  }
  return relu;
}

void DropFolded(std::vector<std::shared_ptr<qxir::Layer>>& layers, const std::vector<bool>& folded) {
  std::vector<std::shared_ptr<qxir::Layer>> kept;
  for (size_t k = 0; k < layers.size(); ++k) {
    if (!folded[k]) kept.push_back(std::move(layers[k]));
  }
  layers = std::move(kept);
}

// y = x for x >= 0 and x k / 2^s rounded half up below, saturated: the leaky ReLU's value.
int64_t LeakyValue(int64_t v, int64_t k, int s) {
  if (v >= 0) return v;
  const int64_t half = s == 0 ? 0 : int64_t{1} << (s - 1);
  return std::clamp<int64_t>((v * k + half) >> s, -128, 127);
}

// The slope k / 2^s of channel c of the leaky ReLU that the three convolutions give, if they give
// one for every int8 value: `sides` writes (relu(x), relu(-x)) before its Relu, `parts` keeps the
// first and scales the second by -k at the weight shift s, `sum` adds the two.
bool ChannelSlope(const PointwiseConv& sides, const PointwiseConv& parts, const PointwiseConv& sum,
                  const Tensor& parts_weight, uint32_t c, int32_t& k, int32_t& s) {
  k = -int32_t{parts.weights[(2 * c + 1) * 2 + 1]};
  s = EntryOf(parts_weight.shift, 2 * c + 1);
  // Slopes from 0 to 1 of a byte factor only: every march lowers those to its exact values.
  if (s < 0 || s > 31 || k < 0 || k > 127 || int64_t{k} > (int64_t{1} << s)) return false;
  for (int64_t v = -128; v < 128; ++v) {
    int64_t side[2];
    for (uint32_t j = 0; j < 2; ++j) side[j] = std::max<int64_t>(sides.Value(2 * c + j, &v), 0);
    int64_t part[2];
    for (uint32_t j = 0; j < 2; ++j) part[j] = parts.Value(2 * c + j, side);
    if (sum.Value(c, part) != LeakyValue(v, k, s)) return false;
  }
  return true;
}

// Whether `layer` writes each value of its input to each place of the value's 2 x 2 block: a
// depthwise 2 x 2 deconvolution of stride 2 without padding, rounding or sum-in, of weights 1 at
// the weight shift 0 and no bias, from int8 features of one shift to int8 features at that shift.
bool IsUnitUpsampling(const qxir::Layer& layer) {
  const auto* deconv = dynamic_cast<const qxir::DeconvolutionLayer*>(&layer);
  if (deconv == nullptr || deconv->input_tensors.size() != 4 || deconv->output_tensors.size() != 1) return false;
  if (deconv->stride != qxir::SpatialPair{2, 2} || deconv->padding != qxir::SpatialPair{0, 0} ||
      deconv->output_padding != qxir::SpatialPair{0, 0} || deconv->dilation != qxir::SpatialPair{1, 1} ||
      deconv->enable_rounding || deconv->input_tensors[3] != nullptr) {
    return false;
  }
  const Tensor* x = deconv->input_tensors[0].get();
  const Tensor* w = deconv->input_tensors[1].get();
  const Tensor* b = deconv->input_tensors[2].get();
  const Tensor* y = deconv->output_tensors[0].get();
  if (x == nullptr || w == nullptr || y == nullptr || x->element_type != Tensor::INT8 ||
      y->element_type != Tensor::INT8 || x->shape.size() != 4 || x->shift.size() != 1 || y->shift != x->shift) {
    return false;
  }
  const uint32_t channels = x->shape[3];
  if (y->shape != std::vector<uint32_t>{x->shape[0], 2 * x->shape[1], 2 * x->shape[2], channels} ||
      w->element_type != Tensor::INT8 || w->shape != std::vector<uint32_t>{channels, 2, 2, 1} ||
      w->data.size() != size_t{4} * channels || !OneOrEach(w->shift, channels)) {
    return false;
  }
  for (uint32_t c = 0; c < channels; ++c) {
    if (EntryOf(w->shift, c) != 0) return false;
  }
  if (!std::all_of(w->data.begin(), w->data.end(), [](int8_t v) { return v == 1; })) return false;
  if (b == nullptr) return true;
  if (b->element_type != Tensor::INT32 || b->GetDataSize<int32_t>() != channels) return false;
  const int32_t* bias = b->GetData<int32_t>();
  return std::all_of(bias, bias + channels, [](int32_t v) { return v == 0; });
}

}  // namespace

void FoldUnitUpsamplings(TfFrontEndContext& ctx) {
  for (std::shared_ptr<qxir::Layer>& layer : ctx.layers) {
    if (!IsUnitUpsampling(*layer)) continue;
    auto up = std::make_shared<qxir::NearestUpsample>(layer->name, std::vector{layer->input_tensors[0]},
                                                      std::vector{layer->output_tensors[0]});
    up->factor = {2, 2};
    layer = std::move(up);
  }
}

void FoldSumInAdditions(TfFrontEndContext& ctx) {
  for (std::shared_ptr<qxir::Layer>& layer : ctx.layers) {
    PointwiseConv p;
    if (!ReadPointwise(*layer, p) || p.in_per_group != 1 || p.out_per_group != 1) continue;
    const std::shared_ptr<Tensor>& x = layer->input_tensors[0];
    const std::shared_ptr<Tensor>& s = layer->input_tensors[3];
    const std::shared_ptr<Tensor>& y = layer->output_tensors[0];
    // Weights 1 at the shift 0 and no bias leave x as it is; the sum-in at that shift is added to
    // it and the sum saturated once, which is the addition of the two at their shared shift.
    if (s == nullptr || s->element_type != Tensor::INT8 || s->shape != x->shape || s->shift != x->shift ||
        y->shape != x->shape || y->shift != x->shift) {
      continue;
    }
    bool unit = true;
    for (uint32_t o = 0; o < p.out_channels && unit; ++o) {
      unit = p.weights[o] == 1 && p.bias_term[o] == 0 && p.right_shift[o] == 0;
    }
    if (!unit) continue;
    auto add = std::make_shared<qxir::ElementwiseAdd>(layer->name, std::vector{x, s}, std::vector{y});
    add->round_mode = qxir::round_mode_t::FLOOR;
    layer = std::move(add);
  }
}

void FoldUnitRelus(TfFrontEndContext& ctx) {
  std::vector<std::shared_ptr<qxir::Layer>>& layers = ctx.layers;
  const Readers readers(layers);
  std::vector<bool> folded(layers.size(), false);
  for (size_t a = 0; a < layers.size(); ++a) {
    if (!IsIdentity(*layers[a])) continue;
    const Tensor& inner = *layers[a]->output_tensors[0];
    const size_t r = readers.OnlyReader(inner);
    if (ReluOf(layers, r, inner) == nullptr) continue;
    layers[r]->input_tensors[0] = layers[a]->input_tensors[0];
    folded[a] = true;
  }
  DropFolded(layers, folded);
}

void FoldLeakyReluTriples(TfFrontEndContext& ctx) {
  std::vector<std::shared_ptr<qxir::Layer>>& layers = ctx.layers;
  const Readers readers(layers);
  std::vector<bool> folded(layers.size(), false);
  for (size_t a = 0; a < layers.size(); ++a) {
    PointwiseConv sides;
    if (folded[a] || !ReadPointwise(*layers[a], sides) || sides.in_per_group != 1 || sides.out_per_group != 2 ||
        layers[a]->input_tensors[3] != nullptr) {
      continue;
    }
    const std::shared_ptr<Tensor>& x = layers[a]->input_tensors[0];
    const uint32_t channels = x->shape[3];
    const Tensor& raw = *layers[a]->output_tensors[0];
    const size_t r = readers.OnlyReader(raw);
    if (ReluOf(layers, r, raw) == nullptr) continue;
    const Tensor& halves = *layers[r]->output_tensors[0];
    const size_t b = readers.OnlyReader(halves);
    PointwiseConv parts;
    if (b == readers.none() || !ReadPointwise(*layers[b], parts) || parts.in_per_group != 2 ||
        parts.out_per_group != 2 || layers[b]->input_tensors[3] != nullptr ||
        layers[b]->input_tensors[0].get() != &halves) {
      continue;
    }
    const size_t c = readers.OnlyReader(*layers[b]->output_tensors[0]);
    PointwiseConv sum;
    if (c == readers.none() || !ReadPointwise(*layers[c], sum) || sum.in_per_group != 2 || sum.out_per_group != 1 ||
        layers[c]->input_tensors[3] != nullptr || layers[c]->input_tensors[0] != layers[b]->output_tensors[0]) {
      continue;
    }
    const std::shared_ptr<Tensor>& out = layers[c]->output_tensors[0];
    if (out->shift != x->shift || out->shape != x->shape) continue;
    std::vector<int32_t> scales(channels);
    std::vector<int8_t> shifts(channels);
    bool slopes = true;
    for (uint32_t ch = 0; ch < channels && slopes; ++ch) {
      int32_t k = 0;
      int32_t s = 0;
      slopes = ChannelSlope(sides, parts, sum, *layers[b]->input_tensors[1], ch, k, s);
      scales[ch] = k;
      shifts[ch] = static_cast<int8_t>(s);
    }
    if (!slopes) continue;
    // One slope for every channel is written once, as the layer-IR writes it.
    const bool uniform = std::all_of(scales.begin(), scales.end(), [&](int32_t k) { return k == scales[0]; }) &&
                         std::all_of(shifts.begin(), shifts.end(), [&](int8_t s) { return s == shifts[0]; });
    auto leaky = std::make_shared<qxir::ScaleRelu>(layers[c]->name, std::vector{x}, std::vector{out});
    leaky->scales = uniform ? std::vector<int32_t>{scales[0]} : scales;
    leaky->shifts = uniform ? std::vector<int8_t>{shifts[0]} : shifts;
    layers[c] = std::move(leaky);
    folded[a] = folded[r] = folded[b] = true;
  }
  DropFolded(layers, folded);
}

}  // namespace qxdk::tf

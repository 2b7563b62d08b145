// The evaluators of the kinds that move data without arithmetic on it: model inputs, views and
// reshapes, transposes, concatenation and splitting, slices and crops, padding, tiling, rolling,
// upsampling, channel shuffles, space/batch rearrangement, the int8/uint8 reinterpretation and the
// run-length-encoded output.
//
// Every output element is a copy of one input element (or a padding value), chosen from its
// coordinates; the tensors' shapes are row-major over their dimensions. The one exception is a
// float model input, which its quantisation-input layer quantises on the way in.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qxir/input_layers.h"
#include "qxir/movement_layers.h"
#include "qxir/shape_layers.h"
#include "reference/evaluator.h"
#include "reference/requant.h"
#include "reference/requantise.h"
#include "reference/values.h"

namespace qxdk::reference {

namespace {

using Shape = std::vector<std::uint32_t>;
using Coord = std::vector<std::uint32_t>;

std::string ShapeText(const Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

void RequireCounts(const LayerValues& values, std::size_t inputs, std::size_t outputs) {
  if (values.InputCount() != inputs || values.OutputCount() != outputs) {
    values.Fail("has " + std::to_string(values.InputCount()) + " inputs and " + std::to_string(values.OutputCount()) +
                " outputs, needs " + std::to_string(inputs) + " and " + std::to_string(outputs));
  }
}

// Copies element `from` of `in` to element `to` of `out`: the bytes when both have one element
// type, the value held in the output type's range when both are integer types.
void CopyElement(const LayerValues& values, const qxir::Tensor& in, std::size_t from, qxir::Tensor& out,
                 std::size_t to) {
  if (in.element_type == out.element_type) {
    const std::size_t bytes = ElementBytes(in.element_type);
    std::memcpy(out.data.data() + to * bytes, in.data.data() + from * bytes, bytes);
  } else if (IsIntegerType(in.element_type) && IsIntegerType(out.element_type)) {
    SetInt(out, to, Saturate(GetInt(in, from), out.element_type));
  } else {
    values.Fail("input " + in.name + " (" + qxir::ElementTypeName(in.element_type) + ") and output " + out.name + " (" +
                qxir::ElementTypeName(out.element_type) + ") differ in element type");
  }
}

// The row-major index of `coord` in `shape`.
std::size_t IndexOf(const Shape& shape, const Coord& coord) {
  std::size_t index = 0;
  for (std::size_t d = 0; d < shape.size(); ++d) index = index * shape[d] + coord[d];
  return index;
}

// Visits every element of `shape` in row-major order with its coordinates.
void ForEachCoord(const Shape& shape, const std::function<void(std::size_t, const Coord&)>& visit) {
  const std::size_t count = ElementCount(shape);
  Coord coord(shape.size(), 0);
  for (std::size_t i = 0; i < count; ++i) {
    visit(i, coord);
    for (std::size_t d = shape.size(); d-- > 0;) {
      if (++coord[d] < shape[d]) break;
      coord[d] = 0;
    }
  }
}

// Fills the output from the input through `source`, which gives for output coordinates the
// input coordinates to copy, or false for an element that `fill` gives instead.
void Gather(LayerValues& values, const qxir::Tensor& in, qxir::Tensor& out,
            const std::function<bool(const Coord&, Coord&)>& source,
            const std::function<void(std::size_t)>& fill = {}) {
  Coord from(in.shape.size(), 0);
  ForEachCoord(out.shape, [&](std::size_t i, const Coord& coord) {
    if (source(coord, from)) {
      for (std::size_t d = 0; d < from.size(); ++d) {
        if (from[d] >= in.shape[d]) {
          values.Fail("output " + out.name + " of shape " + ShapeText(out.shape) + " reads outside input " + in.name +
                      " of shape " + ShapeText(in.shape));
        }
      }
      CopyElement(values, in, IndexOf(in.shape, from), out, i);
    } else {
      fill(i);
    }
  });
}

// Output and input of the same element count, copied in row-major order.
void CopyInOrder(LayerValues& values) {
  RequireCounts(values, 1, 1);
  const qxir::Tensor& in = values.Input(0);
  qxir::Tensor& out = values.Output(0);
  if (ElementCount(in.shape) != ElementCount(out.shape)) {
    values.Fail("input " + in.name + " of shape " + ShapeText(in.shape) + " and output " + out.name + " of shape " +
                ShapeText(out.shape) + " differ in element count");
  }
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) CopyElement(values, in, i, out, i);
}

// The four extents of a 4-D feature, or a failure naming the tensor.
void RequireRank(const LayerValues& values, const qxir::Tensor& t, std::size_t rank) {
  if (t.shape.size() != rank) {
    values.Fail("tensor " + t.name + " of shape " + ShapeText(t.shape) + " is not " + std::to_string(rank) +
                "-dimensional");
  }
}

void RequireShape(const LayerValues& values, const qxir::Tensor& t, const Shape& want) {
  if (t.shape != want) {
    values.Fail("output " + t.name + " has shape " + ShapeText(t.shape) + ", the layer gives " + ShapeText(want));
  }
}

}  // namespace

// A model input enters the accelerator quantised. Integer data passes through as it is; float data
// is quantised as the runtime quantises an application's input, channel by channel in float32:
// by the output's shift s, q = floor(x * 2^s), rounding towards negative infinity; by the output's
// scale v (the scale-quantised kind), q = floor(x / v + 0.5); then saturated to the output type.
void EvaluateQuantiInput(const qxir::Layer& layer, LayerValues& values) {
  RequireCounts(values, 1, 1);
  const qxir::Tensor& in = values.Input(0);
  if (in.element_type != qxir::Tensor::F32 && in.element_type != qxir::Tensor::F64) {
    CopyInOrder(values);
    return;
  }
  qxir::Tensor& out = values.Output(0);
  if (!IsIntegerType(out.element_type)) {
    CopyInOrder(values);
    return;
  }
  if (ElementCount(in.shape) != ElementCount(out.shape)) {
    values.Fail("input " + in.name + " of shape " + ShapeText(in.shape) + " and output " + out.name + " of shape " +
                ShapeText(out.shape) + " differ in element count");
  }
  const bool by_scale = layer.GetLayerType() == qxir::Layer::SQuantiInput;
  const std::size_t channels = InnerExtent(out.shape);
  if (by_scale) {
    if (out.scale.empty()) values.Fail("output " + out.name + " has no scale to quantise input " + in.name + " by");
    if (out.scale.size() != 1 && out.scale.size() != channels) {
      values.Fail("output " + out.name + " has " + std::to_string(out.scale.size()) + " scales for " +
                  std::to_string(channels) + " channels (one scale, or one per channel)");
    }
    for (const float v : out.scale) {
      if (!std::isfinite(v) || v <= 0.0f) {
        values.Fail("output " + out.name + " has the scale " + std::to_string(v) + ", which is no positive number");
      }
    }
  }
  const auto low = static_cast<double>(MinValue(out.element_type));
  const auto high = static_cast<double>(MaxValue(out.element_type));
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
    const std::size_t c = channels == 0 ? 0 : i % channels;
    const auto x = static_cast<float>(GetFloat(in, i));
    float q = 0.0f;
    if (by_scale) {
      q = std::floor(x / out.scale[out.scale.size() == 1 ? 0 : c] + 0.5f);
    } else {
      const int shift = RequiredShift(values, out, c, channels);
      if (shift < -126 || shift > 127) {
        values.Fail("output " + out.name + " has the shift " + std::to_string(shift) + ", outside -126 .. 127");
      }
      q = std::floor(x * std::ldexp(1.0f, shift));
    }
    // A NaN has no quantised value; an infinity saturates like any value past the range.
    if (std::isnan(q)) values.Fail("input " + in.name + " holds NaN at element " + std::to_string(i));
    const double clamped = std::min(high, std::max(low, static_cast<double>(q)));
    SetInt(out, i, static_cast<std::int64_t>(clamped));
  }
}

void EvaluateQuantiFlatten(const qxir::Layer& /*layer*/, LayerValues& values) { CopyInOrder(values); }

void EvaluateView(const qxir::Layer& layer, LayerValues& values) {
  const auto& view = static_cast<const qxir::ViewLayer&>(layer);
  RequireCounts(values, 1, 1);
  if (!view.shape.empty()) RequireShape(values, values.Output(0), view.shape);
  CopyInOrder(values);
}

void EvaluateTranspose(const qxir::Layer& layer, LayerValues& values) {
  const auto& transpose = static_cast<const qxir::TransposeLayer&>(layer);
  RequireCounts(values, 1, 1);
  const qxir::Tensor& in = values.Input(0);
  qxir::Tensor& out = values.Output(0);
  // Output axis d is input axis perm[d].
  const std::vector<std::uint32_t>& perm = transpose.perm;
  std::vector<bool> seen(in.shape.size(), false);
  Shape want;
  for (std::uint32_t p : perm) {
    if (p >= in.shape.size() || seen[p]) {
      values.Fail("perm does not permute the " + std::to_string(in.shape.size()) + " axes of input " + in.name);
    }
    seen[p] = true;
    want.push_back(in.shape[p]);
  }
  if (perm.size() != in.shape.size()) {
    values.Fail("perm holds " + std::to_string(perm.size()) + " axes for the " + std::to_string(in.shape.size()) +
                " of input " + in.name);
  }
  RequireShape(values, out, want);
  Gather(values, in, out, [&](const Coord& o, Coord& from) {
    for (std::size_t d = 0; d < perm.size(); ++d) from[perm[d]] = o[d];
    return true;
  });
}

void EvaluateConcat(const qxir::Layer& /*layer*/, LayerValues& values) {
  if (values.InputCount() < 2 || values.OutputCount() != 1) {
    values.Fail("has " + std::to_string(values.InputCount()) + " inputs and " + std::to_string(values.OutputCount()) +
                " outputs, needs at least 2 and 1");
  }
  qxir::Tensor& out = values.Output(0);
  const qxir::Tensor& first = values.Input(0);
  // The axis is the one dimension in which the output differs from input 0.
  std::size_t axis = out.shape.size();
  bool single = first.shape.size() == out.shape.size();
  for (std::size_t d = 0; single && d < out.shape.size(); ++d) {
    if (out.shape[d] == first.shape[d]) continue;
    single = axis == out.shape.size();
    axis = d;
  }
  if (!single || axis == out.shape.size()) {
    values.Fail("output " + out.name + " of shape " + ShapeText(out.shape) + " differs from input " + first.name +
                " of shape " + ShapeText(first.shape) + " in other than one dimension");
  }
  // Each input must match the output outside the axis; the offsets along the axis add up.
  std::vector<std::uint32_t> offsets;
  std::uint32_t total = 0;
  for (std::size_t k = 0; k < values.InputCount(); ++k) {
    const qxir::Tensor& in = values.Input(k);
    Shape expect = out.shape;
    if (in.shape.size() == out.shape.size()) expect[axis] = in.shape[axis];
    if (in.shape != expect) {
      values.Fail("input " + in.name + " of shape " + ShapeText(in.shape) + " does not join output " + out.name +
                  " of shape " + ShapeText(out.shape) + " along axis " + std::to_string(axis));
    }
    offsets.push_back(total);
    total += in.shape[axis];
  }
  if (total != out.shape[axis]) {
    values.Fail("inputs add up to " + std::to_string(total) + " along axis " + std::to_string(axis) + ", output " +
                out.name + " holds " + std::to_string(out.shape[axis]));
  }
  ForEachCoord(out.shape, [&](std::size_t i, const Coord& o) {
    std::size_t k = offsets.size() - 1;
    while (o[axis] < offsets[k]) --k;
    const qxir::Tensor& in = values.Input(k);
    Coord from = o;
    from[axis] -= offsets[k];
    CopyElement(values, in, IndexOf(in.shape, from), out, i);
  });
}

void EvaluateSplit(const qxir::Layer& /*layer*/, LayerValues& values) {
  if (values.InputCount() != 1 || values.OutputCount() < 2) {
    values.Fail("has " + std::to_string(values.InputCount()) + " inputs and " + std::to_string(values.OutputCount()) +
                " outputs, needs 1 and at least 2");
  }
  const qxir::Tensor& in = values.Input(0);
  // The axis is the first dimension in which output 0 is smaller than the input.
  const Shape& first = values.Output(0).shape;
  std::size_t axis = in.shape.size();
  for (std::size_t d = 0; first.size() == in.shape.size() && d < in.shape.size(); ++d) {
    if (first[d] < in.shape[d]) {
      axis = d;
      break;
    }
  }
  if (axis == in.shape.size()) {
    values.Fail("output 0 of shape " + ShapeText(first) + " is not a part of input " + in.name + " of shape " +
                ShapeText(in.shape));
  }
  std::uint32_t offset = 0;
  for (std::size_t k = 0; k < values.OutputCount(); ++k) {
    qxir::Tensor& out = values.Output(k);
    Shape expect = in.shape;
    if (out.shape.size() == in.shape.size()) expect[axis] = out.shape[axis];
    if (out.shape != expect || offset + out.shape[axis] > in.shape[axis]) {
      values.Fail("output " + out.name + " of shape " + ShapeText(out.shape) + " is not the next part of input " +
                  in.name + " of shape " + ShapeText(in.shape) + " along axis " + std::to_string(axis));
    }
    Gather(values, in, out, [&](const Coord& o, Coord& from) {
      from = o;
      from[axis] += offset;
      return true;
    });
    offset += out.shape[axis];
  }
  if (offset != in.shape[axis]) {
    values.Fail("outputs add up to " + std::to_string(offset) + " along axis " + std::to_string(axis) + ", input " +
                in.name + " holds " + std::to_string(in.shape[axis]));
  }
}

void EvaluateSlice(const qxir::Layer& layer, LayerValues& values) {
  const auto& slice = static_cast<const qxir::SliceLayer&>(layer);
  RequireCounts(values, 1, 1);
  const qxir::Tensor& in = values.Input(0);
  qxir::Tensor& out = values.Output(0);
  const std::size_t rank = in.shape.size();
  if (out.shape.size() != rank) values.Fail("output " + out.name + " and input " + in.name + " differ in rank");
  // The lists are aligned with the innermost axes; an axis they do not reach is taken whole.
  auto entry = [&](const std::vector<std::uint32_t>& list, std::size_t d, std::uint32_t absent) {
    const std::size_t skip = rank - d;
    return list.size() >= skip ? list[list.size() - skip] : absent;
  };
  Shape begin(rank), end(rank), step(rank);
  for (std::size_t d = 0; d < rank; ++d) {
    begin[d] = entry(slice.begin, d, 0);
    end[d] = entry(slice.end, d, in.shape[d]);
    step[d] = entry(slice.step, d, 1);
    if (step[d] == 0 || end[d] > in.shape[d] || begin[d] > end[d]) {
      values.Fail("axis " + std::to_string(d) + " slices " + std::to_string(begin[d]) + " to " +
                  std::to_string(end[d]) + " by " + std::to_string(step[d]) + " from an extent of " +
                  std::to_string(in.shape[d]));
    }
    const std::uint32_t extent = (end[d] - begin[d] + step[d] - 1) / step[d];
    if (extent != out.shape[d]) {
      values.Fail("axis " + std::to_string(d) + " slices " + std::to_string(extent) + " elements, output " + out.name +
                  " holds " + std::to_string(out.shape[d]));
    }
  }
  Gather(values, in, out, [&](const Coord& o, Coord& from) {
    for (std::size_t d = 0; d < rank; ++d) from[d] = begin[d] + o[d] * step[d];
    return true;
  });
}

void EvaluateCrop(const qxir::Layer& layer, LayerValues& values) {
  const auto& crop = static_cast<const qxir::CropLayer&>(layer);
  if (values.InputCount() < 1 || values.OutputCount() != 1) {
    values.Fail("has " + std::to_string(values.InputCount()) + " inputs and " + std::to_string(values.OutputCount()) +
                " outputs, needs at least 1 and 1");
  }
  const qxir::Tensor& in = values.Input(0);
  qxir::Tensor& out = values.Output(0);
  RequireRank(values, in, 4);
  RequireRank(values, out, 4);
  // rect starts with the offsets along W and H; the window has the output's height and width.
  if (crop.rect.size() < 2) values.Fail("rect holds " + std::to_string(crop.rect.size()) + " values, needs 2 or 4");
  const std::uint32_t ow = crop.rect[0];
  const std::uint32_t oh = crop.rect[1];
  if (out.shape[0] != in.shape[0] || out.shape[3] != in.shape[3]) {
    values.Fail("output " + out.name + " keeps neither N nor C of input " + in.name);
  }
  Gather(values, in, out, [&](const Coord& o, Coord& from) {
    from = {o[0], o[1] + oh, o[2] + ow, o[3]};
    return true;
  });
}

void EvaluatePad(const qxir::Layer& layer, LayerValues& values) {
  const auto& pad = static_cast<const qxir::PadLayer&>(layer);
  RequireCounts(values, 1, 1);
  const qxir::Tensor& in = values.Input(0);
  qxir::Tensor& out = values.Output(0);
  const std::size_t rank = in.shape.size();
  if (pad.mode != qxir::PadLayer::CONSTANT && pad.mode != qxir::PadLayer::EDGE) {
    values.Fail("mode " + std::to_string(static_cast<std::int32_t>(pad.mode)) + " is neither CONSTANT nor EDGE");
  }
  if (pad.pad_before.size() != rank || pad.pad_after.size() != rank) {
    values.Fail("pad_before and pad_after hold " + std::to_string(pad.pad_before.size()) + " and " +
                std::to_string(pad.pad_after.size()) + " values for " + std::to_string(rank) + " axes");
  }
  Shape want(rank);
  for (std::size_t d = 0; d < rank; ++d) want[d] = in.shape[d] + pad.pad_before[d] + pad.pad_after[d];
  RequireShape(values, out, want);
  if (pad.mode == qxir::PadLayer::CONSTANT && !IsIntegerType(out.element_type)) {
    values.Fail("output " + out.name + " is not an integer tensor; a constant pad value is an integer");
  }
  const bool edge = pad.mode == qxir::PadLayer::EDGE;
  Gather(
      values, in, out,
      [&](const Coord& o, Coord& from) {
        for (std::size_t d = 0; d < rank; ++d) {
          const std::int64_t at = static_cast<std::int64_t>(o[d]) - pad.pad_before[d];
          if (at >= 0 && at < in.shape[d]) {
            from[d] = static_cast<std::uint32_t>(at);
          } else if (edge) {
            from[d] = at < 0 ? 0 : in.shape[d] - 1;
          } else {
            return false;
          }
        }
        return true;
      },
      [&](std::size_t i) { SetInt(out, i, Saturate(pad.constant_value, out.element_type)); });
}

void EvaluateTile(const qxir::Layer& /*layer*/, LayerValues& values) {
  if (values.InputCount() < 1 || values.OutputCount() != 1) {
    values.Fail("has " + std::to_string(values.InputCount()) + " inputs and " + std::to_string(values.OutputCount()) +
                " outputs, needs at least 1 and 1");
  }
  const qxir::Tensor& in = values.Input(0);
  qxir::Tensor& out = values.Output(0);
  // Each output extent is a whole number of input extents; the input repeats along it.
  bool fits = in.shape.size() == out.shape.size();
  for (std::size_t d = 0; fits && d < out.shape.size(); ++d) {
    fits = in.shape[d] != 0 && out.shape[d] % in.shape[d] == 0;
  }
  if (!fits) {
    values.Fail("output " + out.name + " of shape " + ShapeText(out.shape) + " is no repetition of input " + in.name +
                " of shape " + ShapeText(in.shape));
  }
  Gather(values, in, out, [&](const Coord& o, Coord& from) {
    for (std::size_t d = 0; d < o.size(); ++d) from[d] = o[d] % in.shape[d];
    return true;
  });
}

void EvaluateRoll(const qxir::Layer& layer, LayerValues& values) {
  const auto& roll = static_cast<const qxir::RollLayer&>(layer);
  if (values.InputCount() < 1 || values.OutputCount() < 1) values.Fail("needs an input and an output");
  const qxir::Tensor& in = values.Input(0);
  qxir::Tensor& out = values.Output(0);
  RequireShape(values, out, in.shape);
  if (roll.shifts.size() != roll.dims.size()) {
    values.Fail("shifts and dims hold " + std::to_string(roll.shifts.size()) + " and " +
                std::to_string(roll.dims.size()) + " values");
  }
  // Output position p along a rolled axis holds input position (p - shift) modulo the extent.
  std::vector<std::int64_t> shift(in.shape.size(), 0);
  for (std::size_t k = 0; k < roll.dims.size(); ++k) {
    if (roll.dims[k] >= in.shape.size()) {
      values.Fail("dims names axis " + std::to_string(roll.dims[k]) + " of a " + std::to_string(in.shape.size()) +
                  "-dimensional input");
    }
    shift[roll.dims[k]] += roll.shifts[k];
  }
  Gather(values, in, out, [&](const Coord& o, Coord& from) {
    for (std::size_t d = 0; d < o.size(); ++d) {
      const std::int64_t extent = in.shape[d];
      from[d] = static_cast<std::uint32_t>((((o[d] - shift[d]) % extent) + extent) % extent);
    }
    return true;
  });
}

void EvaluateNearestUpsample(const qxir::Layer& layer, LayerValues& values) {
  const auto& upsample = static_cast<const qxir::NearestUpsample&>(layer);
  RequireCounts(values, 1, 1);
  const qxir::Tensor& in = values.Input(0);
  qxir::Tensor& out = values.Output(0);
  RequireRank(values, in, 4);
  // The single factor of an old record serves both directions.
  const bool single = upsample.deprecated_factor != qxir::NearestUpsample::kUnsetFactor;
  const std::uint32_t fh = single ? upsample.deprecated_factor : upsample.factor.first;
  const std::uint32_t fw = single ? upsample.deprecated_factor : upsample.factor.second;
  if (fh == 0 || fw == 0) values.Fail("factor (" + std::to_string(fh) + ", " + std::to_string(fw) + ") holds a 0");
  RequireShape(values, out, {in.shape[0], in.shape[1] * fh, in.shape[2] * fw, in.shape[3]});
  Gather(values, in, out, [&](const Coord& o, Coord& from) {
    from = {o[0], o[1] / fh, o[2] / fw, o[3]};
    return true;
  });
}

void EvaluateShuffle(const qxir::Layer& layer, LayerValues& values) {
  const auto& shuffle = static_cast<const qxir::ShuffleLayer&>(layer);
  RequireCounts(values, 1, 1);
  const qxir::Tensor& in = values.Input(0);
  qxir::Tensor& out = values.Output(0);
  if (in.shape.empty()) values.Fail("input " + in.name + " has no channel axis");
  // Output channel i is input channel shuffle_index[i].
  Shape want = in.shape;
  want.back() = static_cast<std::uint32_t>(shuffle.shuffle_index.size());
  RequireShape(values, out, want);
  for (std::int32_t index : shuffle.shuffle_index) {
    if (index < 0 || static_cast<std::uint32_t>(index) >= in.shape.back()) {
      values.Fail("shuffle_index names channel " + std::to_string(index) + " of " + std::to_string(in.shape.back()));
    }
  }
  Gather(values, in, out, [&](const Coord& o, Coord& from) {
    from = o;
    from.back() = static_cast<std::uint32_t>(shuffle.shuffle_index[o.back()]);
    return true;
  });
}

void EvaluateConvertBetweenInt8AndUint8(const qxir::Layer& /*layer*/, LayerValues& values) {
  RequireCounts(values, 1, 1);
  const qxir::Tensor& in = values.Input(0);
  qxir::Tensor& out = values.Output(0);
  RequireShape(values, out, in.shape);
  auto byte_type = [](qxir::Tensor::element_type_t t) { return t == qxir::Tensor::INT8 || t == qxir::Tensor::UINT8; };
  if (!byte_type(in.element_type) || !byte_type(out.element_type)) {
    values.Fail("input and output must be int8 or uint8, not " + std::string(qxir::ElementTypeName(in.element_type)) +
                " and " + qxir::ElementTypeName(out.element_type));
  }
  for (std::size_t c = 0; c < InnerExtent(out.shape); ++c) {
    if (TensorShift(values, in, c) != TensorShift(values, out, c)) {
      values.Fail("input and output shifts differ in channel " + std::to_string(c));
    }
  }
  // 0x80 added to every byte, wrapping: the int8 value v becomes the uint8 value v + 128 and back.
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) SetInt(out, i, GetInt(in, i) + 128);
}

namespace {

// Space to batch (to_space false): output (n * fh * fw + r * fw + s, k, l, c) is input
// (n, k * fh + r, l * fw + s, c). Batch to space is its inverse.
void MoveBetweenSpaceAndBatch(LayerValues& values, std::pair<std::uint32_t, std::uint32_t> factor, bool to_space) {
  RequireCounts(values, 1, 1);
  const qxir::Tensor& in = values.Input(0);
  qxir::Tensor& out = values.Output(0);
  RequireRank(values, in, 4);
  const std::uint32_t fh = factor.first;
  const std::uint32_t fw = factor.second;
  if (fh == 0 || fw == 0) values.Fail("factor (" + std::to_string(fh) + ", " + std::to_string(fw) + ") holds a 0");
  const std::uint32_t block = fh * fw;
  const Shape& s = in.shape;
  if (to_space) {
    if (s[0] % block != 0)
      values.Fail("input batch " + std::to_string(s[0]) + " is no multiple of " + std::to_string(block));
    RequireShape(values, out, {s[0] / block, s[1] * fh, s[2] * fw, s[3]});
    Gather(values, in, out, [&](const Coord& o, Coord& from) {
      from = {o[0] * block + (o[1] % fh) * fw + o[2] % fw, o[1] / fh, o[2] / fw, o[3]};
      return true;
    });
  } else {
    if (s[1] % fh != 0 || s[2] % fw != 0) {
      values.Fail("input " + in.name + " of shape " + ShapeText(s) + " does not divide into blocks of " +
                  std::to_string(fh) + " x " + std::to_string(fw));
    }
    RequireShape(values, out, {s[0] * block, s[1] / fh, s[2] / fw, s[3]});
    Gather(values, in, out, [&](const Coord& o, Coord& from) {
      const std::uint32_t phase = o[0] % block;
      from = {o[0] / block, o[1] * fh + phase / fw, o[2] * fw + phase % fw, o[3]};
      return true;
    });
  }
}

}  // namespace

void EvaluateSpaceToBatch(const qxir::Layer& layer, LayerValues& values) {
  MoveBetweenSpaceAndBatch(values, static_cast<const qxir::SpaceToBatchLayer&>(layer).factor, false);
}

void EvaluateBatchToSpace(const qxir::Layer& layer, LayerValues& values) {
  MoveBetweenSpaceAndBatch(values, static_cast<const qxir::BatchToSpaceLayer&>(layer).factor, true);
}

void EvaluateReshape(const qxir::Layer& layer, LayerValues& values) {
  const auto& reshape = static_cast<const qxir::ReshapeLayer&>(layer);
  RequireCounts(values, 1, 1);
  const qxir::Tensor& in = values.Input(0);
  qxir::Tensor& out = values.Output(0);
  const std::uint32_t fh = reshape.factor.first;
  const std::uint32_t fw = reshape.factor.second;
  switch (reshape.mode) {
    case 3:  // nhwc_reinterpret_cast: the elements in row-major order under the output's shape
      CopyInOrder(values);
      return;
    case 0:    // stack_neighbor: space to depth, channel block b = i * fw + j holds rows i + k * fh, columns j + l * fw
    case 6: {  // stack_neighbor_interleaved: as stack_neighbor, output channel c * fh * fw + b
      RequireRank(values, in, 4);
      if (fh == 0 || fw == 0 || in.shape[1] % fh != 0 || in.shape[2] % fw != 0) {
        values.Fail("factor (" + std::to_string(fh) + ", " + std::to_string(fw) + ") does not divide input " + in.name +
                    " of shape " + ShapeText(in.shape));
      }
      const std::uint32_t c = in.shape[3];
      const std::uint32_t blocks = fh * fw;
      const bool interleaved = reshape.mode == 6;
      RequireShape(values, out, {in.shape[0], in.shape[1] / fh, in.shape[2] / fw, c * blocks});
      Gather(values, in, out, [&](const Coord& o, Coord& from) {
        const std::uint32_t block = interleaved ? o[3] % blocks : o[3] / c;
        const std::uint32_t channel = interleaved ? o[3] / blocks : o[3] % c;
        from = {o[0], o[1] * fh + block / fw, o[2] * fw + block % fw, channel};
        return true;
      });
      return;
    }
    case 1:    // reorder_upscale_consecutive: depth to space, the inverse of stack_neighbor
    case 2: {  // reorder_upscale_unfold: as reorder_upscale_consecutive, input channel c * fh * fw + b feeds block b
      RequireRank(values, in, 4);
      const std::uint32_t blocks = fh * fw;
      if (blocks == 0 || in.shape[3] % blocks != 0) {
        values.Fail("factor (" + std::to_string(fh) + ", " + std::to_string(fw) + ") does not divide the channels of " +
                    in.name);
      }
      const std::uint32_t c = in.shape[3] / blocks;
      const bool interleaved = reshape.mode == 2;
      RequireShape(values, out, {in.shape[0], in.shape[1] * fh, in.shape[2] * fw, c});
      Gather(values, in, out, [&](const Coord& o, Coord& from) {
        const std::uint32_t block = (o[1] % fh) * fw + o[2] % fw;
        from = {o[0], o[1] / fh, o[2] / fw, interleaved ? o[3] * blocks + block : block * c + o[3]};
        return true;
      });
      return;
    }
    case 4: {  // window_partition: window (i, j) of image b is output item (b * gh + i) * gw + j
      RequireRank(values, in, 4);
      RequireRank(values, out, 4);
      const std::uint32_t side = out.shape[1];
      if (side == 0 || out.shape[2] != side || in.shape[1] % side != 0 || in.shape[2] % side != 0) {
        values.Fail("output " + out.name + " of shape " + ShapeText(out.shape) + " is no square window of input " +
                    in.name + " of shape " + ShapeText(in.shape));
      }
      const std::uint32_t gh = in.shape[1] / side;
      const std::uint32_t gw = in.shape[2] / side;
      RequireShape(values, out, {in.shape[0] * gh * gw, side, side, in.shape[3]});
      Gather(values, in, out, [&](const Coord& o, Coord& from) {
        const std::uint32_t window = o[0] % (gh * gw);
        from = {o[0] / (gh * gw), (window / gw) * side + o[1], (window % gw) * side + o[2], o[3]};
        return true;
      });
      return;
    }
    case 5: {  // window_reverse: the inverse of window_partition
      RequireRank(values, in, 4);
      RequireRank(values, out, 4);
      const std::uint32_t side = in.shape[1];
      if (side == 0 || in.shape[2] != side || out.shape[1] % side != 0 || out.shape[2] % side != 0) {
        values.Fail("input " + in.name + " of shape " + ShapeText(in.shape) + " is no square window of output " +
                    out.name + " of shape " + ShapeText(out.shape));
      }
      const std::uint32_t gh = out.shape[1] / side;
      const std::uint32_t gw = out.shape[2] / side;
      if (in.shape[0] % (gh * gw) != 0) values.Fail("input batch is no whole number of images");
      RequireShape(values, out, {in.shape[0] / (gh * gw), gh * side, gw * side, in.shape[3]});
      Gather(values, in, out, [&](const Coord& o, Coord& from) {
        from = {o[0] * gh * gw + (o[1] / side) * gw + o[2] / side, o[1] % side, o[2] % side, o[3]};
        return true;
      });
      return;
    }
    default:
      values.Fail("mode " + std::to_string(reshape.mode) + " has no element order the reference knows");
  }
}

void EvaluateRle(const qxir::Layer& /*layer*/, LayerValues& values) {
  // Run-length encoding is the form a model output is delivered in, not arithmetic: the layer's
  // values are its input's, and a reader of the output decodes the runs back to them.
  RequireCounts(values, 1, 1);
  const qxir::Tensor& in = values.Input(0);
  qxir::Tensor& out = values.Output(0);
  RequireShape(values, out, in.shape);
  if (in.element_type != out.element_type) {
    values.Fail("input of element type " + std::string(qxir::ElementTypeName(in.element_type)) +
                " and output of element type " + qxir::ElementTypeName(out.element_type) +
                ": the encoding keeps the values it encodes");
  }
  for (std::size_t c = 0; c < InnerExtent(out.shape); ++c) {
    if (TensorShift(values, in, c) != TensorShift(values, out, c)) {
      values.Fail("input and output shifts differ in channel " + std::to_string(c));
    }
  }
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) SetInt(out, i, GetInt(in, i));
}

void EvaluateInputOutputOrder(const qxir::Layer& /*layer*/, LayerValues& values) {
  // The layer only names the model's inputs and outputs; it computes nothing.
  if (values.OutputCount() != 0) values.Fail("has outputs; the layer only orders the model's inputs and outputs");
}

}  // namespace qxdk::reference

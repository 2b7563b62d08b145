// The evaluators of the index-driven kinds, which the runtime runs as CPU operators: ONNX Gather
// and GatherElements, the scatter of feature rows into a map, the top-k selection, and the
// gathering of a point cloud into voxels.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qxir/movement_layers.h"
#include "reference/evaluator.h"
#include "reference/requant.h"
#include "reference/values.h"

namespace qxdk::reference {

namespace {

using Shape = std::vector<std::uint32_t>;

std::string ShapeText(const Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// `from` and `to` count elements, not bytes. The element size is read from `in` alone and no
// bounds are tested, so callers first establish equal element types with RequireSameType and keep
// both positions in range.
void CopyBytes(const qxir::Tensor& in, std::size_t from, qxir::Tensor& out, std::size_t to) {
  const std::size_t bytes = ElementBytes(in.element_type);
  std::memcpy(out.data.data() + to * bytes, in.data.data() + from * bytes, bytes);
}

void RequireSameType(const LayerValues& values, const qxir::Tensor& data, const qxir::Tensor& out) {
  // The gathering evaluators copy stored bytes without converting them, so the types must match.
  // Scales and shifts are not compared.
  if (data.element_type != out.element_type) {
    values.Fail("output " + out.name + " (" + qxir::ElementTypeName(out.element_type) + ") and data " + data.name +
                " (" + qxir::ElementTypeName(data.element_type) + ") differ in element type");
  }
}

void RequireGatherCounts(const LayerValues& values) {
  // Inputs beyond the second are accepted and not read, while the output count must be exactly 1.
  if (values.InputCount() < 2 || values.OutputCount() != 1) {
    values.Fail("has " + std::to_string(values.InputCount()) + " inputs and " + std::to_string(values.OutputCount()) +
                " outputs, needs 2 and 1");
  }
}

// floor((value - min) / size) as the grid coordinate of a point, or -1 outside [0, cells).
std::int64_t VoxelCell(float value, float min, float size, float cells) {
  // With min 0, size 0.5 and 4 cells, the value 1.3 falls in cell 2, while 2.0 gives 4 and is
  // outside, as the upper bound is exclusive. A value of -0.1 floors to -1 and is outside too,
  // where truncation would have put it in cell 0.
  const float c = std::floor((value - min) / size);
  // The test is written as a negation so that NaN, which fails every comparison, also ends as -1
  // and never reaches the cast.
  if (!(c >= 0.0f && c < cells)) return -1;
  return static_cast<std::int64_t>(c);
}

std::int8_t SaturateToInt8(float q) {
  // NaN is handled first because it would pass both limit tests and reach the cast. The limits
  // come before the cast as well, since converting a float outside the target's range is undefined
  // in C++.
  if (std::isnan(q)) return 0;
  if (q <= -128.0f) return -128;
  if (q >= 127.0f) return 127;
  return static_cast<std::int8_t>(q);
}

}  // namespace

void EvaluateOnnxGather(const qxir::Layer& layer, LayerValues& values) {
  const auto& gather = static_cast<const qxir::OnnxGatherLayer&>(layer);
  RequireGatherCounts(values);
  const qxir::Tensor& data = values.Input(0);
  const qxir::Tensor& indices = values.Input(1);
  qxir::Tensor& out = values.Output(0);
  RequireIntegerTensor(values, indices, "indices");
  RequireSameType(values, data, out);
  const std::size_t axis = gather.axis_;
  if (axis >= data.shape.size()) {
    values.Fail("axis_ " + std::to_string(axis) + " is no axis of data " + data.name + " of shape " +
                ShapeText(data.shape));
  }
  // The output's shape is the data's with the axis replaced by the indices' shape.
  Shape want(data.shape.begin(), data.shape.begin() + static_cast<std::ptrdiff_t>(axis));
  // Data of shape [2, 5, 3] gathered along axis 1 with indices of shape [4] gives [2, 4, 3];
  // indices of shape [2, 2] give [2, 2, 2, 3]. Indices without dimensions remove the axis.
  want.insert(want.end(), indices.shape.begin(), indices.shape.end());
  want.insert(want.end(), data.shape.begin() + static_cast<std::ptrdiff_t>(axis) + 1, data.shape.end());
  if (out.shape != want) {
    values.Fail("output " + out.name + " has shape " + ShapeText(out.shape) + ", the layer gives " + ShapeText(want));
  }
  // The data is treated as `outer` blocks of `extent` slices with `inner` elements each, which
  // reduces any rank to three loops. Either product stays 1 when no dimension lies on its side of
  // the axis.
  std::size_t outer = 1;
  for (std::size_t d = 0; d < axis; ++d) outer *= data.shape[d];
  std::size_t inner = 1;
  for (std::size_t d = axis + 1; d < data.shape.size(); ++d) inner *= data.shape[d];
  const std::int64_t extent = data.shape[axis];
  const std::size_t count = ElementCount(indices.shape);
  for (std::size_t o = 0; o < outer; ++o) {
    for (std::size_t j = 0; j < count; ++j) {
      // The runtime's operator takes indices within [0, extent) and fails on any other.
      const std::int64_t index = GetInt(indices, j);
      // CopyBytes tests no bounds, so this check is what keeps the read inside the data. It also
      // rules out negative values before the index enters unsigned arithmetic below.
      if (index < 0 || index >= extent) {
        values.Fail("index " + std::to_string(index) + " lies outside 0 to " + std::to_string(extent - 1));
      }
      for (std::size_t k = 0; k < inner; ++k) {
        // Source and destination differ only in the length of the axis, `extent` against `count`.
        // For data [2, 5, 3] and 4 indices, block 1, position 2 and index 4 copy from element (1 *
        // 5 + 4) * 3 = 27 to element (1 * 4 + 2) * 3 = 18.
        CopyBytes(data, (o * extent + index) * inner + k, out, (o * count + j) * inner + k);
      }
    }
  }
}

void EvaluateGatherElements(const qxir::Layer& layer, LayerValues& values) {
  const auto& gather = static_cast<const qxir::GatherElementsLayer&>(layer);
  RequireGatherCounts(values);
  const qxir::Tensor& data = values.Input(0);
  const qxir::Tensor& indices = values.Input(1);
  qxir::Tensor& out = values.Output(0);
  RequireIntegerTensor(values, indices, "indices");
  RequireSameType(values, data, out);
  const std::size_t rank = data.shape.size();
  const std::size_t axis = gather.axis_;
  // Unlike EvaluateOnnxGather, each output element has an index of its own, so the output takes
  // the shape of the indices, and these need the data's rank for their coordinates to address it.
  if (axis >= rank || indices.shape.size() != rank || out.shape != indices.shape) {
    values.Fail("data " + data.name + " of shape " + ShapeText(data.shape) + ", indices of shape " +
                ShapeText(indices.shape) + " and output of shape " + ShapeText(out.shape) +
                " do not gather along axis " + std::to_string(axis));
  }
  for (std::size_t d = 0; d < rank; ++d) {
    // Off the gather axis, an element's coordinate is used directly in the data, so it must exist
    // there. The check covers the gather axis as well, so an axis of length 0 leaves no indices to
    // visit and the remainder below never divides by 0.
    if (indices.shape[d] > data.shape[d])
      values.Fail("indices reach beyond data " + data.name + " in axis " + std::to_string(d));
  }
  const std::vector<std::size_t> data_strides = Strides(data.shape);
  const std::vector<std::size_t> index_strides = Strides(indices.shape);
  const std::int64_t extent = data.shape[axis];
  for (std::size_t i = 0; i < ElementCount(indices.shape); ++i) {
    // An index counts from the end when negative (from -extent on) and wraps when beyond, as the
    // runtime's operator takes (extent + raw) modulo extent.
    const std::int64_t raw = GetInt(indices, i);
    // With an extent of 5, -1 becomes 4, -5 becomes 0 and 7 becomes 2.
    const std::int64_t at = (extent + raw) % extent;
    if (at < 0) values.Fail("index " + std::to_string(raw) + " lies below -" + std::to_string(extent));
    std::size_t from = 0;
    for (std::size_t d = 0; d < rank; ++d) {
      // The flat position is split into coordinates with the strides of the indices, then rebuilt
      // with those of the data, as the two shapes may differ. For indices [2, 3], whose strides
      // are 3 and 1, position 4 is (1, 1). Gathering along axis 0 from data [3, 4] with index 2
      // there reads element 2 * 4 + 1 = 9.
      const std::size_t coord = (i / index_strides[d]) % indices.shape[d];
      from += (d == axis ? static_cast<std::size_t>(at) : coord) * data_strides[d];
    }
    CopyBytes(data, from, out, i);
  }
}

void EvaluateTopK(const qxir::Layer& layer, LayerValues& values) {
  const auto& topk = static_cast<const qxir::TopKElementsLayer&>(layer);
  if (values.InputCount() < 1 || values.OutputCount() < 1 || values.OutputCount() > 2) {
    values.Fail("has " + std::to_string(values.InputCount()) + " inputs and " + std::to_string(values.OutputCount()) +
                " outputs, needs 1 and 1 or 2");
  }
  const qxir::Tensor& in = values.Input(0);
  RequireIntegerTensor(values, in, "input");
  qxir::Tensor& out = values.Output(0);
  // The second output is optional; when present, it receives each selected element's position
  // along the axis, not its flat position in the tensor.
  qxir::Tensor* positions = values.OutputCount() == 2 ? &values.Output(1) : nullptr;
  const std::size_t axis = topk.dim;
  if (axis >= in.shape.size()) values.Fail("dim " + std::to_string(axis) + " is no axis of input " + in.name);
  const std::size_t length = in.shape[axis];
  // The copy loop reads the first topk.k entries of a line of `length`, so a larger k would run
  // past its end.
  if (topk.k == 0 || topk.k > length) {
    values.Fail("k " + std::to_string(topk.k) + " is not within 1 to the " + std::to_string(length) +
                " elements along dim " + std::to_string(axis));
  }
  Shape want = in.shape;
  want[axis] = topk.k;
  if (out.shape != want || (positions != nullptr && positions->shape != want)) {
    values.Fail("outputs must have shape " + ShapeText(want));
  }
  RequireIntegerTensor(values, out, "output");
  if (positions != nullptr) RequireIntegerTensor(values, *positions, "output");
  std::size_t outer = 1;
  for (std::size_t d = 0; d < axis; ++d) outer *= in.shape[d];
  std::size_t inner = 1;
  for (std::size_t d = axis + 1; d < in.shape.size(); ++d) inner *= in.shape[d];
  // Each line sorted best first: larger (or smaller) values first, equal values by position, as
  // the runtime's operator gives them whether or not the layer asks for sorted output.
  std::vector<std::pair<std::int64_t, std::size_t>> line(length);
  for (std::size_t o = 0; o < outer; ++o) {
    for (std::size_t k = 0; k < inner; ++k) {
      // The buffer is reused, but each line overwrites all of its entries, in rising position. The
      // loop's `k` walks the dimensions after the axis; the number of elements kept is topk.k.
      for (std::size_t p = 0; p < length; ++p) line[p] = {GetInt(in, (o * length + p) * inner + k), p};
      // Only the values are compared, so the stable sort leaves equal ones in the rising position
      // order they were filled in. For 5, 9, 9, 1 with k 2 and `largest` set, the values are 9, 9
      // and the positions 1, 2.
      std::stable_sort(line.begin(), line.end(), [&](const auto& a, const auto& b) {
        return topk.largest ? a.first > b.first : a.first < b.first;
      });
      for (std::size_t j = 0; j < topk.k; ++j) {
        // This is the input's layout with the axis shortened from `length` to topk.k.
        const std::size_t at = (o * topk.k + j) * inner + k;
        // The output may have a narrower element type than the input, so values are limited to its
        // range before they are stored.
        SetInt(out, at, Saturate(line[j].first, out.element_type));
        if (positions != nullptr) SetInt(*positions, at, static_cast<std::int64_t>(line[j].second));
      }
    }
  }
}

void EvaluateScatter(const qxir::Layer& /*layer*/, LayerValues& values) {
  RequireGatherCounts(values);
  const qxir::Tensor& features = values.Input(0);
  const qxir::Tensor& records = values.Input(1);
  qxir::Tensor& out = values.Output(0);
  RequireIntegerTensor(values, records, "coordinates");
  RequireSameType(values, features, out);
  if (out.shape.size() != 4) values.Fail("output " + out.name + " is not 4-dimensional");
  const std::uint32_t n = out.shape[0], h = out.shape[1], w = out.shape[2], c = out.shape[3];
  // The operator clears the first image only; the others would keep what the device held.
  if (n != 1) values.Fail("output " + out.name + " holds " + std::to_string(n) + " images; only one is defined");
  // The substitute divisor only avoids a division by zero when the map has no channels. Once the
  // next check has confirmed that the last dimension is c, `rows` is the number of feature rows,
  // whatever dimensions precede it.
  const std::size_t rows = ElementCount(features.shape) / (c == 0 ? 1 : c);
  if (features.shape.size() < 2 || features.shape.back() != c) {
    values.Fail("features " + features.name + " of shape " + ShapeText(features.shape) + " are no rows of " +
                std::to_string(c) + " channels");
  }
  // The records are read as a flat list, so any shape whose element count is a multiple of 4 will
  // do.
  if (ElementCount(records.shape) % 4 != 0) {
    values.Fail("coordinates " + records.name + " hold " + std::to_string(ElementCount(records.shape)) +
                " values, not records of 4 (n, k, h, w)");
  }
  // Records (n, k, h, w) take the feature rows in turn; a record outside the map is skipped
  // without taking a row, and the row of the last record at (0, 0, 0) is written at the end.
  std::size_t next_row = 0;
  std::int64_t zero_row = -1;
  auto write_row = [&](std::size_t row, std::size_t at) {
    // Neither the row nor the position is tested here; the loop below settles both before a call.
    // `at` counts map positions of c channels each, not elements.
    for (std::uint32_t k = 0; k < c; ++k) CopyBytes(features, row * c + k, out, at * c + k);
  };
  for (std::size_t r = 0; r < ElementCount(records.shape) / 4; ++r) {
    // The second value of a record, at 4 * r + 1, is not read and has no effect on the result.
    const std::int64_t rn = GetInt(records, 4 * r);
    const std::int64_t rh = GetInt(records, 4 * r + 2);
    const std::int64_t rw = GetInt(records, 4 * r + 3);
    if ((rn != 0 || rh != 0) && (rn < 0 || rh < 0)) continue;
    if (next_row >= rows) values.Fail("coordinates name more positions than features " + features.name + " hold rows");
    if (rn == 0 && rh == 0 && rw == 0) {
      // The record takes its row now, which keeps later records matched to theirs, but only the
      // latest such row is remembered. For (n, h, w) of (0, 0, 0), (0, 1, 2), (0, 0, 0), row 1
      // goes to position w + 2, row 2 to position 0, and row 0 appears nowhere.
      zero_row = static_cast<std::int64_t>(next_row++);
    } else if (rw >= 0 && rn < n && rh < h && rw < w) {
      // The row counter advances only in this branch and the one above, so skipped records do not
      // shift the pairing. In a map 10 wide, h 2 and w 3 give position 23. If two records name the
      // same position, the later row replaces the earlier one.
      write_row(next_row++,
                (static_cast<std::size_t>(rn) * h + static_cast<std::size_t>(rh)) * w + static_cast<std::size_t>(rw));
    }
  }
  if (zero_row >= 0) write_row(static_cast<std::size_t>(zero_row), 0);
}

void EvaluateGather(const qxir::Layer& layer, LayerValues& values) {
  const auto& gather = static_cast<const qxir::GatherLayer&>(layer);
  if (values.InputCount() != 1 || values.OutputCount() != 2) {
    values.Fail("has " + std::to_string(values.InputCount()) + " inputs and " + std::to_string(values.OutputCount()) +
                " outputs, needs 1 and 2");
  }
  const qxir::Tensor& cloud = values.Input(0);
  qxir::Tensor& features = values.Output(0);
  qxir::Tensor& coords = values.Output(1);
  if (cloud.element_type != qxir::Tensor::F32) {
    values.Fail("points " + cloud.name + " have element type " + qxir::ElementTypeName(cloud.element_type) +
                "; the points of a cloud are float32");
  }
  // At most 4 values per point fit the `point` buffer below and the 4 channels of the feature
  // output. With fewer, the remaining channels keep their zeros.
  if (cloud.shape.size() != 2 || cloud.shape[1] == 0 || cloud.shape[1] > 4) {
    values.Fail("points " + cloud.name + " of shape " + ShapeText(cloud.shape) +
                " are no list of points of 1 to 4 values");
  }
  if (features.element_type != qxir::Tensor::INT8 || features.shape.size() != 4 || features.shape[0] != 1 ||
      features.shape[3] != 4) {
    values.Fail("output " + features.name + " is no int8 tensor of shape [1, voxels, points, 4]");
  }
  if (coords.element_type != qxir::Tensor::INT32 || coords.shape.size() != 2 || coords.shape[1] != 4) {
    values.Fail("output " + coords.name + " is no int32 tensor of shape [voxels, 4]");
  }
  if (gather.voxel_size.size() < 3 || gather.coors_range.size() < 6) {
    values.Fail("voxel_size holds " + std::to_string(gather.voxel_size.size()) + " values and coors_range " +
                std::to_string(gather.coors_range.size()) + ", needs 3 and 6");
  }
  const std::size_t F = cloud.shape[1];
  // norm_range holds all lower bounds, then all upper bounds: for two values it reads lo0, lo1,
  // hi0, hi1, and `half` is 2.
  const std::size_t half = gather.norm_range.size() / 2;
  for (std::int32_t i : gather.norm_dims) {
    // The sign is tested before the conversions to an unsigned type. Both limits are needed later,
    // as the number indexes the point's values and the bounds.
    if (i < 0 || static_cast<std::size_t>(i) >= F || static_cast<std::size_t>(i) >= half) {
      values.Fail("norm_dims names value " + std::to_string(i) + ", which has no bounds in norm_range or no place in " +
                  std::to_string(F) + " values per point");
    }
  }
  // The grid: N = the range over the voxel size, rounded half away from zero, per axis.
  float size[3], min[3], N[3];
  bool grid = true;
  for (int j = 0; j < 3; ++j) {
    size[j] = gather.voxel_size[j];
    min[j] = gather.coors_range[j];
    // A range from 0 to 40 with a voxel size of 0.5 gives 80 cells.
    N[j] = std::round((gather.coors_range[3 + j] - min[j]) / size[j]);
    // A voxel size of 0 yields infinity or NaN, and both fail these comparisons. If any axis
    // fails, no point is processed: the coordinates keep their starting pattern and the features
    // stay 0, without an error.
    grid = grid && N[j] >= 1.0f && N[j] < 1.0e9f;
  }
  // Only x and y are needed to number the cells; the z count serves as VoxelCell's bound alone.
  const auto Nx = grid ? static_cast<std::int64_t>(N[0]) : 0, Ny = grid ? static_cast<std::int64_t>(N[1]) : 0;

  // The coordinate rows start as 0, -1, -1, -1; the feature slots of no point stay 0.
  const std::size_t coord_count = ElementCount(coords.shape);
  for (std::size_t i = 0; i < coord_count; ++i) SetInt(coords, i, i % 4 == 0 ? 0 : -1);
  // Voxel ids run up to max_voxel and the rows of F values the coordinates hold.
  const std::size_t allowed = std::min<std::size_t>(coord_count / F, gather.max_voxel);
  const std::size_t voxel_rows = features.shape[1], slots = features.shape[2];
  // Voxels are numbered in the order their first point arrives, not by cell, so reordering the
  // cloud's points can change the output rows.
  std::map<std::int64_t, std::size_t> voxel_of;
  std::vector<std::vector<std::vector<float>>> held(allowed);
  const std::size_t points = cloud.shape[0];
  for (std::size_t p = 0; p < points && grid; ++p) {
    float point[4];
    for (std::size_t f = 0; f < F; ++f) point[f] = static_cast<float>(GetFloat(cloud, p * F + f));
    std::int64_t c[3];
    bool skip = false;
    for (int j = 0; j < 3 && !skip; ++j) {
      // A cloud with fewer than three values per point is placed at 0 on the absent axes, so such
      // points are kept only if the range of those axes contains 0.
      c[j] = VoxelCell(j < static_cast<int>(F) ? point[j] : 0.0f, min[j], size[j], N[j]);
      skip = c[j] < 0;
    }
    // The inner loop stops at the first axis outside the grid and leaves later entries of `c`
    // unset, so the point must be dropped before they are used.
    if (skip) continue;
    // x varies fastest. With Nx 10 and Ny 20, the cell (3, 2, 1) has the number 3 + 10 * (2 + 20 *
    // 1) = 223. As each coordinate is below its axis count, different cells get different numbers.
    const std::int64_t cell = c[0] + Nx * (c[1] + Ny * c[2]);
    auto found = voxel_of.find(cell);
    if (found == voxel_of.end()) {
      // A new voxel: the cloud ends once every voxel id is taken.
      if (voxel_of.size() >= allowed) break;
      const std::size_t v = voxel_of.size();
      found = voxel_of.emplace(cell, v).first;
      // The row ends with cz, cy, cx, as far as its F values reach.
      for (std::size_t back = 1; back <= 3 && back < F; ++back) SetInt(coords, v * F + F - back, c[back - 1]);
    }
    std::vector<std::vector<float>>& voxel = held[found->second];
    // All points of a voxel are kept in arrival order; the number of slots is applied only when
    // the features are written.
    voxel.emplace_back(point, point + F);
  }
  // Each kept point: the listed values normalised by their bounds, every value quantised to int8
  // by the output's scale (q = floor(value / scale + 0.5)) or shift (q = floor(value * 2^shift)).
  for (std::size_t v = 0; v < allowed && v < voxel_rows; ++v) {
    // A voxel with more points than slots keeps the earliest ones.
    for (std::size_t s = 0; s < held[v].size() && s < slots; ++s) {
      std::vector<float> point = held[v][s];
      for (std::int32_t i : gather.norm_dims) {
        const float lo = gather.norm_range[static_cast<std::size_t>(i)];
        const float hi = gather.norm_range[half + static_cast<std::size_t>(i)];
        // With bounds 10 and 20, the value 15 becomes 0.5. Equal bounds divide by 0, and the
        // resulting infinity or NaN is turned into an int8 value by SaturateToInt8.
        point[static_cast<std::size_t>(i)] = (point[static_cast<std::size_t>(i)] - lo) / (hi - lo);
      }
      for (std::size_t f = 0; f < F; ++f) {
        float q;
        if (!features.scale.empty()) {
          // A single scale serves every channel; otherwise each of the F values needs its own, and
          // `at` throws if the list is too short.
          const float scale = features.scale.size() == 1 ? features.scale[0] : features.scale.at(f);
          // Adding 0.5 before the floor rounds to the nearest integer: 0.7 at scale 0.25 is 2.8,
          // then 3.3, and gives 3.
          q = std::floor(point[f] / scale + 0.5f);
        } else {
          // Nothing is added here, so the result is rounded down: 0.7 with a shift of 2 is 2.8 and
          // gives 2. The shift is read as a signed 8-bit number, and a negative one divides.
          q = std::floor(point[f] * std::ldexp(1.0f, static_cast<std::int8_t>(TensorShift(values, features, f))));
        }
        SetInt(features, Index4(features.shape, 0, v, s, f), SaturateToInt8(q));
      }
    }
  }
}

}  // namespace qxdk::reference

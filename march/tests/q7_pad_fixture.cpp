// The pad tensors of the first generation's padding lowering tests and their reference padding.
#include "march/tests/q7_pad_fixture.h"

#include <algorithm>

#include "inst/tensor_attributes.h"
#include "march/interface/march_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk::march_test {

// Builds the operands of a pad lowering test and, independently of the lowering, the values it
// must produce. The padded extent computed here, which leaves n and c unchanged, sizes both the
// output root and the reference, so the two can be compared element by element. The reference
// covers the whole root and ignores the slice fields; a caller testing a slice must restrict the
// comparison itself.
T4<uint32_t> PaddedDims(const PadShape& shape) {
  const T4<uint32_t>& d = shape.in_dims;
  return T4<uint32_t>(d.n, d.h + shape.top + shape.bottom, d.w + shape.left + shape.right, d.c);
}

PadFixture MakePadFixture(const MarchConfig& march, testing::SramModel& model, const PadShape& shape) {
  PadFixture f;
  const T4<uint32_t> padded = PaddedDims(shape);
  f.x = testing::MakeSramTensor("x", shape.in_dims, LAYOUT_NHCW_8W4C);
  f.yr = testing::MakeSramTensor("y", padded, LAYOUT_NHCW_8W4C);
  model.Place(*f.x);
  model.Place(*f.yr);
  f.y = f.yr;
  T4<uint32_t> out_dims = padded;
  // A zero slice_w means the whole root, so y and yr are then the same tensor. With slice_at 8 and
  // slice_w 16 on a 30-wide root, y covers columns 8 to 23.
  if (shape.slice_w != 0) {
    out_dims.w = shape.slice_w;
    f.y = f.yr->CreateChild(Roi({0, 0, static_cast<int32_t>(shape.slice_at), 0}, out_dims));
    f.y->name = "y_slice";
    // The slice walks its root's storage.
    f.y->SetAlignedDim(f.yr->GetAlignedDim());
    // Derived from the root's position, so the root has to be placed first.
    f.y->sram_position = f.yr->GetSramPositionOfRootCoord(march, f.y->root_offset);
  }
  f.pad = MakePadInst("pad", f.x, f.y);
  f.pad->pad_mode_ = shape.mode;
  f.pad->pad_value_ = shape.value;
  f.pad->pad_before_ = {0, shape.top, shape.left, 0};
  f.pad->pad_after_ = {0, shape.bottom, shape.right, 0};
  // The region is in root coordinates, hence the root offset.
  if (shape.slice_w != 0) f.pad->SetOutputWrittenRoi(Roi(f.y->root_offset, out_dims));
  if (shape.mode == 0) {
    f.literal = Tensor::CreateLiteral<ELEMENT_TYPE_INT8>("pad_value");
    f.literal->SetDefaultDimVectorMapper(false);
    f.literal->SetRealDimVector({1, 1, 1, 1});
    f.literal->SetData<int8_t>({static_cast<int8_t>(shape.value)});
    // Pushed before the buffers because input order matters: edge mode has no literal, so its
    // buffers start at input 1.
    f.pad->inputs.push_back(f.literal);
  }
  const T4<uint32_t> buffer_dims(out_dims.n, out_dims.h, 16, out_dims.c);
  for (uint32_t i = 0; i < shape.buffers; ++i) {
    auto buffer = testing::MakeSramTensor(i == 0 ? "S1" : "S2", buffer_dims, LAYOUT_NHCW_8W4C);
    buffer->SetTensorType(kTensorSramBuffer);
    model.Place(*buffer);
    f.pad->inputs.push_back(buffer);
    (i == 0 ? f.s1 : f.s2) = buffer;
  }
  return f;
}

std::vector<int64_t> ReferencePad(const std::vector<int64_t>& input, const PadShape& shape) {
  const T4<uint32_t>& d = shape.in_dims;
  const T4<uint32_t> p = PaddedDims(shape);
  std::vector<int64_t> out;
  out.reserve(p.reduceMultiply());
  for (int32_t n = 0; n < static_cast<int32_t>(p.n); ++n)
    for (int32_t h = 0; h < static_cast<int32_t>(p.h); ++h)
      for (int32_t w = 0; w < static_cast<int32_t>(p.w); ++w)
        for (int32_t c = 0; c < static_cast<int32_t>(p.c); ++c) {
          // Signed, since coordinates in the top or left padding become negative.
          const int32_t ih = h - static_cast<int32_t>(shape.top);
          const int32_t iw = w - static_cast<int32_t>(shape.left);
          const bool inside = ih >= 0 && ih < static_cast<int32_t>(d.h) && iw >= 0 && iw < static_cast<int32_t>(d.w);
          if (shape.mode == 0 && !inside) {
            out.push_back(shape.value);
            continue;
          }
          // Clamping changes only edge padding: with 16 columns and left 3, output column 0 reads
          // input 0 and column 21 reads 15.
          const int32_t ch = std::clamp(ih, 0, static_cast<int32_t>(d.h) - 1);
          const int32_t cw = std::clamp(iw, 0, static_cast<int32_t>(d.w) - 1);
          out.push_back(input[testing::ElementIndex(d, {n, ch, cw, c})]);
        }
  return out;
}

}  // namespace qxdk::march_test

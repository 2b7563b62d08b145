// The test SRAM model's first-generation rules: the layouts whose blocks it lays out there, and
// the ROI resize with whole-pixel starts and steps that the first generation's lowerings copy with.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "inst/roi_insts.h"
#include "inst/tensor.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/sram_model.h"
#include "testsupport/sram_model_detail.h"

namespace qxdk::testing {

namespace sram_model_detail {

bool FirstGenerationKnows(uint32_t layout, uint32_t element_bytes, std::string* why) {
  // The layouts the first generation's reorders and copies move data through, with the element
  // sizes the configuration gives blocks for.
  struct Known {
    uint32_t layout;
    uint32_t bytes_a, bytes_b;
  };
  static constexpr Known kKnown[] = {
      {LAYOUT_NHCW_8W4C, 1, 2},   {LAYOUT_NHWC_32C, 1, 2},    {LAYOUT_NCHW_8C, 1, 4},
      {LAYOUT_NCHW_8W, 1, 4},     {LAYOUT_NCHW_32W, 1, 1},    {LAYOUT_NHWC_32W2C, 1, 1},
      {LAYOUT_NHCW_16W16C, 1, 1}, {LAYOUT_NHCW_16W32C, 1, 1}, {LAYOUT_NCHW_16N, 1, 1},
  };
  for (const Known& k : kKnown) {
    if (k.layout != layout) continue;
    if (element_bytes == k.bytes_a || element_bytes == k.bytes_b) return true;
    *why = std::string("the first generation has no ") + std::to_string(element_bytes) + "-byte elements in " +
           LayoutTableRows()[layout].name;
    return false;
  }
  *why = std::string("the model does not lay out ") + LayoutTableRows()[layout].name + " on the first generation";
  return false;
}

}  // namespace sram_model_detail

using sram_model_detail::Coord;
using sram_model_detail::Describe;
using sram_model_detail::ForEachCoord;
using sram_model_detail::InsideRoot;
using sram_model_detail::WrittenRootRegion;

void SramModel::RunRoiResize(const Inst& inst) {
  const auto& resize = dynamic_cast<const RoiResizeInst&>(inst);
  const auto fail = [&](const std::string& why) { ADD_FAILURE() << "SramModel: " << Describe(inst) << ": " << why; };
  if (resize.inputs.size() != 1 || resize.outputs.size() != 1) return fail("a ROI resize has one input and one output");
  if (resize.inputs[0]->IsLiteral()) return RunLiteralRoiResize(inst);
  if (resize.align_mode_ != 0) return fail("the model runs no align mode");
  if (resize.calibrate_step_block_size_ > 0) return fail("the model runs no calibrated steps");
  if (resize.pad_mode_ != 0 && resize.pad_mode_ != 1) {
    return fail("pad mode " + std::to_string(resize.pad_mode_) + " is neither 0 nor 1");
  }
  int64_t start[2], step[2];
  for (int i = 0; i < 2; ++i) {
    const int32_t bits = resize.step_decimal_bit_num_[i];
    if (bits < 0 || bits > 30) return fail("a step fraction of " + std::to_string(bits) + " bits");
    if (resize.step_with_decimal_[i] == std::numeric_limits<int32_t>::max()) return fail("its steps are not set");
    const int64_t one = int64_t{1} << bits;
    const int64_t x = resize.resizing_roi_coord_with_decimal_[i];
    const int64_t s = resize.step_with_decimal_[i];
    if (x % one != 0 || s % one != 0 || s < 0) {
      return fail("its starts and steps are not whole pixels, or a step is negative");
    }
    start[i] = x / one;
    step[i] = s / one;
  }

  const Tensor& in = *resize.inputs[0];
  const Tensor& out = *resize.outputs[0];
  // Views elsewhere in their roots would leave open whether positions count from the view or
  // from the root; the lowerings' resizes read and write roots and views at their roots' origin.
  const T4<int32_t> origin(0, 0, 0, 0);
  if (!(in.root_offset == origin) || !(out.root_offset == origin)) {
    return fail("its input or output is a view away from its root's origin");
  }
  if (in.GetElementType() != out.GetElementType()) return fail("its input and output element types differ");
  Geometry gi, go;
  if (!GetGeometry(in, "read", &gi) || !GetGeometry(out, "write", &go)) return;

  const T4<uint32_t> in_dims = in.GetRealDim();
  int64_t size[2] = {resize.resizing_roi_size_[0], resize.resizing_roi_size_[1]};
  if (size[0] == 0 && size[1] == 0) {
    size[0] = in_dims.h;
    size[1] = in_dims.w;
  }
  if (size[0] <= 0 || size[1] <= 0 || size[0] > in_dims.h || size[1] > in_dims.w) {
    return fail("the region read, " + std::to_string(size[0]) + " x " + std::to_string(size[1]) +
                ", does not lie inside the input's real extent");
  }

  const Roi written = WrittenRootRegion(resize);
  std::vector<std::pair<T4<int32_t>, int64_t>> moves;
  bool ok = true;
  ForEachCoord(written, [&](const T4<int32_t>& o) {
    if (!ok) return;
    if (!InsideRoot(out, o)) {
      ok = false;
      return fail("output position " + Coord(o) + " lies outside the root extent of " + out.name);
    }
    int64_t read[2] = {start[0] + o.h * step[0], start[1] + o.w * step[1]};
    bool past_end = false;
    for (int i = 0; i < 2; ++i) {
      if (read[i] >= 0 && read[i] < size[i]) continue;
      if (resize.pad_mode_ == 0) {
        ok = false;
        return fail("output position " + Coord(o) + " reads outside the region read with pad mode 0");
      }
      // The resizer clamps a position before the region to its first row or column, and reads
      // the pad value 0 past its last one.
      past_end = past_end || read[i] >= size[i];
      read[i] = read[i] < 0 ? 0 : size[i] - 1;
    }
    if (past_end) {
      moves.emplace_back(o, 0);
      return;
    }
    const T4<int32_t> i(o.n, static_cast<int32_t>(read[0]), static_cast<int32_t>(read[1]), o.c);
    if (static_cast<uint32_t>(i.n) >= in_dims.n || static_cast<uint32_t>(i.c) >= in_dims.c) {
      ok = false;
      return fail("output position " + Coord(o) + " reads " + Coord(i) + ", outside the real extent of " + in.name);
    }
    moves.emplace_back(o, Load(in, gi, i));
  });
  if (!ok) return;
  for (const auto& [o, value] : moves) Store(out, go, o, value);
}

}  // namespace qxdk::testing

// The test-only pooling reference.
#include "pass/graph/tests/pooling_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "inst/elementwise_insts.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"

namespace qxdk::testing {
namespace {

// Gives the flat NHWC position, with channels varying fastest. For extent 1x2x3x4 the cell (0, 1,
// 2, 3) is ((0 * 2 + 1) * 3 + 2) * 4 + 3 = 23, the last of 24. The casts to size_t come before the
// products so that these do not wrap in 32 bits. Nothing is checked here: callers pass coordinates
// that lie inside the extent.
size_t Index(const T4<uint32_t>& d, int64_t n, int64_t h, int64_t w, int64_t c) {
  return ((static_cast<size_t>(n) * d.h + static_cast<size_t>(h)) * d.w + static_cast<size_t>(w)) * d.c +
         static_cast<size_t>(c);
}

// Floor division by a power of two, for negative fixed-point positions too.
int64_t FloorShift(int64_t v, int32_t bits) { return v >= 0 ? v >> bits : -((-v + (int64_t{1} << bits) - 1) >> bits); }

// Builds an output by asking `value` for each cell. The coordinates arrive unsigned, so a callback
// that subtracts from them widens to int64_t first.
template <typename F>
std::vector<int64_t> Map(const T4<uint32_t>& dy, F value) {
  std::vector<int64_t> out(dy.reduceMultiply());
  for (uint32_t n = 0; n < dy.n; ++n)
    for (uint32_t h = 0; h < dy.h; ++h)
      for (uint32_t w = 0; w < dy.w; ++w)
        for (uint32_t c = 0; c < dy.c; ++c) out[Index(dy, n, h, w, c)] = value(n, h, w, c);
  return out;
}

}  // namespace

std::vector<int64_t> ReferenceMaxPooling(const std::vector<int64_t>& in, const T4<uint32_t>& d,
                                         const WindowParams& win) {
  // The output extent is taken from the window itself and is not recomputed from kernel, stride
  // and padding, so these must agree.
  const T4<uint32_t> dy{d.n, static_cast<uint32_t>(win.output_h), static_cast<uint32_t>(win.output_w), d.c};
  return Map(dy, [&](uint32_t n, uint32_t oh, uint32_t ow, uint32_t c) {
    // The smallest int8 value is neutral for a maximum, so skipped padding cells cannot win.
    // Inputs are expected to be no lower than -128.
    int64_t best = -128;
    for (int64_t i = 0; i < win.kernel_h; ++i) {
      for (int64_t j = 0; j < win.kernel_w; ++j) {
        // The position can be negative: output row 0 with pad_top 1 starts at row -1, which the
        // check below skips. Padding after the input needs no field here, as positions at or past
        // the extent are skipped too.
        const int64_t h = int64_t{oh} * win.stride_h - win.pad_top + i;
        const int64_t w = int64_t{ow} * win.stride_w - win.pad_left + j;
        if (h < 0 || w < 0 || h >= d.h || w >= d.w) continue;
        best = std::max(best, in[Index(d, n, h, w, c)]);
      }
    }
    return best;
  });
}

// The reference points into the map, whose entries stay in place when other tensors are added. A
// tensor without values fails the test once and is then stored as zeros, so that evaluation can go
// on.
const std::vector<int64_t>& PoolingEvaluator::Get(const Tensor& tensor) {
  auto it = values_.find(&tensor);
  if (it != values_.end()) return it->second;
  ADD_FAILURE() << "tensor " << tensor.name << " is read before it has values";
  return values_[&tensor] = std::vector<int64_t>(tensor.GetRealDim().reduceMultiply(), 0);
}

void PoolingEvaluator::Run(const std::vector<std::shared_ptr<Inst>>& insts) {
  for (const auto& ptr : insts) {
    const Inst& inst = *ptr;
    const Tensor& x = *inst.inputs.at(0);
    const Tensor& y = *inst.outputs.at(0);
    const T4<uint32_t> dx = x.GetRealDim();
    const T4<uint32_t> dy = y.GetRealDim();
    // A copy, so later changes to values_ while this instruction runs do not touch it.
    const std::vector<int64_t> xv = Get(x);
    // Reads input 0. A coordinate outside the extent fails the test, and the clamping after it
    // keeps the vector access in range, since EXPECT does not stop the run.
    auto at = [&](int64_t n, int64_t h, int64_t w, int64_t c) {
      EXPECT_TRUE(n >= 0 && h >= 0 && w >= 0 && c >= 0 && n < dx.n && h < dx.h && w < dx.w && c < dx.c)
          << inst.name << " reads outside " << x.name << " at " << n << "," << h << "," << w << "," << c;
      n = std::clamp<int64_t>(n, 0, dx.n - 1);
      h = std::clamp<int64_t>(h, 0, dx.h - 1);
      w = std::clamp<int64_t>(w, 0, dx.w - 1);
      c = std::clamp<int64_t>(c, 0, dx.c - 1);
      return xv[Index(dx, n, h, w, c)];
    };
    std::vector<int64_t> out;
    switch (inst.GetType()) {
      case PAD_TENSOR: {
        const auto& pad = static_cast<const PadInst&>(inst);
        // Entries 1 and 2 of the padding lists are H and W, as in NHWC order.
        EXPECT_EQ(int64_t{dy.h}, int64_t{dx.h} + pad.pad_before_.at(1) + pad.pad_after_.at(1)) << inst.name;
        EXPECT_EQ(int64_t{dy.w}, int64_t{dx.w} + pad.pad_before_.at(2) + pad.pad_after_.at(2)) << inst.name;
        out = Map(dy, [&](uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
          const int64_t sh = int64_t{h} - pad.pad_before_[1];
          const int64_t sw = int64_t{w} - pad.pad_before_[2];
          const bool inside = sh >= 0 && sw >= 0 && sh < dx.h && sw < dx.w;
          if (inside) return at(n, sh, sw, c);
          // Mode 0 fills with the constant; another mode repeats the nearest edge cell, so column
          // -1 reads column 0.
          if (pad.pad_mode_ == 0) return int64_t{pad.pad_value_};
          return at(n, std::clamp<int64_t>(sh, 0, dx.h - 1), std::clamp<int64_t>(sw, 0, dx.w - 1), c);
        });
        break;
      }
      case POOLING: {
        const auto& pooling = static_cast<const PoolingInst&>(inst);
        EXPECT_EQ(pooling.pooling_mode_, 0) << inst.name;
        WindowParams w;
        pooling.GetWindowParams(w);
        out = ReferenceMaxPooling(xv, dx, w);
        break;
      }
      case ROI_RESIZE: {
        const auto& r = static_cast<const RoiResizeInst&>(inst);
        out = Map(dy, [&](uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
          // Start plus index times step is a fixed-point source position, rounded down. With 16
          // fraction bits, start -32768 and step 32768 (one half), rows 0 to 3 land on -1, 0, 0
          // and 1. Rounding toward zero would turn the -1 into 0 and hide a read before the input.
          int64_t sh = FloorShift(r.resizing_roi_coord_with_decimal_[0] + int64_t{h} * r.step_with_decimal_[0],
                                  r.step_decimal_bit_num_[0]);
          int64_t sw = FloorShift(r.resizing_roi_coord_with_decimal_[1] + int64_t{w} * r.step_with_decimal_[1],
                                  r.step_decimal_bit_num_[1]);
          // Pad mode 1 repeats the edge. In other modes a position outside the input reaches `at`
          // unchanged and fails the test.
          if (r.pad_mode_ == 1) {
            sh = std::clamp<int64_t>(sh, 0, dx.h - 1);
            sw = std::clamp<int64_t>(sw, 0, dx.w - 1);
          }
          return at(n, sh, sw, c);
        });
        break;
      }
      case COMPOSITE: {
        const auto& comp = static_cast<const CompositeInst&>(inst);
        EXPECT_EQ(comp.mode, 1) << inst.name;
        out = Map(dy, [&](uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
          return at(n, h / comp.factor_h, w / comp.factor_w, c);
        });
        break;
      }
      case RESHAPE: {
        const auto& reshape = static_cast<const ReshapeInst&>(inst);
        if (reshape.reshape_mode_ == 2) {
          // Quarter 2 dy + dx of the channels unfolds into row 2 h + dy and column 2 w + dx.
          EXPECT_EQ(dx.c, 4 * dy.c) << inst.name;
          out = Map(dy, [&](uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
            // With dy.c = 8, output cell (h 3, w 0, c 5) lies in quarter 2 * 1 + 0 = 2 and reads
            // channel 2 * 8 + 5 = 21 of row 1, column 0.
            return at(n, h / 2, w / 2, (2 * (h % 2) + w % 2) * dy.c + c);
          });
          break;
        }
        EXPECT_TRUE(reshape.reshape_mode_ == 7 || reshape.reshape_mode_ == 8) << inst.name;
        // Mode 7 repeats each row twice and mode 8 each column twice.
        const uint32_t fh = reshape.reshape_mode_ == 7 ? 2 : 1;
        const uint32_t fw = reshape.reshape_mode_ == 8 ? 2 : 1;
        out = Map(dy, [&](uint32_t n, uint32_t h, uint32_t w, uint32_t c) { return at(n, h / fh, w / fw, c); });
        break;
      }
      case SLICE_FILL: {
        const auto& s = static_cast<const SliceFillInst&>(inst);
        // Output cells that the slice does not reach stay 0.
        out.assign(dy.reduceMultiply(), 0);
        // The output range alone ends each loop; the source index moves beside it with its own
        // step. Output step 2 with source step 1 spreads neighbouring source cells over every
        // second output cell.
        for (int64_t n = s.output_begin_.n, a = s.begin_.n; n < s.output_end_.n; n += s.output_step_.n, a += s.step_.n)
          for (int64_t h = s.output_begin_.h, b = s.begin_.h; h < s.output_end_.h;
               h += s.output_step_.h, b += s.step_.h)
            for (int64_t w = s.output_begin_.w, e = s.begin_.w; w < s.output_end_.w;
                 w += s.output_step_.w, e += s.step_.w)
              for (int64_t c = s.output_begin_.c, g = s.begin_.c; c < s.output_end_.c;
                   c += s.output_step_.c, g += s.step_.c)
                out[Index(dy, n, h, w, c)] = at(a, b, e, g);
        break;
      }
      case MOVE_TENSOR:
        out = xv;
        break;
      case CONCAT_SPLIT: {
        // A join along C: each input's channels follow those of the inputs before it.
        const auto& join = static_cast<const ConcatSplitInst&>(inst);
        EXPECT_EQ(join.direction, 3) << inst.name;
        out.assign(dy.reduceMultiply(), 0);
        // Channel offset of the current input: inputs of 8 and 16 channels start at 0 and 8, and
        // the sum ends at 24.
        uint32_t first = 0;
        for (const auto& input : inst.inputs) {
          const T4<uint32_t> di = input->GetRealDim();
          EXPECT_TRUE(di.n == dy.n && di.h == dy.h && di.w == dy.w) << inst.name;
          const std::vector<int64_t>& v = Get(*input);
          for (uint32_t n = 0; n < di.n; ++n)
            for (uint32_t h = 0; h < di.h; ++h)
              for (uint32_t w = 0; w < di.w; ++w)
                for (uint32_t c = 0; c < di.c && first + c < dy.c; ++c)
                  out[Index(dy, n, h, w, first + c)] = v[Index(di, n, h, w, c)];
          first += di.c;
        }
        // Catches a channel sum that differs from the output either way, as the copy above stops
        // at dy.c and unfilled channels stay 0.
        EXPECT_EQ(first, dy.c) << inst.name;
        break;
      }
      case MIN_MAX: {
        const auto& m = static_cast<const MinMaxInst&>(inst);
        out = xv;
        // Folds the other inputs into a copy of the first, so a single input passes through
        // unchanged.
        for (size_t i = 1; i < inst.inputs.size(); ++i) {
          EXPECT_EQ(inst.inputs[i]->GetRealDim(), dx) << inst.name;
          const std::vector<int64_t>& other = Get(*inst.inputs[i]);
          for (size_t e = 0; e < out.size() && e < other.size(); ++e) {
            out[e] = m.min_max_mode_ == 1 ? std::max(out[e], other[e]) : std::min(out[e], other[e]);
          }
        }
        break;
      }
      default:
        ADD_FAILURE() << "the pooling reference does not run " << inst.name;
        // Zeros let later instructions still find values, so the report stays on the unknown kind.
        out.assign(dy.reduceMultiply(), 0);
    }
    EXPECT_EQ(out.size(), dy.reduceMultiply()) << inst.name;
    // Stored after the whole output is computed, under the tensor's address; later instructions
    // find it by that same address.
    values_[&y] = std::move(out);
  }
}

}  // namespace qxdk::testing

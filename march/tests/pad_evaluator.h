// A plain int64 model of the slice fills and set-constant fills the pad lowerings make, over
// root tensors in n, h, w, c order, for tests that compare a lowering with plain padding.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "inst/movement_insts.h"
#include "inst/shape_insts.h"

namespace qxdk::march_test {

// A test fills the input through Data, calls Run on the instructions in execution order and reads
// the output through Data. Values are keyed by tensor address, so the tensors must outlive the
// evaluator's use.
class PadEvaluator {
 public:
  std::vector<int64_t>& Data(const Tensor* tensor) {
    // Map entries never move, so Run can hold `dst` while Data(in) inserts another tensor. New
    // elements start at 0, and later calls with the same dims keep what was written.
    std::vector<int64_t>& data = data_[tensor];
    const T4<uint32_t> d = tensor->GetRealDim();
    data.resize(static_cast<size_t>(d.n) * d.h * d.w * d.c);
    return data;
  }

  static size_t Index(const T4<uint32_t>& d, const T4<int32_t>& at) {
    // With d = {1, 4, 8, 4} and at = {0, 1, 2, 3} this gives (1 * 8 + 2) * 4 + 3 = 43.
    return ((static_cast<size_t>(at.n) * d.h + at.h) * d.w + at.w) * d.c + at.c;
  }

  void Run(const Inst& inst) {
    Tensor* out = inst.OutputAt();
    const T4<uint32_t> od = out->GetRealDim();
    std::vector<int64_t>& dst = Data(out);
    if (const auto* fill = dynamic_cast<const SetConstantInst*>(&inst)) {
      const Roi r = fill->GetOutputWrittenRoi();
      ForEach(r.coord, r.OuterEndCoord(), [&](const T4<int32_t>& o) { dst[Index(od, o)] = fill->constant_value_; });
      return;
    }
    // The reference cast throws std::bad_cast for any other kind of instruction.
    const auto& slice = dynamic_cast<const SliceFillInst&>(inst);
    const Tensor* in = slice.inputs[0].get();
    const T4<uint32_t> id = in->GetRealDim();
    const std::vector<int64_t>& src = Data(in);
    ForEach(slice.output_begin_, slice.output_end_, [&](const T4<int32_t>& o) {
      T4<int32_t> at;
      for (uint32_t d = 0; d < 4; ++d) {
        // With begin 1, step 2 and output begin 3, output position 5 reads input position 1 + 2 *
        // 2 = 5.
        at.dim(d) = slice.begin_.dim(d) + (o.dim(d) - slice.output_begin_.dim(d)) * slice.step_.dim(d);
        // A failed ASSERT returns from the lambda only: that element is not written and the loop
        // goes on.
        ASSERT_LT(at.dim(d), slice.end_.dim(d)) << slice.name;
      }
      dst[Index(od, o)] = src[Index(id, at)];
    });
  }

 private:
  template <typename F>
  static void ForEach(const T4<int32_t>& begin, const T4<int32_t>& end, F f) {
    // Ends are exclusive, so an empty range in any dimension makes no calls.
    for (int32_t n = begin.n; n < end.n; ++n)
      for (int32_t h = begin.h; h < end.h; ++h)
        for (int32_t w = begin.w; w < end.w; ++w)
          for (int32_t c = begin.c; c < end.c; ++c) f(T4<int32_t>(n, h, w, c));
  }

  std::map<const Tensor*, std::vector<int64_t>> data_;
};

}  // namespace qxdk::march_test

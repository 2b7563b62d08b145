// The displacement-map warp of the test SRAM model.
#include "testsupport/sram_warp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "inst/inst.h"
#include "inst/tensor.h"
#include "testsupport/sram_model.h"

namespace qxdk::testing {

// Checks the operand counts and extents first, then gathers the output element by element from a
// host-side copy of the feature, asking the map for each position's move. The result is built in a
// local vector and reaches the model through one write at the end, so each failing check can
// simply return and leave the output as it was.
void RunWarp(SramModel& model, const Inst& warp) {
  const std::string what = warp.GetTypeName() + " " + warp.name;
  if (warp.GetType() != WARPING || warp.inputs.size() != 2 || warp.outputs.size() != 1) {
    ADD_FAILURE() << what << ": not a warp over a feature and a displacement map";
    return;
  }
  const Tensor& input = *warp.inputs[0];
  const Tensor& map = *warp.inputs[1];
  const Tensor& output = *warp.outputs[0];
  const T4<uint32_t> dims = output.GetRealDim();
  if (!(input.GetRealDim() == dims)) {
    ADD_FAILURE() << what << ": input extent " << input.GetRealDim().ToShapeString() << " differs from the output's "
                  << dims.ToShapeString();
    return;
  }
  const T4<uint32_t> map_dims = map.GetRealDim();
  // The map may be larger than the output in H and W. Its N may be smaller, because the batch
  // index wraps below: with a map N of 1, batches 0, 1 and 2 all read map batch 0. An N of zero
  // would make that modulo divide by zero.
  if (map_dims.c < 2 || map_dims.h < dims.h || map_dims.w < dims.w || map_dims.n == 0) {
    ADD_FAILURE() << what << ": the map " << map_dims.ToShapeString() << " has no move for every element of "
                  << dims.ToShapeString();
    return;
  }

  const std::vector<int64_t> source = model.Read(input);
  std::vector<int64_t> result(source.size());
  // One flag per input element. Both extents are equal, so if no element is taken twice, each is
  // taken exactly once.
  std::vector<bool> taken(source.size(), false);
  const T4<uint32_t> extent = dims;
  for (uint32_t n = 0; n < dims.n; ++n) {
    for (uint32_t h = 0; h < dims.h; ++h) {
      for (uint32_t w = 0; w < dims.w; ++w) {
        const T4<int32_t> at(static_cast<int32_t>(n % map_dims.n), static_cast<int32_t>(h), static_cast<int32_t>(w), 0);
        const std::vector<int64_t> move = model.Read(map, Roi(at, {1, 1, 1, 2}));
        // The moves are stored x first, so channel 1 goes to H and channel 0 to W. At h 0, w 2 a
        // move of (-2, 2) reads h 2, w 0, a transposed position. Signed 64-bit sums keep a
        // negative result visible to the range check.
        const int64_t from_h = static_cast<int64_t>(h) + move[1];
        const int64_t from_w = static_cast<int64_t>(w) + move[0];
        if (from_h < 0 || from_h >= dims.h || from_w < 0 || from_w >= dims.w) {
          ADD_FAILURE() << what << ": the move (" << move[0] << ", " << move[1] << ") of (" << n << ", " << h << ", "
                        << w << ") leaves the input";
          return;
        }
        // All channels of a position share its one move.
        for (uint32_t c = 0; c < dims.c; ++c) {
          const size_t to = ElementIndex(extent, T4<int32_t>::FromUint64(n, h, w, c));
          const size_t from = ElementIndex(extent, T4<int32_t>::FromInt64(n, from_h, from_w, c));
          if (taken[from]) {
            ADD_FAILURE() << what << ": two elements take the input element (" << n << ", " << from_h << ", " << from_w
                          << ", " << c << ")";
            return;
          }
          taken[from] = true;
          result[to] = source[from];
        }
      }
    }
  }
  model.Write(output, result);
}

}  // namespace qxdk::testing

// The bytes the lowered elementary transposes move, run in the test SRAM model on random small
// shapes against a plain reference loop: every element lands at its transposed place, and every
// instruction writes nothing outside its written region.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/make_march_config.h"
#include "march/v31_config.h"
#include "runtime/base/element_type.h"
#include "testsupport/sram_model.h"
#include "testsupport/sram_warp.h"

namespace qxdk {
namespace {

using testing::ElementIndex;
using testing::MakeSramTensor;
using testing::SramModel;
using InstList = std::vector<std::shared_ptr<Inst>>;

const V31Config& Config(uint32_t march) {
  static std::map<uint32_t, std::unique_ptr<MarchConfig>> configs;
  std::unique_ptr<MarchConfig>& config = configs[march];
  if (config == nullptr) config = MakeMarchConfig(march);
  return dynamic_cast<const V31Config&>(*config);
}

std::string MarchText(uint32_t march) {
  return {static_cast<char>(march & 0xFF), static_cast<char>(march >> 8 & 0xFF), static_cast<char>(march >> 16 & 0xFF)};
}

uint32_t Bits(uint32_t element_type) { return element_type == ELEMENT_TYPE_INT16 ? 16 : 8; }

std::vector<int64_t> RandomValues(std::mt19937& rng, size_t count, uint32_t element_type) {
  const int64_t limit = element_type == ELEMENT_TYPE_INT16 ? 32767 : 127;
  std::uniform_int_distribution<int64_t> value(-limit - 1, limit);
  std::vector<int64_t> values(count);
  for (int64_t& v : values) v = value(rng);
  return values;
}

uint32_t Pick(std::mt19937& rng, uint32_t low, uint32_t high) {
  return std::uniform_int_distribution<uint32_t>(low, high)(rng);
}

struct Case {
  std::string where;
  SramModel model;
  std::shared_ptr<Tensor> in, out, extra;
  std::shared_ptr<TransposeInst> transpose;
  std::vector<int64_t> in_values, out_values;

  explicit Case(const V31Config& config) : model(config, 0xA5) {}
};

// The input and output placed and filled with random values, the transpose over them.
void PlaceAndFill(Case& c, std::mt19937& rng, const std::vector<uint32_t>& perm, int32_t kind) {
  c.model.Place(*c.in);
  c.model.Place(*c.out);
  c.model.Place(*c.extra);
  const uint32_t type = c.in->GetElementType();
  c.in_values = RandomValues(rng, c.in->GetRealDim().reduceMultiply(), type);
  c.out_values = RandomValues(rng, c.out->GetRealDim().reduceMultiply(), type);
  c.model.Write(*c.in, c.in_values);
  c.model.Write(*c.out, c.out_values);
  c.transpose = MakeTransposeInst(kind == 1 ? "TransposeNH_x" : "TransposeHW_x", c.in, c.out);
  c.transpose->SetPerm(perm);
  c.transpose->buffer_mode_ = kind;
  c.transpose->inputs.push_back(c.extra);
}

// Runs the lowered instructions one by one, each changing only bytes of its written region.
void RunChecked(Case& c, const InstList& insts) {
  for (const auto& inst : insts) {
    const std::vector<uint8_t> before = c.model.bytes();
    if (inst->GetType() == WARPING) {
      testing::RunWarp(c.model, *inst);
    } else {
      c.model.Run(*inst);
    }
    const Tensor& output = *inst->OutputAt();
    const std::vector<uint64_t> allowed =
        c.model.RegionAddresses(output, output.RoiFromParent(inst->GetOutputWrittenRoi()));
    for (uint64_t address : c.model.ChangedSince(before)) {
      ASSERT_TRUE(std::binary_search(allowed.begin(), allowed.end(), address))
          << c.where << ": " << inst->name << " changed byte " << address << " outside its written region";
    }
  }
}

// The output's elements in `region` are the input's at `source` of the output coordinate; every
// other output element and the whole input are as written before.
template <typename Source>
void ExpectTransposed(Case& c, const Roi& region, Source source) {
  EXPECT_EQ(c.model.Read(*c.in), c.in_values) << c.where << ": the input changed";
  const std::vector<int64_t> out = c.model.Read(*c.out);
  const T4<uint32_t> in_dims = c.in->GetRealDim();
  const T4<uint32_t> out_dims = c.out->GetRealDim();
  const T4<int32_t> end = region.OuterEndCoord();
  size_t wrong = 0;
  for (uint32_t n = 0; n < out_dims.n; ++n) {
    for (uint32_t h = 0; h < out_dims.h; ++h) {
      for (uint32_t w = 0; w < out_dims.w; ++w) {
        for (uint32_t ch = 0; ch < out_dims.c; ++ch) {
          const T4<int32_t> at = T4<int32_t>::FromUint64(n, h, w, ch);
          const bool inside = at.n >= region.coord.n && at.n < end.n && at.h >= region.coord.h && at.h < end.h &&
                              at.w >= region.coord.w && at.w < end.w && at.c >= region.coord.c && at.c < end.c;
          const size_t index = ElementIndex(out_dims, at);
          const int64_t expected = inside ? c.in_values[ElementIndex(in_dims, source(at))] : c.out_values[index];
          if (out[index] != expected && wrong++ < 5) {
            ADD_FAILURE() << c.where << ": output (" << at.ToString(true) << ") is " << out[index] << ", expected "
                          << expected << (inside ? "" : " (outside the written region)");
          }
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0u) << c.where;
}

// Not "V3E": its staging layout has 8-wide blocks, while the lowering splits rows at 16 columns
// and steps over every second block.
TEST(V31TransposeSramTest, SwapNHMovesEveryRowToItsTransposedPlace) {
  for (uint32_t march : {kMarchV31, kMarchV3S}) {
    const V31Config& config = Config(march);
    std::mt19937 rng(74 + march);
    for (int trial = 0; trial < 24; ++trial) {
      const uint32_t type = trial % 3 == 2 ? ELEMENT_TYPE_INT16 : ELEMENT_TYPE_INT8;
      const uint32_t series = Pick(rng, 0, 2);
      const uint32_t layout = config.GetLayoutBySeries(series, Bits(type));
      const T4<uint32_t> dims{Pick(rng, 1, 3), Pick(rng, 1, 5), Pick(rng, 1, 50), Pick(rng, 1, 20)};
      Case c(config);
      c.where = MarchText(march) + " trial " + std::to_string(trial) + " " + dims.ToShapeString() + " layout " +
                std::to_string(layout);
      c.in = MakeSramTensor("x", dims, layout, type);
      c.out = MakeSramTensor("y", {dims.h, dims.n, dims.w, dims.c}, layout, type);
      // The staging buffer as the transpose preparation makes it.
      const T4<uint32_t> b = c.in->GetAlignedDim().DivExactly(c.in->GetAlignmentDim());
      c.extra = MakeSramTensor("TransposeNH_x_Buffer", {b.n, 4 * b.h, AlignCeil<uint32_t>(16 * b.w, 32) / 2, 8 * b.c},
                               config.GetLayoutBySeries(V31Config::L_2H_16W_8C, Bits(type)), type);
      PlaceAndFill(c, rng, {1, 0, 2, 3}, 1);

      // Half of the cases write only some of the output's N.
      Roi region({0, 0, 0, 0}, c.out->GetRealDim());
      if (trial % 2 == 1) {
        region.coord.n = static_cast<int32_t>(Pick(rng, 0, region.size.n - 1));
        region.size.n = Pick(rng, 1, region.size.n - static_cast<uint32_t>(region.coord.n));
        c.transpose->SetOutputWrittenRoi(region);
      }
      RunChecked(c, V31Config::TransformTranspose(config, c.transpose));
      ExpectTransposed(c, region, [](const T4<int32_t>& at) { return T4<int32_t>(at.h, at.n, at.w, at.c); });
    }
  }
}

TEST(V31TransposeSramTest, SwapHWReadsTheInputTransposedAndWarpsEveryBlock) {
  for (uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    const V31Config& config = Config(march);
    std::mt19937 rng(740 + march);
    for (int trial = 0; trial < 20; ++trial) {
      const uint32_t type = trial % 3 == 2 ? ELEMENT_TYPE_INT16 : ELEMENT_TYPE_INT8;
      const uint32_t layout = config.GetLayoutBySeries(V31Config::L_2H_2W_64C, Bits(type));
      const T4<uint32_t> dims{Pick(rng, 1, 3), Pick(rng, 1, 9), Pick(rng, 1, 9), Pick(rng, 1, 80)};
      Case c(config);
      c.where = MarchText(march) + " trial " + std::to_string(trial) + " " + dims.ToShapeString() +
                (type == ELEMENT_TYPE_INT16 ? " int16" : " int8");
      c.in = MakeSramTensor("x", dims, layout, type);
      c.out = MakeSramTensor("y", {dims.n, dims.w, dims.h, dims.c}, layout, type);
      // The warp map as the transpose preparation makes it: in every 2h2w block the element at
      // (0, 1) moves to (1, 0) and back.
      c.extra = MakeSramTensor("TransposeHW_x_WarpMap", {1, 2, 16, 2},
                               config.GetLayoutBySeries(V31Config::L_2H_16W_8C, 16), ELEMENT_TYPE_INT16);
      c.extra->SetTensorType(kTensorLiteralFeature);
      PlaceAndFill(c, rng, {0, 2, 1, 3}, 2);
      std::vector<int64_t> map;
      for (int64_t w = 0; w < 16; ++w) map.insert(map.end(), {-(w % 2), w % 2});
      for (int64_t w = 0; w < 16; ++w) map.insert(map.end(), {1 - w % 2, -(1 - w % 2)});
      c.model.Write(*c.extra, map);

      // Half of the cases write only some 2h blocks of the output.
      Roi region({0, 0, 0, 0}, c.out->GetRealDim());
      if (trial % 2 == 1) {
        const uint32_t blocks = (region.size.h + 1) / 2;
        const uint32_t first = Pick(rng, 0, blocks - 1);
        const uint32_t last = Pick(rng, first, blocks - 1);
        region.coord.h = static_cast<int32_t>(2 * first);
        region.size.h = std::min(2 * (last + 1), region.size.h) - 2 * first;
        c.transpose->SetOutputWrittenRoi(region);
      }
      RunChecked(c, V31Config::TransformTranspose(config, c.transpose));
      ExpectTransposed(c, region, [](const T4<int32_t>& at) { return T4<int32_t>(at.n, at.w, at.h, at.c); });
    }
  }
}

}  // namespace
}  // namespace qxdk

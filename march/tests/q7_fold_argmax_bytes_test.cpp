// The lowered fold argmax result on the SRAM byte model: the output's 8W4C blocks hold the
// input's 32-byte half blocks in order, and no byte outside the output's written blocks changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/detection_insts.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"
#include "march/q7q7a_config.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;
using testing::ElementIndex;
using testing::Iota;
using testing::SramModel;

const Q7Q7AConfig& Config(uint32_t code) {
  static const std::unique_ptr<MarchConfig> q7 = MakeMarchConfig(kMarchQ7);
  static const std::unique_ptr<MarchConfig> q7a = MakeMarchConfig(kMarchQ7A);
  return dynamic_cast<const Q7Q7AConfig&>(code == kMarchQ7 ? *q7 : *q7a);
}

// A root over the same SRAM as `tensor` whose real extent is the aligned one, so that a test can
// write and read the padding too.
std::shared_ptr<Tensor> WholeExtent(Tensor& tensor) {
  std::shared_ptr<Tensor> whole = tensor.Clone();
  whole->DetachFromParent();
  const T4<uint32_t> aligned = tensor.GetAlignedDim();
  whole->ResetRealDim(aligned);
  whole->SetAlignedDim(aligned);
  return whole;
}

TEST(Q7FoldArgmaxResultBytesTest, OutputBlocksHoldTheInputHalvesInOrder) {
  struct Case {
    const char* name;
    T4<uint32_t> dims;  // of the argmax result
    uint32_t out_w;     // the output's aligned W when its rows are wider than the fold fills, else 0
  };
  const Case kCases[] = {
      {"width 40", {1, 3, 40, 2}, 0},
      {"width 24", {1, 3, 24, 2}, 0},
      {"width 16", {2, 2, 16, 2}, 0},
      {"width 17", {1, 2, 17, 2}, 0},
      {"width 56", {2, 2, 56, 2}, 0},
      {"width 64", {1, 2, 64, 2}, 0},
      // Output rows widened by their allocation: each row's blocks start a whole widened row on.
      {"width 40 in rows of 48", {2, 3, 40, 2}, 48},
      {"width 24 in rows of 32", {1, 3, 24, 2}, 32},
      {"width 56 in rows of 64", {2, 2, 56, 2}, 64},
      {"width 17 in rows of 40", {1, 3, 17, 2}, 40},
  };
  for (const uint32_t code : {kMarchQ7, kMarchQ7A}) {
    const Q7Q7AConfig& config = Config(code);
    for (const Case& c : kCases) {
      const std::string label = std::string(code == kMarchQ7 ? "Q7 " : "Q7A") + " " + c.name;
      SramModel model(config, 0xEE);
      auto in = testing::MakeSramTensor("in", c.dims, LAYOUT_NHWC_32W2C);
      auto out = testing::MakeSramTensor("out", {c.dims.n, c.dims.h, (c.dims.w * 2 + 3) / 4, 4}, LAYOUT_NHCW_8W4C);
      if (c.out_w != 0) {
        T4<uint32_t> wide = out->GetAlignedDim();
        wide.w = c.out_w;
        out->SetAlignedDim(wide);
      }
      // Both from inner rows of their groups, the input over one group as the fold requires.
      model.Place(*in, 16, 5, config.slice_height - 5);
      model.Place(*out, 48, 9);
      auto fold = std::make_shared<FoldArgmaxResultInst>("fold", std::vector<std::shared_ptr<Tensor>>{in},
                                                         std::vector<std::shared_ptr<Tensor>>{out});
      auto in_whole = WholeExtent(*in);
      auto out_whole = WholeExtent(*out);
      const T4<uint32_t> in_dims = in_whole->GetRealDim();
      const T4<uint32_t> out_dims = out_whole->GetRealDim();
      model.Write(*in_whole, Iota(in_dims.reduceMultiply()));
      const std::vector<int64_t> input = model.Read(*in_whole);
      const std::vector<int64_t> output_before = model.Read(*out_whole);
      const std::vector<uint8_t> before = model.bytes();

      model.Run(config.TransformFoldArgmaxResult(fold));

      // Output block j of a row holds bytes 32 j to 32 j + 31 of the input row, which are its
      // columns 16 j to 16 j + 15 of two channels each.
      const uint32_t pieces = (c.dims.w + 15) / 16;
      std::vector<int64_t> want(out_dims.reduceMultiply());
      for (uint32_t n = 0; n < out_dims.n; ++n) {
        for (uint32_t h = 0; h < out_dims.h; ++h) {
          for (uint32_t w = 0; w < out_dims.w; ++w) {
            for (uint32_t ch = 0; ch < 4; ++ch) {
              const T4<int32_t> at(n, h, w, ch);
              const size_t index = ElementIndex(out_dims, at);
              const uint32_t piece = w / 8;
              if (piece >= pieces) {
                want[index] = output_before[index];
                continue;
              }
              const uint32_t byte = (w % 8) * 4 + ch;
              const T4<int32_t> from(n, h, 16 * piece + byte / 2, byte % 2);
              want[index] = input[ElementIndex(in_dims, from)];
            }
          }
        }
      }
      EXPECT_EQ(model.Read(*out_whole), want) << label;

      const std::vector<uint64_t> written =
          model.RegionAddresses(*out_whole, Roi({0, 0, 0, 0}, {out_dims.n, out_dims.h, 8 * pieces, 4}));
      for (const uint64_t address : model.ChangedSince(before)) {
        EXPECT_TRUE(std::binary_search(written.begin(), written.end(), address))
            << label << ": byte " << address << " outside the output's written blocks";
      }
      EXPECT_EQ(model.Read(*in_whole), input) << label << ": the input stays";
    }
  }
}

}  // namespace
}  // namespace qxdk

// The choice of compressed tensors before the layer groups (Compiler::PrepareCodeGeneration) on
// hand-built instruction lists: the piece estimate around writers and readers, the window, the
// view readers and the 129-element threshold.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/view_insts.h"
#include "testsupport/child_process.h"
#include "testsupport/fake_march_config.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;
using testing::KindInst;

// A compressing march with an SRAM of 60 elements' capacity (10 x 10 x 6 x 1 x 1 / 10) whose
// every tensor can be compressed except those named "x...".
class CompressingMarch : public testing::FakeMarchConfig {
 public:
  CompressingMarch(uint32_t march, uint32_t window_setting) : FakeMarchConfig(march, 8, 32) {
    compression_mode = 3;
    aux_count = window_setting;
    slice_num = 10;
    slice_height = 10;
    slice_word = 1;
    pe_num = 1;
  }
  bool IsCompressible(const Tensor& tensor, bool, bool) const override { return tensor.name[0] != 'x'; }
};

std::shared_ptr<Tensor> F(const std::string& name, uint32_t channels, bool in_sram = false) {
  auto tensor = testing::MakeFeature(name, {1, 1, 1, channels});
  tensor->attributes->is_sram_needed = in_sram;
  return tensor;
}

std::shared_ptr<Inst> Op(const std::string& name, std::vector<std::shared_ptr<Tensor>> in,
                         std::vector<std::shared_ptr<Tensor>> out) {
  return std::make_shared<KindInst>(POOLING, name, std::move(in), std::move(out));
}

// A chain of `count` instructions p0, p1, ... over tensors outside SRAM, p0 reading `first`.
InstList Chain(size_t count, const std::shared_ptr<Tensor>& first) {
  InstList insts;
  std::shared_ptr<Tensor> previous = first;
  for (size_t i = 0; i < count; ++i) {
    auto out = F("x_chain" + std::to_string(i), 8);
    insts.push_back(Op("p" + std::to_string(i), {previous}, {out}));
    previous = out;
  }
  return insts;
}

struct Fixture {
  explicit Fixture(uint32_t window_setting = 20, uint32_t march = kMarchV31)
      : compiler(testing::OptionsFor(kMarchV31), testing::MakeChain({POOLING}), testing::RecordingSteps(log)) {
    compiler.march_config = std::make_unique<CompressingMarch>(march, window_setting);
  }
  bool Chosen(const std::shared_ptr<Tensor>& t) const {
    return compiler.compression_choices.chosen.count(t.get()) != 0;
  }
  bool Judged(const std::shared_ptr<Tensor>& t) const {
    return compiler.compression_choices.decided.count(t.get()) != 0;
  }
  std::vector<std::string> log;
  Compiler compiler;
};

TEST(CompressedTensorChoiceTest, AFeatureIsCompressedWhenEachPieceHoldsAtLeast129Elements) {
  struct Case {
    const char* name;
    uint32_t channels;
    bool in_sram;
    bool want;
  };
  const Case cases[] = {
      // Written by p0 and read by nobody: one piece when nothing around it lives in SRAM.
      {"129 elements", 129, false, true},
      {"128 elements", 128, false, false},
      // 300 elements in SRAM make ceil(301 / 60) = 6 pieces of 50.
      {"300 elements in SRAM", 300, true, false},
      {"300 elements outside SRAM", 300, false, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto v = F("v", c.channels, c.in_sram);
    f.compiler.insts = {Op("p0", {F("x_in", 8)}, {v})};
    f.compiler.PrepareCodeGeneration();
    EXPECT_EQ(f.Chosen(v), c.want) << c.name;
    EXPECT_TRUE(f.Judged(v)) << c.name;
  }
}

TEST(CompressedTensorChoiceTest, ReadersInsideTheWindowOfTheLastCountedOneAddNoPieces) {
  // The window is 2 (setting 20). v is written at m = 1 and read at m + 1 and m + 2 + 3 = 6: only
  // the second reader adds its piece, so 258 elements make two pieces of 129.
  for (const uint32_t channels : {258u, 256u}) {
    Fixture f(20);
    auto v = F("v", channels);
    InstList insts = Chain(8, F("x_in", 8));
    insts[1]->outputs.push_back(v);
    insts[2]->inputs.push_back(v);
    insts[6]->inputs.push_back(v);
    f.compiler.insts = insts;
    f.compiler.PrepareCodeGeneration();
    EXPECT_EQ(f.Chosen(v), channels == 258) << channels;
  }
}

TEST(CompressedTensorChoiceTest, EveryViewReaderMultipliesThePieces) {
  // v has no writer: one piece for itself and one for its first reader (the second is inside the
  // window), doubled by its two reshapes: four pieces.
  for (const uint32_t channels : {513u, 512u}) {
    Fixture f(1000);
    auto v = F("v", channels);
    f.compiler.insts = {MakeReshapeInst("r0", v, F("x_r0", channels)), MakeReshapeInst("r1", v, F("x_r1", channels))};
    f.compiler.PrepareCodeGeneration();
    EXPECT_EQ(f.Chosen(v), channels == 513) << channels;
  }
}

TEST(CompressedTensorChoiceTest, WeightsNeedNoSizeTestAndTheMarchHasTheFirstWord) {
  Fixture f;
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({1, 1, 1, 1});
  auto refused = F("x_big", 4096);
  auto small = F("small", 8);
  f.compiler.insts = {Op("p0", {refused, weight}, {small}), Op("p1", {small, weight}, {F("x_out", 8)})};
  f.compiler.PrepareCodeGeneration();
  EXPECT_TRUE(f.Chosen(weight));
  EXPECT_FALSE(f.Chosen(refused));
  EXPECT_FALSE(f.Chosen(small));
  EXPECT_TRUE(f.Judged(refused));
  EXPECT_EQ(f.compiler.compression_choices.decided.size(), 4u);
}

TEST(CompressedTensorChoiceTest, AMarchWithoutCompressionChoosesNothing) {
  Fixture f;
  f.compiler.march_config->compression_mode = 0;
  f.compiler.insts = {Op("p0", {F("x_in", 8)}, {F("v", 4096)})};
  f.compiler.PrepareCodeGeneration();
  EXPECT_TRUE(f.compiler.compression_choices.decided.empty());
  EXPECT_TRUE(f.compiler.compression_choices.chosen.empty());
}

TEST(CompressedTensorChoiceTest, ATensorWrittenTwiceIsAnInternalError) {
  Fixture f;
  auto v = F("v", 8);
  f.compiler.insts = {Op("p0", {F("x_in", 8)}, {v}), Op("p1", {F("x_in2", 8)}, {v})};
  const ChildResult result = RunInChild([&] { f.compiler.PrepareCodeGeneration(); });
  EXPECT_NE(result.output.find(", in <>, internal error: A tensor is defined more than once?"), std::string::npos)
      << result.output;
}

}  // namespace
}  // namespace qxdk

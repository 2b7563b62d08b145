// The first-generation lowering of channel shuffles: the permutation convolution, the two-step
// form, and the marches that keep every shuffle.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "inst/conv_insts.h"
#include "inst/shape_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::pass {
namespace {

using qxdk::testing::MakeFeature;
using qxdk::testing::PassFixture;

// A permutation of c channels that keeps no run of four aligned channels together.
std::vector<int32_t> Scrambled(uint32_t c) {
  std::vector<int32_t> index(c);
  std::iota(index.begin(), index.end(), 0);
  std::mt19937 rng(c);
  std::shuffle(index.begin(), index.end(), rng);
  return index;
}

// Holds the two features and the instruction together, so that a test can still compare against x
// and y after the pass has replaced the shuffle. The shifts differ, 3 and 5, to show which side a
// new buffer took its shift from.
struct Shuffle {
  Shuffle(const T4<uint32_t>& dims, std::vector<int32_t> index) {
    x = MakeFeature("x", dims);
    x->SetShift(3);
    y = MakeFeature("y", dims);
    y->SetShift(5);
    inst = std::make_shared<ShuffleInst>("shuf", x, y, std::move(index));
  }
  std::shared_ptr<Tensor> x, y;
  std::shared_ptr<ShuffleInst> inst;
};

// Both counters are cleared first because a test may run the pass twice on one fixture, and each
// run is checked by itself.
void RunPass(PassFixture& f) {
  f.pm->num_changes_ = 0;
  f.pm->num_postponed_changes_ = 0;
  PassPreProcessShuffle().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 0U) << "the shuffle lowering counts nothing";
  EXPECT_EQ(f.pm->num_postponed_changes_, 0U);
}

TEST(PassPreProcessShuffleTest, SixtyFourChannelsBecomeAPermutationConvolution) {
  const std::vector<int32_t> index = Scrambled(64);
  Shuffle s({1, 4, 8, 64}, index);
  // The origin must be passed on to the convolution that replaces the shuffle, so it is set to a
  // recognisable instruction here.
  auto origin = qxdk::testing::MakeTestInst(SHUFFLE, "layer", {}, {});
  s.inst->original_inst = origin;
  PassFixture f(kMarchQ7, {s.inst});
  RunPass(f);
  ASSERT_EQ(f.pm->insts_.size(), 1U);
  auto* conv = dynamic_cast<ConvInst*>(f.pm->insts_[0].get());
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->name, "conv_for_shuffle_shuf");
  EXPECT_EQ(conv->original_inst, origin);
  EXPECT_EQ(conv->inputs[0], s.x);
  // The convolution writes the very tensor the shuffle wrote, so readers of y need no rewiring.
  EXPECT_EQ(conv->outputs, std::vector<std::shared_ptr<Tensor>>{s.y});
  Tensor* weight = conv->GetWeightInputStrict();
  Tensor* bias = conv->GetBiasInputStrict();
  EXPECT_EQ(weight->name, "Weight_64x1x1x64_for_shuffle");
  EXPECT_EQ(weight->GetRealDim(), T4<uint32_t>(64, 1, 1, 64));
  EXPECT_EQ(bias->name, "Bias_64x1x1x1_for_shuffle");
  EXPECT_EQ(bias->GetData<int32_t>(), std::vector<int32_t>(64, 0));
  EXPECT_EQ(conv->GetSuminInput(), nullptr);

  // The weight as a channel matrix: output channel i is input channel index[i].
  const std::vector<int8_t>& w = weight->GetData<int8_t>();
  // The weight is checked by applying it instead of comparing entries. Row i must hold a 1 in
  // column index[i] and 0 elsewhere: with index[i] = 9, the sum over j leaves in[9]. The sums stay
  // far inside int32, at most 64 * 128 * 128.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> value(-128, 127);
  std::vector<int32_t> in(64);
  for (auto& v : in) v = value(rng);
  for (uint32_t i = 0; i < 64; ++i) {
    int32_t out = 0;
    for (uint32_t j = 0; j < 64; ++j) out += w[i * 64 + j] * in[j];
    EXPECT_EQ(out, in[index[i]]) << "output channel " << i;
  }
  // The shuffle is gone: a second run changes nothing.
  const auto after = f.pm->insts_;
  RunPass(f);
  EXPECT_EQ(f.pm->insts_, after);
}

// With 256 channels the shuffle instruction itself stays in the list and gains six inputs: two
// buffers, then a weight and a bias for each step. Their positions matter, since the checks below
// find each tensor by index.
TEST(PassPreProcessShuffleTest, TwoHundredFiftySixChannelsTakeTheTwoStepForm) {
  Shuffle s({1, 1, 8, 256}, Scrambled(256));
  PassFixture f(kMarchQ7A, {s.inst});
  RunPass(f);
  ASSERT_EQ(f.pm->insts_, std::vector<std::shared_ptr<Inst>>{s.inst});
  const auto& in = s.inst->inputs;
  ASSERT_EQ(in.size(), 7U);
  EXPECT_FALSE(s.inst->shuffle_flag_);
  EXPECT_EQ(in[0], s.x);
  struct Want {
    const char* name;
    T4<uint32_t> dims;
    int32_t kind;
  };
  // Both buffers have 1024 channels, four times the 256 of x. The weights agree with that factor:
  // the first step turns 16 channels into 64, the second 32 into 8.
  const Want kWant[] = {
      {"x", {1, 1, 8, 256}, kTensorFeature},
      {"F1_buffer_for_transform_shuf", {1, 1, 8, 1024}, kTensorFeature},
      {"F2_buffer_for_transform_shuf", {1, 1, 8, 1024}, kTensorFeature},
      {"Weight1_64x1x1x16_for_shuffle", {64, 1, 1, 16}, kTensorWeight},
      {"Bias1_64x1x1x1_for_shuffle", {64, 1, 1, 1}, kTensorBias},
      {"Weight2_8x1x1x32_for_shuffle", {8, 1, 1, 32}, kTensorWeight},
      {"Bias2_8x1x1x1_for_shuffle", {8, 1, 1, 1}, kTensorBias},
  };
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(in[i]->name, kWant[i].name) << i;
    EXPECT_EQ(in[i]->GetRealDim(), kWant[i].dims) << kWant[i].name;
    EXPECT_EQ(in[i]->GetTensorType(), kWant[i].kind) << kWant[i].name;
  }
  EXPECT_EQ(in[1]->attributes->shifts, std::vector<int8_t>{3}) << "F1 takes the input's shift";
  EXPECT_EQ(in[2]->attributes->shifts, std::vector<int8_t>{5}) << "F2 takes the output's shift";
  EXPECT_EQ(in[1]->attributes->output_kind, 1U);
  EXPECT_EQ(s.y->attributes->output_kind, 1U);
  const std::vector<int8_t>& w1 = in[3]->GetData<int8_t>();
  const std::vector<int8_t>& w2 = in[5]->GetData<int8_t>();
  for (uint32_t r = 0; r < 64; ++r) {
    // Step one spreads its 16 inputs over every fourth output: input 3 lands in row 12, and the 48
    // rows that are not multiples of 4 stay zero.
    for (uint32_t k = 0; k < 16; ++k) EXPECT_EQ(w1[r * 16 + k], r == 4 * k ? 1 : 0) << r << "," << k;
  }
  for (uint32_t r = 0; r < 8; ++r) {
    // Step two is the reverse selection: row 3 reads channel 12 of its 32, so the 8 rows pick
    // channels 0, 4, up to 28.
    for (uint32_t k = 0; k < 32; ++k) EXPECT_EQ(w2[r * 32 + k], k == 4 * r ? 1 : 0) << r << "," << k;
  }
  // Already in the two-step form: left alone.
  RunPass(f);
  EXPECT_EQ(s.inst->inputs.size(), 7U);
  EXPECT_EQ(f.pm->insts_, std::vector<std::shared_ptr<Inst>>{s.inst});
}

// The shape is the one that becomes a convolution on the first generation, so it is the march that
// makes the difference here.
TEST(PassPreProcessShuffleTest, SecondGenerationKeepsEveryShuffle) {
  for (uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    Shuffle s({1, 4, 8, 64}, Scrambled(64));
    PassFixture f(march, {s.inst});
    RunPass(f);
    EXPECT_EQ(f.pm->insts_, std::vector<std::shared_ptr<Inst>>{s.inst}) << MarchDisplayName(march);
    EXPECT_EQ(s.inst->inputs.size(), 1U);
    EXPECT_TRUE(s.inst->shuffle_flag_) << "the flag keeps its value";
  }
}

TEST(PassPreProcessShuffleTest, AnIndexPastTheChannelsIsRefused) {
  Shuffle s({1, 4, 8, 16}, Scrambled(16));
  // Valid entries for 16 channels are 0 to 15, so 16 is the first value out of range. It is
  // written after construction, which leaves the check to the pass.
  s.inst->shuffle_index_[5] = 16;
  PassFixture f(kMarchQ7, {s.inst});
  EXPECT_DEATH(PassPreProcessShuffle().Run(*f.pm), "internal error: shuf input shuffle_index value illegal");
}

TEST(PassPreProcessShuffleTest, AMarchOfNeitherGenerationIsNotImplemented) {
  Shuffle s({1, 4, 8, 16}, Scrambled(16));
  PassFixture f(kMarchQ7, {s.inst});
  // The fixture is built with a known march and the code is swapped afterwards, so the unknown
  // march is first met by the pass itself. The expected message leaves the file and line number
  // open.
  f.march->march = MakeMarchCode("X99");
  EXPECT_DEATH(PassPreProcessShuffle().Run(*f.pm),
               "not implemented: .*:[0-9]+: PassPreProcessShuffle: channel shuffle \"shuf\" on unknown march");
}

}  // namespace
}  // namespace qxdk::pass

// Kernel splitting: large kernels into "_small_kernel" pieces, sparse kernels into two kernels.
#include "compiler/kernel_splitting.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "common/tqf_base.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/conv_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor_data.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testing::MakeRecordingCompiler;
using testing::OptionsFor;

std::shared_ptr<ConvInst> MakeConv(const std::string& name, const T4<uint32_t>& in, const T4<uint32_t>& out,
                                   uint32_t kernel, int32_t padding) {
  auto x = MakeFeature("x", in);
  x->SetShift(0);
  auto weight = Tensor::CreateWeight(name + "_w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({out.c, kernel, kernel, in.c});
  weight->SetData(std::vector<int8_t>(size_t{out.c} * kernel * kernel * in.c, 1));
  weight->SetShifts(std::vector<int8_t>(out.c, 0));
  auto bias = Tensor::CreateBias(name + "_b", ELEMENT_TYPE_INT32);
  bias->SetChannelDimVectorMapper();
  bias->SetRealDimVector({out.c});
  bias->SetData(std::vector<int32_t>(out.c, 5));
  auto conv = MakeInst<ConvInst>(name, x, weight, bias, nullptr, MakeFeature(name + "_out", out),
                                 HwPair<uint32_t>{kernel, kernel}, HwPair<int32_t>{padding, padding},
                                 HwPair<uint32_t>{1, 1}, 1);
  conv->conv_type = NORMAL;
  return conv;
}

std::vector<std::string> Names(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

TEST(KernelSplittingTest, LargeKernelBecomesChainedPiecesWidthFirst) {
  auto conv = MakeConv("conv", {1, 16, 16, 8}, {1, 16, 16, 4}, 11, 5);
  std::vector<std::string> log;
  auto compiler = MakeRecordingCompiler(OptionsFor(kMarchV31), {conv}, log);
  ASSERT_EQ(compiler->march_config->SplitKernelSize(11), (std::vector<uint32_t>{6, 5}));
  compiler->BundleConvolutions(true);
  const std::vector<std::shared_ptr<Inst>>& insts = compiler->insts;
  // The pieces at w offset 6, past the left padding of 5, read an input clipped on the left, those
  // at h offset 6, past the top padding of 5, one clipped at the top.
  EXPECT_EQ(Names(insts), (std::vector<std::string>{
                              "conv_small_kernel@h0w0", "slice_x_clipH1", "conv_small_kernel@h6w0", "slice_x_clipW1",
                              "conv_small_kernel@h0w6", "slice_x_clipH1_clipW1", "conv_small_kernel@h6w6"}));
  ASSERT_EQ(insts.size(), 7u);
  struct Clip {
    size_t slice;
    T4<uint32_t> dims;
    T4<int32_t> begin;
    size_t piece;
    std::array<int32_t, 2> padding;
  };
  for (const Clip& c :
       {Clip{1, {1, 15, 16, 8}, {0, 1, 0, 0}, 2, {0, 5}}, Clip{3, {1, 16, 15, 8}, {0, 0, 1, 0}, 4, {5, 0}},
        Clip{5, {1, 15, 15, 8}, {0, 1, 1, 0}, 6, {0, 0}}}) {
    const auto& slice = dynamic_cast<const SliceFillInst&>(*insts[c.slice]);
    EXPECT_EQ(slice.inputs.at(0), conv->inputs[0]) << c.slice;
    EXPECT_EQ(slice.outputs.at(0)->GetRealDim(), c.dims) << c.slice;
    EXPECT_EQ(slice.begin_, c.begin) << c.slice;
    EXPECT_EQ(slice.original_inst, conv) << c.slice;
    EXPECT_EQ(insts[c.piece]->inputs.at(0), slice.outputs[0]) << c.piece;
    EXPECT_EQ(dynamic_cast<const ConvInst&>(*insts[c.piece]).padding, c.padding) << c.piece;
  }
  // Each piece adds the previous piece's partial sum; the last writes the convolution's output.
  for (size_t i : {2u, 4u, 6u}) {
    EXPECT_EQ(dynamic_cast<const ConvInst&>(*insts[i]).GetSuminInput(), insts[i - 2]->outputs.at(0).get()) << i;
  }
  EXPECT_EQ(insts[0]->outputs[0]->name, "conv_out_partial_sum_small_kernel@h0w0");
  EXPECT_EQ(insts[0]->outputs[0]->GetElementType(), ELEMENT_TYPE_INT32);
  EXPECT_EQ(insts[6]->outputs[0], conv->outputs[0]);
  // The real bias goes with the last piece only.
  EXPECT_EQ(insts[0]->GetBiasInputStrict()->GetData<int32_t>(), std::vector<int32_t>(4, 0));
  EXPECT_EQ(insts[6]->GetBiasInputStrict()->GetData<int32_t>(), std::vector<int32_t>(4, 5));
  EXPECT_EQ(compiler->completed_steps.count(43), 1u);
}

// A piece copies out only the input rows and columns its window reads: over a window as large as
// the map (a global pooling as a convolution), each slice is one piece's window; with output
// rows and a stride, the rows from its first through its last output's window; a bottom or right
// padding stays where the window passes the map.
TEST(KernelSplittingTest, PiecesSliceOnlyTheWindowTheyRead) {
  struct Slice {
    std::string name;
    T4<int32_t> begin;
    T4<uint32_t> dims;
  };
  struct Case {
    const char* name;
    T4<uint32_t> in, out;
    uint32_t kernel, stride;
    int32_t padding;
    std::vector<Slice> slices;
  };
  const Case kCases[] = {
      {"global 13 x 13",
       {1, 13, 13, 8},
       {1, 1, 1, 8},
       13,
       1,
       0,
       {{"slice_x_clipH8", {0, 8, 0, 0}, {1, 5, 8, 8}},
        {"slice_x_clipW8", {0, 0, 8, 0}, {1, 8, 5, 8}},
        {"slice_x_clipH8_clipW8", {0, 8, 8, 0}, {1, 5, 5, 8}}}},
      {"stride 2 over 3 x 3 outputs",
       {1, 17, 17, 8},
       {1, 3, 3, 8},
       13,
       2,
       0,
       {{"slice_x_clipH8", {0, 8, 0, 0}, {1, 9, 12, 8}},
        {"slice_x_clipW8", {0, 0, 8, 0}, {1, 12, 9, 8}},
        {"slice_x_clipH8_clipW8", {0, 8, 8, 0}, {1, 9, 9, 8}}}},
      {"padding past the map",
       {1, 12, 12, 8},
       {1, 2, 2, 8},
       13,
       1,
       1,
       {{"slice_x_clipH7", {0, 7, 0, 0}, {1, 5, 8, 8}},
        {"slice_x_clipW7", {0, 0, 7, 0}, {1, 8, 5, 8}},
        {"slice_x_clipH7_clipW7", {0, 7, 7, 0}, {1, 5, 5, 8}}}},
  };
  for (const Case& c : kCases) {
    auto conv = MakeConv("conv", c.in, c.out, c.kernel, c.padding);
    conv->stride = {c.stride, c.stride};
    std::vector<std::string> log;
    auto compiler = MakeRecordingCompiler(OptionsFor(kMarchV31), {conv}, log);
    ASSERT_EQ(compiler->march_config->SplitKernelSize(13), (std::vector<uint32_t>{8, 5})) << c.name;
    compiler->BundleConvolutions(true);
    std::vector<Slice> slices;
    std::set<const Tensor*> sliced;
    for (const auto& inst : compiler->insts) {
      const auto* slice = dynamic_cast<const SliceFillInst*>(inst.get());
      if (slice != nullptr) {
        slices.push_back({slice->name, slice->begin_, slice->outputs.at(0)->GetRealDim()});
        sliced.insert(slice->outputs[0].get());
        continue;
      }
      // A piece reading a slice finds its window's last row and column in it or in the padding
      // after it; the pieces reading the map itself leave its far rows unread.
      if (sliced.count(inst->inputs.at(0).get()) == 0) continue;
      WindowParams w;
      dynamic_cast<const ConvInst&>(*inst).GetWindowParams(w);
      EXPECT_GE(w.pad_bottom, 0) << c.name << " " << inst->name;
      EXPECT_GE(w.pad_right, 0) << c.name << " " << inst->name;
    }
    ASSERT_EQ(slices.size(), c.slices.size()) << c.name;
    for (size_t i = 0; i < slices.size(); ++i) {
      EXPECT_EQ(slices[i].name, c.slices[i].name) << c.name;
      EXPECT_EQ(slices[i].begin, c.slices[i].begin) << c.name << " " << slices[i].name;
      EXPECT_EQ(slices[i].dims, c.slices[i].dims) << c.name << " " << slices[i].name;
    }
  }
}

// A kernel within the hardware's size whose weights for 128 output channels take more than three
// quarters of the SRAM (doraq-e's 2 MB: 128 x 3 x 3 x 2048 bytes do, over 1024 channels they do
// not; doraq's 6 MB hold them) runs as one convolution per kernel row through partial sums.
TEST(KernelSplittingTest, WeightsBeyondTheSramSplitByKernelRows) {
  struct Case {
    uint32_t march;
    uint32_t channels;
    uint32_t kernel;
    std::vector<std::string> names;
  };
  // The row below the one-row top padding reads an input clipped at the top.
  const std::vector<std::string> rows = {"conv_small_kernel@h0w0", "conv_small_kernel@h1w0", "slice_x_clipH1",
                                         "conv_small_kernel@h2w0"};
  const Case cases[] = {{kMarchV3E, 2048, 3, rows},
                        {kMarchV3E, 1024, 3, {"conv"}},
                        {kMarchV3E, 16384, 1, {"conv"}},
                        {kMarchV31, 2048, 3, {"conv"}}};
  for (const Case& c : cases) {
    auto conv = MakeConv("conv", {1, 6, 6, c.channels}, {1, 6, 6, 160}, c.kernel, c.kernel / 2);
    std::vector<std::string> log;
    auto compiler = MakeRecordingCompiler(OptionsFor(c.march), {conv}, log);
    compiler->BundleConvolutions(true);
    const std::vector<std::shared_ptr<Inst>>& insts = compiler->insts;
    EXPECT_EQ(Names(insts), c.names) << c.channels << " channels, kernel " << c.kernel;
    if (c.names.size() == 1) continue;
    // Each row reads all kernel columns of its row over every input channel and adds the row
    // before it; the last writes the convolution's output.
    for (size_t i : {0u, 1u, 3u}) {
      EXPECT_EQ(insts[i]->GetWeightInputStrict()->GetRealDim(), (T4<uint32_t>{160, 1, 3, c.channels})) << i;
    }
    EXPECT_EQ(dynamic_cast<const ConvInst&>(*insts[1]).GetSuminInput(), insts[0]->outputs.at(0).get());
    EXPECT_EQ(dynamic_cast<const ConvInst&>(*insts[3]).GetSuminInput(), insts[1]->outputs.at(0).get());
    EXPECT_EQ(insts[2]->outputs.at(0).get(), insts[3]->inputs.at(0).get());
    EXPECT_EQ(insts[3]->outputs[0], conv->outputs[0]);
  }
}

// The same rows over a 1 x 1 map (a map after a space to batch can be this small): the last
// kernel row reads below the map for the only output row, so it adds nothing and is left out (its
// input clipped at the top would hold no row); the row before it closes the chain.
TEST(KernelSplittingTest, RowsBelowTheMapAreLeftOut) {
  auto conv = MakeConv("conv", {1, 1, 1, 2048}, {1, 1, 1, 160}, 3, 1);
  std::vector<std::string> log;
  auto compiler = MakeRecordingCompiler(OptionsFor(kMarchV3E), {conv}, log);
  compiler->BundleConvolutions(true);
  const std::vector<std::shared_ptr<Inst>>& insts = compiler->insts;
  ASSERT_EQ(Names(insts), (std::vector<std::string>{"conv_small_kernel@h0w0", "conv_small_kernel@h1w0"}));
  EXPECT_EQ(dynamic_cast<const ConvInst&>(*insts[1]).GetSuminInput(), insts[0]->outputs.at(0).get());
  EXPECT_EQ(insts[1]->outputs[0], conv->outputs[0]);
  EXPECT_EQ(insts[0]->GetBiasInputStrict()->GetData<int32_t>(), std::vector<int32_t>(160, 0));
  EXPECT_EQ(insts[1]->GetBiasInputStrict()->GetData<int32_t>(), std::vector<int32_t>(160, 5));
}

// A 3 x 3 kernel over 2048 channels on a 33 x 33 map: a row under the top padding grows to two
// rows, and its weights beside every row of its input take more than doraq-k317-03's 4 MB (its
// whole kernel does too) and doraq-e's 2 MB. The rows are cut along the input channels as well,
// into parts of 1024 and 512 channels, each read through a slice, the partial sums chained through
// every piece; doraq's 6 MB hold the convolution whole.
TEST(KernelSplittingTest, RowsThatLeaveNoRoomForTheirInputCutTheChannelsToo) {
  struct Case {
    uint32_t march;
    uint32_t parts;  // 0: the convolution stays whole
  };
  for (const Case& c : {Case{kMarchV3E, 4}, Case{kMarchV3S, 2}, Case{kMarchV31, 0}}) {
    auto conv = MakeConv("conv", {1, 33, 33, 2048}, {1, 33, 33, 128}, 3, 1);
    std::vector<std::string> log;
    auto compiler = MakeRecordingCompiler(OptionsFor(c.march), {conv}, log);
    compiler->BundleConvolutions(true);
    const std::vector<std::shared_ptr<Inst>>& insts = compiler->insts;
    if (c.parts == 0) {
      EXPECT_EQ(Names(insts), std::vector<std::string>{"conv"}) << c.march;
      continue;
    }
    const uint32_t channels = 2048 / c.parts;
    std::vector<std::string> names;
    for (uint32_t first = 0; first < 2048; first += channels) {
      const std::string part = "x_c" + std::to_string(first) + "~" + std::to_string(first + channels - 1);
      const std::string at = first == 0 ? "" : "c" + std::to_string(first);
      names.insert(names.end(), {"slice_" + part, "conv_small_kernel@h0w0" + at, "conv_small_kernel@h1w0" + at,
                                 "slice_" + part + "_clipH1", "conv_small_kernel@h2w0" + at});
    }
    ASSERT_EQ(Names(insts), names) << c.march;
    const Inst* previous = nullptr;
    for (size_t i = 0; i < insts.size(); ++i) {
      const Inst& inst = *insts[i];
      if (inst.GetType() != CONV) {
        // A channel slice reads the convolution's input from its part's first channel on; a row
        // clip reads the channel slice before it.
        const auto& slice = dynamic_cast<const SliceFillInst&>(inst);
        const bool clip = i % 5 == 3;
        EXPECT_EQ(slice.inputs.at(0), clip ? insts[i - 3]->outputs.at(0) : conv->inputs[0]) << i;
        const auto first = static_cast<int32_t>(i / 5 * channels);
        EXPECT_EQ(slice.begin_, (T4<int32_t>{0, clip ? 1 : 0, 0, clip ? 0 : first})) << i;
        EXPECT_EQ(slice.outputs.at(0)->GetRealDim(), (T4<uint32_t>{1, clip ? 32u : 33u, 33, channels})) << i;
        continue;
      }
      const auto& piece = dynamic_cast<const ConvInst&>(inst);
      EXPECT_EQ(piece.GetWeightInputStrict()->GetRealDim(), (T4<uint32_t>{128, 1, 3, channels})) << i;
      EXPECT_EQ(piece.inputs.at(0)->GetRealDim().c, channels) << i;
      EXPECT_EQ(piece.GetSuminInput(), previous == nullptr ? nullptr : previous->outputs.at(0).get()) << i;
      previous = &inst;
    }
    EXPECT_EQ(insts.back()->outputs[0], conv->outputs[0]);
    EXPECT_EQ(insts.back()->GetBiasInputStrict()->GetData<int32_t>(), std::vector<int32_t>(128, 5));
  }
}

TEST(KernelSplittingTest, FirstGenerationIsLeftAlone) {
  auto conv = MakeConv("conv", {1, 16, 16, 8}, {1, 16, 16, 4}, 11, 5);
  std::vector<std::string> log;
  auto compiler = MakeRecordingCompiler(OptionsFor(kMarchQ7A), {conv}, log);
  compiler->BundleConvolutions(true);
  EXPECT_EQ(compiler->insts, (std::vector<std::shared_ptr<Inst>>{conv}));
  EXPECT_EQ(compiler->completed_steps.count(43), 0u);
}

// A second-generation march that splits sparse kernels, takes every padding and estimates every
// convolution at the cycles the test sets.
class SparseMarch : public V31Config {
 public:
  SparseMarch() : V31Config(kMarchV31) {
    conv_config.conv_switches[0] = true;
    conv_config.sparse_max_input_channels = 64;
  }
  std::set<int32_t> GetConvKernelAlignment(ConvKind, int32_t, uint32_t, bool) const override {
    std::set<int32_t> all;
    for (int32_t p = -16; p <= 16; ++p) all.insert(p);
    return all;
  }
  std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst&) const override {
    auto record = std::make_shared<TQFBase>();
    record->cost = cycles;
    return record;
  }
  uint64_t cycles = 0;
};

// A 3x3 kernel over 8 channels: two non-zero bytes at every edge position, six in the centre.
std::vector<int8_t> SparseTaps() {
  std::vector<int8_t> taps(9 * 8, 0);
  for (uint32_t p = 0; p < 9; ++p) {
    const uint32_t count = p == 4 ? 6 : 2;
    for (uint32_t i = 0; i < count; ++i) taps[p * 8 + i] = static_cast<int8_t>(10 * p + i + 1);
  }
  return taps;
}

struct SparseFixture {
  explicit SparseFixture(uint64_t cycles) {
    conv = MakeConv("conv", {1, 8, 8, 8}, {1, 8, 8, 1}, 3, 1);
    conv->GetWeightInputStrict()->SetData(SparseTaps());
    compiler = MakeRecordingCompiler(OptionsFor(kMarchV31), {conv}, log);
    auto march = std::make_unique<SparseMarch>();
    march->cycles = cycles;
    compiler->march_config = std::move(march);
    compiler->BundleConvolutions(false);
  }
  std::vector<std::string> log;
  std::shared_ptr<ConvInst> conv;
  std::unique_ptr<Compiler> compiler;
};

TEST(SparseKernelTest, SavingDecidesTheSplit) {
  // With densities 6 (centre) and 2 (edges), the saving is 6c/8 - 2c/8 - (c/9) x 4/8.
  struct Case {
    const char* name;
    uint64_t cycles;
    bool split;
  };
  const Case kCases[] = {{"saving 50000", 112498, true}, {"saving 49999", 112497, false}};
  for (const Case& c : kCases) {
    SparseFixture f(c.cycles);
    EXPECT_EQ(f.compiler->insts.size(), c.split ? 2u : 1u) << c.name;
    EXPECT_EQ(f.compiler->completed_steps.count(43), 1u) << c.name;
  }
}

TEST(SparseKernelTest, CentreSurplusMovesToAOneByOneKernel) {
  SparseFixture f(200000);
  ASSERT_EQ(Names(f.compiler->insts), (std::vector<std::string>{"conv_sparse_kernel@h0w0", "conv_sparse_kernel@h1w1"}));
  const auto& first = dynamic_cast<const ConvInst&>(*f.compiler->insts[0]);
  const auto& second = dynamic_cast<const ConvInst&>(*f.compiler->insts[1]);
  const Tensor& kernel1 = *first.GetWeightInputStrict();
  const Tensor& kernel2 = *second.GetWeightInputStrict();
  EXPECT_EQ(kernel1.name, "conv_w_sparse_kernel_1");
  EXPECT_EQ(kernel2.name, "conv_w_sparse_kernel_2");
  EXPECT_EQ(kernel1.GetRealDim(), (T4<uint32_t>{1, 3, 3, 8}));
  EXPECT_EQ(kernel2.GetRealDim(), (T4<uint32_t>{1, 1, 1, 8}));
  std::vector<int8_t> kept = SparseTaps();
  std::vector<int8_t> moved(8, 0);
  for (uint32_t i = 2; i < 6; ++i) {
    moved[i] = kept[4 * 8 + i];
    kept[4 * 8 + i] = 0;
  }
  EXPECT_EQ(kernel1.GetData<int8_t>(), kept);
  EXPECT_EQ(kernel2.GetData<int8_t>(), moved);
  EXPECT_EQ(second.kernel, (std::array<uint32_t, 2>{1, 1}));
  EXPECT_EQ(second.padding, (std::array<int32_t, 2>{0, 0}));
  EXPECT_EQ(second.GetSuminInput(), first.outputs.at(0).get());
  EXPECT_EQ(second.outputs.at(0), f.conv->outputs[0]);
  EXPECT_EQ(f.conv->GetWeightInputStrict()->GetData<int8_t>(), SparseTaps()) << "the original weight is unchanged";
}

// The densest block may sit anywhere in a row of input channels: among the blocks counted two
// at a time, in a single block after them or in a short tail.
TEST(SparseKernelTest, DenseBlockIsFoundWhereverItSits) {
  struct Case {
    const char* name;
    uint32_t channels;
    uint32_t start;  // of the dense block at the centre position
    uint32_t count;  // its non-zero bytes; two stay in the first kernel
  };
  const Case kCases[] = {{"second block of a pair", 16, 8, 6},
                         {"fourth block, second pair", 32, 24, 6},
                         {"single block after a pair", 24, 16, 6},
                         {"tail of four bytes", 20, 16, 4}};
  for (const Case& c : kCases) {
    std::vector<int8_t> taps(size_t{9} * c.channels, 0);
    for (uint32_t p = 0; p < 9; ++p) {
      if (p == 4) {
        for (uint32_t i = 0; i < c.count; ++i) taps[p * c.channels + c.start + i] = static_cast<int8_t>(i + 1);
      } else {
        taps[p * c.channels] = 7;
        taps[p * c.channels + 1] = 8;
      }
    }
    auto conv = MakeConv("conv", {1, 8, 8, c.channels}, {1, 8, 8, 1}, 3, 1);
    conv->GetWeightInputStrict()->SetData(taps);
    std::vector<std::string> log;
    auto compiler = MakeRecordingCompiler(OptionsFor(kMarchV31), {conv}, log);
    auto march = std::make_unique<SparseMarch>();
    march->cycles = 1000000;
    compiler->march_config = std::move(march);
    compiler->BundleConvolutions(false);
    ASSERT_EQ(compiler->insts.size(), 2u) << c.name;
    std::vector<int8_t> kept = taps;
    std::vector<int8_t> moved(c.channels, 0);
    for (uint32_t i = c.start + 2; i < c.start + c.count; ++i) {
      moved[i] = kept[4 * c.channels + i];
      kept[4 * c.channels + i] = 0;
    }
    const auto& first = dynamic_cast<const ConvInst&>(*compiler->insts[0]);
    const auto& second = dynamic_cast<const ConvInst&>(*compiler->insts[1]);
    EXPECT_EQ(first.GetWeightInputStrict()->GetData<int8_t>(), kept) << c.name;
    EXPECT_EQ(second.GetWeightInputStrict()->GetData<int8_t>(), moved) << c.name;
    EXPECT_EQ(second.kernel, (std::array<uint32_t, 2>{1, 1})) << c.name;
  }
}

TEST(SparseKernelDeathTest, FourBitWeightNeedsAnEvenChannelCount) {
  auto conv = MakeConv("conv", {1, 8, 8, 3}, {1, 8, 8, 1}, 3, 1);
  Tensor& weight = *conv->GetWeightInputStrict();
  weight.attributes->int8_data.clear();
  weight.attributes->element_type = ELEMENT_TYPE_UINT4;
  weight.SetData(std::vector<uint4>(27));
  std::vector<std::string> log;
  auto compiler = MakeRecordingCompiler(OptionsFor(kMarchV31), {conv}, log);
  auto march = std::make_unique<SparseMarch>();
  march->cycles = 200000;
  compiler->march_config = std::move(march);
  EXPECT_DEATH(compiler->BundleConvolutions(false), "a 4-bit sparse weight needs an even channel count");
}

TEST(SparseKernelTest, HelpersRefuseWhatTheyCannotAnswer) {
  EXPECT_EQ(FindNonZeroRange({0, 0, 0, 1, 0, 0, 0, 2, 0}, 3), (std::pair<uint32_t, uint32_t>{1, 2}));
  EXPECT_DEATH(FindNonZeroRange({0, 0, 0}, 3), "there must be at least one non-zero element in the vector");
  EXPECT_EQ(GetDimIndexFromCoord({2, 3, 4, 5}, {1, 2, 3, 4}), 119u);
  EXPECT_DEATH(GetDimIndexFromCoord({2, 3, 4, 5}, {0, 3, 0, 0}), "can not get dim index from coord ");
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT16);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({1, 1, 1, 2});
  EXPECT_DEATH(MakeAllZeroTensor(*weight), "Unexpected element_type 2");
}

}  // namespace
}  // namespace qxdk

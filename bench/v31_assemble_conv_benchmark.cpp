// Timing of the second-generation assembler: AssembleInst of 100,000 convolutions (16 distinct
// ones in turn, each a 3 x 3 convolution with its tensors placed in SRAM) against a loop that makes
// the same words and sets the same field values from a table taken from the assembler's own
// result (the target: within 7.5 times; medians of five repetitions, so that one slow run on a
// busy machine does not decide). The difference is the generator's reading of the instruction and
// its tensors, the tensor-info records and the assembler's checks.
//
// In a profile (instructions counted) of V31Assembler::AssembleInst the convolution's generator
// is 86%: the tensor-info records of its operands 32% (MakeTensorInfoForRoi 26%), the regions
// inferred backward from the output 16%, the words' finishing checks and copies (FinishAssembly)
// 10%, the environment switches read on every call 3%, and malloc and free about 20% throughout;
// measured 6.22 to 6.95 (processor time 6.22 to 6.80).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/assembler/v31_assembler.h"
#include "backend/transfer_registers.h"
#include "bench/ratio_main.h"
#include "inst/all_insts.h"
#include "march/v31_config.h"
#include "testsupport/sram_model.h"

namespace qxdk {

// The convolutions here take no run-time registers: the back end's register lookups answer none
// and the DDR operands are not used.
RegisterRequirement GetRegisterInfoOfTypes(const MarchConfig&, const Inst&, const std::vector<int32_t>&) { return {}; }
RegisterRequirement FindRegisterInfoByType(const MarchConfig&, const Inst&, int32_t) { return {}; }
void SetStoreDdrOperand(const MarchConfig&, const Inst&, const RegisterIndexMap&, const Tensor&, isa::V31Store&, bool) {
}
void SetLoadDdrOperand(const MarchConfig&, const Inst&, const RegisterIndexMap&, const Tensor&, isa::V31Load&, bool) {}

namespace {

constexpr size_t kConvCount = 16;
// One benchmark iteration does this many assemblies in both loops, so their times divide directly;
// 100,000 / 16 is 6,250 whole passes over the convolutions.
constexpr size_t kAssemblies = 100000;

// Makes a tensor and gives it its SRAM place by hand, so that no allocator has to run first. The
// start, group * 32, goes into both the range and the position, and the two must agree: group 3
// starts at 96 in each.
std::shared_ptr<Tensor> Placed(const V31Config& config, const std::string& name, int32_t kind, const T4<uint32_t>& dims,
                               uint32_t series, uint32_t bits, uint32_t element_type, uint32_t group) {
  auto t = testing::MakeSramTensor(name, dims, config.GetLayoutBySeries(series, bits), element_type);
  t->SetTensorType(kind);
  const uint32_t width = TensorBlockUnits(*t, config);
  t->sram_range = SramRange(width, config.slice_height, group * 32, 1);
  t->sram_position = SramPosition(static_cast<int32_t>(group * 32), 0);
  return t;
}

// tables[i] describes the words of convs[i]. Work fills both in one loop and the benchmarks index
// them with i % kConvCount, so an entry added to one needs its partner in the other.
struct Workload {
  V31Config config{kMarchV31};
  CompilerOptions options;
  V31Assembler assembler;
  std::vector<std::shared_ptr<ConvInst>> convs;
  /// Per convolution, per word: the class and its field values in declaration order.
  struct Word {
    // A Kind value, kept as a plain number because that enum is declared after this struct.
    uint32_t kind;
    std::vector<uint32_t> values;
  };
  std::vector<std::vector<Word>> tables;
};

enum Kind : uint32_t { kRepeat, kRange, kSize, kStride, kSubKernel, kConv };

// Finds the word's class by trying each dynamic_cast in turn and reads its fields through the
// getters. MakeFromTable reads the values back by index, so a getter moved here needs the matching
// index moved there. The go bit is not recorded; BM_WordsFromTable sets it itself.
Workload::Word TableWord(const isa::V31BInst& word) {
  using namespace isa;
  if (const auto* w = dynamic_cast<const V31Repeat*>(&word)) {
    return {kRepeat,
            {uint32_t(w->GetModule()), w->GetRepeatRegister(), w->GetRepeatStart(), w->GetRepeatSize(),
             w->GetRepeatReserved()}};
  }
  if (const auto* w = dynamic_cast<const V31TensorRange*>(&word)) {
    return {kRange,
            {uint32_t(w->GetModule()), uint32_t(w->GetTensorSelector()), w->GetRangeSliceId(), w->GetRangeSliceOffset(),
             w->GetRangeSize(), w->GetRangeSizePow2(), w->GetRangeStart(), uint32_t(w->GetElementType())}};
  }
  if (const auto* w = dynamic_cast<const V31TensorSize*>(&word)) {
    return {kSize,
            {uint32_t(w->GetModule()), uint32_t(w->GetTensorSelector()), w->GetSizeH(), w->GetSizeW(), w->GetSizeC()}};
  }
  if (const auto* w = dynamic_cast<const V31TensorStride*>(&word)) {
    return {kStride,
            {uint32_t(w->GetModule()), uint32_t(w->GetTensorSelector()), w->GetStrideC(), w->GetStrideW(),
             w->GetStrideH(), w->GetStrideN()}};
  }
  if (const auto* w = dynamic_cast<const V31ConvSubKernel*>(&word)) {
    return {kSubKernel,
            {uint32_t(w->GetConvSelector()), w->GetSubKernelIndex(), w->GetWeightSliceIdDiv4(),
             w->GetWeightSliceOffset(), w->GetKernelHMinus1(), w->GetKernelWMinus1(), w->GetOffsetH(), w->GetOffsetW(),
             w->GetWeightStrideC(), w->GetWeightStrideN()}};
  }
  // A reference cast, so a word of a class not tried above throws std::bad_cast instead of
  // entering the table as a convolution.
  const auto& w = dynamic_cast<const V31Conv&>(word);
  // Twenty-one values, v[0] to v[20] in MakeFromTable: the selector, fourteen flags at 1 to 14,
  // then the numbers from the pass at 15 on. The last one is cast to uint32_t here and back to
  // int32_t there, so -1 is stored as 4294967295 and comes out as -1.
  return {kConv,
          {uint32_t(w.GetConvSelector()),
           w.GetConvFlag0(),
           w.GetConvFlag1(),
           w.GetConvFlag2(),
           w.GetConvFlag3(),
           w.GetSuminEnable(),
           w.GetFinFullBlockW(),
           w.GetFoutFullBlockW(),
           w.GetConvFlag7(),
           w.GetOutputScaleEnable(),
           w.GetConvFlag9(),
           w.GetConvFlag10(),
           w.GetConvFlag11(),
           w.GetConvFlag12(),
           w.GetFusaCompEnable(),
           w.GetConvPass(),
           w.GetSubKernelCount(),
           w.GetBiasSliceOffset(),
           w.GetBiasSliceIdDiv4(),
           w.GetConvReservedA(),
           uint32_t(w.GetConvReservedB())}};
}

/// The word of one table row, made and set field by field through the checked setters.
std::shared_ptr<isa::V31BInst> MakeFromTable(const Workload::Word& t) {
  using namespace isa;
  // Read without a length check: each case relies on TableWord having stored as many values as it
  // reads.
  const uint32_t* v = t.values.data();
  switch (t.kind) {
    case kRepeat: {
      auto w = std::make_shared<V31Repeat>();
      w->SetModule(module_selector_t(v[0]));
      w->SetRepeatRegister(v[1]);
      w->SetRepeatStart(v[2]);
      w->SetRepeatSize(v[3]);
      w->SetRepeatReserved(v[4]);
      return w;
    }
    case kRange: {
      auto w = std::make_shared<V31TensorRange>();
      w->SetModule(module_selector_t(v[0]));
      w->SetTensorSelector(tensor_selector_t(v[1]));
      w->SetRangeSliceId(v[2]);
      w->SetRangeSliceOffset(v[3]);
      w->SetRangeSize(v[4]);
      w->SetRangeSizePow2(v[5] != 0);
      w->SetRangeStart(v[6]);
      w->SetElementType(element_type_t(v[7]));
      return w;
    }
    case kSize: {
      auto w = std::make_shared<V31TensorSize>();
      w->SetModule(module_selector_t(v[0]));
      w->SetTensorSelector(tensor_selector_t(v[1]));
      w->SetSizeH(v[2]);
      w->SetSizeW(v[3]);
      w->SetSizeC(v[4]);
      return w;
    }
    case kStride: {
      auto w = std::make_shared<V31TensorStride>();
      w->SetModule(module_selector_t(v[0]));
      w->SetTensorSelector(tensor_selector_t(v[1]));
      w->SetStrideC(v[2]);
      w->SetStrideW(v[3]);
      w->SetStrideH(v[4]);
      w->SetStrideN(v[5]);
      return w;
    }
    case kSubKernel: {
      auto w = std::make_shared<V31ConvSubKernel>();
      w->SetConvSelector(isa::conv_selector_t(v[0]));
      w->SetSubKernelIndex(v[1]);
      w->SetWeightSliceIdDiv4(v[2]);
      w->SetWeightSliceOffset(v[3]);
      w->SetKernelHMinus1(v[4]);
      w->SetKernelWMinus1(v[5]);
      w->SetOffsetH(v[6]);
      w->SetOffsetW(v[7]);
      w->SetWeightStrideC(v[8]);
      w->SetWeightStrideN(v[9]);
      return w;
    }
    // Takes kConv and closes the switch, so that every path returns a word. A Kind added without
    // its own case would land here and be read as 21 convolution values.
    default: {
      auto w = std::make_shared<V31Conv>();
      w->SetConvSelector(isa::conv_selector_t(v[0]));
      w->SetConvFlag0(v[1] != 0);
      w->SetConvFlag1(v[2] != 0);
      w->SetConvFlag2(v[3] != 0);
      w->SetConvFlag3(v[4] != 0);
      w->SetSuminEnable(v[5] != 0);
      w->SetFinFullBlockW(v[6] != 0);
      w->SetFoutFullBlockW(v[7] != 0);
      w->SetConvFlag7(v[8] != 0);
      w->SetOutputScaleEnable(v[9] != 0);
      w->SetConvFlag9(v[10] != 0);
      w->SetConvFlag10(v[11] != 0);
      w->SetConvFlag11(v[12] != 0);
      w->SetConvFlag12(v[13] != 0);
      w->SetFusaCompEnable(v[14] != 0);
      w->SetConvPass(v[15]);
      w->SetSubKernelCount(v[16]);
      w->SetBiasSliceOffset(v[17]);
      w->SetBiasSliceIdDiv4(v[18]);
      w->SetConvReservedA(v[19]);
      w->SetConvReservedB(static_cast<int32_t>(v[20]));
      return w;
    }
  }
}

// Builds the workload on the first call and hands the same object to both benchmarks. They call it
// ahead of their timed loops, which keeps the assembler runs that fill the tables out of the
// measurement. The object is not deleted, so its destructor does not run at exit.
Workload& Work() {
  static Workload* work = [] {
    auto* w = new Workload;
    for (size_t i = 0; i < kConvCount; ++i) {
      const V31Config& c = w->config;
      // 8, 16, 24 and 32 channels in turn: i = 6 gives 8 * (1 + 2) = 24.
      const uint32_t channels = 8 * static_cast<uint32_t>(1 + i % 4);
      const std::string n = std::to_string(i);
      // Groups 0, 2, 3 and 4 put input, weight, bias and output at starts 0, 64, 96 and 128. The
      // input's channels must equal the weight's last dimension, and the weight's 8 kernels go
      // with 8 bias values and 8 output channels.
      auto in =
          Placed(c, "in" + n, kTensorFeature, {1, 4, 16, channels}, V31Config::L_2H_16W_8C, 8, ELEMENT_TYPE_INT8, 0);
      auto weight =
          Placed(c, "w" + n, kTensorWeight, {8, 3, 3, channels}, V31Config::L_16N_8C, 8, ELEMENT_TYPE_INT8, 2);
      auto bias = Placed(c, "b" + n, kTensorBias, {1, 1, 1, 8}, V31Config::L_2H_16W_8C, 32, ELEMENT_TYPE_INT32, 3);
      auto out = Placed(c, "out" + n, kTensorFeature, {1, 4, 16, 8}, V31Config::L_2H_16W_8C, 8, ELEMENT_TYPE_INT8, 4);
      // With a 3 x 3 kernel, padding 1 and stride 1 the output keeps the input's 4 x 16: 4 + 1 + 1
      // - 3 + 1 = 4 rows, and 16 columns likewise.
      auto conv = MakeInst<ConvInst>("conv" + n, in, weight, bias, nullptr, out, HwPair<uint32_t>{3, 3},
                                     HwPair<int32_t>{1, 1}, HwPair<uint32_t>{1, 1}, 1);
      conv->conv_selector = i % 2 == 0 ? CONV_A : CONV_B;
      conv->conv_type = NORMAL;
      std::vector<Workload::Word> table;
      // The static_cast below checks nothing: it relies on this assembler returning V31 words,
      // which TableWord then tells apart by class.
      for (const auto& b : w->assembler.AssembleInst(c, w->options, {}, *conv)) {
        table.push_back(TableWord(static_cast<const isa::V31BInst&>(*b)));
      }
      w->convs.push_back(conv);
      w->tables.push_back(std::move(table));
    }
    return w;
  }();
  return *work;
}

void BM_AssembleConv(benchmark::State& state) {
  Workload& w = Work();
  for (auto _ : state) {
    for (size_t i = 0; i < kAssemblies; ++i) {
      // The list and its words are freed at the end of each pass, inside the time, just as in
      // BM_WordsFromTable.
      BInstList words = w.assembler.AssembleInst(w.config, w.options, {}, *w.convs[i % kConvCount]);
      benchmark::DoNotOptimize(words.data());
    }
  }
}
// Repetitions(5) adds /repeats:5 to the reported name, which main looks up; another count here
// needs the names there changed too.
BENCHMARK(BM_AssembleConv)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_WordsFromTable(benchmark::State& state) {
  Workload& w = Work();
  for (auto _ : state) {
    for (size_t i = 0; i < kAssemblies; ++i) {
      const auto& table = w.tables[i % kConvCount];
      BInstList words;
      // Sized up front, so that regrowing the list adds nothing to the reference time.
      words.reserve(table.size());
      for (const Workload::Word& t : table) words.push_back(MakeFromTable(t));
      // The table has no entry for the go bit, so it is set here, on the last word. back() needs a
      // non-empty list, so each table must hold at least one word.
      static_cast<isa::V31BInst&>(*words.back()).SetGo(true);
      benchmark::DoNotOptimize(words.data());
    }
  }
}
BENCHMARK(BM_WordsFromTable)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"AssembleInst of 100,000 convolutions vs making the same words from a table",
                                          "BM_AssembleConv/repeats:5", "BM_WordsFromTable/repeats:5", 7.5}});
}

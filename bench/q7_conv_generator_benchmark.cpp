// Timing of the first-generation convolution generator: AssembleConvQ7A of 100,000 convolutions
// (10 distinct 3x3 convolutions at different SRAM rows, each assembled 10,000 times, so that their
// operands stay in the caches as the reference's table does) against making the same five
// instructions and setting the same field values from a table (the target: within 5 times). Both
// are the medians of five repetitions.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "backend/assembler/q7_generators.h"
#include "bench/ratio_main.h"
#include "common/layout_helpers.h"
#include "inst/conv_insts.h"
#include "isa/q7/q7_instructions.h"
#include "march/q7q7a_config.h"

namespace {

using namespace qxdk;

// Compares generating convolution instructions with filling the same instructions from a table.
// Convolutions prepares ten placed convolutions once, assembles each, and records every field
// value the generator produced. One benchmark then assembles the ten convolutions again for each
// round, while the other makes the five instruction objects and copies the recorded values in.
// Both do 10 x 10,000 = 100,000 convolutions per iteration, and the table works only while its
// order matches the generator's.
constexpr size_t kDistinct = 10;
constexpr size_t kRounds = 10000;

const Q7Q7AConfig& March() {
  static const Q7Q7AConfig kMarch(true);
  return kMarch;
}

// Builds a tensor with its layout, alignment and SRAM place set by hand, so the generator can run
// on it without any earlier pass.
std::shared_ptr<Tensor> Placed(const std::string& name, int32_t kind, uint32_t type, uint32_t layout,
                               const T4<uint32_t>& dims, uint32_t first_slice, uint32_t row) {
  std::shared_ptr<Tensor> t = Tensor::Create(name, kind, type);
  t->SetDimVectorMapper({0, 1, 2, 3});
  t->SetRealDim(dims);
  t->attributes->layout = layout;
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  t->attributes->min_sram_layout_alignment = block;
  t->attributes->min_loadstore_alignment = block;
  t->SetAlignedDim(dims.AlignCeil(block));
  const Q7Q7AConfig& march = March();
  // Computed from the tensor itself, so it comes after the layout and the aligned dimensions have
  // been set.
  t->sram_range = SramRange(TensorBlockUnits(*t, march), march.slice_height, first_slice, 0, march.slice_height);
  t->sram_range.circular = 0;
  t->sram_position = SramPosition(static_cast<int32_t>(first_slice), static_cast<int32_t>(row));
  return t;
}

// The two lists run in parallel: values[i] holds the fields of the instructions assembled from
// convs[i].
struct Work {
  std::vector<std::shared_ptr<ConvInst>> convs;
  // Per convolution, the five instructions' field values in field order.
  std::vector<std::vector<uint32_t>> values;
};

const Work& Convolutions() {
  static const Work work = [] {
    Work w;
    const Q7Q7AConfig& march = March();
    for (size_t i = 0; i < kDistinct; ++i) {
      // With ten convolutions the rows are 0 to 9. The four operands share a row and are kept
      // apart by their first slices 0, 32, 64 and 96.
      const uint32_t row = static_cast<uint32_t>(i % 900);
      auto feature = Placed("f", kTensorFeature, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C, {1, 8, 32, 8}, 0, row);
      auto output = Placed("o", kTensorFeature, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C, {1, 8, 32, 8}, 32, row);
      auto weight = Placed("w", kTensorWeight, ELEMENT_TYPE_INT8, LAYOUT_NCHW_8N4C, {8, 3, 3, 8}, 64, row);
      auto bias = Placed("b", kTensorBias, march.conv_config.bias_element_type, LAYOUT_NHWC_4N, {8, 1, 1, 1}, 96, row);
      auto conv = MakeConvInst("conv", feature, weight, bias, nullptr, output, {3, 3}, {1, 1}, {1, 1}, 1);
      conv->conv_type = NORMAL;
      std::vector<uint32_t> values;
      for (const auto& inst : AssembleConvQ7A(&march, conv.get())) {
        // The reference cast throws if the generator returns another kind of instruction, so the
        // table cannot be filled from a wrong type.
        const auto& q7 = dynamic_cast<const isa::Q7FamilyBInst&>(*inst);
        for (size_t f = 0; f < q7.GetFields().size(); ++f) values.push_back(q7.GetFieldValue(f));
      }
      w.convs.push_back(conv);
      w.values.push_back(std::move(values));
    }
    return w;
  }();
  return work;
}

void BM_AssembleConvQ7A(benchmark::State& state) {
  const Work& w = Convolutions();
  const Q7Q7AConfig& march = March();
  for (auto _ : state) {
    for (size_t round = 0; round < kRounds; ++round) {
      for (const auto& conv : w.convs) benchmark::DoNotOptimize(AssembleConvQ7A(&march, conv.get()));
    }
  }
}
BENCHMARK(BM_AssembleConvQ7A)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The pointer is taken by reference and moves on by T's field count, so successive calls consume
// one table from front to back. At least that many values must remain.
template <typename T>
std::shared_ptr<BInst> Filled(const uint32_t*& value) {
  auto inst = std::make_shared<T>();
  for (size_t f = 0; f < T::kFieldCount; ++f) inst->SetFieldValue(f, *value++);
  return inst;
}

void BM_PlainFiveInstructions(benchmark::State& state) {
  const Work& w = Convolutions();
  for (auto _ : state) {
    for (size_t round = 0; round < kRounds; ++round) {
      for (const auto& values : w.values) {
        const uint32_t* value = values.data();
        BInstList list;
        list.reserve(5);
        // The types must stand in the order AssembleConvQ7A returns its instructions, because the
        // table carries values without names. Separate statements also fix the order in which the
        // pointer advances.
        list.push_back(Filled<isa::Q7ASetFeatureAddr>(value));
        list.push_back(Filled<isa::Q7ASetConvAddr>(value));
        list.push_back(Filled<isa::Q7ASetFeature>(value));
        list.push_back(Filled<isa::Q7ASetOutput>(value));
        list.push_back(Filled<isa::Q7AConv>(value));
        benchmark::DoNotOptimize(list);
      }
    }
  }
}
// Only the aggregates of the five repetitions are reported, and /repeats:5 becomes part of the
// name that main looks up.
BENCHMARK(BM_PlainFiveInstructions)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"AssembleConvQ7A of 100,000 convolutions vs making the five instructions from a table",
        "BM_AssembleConvQ7A/repeats:5", "BM_PlainFiveInstructions/repeats:5", 5.0}});
}

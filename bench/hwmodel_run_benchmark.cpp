// The hardware model's hot paths against plain loops: SramModel::Read and Write of a 1 MiB
// feature against copying the same 8-byte units in order, and RunFunccall of 20,000 instructions
// on minimal units against decoding the same words.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/ratio_main.h"
#include "common/tqf_base.h"
#include "hwmodel/sram_model.h"
#include "hwmodel/tqf_records.h"
#include "hwmodel/v31_decoder.h"
#include "hwmodel/v31_simulator.h"
#include "isa/v31/v31_binst.h"
#include "isa/v31/v31_funccall.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

// Compares three paths of the hardware model with simpler loops over the same data. The SRAM pairs
// move 1 MiB between a flat buffer and the per-slice images, once through SramModel and once by
// memcpy with the slice and offset worked out by hand. The instruction pair runs or merely decodes
// the same encoded words, with two units of the simulator replaced by minimal ones. Each benchmark
// builds its own fixture before the timed loop, so no state passes between them.
constexpr uint32_t kFeatureBytes = 1 << 20;
constexpr uint32_t kUnits = kFeatureBytes / 8;
constexpr uint32_t kWidth = 8;
// 131,072 units of 8 bytes, taken 8 slices at a time, make 16,384 blocks of 64 bytes.
constexpr uint32_t kBlocks = kUnits / kWidth;

// The member order matters: sram is constructed from *march, so march has to be declared first.
struct SramFixture {
  SramFixture() : march(MakeMarchConfig(kMarchV31)), sram(*march), data(kFeatureBytes, 1) {
    // A feature whose blocks span 8 slices, one SRAM offset per block.
    range = SramRange(kWidth, march->slice_height, 0, 0, march->slice_height * (march->slice_num / kWidth));
    // The plain loops run straight through the slices without wrapping, and the range is set to
    // match.
    range.circular = 0;
  }
  std::unique_ptr<MarchConfig> march;
  SramModel sram;
  SramRange range;
  std::vector<uint8_t> data;
};

void BM_SramRead(benchmark::State& state) {
  SramFixture f;
  for (auto _ : state) {
    // Here data is the destination. 16,384 blocks of 64 bytes, each one step after the last, cover
    // the whole 1 MiB.
    SramAccessResult result = f.sram.Read(f.data.data(), f.range, SramPosition(0, 0), 8 * kWidth, {kBlocks}, {1}, 0);
    benchmark::DoNotOptimize(result.byte_count);
  }
}
BENCHMARK(BM_SramRead)->Unit(benchmark::kMicrosecond);

void BM_PlainRead(benchmark::State& state) {
  SramFixture f;
  const uint32_t height = f.march->slice_height;
  for (auto _ : state) {
    for (uint32_t unit = 0; unit < kUnits; ++unit) {
      const uint32_t block = unit / kWidth;
      // A group of 8 slices is filled to its full height before the next begins. With a height of
      // 1024, unit 8195 is in block 1024 at remainder 3, so it lies in slice 8 * 1 + 3 = 11 at
      // offset 0.
      const uint32_t slice = kWidth * (block / height) + unit % kWidth;
      std::memcpy(f.data.data() + size_t{unit} * 8, f.sram.image[0][slice].data() + (block % height) * 8, 8);
    }
    benchmark::DoNotOptimize(f.data.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMicrosecond);

void BM_SramWrite(benchmark::State& state) {
  SramFixture f;
  for (auto _ : state) {
    SramAccessResult result = f.sram.Write(f.data.data(), f.range, SramPosition(0, 0), 8 * kWidth, {kBlocks}, {1}, 0);
    benchmark::DoNotOptimize(result.byte_count);
  }
}
BENCHMARK(BM_SramWrite)->Unit(benchmark::kMicrosecond);

void BM_PlainWrite(benchmark::State& state) {
  SramFixture f;
  const uint32_t height = f.march->slice_height;
  for (auto _ : state) {
    for (uint32_t unit = 0; unit < kUnits; ++unit) {
      const uint32_t block = unit / kWidth;
      const uint32_t slice = kWidth * (block / height) + unit % kWidth;
      std::memcpy(f.sram.image[0][slice].data() + (block % height) * 8, f.data.data() + size_t{unit} * 8, 8);
    }
    benchmark::DoNotOptimize(f.sram.image[0][0].data());
    // DoNotOptimize only names the data of slice 0; the clobber makes the compiler treat the
    // writes to the other slices as observed too.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMicrosecond);

// A unit that only keeps the clock's timing record for a check.
class MinimalUnit : public V31Module {
 public:
  explicit MinimalUnit(uint32_t id) : id_(id) {}
  uint32_t GetModuleId() const override { return id_; }
  bool IsComputingModule() const override { return false; }
  bool CountsRepeats() const override { return false; }
  uint32_t GetRepeatCount() const override { return 1; }
  void WriteConfigRegister(const std::shared_ptr<BInst>& inst, bool) override {
    // Of the two units installed by RunFixture, 0 appends a record and 5 returns at once. The
    // owner pointer must be set before the first write.
    if (id_ != 0) return;
    std::unique_ptr<TQFBase> record = MakeTQFForSim(inst);
    record->cost = 4;
    owner->tqf_records.push_back(std::move(record));
  }

 private:
  uint32_t id_;
};

constexpr uint32_t kInstCount = 20000;

struct RunFixture {
  // Eight bytes per instruction plus 64 spare bytes. The simulator keeps a raw pointer to this
  // buffer, so it must not be resized afterwards.
  RunFixture() : simulator(MakeMarchConfig(kMarchV31)), memory(8 * kInstCount + 64, 0) {
    simulator.tnx_memory_base = memory.data();
    simulator.tnx_memory_size = static_cast<uint32_t>(memory.size());
    for (uint32_t id : {0u, 5u}) {
      units.push_back(std::make_unique<MinimalUnit>(id));
      units.back()->owner = &simulator;
      // The table gets a raw pointer while units keeps ownership; growth of the vector moves only
      // the unique_ptrs, so the pointer stays valid.
      simulator.modules_by_id[id] = units.back().get();
    }
    isa::V31Load load;
    load.SetGo(true);
    isa::V31Check check;
    check.SetGo(true);
    // Even words are loads and odd words checks, 10,000 of each. The cast to the common base gives
    // both branches of the conditional one type.
    for (uint32_t i = 0; i < kInstCount; ++i)
      (i % 2 == 0 ? static_cast<isa::V31BInst&>(load) : check).Encode(memory.data() + 8 * i);
    call.SetInstructionAddr(0);
    call.SetInstructionNum(kInstCount);
    // Points into this very object, so a fixture must not be copied or moved.
    context.funccall = &call;
  }
  V31Simulator simulator;
  std::vector<uint8_t> memory;
  std::vector<std::unique_ptr<MinimalUnit>> units;
  isa::V31Funccall call;
  FunccallRunContext context;
};

void BM_RunFunccall(benchmark::State& state) {
  RunFixture f;
  for (auto _ : state) {
    f.simulator.RunFunccall(f.context);
    // Records pile up in the simulator during a run; without the clear the list would grow with
    // every pass.
    f.simulator.tqf_records.clear();
  }
}
BENCHMARK(BM_RunFunccall)->Unit(benchmark::kMicrosecond);

void BM_DecodeWords(benchmark::State& state) {
  RunFixture f;
  for (auto _ : state) {
    // The baseline decodes the same 20,000 words from address 0 and builds the list, but executes
    // nothing.
    BInstList insts = DecodeBinaryInstructions(f.simulator, 0, kInstCount);
    benchmark::DoNotOptimize(insts.data());
  }
}
BENCHMARK(BM_DecodeWords)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"SramModel::Read of 1 MiB against a plain copy of its units", "BM_SramRead", "BM_PlainRead", 6},
       {"SramModel::Write of 1 MiB against a plain copy of its units", "BM_SramWrite", "BM_PlainWrite", 6},
       {"RunFunccall of 20000 instructions against decoding them", "BM_RunFunccall", "BM_DecodeWords", 4}});
}

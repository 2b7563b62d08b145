// The SRAM bank-conflict test that ends every unit start, against a plain nested loop over the
// same record pairs comparing the same bank-use entries: the load unit's 16 records against the
// 16 records of each of the seven data units, none of them in conflict.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "hwmodel/v31_simulator.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

constexpr uint32_t kRecordsPerUnit = 16;
constexpr uint32_t kPositions = 64;

struct ConflictFixture {
  ConflictFixture() : simulator(MakeMarchConfig(kMarchV31)) {
    const uint32_t banks = simulator.march_config().slice_num;
    for (uint32_t id = 1; id <= 7; ++id) {
      V31Module& unit = *simulator.modules_by_id[id];
      for (uint32_t k = 0; k < kRecordsPerUnit; ++k) {
        SramAccessResult record;
        record.touched_slices = {std::vector<uint8_t>(banks, 0)};
        // Each record its own bank: nothing conflicts, so every pair is compared in full.
        const uint32_t bank = ((id - 1) * kRecordsPerUnit + k) % banks;
        record.touched_slices[0][bank] = 1;
        for (uint32_t i = 0; i < kPositions; ++i) record.positions.emplace_back(static_cast<int32_t>(bank), i);
        unit.sram_access_records.emplace("record" + std::to_string(100 + k), std::move(record));
      }
    }
  }
  V31Simulator simulator;
};

void BM_BankConflictTest(benchmark::State& state) {
  ConflictFixture f;
  for (auto _ : state) f.simulator.load_module.CheckSramBankConflicts();
}
BENCHMARK(BM_BankConflictTest)->Unit(benchmark::kMicrosecond);

void BM_PlainComparison(benchmark::State& state) {
  ConflictFixture f;
  const uint32_t banks = f.simulator.march_config().slice_num;
  const V31Module& started = f.simulator.load_module;
  for (auto _ : state) {
    bool conflict = false;
    for (const auto& [name_a, a] : started.sram_access_records) {
      for (uint32_t id = 1; id <= 7; ++id) {
        const V31Module& other = *f.simulator.modules_by_id[id];
        for (const auto& [name_b, b] : other.sram_access_records) {
          if (&other == &started && name_a == name_b) continue;
          const std::vector<uint8_t>& row_a = a.touched_slices[0];
          const std::vector<uint8_t>& row_b = b.touched_slices[0];
          for (uint32_t bank = 0; bank < banks; ++bank) conflict |= row_a[bank] != 0 && row_b[bank] != 0;
        }
      }
    }
    benchmark::DoNotOptimize(conflict);
  }
}
BENCHMARK(BM_PlainComparison)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"SRAM bank-conflict test of 16 records against 7 units of 16 against a plain nested loop",
        "BM_BankConflictTest", "BM_PlainComparison", 3}});
}

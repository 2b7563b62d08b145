// A run instance's start, continues and destroy over a model of 8 device segments of 64
// second-generation calls with 12 registers each, beside filling the same 512 records by hand.
//
// The target is 3 times. The hand-filled records take their values from a table made for them;
// the run instance reads every call's head and its 12 register slots from the model's record and
// works out each register's value from the run instance's inputs, outputs and regions. In a
// profile (sampled) the register slots' values are 45% (SlotValue 38%, the context's loop over
// them 7%), the records' head 8%, zeroing the records 11% (the hand-filled loop zeroes them
// too), the generation's own loop 20% and finishing the calls 6%; measured 2.34 to 2.83
// (processor time 2.45 to 2.46).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/ratio_main.h"
#include "runtime/base/current_march.h"
#include "runtime/base/global_config.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/tests/qxm_fixture.h"
#include "runtime/run/run_instance_loop.h"

namespace {

using namespace qxdk;
using namespace qxdk::testing_qxm;

constexpr uint32_t kSegments = 8;
constexpr uint32_t kCalls = 64;
// Inputs, outputs, literals, parameters, half literals and the intermediate region.
constexpr uint32_t kTypes[12] = {1, 2, 12, 6, 13, 3, 12, 1, 2, 12, 6, 13};

// Device memory in host memory, as the runtime's tests hold it.
uint64_t HostAlloc(uint32_t size, int32_t) {
  void* block = nullptr;
  if (posix_memalign(&block, 64, size != 0 ? size : 1) != 0) return 0;
  return reinterpret_cast<uintptr_t>(block);
}
void HostFree(uint64_t address) { std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(address))); }
int32_t HostCopy(uint64_t destination, uint64_t source, uint32_t size, int32_t) {
  std::memmove(reinterpret_cast<void*>(destination), reinterpret_cast<const void*>(source), size);
  return 0;
}

struct Loaded {
  uint64_t model = 0;
  uint64_t output = 0;
  uint64_t input = 0;
};

const Loaded& Model() {
  static const Loaded loaded = [] {
    qxrt_global_config_t config = g_qxrt_global_config;
    config.device_alloc = HostAlloc;
    config.cached_alloc = HostAlloc;
    config.device_free = HostFree;
    config.cached_free = HostFree;
    config.memcpy_hook = HostCopy;
    if (qxrtSetGlobalConfig(&config) != 0) std::abort();
    FixtureModel m = SimpleModel("bench");
    m.intermediate_bytes = 4096;
    m.segments.clear();
    for (uint32_t s = 0; s < kSegments; ++s) {
      FixtureSegment segment;
      segment.inputs = {0};
      segment.outputs = {1};
      segment.stage_group = s;  // one forwarding group each: one continue per segment
      for (uint32_t c = 0; c < kCalls; ++c) {
        FixtureCall call;
        call.time_us = 10;
        for (uint32_t type : kTypes) call.registers.push_back(FixtureRegister{type, 0, 0, 0, 0});
        segment.calls.push_back(call);
      }
      m.segments.push_back(segment);
    }
    FixtureFile file;
    file.models = {m};
    static const std::vector<uint8_t> bytes = BuildFixture(file);
    qxrt_qxm_handle_t qxm = 0;
    Loaded out;
    if (qxrtLoadQXMFromAddr(&qxm, bytes.data(), bytes.size()) != 0 ||
        qxrtGetModelHandle(&out.model, qxm, "bench") != 0) {
      std::abort();
    }
    out.output = HostAlloc(4096, 0);
    out.input = HostAlloc(4096, 0);
    return out;
  }();
  return loaded;
}

void BM_StartContinueDestroy(benchmark::State& state) {
  const Loaded& loaded = Model();
  const uint64_t* handles = nullptr;
  qxrtGetInputFeatureHandles(&handles, loaded.model);
  qxrt_ri_input_info_t input{};
  input.feature_handle = handles[0];
  input.feature_ptr = loaded.input;
  qxrt_ri_config_t config{};
  config.config_tag = kQxrtRiConfigTag;
  config.combined_output_region = loaded.output;
  config.combined_output_region_size = 4096;
  for (auto _ : state) {
    qxrt_funccall_t* records = nullptr;
    uint32_t count = 0;
    uint32_t total = 0;
    if (qxrtRiStart(&records, &count, loaded.model, &input, &config, 0, 1) != 0) {
      state.SkipWithError("the start failed");
      break;
    }
    total += count;
    while (count != 0) {
      if (qxrtRiContinue(&records, &count, 0, 1) != 0) std::abort();
      total += count;
    }
    benchmark::DoNotOptimize(total);
    if (total != kSegments * kCalls || qxrtRiDestroy(0) != 0) std::abort();
  }
}

// The same 512 records filled directly: arrays allocated, each record zero-filled, its head,
// twelve registers (the type picks a base from a table) and tail written, the arrays freed.
void BM_FillRecordsByHand(benchmark::State& state) {
  const uint64_t bases[18] = {0, 0x1000, 0x2000, 0x3000, 0, 0, 0x6000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (auto _ : state) {
    for (uint32_t s = 0; s < kSegments; ++s) {
      auto* records = static_cast<qxrt_funccall_t*>(std::malloc(kCalls * sizeof(qxrt_funccall_t)));
      for (uint32_t c = 0; c < kCalls; ++c) {
        qxrt_funccall_t& r = records[c];
        std::memset(&r, 0, sizeof r);
        r.format_word = 2;
        r.march = QXRT_MARCH_V31;
        r.instruction_address = 0x10000 + 8 * c;
        r.instruction_length = 1;
        r.estimated_time_us = 10;
        for (uint32_t k = 0; k < 12; ++k) {
          switch (kTypes[k]) {
            case 12:
            case 13:
              r.reg[k] = 0;
              r.reg_type[k] = 259;
              break;
            default:
              r.reg[k] = bases[kTypes[k]];
              r.reg_type[k] = 256;
              break;
          }
        }
        r.ri_id_valid = 1;
        r.has_model_name = 1;
        r.model_name_length = 5;
        std::memcpy(r.model_name, "bench", 5);
        r.has_static_inst_crc32 = 1;
      }
      benchmark::DoNotOptimize(records);
      std::free(records);
    }
  }
}

BENCHMARK(BM_StartContinueDestroy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FillRecordsByHand)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"start, continues and destroy of 8 x 64 records / filling them by hand",
                                          "BM_StartContinueDestroy", "BM_FillRecordsByHand", 3.0}});
}
